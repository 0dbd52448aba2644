// Thread dumps in a loop inside a busy VM: 16 threads load (and unload) classes, a thread churns and collects
// the heap, short-lived threads come and go (their records made and deleted by ThreadStart and ThreadEnd as
// the agent keeps them), the sampling engine samples every thread and the transactions of four class-loading
// threads of its own, and the agent's threads hold their locks meanwhile. No dump may hang (the JVM test
// watchdog guards the test), every dump is complete, and every thread runs again afterwards.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../../agent/ChannelTestSupport.h"
#include "ThreadSceneSupport.h"
#include "agent/Client.h"
#include "agent/thread/ThreadDumpClient.h"
#include "support/DumpStreams.h"
#include "support/JvmFixture.h"
#include "support/JvmOnLoadJvmti.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/shared/thread/MethodMap.h"
#include "util/Log.h"

namespace {

using technology::java::JavaAgent;
using technology::java::jvmti::thread::JvmtiThread;
using technology::java::jvmti::thread::JvmtiThreadData;

testsupport::JvmOptions g_onLoad({testsupport::kOnLoadJvmtiOption});

constexpr const char* kStressClass = "com/vantorell/diagnostics/agent/testing/StressLoad";
constexpr int kLoaders = 16;
constexpr int kTransactionThreads = 4;
constexpr int kDumps = 40;
// The dumps while native threads attach: enough that a VM that crashes then does so nearly every run.
constexpr int kAttachDumps = 400;
constexpr int kAttachers = 6;

// The agent the thread hooks keep records for, as the agent's ThreadStart and ThreadEnd callbacks do.
std::shared_mutex g_hookMutex;
JavaAgent* g_hookAgent = nullptr;

void JNICALL threadStarted(jvmtiEnv* jvmti, JNIEnv* env, jthread thread) {
    std::shared_lock<std::shared_mutex> lock(g_hookMutex);
    if (g_hookAgent == nullptr) {
        return;
    }
    // As the agent's ThreadStart: only this thread's storage is written, without a lock.
    void* stored = nullptr;
    if (jvmti->GetThreadLocalStorage(thread, &stored) == JVMTI_ERROR_NONE && stored == nullptr) {
        auto* record = new JvmtiThreadData(g_hookAgent, thread, jvmti, env, g_hookAgent->getStartTicks() + 1);
        if (jvmti->SetThreadLocalStorage(thread, record) != JVMTI_ERROR_NONE) {
            delete record;
        }
    }
}

void JNICALL threadEnded(jvmtiEnv* jvmti, JNIEnv* env, jthread thread) {
    std::shared_lock<std::shared_mutex> lock(g_hookMutex);
    void* stored = nullptr;
    if (g_hookAgent == nullptr || jvmti->GetThreadLocalStorage(thread, &stored) != JVMTI_ERROR_NONE ||
        stored == nullptr) {
        return;
    }
    // As the agent's ThreadEnd: out of the storage, then the lock once (a dump that read the record before
    // holds it exclusively until it is done with it), then the record goes.
    jvmti->SetThreadLocalStorage(thread, nullptr);
    g_hookAgent->readLockThreads();
    g_hookAgent->unlockThreads();
    auto* record = static_cast<JvmtiThreadData*>(stored);
    record->setJniEnv(env);
    delete record;
}

// A native thread attached to the VM for its life.
class Attached {
public:
    explicit Attached(const char* name) {
        JavaVMAttachArgs args{JNI_VERSION_1_2, const_cast<char*>(name), nullptr};
        testsupport::Jvm::get().vm()->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&m_env), &args);
    }
    ~Attached() { testsupport::Jvm::get().vm()->DetachCurrentThread(); }
    JNIEnv* env() const { return m_env; }

private:
    JNIEnv* m_env = nullptr;
};

