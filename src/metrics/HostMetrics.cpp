/*
 * Keeps one snapshot of host figures and hands it out group by group, and applies the filter rules
 * that decide which file systems and interfaces are looked at. Construction puts an error on every
 * group, so a read fails until a collector has filled the group and cleared its slot. A read
 * checks that slot first, then copies the figures to the caller, with some groups replacing or
 * rejecting values on the way. Reads and filter questions take no lock here and rely on running
 * within the collecting thread's pass. Only the rule update, coming from another thread, acquires
 * the model's mutex itself, and it gives up after a bounded wait.
 */
#include "metrics/HostMetrics.h"

#include <stdarg.h>

#include <cmath>
#include <cstring>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventBuffer.h"
#include "metrics/HostMetricsImpl.h"
#include "metrics/MetricServices.h"
#include "metrics/Utf8Text.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/SimpleStringCacheWriter.h"
#include "util/TimeProvider.h"

namespace util {

namespace {

// Stands for "no value": a usage share or load of exactly -1 is passed on without being an error,
// while other negative values are rejected. The exact float comparison works because -1 has an
// exact representation.
constexpr float kCpuMarker = -1.0f;
// In percentage points and inclusive at both ends: totals from 99.25 to 100.75 pass.
constexpr float kCpuTolerance = 0.75f;

}  // namespace

// ---- records

HostMetrics::NetworkInterface::NetworkInterface() : ErrorProvider(3), m_speed(-1), m_rx(-1), m_tx(-1) {
    m_name[0] = '\0';
}

void HostMetrics::NetworkInterface::setName(const char* name) {
    copyUtf8Bounded(m_name, sizeof m_name, name);
}

// Disk inherits these four error slots and uses them differently: three for its sizes and the last
// for all I/O counters together.
HostMetrics::PhysicalDisk::PhysicalDisk()
    : ErrorProvider(kSlotCount), m_index(-1), m_reads(-1), m_writes(-1), m_readBytes(-1), m_writeBytes(-1) {}

HostMetrics::Disk::Disk() : m_total(-1), m_avail(-1), m_used(-1) {
    m_mountPoint[0] = '\0';
    m_fsType[0] = '\0';
}

void HostMetrics::Disk::setMountPoint(const char* mountPoint) {
    copyUtf8Bounded(m_mountPoint, sizeof m_mountPoint, mountPoint);
}

void HostMetrics::Disk::setFsType(const char* fsType) {
    copyUtf8Bounded(m_fsType, sizeof m_fsType, fsType);
}

String HostMetrics::Disk::toString() const {
    String text;
    text.format("{ %s, %s, %lld, %lld, %lld }", m_mountPoint, m_fsType, static_cast<long long>(m_total),
                static_cast<long long>(m_avail), static_cast<long long>(m_used));
    return text;
}

// ---- model

HostMetrics* HostMetrics::create(const Services& services) {
    // The caller owns the returned object.
    return new HostMetricsImpl(services);
}

HostMetrics* HostMetrics::create(agent::BaseAgent* agent) {
    return create(servicesOfAgent<Services>(agent));
}

// Members are built in the order the class declares them: the pool must come first because the
// rules, the mutex and the text cache are created from it, and it is destroyed after them for the
// same reason.
HostMetrics::HostMetrics(const Services& services)
    : ErrorProvider(kGroupCount),
      m_pool(services.pool, "HostMetrics"),
      m_filterRules(m_pool.get()),
      m_services(services),
      m_mutex(m_pool.get()),
      m_eventTextCache(new MetricTextCache(m_pool.get())),
      m_timestamp(0),
      m_coreCount(0),
      m_cpuUsage{-1.0f, -1.0f, -1.0f, -1.0f},
      m_cpuLoad(-1.0f),
      m_memTotal(-1),
      m_memAvail(-1),
      m_memUsed(-1),
      m_swapTotal(-1),
      m_swapAvail(-1),
      m_swapUsed(-1),
      m_pageFaults(-1),
      m_networkInterfaces(0),
      m_disks(0),
      m_physicalDisks(16) {
    if (m_services.root.isEmpty()) {
        m_services.root = "/";
    }
    // Both -5 and 40000 become 32767, which keeps list lengths within the int16 count they are
    // sent with. Zero is kept as a limit of zero.
    if (m_services.maxListEntries < 0 || m_services.maxListEntries > kMaxListEntries) {
        m_services.maxListEntries = kMaxListEntries;
    }
    // A group the collector never fills keeps this text, so its read returns false instead of
    // delivering the -1 start values as figures.
    for (int32_t group = 0; group < kGroupCount; ++group) {
        setError(group, kNotImplemented);
    }
}

HostMetrics::~HostMetrics() {
    m_services.agent = nullptr;
}

const agent::Configuration* HostMetrics::getConfiguration() const {
    return configurationOf(m_services);
}

void HostMetrics::stop() {}

void HostMetrics::collect() {
    takeTimestamp();
}

void HostMetrics::takeTimestamp() {
    m_timestamp = m_services.timeProvider != nullptr ? m_services.timeProvider->getTicks() : 0;
}

bool HostMetrics::isDebugEnabled() const {
    // Asked anew on each call, because the agent's configuration can arrive after the model is
    // made. A true result also guarantees a non-null log, which debug and debugText depend on when
    // they use it unchecked.
    const agent::Configuration* configuration = getConfiguration();
    if (configuration == nullptr || m_services.log == nullptr) {
        return false;
    }
    const agent::DebugFlags* flags = configuration->getDebugFlags();
    return flags != nullptr && flags->debugHostMetricsNative.get() && m_services.log->isLoggable(Log::kDebug);
}

// The arguments are evaluated by the caller even when debugging is off, so callers with costly
// texts test isDebugEnabled first.
void HostMetrics::debug(const char* format, ...) const {
    if (!isDebugEnabled()) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_services.log->logV(Log::kDebug, format, args);
    va_end(args);
}

void HostMetrics::debugText(const char* text) const {
    if (isDebugEnabled()) {
        m_services.log->log(Log::kDebug, text);
    }
}

// ---- read operations

bool HostMetrics::getCoreCount(uint16_t& coreCount) {
    if (hasError(kGroupCores)) {
        debug("hostmetrics (cores) - error: %s", getError(kGroupCores));
        return false;
    }
    coreCount = m_coreCount;
    // The zero has already been copied to the caller, who must go by the return value. The error
    // stays in the slot, so a repeated read stops at the check above until the slot is cleared.
    if (m_coreCount == 0) {
        setError(kGroupCores, "number of cores is 0");
    }
    debug("hostmetrics (cores) - %d", static_cast<int>(m_coreCount));
    return !hasError(kGroupCores);
}

// Only the copied entries are summed, so the total check needs all four. With shares 10, 20, 65
// and 5, a count of 4 gives 100 and passes, while a count of 2 gives 30 and puts the group in
// error.
bool HostMetrics::getCpuUsage(float* usage, int32_t count) {
    if (hasError(kGroupCpu)) {
        debug("hostmetrics (cpu) - error: %s", getError(kGroupCpu));
        return false;
    }
    if (count > kCpuUsageCount) {
        count = kCpuUsageCount;
    }
    float sum = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        const float value = m_cpuUsage[i];
        usage[i] = value;
        // A missing share is handed on as -1 but left out of the sum. The others must still reach
        // about 100, so four missing shares give 0 and fail.
        if (value == kCpuMarker) {
            continue;
        }
        // The loop goes on after a bad share, so the caller's array is filled even when the result
        // is false. A NaN is not caught here: it is added and makes the total fail below.
        if (value < 0.0f) {
            setError(kGroupCpu, "Invalid negative CPU usage");
        } else {
            sum += value;
        }
    }
    debug("hostmetrics (cpu) - %%user: %.1f, %%sys: %.1f, %%wait: %.1f, %%idle: %.1f",
          static_cast<double>(m_cpuUsage[kCpuUser]), static_cast<double>(m_cpuUsage[kCpuSystem]),
          static_cast<double>(m_cpuUsage[kCpuWait]), static_cast<double>(m_cpuUsage[kCpuIdle]));
    // Written so that a NaN or infinite share fails too (both comparisons are false for NaN).
    if (!(sum <= 100.0f + kCpuTolerance && sum >= 100.0f - kCpuTolerance)) {
        setError(kGroupCpu, "Total CPU utilization exceeded tolerance");
        debug("CPU utilization measures dropped. Exceeded the tolerance limit of %.2f%% (Total: %.4f%%)",
              static_cast<double>(kCpuTolerance), static_cast<double>(sum));
    }
    if (hasError(kGroupCpu)) {
        debug("hostmetrics (cpu) - error: %s", getError(kGroupCpu));
        return false;
    }
    return true;
}

