#pragma once

#include <cstdint>

namespace util {

// MD5 message digest (RFC 1321): init, any number of updates, final. The context keeps the bit count, the
// four state words and an incomplete block; final does not clear it. One context belongs to one thread.
class Md5Digest {
public:
    static constexpr int kDigestSize = 16;
    static constexpr int kBlockSize = 64;

    // A context ready for its first update (as after init).
    Md5Digest() { init(); }

    // Bit count 0, state the four initial words of the standard.
    void init();
    // Adds length bytes; a length below 1 does nothing. Full blocks are transformed as they complete.
    void update(const void* bytes, int32_t length);
    // Completes the message (0x80, zeros up to 56 bytes mod 64, the 64-bit bit count) and writes A, B, C, D
    // in little-endian order into out.
    void final(uint8_t out[kDigestSize]);
    // One 64-byte block through the four rounds.
    void transform(const uint8_t block[kBlockSize]);

private:
    uint32_t m_count[2];  // bits processed modulo 2^64, low word first
    uint32_t m_state[4];  // A, B, C, D
    uint8_t m_buffer[kBlockSize];
};

}  // namespace util
