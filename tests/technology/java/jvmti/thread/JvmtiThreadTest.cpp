// Thread dumps and suspension of the JVMTI agent against the fake JVMTI environment (all builds): the records
// of a dump, what is suspended and when it runs again, and the failures a real VM does not produce on demand.
// JvmtiThreadJvmTest checks the same against a real VM.

#include "technology/java/jvmti/thread/JvmtiThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/DumpChannelTestSupport.h"
#include "agent/thread/ThreadDumpClient.h"
#include "support/DumpStreams.h"
#include "support/FakeJni.h"
#include "support/FakeJvmti.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace {

using agent::Client;
using agent::thread::ThreadDumpClient;
using technology::java::JavaAgent;
using technology::java::jvmti::JvmtiError;
using technology::java::jvmti::thread::JvmtiThread;
using technology::java::jvmti::thread::JvmtiThreadData;
using technology::java::jvmti::thread::JvmtiThreadSuspender;
using testsupport::FakeJni;
using testsupport::FakeJvmti;

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

constexpr jint kRunnable = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE;
constexpr jint kBlocked = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER;
constexpr jint kWaiting = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING |
                          JVMTI_THREAD_STATE_WAITING_INDEFINITELY | JVMTI_THREAD_STATE_IN_OBJECT_WAIT;
constexpr jint kSleeping = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING |
                           JVMTI_THREAD_STATE_WAITING_WITH_TIMEOUT | JVMTI_THREAD_STATE_SLEEPING;
constexpr jint kParked = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING |
                         JVMTI_THREAD_STATE_WAITING_INDEFINITELY | JVMTI_THREAD_STATE_PARKED;
constexpr jint kInNative = kRunnable | JVMTI_THREAD_STATE_IN_NATIVE;

// The lines of a dump with the time stamps replaced by T.
std::vector<std::string> linesOf(const testsupport::DumpStream& stream) {
    static const std::regex kTime("time=-?[0-9]+");
    std::vector<std::string> lines;
    for (const std::string& line : stream.lines()) {
        lines.push_back(std::regex_replace(line, kTime, "time=T"));
    }
    return lines;
}

// The monitor records among a dump's lines.
std::vector<std::string> monitorLinesOf(const std::vector<std::string>& lines) {
    std::vector<std::string> monitors;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(monitors),
                 [](const std::string& line) { return line.rfind("monitor ", 0) == 0; });
    return monitors;
}

class JvmtiThreadTest : public dumptest::DumpChannelTest {
protected:
    void SetUp() override {
        m_agent = std::make_unique<JavaAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        init("");
        // The VM of the test: three groups, two classes of methods, the dumping thread itself.
        m_mainGroup = m_jvmti.addThreadGroup("main");
        m_systemGroup = m_jvmti.addThreadGroup("system");
        m_workers = m_jvmti.addThreadGroup("workers", m_mainGroup);
        m_app = m_jvmti.addClass("LApp;");
        m_jvmti.object(m_app).sourceFile = "App.java";
        m_run = m_jvmti.addMethod(m_app, "run", "()V", {{0, 10}, {5, 12}});
        m_main = m_jvmti.addMethod(m_app, "main", "([Ljava/lang/String;)V", {{0, 20}});
        m_native = m_jvmti.addClass("Ljava/lang/Thread;");
        m_sleep = m_jvmti.addMethod(m_native, "sleep", "(J)V");
        m_jvmti.method(m_sleep).native = true;
        m_noLines = m_jvmti.addMethod(m_native, "work", "()V");
        m_jvmti.method(m_noLines).hasLineNumbers = false;
        m_objectClass = m_jvmti.addClass("Ljava/lang/Object;");
        jclass unsafe = m_jvmti.addClass("Ljdk/internal/misc/Unsafe;");
        m_park = m_jvmti.addMethod(unsafe, "park", "(ZJ)V");
        m_jvmti.method(m_park).native = true;
        m_self = thread("dumper", m_mainGroup, kRunnable, 101);
        m_current = std::make_unique<FakeJvmti::CurrentThread>(m_jvmti, m_self);
    }
    void TearDown() override {
        dropRecords();
        m_current.reset();
        m_agent.reset();
        EXPECT_EQ(0, m_jni.liveGlobalRefs());
        EXPECT_EQ(0, m_jni.badGlobalDeletes());
        EXPECT_EQ(0, m_jni.openFrames());
        EXPECT_EQ(0u, m_jvmti.liveAllocations());
        EXPECT_EQ(0, m_jvmti.badDeallocations());
    }

    // The records the dumps stored go with their threads, as ThreadEnd does it.
    void dropRecords() {
        for (jthread thread : m_threads) {
            JvmtiThreadData* record = static_cast<JvmtiThreadData*>(m_jvmti.object(thread).localStorage);
            if (record != nullptr) {
                record->setJniEnv(m_jni.env());
                delete record;
                m_jvmti.object(thread).localStorage = nullptr;
            }
        }
    }
    // The global references that outlive a dump: the records' and the agent's thread group.
    int recordCount() {
        int count = m_agent != nullptr && m_agent->getThreadGroup() != nullptr ? 1 : 0;
        for (jthread thread : m_threads) {
            count += m_jvmti.object(thread).localStorage != nullptr ? 1 : 0;
        }
        return count;
    }

    void init(const std::string& extra) {
        const std::string options = "storage=" + m_dir.path() +
                                    ",loglevelcon=none,loglevelfile=none,hirestimer=os" +
                                    (extra.empty() ? "" : "," + extra);
        ASSERT_EQ(0, m_agent->init(JavaAgent::kInterfaceJvmti, m_jni.vm(), options.c_str()));
        m_agent->setJvmtiEnv(m_jvmti.env());
    }

    jthread thread(const std::string& name, jthreadGroup group, jint state, jint hashCode) {
        jthread made = m_jvmti.addThread(name, group);
        m_jvmti.object(made).state = state;
        m_jvmti.object(made).hashCode = hashCode;
        m_threads.push_back(made);
        return made;
    }
    jobject monitor(jint hashCode) {
        jobject made = m_jvmti.addObject(m_objectClass);
        m_jvmti.object(made).hashCode = hashCode;
        return made;
    }

    // The scene of most tests: the dumper, a running main thread that owns a monitor, a worker blocked on it
    // (which the monitor's usage does not list), a waiting thread, the JIT compiler thread of an IBM VM and
    // a thread of the agent.
    void addScene() {
        m_mainThread = thread("main", m_mainGroup, kRunnable, 1);
        m_jvmti.object(m_mainThread).frames = {{m_run, 5}, {m_main, 0}};
        m_jvmti.object(m_mainThread).cpuTime = 5000;
        m_jvmti.object(m_mainThread).priority = 7;
        m_lock = monitor(77);
        m_jvmti.object(m_lock).monitorOwner = m_mainThread;
        m_jvmti.object(m_lock).monitorEntryCount = 1;
        m_jvmti.object(m_mainThread).ownedMonitors = {m_lock};
        m_worker = thread("worker-1", m_workers, kBlocked, 2);
        m_jvmti.object(m_worker).frames = {{m_sleep, -1}};
        m_jvmti.object(m_worker).contendedMonitor = m_lock;
        m_waiter = thread("Finalizer", m_systemGroup, kWaiting, 3);
        m_jvmti.object(m_waiter).frames = {{m_noLines, 3}};
        jobject queue = monitor(88);
        m_jvmti.object(queue).monitorNotifyWaiters = {m_waiter};
        m_jvmti.object(m_waiter).contendedMonitor = queue;
        m_jit = thread(JvmtiThreadSuspender::kJitThreadName, m_systemGroup, kRunnable, 4);
        m_agentGroup = m_jvmti.addThreadGroup(JavaAgent::kThreadGroupName, m_systemGroup);
        useAgentGroup();
        m_agentThread = thread("qvmetricstimer", m_agentGroup, kSleeping, 5);
    }

    // The agent knows its thread group (the object), as the agent's start makes it.
    void useAgentGroup() { m_agent->setThreadGroup(m_jni.env()->NewGlobalRef(m_agentGroup)); }

    // A dump through the driver over a new thread-dump channel; what the Collector received.
    testsupport::DumpStream dump(JvmtiThread& threads, bool leaveRunning, std::string* console = nullptr) {
        {
            dumptest::DumpAgent channelAgent(m_collector, m_dir);
            ThreadDumpClient client(&channelAgent.agent(), &channelAgent.configuration());
            EXPECT_EQ(0, client.connect(Client::kReasonRegister));
            const std::string out = dumptest::consoleOf(*m_agent->getLog(), [&] {
                agent::thread::Thread::createThreadDump(m_agent.get(), m_jni.env(), &client, &threads,
                                                        leaveRunning);
            });
            if (console != nullptr) {
                *console = out;
            }
        }
        auto channel = dumptest::closedChannel(m_collector, Client::kThreadDump, m_dumps++);
        return testsupport::readThreadDump(*channel);
    }

