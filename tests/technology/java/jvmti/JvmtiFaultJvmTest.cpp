// The Java agent in a whole VM against a Collector that works and one that restarts while the workload runs
// (JvmtiWorkloadTestSupport.h).

#include <gtest/gtest.h>

#include <string>

#include "JvmtiWorkloadTestSupport.h"

namespace {

using jvmtiworkload::kProcessTimeoutMs;
using jvmtiworkload::totalsOf;
using jvmtiworkload::WorkloadTotals;

class JvmtiFaultJvmTest : public jvmtiworkload::WorkloadProcessTest {};

// Against a Collector that works: every record the threads committed arrives, only the records the pool
// could not take are counted as skipped, the final ping and the end of the stream arrive, and the VM ends
// with the program's System.exit status.
TEST_F(JvmtiFaultJvmTest, EveryRecordArrivesOrIsCountedAndTheProgramExitsWithItsStatus) {
    auto process = start(options(), {"--records", "4", "2000", "--exit", "3"});
    const std::string output = finish(*process, 3);
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked) << output;
    EXPECT_EQ(8000, totals.committed + totals.dropped);
    const jvmtiworkload::CollectorTally got = settledTally();
    expectAccounted(totals, got, true);
}

// The Collector restarts (every channel closed, listening again) while the threads write and classes load:
// the agent registers again and rebuilds its event channel, records flow on the new one, the program finishes
// with its status, and every committed record that did not arrive was counted as skipped.
TEST_F(JvmtiFaultJvmTest, TheCollectorRestartedWhileClassesLoadLosesNothingUncounted) {
    auto process = start(options(), {"--busy", "4", file("stop"), "--exit", "5"});
    ASSERT_TRUE(process->waitForOutput("workload: busy", kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(awaitRecordsSince(0)) << process->output();
    const size_t before = m_collector.collector().channelCount();
    m_collector.collector().restart();
    ASSERT_TRUE(awaitRecordsSince(before)) << process->output();
    EXPECT_GE(m_collector.registrations(), 2u);
    release("stop");
    const std::string output = finish(*process, 5);
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked);
    EXPECT_GT(totals.classes, 0);
    const jvmtiworkload::CollectorTally got = settledTally();
    expectAccounted(totals, got, false);
}

// The same with instrumentation on (the core built for tests): the workload's class definitions go through
// the class-load hook, which offers each class to the Collector. Across the restart no class definition waits
// for the Collector beyond the agent's time-outs (the loading thread goes on), and once the agent registered
// again and rebuilt its event channel the classes defined from then on are offered on the new instrumentation
// channel, and the records are accounted for as without instrumentation.
TEST_F(JvmtiFaultJvmTest, TheClassRoadGoesOnAcrossARestartOfTheCollector) {
    testsupport::InstrumentationBehaviour& instrumentation = m_collector.instrumentation();
    const auto offered = [&] {
        return instrumentation.servedCount(testsupport::kRequestTransform) +
               instrumentation.servedCount(testsupport::kRequestTransformTimed);
    };
    instrumentation.setKeepRequests(false);
    auto process = startInstrumented(options(), {"--busy", "2", file("stop"), "--exit", "5"});
    ASSERT_TRUE(process->waitForOutput("workload: busy", kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(m_collector.collector().waitFor([&] { return offered() > 0; }, kProcessTimeoutMs))
        << process->output();
    const size_t before = m_collector.collector().channelCount();
    m_collector.collector().restart();
    ASSERT_TRUE(m_collector.collector().waitFor([&] { return m_collector.registrations() >= 2; }, kProcessTimeoutMs))
        << process->output();
    ASSERT_TRUE(awaitRecordsSince(before)) << process->output();
    const uint64_t afterRestart = offered();
    ASSERT_TRUE(m_collector.collector().waitFor([&] { return offered() > afterRestart; }, kProcessTimeoutMs))
        << process->output();
    release("stop");
    const std::string output = finish(*process, 5);
    const WorkloadTotals totals = totalsOf(output);
    EXPECT_EQ(0, totals.unlinked);
    EXPECT_GT(totals.classes, 0);
    expectAccounted(totals, settledTally(), false);
}

}  // namespace
