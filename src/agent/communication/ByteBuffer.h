#pragma once

#include <cstdint>
#include <memory>

#include "agent/communication/AbstractByteBuffer.h"

namespace util {
class AbstractBin;
class Bin;
}

namespace agent {
namespace communication {

// A byte buffer over storage of its own.
class ByteBuffer : public AbstractByteBuffer {
public:
    // capacity zeroed bytes; limit = capacity, position 0.
    explicit ByteBuffer(uint32_t capacity);
    // A copy of source's bytes (for example received bytes to be decoded); capacity and limit = its length.
    explicit ByteBuffer(const util::AbstractBin& source);
    // Takes storage over: capacity and limit = its length.
    explicit ByteBuffer(std::unique_ptr<util::Bin> storage);
    ~ByteBuffer() override;
};

}  // namespace communication
}  // namespace agent