    // The threads suspended while GetAllStackTraces runs.
    std::set<std::string> suspendedWhileRead() {
        std::set<std::string> names;
        for (jthread t : m_threads) {
            if (m_jvmti.object(t).suspended) {
                names.insert(m_jvmti.object(t).name);
            }
        }
        return names;
    }
    bool anySuspended() {
        for (jthread t : m_threads) {
            if (m_jvmti.object(t).suspended) {
                return true;
            }
        }
        return false;
    }

    FakeJvmti m_jvmti;
    FakeJni m_jni{m_jvmti};
    std::unique_ptr<JavaAgent> m_agent;
    std::unique_ptr<FakeJvmti::CurrentThread> m_current;
    std::vector<jthread> m_threads;
    size_t m_dumps = 0;
    jthreadGroup m_mainGroup = nullptr;
    jthreadGroup m_systemGroup = nullptr;
    jthreadGroup m_workers = nullptr;
    jthreadGroup m_agentGroup = nullptr;
    jclass m_app = nullptr;
    jclass m_native = nullptr;
    jclass m_objectClass = nullptr;
    jmethodID m_run = nullptr;
    jmethodID m_main = nullptr;
    jmethodID m_sleep = nullptr;
    jmethodID m_noLines = nullptr;
    jmethodID m_park = nullptr;
    jthread m_self = nullptr;
    jthread m_mainThread = nullptr;
    jthread m_worker = nullptr;
    jthread m_waiter = nullptr;
    jthread m_jit = nullptr;
    jthread m_agentThread = nullptr;
    jobject m_lock = nullptr;
};

// Every live thread with its info and stack, then the monitors per thread (the one it waits for, then the
// ones it owns); a thread blocked on a monitor whose usage does not list it is added to its waiters. The
// threads were suspended while they were read (but the dumper, the JIT thread and the agent's own) and all
// run again.
TEST_F(JvmtiThreadTest, ADumpHoldsEveryLiveThreadWithItsStackAndItsMonitors) {
    addScene();
    jthread ended = thread("ended", m_mainGroup, JVMTI_THREAD_STATE_TERMINATED, 9);
    (void)ended;
    std::set<std::string> suspended;
    m_jvmti.onCall(FakeJvmti::kStacksRead, [&](const void*) { suspended = suspendedWhileRead(); });
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    const testsupport::DumpStream stream = dump(threads, false);
    EXPECT_EQ("", stream.error);
    const std::string ticks = std::to_string(m_agent->getStartTicks());
    EXPECT_EQ(
        (std::vector<std::string>{
            "dumpStart kind=1 time=T",
            "thread key=101 name=dumper group=main id=" + ticks + " cpu=0 state=2 priority=5",
            "stack key=101 frames=0",
            "thread key=1 name=main group=main id=" + ticks + " cpu=5000 state=2 priority=7",
            "stack key=1 frames=2",
            "frame class=LApp; method=run signature=()V source=App.java line=12",
            "frame class=LApp; method=main signature=([Ljava/lang/String;)V source=App.java line=20",
            "thread key=2 name=worker-1 group=workers id=" + ticks + " cpu=0 state=3 priority=5",
            "stack key=2 frames=1",
            "frame class=Ljava/lang/Thread; method=sleep signature=(J)V source=- line=-1",
            "thread key=3 name=Finalizer group=system id=" + ticks + " cpu=0 state=4 priority=5",
            "stack key=3 frames=1",
            "frame class=Ljava/lang/Thread; method=work signature=()V source=- line=-1",
            "thread key=4 name=JIT Compilation Thread group=system id=" + ticks + " cpu=0 state=2 priority=5",
            "stack key=4 frames=0",
            "thread key=5 name=qvmetricstimer group=vantorell id=" + ticks + " cpu=0 state=5 priority=5",
            "stack key=5 frames=0",
            "monitor key=77 class=Ljava/lang/Object; owned=1 owner=1 second=-1 entries=1 waiters=[] "
            "notifyWaiters=[]",
            "monitor key=77 class=Ljava/lang/Object; owned=1 owner=1 second=-1 entries=1 waiters=[2] "
            "notifyWaiters=[]",
            "monitor key=88 class=Ljava/lang/Object; owned=0 entries=0 waiters=[] notifyWaiters=[3]",
            "dumpEnd time=T",
        }),
        linesOf(stream));
    EXPECT_EQ((std::set<std::string>{"main", "worker-1", "Finalizer", "qvmetricstimer"}), suspended);
    EXPECT_FALSE(anySuspended());
}

// Every thread that waits for or owns a monitor gets its record, but the VM is asked for the monitor's usage
// once per dump (it looks at every thread): three threads waiting to be notified, one blocked entering that
// the usage does not list, and the owner give five records of one usage.
TEST_F(JvmtiThreadTest, AMonitorsUsageIsAskedOncePerDumpHoweverManyThreadsWaitForIt) {
    jobject lock = monitor(60);
    jthread owner = thread("owner", m_mainGroup, kRunnable, 10);
    m_jvmti.object(lock).monitorOwner = owner;
    m_jvmti.object(lock).monitorEntryCount = 1;
    m_jvmti.object(owner).ownedMonitors = {lock};
    std::vector<jthread> waiting;
    for (jint key : {11, 12, 13}) {
        waiting.push_back(thread("waiting-" + std::to_string(key), m_workers, kWaiting, key));
        m_jvmti.object(waiting.back()).contendedMonitor = lock;
    }
    m_jvmti.object(lock).monitorNotifyWaiters = waiting;
    jthread blocked = thread("blocked", m_workers, kBlocked, 14);
    m_jvmti.object(blocked).contendedMonitor = lock;
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    const std::vector<std::string> lines = linesOf(dump(threads, false));
    const std::string usage = "monitor key=60 class=Ljava/lang/Object; owned=1 owner=10 second=-1 entries=1 ";
    const std::vector<std::string> monitors(lines.end() - 6, lines.end() - 1);
    EXPECT_EQ((std::vector<std::string>{
                  usage + "waiters=[] notifyWaiters=[11,12,13]",
                  usage + "waiters=[] notifyWaiters=[11,12,13]",
                  usage + "waiters=[] notifyWaiters=[11,12,13]",
                  usage + "waiters=[] notifyWaiters=[11,12,13]",
                  usage + "waiters=[14] notifyWaiters=[11,12,13]",
              }),
              monitors);
    EXPECT_EQ(1, m_jvmti.calls("GetObjectMonitorUsage"));
    EXPECT_FALSE(anySuspended());
}

// A thread in Object.wait whose monitor the VM does not name as its contended monitor (JDK 23 on): the
// monitor is the receiver of the topmost Object.wait frame that gives one (wait0, native, from JDK 21 on;
// else wait). It is sent only when its usage lists the thread, and nothing is named when the capability is
// missing or the thread moved on; a VM that names the contended monitor is not asked for the receiver.
TEST_F(JvmtiThreadTest, TheMonitorOfAThreadInObjectWaitIsTheReceiverOfItsWaitFrame) {
    struct Case {
        const char* name;
        bool contendedNamed;      // the VM names the monitor as the contended one (before JDK 23)
        bool nativeReceiver;      // the native wait0 frame gives its receiver
        jvmtiError localFailure;  // GetLocalInstance fails with this (NONE: it answers)
        bool listed;              // the lock's usage lists the thread among its notify waiters
        bool moved;               // the thread's stack changed before its frame was asked for
        bool recorded;
        int receiverCalls;
    };
    const Case cases[] = {
        {"the native frame's receiver", false, true, JVMTI_ERROR_NONE, true, false, true, 1},
        {"the Java frame's receiver", false, false, JVMTI_ERROR_NONE, true, false, true, 2},
        {"named as contended", true, true, JVMTI_ERROR_NONE, true, false, true, 0},
        {"no capability", false, true, JVMTI_ERROR_MUST_POSSESS_CAPABILITY, true, false, false, 1},
        {"no longer listed", false, true, JVMTI_ERROR_NONE, false, false, false, 1},
        {"moved on", false, true, JVMTI_ERROR_NONE, true, true, false, 0},
    };
    jmethodID wait0 = m_jvmti.addMethod(m_objectClass, "wait0", "(J)V");
    m_jvmti.method(wait0).native = true;
    jmethodID wait = m_jvmti.addMethod(m_objectClass, "wait", "(J)V", {{0, 389}});
    jobject lock = monitor(70);
    jthread waiting = thread("waiting", m_mainGroup, kWaiting, 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dropRecords();
        m_jvmti.clearFaults();
        m_jvmti.resetCalls();
        m_jvmti.object(waiting).frames = {
            {wait0, -1, c.nativeReceiver ? lock : nullptr}, {wait, 0, lock}, {m_run, 5}};
        m_jvmti.object(waiting).contendedMonitor = c.contendedNamed ? lock : nullptr;
        m_jvmti.object(lock).monitorNotifyWaiters =
            c.listed ? std::vector<jthread>{waiting} : std::vector<jthread>{};
        if (c.localFailure != JVMTI_ERROR_NONE) {
            m_jvmti.fail("GetLocalInstance", c.localFailure);
        }
        if (c.moved) {
            m_jvmti.onCall("GetFrameLocation", [&](const void*) {
                m_jvmti.object(waiting).frames = {{m_run, 5}};
            });
        }
        JvmtiThread threads(m_agent.get(), m_jvmti.env());
        const std::vector<std::string> lines = linesOf(dump(threads, false));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("dumpEnd time=T", lines.back());
        const std::vector<std::string> monitors = monitorLinesOf(lines);
        EXPECT_EQ(c.recorded
                      ? std::vector<std::string>{"monitor key=70 class=Ljava/lang/Object; owned=0 entries=0 "
                                                 "waiters=[] notifyWaiters=[20]"}
                      : std::vector<std::string>{},
                  monitors);
        EXPECT_EQ(c.receiverCalls, m_jvmti.calls("GetLocalInstance"));
        EXPECT_FALSE(anySuspended());
    }
}

