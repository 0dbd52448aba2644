/*
 * Drives the timer selection of TimeProvider on a pretended machine and then checks its readings
 * on the real one. TestProvider and FakeProbes append a word for the selection steps they answer,
 * so a test can compare the order of the steps as well as the timer chosen. Probes and the string
 * for the words have to be in place before initialize, which consults them. The resolution of the
 * pretended POSIX clock is a global read by fakeClockGetres. The tests on real clocks compare
 * getTimeNanos with CLOCK_REALTIME and also read the provider from several threads.
 */
#include "util/TimeProvider.h"

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/TscCalibration.h"

namespace {

using util::Log;
using util::TimeProvider;

constexpr uint64_t kToleranceNanos = 10000000;  // 10 ms

uint64_t wallClockNanos() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Whether the provider's time lies within the tolerance of the wall clock read just before and just after it.
bool nearWallClock(TimeProvider& provider) {
    const uint64_t before = wallClockNanos();
    const uint64_t time = provider.getTimeNanos();
    const uint64_t after = wallClockNanos();
    // The tolerance is added to the smaller side of each comparison; subtracting it from the
    // unsigned values could wrap around.
    return time + kToleranceNanos >= before && time <= after + kToleranceNanos;
}

// A provider whose subclass hook and timer setter the fake probes can reach.
class TestProvider : public TimeProvider {
public:
    TestProvider(Log* log, apr_pool_t* pool) : TimeProvider(log, pool) {}
    using TimeProvider::setSelectedTimer;

    // Records the call, then either accepts by setting a timer itself or leaves the answer to the
    // base class. m_calls is dereferenced without a check, so a test whose selection gets as far
    // as this hook must set it first.
    bool selectSubclassTimer(int32_t mask, int32_t parameter) override {
        m_calls->append(" subclass");
        if (m_subclassAccepts) {
            setSelectedTimer(TimeProvider::kJavaTimer, 1000000000);
            return true;
        }
        return TimeProvider::selectSubclassTimer(mask, parameter);
    }

    std::string* m_calls = nullptr;
    bool m_subclassAccepts = false;
};

// Nanoseconds that fakeClockGetres reports; a negative value makes the query fail. It is a global
// because the probe hands out a plain function pointer, which cannot carry state.
int64_t g_resolution = 1;
int fakeClockGetres(clockid_t clock, struct timespec* result) {
    // The thread CPU clock keeps its real answer, so a case with a coarse or missing clock does
    // not change what is known about CPU times.
    if (clock == CLOCK_THREAD_CPUTIME_ID) {
        return clock_getres(clock, result);
    }
    if (g_resolution < 0) {
        return -1;
    }
    // A timespec needs nanoseconds below one second: 1001 becomes 0 s and 1001 ns.
    result->tv_sec = static_cast<time_t>(g_resolution / 1000000000);
    result->tv_nsec = static_cast<long>(g_resolution % 1000000000);
    return 0;
}

// Answers of a pretended machine; every question is recorded in calls.
class FakeProbes : public util::TimerProbes {
public:
    // Only the question about POSIX timers has a pretended answer; other names go to the real
    // sysconf.
    long getSystemConfig(int name) override { return name == _SC_TIMERS ? m_timers : sysconf(name); }
    ClockFunction lookupClockFunction(const char* name) override {
        // Just the resolution query is replaced. Other clock functions are looked up for real, so
        // a POSIX timer chosen under these probes still reads a real clock.
        if (std::string(name) == "clock_getres") {
            return &fakeClockGetres;
        }
        return TimerProbes::lookupClockFunction(name);
    }
    bool isUserPmcReadAllowed(const util::String&) override {
        m_calls.append(" pmcAllowed");
        return m_pmcAllowed;
    }
    uint64_t readPmc(uint32_t) override {
        m_calls.append(" readPmc");
        // A running counter gives 1001, 2001, 3001 and so on, a stopped one gives 77 each time, so
        // comparing two reads tells them apart.
        return m_pmcRuns ? (m_pmc += 1000) : 77;
    }
    bool selectTsc(TimeProvider& provider) override {
        m_calls.append(" tsc");
        if (m_tscAccepts) {
            // The cast relies on the tests passing a TestProvider, which makes the timer setter
            // public; with another provider type it would be undefined behaviour.
            static_cast<TestProvider&>(provider).setSelectedTimer(TimeProvider::kHardwareTimer, 2000000000);
        }
        return m_tscAccepts;
    }
    bool sanityCheck(TimeProvider&, int32_t kind) override {
        // Any kind other than POSIX is recorded as sanity2 and answered with m_tscSane.
        m_calls.append(kind == TimeProvider::kPosixTimer ? " sanity32" : " sanity2");
        return kind == TimeProvider::kPosixTimer ? m_posixSane : m_tscSane;
    }

