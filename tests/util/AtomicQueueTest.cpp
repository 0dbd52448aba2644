/*
 * Checks a bounded queue of 32-bit numbers, first in one thread for order, capacity and
 * wrap-around, then under load from several threads. The threaded test moves a fixed set of
 * entries between a free ring and a filled ring, and a counter per entry shows whether one was
 * handed out twice. Its final count shows whether one was lost.
 */
#include "util/AtomicQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(AtomicQueueTest, HoldsAtLeastItsCapacityInOrder) {
    for (uint32_t capacity : {1u, 2u, 3u, 10u, 64u, 100001u}) {
        util::AtomicQueue queue(capacity);
        // The slot count is above the capacity and a power of two, so a capacity of 64 gives at
        // least 128 slots and 3 gives at least 4.
        EXPECT_GT(queue.getSlotCount(), capacity);
        EXPECT_EQ(0u, queue.getSlotCount() & (queue.getSlotCount() - 1)) << "a power of two";
        // All slots can be filled; none is kept empty to tell full from empty.
        for (uint32_t i = 0; i < queue.getSlotCount(); ++i) {
            ASSERT_TRUE(queue.put(i)) << capacity;
        }
        EXPECT_FALSE(queue.put(7)) << "full";
        EXPECT_EQ(queue.getSlotCount(), queue.size());
        uint32_t value = 0;
        for (uint32_t i = 0; i < queue.getSlotCount(); ++i) {
            ASSERT_TRUE(queue.take(value));
            ASSERT_EQ(i, value);
        }
        EXPECT_FALSE(queue.take(value)) << "empty";
        EXPECT_FALSE(queue.hasEntry());
        EXPECT_EQ(0u, queue.size());
    }
}

TEST(AtomicQueueTest, PositionsWrapAroundManyTimes) {
    util::AtomicQueue queue(3);
    uint32_t value = 0;
    for (uint32_t i = 0; i < 100000; ++i) {
        ASSERT_TRUE(queue.put(i));
        ASSERT_TRUE(queue.put(i + 1));
        ASSERT_TRUE(queue.take(value));
        ASSERT_EQ(i, value);
        ASSERT_TRUE(queue.take(value));
        ASSERT_EQ(i + 1, value);
    }
}

// Entries cycle between two rings like the pool's blocks: every entry is always in exactly one place.
TEST(AtomicQueueTest, EntriesCycleBetweenManyTakersAndPuttersWithoutLossOrDuplicates) {
    constexpr uint32_t kEntries = 64;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    util::AtomicQueue free(kEntries);
    util::AtomicQueue filled(kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) {
        ASSERT_TRUE(free.put(i));
    }
    std::vector<std::atomic<int>> holders(kEntries);
    for (auto& h : holders) {
        h.store(0);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    // One taker of the filled ring puts the entries back on the free ring.
    std::thread sender([&] {
        uint32_t value;
        // The stop flag is set after the producers have been joined, so once it is seen and the
        // ring is empty, no further entry can arrive.
        while (!stop.load() || filled.hasEntry()) {
            if (filled.take(value)) {
                if (holders[value].fetch_sub(1) != 1) {
                    ++errors;
                }
                // There are fewer entries than slots, so a refused put can only be a passing state
                // and is tried again.
                while (!free.put(value)) {
                    std::this_thread::yield();
                }
            }
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&] {
            uint32_t value;
            for (int r = 0; r < kRounds; ++r) {
                // A take that finds nothing still uses up a round, so kRounds is an upper limit
                // for the entries moved per thread.
                if (!free.take(value)) {
                    continue;
                }
                // The count must rise before the put, because the sender may take the entry and
                // lower the count immediately afterwards. A previous value other than 0 means that
                // two threads got the same entry.
                if (holders[value].fetch_add(1) != 0) {
                    ++errors;
                }
                while (!filled.put(value)) {
                }
            }
        });
    }
    for (std::thread& p : producers) {
        p.join();
    }
    stop.store(true);
    sender.join();
    EXPECT_EQ(0, errors.load());
    // With all threads finished, each of the 64 numbers must be back on the free ring exactly
    // once.
    std::vector<bool> seen(kEntries, false);
    uint32_t value;
    uint32_t count = 0;
    while (free.take(value)) {
        ASSERT_LT(value, kEntries);
        EXPECT_FALSE(seen[value]);
        seen[value] = true;
        ++count;
    }
    EXPECT_EQ(kEntries, count);
}

}  // namespace
