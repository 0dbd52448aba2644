#pragma once

#include <apr_pools.h>
#include <stdint.h>

namespace util {

// Null-terminated arrays of pointers kept in an APR pool (nothing is ever freed before the pool). A null
// array is an empty array.

// Number of entries before the first null one; 0 for a null array.
int32_t ptrArrayLength(void* const* array);

// Appends item (a null item changes nothing). A null array first gets a zeroed block of four slots (three
// entries and the terminator); once the third entry is set, each append copies the array into a new zeroed
// block of length + 2 slots (the old block stays in the pool). Throws std::bad_alloc when the pool has no
// memory, util::NullPointerException without a pool.
void ptrArrayAppend(void**& array, apr_pool_t* pool, void* item);

// The entry at index: null for a null array and at or past the length; index < 0 throws
// util::OutOfRangeException "Out of range".
void* ptrArrayGet(void* const* array, int index);

}  // namespace util
