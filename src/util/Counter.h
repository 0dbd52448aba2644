#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "util/NonReentrantAtomicLock.h"

namespace util {

// Statistics of int64 samples (durations in ticks, blocks in use, ...): smallest and largest sample, number
// of samples and their sum, guarded by the counter's own non-re-entrant "counterLock". The owner adds
// samples; a reader takes a copy that puts the counter back to its start state in the same locked step, so
// every sample lands in exactly one copy. "counterLock" is a leaf lock: no other lock is taken while it is
// held.
class Counter {
public:
    static constexpr int64_t kStartMinimum = INT64_MAX;
    static constexpr int64_t kStartMaximum = INT64_MIN;

    // The four values as one copy.
    struct Values {
        int64_t m_minimum = kStartMinimum;
        int64_t m_maximum = kStartMaximum;
        int64_t m_count = 0;
        int64_t m_sum = 0;
    };

    // The lock is made in pool. Throws AprException when it cannot be made.
    explicit Counter(apr_pool_t* pool);
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;
    ~Counter();

    // One sample: count + 1, sum + value (wrapping), minimum and maximum widened.
    void add(int64_t value);

    // Copies the four values into out and puts this counter back to its start state, under this counter's
    // lock; out is then written under its own lock (the two locks are never held together). Copying a
    // counter into itself only resets it.
    void copyAndReset(Counter& out);
    // The four values, and this counter back in its start state, in one hold of the lock.
    Values takeValues();
    // Adds values taken earlier back (for a reader that could not use them): counts and sums added, minimum
    // and maximum widened.
    void merge(const Values& taken);
    // Copies the four values into out without resetting this counter.
    void copyTo(Counter& out) const;
    // Start state: minimum INT64_MAX, maximum INT64_MIN, count and sum 0.
    void reset();
    // Sets all four values at once.
    void set(int64_t minimum, int64_t maximum, int64_t count, int64_t sum);

    // Each getter takes the lock; read all four in one step with copyTo or copyAndReset.
    int64_t getMinimum() const;
    int64_t getMaximum() const;
    int64_t getCount() const;
    int64_t getSum() const;

    NonReentrantAtomicLock& getLock() const { return m_lock; }

private:
    Values read() const;

    mutable NonReentrantAtomicLock m_lock;
    Values m_values;
};

}  // namespace util
