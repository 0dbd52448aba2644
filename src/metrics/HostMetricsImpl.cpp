/*
 * Fills the host metrics snapshot from kernel text files and system calls. collect() runs the
 * steps in order, and the processor, load, memory and page fault steps each either store new
 * values and clear their group's error, or set that error and keep the earlier values. CPU shares
 * are differences between two passes, so the tick counters of the last usable reading are kept in
 * members and the first pass yields no shares. The line parsers cut their input in place with
 * strtok_r, so a line can be parsed only once.
 */
#include "metrics/HostMetricsImpl.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "agent/Configuration.h"
#include "metrics/KernelFile.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/ProcFsReader.h"
#include "util/RootedPath.h"
#include "util/TimeProvider.h"

namespace util {

namespace {

// Indexed by MemInfoKey, so the order must follow that enum. A key added there without a name here
// would leave a null pointer for the strcmp in applyMemInfoLine.
const char* const kMemInfoNames[HostMetricsImpl::kMemInfoKeyCount] = {
    "MemTotal", "MemFree", "Buffers", "Cached", "SwapTotal", "SwapFree", "SwapCached", "SReclaimable"};

// Column of the "cpu" line of /proc/stat (after the keyword) to its class.
enum CpuClass { kClassUser, kClassSystem, kClassIdle, kClassWait, kClassNone };
// The columns are user, nice, system, idle, iowait, irq, softirq, steal, guest and guest_nice.
// Steal counts as wait. The two guest columns belong to no class because the kernel already
// includes them in user and nice; adding them would count that time twice.
const CpuClass kCpuColumns[10] = {kClassUser,   kClassUser,   kClassSystem, kClassIdle, kClassWait,
                                  kClassSystem, kClassSystem, kClassWait,   kClassNone, kClassNone};
constexpr int kCpuColumnCount = 10;

// Kernel releases with the unusable idle time.
const char kIdleTimeBugRelease[] = "2.6.32-279";

// The next token of strtok_r, trimmed of blanks, tabs and newlines; null when there is none.
char* nextToken(char* text, const char* delimiters, char** save) {
    // Trimming can leave an empty token, so callers test for '\0' as well as null. Cut at ":",
    // "core id\t: 2" gives "core id" and then "2".
    char* token = strtok_r(text, delimiters, save);
    return token != nullptr ? ProcFsReader::trimBlanks(token) : nullptr;
}

// strtol that refuses values outside int32: false when there is no number or it does not fit.
bool parseInt32(const char* text, int32_t& value) {
    char* end = nullptr;
    // strtol sets errno only on failure, so a stale ERANGE would reject a good number. Text after
    // the digits is accepted: "12abc" gives 12.
    errno = 0;
    const long parsed = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

// What a decimal counter of a kernel file holds.
enum class Counter { kNumber, kNoNumber, kOutOfRange };

// value is written only for kNumber. The three results let callers treat a missing number
// differently from one that is too large, which strtoll would otherwise return as a clamped limit.
Counter parseCounter(const char* text, int64_t& value) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = strtoll(text, &end, 10);
    if (end == text) {
        return Counter::kNoNumber;
    }
    if (errno == ERANGE) {
        return Counter::kOutOfRange;
    }
    value = static_cast<int64_t>(parsed);
    return Counter::kNumber;
}

// The file system probe's settings: the model's log, everything else at its default.
FileSystemProbe::Options probeOptions(const HostMetrics::Services& services) {
    FileSystemProbe::Options options;
    options.log = services.log;
    return options;
}

bool parseInt64(const char* text, int64_t& value) {
    return parseCounter(text, value) == Counter::kNumber;
}

// The low 32 bits of an unsigned decimal (ids of /proc/cpuinfo).
uint32_t parseUnsigned32(const char* text) {
    // Text without a number gives 0, and "-1" gives 4294967295, because strtoull negates in
    // unsigned arithmetic.
    return static_cast<uint32_t>(strtoull(text, nullptr, 10));
}

// The growth of a counter since the previous reading; 0 when it went backwards.
uint64_t counterDelta(int64_t current, int64_t previous) {
    // A step from 100 to 120 gives 20, and one from 100 to 90 gives 0 rather than a huge unsigned
    // value.
    return current > previous ? static_cast<uint64_t>(current) - static_cast<uint64_t>(previous) : 0;
}

}  // namespace

HostMetricsImpl::MemInfo::MemInfo() {
    // The -1 of an absent key is not used in sums: collectMemory checks m_present before it
    // computes a group.
    for (int i = 0; i < kMemInfoKeyCount; ++i) {
        m_values[i] = -1;
        m_factors[i] = 1;
        m_present[i] = false;
    }
    // Older kernels have neither line: both count as 0.
    m_values[kSwapCached] = 0;
    m_present[kSwapCached] = true;
    m_values[kSReclaimable] = 0;
    m_present[kSReclaimable] = true;
}

// A zero m_prevTotalTicks doubles as the mark for "no earlier reading", which collectCpuUsage
// tests. The base class is constructed first, so m_pool is ready for the members that take it.
HostMetricsImpl::HostMetricsImpl(const Services& services)
    : HostMetrics(services),
      m_prevTotalTicks(0),
      m_prevUserTicks(0),
      m_prevSystemTicks(0),
      m_prevIdleTicks(0),
      m_prevWaitTicks(0),
      m_diskStats(m_pool.get()),
      m_diskStatsStatus(DiskStatsIndex::kIndexed),
      m_idleTimeBug(false),
      m_idleTimeBugChecked(false),
      m_logicalProcessorCount(0),
      m_diskSlotByDevice(m_pool.get(), "HostMetricsMounts"),
      m_diskDevices(0),
      m_diskMountDirectories(0),
      m_probe(probeOptions(services)) {}

HostMetricsImpl::~HostMetricsImpl() = default;

void HostMetricsImpl::collect() {
    // Every group but the file systems, the mount table and the rules' decisions under the mutex (one set of
    // rules for the whole pass); the looks at the mounts, which a file system that does not answer could hold
    // for ever, without it and off this thread; the file systems under the mutex again.
    std::vector<Mount> mounts;
    bool tableOpened;
    {
        AutoLock<Mutex> lock(getMutex());
        takeTimestamp();
        m_networkInterfaces.clear();
        m_physicalDisks.clear();
        m_diskStats.clear();

        // The topology is read until it succeeds once; that clears the error and later passes skip
        // it. It comes before collectCpuUsage, which may multiply by the logical processor count.
        if (hasError(kGroupCores)) {
            collectCpuTopology();
        }
        collectCpuUsage();
        collectLoad();
        collectMemory();
        collectPageFaults();
        collectNetworkInterfaces();
        tableOpened = readMountTable(mounts);
    }
    std::vector<FileSystemProbe::Look> looks;
    // mounts and looks are locals of this pass, so the probe can work on them while other threads
    // use the model.
    lookAtMounts(mounts, looks);

    AutoLock<Mutex> lock(getMutex());
    // Empties the index on every way out, including an exception from a later step. Declared after
    // the lock, it is destroyed before it, so the clearing still happens under the mutex.
    struct DiskStatsRelease {
        DiskStatsIndex& index;
        ~DiskStatsRelease() { index.clear(); }
    } release{m_diskStats};
    // Cleared only now, so that the previous pass's file systems stay visible while the probe is
    // looking at the mounts.
    m_disks.clear();
    readDiskStats();
    collectFileSystems(tableOpened, mounts, looks);
    collectPhysicalDisks();
}

String HostMetricsImpl::pathBelowRoot(const char* absolutePath) const {
    return rootedPath(getRoot(), absolutePath);
}

// ---- system probes

long HostMetricsImpl::getConfiguredProcessorCount() {
    return sysconf(_SC_NPROCESSORS_CONF);
}

bool HostMetricsImpl::readLoadAverage(unsigned long& oneMinute) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        return false;
    }
    oneMinute = info.loads[0];
    return true;
}

