#include "util/Condition.h"

#include <apr_errno.h>

#include "util/AprException.h"

namespace util {

namespace {

// Unlocks the mutex when the scope ends; the lock itself is checked by the caller.
class MutexRelease {
public:
    explicit MutexRelease(apr_thread_mutex_t* mutex) : m_mutex(mutex) {}
    ~MutexRelease() { apr_thread_mutex_unlock(m_mutex); }
    MutexRelease(const MutexRelease&) = delete;
    MutexRelease& operator=(const MutexRelease&) = delete;

private:
    apr_thread_mutex_t* m_mutex;
};

}  // namespace

void createMutexAndCondition(apr_thread_mutex_t*& mutex, apr_thread_cond_t*& condition,
                             unsigned int mutexFlags, apr_pool_t* pool) {
    mutex = nullptr;
    condition = nullptr;
    apr_status_t status = apr_thread_mutex_create(&mutex, mutexFlags, pool);
    if (status != APR_SUCCESS) {
        mutex = nullptr;
        throw AprException(status);
    }
    status = apr_thread_cond_create(&condition, pool);
    if (status != APR_SUCCESS) {
        apr_thread_mutex_destroy(mutex);
        mutex = nullptr;
        condition = nullptr;
        throw AprException(status);
    }
}

Condition::Condition(apr_pool_t* pool) : m_condition(nullptr), m_mutex(nullptr), m_pending(0) {
    createMutexAndCondition(m_mutex, m_condition, APR_THREAD_MUTEX_UNNESTED, pool);
}

Condition::~Condition() {
    apr_thread_mutex_destroy(m_mutex);
    apr_thread_cond_destroy(m_condition);
}

void Condition::signal() {
    checkAprStatus(apr_thread_mutex_lock(m_mutex));
    MutexRelease release(m_mutex);
    ++m_pending;
    checkAprStatus(apr_thread_cond_signal(m_condition));
}

void Condition::wait() {
    checkAprStatus(apr_thread_mutex_lock(m_mutex));
    MutexRelease release(m_mutex);
    while (m_pending < 1) {
        apr_status_t status = apr_thread_cond_wait(m_condition, m_mutex);
        if (status != APR_SUCCESS && !APR_STATUS_IS_EINTR(status)) {
            throw AprException(status);
        }
    }
    --m_pending;
}

bool Condition::timedWait(int64_t timeoutMicros) {
    checkAprStatus(apr_thread_mutex_lock(m_mutex));
    MutexRelease release(m_mutex);
    if (m_pending > 0) {
        --m_pending;
        return true;
    }
    apr_status_t status =
        apr_thread_cond_timedwait(m_condition, m_mutex, static_cast<apr_interval_time_t>(timeoutMicros));
    if (status == APR_SUCCESS) {
        if (m_pending > 0) {
            --m_pending;
            return true;
        }
        return false;
    }
    if (APR_STATUS_IS_TIMEUP(status) || APR_STATUS_IS_EINTR(status)) {
        return false;
    }
    throw AprException(status);
}

}  // namespace util
