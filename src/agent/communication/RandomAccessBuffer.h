#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/communication/ReadBuffer.h"
#include "agent/communication/WriteBuffer.h"

namespace agent {
namespace communication {

// A buffer that can be read and written and whose position, limit and mark can be moved. Indexed accesses
// leave the position alone and are checked against the limit.
class RandomAccessBuffer : public WriteBuffer, public ReadBuffer {
public:
    using ReadBuffer::getInt;
    using WriteBuffer::put;
    using WriteBuffer::putInt;
    using WriteBuffer::putLong;
    using WriteBuffer::putShort;
    using WriteBuffer::putUTF16;
    using WriteBuffer::putUTF8;

    // A position beyond the limit is refused (IndexOutOfBoundsException).
    virtual void setPosition(uint32_t position) = 0;
    // A limit beyond the capacity is refused; a position beyond the new limit moves to it.
    virtual void setLimit(uint32_t limit) = 0;
    // mark = position.
    virtual void mark() = 0;
    // position = mark; a mark beyond the limit is refused.
    virtual void reset() = 0;
    // position = 0, limit = capacity.
    virtual void clear() = 0;
    // limit = position, position = 0.
    virtual void flip() = 0;

    virtual int32_t getInt(uint32_t index) const = 0;
    virtual void put(uint32_t index, uint8_t byte) = 0;
    virtual void put(uint32_t index, const void* bytes, uint32_t length) = 0;
    virtual void putByteValueAt(uint32_t index, int value) = 0;
    virtual void putShort(uint32_t index, int16_t value) = 0;
    virtual void putInt(uint32_t index, int32_t value) = 0;
    virtual void putLong(uint32_t index, int64_t value) = 0;
    virtual void putFloatBitsAt(uint32_t index, uint32_t bits) = 0;
    virtual void putDoubleBitsAt(uint32_t index, uint64_t bits) = 0;
    // Whole text frame CCSID 1209 at index (CCSID at index, length at index + 2, bytes at index + 6).
    virtual void putUTF8(uint32_t index, const char* text) = 0;
    // Text frame CCSID 1201 at index of at most maxLength characters, each written as its low 16 bits.
    virtual void putUTF16(uint32_t index, const wchar_t* text, uint32_t maxLength) = 0;

protected:
    RandomAccessBuffer() = default;
};

}  // namespace communication
}  // namespace agent