// From JVMTI 23 on the VM's monitor usage is not asked (it may crash the VM while a native thread attaches):
// the records come from what the dump read of every thread. The owner is the thread that owns the monitor
// (entered once where the VM's thread bean cannot count, as here), the waiters the threads that enter it (in
// dump order), the notify waiters those in Object.wait on it; a monitor only waited on has no owner, one that
// a thread waits to enter and no thread of the dump owns is owned by a thread outside it (key 0). The records
// keep their order and count.
TEST_F(JvmtiThreadTest, FromJvmti23OnTheMonitorRecordsComeFromTheThreadsRead) {
    EXPECT_TRUE(JvmtiThread::asksMonitorUsage(FakeJvmti::kDefaultVersion));
    for (jint major : {9, 17, 21, 22}) {
        EXPECT_TRUE(JvmtiThread::asksMonitorUsage(JVMTI_VERSION_INTERFACE_JVMTI | (major << 16))) << major;
    }
    for (jint major : {23, 25, 30}) {
        EXPECT_FALSE(JvmtiThread::asksMonitorUsage(JVMTI_VERSION_INTERFACE_JVMTI | (major << 16))) << major;
    }
    m_jvmti.setVersion(JVMTI_VERSION_INTERFACE_JVMTI | (25 << 16));
    m_jvmti.fail("GetObjectMonitorUsage", JVMTI_ERROR_INTERNAL);
    jmethodID wait0 = m_jvmti.addMethod(m_objectClass, "wait0", "(J)V");
    m_jvmti.method(wait0).native = true;
    jobject lock = monitor(60);
    jobject waitedOnly = monitor(61);
    jthread owner = thread("owner", m_mainGroup, kRunnable, 10);
    m_jvmti.object(owner).ownedMonitors = {lock};
    jthread waitingA = thread("waiting-a", m_workers, kWaiting, 11);
    m_jvmti.object(waitingA).frames = {{wait0, -1, lock}, {m_run, 5}};
    jthread blockedA = thread("blocked-a", m_workers, kBlocked, 12);
    m_jvmti.object(blockedA).contendedMonitor = lock;
    jthread waitingB = thread("waiting-b", m_workers, kWaiting, 13);
    m_jvmti.object(waitingB).frames = {{wait0, -1, lock}, {m_run, 5}};
    jthread blockedB = thread("blocked-b", m_workers, kBlocked, 14);
    m_jvmti.object(blockedB).contendedMonitor = lock;
    jthread alone = thread("alone", m_workers, kWaiting, 15);
    m_jvmti.object(alone).frames = {{wait0, -1, waitedOnly}, {m_run, 5}};
    // A thread waits to enter a monitor that no thread of the dump owns (a virtual thread does).
    jobject elsewhere = monitor(62);
    jthread outside = thread("blocked-outside", m_workers, kBlocked, 16);
    m_jvmti.object(outside).contendedMonitor = elsewhere;
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    const std::vector<std::string> lines = linesOf(dump(threads, false));
    const std::vector<std::string> monitors = monitorLinesOf(lines);
    const std::string usage =
        "monitor key=60 class=Ljava/lang/Object; owned=1 owner=10 second=-1 entries=1 "
        "waiters=[12,14] notifyWaiters=[11,13]";
    EXPECT_EQ((std::vector<std::string>{
                  usage,
                  usage,
                  usage,
                  usage,
                  usage,
                  "monitor key=61 class=Ljava/lang/Object; owned=0 entries=0 waiters=[] notifyWaiters=[15]",
                  "monitor key=62 class=Ljava/lang/Object; owned=1 owner=0 second=-1 entries=1 waiters=[16] "
                  "notifyWaiters=[]",
              }),
              monitors);
    EXPECT_EQ("dumpEnd time=T", lines.back());
    EXPECT_EQ(0, m_jvmti.calls("GetObjectMonitorUsage"));
    EXPECT_FALSE(anySuspended());
}

// A thread suspended while it sleeps or is parked stays there, but when its time runs out (or it is unparked)
// while it is suspended, the VM lets it leave the wait and stops it on its way back into Java: RUNNABLE, with
// the wait's native method on top. A suspending dump sends the state it had when it was stopped, read just
// before and just after its suspension. One stopped on its way into or out of the wait has not returned from
// it either and is sent in it, parked with or without a time-out as LockSupport's frame below asked; any
// other thread, and every thread of a dump that leaves the threads running, is sent as the VM reads it.
TEST_F(JvmtiThreadTest, AThreadWhoseWaitEndedWhileSuspendedIsSentAsItWasWhenStopped) {
    jclass lockSupport = m_jvmti.addClass("Ljava/util/concurrent/locks/LockSupport;");
    jmethodID park = m_jvmti.addMethod(lockSupport, "park", "(Ljava/lang/Object;)V", {{0, 100}});
    jmethodID parkNanos = m_jvmti.addMethod(lockSupport, "parkNanos", "(J)V", {{0, 110}});
    struct Case {
        const char* name;
        jint before;                 // its state when the dump looks at it before suspending it
        jint stopped;                // its state when the suspension takes effect
        std::vector<jmethodID> top;  // its top frames, the first native
        bool suspending;             // the dump suspends the threads
        int32_t sent;
    };
    const Case cases[] = {
        {"slept when stopped", kSleeping, kSleeping, {m_sleep}, true, ThreadDumpClient::kStateTimedWaiting},
        {"parked when stopped", kParked, kParked, {m_park}, true, ThreadDumpClient::kStateWaiting},
        {"went to sleep just before it stopped",
         kRunnable,
         kSleeping,
         {m_sleep},
         true,
         ThreadDumpClient::kStateTimedWaiting},
        {"stopped on its way out of its sleep",
         kRunnable,
         kRunnable,
         {m_sleep},
         true,
         ThreadDumpClient::kStateTimedWaiting},
        {"stopped on its way out of LockSupport.park",
         kRunnable,
         kRunnable,
         {m_park, park},
         true,
         ThreadDumpClient::kStateWaiting},
        {"stopped on its way out of LockSupport.parkNanos",
         kRunnable,
         kRunnable,
         {m_park, parkNanos},
         true,
         ThreadDumpClient::kStateTimedWaiting},
        {"stopped at a park of its own",
         kRunnable,
         kRunnable,
         {m_park},
         true,
         ThreadDumpClient::kStateRunnable},
        {"stopped in another native method",
         kSleeping,
         kSleeping,
         {m_noLines},
         true,
         ThreadDumpClient::kStateRunnable},
        {"a dump that leaves it running",
         kSleeping,
         kSleeping,
         {m_sleep},
         false,
         ThreadDumpClient::kStateRunnable},
    };
    m_jvmti.method(m_noLines).native = true;
    jthread poller = thread("poller", m_mainGroup, kRunnable, 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dropRecords();
        m_jvmti.clearFaults();
        m_jvmti.object(poller).state = c.before;
        std::vector<FakeJvmti::Frame> frames;
        for (jmethodID method : c.top) {
            frames.push_back({method, frames.empty() ? -1 : 0});
        }
        frames.push_back({m_run, 5});
        m_jvmti.object(poller).frames = frames;
        m_jvmti.onCall("SuspendThread", [&](const void* handle) {
            if (handle == poller) {
                m_jvmti.object(poller).state = c.stopped;
            }
        });
        // The wait ends before the stacks are read.
        m_jvmti.onCall(FakeJvmti::kStacksRead, [&](const void*) { m_jvmti.object(poller).state = kRunnable; });
        JvmtiThread threads(m_agent.get(), m_jvmti.env());
        const std::vector<std::string> lines = linesOf(dump(threads, !c.suspending));
        const std::string ticks = std::to_string(m_agent->getStartTicks());
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                         "thread key=30 name=poller group=main id=" + ticks +
                                             " cpu=0 state=" + std::to_string(c.sent) + " priority=5"))
            << testing::PrintToString(lines);
        EXPECT_EQ("dumpEnd time=T", lines.back());
        EXPECT_FALSE(anySuspended());
    }
}

