#include "metrics/OSPerformanceMetrics.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/DebugFlags.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "util/Bitset.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace {

using util::Bitset;
using util::OSPerformanceMetrics;

constexpr int64_t kSecond = 1000000000;

// A stat line of a process with the given utime, stime (clock ticks) and resident pages.
std::string statLine(const std::string& name, const std::string& utime, const std::string& stime,
                     const std::string& rss) {
    std::string line = "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 " + utime + " " + stime +
                       " 0 0 20 0 1 0 12345 1000000 " + rss + " 18446744073709551615 1 1 0 0 0\n";
    return line;
}

Bitset* subscriptions(int bits, const std::vector<int>& counters) {
    Bitset* set = new Bitset(bits);
    for (int counter : counters) {
        set->set(counter);
    }
    return set;
}

std::vector<int> bitsOf(const Bitset& set) {
    std::vector<int> bits;
    for (int i = 0; i < set.size(); ++i) {
        if (set.isSet(i)) {
            bits.push_back(i);
        }
    }
    return bits;
}

int64_t bigEndian(const uint8_t* at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = value << 8 | at[i];
    }
    if (width == 4) {
        return static_cast<int32_t>(static_cast<uint32_t>(value));
    }
    return static_cast<int64_t>(value);
}

// The sources of a made-up process: a /proc tree in a temporary directory, clocks and process times set by
// the test.
class OSPerformanceMetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::writeFileMakingDirs(statPath(), statLine("app", "100", "100", "1000")));
        m_agent.agent().getLog()->setConsoleLevel(util::Log::kNone);
    }

    std::string statPath() const { return m_dir.file("root/proc/self/stat"); }

    OSPerformanceMetrics::Sources sources() {
        OSPerformanceMetrics::Sources sources;
        sources.root = util::String(m_dir.file("root").c_str());
        sources.monotonicNanos = [this] { return m_monotonic; };
        sources.wallMicros = [this] { return m_wallMicros; };
        sources.processTicks = [this](uint64_t& user, uint64_t& system) {
            user = m_userTicks;
            system = m_systemTicks;
            return m_timesWork;
        };
        sources.ticksPerSecond = [] { return static_cast<int64_t>(100); };
        sources.onlineCpus = [this] { return m_cpus; };
        sources.systemInfo = [this](struct sysinfo& info) {
            info.totalram = m_totalRam;
            info.freeram = m_freeRam;
            info.mem_unit = m_memUnit;
            return 0;
        };
        sources.pageSize = [] { return static_cast<int64_t>(4096); };
        return sources;
    }

    std::unique_ptr<OSPerformanceMetrics> make() {
        return std::unique_ptr<OSPerformanceMetrics>(
            new OSPerformanceMetrics(&m_agent.agent(), 0, sources()));
    }

    // One collection into m_values.
    void collect(OSPerformanceMetrics& metrics) {
        metrics.OSPerformanceMetricsCommon(m_timestamp, m_values, sizeof m_values, m_written, m_reported);
    }

    // The values of the last collection by the reported counters, each in its width.
    std::vector<std::pair<int, int64_t>> values() const {
        std::vector<std::pair<int, int64_t>> out;
        if (m_reported == nullptr) {
            return out;
        }
        int offset = 0;
        for (int counter : bitsOf(*m_reported)) {
            const int width = OSPerformanceMetrics::counterWidth(counter);
            out.emplace_back(counter, bigEndian(m_values + offset, width));
            offset += width;
        }
        EXPECT_EQ(offset, m_written);
        return out;
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::TestAgentWithConfiguration m_agent{m_dir};
    int64_t m_monotonic = 50 * kSecond;
    // 1000.5 s after the epoch.
    int64_t m_wallMicros = 1000500000;
    uint64_t m_userTicks = 50;
    uint64_t m_systemTicks = 50;
    bool m_timesWork = true;
    int64_t m_cpus = 2;
    unsigned long m_totalRam = 1000;
    unsigned long m_freeRam = 250;
    unsigned int m_memUnit = 1;

    int64_t m_timestamp = -1;
    uint8_t m_values[2048] = {};
    int32_t m_written = -1;
    std::unique_ptr<Bitset> m_reported;
};

