/*
 * Keeps texts by int code in an APR hash table whose keys and texts live in the table's own pool,
 * and fills one such table with socket errors. The first text added for a code stays.
 */
#include "util/ErrorMapping.h"

#include <apr_strings.h>

namespace util {

ErrorMapping::ErrorMapping()
    : m_pool(nullptr, "ErrorMapping_mpMemoryPool"), m_table(apr_hash_make(m_pool.get())) {}

ErrorMapping::~ErrorMapping() = default;

int ErrorMapping::addMapping(int32_t code, const char* text) {
    if (text == nullptr || getMessage(code) != nullptr) {
        return 0;
    }
    // The hash table keeps the pointer to the key and not a copy, so the key needs storage that
    // lasts as long as the table; the parameter would be gone on return.
    int32_t* key = static_cast<int32_t*>(apr_palloc(m_pool.get(), sizeof(int32_t)));
    *key = code;
    apr_hash_set(m_table, key, sizeof(int32_t), apr_pstrdup(m_pool.get(), text));
    return 1;
}

const char* ErrorMapping::getMessage(int32_t code) const {
    return static_cast<const char*>(apr_hash_get(m_table, &code, sizeof(int32_t)));
}

ConnectionErrorMapping::ConnectionErrorMapping() {
    addMapping(111, "Connection refused");
    addMapping(115, "Operation now in progress");
    addMapping(103, "Software caused connection abort");
    addMapping(104, "Connection reset by peer");
    addMapping(70007, "Connection timed out");
    addMapping(113, "No route to host");
    addMapping(101, "Network is unreachable");
    addMapping(88, "Socket not available or already closed");
}

}  // namespace util
