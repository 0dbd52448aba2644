/*
 * Checks the host metrics model against snapshots written by hand, so no result depends on the
 * machine, except in the agent test, which runs a real collecting pass. A test subclass fills the
 * protected snapshot fields; the public read operations then validate them, and either hand values
 * out or record an error text for the group. Because a model begins with each group in error, a
 * test has to clear the groups before its values can be read. The remaining tests cover the texts
 * held in records, the debug lines and the UTF-8 repair those texts rely on.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "agent/BaseAgent.h"
#include "metrics/HostMetricsTestSupport.h"
#include "metrics/Utf8Text.h"
#include "util/Exceptions.h"

namespace {

using configtest::capture;
using configtest::textsAt;
using hostmetricstest::ModelFixture;
using util::HostMetrics;

// A model whose snapshot the test writes.
class TestModel : public HostMetrics {
public:
    explicit TestModel(const Services& services) : HostMetrics(services) {}

    // A group that still has an error text makes its read operation return false, so values set on
    // a new model stay hidden until this has run. It also drops errors that earlier reads
    // recorded.
    void clearAll() {
        for (int32_t group = 0; group < kGroupCount; ++group) {
            clearError(group);
        }
    }
    // Stores through the class indexes, so callers need not know the array order. Nothing is
    // checked here: the sum and the signs are judged when getCpuUsage reads the values.
    void setCpu(float system, float user, float idle, float wait) {
        m_cpuUsage[kCpuSystem] = system;
        m_cpuUsage[kCpuUser] = user;
        m_cpuUsage[kCpuIdle] = idle;
        m_cpuUsage[kCpuWait] = wait;
    }
    void setLoad(float load) { m_cpuLoad = load; }
    void setCores(uint16_t cores) { m_coreCount = cores; }
    // The three figures are stored as given, even when used and avail do not add up to total; the
    // tests use that to pass negative or unrelated numbers.
    void setMemory(int64_t total, int64_t avail, int64_t used) {
        m_memTotal = total;
        m_memAvail = avail;
        m_memUsed = used;
    }
    void setSwap(int64_t total, int64_t avail, int64_t used) {
        m_swapTotal = total;
        m_swapAvail = avail;
        m_swapUsed = used;
    }
    void setPageFaults(int64_t faults) { m_pageFaults = faults; }
    void addInterface(const NetworkInterface& nic) { m_networkInterfaces.add(nic); }
    void addDisk(const Disk& disk) { m_disks.add(disk); }
    void addPhysicalDisk(const PhysicalDisk& disk) { m_physicalDisks.add(disk); }
};

class HostMetricsModelTest : public ModelFixture {};

TEST_F(HostMetricsModelTest, NewModelReportsEveryGroupAsNotImplemented) {
    TestModel model(services());
    for (int32_t group = 0; group < HostMetrics::kGroupCount; ++group) {
        ASSERT_NE(model.getError(group), nullptr);
        EXPECT_STREQ(model.getError(group), "metric not implemented");
    }
    // Group numbers outside the range throw on both sides, instead of returning null, which would
    // read as "no error".
    EXPECT_THROW(model.getError(10), util::OutOfRangeException);
    EXPECT_THROW(model.getError(-1), util::OutOfRangeException);
    try {
        model.getError(10);
    } catch (const util::OutOfRangeException& e) {
        EXPECT_STREQ(e.what(), "Out of range");
    }

    // Failed groups leave the caller's storage alone.
    float load = 42.0f;
    float usage[4] = {1, 2, 3, 4};
    int64_t memory[3] = {7, 8, 9};
    int64_t faults = 5;
    util::ArrayList<HostMetrics::NetworkInterface> nics;
    // One element goes in first, so that a failing read which emptied the caller's list would show
    // up as size 0 below.
    nics.add(HostMetrics::NetworkInterface());
    EXPECT_FALSE(model.getCpuLoad(load));
    EXPECT_FALSE(model.getCpuUsage(usage, 4));
    EXPECT_FALSE(model.getMemory(memory, 3));
    EXPECT_FALSE(model.getSwap(memory, 3));
    EXPECT_FALSE(model.getPageFaults(faults));
    EXPECT_FALSE(model.getNetworkInterfaces(nics));
    EXPECT_EQ(load, 42.0f);
    EXPECT_EQ(usage[2], 3.0f);
    EXPECT_EQ(memory[0], 7);
    EXPECT_EQ(faults, 5);
    EXPECT_EQ(nics.size(), 1);

    EXPECT_EQ(model.getTimestamp(), 0);
    model.collect();  // the base pass only moves the time stamp
    EXPECT_GT(model.getTimestamp(), 0);
    EXPECT_STREQ(model.getError(HostMetrics::kGroupCpu), "metric not implemented");
}

// A sum may differ from 100 by at most 0.75: 100.7 is accepted, 100.8 and 99.0 are not. Negative
// shares are left out of the sum: 10 + 5 + 85 with a wait of -1 counts as 100, and 10, -2, 90, 0
// also gives 100, so just the negative-value error remains. With 92 in place of 90 the sum is 102,
// and the tolerance error replaces the negative one.
TEST_F(HostMetricsModelTest, CpuUsageMustAddUpToAHundredWithinTheTolerance) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float system, user, idle, wait;
        const char* error;  // null: valid
    } cases[] = {
        {10, 5, 80, 4, "Total CPU utilization exceeded tolerance"},  // 99.0
        {10, 5, 85, -1.0f, nullptr},                                 // -1 is skipped, 100.0
        {10, 5, 85.7f, 0, nullptr},                                  // 100.7
        {10, 5, 85.8f, 0, "Total CPU utilization exceeded tolerance"},
        {10, -2, 90, 0, "Invalid negative CPU usage"},
        {10, -2, 92, 0, "Total CPU utilization exceeded tolerance"},   // the later check has the last word
        {nan, 5, 85, 10, "Total CPU utilization exceeded tolerance"},  // NaN passes neither comparison
        {inf, 5, 85, 10, "Total CPU utilization exceeded tolerance"},
        {nan, nan, nan, nan, "Total CPU utilization exceeded tolerance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.system) + " " + std::to_string(c.user) + " " + std::to_string(c.idle) +
                     " " + std::to_string(c.wait));
        // Each case gets its own model, because a failed read leaves its error in the group and
        // would make the next read fail whatever its values.
        TestModel model(services());
        model.clearAll();
        model.setCpu(c.system, c.user, c.idle, c.wait);
        float usage[4] = {0, 0, 0, 0};
        EXPECT_EQ(model.getCpuUsage(usage, 4), c.error == nullptr);
        if (c.error == nullptr) {
            EXPECT_EQ(model.getError(HostMetrics::kGroupCpu), nullptr);
            // The share comes back exactly as stored; shares are not rescaled to make the sum 100.
            EXPECT_EQ(usage[HostMetrics::kCpuIdle], c.idle);
        } else {
            EXPECT_STREQ(model.getError(HostMetrics::kGroupCpu), c.error);
        }
    }
}

TEST_F(HostMetricsModelTest, ScalarReadOperationsTurnBadValuesIntoErrorsOrClampThem) {
    TestModel model(services());
    model.clearAll();
    // Zero cores is treated as a failed reading: the read returns false and the error text is set
    // by the read itself, not by the setter.
    model.setCores(0);
    uint16_t cores = 9;
    EXPECT_FALSE(model.getCoreCount(cores));
    EXPECT_STREQ(model.getError(HostMetrics::kGroupCores), "number of cores is 0");

    struct LoadCase {
        float load;
        const char* error;
    } loads[] = {{0.25f, nullptr},
                 {-1.0f, nullptr},
                 {-0.5f, "negative load"},
                 {std::numeric_limits<float>::quiet_NaN(), "load is not a number"},
                 {std::numeric_limits<float>::infinity(), "load is not a number"}};
    for (const LoadCase& c : loads) {
        // The previous case may have left an error, which would hide this one's value. Of the
        // negative loads, exactly -1 is let through, while -0.5 is an error.
        model.clearError(HostMetrics::kGroupCpuLoad);
        model.setLoad(c.load);
        float load = 0;
        EXPECT_EQ(model.getCpuLoad(load), c.error == nullptr) << c.load;
        if (c.error != nullptr) {
            EXPECT_STREQ(model.getError(HostMetrics::kGroupCpuLoad), c.error);
        }
    }

    // Available memory of -1 is passed on unchanged, but the used value of -5 becomes INT64_MAX.
    // It is replaced as a whole: clearing just the sign bit of -5 would give INT64_MAX - 4.
    // Neither makes the read fail.
    model.setMemory(100, -1, -5);
    int64_t memory[3] = {0, 0, 0};
    ASSERT_TRUE(model.getMemory(memory, 3));
    EXPECT_EQ(memory[0], 100);
    EXPECT_EQ(memory[1], -1);
    EXPECT_EQ(memory[2], INT64_MAX);
    model.setSwap(-2, 0, 7);
    ASSERT_TRUE(model.getSwap(memory, 3));
    EXPECT_EQ(memory[0], INT64_MAX);
    EXPECT_EQ(memory[2], 7);

    // Unlike available memory, a fault count of -1 is not kept but raised to INT64_MAX, and the
    // read still succeeds.
    model.setPageFaults(-1);
    int64_t faults = 0;
    ASSERT_TRUE(model.getPageFaults(faults));
    EXPECT_EQ(faults, INT64_MAX);
}

TEST_F(HostMetricsModelTest, ListReadOperationsMarkNegativeValuesOnlyWhereTheSlotHasNoText) {
    TestModel model(services());
    model.clearAll();
    HostMetrics::NetworkInterface noLink;
    noLink.setName("wlan0");
    // This record has no error text in its speed slot, so the negative speed is replaced by
    // INT64_MAX on reading.
    noLink.m_speed = -1000000;
    noLink.m_rx = -1;
    noLink.m_tx = 10;
    HostMetrics::NetworkInterface unreadable;
    unreadable.setName("eth1");
    // The speed itself is not set here. Since the slot explains why the value is absent, the read
    // leaves the record's initial -1 in place.
    unreadable.setError(HostMetrics::NetworkInterface::kSpeedSlot,
                        "unable to open /sys/class/net/eth1/speed");
    model.addInterface(noLink);
    model.addInterface(unreadable);

    HostMetrics::Disk disk;
    disk.setMountPoint("/data");
    disk.setFsType("ext4");
    disk.m_total = -3;
    disk.m_avail = 5;
    disk.m_used = -1;
    // Total and used are both negative, but only used has a text: total is read as INT64_MAX and
    // used stays -1.
    disk.setError(HostMetrics::Disk::kUsedSlot, "file system size out of range");
    model.addDisk(disk);
    HostMetrics::PhysicalDisk physical;
    physical.m_index = 8;
    physical.m_reads = 3;
    model.addPhysicalDisk(physical);

    util::ArrayList<HostMetrics::NetworkInterface> nics;
    ASSERT_TRUE(model.getNetworkInterfaces(nics));
    ASSERT_EQ(nics.size(), 2);
    EXPECT_EQ(nics[0].m_speed, INT64_MAX);
    EXPECT_EQ(nics[0].m_rx, INT64_MAX);  // -1 with bit 63 cleared
    EXPECT_EQ(nics[0].m_tx, 10);
    EXPECT_EQ(nics[1].m_speed, -1);
    EXPECT_STREQ(nics[1].getError(0), "unable to open /sys/class/net/eth1/speed");

    util::ArrayList<HostMetrics::Disk> disks;
    ASSERT_TRUE(model.getDisks(disks));
    ASSERT_EQ(disks.size(), 1);
    EXPECT_EQ(disks[0].m_total, INT64_MAX);
    EXPECT_EQ(disks[0].m_avail, 5);
    EXPECT_EQ(disks[0].m_used, -1);
    // The order is mount point, type, total, available, used, and the text shows the values after
    // the read adjusted them.
    EXPECT_EQ(disks[0].toString(), "{ /data, ext4, 9223372036854775807, 5, -1 }");

    util::ArrayList<HostMetrics::PhysicalDisk> physicals;
    ASSERT_TRUE(model.getPhysicalDisks(physicals));
    ASSERT_EQ(physicals.size(), 1);
    EXPECT_EQ(physicals[0].m_index, 8);
    // The write count was never set, and the physical disk list hands out its initial -1 rather
    // than INT64_MAX, though the test gave no error text.
    EXPECT_EQ(physicals[0].m_writes, -1);
}

TEST_F(HostMetricsModelTest, DebugLinesFollowTheDebugFlag) {
    TestModel model(services());
    model.clearAll();
    model.setCpu(10, 5, 80, 4);
    float usage[4];
    // The shares add up to 99, so this read also fails and leaves an error in the CPU group,
    // silently while the flag is off.
    EXPECT_TRUE(capture([&] { model.getCpuUsage(usage, 4); }).empty());

    enableDebug();
    // Without this the CPU group would still carry the error of the first read, and the next one
    // would stop there instead of logging the shares and the dropped total again.
    model.clearAll();
    model.setMemory(1, 2, 3);
    model.setError(HostMetrics::kGroupSwap, "no value for SwapTotal or SwapFree in /proc/meminfo");
    int64_t values[3];
    const auto entries = capture([&] {
        model.getCpuUsage(usage, 4);
        model.getMemory(values, 3);
        model.getSwap(values, 3);
    });
    // CPU gives three lines: the shares, the tolerance message and the resulting error. Memory
    // succeeds with one line of values, and swap, whose error was set beforehand, gives just that
    // error.
    EXPECT_EQ(textsAt(entries, "debug"),
              (std::vector<std::string>{
                  "hostmetrics (cpu) - %user: 5.0, %sys: 10.0, %wait: 4.0, %idle: 80.0",
                  "CPU utilization measures dropped. Exceeded the tolerance limit of 0.75% (Total: 99.0000%)",
                  "hostmetrics (cpu) - error: Total CPU utilization exceeded tolerance",
                  "hostmetrics (mem) - total: 1, avail: 2, used: 3",
                  "hostmetrics (swap) - error: no value for SwapTotal or SwapFree in /proc/meminfo"}));
}

TEST_F(HostMetricsModelTest, RecordsCopyTheirTextsAndKeepThemValidUtf8) {
    HostMetrics::NetworkInterface nic;
    // Neither byte can occur in UTF-8, so each becomes its own U+FFFD, which takes three bytes. A
    // repaired text can therefore be longer than its source.
    nic.setName("bad\xff\xfe");
    EXPECT_STREQ(nic.m_name, "bad\xEF\xBF\xBD\xEF\xBF\xBD");
    // The lead byte c3 is followed by a slash, which cannot continue it. Only c3 is replaced; the
    // slash survives and the path stays readable.
    nic.setError(1, "unable to open /sys/class/net/\xc3/statistics/rx_bytes for reading");
    EXPECT_STREQ(nic.getError(1),
                 "unable to open /sys/class/net/\xEF\xBF\xBD/statistics/rx_bytes for reading");
    EXPECT_THROW(nic.setError(3, "x"), util::OutOfRangeException);

    // The copy must hold its own error texts: clearing slot 1 in the source may not affect it.
    HostMetrics::NetworkInterface copy(nic);
    nic.clearError(1);
    EXPECT_EQ(nic.getError(1), nullptr);
    EXPECT_NE(copy.getError(1), nullptr);

    // 62 ASCII bytes and a two-byte character: the character does not fit beside the NUL and is left out
    // whole; a three-byte character starting at byte 61 likewise.
    HostMetrics::Disk disk;
    const std::string base(62, 'a');
    // The field holds 63 bytes and the NUL. After 62 letters one byte is still free, yet the tail
    // must not move up into it: the text ends at the first character that does not fit.
    disk.setMountPoint((base + "\xc3\xa9" + "tail").c_str());
    EXPECT_EQ(std::string(disk.m_mountPoint), base);
    disk.setFsType((std::string(61, 'b') + "\xe2\x82\xac").c_str());
    EXPECT_EQ(std::string(disk.m_fsType), std::string(61, 'b'));
    // The limit met exactly: 61 + 2 = 63 bytes plus the NUL, so the two-byte character is kept.
    disk.setMountPoint((std::string(61, 'c') + "\xc3\xa9").c_str());
    EXPECT_EQ(std::string(disk.m_mountPoint), std::string(61, 'c') + "\xc3\xa9");
}

// An agent whose configuration the test sets, as an agent kind does during its start-up.
class ConfiguredAgent : public agent::BaseAgent {
public:
    ConfiguredAgent() : BaseAgent(kNativeAgent, nullptr) {}
    using BaseAgent::setConfiguration;
};

TEST_F(HostMetricsModelTest, ModelOfAnAgentTakesTheAgentsServices) {
    ConfiguredAgent agent;
    agent.getLog()->setConsoleLevel(util::Log::kFinest);
    agent.getLog()->setFileLevel(util::Log::kNone);
    // The caller owns the model that create returns, hence the unique_ptr.
    std::unique_ptr<HostMetrics> model(HostMetrics::create(&agent));
    ASSERT_NE(dynamic_cast<util::HostMetricsImpl*>(model.get()), nullptr);
    model->collect();
    EXPECT_NE(model->getTimestamp(), 0);
    EXPECT_EQ(model->getError(HostMetrics::kGroupMemory), nullptr);
    float load;
    // No configuration yet: no debug lines.
    EXPECT_TRUE(textsAt(capture([&] { model->getCpuLoad(load); }), "debug").empty());

    // The configuration the agent gets later switches them on.
    agent::Configuration configuration(agent.getLog(), "qvagentcore");
    configuration.getDebugFlags()->debugHostMetricsNative = true;
    agent.setConfiguration(&configuration);
    const auto debug = textsAt(capture([&] { model->getCpuLoad(load); }), "debug");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("hostmetrics (cpu load) - ", 0), 0u) << debug[0];
    // The configuration is declared last and so destroyed first at the end of the scope. The model
    // is released and the agent detached before that, so neither can reach it afterwards.
    model.reset();
    agent.setConfiguration(nullptr);
}

// Repair works byte by byte: each byte that belongs to no valid character becomes one U+FFFD, so a
// surrogate's three bytes give three and a cut character's two bytes give two. Valid texts come
// back unchanged.
TEST(Utf8TextTest, ValidatesAndRepairsTexts) {
    struct Case {
        const char* text;
        bool valid;
        const char* repaired;
    } cases[] = {
        {"plain", true, "plain"},
        {"caf\xc3\xa9", true, "caf\xc3\xa9"},
        {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"\xc0\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong '/'
        {"\xed\xa0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xf4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"ab\xe2\x82", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},                              // cut character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(util::isValidUtf8(c.text, std::strlen(c.text)), c.valid);
        EXPECT_STREQ(util::toValidUtf8(util::String(c.text)).c_str(), c.repaired);
    }
}

}  // namespace
