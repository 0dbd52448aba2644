#pragma once

#include <apr_pools.h>

#include <cstdint>
#include <memory>

#include "metrics/ErrorProvider.h"
#include "metrics/MetricTextCache.h"
#include "metrics/SymmetricPair.h"
#include "util/AprPool.h"
#include "util/ArrayList.h"
#include "util/HashMap.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace agent {
class BaseAgent;
class Configuration;
}  // namespace agent

namespace util {

class Log;
class TimeProvider;

// The agent's model of the host it runs on: one snapshot of processor, memory, swap, page-fault,
// network-interface, file-system and physical-disk figures. Each metric group has an error slot (the group
// number is the slot index); an empty slot means the group carries collected values, a set slot says why it
// has none. The Linux collector (HostMetricsImpl) refills the snapshot once per timer pass under the model's
// mutex; the host metric event reads it right after through the read operations, on the same thread.
//
// The Collector restricts which file systems and interfaces are reported through the filter rules
// (updateFilterRules, from the controller thread); the collector asks isDiskExcluded and isNicExcluded before
// it looks at a mount or an interface.
class HostMetrics : public ErrorProvider {
public:
    // Metric groups (error slots).
    static constexpr int32_t kGroupCores = 0;
    static constexpr int32_t kGroupCpu = 1;
    static constexpr int32_t kGroupCpuLoad = 2;
    static constexpr int32_t kGroupMemory = 3;
    static constexpr int32_t kGroupSwap = 4;
    static constexpr int32_t kGroupPageFaults = 5;
    static constexpr int32_t kGroupNetwork = 6;
    static constexpr int32_t kGroupDisks = 7;
    static constexpr int32_t kGroupPhysicalDisks = 8;
    static constexpr int32_t kGroupUnused = 9;
    static constexpr int32_t kGroupCount = 10;

    // Positions in the CPU usage array.
    static constexpr int32_t kCpuSystem = 0;
    static constexpr int32_t kCpuUser = 1;
    static constexpr int32_t kCpuIdle = 2;
    static constexpr int32_t kCpuWait = 3;
    static constexpr int32_t kCpuUsageCount = 4;
    static constexpr int32_t kMemoryValueCount = 3;

    // Bytes of the name, mount point and file-system type fields, the terminating NUL included.
    static constexpr int32_t kNameSize = 64;
    // Lists are sent with an int16 count whose -1 marks a failed group: no list grows beyond this.
    static constexpr int32_t kMaxListEntries = 32767;
    // How long a rule update waits for a running collection pass.
    static constexpr int64_t kDefaultRuleUpdateWaitMicros = 5000000;

    static constexpr const char* kNotImplemented = "metric not implemented";

    // What the model takes from its agent. None of the pointers is owned; any may be null in tests (no log,
    // no debug flags, timestamp 0, the idle-time option at "auto").
    struct Services {
        // The owning agent, when there is one: its configuration is asked for at each use (it arrives after
        // the model is made); configuration below is then not used.
        agent::BaseAgent* agent = nullptr;
        apr_pool_t* pool = nullptr;                           // parent of the model's own pool
        Log* log = nullptr;                                   // debug, info and warning lines
        TimeProvider* timeProvider = nullptr;                 // ticks of each pass
        const agent::Configuration* configuration = nullptr;  // debug flags, "hasidletimebug"
        // Every file of /proc, /sys, /etc and /dev and every mount directory is looked up below this root;
        // texts the model reports stay as the sources give them.
        String root = String("/");
        int64_t ruleUpdateWaitMicros = kDefaultRuleUpdateWaitMicros;
        // Longest list of interfaces and of file systems (at most kMaxListEntries).
        int32_t maxListEntries = kMaxListEntries;
    };

    // One network interface: speed in bits per second, bytes received and transmitted (the kernel's
    // cumulative counters). Error slots: 0 speed, 1 rx, 2 tx.
    class NetworkInterface : public ErrorProvider {
    public:
        static constexpr int32_t kSpeedSlot = 0;
        static constexpr int32_t kRxSlot = 1;
        static constexpr int32_t kTxSlot = 2;

        NetworkInterface();
        // name as valid UTF-8, cut between characters to fit kNameSize.
        void setName(const char* name);

