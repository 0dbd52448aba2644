#include "technology/shared/FixedSizeBufferManager.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/BufferListener.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventRoadTestSupport.h"
#include "support/EventStream.h"
#include "support/WireCodec.h"
#include "util/Counter.h"
#include "util/SimpleStringCacheWriter.h"

using agent::communication::EventBuffer;
using eventroad::blocksOf;
using eventroad::EventRoad;
using eventroad::LocalRoad;
using eventroad::pollUntil;
using eventroad::RoadSettings;
using technology::shared::FixedSizeBufferManager;
using testsupport::EventFieldReader;
using testsupport::EventRecord;
using testsupport::letterPattern;

#if defined(__has_feature)
#define QV_HAS_FEATURE(x) __has_feature(x)
#else
#define QV_HAS_FEATURE(x) 0
#endif

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// A record of the producer tests: int32 producer, int32 sequence number, padding (to 45 bytes by default).
bool commitRecord(EventRoad& road, int32_t producer, int32_t sequence, uint32_t padding = 33) {
    static const std::string kPadding = letterPattern(1 << 18);
    EventBuffer* head = road.begin(1);
    if (head == nullptr) {
        return false;
    }
    try {
        head->putInt2(producer, sequence);
        head->putBytes(kPadding.data(), padding);
    } catch (const agent::communication::Buffer::BufferOverflowException&) {
        road.pool().revertBuffer(head);
        return false;
    }
    return road.pool().releaseBuffer(head);
}

