#pragma once

#include <cstdint>

#include "agent/communication/RandomAccessBuffer.h"

namespace util {
class AbstractBin;
class Bin;
class Bitset;
class String;
class TextRef;
}  // namespace util

namespace agent {
namespace communication {

// A buffer with a position, a limit, a capacity and a mark over a util::AbstractBin storage that the
// subclass provides (and this class deletes). Invariants: position <= limit <= capacity, and the storage
// holds at least limit bytes. Every access checks its whole range first (in 64 bits, so no sum wraps), so a
// failing call raises one of the exceptions of Buffer and changes nothing. Used by one thread at a time.
class AbstractByteBuffer : public RandomAccessBuffer {
public:
    ~AbstractByteBuffer() override;

    AbstractByteBuffer(const AbstractByteBuffer&) = delete;
    AbstractByteBuffer& operator=(const AbstractByteBuffer&) = delete;

    // ---- Buffer
    uint32_t position() const override { return m_position; }
    uint32_t limit() const override { return m_limit; }
    uint32_t capacity() const override { return m_capacity; }
    uint32_t remaining() const override { return m_limit - m_position; }

    // ---- WriteBuffer
    void putBuffer(AbstractByteBuffer& other) override;
    void put(uint8_t byte) override;
    void put(const void* bytes, uint32_t length) override;
    void putByteValue(int value) override;
    void putShort(int16_t value) override;
    void putInt(int32_t value) override;
    void putLong(int64_t value) override;
    void putFloatBits(uint32_t bits) override;
    void putDoubleBits(uint64_t bits) override;
    void putUTF8(const char* text, uint32_t maxLength) override;
    void putUTF16(const uint16_t* text, uint32_t maxLength) override;
    // A text with a null byte pointer or a negative length is written as a null text of its CCSID.
    void putString(const util::TextRef* text) override;
    void skip(uint32_t n) override;
    void putASCIILenient(const char* text) override;
    void putASCIILenient(const void* bytes, uint32_t length) override;

    // ---- RandomAccessBuffer
    void setPosition(uint32_t position) override;
    void setLimit(uint32_t limit) override;
    void mark() override { m_mark = m_position; }
    void reset() override;
    void clear() override;
    void flip() override;

    int32_t getInt(uint32_t index) const override;
    void put(uint32_t index, uint8_t byte) override;
    void put(uint32_t index, const void* bytes, uint32_t length) override;
    void putByteValueAt(uint32_t index, int value) override;
    void putShort(uint32_t index, int16_t value) override;
    void putInt(uint32_t index, int32_t value) override;
    void putLong(uint32_t index, int64_t value) override;
    void putFloatBitsAt(uint32_t index, uint32_t bits) override;
    void putDoubleBitsAt(uint32_t index, uint64_t bits) override;
    // Needs remaining() >= length + 6 (null text: > 5) as well as room for the frame at index.
    void putUTF8(uint32_t index, const char* text) override;
    void putUTF16(uint32_t index, const wchar_t* text, uint32_t maxLength) override;

    // ---- ReadBuffer
    uint8_t get() override;
    void get(void* dest, uint32_t length) override;
    bool getBoolean() override { return get() != 0; }
    int16_t getShort() override;
    int32_t getInt() override;
    int64_t getLong() override;
    util::String& getString16(util::String& out) override;
    util::Bitset* getBitset() override;
    int32_t getBin(util::Bin& target) override;

    // ---- further operations
    // The storage bytes from index 0: a sender passes array() + position(), remaining() bytes.
    uint8_t* array();
    const uint8_t* array() const;
    // Asks the storage to shrink to exactly the limit.
    void shrinkToLimit();
    // Like putUTF8, but the length field counts a 0 byte that follows the n bytes.
    void putNullTerminatedUTF8(const char* text, uint32_t maxLength);
    // putNullTerminatedUTF8 of the whole text with every byte >= 0x80 sent as '?'.
    void putNullTerminatedASCIILenient(const char* text);
    // Text frame that must carry CCSID 1209 (else UTFDataFormatException "CCSID_UTF8 mismatch", the CCSID
    // being consumed); out becomes the n bytes, or the empty text for n <= 0.
    util::String& getUTF8(util::String& out);
    // The same frame without a copy: a pointer to the n bytes inside the buffer (no terminator), null for
    // n <= 0; length (when not null) receives n, or 0 for n <= 0.
    const char* getUTF8(int32_t* length = nullptr);
    // getUTF8, then every byte >= 0x80 becomes '?' unless the text is valid UTF-8 (RFC 3629).
    util::String& getUTF8Lenient(util::String& out);
    float getFloat();
    double getDouble();

    // Whether n bytes are valid UTF-8 by RFC 3629 (shortest form, no surrogates, at most U+10FFFF).
    static bool isValidUTF8(const uint8_t* bytes, uint32_t n);

protected:
    // storage null, limit = capacity, position 0, mark 0; the subclass then sets the storage.
    explicit AbstractByteBuffer(uint32_t capacity);

    // Takes the storage over.
    void setStorage(util::AbstractBin* storage) { m_storage = storage; }

private:
    // Fails unless n bytes fit between the position and the limit.
    void requireRoom(uint64_t n, const char* text) const;
    // Fails unless n bytes remain to be read from offset `from` (a position not yet committed).
    void requireData(uint32_t from, uint64_t n, const char* text) const;
    // Fails unless [index, index + n) lies below the limit.
    void requireIndex(uint32_t index, uint64_t n, const char* text) const;
    // The storage bytes [index, index + n); util::OutOfRangeException when the storage is shorter.
    uint8_t* span(uint32_t index, uint32_t n);
    const uint8_t* span(uint32_t index, uint32_t n) const;
    // Grows the storage back to the capacity (new bytes zeroed) after a shrink.
    void restoreStorageLength();

    // Writers at index without checks of the buffer range (the caller checked).
    void storeShort(uint32_t index, uint16_t value);
    void storeInt(uint32_t index, uint32_t value);
    void storeLong(uint32_t index, uint64_t value);
    uint32_t loadInt(uint32_t index) const;
    // A text frame at index: CCSID, length field, n bytes (each >= 0x80 as '?' when lenient), then a 0 byte
    // when terminated. The caller checked the room.
    void storeTextFrame(uint32_t index, int16_t ccsid, const void* bytes, uint32_t n, bool lenient,
                        bool terminated);
    // Writes a text frame at the position after checking the room of the whole frame; null bytes write
    // the null frame (6 bytes, refused when 5 or fewer remain).
    void putTextFrame(int16_t ccsid, const void* bytes, uint32_t n, bool lenient, bool terminated,
                      const char* overflowText);
    // Reads a CCSID 1209 frame starting at the position: returns the offset of its bytes and n (<= 0 for
    // null or empty) without moving the position; the CCSID mismatch consumes the CCSID.
    uint32_t peekUTF8(int32_t& n);

    util::AbstractBin* m_storage;
    uint32_t m_limit;
    uint32_t m_position;
    uint32_t m_capacity;
    uint32_t m_mark;
};

}  // namespace communication
}  // namespace agent
