#include "metrics/CpuConsumption.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/DebugFlags.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/TimeProvider.h"

namespace {

using util::CpuConsumption;
using Times = util::CpuConsumption::Times;

Times times(int64_t gcp, int64_t assist = 0, int64_t eligible = 0) {
    Times t;
    t.m_gcp = gcp;
    t.m_assist = assist;
    t.m_eligible = eligible;
    return t;
}

// Spends CPU time on the calling thread until its clock moved by at least the given nanoseconds (at most ten
// seconds of wall time, should the clock stand still).
void burnCpu(util::TimeProvider& provider, int64_t nanos) {
    const int64_t start = provider.getCurrentThreadCpuTime();
    ASSERT_GE(start, 0) << "no thread CPU time";
    const int64_t deadline = util::TimeProvider::getWallClockMicros() + 10000000;
    volatile uint64_t sink = 0;
    while (provider.getCurrentThreadCpuTime() - start < nanos) {
        ASSERT_LT(util::TimeProvider::getWallClockMicros(), deadline)
            << "the thread CPU time does not advance";
        for (int i = 0; i < 10000; ++i) {
            sink = sink + static_cast<uint64_t>(i);
        }
    }
}

class CpuConsumptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As an agent kind does at its start: the timer and the POSIX thread CPU clock.
        m_agent.agent().selectTimer(util::TimeProvider::kStandardTimer, -1);
        m_agent.agent().getTimeProvider()->setThreadCpuTimeSource(util::TimeProvider::kCpuTimePosix);
    }

    CpuConsumption& recorder() { return *m_agent.agent().getCpuConsumption(); }
    util::Log& log() { return *m_agent.agent().getLog(); }
    void enable(bool on) { m_agent.configuration().getDebugFlags()->debugLogInternalCPUMetricsNative = on; }

    // Runs body with the console taking everything and returns what it wrote.
    std::string capture(const std::function<void()>& body) {
        log().setConsoleLevel(util::Log::kFinest);
        testing::internal::CaptureStderr();
        body();
        std::string output = testing::internal::GetCapturedStderr();
        log().setConsoleLevel(util::Log::kNone);
        return output;
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::TestAgentWithConfiguration m_agent{m_dir};
};

TEST_F(CpuConsumptionTest, TimesWrapFieldByField) {
    Times a = times(INT64_MAX, 5, -3);
    a += times(1, 2, 3);
    EXPECT_EQ(INT64_MIN, a.m_gcp);
    EXPECT_EQ(7, a.m_assist);
    EXPECT_EQ(0, a.m_eligible);
    a -= times(1, 7, 1);
    EXPECT_EQ(INT64_MAX, a.m_gcp);
    EXPECT_EQ(0, a.m_assist);
    EXPECT_EQ(-1, a.m_eligible);
}

TEST_F(CpuConsumptionTest, FirstRegistrationWinsAndChangesAreReportedOnlyWhenEnabled) {
    const uint32_t self = util::PlatformInfo::getCurrentThreadId();
    util::String description;
    EXPECT_FALSE(recorder().getDescription(self, description));
    EXPECT_STREQ("-", description.c_str());
    recorder().registerCurrentThread(util::String(""));
    EXPECT_FALSE(recorder().getDescription(self, description));

    recorder().registerCurrentThread(util::String("controller"));
    std::string output = capture([&] { recorder().registerCurrentThread(util::String("eventSender")); });
    EXPECT_EQ("", output);
    enable(true);
    output = capture([&] {
        recorder().registerCurrentThread(util::String("eventSender"));
        recorder().registerCurrentThread(util::String("controller"));
    });
    char expected[128];
    std::snprintf(
        expected, sizeof expected,
        "CpuConsumption: Change description from 'controller' to 'eventSender' is ignored for thread "
        "[%08x]",
        self);
    EXPECT_NE(std::string::npos, output.find(expected)) << output;
    // Registering the same description again is no change.
    EXPECT_EQ(std::string::npos, output.find("to 'controller'")) << output;
    EXPECT_TRUE(recorder().getDescription(self, description));
    EXPECT_STREQ("controller", description.c_str());
}

TEST_F(CpuConsumptionTest, UpdatesCountOnlyWhileEnabled) {
    const uint32_t self = util::PlatformInfo::getCurrentThreadId();
    Times totals;
    recorder().updateCurrentThread();
    EXPECT_EQ(0, recorder().getThreadTotals(self, totals));
    enable(true);
    burnCpu(*m_agent.agent().getTimeProvider(), 2000000);
    recorder().updateCurrentThread();
    const int64_t recorded = recorder().getThreadTotals(self, totals);
    EXPECT_GE(recorded, 2000000);
    EXPECT_LE(recorded, m_agent.agent().getTimeProvider()->getCurrentThreadCpuTime());
    EXPECT_EQ(0, totals.m_assist);
}