// Commits records of size bytes until the pool has had no free block for a while: the thread is blocked in a
// write to a Collector that does not read. False when that did not happen within limit records. committed
// (when given) counts the records committed.
bool fillUntilTheThreadBlocks(EventRoad& road, uint32_t size, int limit, int* committed = nullptr) {
    int refusedInARow = 0;
    for (int i = 0; i < limit; ++i) {
        if (commitRecord(road, 0, i, size - 12)) {
            refusedInARow = 0;
            if (committed != nullptr) {
                ++*committed;
            }
            continue;
        }
        if (++refusedInARow >= 200) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(FixedSizeBufferManagerTest, ConfiguredSettingsAreCheckedIn64Bits) {
    const uint64_t maxCountOfLargest =
        FixedSizeBufferManager::kMaxBlockMemory / FixedSizeBufferManager::blockStride(524272);
    const struct {
        int32_t percent, size, count;
        uint32_t expectedPercent, expectedSize, expectedCount;
    } cases[] = {
        {80, 96, 100000, 80, 96, 100000},
        {1, 64, 1, 1, 64, 1},
        {100, 524272, 10, 100, 524272, 10},
        {0, 96, 10, 80, 96, 10},
        {101, 96, 10, 80, 96, 10},
        {-5, 96, 10, 80, 96, 10},
        {80, 63, 10, 80, 96, 10},
        {80, 524273, 10, 80, 96, 10},
        {80, INT32_MIN, 10, 80, 96, 10},
        {80, 96, 0, 80, 96, 100000},
        {80, 96, -1, 80, 96, 100000},
        {80, 96, INT32_MAX, 80, 96, FixedSizeBufferManager::kMaxBufferCount},
        // 4096 blocks of 512 KiB would be 2 GiB: cut to the block memory limit, never wrapped in 32 bits.
        {80, 524272, 4096, 80, 524272, static_cast<uint32_t>(maxCountOfLargest)},
    };
    for (const auto& c : cases) {
        const FixedSizeBufferManager::Settings s =
            FixedSizeBufferManager::validateSettings(c.percent, c.size, c.count, nullptr);
        EXPECT_EQ(c.expectedPercent, s.m_saturationPercent) << c.percent << " " << c.size << " " << c.count;
        EXPECT_EQ(c.expectedSize, s.m_bufferSize) << c.percent << " " << c.size << " " << c.count;
        EXPECT_EQ(c.expectedCount, s.m_bufferCount) << c.percent << " " << c.size << " " << c.count;
        EXPECT_LE(static_cast<uint64_t>(s.m_bufferCount) * FixedSizeBufferManager::blockStride(s.m_bufferSize),
                  FixedSizeBufferManager::kMaxBlockMemory);
    }
    EXPECT_LE(1000u, maxCountOfLargest);
}

// The configuration bounds the pool's block memory ("buffermemory", 64 MiB by default): a configured count
// whose blocks would take more is cut down.
TEST(FixedSizeBufferManagerTest, TheBlockMemoryStaysWithinTheConfiguredBound) {
    const uint64_t stride = FixedSizeBufferManager::blockStride(96);
    const struct {
        std::vector<std::string> options;
        int32_t count;
        uint32_t expected;
    } cases[] = {
        {{}, 100000, 100000},
        {{}, 1000000, static_cast<uint32_t>(64ull * 1024 * 1024 / stride)},
        {{"buffermemory=1"}, 100000, static_cast<uint32_t>(1024 * 1024 / stride)},
        {{"buffermemory=200"}, 1000000, 1000000},
    };
    for (const auto& c : cases) {
        RoadSettings settings = blocksOf(96, c.count);
        settings.options = c.options;
        EventRoad road(settings);
        EXPECT_EQ(c.expected, road.pool().getBufferCount()) << c.count;
    }
}

TEST(FixedSizeBufferManagerTest, PathStartsStopAtTheSaturationThresholdOtherEventsAtAnEmptyPool) {
    RoadSettings settings = blocksOf(64, 10);
    EventRoad road(settings);
    FixedSizeBufferManager& pool = road.pool();
    EXPECT_EQ(8u, pool.getThreshold());
    std::vector<EventBuffer*> taken;
    for (int i = 0; i < 9; ++i) {
        taken.push_back(pool.requestBuffer(1));
        ASSERT_NE(nullptr, taken.back());
    }
    // Nine blocks in use: above the threshold of 8.
    EXPECT_EQ(nullptr, pool.requestBuffer(FixedSizeBufferManager::kStartRootPathType));
    EXPECT_EQ(nullptr, pool.requestBuffer(FixedSizeBufferManager::kStartRootPathType));
    EXPECT_EQ(2u, pool.getCounts().m_refusedSaturation);
    // Other types take the tenth block; the eleventh request finds none.
    taken.push_back(pool.requestBuffer(39));
    ASSERT_NE(nullptr, taken.back());
    EXPECT_EQ(nullptr, pool.requestBuffer(EventBuffer::kChainRequest));
    EXPECT_EQ(1u, pool.getCounts().m_refusedEmpty);
    EXPECT_EQ(0u, pool.getFreeCount());
    // Without the thread the blocks stay on the filled ring; the pool's own flush returns them.
    for (EventBuffer* head : taken) {
        head->putInt(1);
        pool.revertBuffer(head);
    }
    road.start();
    ASSERT_TRUE(road.waitForAllBlocksFree());
    EventBuffer* start = pool.requestBuffer(FixedSizeBufferManager::kStartRootPathType);
    EXPECT_NE(nullptr, start);
    start->putInt(38);
    pool.revertBuffer(start);
    EXPECT_EQ(11u, pool.getCounts().m_reverted);
}

TEST(FixedSizeBufferManagerTest, BlockMemoryIsHalvedUpToFourAttempts) {
    static std::vector<size_t> attempts;
    attempts.clear();
    auto below200 = [](size_t count, size_t size) -> void* {
        attempts.push_back(count);
        return count < 200 ? std::calloc(count, size) : nullptr;
    };
    eventroad::EventRoad road(blocksOf(64, 4));
    channeltest::OptionAgent& agent = road.agent();
    {
        FixedSizeBufferManager pool(&agent.agent(), nullptr, 80, 64, 1000, below200);
        EXPECT_EQ((std::vector<size_t>{1000, 500, 250, 125}), attempts);
        EXPECT_EQ(125u, pool.getBufferCount());
        EXPECT_EQ(100u, pool.getThreshold());
        EXPECT_EQ(125u, pool.getFreeCount());
    }
    attempts.clear();
    auto never = [](size_t count, size_t) -> void* {
        attempts.push_back(count);
        return nullptr;
    };
    EXPECT_THROW(FixedSizeBufferManager(&agent.agent(), nullptr, 80, 64, 1000, never), std::bad_alloc);
    EXPECT_EQ((std::vector<size_t>{1000, 500, 250, 125}), attempts);
}

TEST(FixedSizeBufferManagerTest, ProducersOnManyThreadsKeepTheirOrderAndEveryRecordArrives) {
    EventRoad road(blocksOf(64, 256));
    road.start();
    constexpr int kProducers = 4;
    constexpr int kRecords = 1000;
    std::vector<std::thread> producers;
    std::atomic<int> refused{0};
    std::vector<int> committed(kProducers, 0);
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kRecords; ++i) {
                if (commitRecord(road, p, i)) {
                    ++committed[p];
                } else {
                    ++refused;
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& t : producers) {
        t.join();
    }
    int total = 0;
    for (int n : committed) {
        total += n;
    }
    EXPECT_EQ(kProducers * kRecords, total + refused.load());
    EXPECT_EQ(static_cast<uint64_t>(refused.load()), road.pool().getCounts().m_refusedEmpty);
    ASSERT_TRUE(road.waitForRecords(static_cast<size_t>(total)));
    std::vector<int> last(kProducers, -1);
    std::vector<int> seen(kProducers, 0);
    for (const EventRecord& record : road.records()) {
        ASSERT_EQ(45u, record.length);
        EventFieldReader reader(record);
        const int32_t producer = reader.int32();
        const int32_t sequence = reader.int32();
        ASSERT_TRUE(producer >= 0 && producer < kProducers);
        EXPECT_GT(sequence, last[producer]) << "records of one producer keep their order";
        last[producer] = sequence;
        ++seen[producer];
        EXPECT_EQ(letterPattern(33), reader.raw(33));
    }
    EXPECT_EQ(committed, seen);
    EXPECT_TRUE(road.waitForAllBlocksFree());
}

TEST(FixedSizeBufferManagerTest, LargeChainsAreSplitAcrossStagingBatchesInOrder) {
    EventRoad road(blocksOf(65536, 64));
    road.start();
    // Five records of 200000 bytes (four blocks each) do not fit one 512 KiB staging batch.
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        EventBuffer* head = road.begin(2);
        ASSERT_NE(nullptr, head);
        const std::string body = std::string(1, static_cast<char>('A' + i)) + letterPattern(199995);
        head->putBytes(body.data(), static_cast<uint32_t>(body.size()));
        ASSERT_TRUE(road.pool().releaseBuffer(head));
        expected += testsupport::eventHead(200000, 2) + body;
    }
    ASSERT_TRUE(road.waitForRecords(5));
    EXPECT_TRUE(road.received() == expected);
    EXPECT_TRUE(road.waitForAllBlocksFree());
}

// Freed blocks are offered to the listener first; a block it uses does not come back to the free ring.
class EveryOtherBlock : public agent::communication::BufferListener {
public:
    explicit EveryOtherBlock(FixedSizeBufferManager& pool) : m_pool(pool) {}
    bool sendQueuedEvent(EventBuffer* block) override {
        if (m_remaining.load() == 0 || (m_offers++ % 2) != 0) {
            return false;
        }
        block->putInt(29);
        block->putInt(m_remaining.load());
        m_pool.releaseBuffer(block);
        --m_remaining;
        return true;
    }
    std::atomic<int> m_remaining{3};

private:
    FixedSizeBufferManager& m_pool;
    int m_offers = 0;
};

TEST(FixedSizeBufferManagerTest, FreedBlocksGoToTheListenerFirst) {
    EventRoad road(blocksOf(64, 16));
    EveryOtherBlock listener(road.pool());
    road.pool().setBufferListener(&listener);
    road.start();
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(commitRecord(road, 0, i));
    }
    ASSERT_TRUE(road.waitForRecords(9));
    int queued = 0;
    for (const EventRecord& record : road.records()) {
        queued += record.type == 29 ? 1 : 0;
    }
    EXPECT_EQ(3, queued);
    road.pool().setBufferListener(nullptr);
    EXPECT_TRUE(road.waitForAllBlocksFree());
}