void HostMetricsImpl::getKernelRelease(char* buffer, std::size_t size) {
    PlatformInfo::getOsVersion(buffer, size);
}

int64_t HostMetricsImpl::getWallClockMicros() {
    return TimeProvider::getWallClockMicros();
}

// ---- processor topology

void HostMetricsImpl::applyCpuInfoLine(char* line, int32_t& current, bool& found, uint64_t* entries,
                                       int32_t count) {
    char* save = nullptr;
    char* key = nextToken(line, ":", &save);
    if (key == nullptr || *key == '\0') {
        return;
    }
    char* value = nextToken(nullptr, ":", &save);
    if (value == nullptr || *value == '\0') {
        return;  // a key without a value says nothing
    }
    // Taken from the previous selection, so the "processor" branch has to test the range again
    // after it changes current.
    const bool inRange = current >= 0 && current < count;
    if (std::strcmp(key, "processor") == 0) {
        if (!parseInt32(value, current)) {
            // An unreadable number deselects, so the id lines that follow do not end up in the
            // previous processor's entry.
            current = -1;
        } else if (current >= 0 && current < count) {
            // The entry starts with all bits set, and OR-ing ids into that would change nothing;
            // it must be zeroed first.
            entries[current] = 0;
        }
    } else if (std::strcmp(key, "physical id") == 0) {
        // Set even for a processor outside the range, since it only records that the file carries
        // physical ids at all.
        found = true;
        if (inRange) {
            entries[current] |= static_cast<uint64_t>(parseUnsigned32(value)) << 16;
        }
    } else if (std::strcmp(key, "core id") == 0) {
        if (inRange) {
            entries[current] |= parseUnsigned32(value);
        }
    }
}

