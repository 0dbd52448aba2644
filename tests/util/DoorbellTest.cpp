#include "util/Doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(DoorbellTest, ARingAfterTheReadingEndsTheWaitAtOnceAndATimeOutIsReported) {
    util::Doorbell bell;
    const uint32_t seen = bell.sequence();
    bell.ring();
    EXPECT_NE(seen, bell.sequence());
    // Rung between the reading and the wait: not lost.
    EXPECT_TRUE(bell.wait(seen, util::Doorbell::kForever));
    EXPECT_TRUE(bell.wait(seen, 0));
    // Nobody rings: the bounded wait ends by its time.
    EXPECT_FALSE(bell.wait(bell.sequence(), 1000));
    EXPECT_FALSE(bell.wait(bell.sequence(), 0));
}

// Every waiter is woken by one ring, whenever the ring comes relative to its reading; a waiter that reads the
// sequence, then the flag the ringer set before ringing, never sleeps through it.
TEST(DoorbellTest, OneRingWakesEveryWaiterAndNoWakeUpIsLost) {
    constexpr int kWaiters = 4;
    constexpr int kRounds = 300;
    util::Doorbell bell;
    std::atomic<int> round{0};
    std::atomic<int> awake{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&] {
            for (int r = 1; r <= kRounds; ++r) {
                for (;;) {
                    const uint32_t seen = bell.sequence();
                    if (round.load() >= r) {
                        break;
                    }
                    bell.wait(seen, util::Doorbell::kForever);
                }
                ++awake;
            }
        });
    }
    for (int r = 1; r <= kRounds; ++r) {
        round.store(r);
        bell.ring();
        // The next round starts once every waiter saw this one.
        while (awake.load() < r * kWaiters) {
            std::this_thread::yield();
        }
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(kRounds * kWaiters, awake.load());
}

}  // namespace
