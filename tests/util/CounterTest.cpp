/*
 * Checks the minimum, maximum, count and sum that a counter keeps over its samples, and how these
 * are copied, taken out and merged back. The counters live on a pool owned by the fixture, and one
 * helper compares all four values at once. An empty counter reads as minimum INT64_MAX and maximum
 * INT64_MIN, so the first sample replaces both; the checks after a reset look for this same state.
 */
#include "util/Counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/AprPool.h"

namespace {

using util::Counter;

// The cases fill this by position: {-7, 12, 3, 8} is minimum -7, maximum 12, three samples, sum 8.
struct Expected {
    int64_t minimum;
    int64_t maximum;
    int64_t count;
    int64_t sum;
};

void expectValues(const Counter& counter, const Expected& expected) {
    EXPECT_EQ(expected.minimum, counter.getMinimum());
    EXPECT_EQ(expected.maximum, counter.getMaximum());
    EXPECT_EQ(expected.count, counter.getCount());
    EXPECT_EQ(expected.sum, counter.getSum());
}

class CounterTest : public ::testing::Test {
protected:
    // A fixture member, so that it outlives the counters the test bodies build on it.
    util::AprPool m_pool{nullptr, util::String("CounterTest_pool")};
};

TEST_F(CounterTest, StartsEmptyAndNamesItsLock) {
    Counter counter(m_pool.get());
    expectValues(counter, {INT64_MAX, INT64_MIN, 0, 0});
    EXPECT_STREQ("counterLock", counter.getLock().getName());
}

TEST_F(CounterTest, SamplesWidenTheRange) {
    struct Case {
        std::vector<int64_t> samples;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {{5}, {5, 5, 1, 5}},
        {{3, -7, 12}, {-7, 12, 3, 8}},
        {{INT64_MAX, INT64_MIN}, {INT64_MIN, INT64_MAX, 2, -1}},
        // The sum wraps like the 64-bit word it is sent as.
        {{INT64_MAX, 1}, {1, INT64_MAX, 2, INT64_MIN}},
        {{0, 0, 0}, {0, 0, 3, 0}},
    };
    for (const Case& c : cases) {
        Counter counter(m_pool.get());
        for (int64_t sample : c.samples) {
            counter.add(sample);
        }
        SCOPED_TRACE(c.samples.size());
        expectValues(counter, c.expected);
    }
}

TEST_F(CounterTest, CopyAndResetHandsEverySampleOutOnce) {
    Counter counter(m_pool.get());
    Counter out(m_pool.get());
    counter.add(4);
    counter.add(9);
    counter.copyAndReset(out);
    expectValues(out, {4, 9, 2, 13});
    expectValues(counter, {INT64_MAX, INT64_MIN, 0, 0});
    counter.add(-1);
    // out still holds 4, 9, 2, 13 here. The copy replaces them, as joining would give a sum of 12,
    // and leaves the source unchanged.
    counter.copyTo(out);
    expectValues(out, {-1, -1, 1, -1});
    expectValues(counter, {-1, -1, 1, -1});
    // Into itself: only the reset.
    counter.copyAndReset(counter);
    expectValues(counter, {INT64_MAX, INT64_MIN, 0, 0});
    counter.set(1, 2, 3, 4);
    expectValues(counter, {1, 2, 3, 4});
    counter.reset();
    expectValues(counter, {INT64_MAX, INT64_MIN, 0, 0});
}

// Values taken and then given back join the samples added meanwhile: nothing is lost or counted twice.
TEST_F(CounterTest, TakenValuesGivenBackJoinTheLaterSamples) {
    Counter counter(m_pool.get());
    counter.add(4);
    counter.add(9);
    const Counter::Values taken = counter.takeValues();
    EXPECT_EQ(2, taken.m_count);
    EXPECT_EQ(13, taken.m_sum);
    expectValues(counter, {INT64_MAX, INT64_MIN, 0, 0});
    counter.add(-3);
    // Minimum and maximum are compared, count and sum added: 1 + 2 = 3 samples and -3 + 13 = 10.
    counter.merge(taken);
    expectValues(counter, {-3, 9, 3, 10});
    // Empty values change nothing; sums wrap.
    counter.merge(Counter::Values());
    expectValues(counter, {-3, 9, 3, 10});
    Counter::Values large;
    large.m_minimum = 10;
    large.m_maximum = INT64_MAX;
    large.m_count = 1;
    large.m_sum = INT64_MAX;
    // 10 + INT64_MAX wraps to INT64_MIN + 9; the minimum stays -3 because 10 is larger.
    counter.merge(large);
    expectValues(counter, {-3, INT64_MAX, 4, INT64_MIN + 9});
}

}  // namespace
