/*
 * Reads and writes big-endian numbers, text frames, bit sets and binary blocks in a byte storage
 * of fixed capacity. Relative calls work at the position and advance it; indexed calls check
 * against the limit and leave the position alone. Each access passes two checks: the limit check,
 * whose exception type tells overflow, underflow and bad index apart, and then span, which checks
 * the storage's real length. A writer fills the buffer, calls flip, and the same bytes can then be
 * read from 0 up to the limit. The position never passes the limit, nor the limit the capacity.
 */
#include "agent/communication/AbstractByteBuffer.h"

#include <cstring>
#include <memory>

#include "util/AbstractBin.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Exceptions.h"
#include "util/String.h"
#include "util/TextRef.h"

namespace agent {
namespace communication {

namespace {

constexpr const char* kUnderflowGetBytes =
    "buffer underflow: get(apr_byte_t *destBuffer, apr_uint32_t length";
constexpr const char* kUnderflowGetShort = "buffer underflow: getShort";
// The length field is read back as a signed int32, and -1 in it marks a null text, so longer texts
// cannot be expressed.
constexpr const char* kUnderflowGetInt = "buffer underflow: getInt";

// Bytes of a text frame around its text: int16 CCSID and int32 length.
constexpr uint32_t kFrameHeader = 6;
// Longest text a frame can announce.
constexpr uint64_t kMaxFrameText = 0x7fffffffu;

// Replaces each non-ASCII byte by one '?', so the length stays the same and a frame's length field
// remains right.
uint8_t asciiLenient(uint8_t byte) {
    return byte >= 0x80 ? static_cast<uint8_t>('?') : byte;
}

// Code units of a 0-terminated UTF-16 or wide string, at most maxLength.
template <typename Unit>
uint32_t unitCount(const Unit* text, uint32_t maxLength) {
    // The bound is tested before the unit is read, so a text without a terminator is not read past
    // maxLength units.
    uint32_t n = 0;
    while (n < maxLength && text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace

// No storage is allocated here. Until m_storage is set, span throws and array returns null.
AbstractByteBuffer::AbstractByteBuffer(uint32_t capacity)
    : m_storage(nullptr), m_limit(capacity), m_position(0), m_capacity(capacity), m_mark(0) {}

// The buffer owns its storage and frees it here.
AbstractByteBuffer::~AbstractByteBuffer() {
    delete m_storage;
}

// ---- checks and raw access

void AbstractByteBuffer::requireRoom(uint64_t n, const char* text) const {
    if (n > remaining()) {
        throw BufferOverflowException(text);
    }
}

// The sum is formed in 64 bits, so a huge length from the wire cannot wrap: from 10 with n
// 0xffffffff gives 0x100000009 and fails, where 32 bits would give 9 and pass.
void AbstractByteBuffer::requireData(uint32_t from, uint64_t n, const char* text) const {
    if (static_cast<uint64_t>(from) + n > m_limit) {
        throw BufferUnderflowException(text, static_cast<int32_t>(m_position), static_cast<int32_t>(m_limit));
    }
}

// Same test as requireData, but reported as a bad index, since the caller chose the place and not
// the position.
void AbstractByteBuffer::requireIndex(uint32_t index, uint64_t n, const char* text) const {
    if (static_cast<uint64_t>(index) + n > m_limit) {
        throw IndexOutOfBoundsException(text);
    }
}

// The storage can be shorter than the capacity after shrinkToLimit, hence this check besides the
// limit check. It throws without storage even when n is 0, so callers handle empty ranges before
// coming here.
const uint8_t* AbstractByteBuffer::span(uint32_t index, uint32_t n) const {
    if (m_storage == nullptr || static_cast<uint64_t>(index) + n > m_storage->getLength()) {
        throw util::OutOfRangeException();
    }
    return m_storage->getData() + index;
}

uint8_t* AbstractByteBuffer::span(uint32_t index, uint32_t n) {
    return const_cast<uint8_t*>(static_cast<const AbstractByteBuffer*>(this)->span(index, n));
}

// High byte first: 0x1234 is stored as 0x12, 0x34, whatever the byte order of the host.
void AbstractByteBuffer::storeShort(uint32_t index, uint16_t value) {
    uint8_t* p = span(index, 2);
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void AbstractByteBuffer::storeInt(uint32_t index, uint32_t value) {
    uint8_t* p = span(index, 4);
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

void AbstractByteBuffer::storeLong(uint32_t index, uint64_t value) {
    // Checks all eight bytes up front; otherwise the first half could be written before the second
    // one fails.
    span(index, 8);
    storeInt(index, static_cast<uint32_t>(value >> 32));
    storeInt(index + 4, static_cast<uint32_t>(value));
}

uint32_t AbstractByteBuffer::loadInt(uint32_t index) const {
    const uint8_t* p = span(index, 4);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Undoes shrinkToLimit by growing the storage back to the capacity. It does nothing without
// storage or when the length already suffices.
void AbstractByteBuffer::restoreStorageLength() {
    if (m_storage == nullptr) {
        return;
    }
    const uint32_t before = m_storage->getLength();
    if (before >= m_capacity) {
        return;
    }
    m_storage->setLength(m_capacity);
    // The length is read back from the storage, so that exactly the bytes it really gained are
    // zeroed.
    const uint32_t after = m_storage->getLength();
    if (after > before) {
        // Bytes that come back after a shrink are zeroed, so that no stale heap content can be sent.
        std::memset(m_storage->getData() + before, 0, after - before);
    }
}

// ---- position control

void AbstractByteBuffer::setPosition(uint32_t position) {
    // A position equal to the limit is allowed and means that nothing remains.
    if (position > m_limit) {
        throw IndexOutOfBoundsException("index out of bounds: setPosition");
    }
    m_position = position;
}

void AbstractByteBuffer::setLimit(uint32_t limit) {
    if (limit > m_capacity) {
        throw IndexOutOfBoundsException("index out of bounds: setLimit");
    }
    // After a shrink the storage may end below the new limit, so it must grow before the limit is
    // raised.
    if (m_storage != nullptr && limit > m_storage->getLength()) {
        restoreStorageLength();
    }
    m_limit = limit;
    // Lowering the limit pulls the position down with it, which keeps position <= limit. The mark
    // is not adjusted; reset checks it instead.
    if (m_position > limit) {
        m_position = limit;
    }
}

void AbstractByteBuffer::reset() {
    // The limit may have dropped below the mark since it was set, and going back there would break
    // position <= limit.
    if (m_mark > m_limit) {
        throw IndexOutOfBoundsException("index out of bounds: reset");
    }
    m_position = m_mark;
}

// Makes the whole capacity available again. Bytes already in the storage are not erased, and the
// mark stays.
void AbstractByteBuffer::clear() {
    restoreStorageLength();
    m_position = 0;
    m_limit = m_capacity;
}

void AbstractByteBuffer::flip() {
    // The limit must take the position before that is set to 0; the other way round the buffer
    // would end up empty.
    m_limit = m_position;
    m_position = 0;
}

uint8_t* AbstractByteBuffer::array() {
    return m_storage != nullptr ? m_storage->getData() : nullptr;
}

const uint8_t* AbstractByteBuffer::array() const {
    return m_storage != nullptr ? m_storage->getData() : nullptr;
}

// Cuts the storage to the limit but leaves m_capacity alone, so a later clear or a larger setLimit
// can grow it back.
void AbstractByteBuffer::shrinkToLimit() {
    if (m_storage != nullptr) {
        m_storage->shrink(m_limit);
    }
}

// ---- relative writes

void AbstractByteBuffer::putBuffer(AbstractByteBuffer& other) {
    // Copies the other buffer from 0 to its limit, regardless of its position, so its limit must
    // mark the end of its content, as after flip. The other buffer then counts as fully read.
    const uint32_t n = other.m_limit;
    requireRoom(n, "buffer overflow: put(apr_byte_t*,apr_uint32_t)");
    if (n > 0) {
        std::memmove(span(m_position, n), other.span(0, n), n);
    }
    m_position += n;
    other.m_position = other.m_limit;
}

void AbstractByteBuffer::put(uint8_t byte) {
    requireRoom(1, "buffer overflow: put(apr_byte_t)");
    *span(m_position, 1) = byte;
    ++m_position;
}

// The null test comes after the test for length 0, so a null pointer with length 0 is accepted and
// writes nothing.
void AbstractByteBuffer::put(const void* bytes, uint32_t length) {
    requireRoom(length, "buffer overflow: put(apr_byte_t*,apr_uint32_t)");
    if (length == 0) {
        return;
    }
    if (bytes == nullptr) {
        throw util::NullPointerException("put: bytes is NULL");
    }
    std::memmove(span(m_position, length), bytes, length);
    m_position += length;
}

// Keeps the low eight bits: 300 is written as 44 and -1 as 255.
void AbstractByteBuffer::putByteValue(int value) {
    put(static_cast<uint8_t>(value & 0xff));
}

void AbstractByteBuffer::putShort(int16_t value) {
    requireRoom(2, "buffer overflow: putShort");
    storeShort(m_position, static_cast<uint16_t>(value));
    m_position += 2;
}

void AbstractByteBuffer::putInt(int32_t value) {
    requireRoom(4, "buffer overflow: putInt");
    storeInt(m_position, static_cast<uint32_t>(value));
    m_position += 4;
}

void AbstractByteBuffer::putLong(int64_t value) {
    requireRoom(8, "buffer overflow: putLong");
    storeLong(m_position, static_cast<uint64_t>(value));
    m_position += 8;
}

// Takes the bit pattern of a float, not its value; getFloat turns the same four bytes back into a
// float.
void AbstractByteBuffer::putFloatBits(uint32_t bits) {
    putInt(static_cast<int32_t>(bits));
}

void AbstractByteBuffer::putDoubleBits(uint64_t bits) {
    putLong(static_cast<int64_t>(bits));
}

// Writes CCSID, length and text at index without moving the position. The length counts the
// terminator: "abc" terminated gets length 4 and takes 10 bytes in all. The caller has checked the
// limit and the maximum text length, so total fits 32 bits.
void AbstractByteBuffer::storeTextFrame(uint32_t index, int16_t ccsid, const void* bytes, uint32_t n,
                                        bool lenient, bool terminated) {
    const uint32_t total = kFrameHeader + n + (terminated ? 1 : 0);
    uint8_t* frame = span(index, total);
    storeShort(index, static_cast<uint16_t>(ccsid));
    storeInt(index + 2, n + (terminated ? 1 : 0));
    uint8_t* out = frame + kFrameHeader;
    if (n > 0) {
        std::memmove(out, bytes, n);
        if (lenient) {
            for (uint32_t i = 0; i < n; ++i) {
                out[i] = asciiLenient(out[i]);
            }
        }
    }
    if (terminated) {
        out[n] = 0;
    }
}

void AbstractByteBuffer::putTextFrame(int16_t ccsid, const void* bytes, uint32_t n, bool lenient,
                                      bool terminated, const char* overflowText) {
    // A null text is a bare header with length -1, even when a terminator was asked for. An empty
    // text that is not null gets length 0, or 1 with its terminator.
    if (bytes == nullptr) {
        requireRoom(kFrameHeader, overflowText);
        storeShort(m_position, static_cast<uint16_t>(ccsid));
        storeInt(m_position + 2, 0xffffffffu);
        m_position += kFrameHeader;
        return;
    }
    // Adding the terminator in 64 bits keeps n = 0xffffffff from wrapping to 0 and passing the
    // check.
    const uint64_t text = static_cast<uint64_t>(n) + (terminated ? 1 : 0);
    if (text > kMaxFrameText) {
        throw BufferOverflowException(overflowText);
    }
    requireRoom(kFrameHeader + text, overflowText);
    storeTextFrame(m_position, ccsid, bytes, n, lenient, terminated);
    m_position += static_cast<uint32_t>(kFrameHeader + text);
}

// maxLength counts bytes, and strnlen stops there, so the text needs a terminator only if it is
// shorter.
void AbstractByteBuffer::putUTF8(const char* text, uint32_t maxLength) {
    const uint32_t n = text != nullptr ? static_cast<uint32_t>(strnlen(text, maxLength)) : 0;
    putTextFrame(kCcsidUtf8, text, n, false, false, "buffer overflow: putUTF8");
}

void AbstractByteBuffer::putNullTerminatedUTF8(const char* text, uint32_t maxLength) {
    const uint32_t n = text != nullptr ? static_cast<uint32_t>(strnlen(text, maxLength)) : 0;
    putTextFrame(kCcsidUtf8, text, n, false, true, "buffer overflow: putNullTerminatedUTF8");
}

void AbstractByteBuffer::putASCIILenient(const char* text) {
    // Written straight into the buffer with the replacement applied: no copy of the text is needed.
    const uint32_t n = text != nullptr ? static_cast<uint32_t>(strnlen(text, kWholeText)) : 0;
    // The frame can carry the UTF-8 CCSID because the replaced text is plain ASCII, which is valid
    // UTF-8.
    putTextFrame(kCcsidUtf8, text, n, true, false, "buffer overflow: putUTF8");
}

void AbstractByteBuffer::putNullTerminatedASCIILenient(const char* text) {
    const uint32_t n = text != nullptr ? static_cast<uint32_t>(strnlen(text, kWholeText)) : 0;
    putTextFrame(kCcsidUtf8, text, n, true, true, "buffer overflow: putNullTerminatedUTF8");
}

// The length is given, so zero bytes inside the range are sent too instead of ending the text.
void AbstractByteBuffer::putASCIILenient(const void* bytes, uint32_t length) {
    // An empty range is sent as a null text.
    putTextFrame(kCcsidUtf8, length > 0 ? bytes : nullptr, length, true, false,
                 "buffer overflow: putASCIILenient");
}

void AbstractByteBuffer::putUTF16(const uint16_t* text, uint32_t maxLength) {
    constexpr const char* kOverflow = "buffer overflow: putUTF16";
    if (text == nullptr) {
        putTextFrame(kCcsidUtf16, nullptr, 0, false, false, kOverflow);
        return;
    }
    // The length field of a UTF-16 frame counts code units, not bytes: "ab" gets length 2 and
    // takes 6 + 4 = 10 bytes.
    const uint32_t n = unitCount(text, maxLength);
    if (n > kMaxFrameText) {
        throw BufferOverflowException(kOverflow);
    }
    const uint64_t total = kFrameHeader + 2 * static_cast<uint64_t>(n);
    requireRoom(total, kOverflow);
    // Called only for its check of the whole frame, so that a short storage fails before the
    // header is written.
    span(m_position, static_cast<uint32_t>(total));
    storeShort(m_position, static_cast<uint16_t>(kCcsidUtf16));
    storeInt(m_position + 2, n);
    for (uint32_t i = 0; i < n; ++i) {
        storeShort(m_position + kFrameHeader + 2 * i, text[i]);
    }
    m_position += static_cast<uint32_t>(total);
}

// Bytes go out unconverted under the text's own CCSID. A null reference is sent as a null ASCII
// text, whereas one with null bytes or a negative length is a null text that keeps its CCSID.
void AbstractByteBuffer::putString(const util::TextRef* text) {
    constexpr const char* kOverflow = "buffer overflow: putString";
    if (text == nullptr) {
        putTextFrame(kCcsidAscii, nullptr, 0, false, false, kOverflow);
        return;
    }
    const bool isNull = text->getBytes() == nullptr || text->getLength() < 0;
    putTextFrame(text->getCcsid(), isNull ? nullptr : text->getBytes(),
                 isNull ? 0 : static_cast<uint32_t>(text->getLength()), false, false, kOverflow);
}

// Leaves the skipped bytes as they are, which allows a field to be filled in later through an
// indexed put.
void AbstractByteBuffer::skip(uint32_t n) {
    requireRoom(n, "buffer overflow: skip");
    m_position += n;
}

// ---- indexed access

int32_t AbstractByteBuffer::getInt(uint32_t index) const {
    requireIndex(index, 4, "index out of bounds: getInt(apr_uint32_t)");
    return static_cast<int32_t>(loadInt(index));
}

void AbstractByteBuffer::put(uint32_t index, uint8_t byte) {
    requireIndex(index, 1, "buffer overflow: put(apr_uint32_t,apr_byte_t)");
    *span(index, 1) = byte;
}

void AbstractByteBuffer::put(uint32_t index, const void* bytes, uint32_t length) {
    requireIndex(index, length, "index out of bounds: put");
    if (length == 0) {
        return;
    }
    if (bytes == nullptr) {
        throw util::NullPointerException("put: bytes is NULL");
    }
    std::memmove(span(index, length), bytes, length);
}

void AbstractByteBuffer::putByteValueAt(uint32_t index, int value) {
    put(index, static_cast<uint8_t>(value & 0xff));
}

void AbstractByteBuffer::putShort(uint32_t index, int16_t value) {
    requireIndex(index, 2, "index out of bounds: putShort");
    storeShort(index, static_cast<uint16_t>(value));
}

void AbstractByteBuffer::putInt(uint32_t index, int32_t value) {
    requireIndex(index, 4, "index out of bounds: putInt");
    storeInt(index, static_cast<uint32_t>(value));
}

void AbstractByteBuffer::putLong(uint32_t index, int64_t value) {
    requireIndex(index, 8, "index out of bounds: putLong");
    storeLong(index, static_cast<uint64_t>(value));
}

void AbstractByteBuffer::putFloatBitsAt(uint32_t index, uint32_t bits) {
    putInt(index, static_cast<int32_t>(bits));
}

void AbstractByteBuffer::putDoubleBitsAt(uint32_t index, uint64_t bits) {
    putLong(index, static_cast<int64_t>(bits));
}

void AbstractByteBuffer::putUTF8(uint32_t index, const char* text) {
    constexpr const char* kText = "index out of bounds: putUTF8";
    // The length is taken in 64 bits and tested before the cast below, so an oversized text is
    // refused and not cut.
    const uint64_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > kMaxFrameText) {
        throw BufferOverflowException(kText);
    }
    requireRoom(kFrameHeader + n, kText);
    requireIndex(index, kFrameHeader + n, kText);
    if (text == nullptr) {
        storeShort(index, static_cast<uint16_t>(kCcsidUtf8));
        storeInt(index + 2, 0xffffffffu);
        return;
    }
    storeTextFrame(index, kCcsidUtf8, text, static_cast<uint32_t>(n), false, false);
}

void AbstractByteBuffer::putUTF16(uint32_t index, const wchar_t* text, uint32_t maxLength) {
    constexpr const char* kText = "index out of bounds: putUTF16";
    // A null text counts as 0 units, so the checks below ask for just the six header bytes, which
    // then carry length -1.
    const uint64_t n = text != nullptr ? unitCount(text, maxLength) : 0;
    if (n > kMaxFrameText) {
        throw BufferOverflowException(kText);
    }
    const uint64_t total = kFrameHeader + 2 * n;
    requireRoom(total, kText);
    requireIndex(index, total, kText);
    span(index, static_cast<uint32_t>(total));
    storeShort(index, static_cast<uint16_t>(kCcsidUtf16));
    if (text == nullptr) {
        storeInt(index + 2, 0xffffffffu);
        return;
    }
    storeInt(index + 2, static_cast<uint32_t>(n));
    for (uint32_t i = 0; i < n; ++i) {
        storeShort(index + kFrameHeader + 2 * i,
                   static_cast<uint16_t>(static_cast<uint32_t>(text[i]) & 0xffffu));
    }
}

// ---- relative reads

uint8_t AbstractByteBuffer::get() {
    requireData(m_position, 1, "buffer underflow: get");
    const uint8_t byte = *span(m_position, 1);
    ++m_position;
    return byte;
}

// Asks for the full length or throws; nothing is copied and the position stays when too few bytes
// remain.
void AbstractByteBuffer::get(void* dest, uint32_t length) {
    requireData(m_position, length, kUnderflowGetBytes);
    if (length == 0) {
        return;
    }
    std::memcpy(dest, span(m_position, length), length);
    m_position += length;
}

int16_t AbstractByteBuffer::getShort() {
    requireData(m_position, 2, kUnderflowGetShort);
    const uint8_t* p = span(m_position, 2);
    m_position += 2;
    // The bytes are joined as unsigned and then cast, so 0xff, 0xfe reads as -2.
    return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

int32_t AbstractByteBuffer::getInt() {
    requireData(m_position, 4, kUnderflowGetInt);
    const int32_t value = static_cast<int32_t>(loadInt(m_position));
    m_position += 4;
    return value;
}

int64_t AbstractByteBuffer::getLong() {
    requireData(m_position, 8, "buffer underflow: getLong");
    // Both halves are held as unsigned 64-bit values; a signed low half with its top bit set would
    // spill ones into the high half.
    const uint64_t high = loadInt(m_position);
    const uint64_t low = loadInt(m_position + 4);
    m_position += 8;
    return static_cast<int64_t>((high << 32) | low);
}

float AbstractByteBuffer::getFloat() {
    requireData(m_position, 4, "buffer underflow: getFloat");
    const uint32_t bits = loadInt(m_position);
    m_position += 4;
    float value;
    // Copies the bit pattern; a cast would convert the integer's numeric value instead.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double AbstractByteBuffer::getDouble() {
    requireData(m_position, 8, "buffer underflow: getDouble");
    const uint64_t bits = (static_cast<uint64_t>(loadInt(m_position)) << 32) | loadInt(m_position + 4);
    m_position += 8;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Reads an int16 byte count and that many bytes, at most 32767. A zero or negative count gives an
// empty string, and only the two count bytes are consumed.
util::String& AbstractByteBuffer::getString16(util::String& out) {
    requireData(m_position, 2, kUnderflowGetShort);
    const uint8_t* p = span(m_position, 2);
    const int16_t n = static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
    const uint32_t bytesAt = m_position + 2;
    if (n <= 0) {
        out.clear();
    } else {
        requireData(bytesAt, static_cast<uint32_t>(n), kUnderflowGetBytes);
        out = util::String(reinterpret_cast<const char*>(span(bytesAt, static_cast<uint32_t>(n))), n);
    }
    m_position = bytesAt + (n > 0 ? static_cast<uint32_t>(n) : 0);
    return out;
}

util::Bitset* AbstractByteBuffer::getBitset() {
    requireData(m_position, 4, kUnderflowGetInt);
    const int32_t bits = static_cast<int32_t>(loadInt(m_position));
    // The wire gives a count of bits, rounded up to whole bytes: 10 bits take (10 + 7) / 8 = 2
    // bytes, and the set is created with 16 bits.
    const uint64_t bytes = bits >= 0 ? (static_cast<uint64_t>(bits) + 7) / 8 : 0;
    const uint32_t bytesAt = m_position + 4;
    requireData(bytesAt, bytes, "buffer underflow: get");
    // A negative count is refused, and so is one whose rounding leaves the int range: 0x7fffffff
    // bits round up to 0x80000000.
    if (bits < 0 || bytes * 8 > 0x7fffffffu) {
        throw BufferUnderflowException("buffer underflow: getBitset", static_cast<int32_t>(m_position),
                                       static_cast<int32_t>(m_limit));
    }
    // The unique_ptr frees the set if span throws; on success release passes ownership to the
    // caller.
    std::unique_ptr<util::Bitset> set(new util::Bitset(static_cast<int>(bytes * 8)));
    if (bytes > 0) {
        std::memcpy(set->getData(), span(bytesAt, static_cast<uint32_t>(bytes)), static_cast<size_t>(bytes));
    }
    m_position = bytesAt + static_cast<uint32_t>(bytes);
    return set.release();
}

// Reads a length, its parity word and the bytes. With length 0 the target is neither resized nor
// cleared, so the caller must go by the returned count. The position moves only on success.
int32_t AbstractByteBuffer::getBin(util::Bin& target) {
    requireData(m_position, 8, kUnderflowGetInt);
    const int32_t n = static_cast<int32_t>(loadInt(m_position));
    const uint32_t parity = loadInt(m_position + 4);
    // The second word must equal the length XOR kBlobParityMask. Testing this before the length is
    // used keeps a damaged length from driving the resize.
    if ((static_cast<uint32_t>(n) ^ kBlobParityMask) != parity) {
        throw ParityMismatchException("Parity mismatch reading Bin");
    }
    if (n < 0) {
        throw BufferUnderflowException("buffer underflow: getBin", static_cast<int32_t>(m_position),
                                       static_cast<int32_t>(m_limit));
    }
    const uint32_t bytesAt = m_position + 8;
    if (n > 0) {
        const uint32_t length = static_cast<uint32_t>(n);
        requireData(bytesAt, length, kUnderflowGetBytes);
        // The source range is checked before the target is resized, so a failed read leaves the
        // target unchanged.
        const uint8_t* source = span(bytesAt, length);
        target.resizeExact(length);
        std::memcpy(target.getData(), source, length);
    }
    m_position = bytesAt + static_cast<uint32_t>(n);
    return n;
}

// Checks the header and the bytes of a UTF-8 frame and returns where the text starts, with its
// length in n, negative for a null text. The callers move the position past the frame themselves.
uint32_t AbstractByteBuffer::peekUTF8(int32_t& n) {
    requireData(m_position, 2, kUnderflowGetShort);
    const uint8_t* p = span(m_position, 2);
    const int16_t ccsid = static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
    if (ccsid != kCcsidUtf8) {
        // On a CCSID mismatch the two CCSID bytes count as consumed, whereas an underflow leaves
        // the position where it was.
        m_position += 2;
        throw UTFDataFormatException("CCSID_UTF8 mismatch");
    }
    requireData(m_position + 2, 4, kUnderflowGetInt);
    n = static_cast<int32_t>(loadInt(m_position + 2));
    const uint32_t bytesAt = m_position + kFrameHeader;
    if (n > 0) {
        requireData(bytesAt, static_cast<uint32_t>(n), kUnderflowGetBytes);
    }
    return bytesAt;
}

util::String& AbstractByteBuffer::getUTF8(util::String& out) {
    int32_t n = 0;
    const uint32_t bytesAt = peekUTF8(n);
    // Null and empty texts both give an empty string here, so the caller cannot tell them apart.
    if (n <= 0) {
        out.clear();
        m_position = bytesAt;
        return out;
    }
    out = util::String(reinterpret_cast<const char*>(span(bytesAt, static_cast<uint32_t>(n))), n);
    m_position = bytesAt + static_cast<uint32_t>(n);
    return out;
}

// Returns a pointer into the buffer's own storage without copying. The text has no added
// terminator, so the length is needed, and the pointer must not be used once the storage is
// changed or freed. Null and empty texts both return null with length 0.
const char* AbstractByteBuffer::getUTF8(int32_t* length) {
    int32_t n = 0;
    const uint32_t bytesAt = peekUTF8(n);
    if (length != nullptr) {
        *length = n > 0 ? n : 0;
    }
    if (n <= 0) {
        m_position = bytesAt;
        return nullptr;
    }
    const char* text = reinterpret_cast<const char*>(span(bytesAt, static_cast<uint32_t>(n)));
    m_position = bytesAt + static_cast<uint32_t>(n);
    return text;
}

util::String& AbstractByteBuffer::getUTF8Lenient(util::String& out) {
    getUTF8(out);
    const int n = out.length();
    if (n > 0 && !isValidUTF8(reinterpret_cast<const uint8_t*>(out.c_str()), static_cast<uint32_t>(n))) {
        char* bytes = out.getBuffer();
        for (int i = 0; i < n; ++i) {
            bytes[i] = static_cast<char>(asciiLenient(static_cast<uint8_t>(bytes[i])));
        }
    }
    return out;
}

// Decodes each sequence to its code point and checks that too. For E2 82 AC the value goes from
// 0x2 to 0x82 to 0x20ac, which is at least 0x800 and so valid in three bytes.
bool AbstractByteBuffer::isValidUTF8(const uint8_t* bytes, uint32_t n) {
    uint32_t i = 0;
    while (i < n) {
        const uint8_t lead = bytes[i];
        uint32_t length;
        uint32_t value;
        uint32_t smallest;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2;
            value = lead & 0x1f;
            smallest = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            value = lead & 0x0f;
            smallest = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            value = lead & 0x07;
            smallest = 0x10000;
        } else {
            return false;
        }
        // Written as n - i so that the sum cannot overflow; it stops a sequence cut off at the end
        // from being read past n.
        if (length > n - i) {
            return false;
        }
        for (uint32_t k = 1; k < length; ++k) {
            const uint8_t next = bytes[i + k];
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3f);
        }
        // Refuses overlong forms, values beyond Unicode and surrogates. C0 80 decodes to 0, below
        // the two-byte minimum 0x80, and is therefore invalid.
        if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace communication
}  // namespace agent
