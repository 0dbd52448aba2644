// The Java time provider inside a real JVM: the VM's thread CPU time agrees with what Java's ThreadMXBean
// reports, and threads the VM does not know get real clocks without a warning.

#include <gtest/gtest.h>
#include <jvmti.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "agent/ConfigTestSupport.h"
#include "support/JvmFixture.h"
#include "technology/java/JavaTimeProvider.h"
#include "util/AprPool.h"
#include "util/Log.h"

namespace {

using technology::java::JavaTimeProvider;
using util::TimeProvider;

// Nanoseconds, the unit of both the CPU times and the timer ticks compared below.
constexpr int64_t kMillisecond = 1000000;

// Gives the provider the fixture's own JVMTI environment. With no JVMPI function and no Zing, a VM
// answer can come only from that environment. The pointer is borrowed: the fixture disposes of the
// environment, so nothing may ask for it after TearDown.
class Vm : public JavaTimeProvider::VmAccess {
public:
    explicit Vm(jvmtiEnv* jvmti) : m_jvmti(jvmti) {}
    jvmtiEnv* getJvmtiEnvironment() override { return m_jvmti; }
    JavaTimeProvider::JvmpiCpuTimeFunction getJvmpiCpuTimeFunction() override { return nullptr; }
    bool isAzulZing() override { return false; }

private:
    jvmtiEnv* m_jvmti;
};

class JavaTimeProviderJvmTest : public testsupport::JvmTest {
protected:
    // The base set-up comes first because the VM is fetched right after it. The capability has to
    // be added before GetCurrentThreadCpuTime is called, otherwise JVMTI refuses the call. A
    // failing ASSERT returns early and leaves the log and the VM access null.
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        JavaVM* vm = testsupport::Jvm::get().vm();
        ASSERT_EQ(JNI_OK, vm->GetEnv(reinterpret_cast<void**>(&m_jvmti), JVMTI_VERSION_1_2));
        jvmtiCapabilities capabilities = {};
        capabilities.can_get_current_thread_cpu_time = 1;
        ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->AddCapabilities(&capabilities));
        m_log = configtest::makeLog(util::Log::kInfo);
        m_vmAccess.reset(new Vm(m_jvmti));
    }
    // Runs even when SetUp stopped early, hence the null check for an environment that was never
    // obtained.
    void TearDown() override {
        if (m_jvmti != nullptr) {
            m_jvmti->DisposeEnvironment();
        }
        testsupport::JvmTest::TearDown();
    }

    // ManagementFactory.getThreadMXBean().getCurrentThreadCpuTime() on the calling (attached) thread.
    jlong threadMxBeanCpuTime() {
        jclass factory = findClass("java/lang/management/ManagementFactory");
        jclass beanClass = findClass("java/lang/management/ThreadMXBean");
        // Stays -1 when a class or method is not found, which the test's check for a positive
        // value then catches.
        jlong nanos = -1;
        if (factory != nullptr && beanClass != nullptr) {
            jmethodID getBean =
                m_env->GetStaticMethodID(factory, "getThreadMXBean", "()Ljava/lang/management/ThreadMXBean;");
            jmethodID cpuTime = m_env->GetMethodID(beanClass, "getCurrentThreadCpuTime", "()J");
            jobject bean = getBean != nullptr ? m_env->CallStaticObjectMethod(factory, getBean) : nullptr;
            // The pending exception is tested first, because JNI does not allow a method call
            // while one is outstanding.
            if (!m_env->ExceptionCheck() && bean != nullptr && cpuTime != nullptr) {
                nanos = m_env->CallLongMethod(bean, cpuTime);
            }
            // Covers failed method lookups as well as the calls themselves, and clears the
            // exception so that later JNI calls on this thread stay legal.
            if (m_env->ExceptionCheck()) {
                m_env->ExceptionDescribe();
                m_env->ExceptionClear();
                ADD_FAILURE() << "ThreadMXBean threw";
            }
            m_env->DeleteLocalRef(bean);
        }
        m_env->DeleteLocalRef(beanClass);
        m_env->DeleteLocalRef(factory);
        return nanos;
    }

    jvmtiEnv* m_jvmti = nullptr;
    util::AprPool m_pool{nullptr, "JavaTimeProviderJvmTest_pool"};
    std::unique_ptr<util::Log> m_log;
    std::unique_ptr<Vm> m_vmAccess;
};

