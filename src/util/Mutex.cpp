#include "util/Mutex.h"

#include <apr_errno.h>
#include <apr_time.h>

#include "util/AprException.h"

namespace util {

Mutex::Mutex(apr_pool_t* pool, const char* name) : Lock(name), m_pool(pool), m_mutex(nullptr) {
    checkAprStatus(apr_thread_mutex_create(&m_mutex, APR_THREAD_MUTEX_NESTED, m_pool));
}

Mutex::~Mutex() {
    if (m_mutex != nullptr) {
        apr_thread_mutex_destroy(m_mutex);
    }
}

void Mutex::lock() {
    checkAprStatus(apr_thread_mutex_lock(m_mutex));
}

void Mutex::unlock() {
    checkAprStatus(apr_thread_mutex_unlock(m_mutex));
}

int32_t Mutex::tryLock(int64_t timeoutMicros) {
    if (timeoutMicros < 0) {
        return kBusy;
    }
    int64_t waited = 0;
    for (;;) {
        apr_status_t status = apr_thread_mutex_trylock(m_mutex);
        if (status == APR_SUCCESS) {
            return kAcquired;
        }
        if (!APR_STATUS_IS_EBUSY(status)) {
            return status;
        }
        waited += kTryLockStepMicros;
        apr_sleep(kTryLockStepMicros);
        if (waited > timeoutMicros) {
            return kBusy;
        }
    }
}

}  // namespace util
