// Thread dumps and per-thread records of the Java agent in a whole VM of their own ("java -Xcheck:jni
// -agentpath:<core>", ../JvmtiWorkloadTestSupport.h): the dump's JNI local references stay within what it
// reserved (the VM's check prints a warning otherwise, which fails the row), and the agent holds no thread
// object after the thread ended, whichever of the thread events the Collector allows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "../JvmtiWorkloadTestSupport.h"
#include "agent/thread/ThreadDumpClient.h"
#include "support/DumpStreams.h"

namespace {

using agent::thread::ThreadDumpClient;
using jvmtiworkload::kProcessTimeoutMs;

constexpr int kThreadStartEvent = 52;
constexpr int kThreadEndEvent = 53;
constexpr int32_t kEventSetKind = 3;

class JvmtiThreadRecordsProcessJvmTest : public jvmtiworkload::WorkloadProcessTest {
protected:
    // Asks for a thread dump and waits for its channel to end; what the Collector read from it.
    testsupport::DumpStream threadDump(size_t index) {
        requestThreadDump();
        const auto channel = m_collector.collector().waitForChannelOfType(testsupport::kThreadDumpChannelType,
                                                                          index, kProcessTimeoutMs);
        EXPECT_NE(nullptr, channel);
        if (channel == nullptr) {
            return testsupport::DumpStream();
        }
        EXPECT_TRUE(channel->waitForClosed(kProcessTimeoutMs));
        return testsupport::readThreadDump(*channel);
    }
};

// 32 threads wait on one monitor: its usage hands the dump a reference per waiter, and so do the lists of
// threads and stacks. Each call that makes references has room for them before it runs, so the VM's JNI check
// has nothing to say, dump after dump.
TEST_F(JvmtiThreadRecordsProcessJvmTest, ThirtyTwoThreadsWaitingOnOneMonitorStayWithinTheReservedReferences) {
    auto process = start(options(), {"--crowd", "32", "--await", file("stop")});
    ASSERT_TRUE(process->waitForOutput("workload: crowd", kProcessTimeoutMs)) << process->output();
    for (size_t i = 0; i < 4; ++i) {
        const testsupport::DumpStream stream = threadDump(i);
        EXPECT_EQ("", stream.error);
        EXPECT_EQ(1u, stream.count(ThreadDumpClient::kRecordDumpEnd)) << "dump " << i;
        size_t crowded = 0;
        for (const std::string& line : stream.lines()) {
            crowded +=
                line.rfind("monitor ", 0) == 0 && std::count(line.begin(), line.end(), ',') >= 31 ? 1 : 0;
        }
        EXPECT_GE(crowded, 1u) << "the monitor with its 32 waiters";
    }
    release("stop");
    finish(*process, 0);
}

// Which thread events the Collector allows; the agent enables ThreadStart and ThreadEnd together or neither.
struct EventCase {
    const char* name;
    std::vector<int> refused;
    bool enabled;
};

class JvmtiThreadEventsProcessJvmTest : public JvmtiThreadRecordsProcessJvmTest,
                                        public ::testing::WithParamInterface<EventCase> {};

// 40 threads are met by a thread dump and end. Nothing of the agent (a record kept by the thread events, or
// one the dump made) holds their Thread objects afterwards, and the active event set has both thread events
// or neither.
TEST_P(JvmtiThreadEventsProcessJvmTest, NoThreadObjectOutlivesItsThread) {
    const EventCase& c = GetParam();
    m_collector.instrumentation().setRefusedBits(kEventSetKind, c.refused);
    auto process = start(options(), {"--parked", "40", file("go"), "--await", file("go"), "--alive"});
    ASSERT_TRUE(process->waitForOutput("workload: parked", kProcessTimeoutMs)) << process->output();
    const testsupport::DumpStream stream = threadDump(0);
    EXPECT_EQ(1u, stream.count(ThreadDumpClient::kRecordDumpEnd));
    EXPECT_GE(stream.count(ThreadDumpClient::kRecordThreadInfo), 40u);
    release("go");
    const std::string output = finish(*process, 0);
    std::smatch match;
    // The workload collects until the Thread objects are gone (20 s at most): one collection may not find
    // them unreachable yet, more so on a loaded machine.
    ASSERT_TRUE(std::regex_search(output, match, std::regex("workload: alive=(\\d+)[^\\n]*"))) << output;
    std::printf("%s\n", match[0].str().c_str());
    EXPECT_EQ(0, std::atoi(match[1].str().c_str())) << "Thread objects still held";

    bool seen = false;
    for (const testsupport::InstrumentationRequest& request :
         m_collector.instrumentation().requests(testsupport::kRequestActiveSet)) {
        if (request.numbers.empty() || request.numbers[0] != kEventSetKind) {
            continue;
        }
        seen = true;
        const std::vector<int>& bits = request.set.setBits;
        const bool start = std::find(bits.begin(), bits.end(), kThreadStartEvent) != bits.end();
        const bool end = std::find(bits.begin(), bits.end(), kThreadEndEvent) != bits.end();
        EXPECT_EQ(c.enabled, start);
        EXPECT_EQ(c.enabled, end);
    }
    EXPECT_TRUE(seen) << "the active event set";
}

INSTANTIATE_TEST_SUITE_P(ThreadEvents, JvmtiThreadEventsProcessJvmTest,
                         ::testing::Values(EventCase{"BothAllowed", {}, true},
                                           EventCase{"NoThreadEnd", {kThreadEndEvent}, false},
                                           EventCase{"NoThreadStart", {kThreadStartEvent}, false}),
                         [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.name; });

}  // namespace
