/*
 * Encodes and decodes wire frames byte by byte, independent of the host's byte order. Multi-byte
 * numbers go most significant byte first, and the composite frames are built from such numbers
 * plus raw bytes. Writes return the writer so that calls can be chained; reads go through one
 * bounds check that also moves the position. Header-only writes let a test produce frames whose
 * length or parity does not fit the body.
 */
#include "support/WireCodec.h"

#include <cstdio>

namespace testsupport {

WireWriter& WireWriter::int8(int value) {
    m_bytes.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xff)));
    return *this;
}

WireWriter& WireWriter::int16(int16_t value) {
    // The unsigned form is split into bytes, so -2 goes out as ff fe.
    uint16_t v = static_cast<uint16_t>(value);
    int8(v >> 8);
    int8(v & 0xff);
    return *this;
}

WireWriter& WireWriter::uint32(uint32_t v) {
    // 0x01020304 goes out as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) {
        int8(static_cast<int>((v >> shift) & 0xff));
    }
    return *this;
}

WireWriter& WireWriter::int32(int32_t value) {
    return uint32(static_cast<uint32_t>(value));
}

WireWriter& WireWriter::int64(int64_t value) {
    uint64_t v = static_cast<uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) {
        int8(static_cast<int>((v >> shift) & 0xff));
    }
    return *this;
}

WireWriter& WireWriter::raw(const std::string& bytes) {
    m_bytes += bytes;
    return *this;
}

WireWriter& WireWriter::raw(const void* bytes, size_t n) {
    m_bytes.append(static_cast<const char*>(bytes), n);
    return *this;
}

WireWriter& WireWriter::text(int16_t ccsid, const std::string& bytes) {
    int16(ccsid);
    int32(static_cast<int32_t>(bytes.size()));
    return raw(bytes);
}

WireWriter& WireWriter::nullText(int16_t ccsid) {
    int16(ccsid);
    // Length -1 with no bytes after it marks null, distinct from length 0 for an empty text.
    return int32(-1);
}

WireWriter& WireWriter::utf16Text(const std::u16string& units) {
    int16(kCcsidUtf16);
    // The length counts 16-bit units, not bytes: two units give length 2 and four bytes of body. A
    // surrogate pair counts as two.
    int32(static_cast<int32_t>(units.size()));
    for (char16_t unit : units) {
        int16(static_cast<int16_t>(unit));
    }
    return *this;
}

WireWriter& WireWriter::shortText(const std::string& bytes) {
    // 32767 is the largest length an int16_t can carry; 32768 would turn negative in the header.
    if (bytes.size() > 0x7fff) {
        throw WireError("short text longer than 32767 bytes");
    }
    int16(static_cast<int16_t>(bytes.size()));
    return raw(bytes);
}

// Writes the length unchecked and no body, so it can be negative or disagree with what follows.
WireWriter& WireWriter::shortTextHeader(int16_t length) {
    return int16(length);
}

WireWriter& WireWriter::blob(const std::string& bytes) {
    uint32_t n = static_cast<uint32_t>(bytes.size());
    uint32(n);
    // The second word is the length XORed with the mask, which lets a reader detect a damaged
    // length.
    uint32(n ^ kBlobParityMask);
    return raw(bytes);
}

WireWriter& WireWriter::nullBlob() {
    // These are the same bytes as for an empty blob, since 0 XOR the mask is the mask; the reader
    // returns an empty string for both.
    return blobHeader(0, kBlobParityMask);
}

WireWriter& WireWriter::blobHeader(int32_t length, uint32_t parity) {
    int32(length);
    return uint32(parity);
}

WireWriter& WireWriter::bitset(int32_t bitCount, const std::vector<int>& setBits) {
    int32(bitCount);
    // Rounded up to whole bytes: 10 bits take (10 + 7) / 8 = 2. The 64-bit sum keeps a count near
    // the int32_t maximum from overflowing.
    std::string storage(static_cast<size_t>((static_cast<int64_t>(bitCount) + 7) / 8), '\0');
    for (int bit : setBits) {
        if (bit < 0 || bit >= bitCount) {
            throw WireError("bit outside the set");
        }
        // Bits fill a byte from the least significant end: bit 9 sets 0x02 in byte 1. A repeated
        // bit changes nothing.
        storage[static_cast<size_t>(bit / 8)] |= static_cast<char>(1 << (bit % 8));
    }
    return raw(storage);
}

