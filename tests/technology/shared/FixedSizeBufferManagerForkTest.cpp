// The event buffer pool in a forked child: the parent's other threads do not exist there, so the free blocks
// their slots held come back to the child's pool, which goes on with them. Forks are process-wide: a binary
// of their own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventRoadTestSupport.h"
#include "support/EventStream.h"
#include "support/WireCodec.h"
#include "util/Counter.h"
#include "util/NonReentrantAtomicLock.h"

using agent::communication::EventBuffer;
using eventroad::blocksOf;
using eventroad::LocalRoad;
using technology::shared::FixedSizeBufferManager;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

constexpr uint32_t kCount = 4096;
constexpr int kThreads = 6;

bool commitRecord(LocalRoad& road, int32_t producer, int32_t sequence) {
    EventBuffer* head = road.begin(1);
    if (head == nullptr) {
        return false;
    }
    head->putInt2(producer, sequence);
    return road.pool().releaseBuffer(head);
}

// What the child found, as its exit status: 0 when every check held, else the number of the first that
// failed. The child sends what the parent's threads had committed and takes every block it can: all of them
// when allFree, else at least every block that counts as free but those a thread of the parent had in hand at
// the fork (a batch it was taking or giving back: at most two batches each, the pool's thread included).
int checkInChild(LocalRoad& road, bool allFree) {
    alarm(30);  // a hang ends the child
    road.strategy().makeLockAnewInChild();
    road.pool().forgetThreadInForkedChild();
    road.pool().flush(10000000);
    size_t consumed = 0;
    const std::string sent = road.strategy().bytes();
    try {
        testsupport::decodeEventStream(sent, false, &consumed);
    } catch (const std::exception&) {
        return 1;
    }
    if (consumed != sent.size()) {
        return 2;
    }
    const uint32_t free = road.pool().getFreeCount();
    if (allFree && free != kCount) {
        return 3;
    }
    const uint32_t taken = road.takeEveryBlock();
    if (allFree ? taken != kCount : taken + (kThreads + 1) * 2 * road.pool().getBatchSize() < free) {
        return 4;
    }
    return 0;
}

int forkAndCheck(LocalRoad& road, bool allFree) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(checkInChild(road, allFree));
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Threads that each wrote a record and then wait, each holding the rest of its batch of blocks: the child
// gets every one of them back.
TEST(FixedSizeBufferManagerForkTest, AChildGetsBackTheBlocksOfTheParentsWaitingThreads) {
    LocalRoad road(blocksOf(64, kCount));
    ASSERT_EQ(17u, road.pool().getBatchSize()) << "a 64-byte block holds the handles of 16 more";
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            commitRecord(road, t, 0);
            std::unique_lock<std::mutex> lock(mutex);
            ++ready;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ready == kThreads; }));
    }
    // The parent's threads hold (batch - 1) blocks each that nobody else can take.
    EXPECT_EQ(kCount - kThreads * road.pool().getBatchSize(), road.takeEveryBlock());
    road.pool().flush(10000000);
    EXPECT_EQ(0, forkAndCheck(road, true));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// A child forked while another thread of the parent held the lock of the pool's usage statistics (the pool's
// thread takes it for every sample): the child's flush samples as well, and sends the record without waiting
// for a lock that nobody in the child will give back.
TEST(FixedSizeBufferManagerForkTest, AChildForkedWhileTheStatisticsWereHeldFlushes) {
    eventroad::RoadSettings settings = blocksOf(64, kCount);
    settings.timing.m_sampleInterval = 0;  // every flush samples
    LocalRoad road(settings);
    util::NonReentrantAtomicLock& statisticsLock = road.pool().getStatisticsCounter().getLock();
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    std::thread holder([&] {
        statisticsLock.lock();
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        statisticsLock.unlock();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
    }
    ASSERT_TRUE(commitRecord(road, 0, 0));
    EXPECT_EQ(0, forkAndCheck(road, true));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    holder.join();
    road.pool().flush(10000000);
    EXPECT_EQ(1u, road.records().size());
}

// Threads that write without a pause while the pool's thread sends: a child forked meanwhile does not hang,
// sends whole records, and reaches the blocks that count as free there. (What the parent's sending thread had
// in hand at the fork stays in use in the child.) Each round's records are bounded, so that what the child
// reads back stays small however long the forking thread waits for a processor, and fits the room the
// strategy made for it before the threads began.
TEST(FixedSizeBufferManagerForkTest, AChildForkedWhileThreadsWriteGoesOnWithThePool) {
    constexpr int kRecordsPerRound = 100000;
    constexpr int kRounds = 3;
    LocalRoad road(blocksOf(64, kCount));
    // 12 bytes a record, and more than enough for the records over a round's bound.
    road.strategy().reserve(static_cast<size_t>(kRounds + 1) * kRecordsPerRound * 12 + 4 * 1024 * 1024);
    road.start();
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::atomic<int> ceiling{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load();) {
                if (written.load() >= ceiling.load()) {
                    std::this_thread::yield();
                    continue;
                }
                if (commitRecord(road, t, i)) {
                    ++written;
                    ++i;
                }
            }
        });
    }
    for (int fork = 0; fork < kRounds; ++fork) {
        const int before = written.load();
        ceiling.store(before + kRecordsPerRound);
        ASSERT_TRUE(eventroad::pollUntil([&] { return written.load() > before + 1000; }));
        EXPECT_EQ(0, forkAndCheck(road, false)) << "fork " << fork;
    }
    stop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(road.waitForAllBlocksFree());
}

}  // namespace
