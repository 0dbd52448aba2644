// Thread dumps, heap dumps and sampling of the agent core loaded by a whole VM ("java -Xcheck:jni
// -agentpath:<core>=<options>", the capabilities negotiated with the fake Collector as a user's VM does),
// compared with jcmd Thread.print of the same program: the monitor every thread in Object.wait waits on, and
// on JDK 21 and later a program running ten thousand virtual threads.
//
// The core built with a sanitizer cannot be loaded into the plain java program: plain build only.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../JvmtiWorkloadTestSupport.h"
#include "ThreadSceneSupport.h"
#include "support/DumpStreams.h"
#include "support/JvmFixture.h"

namespace {

using jvmtiworkload::kProcessTimeoutMs;

constexpr const char* kWaitLockClass = "com.vantorell.diagnostics.agent.testing.Workload$WaitLock";
constexpr int kCanAccessLocalVariables = 14;
constexpr int kCanSupportVirtualThreads = 44;

bool has(const std::vector<int>& bits, int bit) {
    return std::find(bits.begin(), bits.end(), bit) != bits.end();
}

bool listed(const std::vector<int32_t>& keys, int32_t key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

class JvmtiThreadProcessJvmTest : public jvmtiworkload::WorkloadProcessTest {
protected:
    // The nth channel of a type once it closed, decoded by read; a failure when there is none.
    template <typename Read>
    testsupport::DumpStream dumpOf(int32_t type, size_t nth, Read read) {
        auto channel = m_collector.collector().waitForChannelOfType(type, nth, kProcessTimeoutMs);
        if (channel == nullptr || !channel->waitForClosed(kProcessTimeoutMs)) {
            ADD_FAILURE() << "no dump channel of type " << type;
            return testsupport::DumpStream();
        }
        return read(*channel);
    }
    scenetest::Dump threadDump(size_t nth) {
        const testsupport::DumpStream stream =
            dumpOf(testsupport::kThreadDumpChannelType, nth, testsupport::readThreadDump);
        EXPECT_EQ("", stream.error);
        return scenetest::parseDump(stream);
    }
    // The capabilities the agent holds, as it reported them to the Collector (request 13, set kind 1).
    std::vector<int> heldCapabilities() {
        EXPECT_TRUE(m_collector.instrumentation().waitForRequests(m_collector.collector(),
                                                                  testsupport::kRequestActiveSet, 1));
        const auto reports = m_collector.instrumentation().requests(testsupport::kRequestActiveSet);
        return reports.empty() ? std::vector<int>() : reports[0].set.setBits;
    }
    // Every thread of the program named "workload-waiter-<i>" (i below count) waits on the one WaitLock, as
    // jcmd Thread.print says, and the dump has that lock's record with the thread among its notify waiters.
    void expectWaitersNamed(const scenetest::Dump& dump, pid_t pid, int count) {
        std::string raw;
        const std::map<std::string, scenetest::Printed> printed = scenetest::jcmdThreadPrint(&raw, pid);
        ASSERT_FALSE(printed.empty()) << raw;
        std::set<int32_t> lockKeys;
        for (int i = 0; i < count; ++i) {
            const std::string name = "workload-waiter-" + std::to_string(i);
            SCOPED_TRACE(name);
            auto shown = printed.find(name);
            ASSERT_NE(printed.end(), shown) << raw;
            const std::vector<std::string>& locks = shown->second.locks;
            EXPECT_NE(locks.end(),
                      std::find(locks.begin(), locks.end(), std::string("waiting on ") + kWaitLockClass))
                << raw;
            auto thread = std::find_if(dump.threads.begin(), dump.threads.end(),
                                       [&](const auto& entry) { return entry.second.name == name; });
            ASSERT_NE(dump.threads.end(), thread);
            const int32_t key = thread->first;
            auto record = std::find_if(dump.monitors.begin(), dump.monitors.end(), [&](const auto& m) {
                return m.className == kWaitLockClass && listed(m.notifyWaiters, key);
            });
            ASSERT_NE(dump.monitors.end(), record) << "no monitor record lists the thread " << key;
            lockKeys.insert(record->key);
        }
        EXPECT_EQ(1u, lockKeys.size()) << "one lock";
    }
};

// A program whose threads wait on one lock: the agent holds can_access_local_variables (asked for at the VM's
// load) and its thread dump has the lock's record with every waiting thread among its notify waiters, as
// Thread.print has a "waiting on" line for each. The program ends with its own exit status.
TEST_F(JvmtiThreadProcessJvmTest, AProgramsThreadDumpNamesTheMonitorItsThreadsWaitOn) {
    auto process = start(options(), {"--waiters", "4", "--await", file("stop"), "--exit", "5"});
    ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
    EXPECT_TRUE(has(heldCapabilities(), kCanAccessLocalVariables));
    requestThreadDump();
    const scenetest::Dump dump = threadDump(0);
    EXPECT_TRUE(dump.complete);
    expectWaitersNamed(dump, process->pid(), 4);
    release("stop");
    const std::string output = finish(*process, 5);
    EXPECT_FALSE(jvmtiworkload::contains(output, "can_access_local_variables not available")) << output;
}

// A program whose main thread polls for a file every 10 ms: a suspending dump that holds it while its sleep
// ends stops it on its way out of the sleep, RUNNABLE. Every one of many suspending dumps sends the main
// thread as it was when stopped: waiting in its sleep (or, rarely, running its loop), never RUNNABLE in
// Thread.sleep.
TEST_F(JvmtiThreadProcessJvmTest, APollingMainThreadIsNeverSentRunnableInItsSleep) {
    constexpr size_t kDumps = 40;
    auto process = start(options(), {"--waiters", "2", "--await", file("stop")});
    ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
    size_t waiting = 0;
    for (size_t i = 0; i < kDumps; ++i) {
        requestThreadDump();
        const scenetest::Dump dump = threadDump(i);
        ASSERT_TRUE(dump.complete) << "dump " << i;
        auto main = std::find_if(dump.threads.begin(), dump.threads.end(),
                                 [](const auto& entry) { return entry.second.name == "main"; });
        ASSERT_NE(dump.threads.end(), main) << "dump " << i;
        const scenetest::DumpedThread& thread = main->second;
        // The native method (from JDK 21 on Thread.sleep's Java code around it runs as any other).
        const bool inSleep = !thread.frames.empty() &&
                             thread.frames[0].rfind("java.lang.Thread.sleep", 0) == 0 &&
                             thread.frames[0].size() > 3 &&
                             thread.frames[0].compare(thread.frames[0].size() - 3, 3, ":-1") == 0;
        EXPECT_FALSE(inSleep && thread.state == 2) << "dump " << i << ": " << thread.frames[0];
        waiting += thread.state == 5 ? 1 : 0;
    }
    release("stop");
    finish(*process, 0);
    std::printf("[ main       ] %zu suspending dumps, the main thread TIMED_WAITING in %zu\n", kDumps,
                waiting);
}

// A suspending dump of a program with busy threads has helper threads suspend them (JDK 17; from JDK 21 on
// the VM suspends one thread at a time and no helper starts). Idle afterwards, they stay attached for their
// linger (10 s) and then detach on their own: 15 s after the dump only the watchdog, which shares their name,
// is one of the VM's threads.
TEST_F(JvmtiThreadProcessJvmTest, TheDumpsHelperThreadsDetachOnceTheirLingerRanOut) {
    if (testsupport::Jvm::majorVersion() >= 21) {
        GTEST_SKIP() << "the VM suspends one thread at a time: no helper threads start";
    }
    const auto helperThreads = [&](pid_t pid) {
        std::string raw;
        scenetest::jcmdThreadPrint(&raw, pid);
        return testsupport::occurrences(raw, "\"qvagenthelper\"");
    };
    auto process = start(options(), {"--busy", "6", file("stop")});
    ASSERT_TRUE(process->waitForOutput("workload: busy", kProcessTimeoutMs)) << process->output();
    // A dump suspends with helpers when it meets a thread running Java code.
    size_t attached = 0;
    for (size_t i = 0; i < 20 && attached <= 1; ++i) {
        requestThreadDump();
        ASSERT_TRUE(threadDump(i).complete) << "dump " << i;
        attached = helperThreads(process->pid());
    }
    ASSERT_GT(attached, 1u) << "no dump suspended with helpers";
    const auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_collector.collector().waitFor([&] { return helperThreads(process->pid()) == 1; }, 15000))
        << helperThreads(process->pid()) << " threads named qvagenthelper";
    std::printf("[ helpers    ] %zu attached after the dump, the watchdog alone after %lld ms\n", attached,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - since)
                                           .count()));
    release("stop");
    finish(*process, 0);
}