    long m_timers = 1;
    bool m_pmcAllowed = false;
    bool m_pmcRuns = false;
    bool m_tscAccepts = false;
    bool m_posixSane = true;
    bool m_tscSane = true;
    uint64_t m_pmc = 1;
    // Each word starts with a space, so an expected order is one string such as " sanity32 tsc
    // sanity2".
    std::string m_calls;
};

class TimeProviderTest : public testsupport::LogFixture {
protected:
    TimeProviderTest() : LogFixture(Log::kInfo) {}
};

// The product a * b may need up to 128 bits, so it must not be cut to 64 before the division. A
// typical use is ticks to nanoseconds: 7 ticks at 1000000 per second are 7 * 1000000000 / 1000000
// = 7000. A quotient that does not fit gives UINT64_MAX, and a divisor of 0 gives 0.
TEST(MultiplyDivideTest, ProductsBeyondSixtyFourBits) {
    struct Case {
        uint64_t a, b, c, expected;
    } cases[] = {
        {0, 1000000000, 3, 0},
        {7, 1000000000, 1000000, 7000},
        {UINT64_MAX, 1, 1, UINT64_MAX},
        {UINT64_MAX, 2, 2, UINT64_MAX},
        {UINT64_MAX, 1000000000, 1000000000, UINT64_MAX},
        {0x123456789abcdefull, 1000000000, 2100000000, 39040728198327092ull},
        {1ull << 62, 1000, 1000000, (1ull << 62) / 1000},
        {1ull << 40, 1ull << 40, 1ull << 20, 1ull << 60},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {UINT64_MAX, 3, 2, UINT64_MAX},  // quotient does not fit
        {5, 5, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, util::multiplyDivide(c.a, c.b, c.c)) << c.a << " * " << c.b << " / " << c.c;
    }
    // truncating division of a 128-bit product: (2^64 - 1) * 10 / 3 = 61489146912365172905 -> too large;
    // (2^63) * 3 / 4 = 6917529027641081856
    EXPECT_EQ(6917529027641081856ull, util::multiplyDivide(1ull << 63, 3, 4));
    // The factor 2^32 cancels out, leaving (2^64 - 1) / 3, although the product itself needs 96
    // bits.
    EXPECT_EQ(6148914691236517205ull, util::multiplyDivide(UINT64_MAX, 1ull << 32, 3ull << 32));
}

// One pretended machine, one request and the expected outcome. mask is a set of timer bits: 1
// standard, 2 hardware, 4 Windows, 8 Java, 16 performance counter, 32 POSIX. The cases named auto
// pass 63, which has all six set.
struct SelectionCase {
    const char* name;
    int32_t mask;
    int32_t parameter;
    int64_t resolution;
    bool pmcAllowed, pmcRuns, tscAccepts, posixSane, tscSane, subclassAccepts;
    int32_t timer;
    bool result;
    // The exact sequence of recorded steps; a step that is skipped or asked twice fails the case
    // even if the right timer is chosen.
    const char* calls;
    bool warning;
};

// POSIX is tried first, then the TSC, then the subclass, and the standard timer remains when none
// accepts. Auto adds a sanity check to the POSIX and TSC steps, while a request for one timer
// takes it without. The POSIX clock qualifies from 1 to 1000 ns: 1000 is accepted, 1001 and 0 are
// not. The result is false whenever the standard timer is used, even if it was requested, and the
// warning appears only if another timer was asked for by itself.
TEST_F(TimeProviderTest, SelectionOrderWithInjectedProbes) {
    const SelectionCase cases[] = {
        {"auto takes POSIX after its sanity check", 63, -1, 1, true, true, true, true, true, false, 32, true,
         " sanity32", false},
        {"auto falls to the TSC when POSIX is not sane", 63, -1, 1, false, false, true, false, true, false, 2,
         true, " sanity32 tsc sanity2", false},
        {"auto refuses a TSC that is not sane", 63, -1, 1, false, false, true, false, false, false, 1, false,
         " sanity32 tsc sanity2 subclass", false},
        {"auto with a coarse POSIX clock ends silently on the standard timer", 63, -1, 1001, false, false,
         false, true, true, false, 1, false, " tsc subclass", false},
        {"posix at exactly 1000 ns is taken without a sanity check", 32, -1, 1000, false, false, false, false,
         false, false, 32, true, "", false},
        {"posix with a resolution of 0 ns falls through with the warning", 32, -1, 0, false, false, true,
         true, true, false, 1, false, " subclass", true},
        {"posix without clock_getres", 32, -1, -1, false, false, false, true, true, false, 1, false,
         " subclass", true},
        {"cpu takes an accepted TSC without a sanity check", 2, -1, 1, false, false, true, false, false,
         false, 2, true, " tsc", false},
        {"cpu refused falls back with the warning", 2, -1, 1, false, false, false, true, true, false, 1,
         false, " tsc subclass", true},
        {"pmc on a running counter", 16, 3, 1, true, true, true, true, true, false, 16, true,
         " pmcAllowed readPmc readPmc readPmc", false},
        {"pmc on a stopped counter tries neither POSIX nor TSC", 16, -1, 1, true, false, true, true, true,
         false, 1, false, " pmcAllowed readPmc readPmc subclass", true},
        {"pmc refused by the kernel never executes RDPMC", 16, 3, 1, false, true, true, true, true, false, 1,
         false, " pmcAllowed subclass", true},
        {"auto never uses the counter", 63, -1, 1001, true, true, false, true, true, false, 1, false,
         " tsc subclass", false},
        {"os is the standard timer on this platform", 4, -1, 1, true, true, true, true, true, false, 1, false,
         " subclass", true},
        {"runtime is the standard timer, silently", 1, -1, 1, true, true, true, true, true, false, 1, false,
         " subclass", false},
        {"the subclass timer comes after the TSC", 10, -1, 1, false, false, false, true, true, true, 8, true,
         " tsc subclass", false},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh probes for each case, so neither recorded words nor the counter value carry over.
        FakeProbes probes;
        probes.m_pmcAllowed = c.pmcAllowed;
        probes.m_pmcRuns = c.pmcRuns;
        probes.m_tscAccepts = c.tscAccepts;
        probes.m_posixSane = c.posixSane;
        probes.m_tscSane = c.tscSane;
        // The resolution has to be set before initialize, which queries the clock while choosing.
        g_resolution = c.resolution;
        TestProvider provider(m_log, m_pool);
        // The hook writes into the string of the probes, so that its word lands in the right place
        // among theirs.
        provider.m_calls = &probes.m_calls;
        provider.m_subclassAccepts = c.subclassAccepts;
        provider.setProbes(&probes);
        testing::internal::CaptureStderr();
        const bool result = provider.initialize(c.mask, c.parameter);
        // The output is fetched before any check, because the capture has to end before the next
        // case can begin its own.
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.timer, provider.getTimer());
        // The counter is judged by two reads: 1001 and 2001 differ, 77 and 77 do not. A third read
        // shows up only for the accepted counter, still inside initialize. This comparison must
        // come before getTicks below, which may add another word.
        EXPECT_EQ(std::string(c.calls), probes.m_calls);
        EXPECT_EQ(c.warning, output.find("No working high-resolution timer found - using Standard timer") !=
                                 std::string::npos)
            << output;
        EXPECT_EQ(c.timer != 1, provider.isHighResolution());
        if (c.timer == 16) {
            EXPECT_EQ(c.parameter, provider.getTimerParameter());
            EXPECT_EQ(1000000000, provider.getFrequency());
            EXPECT_GT(provider.getTicks(), 0);
        }
        // The standard timer counts microseconds, hence a million ticks per second.
        if (c.timer == 1) {
            EXPECT_EQ(1000000, provider.getFrequency());
        }
    }
    // The global is put back for the tests that follow. The checks in the loop do not leave the
    // function on failure, so this line is reached after a failed case too.
    g_resolution = 1;
}

