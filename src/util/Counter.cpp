/*
 * Keeps the count, sum, minimum and maximum of samples consistent by changing and copying them
 * under one lock. Readers work on a Values copy, and takeValues also resets within the same hold,
 * so no sample falls between the copy and the reset. A copy that could not be used can be returned
 * with merge.
 */
#include "util/Counter.h"

#include "util/AutoLock.h"

namespace util {

namespace {

using Guard = AutoLock<NonReentrantAtomicLock>;

}  // namespace

Counter::Counter(apr_pool_t* pool) : m_lock(pool, "counterLock") {}

Counter::~Counter() = default;

void Counter::add(int64_t value) {
    Guard guard(m_lock);
    ++m_values.m_count;
    // The sum wraps like the two's-complement word it is sent as.
    m_values.m_sum =
        static_cast<int64_t>(static_cast<uint64_t>(m_values.m_sum) + static_cast<uint64_t>(value));
    // The two tests are independent because the first sample must set both bounds: adding 5 to a
    // fresh counter makes minimum and maximum 5.
    if (value < m_values.m_minimum) {
        m_values.m_minimum = value;
    }
    if (value > m_values.m_maximum) {
        m_values.m_maximum = value;
    }
}

Counter::Values Counter::read() const {
    Guard guard(m_lock);
    return m_values;
}

Counter::Values Counter::takeValues() {
    Guard guard(m_lock);
    const Values copy = m_values;
    m_values = Values();
    return copy;
}

// Merging untouched start values changes nothing, since their bounds can neither lower the minimum
// nor raise the maximum.
void Counter::merge(const Values& taken) {
    Guard guard(m_lock);
    m_values.m_count += taken.m_count;
    m_values.m_sum =
        static_cast<int64_t>(static_cast<uint64_t>(m_values.m_sum) + static_cast<uint64_t>(taken.m_sum));
    if (taken.m_minimum < m_values.m_minimum) {
        m_values.m_minimum = taken.m_minimum;
    }
    if (taken.m_maximum > m_values.m_maximum) {
        m_values.m_maximum = taken.m_maximum;
    }
}

void Counter::copyAndReset(Counter& out) {
    const Values copy = takeValues();
    // Writing the copy back into the same counter would undo the reset. The own lock is already
    // released here, so two counters copying into each other cannot deadlock.
    if (&out != this) {
        out.set(copy.m_minimum, copy.m_maximum, copy.m_count, copy.m_sum);
    }
}

void Counter::copyTo(Counter& out) const {
    if (&out == this) {
        return;
    }
    const Values copy = read();
    out.set(copy.m_minimum, copy.m_maximum, copy.m_count, copy.m_sum);
}

void Counter::reset() {
    Guard guard(m_lock);
    m_values = Values();
}

void Counter::set(int64_t minimum, int64_t maximum, int64_t count, int64_t sum) {
    Guard guard(m_lock);
    m_values.m_minimum = minimum;
    m_values.m_maximum = maximum;
    m_values.m_count = count;
    m_values.m_sum = sum;
}

int64_t Counter::getMinimum() const {
    return read().m_minimum;
}

int64_t Counter::getMaximum() const {
    return read().m_maximum;
}

int64_t Counter::getCount() const {
    return read().m_count;
}

int64_t Counter::getSum() const {
    return read().m_sum;
}

}  // namespace util
