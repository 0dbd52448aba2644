// JVMPI thread dumps against the fake JVMPI VM (no JVM: thread and monitor keys and priorities are -1 here;
// JvmpiThreadJvmTest checks them in a real VM) and the fake Collector's thread dump channel.

#include "technology/java/jvmpi/thread/JvmpiThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "../JvmpiTestSupport.h"
#include "agent/Client.h"
#include "agent/thread/ThreadData.h"
#include "agent/thread/ThreadDumpClient.h"
#include "util/Mutex.h"

using jvmpitest::JvmpiWorld;
using technology::java::jvmpi::thread::JvmpiThread;
using testsupport::FakeJvmpiVm;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

std::string ticksOf(const FakeJvmpiVm::Thread& thread) {
    auto* record = static_cast<agent::thread::ThreadData*>(thread.localStorage());
    return record != nullptr ? std::to_string(record->getStartTicks()) : std::string("?");
}

std::string threadLine(const FakeJvmpiVm::Thread& thread, int state, const std::string& id = std::string()) {
    return "thread key=-1 name=" + thread.name() + " group=" + thread.group() + " id=" +
           (id.empty() ? ticksOf(thread) : id) + " cpu=-1 state=" + std::to_string(state) + " priority=-1";
}

// Whether another thread finds the mutex taken.
bool isHeldElsewhere(util::Mutex* mutex) {
    bool busy = false;
    std::thread probe([&] {
        if (mutex->tryLock(0) == util::Mutex::kAcquired) {
            mutex->unlock();
        } else {
            busy = true;
        }
    });
    probe.join();
    return busy;
}

class JvmpiThreadTest : public ::testing::Test {
protected:
    explicit JvmpiThreadTest(const std::string& options = std::string()) : m_world(options) {}

    // A thread dump as the Java agent's operation takes it ("AgentThreadLock" held), without a JNI
    // environment; the lines the Collector got (time stamps as T).
    std::vector<std::string> threadDump(bool leaveRunning = false, std::vector<configtest::Entry>* entries = nullptr) {
        JvmpiThread threads(&m_world.agent());
        const auto logged = jvmpitest::logged(m_world.agent(), [&] {
            agent::thread::ThreadDumpClient client(&m_world.agent(), m_world.agent().getConfiguration());
            EXPECT_EQ(0, client.connect(agent::Client::kReasonRegister));
            m_world.agent().lockThreads();
            agent::thread::Thread::createThreadDump(&m_world.agent(), nullptr, &client, &threads, leaveRunning);
            m_world.agent().unlockThreads();
        });
        if (entries != nullptr) {
            *entries = logged;
        }
        return m_world.dumpLines(agent::Client::kThreadDump, m_dumps++);
    }

    // A class with a source file and two methods, a class without one (its description says "---"); the frames of a stack through them,
    // a method of no class and a method its class does not list.
    void buildClasses() {
        FakeJvmpiVm& vm = m_world.vm();
        FakeJvmpiVm::ClassSpec node;
        node.name = "com/acme/Node";
        node.sourceName = "Node.java";
        node.methods = {{"run", "()V", 1, 20}, {"visit", "(Ljava/lang/Object;)I", 21, 40}};
        m_node = vm.addClass(node);
        FakeJvmpiVm::ClassSpec anonymous;
        anonymous.name = "com/acme/Node$1";
        anonymous.methods = {{"call", "()Ljava/lang/Object;", 5, 9}};
        m_anonymous = vm.addClass(anonymous);
        FakeJvmpiVm::ClassSpec lock;
        lock.name = "com/acme/Lock";
        m_lockClass = vm.addClass(lock);
        m_unlisted = reinterpret_cast<jmethodID>(static_cast<uintptr_t>(0x7000));
        vm.setMethodClass(m_unlisted, m_node);
        m_classless = reinterpret_cast<jmethodID>(static_cast<uintptr_t>(0x7008));
    }
    std::vector<JVMPI_CallFrame> frames() {
        return {{12, m_world.vm().methodId(m_anonymous, 0)},
                {33, m_world.vm().methodId(m_node, 1)},
                {7, m_classless},
                {3, m_unlisted},
                {-1, m_world.vm().methodId(m_node, 0)}};
    }
    static std::vector<std::string> frameLines() {
        return {
            "stack key=-1 frames=5",
            "frame class=com/acme/Node$1 method=call signature=()Ljava/lang/Object; source=--- line=12",
            "frame class=com/acme/Node method=visit signature=(Ljava/lang/Object;)I source=Node.java line=33",
            "frame class=- method=- signature=() source=- line=7",
            "frame class=com/acme/Node method=- signature=() source=Node.java line=3",
            "frame class=com/acme/Node method=run signature=()V source=Node.java line=-1",
        };
    }