// The probes refuse the counter by default. With the parameter -1 the choice of a default counter
// is logged although the permission is then denied, and the message of success must stay away.
TEST_F(TimeProviderTest, RefusedCounterReadIsLogged) {
    FakeProbes probes;
    TestProvider provider(m_log, m_pool);
    std::string calls;
    provider.m_calls = &calls;
    provider.setProbes(&probes);
    testing::internal::CaptureStderr();
    provider.initialize(16, -1);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("No counter specified for RDPMC instruction - using 0x10001."))
        << output;
    EXPECT_NE(std::string::npos, output.find("RDPMC instruction not permitted")) << output;
    EXPECT_EQ(std::string::npos, output.find("Using RDPMC instruction as requested")) << output;
}

// A temporary directory takes the place of the file system root, so the answer does not depend on
// the kernel of this machine. Only the content 2 grants the read; 0, 1, an empty file and a
// missing file all refuse it.
TEST_F(TimeProviderTest, RdpmcPermissionFromFixture) {
    struct Case {
        const char* content;
        bool allowed;
    } cases[] = {{"2\n", true}, {"1\n", false}, {"0", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        testsupport::TempDir root;
        // For the null case neither the directory nor the file is created.
        if (c.content != nullptr) {
            ASSERT_EQ(0, system(("mkdir -p " + root.file("sys/bus/event_source/devices/cpu")).c_str()));
            ASSERT_TRUE(
                testsupport::writeFile(root.file("sys/bus/event_source/devices/cpu/rdpmc"), c.content));
        }
        EXPECT_EQ(c.allowed, TimeProvider::isRdpmcAllowed(util::String(root.path().c_str())))
            << (c.content != nullptr ? c.content : "(missing)");
    }
}

TEST_F(TimeProviderTest, TimerNames) {
    EXPECT_STREQ("Standard timer", TimeProvider::getTimerName(1));
    EXPECT_STREQ("High-resolution hardware timer", TimeProvider::getTimerName(2));
    EXPECT_STREQ("High-resolution Windows timer", TimeProvider::getTimerName(4));
    EXPECT_STREQ("High-resolution Java timer", TimeProvider::getTimerName(8));
    EXPECT_STREQ("High-resolution Performance Monitoring Counter", TimeProvider::getTimerName(16));
    EXPECT_STREQ("High-resolution POSIX timer", TimeProvider::getTimerName(32));
    // 3 combines two timer bits and 64 lies beyond the highest one; neither is a single timer, so
    // there is no name.
    EXPECT_EQ(nullptr, TimeProvider::getTimerName(3));
    EXPECT_EQ(nullptr, TimeProvider::getTimerName(64));
}

// Without a timer, ticks and parameter read -1 and the frequency is 0, so a caller must not divide
// by the frequency before initialize.
TEST_F(TimeProviderTest, BeforeInitializeThereIsNoTimer) {
    TimeProvider provider(m_log, m_pool);
    EXPECT_EQ(-1, provider.getTicks());
    EXPECT_EQ(0, provider.getFrequency());
    EXPECT_EQ(-1, provider.getTimerParameter());
}

// The real machine: a modern Linux kernel always offers a nanosecond POSIX clock.
TEST_F(TimeProviderTest, AutoSelectsThePosixClockOnThisMachine) {
    TimeProvider provider(m_log, m_pool);
    EXPECT_TRUE(provider.initialize(63, -1));
    EXPECT_EQ(TimeProvider::kPosixTimer, provider.getTimer());
    // For the POSIX timer the parameter holds the id of the clock that is read.
    EXPECT_EQ(CLOCK_MONOTONIC, provider.getTimerParameter());
    // These are the limits within which the selection accepts a POSIX clock.
    EXPECT_GE(provider.getPosixClockResolution(), 1);
    EXPECT_LE(provider.getPosixClockResolution(), 1000);
}

// Runs with the real probes and expects the TSC to be refused, which makes sense only where the
// kernel does not list it. An unreadable or empty list leaves that open, so the test is skipped
// then as well.
TEST_F(TimeProviderTest, CpuRefusesTheTscWithoutATscClockSource) {
    std::string sources =
        testsupport::readFile("/sys/devices/system/clocksource/clocksource0/available_clocksource");
    // The space put in front lets the search find tsc as the first word too, while a name such as
    // hyperv_clocksource_tsc_page does not match.
    if (sources.empty() || (" " + sources + " ").find(" tsc") != std::string::npos) {
        GTEST_SKIP() << "this machine offers the TSC as a clock source: " << sources;
    }
    TimeProvider provider(m_log, m_pool);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(provider.initialize(2, -1));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TimeProvider::kStandardTimer, provider.getTimer());
    EXPECT_NE(std::string::npos, output.find("No working high-resolution timer found - using Standard timer"))
        << output;
}