// Threads in Object.wait are among their monitor's notify waiters only, although a VM before JDK 23 lists
// them among the waiters as well; a thread that re-enters the monitor after its wait, and one that enters it,
// stay among the waiters.
TEST_F(JvmtiThreadTest, AThreadInObjectWaitIsOnlyANotifyWaiter) {
    jobject lock = monitor(63);
    jthread owner = thread("owner", m_mainGroup, kRunnable, 40);
    m_jvmti.object(lock).monitorOwner = owner;
    m_jvmti.object(lock).monitorEntryCount = 2;
    m_jvmti.object(owner).ownedMonitors = {lock};
    jthread waiting = thread("waiting", m_workers, kWaiting, 41);
    m_jvmti.object(waiting).contendedMonitor = lock;
    jthread relocking = thread("relocking", m_workers, kBlocked, 42);
    m_jvmti.object(relocking).contendedMonitor = lock;
    jthread entering = thread("entering", m_workers, kBlocked, 43);
    m_jvmti.object(entering).contendedMonitor = lock;
    m_jvmti.object(lock).monitorWaiters = {waiting, relocking, entering};
    m_jvmti.object(lock).monitorNotifyWaiters = {waiting};
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    const std::vector<std::string> monitors = monitorLinesOf(linesOf(dump(threads, false)));
    ASSERT_FALSE(monitors.empty());
    for (const std::string& line : monitors) {
        EXPECT_EQ(
            "monitor key=63 class=Ljava/lang/Object; owned=1 owner=40 second=-1 entries=2 waiters=[42,43] "
            "notifyWaiters=[41]",
            line);
    }
}

// A frame whose class was unloaded after the stacks were read (the VM answers INVALID_METHODID, or
// INVALID_CLASS for its class) is sent as an unknown frame, every text "-" and the line -1, and the dump goes
// on to its end.
TEST_F(JvmtiThreadTest, AFrameWhoseMethodWentAwayIsSentAsUnknown) {
    struct Case {
        const char* function;
        jvmtiError error;
    };
    const Case cases[] = {
        {"GetMethodDeclaringClass", JVMTI_ERROR_INVALID_METHODID},
        {"GetClassSignature", JVMTI_ERROR_INVALID_CLASS},
        {"GetMethodName", JVMTI_ERROR_INVALID_METHODID},
    };
    addScene();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        dropRecords();
        m_jvmti.clearFaults();
        m_jvmti.failFor(c.function,
                        std::string(c.function) == "GetClassSignature" ? static_cast<const void*>(m_app)
                                                                       : static_cast<const void*>(m_run),
                        c.error);
        JvmtiThread threads(m_agent.get(), m_jvmti.env());
        const testsupport::DumpStream stream = dump(threads, true);
        EXPECT_EQ("", stream.error);
        const std::vector<std::string> lines = linesOf(stream);
        EXPECT_EQ("dumpEnd time=T", lines.back());
        const std::string unknown = "frame class=- method=- signature=- source=- line=-1";
        ASSERT_GT(lines.size(), 6u);
        EXPECT_EQ("stack key=1 frames=2", lines[4]);
        EXPECT_EQ(unknown, lines[5]);
        const std::string main =
            "frame class=LApp; method=main signature=([Ljava/lang/String;)V source=App.java "
            "line=20";
        EXPECT_EQ(c.error == JVMTI_ERROR_INVALID_CLASS ? unknown : main, lines[6]);
    }
}

// Naming the monitors of a thread with Java frames makes the VM stop that thread at its next call into the VM
// while it may need a collection (it reallocates what compiled code kept in registers first); a thread inside
// a JNI critical region would hold that collection up for good. So no dump asks JVMTI for the monitors of a
// thread that may be inside such a region (in native code, with Java frames): they come from the VM's lock
// records (its thread bean, which this fake VM has not, so they are left out here), while a thread that waits
// for one of them still names it with its owner. A thread without Java frames is asked as before.
TEST_F(JvmtiThreadTest, TheMonitorsOfAThreadInNativeCodeAreNotNamedThroughJvmti) {
    jobject lock = monitor(64);
    jthread inNative = thread("in-native", m_mainGroup, kInNative, 50);
    m_jvmti.object(inNative).frames = {{m_sleep, -1}, {m_run, 5}};
    m_jvmti.object(inNative).ownedMonitors = {lock};
    m_jvmti.object(lock).monitorOwner = inNative;
    m_jvmti.object(lock).monitorEntryCount = 1;
    jthread blocked = thread("blocked", m_workers, kBlocked, 51);
    m_jvmti.object(blocked).contendedMonitor = lock;
    m_jvmti.object(lock).monitorWaiters = {blocked};
    jobject attachedLock = monitor(65);
    jthread attached = thread("attached", m_mainGroup, kInNative, 52);
    m_jvmti.object(attached).ownedMonitors = {attachedLock};
    m_jvmti.object(attachedLock).monitorOwner = attached;
    m_jvmti.object(attachedLock).monitorEntryCount = 1;
    for (bool leaveRunning : {false, true}) {
        SCOPED_TRACE(leaveRunning ? "running" : "suspending");
        dropRecords();
        m_jvmti.clearFaults();
        std::set<const void*> asked;
        m_jvmti.onCall("GetOwnedMonitorInfo", [&](const void* handle) { asked.insert(handle); });
        JvmtiThread threads(m_agent.get(), m_jvmti.env());
        const std::vector<std::string> lines = linesOf(dump(threads, leaveRunning));
        EXPECT_EQ("dumpEnd time=T", lines.back());
        EXPECT_EQ(0u, asked.count(inNative));
        EXPECT_EQ(1u, asked.count(attached));
        EXPECT_EQ(
            (std::vector<std::string>{
                "monitor key=64 class=Ljava/lang/Object; owned=1 owner=50 second=-1 entries=1 waiters=[51] "
                "notifyWaiters=[]",
                "monitor key=65 class=Ljava/lang/Object; owned=1 owner=52 second=-1 entries=1 waiters=[] "
                "notifyWaiters=[]",
            }),
            monitorLinesOf(lines));
        EXPECT_FALSE(anySuspended());
    }
}

// A thread that was not suspended when its stack was read (every thread of a dump that leaves the threads
// running) may have entered a JNI critical region since, whatever it did then: its monitors are never named
// through JVMTI. A suspended thread in Java code is asked.
TEST_F(JvmtiThreadTest, TheMonitorsOfAThreadThatRunsAreNotNamedThroughJvmti) {
    jobject lock = monitor(66);
    jthread runner = thread("runner", m_mainGroup, kRunnable, 53);
    m_jvmti.object(runner).frames = {{m_run, 5}};
    m_jvmti.object(runner).ownedMonitors = {lock};
    m_jvmti.object(lock).monitorOwner = runner;
    m_jvmti.object(lock).monitorEntryCount = 1;
    for (bool leaveRunning : {false, true}) {
        SCOPED_TRACE(leaveRunning ? "running" : "suspending");
        dropRecords();
        std::set<const void*> asked;
        m_jvmti.onCall("GetOwnedMonitorInfo", [&](const void* handle) { asked.insert(handle); });
        JvmtiThread threads(m_agent.get(), m_jvmti.env());
        const std::vector<std::string> lines = linesOf(dump(threads, leaveRunning));
        EXPECT_EQ("dumpEnd time=T", lines.back());
        EXPECT_EQ(leaveRunning ? 0u : 1u, asked.count(runner));
        EXPECT_FALSE(anySuspended());
    }
}

// A VM that reads the locals of another thread only while it stands still (JDK 21 on) still gives the monitor
// of a thread in Object.wait to a dump that leaves the threads running: that thread alone is suspended for
// the read and resumed at once; no other thread is suspended.
TEST_F(JvmtiThreadTest, ADumpThatLeavesTheThreadsRunningNamesTheMonitorOfAThreadInObjectWait) {
    m_jvmti.setVersion(JVMTI_VERSION_INTERFACE_JVMTI | (25 << 16));
    m_jvmti.setLocalsOfSuspendedThreadsOnly(true);
    addScene();
    jmethodID wait0 = m_jvmti.addMethod(m_objectClass, "wait0", "(J)V");
    m_jvmti.method(wait0).native = true;
    jobject lock = monitor(71);
    jthread waiting = thread("waiting", m_mainGroup, kWaiting, 21);
    m_jvmti.object(waiting).frames = {{wait0, -1, lock}, {m_run, 5}};
    std::set<std::string> suspended;
    m_jvmti.onCall("GetLocalInstance", [&](const void*) {
        const std::set<std::string> now = suspendedWhileRead();
        suspended.insert(now.begin(), now.end());
    });
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    const std::vector<std::string> monitors = monitorLinesOf(linesOf(dump(threads, true)));
    EXPECT_NE(
        monitors.end(),
        std::find(monitors.begin(), monitors.end(),
                  "monitor key=71 class=Ljava/lang/Object; owned=0 entries=0 waiters=[] notifyWaiters=[21]"))
        << testing::PrintToString(monitors);
    EXPECT_EQ((std::set<std::string>{"waiting"}), suspended);
    EXPECT_EQ(1, m_jvmti.calls("SuspendThread"));
    EXPECT_FALSE(anySuspended());
}

