#pragma once

// An independent big-endian codec of the Collector wire frames, for tests and test peers. It shares no code
// with the agent's framing on purpose: a byte that the agent writes wrongly shows up as a difference here
// instead of being read back by the same mistake.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// CCSIDs the agent writes texts with.
constexpr int16_t kCcsidAscii = 367;
constexpr int16_t kCcsidUtf8 = 1209;
constexpr int16_t kCcsidUtf16 = 1201;
// The blob parity word is the length XOR this mask.
constexpr uint32_t kBlobParityMask = 0xAAAAAAAAu;

// Raised by WireReader when the input ends before a frame does or a frame is malformed.
class WireError : public std::runtime_error {
public:
    explicit WireError(const std::string& what) : std::runtime_error(what) {}
};

// Builds a byte string of frames. Every method appends and returns the writer, so frames chain.
class WireWriter {
public:
    WireWriter& int8(int value);
    WireWriter& int16(int16_t value);
    WireWriter& int32(int32_t value);
    WireWriter& uint32(uint32_t value);
    WireWriter& int64(int64_t value);
    WireWriter& raw(const std::string& bytes);
    WireWriter& raw(const void* bytes, size_t n);

    // Text frame as the agent writes it: int16 CCSID, int32 length, the bytes.
    WireWriter& text(int16_t ccsid, const std::string& bytes);
    // Null text: int16 CCSID, int32 -1, nothing more.
    WireWriter& nullText(int16_t ccsid);
    // UTF-16 text frame: int16 1201, int32 count of code units, each unit big-endian.
    WireWriter& utf16Text(const std::u16string& units);
    // Short text as the Collector writes it: int16 length, the bytes.
    WireWriter& shortText(const std::string& bytes);
    // Short text header with any length (for malformed input).
    WireWriter& shortTextHeader(int16_t length);
    // Blob: int32 n, int32 n XOR 0xAAAAAAAA, the bytes.
    WireWriter& blob(const std::string& bytes);
    // A null blob as the agent writes it: 00000000 AAAAAAAA.
    WireWriter& nullBlob();
    // Just the two header words, for malformed input.
    WireWriter& blobHeader(int32_t length, uint32_t parity);
    // Bit set: int32 bit count, then (bits + 7) / 8 bytes, bit i in byte i / 8 under 1 << (i % 8).
    WireWriter& bitset(int32_t bitCount, const std::vector<int>& setBits);

    const std::string& bytes() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }
    void clear() { m_bytes.clear(); }

private:
    std::string m_bytes;
};

// A text frame as decoded by WireReader::text.
struct WireText {
    int16_t ccsid = 0;
    bool isNull = false;
    std::string bytes;
};

// A bit set as decoded by WireReader::bitset: the count and the indexes of the set bits.
struct WireBitset {
    int32_t bitCount = 0;
    std::vector<int> setBits;
};

// Reads frames from a byte string; throws WireError on short or malformed input.
class WireReader {
public:
    explicit WireReader(std::string bytes) : m_bytes(std::move(bytes)) {}

    uint8_t int8();
    int16_t int16();
    int32_t int32();
    uint32_t uint32();
    int64_t int64();
    std::string raw(size_t n);

    // Agent text frame (CCSID, int32 length or -1, bytes).
    WireText text();
    // UTF-16 text frame (CCSID 1201 required, int32 count of code units, the units); null gives isNull.
    std::u16string utf16Text(bool* isNull = nullptr);
    // Collector short text (int16 length, bytes); a length of 0 or below carries no bytes.
    std::string shortText();
    // Blob; throws on a parity mismatch or a negative length.
    std::string blob();
    // Bit set as the agent writes it: count, then (count + 7) / 8 bytes.
    WireBitset bitset();

    size_t remaining() const { return m_bytes.size() - m_pos; }
    bool atEnd() const { return m_pos == m_bytes.size(); }

private:
    const unsigned char* take(size_t n);

    std::string m_bytes;
    size_t m_pos = 0;
};

// "00 0a ff" form of bytes, for readable test failures.
std::string hexBytes(const std::string& bytes);
// The bytes given as ints: bytesOf({0x04, 0xb9}).
std::string bytesOf(std::initializer_list<int> bytes);
// n bytes 'a' to 'z' over and over, as filler that shows where it was cut.
std::string letterPattern(size_t n);

}  // namespace testsupport
