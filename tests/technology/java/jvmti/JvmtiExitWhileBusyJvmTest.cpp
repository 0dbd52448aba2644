// The Java agent in a whole VM whose program ends while the agent is busy on one of its channels
// (JvmtiWorkloadTestSupport.h).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "JvmtiWorkloadTestSupport.h"

namespace {

using jvmtiworkload::kProcessTimeoutMs;
using jvmtiworkload::totalsOf;
using jvmtiworkload::WorkloadTotals;

// The agent's socket time-out in these runs (seconds): a read or write that waited for it would hold the
// exit far beyond the bound.
constexpr int kSocketTimeoutSeconds = 120;
// Bound on the exit from the program's last step: the agent's own shut-down waits (10 s for a stalled
// event channel) with room for a loaded machine, and half the socket time-out.
constexpr int kExitBoundMs = 60000;
constexpr int kExitStatus = 7;
constexpr int32_t kRequestPing = 10;

enum class Busy {
    kHeapDumpStalled,     // the control channel's thread streams a heap dump the Collector stopped reading
    kThreadDumpWaiting,   // the control channel's thread waits for the last handshake answer of its dump
                          // channel
    kPingUnanswered,      // the instrumentation channel waits for the answer to its ping
    kEventChannelStalled  // the event channel is full: the Collector stopped reading it
};

struct ExitCase {
    const char* name;
    Busy busy;
    bool systemExit;  // System.exit, or the end of main
};

class JvmtiExitWhileBusyJvmTest : public jvmtiworkload::WorkloadProcessTest,
                                  public ::testing::WithParamInterface<ExitCase> {};

// The program ends (System.exit or the end of main) while the agent waits for the Collector on one channel:
// the VM ends within the bound with the program's status, no thread of the agent holds it (the end of main
// waits for every non-daemon thread), no JNI warning, no fatal error. With the event channel readable every
// committed record arrived or was counted; with the event channel stalled at the end the Collector received
// no record twice and none the threads did not commit.
TEST_P(JvmtiExitWhileBusyJvmTest, TheExitCompletesWithinTheBound) {
    const ExitCase c = GetParam();
    if (c.busy == Busy::kHeapDumpStalled) {
        m_collector.collector().setBehaviour(testsupport::kHeapDumpChannelType,
                                             std::make_shared<jvmtiworkload::StallAfterFirstBytes>());
    } else if (c.busy == Busy::kThreadDumpWaiting) {
        m_collector.collector().setHandshakeFor(
            testsupport::kThreadDumpChannelType,
            testsupport::HandshakeScript::failing(testsupport::HandshakeStep::kFinalAnswer,
                                                  testsupport::CollectorFault::kStall));
    } else if (c.busy == Busy::kEventChannelStalled) {
        // What the agent writes fills the stalled connection and a small pool soon.
        m_collector.collector().setReceiveBuffer(16 * 1024);
    }
    std::vector<std::string> steps = {"--keep", "100000", "--busy", "2", file("stop")};
    if (c.systemExit) {
        steps.insert(steps.end(), {"--exit", std::to_string(kExitStatus)});
    }
    // ctimeout=1: the agent's monitor pings its instrumentation channel every 3 s.
    auto process =
        start(options("ctimeout=1,buffers=10000,sotimeout=" + std::to_string(kSocketTimeoutSeconds)), steps);
    ASSERT_TRUE(process->waitForOutput("workload: busy", kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(awaitRecordsSince(0)) << process->output();

    std::shared_ptr<testsupport::CollectorChannel> stalled;
    switch (c.busy) {
        case Busy::kHeapDumpStalled: {
            m_collector.collector().setReceiveBuffer(16 * 1024);
            requestHeapDump();
            stalled = m_collector.collector().waitForChannelOfType(testsupport::kHeapDumpChannelType, 0,
                                                                   kProcessTimeoutMs);
            ASSERT_NE(nullptr, stalled) << process->output();
            ASSERT_TRUE(
                m_collector.collector().waitFor([&] { return stalled->stalled(); }, kProcessTimeoutMs));
            break;
        }
        case Busy::kThreadDumpWaiting: {
            requestThreadDump();
            stalled = m_collector.collector().waitForChannelOfType(testsupport::kThreadDumpChannelType, 0,
                                                                   kProcessTimeoutMs);
            ASSERT_NE(nullptr, stalled) << process->output();
            ASSERT_TRUE(m_collector.collector().waitFor(
                [&] { return stalled->handshake().partsReceived >= 4; }, kProcessTimeoutMs));
            break;
        }
        case Busy::kPingUnanswered: {
            testsupport::InstrumentationBehaviour& instrumentation = m_collector.instrumentation();
            instrumentation.setSilent(kRequestPing, true);
            const uint64_t pings = instrumentation.servedCount(kRequestPing);
            ASSERT_TRUE(m_collector.collector().waitFor(
                [&] { return instrumentation.servedCount(kRequestPing) > pings; }, kProcessTimeoutMs))
                << process->output();
            break;
        }
        case Busy::kEventChannelStalled: {
            stalled = channelsOfType(testsupport::kEventChannelType).back();
            stalled->stall();
            ASSERT_TRUE(process->waitForOutput("workload: first drop", kProcessTimeoutMs))
                << process->output();
            break;
        }
    }

    release("stop");
    const auto stop = std::chrono::steady_clock::now();
    const std::string output = finish(*process, c.systemExit ? kExitStatus : 0, kExitBoundMs);
    std::printf("[ seconds    ] from the stop to the exit %.1f\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count());
    EXPECT_TRUE(jvmtiworkload::contains(output, c.systemExit ? "workload: exit" : "workload: done"))
        << output;
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked);
    if (c.busy == Busy::kEventChannelStalled) {
        stalled->resume();
        const jvmtiworkload::CollectorTally got = settledTally(false);
        EXPECT_EQ(0, got.duplicates);
        EXPECT_EQ(0, got.malformed);
        EXPECT_LE(got.records, totals.committed);
    } else {
        expectAccounted(totals, settledTally(), true);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, JvmtiExitWhileBusyJvmTest,
    ::testing::Values(ExitCase{"HeapDumpStalledAtSystemExit", Busy::kHeapDumpStalled, true},
                      ExitCase{"HeapDumpStalledAtTheEndOfMain", Busy::kHeapDumpStalled, false},
                      ExitCase{"ThreadDumpWaitingAtTheEndOfMain", Busy::kThreadDumpWaiting, false},
                      ExitCase{"PingUnansweredAtSystemExit", Busy::kPingUnanswered, true},
                      ExitCase{"PingUnansweredAtTheEndOfMain", Busy::kPingUnanswered, false},
                      ExitCase{"EventChannelStalledAtTheEndOfMain", Busy::kEventChannelStalled, false}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
