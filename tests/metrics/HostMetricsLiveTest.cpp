#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/HostMetricsTestSupport.h"

namespace {

using hostmetricstest::ModelFixture;
using util::HostMetrics;

// A collector on this host, with its model's snapshot readable.
class LiveCollector : public util::HostMetricsImpl {
public:
    using HostMetricsImpl::HostMetricsImpl;
    int64_t memTotal() const { return m_memTotal; }
    uint16_t coreCount() const { return m_coreCount; }
    const util::ArrayList<NetworkInterface>& interfaces() const { return m_networkInterfaces; }
};

struct Counters {
    int64_t rx;
    int64_t tx;
};

// Received and transmitted bytes per interface from /proc/net/dev.
std::map<std::string, Counters> readNetDev() {
    std::map<std::string, Counters> result;
    std::ifstream in("/proc/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream fields(line.substr(colon + 1));
        int64_t values[9] = {};
        for (int64_t& value : values) {
            fields >> value;
        }
        result[name] = Counters{values[0], values[8]};
    }
    return result;
}

class HostMetricsLiveTest : public ModelFixture {};

TEST_F(HostMetricsLiveTest, MemoryTotalMatchesSysinfo) {
    LiveCollector collector(services());
    collector.collect();
    ASSERT_EQ(collector.getError(HostMetrics::kGroupMemory), nullptr);
    struct sysinfo info;
    ASSERT_EQ(sysinfo(&info), 0);
    EXPECT_EQ(collector.memTotal(),
              static_cast<int64_t>(info.totalram) * static_cast<int64_t>(info.mem_unit));
    EXPECT_GE(collector.coreCount(), 1);
    float load = -2;
    EXPECT_TRUE(collector.getCpuLoad(load));
    EXPECT_GE(load, 0.0f);
}

TEST_F(HostMetricsLiveTest, InterfaceBytesLieBetweenTwoReadingsOfNetDev) {
    LiveCollector collector(services());
    const auto before = readNetDev();
    collector.collect();
    const auto after = readNetDev();
    ASSERT_EQ(collector.getError(HostMetrics::kGroupNetwork), nullptr);
    int compared = 0;
    for (const HostMetrics::NetworkInterface& nic : collector.interfaces()) {
        const auto first = before.find(nic.m_name);
        const auto last = after.find(nic.m_name);
        if (first == before.end() || last == after.end() || nic.hasError(1) || nic.hasError(2)) {
            continue;
        }
        EXPECT_LE(first->second.rx, nic.m_rx) << nic.m_name;
        EXPECT_GE(last->second.rx, nic.m_rx) << nic.m_name;
        EXPECT_LE(first->second.tx, nic.m_tx) << nic.m_name;
        EXPECT_GE(last->second.tx, nic.m_tx) << nic.m_name;
        ++compared;
    }
    if (compared == 0) {
        GTEST_SKIP() << "no interface besides loopback on this host";
    }
}

// The kernel's processor time of the first line of /proc/stat in the four classes the Collector is told:
// user (user, nice), system (system, irq, softirq), idle, wait (iowait, steal).
struct CpuTicks {
    int64_t user = 0;
    int64_t system = 0;
    int64_t idle = 0;
    int64_t wait = 0;
    int64_t total() const { return user + system + idle + wait; }
};

CpuTicks readCpuTicks() {
    std::ifstream in("/proc/stat");
    std::string keyword;
    int64_t column[8] = {};
    in >> keyword;
    for (int64_t& value : column) {
        in >> value;
    }
    CpuTicks ticks;
    ticks.user = column[0] + column[1];
    ticks.system = column[2] + column[5] + column[6];
    ticks.idle = column[3];
    ticks.wait = column[4] + column[7];
    return ticks;
}

// The kernel's count of major page faults (/proc/vmstat), -1 when it cannot be read.
int64_t readMajorFaults() {
    std::ifstream in("/proc/vmstat");
    std::string key;
    int64_t value = 0;
    while (in >> key >> value) {
        if (key == "pgmajfault") {
            return value;
        }
    }
    return -1;
}

// Reads, sectors read, writes and sectors written of every device of /proc/diskstats, by major number.
std::multimap<int32_t, std::vector<int64_t>> readDiskStats() {
    std::multimap<int32_t, std::vector<int64_t>> result;
    std::ifstream in("/proc/diskstats");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int32_t major = 0;
        int32_t minor = 0;
        std::string name;
        int64_t values[7] = {};
        fields >> major >> minor >> name;
        for (int64_t& value : values) {
            fields >> value;
        }
        if (fields) {
            result.emplace(major, std::vector<int64_t>{values[0], values[2], values[4], values[6]});
        }
    }
    return result;
}

