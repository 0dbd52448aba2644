/*
 * Holds the contended half of the lock. The mutex and condition only park threads; ownership is
 * decided by the compare-and-swap on m_word alone, in lockSlow as on the fast path.
 */
#include "util/NonReentrantAtomicLock.h"

#include "util/AprException.h"
#include "util/Condition.h"

namespace util {

NonReentrantAtomicLock::NonReentrantAtomicLock(apr_pool_t* pool, const char* name)
    : Lock(name), m_word(0), m_waiters(0), m_condition(nullptr), m_mutex(nullptr) {
    createMutexAndCondition(m_mutex, m_condition, APR_THREAD_MUTEX_DEFAULT, pool);
}

NonReentrantAtomicLock::~NonReentrantAtomicLock() {
    apr_thread_mutex_destroy(m_mutex);
    apr_thread_cond_destroy(m_condition);
}

void NonReentrantAtomicLock::lockSlow() {
    // Taken before the count goes up: a failure here throws with m_waiters unchanged.
    checkAprStatus(apr_thread_mutex_lock(m_mutex));
    m_waiters.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        // A wake-up can be missed (unlock signals without the mutex): the wait step bounds what that costs.
        apr_thread_cond_timedwait(m_condition, m_mutex, kWaitStepMicros);
        // Reset in every round, since a failed exchange writes the current word into expected. A
        // spinning thread may get the word first; the waiter then sleeps another step.
        uint32_t expected = 0;
        if (m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            break;
        }
    }
    m_waiters.fetch_sub(1, std::memory_order_relaxed);
    apr_thread_mutex_unlock(m_mutex);
}

void NonReentrantAtomicLock::wakeWaiter() {
    apr_thread_cond_signal(m_condition);
}

}  // namespace util
