/*
 * Wraps an APR read-write lock and turns failed APR calls into exceptions.
 */
#include "util/ReadWriteLock.h"

#include "util/AprException.h"

namespace util {

ReadWriteLock::ReadWriteLock(apr_pool_t* pool, const char* name) : Lock(name), m_lock(nullptr) {
    checkAprStatus(apr_thread_rwlock_create(&m_lock, pool));
}

ReadWriteLock::~ReadWriteLock() {
    if (m_lock != nullptr) {
        // The lock lives in the pool passed to the constructor, so that pool must still exist
        // here.
        apr_thread_rwlock_destroy(m_lock);
    }
}

void ReadWriteLock::lock() {
    checkAprStatus(apr_thread_rwlock_wrlock(m_lock));
}

void ReadWriteLock::readLock() {
    checkAprStatus(apr_thread_rwlock_rdlock(m_lock));
}

void ReadWriteLock::unlock() {
    checkAprStatus(apr_thread_rwlock_unlock(m_lock));
}

}  // namespace util
