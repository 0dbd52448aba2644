#pragma once

#include <cstdint>
#include <cstring>

namespace agent {

// N bytes held by value (for example a 16-byte digest the Collector sends); copied as a block.
template <uint32_t N>
struct ByteArray {
    static constexpr uint32_t kSize = N;

    ByteArray() { std::memset(m_bytes, 0, N); }
    // A copy of the N bytes at bytes.
    explicit ByteArray(const void* bytes) { std::memcpy(m_bytes, bytes, N); }

    bool operator==(const ByteArray& other) const { return std::memcmp(m_bytes, other.m_bytes, N) == 0; }
    bool operator!=(const ByteArray& other) const { return !(*this == other); }

    uint8_t m_bytes[N];
};

}  // namespace agent