// The threads run again before collectThreads returns: nothing of the dump waits for the Collector while a
// thread stands still, and the records it read may go (the agent's thread lock is not needed to send).
TEST_F(JvmtiThreadTest, TheThreadsRunAgainBeforeTheDumpIsSent) {
    addScene();
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    EXPECT_TRUE(threads.isDetachedAfterCollect());
    threads.collectThreads(m_jni.env(), false);
    EXPECT_FALSE(anySuspended());
    EXPECT_EQ(6, threads.getThreadCount());
    // The records change and go meanwhile; what is sent was read before.
    dropRecords();
    const int calls = static_cast<int>(m_jvmti.callLog().size());
    const testsupport::DumpStream stream = [&] {
        dumptest::DumpAgent channelAgent(m_collector, m_dir);
        {
            ThreadDumpClient client(&channelAgent.agent(), &channelAgent.configuration());
            EXPECT_EQ(0, client.connect(Client::kReasonRegister));
            threads.sendThreadInfo(&client, 1);
            threads.sendStackTrace(&client, 1);
            threads.sendMonitorInfo(&client);
        }
        return testsupport::readThreadDump(*dumptest::closedChannel(m_collector, Client::kThreadDump));
    }();
    EXPECT_EQ(calls, static_cast<int>(m_jvmti.callLog().size())) << "sending asks the VM nothing";
    ASSERT_EQ(7u, stream.records.size());
    EXPECT_EQ("thread key=1 name=main group=main id=" + std::to_string(m_agent->getStartTicks()) +
                  " cpu=5000 state=2 priority=7",
              stream.records[0].line);
    EXPECT_THROW(threads.sendThreadInfo(nullptr, 6), JvmtiError);
    threads.releaseThreads();
    EXPECT_THROW(threads.sendStackTrace(nullptr, 0), JvmtiError) << "nothing is kept after the release";
}

// The option threaddumpsuspendthreads wins over the request; unset, the request decides.
TEST_F(JvmtiThreadTest, TheSuspendOptionWinsOverTheRequest) {
    struct Case {
        const char* option;
        bool leaveRunning;
        bool suspends;
    };
    const Case cases[] = {
        {"", false, true},
        {"", true, false},
        {"threaddumpsuspendthreads=false", false, false},
        {"threaddumpsuspendthreads=true", true, true},
    };
    addScene();
    for (const Case& c : cases) {
        dropRecords();
        m_agent = std::make_unique<JavaAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        init(c.option);
        useAgentGroup();
        std::set<std::string> suspended;
        m_jvmti.clearFaults();
        m_jvmti.onCall(FakeJvmti::kStacksRead, [&](const void*) { suspended = suspendedWhileRead(); });
        JvmtiThread threads(m_agent.get(), m_jvmti.env());
        std::string console;
        const testsupport::DumpStream stream = dump(threads, c.leaveRunning, &console);
        EXPECT_EQ(1u, stream.count(ThreadDumpClient::kRecordDumpEnd)) << c.option;
        EXPECT_EQ(c.suspends, !suspended.empty()) << c.option << " " << c.leaveRunning;
        EXPECT_EQ(c.suspends, threads.getSuspendFlag());
        EXPECT_NE(std::string::npos,
                  console.find(c.suspends ? "4 threads are suspended" : "0 threads are suspended"))
            << console;
        EXPECT_FALSE(anySuspended());
    }
}

// A thread that ended between the listing and its record is left out and not counted: the dump still ends
// with its end record.
TEST_F(JvmtiThreadTest, AThreadThatEndedMeanwhileIsLeftOut) {
    addScene();
    // It ends as it is to be suspended.
    m_jvmti.onCall("SuspendThread", [&](const void* handle) {
        if (handle == m_worker) {
            m_jvmti.object(m_worker).state = JVMTI_THREAD_STATE_TERMINATED;
        }
    });
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    const testsupport::DumpStream stream = dump(threads, false);
    EXPECT_EQ(5u, stream.count(ThreadDumpClient::kRecordThreadInfo));
    EXPECT_EQ(1u, stream.count(ThreadDumpClient::kRecordDumpEnd));
    for (const std::string& line : stream.lines()) {
        EXPECT_EQ(std::string::npos, line.find("worker-1")) << line;
    }
    EXPECT_FALSE(anySuspended());
}

// A failure while the third thread is read: the records of the threads before it go out, then the dump ends
// without its end record, with the warning; every thread runs again.
TEST_F(JvmtiThreadTest, AFailureAtTheThirdThreadKeepsTheRecordsBeforeIt) {
    addScene();
    m_jvmti.failFor("GetObjectHashCode", m_worker, JVMTI_ERROR_INVALID_OBJECT);
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    std::string console;
    const testsupport::DumpStream stream = dump(threads, false, &console);
    const std::vector<std::string> lines = linesOf(stream);
    ASSERT_EQ(7u, lines.size()) << testing::PrintToString(lines);
    EXPECT_EQ("stack key=1 frames=2", lines[4]);
    EXPECT_EQ(0u, stream.count(ThreadDumpClient::kRecordDumpEnd));
    EXPECT_NE(std::string::npos, console.find("Thread::createThreadDump(): Couldn't get Object HashCode"))
        << console;
    EXPECT_FALSE(anySuspended());
}

// The failures that only mean "unknown": no CPU-time capability, no line numbers, no source file name, no
// monitor capabilities.
TEST_F(JvmtiThreadTest, MissingCapabilitiesLeaveUnknownValues) {
    addScene();
    m_jvmti.setCapabilityChecks(true);
    jvmtiCapabilities wanted = {};
    wanted.can_suspend = 1;
    ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti.env()->AddCapabilities(&wanted));
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    const testsupport::DumpStream stream = dump(threads, false);
    const std::vector<std::string> lines = linesOf(stream);
    EXPECT_EQ(1u, stream.count(ThreadDumpClient::kRecordDumpEnd));
    EXPECT_EQ(0u, stream.count(ThreadDumpClient::kRecordMonitorInfo));
    EXPECT_EQ("thread key=1 name=main group=main id=" + std::to_string(m_agent->getStartTicks()) +
                  " cpu=-1 state=2 priority=7",
              lines[3]);
    EXPECT_EQ("frame class=LApp; method=run signature=()V source=- line=-1", lines[5]);
}

// On an IBM VM a hash code whose upper half is clear carries its lower half twice.
TEST_F(JvmtiThreadTest, AnIbmVmSpreadsSmallHashCodes) {
    EXPECT_EQ(0x00050005, JvmtiThread::spreadIbmHashCode(5));
    EXPECT_EQ(0x12340001, JvmtiThread::spreadIbmHashCode(0x12340001));
    EXPECT_EQ(static_cast<int32_t>(0xffffffff), JvmtiThread::spreadIbmHashCode(0xffff));
    addScene();
    m_agent->setVmVendor(util::String(JvmtiThread::kIbmVendor));
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    const testsupport::DumpStream stream = dump(threads, false);
    const std::vector<std::string> lines = linesOf(stream);
    EXPECT_EQ(0u, lines[3].find("thread key=65537 name=main")) << lines[3];
    EXPECT_EQ(
        "monitor key=5046349 class=Ljava/lang/Object; owned=1 owner=65537 second=-1 entries=1 "
        "waiters=[131074] "
        "notifyWaiters=[]",
        lines[lines.size() - 3]);
}

// The Collector chooses another timer after the agent's start: a thread first met by a dump still starts at
// the agent's start on the timer in use, never on the timer the agent started with.
TEST_F(JvmtiThreadTest, AThreadFirstMetByADumpStartsAtTheAgentsStartOnTheTimerInUse) {
    util::TimeProvider* time = m_agent->getTimeProvider();
    const int32_t first = time->getTimer();
    ASSERT_EQ(util::TimeProvider::kStandardTimer, first) << "hirestimer=os";
    ASSERT_TRUE(m_agent->selectTimer(util::TimeProvider::kPosixTimer, 0));
    if (time->getTimer() == first) {
        GTEST_SKIP() << "no second timer here";
    }
    const int64_t sinceStart = time->getTicks() - m_agent->getStartTicks();
    EXPECT_GE(sinceStart, 0);
    EXPECT_LT(sinceStart, 600 * time->getFrequency()) << "ten minutes at most on the new timer";
    addScene();
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    const std::vector<std::string> lines = linesOf(dump(threads, false));
    EXPECT_EQ(
        0u, lines[3].find("thread key=1 name=main group=main id=" + std::to_string(m_agent->getStartTicks())))
        << lines[3];
}

// A thread with a record of its own (ThreadStart's) is dumped with its start ticks and keeps its record; the
// others are read through records of the dump's own, which go with the read: no record and no reference of
// the dump outlives it.
TEST_F(JvmtiThreadTest, RecordsADumpMakesGoWithTheDump) {
    addScene();
    auto* own = new JvmtiThreadData(m_agent.get(), m_mainThread, m_jvmti.env(), m_jni.env(), 4242);
    m_jvmti.object(m_mainThread).localStorage = own;
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    const std::vector<std::string> lines = linesOf(dump(threads, false));
    EXPECT_EQ(0u, lines[3].find("thread key=1 name=main group=main id=4242 ")) << lines[3];
    EXPECT_EQ(own, m_jvmti.object(m_mainThread).localStorage);
    EXPECT_EQ(2, recordCount());
    EXPECT_EQ(2, m_jni.liveGlobalRefs()) << "only the record's own and the agent's group";
}