TEST(FixedSizeBufferManagerTest, StatisticsSampleBlocksInUseAndReset) {
    EventRoad road(blocksOf(64, 32));
    road.start();
    util::Counter statistics(road.agent()->getPool());
    ASSERT_TRUE(pollUntil([&] {
        for (int i = 0; i < 10; ++i) {
            commitRecord(road, 0, i);
        }
        road.pool().getStatistics(statistics);
        return statistics.getCount() > 0;
    }));
    EXPECT_GE(statistics.getMinimum(), 0);
    EXPECT_LE(statistics.getMaximum(), 32);
    EXPECT_LE(statistics.getMinimum(), statistics.getMaximum());
    // The pool's thread samples while it moves records still queued: it ends before the reset is judged.
    road.pool().shutdown();
    road.pool().getStatistics(statistics);
    road.pool().getStatistics(statistics);
    EXPECT_EQ(0, statistics.getCount()) << "a copy resets the counter";
    EXPECT_EQ(util::Counter::kStartMinimum, statistics.getMinimum());
}

TEST(FixedSizeBufferManagerTest, ProducersNeverWaitForACollectorThatDoesNotRead) {
    RoadSettings settings = blocksOf(8192, 64);
    settings.timing.m_shutdownFlush = 300000;
    EventRoad road(settings);
    road.start();
    ASSERT_TRUE(commitRecord(road, 0, 0));
    ASSERT_TRUE(road.waitForRecords(1));
    auto collectorSide = road.collector().waitForChannelOfType(agent::Client::kEventSender);
    collectorSide->stall();
    // The socket buffers fill up, the thread blocks in its write and the blocks run out.
    int committed = 1;
    ASSERT_TRUE(fillUntilTheThreadBlocks(road, 8000, 5000, &committed));
    const uint64_t refusedBefore = road.pool().getCounts().m_refusedEmpty;

    // Producers go on without waiting: every request is answered at once, most of them with no block.
    constexpr int kProducers = 4;
    constexpr int kRecords = 2000;
    std::atomic<int> refused{0};
    std::vector<std::future<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.push_back(std::async(std::launch::async, [&, p] {
            for (int i = 0; i < kRecords; ++i) {
                if (!commitRecord(road, p + 1, i)) {
                    ++refused;
                }
            }
        }));
    }
    for (auto& producer : producers) {
        ASSERT_EQ(std::future_status::ready, producer.wait_for(std::chrono::seconds(60)))
            << "a producer waited for the stalled Collector";
    }
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(refusedBefore + static_cast<uint64_t>(refused.load()), road.pool().getCounts().m_refusedEmpty);

    // Once the Collector reads again, every committed record arrives: the attempts less the refusals.
    collectorSide->resume();
    committed += kProducers * kRecords - refused.load();
    ASSERT_TRUE(road.waitForRecords(static_cast<size_t>(committed), 0, 60000));
    EXPECT_EQ(static_cast<size_t>(committed), road.records().size());
    EXPECT_EQ(0u, road.pool().getCounts().m_lost);
    EXPECT_TRUE(road.waitForAllBlocksFree());
}

TEST(FixedSizeBufferManagerTest, ShutdownCutsOffAWriteToACollectorThatDoesNotRead) {
    RoadSettings settings = blocksOf(65536, 64);
    settings.timing.m_shutdownFlush = 200000;
    EventRoad road(settings);
    road.start();
    auto collectorSide = road.collector().waitForChannelOfType(agent::Client::kEventSender);
    ASSERT_TRUE(collectorSide->waitForHandshake());
    collectorSide->stall();
    // More than the socket buffers take: the thread's write blocks.
    ASSERT_TRUE(fillUntilTheThreadBlocks(road, 262144, 2000));
    const auto started = std::chrono::steady_clock::now();
    road.pool().shutdown();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(road.pool().isThreadRunning());
    EXPECT_EQ(1, road.channel().aborts());
    EXPECT_LT(took, std::chrono::seconds(5)) << "the flush is bounded by its time-out, not by the socket's";
    collectorSide->resume();
}

