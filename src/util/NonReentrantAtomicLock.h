#pragma once

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdint>

#include "util/BackOff.h"
#include "util/Lock.h"

namespace util {

// Non-re-entrant lock for short sections on the event path: one atomic word, taken by up to kSpinAttempts
// compare-and-swaps without a system call; only then does the caller wait on a condition in steps of
// kWaitStepMicros. The holder must not lock it again before unlocking.
class NonReentrantAtomicLock final : public Lock {
public:
    static constexpr int32_t kSpinAttempts = 200;
    static constexpr int64_t kWaitStepMicros = 1000;

    // Throws AprException (after destroying whatever was created) when the APR objects cannot be made.
    NonReentrantAtomicLock(apr_pool_t* pool, const char* name);
    ~NonReentrantAtomicLock() override;

    void lock() override {
        for (int32_t attempt = 0; attempt < kSpinAttempts; ++attempt) {
            if (m_word.load(std::memory_order_relaxed) == 0) {
                uint32_t expected = 0;
                if (m_word.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    return;
                }
            }
            cpuRelax();
        }
        lockSlow();
    }

    void unlock() override {
        // A plain release store: no locked instruction on the fast path. The waiter count is only a hint;
        // when it is read too early (or the signal comes before the waiter sleeps) the waiter still finds
        // the free word after its next wait step, so a missed wake-up costs at most kWaitStepMicros.
        m_word.store(0, std::memory_order_release);
        if (m_waiters.load(std::memory_order_relaxed) != 0) {
            wakeWaiter();
        }
    }

    // One compare-and-swap 0 -> 1: true when the lock is now held.
    bool tryLock() {
        uint32_t expected = 0;
        return m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    bool isLocked() const { return m_word.load(std::memory_order_relaxed) != 0; }
    // Threads waiting in the slow path (registered before their first wait step).
    int32_t getWaiterCount() const { return m_waiters.load(std::memory_order_relaxed); }

private:
    void lockSlow();
    void wakeWaiter();

    std::atomic<uint32_t> m_word;
    std::atomic<int32_t> m_waiters;
    apr_thread_cond_t* m_condition;
    apr_thread_mutex_t* m_mutex;
};

}  // namespace util
