#pragma once

// The Collector's reading of the host metric event (48) and the process metric event (50), from the record
// layouts alone (on the field readers of EventStream.h, sharing no code with the agent's providers). Texts
// are cached texts numbered by each metric model on its own: one CachedTextTable per event channel and event
// type, read in the order the records arrived.
//
// Host (48): int64 timestamp; float CPU load (-1 then the group's text); four floats CPU usage system,
// user, idle, wait (the first -1 then the text); memory total, available, used and swap total, available,
// used as int64 triples (the first -1 then the text); int64 page faults (-1 then the text); int16 count of
// network interfaces (-1 then the text), each: name, speed, received, sent (a value -1 then its text);
// int16 count of file systems, each: mount point, type, total, available, used (values as before), int64
// disk index (-1 then the text) or index and written bytes, read bytes, writes, reads; int16 count of
// physical disks, each five int64 values.
//
// Process (50): int64 timestamp; the pattern; int32 count (-1 then the text); per process int32 pid, int16
// count of matching patterns and the patterns, name, command line, int8 state.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/EventStream.h"

namespace testsupport {

constexpr uint8_t kHostMetricEventType = 48;
constexpr uint8_t kOSMetricEventType = 49;
constexpr uint8_t kProcessMetricEventType = 50;

// A value slot: the value, or -1 and the slot's text.
struct MetricSlot {
    int64_t value = 0;
    std::string error;
};

struct HostMetricRecord {
    struct Interface {
        std::string name;
        MetricSlot speed, rx, tx;
    };
    struct FileSystem {
        std::string mountPoint, fsType;
        MetricSlot total, avail, used;
        std::string ioError;
        std::vector<int64_t> io;  // index, written bytes, read bytes, writes, reads
    };

    int64_t timestamp = 0;
    float cpuLoad = 0;
    std::string cpuLoadError;
    std::vector<float> cpuUsage;  // system, user, idle, wait
    std::string cpuUsageError;
    std::vector<int64_t> memory, swap;  // total, available, used
    std::string memoryError, swapError;
    int64_t pageFaults = -1;
    std::string pageFaultsError;
    int16_t interfaceCount = 0, fileSystemCount = 0, physicalDiskCount = 0;
    std::string interfacesError, fileSystemsError, physicalDisksError;
    std::vector<Interface> interfaces;
    std::vector<FileSystem> fileSystems;
    std::vector<std::vector<int64_t>> physicalDisks;
};

struct ProcessMetricRecord {
    struct Process {
        int32_t pid = 0;
        std::vector<std::string> patterns;
        std::string name, commandLine;
        uint8_t state = 0;
    };

    int64_t timestamp = 0;
    std::string pattern;
    int32_t count = 0;
    std::string error;
    std::vector<Process> processes;
};

// Reads one cached-text field.
using CachedTextReader = std::function<std::string(EventFieldReader&)>;

// Throw WireError when the record is of another type, runs short or leaves bytes over. Cached texts come from
// texts, or from readText for a Collector that keeps its own account of them.
HostMetricRecord decodeHostMetricRecord(const EventRecord& record, CachedTextTable& texts);
HostMetricRecord decodeHostMetricRecord(const EventRecord& record, const CachedTextReader& readText);
ProcessMetricRecord decodeProcessMetricRecord(const EventRecord& record, CachedTextTable& texts);

// One readable line of a record's main figures.
std::string describeHostMetricRecord(const HostMetricRecord& record);
std::string describeProcessMetricRecord(const ProcessMetricRecord& record);

}  // namespace testsupport
