/*
 * Decodes host and process metric records into structs and renders those structs as one-line
 * texts. Decoding is strictly sequential: the fields carry no tags, so reading one too many or too
 * few shifts everything after it, and a final check rejects leftover bytes. A value of -1 stands
 * for a missing value, group or list and is followed by an error text in its place. The describe
 * functions work on the decoded structs alone and need no reader or text table.
 */
#include "support/MetricRecords.h"

#include <cstdio>
#include <sstream>

namespace testsupport {

namespace {

MetricSlot readSlot(EventFieldReader& reader, const CachedTextReader& texts) {
    MetricSlot slot;
    slot.value = reader.int64();
    // The text is on the wire only after a -1, so it must be read in that case and in no other.
    if (slot.value == -1) {
        slot.error = texts(reader);
    }
    return slot;
}

std::vector<int64_t> readLongs(EventFieldReader& reader, int n) {
    std::vector<int64_t> values;
    for (int i = 0; i < n; ++i) {
        values.push_back(reader.int64());
    }
    return values;
}

// int64 values of a group: -1 and the text, or n values.
void readLongGroup(EventFieldReader& reader, const CachedTextReader& texts, int n, std::vector<int64_t>& values,
                   std::string& error) {
    const int64_t first = reader.int64();
    // A single -1 stands for the whole group, so values stays empty and the error is set. With n =
    // 3, the input 8, 5, 3 gives three values, while -1 is followed directly by the text. Only the
    // first number is tested; a later -1 is kept as data.
    if (first == -1) {
        error = texts(reader);
        return;
    }
    values.push_back(first);
    for (int i = 1; i < n; ++i) {
        values.push_back(reader.int64());
    }
}

// A list count, or -1 and the group's text.
int16_t readCount(EventFieldReader& reader, const CachedTextReader& texts, std::string& error) {
    const int16_t count = reader.int16();
    // The -1 is returned as it is, and the callers' loops then run zero times. Any other negative
    // count, such as -2, throws.
    if (count == -1) {
        error = texts(reader);
    } else if (count < 0) {
        throw WireError("negative list count " + std::to_string(count));
    }
    return count;
}

void expectType(const EventRecord& record, uint8_t type) {
    if (record.type != type) {
        throw WireError("record of type " + std::to_string(record.type) + ", expected " + std::to_string(type));
    }
}

void expectEnd(const EventFieldReader& reader) {
    if (!reader.atEnd()) {
        throw WireError(std::to_string(reader.remaining()) + " bytes after the record's fields");
    }
}

// Integer division drops the fraction, so 1572864 bytes (one and a half MiB) print as 1 MiB.
std::string megabytes(int64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

HostMetricRecord decodeHostMetricRecord(const EventRecord& record, CachedTextTable& texts) {
    // The table is captured by reference, so the texts of this record are resolved against the
    // caller's own table.
    return decodeHostMetricRecord(record, [&texts](EventFieldReader& reader) { return reader.cachedText(texts); });
}

HostMetricRecord decodeHostMetricRecord(const EventRecord& record, const CachedTextReader& texts) {
    expectType(record, kHostMetricEventType);
    EventFieldReader reader(record);
    HostMetricRecord host;
    host.timestamp = reader.int64();
    host.cpuLoad = reader.float32();
    // Comparing floats for equality works here because -1 has an exact float representation.
    if (host.cpuLoad == -1.0f) {
        host.cpuLoadError = texts(reader);
    }
    const float firstUsage = reader.float32();
    // The four usage values share one marker: either the first is -1 and a text follows, or three
    // more floats do. cpuUsage therefore ends up with zero or four entries.
    if (firstUsage == -1.0f) {
        host.cpuUsageError = texts(reader);
    } else {
        host.cpuUsage.push_back(firstUsage);
        for (int i = 1; i < 4; ++i) {
            host.cpuUsage.push_back(reader.float32());
        }
    }
    readLongGroup(reader, texts, 3, host.memory, host.memoryError);
    readLongGroup(reader, texts, 3, host.swap, host.swapError);
    std::vector<int64_t> faults;
    // Page faults are a group of one, read through a temporary list; an empty list means the error
    // text was set, and the field becomes -1.
    readLongGroup(reader, texts, 1, faults, host.pageFaultsError);
    host.pageFaults = faults.empty() ? -1 : faults[0];

    host.interfaceCount = readCount(reader, texts, host.interfacesError);
    for (int i = 0; i < host.interfaceCount; ++i) {
        HostMetricRecord::Interface nic;
        nic.name = texts(reader);
        nic.speed = readSlot(reader, texts);
        nic.rx = readSlot(reader, texts);
        nic.tx = readSlot(reader, texts);
        host.interfaces.push_back(nic);
    }
    host.fileSystemCount = readCount(reader, texts, host.fileSystemsError);
    for (int i = 0; i < host.fileSystemCount; ++i) {
        HostMetricRecord::FileSystem fs;
        fs.mountPoint = texts(reader);
        fs.fsType = texts(reader);
        fs.total = readSlot(reader, texts);
        fs.avail = readSlot(reader, texts);
        fs.used = readSlot(reader, texts);
        // The first I/O number doubles as the marker. When it is not -1, four more follow and it
        // is put back in front, so fs.io holds five values with the index first, or none when
        // ioError was read.
        const int64_t index = reader.int64();
        if (index == -1) {
            fs.ioError = texts(reader);
        } else {
            fs.io = readLongs(reader, 4);
            fs.io.insert(fs.io.begin(), index);
        }
        host.fileSystems.push_back(fs);
    }
    host.physicalDiskCount = readCount(reader, texts, host.physicalDisksError);
    for (int i = 0; i < host.physicalDiskCount; ++i) {
        // Disk entries have no error form of their own: five numbers are read for each, and a -1
        // among them is kept as a plain value.
        host.physicalDisks.push_back(readLongs(reader, 5));
    }
    expectEnd(reader);
    return host;
}

ProcessMetricRecord decodeProcessMetricRecord(const EventRecord& record, CachedTextTable& texts) {
    expectType(record, kProcessMetricEventType);
    EventFieldReader reader(record);
    ProcessMetricRecord result;
    result.timestamp = reader.int64();
    result.pattern = reader.cachedText(texts);
    result.count = reader.int32();
    if (result.count == -1) {
        result.error = reader.cachedText(texts);
    } else if (result.count < 0 || static_cast<size_t>(result.count) > reader.remaining()) {
        throw WireError("process count " + std::to_string(result.count) + " past the record");
    }
    // With a count of -1 the loop is skipped, and the record must end right after the error text.
    for (int32_t i = 0; i < result.count; ++i) {
        ProcessMetricRecord::Process entry;
        entry.pid = reader.int32();
        const int16_t patterns = reader.int16();
        // Unlike the outer count, this one has no -1 form with a text, so any negative number is
        // an error.
        if (patterns < 0) {
            throw WireError("negative pattern count");
        }
        for (int16_t p = 0; p < patterns; ++p) {
            entry.patterns.push_back(reader.cachedText(texts));
        }
        entry.name = reader.cachedText(texts);
        entry.commandLine = reader.cachedText(texts);
        entry.state = reader.int8();
        result.processes.push_back(entry);
    }
    expectEnd(reader);
    return result;
}

std::string describeHostMetricRecord(const HostMetricRecord& record) {
    std::ostringstream line;
    line << "time=" << record.timestamp;
    // Whether the load is shown as a number depends on the error text, whereas the groups below go
    // by the size of their lists.
    if (record.cpuLoadError.empty()) {
        char load[32];
        std::snprintf(load, sizeof load, "%.2f", static_cast<double>(record.cpuLoad));
        line << " load=" << load;
    } else {
        line << " load=(" << record.cpuLoadError << ")";
    }
    // The size test also guards the four index accesses, since a failed group leaves the list
    // empty.
    if (record.cpuUsage.size() == 4) {
        char usage[96];
        std::snprintf(usage, sizeof usage, " cpu system=%.1f%% user=%.1f%% idle=%.1f%% wait=%.1f%%",
                      static_cast<double>(record.cpuUsage[0]), static_cast<double>(record.cpuUsage[1]),
                      static_cast<double>(record.cpuUsage[2]), static_cast<double>(record.cpuUsage[3]));
        line << usage;
    } else {
        line << " cpu=(" << record.cpuUsageError << ")";
    }
    if (record.memory.size() == 3) {
        line << " memory total=" << megabytes(record.memory[0]) << " available=" << megabytes(record.memory[1])
             << " used=" << megabytes(record.memory[2]);
    } else {
        line << " memory=(" << record.memoryError << ")";
    }
    // A missing swap group is left out of the line without its error text, and the middle value is
    // not printed.
    if (record.swap.size() == 3) {
        line << " swap total=" << megabytes(record.swap[0]) << " used=" << megabytes(record.swap[2]);
    }
    // A failed page fault reading shows as -1 here, just as a failed disk list shows as disks=-1
    // at the end.
    line << " page-faults=" << record.pageFaults;
    line << " interfaces=[";
    // A failed interface list prints as empty brackets, the same as a host that reports no
    // interfaces.
    for (size_t i = 0; i < record.interfaces.size(); ++i) {
        line << (i > 0 ? "," : "") << record.interfaces[i].name;
    }
    line << "] file-systems=[";
    for (size_t i = 0; i < record.fileSystems.size(); ++i) {
        line << (i > 0 ? "," : "") << record.fileSystems[i].mountPoint << ":" << record.fileSystems[i].fsType;
    }
    line << "] disks=" << record.physicalDiskCount;
    return line.str();
}

std::string describeProcessMetricRecord(const ProcessMetricRecord& record) {
    std::ostringstream line;
    line << "time=" << record.timestamp << " pattern='" << record.pattern << "'";
    // A failed query has no process list, so the line ends after the error. A pattern without
    // matches goes on and prints processes=0 with empty brackets.
    if (record.count == -1) {
        line << " (" << record.error << ")";
        return line.str();
    }
    line << " processes=" << record.count << " [";
    for (size_t i = 0; i < record.processes.size(); ++i) {
        line << (i > 0 ? ", " : "") << record.processes[i].pid << " " << record.processes[i].name;
    }
    line << "]";
    return line.str();
}

}  // namespace testsupport
