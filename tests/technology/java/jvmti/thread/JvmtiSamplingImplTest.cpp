// The JVMTI sampling back-end and the JVMTI stack traces against the fake JVMTI environment (all builds): the
// passes' conversions and what they leave out, transaction captures with threads that ended, the clamps, and
// the stacks of the calling thread. JvmtiSamplingJvmTest samples a real VM.

#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/DumpChannelTestSupport.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "support/FakeJni.h"
#include "support/FakeJvmti.h"
#include "support/SamplingEvents.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiStackTraceFactory.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/shared/SharedEventSender.h"
#include "technology/shared/thread/MethodMap.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/Slice.h"
#include "util/ArrayList.h"
#include "util/Counter.h"
#include "util/Log.h"

namespace {

using technology::java::JavaAgent;
using technology::java::JavaStackFrame;
using technology::java::jvmti::JvmtiError;
using technology::java::jvmti::JvmtiStackTraceFactory;
using technology::java::jvmti::thread::JvmtiSamplingImpl;
using technology::java::jvmti::thread::JvmtiThreadData;
using technology::shared::SharedEventSender;
using technology::shared::thread::Sampling;
using technology::shared::thread::Slice;
using technology::shared::thread::TransactionEntry;
using testsupport::FakeJni;
using testsupport::FakeJvmti;

// The Java agent with an event sender of the test's own.
class SenderAgent : public JavaAgent {
public:
    using JavaAgent::setEventSender;
};

constexpr jint kRunnable = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE;
constexpr int32_t kMaxFrames = 8;

class JvmtiSamplingImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_road.reset(new sendertest::SenderRoad<SharedEventSender>());
        m_road->connect();
        m_agent = std::make_unique<SenderAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        const std::string options = "storage=" + m_dir.path() +
                                    ",loglevelcon=none,loglevelfile=none,hirestimer=os,debugSamplingNative=true";
        ASSERT_EQ(0, m_agent->init(JavaAgent::kInterfaceJvmti, m_jni.vm(), options.c_str()));
        m_agent->setJvmtiEnv(m_jvmti.env());
        m_agent->setEventSender(&m_road->sender());
        m_engine = std::make_unique<Sampling>(m_agent.get());
        m_backEnd = std::make_unique<JvmtiSamplingImpl>(m_engine.get(), kMaxFrames, m_agent.get(), m_jvmti.env());
        m_engine->setSamplingInterface(m_backEnd.get());

        m_app = m_jvmti.addClass("LApp;");
        for (int i = 0; i < 12; ++i) {
            m_methods.push_back(m_jvmti.addMethod(m_app, "m" + std::to_string(i), "()V"));
        }
        m_jvmti.method(m_methods[0]).modifiers = 0x0009;  // public static
        m_group = m_jvmti.addThreadGroup("main");
        m_self = m_jvmti.addThread("qvautosensor", m_group);
        m_jvmti.object(m_self).hashCode = 100;
        m_current = std::make_unique<FakeJvmti::CurrentThread>(m_jvmti, m_self);
    }
    void TearDown() override {
        m_engine.reset();
        m_backEnd.reset();
        m_agent->setEventSender(nullptr);
        m_current.reset();
        m_agent.reset();
        m_road.reset();
        EXPECT_EQ(0, m_jni.badGlobalDeletes());
        EXPECT_EQ(0u, m_jvmti.liveAllocations());
    }

    // A thread whose stack is the methods of the positions given, most recent call first.
    jthread thread(const std::string& name, jint hashCode, const std::vector<int>& stack) {
        jthread made = m_jvmti.addThread(name, m_group);
        m_jvmti.object(made).hashCode = hashCode;
        for (int m : stack) {
            m_jvmti.object(made).frames.push_back({m_methods[static_cast<size_t>(m)], 0});
        }
        return made;
    }
    // The names of a slice's methods, root first.
    std::vector<std::string> namesOf(Slice* slice) {
        std::vector<std::string> names;
        for (int32_t p = 0; slice != nullptr && p < slice->getFrameCount(); ++p) {
            const int64_t id = m_engine->getMethodMap().getMethodId(slice->getIndices()[p]);
            names.push_back(m_jvmti.method(reinterpret_cast<jmethodID>(static_cast<intptr_t>(id))).name);
        }
        return names;
    }
    TransactionEntry entry(jthread thread, int32_t tagId) {
        TransactionEntry e;
        e.m_thread = reinterpret_cast<intptr_t>(thread);
        e.m_tagId = tagId;
        return e;
    }
    std::string logged(const std::function<void()>& body) {
        return dumptest::consoleOf(*m_agent->getLog(), body);
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    std::unique_ptr<sendertest::SenderRoad<SharedEventSender>> m_road;
    FakeJvmti m_jvmti;
    FakeJni m_jni{m_jvmti};
    std::unique_ptr<SenderAgent> m_agent;
    std::unique_ptr<Sampling> m_engine;
    std::unique_ptr<JvmtiSamplingImpl> m_backEnd;
    std::unique_ptr<FakeJvmti::CurrentThread> m_current;
    jclass m_app = nullptr;
    std::vector<jmethodID> m_methods;
    jthreadGroup m_group = nullptr;
    jthread m_self = nullptr;
};

