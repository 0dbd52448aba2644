/*
 * Keeps null-terminated pointer arrays without a stored length: each operation finds the end by
 * walking to the first null, so an append costs time in proportion to the length. Growing copies
 * into a new pool block and updates the caller's pointer; other pointers to the old block do not
 * see the new item.
 */
#include "util/PointerArray.h"

#include <stddef.h>
#include <string.h>

#include <new>

#include "util/Exceptions.h"

namespace util {

namespace {

constexpr int32_t kInitialSlots = 4;  // three entries and the terminator

void** allocateSlots(apr_pool_t* pool, size_t slots) {
    void* block = apr_pcalloc(pool, slots * sizeof(void*));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<void**>(block);
}

}  // namespace

int32_t ptrArrayLength(void* const* array) {
    if (array == nullptr) {
        return 0;
    }
    int32_t length = 0;
    while (array[length] != nullptr) {
        ++length;
    }
    return length;
}

void ptrArrayAppend(void**& array, apr_pool_t* pool, void* item) {
    if (item == nullptr) {
        return;
    }
    if (pool == nullptr) {
        throw NullPointerException("ptrArrayAppend: pool is NULL!");
    }
    if (array == nullptr) {
        array = allocateSlots(pool, kInitialSlots);
    }
    int32_t length = ptrArrayLength(array);
    // Lengths 0 to 2 still fit the first block. At length 3 a block of five slots is made, and the
    // untouched last one is the terminator.
    if (length >= kInitialSlots - 1) {
        if (static_cast<size_t>(length) > SIZE_MAX / sizeof(void*) - 2) {
            throw std::bad_alloc();
        }
        void** grown = allocateSlots(pool, static_cast<size_t>(length) + 2);
        memcpy(grown, array, static_cast<size_t>(length) * sizeof(void*));
        array = grown;
    }
    array[length] = item;
}

void* ptrArrayGet(void* const* array, int index) {
    if (index < 0) {
        throw OutOfRangeException();
    }
    if (array == nullptr) {
        return nullptr;
    }
    // Stops at the terminator, so an index far past the end reads nothing beyond it.
    for (int i = 0; i < index; ++i) {
        if (array[i] == nullptr) {
            return nullptr;
        }
    }
    return array[index];
}

}  // namespace util