class JvmtiThreadStressJvmTest : public scenetest::SceneAgentTest {
protected:
    void SetUp() override {
        scenetest::SceneAgentTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        {
            std::unique_lock<std::shared_mutex> lock(g_hookMutex);
            g_hookAgent = m_agent.get();
        }
        ASSERT_TRUE(testsupport::setOnLoadThreadHooks(&threadStarted, &threadEnded));
        start();
        m_threads = std::make_unique<JvmtiThread>(m_agent.get(), m_jvmti);
        m_agent->setThread(m_threads.get());
        installSampling(256);
    }
    void TearDown() override {
        removeSampling();
        testsupport::setOnLoadThreadHooks(nullptr, nullptr);
        {
            std::unique_lock<std::shared_mutex> lock(g_hookMutex);
            g_hookAgent = nullptr;
        }
        if (m_agent) {
            m_agent->setThread(nullptr);
        }
        m_threads.reset();
        scenetest::SceneAgentTest::TearDown();
    }

    // A Java method of StressLoad on the object (or static with a null object).
    jlong callLong(jobject load, const char* name) {
        jclass type = m_env->FindClass(kStressClass);
        const jlong value = m_env->CallLongMethod(load, m_env->GetMethodID(type, name, "()J"));
        m_env->DeleteLocalRef(type);
        EXPECT_FALSE(m_env->ExceptionCheck());
        return value;
    }

    std::unique_ptr<JvmtiThread> m_threads;
};

TEST_F(JvmtiThreadStressJvmTest, DumpsInABusyVmNeverHangAndAlwaysResume) {
    m_engine->startAmbientSampling(10000);
    m_engine->startTransactionSampling(50, 600000000);
    m_engine->startSamplingThread();

    jclass type = findClass(kStressClass);
    jobject load = m_env->NewObject(type, m_env->GetMethodID(type, "<init>", "()V"));
    jstring classPath = javaString(testsupport::Jvm::classPath());
    m_env->CallVoidMethod(load, m_env->GetMethodID(type, "start", "(Ljava/lang/String;I)V"), classPath,
                          kLoaders);
    ASSERT_FALSE(m_env->ExceptionCheck());
    jmethodID loadRound = m_env->GetStaticMethodID(type, "loadRound", "(Ljava/lang/String;)I");
    jobject globalPath = m_env->NewGlobalRef(classPath);
    jclass globalType = static_cast<jclass>(m_env->NewGlobalRef(type));

    // Threads of the test that load classes inside a transaction each, and take stacks into the sampling
    // engine's method map (its mutex held across JVMTI calls) as the event natives do.
    std::atomic<bool> stop{false};
    std::atomic<long> transactionRounds{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kTransactionThreads; ++i) {
        workers.emplace_back([&, i] {
            Attached attached(("stress-transaction-" + std::to_string(i)).c_str());
            JNIEnv* env = attached.env();
            while (!stop.load()) {
                const bool added = m_engine->addTransaction(1000 + i, env);
                for (int round = 0; round < 5 && !stop.load(); ++round) {
                    env->CallStaticIntMethod(globalType, loadRound, globalPath);
                    if (env->ExceptionCheck()) {
                        env->ExceptionDescribe();
                        env->ExceptionClear();
                    }
                    jthread self = nullptr;
                    jvmtiFrameInfo frames[32];
                    jint count = 0;
                    if (m_jvmti->GetCurrentThread(&self) == JVMTI_ERROR_NONE) {
                        m_jvmti->GetStackTrace(self, 0, 32, frames, &count);
                        env->DeleteLocalRef(self);
                    }
                    for (jint f = 0; f < count; ++f) {
                        m_engine->getMethodMap().getIndex(
                            static_cast<int64_t>(reinterpret_cast<intptr_t>(frames[f].method)), env);
                    }
                    ++transactionRounds;
                }
                if (added) {
                    m_engine->removeTransaction(1000 + i, env);
                }
            }
        });
    }

    // The dumps, on a thread of the agent's as the controller runs them.
    std::atomic<int> dumps{0};
    std::thread dumper([&] {
        Attached attached("qvcontroller");
        for (int i = 0; i < kDumps; ++i) {
            m_agent->createThreadDump(i % 4 != 3);
            ++dumps;
        }
    });
    dumper.join();
    EXPECT_EQ(kDumps, dumps.load());
    EXPECT_FALSE(anySuspended());

    // Everything still moves after the last dump.
    const jlong rounds = callLong(load, "rounds");
    const long transactions = transactionRounds.load();
    EXPECT_TRUE(channeltest::waitUntil([&] { return callLong(load, "rounds") > rounds + kLoaders; }, 60000));
    EXPECT_TRUE(channeltest::waitUntil([&] { return transactionRounds.load() > transactions; }, 60000));
    EXPECT_GT(callLong(load, "collections"), 0);
    EXPECT_GT(callLong(load, "briefThreads"), 0);

    stop.store(true);
    for (std::thread& worker : workers) {
        worker.join();
    }
    const jboolean stopped = m_env->CallBooleanMethod(load, m_env->GetMethodID(type, "stop", "()Z"));
    EXPECT_FALSE(m_env->ExceptionCheck());
    EXPECT_EQ(JNI_TRUE, stopped);
    m_env->DeleteGlobalRef(globalPath);
    m_env->DeleteGlobalRef(globalType);
    m_env->DeleteLocalRef(classPath);
    m_env->DeleteLocalRef(load);
    m_env->DeleteLocalRef(type);

    // Every dump reached the Collector whole.
    int complete = 0;
    for (size_t i = 0; i < static_cast<size_t>(kDumps); ++i) {
        auto channel = m_collector.collector().waitForChannelOfType(agent::Client::kThreadDump, i);
        ASSERT_NE(nullptr, channel);
        ASSERT_TRUE(channel->waitForClosed());
        const testsupport::DumpStream stream = testsupport::readThreadDump(*channel);
        EXPECT_EQ("", stream.error);
        complete += stream.count(agent::thread::ThreadDumpClient::kRecordDumpEnd) == 1 ? 1 : 0;
        EXPECT_GE(stream.count(agent::thread::ThreadDumpClient::kRecordThreadInfo),
                  static_cast<size_t>(kLoaders + kTransactionThreads))
            << "dump " << i;
    }
    EXPECT_EQ(kDumps, complete);
}

