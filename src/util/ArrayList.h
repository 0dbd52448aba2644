#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "util/Exceptions.h"

namespace util {

class String;

// Growable array of values. The list owns copies of what is added; a list of pointers owns only the
// pointers. Storage grows by half plus one and never shrinks. Not locked: owners guard shared lists.
template <typename T>
class ArrayList {
public:
    static constexpr uint32_t kDefaultCapacity = 16;
    // Largest element count, so that sizes and indexes fit an int.
    static constexpr uint32_t kMaxCapacity = 0x7fffffffu;

    ArrayList() : ArrayList(kDefaultCapacity) {}

    explicit ArrayList(uint32_t initialCapacity) : m_count(0), m_items(nullptr), m_capacity(0) {
        if (initialCapacity > maxCapacity()) {
            throw std::bad_alloc();
        }
        m_items = allocateBlock(initialCapacity);
        m_capacity = initialCapacity;
    }

    // The copy starts from the default capacity and grows as needed.
    ArrayList(const ArrayList& other) : m_count(0), m_items(nullptr), m_capacity(0) {
        uint32_t capacity = grownCapacity(kDefaultCapacity, other.m_count);
        T* block = allocateBlock(capacity);
        try {
            copyInto(block, other.m_items, other.m_count);
        } catch (...) {
            freeBlock(block);
            throw;
        }
        m_items = block;
        m_capacity = capacity;
        m_count = other.m_count;
    }

    ArrayList(ArrayList&& other) noexcept
        : m_count(other.m_count), m_items(other.m_items), m_capacity(other.m_capacity) {
        other.m_count = 0;
        other.m_items = nullptr;
        other.m_capacity = 0;
    }

    // The elements are copied into a fresh block of the target's capacity, grown when the source needs
    // more; when a copy throws the target is unchanged.
    ArrayList& operator=(const ArrayList& other) {
        if (this != &other) {
            assign(other);
        }
        return *this;
    }

    ArrayList& operator=(ArrayList&& other) noexcept {
        if (this != &other) {
            clear();
            freeBlock(m_items);
            m_count = other.m_count;
            m_items = other.m_items;
            m_capacity = other.m_capacity;
            other.m_count = 0;
            other.m_items = nullptr;
            other.m_capacity = 0;
        }
        return *this;
    }

protected:
    // Virtual operations, in this order: allocate, destroyAt, constructAt, destructor, add.

    // A fresh raw block of capacity elements (null for 0); the list's own block is not touched.
    virtual T* allocate(uint32_t capacity) { return allocateBlock(capacity); }

    // Destroys the element at index in place; the count is left to the caller.
    virtual void destroyAt(int index) {
        checkIndex(index);
        m_items[index].~T();
    }

    // Copy-constructs value into the raw slot at index (below the capacity); the count is left to the caller.
    virtual void constructAt(int index, const T& value) {
        new (static_cast<void*>(m_items + index)) T(value);
    }

public:
    virtual ~ArrayList() {
        clear();
        freeBlock(m_items);
    }

    // Appends a copy of value. value may be an element of this list, also when the list grows. When
    // growing or the copy fails, the list is left as it was.
    virtual void add(const T& value) {
        if (m_capacity >= m_count + 1) {
            constructAt(static_cast<int>(m_count), value);
            ++m_count;
            return;
        }
        uint32_t capacity = grownCapacity(m_capacity, m_count + 1);
        T* block = allocate(capacity);
        // The new element is copied first, while value (which may live in the old block) is still intact.
        try {
            new (static_cast<void*>(block + m_count)) T(value);
        } catch (...) {
            freeBlock(block);
            throw;
        }
        try {
            copyInto(block, m_items, m_count);
        } catch (...) {
            block[m_count].~T();
            freeBlock(block);
            throw;
        }
        replaceBlock(block, capacity);
        ++m_count;
    }

