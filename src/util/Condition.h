#pragma once

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

#include <cstdint>

namespace util {

// Creates a thread mutex with the given APR flags and a condition variable in pool. When either cannot be
// made, destroys what was created, leaves both null and throws AprException.
void createMutexAndCondition(apr_thread_mutex_t*& mutex, apr_thread_cond_t*& condition,
                             unsigned int mutexFlags, apr_pool_t* pool);

// A condition that keeps signals: every signal stays pending until one wait consumes it, so a signal sent
// before anyone waits is not lost.
class Condition {
public:
    // Throws AprException (after destroying whatever was created) when the APR objects cannot be made.
    explicit Condition(apr_pool_t* pool);
    virtual ~Condition();

    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Adds one pending signal and wakes one waiter.
    void signal();
    // Waits without time-out until a signal is pending, and consumes it.
    void wait();
    // Consumes a pending signal, or waits once for at most timeoutMicros: true when a signal was consumed.
    // A spurious wake-up is not waited out again.
    bool timedWait(int64_t timeoutMicros);

private:
    apr_thread_cond_t* m_condition;
    apr_thread_mutex_t* m_mutex;
    int32_t m_pending;
};

}  // namespace util