    JvmpiWorld m_world;
    size_t m_dumps = 0;
    jobjectID m_node = nullptr;
    jobjectID m_anonymous = nullptr;
    jobjectID m_lockClass = nullptr;
    jmethodID m_unlisted = nullptr;
    jmethodID m_classless = nullptr;
};

// Without a monitor dump the listed threads go out in start order, each stack read with GetCallTrace while
// the thread is suspended; the collector's helpers run on. Afterwards every thread runs again, garbage
// collection is on and "AgentDataLock", held from before the suspension, is free.
TEST_F(JvmpiThreadTest, ADumpWithoutMonitorDumpListsTheStartedThreads) {
    buildClasses();
    FakeJvmpiVm& vm = m_world.vm();
    vm.setRequestMode(JVMPI_EVENT_MONITOR_DUMP, FakeJvmpiVm::RequestMode::kRefuse);
    FakeJvmpiVm::Thread& worker = m_world.addThread("worker");
    worker.setCallTrace(frames());
    FakeJvmpiVm::Thread& waiting = m_world.addThread("waiting", "main", true, JVMPI_THREAD_CONDVAR_WAIT);
    waiting.setInterrupted(true);
    FakeJvmpiVm::Thread& blocked = m_world.addThread("blocked", "main", true, JVMPI_THREAD_MONITOR_WAIT);
    FakeJvmpiVm::Thread& helper = m_world.addThread("GC Helper#1", "system");
    m_world.addThread("not started", "main", false);

    util::Mutex* dataLock = m_world.agent().getAgentDataLock();
    std::atomic<int> traced{0};
    std::atomic<int> tracedWhileHeld{0};
    vm.setSuspendObserver([&](JNIEnv*) { EXPECT_TRUE(isHeldElsewhere(dataLock)); });
    vm.setCallTraceObserver([&](JNIEnv* env) {
        FakeJvmpiVm::Thread* thread = vm.findThread(env);
        ++traced;
        if (thread != nullptr && thread->isSuspended() == (thread != &helper) && vm.gcDisableDepth() > 0) {
            ++tracedWhileHeld;
        }
    });
    std::vector<std::string> expected = {"dumpStart kind=0 time=T", threadLine(worker, 2)};
    const std::vector<std::string> workerFrames = frameLines();
    expected.insert(expected.end(), workerFrames.begin(), workerFrames.end());
    expected.insert(expected.end(), {threadLine(waiting, 4), "stack key=-1 frames=0", threadLine(blocked, 3),
                                     "stack key=-1 frames=0", threadLine(helper, 2), "stack key=-1 frames=0",
                                     "dumpEnd time=T"});
    EXPECT_EQ(expected, threadDump());
    vm.setSuspendObserver(nullptr);
    vm.setCallTraceObserver(nullptr);

    EXPECT_EQ(4, traced.load());
    EXPECT_EQ(4, tracedWhileHeld.load());
    for (FakeJvmpiVm::Thread* thread : {&worker, &waiting, &blocked}) {
        EXPECT_EQ(1, thread->suspendCount()) << thread->name();
        EXPECT_EQ(1, thread->resumeCount()) << thread->name();
    }
    EXPECT_EQ(0, helper.suspendCount());
    EXPECT_EQ(0, vm.gcDisableDepth());
    EXPECT_GE(vm.maxGcDisableDepth(), 1);
    EXPECT_FALSE(isHeldElsewhere(dataLock));
}