TEST(FixedSizeBufferManagerTest, ShutdownWakesAnIdleThreadAtOnce) {
    RoadSettings settings;
    settings.timing.m_wait = 60000000;
    settings.timing.m_sendInterval = 60000000;
    EventRoad road(settings);
    road.start();
    ASSERT_TRUE(commitRecord(road, 0, 0));
    const auto started = std::chrono::steady_clock::now();
    road.pool().shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(road.pool().isThreadRunning());
    EXPECT_EQ(0, road.channel().aborts());
    // The final flush sent the record that was waiting for the send interval.
    EXPECT_TRUE(road.waitForRecords(1));
}

TEST(FixedSizeBufferManagerTest, RequestedFlushSendsAndLogsTheChannelOff) {
    RoadSettings settings;
    settings.timing.m_sendInterval = 60000000;
    EventRoad road(settings);
    road.start();
    ASSERT_TRUE(commitRecord(road, 0, 0));
    ASSERT_TRUE(commitRecord(road, 0, 1));
    road.pool().requestFlush(2000000);
    ASSERT_TRUE(road.waitForRecords(2));
    ASSERT_TRUE(pollUntil([&] { return road.channel().logOffs() == 1; }));
    auto collectorSide = road.collector().waitForChannelOfType(agent::Client::kEventSender);
    EXPECT_TRUE(collectorSide->waitForClosed());
}

TEST(FixedSizeBufferManagerTest, RequestedFlushWakesAnIdleThread) {
    RoadSettings settings;
    settings.timing.m_sendInterval = 0;
    EventRoad road(settings);
    road.start();
    ASSERT_TRUE(commitRecord(road, 0, 0));
    ASSERT_TRUE(road.waitForRecords(1));
    // Nothing is committed any more: the thread waits idle until the request wakes it.
    road.pool().requestFlush(2000000);
    ASSERT_TRUE(pollUntil([&] { return road.channel().logOffs() == 1; }));
}

// With nothing committed the thread sleeps until a producer wakes it, instead of looking every wait: each
// record costs one wake-up and one pass over the filled ring, and nothing in between.
TEST(FixedSizeBufferManagerTest, AnIdleThreadSleepsUntilARecordIsCommitted) {
    RoadSettings settings;
    settings.timing.m_sendInterval = 0;
    // A thread that looked every wait would wake a thousand times a millisecond.
    settings.timing.m_wait = 1;
    EventRoad road(settings);
    FixedSizeBufferManager& pool = road.pool();
    road.start();
    ASSERT_TRUE(pollUntil([&] { return pool.isSleeping() && pool.getIdleSleeps() == 1; }));
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<uint64_t>(i), pool.getIdleSleeps()) << "the thread woke without a record";
        EXPECT_EQ(static_cast<uint64_t>(i - 1), pool.getSendPasses());
        ASSERT_TRUE(commitRecord(road, 0, i));
        ASSERT_TRUE(road.waitForRecords(static_cast<size_t>(i)));
        ASSERT_TRUE(pollUntil(
            [&] { return pool.isSleeping() && pool.getIdleSleeps() == static_cast<uint64_t>(i + 1); }));
        EXPECT_EQ(static_cast<uint64_t>(i), pool.getSendPasses());
    }
    EXPECT_EQ(0u, pool.getCounts().m_lost);
}

// Producers commit just as the thread goes to sleep (it has just returned the last block): no commit is left
// behind by a thread that went to sleep after the producer looked for it. A lost wake-up would keep its
// record on the filled ring for good, since nothing else wakes an idle thread.
TEST(FixedSizeBufferManagerTest, CommitsRacingTheThreadGoingToSleepAreAllSent) {
    RoadSettings settings = blocksOf(64, 64);
    settings.timing.m_sendInterval = 0;
    EventRoad road(settings);
    FixedSizeBufferManager& pool = road.pool();
    road.start();
    constexpr int kProducers = 3;
    constexpr int kRounds = 150;
    std::atomic<bool> stuck{false};
    std::atomic<int> committed{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kRounds && !stuck.load(); ++i) {
                if (commitRecord(road, p, i)) {
                    ++committed;
                }
                // Until the thread took every record (a wake-up is a matter of microseconds).
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (pool.getFreeCount() != pool.getBufferCount()) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        stuck.store(true);
                        return;
                    }
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    ASSERT_FALSE(stuck.load()) << "a committed record stayed on the filled ring";
    ASSERT_TRUE(road.waitForRecords(static_cast<size_t>(committed.load())));
    EXPECT_EQ(static_cast<size_t>(committed.load()), road.records().size());
    EXPECT_EQ(0u, pool.getCounts().m_lost);
}

// A channel cut off by another thread while the thread sleeps: nothing is committed on a down channel, so
// the one who cuts it off wakes the thread, which reconnects.
TEST(FixedSizeBufferManagerTest, AWakeAfterACutOffMakesASleepingThreadReconnect) {
    EventRoad road;
    FixedSizeBufferManager& pool = road.pool();
    road.start();
    ASSERT_TRUE(pollUntil([&] { return pool.isSleeping(); }));
    road.channel().cutOff();
    pool.wake();
    ASSERT_TRUE(road.channel().waitForReconnectAttempts(1));
    ASSERT_TRUE(road.collector().waitForChannelOfType(agent::Client::kEventSender, 1));
    ASSERT_TRUE(pollUntil([&] { return pool.isSleeping(); }));
    ASSERT_TRUE(commitRecord(road, 0, 7));
    ASSERT_TRUE(road.waitForRecords(1, 1));
}

