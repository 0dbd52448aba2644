/*
 * Presents memory owned by the caller as a byte buffer, by giving the base class an OverlayBin
 * over those bytes as its storage.
 */
#include "agent/communication/OverlayByteBuffer.h"

#include "util/OverlayBin.h"

namespace agent {
namespace communication {

OverlayByteBuffer::OverlayByteBuffer(uint32_t capacity, void* bytes) : AbstractByteBuffer(capacity) {
    setStorage(new util::OverlayBin(bytes, capacity));
}

OverlayByteBuffer::~OverlayByteBuffer() = default;

}  // namespace communication
}  // namespace agent