bool HostMetrics::getCpuLoad(float& load) {
    if (hasError(kGroupCpuLoad)) {
        debug("hostmetrics (cpu load) - error: %s", getError(kGroupCpuLoad));
        return false;
    }
    load = m_cpuLoad;
    // Tested before the sign because a NaN compares false with everything and would pass as a
    // valid load. A load of -1 is accepted, -0.5 is not.
    if (!std::isfinite(m_cpuLoad)) {
        setError(kGroupCpuLoad, "load is not a number");
    } else if (m_cpuLoad < 0.0f && m_cpuLoad != kCpuMarker) {
        setError(kGroupCpuLoad, "negative load");
    }
    debug("hostmetrics (cpu load) - %.2f", static_cast<double>(m_cpuLoad));
    return !hasError(kGroupCpuLoad);
}

// Shared by memory and swap; source must hold three entries whatever count is.
bool HostMetrics::readValues(int32_t group, const int64_t* source, int64_t* values, int32_t count,
                             const char* name) {
    if (hasError(group)) {
        debug("hostmetrics (%s) - error: %s", name, getError(group));
        return false;
    }
    if (count > kMemoryValueCount) {
        count = kMemoryValueCount;
    }
    // All three values are converted even for a smaller count, because the debug line prints them
    // all. -1 stays -1, while anything lower, such as -2, becomes INT64_MAX.
    int64_t copied[kMemoryValueCount];
    for (int32_t i = 0; i < kMemoryValueCount; ++i) {
        copied[i] = source[i] < -1 ? INT64_MAX : source[i];
    }
    for (int32_t i = 0; i < count; ++i) {
        values[i] = copied[i];
    }
    debug("hostmetrics (%s) - total: %lld, avail: %lld, used: %lld", name, static_cast<long long>(copied[0]),
          static_cast<long long>(copied[1]), static_cast<long long>(copied[2]));
    return true;
}

