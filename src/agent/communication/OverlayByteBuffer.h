#pragma once

#include <cstdint>

#include "agent/communication/AbstractByteBuffer.h"

namespace agent {
namespace communication {

// A byte buffer over capacity bytes that the caller keeps: they are neither copied nor freed and must
// outlive the buffer.
class OverlayByteBuffer : public AbstractByteBuffer {
public:
    OverlayByteBuffer(uint32_t capacity, void* bytes);
    ~OverlayByteBuffer() override;
};

}  // namespace communication
}  // namespace agent