// A VM call that does not return while the threads stand still (one that waits for a suspended thread, as a
// garbage collection held up by a thread suspended in a JNI critical region does; here the last thread's CPU
// time) gets them resumed by the watchdog once its bound passed; the call then returns, the dump ends with
// its own error after the records read before, and the watchdog's line is logged once. Nothing resumes the
// threads a second time.
TEST_F(JvmtiThreadTest, TheWatchdogResumesTheThreadsWhenAVmCallDoesNotReturn) {
    addScene();
    JvmtiThread threads(m_agent.get(), m_jvmti.env());
    JvmtiThreadSuspender::Settings settings;
    settings.m_watchdogMillis = 50;
    threads.setSuspenderSettings(settings);
    std::atomic<bool> resumedMeanwhile{false};
    int calls = 0;
    m_jvmti.onCall("GetThreadCpuTime", [&](const void*) {
        if (++calls != 6) {
            return;
        }
        resumedMeanwhile = channeltest::waitUntil(
            [&] {
                jint state = 0;
                m_jvmti.env()->GetThreadState(m_mainThread, &state);
                return (state & JVMTI_THREAD_STATE_SUSPENDED) == 0;
            },
            60000);
    });
    std::string console;
    const testsupport::DumpStream stream = dump(threads, false, &console);
    EXPECT_TRUE(resumedMeanwhile.load());
    EXPECT_TRUE(threads.wasGivenUp());
    // Taken again with the threads running: every thread, and the end record.
    EXPECT_EQ(6u, stream.count(ThreadDumpClient::kRecordThreadInfo));
    EXPECT_EQ(1u, stream.count(ThreadDumpClient::kRecordDumpEnd));
    EXPECT_EQ(1u, dumptest::countOf(console,
                                    "did not end within 50 ms; 4 of them were resumed and the dump is "
                                    "given up"))
        << console;
    EXPECT_EQ(1u, dumptest::countOf(console, "it is taken again with the threads running")) << console;
    // The waiting threads in one call, the busy one (main) in the next; nothing resumes them a second time.
    EXPECT_EQ(2, m_jvmti.calls("ResumeThreadList"));
    EXPECT_EQ(4, m_jvmti.calls("SuspendThread"));
    EXPECT_FALSE(anySuspended());
}

// ---- the suspender

class JvmtiThreadSuspenderTest : public JvmtiThreadTest {};

// The threads are suspended by helper threads of the suspender side by side, each attached to the VM as
// "qvagenthelper" and detached again once the threads run (at the latest when the suspender ends); the
// threads are named before the first is suspended.
TEST_F(JvmtiThreadSuspenderTest, HelpersShareTheSuspensionAndDetach) {
    for (int i = 0; i < 40; ++i) {
        thread("busy-" + std::to_string(i), m_mainGroup, kRunnable, 1000 + i);
    }
    std::mutex mutex;
    std::condition_variable entered;
    std::set<std::thread::id> suspenders;
    int namedBefore = -1;
    // Each suspension waits until a second thread suspends too: side by side, they overlap.
    m_jvmti.onCall("SuspendThread", [&](const void*) {
        std::unique_lock<std::mutex> lock(mutex);
        suspenders.insert(std::this_thread::get_id());
        if (namedBefore < 0) {
            namedBefore = m_jvmti.calls("GetThreadInfo");
        }
        entered.notify_all();
        entered.wait_for(lock, std::chrono::seconds(30), [&] { return suspenders.size() > 1; });
    });
    // Only threads that attach get an environment, this one too.
    m_jni.setAttachedByDefault(false);
    JNIEnv* env = nullptr;
    ASSERT_EQ(JNI_OK, m_jni.vm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr));
    JvmtiThreadSuspender::Settings settings;
    settings.m_maxHelpers = 4;
    {
        JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true, settings);
        suspender.suspendAll(&JvmtiThreadSuspender::jitFilter);
        EXPECT_EQ(40, suspender.getSuspendedCount());
        EXPECT_EQ(40u, suspendedWhileRead().size());
        EXPECT_GE(namedBefore, 40) << "every thread is named before the first is suspended";
        suspender.resumeAll();
        EXPECT_FALSE(anySuspended());
        EXPECT_GT(suspenders.size(), 1u);
        // The helpers detach on their own once the threads run; the suspender's end waits for them.
    }
    m_jni.vm()->DetachCurrentThread();
    m_jni.setAttachedByDefault(true);
    std::vector<FakeJni::Attachment> attachments = m_jni.attachments();
    ASSERT_GE(attachments.size(), 3u) << "this thread, the watchdog and helpers";
    EXPECT_LE(attachments.size(), 6u);
    attachments.erase(attachments.begin());
    for (const FakeJni::Attachment& attachment : attachments) {
        EXPECT_EQ(JvmtiThreadSuspender::kHelperThreadName, attachment.name);
        EXPECT_TRUE(attachment.daemon);
    }
    EXPECT_EQ(static_cast<int>(attachments.size()) + 1, m_jni.detachments());
    EXPECT_EQ(0, m_jni.liveGlobalRefs());
}

// The caller, the JIT compiler thread and a thread that is not alive (one that attaches, listed before its
// Thread object is constructed) keep running; a program's threads named like the agent's, in a group of its own
// that it named like the agent's, or in the agent's own group, are suspended like any other (the agent's own
// threads are known only by the Thread objects they attached with, which a fake VM has none of); a second
// suspendAll does nothing; resumeAll lets every thread go and deletes its references.
TEST_F(JvmtiThreadSuspenderTest, SuspendsEveryOtherThreadButTheAgentsOwn) {
    addScene();
    thread("qvagentstarter", m_mainGroup, kRunnable, 6);
    thread("qvagenthelper", m_mainGroup, kSleeping, 8);
    jthreadGroup lookalike = m_jvmti.addThreadGroup(JavaAgent::kThreadGroupName, m_mainGroup);
    thread("lookalike", lookalike, kRunnable, 9);
    jthread attaching = thread("", m_mainGroup, 0, 7);
    (void)attaching;
    JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true);
    suspender.suspendAll(&JvmtiThreadSuspender::jitFilter);
    EXPECT_EQ((std::set<std::string>{"main", "worker-1", "Finalizer", "qvagentstarter", "qvagenthelper",
                                     "lookalike", "qvmetricstimer"}),
              suspendedWhileRead());
    EXPECT_EQ(7, suspender.getSuspendedCount());
    EXPECT_EQ(7, m_jni.liveGlobalRefs() - recordCount());
    suspender.suspendAll(nullptr);
    EXPECT_EQ(7, suspender.getSuspendedCount());
    suspender.resumeAll();
    EXPECT_FALSE(anySuspended());
    EXPECT_EQ(-1, suspender.getSuspendedCount());
    EXPECT_EQ(recordCount(), m_jni.liveGlobalRefs()) << "only the records' own";
    // With the flag clear the filter admits nothing.
    JvmtiThreadSuspender idle(m_agent.get(), m_jvmti.env(), false);
    idle.suspendAll(&JvmtiThreadSuspender::jitFilter);
    EXPECT_EQ(0, idle.getSuspendedCount());
    idle.resumeAll();
    EXPECT_EQ(-1, idle.getSuspendedCount());
}

