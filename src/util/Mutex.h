#pragma once

#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "util/Lock.h"

namespace util {

// Re-entrant mutex over an APR thread mutex created in the owner's pool: the holding thread may lock it
// again and must unlock it as often. The nesting is counted here, over an unnested APR mutex, rather than
// left to a recursive pthread mutex: such a mutex checks the kernel thread id of its holder, which changes
// in a forked child, so a fork handler could not release in the child what the same thread took before the
// fork.
class Mutex : public Lock {
public:
    // Statuses of tryLock.
    static constexpr int32_t kAcquired = 0;
    static constexpr int32_t kBusy = APR_EBUSY;  // 70025
    // Step between two attempts of tryLock, in microseconds.
    static constexpr int64_t kTryLockStepMicros = 1000;

    // Throws AprException when the APR mutex cannot be created.
    explicit Mutex(apr_pool_t* pool, const char* name = "");
    ~Mutex() override;

    // Throw AprException with the APR status on failure; unlocking a mutex this thread does not hold fails
    // with EPERM.
    void lock() override;
    void unlock() override;

    // Tries to lock within timeoutMicros, trying again every kTryLockStepMicros: 0 (kAcquired) when the
    // mutex is now held, kBusy when it stayed busy (a negative time-out gives kBusy at once without trying),
    // or the APR status of any other failure. Only 0 means the caller holds the mutex.
    int32_t tryLock(int64_t timeoutMicros);

private:
    apr_pool_t* m_pool;
    apr_thread_mutex_t* m_mutex;
    // The holding thread (0 when free), read by others only to see that they are not the holder; and how
    // often it holds the mutex, changed by the holder only.
    std::atomic<pthread_t> m_owner;
    int32_t m_depth;
};

}  // namespace util
