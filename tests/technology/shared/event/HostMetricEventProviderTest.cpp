/*
 * Drives a HostMetricEventProvider with different host models and decodes the type 48 records it
 * sends. Each test sets up a MetricRoad, calls run with the road's sender, waits for the records
 * and reads them through a TextReader, which keeps the cached texts it has learned. The models
 * range from one that never collected, through a scripted one with chosen values, to a collector
 * reading a fixture host and the agent's own model. The controller has to be attached before run,
 * otherwise no event is sent. Texts are defined once and then sent by id until the controller
 * empties the cache, so the order in which records are decoded matters.
 */
#include "technology/shared/event/HostMetricEventProvider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/Controller.h"
#include "agent/DebugFlags.h"
#include "metrics/HostMetricsTestSupport.h"
#include "support/EventStream.h"
#include "support/MetricRecords.h"
#include "technology/shared/event/MetricEventTestSupport.h"
#include "util/SimpleStringCacheWriter.h"

namespace {

using metricevent::CachedText;
using metricevent::MetricRoad;
using metricevent::TextReader;
using technology::shared::event::HostMetricEventProvider;
using testsupport::EventFieldReader;
using testsupport::EventRecord;
using util::HostMetrics;

constexpr uint8_t kType = 48;
constexpr uint8_t kMarkerType = 77;

// A model whose passes the test writes: each collect stamps the time and runs the script on the snapshot.
class ScriptedModel : public HostMetrics {
public:
    explicit ScriptedModel(const Services& services) : HostMetrics(services) {}

    // May stay empty; collect then only takes the timestamp.
    std::function<void(ScriptedModel&)> m_script;

