#pragma once

// The fake Collector's readers of the one-way dump channels: heap dump (type 104), thread dump (105) and
// metric browse (108). They decode what a channel received after its handshake with the independent codec
// of WireCodec.h, never with the agent's code.
//
// Every record becomes one DumpRecord with a readable line of its fields in wire order, for example
//   "object class=5 id=6 size=24"       (heap dump, code 10)
//   "thread key=7 name=main group=system id=3 cpu=-1 state=2 priority=5"
// so that tests compare lines. A stream broken off inside a record (the channel closed mid-dump) keeps the
// records before it and says so; bytes that make no record stop the decoding with an error text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class CollectorChannel;

struct DumpRecord {
    // The code byte (-1 for a stack frame, which has none; -2 for metric browse data).
    int code = 0;
    // The record's name and fields.
    std::string line;
    // A heap dump string value's code units (the line gives only the id and count).
    std::u16string units;
    // Metric browse data bytes (the line gives only the count).
    std::string data;
    // The record's size on the wire.
    size_t bytes = 0;
};

struct DumpStream {
    std::vector<DumpRecord> records;
    // The bytes ended inside a record; the records before it are kept.
    bool truncated = false;
    // A malformed record (unknown code, text not in UTF-8, negative count); decoding stopped at it.
    std::string error;
    // Bytes the whole records took.
    size_t consumed = 0;

    // The lines of the records, in order.
    std::vector<std::string> lines() const;
    // The records with this code.
    size_t count(int code) const;
};

// Bytes one heap dump id takes for the agent type of the handshake: 4 for 1, 8 for 2, none for others.
int heapDumpIdBytes(int agentType);

// Heap dump records; idBytes 4, 8 or 0.
DumpStream decodeHeapDump(const std::string& bytes, int idBytes);
// Thread dump records; a stack header is followed by its frames, one record each.
DumpStream decodeThreadDump(const std::string& bytes);
// Metric browse records: the start record, dataBytes of data (one "data bytes=<n>" record when not 0), then
// the end or cancel record. The data are opaque to the channel; the test says how many it sent.
DumpStream decodeMetricBrowse(const std::string& bytes, size_t dataBytes);

// Checks a full JVMTI heap dump (start kind 34) against the order its records must have: the start record,
// the statistics record with the number of object records that follow; per class its class record, then its
// field records and its static primitive values (kind 8, naming that class); per object its object record,
// then its string value and its primitive field values (kind 2, naming that object); then the roots, stack
// roots and references, each naming only classes and objects the dump described; then the end record. An
// abort record may stand in for everything after it. "" when the stream keeps that order (or is no full JVMTI
// dump), else what broke it first.
std::string checkHeapDumpSequence(const DumpStream& stream);

// A heap dump in a few readable lines: its kind, outcome and record counts, then the top classes by bytes
// ("top class <signature>: <objects> objects, <bytes> bytes"), from the object records of a full dump or the
// histogram records of a class statistics dump. A full dump out of order (checkHeapDumpSequence) has the
// outcome "out of sequence (<what>)" instead of "ended".
std::vector<std::string> summarizeHeapDump(const DumpStream& stream, size_t top);

// The same for what a fake Collector channel received after its handshake (the id width from the
// handshake's agent type).
DumpStream readHeapDump(const CollectorChannel& channel);
DumpStream readThreadDump(const CollectorChannel& channel);
DumpStream readMetricBrowse(const CollectorChannel& channel, size_t dataBytes);

}  // namespace testsupport