TEST_F(OSPerformanceMetricsTest, RealTimeStartsAtTheProcessesCpuTime) {
    // utime + stime = 200 ticks = 2 s before 1000.5 s: the base is second 998.
    auto metrics = make();
    EXPECT_EQ(998, metrics->getBaseSecond());
    EXPECT_EQ(2 * kSecond + kSecond / 2, metrics->getRealTime());
    m_wallMicros += 1250;
    EXPECT_EQ(2 * kSecond + kSecond / 2 + 1250000, metrics->getRealTime());

    // Without a readable stat file the base is the current second.
    ASSERT_EQ(0, unlink(statPath().c_str()));
    EXPECT_EQ(1000, make()->getBaseSecond());
}

// Beyond 2038 the seconds do not fit 32 bits.
TEST_F(OSPerformanceMetricsTest, RealTimeBaseBeyond2038) {
    m_wallMicros = int64_t{4102444800} * 1000000 + 250000;  // 2100-01-01
    auto metrics = make();
    EXPECT_EQ(int64_t{4102444798}, metrics->getBaseSecond());
    EXPECT_EQ(2 * kSecond + kSecond / 4, metrics->getRealTime());
}

TEST_F(OSPerformanceMetricsTest, MemoryScalesByPageSizeAndMemoryUnit) {
    struct Case {
        unsigned long total;
        unsigned long free;
        unsigned int unit;
        bool ok;
        int64_t expectedTotal;
        int64_t expectedUsed;
    };
    const std::vector<Case> cases = {
        {1000, 250, 1, true, 1000, 750},
        {1000, 250, 4096, true, 4096000, 3072000},
        {1000, 250, 0, true, 1000, 750},  // kernels that count in bytes
        {100, 250, 1, true, 100, 0},      // more free than total
    };
    for (const Case& c : cases) {
        m_totalRam = c.total;
        m_freeRam = c.free;
        m_memUnit = c.unit;
        auto metrics = make();
        int64_t memory = -1;
        int64_t total = -1;
        int64_t used = -1;
        EXPECT_EQ(c.ok, metrics->getMemoryValues(memory, total, used)) << c.unit;
        EXPECT_EQ(1000 * 4096, memory);
        EXPECT_EQ(c.expectedTotal, total) << c.unit;
        EXPECT_EQ(c.expectedUsed, used) << c.unit;
    }
    if (sizeof(unsigned long) == 8) {
        // A product beyond int64 is no value.
        m_totalRam = static_cast<unsigned long>(INT64_MAX / 2);
        m_memUnit = 4;
        int64_t memory = -1;
        int64_t total = -1;
        int64_t used = -1;
        EXPECT_FALSE(make()->getMemoryValues(memory, total, used));
    }
}

