#pragma once

#include <apr_hash.h>
#include <apr_pools.h>
#include <stddef.h>

namespace util {

// Allocation that reports exhaustion as std::bad_alloc instead of a null result. Results are released with
// free. A size of 0 still gives a unique, freeable block.
void* checkedMalloc(size_t size);
void* checkedRealloc(void* block, size_t size);
void* checkedCalloc(size_t count, size_t size);
// A heap copy of text (freed with free); null for a null text.
char* checkedStrdup(const char* text);

// Abort function of the agent's APR pools: ENOMEM (12) throws std::bad_alloc, any other status is returned.
int onAprPoolAbort(int status);

// Adds a new entry (key absent, value not null) to an APR hash table whose pool has onAprPoolAbort. When an
// allocation fails the std::bad_alloc leaves the table without the entry: APR links a new entry in before it
// grows the table, and a failed growth would otherwise leave it there.
void addAprHashEntry(apr_hash_t* table, const void* key, apr_ssize_t length, void* value);

// apr_pool_create_ex; when the pool was made and no abort function was given, onAprPoolAbort is installed on
// it.
apr_status_t createAprPool(apr_pool_t** pool, apr_pool_t* parent = nullptr,
                           apr_abortfunc_t abortFunction = nullptr, apr_allocator_t* allocator = nullptr);

// Starts APR for the process (calls nest; each needs one terminateApr). A failure is printed to standard
// error and returned.
apr_status_t initializeApr();
void terminateApr();

}  // namespace util