uint16_t HostMetricsImpl::countCores(uint64_t* entries, int32_t count, uint16_t& logical) {
    if (count <= 0) {
        logical = 0;
        return 0;
    }
    // Sorting puts equal pairs side by side and moves the kNoProcessor entries, the largest value,
    // to the end, where the loop stops.
    std::sort(entries, entries + count);
    // The first entry is counted without being looked at, hence the minimum of 1. Sorted entries
    // 0, 0, 1, 1, kNoProcessor give 2 cores and 4 logical processors.
    int32_t distinct = 1;
    int32_t i = 1;
    while (i < count && entries[i] != kNoProcessor) {
        if (entries[i] != entries[i - 1]) {
            ++distinct;
        }
        ++i;
    }
    logical = static_cast<uint16_t>(std::min<int32_t>(i, kMaxProcessors));
    return static_cast<uint16_t>(std::min<int32_t>(distinct, kMaxProcessors));
}

bool HostMetricsImpl::readCpuTopology(const char* path, bool& found, uint64_t* entries, int32_t count) {
    KernelFile file(path);
    if (!file.isOpen()) {
        return false;
    }
    char line[KernelFile::kLineSize];
    int32_t current = 0;
    while (file.readLine(line, sizeof line)) {
        applyCpuInfoLine(line, current, found, entries, count);
    }
    return true;
}

void HostMetricsImpl::collectCpuTopology() {
    long configured = getConfiguredProcessorCount();
    if (configured < 1) {
        setError(kGroupCores,
                 "unable to determine number of configured processors via "
                 "sysconf(_SC_NPROCESSORS_CONF)");
        return;
    }
    // Capped before the allocation and the narrowing casts, so count fits both the 16-bit fields
    // and the int32_t.
    if (configured > kMaxProcessors) {
        configured = kMaxProcessors;
    }
    const int32_t count = static_cast<int32_t>(configured);
    std::unique_ptr<uint64_t[]> entries(new uint64_t[count]);
    std::fill(entries.get(), entries.get() + count, kNoProcessor);
    bool found = false;
    if (!readCpuTopology(pathBelowRoot("/proc/cpuinfo").c_str(), found, entries.get(), count)) {
        setError(kGroupCores, "unable to open /proc/cpuinfo for reading");
        return;
    }
    // Without any "physical id" line, cores and threads cannot be told apart, so each configured
    // processor counts as a core: 4 configured give 4 and 4.
    if (!found) {
        m_coreCount = static_cast<uint16_t>(count);
        m_logicalProcessorCount = static_cast<uint16_t>(count);
    } else {
        m_coreCount = countCores(entries.get(), count, m_logicalProcessorCount);
    }
    clearError(kGroupCores);
}

// ---- CPU usage