// Dumps while native threads attach to the VM and detach again, over monitors that threads own, enter and
// wait on (testing/WaitScene): a thread that attaches is on the VM's thread list before it has its Java
// object, and from JDK 23 on the VM's monitor usage (GetObjectMonitorUsage) can crash the VM then. Every dump
// is complete, with the records of the monitors the scene's threads wait on, and the VM runs on.
TEST_F(JvmtiThreadStressJvmTest, DumpsWhileNativeThreadsAttachLeaveTheVmRunning) {
    scenetest::Scene scene(m_env, scenetest::kWaitSceneClass);
    ASSERT_TRUE(scene.start(3));
    std::atomic<bool> stop{false};
    std::atomic<long> attaches{0};
    std::vector<std::thread> attachers;
    for (int i = 0; i < kAttachers; ++i) {
        attachers.emplace_back([&] {
            while (!stop.load()) {
                Attached attached("stress-attacher");
                ++attaches;
            }
        });
    }
    ASSERT_TRUE(channeltest::waitUntil([&] { return attaches.load() > 10; }, 60000));
    std::thread dumper([&] {
        Attached attached("qvcontroller");
        for (int i = 0; i < kAttachDumps; ++i) {
            m_agent->createThreadDump(true);
        }
    });
    dumper.join();
    stop.store(true);
    for (std::thread& attacher : attachers) {
        attacher.join();
    }
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
    for (size_t i = 0; i < static_cast<size_t>(kAttachDumps); ++i) {
        auto channel = m_collector.collector().waitForChannelOfType(agent::Client::kThreadDump, i);
        ASSERT_NE(nullptr, channel);
        ASSERT_TRUE(channel->waitForClosed());
        const scenetest::Dump dump = scenetest::parseDump(testsupport::readThreadDump(*channel));
        EXPECT_TRUE(dump.complete) << "dump " << i;
        const size_t waitedOn = std::count_if(dump.monitors.begin(), dump.monitors.end(), [](const auto& m) {
            return !m.notifyWaiters.empty() && m.className.find("WaitScene$") != std::string::npos;
        });
        EXPECT_GE(waitedOn, 5u) << "dump " << i << ": the shared lock's four waiters and the inner lock's";
    }
    std::printf("[ attaches   ] %ld native threads attached and detached during %d dumps\n", attaches.load(),
                kAttachDumps);
}

}  // namespace
