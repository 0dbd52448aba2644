// The Java agent in a whole VM while the Collector stops reading one of its channels
// (JvmtiWorkloadTestSupport.h).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "JvmtiWorkloadTestSupport.h"

namespace {

using jvmtiworkload::kProcessTimeoutMs;
using jvmtiworkload::totalsOf;
using jvmtiworkload::WorkloadTotals;

// The Collector stops reading one channel while the threads write and classes load. No application thread
// waits for the Collector beyond the agent's send time-out (30 s; in fact every record is written or dropped
// at once). With the channel read again before the end, every record the threads committed reaches the
// Collector or is counted as skipped; with the channel still stalled at the end, the VM exits all the same with
// the program's status (the agent's shut-down gives up on a stalled event channel after its 10 s flush), and
// the skipped counts, which only the event channel carries, cannot reach the Collector: it received no record
// twice and none the threads did not commit.
struct StallCase {
    int32_t channel;
    bool resumeBeforeExit;
};

class JvmtiStallJvmTest : public jvmtiworkload::WorkloadProcessTest,
                          public ::testing::WithParamInterface<StallCase> {};

constexpr long long kSendTimeoutMillis = 30000;

TEST_P(JvmtiStallJvmTest, AStalledChannelHoldsNoApplicationThreadAndTheProgramEnds) {
    const StallCase c = GetParam();
    m_collector.collector().setReceiveBuffer(16 * 1024);
    // A small pool and receive buffer: what the agent writes fills the stalled connection and the pool soon.
    auto process = start(options("buffers=10000"), {"--busy", "4", file("stop"), "--exit", "6"});
    ASSERT_TRUE(process->waitForOutput("workload: busy", kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(awaitRecordsSince(0)) << process->output();
    ASSERT_FALSE(channelsOfType(c.channel).empty());
    const std::shared_ptr<testsupport::CollectorChannel> stalled = channelsOfType(c.channel).back();
    stalled->stall();
    if (c.channel == testsupport::kEventChannelType) {
        // The pool runs dry behind the stalled connection.
        ASSERT_TRUE(process->waitForOutput("workload: first drop", kProcessTimeoutMs)) << process->output();
    }
    if (c.resumeBeforeExit) {
        stalled->resume();
    }
    release("stop");
    const auto stop = std::chrono::steady_clock::now();
    const std::string output = finish(*process, 6);
    std::printf("[ seconds    ] from the stop to the exit %.1f\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count());
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked);
    EXPECT_LT(totals.slowestMillis, kSendTimeoutMillis);
    if (!c.resumeBeforeExit) {
        stalled->resume();
    }
    const jvmtiworkload::CollectorTally got = settledTally(c.resumeBeforeExit || c.channel != testsupport::kEventChannelType);
    if (c.resumeBeforeExit || c.channel != testsupport::kEventChannelType) {
        expectAccounted(totals, got, false);
    } else {
        EXPECT_EQ(0, got.duplicates);
        EXPECT_EQ(0, got.malformed);
        EXPECT_LE(got.records, totals.committed);
    }
}

INSTANTIATE_TEST_SUITE_P(EachChannel, JvmtiStallJvmTest,
                         ::testing::Values(StallCase{testsupport::kEventChannelType, true},
                                           StallCase{testsupport::kEventChannelType, false},
                                           StallCase{testsupport::kInstrumentationChannelType, false},
                                           StallCase{jvmtiworkload::kControlChannelType, false}),
                         [](const ::testing::TestParamInfo<StallCase>& info) {
                             return testsupport::HostAgentCollector::channelName(info.param.channel) +
                                    (info.param.resumeBeforeExit ? "ReadAgainBeforeTheEnd" : "StalledAtTheEnd");
                         });

}  // namespace
