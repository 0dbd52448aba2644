/*
 * Keeps texts in an APR hash table keyed by their bytes. The table's memory comes from the pool,
 * while entries and their texts live on the heap until the last release or the destructor frees
 * them. Lengths are resolved before the lock is taken; lookup, reference count and totals then
 * change together under it.
 */
#include "util/StringCache.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "util/AutoLock.h"
#include "util/Platform.h"

namespace util {

// The mutex and the table are made from the pool, so the pool has to stay declared ahead of them
// in the class.
StringCache::StringCache()
    : m_pool(nullptr, "StringCache_mpMemoryPool", &onAprPoolAbort),
      m_mutex(m_pool.get(), "StringCacheMutex"),
      m_table(apr_hash_make(m_pool.get())),
      m_totalBytes(0),
      m_distinct(0),
      m_hits(0) {}

StringCache::~StringCache() {
    // Destroying the pool would not free the heap entries, so they go here, while the table can
    // still be walked.
    for (apr_hash_index_t* index = apr_hash_first(nullptr, m_table); index != nullptr;
         index = apr_hash_next(index)) {
        Entry* entry = static_cast<Entry*>(apr_hash_this_val(index));
        free(entry->m_text);
        delete entry;
    }
}

bool StringCache::resolveLength(const char* text, int& length) {
    if (text == nullptr || length < -1) {
        return false;
    }
    // An explicit length makes the lookup independent of how the caller gave it: "Foo" with -1 and
    // with 3 finds the same entry.
    if (length == -1) {
        size_t n = strlen(text);
        if (n >= static_cast<size_t>(INT_MAX)) {
            return false;
        }
        length = static_cast<int>(n);
    }
    return true;
}

StringCache::Entry* StringCache::find(const char* text, int length) const {
    return static_cast<Entry*>(apr_hash_get(m_table, text, static_cast<apr_ssize_t>(length)));
}

const char* StringCache::intern(const char* text, int length) {
    if (!resolveLength(text, length)) {
        return nullptr;
    }
    AutoLock<Mutex> lock(m_mutex);
    Entry* entry = find(text, length);
    if (entry != nullptr) {
        if (entry->m_references < INT32_MAX) {
            ++entry->m_references;
        }
        if (m_hits < INT32_MAX) {
            ++m_hits;
        }
        return entry->m_text;
    }
    char* copy = static_cast<char*>(checkedMalloc(static_cast<size_t>(length) + 1));
    memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    try {
        entry = new Entry{1, length, copy};
    } catch (...) {
        free(copy);
        throw;
    }
    // The hash stores the key pointer without copying the bytes, so the key is the entry's own
    // text, which lives as long as the entry.
    try {
        addAprHashEntry(m_table, entry->m_text, static_cast<apr_ssize_t>(entry->m_length), entry);
    } catch (...) {
        free(copy);
        delete entry;
        throw;
    }
    // Counted only once the insertion has succeeded, so the failure paths have no totals to undo.
    // A first "Foo" adds 4 bytes.
    ++m_distinct;
    m_totalBytes += static_cast<int64_t>(length) + 1;
    return entry->m_text;
}

void StringCache::release(const char* text, int length) {
    if (!resolveLength(text, length)) {
        return;
    }
    AutoLock<Mutex> lock(m_mutex);
    Entry* entry = find(text, length);
    if (entry == nullptr) {
        return;
    }
    if (--entry->m_references > 0) {
        return;
    }
    // The entry leaves the table before its text is freed, because the table still points to that
    // text as its key.
    apr_hash_set(m_table, entry->m_text, static_cast<apr_ssize_t>(entry->m_length), nullptr);
    --m_distinct;
    m_totalBytes -= static_cast<int64_t>(entry->m_length) + 1;
    free(entry->m_text);
    delete entry;
}

int32_t StringCache::size() const {
    AutoLock<Mutex> lock(m_mutex);
    return m_distinct;
}

int64_t StringCache::getTotalBytes() const {
    AutoLock<Mutex> lock(m_mutex);
    return m_totalBytes;
}

int32_t StringCache::getHits() const {
    AutoLock<Mutex> lock(m_mutex);
    return m_hits;
}

int32_t StringCache::getReferences(const char* text, int length) const {
    if (!resolveLength(text, length)) {
        return 0;
    }
    AutoLock<Mutex> lock(m_mutex);
    const Entry* entry = find(text, length);
    return entry == nullptr ? 0 : entry->m_references;
}

}  // namespace util