        char m_name[kNameSize];
        int64_t m_speed;
        int64_t m_rx;
        int64_t m_tx;
    };

    // One disk's I/O counters since boot; m_index holds the device's major number. Four error slots.
    class PhysicalDisk : public ErrorProvider {
    public:
        static constexpr int32_t kSlotCount = 4;

        PhysicalDisk();

        int32_t m_index;
        int64_t m_reads;
        int64_t m_writes;
        int64_t m_readBytes;
        int64_t m_writeBytes;
    };

    // One mounted file system with its sizes in bytes and the I/O counters of the device that holds it.
    // Error slots: 0 total, 1 avail, 2 used, 3 the four I/O counters together.
    class Disk : public PhysicalDisk {
    public:
        static constexpr int32_t kTotalSlot = 0;
        static constexpr int32_t kAvailSlot = 1;
        static constexpr int32_t kUsedSlot = 2;
        static constexpr int32_t kIoSlot = 3;

        Disk();
        // Both as valid UTF-8, cut between characters to fit kNameSize.
        void setMountPoint(const char* mountPoint);
        void setFsType(const char* fsType);
        // "{ mountPoint, fsType, total, avail, used }" for debug lines.
        String toString() const;

        char m_mountPoint[kNameSize];
        char m_fsType[kNameSize];
        int64_t m_total;
        int64_t m_avail;
        int64_t m_used;
    };

    // The Collector's inclusion and exclusion rules for file systems and interfaces, with a bounded cache of
    // decisions. Rules change only under the model's mutex; the cache has its own "HashMapMutex" (taken after
    // the model's mutex, never before).
    //
    // Rule text: rules separated by ';', each disk(os, type pattern, mount pattern) or nic(os, name pattern);
    // keyword and patterns compare ignoring case, '*' and '?' are wildcards; a rule whose os pattern does not
    // match this platform's name ("linux") is accepted and changes nothing. Inclusions win over exclusions;
    // what no rule names is reported.
    class FilterRules {
    public:
        // The cache starts over once it holds this many decisions.
        static constexpr uint32_t kMaxCachedDecisions = 4096;

        // The cache lives in its own pool below parent.
        explicit FilterRules(apr_pool_t* parent);
        virtual ~FilterRules();
        FilterRules(const FilterRules&) = delete;
        FilterRules& operator=(const FilterRules&) = delete;

        // True: leave the file system (interface) out. Decisions are cached per key; debugLog (null: no
        // debug line) receives the cache after each new decision.
        bool isDiskExcluded(const char* fsType, const char* mountPoint, Log* debugLog);
        bool isNicExcluded(const char* name, Log* debugLog);

        // Empties the four rule lists and the cache.
        void clear();
        // Parses one rule into the inclusion or exclusion lists; false when the rule is invalid.
        bool addRule(const String& rule, bool inclusion);

        // Parses one rule (trimmed, not empty) into a disk list and an interface list: false when invalid.
        static bool parseRule(const String& rule, ArrayList<SymmetricPair<String> >& disks,
                              ArrayList<String>& nics);

        uint32_t getCachedDecisionCount() const { return m_decisionCache.size(); }
        // " filterRules: { inclusions: { disk: [ ... ], nic: [ ... ] }, exclusions: { ... }, cache: { ... }
        // }"
        String toString() const;
        // "{ key: true, ... }", cut after about 16 KiB (debug lines are not longer).
        String cacheText() const;

        const ArrayList<SymmetricPair<String> >& getDiskInclusions() const { return m_diskInclusions; }
        const ArrayList<SymmetricPair<String> >& getDiskExclusions() const { return m_diskExclusions; }
        const ArrayList<String>& getNicInclusions() const { return m_nicInclusions; }
        const ArrayList<String>& getNicExclusions() const { return m_nicExclusions; }

    private:
        bool decide(const String& key, Log* debugLog,
                    bool (FilterRules::*compute)(const char*, const char*) const, const char* a,
                    const char* b);
        bool computeDisk(const char* fsType, const char* mountPoint) const;
        bool computeNic(const char* name, const char*) const;

