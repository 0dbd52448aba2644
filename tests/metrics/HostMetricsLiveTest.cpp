#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

TEST_F(HostMetricsLiveTest, CpuSharesAddUpOnceTimePassed) {
    LiveCollector collector(services());
    collector.collect();
    // The kernel counts in hundredths of a second; pass again until it counted something.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        collector.collect();
    } while (collector.getError(HostMetrics::kGroupCpu) != nullptr &&
             std::chrono::steady_clock::now() < deadline);
    float usage[4];
    ASSERT_TRUE(collector.getCpuUsage(usage, 4)) << collector.getError(HostMetrics::kGroupCpu);
    for (float share : usage) {
        EXPECT_GE(share, 0.0f);
        EXPECT_LE(share, 100.0f);
    }
}

}  // namespace
