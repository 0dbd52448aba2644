/*
 * Checks which timer and which source of thread CPU time the provider ends up with, and what it
 * logs on the way, against a scripted JVMTI environment instead of a real VM. The fixture sets the
 * fake's clock and the CPU time of one thread, and FakeVm passes that environment to the provider.
 * Tests of the timer choice go through select(), which installs the probes before initializing;
 * the CPU time tests initialize directly and so keep the real POSIX clocks. The fake is shared by
 * all cases of a table, so loops that inject faults reset it before each case.
 */
#include "technology/java/JavaTimeProvider.h"

#include <gtest/gtest.h>
#include <jvmti.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/ConfigTestSupport.h"
#include "support/FakeJvmti.h"
#include "util/AprPool.h"
#include "util/Log.h"

namespace {

using technology::java::JavaTimeProvider;
using util::TimeProvider;

// The Java agent as the provider sees it.
class FakeVm : public JavaTimeProvider::VmAccess {
public:
    jvmtiEnv* getJvmtiEnvironment() override { return m_jvmti; }
    JavaTimeProvider::JvmpiCpuTimeFunction getJvmpiCpuTimeFunction() override { return m_jvmpi; }
    bool isAzulZing() override { return m_zing; }

    // Null stands for a VM that offers no JVMTI environment.
    jvmtiEnv* m_jvmti = nullptr;
    JavaTimeProvider::JvmpiCpuTimeFunction m_jvmpi = nullptr;
    bool m_zing = false;
};

// A machine whose POSIX clocks and TSC are not there, so that the automatic choice reaches the VM's timer.
class NoOtherTimers : public util::TimerProbes {
public:
    // Zero for _SC_TIMERS says that the system has no POSIX timers. Other names still get the real
    // answer.
    long getSystemConfig(int name) override { return name == _SC_TIMERS ? 0 : sysconf(name); }
    bool selectTsc(TimeProvider& /*provider*/) override { return false; }
    bool sanityCheck(TimeProvider& /*provider*/, int32_t kind) override {
        // Recorded before answering, so that a test can tell a timer that failed the check from
        // one that was never checked.
        m_checked.push_back(kind);
        return m_sane;
    }
    bool m_sane = true;
    std::vector<int32_t> m_checked;
};

// A value unlike the fake thread's 123456789, so that a result shows which source it came from.
jlong JNICALL jvmpiCpuTime() {
    return 4242;
}

// The reference for the provider's fallback, in nanoseconds: 2 s and 5 ns give 2000000005. It
// counts the calling thread alone, so it has to be read on the thread under test.
int64_t posixThreadCpuTime() {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class JavaTimeProviderTest : public ::testing::Test {
protected:
    // The fake's clock is set before any provider exists, so 5000000000 becomes the base ticks of
    // a provider that selects the VM's timer. The environment pointer stays valid for m_vm, as
    // m_jvmti is declared earlier and destroyed later.
    JavaTimeProviderTest()
        : m_pool(nullptr, "JavaTimeProviderTest_pool"), m_log(configtest::makeLog(util::Log::kInfo)) {
        m_vm.m_jvmti = m_jvmti.env();
        m_jvmti.setTime(5000000000LL);
        m_mainThread = m_jvmti.addThread("main");
        m_jvmti.object(m_mainThread).cpuTime = 123456789;
    }

    // Selects a timer with mask and returns what was logged.
    std::vector<configtest::Entry> select(JavaTimeProvider& provider, int32_t mask) {
        // Has to precede initialize, which consults the probes while choosing. The provider gets a
        // pointer to the fixture's member, which outlives the providers local to a test. The
        // result of initialize is dropped; tests look at getTimer instead.
        provider.setProbes(&m_probes);
        return configtest::capture([&] { provider.initialize(mask, -1); });
    }

    util::AprPool m_pool;
    std::unique_ptr<util::Log> m_log;
    testsupport::FakeJvmti m_jvmti;
    jthread m_mainThread = nullptr;
    FakeVm m_vm;
    NoOtherTimers m_probes;
};

TEST_F(JavaTimeProviderTest, TheVmsTimerWhenAskedFor) {
    JavaTimeProvider provider(m_log.get(), m_pool.get(), &m_vm);
    const auto entries = select(provider, TimeProvider::kJavaTimer);
    EXPECT_EQ(TimeProvider::kJavaTimer, provider.getTimer());
    EXPECT_EQ(1000000000, provider.getFrequency());
    EXPECT_TRUE(provider.isHighResolution());
    EXPECT_EQ((std::vector<std::string>{
                  "Java Hi-Res timer capabilities: maxvalue=-1, skipforward=no, skipbackward=no",
                  "High-resolution Java timer detected."}),
              configtest::textsAt(entries, "info"));
    EXPECT_TRUE(m_probes.m_checked.empty()) << "asked for by name, the timer needs no sanity check";
    // Moving the clock after selection separates the two readings: the ticks follow to 7000000123
    // while the base stays at 5000000000.
    m_jvmti.setTime(7000000123LL);
    EXPECT_EQ(7000000123LL, provider.getTicks());
    EXPECT_EQ(5000000000LL, provider.getBaseTicks()) << "the reference point is the VM's time at selection";
}

TEST_F(JavaTimeProviderTest, TheAutomaticChoiceTakesTheVmsTimerOnlyWhenItPassesTheSanityCheck) {
    for (const bool sane : {true, false}) {
        m_probes.m_sane = sane;
        // The probes live as long as the fixture, so kinds recorded in the first round would
        // otherwise show up in the second.
        m_probes.m_checked.clear();
        JavaTimeProvider provider(m_log.get(), m_pool.get(), &m_vm);
        select(provider, TimeProvider::kAutoMask);
        // One check, of the VM's timer, in both rounds: a failed check leads straight to the
        // standard timer without another candidate being tried.
        EXPECT_EQ(std::vector<int32_t>{TimeProvider::kJavaTimer}, m_probes.m_checked);
        EXPECT_EQ(sane ? TimeProvider::kJavaTimer : TimeProvider::kStandardTimer, provider.getTimer());
    }
    // A mask without the VM's timer never asks the VM.
    JavaTimeProvider provider(m_log.get(), m_pool.get(), &m_vm);
    m_probes.m_checked.clear();
    // The POSIX timer is in the mask but denied by the probes, which leaves the standard one.
    select(provider, TimeProvider::kStandardTimer | TimeProvider::kPosixTimer);
    EXPECT_EQ(TimeProvider::kStandardTimer, provider.getTimer());
    EXPECT_TRUE(m_probes.m_checked.empty());
}

TEST_F(JavaTimeProviderTest, WithoutTheVmsTimerAnotherIsChosen) {
    struct Case {
        const char* what;
        bool agent;
        bool jvmti;
        bool zing;
        jvmtiError timerInfoError;
        // Empty where the provider gives no reason of its own, as without an agent; the closing
        // warning about the standard timer is expected in every case.
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"no Java agent", false, true, false, JVMTI_ERROR_NONE, ""},
        {"no JVMTI", true, false, false, JVMTI_ERROR_NONE, "Failed to get JVMTI environment"},
        {"Zing", true, true, true, JVMTI_ERROR_NONE, "Java-Hires-timer does not work on Azul Zing VM"},
        {"GetTimerInfo fails", true, true, false, JVMTI_ERROR_WRONG_PHASE,
         "JVMTI GetTimerInfo failed with JVMTI error code 112"},
    };
    for (const Case& c : cases) {
        // A fresh VM for each case, but over the shared JVMTI fake, whose faults therefore have to
        // be cleared.
        FakeVm vm;
        vm.m_jvmti = c.jvmti ? m_jvmti.env() : nullptr;
        vm.m_zing = c.zing;
        m_jvmti.clearFaults();
        if (c.timerInfoError != JVMTI_ERROR_NONE) {
            m_jvmti.fail("GetTimerInfo", c.timerInfoError);
        }
        JavaTimeProvider provider(m_log.get(), m_pool.get(), c.agent ? &vm : nullptr);
        const auto entries = select(provider, TimeProvider::kJavaTimer);
        EXPECT_EQ(TimeProvider::kStandardTimer, provider.getTimer()) << c.what;
        std::vector<std::string> warnings;
        if (!c.warning.empty()) {
            warnings.push_back(c.warning);
        }
        // Comes after the specific reason, since the lists are compared in order.
        warnings.push_back("No working high-resolution timer found - using Standard timer");
        EXPECT_EQ(warnings, configtest::textsAt(entries, "warning")) << c.what;
    }
}

// On a thread the VM does not know, and after any other failure of the VM, the ticks continue from the wall
// clock at the reference point instead of being 0.
TEST_F(JavaTimeProviderTest, TicksFallBackToTheWallClockFromTheReferencePoint) {
    JavaTimeProvider provider(m_log.get(), m_pool.get(), &m_vm);
    select(provider, TimeProvider::kJavaTimer);
    // The two halves of the reference point: ticks in nanoseconds and the wall clock in
    // microseconds, hence the factor 1000 below. A call 2000 microseconds after a base of
    // 5000000000 should give about 5002000000.
    const int64_t baseTicks = provider.getBaseTicks();
    const int64_t baseWall = provider.getBaseWallTime();
    struct Case {
        jvmtiError error;
        std::vector<std::string> warnings;  // over three calls
    };
    // The order matters, because one provider serves all cases. The second case uses up its single
    // warning, so the third expects none although it fails as well.
    const std::vector<Case> cases = {
        {JVMTI_ERROR_UNATTACHED_THREAD, {}},
        {JVMTI_ERROR_INVALID_ENVIRONMENT,
         {"JVMTI GetTime failed with JVMTI error code 116 - using the wall clock"}},
        {JVMTI_ERROR_INTERNAL, {}},  // one warning for the provider's life
    };
    for (const Case& c : cases) {
        m_jvmti.clearFaults();
        m_jvmti.fail("GetTime", c.error);
        const auto entries = configtest::capture([&] {
            for (int i = 0; i < 3; ++i) {
                // The wall clock moves on during the call, so the expected ticks are bracketed by
                // a reading on each side rather than compared for equality.
                const int64_t before = TimeProvider::getWallClockMicros();
                const int64_t ticks = provider.getTicks();
                const int64_t after = TimeProvider::getWallClockMicros();
                EXPECT_LE((before - baseWall) * 1000 + baseTicks, ticks) << c.error;
                EXPECT_GE((after - baseWall) * 1000 + baseTicks, ticks) << c.error;
            }
        });
        EXPECT_EQ(c.warnings, configtest::textsAt(entries, "warning")) << c.error;
    }
    // Once the VM answers again its time is used as it is, even 9, far below the ticks just
    // returned. The fallback is thus decided anew on each call.
    m_jvmti.clearFaults();
    m_jvmti.setTime(9);
    EXPECT_EQ(9, provider.getTicks());
}

TEST_F(JavaTimeProviderTest, TheVmsCpuTimeOfTheCallingThread) {
    JavaTimeProvider provider(m_log.get(), m_pool.get(), &m_vm);
    provider.initialize(TimeProvider::kStandardTimer, -1);  // finds the POSIX clocks
    provider.setThreadCpuTimeSource(TimeProvider::kCpuTimeAutomaticAlt);
    EXPECT_EQ(TimeProvider::kCpuTimeAutomaticAlt, provider.getThreadCpuTimeSource());

    using Fake = testsupport::FakeJvmti;
    struct Case {
        const char* what;
        bool attached;
        std::function<void(Fake&)> setUp;
        bool realClock;                     // else the answer is -1
        std::vector<std::string> warnings;  // over three calls
    };
    // One provider runs through the whole table, so order counts here too: the missing capability
    // (JVMTI error 99) takes the one warning, and the failure after it has to stay silent. Outside
    // the live phase the answer is -1, without a warning and without turning to the POSIX clock.
    const std::vector<Case> cases = {
        {"before the live phase", true, [](Fake& fake) { fake.setPhase(JVMTI_PHASE_ONLOAD); }, false, {}},
        {"after the VM's death", true, [](Fake& fake) { fake.setPhase(JVMTI_PHASE_DEAD); }, false, {}},
        {"a thread the VM does not know", false, [](Fake&) {}, true, {}},
        {"without the capability",
         true,
         [](Fake& fake) { fake.setCapabilityChecks(true); },
         true,
         {"Error getting thread CPU time from JVMTI: 99"}},
        // One warning for the provider's life.
        {"another failure",
         true,
         [](Fake& fake) { fake.fail("GetCurrentThreadCpuTime", JVMTI_ERROR_INTERNAL); },
         true,
         {}},
    };
    for (const Case& c : cases) {
        // Back to a healthy VM before the case applies its own disturbance; a phase or fault left
        // over would decide the next case.
        m_jvmti.setPhase(JVMTI_PHASE_LIVE);
        m_jvmti.setCapabilityChecks(false);
        m_jvmti.clearFaults();
        c.setUp(m_jvmti);
        // Binds the running thread to the fake's main thread until the end of the round. Left
        // empty, the fake treats the caller as a thread it does not know.
        std::unique_ptr<testsupport::FakeJvmti::CurrentThread> bound;
        if (c.attached) {
            bound.reset(new testsupport::FakeJvmti::CurrentThread(m_jvmti, m_mainThread));
        }
        const auto entries = configtest::capture([&] {
            for (int i = 0; i < 3; ++i) {
                // Real CPU time grows between calls, so the answer has to lie between two POSIX
                // readings of the same thread. The fake's 123456789 would not fit that bracket
                // except by chance.
                const int64_t before = posixThreadCpuTime();
                const int64_t cpu = provider.getCurrentThreadCpuTime();
                const int64_t after = posixThreadCpuTime();
                if (c.realClock) {
                    EXPECT_LE(before, cpu) << c.what;
                    EXPECT_GE(after, cpu) << c.what;
                } else {
                    EXPECT_EQ(-1, cpu) << c.what;
                }
            }
        });
        EXPECT_EQ(c.warnings, configtest::textsAt(entries, "warning")) << c.what;
    }
    // Undoes the last case's fault. The exact value that follows shows that earlier failures do
    // not make the provider give up on the VM.
    m_jvmti.setPhase(JVMTI_PHASE_LIVE);
    m_jvmti.setCapabilityChecks(false);
    m_jvmti.clearFaults();
    testsupport::FakeJvmti::CurrentThread bound(m_jvmti, m_mainThread);
    EXPECT_EQ(123456789, provider.getCurrentThreadCpuTime()) << "the VM's answer on a thread it knows";
}

TEST_F(JavaTimeProviderTest, EachSourceAndWhatItNeeds) {
    // Now both VM sources are on offer, so the table can tell them apart: kCpuTimeAutomatic
    // answers 4242 from this function, kCpuTimeAutomaticAlt answers 123456789 from JVMTI.
    m_vm.m_jvmpi = &jvmpiCpuTime;
    testsupport::FakeJvmti::CurrentThread bound(m_jvmti, m_mainThread);
    // A VM access that exists but has neither JVMTI nor the JVMPI function. Both automatic sources
    // then give -1 and do not fall back to POSIX.
    FakeVm without;
    struct Case {
        int32_t source;
        bool withAgent;
        int64_t expected;  // -2: a real CPU time (positive)
    };
    const std::vector<Case> cases = {
        {TimeProvider::kCpuTimeAutomatic, true, 4242},
        {TimeProvider::kCpuTimeAutomatic, false, -1},
        {TimeProvider::kCpuTimeAutomaticAlt, true, 123456789},
        {TimeProvider::kCpuTimeAutomaticAlt, false, -1},
        {TimeProvider::kCpuTimePosix, true, -2},
        {TimeProvider::kCpuTimeNone, true, -1},
        {TimeProvider::kCpuTimeUnset, true, -1},
    };
    for (const Case& c : cases) {
        JavaTimeProvider provider(m_log.get(), m_pool.get(), c.withAgent ? &m_vm : &without);
        provider.initialize(TimeProvider::kStandardTimer, -1);
        provider.setThreadCpuTimeSource(c.source);
        const int64_t cpu = provider.getCurrentThreadCpuTime();
        // A real CPU time cannot be predicted, so it is checked for being positive. The marker is
        // -2 because -1 is already the answer for no CPU time.
        if (c.expected == -2) {
            EXPECT_GT(cpu, 0) << c.source;
        } else {
            EXPECT_EQ(c.expected, cpu) << c.source << " " << c.withAgent;
        }
    }
    // Differs from the cases above in having no VM access at all and in never being initialized;
    // choosing a source and asking for the time still have to work and give -1.
    JavaTimeProvider noAgent(m_log.get(), m_pool.get(), nullptr);
    noAgent.setThreadCpuTimeSource(TimeProvider::kCpuTimeAutomaticAlt);
    EXPECT_EQ(-1, noAgent.getCurrentThreadCpuTime());
}

}  // namespace