// Ten thousand virtual threads block and unblock (sleeps, contended monitors, Object.wait, semaphore permits)
// while the agent samples the program, takes a thread dump and a full heap dump. The agent does not ask for
// virtual-thread support, so its dumps and samples see the platform threads (the virtual threads' carriers
// among them): both dumps arrive whole, the threads in Object.wait have their monitor, samples go on arriving
// afterwards, no JNI warning is printed, and the program ends with its own exit status once its virtual
// threads ended.
TEST_F(JvmtiThreadProcessJvmTest, TenThousandVirtualThreadsRunCleanWhileTheAgentDumpsAndSamples) {
    if (testsupport::Jvm::majorVersion() < 21) {
        GTEST_SKIP() << "virtual threads need JDK 21 or later; the tests run on JDK "
                     << testsupport::Jvm::majorVersion();
    }
    auto process = start(options(), {"--waiters", "2", "--virtual", "10000", file("stop"), "--exit", "7"});
    ASSERT_TRUE(process->waitForOutput("workload: virtual running", kProcessTimeoutMs)) << process->output();
    EXPECT_FALSE(has(heldCapabilities(), kCanSupportVirtualThreads));

    startAmbientSampling(10000);
    ASSERT_TRUE(m_collector.collector().waitFor(
        [&] { return eventsSince(0, jvmtiworkload::kAmbientSamplingEvent) > 0; }, kProcessTimeoutMs))
        << process->output();
    requestThreadDump();
    requestHeapDump();
    const scenetest::Dump dump = threadDump(0);
    EXPECT_TRUE(dump.complete);
    EXPECT_FALSE(dump.threads.empty());
    expectWaitersNamed(dump, process->pid(), 2);
    const std::vector<std::string> summary = testsupport::summarizeHeapDump(
        dumpOf(testsupport::kHeapDumpChannelType, 0, testsupport::readHeapDump), 3);
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(0u, summary[0].find("kind 34, ended")) << summary[0];
    // Sampling goes on after the dumps.
    const long long sampled = eventsSince(0, jvmtiworkload::kAmbientSamplingEvent);
    EXPECT_TRUE(m_collector.collector().waitFor(
        [&] { return eventsSince(0, jvmtiworkload::kAmbientSamplingEvent) > sampled; }, kProcessTimeoutMs));

    release("stop");
    const std::string output = finish(*process, 7);
    EXPECT_TRUE(jvmtiworkload::contains(output, "workload: virtual done threads=10000 ")) << output;
    EXPECT_FALSE(jvmtiworkload::contains(output, "virtual threads still running")) << output;
    const size_t done = output.find("workload: virtual done");
    std::printf(
        "[ virtual    ] %s; thread dump of %zu threads, %zu monitor records; heap dump %s; %lld samples\n",
        done != std::string::npos ? output.substr(done, output.find('\n', done) - done).c_str() : "-",
        dump.threads.size(), dump.monitors.size(), summary[0].c_str(),
        eventsSince(0, jvmtiworkload::kAmbientSamplingEvent));
}

}  // namespace
