#pragma once

#include <cstdint>

#include "util/AbstractBin.h"

namespace util {

// The owning, growable byte array. Storage comes from the C allocator and is never smaller than 1 byte
// once allocated; a failed allocation throws std::bad_alloc and leaves the bin as it was.
class Bin : public AbstractBin {
public:
    // Empty, no storage.
    explicit Bin(uint32_t growthStep = 0);
    // Length 0 and storage of exactly initialCapacity bytes (at least 1).
    Bin(uint32_t initialCapacity, uint32_t growthStep);
    // A copy of n bytes (no storage when n is 0), growth step 0.
    Bin(const void* bytes, uint32_t n);
    // n zero bytes (length and capacity n, storage at least 1 byte), growth step 0. The storage comes zeroed
    // from the allocator: pages it had to map stay untouched until they are used.
    static Bin* zeroed(uint32_t n);
    // A copy of other's bytes, growth step 0.
    explicit Bin(const AbstractBin& other);
    Bin(const Bin& other);
    ~Bin() override;

    Bin& operator=(const Bin& other);

    // Ensures capacity n (non-exact rule), sets n bytes to value, length = n.
    void fill(uint8_t value, uint32_t n) override;
    // Ensures capacity n (exact rule), length = n; bytes past the old length are not initialised.
    void setLength(uint32_t n) override;
    // When n < capacity: storage becomes exactly n bytes (at least 1) and length = n.
    void shrink(uint32_t n) override;

    Bin& append(const void* bytes, uint32_t n);
    Bin& append(const AbstractBin& other) { return append(other.getData(), other.getLength()); }
    Bin& append(uint8_t byte) { return append(&byte, 1); }
    Bin& operator+=(const AbstractBin& other) { return append(other); }

    // length = capacity = n, the storage reallocated to exactly n bytes unless it already has that size.
    void resizeExact(uint32_t n);
    // Drops the current storage and becomes a copy of n bytes (bytes may lie inside the current storage).
    void reassign(const void* bytes, uint32_t n);

    uint32_t getGrowthStep() const { return m_growthStep; }

private:
    // Capacity rule: unless forced, nothing when capacity >= n; the new capacity is n when exact, else
    // max(n, capacity + growthStep); at least 1.
    void ensureCapacity(uint32_t n, bool exact, bool forced = false);
    void reallocate(uint32_t capacity);
    void release() noexcept;

    bool m_external = false;  // data belongs to somebody else and is never freed
    uint32_t m_growthStep = 0;
};

}  // namespace util
