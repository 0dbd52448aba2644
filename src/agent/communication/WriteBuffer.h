#pragma once

#include <cstdint>

#include "agent/communication/Buffer.h"

namespace util {
class TextRef;
}

namespace agent {
namespace communication {

class AbstractByteBuffer;

// The write side of a buffer: code written against it encodes into a byte buffer or, through the event
// encoder's bridge, straight into an event record. Failures raise the exceptions of Buffer.
class WriteBuffer : public virtual Buffer {
public:
    // Writes other's bytes from index 0 up to its limit, then moves other's position to its limit.
    virtual void putBuffer(AbstractByteBuffer& other) = 0;
    virtual void put(uint8_t byte) = 0;
    virtual void put(const void* bytes, uint32_t length) = 0;
    // The low 8 bits of value.
    virtual void putByteValue(int value) = 0;
    virtual void putShort(int16_t value) = 0;
    virtual void putInt(int32_t value) = 0;
    // High 32 bits first.
    virtual void putLong(int64_t value) = 0;
    // The bits of an IEEE-754 single / double.
    virtual void putFloatBits(uint32_t bits) = 0;
    virtual void putDoubleBits(uint64_t bits) = 0;
    // Text frame CCSID 1209: int16 CCSID, int32 n, n bytes; n = min(strlen(text), maxLength) (kWholeText for
    // the whole text); a null text writes the length -1. The bytes are copied unchecked.
    virtual void putUTF8(const char* text, uint32_t maxLength) = 0;
    // Text frame CCSID 1201 of 16-bit code units ending at a 0 unit: int32 count of units (at most
    // maxLength), then each unit big-endian.
    virtual void putUTF16(const uint16_t* text, uint32_t maxLength) = 0;
    // The text with its own CCSID; a null pointer writes CCSID 367 and the length -1.
    virtual void putString(const util::TextRef* text) = 0;
    // Moves the position by n; the bytes are left as they are.
    virtual void skip(uint32_t n) = 0;
    // Text frame CCSID 1209 in which every byte >= 0x80 is sent as '?'.
    virtual void putASCIILenient(const char* text) = 0;
    // The same over a byte range; a null or empty range is sent as a null text.
    virtual void putASCIILenient(const void* bytes, uint32_t length) = 0;

protected:
    WriteBuffer() = default;
};

}  // namespace communication
}  // namespace agent