        ArrayList<SymmetricPair<String> > m_diskInclusions;
        ArrayList<SymmetricPair<String> > m_diskExclusions;
        ArrayList<String> m_nicInclusions;
        ArrayList<String> m_nicExclusions;
        HashMap<String, bool> m_decisionCache;
    };

    // The platform model: a Linux collector over this model. Throws what the construction throws
    // (std::bad_alloc, AprException).
    static HostMetrics* create(const Services& services);
    // The same for the agent: its pool, log, time provider and (when it has one) configuration.
    static HostMetrics* create(agent::BaseAgent* agent);

    // Every group says "metric not implemented", the rule lists are empty.
    explicit HostMetrics(const Services& services);
    ~HostMetrics() override;
    HostMetrics(const HostMetrics&) = delete;
    HostMetrics& operator=(const HostMetrics&) = delete;

    // Does nothing; called when the agent stops its metrics.
    virtual void stop();
    // One collection pass. Here only the timestamp moves; the collector overrides it.
    virtual void collect();

    // Read operations, on the collecting thread right after collect. Each copies its group into the caller's
    // storage, may turn values the Collector cannot take into a group error, writes the debug lines and
    // returns true when the group has no error. A group that had an error on entry leaves the caller's
    // storage untouched and returns false.
    bool getCoreCount(uint16_t& coreCount);
    // count entries (at most 4) in the order system, user, idle, wait.
    bool getCpuUsage(float* usage, int32_t count);
    bool getCpuLoad(float& load);
    // count values (at most 3): total, avail, used.
    bool getMemory(int64_t* values, int32_t count);
    bool getSwap(int64_t* values, int32_t count);
    bool getPageFaults(int64_t& pageFaults);
    // Replace the caller's list by a copy of the model's.
    bool getNetworkInterfaces(ArrayList<NetworkInterface>& list);
    bool getDisks(ArrayList<Disk>& list);
    bool getPhysicalDisks(ArrayList<PhysicalDisk>& list);

    // The filter decisions, asked by the collector while it holds the mutex.
    bool isDiskExcluded(const char* fsType, const char* mountPoint);
    bool isNicExcluded(const char* name);
    // Replaces every rule from the Collector's two texts (controller thread). Waits for a running pass at
    // most the configured time; false when it gave up (old rules kept) or when a rule was invalid (the valid
    // ones apply).
    bool updateFilterRules(const String& inclusions, const String& exclusions);

    // Ticks of the time provider at the start of the last pass.
    int64_t getTimestamp() const { return m_timestamp; }
    const String& getRoot() const { return m_services.root; }
    int32_t getMaxListEntries() const { return m_services.maxListEntries; }
    Log* getLog() const { return m_services.log; }
    const FilterRules& getFilterRules() const { return m_filterRules; }
    // The texts of the host metric event (timer thread); emptied from the controller thread, it guards itself.
    MetricTextCache& getEventTextCache() { return *m_eventTextCache; }

protected:
    // The debug flag debugHostMetricsNative is set and the log takes debug lines.
    bool isDebugEnabled() const;
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void debugText(const char* text) const;
    const agent::Configuration* getConfiguration() const;
    Mutex& getMutex() { return m_mutex; }
    void takeTimestamp();

    AprPool m_pool;
    FilterRules m_filterRules;
    Services m_services;
    Mutex m_mutex;
    std::unique_ptr<MetricTextCache> m_eventTextCache;

    // The snapshot, written by the collector on the collecting thread.
    int64_t m_timestamp;
    uint16_t m_coreCount;
    float m_cpuUsage[kCpuUsageCount];
    float m_cpuLoad;
    int64_t m_memTotal;
    int64_t m_memAvail;
    int64_t m_memUsed;
    int64_t m_swapTotal;
    int64_t m_swapAvail;
    int64_t m_swapUsed;
    int64_t m_pageFaults;
    ArrayList<NetworkInterface> m_networkInterfaces;
    ArrayList<Disk> m_disks;
    ArrayList<PhysicalDisk> m_physicalDisks;

private:
    bool applyRuleText(const String& text, bool inclusion);
    bool readValues(int32_t group, const int64_t* source, int64_t* values, int32_t count, const char* name);
};

}  // namespace util