// getTimeNanos against the wall clock for every timer this machine can run.
TEST_F(TimeProviderTest, TimeNanosFollowsTheWallClock) {
    // Calibration is enabled before the loop, because the TSC case depends on it to find the
    // frequency.
    util::setTscCalibrationEnabled(true);
    for (int32_t mask : {1, 32, 2}) {
        SCOPED_TRACE(mask);
        FakeProbes probes;  // only the TSC check is replaced: by a real calibration
        struct CalibratingProbes : FakeProbes {
            bool selectTsc(TimeProvider& provider) override {
                float mhz = 0;
                // The negated comparison also rejects a frequency that is not a number, which a
                // test for mhz <= 0 would let through.
                if (!util::TscCalibration::calibrate(&provider, nullptr, mhz, 100000) || !(mhz > 0)) {
                    return false;
                }
                // Megahertz become ticks per second: 2100 MHz gives 2100000000.
                static_cast<TestProvider&>(provider).setSelectedTimer(TimeProvider::kHardwareTimer,
                                                                      static_cast<int64_t>(mhz * 1000000.0f));
                return true;
            }
        } calibrating;
        g_resolution = 1;
        TestProvider provider(nullptr, m_pool);
        std::string calls;
        provider.m_calls = &calls;
        // Masks 1 and 32 run with the provider's own probes; only the TSC case needs the
        // calibrating ones.
        if (mask == 2) {
            provider.setProbes(&calibrating);
        }
        provider.initialize(mask, -1);
        if (mask == 2 && provider.getTimer() != TimeProvider::kHardwareTimer) {
            continue;  // no running TSC here
        }
        ASSERT_EQ(mask, provider.getTimer());
        // The pauses expose a wrong rate, which a single reading right after initialize would
        // miss. If time ran at half speed, the third reading, some 40 ms in, would be about 20 ms
        // behind and outside the 10 ms tolerance.
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(nearWallClock(provider));
            usleep(20000);
        }
    }
}

