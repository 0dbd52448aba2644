// The Java agent in a whole VM when its start meets a fault: the Collector down at the VM's start, a bad
// option text, an attach into a VM that runs the agent already (JvmtiWorkloadTestSupport.h).

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
