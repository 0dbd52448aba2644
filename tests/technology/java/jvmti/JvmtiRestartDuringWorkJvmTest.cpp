// The Java agent in a whole VM while the Collector restarts during work it asked of the agent: a thread dump,
// a heap dump, sampling (JvmtiWorkloadTestSupport.h).

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "JvmtiWorkloadTestSupport.h"

namespace {

using jvmtiworkload::kProcessTimeoutMs;
using jvmtiworkload::totalsOf;
using jvmtiworkload::WorkloadTotals;

constexpr long long kSendTimeoutMillis = 30000;
// Records the workload's threads commit while a dump waits for the Collector: they are not held by it.
constexpr long long kRecordsWhileHeld = 200;

enum class Work { kThreadDump, kHeapDump, kSampling };

// midStream: the dump's channel stalls after its first bytes; otherwise before the last answer of its
// handshake (the agent waits for its dump channel). givenUp: what the agent says as the restart ends the
// dump.
struct RestartCase {
    const char* name;
    Work work;
    bool midStream;
    const char* givenUp;
};

class JvmtiRestartDuringWorkJvmTest : public jvmtiworkload::WorkloadProcessTest,
                                      public ::testing::WithParamInterface<RestartCase> {};

// The Collector asks for a dump or for sampling while the threads write and classes load, and restarts (every
// channel closed, listening again) while the dump waits for it or while the samples flow. While the dump
// waits the application threads go on writing (no thread is held beyond the dump's own pass). The dump is
// given up with its connection (or had completed); the agent registers again and rebuilds its event channel,
// records flow on the new one, the program ends with its status, and every committed record that did not
// arrive was counted as skipped or went with a connection the Collector closed.
TEST_P(JvmtiRestartDuringWorkJvmTest, TheAgentRegistersAgainAndTheProgramEndsWithItsStatus) {
    const RestartCase c = GetParam();
    const int32_t dumpType =
        c.work == Work::kThreadDump ? testsupport::kThreadDumpChannelType : testsupport::kHeapDumpChannelType;
    if (c.work != Work::kSampling) {
        if (c.midStream) {
            m_collector.collector().setBehaviour(dumpType,
                                                 std::make_shared<jvmtiworkload::StallAfterFirstBytes>());
        } else {
            m_collector.collector().setHandshakeFor(
                dumpType, testsupport::HandshakeScript::failing(testsupport::HandshakeStep::kFinalAnswer,
                                                                testsupport::CollectorFault::kStall));
        }
    }
    // ctimeout=1: the agent's monitor looks at its instrumentation channel every second.
    // The kept objects make the heap dump a few megabytes: far more than the stalled connection takes.
    auto process =
        start(options("ctimeout=1"), {"--keep", "100000", "--busy", "2", file("stop"), "--exit", "5"});
    ASSERT_TRUE(process->waitForOutput("workload: busy", kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(awaitRecordsSince(0)) << process->output();

    if (c.work == Work::kSampling) {
        startAmbientSampling(10000);
        ASSERT_TRUE(m_collector.collector().waitFor(
            [&] { return eventsSince(0, jvmtiworkload::kAmbientSamplingEvent) > 0; }, kProcessTimeoutMs))
            << process->output();
    } else {
        if (c.midStream) {
            // Connections accepted from now on (the dump's) take little: the dump fills it and the agent's
            // socket.
            m_collector.collector().setReceiveBuffer(16 * 1024);
        }
        if (c.work == Work::kThreadDump) {
            requestThreadDump();
        } else {
            requestHeapDump();
        }
        const auto dump = m_collector.collector().waitForChannelOfType(dumpType, 0, kProcessTimeoutMs);
        ASSERT_NE(nullptr, dump) << process->output();
        ASSERT_TRUE(m_collector.collector().waitFor(
            [&] { return c.midStream ? dump->stalled() : dump->handshake().partsReceived >= 4; },
            kProcessTimeoutMs))
            << process->output();
        const long long held = recordsSince(0);
        ASSERT_TRUE(m_collector.collector().waitFor(
            [&] { return recordsSince(0) >= held + kRecordsWhileHeld; }, kProcessTimeoutMs))
            << "the application threads stand still while the dump waits\n"
            << process->output();
    }
    const size_t before = m_collector.collector().channelCount();
    m_collector.collector().restart();
    if (c.work != Work::kSampling) {
        EXPECT_TRUE(process->waitForOutput(c.givenUp, kProcessTimeoutMs)) << process->output();
    }
    ASSERT_TRUE(
        m_collector.collector().waitFor([&] { return m_collector.registrations() >= 2; }, kProcessTimeoutMs))
        << process->output();
    ASSERT_TRUE(awaitRecordsSince(before)) << process->output();
    if (c.work == Work::kSampling) {
        // The samples go on over the new event channel.
        EXPECT_TRUE(m_collector.collector().waitFor(
            [&] { return eventsSince(before, jvmtiworkload::kAmbientSamplingEvent) > 0; }, kProcessTimeoutMs))
            << process->output();
    } else {
        EXPECT_FALSE(jvmtiworkload::contains(process->output(), "END_EVENT: Heap dump ended successfully"));
    }
    release("stop");
    const std::string output = finish(*process, 5);
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked);
    EXPECT_GT(totals.classes, 0);
    EXPECT_LT(totals.slowestMillis, kSendTimeoutMillis);
    // The end of the stream is not asked for: on a loaded machine the shut-down's bounded flush may end
    // before it is out (seen once in ten runs beside two busy loops), and the accounting holds without it.
    expectAccounted(totals, settledTally(false), false);
    if (HasFailure()) {
        std::printf("%s\n", output.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Work, JvmtiRestartDuringWorkJvmTest,
    ::testing::Values(
        RestartCase{"ThreadDumpWaitingForItsChannel", Work::kThreadDump, false,
                    "createThreadDump() ... Exception while connecting to Server/Collector 127.0.0.1, "
                    "info:<receiveExact()"},
        RestartCase{"HeapDumpWaitingForItsChannel", Work::kHeapDump, false,
                    "JvmtiExtendedHeap::HeapDump(): Could not connect to the server"},
        RestartCase{"HeapDumpStalledMidStream", Work::kHeapDump, true,
                    "JvmtiExtendedHeap::HeapDump(): Sending the dump to the server failed"},
        RestartCase{"AmbientSampling", Work::kSampling, false, ""}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

}  // namespace
