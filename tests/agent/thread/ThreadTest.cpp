/*
 * Runs Thread::createThreadDump over an invented thread model and checks, record by record, what
 * reaches the collector; the small thread support types are checked by themselves. StandInThreads
 * supplies threads and monitors and notes the driver's calls. The fixture's dump() runs the driver
 * over a connected ThreadDumpClient and reads the closed channel back as a DumpStream, which
 * linesOf() turns into comparable text. The driver has to collect first, then send each thread
 * with its stack, then the monitors and the end record, and it has to release the threads even
 * when something threw.
 */
#include "agent/thread/Thread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/DebugFlags.h"
#include "agent/DumpChannelTestSupport.h"
#include "agent/thread/ThreadData.h"
#include "agent/thread/ThreadDumpClient.h"
#include "agent/thread/ThreadSuspender.h"
#include "support/DumpStreams.h"
#include "support/FakeCollector.h"

using agent::Client;
using agent::thread::Thread;
using agent::thread::ThreadData;
using agent::thread::ThreadDumpClient;
using agent::thread::ThreadSuspender;
using dumptest::consoleOf;
using dumptest::DumpAgent;

namespace {

// Initialising this variable registers the environment, so its set-up runs ahead of the first
// test. GoogleTest takes ownership of the object, so nothing here deletes it.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// A thread of the stand-in virtual machine.
struct VmThread {
    std::string name;
    std::string group;
    int32_t key;
    int32_t vmState;
    int32_t priority;
    std::vector<ThreadDumpClient::StackFrame> frames;
};

// The source may be null, which the dump shows as "source=-". Callers pass string literals, which
// live as long as the program, so a frame cannot outlast its text.
ThreadDumpClient::StackFrame frame(const char* className, const char* method, const char* source, int32_t line) {
    ThreadDumpClient::StackFrame f;
    f.m_classSignature = className;
    f.m_methodName = method;
    f.m_methodSignature = "()V";
    f.m_sourceFile = source;
    f.m_lineNumber = line;
    return f;
}

class StandInData : public ThreadData {
public:
    using ThreadData::ThreadData;
    // Loads nothing, so the names change only through the setters and a test can see the untouched
    // state first.
    void loadThreadInfo() override {}
};

// The thread model of a test: a fixed list of threads and monitors, a dump flag, and a failure on demand.
class StandInThreads : public Thread {
public:
    std::vector<VmThread> m_vm;
    std::vector<ThreadDumpClient::MonitorInfo> m_monitors;
    // Shows up as the kind of the start record: 1 gives "dumpStart kind=1".
    int32_t m_dumpFlag = 0;
    // The thread index whose info throws, or -1; collectThreads throws when set.
    int32_t m_failAt = -1;
    bool m_failCollecting = false;

    // What the driver did.
    std::vector<std::string> m_calls;
    // Threads held by the last suspending collection. It is back at 0 after releaseThreads, which
    // is how the tests see that the driver resumed them.
    int m_suspended = 0;