TEST(FixedSizeBufferManagerTest, FlushOnADownChannelReturnsAtOnceAndKeepsTheRecords) {
    EventRoad road;
    ASSERT_TRUE(commitRecord(road, 0, 0));
    const auto started = std::chrono::steady_clock::now();
    road.pool().flush(2000000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(0u, road.pool().getCounts().m_lost);
    road.start();
    ASSERT_TRUE(road.waitForRecords(1));
}

// The Collector goes away while records flow: the instrumentation side cuts the event channel off, the thread
// reconnects, and every committed record is either received (on the old or the new channel) or counted as
// lost; the records committed while the channel was down arrive, or are dropped and counted when the
// reconnect flag asks for it.
TEST(FixedSizeBufferManagerTest, CollectorRestartsRecordsAreDeliveredOrCounted) {
    for (bool dropOnReconnect : {false, true}) {
        SCOPED_TRACE(dropOnReconnect ? "dropped on reconnect" : "kept across the reconnect");
        EventRoad road(blocksOf(64, 512));
        road.start();
        int committed = 0;
        for (int i = 0; i < 100; ++i) {
            committed += commitRecord(road, 0, committed) ? 1 : 0;
        }
        ASSERT_TRUE(road.waitForRecords(static_cast<size_t>(committed)));

        // Records in flight while the channel is cut off.
        road.channel().setReconnectAllowed(false);
        std::thread writer([&] {
            for (int i = 0; i < 200; ++i) {
                committed += commitRecord(road, 0, committed) ? 1 : 0;
            }
        });
        road.pool().setReconnectFlag(dropOnReconnect);
        road.cutOff();
        writer.join();
        const int beforeRestart = committed;
        // The old channel has read everything the agent sent before it closed.
        ASSERT_TRUE(road.collector().waitForChannelOfType(agent::Client::kEventSender)->waitForClosed());
        road.collector().restart();
        ASSERT_TRUE(road.channel().waitForReconnectAttempts(1));

        // Records committed while the channel is down.
        for (int i = 0; i < 50; ++i) {
            committed += commitRecord(road, 0, committed) ? 1 : 0;
        }
        road.channel().setReconnectAllowed(true);
        ASSERT_TRUE(road.collector().waitForChannelOfType(agent::Client::kEventSender, 1));
        // The queued records were sent or dropped after the reconnect.
        ASSERT_TRUE(road.waitForAllBlocksFree());
        ASSERT_TRUE(commitRecord(road, 0, committed));
        ++committed;
        ASSERT_TRUE(road.waitForRecords(1, 1) && pollUntil([&] {
            return road.records(1).back().fields.substr(4, 4) ==
                   testsupport::WireWriter().int32(committed - 1).bytes();
        }));

        std::vector<EventRecord> records = road.records(0);
        const std::vector<EventRecord> second = road.records(1);
        records.insert(records.end(), second.begin(), second.end());
        const uint64_t lost = road.pool().getCounts().m_lost;
        EXPECT_EQ(static_cast<uint64_t>(committed), records.size() + lost);
        if (dropOnReconnect) {
            EXPECT_GE(lost, 50u);
        } else {
            EXPECT_LE(lost, static_cast<uint64_t>(beforeRestart));
            // Every record committed while the channel was down reached the new channel.
            EXPECT_GE(second.size(), 51u);
        }
        // No record arrives twice.
        std::vector<bool> seen(static_cast<size_t>(committed), false);
        for (const EventRecord& record : records) {
            EventFieldReader reader(record);
            reader.int32();
            const int32_t sequence = reader.int32();
            ASSERT_TRUE(sequence >= 0 && sequence < committed);
            EXPECT_FALSE(seen[static_cast<size_t>(sequence)]) << sequence;
            seen[static_cast<size_t>(sequence)] = true;
        }
        EXPECT_TRUE(road.collector().errors().empty());
    }
}

// A record of the local road's producers: int32 producer, int32 sequence number, padding to 45 bytes.
bool commitLocal(LocalRoad& road, int32_t producer, int32_t sequence) {
    static const std::string kPadding = letterPattern(33);
    EventBuffer* head = road.begin(1);
    if (head == nullptr) {
        return false;
    }
    head->putInt2(producer, sequence);
    head->putBytes(kPadding.data(), 33);
    return road.pool().releaseBuffer(head);
}

// Producer threads come and go while others write: every record arrives once and in its producer's order,
// the refusals are counted, and once they all ended every block is free and within reach of one thread
// (none stays behind in the batch of a thread that ended).
TEST(FixedSizeBufferManagerTest, ProducerThreadsThatComeAndGoLoseNoRecordAndNoBlock) {
    LocalRoad road(blocksOf(64, 4096));
    road.start();
    ASSERT_EQ(17u, road.pool().getBatchSize()) << "a 64-byte block holds the handles of 16 more";
    constexpr int kWriters = 8;
    constexpr int kGenerations = 6;
    constexpr int kRecords = 700;
    std::vector<int> committed(kWriters * kGenerations, 0);
    std::atomic<int> refused{0};
    for (int generation = 0; generation < kGenerations; ++generation) {
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            const int producer = generation * kWriters + w;
            writers.emplace_back([&, producer] {
                for (int i = 0; i < kRecords; ++i) {
                    if (commitLocal(road, producer, i)) {
                        ++committed[static_cast<size_t>(producer)];
                    } else {
                        ++refused;
                        std::this_thread::yield();
                    }
                }
                // Ends with blocks of its batch unused.
                EventBuffer* unused = road.begin(1);
                if (unused != nullptr) {
                    road.pool().revertBuffer(unused);
                } else {
                    ++refused;
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
    }
    int total = 0;
    for (int n : committed) {
        total += n;
    }
    EXPECT_EQ(static_cast<uint64_t>(refused.load()), road.pool().getCounts().m_refusedEmpty);
    ASSERT_TRUE(road.waitForRecords(static_cast<size_t>(total)));
    std::vector<int> last(committed.size(), -1);
    std::vector<int> seen(committed.size(), 0);
    for (const EventRecord& record : road.records()) {
        ASSERT_EQ(45u, record.length);
        EventFieldReader reader(record);
        const int32_t producer = reader.int32();
        const int32_t sequence = reader.int32();
        ASSERT_TRUE(producer >= 0 && producer < static_cast<int32_t>(committed.size()));
        EXPECT_GT(sequence, last[static_cast<size_t>(producer)])
            << "records of one producer keep their order";
        last[static_cast<size_t>(producer)] = sequence;
        ++seen[static_cast<size_t>(producer)];
    }
    EXPECT_EQ(committed, seen);
    ASSERT_TRUE(road.waitUntilAtRest());
    EXPECT_EQ(4096u, road.takeEveryBlock()) << "every free block is within reach";
    EXPECT_TRUE(road.waitForAllBlocksFree());
}

// The Collector goes away and comes back while several threads write without a pause: every committed record
// arrives at most once, none goes without arriving or being counted as lost, and each thread's records arrive
// in the order it wrote them.
TEST(FixedSizeBufferManagerTest, ACollectorRestartWhileManyThreadsWriteLosesNoRecordUncounted) {
    EventRoad road(blocksOf(64, 1024));
    road.start();
    constexpr int kWriters = 4;
    std::atomic<bool> stop{false};
    std::vector<int> committed(kWriters, 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i) {
                if (commitRecord(road, w, i)) {
                    ++committed[static_cast<size_t>(w)];
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    ASSERT_TRUE(road.waitForRecords(500));
    road.channel().setReconnectAllowed(false);
    road.cutOff();
    ASSERT_TRUE(road.collector().waitForChannelOfType(agent::Client::kEventSender)->waitForClosed());
    road.collector().restart();
    ASSERT_TRUE(road.channel().waitForReconnectAttempts(1));
    road.channel().setReconnectAllowed(true);
    ASSERT_TRUE(road.collector().waitForChannelOfType(agent::Client::kEventSender, 1));
    ASSERT_TRUE(road.waitForRecords(500, 1));
    stop.store(true);
    for (std::thread& writer : writers) {
        writer.join();
    }
    ASSERT_TRUE(road.waitForAllBlocksFree());
    int total = 0;
    for (int n : committed) {
        total += n;
    }
    // The records of a batch whose write failed are all counted as lost, also those of its bytes the old
    // channel had read before it closed.
    std::vector<EventRecord> records = road.records(0);
    EXPECT_TRUE(pollUntil([&] {
        return records.size() + road.records(1).size() + road.pool().getCounts().m_lost >=
               static_cast<size_t>(total);
    })) << "committed "
        << total << ", received " << records.size() + road.records(1).size() << ", lost "
        << road.pool().getCounts().m_lost;
    EXPECT_LE(records.size() + road.records(1).size(), static_cast<size_t>(total));
    const std::vector<EventRecord> second = road.records(1);
    records.insert(records.end(), second.begin(), second.end());
    std::vector<int> last(kWriters, -1);
    for (const EventRecord& record : records) {
        EventFieldReader reader(record);
        const int32_t writer = reader.int32();
        const int32_t sequence = reader.int32();
        ASSERT_TRUE(writer >= 0 && writer < kWriters);
        EXPECT_GT(sequence, last[static_cast<size_t>(writer)]) << "once and in order";
        last[static_cast<size_t>(writer)] = sequence;
    }
    EXPECT_TRUE(road.collector().errors().empty());
}

// A freed block is the next one its producer gets (the most recently freed first), and the blocks of a
// producer's records come back to that producer rather than to the common stock. (Each look waits until the
// pool's thread has put the freed blocks back, not merely counted them free.)
TEST(FixedSizeBufferManagerTest, FreedBlocksGoBackToTheirProducerMostRecentFirst) {
    {
        // Batches of one block: the next request takes the block freed last.
        LocalRoad road(blocksOf(64, 64));
        road.start();
        ASSERT_EQ(1u, road.pool().getBatchSize());
        for (int i = 0; i < 3; ++i) {
            EventBuffer* first = road.begin(1);
            ASSERT_NE(nullptr, first);
            ASSERT_TRUE(road.pool().releaseBuffer(first));
            ASSERT_TRUE(road.waitUntilAtRest());
            EXPECT_EQ(1u, road.pool().getOwnFreeCount()) << "the block is back with its producer";
            EventBuffer* again = road.pool().requestBuffer(1);
            EXPECT_EQ(first, again);
            road.pool().revertBuffer(again);
            ASSERT_TRUE(road.waitUntilAtRest());
        }
    }
    // Every block this thread wrote a record into comes back to it (not to the stock).
    LocalRoad road(blocksOf(64, 4096));
    road.start();
    std::set<EventBuffer*> used;
    for (int i = 0; i < 320; ++i) {
        EventBuffer* head = road.begin(1);
        ASSERT_NE(nullptr, head);
        used.insert(head);
        head->putInt2(0, i);
        ASSERT_TRUE(road.pool().releaseBuffer(head));
    }
    ASSERT_TRUE(road.waitUntilAtRest());
    EXPECT_GE(road.pool().getOwnFreeCount(), used.size());
    EXPECT_EQ(4096u, road.pool().getOwnFreeCount() + road.pool().getStockCount());
}

// Pages of the block memory that are in memory: the whole pages between the first block and the end of the
// last one.
size_t residentBlockPages(const FixedSizeBufferManager& pool) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(pool.getBlock(0));
    const uintptr_t end = begin + static_cast<uintptr_t>(pool.getBufferCount()) * pool.getBlockStride();
    const uintptr_t first = (begin + page - 1) / page * page;
    const uintptr_t last = end / page * page;
    if (last <= first) {
        return 0;
    }
    std::vector<unsigned char> resident((last - first) / page);
    if (mincore(reinterpret_cast<void*>(first), last - first, resident.data()) != 0) {
        ADD_FAILURE() << "mincore failed";
        return resident.size();
    }
    size_t count = 0;
    for (unsigned char flags : resident) {
        count += flags & 1;
    }
    return count;
}

// A new pool touches none of its blocks (the host's start does not pay for them), and records touch only the
// pages of the blocks they took: blocks are handed out from the never-used region only once the stock is
// empty. (A pool this large comes from pages the allocator maps untouched; the thread sanitizer's calloc
// writes them all.)
TEST(FixedSizeBufferManagerTest, ANewPoolTouchesNoBlockAndRecordsTouchOnlyTheirOwn) {
#if defined(__SANITIZE_THREAD__) || QV_HAS_FEATURE(thread_sanitizer)
    GTEST_SKIP() << "the thread sanitizer's calloc writes every page";
#endif
    LocalRoad road(blocksOf(96, 320000));
    FixedSizeBufferManager& pool = road.pool();
    ASSERT_EQ(320000u, pool.getBufferCount());
    EXPECT_EQ(320000u, pool.getNeverUsedCount());
    EXPECT_EQ(0u, residentBlockPages(pool));
    road.start();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(commitLocal(road, 0, round * 10 + i));
        }
        ASSERT_TRUE(road.waitForRecords(static_cast<size_t>(round + 1) * 10));
        ASSERT_TRUE(road.waitForAllBlocksFree());
    }
    // One batch was handed out, and its blocks came back to this thread again and again.
    EXPECT_EQ(320000u - pool.getBatchSize(), pool.getNeverUsedCount());
    const size_t batchPages =
        pool.getBatchSize() * pool.getBlockStride() / static_cast<size_t>(sysconf(_SC_PAGESIZE)) + 2;
    EXPECT_LE(residentBlockPages(pool), batchPages);
    EXPECT_EQ(320000u, pool.getFreeCount());
}

// Blocks that producers hold count towards the saturation threshold on every thread, also those a producer
// took since it last added its requests to the common count: a path start is refused exactly when the blocks
// in use exceed the threshold.
TEST(FixedSizeBufferManagerTest, PathStartsCountTheBlocksOtherThreadsHold) {
    LocalRoad road(blocksOf(64, 4096));
    road.start();
    FixedSizeBufferManager& pool = road.pool();
    ASSERT_EQ(3276u, pool.getThreshold());
    // Five holders take 3276 blocks (none a multiple of the batch) and keep them until told.
    const std::vector<int> held = {655, 655, 655, 655, 656};
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    int extra = 0;  // further blocks the first holder is asked to take
    bool done = false;
    std::vector<std::thread> holders;
    for (size_t h = 0; h < held.size(); ++h) {
        holders.emplace_back([&, h] {
            std::vector<EventBuffer*> taken;
            auto take = [&](int n) {
                for (int i = 0; i < n; ++i) {
                    EventBuffer* block = pool.requestBuffer(1);
                    if (block != nullptr) {
                        taken.push_back(block);
                    }
                }
            };
            take(held[h]);
            std::unique_lock<std::mutex> lock(mutex);
            ++ready;
            changed.notify_all();
            int extraTaken = 0;
            while (!done) {
                if (h == 0 && extra > extraTaken) {
                    take(extra - extraTaken);
                    extraTaken = extra;
                    ++ready;
                    changed.notify_all();
                }
                changed.wait(lock);
            }
            lock.unlock();
            for (EventBuffer* block : taken) {
                pool.revertBuffer(block);
            }
        });
    }
    auto waitReady = [&](int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return ready >= n; });
    };
    ASSERT_TRUE(waitReady(static_cast<int>(held.size())));
    EXPECT_EQ(4096u - 3276u, pool.getFreeCount());
    // At the threshold: admitted.
    EventBuffer* start = pool.requestBuffer(FixedSizeBufferManager::kStartRootPathType);
    EXPECT_NE(nullptr, start);
    pool.revertBuffer(start);
    // One block more on another thread: above it.
    {
        std::lock_guard<std::mutex> lock(mutex);
        extra = 1;
        changed.notify_all();
    }
    ASSERT_TRUE(waitReady(static_cast<int>(held.size()) + 1));
    EXPECT_EQ(nullptr, pool.requestBuffer(FixedSizeBufferManager::kStartRootPathType));
    EXPECT_EQ(1u, pool.getCounts().m_refusedSaturation);
    EXPECT_NE(nullptr, start = pool.requestBuffer(39)) << "other types go on while blocks are free";
    pool.revertBuffer(start);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    for (std::thread& holder : holders) {
        holder.join();
    }
    ASSERT_TRUE(road.waitForAllBlocksFree());
    start = pool.requestBuffer(FixedSizeBufferManager::kStartRootPathType);
    EXPECT_NE(nullptr, start);
    pool.revertBuffer(start);
}

// Threads write records that name texts through one cached-text writer: the first record to name a text
// defines it, later ones refer to its id, and one thread makes the writer forget its texts now and then. The
// Collector must read every reference: a definition goes on the wire before every record that refers to it,
// whichever threads wrote them and however the pool's passes fall (records taken by the pool's thread as they
// come, or all in one flush).
TEST(FixedSizeBufferManagerTest, ACachedTextIsDefinedOnTheWireBeforeAnyThreadRefersToIt) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "taken as they come" : "taken in one flush");
        LocalRoad road(blocksOf(96, 8192));
        if (running) {
            road.start();
        }
        util::SimpleStringCacheWriter<EventBuffer> texts(road.agent()->getPool());
        constexpr int kWriters = 8;
        constexpr int kRecords = 400;
        constexpr int kTexts = 150;
        std::atomic<int> committed{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < kRecords; ++i) {
                    if (w == 0 && i % 50 == 49) {
                        texts.clear();
                    }
                    EventBuffer* head = road.begin(7);
                    if (head == nullptr) {
                        continue;
                    }
                    try {
                        head->putInt(w);
                        texts.putString(head, ("text " + std::to_string((i * 7 + w * 13) % kTexts)).c_str());
                    } catch (const std::exception&) {
                        road.pool().revertBuffer(head);
                        continue;
                    }
                    committed += road.pool().releaseBuffer(head) ? 1 : 0;
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        if (!running) {
            road.pool().flush(10000000);
        }
        ASSERT_TRUE(road.waitForRecords(static_cast<size_t>(committed.load())));
        testsupport::CachedTextTable table;
        size_t definitions = 0;
        for (const EventRecord& record : road.records()) {
            EventFieldReader reader(record);
            reader.int32();
            bool defined = false;
            ASSERT_NO_THROW(table.read(reader, &defined)) << "a reference before its definition";
            definitions += defined ? 1 : 0;
        }
        EXPECT_GE(definitions, static_cast<size_t>(kTexts));
    }
}