TEST_F(OSPerformanceMetricsTest, UnusableStatFilesGiveNoMemory) {
    struct Case {
        const char* label;
        std::string content;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"name with blanks and parentheses", statLine("a) (b c", "1", "2", "77"), true},
        {"23 fields", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 1 10\n", false},
        {"empty", "", false},
        {"rss not a number", statLine("app", "1", "2", "12x"), false},
        {"negative rss", statLine("app", "1", "2", "-5"), false},
        {"rss beyond int64 bytes", statLine("app", "1", "2", "4611686018427387904"), false},
        {"rss beyond int64", statLine("app", "1", "2", "99999999999999999999"), false},
        {"zero byte inside", std::string("1 (x) S\0", 8) + statLine("app", "1", "2", "5"), false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(testsupport::writeFile(statPath(), c.content));
        auto metrics = make();
        int64_t memory = -1;
        int64_t total = -1;
        int64_t used = -1;
        EXPECT_EQ(c.ok, metrics->getMemoryValues(memory, total, used)) << c.label;
        if (c.ok) {
            EXPECT_EQ(77 * 4096, memory) << c.label;
        }
    }
    ASSERT_EQ(0, unlink(statPath().c_str()));
    int64_t memory = -1;
    int64_t total = -1;
    int64_t used = -1;
    EXPECT_FALSE(make()->getMemoryValues(memory, total, used));
}

// Nothing but a regular file is read: a FIFO without a writer or a directory at the path fails at once.
TEST_F(OSPerformanceMetricsTest, AFifoOrDirectoryAtTheStatPathIsRefusedWithoutWaiting) {
    ASSERT_EQ(0, unlink(statPath().c_str()));
    ASSERT_EQ(0, mkfifo(statPath().c_str(), 0600));
    const auto start = std::chrono::steady_clock::now();
    auto metrics = make();
    int64_t memory = -1;
    int64_t total = -1;
    int64_t used = -1;
    EXPECT_FALSE(metrics->getMemoryValues(memory, total, used));
    EXPECT_EQ(1000, metrics->getBaseSecond());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    ASSERT_EQ(0, unlink(statPath().c_str()));
    ASSERT_EQ(0, mkdir(statPath().c_str(), 0700));
    EXPECT_FALSE(make()->getMemoryValues(memory, total, used));
}

TEST_F(OSPerformanceMetricsTest, UsageIsTheCpuShareOverTheMonotonicInterval) {
    auto metrics = make();
    // Real time at construction: 2.5 s since the base; CPU time now: 100 ticks = 1 s.
    metrics->setSubscriptions(subscriptions(24, {0}));
    m_monotonic += kSecond / 2;
    collect(*metrics);
    // 1 s of CPU over 3 s on 2 CPUs: 16.666...%, sent in thousandths (truncated).
    EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{0, 16666}}), values());
    EXPECT_EQ(24, m_reported->size());

    // A second collection in the same instant has no usage and, as nothing else is subscribed, nothing.
    collect(*metrics);
    EXPECT_EQ(0, m_written);
    ASSERT_NE(nullptr, m_reported);
    EXPECT_TRUE(bitsOf(*m_reported).empty());

    // Half a second of CPU in the next second: 25 % on 2 CPUs.
    m_monotonic += kSecond;
    m_userTicks += 50;
    collect(*metrics);
    EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{0, 25000}}), values());

    // The wall clock going back changes nothing: the interval is monotonic.
    m_wallMicros -= 3600 * 1000000LL;
    m_monotonic += kSecond;
    m_systemTicks += 100;
    collect(*metrics);
    EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{0, 50000}}), values());

    // CPU time that went back is no negative usage.
    m_monotonic += kSecond;
    m_userTicks -= 50;
    collect(*metrics);
    EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{0, 0}}), values());
}

TEST_F(OSPerformanceMetricsTest, UsageWithoutOnlineCpusIsNotDividedAndHugeValuesAreClamped) {
    m_cpus = 0;
    auto metrics = make();
    metrics->setSubscriptions(subscriptions(24, {0, 17}));
    m_monotonic += kSecond / 2;
    collect(*metrics);
    // 1 s over 3 s, not divided; counter 17 is not sent.
    EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{0, 33333}}), values());

    // An enormous CPU time within one nanosecond: the largest int64, not an undefined conversion.
    m_monotonic += 1;
    m_userTicks = UINT64_MAX / 2;
    collect(*metrics);
    EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{0, INT64_MAX}}), values());
}

TEST_F(OSPerformanceMetricsTest, TimesOnlyLeaveTheUsageStateAlone) {
    auto metrics = make();
    metrics->setSubscriptions(subscriptions(16, {10, 11}));
    for (int i = 0; i < 3; ++i) {
        m_monotonic += kSecond;
        m_userTicks += 10;
        collect(*metrics);
        EXPECT_EQ(
            (std::vector<std::pair<int, int64_t>>{{10, static_cast<int64_t>(m_userTicks) * 10000000},
                                                  {11, static_cast<int64_t>(m_systemTicks) * 10000000}}),
            values());
        EXPECT_EQ(16, m_reported->size());
        EXPECT_EQ(16, m_written);
    }
    // The first usage still spans everything since the base second: 1.3 s of CPU over 5.5 s on 2 CPUs.
    metrics->setSubscriptions(subscriptions(24, {0, 1, 10, 11, 12, 17, 18}));
    collect(*metrics);
    // 1.3 s over 5.5 s on 2 CPUs: 11.818...%.
    EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{0, 11818},
                                                    {1, 1000 * 4096},
                                                    {10, 800000000},
                                                    {11, 500000000},
                                                    {12, 2 * kSecond + kSecond / 2},
                                                    {17, 2},
                                                    {18, 1300000000}}),
              values());
    EXPECT_EQ(8 * 6 + 4, m_written);
}