const unsigned char* WireReader::take(size_t n) {
    // Checked before the position moves, so a failed take consumes nothing; a composite read may
    // already have consumed its header by then.
    if (n > remaining()) {
        throw WireError("input ends " + std::to_string(n - remaining()) + " bytes before the frame does");
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_bytes.data()) + m_pos;
    m_pos += n;
    return p;
}

uint8_t WireReader::int8() {
    return *take(1);
}

int16_t WireReader::int16() {
    const unsigned char* p = take(2);
    return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

uint32_t WireReader::uint32() {
    const unsigned char* p = take(4);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

int32_t WireReader::int32() {
    return static_cast<int32_t>(uint32());
}

int64_t WireReader::int64() {
    // Two statements fix the order of the reads; within one expression the operands could be
    // evaluated in either order.
    uint64_t high = uint32();
    uint64_t low = uint32();
    return static_cast<int64_t>((high << 32) | low);
}

std::string WireReader::raw(size_t n) {
    const unsigned char* p = take(n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

WireText WireReader::text() {
    WireText result;
    result.ccsid = int16();
    int32_t length = int32();
    // Only -1 means null; other negative lengths are errors. The ccsid is kept for a null text
    // too.
    if (length == -1) {
        result.isNull = true;
        return result;
    }
    if (length < 0) {
        throw WireError("negative text length " + std::to_string(length));
    }
    result.bytes = raw(static_cast<size_t>(length));
    return result;
}

std::u16string WireReader::utf16Text(bool* isNull) {
    if (int16() != kCcsidUtf16) {
        throw WireError("not a UTF-16 text frame");
    }
    int32_t count = int32();
    // Null and empty text both return an empty string, so this flag is the only way to tell them
    // apart.
    if (isNull != nullptr) {
        *isNull = count == -1;
    }
    if (count == -1) {
        return std::u16string();
    }
    if (count < 0) {
        throw WireError("negative text length " + std::to_string(count));
    }
    // Two bytes per unit, bounds-checked as a whole before the first unit is decoded.
    const unsigned char* p = take(2 * static_cast<size_t>(count));
    std::u16string units;
    for (int32_t i = 0; i < count; ++i) {
        units.push_back(static_cast<char16_t>((p[2 * i] << 8) | p[2 * i + 1]));
    }
    return units;
}

std::string WireReader::shortText() {
    int16_t length = int16();
    // A negative length gives an empty string here, whereas text() throws for one below -1.
    if (length <= 0) {
        return std::string();
    }
    return raw(static_cast<size_t>(length));
}

std::string WireReader::blob() {
    uint32_t n = uint32();
    uint32_t parity = uint32();
    // Parity is checked first, so a damaged length is reported and not used to read the body.
    if ((n ^ kBlobParityMask) != parity) {
        throw WireError("blob parity mismatch");
    }
    if (static_cast<int32_t>(n) < 0) {
        throw WireError("negative blob length");
    }
    return raw(n);
}

WireBitset WireReader::bitset() {
    WireBitset result;
    result.bitCount = int32();
    if (result.bitCount < 0) {
        throw WireError("negative bit count");
    }
    size_t bytes = static_cast<size_t>((static_cast<int64_t>(result.bitCount) + 7) / 8);
    const unsigned char* p = take(bytes);
    // Runs over whole bytes, padding included: with a bit count of 10, a set bit 12 in the second
    // byte is listed as well.
    for (size_t i = 0; i < bytes * 8; ++i) {
        if (p[i / 8] & (1u << (i % 8))) {
            result.setBits.push_back(static_cast<int>(i));
        }
    }
    return result;
}

std::string hexBytes(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The cast prevents sign extension, so byte ff prints as "ff"; two digits and the NUL fit
        // in buf.
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
        if (i > 0) {
            out += ' ';
        }
        out += buf;
    }
    return out;
}

// Taking int lets a list hold values such as 0xff without casts; each is cut to one char.
std::string bytesOf(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

std::string letterPattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // After z the pattern starts again: index 26 gives a, index 27 gives b.
        s[i] = static_cast<char>('a' + i % 26);
    }
    return s;
}

}  // namespace testsupport