// An ambient pass: each live thread with a complete stack is announced once and gets its stack, root first,
// with its state and CPU time; a stack as deep as the maximum may be cut off and is left out.
TEST_F(JvmtiSamplingImplTest, AnAmbientPassConvertsCompleteStacksRootFirst) {
    jthread worker = thread("worker", 1, {0, 1, 2});
    m_jvmti.object(worker).cpuTime = 42000000;
    m_jvmti.object(worker).state = kRunnable | JVMTI_THREAD_STATE_IN_NATIVE;
    thread("deep", 2, {3, 3, 3, 3, 3, 3, 3, 3, 3});
    jthread blind = thread("blind", 3, {4});
    m_jvmti.failFor("GetThreadCpuTime", blind, JVMTI_ERROR_THREAD_NOT_ALIVE);
    m_backEnd->sampleAllThreads();

    Slice* slice = m_engine->getThreadSlice(1);
    EXPECT_EQ((std::vector<std::string>{"m2", "m1", "m0"}), namesOf(slice));
    EXPECT_EQ(16 + 0, slice->getThreadState());
    EXPECT_EQ(42, slice->getCpuTime());
    EXPECT_EQ(0, m_engine->getThreadSlice(2)->getFrameCount()) << "a stack of the maximum depth is left out";
    EXPECT_EQ(-1, m_engine->getThreadSlice(3)->getCpuTime()) << "a CPU time the VM cannot give";
    EXPECT_EQ((std::vector<std::string>{"m4"}), namesOf(m_engine->getThreadSlice(3)));

    ASSERT_TRUE(m_road->collector().waitFor([&] {
        testsupport::SamplingReplay replay;
        replay.play(m_road->records());
        return replay.threadInfos().size() >= 3 && replay.methodIds().size() >= 4;
    }));
    testsupport::SamplingReplay replay;
    replay.play(m_road->records());
    std::map<int32_t, std::string> names;
    for (const testsupport::ThreadInfoEvent& info : replay.threadInfos()) {
        names[info.threadKey] = info.name.bytes + "@" + info.group.bytes;
    }
    EXPECT_EQ("worker@main", names[1]);
    EXPECT_EQ("blind@main", names[3]);
    EXPECT_EQ(0u, names.count(2)) << "the deep thread is not announced";
    bool found = false;
    for (const testsupport::MethodIdEvent& method : replay.methodIds()) {
        if (method.name == "m0") {
            found = true;
            EXPECT_EQ(0x0009, method.modifiers);
            EXPECT_EQ("()V", method.signature);
            EXPECT_EQ("LApp;", method.classSignature);
        }
    }
    EXPECT_TRUE(found);
}

