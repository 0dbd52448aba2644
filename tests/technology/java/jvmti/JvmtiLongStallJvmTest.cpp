// The Java agent in a whole VM while the Collector stops reading each of its channels in turn for 30 s
// (JvmtiWorkloadTestSupport.h). A binary of its own: the row takes about two minutes of wall time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "JvmtiWorkloadTestSupport.h"
#include "support/WireCodec.h"

namespace {

using jvmtiworkload::kProcessTimeoutMs;
using jvmtiworkload::totalsOf;
using jvmtiworkload::WorkloadTotals;

constexpr int32_t kCommandCreateThreadDump = 13;
// How long the Collector stops reading a channel. The agent's network time-out (its `sotimeout`, 30 s by
// default), which bounds what any thread of the program may wait for the Collector, is set above it: a stall
// of exactly the time-out would race it, and the agent would register again after its retry pause or not.
constexpr auto kStall = std::chrono::seconds(30);
constexpr long long kSocketTimeoutMillis = 45000;
// A thread that waited out the time-out still has its exchange's own work to finish; a class definition also
// takes the VM's own time.
constexpr long long kTimeoutSlackMillis = 5000;
// No safepoint may last as long as a third of the stall: a VM held until the Collector reads again would show
// a safepoint of the stall's length. A dump's own pass over this small heap takes well under a second.
constexpr long long kSafepointBoundNanos = 10LL * 1000 * 1000 * 1000;

class JvmtiLongStallJvmTest : public jvmtiworkload::WorkloadProcessTest {
protected:
    size_t closedChannelsOfType(int32_t type) {
        size_t closed = 0;
        for (const auto& channel : channelsOfType(type)) {
            closed += channel->closed() ? 1 : 0;
        }
        return closed;
    }
    uint64_t offered() {
        testsupport::InstrumentationBehaviour& instrumentation = m_collector.instrumentation();
        return instrumentation.servedCount(testsupport::kRequestTransform) +
               instrumentation.servedCount(testsupport::kRequestTransformTimed);
    }
    // A thread dump and a full heap dump (a collection first, neither strings nor field values), asked for on
    // the control channel; true once both dump channels ended.
    bool dumpBoth() {
        const size_t threadDumps = closedChannelsOfType(testsupport::kThreadDumpChannelType);
        const size_t heapDumps = closedChannelsOfType(testsupport::kHeapDumpChannelType);
        m_collector.sendCommand(kCommandCreateThreadDump, 0, std::string(),
                                [](testsupport::CollectorChannel&) { return std::string(); });
        m_collector.sendCommand(testsupport::kCommandCreateExtendedMemoryDump, 1,
                                testsupport::WireWriter().int32(0).int32(0).bytes());
        return m_collector.collector().waitFor(
            [&] {
                return closedChannelsOfType(testsupport::kThreadDumpChannelType) > threadDumps &&
                       closedChannelsOfType(testsupport::kHeapDumpChannelType) > heapDumps;
            },
            kProcessTimeoutMs);
    }
    // The longest safepoint the VM logged (-Xlog:safepoint), in nanoseconds, its operation, and how many it
    // logged.
    static long long longestSafepoint(const std::string& log, std::string& operation, size_t& count) {
        std::ifstream in(log);
        const std::regex total("Safepoint \"([^\"]*)\".*Total: (\\d+) ns");
        long long longest = 0;
        count = 0;
        std::smatch match;
        for (std::string line; std::getline(in, line);) {
            if (std::regex_search(line, match, total)) {
                const long long nanos = std::stoll(match[2]);
                if (nanos > longest) {
                    longest = nanos;
                    operation = match[1];
                }
                ++count;
            }
        }
        return longest;
    }
};

// With instrumentation on (the core built for tests), one writer thread and the class-defining thread run
// while the Collector stops reading the control, the event and the instrumentation channel in turn, each for
// 30 s; the Collector asks for a thread dump and a full heap dump before and after the control channel's
// stall and while the instrumentation channel stalls, and the event channel's stall lasts until the pool ran
// dry. No record waited for the Collector as long as the agent's network time-out (a record is written or
// dropped at once), no class definition waited longer than that time-out, the dumps ended while the channel
// stalled, and no safepoint lasted beyond a dump's pass. After each stall the channel carries again what it
// carries (records, classes offered, both dumps again). Nothing is lost uncounted: the Collector closed no
// channel, so every record the writer committed reached it or is in the agent's skipped counts, with no
// allowance for bytes a close threw away.
TEST_F(JvmtiLongStallJvmTest, EachChannelStalledForThirtySecondsInTurnHoldsNoThreadAndLosesNothingUncounted) {
    const std::string safepoints = file("safepoints.log");
    // The workload runs until the row releases it, however long the stalls take on a loaded machine.
    m_jvmOptions = {"-Xlog:safepoint=info:file=" + safepoints, "-Dworkload.maxWaitSeconds=900"};
    m_collector.collector().setReceiveBuffer(16 * 1024);
    m_collector.instrumentation().setKeepRequests(false);
    auto process =
        startInstrumented(options("buffers=20000,sotimeout=" + std::to_string(kSocketTimeoutMillis / 1000)),
                          {"--busy", "1", file("stop"), "--exit", "7"});
    ASSERT_TRUE(process->waitForOutput("workload: busy", kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(awaitRecordsSince(0)) << process->output();
    ASSERT_TRUE(m_collector.collector().waitFor([&] { return offered() > 0; }, kProcessTimeoutMs))
        << process->output();

    // The instrumentation channel last: had its stall outlasted the agent's time-out, the agent would
    // register again and build its control channel anew after its retry pause, which a command sent meanwhile
    // misses.
    for (const int32_t type : {jvmtiworkload::kControlChannelType, testsupport::kEventChannelType,
                               testsupport::kInstrumentationChannelType}) {
        const std::string name = testsupport::HostAgentCollector::channelName(type);
        SCOPED_TRACE(name + " channel stalled");
        std::shared_ptr<testsupport::CollectorChannel> stalled;
        if (type == jvmtiworkload::kControlChannelType) {
            // The live control channel is the one that answered the last command (the set-up commands first).
            ASSERT_TRUE(dumpBoth()) << process->output();
            const size_t live = m_collector.commands().back().channel;
            for (const auto& channel : channelsOfType(type)) {
                stalled = channel->index() == live ? channel : stalled;
            }
        } else {
            for (const auto& channel : channelsOfType(type)) {
                stalled = channel->closed() ? stalled : channel;
            }
        }
        ASSERT_NE(nullptr, stalled) << "no live " << name << " channel";
        const size_t channelsBefore = m_collector.collector().channelCount();
        const auto start = std::chrono::steady_clock::now();
        stalled->stall();
        if (type == testsupport::kEventChannelType) {
            // The pool runs dry behind the stalled connection: the agent's sending thread waits in its write.
            ASSERT_TRUE(process->waitForOutput("workload: first drop", kProcessTimeoutMs))
                << process->output();
        }
        // The dumps asked for during the instrumentation channel's stall may define classes of the platform
        // on the agent's thread, which wait for the stalled channel like the program's: the stall ends at its
        // time whatever the dumps wait for, and they must end once it did.
        std::future<bool> dumped;
        if (type == testsupport::kInstrumentationChannelType) {
            dumped = std::async(std::launch::async, [this] { return dumpBoth(); });
        }
        std::this_thread::sleep_until(start + kStall);
        stalled->resume();
        if (dumped.valid()) {
            EXPECT_TRUE(dumped.get()) << process->output();
        }
        std::printf("[ stall      ] %s channel: %.1f s, %zu channels opened meanwhile\n", name.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    m_collector.collector().channelCount() - channelsBefore);
        // The channel carries again what it carries, and records reach the Collector again.
        const long long received = recordsSince(0);
        ASSERT_TRUE(
            m_collector.collector().waitFor([&] { return recordsSince(0) > received; }, kProcessTimeoutMs))
            << process->output();
        if (type == testsupport::kInstrumentationChannelType) {
            const uint64_t before = offered();
            ASSERT_TRUE(
                m_collector.collector().waitFor([&] { return offered() > before; }, kProcessTimeoutMs))
                << process->output();
        } else if (type == jvmtiworkload::kControlChannelType) {
            ASSERT_TRUE(dumpBoth()) << process->output();
        }
    }

    release("stop");
    const std::string output = finish(*process, 7);
    const WorkloadTotals totals = totalsOf(output);
    ASSERT_TRUE(totals.found) << output;
    EXPECT_EQ(0, totals.unlinked);
    EXPECT_GT(totals.classes, 0);
    EXPECT_LT(totals.slowestMillis, kSocketTimeoutMillis) << output;
    EXPECT_LE(totals.slowestClassMillis, kSocketTimeoutMillis + kTimeoutSlackMillis) << output;
    size_t count = 0;
    std::string operation;
    const long long longest = longestSafepoint(safepoints, operation, count);
    EXPECT_GT(count, 0u) << "no safepoint logged in " << safepoints;
    EXPECT_LT(longest, kSafepointBoundNanos);
    std::printf(
        "[ held       ] slowest record %lld ms, slowest class definition %lld ms, longest of %zu "
        "safepoints %.1f ms (%s)\n",
        totals.slowestMillis, totals.slowestClassMillis, count, static_cast<double>(longest) / 1e6,
        operation.c_str());

    const jvmtiworkload::CollectorTally got = settledTally();
    // The Collector closed no channel: nothing the agent wrote was thrown away unread, so no record may be
    // missing beyond the agent's skipped counts, not one. The skipped counts may exceed the records lost by
    // the agent's own events it skipped (metric events while the pool was dry).
    EXPECT_EQ(0u, got.closedByCollector);
    EXPECT_EQ(0u, got.discardedBytes);
    EXPECT_GE(got.skippedReported - totals.dropped, totals.committed - got.records)
        << "records lost uncounted";
    expectAccounted(totals, got, false);
    if (HasFailure()) {
        std::printf("the program's output:\n%s\n", output.c_str());
    }
}

}  // namespace