// What costs is a busy thread: its suspension waits until it can stop. So the busy threads (running Java
// code) are suspended first and all at once, one helper each (at most m_maxHelpers), and the others (waiting,
// blocked, in native code) after them. A VM of JVMTI 21 or later suspends one thread at a time: there the
// dumping thread suspends them all alone, in the same order, in lists.
TEST_F(JvmtiThreadSuspenderTest, TheBusyThreadsAreSuspendedFirstAndAllAtOnce) {
    constexpr int kBusy = 5;
    std::set<jthread> busy;
    for (int i = 0; i < kBusy; ++i) {
        busy.insert(thread("busy-" + std::to_string(i), m_mainGroup, kRunnable, 1100 + i));
    }
    const jint others[] = {kSleeping, kBlocked,  kWaiting,
                           kParked,   kInNative, kRunnable | JVMTI_THREAD_STATE_SUSPENDED};
    std::vector<jthread> idle;
    for (size_t i = 0; i < sizeof others / sizeof others[0]; ++i) {
        idle.push_back(
            thread("idle-" + std::to_string(i), m_mainGroup, others[i], 1200 + static_cast<jint>(i)));
    }
    // The last one was suspended by someone else already.
    m_jvmti.object(idle.back()).suspended = true;
    for (int version : {17, 21}) {
        SCOPED_TRACE(version);
        dropRecords();
        m_jvmti.clearFaults();
        m_jvmti.setVersion(JVMTI_VERSION_INTERFACE_JVMTI | (version << 16));
        std::mutex mutex;
        std::condition_variable changed;
        int busyInFlight = 0;
        bool allAtOnce = false;
        m_jvmti.resetCalls();
        m_jvmti.onCall("SuspendThread", [&](const void* handle) {
            std::unique_lock<std::mutex> lock(mutex);
            if (version < 21 && busy.count(static_cast<jthread>(const_cast<void*>(handle))) != 0) {
                // Each busy thread's suspension waits until every busy thread's is under way.
                ++busyInFlight;
                changed.notify_all();
                allAtOnce =
                    changed.wait_for(lock, std::chrono::seconds(30), [&] { return busyInFlight == kBusy; }) ||
                    allAtOnce;
            }
        });
        m_jni.setAttachedByDefault(false);
        JNIEnv* env = nullptr;
        ASSERT_EQ(JNI_OK, m_jni.vm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr));
        const size_t attachedBefore = m_jni.attachments().size();
        {
            JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true);
            suspender.suspendAll(nullptr);
            EXPECT_EQ(kBusy + static_cast<int>(idle.size()) - 1, suspender.getSuspendedCount());
            suspender.resumeAll();
        }
        m_jni.vm()->DetachCurrentThread();
        m_jni.setAttachedByDefault(true);
        // The one suspended by someone else is not among them.
        const std::vector<const void*> order = m_jvmti.suspensions();
        ASSERT_EQ(static_cast<size_t>(kBusy) + idle.size() - 1, order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(i < kBusy, busy.count(static_cast<jthread>(const_cast<void*>(order[i]))) == 1) << i;
        }
        // The watchdog and a helper per busy thread; none but the watchdog where one suspension runs at a
        // time.
        EXPECT_EQ(version < 21 ? 1u + kBusy : 1u, m_jni.attachments().size() - attachedBefore);
        EXPECT_EQ(version < 21, allAtOnce);
        // From JVMTI 21 on in lists (the busy threads in one of their own), none one by one.
        EXPECT_EQ(version < 21 ? 0 : 2, m_jvmti.calls("SuspendThreadList"));
        EXPECT_EQ(version < 21 ? kBusy + static_cast<int>(idle.size()) : 0, m_jvmti.calls("SuspendThread"));
    }
    m_jvmti.object(idle.back()).suspended = false;
    EXPECT_FALSE(anySuspended());
}

// The helpers stay attached, idle, for a while after a suspension: the next suspension of a series of dumps
// finds them ready (no new thread attaches), and once they lingered long enough they detach on their own; the
// one watchdog serves every suspension of the suspender. When the VM ends they all detach at once.
TEST_F(JvmtiThreadSuspenderTest, IdleHelpersServeTheNextSuspensionAndThenDetach) {
    for (int i = 0; i < 3; ++i) {
        thread("busy-" + std::to_string(i), m_mainGroup, kRunnable, 1400 + i);
    }
    m_jni.setAttachedByDefault(false);
    JNIEnv* env = nullptr;
    ASSERT_EQ(JNI_OK, m_jni.vm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr));
    const auto attached = [&] { return static_cast<int>(m_jni.attachments().size()) - 1; };
    const auto suspendAndResume = [&](JvmtiThreadSuspender& suspender) {
        suspender.suspendAll(nullptr);
        EXPECT_EQ(3, suspender.getSuspendedCount());
        suspender.resumeAll();
    };
    JvmtiThreadSuspender::Settings settings;
    settings.m_helperLingerMillis = 600000;
    {
        JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true, settings);
        suspendAndResume(suspender);
        EXPECT_TRUE(channeltest::waitUntil([&] { return attached() == 4; }))
            << "the watchdog and three helpers";
        suspendAndResume(suspender);
        EXPECT_EQ(4, attached()) << "the same crew";
        EXPECT_EQ(0, m_jni.detachments());
        // The VM ends: the idle helpers and the watchdog detach now, while the suspender still stands.
        suspender.letCrewGo();
        EXPECT_TRUE(channeltest::waitUntil([&] { return m_jni.detachments() == 4; })) << m_jni.detachments();
        // A later suspension starts them again; lingering no longer, the helpers go at once after it.
        settings.m_helperLingerMillis = 0;
        suspender.setSettings(settings);
        suspendAndResume(suspender);
        EXPECT_TRUE(channeltest::waitUntil([&] { return m_jni.detachments() == 7; })) << m_jni.detachments();
        EXPECT_EQ(8, attached());
        // A short linger runs out: the helpers, idle since their part of the work was done, detach once it
        // ended, without another suspension.
        settings.m_helperLingerMillis = 200;
        suspender.setSettings(settings);
        suspendAndResume(suspender);
        EXPECT_TRUE(channeltest::waitUntil([&] { return m_jni.detachments() == 10; })) << m_jni.detachments();
        EXPECT_EQ(11, attached());
    }
    EXPECT_EQ(11, m_jni.detachments()) << "the watchdog, once the suspender ended";
    m_jni.vm()->DetachCurrentThread();
    m_jni.setAttachedByDefault(true);
    EXPECT_FALSE(anySuspended());
}

// From JVMTI 21 on the VM lets no thread be resumed while a suspension is under way, and a thread that reaches
// no safepoint poll keeps its suspension under way: the watchdog then cannot keep its bound. It resumes the
// threads as soon as the VM lets it, the busy ones last, and logs how long they really stood still; the
// threads whose suspension was under way are resumed once it ended, and that is logged too. Here the busy
// threads stand still (their list came first) and the idle thread's list ends only a while after the watchdog
// asked for the resumption.
TEST_F(JvmtiThreadSuspenderTest, TheWatchdogLogsHowLongTheThreadsReallyStoodStill) {
    m_jvmti.setVersion(JVMTI_VERSION_INTERFACE_JVMTI | (21 << 16));
    constexpr auto kHeldOn = std::chrono::milliseconds(200);
    std::vector<jthread> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(thread("busy-" + std::to_string(i), m_mainGroup, kRunnable, 1300 + i));
    }
    jthread idle = thread("idle", m_mainGroup, kSleeping, 1310);
    std::mutex mutex;
    std::condition_variable changed;
    bool resumeAsked = false;
    bool suspensionEnded = false;
    int lists = 0;
    m_jvmti.onCall("SuspendThreadList", [&](const void*) {
        std::unique_lock<std::mutex> lock(mutex);
        if (++lists != 2) {
            return;
        }
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return resumeAsked; });
        // The thread reaches its poll a while after the watchdog asked.
        changed.wait_for(lock, kHeldOn, [] { return false; });
        suspensionEnded = true;
        changed.notify_all();
    });
    m_jvmti.onCall("ResumeThreadList", [&](const void*) {
        std::unique_lock<std::mutex> lock(mutex);
        if (resumeAsked) {
            return;
        }
        resumeAsked = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return suspensionEnded; });
    });
    JvmtiThreadSuspender::Settings settings;
    settings.m_watchdogMillis = 50;
    // The watchdog logs on its own thread; it has ended when the suspender has.
    const std::string console = dumptest::consoleOf(*m_agent->getLog(), [&] {
        JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true, settings);
        suspender.suspendAll(nullptr);
        EXPECT_TRUE(suspender.isGivenUp());
        suspender.resumeAll();
        EXPECT_GE(suspender.lastStandstillMillis(), kHeldOn.count());
    });
    EXPECT_FALSE(anySuspended());
    EXPECT_FALSE(m_jvmti.object(idle).suspended);
    const std::regex given(
        "did not end within 50 ms \\(suspending them alone took half of it\\); 3 of them were resumed and the "
        "dump is given up; those resumed first stood still for at most ([0-9]+) ms, the last for at most "
        "([0-9]+) ms");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(console, match, given)) << console;
    // Given up at half the bound, while the last list was still being suspended; the figures count from the
    // first thread's stop and take in the time the VM held the resumption back.
    EXPECT_GE(std::stoll(match[2].str()), kHeldOn.count()) << console;
    EXPECT_LE(std::stoll(match[1].str()), std::stoll(match[2].str())) << console;
    const std::regex late("the VM resumed the threads only ([0-9]+) ms after the watchdog asked");
    ASSERT_TRUE(std::regex_search(console, match, late)) << console;
    EXPECT_GE(std::stoll(match[1].str()), kHeldOn.count()) << console;
    const std::regex underWay(
        "1 threads whose suspension was under way when the dump was given up were resumed once it had ended; "
        "they stood still for at most ([0-9]+) ms");
    ASSERT_TRUE(std::regex_search(console, match, underWay)) << console;
    EXPECT_GE(std::stoll(match[1].str()), kHeldOn.count()) << console;
}

// A give-up resumes the waiting threads first and the busy ones last, each in one call, and says how long the
// first and the last stood still.
TEST_F(JvmtiThreadSuspenderTest, AGiveUpResumesTheBusyThreadsLast) {
    std::vector<jthread> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(thread("busy-" + std::to_string(i), m_mainGroup, kRunnable, 1500 + i));
    }
    std::vector<jthread> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(thread("idle-" + std::to_string(i), m_mainGroup, kSleeping, 1510 + i));
    }
    JvmtiThreadSuspender::Settings settings;
    settings.m_watchdogMillis = 50;
    settings.m_maxHelpers = 0;
    std::mutex mutex;
    std::vector<std::set<const void*>> calls;
    m_jvmti.onCall("ResumeThreadList", [&](const void*) {
        // Which threads stand still as each call begins.
        std::set<const void*> standing;
        for (jthread thread : m_threads) {
            if (m_jvmti.object(thread).suspended) {
                standing.insert(thread);
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(standing);
    });
    const std::string console = dumptest::consoleOf(*m_agent->getLog(), [&] {
        JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true, settings);
        suspender.suspendAll(nullptr);
        EXPECT_TRUE(channeltest::waitUntil([&] { return suspender.isGivenUp(); }, 30000));
        suspender.resumeAll();
    });
    EXPECT_FALSE(anySuspended());
    ASSERT_EQ(2u, calls.size()) << console;
    // The first call finds every thread standing; the second only the busy ones.
    EXPECT_EQ(5u, calls[0].size());
    EXPECT_EQ(std::set<const void*>(busy.begin(), busy.end()), calls[1]);
    EXPECT_NE(std::string::npos, console.find("5 of them were resumed and the dump is given up; those resumed "
                                              "first stood still for at most "))
        << console;
}

