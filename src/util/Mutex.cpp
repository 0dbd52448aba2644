/*
 * Makes a plain APR mutex recursive by recording the owning thread and a depth. Only the first
 * lock() and the last unlock() of a thread reach APR; m_depth is touched by the owner alone.
 */
#include "util/Mutex.h"

#include <apr_errno.h>
#include <apr_time.h>
#include <errno.h>

#include "util/AprException.h"

namespace util {

Mutex::Mutex(apr_pool_t* pool, const char* name)
    : Lock(name), m_pool(pool), m_mutex(nullptr), m_owner(pthread_t()), m_depth(0) {
    checkAprStatus(apr_thread_mutex_create(&m_mutex, APR_THREAD_MUTEX_UNNESTED, m_pool));
}

Mutex::~Mutex() {
    if (m_mutex != nullptr) {
        apr_thread_mutex_destroy(m_mutex);
    }
}

void Mutex::lock() {
    const pthread_t self = pthread_self();
    // Relaxed order is enough: only this thread ever stores its own id, so a match means it
    // already holds the mutex.
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return;
    }
    checkAprStatus(apr_thread_mutex_lock(m_mutex));
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
}

void Mutex::unlock() {
    if (m_owner.load(std::memory_order_relaxed) != pthread_self()) {
        checkAprStatus(APR_FROM_OS_ERROR(EPERM));
    }
    if (--m_depth > 0) {
        return;
    }
    // Cleared while the mutex is still held; afterwards it could wipe out the next owner's id.
    m_owner.store(pthread_t(), std::memory_order_relaxed);
    checkAprStatus(apr_thread_mutex_unlock(m_mutex));
}

int32_t Mutex::tryLock(int64_t timeoutMicros) {
    if (timeoutMicros < 0) {
        return kBusy;
    }
    const pthread_t self = pthread_self();
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return kAcquired;
    }
    int64_t waited = 0;
    for (;;) {
        apr_status_t status = apr_thread_mutex_trylock(m_mutex);
        if (status == APR_SUCCESS) {
            m_owner.store(self, std::memory_order_relaxed);
            m_depth = 1;
            return kAcquired;
        }
        if (!APR_STATUS_IS_EBUSY(status)) {
            return status;
        }
        // Counts sleep steps, not real time: a timeout of two steps gives three tries.
        waited += kTryLockStepMicros;
        apr_sleep(kTryLockStepMicros);
        if (waited > timeoutMicros) {
            return kBusy;
        }
    }
}

}  // namespace util