// A transaction capture: a thread that ended since its registration makes the VM refuse the list; its
// transaction is removed and the others are captured. A dead or cut-off stack is skipped, and the capture's
// time counts unless a garbage collection ran meanwhile.
TEST_F(JvmtiSamplingImplTest, ACaptureRemovesTransactionsWhoseThreadsEnded) {
    jthread alive = thread("alive", 1, {5, 6});
    jthread gone = thread("gone", 2, {7});
    jthread ended = thread("ended", 3, {8});
    jthread deep = thread("deep", 4, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    m_jvmti.freeObject(gone);
    m_jvmti.endThread(ended);
    // The list is given: the dead and the cut-off stacks are skipped.
    const std::vector<TransactionEntry> entries = {entry(alive, 11), entry(ended, 13), entry(deep, 14)};
    std::string out = logged([&] { m_backEnd->captureTransactionStacks(3, entries.data()); });
    EXPECT_NE(std::string::npos, out.find("can't capture stack of transaction 13: maxFrames ? false, isDeadThread ? true"))
        << out;
    EXPECT_NE(std::string::npos, out.find("can't capture stack of transaction 14: maxFrames ? true, isDeadThread ? false"))
        << out;
    EXPECT_EQ((std::vector<std::string>{"m6", "m5"}), namesOf(m_engine->getTransactionSlice(entries[0])));
    EXPECT_EQ(1, m_engine->getCaptureTime().getCount());
    // The list is refused: the threads that ended are removed, the others captured.
    const std::vector<TransactionEntry> withGone = {entry(gone, 12), entry(alive, 11), entry(ended, 13)};
    out = logged([&] { m_backEnd->captureTransactionStacks(3, withGone.data()); });
    EXPECT_NE(std::string::npos, out.find("found invalid thread (tagId: 12), removed.")) << out;
    EXPECT_NE(std::string::npos, out.find("found invalid thread (tagId: 13), removed.")) << out;
    EXPECT_EQ(3, m_jvmti.calls("GetThreadListStackTraces")) << "one capture, then a refusal and its retry";
    EXPECT_EQ(2, m_engine->getCaptureTime().getCount());

    // A collection during the capture: the time is not counted.
    m_jvmti.onCall("GetThreadListStackTraces", [&](const void*) {
        m_agent->beginSuspension(2);
        m_agent->endSuspension();
    });
    m_backEnd->captureTransactionStacks(1, entries.data());
    EXPECT_EQ(2, m_engine->getCaptureTime().getCount());
}

// A capture takes at most the table's size of transactions; the entries beyond it are not read (here they
// name a thread that no longer exists and would make the VM refuse the list).
TEST_F(JvmtiSamplingImplTest, ACaptureTakesAtMostTheTablesTransactions) {
    jthread alive = thread("alive", 1, {5});
    jthread gone = thread("gone", 2, {7});
    m_jvmti.freeObject(gone);
    std::vector<TransactionEntry> entries;
    for (int32_t i = 0; i < 600; ++i) {
        entries.push_back(entry(i < JvmtiSamplingImpl::kThreadBufferSize ? alive : gone, i));
    }
    const std::string out = logged([&] { m_backEnd->captureTransactionStacks(600, entries.data()); });
    EXPECT_EQ(std::string::npos, out.find("found invalid thread")) << out;
    EXPECT_EQ(1, m_jvmti.calls("GetThreadListStackTraces"));
    EXPECT_EQ(1, m_engine->getCaptureTime().getCount());
}

// A VM that keeps refusing the list: five tries, then the pass fails.
TEST_F(JvmtiSamplingImplTest, ACaptureGivesUpAfterFiveRefusals) {
    jthread alive = thread("alive", 1, {5});
    m_jvmti.fail("GetThreadListStackTraces", JVMTI_ERROR_INVALID_THREAD);
    const std::vector<TransactionEntry> entries = {entry(alive, 1)};
    EXPECT_THROW(m_backEnd->captureTransactionStacks(1, entries.data()), JvmtiError);
    EXPECT_EQ(5, m_jvmti.calls("GetThreadListStackTraces"));
    m_jvmti.clearFaults();
    m_jvmti.fail("GetAllStackTraces", JVMTI_ERROR_OUT_OF_MEMORY, 1);
    EXPECT_THROW(m_backEnd->sampleAllThreads(), JvmtiError);
}

// The maximum depth is clamped to 1..8192.
TEST_F(JvmtiSamplingImplTest, TheMaximumDepthIsClamped) {
    const std::map<int32_t, int32_t> cases = {{0, 1}, {-5, 1}, {1, 1}, {2048, 2048}, {8192, 8192}, {100000, 8192}};
    for (const auto& c : cases) {
        JvmtiSamplingImpl backEnd(m_engine.get(), c.first, m_agent.get(), m_jvmti.env());
        EXPECT_EQ(c.second, backEnd.getMaxFrames()) << c.first;
    }
}

// Transaction handles: a global reference of the calling thread (JVMTI 1.1 and later), or of its record's
// thread (JVMTI 1.0; none without a record). The sampling thread attaches as a daemon "qvautosensor".
TEST_F(JvmtiSamplingImplTest, HandlesAreGlobalReferencesOfTheCallingThread) {
    EXPECT_TRUE(m_backEnd->isJvmti11());
    const intptr_t handle = m_backEnd->getCurrentThread(m_jni.env());
    EXPECT_EQ(reinterpret_cast<intptr_t>(m_self), handle);
    EXPECT_EQ(1, m_jni.liveGlobalRefs(m_self));
    m_backEnd->releaseThread(handle, m_jni.env());
    EXPECT_EQ(0, m_jni.liveGlobalRefs(m_self));

    m_jvmti.setVersion(JVMTI_VERSION_1_0);
    JvmtiSamplingImpl old(m_engine.get(), kMaxFrames, m_agent.get(), m_jvmti.env());
    EXPECT_FALSE(old.isJvmti11());
    EXPECT_EQ(0, old.getCurrentThread(m_jni.env())) << "no record, no handle";
    JvmtiThreadData* record = new JvmtiThreadData(m_agent.get(), m_self, m_jvmti.env(), m_jni.env(), 1);
    m_jvmti.object(m_self).localStorage = record;
    const intptr_t fromRecord = old.getCurrentThread(m_jni.env());
    EXPECT_EQ(reinterpret_cast<intptr_t>(m_self), fromRecord);
    old.releaseThread(fromRecord, m_jni.env());
    m_jvmti.object(m_self).localStorage = nullptr;
    delete record;
    EXPECT_EQ(0, m_jni.liveGlobalRefs());

    EXPECT_TRUE(m_backEnd->attachSamplingThread());
    m_backEnd->detachSamplingThread();
    ASSERT_EQ(1u, m_jni.attachments().size());
    EXPECT_EQ("qvautosensor", m_jni.attachments()[0].name);
    EXPECT_TRUE(m_jni.attachments()[0].daemon);
    EXPECT_EQ(JNI_VERSION_1_2, m_jni.attachments()[0].version);
    EXPECT_EQ(1, m_jni.detachments());
}

// A method whose class the VM cannot name is not announced.
TEST_F(JvmtiSamplingImplTest, AMethodWithoutItsClassIsNotAnnounced) {
    m_jvmti.failFor("GetMethodDeclaringClass", m_methods[1], JVMTI_ERROR_INVALID_METHODID);
    EXPECT_THROW(m_backEnd->getMethodInfo(reinterpret_cast<intptr_t>(m_methods[1]), 5, m_jni.env()), JvmtiError);
    EXPECT_EQ(-1, m_engine->getMethodMap().getIndex(reinterpret_cast<intptr_t>(m_methods[1]), m_jni.env()));
    EXPECT_TRUE(m_backEnd->getMethodInfo(reinterpret_cast<intptr_t>(m_methods[2]), 5, m_jni.env()));
}

// The sampling state of a JVMTI thread state.
TEST(JvmtiSamplingStateTest, MapsJvmtiStates) {
    const jint alive = JVMTI_THREAD_STATE_ALIVE;
    const std::map<jint, int8_t> cases = {
        {0, -1},
        {alive | JVMTI_THREAD_STATE_TERMINATED, -1},
        {alive | JVMTI_THREAD_STATE_RUNNABLE, 0},
        {alive | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER, 3},
        {alive | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_SLEEPING, 2},
        {alive | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_IN_OBJECT_WAIT, 1},
        {alive | JVMTI_THREAD_STATE_RUNNABLE | JVMTI_THREAD_STATE_INTERRUPTED | JVMTI_THREAD_STATE_SUSPENDED |
             JVMTI_THREAD_STATE_IN_NATIVE,
         112},
        {alive | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER | JVMTI_THREAD_STATE_SUSPENDED, 35},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, JvmtiSamplingImpl::mapSamplingState(c.first)) << c.first;
    }
    EXPECT_TRUE(JvmtiSamplingImpl::isDeadThread(0));
    EXPECT_TRUE(JvmtiSamplingImpl::isDeadThread(alive | JVMTI_THREAD_STATE_TERMINATED));
    EXPECT_FALSE(JvmtiSamplingImpl::isDeadThread(alive | JVMTI_THREAD_STATE_WAITING));
}