// For every thread, agent time + non-agent time equals its CPU time at the end of its last interval.
TEST_F(CpuConsumptionTest, IntervalsSplitAgentAndOtherTime) {
    const uint32_t thread = 0x1234;
    struct Step {
        Times start;
        Times end;
        int64_t total;
    };
    const std::vector<Step> steps = {
        {times(10), times(15), 15}, {times(20), times(26), 26}, {times(40), times(41), 41}};
    for (const Step& step : steps) {
        recorder().accountInterval(thread, step.start, step.end);
        Times totals;
        EXPECT_EQ(step.total, recorder().getThreadTotals(thread, totals));
    }
    // Agent time is the sum of the intervals: 5 + 6 + 1.
    recorder().setThreadTimes(times(0));
    Times totals;
    recorder().getThreadTotals(thread, totals);
    EXPECT_EQ(41, totals.m_gcp);
}

TEST_F(CpuConsumptionTest, ScopeMeasuresOnlyWhenEnabledOrForced) {
    const uint32_t self = util::PlatformInfo::getCurrentThreadId();
    Times totals;
    { CpuConsumption::Scope scope(&recorder(), false); }
    EXPECT_EQ(0, recorder().getThreadTotals(self, totals));
    {
        CpuConsumption::Scope scope(&recorder(), true);
        burnCpu(*m_agent.agent().getTimeProvider(), 1000000);
    }
    const int64_t total = recorder().getThreadTotals(self, totals);
    EXPECT_GT(total, 0);
    EXPECT_LE(total, m_agent.agent().getTimeProvider()->getCurrentThreadCpuTime());
}

