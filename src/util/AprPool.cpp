/*
 * Ties an APR pool to the life of an object: each constructor ends in the one taking an abort
 * function, and the destructor destroys the pool unless release() gave it away.
 */
#include "util/AprPool.h"

#include <new>

namespace util {

AprPool::AprPool(apr_pool_t* parent, const String& name) : AprPool(parent, name, nullptr) {}

AprPool::AprPool(apr_pool_t* parent, const String& name, apr_abortfunc_t abortFunction)
    : m_pool(nullptr), m_name(name) {
    if (apr_pool_create_ex(&m_pool, parent, abortFunction, nullptr) != APR_SUCCESS || m_pool == nullptr) {
        throw std::bad_alloc();
    }
}

AprPool::AprPool(AprPool& parent, const String& name) : AprPool(parent.get(), name) {}

AprPool::~AprPool() {
    // Null after release(), when destroying the pool is up to the caller.
    if (m_pool != nullptr) {
        apr_pool_destroy(m_pool);
    }
}

apr_pool_t* AprPool::release() {
    apr_pool_t* pool = m_pool;
    m_pool = nullptr;
    return pool;
}

}  // namespace util