bool HostMetrics::getMemory(int64_t* values, int32_t count) {
    const int64_t source[kMemoryValueCount] = {m_memTotal, m_memAvail, m_memUsed};
    return readValues(kGroupMemory, source, values, count, "mem");
}

bool HostMetrics::getSwap(int64_t* values, int32_t count) {
    const int64_t source[kMemoryValueCount] = {m_swapTotal, m_swapAvail, m_swapUsed};
    return readValues(kGroupSwap, source, values, count, "swap");
}

bool HostMetrics::getPageFaults(int64_t& pageFaults) {
    if (hasError(kGroupPageFaults)) {
        debug("hostmetrics (pagefaults) - error: %s", getError(kGroupPageFaults));
        return false;
    }
    // Clears the sign bit and keeps the low 63 bits, so a counter that has run past INT64_MAX
    // continues from 0: INT64_MIN + 5 is reported as 5.
    pageFaults = m_pageFaults & INT64_MAX;
    debug("hostmetrics (pagefaults) - %lld", static_cast<long long>(pageFaults));
    return true;
}

bool HostMetrics::getNetworkInterfaces(ArrayList<NetworkInterface>& list) {
    if (hasError(kGroupNetwork)) {
        debug("hostmetrics (net) - error: %s", getError(kGroupNetwork));
        return false;
    }
    // The corrections below change only the caller's copy; the snapshot keeps the raw figures.
    list = m_networkInterfaces;
    for (NetworkInterface& nic : list) {
        // A negative speed becomes INT64_MAX, whereas the byte counters only lose their sign bit.
        // A figure whose slot has an error is left as it is, so its -1 is not turned into a huge
        // value.
        if (nic.m_speed < 0 && !nic.hasError(NetworkInterface::kSpeedSlot)) {
            nic.m_speed = INT64_MAX;
        }
        if (!nic.hasError(NetworkInterface::kRxSlot)) {
            nic.m_rx &= INT64_MAX;
        }
        if (!nic.hasError(NetworkInterface::kTxSlot)) {
            nic.m_tx &= INT64_MAX;
        }
        debug("hostmetrics (net '%s') - speed_bps: %lld, rx: %lld, tx: %lld", nic.m_name,
              static_cast<long long>(nic.m_speed), static_cast<long long>(nic.m_rx),
              static_cast<long long>(nic.m_tx));
    }
    return true;
}

bool HostMetrics::getDisks(ArrayList<Disk>& list) {
    if (hasError(kGroupDisks)) {
        debug("hostmetrics (disk) - error: %s", getError(kGroupDisks));
        return false;
    }
    list = m_disks;
    const bool debugging = isDebugEnabled();
    for (Disk& disk : list) {
        // The order must match the slot numbers 0 total, 1 avail and 2 used, since the index
        // selects both the size and its error.
        int64_t* sizes[3] = {&disk.m_total, &disk.m_avail, &disk.m_used};
        for (int32_t slot = 0; slot < 3; ++slot) {
            if (*sizes[slot] < 0 && !disk.hasError(slot)) {
                *sizes[slot] = INT64_MAX;
            }
        }
        // Comes after the size correction, which has to happen whether or not debugging is on.
        if (!debugging) {
            continue;
        }
        debug("hostmetrics (disk '%s') - fstype: %s, total: %lld, avail: %lld, used: %lld", disk.m_mountPoint,
              disk.m_fsType, static_cast<long long>(disk.m_total), static_cast<long long>(disk.m_avail),
              static_cast<long long>(disk.m_used));
        if (disk.hasError(Disk::kIoSlot)) {
            debug("hostmetrics (diskIO: '%s') - error: %s", disk.m_mountPoint, disk.getError(Disk::kIoSlot));
        } else {
            debug(
                "hostmetrics (diskIO: '%s') - index: %d - writeBytes_p: %lld, readBytes_p: %lld, "
                "write_p: %lld, read_p: %lld",
                disk.m_mountPoint, static_cast<int>(disk.m_index), static_cast<long long>(disk.m_writeBytes),
                static_cast<long long>(disk.m_readBytes), static_cast<long long>(disk.m_writes),
                static_cast<long long>(disk.m_reads));
        }
    }
    return true;
}