// Without a watchdog nothing is suspended: when the watchdog cannot attach to the VM, the suspension says so
// and returns at once (here no thread is busy, so no helper attaches either).
TEST_F(JvmtiThreadSuspenderTest, NothingIsSuspendedWithoutAWatchdog) {
    addScene();
    // The agent's group goes while this thread can still reach the fake VM.
    m_jni.env()->DeleteGlobalRef(m_agent->getThreadGroup());
    m_agent->setThreadGroup(nullptr);
    m_jvmti.object(m_mainThread).state = kSleeping;
    m_jvmti.object(m_jit).state = kParked;
    // Only threads that attach get an environment, this one too.
    m_jni.setAttachedByDefault(false);
    JNIEnv* env = nullptr;
    ASSERT_EQ(JNI_OK, m_jni.vm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr));
    m_jni.refuseAttaches(1);
    std::string console;
    {
        JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true);
        console = dumptest::consoleOf(*m_agent->getLog(), [&] { suspender.suspendAll(nullptr); });
        EXPECT_EQ(0, suspender.getSuspendedCount());
        suspender.resumeAll();
    }
    EXPECT_NE(std::string::npos, console.find("a helper thread did not attach")) << console;
    EXPECT_NE(std::string::npos,
              console.find("no watchdog thread could attach to the VM, no thread suspended"))
        << console;
    EXPECT_EQ(0, m_jvmti.calls("SuspendThread"));
    EXPECT_FALSE(anySuspended());
    m_jni.vm()->DetachCurrentThread();
    m_jni.setAttachedByDefault(true);
}

// Per-thread failures: already suspended by someone else (left to them), ended meanwhile (skipped), no
// capability and no VM function to fall back on (a warning each).
TEST_F(JvmtiThreadSuspenderTest, ThreadsThatCannotBeSuspendedAreSkipped) {
    addScene();
    m_jvmti.object(m_waiter).suspended = true;
    m_jvmti.failFor("SuspendThread", m_worker, JVMTI_ERROR_THREAD_NOT_ALIVE);
    JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true);
    std::set<std::string> suspended;
    // The lines of the suspension are written once the threads run again.
    const std::string console = dumptest::consoleOf(*m_agent->getLog(), [&] {
        suspender.suspendAll(nullptr);
        suspended = suspendedWhileRead();
        suspender.resumeAll();
    });
    EXPECT_EQ((std::set<std::string>{"main", "Finalizer", "JIT Compilation Thread", "qvmetricstimer"}), suspended);
    EXPECT_NE(std::string::npos, console.find("Cannot suspend thread that is not alive, skipped."))
        << console;
    EXPECT_TRUE(m_jvmti.object(m_waiter).suspended) << "someone else's suspension stays";
    m_jvmti.object(m_waiter).suspended = false;
    EXPECT_FALSE(anySuspended());

    if (JvmtiThreadSuspender::getVmSuspend() == nullptr) {
        m_jvmti.clearFaults();
        m_jvmti.fail("SuspendThread", JVMTI_ERROR_MUST_POSSESS_CAPABILITY);
        JvmtiThreadSuspender without(m_agent.get(), m_jvmti.env(), true);
        const std::string out = dumptest::consoleOf(*m_agent->getLog(), [&] { without.suspendAll(nullptr); });
        EXPECT_EQ(5u, dumptest::countOf(out, "Error suspending Thread")) << out;
        EXPECT_NE(std::string::npos, out.find("0 threads are suspended")) << out;
    }
}

// A thread that cannot be resumed does not keep the others suspended: the list resumes them all, the
// references go, the suspender is idle, and the first failure is raised afterwards.
TEST_F(JvmtiThreadSuspenderTest, AFailedResumeStillResumesTheOthersAndFreesEverything) {
    addScene();
    // Without helpers the threads are suspended in the order listed.
    JvmtiThreadSuspender::Settings alone;
    alone.m_maxHelpers = 0;
    JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true, alone);
    suspender.suspendAll(&JvmtiThreadSuspender::jitFilter);
    ASSERT_EQ(4, suspender.getSuspendedCount());
    m_jvmti.failFor("ResumeThreadList", m_worker, JVMTI_ERROR_INTERNAL);
    try {
        suspender.resumeAll();
        ADD_FAILURE() << "no failure raised";
    } catch (const JvmtiError& e) {
        EXPECT_EQ(JVMTI_ERROR_INTERNAL, e.getErrorCode());
        EXPECT_EQ(0u,
                  std::string(e.what()).find("Thread[1] 'worker-1' could not be resumed, behavior of the SUD "
                                             "might be compromised."))
            << e.what();
    }
    EXPECT_EQ(-1, suspender.getSuspendedCount());
    EXPECT_FALSE(m_jvmti.object(m_mainThread).suspended);
    EXPECT_FALSE(m_jvmti.object(m_waiter).suspended);
    EXPECT_EQ(recordCount(), m_jni.liveGlobalRefs());
    m_jvmti.object(m_worker).suspended = false;
}

// Resuming needs no JNI environment: a thread the VM does not know resumes what another suspended.
TEST_F(JvmtiThreadSuspenderTest, AThreadWithoutEnvironmentStillResumes) {
    addScene();
    JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true);
    suspender.suspendAll(&JvmtiThreadSuspender::jitFilter);
    ASSERT_EQ(4, suspender.getSuspendedCount());
    m_jni.setAttachedByDefault(false);
    std::thread other([&] { suspender.resumeAll(); });
    other.join();
    m_jni.setAttachedByDefault(true);
    EXPECT_FALSE(anySuspended());
    EXPECT_EQ(-1, suspender.getSuspendedCount());
    // The references of the suspension could not be deleted there; they are the test's to drop.
    EXPECT_EQ(4, m_jni.liveGlobalRefs() - recordCount());
    for (jthread t : {m_mainThread, m_worker, m_waiter, m_agentThread}) {
        m_jni.env()->DeleteGlobalRef(t);
    }
}

// Without a JNI environment on the calling thread nothing is suspended.
TEST_F(JvmtiThreadSuspenderTest, NothingIsSuspendedWithoutAnEnvironment) {
    addScene();
    m_jni.setAttachedByDefault(false);
    JvmtiThreadSuspender suspender(m_agent.get(), m_jvmti.env(), true);
    suspender.suspendAll(nullptr);
    m_jni.setAttachedByDefault(true);
    EXPECT_EQ(-1, suspender.getSuspendedCount());
    EXPECT_FALSE(anySuspended());
}

// The dumps' filter: every thread but the JIT compiler thread of an IBM VM, and none with the flag clear.
TEST(JvmtiThreadFilterTest, TheJitFilterKeepsTheCompilerRunning) {
    EXPECT_TRUE(JvmtiThreadSuspender::jitFilter(true, "main", "main"));
    EXPECT_TRUE(JvmtiThreadSuspender::jitFilter(true, nullptr, nullptr));
    EXPECT_TRUE(JvmtiThreadSuspender::jitFilter(true, "JIT Compilation Thread", "main"));
    EXPECT_FALSE(JvmtiThreadSuspender::jitFilter(true, "JIT Compilation Thread", "system"));
    EXPECT_FALSE(JvmtiThreadSuspender::jitFilter(false, "main", "main"));
}

// The dump states of java.lang.Thread's states.
TEST(JvmtiThreadStateTest, MapsTheJavaThreadStates) {
    JvmtiThread threads(nullptr, nullptr);
    const std::map<jint, int32_t> cases = {
        {0, ThreadDumpClient::kStateNew},
        {JVMTI_THREAD_STATE_TERMINATED, ThreadDumpClient::kStateTerminated},
        {kRunnable, ThreadDumpClient::kStateRunnable},
        {kRunnable | JVMTI_THREAD_STATE_SUSPENDED | JVMTI_THREAD_STATE_IN_NATIVE,
         ThreadDumpClient::kStateRunnable},
        {kBlocked, ThreadDumpClient::kStateBlocked},
        {kWaiting, ThreadDumpClient::kStateWaiting},
        {kSleeping, ThreadDumpClient::kStateTimedWaiting},
        {JVMTI_THREAD_STATE_ALIVE, ThreadDumpClient::kStateOther},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, threads.mapThreadState(c.first)) << c.first;
    }
}

}  // namespace