// ---- the calling thread's stack

class JvmtiStackTraceFactoryTest : public JvmtiSamplingImplTest {
protected:
    // The calling thread's stack: two frames of the agent's own classes on top of the given ones.
    void stackOf(const std::vector<FakeJvmti::Frame>& frames) {
        m_agentNative = m_jvmti.addMethod(m_jvmti.addClass("Lcom/vantorell/diagnostics/agent/EventBuffer;"),
                                          "putStackTrace", "(JI)V");
        m_jvmti.method(m_agentNative).native = true;
        m_agentJava = m_jvmti.addMethod(m_jvmti.addClass("Lcom/vantorell/diagnostics/agent/Sensor;"), "enter",
                                        "()V", {{0, 7}});
        m_agent->addAgentMethodId(m_agentNative);
        m_agent->addAgentMethodId(m_agentJava);
        std::vector<FakeJvmti::Frame>& stack = m_jvmti.object(m_self).frames;
        stack = {{m_agentNative, -1}, {m_agentJava, 0}};
        stack.insert(stack.end(), frames.begin(), frames.end());
    }
    std::vector<std::string> trace(int32_t maxFrames, bool skipAgent, int32_t skip) {
        JvmtiStackTraceFactory factory(m_agent.get(), m_jvmti.env());
        util::ArrayList<JavaStackFrame> frames;
        factory.createStackTrace(maxFrames, skipAgent, skip, frames);
        std::vector<std::string> names;
        for (int32_t i = 0; i < frames.size(); ++i) {
            names.push_back(m_jvmti.method(frames.get(i).m_method).name + ":" + std::to_string(frames.get(i).m_line));
        }
        return names;
    }
    jmethodID m_agentNative = nullptr;
    jmethodID m_agentJava = nullptr;
};

