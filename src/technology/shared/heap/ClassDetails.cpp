/*
 * Copies a class name into the caller's pool, so the stored pointer is valid only while that pool
 * lives.
 */
#include "technology/shared/heap/ClassDetails.h"

#include <apr_strings.h>

namespace technology {
namespace shared {
namespace heap {

void ClassDetails::setClassName(const char* name, apr_pool_t* pool) {
    m_className = name != nullptr && pool != nullptr ? apr_pstrdup(pool, name) : nullptr;
}

}  // namespace heap
}  // namespace shared
}  // namespace technology
