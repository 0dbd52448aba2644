#pragma once

#include <cstdint>

#include "agent/communication/Buffer.h"

namespace util {
class Bin;
class Bitset;
class String;
}  // namespace util

namespace agent {
namespace communication {

// The read side of a buffer. A reader that fails raises BufferUnderflowException (or another exception of
// Buffer) and leaves the position where it was, unless its description says otherwise.
class ReadBuffer : public virtual Buffer {
public:
    virtual uint8_t get() = 0;
    virtual void get(void* dest, uint32_t length) = 0;
    // get() != 0.
    virtual bool getBoolean() = 0;
    virtual int16_t getShort() = 0;
    virtual int32_t getInt() = 0;
    virtual int64_t getLong() = 0;
    // Short text: int16 length n, then n bytes; n <= 0 gives the empty text. Returns out.
    virtual util::String& getString16(util::String& out) = 0;
    // Bit set frame: int32 bit count n, then (n + 7) / 8 bytes; a new set of 8 * bytes bits, owned by the
    // caller. A negative count or more bytes than remain is refused.
    virtual util::Bitset* getBitset() = 0;
    // Blob frame: int32 n, int32 n XOR 0xAAAAAAAA, n bytes. For n > 0 the target becomes exactly those n
    // bytes; for n = 0 it stays as it was. Returns n. A negative n or more bytes than remain is refused.
    virtual int32_t getBin(util::Bin& target) = 0;

protected:
    ReadBuffer() = default;
};

}  // namespace communication
}  // namespace agent