// The agent's own frames on top are left out, then the frames asked to be skipped; a native frame and a
// method without line numbers have line -1.
TEST_F(JvmtiStackTraceFactoryTest, LeavesOutTheAgentsFramesAndTheSkippedOnes) {
    m_jvmti.method(m_methods[1]).lineNumbers = {{0, 30}, {4, 31}};
    m_jvmti.method(m_methods[3]).hasLineNumbers = false;
    stackOf({{m_methods[0], -1}, {m_methods[1], 4}, {m_methods[2], 0}, {m_methods[3], 2}, {m_methods[4], 0}});
    EXPECT_EQ((std::vector<std::string>{"putStackTrace:-1", "enter:7", "m0:-1"}), trace(3, false, 0));
    EXPECT_EQ((std::vector<std::string>{"m0:-1", "m1:31", "m2:-1", "m3:-1"}), trace(4, true, 0));
    EXPECT_EQ((std::vector<std::string>{"m2:-1", "m3:-1", "m4:-1"}), trace(10, true, 2));
    EXPECT_EQ((std::vector<std::string>{}), trace(10, true, 50));
    EXPECT_EQ((std::vector<std::string>{}), trace(0, true, 0));
    EXPECT_EQ((std::vector<std::string>{"m0:-1"}), trace(1, true, -3)) << "a negative skip skips nothing";
}

// A depth from Java is clamped before it sizes the frame buffer.
TEST_F(JvmtiStackTraceFactoryTest, ClampsTheDepthAskedFor) {
    std::vector<FakeJvmti::Frame> frames(9000, FakeJvmti::Frame{nullptr, 0});
    for (FakeJvmti::Frame& frame : frames) {
        frame.method = m_methods[5];
    }
    stackOf(frames);
    EXPECT_EQ(static_cast<size_t>(JvmtiStackTraceFactory::kMaxFrames), trace(2000000000, true, 0).size());
    EXPECT_EQ(10u, trace(10, true, 2000000000).size()) << "a skip is clamped to the limit too";
}

// A stack the VM does not give is an error.
TEST_F(JvmtiStackTraceFactoryTest, AStackTheVmDoesNotGiveIsAnError) {
    stackOf({{m_methods[0], 0}});
    m_jvmti.fail("GetStackTrace", JVMTI_ERROR_WRONG_PHASE, 1);
    EXPECT_THROW(trace(5, true, 0), JvmtiError);
    m_jvmti.failFor("GetLineNumberTable", m_methods[0], JVMTI_ERROR_INVALID_METHODID, 1);
    EXPECT_THROW(trace(5, true, 0), JvmtiError);
}

}  // namespace