void HostMetricsImpl::decideIdleTimeBug() {
    const agent::Configuration* configuration = getConfiguration();
    // 1 forces the fallback on, -1 (also used without a configuration) asks the kernel release,
    // and other values turn it off.
    const int32_t option = configuration != nullptr ? configuration->getHasIdleTimeBug() : -1;
    if (option == 1) {
        m_idleTimeBug = true;
    } else if (option == -1) {
        char release[256];
        // Keeps the buffer a valid string for the comparison if getKernelRelease writes nothing.
        release[0] = '\0';
        getKernelRelease(release, sizeof release);
        // Compares the prefix only; the -1 drops the terminating zero, so a release such as
        // "2.6.32-279.el6.x86_64" matches as well.
        m_idleTimeBug = std::strncmp(release, kIdleTimeBugRelease, sizeof kIdleTimeBugRelease - 1) == 0;
    } else {
        m_idleTimeBug = false;
    }
    if (m_idleTimeBug) {
        Log* log = getLog();
        if (log != nullptr && log->isLoggable(Log::kInfo)) {
            log->log(Log::kInfo, "Kernel has idle time bug. Using fallback for cpu times!");
        }
    }
    m_idleTimeBugChecked = true;
}

void HostMetricsImpl::collectCpuUsage() {
    char line[KernelFile::kLineSize];
    if (!KernelFile::readFirstLine(pathBelowRoot("/proc/stat").c_str(), line, sizeof line)) {
        setError(kGroupCpu, "unable to open /proc/stat for reading");
        return;
    }
    char* save = nullptr;
    const char* keyword = strtok_r(line, " \t\r\n", &save);
    // The first line holds the totals over all processors. The comparison is exact, so a
    // per-processor line such as "cpu0" is refused.
    if (keyword == nullptr || std::strcmp(keyword, "cpu") != 0) {
        setError(kGroupCpu, "Format of /proc/stat to read cpu usages is invalid");
        return;
    }
    // Unsigned sums: huge values wrap instead of overflowing.
    uint64_t sums[kClassNone] = {0, 0, 0, 0};
    int columns = 0;
    const char* token = nullptr;
    // The column count is tested before the next token is fetched. That leaves an eleventh value
    // unread for the debug check below.
    while (columns < kCpuColumnCount && (token = strtok_r(nullptr, " \t\r\n", &save)) != nullptr) {
        int64_t value = 0;
        const Counter counter = parseCounter(token, value);
        if (counter == Counter::kOutOfRange) {
            setError(kGroupCpu, "value out of range in /proc/stat line 'cpu'");
            return;
        }
        // A token that is no number counts as 0 but still uses up its column, so the values after
        // it keep their classes.
        if (counter == Counter::kNoNumber) {
            value = 0;
        }
        if (value < 0) {
            setError(kGroupCpu, "Invalid (negative) value in /proc/stat line 'cpu'");
            return;
        }
        const CpuClass cpuClass = kCpuColumns[columns];
        if (cpuClass != kClassNone) {
            sums[cpuClass] += static_cast<uint64_t>(value);
        }
        ++columns;
    }
    if (isDebugEnabled()) {
        if (columns == kCpuColumnCount && strtok_r(nullptr, " \t\r\n", &save) != nullptr) {
            debugText(
                "Warning: /proc/stat may provide additional CPU time contributing values - CPU times may be "
                "inaccurate compared to system tools");
        } else if (columns < kCpuColumnCount) {
            debugText(
                "Warning: /proc/stat may provide less expected CPU time contributing values - CPU times may "
                "be inaccurate compared to system tools");
        }
    }
    // Clearing the top bit keeps the signed values non-negative even after a sum has wrapped.
    const int64_t user = static_cast<int64_t>(sums[kClassUser] & INT64_MAX);
    const int64_t system = static_cast<int64_t>(sums[kClassSystem] & INT64_MAX);
    const int64_t idle = static_cast<int64_t>(sums[kClassIdle] & INT64_MAX);
    const int64_t wait = static_cast<int64_t>(sums[kClassWait] & INT64_MAX);
    int64_t total = static_cast<int64_t>(
        (sums[kClassUser] + sums[kClassSystem] + sums[kClassIdle] + sums[kClassWait]) & INT64_MAX);

    // Decided on the first usable reading and then kept. In the constructor, the virtual
    // getKernelRelease would not reach an override.
    if (!m_idleTimeBugChecked) {
        decideIdleTimeBug();
    }
    if (m_idleTimeBug) {
        // Hundredths of a second of wall-clock time (the unit of /proc/stat), over all processors once known.
        total = getWallClockMicros() / 10000;
        // The tick counters add up all processors, so the elapsed time must too: 5 seconds on 4
        // logical processors are 500 * 4 = 2000 ticks.
        if (!hasError(kGroupCores)) {
            total *= m_logicalProcessorCount;
        }
    }

    if (m_prevTotalTicks == 0) {
        setError(kGroupCpu, "cpu usages not available on first run");
    } else {
        // A counter that went backwards (iowait does) grew by nothing.
        const uint64_t waitDelta = counterDelta(wait, m_prevWaitTicks);
        const uint64_t userDelta = counterDelta(user, m_prevUserTicks);
        const uint64_t systemDelta = counterDelta(system, m_prevSystemTicks);
        const uint64_t idleDelta = counterDelta(idle, m_prevIdleTicks);
        // Normally the sum of the four deltas, not the delta of the totals, so that the shares add
        // up to 100 even if a counter went backwards. User +30, system +10, idle +60 and iowait -5
        // give a span of 100 and shares of 30, 10, 60 and 0.
        const uint64_t span = m_idleTimeBug ? counterDelta(total, m_prevTotalTicks)
                                            : waitDelta + userDelta + systemDelta + idleDelta;
        // Two readings within the same tick leave nothing to divide by; the shares of the earlier
        // pass stay as they are.
        if (span == 0) {
            setError(kGroupCpu, "cpu usages not available: no cpu time elapsed since last run");
        } else {
            const double spanValue = static_cast<double>(span);
            const float waitShare = static_cast<float>(static_cast<double>(waitDelta) * 100.0 / spanValue);
            const float userShare = static_cast<float>(static_cast<double>(userDelta) * 100.0 / spanValue);
            const float systemShare =
                static_cast<float>(static_cast<double>(systemDelta) * 100.0 / spanValue);
            m_cpuUsage[kCpuWait] = waitShare;
            m_cpuUsage[kCpuUser] = userShare;
            m_cpuUsage[kCpuSystem] = systemShare;
            // In the fallback the idle counter is not used, so idle is what the others leave: wait
            // 5, user 20 and system 5 give 70.
            m_cpuUsage[kCpuIdle] =
                m_idleTimeBug ? 100.0f - waitShare - userShare - systemShare
                              : static_cast<float>(static_cast<double>(idleDelta) * 100.0 / spanValue);
            clearError(kGroupCpu);
        }
    }
    // Stored after a first run or an empty span too, so the next pass has a base. The early
    // returns above skip this, and the next shares then cover the longer interval since the last
    // usable reading.
    m_prevTotalTicks = total;
    m_prevUserTicks = user;
    m_prevSystemTicks = system;
    m_prevIdleTicks = idle;
    m_prevWaitTicks = wait;
}

