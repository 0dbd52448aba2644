#pragma once

#include <apr_hash.h>

#include <cstdint>

#include "util/AprPool.h"

namespace util {

// A table from int codes to explanatory texts; the texts are copied into the table's own pool.
// Filled at construction and read-only afterwards, so concurrent readers need no lock.
class ErrorMapping {
public:
    ErrorMapping();
    virtual ~ErrorMapping();
    ErrorMapping(const ErrorMapping&) = delete;
    ErrorMapping& operator=(const ErrorMapping&) = delete;

    // 1 when added; 0, changing nothing, when the code already has a text (or text is null).
    int addMapping(int32_t code, const char* text);
    // The text of the code, or null when it has none.
    const char* getMessage(int32_t code) const;

private:
    AprPool m_pool;
    apr_hash_t* m_table;
};

// The socket error codes a Collector connection reports, with their explanations.
class ConnectionErrorMapping : public ErrorMapping {
public:
    ConnectionErrorMapping();
};

}  // namespace util