// Some CPU time of the calling thread.
void burn() {
    // Being volatile, the sum keeps the compiler from dropping the loop. The squares add up to
    // about 2.7e21, beyond 64 bits, but unsigned arithmetic simply wraps.
    volatile uint64_t sum = 0;
    for (uint64_t i = 0; i < 20000000; ++i) {
        sum = sum + i * i;
    }
}

TEST_F(JavaTimeProviderJvmTest, TheVmsCpuTimeAgreesWithThreadMxBean) {
    JavaTimeProvider provider(m_log.get(), m_pool.get(), m_vmAccess.get());
    provider.initialize(TimeProvider::kStandardTimer, -1);
    provider.setThreadCpuTimeSource(TimeProvider::kCpuTimeAutomaticAlt);
    threadMxBeanCpuTime();  // loads the management classes first
    burn();
    const jlong before = threadMxBeanCpuTime();
    const int64_t cpu = provider.getCurrentThreadCpuTime();
    const jlong after = threadMxBeanCpuTime();
    EXPECT_GT(before, 0);
    EXPECT_GT(cpu, 0);
    EXPECT_LE(before, cpu);
    EXPECT_LE(cpu, after);
    // The bracket alone would accept any gap. With before at 50000000, cpu has to be below
    // 51000000.
    EXPECT_LT(cpu - before, kMillisecond) << "within a millisecond of ThreadMXBean";
}

TEST_F(JavaTimeProviderJvmTest, ThreadsTheVmDoesNotKnowGetRealClocksQuietly) {
    JavaTimeProvider provider(m_log.get(), m_pool.get(), m_vmAccess.get());
    // The ASSERT inside the lambda leaves just the lambda, so the timer check that follows is what
    // ends the test when the VM's timer was not chosen.
    std::vector<configtest::Entry> entries =
        configtest::capture([&] { ASSERT_TRUE(provider.initialize(TimeProvider::kJavaTimer, -1)); });
    ASSERT_EQ(TimeProvider::kJavaTimer, provider.getTimer());
    provider.setThreadCpuTimeSource(TimeProvider::kCpuTimeAutomaticAlt);

    jvmtiError raw = JVMTI_ERROR_NONE;
    int64_t cpu = -1;
    int64_t posixBefore = 0;
    int64_t posixAfter = 0;
    int64_t ticks = 0;
    const int64_t ticksBefore = provider.getTicks();
    entries = configtest::capture([&] {
        // A std::thread is not attached to the VM. The CPU clock belongs to the running thread, so
        // the POSIX readings around the provider's answer have to be taken in here too; the
        // results are compared after the join.
        std::thread native([&] {
            burn();
            jlong ignored = 0;
            // Asks the VM directly, to prove that it really refuses this thread and that the
            // provider's answer came from elsewhere.
            raw = m_jvmti->GetCurrentThreadCpuTime(&ignored);
            struct timespec now;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            posixBefore = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
            cpu = provider.getCurrentThreadCpuTime();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            posixAfter = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
            ticks = provider.getTicks();
        });
        // Joining inside the capture keeps whatever the thread logs within the entries, and makes
        // its results readable here.
        native.join();
    });
    const int64_t ticksAfter = provider.getTicks();
    EXPECT_EQ(JVMTI_ERROR_UNATTACHED_THREAD, raw) << "what the VM answers a thread it does not know";
    EXPECT_LE(posixBefore, cpu);
    EXPECT_LE(cpu, posixAfter);
    // The message is evaluated only on failure, so front() is not reached on an empty list.
    EXPECT_TRUE(entries.empty()) << entries.front();
    // The ticks of the unattached thread lie between those read before and after on the main thread (a
    // millisecond allowed for a wall-clock fallback).
    EXPECT_LE(ticksBefore - kMillisecond, ticks);
    EXPECT_LE(ticks, ticksAfter + kMillisecond);
}

}  // namespace
