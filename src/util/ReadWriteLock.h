#pragma once

#include <apr_pools.h>
#include <apr_thread_rwlock.h>

#include "util/Lock.h"

namespace util {

// Read-write lock over an APR read-write lock created in the owner's pool; lock() is the write lock.
class ReadWriteLock : public Lock {
public:
    // Throws AprException when the APR lock cannot be created.
    ReadWriteLock(apr_pool_t* pool, const char* name);
    ~ReadWriteLock() override;

    // Each throws AprException with the APR status on failure.
    void lock() override;
    void readLock();
    // Releases a write or a read lock.
    void unlock() override;
    // The same as unlock(), named for read guards.
    void readUnlock() { unlock(); }

private:
    apr_thread_rwlock_t* m_lock;
};

}  // namespace util
