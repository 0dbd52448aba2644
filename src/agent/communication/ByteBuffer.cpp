#include "agent/communication/ByteBuffer.h"

#include <memory>

#include "util/Bin.h"

namespace agent {
namespace communication {

ByteBuffer::ByteBuffer(uint32_t capacity) : AbstractByteBuffer(capacity) {
    // Zeroed, so that bytes passed over with skip never carry stale heap content onto the wire.
    setStorage(util::Bin::zeroed(capacity));
}

ByteBuffer::ByteBuffer(const util::AbstractBin& source) : AbstractByteBuffer(source.getLength()) {
    setStorage(new util::Bin(source));
}

ByteBuffer::ByteBuffer(std::unique_ptr<util::Bin> storage) : AbstractByteBuffer(storage->getLength()) {
    setStorage(storage.release());
}

ByteBuffer::~ByteBuffer() = default;

}  // namespace communication
}  // namespace agent