// With a monitor dump the dump lists exactly its threads in its order, with its stacks and states (no
// GetCallTrace); a thread whose start the agent did not see gets a record with its names. A raw monitor makes
// no record and the Java monitor after it is read whole.
TEST_F(JvmpiThreadTest, ADumpWithMonitorDumpListsItsThreadsStacksAndJavaMonitors) {
    buildClasses();
    FakeJvmpiVm& vm = m_world.vm();
    FakeJvmpiVm::Thread& worker = m_world.addThread("worker");
    worker.setCallTrace(frames());
    FakeJvmpiVm::Thread& late = m_world.addThread("late", "pool", false, JVMPI_THREAD_MONITOR_WAIT);
    FakeJvmpiVm::Thread& waiting = m_world.addThread("waiting", "main", true, JVMPI_THREAD_CONDVAR_WAIT);

    FakeJvmpiVm::RawMonitorSpec raw;
    raw.name = "VM lock";
    raw.owner = waiting.env();
    raw.waiters = {worker.env(), late.env()};
    vm.addRawMonitor(raw);
    const std::vector<char> rawOnly = vm.monitorDump();
    FakeJvmpiVm::JavaMonitorSpec java;
    java.object = vm.addInstance(m_lockClass, 16);
    java.owner = worker.env();
    java.entryCount = 2;
    java.waiters = {late.env()};
    java.notifyWaiters = {waiting.env(), late.env()};
    vm.addJavaMonitor(java);
    const std::vector<char> javaThenRaw = vm.monitorDump();
    const size_t javaBytes = javaThenRaw.size() - rawOnly.size();
    std::vector<char> rawThenJava(javaThenRaw.begin() + static_cast<std::ptrdiff_t>(javaBytes), javaThenRaw.end());
    rawThenJava.insert(rawThenJava.end(), javaThenRaw.begin(), javaThenRaw.begin() + static_cast<std::ptrdiff_t>(javaBytes));
    vm.setMonitorDumpBytes(rawThenJava);
    const int traces = vm.callTraceRequests();

    std::vector<std::string> expected = {"dumpStart kind=0 time=T", threadLine(worker, 2)};
    const std::vector<std::string> workerFrames = frameLines();
    expected.insert(expected.end(), workerFrames.begin(), workerFrames.end());
    expected.insert(expected.end(),
                    {threadLine(late, 3, std::to_string(m_world.agent().getStartTicks())), "stack key=-1 frames=0",
                     threadLine(waiting, 4), "stack key=-1 frames=0",
                     "monitor key=-1 class=com/acme/Lock owned=1 owner=-1 second=-1 entries=2 waiters=[-1] "
                     "notifyWaiters=[-1,-1]",
                     "dumpEnd time=T"});
    EXPECT_EQ(expected, threadDump());
    EXPECT_EQ(traces, vm.callTraceRequests());
    EXPECT_NE(nullptr, late.localStorage());
    EXPECT_EQ(0, late.suspendCount()) << "not listed, so not suspended";
    EXPECT_EQ(1, worker.resumeCount());
}

// Monitor dumps whose records do not fit their bytes: the monitors before the fault go out, the rest is passed
// over with a warning, and the dump keeps its threads and its end; nothing is read past the bytes.
TEST_F(JvmpiThreadTest, AMalformedMonitorDumpEndsTheMonitorRecordsOnly) {
    struct Case {
        const char* name;
        FakeJvmpiVm::DumpFault fault;
        size_t monitors;
    };
    const Case cases[] = {
        {"truncated", FakeJvmpiVm::DumpFault::kTruncated, 1},
        {"unknown type", FakeJvmpiVm::DumpFault::kUnknownType, 0},
        {"huge waiter count", FakeJvmpiVm::DumpFault::kHugeCount, 0},
        {"negative waiter count", FakeJvmpiVm::DumpFault::kNegativeCount, 0},
    };
    buildClasses();
    FakeJvmpiVm& vm = m_world.vm();
    FakeJvmpiVm::Thread& worker = m_world.addThread("worker");
    for (int i = 0; i < 2; ++i) {
        FakeJvmpiVm::JavaMonitorSpec java;
        java.object = vm.addInstance(m_lockClass, 16);
        java.owner = worker.env();
        java.waiters = {worker.env(), worker.env()};
        vm.addJavaMonitor(java);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm.setMonitorDumpBytes(vm.malformedMonitorDump(c.fault));
        std::vector<configtest::Entry> entries;
        const std::vector<std::string> lines = threadDump(false, &entries);
        ASSERT_EQ(4 + c.monitors, lines.size());
        EXPECT_EQ(threadLine(worker, 2), lines[1]);
        EXPECT_EQ("dumpEnd time=T", lines.back());
        const auto warnings = configtest::textsAt(entries, "warning");
        EXPECT_EQ(1u, std::count_if(warnings.begin(), warnings.end(), [](const std::string& text) {
                      return text.rfind("JvmpiThread::sendMonitorInfo(): ", 0) == 0;
                  }));
    }
}

