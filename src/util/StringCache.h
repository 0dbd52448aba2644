#pragma once

#include <apr_hash.h>
#include <stdint.h>

#include "util/AprPool.h"
#include "util/Mutex.h"

namespace util {

// One shared, reference-counted copy of each text that the agent holds many times over (class, superclass,
// interface and method names). A caller interns a text, keeps the returned pointer and releases it when done;
// the last release frees the copy. Texts are looked up by content, so a release through an equal text at
// another address finds the same entry. The cache has a lock of its own: callers under different locks (class
// registry, method registry, instrumentation channel) may use it at the same time.
class StringCache {
public:
    StringCache();
    virtual ~StringCache();

    StringCache(const StringCache&) = delete;
    StringCache& operator=(const StringCache&) = delete;

    // The cached copy of length bytes of text (up to its NUL when length is -1), one reference more. Null for
    // a null text or a length below -1. Throws std::bad_alloc, leaving the cache as it was, when the copy
    // cannot be made or the cache's pool runs dry.
    const char* intern(const char* text, int length);
    const char* internCString(const char* text) { return intern(text, -1); }

    // One reference less for the cached text equal to length bytes of text (the length used to intern it, or
    // -1 on both sides); the last one frees the copy. A null or uncached text is ignored.
    void release(const char* text, int length);
    void releaseCString(const char* text) { release(text, -1); }

    // Number of cached texts.
    int32_t size() const;
    // Sum of length + 1 over the cached texts.
    int64_t getTotalBytes() const;
    // Number of interns that found the text already cached (it stops at INT32_MAX).
    int32_t getHits() const;
    // References of the cached text equal to length bytes of text (-1: up to its NUL); 0 when not cached.
    int32_t getReferences(const char* text, int length) const;

private:
    struct Entry {
        int32_t m_references;
        int32_t m_length;
        char* m_text;
    };

    // Fills length from strlen when it is -1; false for a length that cannot be looked up.
    static bool resolveLength(const char* text, int& length);
    Entry* find(const char* text, int length) const;

    AprPool m_pool;
    mutable Mutex m_mutex;
    apr_hash_t* m_table;
    int64_t m_totalBytes;
    int32_t m_distinct;
    int32_t m_hits;
};

}  // namespace util
