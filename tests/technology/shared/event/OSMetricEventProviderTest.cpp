#include "technology/shared/event/OSMetricEventProvider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/Controller.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "metrics/OSPerformanceMetrics.h"
#include "support/EventStream.h"
#include "support/OSMetricRecord.h"
#include "support/TestHelpers.h"
#include "util/Bitset.h"

namespace {

using technology::shared::event::OSMetricEventProvider;
using testsupport::EventRecord;
using testsupport::OSMetricRecord;
using util::Bitset;
using util::OSPerformanceMetrics;

constexpr int64_t kSecond = 1000000000;

util::Bitset* subscriptions(int bits, const std::vector<int>& counters) {
    Bitset* set = new Bitset(bits);
    for (int counter : counters) {
        set->set(counter);
    }
    return set;
}

// The event sender against the fake Collector, an agent with a controller, and OS metrics of a made-up
// process whose clocks and times the test sets.
class OSMetricEventProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::writeFileMakingDirs(m_dir.file("root/proc/self/stat"),
                                                     "4242 (app) S 1 4242 4242 0 -1 4194560 100 0 0 0 100 "
                                                     "100 0 0 20 0 1 0 12345 1000000 300 1 1 1\n"));
        OSPerformanceMetrics::Sources sources;
        sources.root = util::String(m_dir.file("root").c_str());
        sources.monotonicNanos = [this] { return m_monotonic; };
        sources.wallMicros = [] { return static_cast<int64_t>(1000500000); };
        sources.processTicks = [this](uint64_t& user, uint64_t& system) {
            user = m_userTicks;
            system = 50;
            return true;
        };
        sources.ticksPerSecond = [] { return static_cast<int64_t>(100); };
        sources.onlineCpus = [] { return static_cast<int64_t>(4); };
        sources.pageSize = [] { return static_cast<int64_t>(4096); };
        m_metrics.reset(new OSPerformanceMetrics(&m_road.agent().agent(), 0, sources));
        m_controller.reset(new agent::Controller(&m_road.agent().agent(), &m_road.agent().configuration()));
        m_road.agent().agent().setController(m_controller.get());
        m_road.connect();
    }
    void TearDown() override { m_road.agent().agent().setController(nullptr); }

    // The type-49 records the Collector received so far.
    std::vector<OSMetricRecord> received() {
        std::vector<OSMetricRecord> out;
        for (const EventRecord& record : m_road.records()) {
            if (record.type == OSMetricEventProvider::kType) {
                out.push_back(testsupport::decodeOSMetricRecord(record));
            }
        }
        return out;
    }
    bool waitForOSRecords(size_t n) {
        return m_road.collector().waitFor([&] { return received().size() >= n; }, 10000);
    }

    testsupport::TempDir m_dir;
    sendertest::SenderRoad<> m_road;
    std::unique_ptr<OSPerformanceMetrics> m_metrics;
    std::unique_ptr<agent::Controller> m_controller;
    int64_t m_monotonic = 50 * kSecond;
    uint64_t m_userTicks = 50;
};

// Bit counts that are not whole bytes keep their last bits: the mask is (N + 7) / 8 bytes long. An empty
// set sends nothing.
TEST_F(OSMetricEventProviderTest, MasksOfEveryBitCountAreReadBackWhole) {
    OSMetricEventProvider provider(m_metrics.get());
    struct Case {
        int bits;
        std::vector<int> counters;
    };
    // Growing sizes, so that every event carries its own set's size (a smaller set reuses the larger
    // reported set).
    const std::vector<Case> cases = {
        {0, {}}, {8, {0, 1}}, {18, {1, 10, 17}}, {19, {18}}, {24, {0, 1, 10, 11, 12, 17, 18}}};
    size_t expected = 0;
    for (const Case& c : cases) {
        m_metrics->setSubscriptions(subscriptions(c.bits, c.counters));
        m_monotonic += kSecond;
        m_userTicks += 25;
        provider.run(nullptr, &m_road.sender());
        if (!c.counters.empty()) {
            ++expected;
        }
    }
    ASSERT_TRUE(waitForOSRecords(expected));
    const std::vector<OSMetricRecord> records = received();
    ASSERT_EQ(4u, records.size());
    size_t next = 0;
    for (const Case& c : cases) {
        if (c.counters.empty()) {
            continue;
        }
        const OSMetricRecord& record = records[next++];
        EXPECT_EQ(c.bits, record.bitCount);
        EXPECT_EQ(c.counters, record.counters) << c.bits;
        EXPECT_GT(record.timestamp, 0);
    }
    // The first usage: 1.5 s of CPU over the 4.5 s since the base second, on 4 CPUs.
    EXPECT_EQ(8333, records[0].values.at(0));
    EXPECT_EQ(300 * 4096, records[0].values.at(1));
    EXPECT_EQ(4, records[1].values.at(17));
    EXPECT_EQ(1250000000, records[1].values.at(10));
    EXPECT_EQ(2000000000, records[2].values.at(18));
    // 0.75 s more in 3 s: 6.25 %.
    EXPECT_EQ(6250, records[3].values.at(0));
    EXPECT_EQ(2 * kSecond + kSecond / 2, records[3].values.at(12));
    EXPECT_EQ(2250000000, records[3].values.at(18));
}

TEST_F(OSMetricEventProviderTest, NoEventWithoutControllerWhenDisabledOrWithoutValues) {
    OSMetricEventProvider provider(m_metrics.get());
    OSMetricEventProvider withoutMetrics(nullptr);
    m_metrics->setSubscriptions(subscriptions(16, {10}));

    m_road.agent().agent().setController(nullptr);
    provider.run(nullptr, &m_road.sender());
    m_road.agent().agent().setController(m_controller.get());
    withoutMetrics.run(nullptr, &m_road.sender());
    m_road.agent().configuration().getDebugFlags()->debugDisableProcessMetricsNative = true;
    provider.run(nullptr, &m_road.sender());
    m_road.agent().configuration().getDebugFlags()->debugDisableProcessMetricsNative = false;
    // Only counters this platform never produces.
    m_metrics->setSubscriptions(subscriptions(16, {2, 3, 9, 13}));
    provider.run(nullptr, &m_road.sender());
    // Two collections in the same instant: the second has no usage and so no event.
    m_metrics->setSubscriptions(subscriptions(8, {0}));
    provider.run(nullptr, &m_road.sender());
    provider.run(nullptr, &m_road.sender());
    m_metrics->setSubscriptions(subscriptions(16, {11}));
    provider.run(nullptr, &m_road.sender());

    ASSERT_TRUE(waitForOSRecords(2));
    const std::vector<OSMetricRecord> records = received();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(std::vector<int>{0}, records[0].counters);
    EXPECT_EQ(std::vector<int>{11}, records[1].counters);
    // The provider keeps its larger reported set from the earlier collection: N stays 16.
    EXPECT_EQ(16, records[0].bitCount);
    EXPECT_EQ(16, records[1].bitCount);
}

}  // namespace