// A Collector that reads nothing while the dump is written: the threads run again, garbage collection is on,
// "AgentDataLock" is free and a thread can start (the Java agent's operation lets "AgentThreadLock" go once
// the threads run) before it has read a byte, however large the dump (here many times what the connection
// holds unread); then it gets the whole dump.
TEST_F(JvmpiThreadTest, TheThreadsRunAgainBeforeTheCollectorReadsTheDump) {
    FakeJvmpiVm& vm = m_world.vm();
    vm.setRequestMode(JVMPI_EVENT_MONITOR_DUMP, FakeJvmpiVm::RequestMode::kRefuse);
    // Frames of about a kilobyte each (a long class name).
    FakeJvmpiVm::ClassSpec wide;
    wide.name = "com/acme/" + std::string(1000, 'W');
    wide.sourceName = "Wide.java";
    wide.methods = {{"run", "()V", 1, 20}};
    const jobjectID wideClass = vm.addClass(wide);
    const std::vector<JVMPI_CallFrame> stack(JvmpiThread::kMaxFrames - 1,
                                             JVMPI_CallFrame{5, vm.methodId(wideClass, 0)});
    constexpr int kThreads = 24;
    std::vector<FakeJvmpiVm::Thread*> threads;
    for (int i = 0; i < kThreads; ++i) {
        FakeJvmpiVm::Thread& thread = m_world.addThread("worker" + std::to_string(i));
        thread.setCallTrace(stack);
        threads.push_back(&thread);
    }
    // The thread dump channel reads nothing until the test lets it.
    std::promise<void> letRead;
    std::shared_future<void> mayRead = letRead.get_future().share();
    m_world.collector().setBehaviour(
        agent::Client::kThreadDump,
        std::make_shared<testsupport::ServeBehaviour>([mayRead](testsupport::CollectorChannel& channel) {
            mayRead.wait();
            channel.readUntilClosed();
        }));
    util::Mutex* dataLock = m_world.agent().getAgentDataLock();
    std::thread dumper([&] {
        JvmpiThread support(&m_world.agent());
        agent::thread::ThreadDumpClient client(&m_world.agent(), m_world.agent().getConfiguration());
        EXPECT_EQ(0, client.connect(agent::Client::kReasonRegister));
        m_world.agent().lockThreads();
        bool locked = true;
        agent::thread::Thread::createThreadDump(&m_world.agent(), nullptr, &client, &support, false, nullptr, [&] {
            m_world.agent().unlockThreads();
            locked = false;
        });
        if (locked) {
            m_world.agent().unlockThreads();
        }
    });
    bool resumed = false;
    for (int i = 0; i < 60000 && !resumed; ++i) {
        resumed = vm.gcDisableDepth() == 0 && !isHeldElsewhere(dataLock) &&
                  std::all_of(threads.begin(), threads.end(),
                              [](const FakeJvmpiVm::Thread* thread) { return thread->resumeCount() == 1; });
        if (!resumed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<bool> lateStarted{false};
    std::thread late([&] {
        m_world.addThread("late");
        lateStarted.store(true);
    });
    for (int i = 0; i < 60000 && resumed && !lateStarted.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool startedMeanwhile = lateStarted.load();
    letRead.set_value();
    late.join();
    dumper.join();
    EXPECT_TRUE(resumed) << "the threads stood still while the Collector read nothing";
    EXPECT_TRUE(startedMeanwhile) << "a thread start waited for the Collector";
    const std::vector<std::string> lines = m_world.dumpLines(agent::Client::kThreadDump, 0);
    const auto frames = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& line) { return line.rfind("frame ", 0) == 0; });
    EXPECT_EQ(kThreads * (JvmpiThread::kMaxFrames - 1), frames);
    EXPECT_FALSE(lines.empty() || lines.back() != "dumpEnd time=T") << "the dump arrived whole";
    for (const FakeJvmpiVm::Thread* thread : threads) {
        EXPECT_EQ(1, thread->suspendCount());
        EXPECT_FALSE(thread->isSuspended());
    }
}

// A thread that cannot be resumed ends the dump with a warning after the others were resumed; garbage
// collection goes on and the lock is free all the same. A thread whose suspension failed is not resumed.
TEST_F(JvmpiThreadTest, AFailedResumptionIsReportedAndReleasesEverythingElse) {
    FakeJvmpiVm& vm = m_world.vm();
    vm.setRequestMode(JVMPI_EVENT_MONITOR_DUMP, FakeJvmpiVm::RequestMode::kRefuse);
    FakeJvmpiVm::Thread& stuck = m_world.addThread("stuck");
    FakeJvmpiVm::Thread& unsuspendable = m_world.addThread("unsuspendable");
    FakeJvmpiVm::Thread& fine = m_world.addThread("fine");
    stuck.setResumeResult(JVMPI_FAIL);
    unsuspendable.setSuspendResult(JVMPI_FAIL);

    std::vector<configtest::Entry> entries;
    const std::vector<std::string> lines = threadDump(false, &entries);
    EXPECT_EQ("dumpEnd time=T", lines.back());
    EXPECT_TRUE(jvmpitest::contains(configtest::textsAt(entries, "warning"),
                                    "Thread::createThreadDump(): Thread[0] 'stuck' couldn't be resumed, behaviour of "
                                    "the SUD might be compromised."));
    EXPECT_EQ(1, fine.resumeCount());
    EXPECT_FALSE(fine.isSuspended());
    EXPECT_EQ(0, unsuspendable.resumeCount());
    EXPECT_EQ(0, vm.gcDisableDepth());
    EXPECT_FALSE(isHeldElsewhere(m_world.agent().getAgentDataLock()));
    stuck.setResumeResult(JVMPI_SUCCESS);
}

TEST(JvmpiThreadStateTest, ThreadStatusesMapToDumpStates) {
    struct Case {
        jint status;
        int32_t state;
    };
    const Case cases[] = {
        {0, 0},
        {JVMPI_THREAD_RUNNABLE, 2},
        {JVMPI_THREAD_MONITOR_WAIT, 3},
        {JVMPI_THREAD_CONDVAR_WAIT, 4},
        {JVMPI_THREAD_CONDVAR_WAIT | JVMPI_THREAD_INTERRUPTED | JVMPI_THREAD_SUSPENDED, 4},
        {JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_SUSPENDED, 2},
        {4, 255},
        {-1, 255},
    };
    JvmpiThread threads(nullptr);
    for (const Case& c : cases) {
        EXPECT_EQ(c.state, threads.mapThreadState(c.status)) << c.status;
    }
}

// The option threaddumpsuspendthreads decides whether a dump suspends; left automatic, the request does.
class JvmpiThreadSuspendOptionTest : public ::testing::TestWithParam<std::tuple<std::string, bool, bool>> {};

TEST_P(JvmpiThreadSuspendOptionTest, TheOptionOrTheRequestDecidesWhetherThreadsStop) {
    const std::string option = std::get<0>(GetParam());
    const bool leaveRunning = std::get<1>(GetParam());
    const bool suspends = std::get<2>(GetParam());
    JvmpiWorld world(option);
    world.vm().setRequestMode(JVMPI_EVENT_MONITOR_DUMP, FakeJvmpiVm::RequestMode::kRefuse);
    FakeJvmpiVm::Thread& worker = world.addThread("worker");
    JvmpiThread threads(&world.agent());
    agent::thread::ThreadDumpClient client(&world.agent(), world.agent().getConfiguration());
    ASSERT_EQ(0, client.connect(agent::Client::kReasonRegister));
    world.agent().lockThreads();
    agent::thread::Thread::createThreadDump(&world.agent(), nullptr, &client, &threads, leaveRunning);
    world.agent().unlockThreads();
    EXPECT_EQ(suspends ? 1 : 0, worker.suspendCount());
    EXPECT_EQ(worker.suspendCount(), worker.resumeCount());
}

INSTANTIATE_TEST_SUITE_P(Options, JvmpiThreadSuspendOptionTest,
                         ::testing::Values(std::make_tuple("", false, true), std::make_tuple("", true, false),
                                           std::make_tuple("threaddumpsuspendthreads=no", false, false),
                                           std::make_tuple("threaddumpsuspendthreads=no", true, false),
                                           std::make_tuple("threaddumpsuspendthreads=yes", false, true),
                                           std::make_tuple("threaddumpsuspendthreads=yes", true, true)));

}  // namespace