// After initialize the provider is read-only: ticks, time and thread CPU time are read from any thread.
TEST_F(TimeProviderTest, ConcurrentReaders) {
    TimeProvider provider(nullptr, m_pool);
    provider.initialize(32, -1);
    // The timer and the CPU time source are set before the threads start, so in this test the
    // threads only read.
    provider.setThreadCpuTimeSource(TimeProvider::kCpuTimePosix);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread keeps its own last reading: ticks may repeat but must not go backwards
            // within a thread.
            int64_t lastTicks = 0;
            for (int i = 0; i < 2000; ++i) {
                const int64_t ticks = provider.getTicks();
                if (ticks < lastTicks || provider.getCurrentThreadCpuTime() < 0 || !nearWallClock(provider)) {
                    // The threads only count failures, and the test checks the sum after all of
                    // them have been joined.
                    failures.fetch_add(1);
                }
                lastTicks = ticks;
            }
        });
    }
    // The threads use the provider and the counter by reference, so they must end before these
    // locals are destroyed.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
}

// The CPU time source and the logging switch may change (a reconnect negotiates the source again) while
// other threads read CPU times.
TEST_F(TimeProviderTest, SourceAndLoggingSwitchChangeWhileThreadsRead) {
    TimeProvider provider(m_log, m_pool);
    provider.initialize(32, -1);
    provider.setThreadCpuTimeSource(TimeProvider::kCpuTimePosix);
    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            started.fetch_add(1);
            while (!done.load()) {
                // -1 is a legitimate answer here, since the source is unset for part of the time.
                // Only a lower value counts as a failure.
                if (provider.getCurrentThreadCpuTime() < -1) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    // Waits until all three readers are running; otherwise the 200 changes could be over before
    // the first read.
    while (started.load() < 3) {
        std::this_thread::yield();
    }
    const int32_t sources[] = {TimeProvider::kCpuTimeAutomatic, TimeProvider::kCpuTimeProc,
                               TimeProvider::kCpuTimeUnset, TimeProvider::kCpuTimePosix};
    for (int i = 0; i < 200; ++i) {
        provider.setThreadCpuTimeSource(sources[i % 4]);
        provider.setLoggingEnabled(i % 2 == 0);
        // This thread is the only one that sets the source, so it must read back its own last
        // value.
        EXPECT_EQ(sources[i % 4], provider.getThreadCpuTimeSource());
    }
    // The flag must be set before the joins, because the readers loop until they see it.
    done.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(0, failures.load());
}

// Switching timers reads a new base: the old base ticks belong to another clock.
TEST_F(TimeProviderTest, ReinitializeWithAnotherTimerReadsANewBase) {
    TimeProvider provider(nullptr, m_pool);
    provider.initialize(1, -1);
    EXPECT_EQ(TimeProvider::kStandardTimer, provider.getTimer());
    EXPECT_TRUE(nearWallClock(provider));
    const int64_t firstBaseWall = provider.getBaseWallTime();
    // The pause makes the second base time later than the first by more than the clock's step, so
    // the strict comparison below holds.
    usleep(10000);
    provider.initialize(32, -1);
    EXPECT_EQ(TimeProvider::kPosixTimer, provider.getTimer());
    EXPECT_GT(provider.getBaseWallTime(), firstBaseWall);
    EXPECT_TRUE(nearWallClock(provider));
    // Going back to the first timer needs a new base as well; ticks of the POSIX clock mean
    // nothing to the standard timer.
    provider.initialize(1, -1);
    EXPECT_TRUE(nearWallClock(provider));
}

// A tick reading below the base (a counter of another processor) gives a time before the base.
TEST_F(TimeProviderTest, TicksBelowTheBaseAreSigned) {
    // Replaces the tick source with a settable number. initialize takes 5000000 as the base, and
    // the standard timer sets a million ticks per second.
    struct BackwardsProvider : TimeProvider {
        BackwardsProvider(apr_pool_t* pool) : TimeProvider(nullptr, pool) {}
        int64_t getTicks() override { return m_ticks; }
        int64_t m_ticks = 5000000;
    } provider(m_pool);
    provider.initialize(1, -1);
    // The base wall time is in microseconds, while getTimeNanos works in nanoseconds.
    const uint64_t base = static_cast<uint64_t>(provider.getBaseWallTime()) * 1000;
    provider.m_ticks = 4000000;  // one second of microsecond ticks before the base
    // 4000000 - 5000000 is -1000000 ticks, which is minus one second. Taken as an unsigned
    // difference it would become a huge time after the base instead.
    EXPECT_EQ(base - 1000000000u, provider.getTimeNanos());
    provider.m_ticks = 6000000;
    EXPECT_EQ(base + 1000000000u, provider.getTimeNanos());
}

TEST_F(TimeProviderTest, SanityCheckComparesWithTheWallClock) {
    TestProvider provider(m_log, m_pool);
    provider.setSanityCheckMicroseconds(200000);
    provider.initialize(32, -1);
    ASSERT_EQ(TimeProvider::kPosixTimer, provider.getTimer());
    // a loaded machine may stall the thread between a tick reading and its wall-clock reading: a few tries
    bool passed = false;
    for (int attempt = 0; attempt < 3 && !passed; ++attempt) {
        passed = provider.sanityCheck(32);
    }
    EXPECT_TRUE(passed);
    // The clock still delivers 1000000000 ticks per second, so an elapsed 200 ms would now be
    // computed as 100 ms.
    provider.setSelectedTimer(TimeProvider::kPosixTimer, 2000000000);  // a wrong frequency halves the time
    testing::internal::CaptureStderr();
    EXPECT_FALSE(provider.sanityCheck(32));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("High-resolution POSIX timer failed sanity check - returned"))
        << output;
}

