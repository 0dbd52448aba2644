#pragma once

#include <cstdint>

namespace util {

class String;

// A fixed-size set of numbered flags, packed eight to a byte: bit i lives in byte i / 8 under the mask
// 1 << (i % 8). The set owns its storage; copies copy it.
class Bitset {
public:
    // All bits clear; a negative size throws OutOfRangeException "Out of range".
    explicit Bitset(int bits);
    // The storage bytes copied from bytes (a null pointer leaves them clear).
    Bitset(int bits, const void* bytes);
    Bitset(const Bitset& other);
    Bitset& operator=(const Bitset& other);
    ~Bitset();

    // Bits outside [0, size) throw OutOfRangeException with a text naming the bit and the size.
    void set(int bit);
    void unset(int bit);
    // set or unset of every bit from from to to (both included) in rising order; stops at the first bad bit.
    void setRange(int from, int to, bool value);
    // False for a bit outside the set.
    bool isSet(int bit) const;
    void clear();

    int size() const { return m_size; }
    // Number of storage bytes: size / 8, rounded up.
    int byteCount() const { return bytesFor(m_size); }
    const uint8_t* getData() const { return m_data; }
    uint8_t* getData() { return m_data; }
    // The storage byte at index, 0 outside the storage.
    uint8_t getByte(int index) const;
    // Stores one storage byte; an index outside the storage throws OutOfRangeException "Out of range".
    void setByte(int index, uint8_t value);

    // Byte-wise OR / AND of other into this set. Where other is smaller, OR keeps this set's bits and AND
    // clears them (other's missing bits count as clear).
    void orWith(const Bitset& other);
    void andWith(const Bitset& other);

    // Same size and the same bytes.
    bool equals(const Bitset& other) const;
    bool operator==(const Bitset& other) const { return equals(other); }
    bool operator!=(const Bitset& other) const { return !equals(other); }
    int count() const;
    // "{ 1 5}" for bits 1 and 5, "{}" when no bit is set.
    String toString() const;

private:
    // size / 8 rounded up, without overflow near INT32_MAX.
    static int bytesFor(int bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }
    // Clears the bits of the last storage byte that lie beyond size (for sizes that are not multiples of 8).
    void clearTail();

    uint8_t* m_data = nullptr;
    int32_t m_size = 0;
};

}  // namespace util
