/*
 * Computes MD5 digests over data that arrives in pieces of any size. update() counts the bits,
 * gathers input in m_buffer and sends each full 64-byte block through transform(), which mixes it
 * into m_state; final() pads the message by way of update() and encodes the state as the digest.
 * The number of bytes waiting in m_buffer is not stored but derived from m_count, so the two must
 * change together. A context needs init() before it takes another message.
 */
#include "util/Md5Digest.h"

#include <cstring>

namespace util {

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the steps use 4 to 23. Rotating
// 0x80000001 by 4 gives 0x00000018.
inline uint32_t rotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Selects bit by bit: y where x has a 1, z where it has a 0. In g below, z does the selecting
// between x and y.
inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) {
    return (x & z) | (y & ~z);
}
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t i(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// The round function is a template argument, so each call names it at compile time. Only a
// changes; the sums wrap modulo 2^32 as the algorithm requires.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
    a = b + rotateLeft(a + F(b, c, d) + x + t, s);
}

// Shifts make the result independent of the host's byte order: 0x67452301 becomes 01 23 45 67.
void encodeLittleEndian(uint8_t* out, const uint32_t* in, int words) {
    for (int n = 0; n < words; ++n) {
        out[4 * n] = static_cast<uint8_t>(in[n]);
        out[4 * n + 1] = static_cast<uint8_t>(in[n] >> 8);
        out[4 * n + 2] = static_cast<uint8_t>(in[n] >> 16);
        out[4 * n + 3] = static_cast<uint8_t>(in[n] >> 24);
    }
}

}  // namespace

void Md5Digest::init() {
    m_count[0] = 0;
    m_count[1] = 0;
    m_state[0] = 0x67452301u;
    m_state[1] = 0xefcdab89u;
    m_state[2] = 0x98badcfeu;
    m_state[3] = 0x10325476u;
    std::memset(m_buffer, 0, sizeof(m_buffer));
}

void Md5Digest::update(const void* bytes, int32_t length) {
    if (length < 1 || bytes == nullptr) {
        return;
    }
    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    const uint32_t n = static_cast<uint32_t>(length);
    // Bytes already waiting in m_buffer, 0 to 63; must be read before the count below moves on.
    uint32_t index = (m_count[0] >> 3) & 0x3fu;
    const uint32_t bitsLow = n << 3;
    m_count[0] += bitsLow;
    // A sum smaller than what was added has wrapped: 0xfffffff8 plus 8 bits gives 0, so one is
    // carried into the high word.
    if (m_count[0] < bitsLow) {
        ++m_count[1];
    }
    // Adds the bits that n << 3 pushed out of the low word; for 0x20000000 bytes the low part is 0
    // and this adds 1.
    m_count[1] += n >> 29;

    const uint32_t partLength = kBlockSize - index;
    uint32_t done = 0;
    // With 60 bytes waiting and 100 new ones, 4 complete the buffer, the next 64 are transformed
    // straight from the input, and the last 32 are copied to the start of m_buffer.
    if (n >= partLength) {
        std::memcpy(m_buffer + index, input, partLength);
        transform(m_buffer);
        for (done = partLength; done + kBlockSize <= n; done += kBlockSize) {
            transform(input + done);
        }
        index = 0;
    }
    std::memcpy(m_buffer + index, input + done, n - done);
}

void Md5Digest::final(uint8_t out[kDigestSize]) {
    static const uint8_t kPadding[kBlockSize] = {0x80};
    uint8_t bits[8];
    // The length has to be encoded before the padding goes in, because update() counts the padding
    // as well.
    encodeLittleEndian(bits, m_count, 2);
    const uint32_t index = (m_count[0] >> 3) & 0x3fu;
    // Fills up to byte 56 of a block, leaving 8 for the length. With 55 bytes waiting it adds 1;
    // with 56 there is no room left for the mark, so it adds 64 and runs into another block. That
    // is the largest case and just the size of kPadding.
    const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    update(kPadding, static_cast<int32_t>(padLength));
    update(bits, 8);
    encodeLittleEndian(out, m_state, 4);
}