// ---- load, memory, page faults

void HostMetricsImpl::collectLoad() {
    unsigned long oneMinute = 0;
    if (!readLoadAverage(oneMinute)) {
        setError(kGroupCpuLoad, "sysinfo returned an error");
        return;
    }
    // The load has 16 fraction bits, so 98304 / 65536 gives 1.5.
    m_cpuLoad = static_cast<float>(static_cast<double>(oneMinute) / 65536.0);
    clearError(kGroupCpuLoad);
}

void HostMetricsImpl::applyMemInfoLine(char* line, MemInfo& info) {
    char* save = nullptr;
    char* key = nextToken(line, ":", &save);
    if (key == nullptr || *key == '\0') {
        return;
    }
    int which = 0;
    // The whole key must match, so "SwapCached" is not taken for "Cached".
    while (which < kMemInfoKeyCount && std::strcmp(key, kMemInfoNames[which]) != 0) {
        ++which;
    }
    if (which == kMemInfoKeyCount) {
        return;
    }
    char* rest = nextToken(nullptr, ":", &save);
    if (rest == nullptr) {
        return;
    }
    // The part after the colon is cut again at blanks, with its own save pointer: "16384 kB" gives
    // the number 16384 and the unit "kB". A missing unit is passed on as "".
    char* restSave = nullptr;
    char* number = nextToken(rest, " ", &restSave);
    if (number == nullptr) {
        return;
    }
    char* unit = nextToken(nullptr, " ", &restSave);
    int64_t value = 0;
    if (!parseInt64(number, value) || value < 0) {
        return;  // no usable number: the line says nothing
    }
    info.m_values[which] = value;
    info.m_factors[which] = ProcFsReader::getUnitFactor(unit != nullptr ? unit : "");
    info.m_present[which] = true;
}

