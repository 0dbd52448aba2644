/*
 * Checks that a condition counts its signals: one sent before a wait is kept and satisfies exactly
 * one later wait, and a timed wait reports whether it got one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/AprPool.h"
#include "util/Condition.h"

namespace {

class ConditionTest : public ::testing::Test {
protected:
    // The fixture outlives the conditions, which are locals of the test bodies and take this pool.
    util::AprPool m_pool{static_cast<apr_pool_t*>(nullptr), "ConditionTest_m_pool"};
};

}  // namespace

TEST_F(ConditionTest, SignalsBeforeWaitsArePending) {
    util::Condition condition(m_pool.get());
    condition.signal();
    condition.signal();
    condition.wait();                         // first pending signal
    EXPECT_TRUE(condition.timedWait(0));      // second
    EXPECT_FALSE(condition.timedWait(1000));  // none left: times out
    EXPECT_FALSE(condition.timedWait(0));
    condition.signal();
    EXPECT_TRUE(condition.timedWait(-1));  // pending is consumed without waiting
}

TEST_F(ConditionTest, SignalWakesWaiterOnOtherThread) {
    // One condition for each direction; with a single one the main thread could consume its own
    // signal and the worker would miss it.
    util::Condition request(m_pool.get());
    util::Condition answer(m_pool.get());
    std::atomic<int> rounds{0};
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            request.wait();
            rounds.fetch_add(1);
            answer.signal();
        }
    });
    for (int i = 0; i < 100; ++i) {
        request.signal();
        answer.wait();
    }
    worker.join();
    EXPECT_EQ(100, rounds.load());
    // 100 signals met 100 waits, so none is left over.
    EXPECT_FALSE(answer.timedWait(0));
}
