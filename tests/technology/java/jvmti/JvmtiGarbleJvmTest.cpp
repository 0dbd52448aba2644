// The Java agent in a whole VM while the Collector sends garbage and hostile lengths on its channels
// (JvmtiWorkloadTestSupport.h).

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "JvmtiWorkloadTestSupport.h"
#include "support/ControlPeer.h"
#include "support/LoopbackServer.h"
#include "support/WireCodec.h"

namespace {

using jvmtiworkload::kProcessTimeoutMs;
using jvmtiworkload::totalsOf;
using jvmtiworkload::WorkloadTotals;

class JvmtiGarbleJvmTest : public jvmtiworkload::WorkloadProcessTest {};

// Serves the first channel of its type with bytes of its own (garbage, a frame with a hostile length) and
// then only reads until the agent leaves; every later channel of the type gets the behaviour it wraps.
class FirstChannelGarbled : public testsupport::ChannelBehaviour {
public:
    FirstChannelGarbled(std::string bytes, std::shared_ptr<testsupport::ChannelBehaviour> then)
        : m_bytes(std::move(bytes)), m_then(std::move(then)) {}
    bool finishHandshake(testsupport::CollectorChannel& channel,
                         const testsupport::HandshakeScript& script) override {
        return m_then->finishHandshake(channel, script);
    }
    void serve(testsupport::CollectorChannel& channel) override {
        if (m_first.exchange(false)) {
            channel.writeRaw(m_bytes);
            channel.readUntilClosed();
            return;
        }
        m_then->serve(channel);
    }

private:
    const std::string m_bytes;
    const std::shared_ptr<testsupport::ChannelBehaviour> m_then;
    std::atomic<bool> m_first{true};
};

// Garbage on the event channel, which the agent only writes: it never reads it, and every record arrives.
TEST_F(JvmtiGarbleJvmTest, GarbageOnTheEventChannelChangesNothing) {
    m_collector.collector().queueHandshakeFor(testsupport::kEventChannelType,
                                              testsupport::HandshakeScript::sendingAfterHandshake(
                                                  testsupport::LoopbackServer::garbageBytes(4096, 3), false));
    auto process = start(options(), {"--records", "4", "1000", "--exit", "3"});
    const std::string output = finish(*process, 3);
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked);
    const jvmtiworkload::CollectorTally got = settledTally();
    EXPECT_EQ(1u, got.eventChannels);
    expectAccounted(totals, got, true);
}