bool HostMetrics::getPhysicalDisks(ArrayList<PhysicalDisk>& list) {
    if (hasError(kGroupPhysicalDisks)) {
        debug("hostmetrics (physicalDisk) - error: %s", getError(kGroupPhysicalDisks));
        return false;
    }
    list = m_physicalDisks;
    if (isDebugEnabled()) {
        for (const PhysicalDisk& disk : list) {
            debug(
                "hostmetrics (physicalDisk) - index: %d - writeBytes_p: %lld, readBytes_p: %lld, write_p: "
                "%lld, "
                "read_p: %lld",
                static_cast<int>(disk.m_index), static_cast<long long>(disk.m_writeBytes),
                static_cast<long long>(disk.m_readBytes), static_cast<long long>(disk.m_writes),
                static_cast<long long>(disk.m_reads));
        }
    }
    return true;
}

// ---- filter rules of the model

bool HostMetrics::isDiskExcluded(const char* fsType, const char* mountPoint) {
    // A non-null log makes the rules write out their cache after each new decision, so it is
    // passed only while debugging is on.
    return m_filterRules.isDiskExcluded(fsType, mountPoint, isDebugEnabled() ? m_services.log : nullptr);
}

bool HostMetrics::isNicExcluded(const char* name) {
    return m_filterRules.isNicExcluded(name, isDebugEnabled() ? m_services.log : nullptr);
}

bool HostMetrics::applyRuleText(const String& text, bool inclusion) {
    const char* kind = inclusion ? "inclusions" : "exclusions";
    ArrayList<String> pieces;
    text.split(';', true, pieces);
    debug("in-/exclusions (%s tokens): %s", kind, pieces.toString().c_str());
    bool valid = true;
    for (const String& piece : pieces) {
        // Empty pieces, as in "a;;b", are no error; addRule expects text to parse.
        if (piece.isEmpty()) {
            continue;
        }
        if (!m_filterRules.addRule(piece, inclusion)) {
            if (Log* log = getLog()) {
                log->logFormatted(Log::kWarning, "Error parsing %s rule %s", kind, piece.c_str());
            }
            // The loop continues, so one bad rule makes the result false without keeping later
            // rules from being applied.
            valid = false;
        }
    }
    return valid;
}

bool HostMetrics::updateFilterRules(const String& inclusions, const String& exclusions) {
    // Giving up happens before anything is changed, so the old rules and cached decisions remain
    // in force.
    if (m_mutex.tryLock(m_services.ruleUpdateWaitMicros) != Mutex::kAcquired) {
        if (Log* log = getLog()) {
            log->log(
                Log::kWarning,
                "Unable to acquire mutex for updating inclusion/exclusion rules - collecting host metrics "
                "taking long or hanging?");
        }
        return false;
    }
    // Unlocks on every way out. It is declared outside the try block below, so the mutex is still
    // held while the catch handler logs.
    struct Release {
        Mutex& mutex;
        ~Release() {
            // An exception leaving a destructor would end the process.
            try {
                mutex.unlock();
            } catch (const std::exception&) {
                // nothing to do about a failed release
            }
        }
    } release{m_mutex};
    try {
        // Drops the cached decisions along with the rules; otherwise names already seen would keep
        // the answers of the old rules.
        m_filterRules.clear();
        debug("Server updated inclusions: %s", inclusions.c_str());
        debug("Server updated exclusions: %s", exclusions.c_str());
        bool valid = applyRuleText(inclusions, true);
        // The call stands before && so that the exclusions are applied even when an inclusion was
        // invalid; the other way round, short-circuiting would skip them.
        valid = applyRuleText(exclusions, false) && valid;
        if (isDebugEnabled()) {
            debug("in-/exclusions (applied filter): %s", m_filterRules.toString().c_str());
        }
        return valid;
    } catch (const std::exception& e) {
        if (Log* log = getLog()) {
            log->logFormatted(Log::kWarning, "Exception parsing inclusion/exclusion rules: %s", e.what());
        }
        return false;
    }
}

}  // namespace util
