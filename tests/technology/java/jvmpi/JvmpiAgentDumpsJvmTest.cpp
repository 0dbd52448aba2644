// The JVMPI agent's dumps and sampling thread with the fake JVMPI VM in front of the binary's real JVM: JNI
// goes to the real VM, so thread and monitor keys are the identity hash codes of real Java objects, thread
// priorities are read from them and the heap figures of a memory dump from java.lang.Runtime.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../JavaStartTestSupport.h"
#include "agent/Client.h"
#include "support/DumpStreams.h"
#include "support/FakeJvmpiVm.h"
#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/shared/thread/Sampling.h"

extern "C" jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* reserved);

namespace {

using technology::java::jvmpi::JvmpiAgent;
using testsupport::FakeJvmpiVm;

jint identityHashOf(JNIEnv* env, jobject object) {
    jclass system = env->FindClass("java/lang/System");
    jmethodID hash = env->GetStaticMethodID(system, "identityHashCode", "(Ljava/lang/Object;)I");
    const jint value = env->CallStaticIntMethod(system, hash, object);
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteLocalRef(system);
    return value;
}

class JvmpiAgentDumpsJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_vm.reset(new FakeJvmpiVm(testsupport::Jvm::get().vm()));
        std::string text =
            javastart::optionText(m_dir.path(), "server=" + m_start.endPoint() + ",wait=20,forceenableppng=true");
        ASSERT_EQ(JNI_OK, JVM_OnLoad(m_vm->javaVm(), &text[0], nullptr));
        m_agent.reset(JvmpiAgent::getJvmpiInstance());
        ASSERT_NE(nullptr, m_agent);
    }
    void TearDown() override {
        if (m_vm != nullptr) {
            for (FakeJvmpiVm::Thread* thread : m_threads) {
                m_vm->sendThreadEnd(*thread);
            }
        }
        if (m_agent != nullptr) {
            m_agent->shutdown();
            m_agent.reset();
        }
        for (jobject object : m_globals) {
            m_env->DeleteGlobalRef(object);
        }
        m_vm.reset();
        testsupport::JvmTest::TearDown();
    }

    FakeJvmpiVm::Thread& startThread(const std::string& name) {
        FakeJvmpiVm::ThreadSpec spec;
        spec.name = name;
        FakeJvmpiVm::Thread& thread = m_vm->addThread(spec);
        EXPECT_TRUE(m_vm->sendThreadStart(thread));
        m_threads.push_back(&thread);
        return thread;
    }
    // The identity hash code of a model object (a thread's object, or one with a Java object).
    jint keyOf(jobjectID object) {
        m_vm->jvmpi()->DisableGC();
        jobject reference = m_vm->jvmpi()->jobjectID2jobject(object);
        m_vm->jvmpi()->EnableGC();
        const jint key = identityHashOf(m_env, reference);
        m_env->DeleteLocalRef(reference);
        return key;
    }
    std::vector<std::string> linesOf(int32_t type, size_t nth = 0) {
        auto channel = m_start.collector().waitForChannelOfType(type, nth);
        if (channel == nullptr || !channel->waitForHandshake() || !channel->waitForClosed()) {
            ADD_FAILURE() << "no channel of type " << type;
            return {};
        }
        const testsupport::DumpStream stream = type == agent::Client::kHeapDump
                                                   ? testsupport::readHeapDump(*channel)
                                                   : testsupport::readThreadDump(*channel);
        EXPECT_EQ("", stream.error);
        return stream.lines();
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    javastart::StartCollector m_start;
    std::unique_ptr<FakeJvmpiVm> m_vm;
    std::unique_ptr<JvmpiAgent> m_agent;
    std::vector<FakeJvmpiVm::Thread*> m_threads;
    std::vector<jobject> m_globals;
};

// Threads and monitors go out under the identity hash codes of their Java objects with the threads' priorities;
// the dump of many threads makes no more local references than its frame holds (-Xcheck:jni reports any).
TEST_F(JvmpiAgentDumpsJvmTest, AThreadDumpKeysThreadsAndMonitorsByTheirJavaObjects) {
    std::vector<FakeJvmpiVm::Thread*> threads;
    for (int i = 0; i < 24; ++i) {
        threads.push_back(&startThread("worker-" + std::to_string(i)));
    }
    // One thread of priority 9.
    m_vm->jvmpi()->DisableGC();
    jobject javaThread = m_vm->jvmpi()->jobjectID2jobject(threads[3]->object());
    m_vm->jvmpi()->EnableGC();
    jclass threadClass = m_env->GetObjectClass(javaThread);
    m_env->CallVoidMethod(javaThread, m_env->GetMethodID(threadClass, "setPriority", "(I)V"), 9);
    EXPECT_FALSE(m_env->ExceptionCheck());
    m_env->DeleteLocalRef(threadClass);
    m_env->DeleteLocalRef(javaThread);

    FakeJvmpiVm::ClassSpec lockSpec;
    lockSpec.name = "com/acme/Lock";
    const jobjectID lockClass = m_vm->addClass(lockSpec);
    const jobjectID lock = m_vm->addInstance(lockClass, 16);
    jclass objectClass = m_env->FindClass("java/lang/Object");
    jobject javaLock = m_env->AllocObject(objectClass);
    m_env->DeleteLocalRef(objectClass);
    m_globals.push_back(m_env->NewGlobalRef(javaLock));
    m_env->DeleteLocalRef(javaLock);
    m_vm->setJavaObject(lock, m_globals.back());
    FakeJvmpiVm::JavaMonitorSpec monitor;
    monitor.object = lock;
    monitor.owner = threads[0]->env();
    monitor.entryCount = 1;
    monitor.waiters = {threads[1]->env(), threads[2]->env()};
    m_vm->addJavaMonitor(monitor);

    m_agent->createThreadDump(true);
    const std::vector<std::string> lines = linesOf(agent::Client::kThreadDump);
    ASSERT_FALSE(lines.empty());
    size_t seen = 0;
    for (size_t i = 0; i < threads.size(); ++i) {
        const std::string prefix = "thread key=" + std::to_string(keyOf(threads[i]->object())) + " name=" +
                                   threads[i]->name() + " group=main id=";
        const std::string priority = std::string(" priority=") + (i == 3 ? "9" : "5");
        for (const std::string& line : lines) {
            if (line.rfind(prefix, 0) == 0 && line.find(" cpu=-1 state=2") != std::string::npos &&
                line.size() >= priority.size() && line.compare(line.size() - priority.size(), priority.size(), priority) == 0) {
                ++seen;
            }
        }
    }
    EXPECT_EQ(threads.size(), seen);
    const std::string monitorLine = "monitor key=" + std::to_string(keyOf(lock)) + " class=com/acme/Lock owned=1 owner=" +
                                    std::to_string(keyOf(threads[0]->object())) + " second=-1 entries=1 waiters=[" +
                                    std::to_string(keyOf(threads[1]->object())) + "," +
                                    std::to_string(keyOf(threads[2]->object())) + "] notifyWaiters=[]";
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), monitorLine));
    for (FakeJvmpiVm::Thread* thread : threads) {
        EXPECT_EQ(1, thread->resumeCount()) << thread->name();
    }
    EXPECT_EQ(0, m_vm->gcDisableDepth());
    EXPECT_EQ(0, m_vm->idConversionsWithGcOn());
}