// value lies between the readings before and after it, widened by slack.
void expectBetween(int64_t value, int64_t before, int64_t after, int64_t slack, const std::string& what) {
    EXPECT_GE(value, std::min(before, after) - slack) << what;
    EXPECT_LE(value, std::max(before, after) + slack) << what;
}

TEST_F(HostMetricsLiveTest, CpuSharesMatchTheKernelsCountsAroundTheTwoPasses) {
    LiveCollector collector(services());
    const CpuTicks k0 = readCpuTicks();
    collector.collect();
    const CpuTicks k1 = readCpuTicks();
    // The kernel counts in hundredths of a second: the second pass comes once it counted two seconds of
    // processor time, so that the passes themselves are a small part of the interval.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    CpuTicks k2 = readCpuTicks();
    while (k2.total() - k1.total() < 200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        k2 = readCpuTicks();
    }
    collector.collect();
    const CpuTicks k3 = readCpuTicks();
    float usage[4];
    ASSERT_TRUE(collector.getCpuUsage(usage, 4)) << collector.getError(HostMetrics::kGroupCpu);
    // The Collector's counts lie between those read around its passes: each share between the least the
    // class can have grown over the most the total did, and the other way round.
    const double longest = static_cast<double>(k3.total() - k0.total());
    const double shortest = static_cast<double>(k2.total() - k1.total());
    ASSERT_GT(shortest, 0);
    struct Share {
        const char* name;
        float value;
        int64_t CpuTicks::*ticks;
    };
    const Share shares[] = {{"system", usage[HostMetrics::kCpuSystem], &CpuTicks::system},
                            {"user", usage[HostMetrics::kCpuUser], &CpuTicks::user},
                            {"idle", usage[HostMetrics::kCpuIdle], &CpuTicks::idle},
                            {"wait", usage[HostMetrics::kCpuWait], &CpuTicks::wait}};
    for (const Share& share : shares) {
        // iowait may go back in the kernel (also between the reads around the passes); the Collector counts
        // that as no growth.
        const bool mayGoBack = std::string(share.name) == "wait";
        const double low = static_cast<double>(k2.*share.ticks - k1.*share.ticks) * 100.0 / longest;
        const double high = static_cast<double>(k3.*share.ticks - k0.*share.ticks) * 100.0 / shortest;
        EXPECT_GE(share.value + 0.01, mayGoBack ? 0.0 : low) << share.name;
        EXPECT_LE(share.value - 0.01, mayGoBack ? std::max(0.0, high) : high) << share.name;
    }
    EXPECT_NEAR(100.0, usage[0] + usage[1] + usage[2] + usage[3], 0.1);
}

TEST_F(HostMetricsLiveTest, MajorPageFaultsAreTheKernelsCount) {
    LiveCollector collector(services());
    const int64_t before = readMajorFaults();
    collector.collect();
    const int64_t after = readMajorFaults();
    ASSERT_GE(before, 0);
    int64_t faults = -1;
    ASSERT_TRUE(collector.getPageFaults(faults)) << collector.getError(HostMetrics::kGroupPageFaults);
    expectBetween(faults, before, after, 0, "pgmajfault");
}

// The sizes of every reported file system are those statvfs gives around the pass (a few MiB may be
// written or freed by others meanwhile).
// Used and available bytes of every mounted file system statvfs answers for, by mount point.
std::map<std::string, std::pair<int64_t, int64_t>> readFileSystemSizes() {
    std::map<std::string, std::pair<int64_t, int64_t>> result;
    std::ifstream in("/proc/self/mounts");
    std::string device;
    std::string mountPoint;
    std::string rest;
    while (in >> device >> mountPoint && std::getline(in, rest)) {
        struct statvfs fs;
        if (statvfs(mountPoint.c_str(), &fs) == 0) {
            const int64_t unit = static_cast<int64_t>(fs.f_frsize);
            result[mountPoint] = {static_cast<int64_t>(fs.f_blocks - fs.f_bfree) * unit,
                                  static_cast<int64_t>(fs.f_bavail) * unit};
        }
    }
    return result;
}