    void collectThreads(JNIEnv*, bool leaveRunning) override {
        // Noted before the throw below, so a failed collection still appears in m_calls.
        m_calls.push_back(leaveRunning ? "collect running" : "collect suspended");
        if (m_failCollecting) {
            throw std::runtime_error("no threads to be had");
        }
        // The sending methods and getThreadCount read this copy, not m_vm. The model therefore has
        // no threads before a collection or after a release, and a driver that sends outside that
        // span gets nothing useful.
        m_collected = m_vm;
        if (!leaveRunning) {
            m_suspended = static_cast<int>(m_collected.size());
        }
    }
    void releaseThreads() override {
        m_calls.push_back("release");
        m_collected.clear();
        m_suspended = 0;
    }
    int32_t mapThreadState(int32_t vmState) override {
        // Traced through the first dump test: 0x0005 becomes kStateRunnable and reads "state=2",
        // 0x0401 gives 3 and 0x0191 gives 4. Other values go to the base class.
        switch (vmState) {
            case 0x0005:
                return ThreadDumpClient::kStateRunnable;
            case 0x0401:
                return ThreadDumpClient::kStateBlocked;
            case 0x0191:
                return ThreadDumpClient::kStateWaiting;
            default:
                return Thread::mapThreadState(vmState);
        }
    }
    int32_t getDumpFlag() override { return m_dumpFlag; }
    void sendThreadInfo(ThreadDumpClient* client, int32_t index) override {
        // Throws before anything is sent for this thread, so the records of the threads before it
        // stay the last ones in the stream.
        if (index == m_failAt) {
            throw std::runtime_error("thread went away");
        }
        // at() throws std::out_of_range for an index outside the collected threads instead of
        // reading past the end.
        const VmThread& t = m_collected.at(static_cast<size_t>(index));
        ThreadDumpClient::ThreadInfo info;
        info.m_name = t.name.c_str();
        info.m_groupName = t.group.c_str();
        // Differs from the key so that mixing the two up would show: key 2 has id 102.
        info.m_threadId = 100 + t.key;
        info.m_cpuTime = -1;
        info.m_priority = t.priority;
        info.m_state = mapThreadState(t.vmState);
        info.m_threadKey = t.key;
        client->sendThreadInfo(info);
    }
    void sendStackTrace(ThreadDumpClient* client, int32_t index) override {
        const VmThread& t = m_collected.at(static_cast<size_t>(index));
        // The header announces how many frames follow, so the count must match the loop below. A
        // thread without frames still gets its header, "frames=0".
        client->sendStackTraceHeader(static_cast<int32_t>(t.frames.size()), t.key);
        for (const ThreadDumpClient::StackFrame& f : t.frames) {
            client->sendStackFrame(f);
        }
    }
    void sendMonitorInfo(ThreadDumpClient* client) override {
        for (const ThreadDumpClient::MonitorInfo& m : m_monitors) {
            client->sendMonitorInfo(m);
        }
    }
    int32_t getThreadCount() override { return static_cast<int32_t>(m_collected.size()); }
    ThreadData* getThreadData(JNIEnv*) override { return nullptr; }

private:
    std::vector<VmThread> m_collected;
};

// Lives at namespace scope because the monitor still refers to it after addThreeThreads has
// returned. Its length has to agree with m_waiterCount.
const int32_t kWaiters[] = {2, 3};

// Three threads with frames and one monitor with its owner and two threads waiting to enter it.
void addThreeThreads(StandInThreads& threads) {
    // Between them the threads have two frames, one frame and none, three different states, and
    // one frame with neither source file nor line. Tests rely on the order: index 2 is
    // "Finalizer".
    threads.m_vm = {
        {"main", "main", 1, 0x0005, 5, {frame("LApp;", "run", "App.java", 12), frame("LApp;", "main", nullptr, -1)}},
        {"worker-1", "pool", 2, 0x0401, 5, {frame("LWorker;", "take", "Worker.java", 40)}},
        {"Finalizer", "system", 3, 0x0191, 8, {}},
    };
    // Fields left unset here appear with their defaults in the dump: "second=-1" and
    // "notifyWaiters=[]".
    ThreadDumpClient::MonitorInfo lock;
    lock.m_monitorKey = 77;
    lock.m_classSignature = "Ljava/lang/Object;";
    lock.m_owned = true;
    lock.m_ownerKey = 1;
    lock.m_entryCount = 1;
    lock.m_waiterCount = 2;
    lock.m_waiterKeys = kWaiters;
    threads.m_monitors = {lock};
}

// The lines of the dump with the time stamps put aside (in times, in record order).
std::vector<std::string> linesOf(const testsupport::DumpStream& stream, std::vector<long long>& times) {
    // Replacing the stamp by "T" makes the lines comparable although the clock differs between
    // runs. The values are appended to times without clearing it, so callers pass an empty vector.
    static const std::regex kTime("time=(-?[0-9]+)");
    std::vector<std::string> lines;
    for (const std::string& line : stream.lines()) {
        std::smatch match;
        if (std::regex_search(line, match, kTime)) {
            times.push_back(std::atoll(match[1].str().c_str()));
        }
        lines.push_back(std::regex_replace(line, kTime, "time=T"));
    }
    return lines;
}

class ThreadDumpTest : public dumptest::DumpChannelTest {
protected:
    // Runs the driver over a new thread dump channel and returns what the Collector received.
    testsupport::DumpStream dump(DumpAgent& agent, StandInThreads& threads, bool leaveRunning,
                                 std::string* console = nullptr) {
        {
            // The client lives in a block of its own so that it is destroyed, ending its use of
            // the channel, before the channel is fetched as a closed one below.
            ThreadDumpClient client(&agent.agent(), &agent.configuration());
            EXPECT_EQ(0, client.connect(Client::kReasonRegister));
            // A null JNIEnv is enough because StandInThreads ignores that parameter.
            const std::string out = consoleOf(agent.log(), [&] {
                Thread::createThreadDump(&agent.agent(), nullptr, &client, &threads, leaveRunning);
            });
            if (console != nullptr) {
                *console = out;
            }
        }
        // The counter picks the channel by its ordinal and moves on, so a second dump() in one
        // test reads its own channel. Each test has a new fixture and starts at 0.
        auto channel = dumptest::closedChannel(m_collector, Client::kThreadDump, m_dumps++);
        return testsupport::readThreadDump(*channel);
    }
    size_t m_dumps = 0;
};

TEST_F(ThreadDumpTest, EachThreadsInfoIsFollowedByItsStackThenTheMonitorsAndTheEnd) {
    DumpAgent agent(m_collector, m_dir);
    // Makes the driver print the "[ThreadDump] 3 threads" line expected at the end; the next test
    // leaves the flag alone and expects no such line.
    agent.debugFlags().debugThreadDumpNative.set(true);
    StandInThreads threads;
    addThreeThreads(threads);
    threads.m_dumpFlag = 1;
    std::string console;
    const testsupport::DumpStream stream = dump(agent, threads, false, &console);
    EXPECT_FALSE(stream.truncated);
    EXPECT_EQ("", stream.error);
    std::vector<long long> times;
    EXPECT_EQ((std::vector<std::string>{
                  "dumpStart kind=1 time=T",
                  "thread key=1 name=main group=main id=101 cpu=-1 state=2 priority=5",
                  "stack key=1 frames=2",
                  "frame class=LApp; method=run signature=()V source=App.java line=12",
                  "frame class=LApp; method=main signature=()V source=- line=-1",
                  "thread key=2 name=worker-1 group=pool id=102 cpu=-1 state=3 priority=5",
                  "stack key=2 frames=1",
                  "frame class=LWorker; method=take signature=()V source=Worker.java line=40",
                  "thread key=3 name=Finalizer group=system id=103 cpu=-1 state=4 priority=8",
                  "stack key=3 frames=0",
                  "monitor key=77 class=Ljava/lang/Object; owned=1 owner=1 second=-1 entries=1 waiters=[2,3] "
                  "notifyWaiters=[]",
                  "dumpEnd time=T",
              }),
              linesOf(stream, times));
    // Stops the test here if a stamp is missing, since the next line indexes both.
    ASSERT_EQ(2u, times.size());
    EXPECT_LE(times[0], times[1]) << "both from the agent's time provider";
    EXPECT_EQ((std::vector<std::string>{"collect suspended", "release"}), threads.m_calls);
    EXPECT_EQ(0, threads.m_suspended) << "resumed";
    EXPECT_NE(std::string::npos, console.find("[ThreadDump] 3 threads\n")) << console;
}

TEST_F(ThreadDumpTest, ADumpWithoutThreadsIsItsStartAndItsEnd) {
    DumpAgent agent(m_collector, m_dir);
    StandInThreads threads;
    std::string console;
    const testsupport::DumpStream stream = dump(agent, threads, true, &console);
    std::vector<long long> times;
    EXPECT_EQ((std::vector<std::string>{"dumpStart kind=0 time=T", "dumpEnd time=T"}), linesOf(stream, times));
    EXPECT_EQ((std::vector<std::string>{"collect running", "release"}), threads.m_calls);
    EXPECT_EQ(std::string::npos, console.find("[ThreadDump]")) << "only with the debug flag: " << console;
}

TEST_F(ThreadDumpTest, AFailureMidDumpKeepsTheThreadsBeforeItAndResumesAll) {
    DumpAgent agent(m_collector, m_dir);
    StandInThreads threads;
    addThreeThreads(threads);
    threads.m_failAt = 2;
    std::string console;
    const testsupport::DumpStream stream = dump(agent, threads, false, &console);
    std::vector<long long> times;
    const std::vector<std::string> lines = linesOf(stream, times);
    // One start record, four lines for "main" (thread, stack, two frames) and three for "worker-1"
    // make 8. The last stack header is therefore at index 6.
    ASSERT_EQ(8u, lines.size()) << testing::PrintToString(lines);
    EXPECT_EQ("stack key=2 frames=1", lines[6]);
    // The exception ends the sending altogether: neither the monitors nor the end record follow,
    // so the stream stays without its closing record.
    EXPECT_EQ(0u, stream.count(ThreadDumpClient::kRecordDumpEnd));
    EXPECT_EQ(0u, stream.count(ThreadDumpClient::kRecordMonitorInfo));
    EXPECT_NE(std::string::npos, console.find("Thread::createThreadDump(): thread went away\n")) << console;
    EXPECT_EQ((std::vector<std::string>{"collect suspended", "release"}), threads.m_calls);
    EXPECT_EQ(0, threads.m_suspended);
}

TEST_F(ThreadDumpTest, AFailedCollectionSendsNothingAndStillReleases) {
    DumpAgent agent(m_collector, m_dir);
    StandInThreads threads;
    addThreeThreads(threads);
    threads.m_failCollecting = true;
    std::string console;
    const testsupport::DumpStream stream = dump(agent, threads, false, &console);
    // Not even the start record is there, which means that collecting has to come before the first
    // send.
    EXPECT_TRUE(stream.records.empty());
    EXPECT_NE(std::string::npos, console.find("Thread::createThreadDump(): no threads to be had\n")) << console;
    EXPECT_EQ((std::vector<std::string>{"collect suspended", "release"}), threads.m_calls);
}

// Overrides just getThreadData, so the other answers tested below come from Thread itself.
class Defaults : public Thread {
public:
    ThreadData* getThreadData(JNIEnv*) override { return nullptr; }
};

TEST(ThreadModelTest, TheBaseThreadSupportHasNothingToDump) {
    Defaults support;
    EXPECT_EQ(255, support.mapThreadState(0x0005));
    EXPECT_EQ(0, support.getDumpFlag());
    EXPECT_EQ(0, support.getThreadCount());
    EXPECT_EQ(nullptr, support.createThreadSuspender(nullptr));
    support.collectThreads(nullptr, true);
    support.releaseThreads();
}

TEST(ThreadModelTest, NamesNeverSetReadAsADash) {
    StandInData data(nullptr, nullptr, 1234);
    EXPECT_STREQ("-", data.getName());
    EXPECT_STREQ("-", data.getGroupName());
    EXPECT_EQ(1234, data.getStartTicks());
    EXPECT_FALSE(data.isGroupKnown());

    std::string name = "main";
    data.setName(name.c_str());
    name[0] = 'x';
    EXPECT_STREQ("main", data.getName()) << "a copy";
    data.setGroupName("system");
    EXPECT_STREQ("system", data.getGroupName());
    // Null takes the name away again instead of being kept as a pointer to read later.
    data.setName(nullptr);
    EXPECT_STREQ("-", data.getName());

    // An invented address: it is only stored and compared here, never dereferenced.
    JNIEnv* env = reinterpret_cast<JNIEnv*>(0x1000);
    data.setJniEnv(env);
    EXPECT_EQ(env, data.getJniEnv());
    EXPECT_STREQ("-", agent::thread::kUnknownText.c_str());
    EXPECT_STREQ("()", agent::thread::kEmptyParameters.c_str());
}

// A suspender of the stand-in machine over a list of thread names.
class ListSuspender : public ThreadSuspender {
public:
    // The names are copied because the test passes a temporary list. The counter is a reference,
    // so it can still be read after the suspender is gone.
    ListSuspender(const std::vector<std::string>& names, int& suspended) : m_names(names), m_suspended(suspended) {}
    // Called here because a base class destructor could no longer reach this class's override.
    ~ListSuspender() override { resumeAll(); }
    // A null filter takes every thread. The count is overwritten, not added to, so each call needs
    // a resumeAll before the next; otherwise the counter would keep the earlier threads.
    void suspendAll(Filter filter) override {
        int n = 0;
        for (const std::string& name : m_names) {
            if (filter == nullptr || filter(true, name.c_str(), "main")) {
                ++n;
            }
        }
        m_suspended += n;
        setSuspendedCount(n);
    }
    void resumeAll() override {
        // Takes back exactly what the last suspendAll added. Resetting the count afterwards keeps
        // a later call, such as the one from the destructor, from subtracting it twice.
        if (getSuspendedCount() > 0) {
            m_suspended -= getSuspendedCount();
        }
        setSuspendedCount(kNotSuspended);
    }

private:
    std::vector<std::string> m_names;
    int& m_suspended;
};

TEST(ThreadModelTest, ASuspenderCountsWhatItSuspendedAndResumesOnDestruction) {
    int suspended = 0;
    {
        ListSuspender suspender({"main", "qvautosensor", "worker"}, suspended);
        EXPECT_EQ(ThreadSuspender::kNotSuspended, suspender.getSuspendedCount());
        // Leaves out the name starting with 'q', so 2 of the 3 are counted.
        suspender.suspendAll([](bool, const char* name, const char*) { return name[0] != 'q'; });
        EXPECT_EQ(2, suspender.getSuspendedCount());
        EXPECT_EQ(2, suspended);
        suspender.resumeAll();
        EXPECT_EQ(0, suspended);
        suspender.suspendAll(nullptr);
        EXPECT_EQ(3, suspended);
    }
    // No explicit resume followed the second suspendAll, so only the destructor can have brought
    // the counter from 3 back to 0.
    EXPECT_EQ(0, suspended);
}

TEST_F(ThreadDumpTest, TheAgentKeepsItsThreadSupport) {
    DumpAgent agent(m_collector, m_dir);
    Defaults support;
    EXPECT_EQ(nullptr, agent.agent().getThread());
    agent.agent().setThread(&support);
    EXPECT_EQ(&support, agent.agent().getThread());
    // support is declared after agent and so destroyed first; clearing the pointer keeps the agent
    // from holding a dangling one while it shuts down.
    agent.agent().setThread(nullptr);
}

}  // namespace