// The memory dump operations: a garbage collection first when asked, the heap usage of the real VM in the end
// record, the agent suspended for reason 10 meanwhile; a refused heap dump request aborts an extended dump
// with reason 6 and leaves a simple dump without a channel.
TEST_F(JvmpiAgentDumpsJvmTest, MemoryDumpsCarryTheHeapUsageAndReportTheirSuspension) {
    m_vm->addPrimitiveArray(JVMPI_INT, 4);
    std::atomic<int> suspendedFor{-1};
    m_vm->setRequestObserver([&](jint type, void*) {
        if (type == JVMPI_EVENT_OBJECT_DUMP || type == JVMPI_EVENT_OBJECT_ALLOC) {
            int32_t reason = -1;
            suspendedFor = m_agent->isSuspended(&reason) ? reason : -2;
        }
    });
    m_agent->createExtendedMemoryDump(true, true, true);
    EXPECT_EQ(JvmpiAgent::kSuspendedByMemoryDump, suspendedFor.load());
    suspendedFor = -1;
    m_agent->createMemoryDump(false);
    EXPECT_EQ(JvmpiAgent::kSuspendedByMemoryDump, suspendedFor.load());
    m_vm->setRequestObserver(nullptr);
    int32_t reason = -1;
    EXPECT_FALSE(m_agent->isSuspended(&reason) && reason == JvmpiAgent::kSuspendedByMemoryDump);
    EXPECT_EQ(1, m_vm->runGcCount());

    const std::regex end("end time=[0-9]+ max=[1-9][0-9]* total=[1-9][0-9]* free=[1-9][0-9]* process=-?[0-9]+");
    const std::vector<std::string> extended = linesOf(agent::Client::kHeapDump, 0);
    ASSERT_EQ(3u, extended.size());
    EXPECT_EQ(0u, extended[0].rfind("start kind=18 ", 0));
    EXPECT_EQ("primitiveArray id=1 bytes=16 type=[I", extended[1]);
    EXPECT_TRUE(std::regex_match(extended[2], end)) << extended[2];
    const std::vector<std::string> simple = linesOf(agent::Client::kHeapDump, 1);
    ASSERT_EQ(3u, simple.size());
    EXPECT_EQ(0u, simple[0].rfind("start kind=17 ", 0));
    EXPECT_EQ("histogram signature=[I size=32 count=1", simple[1]);
    EXPECT_TRUE(std::regex_match(simple[2], end)) << simple[2];

    m_vm->setRequestMode(JVMPI_EVENT_HEAP_DUMP, FakeJvmpiVm::RequestMode::kRefuse);
    m_agent->createExtendedMemoryDump(false, false, false);
    EXPECT_EQ(std::vector<std::string>({"abort code=6"}), linesOf(agent::Client::kHeapDump, 2));
    m_agent->createMemoryDump(false);
    m_agent->createExtendedMemoryDump(false, false, false);
    EXPECT_EQ(std::vector<std::string>({"abort code=6"}), linesOf(agent::Client::kHeapDump, 3));
}

// The sampling thread attaches to the VM for its run and detaches at its end.
TEST_F(JvmpiAgentDumpsJvmTest, TheSamplingThreadAttachesAndDetaches) {
    const int attached = m_vm->attachCount();
    const int detached = m_vm->detachCount();
    m_agent->startSampling();
    ASSERT_NE(nullptr, m_agent->getSampling());
    EXPECT_TRUE(m_agent->getSampling()->isRunning());
    // The thread attaches first thing, however soon it is stopped.
    m_agent->stopSampling();
    EXPECT_FALSE(m_agent->getSampling()->isRunning());
    EXPECT_EQ(attached + 1, m_vm->attachCount());
    EXPECT_EQ(detached + 1, m_vm->detachCount());
}

}  // namespace