// The sizes of every reported file system lie between the kernel's figures read before and after the pass.
// Other tests write into shared file systems (/dev/shm, /tmp) meanwhile, and a file written and removed
// within the pass is seen by neither reading: a pass whose figures all fit ends the test, up to 5 passes.
TEST_F(HostMetricsLiveTest, FileSystemSizesAreTheKernelsFigures) {
    const int64_t slack = 4 * 1024 * 1024;
    std::string misfits;
    int compared = 0;
    for (int pass = 0; pass < 5; ++pass) {
        LiveCollector collector(services());
        const auto before = readFileSystemSizes();
        collector.collect();
        const auto after = readFileSystemSizes();
        util::ArrayList<HostMetrics::Disk> disks;
        ASSERT_TRUE(collector.getDisks(disks)) << collector.getError(HostMetrics::kGroupDisks);
        misfits.clear();
        compared = 0;
        for (const HostMetrics::Disk& disk : disks) {
            if (disk.hasError(HostMetrics::Disk::kTotalSlot) ||
                disk.hasError(HostMetrics::Disk::kAvailSlot) || disk.hasError(HostMetrics::Disk::kUsedSlot)) {
                continue;
            }
            const std::string name = disk.m_mountPoint;
            const auto first = before.find(name);
            const auto last = after.find(name);
            if (first == before.end() || last == after.end()) {
                continue;
            }
            // Used and available come from one reading: their sum is the size the file system offers.
            EXPECT_EQ(disk.m_total, disk.m_used + disk.m_avail) << name;
            const auto fits = [&](int64_t value, int64_t one, int64_t other) {
                return value >= std::min(one, other) - slack && value <= std::max(one, other) + slack;
            };
            if (!fits(disk.m_used, first->second.first, last->second.first) ||
                !fits(disk.m_avail, first->second.second, last->second.second)) {
                misfits += name + " used " + std::to_string(disk.m_used) + " (kernel " +
                           std::to_string(first->second.first) + " .. " + std::to_string(last->second.first) +
                           "), avail " + std::to_string(disk.m_avail) + " (kernel " +
                           std::to_string(first->second.second) + " .. " +
                           std::to_string(last->second.second) + "); ";
            }
            ++compared;
        }
        if (misfits.empty()) {
            break;
        }
    }
    EXPECT_EQ("", misfits);
    ASSERT_GT(compared, 0) << "no file system reported with its sizes";
}

// The I/O counters of every reported disk and file system are those of a /proc/diskstats device of their
// major number, read around the pass.
TEST_F(HostMetricsLiveTest, DiskCountersAreTheKernelsFigures) {
    LiveCollector collector(services());
    const auto before = readDiskStats();
    collector.collect();
    const auto after = readDiskStats();
    std::vector<const HostMetrics::PhysicalDisk*> records;
    util::ArrayList<HostMetrics::PhysicalDisk> physical;
    util::ArrayList<HostMetrics::Disk> disks;
    if (collector.getPhysicalDisks(physical)) {
        for (const HostMetrics::PhysicalDisk& disk : physical) {
            records.push_back(&disk);
        }
    }
    if (collector.getDisks(disks)) {
        for (const HostMetrics::Disk& disk : disks) {
            if (!disk.hasError(HostMetrics::Disk::kIoSlot) && disk.m_index > 0) {
                records.push_back(&disk);
            }
        }
    }
    if (records.empty()) {
        GTEST_SKIP() << "no disk with I/O counters on this host";
    }
    for (const HostMetrics::PhysicalDisk* record : records) {
        const std::vector<int64_t> reported = {record->m_reads, record->m_readBytes / 512, record->m_writes,
                                               record->m_writeBytes / 512};
        bool matched = false;
        const auto range = before.equal_range(record->m_index);
        for (auto first = range.first; first != range.second && !matched; ++first) {
            const auto later = after.equal_range(record->m_index);
            for (auto last = later.first; last != later.second && !matched; ++last) {
                bool inside = true;
                for (size_t i = 0; i < reported.size(); ++i) {
                    inside = inside && first->second[i] <= reported[i] && reported[i] <= last->second[i];
                }
                matched = inside;
            }
        }
        EXPECT_TRUE(matched) << "major " << record->m_index << ": reads " << reported[0] << ", sectors read "
                             << reported[1] << ", writes " << reported[2] << ", sectors written "
                             << reported[3];
    }
}

}  // namespace