    // The provider's run calls this, so the script takes effect at each run and not when it is
    // assigned.
    void collect() override {
        takeTimestamp();
        // Calling an empty std::function would throw.
        if (m_script) {
            m_script(*this);
        }
    }
    // Every group valid with small values.
    void setValid() {
        // Errors have to be cleared group by group, because a model starts with an error in each
        // of them, as the first test shows.
        for (int32_t group = 0; group < kGroupCount; ++group) {
            clearError(group);
        }
        m_cpuLoad = 0.75f;
        // The four shares add up to 100: 10 + 20 + 65 + 5.
        m_cpuUsage[kCpuSystem] = 10.0f;
        m_cpuUsage[kCpuUser] = 20.0f;
        m_cpuUsage[kCpuIdle] = 65.0f;
        m_cpuUsage[kCpuWait] = 5.0f;
        // Available and used add up to the total, 3000 + 5000 = 8000, and for swap 300 + 100 =
        // 400.
        m_memTotal = 8000;
        m_memAvail = 3000;
        m_memUsed = 5000;
        m_swapTotal = 400;
        m_swapAvail = 300;
        m_swapUsed = 100;
        m_pageFaults = 1234;
        // The script runs again at each collect, so without clearing, a second pass would list
        // each entry twice. A script therefore calls setValid first and adds its entries
        // afterwards.
        m_networkInterfaces.clear();
        m_disks.clear();
        m_physicalDisks.clear();
    }
    void addInterface(const char* name, int64_t speed, int64_t rx, int64_t tx,
                      const char* rxError = nullptr) {
        NetworkInterface nic;
        nic.setName(name);
        nic.m_speed = speed;
        nic.m_rx = rx;
        nic.m_tx = tx;
        // A null rxError leaves the slot valid, so the given rx value is what gets sent.
        nic.setError(NetworkInterface::kRxSlot, rxError);
        m_networkInterfaces.add(nic);
    }
    Disk& addDisk(const char* mountPoint, const char* fsType) {
        Disk disk;
        disk.setMountPoint(mountPoint);
        disk.setFsType(fsType);
        disk.m_total = 1000;
        disk.m_avail = 600;
        disk.m_used = 400;
        m_disks.add(disk);
        // Returns the element in the list, not the local copy, so a script can go on filling it.
        // Finish with the reference before adding another disk, since growing the list may move
        // its elements.
        return m_disks[m_disks.size() - 1];
    }
    // The four counters are consecutive numbers from base, so any two that were swapped in the
    // record would show: base 100 gives 100, 101, 102, 103.
    void addPhysicalDisk(int32_t index, int64_t base) {
        PhysicalDisk disk;
        disk.m_index = index;
        disk.m_writeBytes = base;
        disk.m_readBytes = base + 1;
        disk.m_writes = base + 2;
        disk.m_reads = base + 3;
        m_physicalDisks.add(disk);
    }
    // Call it after setValid, which would clear the error again.
    void failGroup(int32_t group, const char* text) { setError(group, text); }
};

// The Collector's reading of one type 48 record (support/MetricRecords.h), its cached texts read through
// the test's reader; a group's error text is empty for valid values.
using HostRecord = testsupport::HostMetricRecord;

// Reading a text may teach the reader a new id, so records that share texts are decoded with the
// same reader and in the order they were sent.
HostRecord decode(const EventRecord& record, TextReader& texts) {
    return testsupport::decodeHostMetricRecord(
        record, [&texts](EventFieldReader& reader) { return texts.read(reader).text; });
}

class HostMetricEventProviderTest : public hostmetricstest::ModelFixture {};

TEST_F(HostMetricEventProviderTest, AModelThatNeverCollectedSendsEveryGroupAsNotImplemented) {
    MetricRoad road;
    road.attachController();
    HostMetrics model(services());
    HostMetricEventProvider provider(&road.agent(), &model);

    // Run twice, to compare a record that has to define its text with one that can rely on the
    // first.
    EXPECT_EQ(0, provider.run(nullptr, &road.sender()));
    EXPECT_EQ(0, provider.run(nullptr, &road.sender()));
    const std::vector<EventRecord> records = road.waitForRecordsOf(kType, 2);
    ASSERT_EQ(2u, records.size());

    TextReader texts;
    for (size_t n = 0; n < records.size(); ++n) {
        // Drops the list of texts read so far but not the definitions: the second record holds
        // only ids and still has to decode to the same text.
        texts.forgetRead();
        const HostRecord host = decode(records[n], texts);
        for (const std::string* error : {&host.cpuLoadError, &host.cpuUsageError, &host.memoryError,
                                         &host.swapError, &host.pageFaultsError, &host.interfacesError,
                                         &host.fileSystemsError, &host.physicalDisksError}) {
            EXPECT_EQ("metric not implemented", *error);
        }
        // A group in error sends -1 as its count, which keeps it apart from a valid list without
        // entries, whose count is 0.
        EXPECT_EQ(-1, host.interfaceCount);
        EXPECT_EQ(-1, host.fileSystemCount);
        EXPECT_EQ(-1, host.physicalDiskCount);
        // The text is defined once, by the first field of the first record; everything else is its id.
        ASSERT_EQ(8u, texts.all().size());
        for (size_t i = 0; i < texts.all().size(); ++i) {
            EXPECT_EQ(n == 0 && i == 0, texts.all()[i].defined) << "record " << n << " text " << i;
        }
    }
}

TEST_F(HostMetricEventProviderTest, ValuesEntriesAndFailedSlotsFollowTheRecordLayout) {
    MetricRoad road;
    road.attachController();
    ScriptedModel model(services());
    // The script mixes valid groups, a failed group and single failed slots, so each kind of error
    // has to stay in its own place in the record.
    model.m_script = [](ScriptedModel& m) {
        m.setValid();
        // Has to follow setValid, which clears every group's error.
        m.failGroup(HostMetrics::kGroupCpu, "cpu usages not available on first run");
        m.addInterface("eth0", -1, 100, 200);  // speed unknown: sent as the largest value
        m.addInterface("wlan0", 54000000, 0, 7, "rx unreadable");
        HostMetrics::Disk& root = m.addDisk("/", "ext4");
        root.m_index = 8;
        root.m_writeBytes = 11;
        root.m_readBytes = 12;
        root.m_writes = 13;
        root.m_reads = 14;
        HostMetrics::Disk& tmp = m.addDisk("/tmp", "tmpfs");  // no statistics for its device
        // An index of -1 for a disk without a device; the record carries it as an unsigned 32-bit
        // number.
        tmp.m_index = -1;
        tmp.m_writeBytes = tmp.m_readBytes = tmp.m_writes = tmp.m_reads = -1;
        HostMetrics::Disk& nfs = m.addDisk("/mnt/nfs", "nfs");
        // Only two slots of this disk fail; its total and available space stay valid and must
        // still be sent.
        nfs.setError(HostMetrics::Disk::kUsedSlot, "statvfs failed");
        nfs.setError(HostMetrics::Disk::kIoSlot, "no device");
        m.addPhysicalDisk(8, 100);
        m.addPhysicalDisk(259, 200);
    };
    HostMetricEventProvider provider(&road.agent(), &model);

    provider.run(nullptr, &road.sender());
    const std::vector<EventRecord> records = road.waitForRecordsOf(kType, 1);
    ASSERT_EQ(1u, records.size());
    TextReader texts;
    const HostRecord host = decode(records[0], texts);

    // The model's timestamp still equals the one in the record, so run collected once and sent
    // that pass.
    EXPECT_EQ(model.getTimestamp(), host.timestamp);
    EXPECT_FLOAT_EQ(0.75f, host.cpuLoad);
    EXPECT_EQ("", host.cpuLoadError);
    // The cpu usages fail as a group while the cpu load before them stays valid, so the two are
    // reported separately.
    EXPECT_EQ("cpu usages not available on first run", host.cpuUsageError);
    EXPECT_EQ((std::vector<int64_t>{8000, 3000, 5000}), host.memory);
    EXPECT_EQ((std::vector<int64_t>{400, 300, 100}), host.swap);
    EXPECT_EQ(1234, host.pageFaults);

    ASSERT_EQ(2, host.interfaceCount);
    EXPECT_EQ("eth0", host.interfaces[0].name);
    EXPECT_EQ(INT64_MAX, host.interfaces[0].speed.value);
    EXPECT_EQ(100, host.interfaces[0].rx.value);
    EXPECT_EQ(200, host.interfaces[0].tx.value);
    EXPECT_EQ("wlan0", host.interfaces[1].name);
    EXPECT_EQ(54000000, host.interfaces[1].speed.value);
    // The script set rx to 0, but a slot in error reads as -1 with its text; tx behind it is still
    // read correctly as 7.
    EXPECT_EQ(-1, host.interfaces[1].rx.value);
    EXPECT_EQ("rx unreadable", host.interfaces[1].rx.error);
    EXPECT_EQ(7, host.interfaces[1].tx.value);

    ASSERT_EQ(3, host.fileSystemCount);
    EXPECT_EQ("/", host.fileSystems[0].mountPoint);
    EXPECT_EQ("ext4", host.fileSystems[0].fsType);
    EXPECT_EQ(1000, host.fileSystems[0].total.value);
    EXPECT_EQ(600, host.fileSystems[0].avail.value);
    EXPECT_EQ(400, host.fileSystems[0].used.value);
    // The order is device index, bytes written, bytes read, writes, reads.
    EXPECT_EQ((std::vector<int64_t>{8, 11, 12, 13, 14}), host.fileSystems[0].io);
    // The index -1 in 32 unsigned bits is 2^32 - 1 = 4294967295, while the four counters keep
    // their sign and stay -1.
    EXPECT_EQ((std::vector<int64_t>{4294967295LL, -1, -1, -1, -1}), host.fileSystems[1].io);
    EXPECT_EQ("statvfs failed", host.fileSystems[2].used.error);
    EXPECT_EQ(600, host.fileSystems[2].avail.value);
    EXPECT_EQ("no device", host.fileSystems[2].ioError);
    // A failed io slot sends its text in place of the five numbers, so there are none to read.
    EXPECT_TRUE(host.fileSystems[2].io.empty());

    ASSERT_EQ(2, host.physicalDiskCount);
    EXPECT_EQ((std::vector<int64_t>{8, 100, 101, 102, 103}), host.physicalDisks[0]);
    EXPECT_EQ((std::vector<int64_t>{259, 200, 201, 202, 203}), host.physicalDisks[1]);
}

TEST_F(HostMetricEventProviderTest, AnEmptyListIsACountOfZero) {
    MetricRoad road;
    road.attachController();
    ScriptedModel model(services());
    model.m_script = [](ScriptedModel& m) { m.setValid(); };
    HostMetricEventProvider provider(&road.agent(), &model);

    provider.run(nullptr, &road.sender());
    const std::vector<EventRecord> records = road.waitForRecordsOf(kType, 1);
    ASSERT_EQ(1u, records.size());
    TextReader texts;
    const HostRecord host = decode(records[0], texts);
    EXPECT_EQ(0, host.interfaceCount);
    EXPECT_EQ(0, host.fileSystemCount);
    EXPECT_EQ(0, host.physicalDiskCount);
    // Without errors and without entries the record has no text at all, not even an empty one.
    EXPECT_TRUE(texts.all().empty());
}

TEST_F(HostMetricEventProviderTest, NoEventWithoutAControllerWithTheDisableFlagOrWithoutAModel) {
    MetricRoad road;
    HostMetrics model(services());
    HostMetricEventProvider provider(&road.agent(), &model);
    // Shares the road with the other provider but has no model; its run must return without
    // sending.
    HostMetricEventProvider withoutModel(&road.agent(), nullptr);

    provider.run(nullptr, &road.sender());  // no controller yet
    road.attachController();
    withoutModel.run(nullptr, &road.sender());
    // The flag is looked at in each run, not when the provider is made: the same provider is
    // silent now and sends again once the flag is cleared below.
    road.configuration().getDebugFlags()->debugDisableHostMetricsNative = true;
    provider.run(nullptr, &road.sender());
    // Waiting for a number of records cannot show that none came, so this check reads up to a
    // marker of another type.
    EXPECT_TRUE(road.recordsBeforeMarker(kType, kMarkerType).empty());
    // An event that was never due is not counted as skipped either.
    EXPECT_EQ(0, road.sender().takeSkippedEventCount());

    road.configuration().getDebugFlags()->debugDisableHostMetricsNative = false;
    provider.run(nullptr, &road.sender());
    // Exactly one record, from the last run; the three before it left nothing behind.
    EXPECT_EQ(1u, road.waitForRecordsOf(kType, 1).size());
}

TEST_F(HostMetricEventProviderTest, TheCollectorOnAFixtureHostReportsItsFirstPass) {
    testsupport::HostFixture host;
    host.writeStandardHost();
    MetricRoad road;
    road.attachController();
    // The services point the collector at the fixture's root, so the values do not depend on the
    // machine the test runs on.
    hostmetricstest::TestCollector collector(services(host.root()));
    HostMetricEventProvider provider(&road.agent(), &collector);

    provider.run(nullptr, &road.sender());
    const std::vector<EventRecord> records = road.waitForRecordsOf(kType, 1);
    ASSERT_EQ(1u, records.size());
    TextReader texts;
    const HostRecord record = decode(records[0], texts);
    // One run is one pass, and after the first the cpu usages carry an error while the memory
    // values are already valid.
    EXPECT_EQ("cpu usages not available on first run", record.cpuUsageError);
    EXPECT_EQ("", record.memoryError);
    ASSERT_EQ(3u, record.memory.size());
    // Compared with the collector's own values rather than with fixed numbers, so the fixture can
    // change without touching this test.
    EXPECT_EQ(collector.memTotal(), record.memory[0]);
    EXPECT_EQ(collector.memAvail(), record.memory[1]);
    EXPECT_EQ(collector.interfaces().size(), record.interfaces.size());
    EXPECT_EQ(collector.disks().size(), record.fileSystems.size());
    for (size_t i = 0; i < record.fileSystems.size(); ++i) {
        // Same position, same mount point: the record keeps the order of the collector's list.
        EXPECT_EQ(collector.disks()[static_cast<int>(i)].m_mountPoint, record.fileSystems[i].mountPoint);
    }
}

TEST_F(HostMetricEventProviderTest, AfterTheControllerEmptiedTheCacheTheTextsAreSentInFull) {
    MetricRoad road;
    road.attachController();
    // The agent's own model is used because the controller is asked to empty the caches below, and
    // it reaches the model through the agent.
    HostMetrics* model = road.agent().getHostMetrics();
    ASSERT_NE(nullptr, model);
    HostMetricEventProvider provider(&road.agent(), model);

    provider.run(nullptr, &road.sender());
    ASSERT_EQ(1u, road.waitForRecordsOf(kType, 1).size());
    // The cache must hold something first, or the 0 after the reset would prove nothing.
    EXPECT_GT(model->getEventTextCache().size(), 0u);
    road.controller().resetMetricStringCaches();
    EXPECT_EQ(0u, model->getEventTextCache().size());
    provider.run(nullptr, &road.sender());
    // The count includes the record of the first run, so the one sent after the reset is at index
    // 1.
    const std::vector<EventRecord> records = road.waitForRecordsOf(kType, 2);
    ASSERT_EQ(2u, records.size());

    // A Collector that knows none of the earlier texts reads the second record whole: it defines every text
    // it uses (a text used twice in it is defined by its first use).
    TextReader fresh;
    // The reader has not seen the first record, so an id that depended on it could not be resolved
    // here.
    EXPECT_NO_THROW(decode(records[1], fresh));
    // Stops the test before index 0 is read from an empty list.
    ASSERT_FALSE(fresh.all().empty());
    EXPECT_TRUE(fresh.all()[0].defined);
}

}  // namespace
