#pragma once

#include <apr_pools.h>

#include "util/String.h"

namespace util {

// An APR memory pool owned by value by the object that allocates from it; destroying it frees everything
// allocated in it and in its child pools. Named "<Class>_<member>" after its owner, for diagnostics only.
// Not thread-safe: the owner serialises allocation.
class AprPool {
public:
    // Creates the pool under parent (a root pool when parent is null); throws std::bad_alloc on failure.
    AprPool(apr_pool_t* parent, const String& name);
    // The same with an abort function, which APR calls when an allocation in the pool fails (onAprPoolAbort
    // turns that into std::bad_alloc instead of a null result).
    AprPool(apr_pool_t* parent, const String& name, apr_abortfunc_t abortFunction);
    AprPool(AprPool& parent, const String& name);
    virtual ~AprPool();

    AprPool(const AprPool&) = delete;
    AprPool& operator=(const AprPool&) = delete;

    apr_pool_t* get() const { return m_pool; }
    operator apr_pool_t*() const { return m_pool; }  // NOLINT(google-explicit-constructor)
    const String& getName() const { return m_name; }

    // Gives up ownership: the pool is no longer destroyed by this object (which then holds no pool).
    apr_pool_t* release();

private:
    apr_pool_t* m_pool;
    String m_name;
};

}  // namespace util