    T& get(int index) {
        checkIndex(index);
        return m_items[index];
    }
    const T& get(int index) const {
        checkIndex(index);
        return m_items[index];
    }
    T& operator[](int index) { return get(index); }
    const T& operator[](int index) const { return get(index); }

    int size() const { return static_cast<int>(m_count); }
    bool isEmpty() const { return m_count == 0; }
    uint32_t capacity() const { return m_capacity; }

    // Destroys every element in index order; the storage stays.
    void clear() {
        for (uint32_t i = 0; i < m_count; ++i) {
            m_items[i].~T();
        }
        m_count = 0;
    }

    // Moves every later element one slot down and drops the last slot.
    void removeAt(int index) {
        checkIndex(index);
        for (uint32_t i = static_cast<uint32_t>(index) + 1; i < m_count; ++i) {
            m_items[i - 1] = m_items[i];
        }
        m_items[m_count - 1].~T();
        --m_count;
    }

    // "[ a, b ]" for lists of texts (defined with util::String).
    String toString() const;

    // Iteration over the stored elements.
    T* begin() { return m_items; }
    T* end() { return m_items + m_count; }
    const T* begin() const { return m_items; }
    const T* end() const { return m_items + m_count; }

    // The capacity that growing from capacity to hold needed elements gives: c * 3 / 2 + 1 until it fits.
    static uint32_t grownCapacity(uint32_t capacity, uint32_t needed) {
        if (needed > maxCapacity()) {
            throw std::bad_alloc();
        }
        uint64_t c = capacity;
        while (c < needed) {
            c = c * 3 / 2 + 1;
        }
        if (c > maxCapacity()) {
            c = maxCapacity();
        }
        return static_cast<uint32_t>(c);
    }

private:
    static constexpr uint32_t maxCapacity() {
        return static_cast<std::size_t>(kMaxCapacity) <= SIZE_MAX / sizeof(T)
                   ? kMaxCapacity
                   : static_cast<uint32_t>(SIZE_MAX / sizeof(T));
    }

    static T* allocateBlock(uint32_t capacity) {
        if (capacity == 0) {
            return nullptr;
        }
        if (capacity > maxCapacity()) {
            throw std::bad_alloc();
        }
        std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(T);
        if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
        } else {
            return static_cast<T*>(::operator new(bytes));
        }
    }

    static void freeBlock(T* block) noexcept {
        if (block == nullptr) {
            return;
        }
        if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete(block, std::align_val_t(alignof(T)));
        } else {
            ::operator delete(block);
        }
    }

    void checkIndex(int index) const {
        if (static_cast<uint32_t>(index) >= m_count) {
            throw OutOfRangeException();
        }
    }

    // Copy-constructs count elements of source into the raw block target; on failure nothing is left
    // constructed in target.
    static void copyInto(T* target, const T* source, uint32_t count) {
        uint32_t done = 0;
        try {
            for (; done < count; ++done) {
                new (static_cast<void*>(target + done)) T(source[done]);
            }
        } catch (...) {
            while (done > 0) {
                target[--done].~T();
            }
            throw;
        }
    }

    // Destroys the elements in the old block, frees it and takes block over (the count is unchanged).
    void replaceBlock(T* block, uint32_t capacity) noexcept {
        for (uint32_t i = 0; i < m_count; ++i) {
            m_items[i].~T();
        }
        freeBlock(m_items);
        m_items = block;
        m_capacity = capacity;
    }

    void assign(const ArrayList& other) {
        uint32_t capacity = grownCapacity(m_capacity, other.m_count);
        if (other.m_count == 0) {
            clear();
            return;
        }
        T* block = allocate(capacity);
        try {
            copyInto(block, other.m_items, other.m_count);
        } catch (...) {
            freeBlock(block);
            throw;
        }
        replaceBlock(block, capacity);
        m_count = other.m_count;
    }

    uint32_t m_count;
    T* m_items;
    uint32_t m_capacity;
};

}  // namespace util
