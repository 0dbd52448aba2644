/*
 * Implements a growable byte buffer whose storage is either its own heap block or foreign memory
 * marked by m_external. Growing calls go through ensureCapacity, which picks the new size, and
 * then reallocate, which moves foreign bytes into an own block before anything is resized.
 * Pointers obtained from getData may therefore dangle after a call that grows or resizes the
 * buffer.
 */
#include "util/Bin.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "util/Platform.h"

namespace util {

namespace {

uint8_t* reallocBytes(uint8_t* data, uint32_t size) {
    return static_cast<uint8_t*>(checkedRealloc(data, size));
}

uint32_t checkedSum(uint32_t a, uint32_t b) {
    // Compares against the remaining room so that the test cannot wrap: with a = UINT32_MAX - 1, b
    // = 2 exceeds the room of 1 and throws.
    if (b > UINT32_MAX - a) {
        throw std::bad_alloc();
    }
    return a + b;
}

}  // namespace

Bin::Bin(uint32_t growthStep) : m_growthStep(growthStep) {}

Bin::Bin(uint32_t initialCapacity, uint32_t growthStep) : m_growthStep(growthStep) {
    // Forced, so a block exists even for capacity 0, which reallocate raises to 1.
    ensureCapacity(initialCapacity, true, true);
}

Bin::Bin(const void* bytes, uint32_t n) {
    if (n > 0 && bytes != nullptr) {
        append(bytes, n);
    }
}

Bin::Bin(const AbstractBin& other) : Bin(other.getData(), other.getLength()) {}

Bin* Bin::zeroed(uint32_t n) {
    // The unique_ptr frees the object if the allocation below throws; on success the caller owns
    // the result.
    std::unique_ptr<Bin> bin(new Bin(0));
    bin->m_data = static_cast<uint8_t*>(checkedCalloc(n > 0 ? n : 1, 1));
    bin->m_capacity = n > 0 ? n : 1;
    bin->m_length = n;
    return bin.release();
}

Bin::Bin(const Bin& other) : Bin(other.getData(), other.getLength()) {
    m_growthStep = other.m_growthStep;
}

Bin::~Bin() {
    release();
}

// Foreign storage is only forgotten, never freed.
void Bin::release() noexcept {
    if (!m_external) {
        std::free(m_data);
    }
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_external = false;
}

void Bin::reallocate(uint32_t capacity) {
    if (capacity == 0) {
        capacity = 1;
    }
    if (m_external) {
        // Foreign storage is never reallocated: the bytes move into storage of our own.
        uint8_t* fresh = reallocBytes(nullptr, capacity);
        const uint32_t keep = m_length < capacity ? m_length : capacity;
        if (keep > 0) {
            std::memcpy(fresh, m_data, keep);
        }
        m_data = fresh;
        m_external = false;
    } else {
        m_data = reallocBytes(m_data, capacity);
    }
    m_capacity = capacity;
}

// Unless exact, grows to the larger of n and capacity plus step: with capacity 10 and step 16, n =
// 12 gives 26 and n = 40 gives 40. The stepped sum saturates at UINT32_MAX.
void Bin::ensureCapacity(uint32_t n, bool exact, bool forced) {
    if (!forced && m_capacity >= n) {
        return;
    }
    uint32_t capacity = n;
    if (!exact) {
        const uint32_t stepped =
            m_capacity > UINT32_MAX - m_growthStep ? UINT32_MAX : m_capacity + m_growthStep;
        if (stepped > capacity) {
            capacity = stepped;
        }
    }
    reallocate(capacity);
}

Bin& Bin::operator=(const Bin& other) {
    if (this == &other) {
        return *this;
    }
    if (m_length < other.m_length) {
        ensureCapacity(other.m_length, false);
    }
    m_length = other.m_length;
    if (m_length > 0) {
        std::memcpy(m_data, other.m_data, m_length);
    }
    return *this;
}

void Bin::fill(uint8_t value, uint32_t n) {
    ensureCapacity(n, false);
    if (n > 0) {
        std::memset(m_data, value, n);
    }
    m_length = n;
}

// Bytes gained by a longer length are not initialised here.
void Bin::setLength(uint32_t n) {
    ensureCapacity(n, true);
    m_length = n;
}

void Bin::shrink(uint32_t n) {
    if (n >= m_capacity) {
        return;
    }
    reallocate(n);
    m_length = n;
}

Bin& Bin::append(const void* bytes, uint32_t n) {
    if (n == 0) {
        return *this;
    }
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    // The source may lie inside our own storage, which growing moves.
    const bool inside = m_data != nullptr && source >= m_data && source < m_data + m_capacity;
    const uintptr_t offset = inside ? static_cast<uintptr_t>(source - m_data) : 0;
    ensureCapacity(checkedSum(m_length, n), false);
    if (inside) {
        source = m_data + offset;
    }
    // memmove, because a source inside the buffer may overlap the destination.
    std::memmove(m_data + m_length, source, n);
    m_length += n;
    return *this;
}

void Bin::resizeExact(uint32_t n) {
    if (n != m_capacity) {
        reallocate(n);
        // Matters for n = 0: reallocate records 1, but the capacity must read 0 here.
        m_capacity = n;
    }
    m_length = n;
}

void Bin::reassign(const void* bytes, uint32_t n) {
    uint8_t* fresh = nullptr;
    if (n > 0 && bytes != nullptr) {
        fresh = reallocBytes(nullptr, n);
        std::memcpy(fresh, bytes, n);
    } else {
        n = 0;
    }
    // Released only after the copy, so bytes may point into the current storage.
    release();
    m_data = fresh;
    m_length = n;
    m_capacity = n;
}

}  // namespace util
