/*
 * Checks the host metrics collector against a directory tree that stands in for a Linux host. A
 * test writes files such as /proc/stat, /etc/mtab or /sys/class/net below the fixture's root,
 * makes a collector on that root, runs collect() and compares the values and the error text of
 * each group it cares about. State lives in two places: the tree, which may be changed between
 * passes, and the collector, which carries counters, topology and memory values from one pass to
 * the next. So the order of writes and collect() calls is part of what is tested, and a test that
 * needs a clean first pass makes a new collector. Sizes of file systems and block devices come
 * from the real machine, so those expectations are computed at run time or skipped.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

#include "metrics/HostMetricsTestSupport.h"

namespace {

using configtest::capture;
using configtest::textsAt;
using hostmetricstest::ModelFixture;
using hostmetricstest::TestCollector;
using testsupport::HostFixture;
using util::HostMetrics;

// Factor for /proc/meminfo lines whose unit is kB. Expected values are written as the number in
// the file times this, so 16000000 kB is checked as 16384000000 bytes.
constexpr int64_t kKiB = 1024;

// Adds a fresh host tree to the model fixture for every test, so files written by one test are not
// there for the next.
class HostMetricsImplTest : public ModelFixture {
protected:
    // The base is set up first and torn down last, so the host tree exists only while the model
    // fixture does.
    void SetUp() override {
        ModelFixture::SetUp();
        m_host.reset(new HostFixture());
    }
    void TearDown() override {
        m_host.reset();
        ModelFixture::TearDown();
    }

    // Needs m_host, so it can be called from SetUp() on. The collector has no earlier pass behind
    // it; members such as m_processors, m_release or m_loadFails are to be set between this call
    // and the collect() they should act on.
    std::unique_ptr<TestCollector> makeCollector() {
        return std::unique_ptr<TestCollector>(new TestCollector(services(m_host->root())));
    }

    HostFixture& host() { return *m_host; }

    // Held by pointer so that TearDown() can drop the tree before the base class is torn down,
    // which a plain member would outlive.
    std::unique_ptr<HostFixture> m_host;
};

// ---- a whole pass

TEST_F(HostMetricsImplTest, FirstPassFillsEveryGroupButCpuUsage) {
    host().writeStandardHost();
    auto collector = makeCollector();
    collector->collect();

    // Usage is a difference of two readings, so a single pass cannot give it. This text is the
    // normal result of a first pass, not a failure of the source.
    EXPECT_EQ(collector->error(HostMetrics::kGroupCpu), "cpu usages not available on first run");
    EXPECT_EQ(collector->error(HostMetrics::kGroupUnused), "metric not implemented");
    // Number 1 is missing from the list on purpose, since not every group is free of an error text
    // after one pass. The streamed number tells which group failed.
    for (int32_t group : {0, 2, 3, 4, 5, 6, 7, 8}) {
        EXPECT_EQ(collector->error(group), "") << group;
    }
    EXPECT_EQ(collector->coreCount(), 4);
    EXPECT_EQ(collector->getLogicalProcessorCount(), 4);
    EXPECT_FLOAT_EQ(collector->cpuLoad(), 0.5f);
    EXPECT_EQ(collector->memTotal(), 16000000 * kKiB);
    // Available memory is more than MemFree: the parts add up to 10400000 kB. Used is the rest of
    // the total, 16000000 - 10400000 = 5600000 kB, so the two always have to be changed together
    // here.
    EXPECT_EQ(collector->memAvail(), (8000000 + 100000 + 2000000 + 300000) * kKiB);
    EXPECT_EQ(collector->memUsed(), (16000000 - 8000000 - 100000 - 2000000 - 300000) * kKiB);
    EXPECT_EQ(collector->swapTotal(), 4000000 * kKiB);
    EXPECT_EQ(collector->swapAvail(), 3000000 * kKiB);
    EXPECT_EQ(collector->swapUsed(), 1000000 * kKiB);
    EXPECT_EQ(collector->pageFaults(), 4242);

    // lo (loopback type) and the regular file bonding_masters are not interfaces.
    ASSERT_EQ(collector->interfaces().size(), 1);
    const HostMetrics::NetworkInterface& eth0 = collector->interfaces()[0];
    EXPECT_STREQ(eth0.m_name, "eth0");
    // The speed file counts in Mbit/s and the collector in bit/s, so 1000 becomes 1000000000.
    EXPECT_EQ(eth0.m_speed, 1000000000);
    EXPECT_EQ(eth0.m_rx, 123456789);
    EXPECT_EQ(eth0.m_tx, 987654321);

    // The kernel's proc file system reports 0 blocks and is left out.
    ASSERT_EQ(collector->disks().size(), 2);
    const HostMetrics::Disk* root = collector->findDisk("/");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->m_fsType, "ext4");
    // The index is the major number of the device's /proc/diskstats line, not a position in the
    // list.
    EXPECT_EQ(root->m_index, 8);
    EXPECT_EQ(root->m_reads, 900);
    // /proc/diskstats counts in sectors of 512 bytes whatever the device uses, so 18000 sectors
    // are 9216000 bytes.
    EXPECT_EQ(root->m_readBytes, 18000 * 512);
    EXPECT_EQ(root->m_writes, 400);
    EXPECT_EQ(root->m_writeBytes, 6000 * 512);
    // The mount directories of the fixture lie on a real file system, so the expected size is
    // asked from the same one instead of being a constant.
    struct statvfs fs;
    ASSERT_EQ(statvfs(host().root().c_str(), &fs), 0);
    const int64_t used = static_cast<int64_t>(fs.f_blocks - fs.f_bfree) * static_cast<int64_t>(fs.f_frsize);
    // This equation is exact because the three values belong to one look at the file system. The
    // comparison with our own statvfs below gets 64 MiB of room, since other processes may write
    // to the disk between the two calls.
    EXPECT_EQ(root->m_total - root->m_avail, root->m_used);
    EXPECT_NEAR(static_cast<double>(root->m_used), static_cast<double>(used), 64.0 * 1024 * 1024);
    // A logical volume reached through its /dev/mapper link gets the counters of its dm line.
    const HostMetrics::Disk* boot = collector->findDisk("/boot");
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(boot->m_index, 253);
    EXPECT_EQ(boot->m_reads, 50);

    ASSERT_EQ(collector->physicalDisks().size(), 1);
    EXPECT_EQ(collector->physicalDisks()[0].m_index, 8);
    // The whole disk has its own line with 1000 reads, while the partition mounted on "/" has 900.
    // A mix-up of the two lines would show here.
    EXPECT_EQ(collector->physicalDisks()[0].m_reads, 1000);
    EXPECT_EQ(collector->physicalDisks()[0].m_writeBytes, 8000 * 512);
}

TEST_F(HostMetricsImplTest, ListsAreRebuiltOnEveryPass) {
    host().writeStandardHost();
    HostFixture::Interface eth1;
    eth1.name = "eth1";
    host().addInterface(eth1);
    // One collector makes both passes. With a new one for the second pass, entries left over from
    // the first could not show up.
    auto collector = makeCollector();
    collector->collect();
    EXPECT_NE(collector->findInterface("eth1"), nullptr);
    host().remove("/sys/class/net/eth1");
    // The mount table is written anew with "/" alone, so /boot has to go from the list as well as
    // eth1 from the interfaces.
    host().clearMounts();
    host().addMount("/dev/sda1", "/", "ext4");
    collector->collect();
    EXPECT_EQ(collector->findInterface("eth1"), nullptr);
    EXPECT_EQ(collector->interfaces().size(), 1);
    EXPECT_EQ(collector->disks().size(), 1);
    EXPECT_EQ(collector->physicalDisks().size(), 1);
}

TEST_F(HostMetricsImplTest, AMissingSourceFailsOnlyItsGroup) {
    host().writeStandardHost();
    host().remove("/sys/class/net");
    host().remove("/proc/diskstats");
    host().remove("/etc/mtab");
    host().remove("/proc/vmstat");
    host().remove("/proc/stat");
    auto collector = makeCollector();
    // The load average is not read from a file of the tree, so removing files cannot make it fail;
    // this switch does.
    collector->m_loadFails = true;
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupCpu), "unable to open /proc/stat for reading");
    EXPECT_EQ(collector->error(HostMetrics::kGroupCpuLoad), "sysinfo returned an error");
    EXPECT_EQ(collector->error(HostMetrics::kGroupPageFaults),
              "unable to open /proc/vmstat for reading or key 'pgmajfault' not found");
    EXPECT_EQ(collector->error(HostMetrics::kGroupNetwork), "unable to open /sys/class/net/ for reading");
    EXPECT_EQ(collector->error(HostMetrics::kGroupDisks), "unable to open /etc/mtab for reading");
    EXPECT_EQ(collector->error(HostMetrics::kGroupPhysicalDisks),
              "unable to open /proc/diskstats for reading");
    // Cores, memory and swap keep their sources, /proc/cpuinfo and /proc/meminfo, and must come
    // through although groups before and after them fail.
    EXPECT_EQ(collector->error(HostMetrics::kGroupCores), "");
    EXPECT_EQ(collector->error(HostMetrics::kGroupMemory), "");
    EXPECT_EQ(collector->error(HostMetrics::kGroupSwap), "");
    EXPECT_EQ(collector->coreCount(), 4);
    EXPECT_TRUE(collector->physicalDisks().isEmpty());

    // Without /proc/diskstats the file systems are listed with -1 counters.
    host().clearMounts();
    host().addMount("/dev/sda1", "/", "ext4");
    collector->collect();
    ASSERT_EQ(collector->disks().size(), 1);
    // -1 means "no counters", which differs from a device that has done 0 reads. The disk group
    // stays without an error, as the missing file is reported by the physical disk group.
    EXPECT_EQ(collector->disks()[0].m_reads, -1);
    EXPECT_EQ(collector->disks()[0].m_index, -1);
    EXPECT_EQ(collector->error(HostMetrics::kGroupDisks), "");
}

// ---- processors

TEST_F(HostMetricsImplTest, ProcessorTopologyCountsCoresAndLogicalProcessors) {
    // The first three numbers and withTopology shape /proc/cpuinfo; configured stands in for what
    // sysconf(_SC_NPROCESSORS_CONF) returns. Cores are sockets times cores and logical processors
    // are that times threads: 2 x 4 = 8 and 8 x 2 = 16 in the first case. With 4 listed, a
    // configured count of 2 gives 2, while one of 64 still gives 4.
    struct Case {
        int sockets, cores, threads;
        bool withTopology;
        long configured;
        uint16_t coreCount, logical;
    } cases[] = {
        {2, 4, 2, true, 16, 8, 16},  // two sockets, four cores, hyper-threading
        {2, 4, 1, true, 8, 8, 8},   {1, 4, 2, true, 8, 4, 8},
        {1, 4, 1, false, 6, 6, 6},  // no physical id: the configured count for both
        {1, 4, 1, true, 2, 2, 2},   // processors beyond the configured count are not looked at
        {1, 4, 1, true, 64, 4, 4},  // fewer listed than configured
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sockets) + "x" + std::to_string(c.cores) + "x" +
                     std::to_string(c.threads));
        host().setCpuInfo(c.sockets, c.cores, c.threads, c.withTopology);
        // A new collector for each case is needed because a topology once found is kept; a shared
        // one would report the first case's numbers throughout.
        auto collector = makeCollector();
        collector->m_processors = c.configured;
        collector->collect();
        EXPECT_EQ(collector->error(HostMetrics::kGroupCores), "");
        EXPECT_EQ(collector->coreCount(), c.coreCount);
        EXPECT_EQ(collector->getLogicalProcessorCount(), c.logical);
    }
}

TEST_F(HostMetricsImplTest, TopologyIsRetriedWhileItFailsAndKeptOnceKnown) {
    auto collector = makeCollector();
    // -1 is how sysconf reports a failure. The standard host is not written in this test, so
    // /proc/cpuinfo is missing too, but the count is checked first and its error is the one seen.
    collector->m_processors = -1;
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupCores),
              "unable to determine number of configured processors via sysconf(_SC_NPROCESSORS_CONF)");
    collector->m_processors = 4;
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupCores), "unable to open /proc/cpuinfo for reading");
    // The third pass is the first with both sources in place: one socket with two cores of two
    // threads gives 2 cores. It also shows that the two failures before it were not remembered.
    host().setCpuInfo(1, 2, 2);
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupCores), "");
    EXPECT_EQ(collector->coreCount(), 2);
    // This file alone would give 2 x 2 = 4 cores. The count stays 2 because it was settled by the
    // pass before.
    host().setCpuInfo(2, 2, 1);
    collector->collect();
    EXPECT_EQ(collector->coreCount(), 2);
}

TEST_F(HostMetricsImplTest, OddCpuInfoLinesStayInsideTheTable) {
    // With two configured processors just the numbers 0 and 1 have a place in the table.
    // 99999999999 and -3 must be dropped along with the ids that follow them, lines without a key
    // or a number must be passed over, and the 5000 character line must not upset the rest.
    // Processors 0 and 1 remain; their ids differ, so they count as two cores.
    host().write("/proc/cpuinfo",
                 "processor : 99999999999\nphysical id : 4294967295\ncore id : 7\n"
                 "processor : -3\nphysical id : 1\n"
                 "processor :\nprocessor\n: 1\n:::\n"
                 "processor : 1\nphysical id : 65536\ncore id : 4294967295\n"
                 "processor : 0\nphysical id : 0\ncore id : 0\n" +
                     std::string(5000, 'x') + "\n");
    auto collector = makeCollector();
    collector->m_processors = 2;
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupCores), "");
    EXPECT_EQ(collector->coreCount(), 2);
    EXPECT_EQ(collector->getLogicalProcessorCount(), 2);
}

TEST_F(HostMetricsImplTest, CpuUsageComesFromTheGrowthOfEachClass) {
    host().writeStandardHost();
    auto collector = makeCollector();
    // The values stand in the order of the kernel's line: user, nice, system, idle, iowait, irq,
    // softirq, steal, guest, guest_nice.
    host().setCpuTimes({100, 10, 50, 1000, 20, 5, 5, 0, 0, 0});
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupCpu), "cpu usages not available on first run");

    // user +100, system +50, idle +800, wait +20 (iowait and steal both count as wait).
    host().setCpuTimes({190, 20, 95, 1800, 30, 10, 5, 10, 77, 88});
    collector->collect();
    ASSERT_EQ(collector->error(HostMetrics::kGroupCpu), "");
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuUser), 100 * 100.0f / 970);
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuSystem), 50 * 100.0f / 970);
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuIdle), 800 * 100.0f / 970);
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuWait), 20 * 100.0f / 970);
    float usage[4];
    EXPECT_TRUE(collector->getCpuUsage(usage, 4));

    // iowait goes backwards: its growth is 0, the others still add up to 100.
    host().setCpuTimes({290, 20, 145, 2600, 5, 10, 5, 10, 77, 88});
    collector->collect();
    ASSERT_EQ(collector->error(HostMetrics::kGroupCpu), "");
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuWait), 0.0f);
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuUser), 100 * 100.0f / 950);
    EXPECT_TRUE(collector->getCpuUsage(usage, 4));

    // No time passed: no shares can be formed.
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupCpu),
              "cpu usages not available: no cpu time elapsed since last run");
    EXPECT_FALSE(collector->getCpuUsage(usage, 4));

    // Every counter backwards (a reset): nothing grew, still no division by zero.
    host().setCpuTimes({1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupCpu),
              "cpu usages not available: no cpu time elapsed since last run");
    // The low values of the reset have become the new base although that pass ended in an error.
    // Against them user grew by 1 and idle by 3, so idle is 3 of 4, or 75 percent. Against the
    // older, higher values nothing would have grown.
    host().setCpuTimes({2, 1, 1, 4, 1, 1, 1, 1, 1, 1});
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupCpu), "");
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuIdle), 75.0f);
}

TEST_F(HostMetricsImplTest, ProcStatLinesOfOtherShapes) {
    const std::string less =
        "Warning: /proc/stat may provide less expected CPU time contributing values - CPU times may be "
        "inaccurate "
        "compared to system tools";
    const std::string more =
        "Warning: /proc/stat may provide additional CPU time contributing values - CPU times may be "
        "inaccurate "
        "compared to system tools";
    // Ten values are the expected shape: four give the "less" warning and twelve the "more"
    // warning, and both still yield usages. A "cpu" line without values does not count as a
    // reading, so even the second pass says "first run". The key has to be the whole word, which
    // rules out "cpux". An empty file is reported like one that cannot be opened.
    // 9223372036854775808 is one more than int64_t can hold.
    struct Case {
        std::string first;
        std::string second;
        std::string error;    // after the second pass
        std::string warning;  // logged on each pass with debug on
    } cases[] = {
        {"cpu  100 10 50 1000\n", "cpu  200 10 50 1000\n", "", less},
        {"cpu 1 2 3 4 5 6 7 8 9 10 11 12\n", "cpu 2 2 3 4 5 6 7 8 9 10 11 12\n", "", more},
        {"cpu 1 2 3 4 5 6 7 8 9 10\n", "cpu 1 2 3 9 5 6 7 8 9 10\n", "", ""},
        {"cpu\n", "cpu\n", "cpu usages not available on first run", less},
        {"cpux 1 2 3\n", "cpux 2 2 3\n", "Format of /proc/stat to read cpu usages is invalid", ""},
        {"\n", "\n", "Format of /proc/stat to read cpu usages is invalid", ""},
        {"", "", "unable to open /proc/stat for reading", ""},
        {"cpu 1 2 3 4\n", "cpu 1 2 -3 4\n", "Invalid (negative) value in /proc/stat line 'cpu'", less},
        // Counters the kernel cannot have written: reported, never read as 0.
        {"cpu 1 2 3 4\n", "cpu 99999999999999999999999 2 1 1\n", "value out of range in /proc/stat line 'cpu'",
         less},
        {"cpu 1 2 3 4\n", "cpu 1 2 3 9223372036854775808\n", "value out of range in /proc/stat line 'cpu'", less},
    };
    // The shape warnings are logged at debug level, so without this no case would collect any.
    enableDebug();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + c.second);
        auto collector = makeCollector();
        std::vector<configtest::Entry> entries;
        // Both passes run inside one capture, so a warning that is given on each pass is found
        // twice in the entries.
        entries = capture([&] {
            host().write("/proc/stat", c.first);
            collector->collect();
            host().write("/proc/stat", c.second);
            collector->collect();
        });
        EXPECT_EQ(collector->error(HostMetrics::kGroupCpu), c.error);
        std::vector<std::string> warnings;
        for (const std::string& text : textsAt(entries, "debug")) {
            // Other debug lines may be among the entries. Just those that start with the eight
            // characters of "Warning:" are compared, so that the list can be matched exactly.
            if (text.compare(0, 8, "Warning:") == 0) {
                warnings.push_back(text);
            }
        }
        // A negative or overflowing value ends the second pass before its count is looked at.
        const bool secondEnds = c.second.find('-') != std::string::npos || c.second.find("922337") != std::string::npos ||
                                c.second.find("999999") != std::string::npos;
        const size_t passes = secondEnds ? 1 : 2;
        // For such a case the single warning comes from the first pass, whose line is short but
        // valid.
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>()
                                              : std::vector<std::string>(passes, c.warning));
    }
}

TEST_F(HostMetricsImplTest, IdleTimeBugUsesWallClockTime) {
    host().writeStandardHost();
    auto collector = makeCollector();
    // A release for which the collector distrusts the kernel's idle counter and takes elapsed wall
    // clock time times the number of processors as the total instead.
    collector->m_release = "2.6.32-279.el6.x86_64";
    collector->m_wallMicros = 1000000000;  // 100000 hundredths of a second
    std::vector<configtest::Entry> entries;
    entries = capture([&] { collector->collect(); });
    // The first pass also says how it looks at file systems: beside this test program is no probe program.
    EXPECT_EQ(
        textsAt(entries, "info"),
        (std::vector<std::string>{
            "Kernel has idle time bug. Using fallback for cpu times!",
            "Host metrics: no file system probe program (qvfsprobe beside the agent core or the program); "
            "file systems are looked at on threads of the agent, and one that does not answer keeps the "
            "process from ending until it answers"}));
    EXPECT_TRUE(collector->hasIdleTimeBug());
    EXPECT_EQ(collector->error(HostMetrics::kGroupCpu), "cpu usages not available on first run");

    // 10 s over 4 processors: 4000 hundredths. user +400, system +200, wait +100.
    host().setCpuTimes({500, 10, 250, 1000, 120, 5, 5, 0, 0, 0});
    collector->m_wallMicros += 10000000;
    entries = capture([&] { collector->collect(); });
    // Both notices belong to the first pass. Repeating them on every pass would fill the log.
    EXPECT_TRUE(textsAt(entries, "info").empty());
    ASSERT_EQ(collector->error(HostMetrics::kGroupCpu), "");
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuUser), 10.0f);
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuSystem), 5.0f);
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuWait), 2.5f);
    EXPECT_FLOAT_EQ(collector->cpuUsage(HostMetrics::kCpuIdle), 82.5f);

    // The option "no" switches the fallback off whatever the release.
    ASSERT_TRUE(m_configuration->parseOptionText("hasidletimebug=no"));
    auto plain = makeCollector();
    // The same release as above, so the option is the one thing that makes the outcome differ.
    plain->m_release = "2.6.32-279.el6.x86_64";
    plain->collect();
    EXPECT_FALSE(plain->hasIdleTimeBug());
    ASSERT_TRUE(m_configuration->parseOptionText("hasidletimebug=yes"));
    auto forced = makeCollector();
    // Here m_release is left as the collector was made, and the option "yes" alone turns the
    // fallback on.
    forced->collect();
    EXPECT_TRUE(forced->hasIdleTimeBug());
}

// ---- memory and page faults

TEST_F(HostMetricsImplTest, MemInfoWithGapsAndOddLines) {
    // Available is 100 + 10 + 200 + 5 + 20 = 335 kB, with SwapCached and SReclaimable included,
    // and used is 1000 - 335 = 665 kB.
    const std::string full =
        "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 200 kB\nSwapCached: 5 kB\n"
        "SReclaimable: 20 kB\nSwapTotal: 500 kB\nSwapFree: 400 kB\n";
    // Memory and swap have separate error texts because one may fail while the other is good. An
    // expected 7, 0, 7 for memory or 7 for swap means the values of the marker pass were left
    // alone. In the overflow case the number itself fits int64_t, but times 1024 it does not. The
    // last case puts a 3000 character line in front, which must not swallow the lines after it.
    struct Case {
        std::string text;
        std::string memoryError;
        std::string swapError;
        int64_t memTotal, memAvail, memUsed, swapTotal;
    } cases[] = {
        {full, "", "", 1000 * kKiB, 335 * kKiB, 665 * kKiB, 500 * kKiB},
        // Older kernels: neither SwapCached nor SReclaimable.
        {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 200 kB\nSwapTotal: 0 kB\nSwapFree: 0 "
         "kB\n",
         "", "", 1000 * kKiB, 310 * kKiB, 690 * kKiB, 0},
        {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 200 kB\n", "",
         "no value for SwapTotal or SwapFree in /proc/meminfo", 1000 * kKiB, 310 * kKiB, 690 * kKiB, 7},
        // Without Cached the memory values stay as the previous pass left them; swap is decided alone.
        {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nSwapTotal: 500 kB\nSwapFree: 400 kB\n",
         "no value for MemTotal, MemFree, Buffers or Cached in /proc/meminfo", "", 7, 0, 7, 500 * kKiB},
        // A unit other than kB counts with factor 1; the last line of a key wins.
        {"MemTotal: 1000 MB\nMemTotal: 2000 MB\nMemFree: 100\nBuffers: 10 B\nCached: 200 kB\nSwapTotal: 1\n"
         "SwapFree: 1\n",
         "", "", 2000, 100 + 10 + 200 * kKiB, 2000 - 100 - 10 - 200 * kKiB, 1},
        // Lines without a number say nothing.
        {"MemTotal:\nMemFree: kB\nBuffers: 10 kB\nCached: 200 kB\nSwapTotal: x\nSwapFree: 1 kB\n",
         "no value for MemTotal, MemFree, Buffers or Cached in /proc/meminfo",
         "no value for SwapTotal or SwapFree in /proc/meminfo", 7, 0, 7, 7},
        {"MemTotal: 9223372036854775807 kB\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\nSwapTotal: 2 kB\n"
         "SwapFree: 1 kB\n",
         "value out of range in /proc/meminfo", "", 7, 0, 7, 2 * kKiB},
        {std::string(3000, 'M') + "\n" + full, "", "", 1000 * kKiB, 335 * kKiB, 665 * kKiB, 500 * kKiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto collector = makeCollector();
        // A first pass with marker values: 7 bytes of memory (none available), 7 bytes of swap.
        host().setMemInfo("MemTotal: 7\nMemFree: 0\nBuffers: 0\nCached: 0\nSwapTotal: 7\nSwapFree: 0\n");
        collector->collect();
        // Asserted, not just expected: if the markers did not arrive, a later 7 would say nothing
        // about values being kept.
        ASSERT_EQ(collector->memTotal(), 7);
        host().setMemInfo(c.text);
        collector->collect();
        EXPECT_EQ(collector->error(HostMetrics::kGroupMemory), c.memoryError);
        EXPECT_EQ(collector->error(HostMetrics::kGroupSwap), c.swapError);
        EXPECT_EQ(collector->memTotal(), c.memTotal);
        EXPECT_EQ(collector->memAvail(), c.memAvail);
        EXPECT_EQ(collector->memUsed(), c.memUsed);
        EXPECT_EQ(collector->swapTotal(), c.swapTotal);
    }
    // One file feeds both groups, so its absence has to be reported in both.
    host().remove("/proc/meminfo");
    auto collector = makeCollector();
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupMemory), "unable to open /proc/meminfo for reading");
    EXPECT_EQ(collector->error(HostMetrics::kGroupSwap), "unable to open /proc/meminfo for reading");
}

TEST_F(HostMetricsImplTest, PageFaultsNeedTheirLine) {
    // A value of -1 stands for "no count", and the check below ties it to an error text. The
    // longer key and the tab show that the key must match whole and be followed by a blank; text
    // after the number does no harm. The last two numbers are the largest unsigned 64-bit value
    // and the first one past int64_t.
    struct Case {
        std::string text;
        int64_t faults;
    } cases[] = {
        {"pgfault 5\npgmajfault 77\n", 77},
        {"pgmajfault_other 5\npgmajfault\t 78\n", -1},  // the key is followed by one blank
        {"pgmajfault 79 extra\n", 79},
        {"pgmajfault \n", -1},
        {"", -1},
        {"pgmajfault 18446744073709551615\n", -1},
        {"pgmajfault 9223372036854775808\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        host().write("/proc/vmstat", c.text);
        // Made anew for each text, so that the count of an earlier case cannot be taken for this
        // one.
        auto collector = makeCollector();
        collector->collect();
        EXPECT_EQ(collector->pageFaults(), c.faults);
        EXPECT_EQ(collector->error(HostMetrics::kGroupPageFaults).empty(), c.faults != -1);
        // A counter past int64 is there, but out of range: not "not found".
        const bool overflow = c.text.find("922337") != std::string::npos || c.text.find("184467") != std::string::npos;
        if (overflow) {
            EXPECT_EQ("value out of range in /proc/vmstat key 'pgmajfault'",
                      collector->error(HostMetrics::kGroupPageFaults));
        }
    }
}

// ---- network interfaces

TEST_F(HostMetricsImplTest, InterfacesWithUnreadableOrOddFiles) {
    // The standard host gives eth0 and the lines below add six more, which makes the 7 expected
    // after the pass. A bad file costs an interface one value, not its place in the list.
    host().writeStandardHost();
    HostFixture::Interface wlan;
    wlan.name = "wlan0";
    // No speed file at all, which must end as -1 with an error in slot 0. Slots 0, 1 and 2 belong
    // to speed, received and sent bytes.
    wlan.hasSpeed = false;
    wlan.rxBytes = 5;
    host().addInterface(wlan);
    HostFixture::Interface noLink;
    noLink.name = "eth1";
    // A speed file that reads -1 is a readable value and is scaled like any other to -1000000,
    // without an error. That keeps it apart from the plain -1 of a file that could not be read.
    noLink.speedMbps = -1;
    host().addInterface(noLink);
    HostFixture::Interface fast;
    fast.name = "huge0";
    // Fits int64_t as Mbit/s but not after the multiplication by 1000000, so the overflow has to
    // be caught in the scaling. The received bytes are set to the largest int64_t, which is still
    // a good value.
    fast.speedMbps = 99999999999999LL;
    fast.rxBytes = INT64_MAX;
    host().addInterface(fast);
    // A FIFO in place of a counter file reads as unreadable instead of blocking the pass.
    HostFixture::Interface piped;
    piped.name = "pipe0";
    host().addInterface(piped);
    // The regular file has to go first, because mkfifo fails with EEXIST on a path that exists.
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    host().remove("/sys/devices/virtual/net/pipe0/statistics/tx_bytes");
    ASSERT_EQ(mkfifo(host().path("/sys/devices/virtual/net/pipe0/statistics/tx_bytes").c_str(), 0600), 0);
    // A plain directory (no link) counts, its missing type file does not make it loopback.
    host().makeDirectory("/sys/class/net/dummy0");
    host().write("/sys/class/net/dummy0/statistics/rx_bytes", "12\n");
    // Names the Collector sees must be valid UTF-8.
    host().makeDirectory("/sys/class/net/bad\xff");

    auto collector = makeCollector();
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupNetwork), "");
    EXPECT_EQ(collector->interfaces().size(), 7);

    const HostMetrics::NetworkInterface* nic = collector->findInterface("wlan0");
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ(nic->m_speed, -1);
    EXPECT_STREQ(nic->getError(0), "unable to open /sys/class/net/wlan0/speed for reading");
    EXPECT_EQ(nic->m_rx, 5);
    EXPECT_EQ(nic->getError(1), nullptr);

    nic = collector->findInterface("eth1");
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ(nic->m_speed, -1000000);
    EXPECT_EQ(nic->getError(0), nullptr);

    nic = collector->findInterface("huge0");
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ(nic->m_speed, -1);
    EXPECT_STREQ(nic->getError(0), "value out of range in /sys/class/net/huge0/speed");
    EXPECT_EQ(nic->m_rx, INT64_MAX);

    nic = collector->findInterface("pipe0");
    ASSERT_NE(nic, nullptr);
    EXPECT_STREQ(nic->getError(2), "unable to open /sys/class/net/pipe0/statistics/tx_bytes for reading");

    nic = collector->findInterface("dummy0");
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ(nic->m_rx, 12);
    EXPECT_STREQ(nic->getError(2), "unable to open /sys/class/net/dummy0/statistics/tx_bytes for reading");

    // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD. The
    // interface is therefore found under the replaced name, not the one on disk.
    nic = collector->findInterface("bad\xEF\xBF\xBD");
    ASSERT_NE(nic, nullptr);
    // The error texts name the interface in valid UTF-8 too.
    EXPECT_STREQ(nic->getError(0), "unable to open /sys/class/net/bad\xEF\xBF\xBD/speed for reading");
}

TEST_F(HostMetricsImplTest, ExcludedInterfacesAreNotListed) {
    host().writeStandardHost();
    HostFixture::Interface eth1;
    eth1.name = "eth1";
    host().addInterface(eth1);
    auto collector = makeCollector();
    // The first argument holds the rules that include, the second those that exclude. New rules
    // take effect at the next collect() of the same collector.
    ASSERT_TRUE(collector->updateFilterRules("", "nic(linux,eth*)"));
    collector->collect();
    EXPECT_TRUE(collector->interfaces().isEmpty());
    // An include rule wins over an exclude rule that also matches: eth1 comes back while eth0
    // stays out.
    ASSERT_TRUE(collector->updateFilterRules("nic(linux,eth1)", "nic(linux,eth*)"));
    collector->collect();
    ASSERT_EQ(collector->interfaces().size(), 1);
    EXPECT_STREQ(collector->interfaces()[0].m_name, "eth1");
}

TEST_F(HostMetricsImplTest, ListsAreCappedForTheirCount) {
    // Pins the default limit, which is the largest signed 16-bit number. The rest of the test
    // lowers it so that a few entries are enough to reach it.
    EXPECT_EQ(util::HostMetrics::Services().maxListEntries, 32767);
    host().writeStandardHost();
    host().clearMounts();
    // Eight interfaces and eight mounts against a limit of 5. Each mount has its own device, so
    // none is dropped as a second mount of the same one and the limit alone decides the count.
    for (int i = 0; i < 8; ++i) {
        HostFixture::Interface nic;
        nic.name = "eth" + std::to_string(i);
        host().addInterface(nic);
        host().addMount("/dev/sdq" + std::to_string(i), "/m" + std::to_string(i), "ext4");
    }
    // Built by hand instead of through makeCollector(), which offers no way to change the services
    // before the collector gets them.
    util::HostMetrics::Services s = services(host().root());
    s.maxListEntries = 5;
    TestCollector collector(s);
    collector.collect();
    // Reaching the limit is not an error: the list ends there and the group still counts as good.
    EXPECT_EQ(collector.error(HostMetrics::kGroupNetwork), "");
    EXPECT_EQ(collector.interfaces().size(), 5);
    EXPECT_EQ(collector.error(HostMetrics::kGroupDisks), "");
    EXPECT_EQ(collector.disks().size(), 5);
}

// ---- /proc/diskstats

std::string manyDiskLines(size_t bytes, int firstMinor = 0) {
    // Adds whole lines until the text has at least the wanted size, so the result may be longer by
    // part of a line. Each line has its own minor number, and the loop devices do not appear among
    // the physical disks, so they add bulk without changing what the tests count.
    std::string text;
    for (int minor = firstMinor; text.size() < bytes; ++minor) {
        text += HostFixture::diskStatsLine(7, minor, "loop" + std::to_string(minor), 1, 2, 3, 4);
    }
    return text;
}

TEST_F(HostMetricsImplTest, LargeDiskStatsAreReadWholeUpToTheCap) {
    host().writeStandardHost();
    const std::string tail = HostFixture::diskStatsLine(8, 0, "sda", 1000, 20000, 500, 8000) +
                             HostFixture::diskStatsLine(8, 1, "sda1", 900, 18000, 400, 6000);
    // 30 KiB: past the old limit of 24 KiB, indexed to its last line.
    host().setDiskStats(manyDiskLines(30 * 1024) + tail);
    auto collector = makeCollector();
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupPhysicalDisks), "");
    ASSERT_EQ(collector->physicalDisks().size(), 1);
    EXPECT_EQ(collector->physicalDisks()[0].m_reads, 1000);
    ASSERT_NE(collector->findDisk("/"), nullptr);
    EXPECT_EQ(collector->findDisk("/")->m_reads, 900);

    // 5 MiB (one block of lines many times over): above the cap the group says so and no counters are given.
    const std::string block = manyDiskLines(64 * 1024);
    std::string huge;
    while (huge.size() < 5 * 1024 * 1024) {
        huge += block;
    }
    host().setDiskStats(huge + tail);
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupPhysicalDisks),
              "/proc/diskstats is larger than 4194304 bytes");
    EXPECT_TRUE(collector->physicalDisks().isEmpty());
    EXPECT_EQ(collector->error(HostMetrics::kGroupDisks), "");
    ASSERT_NE(collector->findDisk("/"), nullptr);
    // -1 and not the 900 of the pass before: counters that can no longer be read are not carried
    // over. The mount itself stays listed.
    EXPECT_EQ(collector->findDisk("/")->m_reads, -1);

    // Exactly at the cap it is still read to its last line.
    std::string exact =
        block + std::string(4 * 1024 * 1024 - block.size() - tail.size() - 1, ' ') + "\n" + tail;
    // The filler is one line of blanks sized so that block, blanks, newline and tail add up to
    // 4194304 bytes. The assertion guards that sum, since one byte more would test the other side
    // of the limit.
    ASSERT_EQ(exact.size(), 4u * 1024 * 1024);
    host().setDiskStats(exact);
    collector->collect();
    EXPECT_EQ(collector->error(HostMetrics::kGroupPhysicalDisks), "");
    EXPECT_EQ(collector->physicalDisks().size(), 1);
    ASSERT_NE(collector->findDisk("/"), nullptr);
    EXPECT_EQ(collector->findDisk("/")->m_reads, 900);
}

TEST_F(HostMetricsImplTest, AMalformedDiskStatsLineIsSkippedAlone) {
    host().writeStandardHost();
    // Each bad line breaks a different rule: no numbers, blanks only, no name, a major number that
    // is not one, a minor number out of range, and a NUL byte after the name. That last string is
    // given its length of 23, because a plain literal would end at the NUL. One physical disk at
    // the end shows that sdq, sdr and sdz were not taken in.
    host().setDiskStats(HostFixture::diskStatsLine(8, 0, "sda", 1000, 20000, 500, 8000) +
                        "garbage\n"
                        "   \n"
                        "8 1\n"
                        "x 2 sdq 1 2 3 4 5 6 7\n"
                        "8 99999999999 sdr 1 2 3 4 5 6 7\n" +
                        std::string("8 3 sdz\0 1 2 3 4 5 6 7\n", 23) +
                        // Old kernels' partition lines: four statistics.
                        HostFixture::diskStatsLine(8, 1, "sda1", 900, 18000, 400, 6000, true) +
                        // Too few statistics: no counters.
                        "253 0 dm-0 1 2 3\n");
    auto collector = makeCollector();
    collector->collect();
    const HostMetrics::Disk* root = collector->findDisk("/");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->m_index, 8);
    EXPECT_EQ(root->m_reads, 900);
    // The four-number form holds reads, sectors read, writes and sectors written, so they sit in
    // other columns than in the long form. Read by the long layout these checks would fail.
    EXPECT_EQ(root->m_readBytes, 18000 * 512);
    EXPECT_EQ(root->m_writes, 400);
    EXPECT_EQ(root->m_writeBytes, 6000 * 512);
    const HostMetrics::Disk* boot = collector->findDisk("/boot");
    ASSERT_NE(boot, nullptr);
    // The dm-0 line has a valid number and name, but three statistics are too few for either form.
    // The mount is reported as if the line were absent, index included.
    EXPECT_EQ(boot->m_index, -1);
    EXPECT_EQ(boot->m_reads, -1);
    EXPECT_EQ(collector->physicalDisks().size(), 1);
}

TEST_F(HostMetricsImplTest, HugeSectorCountsStayNonNegative) {
    host().writeStandardHost();
    host().setDiskStats(
        "8 0 sda 18446744073709551615 0 18446744073709551615 0 5 0 36028797018963968 0 0 0 0\n");
    auto collector = makeCollector();
    collector->collect();
    ASSERT_EQ(collector->physicalDisks().size(), 1);
    const HostMetrics::PhysicalDisk& disk = collector->physicalDisks()[0];
    // The file holds the largest unsigned 64-bit value, which is held at the top of int64_t; a
    // plain cast would give -1, the mark for "no counters".
    EXPECT_EQ(disk.m_reads, INT64_MAX);
    // Taken in 64 bits the product with 512 would be 2^64 - 512, which is -512 as a signed number.
    // The exact result is left open here, as long as it is not negative.
    EXPECT_GE(disk.m_readBytes, 0);
    EXPECT_EQ(disk.m_writes, 5);
    EXPECT_EQ(disk.m_writeBytes, 0);  // 2^55 sectors of 512 bytes wrap to 0 in 64 bits
}

// ---- file systems

TEST_F(HostMetricsImplTest, MountTableRules) {
    host().writeStandardHost();
    host().clearMounts();
    host().write("/dev/sdb", "");
    host().write("/dev/vda1", "");
    // Every device has its own counts, so a wrong match between mount and line shows up in the
    // numbers.
    host().setDiskStats(HostFixture::diskStatsLine(8, 1, "sda1", 900, 18000, 400, 6000) +
                        HostFixture::diskStatsLine(8, 16, "sdb", 30, 300, 20, 200) +
                        HostFixture::diskStatsLine(252, 1, "vda1", 11, 22, 33, 44) +
                        HostFixture::diskStatsLine(252, 0, "vda", 1, 2, 3, 4));
    host().write("/dev/vda", "");
    // The order of these calls is the order of the mount table and decides which mount of a device
    // is kept, so lines must not be moved around.
    host().addMount("/dev/sda1", "/", "ext4");
    host().addMount("/dev/sda1", "/home", "ext4");  // below "/": the first one stays
    host().addMount("/dev/sda1", "/srv/bound", "ext4", "rw,bind");
    host().addMount("/dev/vda1", "/a", "ext4");
    host().addMount("/dev/vda1", "/b", "ext4");  // neither below the other: the last one wins
    host().addMount("tmpfs", "/run", "tmpfs", "rw,nosuid");
    host().addMount("/dev/sdb", "/data", "xfs");  // a disk mounted whole
    host().addMount("auto.misc", "/misc", "autofs");
    host().addMount("server:/export", "/mnt/nfs", "nfs");
    host().addMount("/dev/sdc1", "/not/there", "ext4");
    // Must follow the addMount() for /not/there, so that the table still names a directory that
    // has gone.
    host().remove("/not");  // no such directory
    host().write("/file", "");
    host().addMount("/dev/sdd1", "/file", "ext4");  // not a directory
    host().addMount("/dev/with space", "/mnt/with space", "ext4");

    auto collector = makeCollector();
    collector->collect();
    std::vector<std::string> mountPoints;
    for (const HostMetrics::Disk& disk : collector->disks()) {
        mountPoints.push_back(disk.m_mountPoint);
    }
    // The order is checked too: it follows the table, with /b standing where its device first came
    // up. The bind mount, the autofs entry and the two paths that are not directories are missing,
    // while nfs stays although it has no local device. The blank in the last name shows that the
    // table's escaped form is turned back.
    EXPECT_EQ(mountPoints,
              (std::vector<std::string>{"/", "/b", "/run", "/data", "/mnt/nfs", "/mnt/with space"}));

    const HostMetrics::Disk* root = collector->findDisk("/");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->m_reads, 900);
    const HostMetrics::Disk* b = collector->findDisk("/b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->m_index, 252);
    EXPECT_EQ(b->m_reads, 11);
    const HostMetrics::Disk* run = collector->findDisk("/run");
    ASSERT_NE(run, nullptr);
    EXPECT_STREQ(run->m_fsType, "tmpfs");
    EXPECT_GT(run->m_total, 0);
    EXPECT_EQ(run->m_index, -1);
    EXPECT_EQ(run->m_reads, -1);
    // A file system without a block device has no counters by nature, so the -1 values come
    // without any error text.
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(run->getError(slot), nullptr);
    }
    const HostMetrics::Disk* nfs = collector->findDisk("/mnt/nfs");
    ASSERT_NE(nfs, nullptr);
    EXPECT_EQ(nfs->m_reads, -1);

    // A disk mounted whole is in both lists with the same counters; vda is never a physical disk.
    const HostMetrics::Disk* data = collector->findDisk("/data");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(collector->physicalDisks().size(), 1);
    EXPECT_EQ(collector->physicalDisks()[0].m_reads, data->m_reads);
    EXPECT_EQ(collector->physicalDisks()[0].m_writeBytes, data->m_writeBytes);
    EXPECT_EQ(data->m_reads, 30);
}

// Mounts that share the device column (tmpfs everywhere, for instance) are told apart by the file system
// they are on: tmpfs mounts of two file systems are two entries, while the mounts of one file system on two
// directories stay one, as for any device.
TEST_F(HostMetricsImplTest, MountsThatShareTheDeviceColumnAreToldApartByTheirFileSystem) {
    struct stat rootStatus;
    struct stat shmStatus;
    // In some containers both paths are on one file system. The mounts would then rightly count as
    // one, so the test has nothing to show there.
    if (stat("/", &rootStatus) != 0 || stat("/dev/shm", &shmStatus) != 0 ||
        rootStatus.st_dev == shmStatus.st_dev) {
        GTEST_SKIP() << "/ and /dev/shm are not two file systems on this host";
    }
    host().writeStandardHost();
    host().clearMounts();
    // The fixture's mount directories lead to real directories of the two file systems.
    host().link("/first", "/dev/shm");
    host().link("/second", "/");
    host().link("/again", "/dev/shm");
    host().addMount("tmpfs", "/first", "tmpfs");
    host().addMount("tmpfs", "/second", "tmpfs");
    host().addMount("tmpfs", "/again", "tmpfs");  // the file system of /first again: neither below the other
    auto collector = makeCollector();
    collector->collect();
    std::vector<std::string> mountPoints;
    for (const HostMetrics::Disk& disk : collector->disks()) {
        mountPoints.push_back(disk.m_mountPoint);
    }
    // Sorted because this test is about which mounts remain, not their order. /again has taken the
    // place of /first, by the rule that the last of two unrelated directories wins.
    std::sort(mountPoints.begin(), mountPoints.end());
    EXPECT_EQ(mountPoints, (std::vector<std::string>{"/again", "/second"}));
    const HostMetrics::Disk* second = collector->findDisk("/second");
    const HostMetrics::Disk* again = collector->findDisk("/again");
    ASSERT_NE(second, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(second->m_total, again->m_total) << "each entry has the sizes of its own file system";
}

TEST_F(HostMetricsImplTest, ExclusionRulesApplyBeforeAnyLookAtTheMount) {
    host().writeStandardHost();
    host().addMount("server:/export", "/mnt/hung", "nfs");
    auto collector = makeCollector();
    // The second field of a disk rule is matched against the file system type and the third
    // against the mount point; rules are joined by a semicolon. One mount is excluded by each, and
    // "/" shows that nothing else is caught.
    ASSERT_TRUE(collector->updateFilterRules("", "disk(linux,nfs,*);disk(linux,*,/boot)"));
    collector->collect();
    EXPECT_EQ(collector->findDisk("/mnt/hung"), nullptr);
    EXPECT_EQ(collector->findDisk("/boot"), nullptr);
    EXPECT_NE(collector->findDisk("/"), nullptr);
}

TEST_F(HostMetricsImplTest, LongAndOddMountPointsAreCutBetweenCharacters) {
    host().writeStandardHost();
    host().clearMounts();
    // The slash and 61 letters are 62 bytes, and the two-byte character after them takes bytes 63
    // and 64. The reported name ends at 62 because half a character would not be valid UTF-8.
    const std::string longDirectory = "/" + std::string(61, 'm') + "\xc3\xa9" + "/deeper";
    host().addMount("/dev/sda1", longDirectory, "ext4");
    host().addMount("/dev/sdx9", "/odd\xff", "f\xfes");
    auto collector = makeCollector();
    collector->collect();
    ASSERT_EQ(collector->disks().size(), 2);
    EXPECT_EQ(std::string(collector->disks()[0].m_mountPoint), "/" + std::string(61, 'm'));
    // The counters are still found although the name was cut, as they are looked up by device and
    // not by the shortened mount point.
    EXPECT_EQ(collector->disks()[0].m_reads, 900);
    EXPECT_EQ(std::string(collector->disks()[1].m_mountPoint), "/odd\xEF\xBF\xBD");
    EXPECT_EQ(std::string(collector->disks()[1].m_fsType), "f\xEF\xBF\xBDs");
}

TEST_F(HostMetricsImplTest, ABlockDeviceWithoutItsNameFindsItsCountersByNumber) {
    // /dev of the fixture is the real one, so that a real block device is there.
    std::string device;
    // Takes the first block device it meets; which one does not matter, since its numbers are read
    // back below. stat() follows links, so a link to a block device will do as well.
    if (DIR* dir = opendir("/dev")) {
        while (const struct dirent* entry = readdir(dir)) {
            struct stat status;
            const std::string path = std::string("/dev/") + entry->d_name;
            if (stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
                device = path;
                break;
            }
        }
        closedir(dir);
    }
    if (device.empty()) {
        GTEST_SKIP() << "no block device on this host";
    }
    // Asked again because the status in the loop is gone by now. The device numbers used below
    // come from this call.
    struct stat status;
    ASSERT_EQ(stat(device.c_str(), &status), 0);
    host().writeStandardHost();
    // The fixture's own /dev has to be removed before a link of that name can take its place.
    host().remove("/dev");
    host().link("/dev", "/dev");
    host().clearMounts();
    host().addMount(device, "/vol", "ext4");
    // The name in this line matches no mount, so the counters can be reached only through the
    // major and minor numbers of the device node.
    host().setDiskStats(HostFixture::diskStatsLine(static_cast<int>(major(status.st_rdev)),
                                                   static_cast<int>(minor(status.st_rdev)), "renamed0", 61,
                                                   62, 63, 64));
    auto collector = makeCollector();
    collector->collect();
    const HostMetrics::Disk* vol = collector->findDisk("/vol");
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(vol->m_index, static_cast<int32_t>(major(status.st_rdev)));
    EXPECT_EQ(vol->m_reads, 61);
}

TEST_F(HostMetricsImplTest, DebugLineListsTheReportedMounts) {
    // With a single mount the whole debug line is known in advance; more mounts would bring their
    // order into the expected text.
    host().writeStandardHost();
    host().clearMounts();
    host().addMount("tmpfs", "/run", "tmpfs");
    enableDebug();
    auto collector = makeCollector();
    std::vector<configtest::Entry> entries;
    entries = capture([&] { collector->collect(); });
    const HostMetrics::Disk* run = collector->findDisk("/run");
    ASSERT_NE(run, nullptr);
    // The text is built from the entry's own toString(), so the test fixes the frame of the line
    // and the device in front, not how a disk is printed or the real sizes in it.
    const std::string expected = "ReportedMounts: { tmpfs: " + std::string(run->toString().c_str()) + " }";
    const std::vector<std::string> debug = textsAt(entries, "debug");
    // Searched for among all debug lines, because the pass may log others as well.
    EXPECT_NE(std::find(debug.begin(), debug.end(), expected), debug.end());
}

}  // namespace