TEST_F(OSPerformanceMetricsTest, WhatIsNotAvailableIsNotReported) {
    auto metrics = make();
    // Counters this platform never produces.
    metrics->setSubscriptions(subscriptions(24, {2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 16}));
    collect(*metrics);
    EXPECT_EQ(0, m_written);
    ASSERT_NE(nullptr, m_reported);
    EXPECT_TRUE(bitsOf(*m_reported).empty());

    // Failing process times, an unreadable stat file and no online CPUs.
    m_timesWork = false;
    m_cpus = -1;
    ASSERT_EQ(0, unlink(statPath().c_str()));
    metrics->setSubscriptions(subscriptions(24, {0, 1, 10, 11, 12, 17, 18}));
    collect(*metrics);
    EXPECT_EQ(0, m_written);
    EXPECT_TRUE(bitsOf(*m_reported).empty());

    // A value that does not fit the caller's buffer is left out together with its bit.
    m_timesWork = true;
    m_cpus = 2;
    metrics->setSubscriptions(subscriptions(24, {10, 11, 17}));
    metrics->OSPerformanceMetricsCommon(m_timestamp, m_values, 12, m_written, m_reported);
    EXPECT_EQ((std::vector<int>{10, 17}), bitsOf(*m_reported));
    EXPECT_EQ(12, m_written);
}

TEST_F(OSPerformanceMetricsTest, TheReportedSetFollowsTheSubscriptions) {
    auto metrics = make();
    collect(*metrics);
    EXPECT_EQ(nullptr, m_reported);
    EXPECT_EQ(0, m_written);

    metrics->setSubscriptions(subscriptions(32, {10}));
    collect(*metrics);
    Bitset* first = m_reported.get();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(32, first->size());

    // A smaller set reuses the larger reported set; a larger one replaces it.
    metrics->setSubscriptions(subscriptions(8, {1}));
    collect(*metrics);
    EXPECT_EQ(first, m_reported.get());
    EXPECT_EQ(32, m_reported->size());
    EXPECT_EQ((std::vector<int>{1}), bitsOf(*m_reported));
    metrics->setSubscriptions(subscriptions(40, {11}));
    collect(*metrics);
    EXPECT_EQ(40, m_reported->size());

    // A huge set from outside is cut before it sizes anything.
    metrics->setSubscriptions(subscriptions(1 << 20, {10, 300, (1 << 20) - 1}));
    collect(*metrics);
    EXPECT_EQ(OSPerformanceMetrics::kMaxSubscriptionBits, m_reported->size());
    EXPECT_EQ((std::vector<int>{10}), bitsOf(*m_reported));

    // Empty sets and none release it.
    metrics->setSubscriptions(new Bitset(0));
    collect(*metrics);
    EXPECT_EQ(nullptr, m_reported);
    metrics->setSubscriptions(subscriptions(8, {1}));
    collect(*metrics);
    EXPECT_NE(nullptr, m_reported);
    metrics->setSubscriptions(nullptr);
    collect(*metrics);
    EXPECT_EQ(nullptr, m_reported);
    EXPECT_EQ(0, m_written);
}

TEST_F(OSPerformanceMetricsTest, DebugLinesOnlyWithTheFlag) {
    auto metrics = make();
    metrics->setSubscriptions(subscriptions(24, {0, 10}));
    util::Log& log = *m_agent.agent().getLog();
    log.setConsoleLevel(util::Log::kFinest);
    testing::internal::CaptureStderr();
    m_monotonic += kSecond / 2;
    collect(*metrics);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    m_agent.configuration().getDebugFlags()->debugOsPerformanceCountersNative = true;
    m_agent.configuration().getDebugFlags()->debugAIXProcessMetricsNative = true;
    testing::internal::CaptureStderr();
    m_monotonic += kSecond;
    collect(*metrics);
    collect(*metrics);  // the same instant: no usage
    const std::string output = testing::internal::GetCapturedStderr();
    log.setConsoleLevel(util::Log::kNone);
    EXPECT_NE(std::string::npos,
              output.find("Process times (raw): _SC_CLK_TCK=100 tms_utime=50 tms_stime=50"))
        << output;
    EXPECT_NE(std::string::npos, output.find("Process times: user=500000000 system=500000000 real="))
        << output;
    EXPECT_NE(std::string::npos, output.find("OSPC[0] = 0.000000")) << output;
    EXPECT_NE(std::string::npos, output.find("OSPC[10] = 500000000")) << output;
    EXPECT_NE(std::string::npos,
              output.find("OSPerformanceMetricsCommon: getNumberOfPhysicalCPUs failed! 1, 1, 0"))
        << output;
}