int64_t rusageNanos(const struct rusage& usage) {
    return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000 +
           (static_cast<int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

// times() rounds each of user and system time down to whole ticks of the accounting that getrusage reads.
TEST_F(CpuConsumptionTest, ProcessTimesLieBetweenResourceUsageReadings) {
    struct rusage before;
    ASSERT_EQ(0, getrusage(RUSAGE_SELF, &before));
    burnCpu(*m_agent.agent().getTimeProvider(), 30000000);
    Times process;
    const int64_t total = recorder().getProcessTimes(process);
    struct rusage after;
    ASSERT_EQ(0, getrusage(RUSAGE_SELF, &after));
    const int64_t tick = 1000000000 / sysconf(_SC_CLK_TCK);
    EXPECT_EQ(total, process.m_gcp);
    EXPECT_EQ(0, process.m_assist);
    EXPECT_EQ(0, process.m_eligible);
    EXPECT_GE(total, rusageNanos(before) - 2 * tick);
    EXPECT_LE(total, rusageNanos(after));
    EXPECT_GE(rusageNanos(after) - rusageNanos(before), 30000000);
}

// One row of the report: the thread's id and description, then the four columns in seconds.
struct ReportRow {
    double gcp = -1;
    double eligible = -1;
    double assist = -1;
    double total = -1;
};

// The row of thread in the block that ends with the total row of label; false when there is none.
bool findRow(const std::string& report, const char* label, uint32_t thread, ReportRow& row) {
    const size_t blockEnd = report.find(std::string("Total thread time  ") + label);
    if (blockEnd == std::string::npos) {
        return false;
    }
    // The blocks follow each other; this block starts after the previous total row (or the heading).
    const size_t previousTotal = report.rfind("Total thread time", blockEnd == 0 ? 0 : blockEnd - 1);
    const size_t blockStart = previousTotal == std::string::npos ? 0 : previousTotal;
    char id[16];
    std::snprintf(id, sizeof id, "[%08x]", thread);
    const size_t at = report.find(id, blockStart);
    if (at == std::string::npos || at > blockEnd) {
        return false;
    }
    const size_t columns = report.find_first_of("0123456789-", at + 10 + 29);
    return std::sscanf(report.c_str() + columns, "%lf%lf%lf%lf", &row.gcp, &row.eligible, &row.assist,
                       &row.total) == 4;
}

int64_t threadClockNanos() {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

TEST_F(CpuConsumptionTest, ABurningThreadsRowMatchesItsOwnClock) {
    enable(true);
    uint32_t burner = 0;
    int64_t clockBefore = 0;
    int64_t clockAfter = 0;
    std::thread worker([&] {
        burner = util::PlatformInfo::getCurrentThreadId();
        recorder().registerCurrentThread(util::String("burner"));
        burnCpu(*m_agent.agent().getTimeProvider(), 20000000);
        // The update reads the thread's clock somewhere between these two readings.
        clockBefore = threadClockNanos();
        recorder().updateCurrentThread();
        clockAfter = threadClockNanos();
    });
    worker.join();
    const std::string output = capture([&] { recorder().logReport(); });
    EXPECT_NE(std::string::npos, output.find("] burner ")) << output;
    ReportRow row;
    ASSERT_TRUE(findRow(output, "(vantorell)", burner, row)) << output;
    // The report prints microseconds.
    EXPECT_LE(clockBefore / 1e9 - 1e-6, row.gcp) << output;
    EXPECT_GE(clockAfter / 1e9 + 1e-6, row.gcp) << output;
    EXPECT_EQ(0.0, row.eligible);
    EXPECT_EQ(0.0, row.assist);
    EXPECT_DOUBLE_EQ(row.gcp, row.total);
}

// A thread that alternates agent work (measured by scopes) and other work: its agent time is the sum of the
// scopes by its own clock, and agent plus non-agent time is its CPU time at the end of the last scope.
TEST_F(CpuConsumptionTest, AgentAndOtherTimeAddUpToTheThreadsTime) {
    enable(true);
    uint32_t worker = 0;
    // The thread's clock around each scope and inside it: the scope's own readings lie between the two, however
    // long the scope's own steps take on a slow or emulated machine.
    int64_t inScopes = 0;
    int64_t inBodies = 0;
    int64_t atLastBodyEnd = 0;
    int64_t atLastEnd = 0;
    std::thread thread([&] {
        worker = util::PlatformInfo::getCurrentThreadId();
        recorder().registerCurrentThread(util::String("worker"));
        util::TimeProvider& provider = *m_agent.agent().getTimeProvider();
        for (int pass = 0; pass < 3; ++pass) {
            burnCpu(provider, 3000000);
            const int64_t start = threadClockNanos();
            {
                CpuConsumption::Scope scope(&recorder(), false);
                const int64_t bodyStart = threadClockNanos();
                burnCpu(provider, 2000000);
                atLastBodyEnd = threadClockNanos();
                inBodies += atLastBodyEnd - bodyStart;
            }
            atLastEnd = threadClockNanos();
            inScopes += atLastEnd - start;
        }
        burnCpu(provider, 3000000);
    });
    thread.join();
    Times totals;
    const int64_t total = recorder().getThreadTotals(worker, totals);
    EXPECT_LE(total, atLastEnd);
    EXPECT_GE(total, atLastBodyEnd);

    const std::string output = capture([&] { recorder().logReport(); });
    ReportRow agentRow;
    ReportRow otherRow;
    ASSERT_TRUE(findRow(output, "(vantorell)", worker, agentRow)) << output;
    ASSERT_TRUE(findRow(output, "(non-vantorell)", worker, otherRow)) << output;
    EXPECT_LE(inBodies / 1e9 - 1e-6, agentRow.gcp) << output;
    EXPECT_GE(inScopes / 1e9 + 1e-6, agentRow.gcp) << output;
    EXPECT_GE(agentRow.gcp, 0.006 - 1e-6) << output;
    EXPECT_GE(otherRow.gcp, 0.006 - 1e-6) << output;
    EXPECT_NEAR(total / 1e9, agentRow.gcp + otherRow.gcp, 2e-6) << output;
}

TEST_F(CpuConsumptionTest, ReportListsThreadsAndTheProcess) {
    EXPECT_EQ("", capture([&] { recorder().logReport(); }));
    enable(true);
    std::thread worker([&] {
        recorder().registerCurrentThread(util::String("nativeTimer"));
        burnCpu(*m_agent.agent().getTimeProvider(), 1000000);
        recorder().updateCurrentThread();
    });
    worker.join();
    std::string output = capture([&] { recorder().logReport(); });
    EXPECT_NE(std::string::npos, output.find("debug")) << output;
    EXPECT_NE(std::string::npos,
              output.find("\nVantorell thread timing metrics (seconds)\n(Agent startup time: "))
        << output;
    EXPECT_NE(std::string::npos, output.find("    ThreadID   Description" + std::string(30, ' ') + "GCP"))
        << output;
    EXPECT_NE(std::string::npos, output.find("] nativeTimer ")) << output;
    // The reporting thread has no description.
    EXPECT_NE(std::string::npos, output.find("] -    ")) << output;
    EXPECT_NE(std::string::npos, output.find("      Total thread time  (vantorell)")) << output;
    EXPECT_EQ(std::string::npos, output.find("(non-vantorell)")) << output;
    EXPECT_NE(std::string::npos, output.find("        Total process time ")) << output;

    recorder().accountInterval(0x77, times(1000000000), times(1500000000));
    output = capture([&] { recorder().logReport(); });
    EXPECT_NE(std::string::npos, output.find("[00000077] -" + std::string(40, ' ') + "0.500000")) << output;
    EXPECT_NE(std::string::npos, output.find("[00000077] -" + std::string(40, ' ') + "1.000000")) << output;
    EXPECT_NE(std::string::npos, output.find("      Total thread time  (non-vantorell)")) << output;
}

}  // namespace