// The end-of-stream record follows every record committed before it, whichever thread committed them.
TEST(FixedSizeBufferManagerTest, TheEndOfStreamFollowsEveryRecordCommittedBeforeIt) {
    LocalRoad road(blocksOf(64, 4096));
    constexpr int kWriters = 6;
    constexpr int kRecords = 150;
    size_t expected = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> writers;
        std::atomic<int> committed{0};
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < kRecords; ++i) {
                    committed += commitLocal(road, w, i) ? 1 : 0;
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        EventBuffer* end = road.begin(FixedSizeBufferManager::kEndOfStreamType);
        ASSERT_NE(nullptr, end);
        ASSERT_TRUE(road.pool().releaseBuffer(end));
        // All of it in one pass of the pool.
        road.pool().flush(10000000);
        expected += static_cast<size_t>(committed.load()) + 1;
        const std::vector<EventRecord> records = road.records();
        ASSERT_EQ(expected, records.size());
        EXPECT_EQ(FixedSizeBufferManager::kEndOfStreamType, records.back().type);
    }
}

// More producer threads at once than the pool has slots: the threads beyond share one slot, and still every
// record arrives once and in its thread's order, and every block comes back.
TEST(FixedSizeBufferManagerTest, ThreadsBeyondTheSlotsShareOneAndKeepTheirOrder) {
    LocalRoad road(blocksOf(64, 8192));
    road.start();
    constexpr int kThreads = static_cast<int>(FixedSizeBufferManager::kMaxProducers) + 40;
    constexpr int kRecords = 3;
    struct Shared {
        LocalRoad* road;
        std::mutex mutex;
        std::condition_variable allThere;
        int arrived = 0;
        std::atomic<int> committed{0};
        std::atomic<int> refused{0};
    } shared;
    shared.road = &road;
    struct Writer {
        Shared* shared;
        int id;
    };
    std::vector<Writer> writers(kThreads);
    std::vector<pthread_t> threads;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    for (int t = 0; t < kThreads; ++t) {
        writers[static_cast<size_t>(t)] = Writer{&shared, t};
        pthread_t thread;
        const int started = pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                Writer* writer = static_cast<Writer*>(argument);
                Shared& shared = *writer->shared;
                for (int i = 0; i < kRecords; ++i) {
                    if (commitLocal(*shared.road, writer->id, i)) {
                        ++shared.committed;
                    } else {
                        ++shared.refused;
                    }
                    if (i == 0) {
                        // Every thread holds its slot until all have written once.
                        std::unique_lock<std::mutex> lock(shared.mutex);
                        ++shared.arrived;
                        shared.allThere.notify_all();
                        shared.allThere.wait_for(lock, std::chrono::seconds(60),
                                                 [&] { return shared.arrived >= kThreads; });
                    }
                }
                return nullptr;
            },
            &writers[static_cast<size_t>(t)]);
        ASSERT_EQ(0, started);
        threads.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
    }
    EXPECT_EQ(0, shared.refused.load());
    ASSERT_TRUE(road.waitForRecords(static_cast<size_t>(shared.committed.load())));
    std::vector<int> last(kThreads, -1);
    for (const EventRecord& record : road.records()) {
        EventFieldReader reader(record);
        const int32_t writer = reader.int32();
        const int32_t sequence = reader.int32();
        ASSERT_TRUE(writer >= 0 && writer < kThreads);
        EXPECT_EQ(last[static_cast<size_t>(writer)] + 1, sequence) << "writer " << writer;
        last[static_cast<size_t>(writer)] = sequence;
    }
    EXPECT_EQ(std::vector<int>(kThreads, kRecords - 1), last);
    ASSERT_TRUE(road.waitUntilAtRest());
    EXPECT_EQ(8192u, road.takeEveryBlock());
}

}  // namespace