TEST_F(TimeProviderTest, ThreadCpuTimeSources) {
    TimeProvider provider(nullptr, m_pool);
    provider.initialize(63, -1);
    EXPECT_EQ(TimeProvider::kCpuTimeUnset, provider.getThreadCpuTimeSource());
    // As long as no source has been set, the CPU time is -1 rather than 0, so it cannot be
    // mistaken for a thread that used no CPU.
    EXPECT_EQ(-1, provider.getCurrentThreadCpuTime());
    EXPECT_TRUE(provider.isPosixThreadCpuTimeUsable());
    EXPECT_TRUE(provider.isProcThreadCpuTimeUsable());
    for (int32_t source : {0, 1, 2, 3}) {
        provider.setThreadCpuTimeSource(source);
        EXPECT_GE(provider.getCurrentThreadCpuTime(), 0) << source;
    }
    // Numbers outside the four sources above are stored without an error, but reading then gives
    // -1.
    for (int32_t source : {5, 6, 7, -1}) {
        provider.setThreadCpuTimeSource(source);
        EXPECT_EQ(-1, provider.getCurrentThreadCpuTime()) << source;
    }
    // burning CPU advances the POSIX thread clock
    provider.setThreadCpuTimeSource(2);
    const int64_t before = provider.getCurrentThreadCpuTime();
    volatile uint64_t sink = 0;
    // The loop measures with the clock under test and leaves once it has advanced by 2 ms of CPU
    // time; sleeping would not advance it.
    while (provider.getCurrentThreadCpuTime() - before < 2000000) {
        sink = sink + 1;
    }
    EXPECT_GE(provider.getCurrentThreadCpuTime() - before, 2000000);
}

