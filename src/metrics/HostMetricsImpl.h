#pragma once

#include <cstddef>
#include <cstdint>

#include "metrics/DiskStatsIndex.h"
#include "metrics/HostMetrics.h"
#include "util/ArrayList.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace util {

// The Linux collector behind the host metrics model. One pass (collect) refreshes every group from /proc,
// /sys/class/net, /etc/mtab and the mounted file systems, all looked up below the model's root, with the
// model's mutex held for the whole pass. A source that cannot be read sets its group's error text and the
// pass goes on; only std::bad_alloc leaves a pass.
class HostMetricsImpl : public HostMetrics {
public:
    // "/proc/meminfo" keys the memory step reads, in this order.
    enum MemInfoKey {
        kMemTotal,
        kMemFree,
        kBuffers,
        kCached,
        kSwapTotal,
        kSwapFree,
        kSwapCached,
        kSReclaimable,
        kMemInfoKeyCount
    };

    // The values of /proc/meminfo found so far, each with its unit factor (1024 for "kB", else 1).
    struct MemInfo {
        MemInfo();
        int64_t m_values[kMemInfoKeyCount];
        int64_t m_factors[kMemInfoKeyCount];
        bool m_present[kMemInfoKeyCount];
    };

    // The processor topology parsed from /proc/cpuinfo: one entry per configured processor, (physical id <<
    // 16) | core id, untouched entries all bits set.
    static constexpr uint64_t kNoProcessor = UINT64_MAX;
    // Counts above this do not fit the model's 16-bit fields; processors beyond it are not looked at.
    static constexpr long kMaxProcessors = 65535;

    explicit HostMetricsImpl(const Services& services);
    ~HostMetricsImpl() override;

    void collect() override;

    // ---- parsers of one line each (the line is changed in place); public for tests and fuzzing

    // One /proc/cpuinfo line: "processor" selects the entry (only 0 <= current < count are touched),
    // "physical id" sets found and its bits, "core id" its bits.
    static void applyCpuInfoLine(char* line, int32_t& current, bool& found, uint64_t* entries, int32_t count);
    // Sorts the entries and returns the number of distinct (physical id, core id) pairs among the listed
    // processors; logical receives the number of listed processors (at least 1).
    static uint16_t countCores(uint64_t* entries, int32_t count, uint16_t& logical);
    // One /proc/meminfo line: a later line with the same key replaces an earlier one; a line without a number
    // changes nothing.
    static void applyMemInfoLine(char* line, MemInfo& info);

    // ---- steps of a pass (under the mutex)

    // /proc/cpuinfo into entries (count of them, all kNoProcessor on entry): false when it cannot be opened.
    bool readCpuTopology(const char* path, bool& found, uint64_t* entries, int32_t count);
    void collectCpuTopology();
    void collectCpuUsage();
    void collectLoad();
    void collectMemory();
    void collectPageFaults();
    void collectNetworkInterfaces();
    void readDiskStats();
    void collectFileSystems();
    void collectPhysicalDisks();

    uint16_t getLogicalProcessorCount() const { return m_logicalProcessorCount; }
    bool hasIdleTimeBug() const { return m_idleTimeBug; }

protected:
    // What the pass takes from the system besides files; tests override these.
    // sysconf(_SC_NPROCESSORS_CONF), -1 on failure.
    virtual long getConfiguredProcessorCount();
    // The one-minute load average of sysinfo (fixed point, 16 fraction bits): false when sysinfo fails.
    virtual bool readLoadAverage(unsigned long& oneMinute);
    // The kernel release (uname).
    virtual void getKernelRelease(char* buffer, std::size_t size);
    // Wall-clock microseconds since the epoch.
    virtual int64_t getWallClockMicros();

    // The path of absolutePath below the model's root.
    String pathBelowRoot(const char* absolutePath) const;

private:
    void decideIdleTimeBug();
    bool findDiskStats(const String& device, DiskStatsIndex::Line& line);

    int64_t m_prevTotalTicks;
    int64_t m_prevUserTicks;
    int64_t m_prevSystemTicks;
    int64_t m_prevIdleTicks;
    int64_t m_prevWaitTicks;
    DiskStatsIndex m_diskStats;
    DiskStatsIndex::ReadStatus m_diskStatsStatus;
    bool m_idleTimeBug;
    bool m_idleTimeBugChecked;
    uint16_t m_logicalProcessorCount;
    // File systems of the pass: device (first column of the mount table) to its place in m_disks.
    HashMap<String, int32_t> m_diskSlotByDevice;
    ArrayList<String> m_diskDevices;
    ArrayList<String> m_diskMountDirectories;
};

}  // namespace util