// The resident set of this process in bytes as the kernel tells it now (the 24th field of /proc/self/stat, in
// pages), read by the test itself; -1 when it cannot be read.
int64_t residentBytesNow() {
    const std::string stat = testsupport::readFile("/proc/self/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Fields 3 (the state) to 24 (the resident pages).
    for (int number = 3; number <= 24; ++number) {
        if (!(fields >> field)) {
            return -1;
        }
    }
    return std::stoll(field) * getpagesize();
}

// The real system: the counters of this process lie between readings taken before and after.
TEST(OSPerformanceMetricsLiveTest, CountersOfThisProcess) {
    testsupport::TempDir dir;
    testsupport::EmptyTrustStore trustStore(dir);
    testsupport::TestAgentWithConfiguration agent(dir);
    agent.agent().selectTimer(util::TimeProvider::kStandardTimer, -1);
    // Every agent has its own, for the process it lives in.
    EXPECT_NE(nullptr, agent.agent().getOSPerformanceMetrics());
    OSPerformanceMetrics metrics(&agent.agent(), 0);
    metrics.setSubscriptions(subscriptions(24, {0, 1, 10, 11, 17, 18}));
    uint8_t values[2048];
    int32_t written = 0;
    std::unique_ptr<Bitset> reported;
    int64_t timestamp = 0;
    const int64_t residentBefore = residentBytesNow();
    struct rusage before;
    ASSERT_EQ(0, getrusage(RUSAGE_SELF, &before));
    metrics.OSPerformanceMetricsCommon(timestamp, values, sizeof values, written, reported);
    struct rusage after;
    ASSERT_EQ(0, getrusage(RUSAGE_SELF, &after));
    const int64_t residentAfter = residentBytesNow();
    ASSERT_NE(nullptr, reported);
    ASSERT_EQ((std::vector<int>{0, 1, 10, 11, 17, 18}), bitsOf(*reported));
    ASSERT_EQ(8 * 5 + 4, written);
    const int64_t usage = bigEndian(values, 8);
    const int64_t memory = bigEndian(values + 8, 8);
    const int64_t user = bigEndian(values + 16, 8);
    const int64_t system = bigEndian(values + 24, 8);
    const int64_t cpus = bigEndian(values + 32, 4);
    const int64_t total = bigEndian(values + 36, 8);
    EXPECT_GE(usage, 0);
    // The resident set the kernel reported around the reading (under qemu-user the emulated stat file says 0
    // to the test as well); a few pages may come or go in between.
    ASSERT_GE(residentBefore, 0);
    ASSERT_GE(residentAfter, 0);
    const int64_t slack = 64 * getpagesize();
    EXPECT_GE(memory, std::min(residentBefore, residentAfter) - slack);
    EXPECT_LE(memory, std::max(residentBefore, residentAfter) + slack);
    EXPECT_LE(memory, static_cast<int64_t>(after.ru_maxrss) * 1024 + getpagesize());
    EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), cpus);
    EXPECT_EQ(user + system, total);
    const int64_t tick = kSecond / sysconf(_SC_CLK_TCK);
    auto nanos = [](const struct timeval& t) {
        return static_cast<int64_t>(t.tv_sec) * kSecond + t.tv_usec * 1000;
    };
    EXPECT_GE(user, nanos(before.ru_utime) - tick);
    EXPECT_LE(user, nanos(after.ru_utime));
    EXPECT_GE(system, nanos(before.ru_stime) - tick);
    EXPECT_LE(system, nanos(after.ru_stime));
    EXPECT_GT(timestamp, 0);
}

}  // namespace