// Feeds made-up stat files to the parser. The CPU time is the sum of the twelfth and thirteenth
// fields after the closing parenthesis of the name, user and system ticks: 250 + 50 = 300 in the
// first case. A name may itself contain spaces and parentheses, so the fields have to be counted
// from the last closing one. A missing parenthesis, too few fields or an empty file give -1.
TEST_F(TimeProviderTest, ThreadCpuTimeFromProcFixtures) {
    const long ticks = sysconf(_SC_CLK_TCK);
    ASSERT_GT(ticks, 0);
    struct Case {
        const char* content;
        int64_t expectedTicks;  // -1: unreadable
    } cases[] = {
        {"42 (java) S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0\n", 300},
        {"42 (a) (b) c)) R 1 2 3 4 5 6 7 8 9 10 7 3 0 0\n", 10},
        {"42 (x) ( ) S 1 2 3 4 5 6 7 8 9 10 0 0\n", 0},
        {"42 (java S 1 42 42 0 -1 4194560 100 0 0 0 250 50\n", -1},
        {"42 (java) S 1 42\n", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        testsupport::TempDir root;
        ASSERT_EQ(0, system(("mkdir -p " + root.file("proc/self/task/42")).c_str()));
        ASSERT_TRUE(testsupport::writeFile(root.file("proc/self/task/42/stat"), c.content));
        // Ticks become nanoseconds through the system's tick rate: at 100 per second, 300 ticks
        // are 3000000000 ns.
        const int64_t expected = c.expectedTicks < 0 ? -1 : c.expectedTicks * 1000000000 / ticks;
        EXPECT_EQ(expected, util::readThreadCpuTimeFromProc(42, root.path().c_str())) << c.content;
        // No directory exists for thread 43, so a missing file must give -1 as well.
        EXPECT_EQ(-1, util::readThreadCpuTimeFromProc(43, root.path().c_str()));
    }
    // The kernel's thread id is needed here, because /proc lists tasks under that number and not
    // under a pthread_t.
    const int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
    EXPECT_GE(util::readThreadCpuTimeFromProc(tid), 0);
}

}  // namespace
