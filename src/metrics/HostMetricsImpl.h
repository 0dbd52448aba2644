#pragma once

#include <cstddef>
#include <cstdint>

#include <string>
#include <vector>

#include "metrics/DiskStatsIndex.h"
#include "metrics/FileSystemProbe.h"
#include "metrics/HostMetrics.h"
#include "util/ArrayList.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace util {

// The Linux collector behind the host metrics model. One pass (collect) refreshes every group from /proc,
// /sys/class/net, /etc/mtab and the mounted file systems, all looked up below the model's root. A source that
// cannot be read sets its group's error text and the pass goes on; only std::bad_alloc leaves a pass.
//
// A mounted file system may not answer (a hard NFS mount whose server went away, a FUSE daemon that hangs):
// no call that could wait for one runs on the collecting thread or under the model's mutex. The pass reads
// the mount table and applies the filter rules under the mutex, has the FileSystemProbe look at the mounts
// without it, then fills the snapshot under the mutex again. A mount that does not answer is reported as an
// entry whose sizes carry the error "file system not answering" and is not looked at again until it answers;
// a warning says so once per mount. The timer events, the rule changes, the agent's stop and (with the probe
// program) the end of its process never wait for it.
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
    // One mount of the mount table that is to be reported (bind mounts, automounter triggers and mounts the
    // rules exclude are left out before any look at them).
    struct Mount {
        std::string device;
        std::string directory;
        std::string type;
    };
    // The mount table: false when it cannot be opened.
    bool readMountTable(std::vector<Mount>& mounts);
    // The looks at the mounts (through the probe, without the mutex).
    void lookAtMounts(const std::vector<Mount>& mounts, std::vector<FileSystemProbe::Look>& looks);
    // Step 12 from the mount table and the looks: one entry per file system (device column and device
    // number together), not answering mounts as entries with errors.
    void collectFileSystems(bool tableOpened, const std::vector<Mount>& mounts,
                            const std::vector<FileSystemProbe::Look>& looks);
    // The warning for each mount that newly does not answer.
    void reportSilentMounts(const std::vector<std::string>& silent);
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
    // The /proc/diskstats line of a mount's device, from the device text and the look at its path (without a
    // look: by the device text alone).
    bool findDiskStats(const String& device, const FileSystemProbe::Look* look, DiskStatsIndex::Line& line);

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
    // File systems of the pass: device (first column of the mount table) and device number to its place in
    // m_disks.
    HashMap<String, int32_t> m_diskSlotByDevice;
    ArrayList<String> m_diskDevices;
    ArrayList<String> m_diskMountDirectories;
    // The mounts reported as not answering (warned once each, until they answer again).
    std::vector<std::string> m_silentMounts;
    FileSystemProbe m_probe;
};

}  // namespace util