void Md5Digest::transform(const uint8_t block[kBlockSize]) {
    uint32_t x[16];
    for (int n = 0; n < 16; ++n) {
        // Built from single bytes because update() may pass an address of any alignment. The casts
        // come before the shifts so that a high byte is not shifted into the sign bit of an int.
        x[n] = static_cast<uint32_t>(block[4 * n]) | (static_cast<uint32_t>(block[4 * n + 1]) << 8) |
               (static_cast<uint32_t>(block[4 * n + 2]) << 16) |
               (static_cast<uint32_t>(block[4 * n + 3]) << 24);
    }
    uint32_t a = m_state[0];
    uint32_t b = m_state[1];
    uint32_t c = m_state[2];
    uint32_t d = m_state[3];

    // Round 1
    step<f>(a, b, c, d, x[0], 7, 0xd76aa478u);
    // The variables trade places from call to call instead of having their values moved; after
    // four steps each has been updated once.
    step<f>(d, a, b, c, x[1], 12, 0xe8c7b756u);
    step<f>(c, d, a, b, x[2], 17, 0x242070dbu);
    step<f>(b, c, d, a, x[3], 22, 0xc1bdceeeu);
    step<f>(a, b, c, d, x[4], 7, 0xf57c0fafu);
    step<f>(d, a, b, c, x[5], 12, 0x4787c62au);
    step<f>(c, d, a, b, x[6], 17, 0xa8304613u);
    step<f>(b, c, d, a, x[7], 22, 0xfd469501u);
    step<f>(a, b, c, d, x[8], 7, 0x698098d8u);
    step<f>(d, a, b, c, x[9], 12, 0x8b44f7afu);
    step<f>(c, d, a, b, x[10], 17, 0xffff5bb1u);
    step<f>(b, c, d, a, x[11], 22, 0x895cd7beu);
    step<f>(a, b, c, d, x[12], 7, 0x6b901122u);
    step<f>(d, a, b, c, x[13], 12, 0xfd987193u);
    step<f>(c, d, a, b, x[14], 17, 0xa679438eu);
    step<f>(b, c, d, a, x[15], 22, 0x49b40821u);

    // Round 2
    step<g>(a, b, c, d, x[1], 5, 0xf61e2562u);
    // This round takes every fifth word modulo 16, starting at 1; the next takes every third from
    // 5 and the last every seventh from 0, so each round uses all 16 words once.
    step<g>(d, a, b, c, x[6], 9, 0xc040b340u);
    step<g>(c, d, a, b, x[11], 14, 0x265e5a51u);
    step<g>(b, c, d, a, x[0], 20, 0xe9b6c7aau);
    step<g>(a, b, c, d, x[5], 5, 0xd62f105du);
    step<g>(d, a, b, c, x[10], 9, 0x02441453u);
    step<g>(c, d, a, b, x[15], 14, 0xd8a1e681u);
    step<g>(b, c, d, a, x[4], 20, 0xe7d3fbc8u);
    step<g>(a, b, c, d, x[9], 5, 0x21e1cde6u);
    step<g>(d, a, b, c, x[14], 9, 0xc33707d6u);
    step<g>(c, d, a, b, x[3], 14, 0xf4d50d87u);
    step<g>(b, c, d, a, x[8], 20, 0x455a14edu);
    step<g>(a, b, c, d, x[13], 5, 0xa9e3e905u);
    step<g>(d, a, b, c, x[2], 9, 0xfcefa3f8u);
    step<g>(c, d, a, b, x[7], 14, 0x676f02d9u);
    step<g>(b, c, d, a, x[12], 20, 0x8d2a4c8au);

    // Round 3
    step<h>(a, b, c, d, x[5], 4, 0xfffa3942u);
    step<h>(d, a, b, c, x[8], 11, 0x8771f681u);
    step<h>(c, d, a, b, x[11], 16, 0x6d9d6122u);
    step<h>(b, c, d, a, x[14], 23, 0xfde5380cu);
    step<h>(a, b, c, d, x[1], 4, 0xa4beea44u);
    step<h>(d, a, b, c, x[4], 11, 0x4bdecfa9u);
    step<h>(c, d, a, b, x[7], 16, 0xf6bb4b60u);
    step<h>(b, c, d, a, x[10], 23, 0xbebfbc70u);
    step<h>(a, b, c, d, x[13], 4, 0x289b7ec6u);
    step<h>(d, a, b, c, x[0], 11, 0xeaa127fau);
    step<h>(c, d, a, b, x[3], 16, 0xd4ef3085u);
    step<h>(b, c, d, a, x[6], 23, 0x04881d05u);
    step<h>(a, b, c, d, x[9], 4, 0xd9d4d039u);
    step<h>(d, a, b, c, x[12], 11, 0xe6db99e5u);
    step<h>(c, d, a, b, x[15], 16, 0x1fa27cf8u);
    step<h>(b, c, d, a, x[2], 23, 0xc4ac5665u);

    // Round 4
    step<i>(a, b, c, d, x[0], 6, 0xf4292244u);
    step<i>(d, a, b, c, x[7], 10, 0x432aff97u);
    step<i>(c, d, a, b, x[14], 15, 0xab9423a7u);
    step<i>(b, c, d, a, x[5], 21, 0xfc93a039u);
    step<i>(a, b, c, d, x[12], 6, 0x655b59c3u);
    step<i>(d, a, b, c, x[3], 10, 0x8f0ccc92u);
    step<i>(c, d, a, b, x[10], 15, 0xffeff47du);
    step<i>(b, c, d, a, x[1], 21, 0x85845dd1u);
    step<i>(a, b, c, d, x[8], 6, 0x6fa87e4fu);
    step<i>(d, a, b, c, x[15], 10, 0xfe2ce6e0u);
    step<i>(c, d, a, b, x[6], 15, 0xa3014314u);
    step<i>(b, c, d, a, x[13], 21, 0x4e0811a1u);
    step<i>(a, b, c, d, x[4], 6, 0xf7537e82u);
    step<i>(d, a, b, c, x[11], 10, 0xbd3af235u);
    step<i>(c, d, a, b, x[2], 15, 0x2ad7d2bbu);
    step<i>(b, c, d, a, x[9], 21, 0xeb86d391u);

    // Adding to the old state, not replacing it, chains this block to all blocks before it.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

}  // namespace util