void HostMetricsImpl::collectMemory() {
    KernelFile file(pathBelowRoot("/proc/meminfo").c_str());
    if (!file.isOpen()) {
        // One file feeds both groups, so both fail if it cannot be opened; after that each group
        // succeeds or fails separately.
        setError(kGroupMemory, "unable to open /proc/meminfo for reading");
        setError(kGroupSwap, "unable to open /proc/meminfo for reading");
        return;
    }
    MemInfo info;
    char line[KernelFile::kLineSize];
    while (file.readLine(line, sizeof line)) {
        applyMemInfoLine(line, info);
    }
    // Values in bytes; a product that does not fit int64 fails its group.
    int64_t bytes[kMemInfoKeyCount];
    bool fits[kMemInfoKeyCount];
    for (int i = 0; i < kMemInfoKeyCount; ++i) {
        bytes[i] = -1;
        // An absent key counts as fitting, so its group fails with the "no value" message rather
        // than the range message.
        fits[i] =
            !info.m_present[i] || !__builtin_mul_overflow(info.m_values[i], info.m_factors[i], &bytes[i]);
    }
    const char* const kOutOfRange = "value out of range in /proc/meminfo";

    if (info.m_present[kMemTotal] && info.m_present[kMemFree] && info.m_present[kBuffers] &&
        info.m_present[kCached]) {
        int64_t avail = 0;
        int64_t used = bytes[kMemTotal];
        bool ok = fits[kMemTotal];
        // Each amount is added to avail and taken from used, so the two together equal MemTotal.
        // Total 1000 with free 200, buffers 50, cached 300, swap cached 0 and reclaimable 50 gives
        // avail 600 and used 400. Once ok is false, the && chain stops further arithmetic.
        for (int key : {kMemFree, kBuffers, kCached, kSwapCached, kSReclaimable}) {
            ok = ok && fits[key] && !__builtin_add_overflow(avail, bytes[key], &avail) &&
                 !__builtin_sub_overflow(used, bytes[key], &used);
        }
        // The fields are written only after every step has fitted, so total, available and used
        // come from the same reading.
        if (ok) {
            m_memTotal = bytes[kMemTotal];
            m_memAvail = avail;
            m_memUsed = used;
            clearError(kGroupMemory);
        } else {
            setError(kGroupMemory, kOutOfRange);
        }
    } else {
        setError(kGroupMemory, "no value for MemTotal, MemFree, Buffers or Cached in /proc/meminfo");
    }

    // A host without swap reports 0 for both keys; that is a valid result with 0 used, not an
    // error.
    if (info.m_present[kSwapTotal] && info.m_present[kSwapFree]) {
        int64_t used = 0;
        if (fits[kSwapTotal] && fits[kSwapFree] &&
            !__builtin_sub_overflow(bytes[kSwapTotal], bytes[kSwapFree], &used)) {
            m_swapTotal = bytes[kSwapTotal];
            m_swapAvail = bytes[kSwapFree];
            m_swapUsed = used;
            clearError(kGroupSwap);
        } else {
            setError(kGroupSwap, kOutOfRange);
        }
    } else {
        setError(kGroupSwap, "no value for SwapTotal or SwapFree in /proc/meminfo");
    }
}

void HostMetricsImpl::collectPageFaults() {
    char line[KernelFile::kLineSize];
    int64_t value = 0;
    // Stays kNoNumber if the file, the key or its number is missing, so all three cases end in the
    // same error below.
    Counter counter = Counter::kNoNumber;
    // The blank in the prefix keeps longer keys that begin the same way from matching.
    if (KernelFile::readLineWithPrefix(pathBelowRoot("/proc/vmstat").c_str(), "pgmajfault ", line,
                                       sizeof line)) {
        char* save = nullptr;
        strtok_r(line, " \t\r\n", &save);
        const char* number = strtok_r(nullptr, " \t\r\n", &save);
        if (number != nullptr) {
            counter = parseCounter(number, value);
        }
    }
    if (counter == Counter::kOutOfRange) {
        setError(kGroupPageFaults, "value out of range in /proc/vmstat key 'pgmajfault'");
        return;
    }
    if (counter != Counter::kNumber) {
        setError(kGroupPageFaults, "unable to open /proc/vmstat for reading or key 'pgmajfault' not found");
        return;
    }
    // The kernel's running count is stored as read; unlike the CPU ticks, no difference to the
    // previous pass is taken.
    m_pageFaults = value;
    clearError(kGroupPageFaults);
}

}  // namespace util
