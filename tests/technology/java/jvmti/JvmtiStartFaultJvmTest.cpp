// The Java agent in a whole VM when its start meets a fault: the Collector down at the VM's start, option
// texts with faults at the start and by attach, an attach into a VM that runs the agent already
// (JvmtiWorkloadTestSupport.h).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JvmtiWorkloadTestSupport.h"

namespace {

using jvmtiworkload::contains;
using jvmtiworkload::kProcessTimeoutMs;
using jvmtiworkload::totalsOf;
using jvmtiworkload::WorkloadTotals;

class JvmtiStartFaultJvmTest : public jvmtiworkload::WorkloadProcessTest {};

// With the Collector down at the VM's start and no wait, the program starts at once and runs without the
// agent's Java side (its records find no agent classes: the workload counts them as unlinked, none is
// committed or dropped). Once the Collector listens, the agent registers in the background and connects its
// event channel; the program ends with its own status, and the final ping (nothing skipped) and
// the end of the event stream arrive.
TEST_F(JvmtiStartFaultJvmTest, TheCollectorDownAtStartIsUsedOnceItComesUp) {
    m_collector.collector().refuseConnections();
    auto process = start(options("wait=0"), {"--records", "2", "100", "--await", file("up"), "--exit", "4"});
    ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
    EXPECT_TRUE(contains(process->output(), "CONTINUING WITHOUT INSTRUMENTATION.")) << process->output();
    const WorkloadTotals before = totalsOf(process->output());
    EXPECT_EQ(200, before.unlinked);
    EXPECT_EQ(0, before.committed + before.dropped);

    m_collector.collector().acceptConnections();
    ASSERT_TRUE(m_collector.collector().waitFor(
        [&] {
            return !channelsOfType(testsupport::kEventChannelType).empty() &&
                   channelsOfType(testsupport::kEventChannelType)[0]->handshakeDone();
        },
        kProcessTimeoutMs))
        << process->output();
    EXPECT_EQ(1u, m_collector.registrations());
    release("up");
    finish(*process, 4);
    const jvmtiworkload::CollectorTally got = settledTally();
    EXPECT_GE(got.pings, 1);
    EXPECT_EQ(0, got.skippedReported);
    EXPECT_EQ(0, got.records);
}

// Option texts with faults, each before a working server option: the agent warns about each fault in its own
// words, goes on with the defaults, registers and sends every record; a secret's value never shows; the
// program ends with its status.
struct OptionCase {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;
};

class JvmtiBadOptionJvmTest : public jvmtiworkload::WorkloadProcessTest,
                              public ::testing::WithParamInterface<OptionCase> {};

TEST_P(JvmtiBadOptionJvmTest, TheAgentWarnsGoesOnAndTheProgramEndsWithItsStatus) {
    const OptionCase& c = GetParam();
    auto process = start(c.text + "," + options(), {"--records", "2", "500", "--exit", "9"});
    const std::string output = finish(*process, 9);
    for (const std::string& warning : c.warnings) {
        EXPECT_TRUE(contains(output, warning)) << warning << "\n" << output;
    }
    EXPECT_FALSE(contains(output, "hunter2")) << output;
    EXPECT_EQ(1u, m_collector.registrations());
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked);
    expectAccounted(totals, settledTally(), true);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JvmtiBadOptionJvmTest,
    ::testing::Values(
        OptionCase{"EmptyItemsAndKeys", ",,=,==", {"empty option - ignoring", "empty key for option '=' - ignoring",
                                                   "too many arguments for option '==' - using first only"}},
        OptionCase{"InvalidNumbers",
                   "buffers=0,sotimeout=-3",
                   {"invalid argument '0' for option 'buffers' - using default '100000'", "for option 'sotimeout'"}},
        OptionCase{"UnknownAndInvalidLevel",
                   "bogus=1,logstdout=nonsense",
                   {"unknown option: 'bogus' - ignoring", "invalid log level 'nonsense' in option 'logstdout'"}},
        OptionCase{"AVeryLongKey", std::string(4000, 'k') + "=1", {"unknown option: 'kkkkkkkk"}},
        OptionCase{"ASecret",
                   "password=hunter2,token",
                   {"unknown option: 'password' - ignoring", "Options string .............. password=***,token,",
                    "missing argument for option 'token' - ignoring"}}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// The agent attached to a running VM with an option text that has faults: jcmd answers 0, the agent warns
// and registers, and the workload's threads, started after the attach, get every record to the Collector. A
// second attach answers -1 and changes nothing; the program ends with its status.
TEST_F(JvmtiBadOptionJvmTest, AnAttachWithFaultsWorksAndASecondAttachIsRefused) {
    auto process = start("", {"--await", file("attached"), "--busy", "2", file("stop"), "--exit", "8"});
    ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
    EXPECT_TRUE(contains(attach(process->pid(), ",bogus=1," + options()), "return code: 0"));
    ASSERT_TRUE(m_collector.collector().waitFor(
        [&] {
            const auto events = channelsOfType(testsupport::kEventChannelType);
            return !events.empty() && events[0]->handshakeDone();
        },
        kProcessTimeoutMs))
        << process->output();
    EXPECT_TRUE(contains(process->output(), "unknown option: 'bogus' - ignoring")) << process->output();
    release("attached");
    ASSERT_TRUE(process->waitForOutput("workload: busy", kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(awaitRecordsSince(0)) << process->output();
    EXPECT_TRUE(contains(attach(process->pid(), options()), "return code: -1"));
    release("stop");
    const std::string output = finish(*process, 8);
    EXPECT_EQ(1u, m_collector.registrations());
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked);
    expectAccounted(totals, settledTally(), true);
}

}  // namespace