// The control channel's first command announces a payload of 2 GiB: the agent allocates nothing for it, drops
// the channel and connects a new one (after its 10 s retry pause), which takes the initial set-up; the
// workload's records all arrive meanwhile and the program ends with its status.
TEST_F(JvmtiGarbleJvmTest, AHostileLengthOnTheControlChannelDropsAndRebuildsIt) {
    m_collector.collector().setBehaviour(
        jvmtiworkload::kControlChannelType,
        std::make_shared<FirstChannelGarbled>(
            testsupport::controlFrameHeader(testsupport::kCommandProcessConfigProperties, 0, INT32_MAX),
            std::shared_ptr<testsupport::ChannelBehaviour>(&m_collector.control(),
                                                           [](testsupport::ChannelBehaviour*) {})));
    auto process = start(options(), {"--busy", "2", file("stop"), "--exit", "3"});
    ASSERT_TRUE(process->waitForOutput("workload: busy", kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(m_collector.collector().waitFor(
        [&] {
            for (const testsupport::JournalCommand& command : m_collector.commands()) {
                if (command.code == testsupport::kCommandInitialSetupCompleted && command.answer != -1) {
                    return true;
                }
            }
            return false;
        },
        kProcessTimeoutMs))
        << process->output();
    const auto control = channelsOfType(jvmtiworkload::kControlChannelType);
    ASSERT_EQ(2u, control.size());
    EXPECT_TRUE(control[0]->closed()) << "the agent dropped the garbled channel";
    release("stop");
    const std::string output = finish(*process, 3);
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked);
    expectAccounted(totals, settledTally(), false);
}

// The answer to the agent's request for its Java classes announces 2^31 - 1 classes: the agent refuses the
// count as a protocol error before it allocates anything, goes on without its Java side and without
// instrumentation (the workload's records find no agent classes and are neither committed nor dropped), and
// the program ends with its status.
TEST_F(JvmtiGarbleJvmTest, AHostileCountForTheAgentClassesLeavesTheProgramRunning) {
    m_collector.instrumentation().setAnswer(testsupport::kRequestAgentClasses,
                                            testsupport::WireWriter().int32(200).int32(INT32_MAX).bytes());
    auto process = start(options(), {"--records", "2", "100", "--exit", "3"});
    const std::string output = finish(*process, 3);
    EXPECT_TRUE(
        jvmtiworkload::contains(output, "Invalid number of agent classes received. Incompatible protocol?"))
        << output;
    EXPECT_TRUE(jvmtiworkload::contains(output, "Unable to load agent classes from server")) << output;
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(200, totals.unlinked);
    EXPECT_EQ(0, totals.committed + totals.dropped);
    EXPECT_EQ(0, settledTally(false).records);
}

// What the Collector answers, once, to requests the agent sends on its instrumentation channel after its
// registration: the ping of its monitor (every 3 s with ctimeout=1) and, with instrumentation on (the core
// built for tests), the offer of a class the workload defines.
struct LateAnswerCase {
    const char* name;
    bool instrumented;
    std::vector<std::pair<int32_t, std::string>> answers;
    // What the agent says about the answer.
    const char* said;
};

class JvmtiLateGarbleJvmTest : public jvmtiworkload::WorkloadProcessTest,
                               public ::testing::WithParamInterface<LateAnswerCase> {};

constexpr int32_t kRequestPing = 10;

// The agent reads the answer, drops the channel (nothing allocated for a hostile length), registers again on
// a new one and rebuilds its event channel; the records flow on it (and with instrumentation the classes
// defined from then on are offered on the new channel), the program ends with its status, and every committed
// record arrived or was counted as skipped.
TEST_P(JvmtiLateGarbleJvmTest, TheChannelIsDroppedAndRebuiltAndTheProgramRunsOn) {
    const LateAnswerCase& c = GetParam();
    testsupport::InstrumentationBehaviour& instrumentation = m_collector.instrumentation();
    instrumentation.setKeepRequests(false);
    const std::vector<std::string> steps = {"--busy", "2", file("stop"), "--exit", "3"};
    auto process = c.instrumented ? startInstrumented(options("ctimeout=1"), steps)
                                  : start(options("ctimeout=1"), steps);
    ASSERT_TRUE(process->waitForOutput("workload: busy", kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(awaitRecordsSince(0)) << process->output();
    const auto first = channelsOfType(testsupport::kInstrumentationChannelType);
    ASSERT_EQ(1u, first.size());
    for (const auto& answer : c.answers) {
        instrumentation.queueAnswer(answer.first, answer.second);
    }
    ASSERT_TRUE(first[0]->waitForClosed(kProcessTimeoutMs)) << "the agent dropped the channel\n"
                                                            << process->output();
    EXPECT_TRUE(process->waitForOutput(c.said, kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(
        m_collector.collector().waitFor([&] { return m_collector.registrations() >= 2; }, kProcessTimeoutMs))
        << process->output();
    const size_t before = m_collector.collector().channelCount();
    ASSERT_TRUE(awaitRecordsSince(before)) << process->output();
    if (c.instrumented) {
        const auto offered = [&] {
            return instrumentation.servedCount(testsupport::kRequestTransform) +
                   instrumentation.servedCount(testsupport::kRequestTransformTimed);
        };
        const uint64_t rebuilt = offered();
        ASSERT_TRUE(m_collector.collector().waitFor([&] { return offered() > rebuilt; }, kProcessTimeoutMs))
            << process->output();
    }
    release("stop");
    const std::string output = finish(*process, 3);
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked);
    expectAccounted(totals, settledTally(), false);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, JvmtiLateGarbleJvmTest,
    ::testing::Values(
        LateAnswerCase{"GarbageForAPing",
                       false,
                       {{kRequestPing, testsupport::LoopbackServer::garbageBytes(4, 5)}},
                       "Instrumentation channel disconnected: server did not reply to ping request"},
        LateAnswerCase{
            "AHostileClassLengthForAClassOffer",
            true,
            {{testsupport::kRequestTransform, testsupport::WireWriter().int32(200).int32(INT32_MAX).bytes()},
             {testsupport::kRequestTransformTimed,
              testsupport::WireWriter().int32(200).int64(0).int32(INT32_MAX).bytes()}},
            "Invalid class size received. Incompatible protocol?"}),
    [](const ::testing::TestParamInfo<LateAnswerCase>& info) { return std::string(info.param.name); });

}  // namespace
