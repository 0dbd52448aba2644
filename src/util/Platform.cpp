/*
 * Turns failed allocation into std::bad_alloc, on the C heap and in APR pools alike, and starts
 * and stops APR. The heap wrappers test each result themselves, while a pool calls onAprPoolAbort,
 * whose exception then passes through APR's own frames. addAprHashEntry relies on that path and
 * tidies the table before passing the exception on.
 */
#include "util/Platform.h"

#include <apr_general.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace util {

void* checkedMalloc(size_t size) {
    // malloc(0) may return null, which the test below would take for exhaustion, so one byte is
    // requested instead.
    void* block = malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void* checkedRealloc(void* block, size_t size) {
    void* result = realloc(block, size != 0 ? size : 1);
    if (result == nullptr) {
        throw std::bad_alloc();  // the old block stays valid and belongs to the caller
    }
    return result;
}

void* checkedCalloc(size_t count, size_t size) {
    void* block = (count == 0 || size == 0) ? calloc(1, 1) : calloc(count, size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

char* checkedStrdup(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    char* copy = strdup(text);
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return copy;
}

int onAprPoolAbort(int status) {
    if (status == ENOMEM) {
        throw std::bad_alloc();
    }
    return status;
}

void addAprHashEntry(apr_hash_t* table, const void* key, apr_ssize_t length, void* value) {
    try {
        apr_hash_set(table, key, length, value);
    } catch (...) {
        // A failure before the entry was linked in leaves nothing to undo; comparing the value
        // tells the two cases apart.
        if (apr_hash_get(table, key, length) == value) {
            apr_hash_set(table, key, length, nullptr);  // takes it out again without allocating
        }
        throw;
    }
}

apr_status_t createAprPool(apr_pool_t** pool, apr_pool_t* parent, apr_abortfunc_t abortFunction,
                           apr_allocator_t* allocator) {
    apr_status_t status = apr_pool_create_ex(pool, parent, abortFunction, allocator);
    if (status == APR_SUCCESS && abortFunction == nullptr) {
        apr_pool_abort_set(&onAprPoolAbort, *pool);
    }
    return status;
}

apr_status_t initializeApr() {
    apr_status_t status = apr_initialize();
    if (status != APR_SUCCESS) {
        fprintf(stderr, "apr_initialize failed! (errorcode %d)\n", status);
    }
    return status;
}

void terminateApr() {
    apr_terminate();
}

}  // namespace util
