/*
 * Turns the raw bytes of the dump channels into records with text lines, then checks and
 * summarises heap dumps from those lines. Each decode function hands decodeRecords a reader for
 * its format; decodeRecords runs it over a Cursor and turns its exceptions into the stream's
 * truncated flag or error text. What a reader must remember between records, such as the frames
 * still due, lives in locals of the decode function. checkHeapDumpSequence and summarizeHeapDump
 * parse the lines back with sscanf, so a change to a field name or field order in readHeapRecord
 * must be made in their formats too.
 */
#include "support/DumpStreams.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/FakeCollector.h"
#include "support/WireCodec.h"

namespace testsupport {

namespace {

// The bytes end inside a record.
struct Truncated {};

// Frames of a dump stream; a frame that does not fit in what is left raises Truncated (not a WireError), so
// that a stream cut off is told apart from a malformed one.
class Cursor {
public:
    // The reader tells only what remains, so the full size is kept to work out the position: 100
    // bytes with 60 remaining is position 40.
    explicit Cursor(const std::string& bytes) : m_size(bytes.size()), m_reader(bytes) {}

    bool atEnd() const { return m_reader.atEnd(); }
    size_t position() const { return m_size - m_reader.remaining(); }

    // Each read first asks need for its exact width, so short input raises Truncated before the
    // reader is asked for bytes it does not have.
    uint8_t int8() { return need(1).int8(); }
    int16_t int16() { return need(2).int16(); }
    int32_t int32() { return need(4).int32(); }
    int64_t int64() { return need(8).int64(); }
    std::string raw(size_t n) { return need(n).raw(n); }

    // A text frame, which must carry CCSID 1209; "<null>" for the null frame.
    std::string utf8() {
        // CCSID and length are both read before either is judged, so a frame cut off within these
        // 6 bytes counts as truncated, even if its CCSID is wrong.
        const int16_t ccsid = int16();
        const int32_t length = int32();
        if (ccsid != kCcsidUtf8) {
            throw WireError("text with CCSID " + std::to_string(ccsid));
        }
        if (length == -1) {
            return "<null>";
        }
        // Must come before the cast to size_t, which would turn a negative length into a huge one.
        // Length 0 passes and gives an empty text, distinct from "<null>".
        if (length < 0) {
            throw WireError("negative text length " + std::to_string(length));
        }
        return raw(static_cast<size_t>(length));
    }

    // A count that sizes what follows: negative ones are malformed.
    int32_t count(const char* what) {
        const int32_t n = int32();
        if (n < 0) {
            throw WireError(std::string("negative ") + what + " " + std::to_string(n));
        }
        return n;
    }

private:
    WireReader& need(size_t n) {
        if (m_reader.remaining() < n) {
            throw Truncated();
        }
        return m_reader;
    }

    const size_t m_size;
    WireReader m_reader;
};

std::string field(const char* name, int64_t value) {
    return std::string(" ") + name + "=" + std::to_string(value);
}

std::string field(const char* name, const std::string& value) {
    return std::string(" ") + name + "=" + value;
}

// An id field in the channel's width; absent (nothing read, nothing shown) for width 0.
std::string idField(Cursor& in, const char* name, int idBytes) {
    switch (idBytes) {
        case 4:
            return field(name, in.int32());
        case 8:
            return field(name, in.int64());
        default:
            // With width 0 the line simply lacks the field, so an object record reads "object
            // size=24".
            return std::string();
    }
}

// Reads an int32 count and then that many int32 keys: 2, 7, 9 becomes "[7,9]", and a count of 0
// becomes "[]".
std::string keyList(Cursor& in, const char* what) {
    const int32_t n = in.count(what);
    std::string out = "[";
    for (int32_t i = 0; i < n; ++i) {
        out += (i > 0 ? "," : "") + std::to_string(in.int32());
    }
    return out + "]";
}

// Reads one record (its code and fields) into the record.
using RecordReader = std::function<void(Cursor&, DumpRecord&)>;

// Records until the bytes end, a record is cut off or malformed; finished() tells whether the stream may end
// where the bytes did.
DumpStream decodeRecords(
    const std::string& bytes, const RecordReader& read,
    const std::function<bool()>& finished = [] { return true; }) {
    DumpStream stream;
    Cursor in(bytes);
    while (!in.atEnd()) {
        DumpRecord record;
        const size_t start = in.position();
        try {
            // The record joins the stream only after the reader has returned, so whatever a failed
            // read had filled in is dropped and consumed stays at the end of the last whole
            // record.
            read(in, record);
        } catch (const Truncated&) {
            stream.truncated = true;
            return stream;
        } catch (const WireError& e) {
            // The offset is where the malformed record starts, not the field inside it that
            // failed.
            stream.error = std::string(e.what()) + " at byte " + std::to_string(stream.consumed);
            return stream;
        }
        record.bytes = in.position() - start;
        stream.records.push_back(std::move(record));
        stream.consumed = in.position();
    }
    // Reached only when the bytes end between two records. That can still be too early, for
    // instance after 2 of 3 announced stack frames.
    stream.truncated = !finished();
    return stream;
}

void readHeapRecord(Cursor& in, DumpRecord& r, int idBytes) {
    // The code byte is unsigned, so codes run from 0 to 255 and cannot collide with the negative
    // codes given to records that have none.
    r.code = in.int8();
    switch (r.code) {
        case 1:
            // Each statement holds a single read. C++ does not fix the order in which the operands
            // of a chain of + are evaluated, so two reads in one expression could take their
            // fields from the wire in the wrong order.
            r.line = "start" + field("kind", in.int8());
            r.line += field("time", in.int64());
            r.line += field("objects", in.int32());
            break;
        case 5:
            r.line = "statistics" + field("objects", in.int32());
            break;
        case 2:
            r.line = "end";
            // Five 8-byte numbers in exactly this order, which makes the record 41 bytes long with
            // its code.
            for (const char* name : {"time", "max", "total", "free", "process"}) {
                r.line += field(name, in.int64());
            }
            break;
        case 4:
            r.line = "abort" + field("code", in.int32());
            break;
        case 9:
            r.line = "class" + idField(in, "id", idBytes);
            r.line += idField(in, "loader", idBytes);
            r.line += field("interface", in.int8());
            r.line += field("signature", in.utf8());
            break;
        case 32:
            r.line = "field" + idField(in, "class", idBytes);
            r.line += field("index", in.int32());
            r.line += field("name", in.utf8());
            r.line += field("signature", in.utf8());
            r.line += field("generic", in.utf8());
            r.line += field("modifiers", in.int32());
            break;
        // Both codes share one layout. The names keep them apart later: the format "object class="
        // does not match a line that starts with "objectArray".
        case 10:
        case 12:
            r.line = r.code == 10 ? "object" : "objectArray";
            r.line += idField(in, "class", idBytes);
            r.line += idField(in, "id", idBytes);
            r.line += field("size", in.int32());
            break;
        case 11:
            r.line = "reference" + field("kind", in.int8());
            r.line += idField(in, "referenced", idBytes);
            r.line += idField(in, "referrer", idBytes);
            r.line += field("index", in.int16());
            break;
        case 35:
            r.line = "root" + field("kind", in.int8());
            r.line += idField(in, "id", idBytes);
            break;
        case 36:
            r.line = "stackRoot" + field("kind", in.int8());
            r.line += idField(in, "id", idBytes);
            r.line += idField(in, "thread", idBytes);
            break;
        case 13:
            r.line = "primitiveArray" + idField(in, "id", idBytes);
            r.line += field("bytes", in.int32());
            r.line += field("type", in.utf8());
            break;
        case 33: {
            r.line = "string" + idField(in, "id", idBytes);
            // The length counts 16-bit code units, not bytes: a length of 3 is followed by 6
            // bytes.
            const int32_t n = in.count("string length");
            r.line += field("length", n);
            for (int32_t i = 0; i < n; ++i) {
                // The casts keep the bit pattern, so a unit read as -1 is stored as 0xFFFF.
                // Surrogates are stored as they come, without a check for pairs.
                r.units.push_back(static_cast<char16_t>(static_cast<uint16_t>(in.int16())));
            }
            break;
        }
        case 34: {
            // A primitive field's value, its width given by its type: boolean and byte 1, char and short 2,
            // int and float 4, long and double 8 bytes (float and double as their raw bits).
            r.line = "fieldValue" + field("kind", in.int8());
            r.line += idField(in, "id", idBytes);
            r.line += field("index", in.int16());
            // The type stands before the value on the wire and must be read first, because it
            // decides how many bytes the value takes.
            const int type = in.int8();
            r.line += field("type", type);
            switch (type) {
                case 1:
                case 2:
                    // The byte is read unsigned, so a Java byte of -1 shows as value=255.
                    r.line += field("value", in.int8());
                    break;
                case 3:
                case 4:
                    // Here the value is signed for both types, so a char of 0xFFFF shows as
                    // value=-1.
                    r.line += field("value", in.int16());
                    break;
                case 5:
                case 7:
                    r.line += field("value", in.int32());
                    break;
                case 6:
                case 8:
                    r.line += field("value", in.int64());
                    break;
                default:
                    // Without a known width the value cannot be skipped, so decoding has to stop
                    // here.
                    throw WireError("unknown primitive field type " + std::to_string(type));
            }
            break;
        }
        case 14:
            r.line = "histogram" + field("signature", in.utf8());
            r.line += field("size", in.int64());
            r.line += field("count", in.int32());
            break;
        default:
            // Records carry no length of their own, so the start of the next record is unknown
            // after a code that is not handled.
            throw WireError("unknown heap dump record " + std::to_string(r.code));
    }
}

}  // namespace

std::vector<std::string> DumpStream::lines() const {
    std::vector<std::string> out;
    for (const DumpRecord& record : records) {
        out.push_back(record.line);
    }
    return out;
}

size_t DumpStream::count(int code) const {
    size_t n = 0;
    for (const DumpRecord& record : records) {
        n += record.code == code ? 1 : 0;
    }
    return n;
}

int heapDumpIdBytes(int agentType) {
    return agentType == 1 ? 4 : (agentType == 2 ? 8 : 0);
}

DumpStream decodeHeapDump(const std::string& bytes, int idBytes) {
    return decodeRecords(bytes, [idBytes](Cursor& in, DumpRecord& r) { readHeapRecord(in, r, idBytes); });
}

DumpStream decodeThreadDump(const std::string& bytes) {
    // Shared by both lambdas below: a stack header sets it, each frame lowers it by one, and the
    // stream may end only when it is back at 0.
    int32_t framesDue = 0;
    return decodeRecords(
        bytes,
        [&framesDue](Cursor& in, DumpRecord& r) {
            // Tested before the code is read, because a frame has no code byte; its first bytes
            // are already the CCSID of the class name.
            if (framesDue > 0) {
                r.code = -1;
                r.line = "frame" + field("class", in.utf8());
                r.line += field("method", in.utf8());
                r.line += field("signature", in.utf8());
                r.line += field("source", in.utf8());
                r.line += field("line", in.int32());
                --framesDue;
                return;
            }
            r.code = in.int8();
            switch (r.code) {
                case 1:
                    r.line = "dumpStart" + field("kind", in.int8());
                    r.line += field("time", in.int64());
                    break;
                case 3:
                    r.line = "thread" + field("key", in.int32());
                    r.line += field("name", in.utf8());
                    r.line += field("group", in.utf8());
                    r.line += field("id", in.int64());
                    r.line += field("cpu", in.int64());
                    r.line += field("state", in.int32());
                    r.line += field("priority", in.int32());
                    break;
                case 4: {
                    r.line = "stack" + field("key", in.int32());
                    const int32_t frames = in.count("frame count");
                    r.line += field("frames", frames);
                    // A count of 2 makes the next two records frames. With 0 the next byte is an
                    // ordinary record code again.
                    framesDue = frames;
                    break;
                }
                case 5: {
                    r.line = "monitor" + field("key", in.int32());
                    r.line += field("class", in.utf8());
                    const int owned = in.int8();
                    r.line += field("owned", owned);
                    // Owner and second are on the wire only when the flag is set. Reading them
                    // regardless would consume the entry count and the first waiter count.
                    if (owned != 0) {
                        r.line += field("owner", in.int32());
                        r.line += field("second", in.int32());
                    }
                    r.line += field("entries", in.int32());
                    r.line += field("waiters", keyList(in, "waiter count"));
                    r.line += field("notifyWaiters", keyList(in, "notify-waiter count"));
                    break;
                }
                case 2:
                    r.line = "dumpEnd" + field("time", in.int64());
                    break;
                default:
                    throw WireError("unknown thread dump record " + std::to_string(r.code));
            }
        },
        [&framesDue] { return framesDue == 0; });
}

// dataBytes has to be exactly what was sent, since the wire does not carry it. If it is too small,
// the next data byte is taken for a record code; if too large, the data swallows the end record or
// the stream counts as truncated.
DumpStream decodeMetricBrowse(const std::string& bytes, size_t dataBytes) {
    // The browse moves from kStart through kData to kEnd and then kNothing; kData is skipped when
    // dataBytes is 0, so no empty data record appears.
    enum class Expect { kStart, kData, kEnd, kNothing };
    Expect expect = Expect::kStart;
    return decodeRecords(bytes, [&](Cursor& in, DumpRecord& r) {
        if (expect == Expect::kData) {
            r.code = -2;
            // The data is taken in one piece: if fewer bytes arrived, Truncated is raised and the
            // partial data is not kept.
            r.data = in.raw(dataBytes);
            r.line = "data" + field("bytes", static_cast<int64_t>(dataBytes));
            expect = Expect::kEnd;
            return;
        }
        r.code = in.int8();
        if (expect == Expect::kStart) {
            if (r.code != 1) {
                throw WireError("metric browse opens with record " + std::to_string(r.code));
            }
            r.line = "startBrowse" + field("value", in.int32());
            r.line += field("items", in.int32());
            expect = dataBytes > 0 ? Expect::kData : Expect::kEnd;
            return;
        }
        if (expect == Expect::kNothing) {
            // Bytes after the end or cancel record make the stream malformed; they do not open a
            // second browse.
            throw WireError("record " + std::to_string(r.code) + " after the end of the browse");
        }
        if (r.code == 2) {
            r.line = "endBrowse";
        } else if (r.code == 3) {
            r.line = "cancelBrowse" + field("reason", in.int8());
        } else {
            throw WireError("unknown metric browse record " + std::to_string(r.code));
        }
        expect = Expect::kNothing;
    });
}

// Walks the records once with a phase that only moves forward, and parses the ids back out of the
// lines. The first violation is returned at once; whether named ids were described and whether the
// object count is right is judged after the walk.
std::string checkHeapDumpSequence(const DumpStream& stream) {
    // An empty stream passes, while a stream that opens with another record is reported.
    if (stream.records.empty() || stream.records[0].code != 1) {
        return stream.records.empty() ? "" : "the first record is no start record";
    }
    int kind = 0;
    long long a = 0, b = 0, c = 0;
    // Start kinds other than 34 are not held to this order and return "".
    if (std::sscanf(stream.records[0].line.c_str(), "start kind=%d", &kind) != 1 || kind != 34) {
        return "";
    }
    enum Phase { kStatistics, kClasses, kObjects, kGraph, kEnded };
    Phase phase = kStatistics;
    long long announced = -1;
    long long objects = 0;
    long long currentClass = 0;
    long long currentObject = 0;
    // Class and object ids share one set, so a root or reference may name either.
    std::set<long long> described;
    // Ids the roots and references name, checked once every class and object was described.
    std::vector<std::pair<size_t, long long>> named;
    for (size_t i = 1; i < stream.records.size(); ++i) {
        const DumpRecord& record = stream.records[i];
        const char* line = record.line.c_str();
        auto broken = [&](const std::string& what) {
            return "record " + std::to_string(i) + " (" + record.line + "): " + what;
        };
        // Stands before the abort check, so an abort record after the end record is reported as
        // well.
        if (phase == kEnded) {
            return broken("after the end record");
        }
        // Returning from here skips the id check and the object count, which a dump given up
        // halfway could not be expected to meet.
        if (record.code == 4) {
            // An abort ends the stream wherever it stands.
            return i + 1 == stream.records.size() ? "" : "records after the abort record";
        }
        switch (record.code) {
            case 5:
                if (phase != kStatistics || std::sscanf(line, "statistics objects=%lld", &announced) != 1) {
                    return broken("a statistics record out of place");
                }
                phase = kClasses;
                break;
            case 9:
                // Classes are accepted only until the first object, root or reference, after which
                // the phase has moved on.
                if (phase != kClasses || std::sscanf(line, "class id=%lld", &currentClass) != 1) {
                    return broken("a class record out of place");
                }
                described.insert(currentClass);
                break;
            case 32:
                if (phase != kClasses || std::sscanf(line, "field class=%lld", &a) != 1 ||
                    a != currentClass) {
                    return broken("a field record that does not follow its class");
                }
                break;
            case 10:
                // The first object record closes the class phase. With an id width of 0 the line
                // has no ids, sscanf matches too little and the record is reported.
                if ((phase != kClasses && phase != kObjects) ||
                    std::sscanf(line, "object class=%lld id=%lld", &a, &currentObject) != 2) {
                    return broken("an object record out of place");
                }
                phase = kObjects;
                ++objects;
                described.insert(currentObject);
                // The class id is only noted with its record index here; the index lets the final
                // check quote the record that named it.
                named.emplace_back(i, a);
                break;
            case 33:
                if (phase != kObjects || std::sscanf(line, "string id=%lld", &a) != 1 || a != currentObject) {
                    return broken("a string value that does not follow its object");
                }
                break;
            case 34:
                if (std::sscanf(line, "fieldValue kind=%d id=%lld", &kind, &a) != 2) {
                    return broken("an unreadable field value");
                }
                // Kind 8 is held to the latest class record and any other kind to the latest
                // object record. After object id=6, a value with kind=2 must carry id=6.
                if (kind == 8 ? (phase != kClasses || a != currentClass)
                              : (phase != kObjects || a != currentObject)) {
                    return broken("a field value that does not follow its holder");
                }
                break;
            case 35:
            case 36:
            case 11:
                if (phase == kStatistics) {
                    return broken("a root or reference before the statistics record");
                }
                // May follow the class phase directly, so a dump without objects is accepted. From
                // here on, class and object records are out of place, while roots, stack roots and
                // references may mix freely.
                phase = kGraph;
                if (record.code == 11 && std::sscanf(line, "reference kind=%d referenced=%lld referrer=%lld",
                                                     &kind, &a, &b) == 3) {
                    named.emplace_back(i, a);
                    named.emplace_back(i, b);
                } else if (record.code == 35 && std::sscanf(line, "root kind=%d id=%lld", &kind, &a) == 2) {
                    named.emplace_back(i, a);
                } else if (record.code == 36 &&
                           std::sscanf(line, "stackRoot kind=%d id=%lld thread=%lld", &kind, &a, &c) == 3) {
                    named.emplace_back(i, a);
                    // Thread id 0 is taken as no thread and is not looked up.
                    if (c != 0) {
                        named.emplace_back(i, c);
                    }
                }
                break;
            case 2:
                if (phase == kStatistics) {
                    return broken("an end record without a statistics record");
                }
                phase = kEnded;
                break;
            // Codes that decode without error can still end here: a second start record (1),
            // arrays (12 and 13) and histogram lines (14).
            default:
                return broken("a record a full JVMTI dump does not have");
        }
    }
    for (const auto& name : named) {
        if (described.count(name.second) == 0) {
            return "record " + std::to_string(name.first) + " (" + stream.records[name.first].line +
                   "): it names " + std::to_string(name.second) +
                   ", which no class or object record describes";
        }
    }
    // Compared only after an end record: a stream cut off after 3 of 5 announced objects is not
    // faulted for its count.
    if (phase == kEnded && announced != objects) {
        return "the statistics record announced " + std::to_string(announced) + " objects, " +
               std::to_string(objects) + " object records followed";
    }
    return "";
}

// Goes over the lines once, collecting class names, sizes per class id and histogram entries, then
// joins them into one census by name and ranks it by bytes.
std::vector<std::string> summarizeHeapDump(const DumpStream& stream, size_t top) {
    struct Census {
        long long objects = 0;
        long long bytes = 0;
    };
    std::map<long long, std::string> classNames;
    std::map<std::string, Census> census;
    // Objects are first added up by class id and get their names after the loop, so the result
    // does not depend on where the class records stand.
    std::map<long long, Census> byClassId;
    std::string start = "no start record";
    std::string outcome = "no end record";
    for (const DumpRecord& record : stream.records) {
        const char* line = record.line.c_str();
        long long a = 0, b = 0, c = 0;
        int kind = 0;
        // The formats read at most 2047 characters, which leaves one byte for the terminating zero
        // that sscanf writes.
        char text[2048];
        // A line belongs to a branch only if every conversion in its format succeeded. Failed
        // attempts may leave values in a, b or kind, but a branch uses only what its own full
        // match has written.
        if (std::sscanf(line, "start kind=%d time=%lld objects=%lld", &kind, &a, &b) == 3) {
            start = "kind " + std::to_string(kind);
        } else if (std::sscanf(line, "class id=%lld loader=%lld interface=%lld signature=%2047s", &a, &b, &c,
                               text) == 4) {
            classNames[a] = text;
        } else if (std::sscanf(line, "object class=%lld id=%lld size=%lld", &a, &b, &c) == 3) {
            ++byClassId[a].objects;
            byClassId[a].bytes += c;
        } else if (std::sscanf(line, "histogram signature=%2047s size=%lld count=%lld", text, &a, &b) == 3) {
            // The size is already the total for the class: "size=48 count=2" adds 2 objects and 48
            // bytes, not 96.
            census[text].objects += b;
            census[text].bytes += a;
        } else if (record.code == 2) {
            // The check covers the whole stream, not just the records up to this one, so records
            // after the end also turn up in the outcome.
            const std::string broken = checkHeapDumpSequence(stream);
            outcome = broken.empty() ? "ended" : "out of sequence (" + broken + ")";
        } else if (record.code == 4) {
            outcome = record.line;
        }
    }
    // Different class ids with the same signature, as when two loaders define one class, merge
    // into one entry. An id without a class record appears as "class #5".
    for (const auto& entry : byClassId) {
        const auto name = classNames.find(entry.first);
        const std::string key =
            name != classNames.end() ? name->second : "class #" + std::to_string(entry.first);
        census[key].objects += entry.second.objects;
        census[key].bytes += entry.second.bytes;
    }
    std::vector<std::string> lines;
    // Each count goes by record code: objects means code 10 without arrays, and roots adds codes
    // 35 and 36. The truncated and error notes appear only when set.
    lines.push_back(start + ", " + outcome + ": " + std::to_string(stream.records.size()) + " records, " +
                    std::to_string(stream.count(9)) + " classes, " + std::to_string(stream.count(10)) +
                    " objects, " + std::to_string(stream.count(11)) + " references, " +
                    std::to_string(stream.count(35) + stream.count(36)) + " roots, " +
                    std::to_string(stream.count(14)) + " class lines" +
                    (stream.truncated ? ", cut off" : "") +
                    (stream.error.empty() ? "" : ", " + stream.error));
    std::vector<std::pair<std::string, Census>> ranked(census.begin(), census.end());
    // Larger byte totals come first and equal totals go by name. The names are unique map keys, so
    // the order is the same on every run although std::sort is not stable.
    std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        return x.second.bytes != y.second.bytes ? x.second.bytes > y.second.bytes : x.first < y.first;
    });
    // A top beyond the number of classes lists them all, and 0 leaves just the headline.
    for (size_t i = 0; i < ranked.size() && i < top; ++i) {
        lines.push_back("top class " + ranked[i].first + ": " + std::to_string(ranked[i].second.objects) +
                        " objects, " + std::to_string(ranked[i].second.bytes) + " bytes");
    }
    return lines;
}

// The id width follows the handshake of the same channel: agent type 2 reads 8-byte ids, and types
// other than 1 and 2 decode the records without ids.
DumpStream readHeapDump(const CollectorChannel& channel) {
    return decodeHeapDump(channel.receivedAfterHandshake(), heapDumpIdBytes(channel.handshake().agentType));
}

DumpStream readThreadDump(const CollectorChannel& channel) {
    return decodeThreadDump(channel.receivedAfterHandshake());
}

DumpStream readMetricBrowse(const CollectorChannel& channel, size_t dataBytes) {
    return decodeMetricBrowse(channel.receivedAfterHandshake(), dataBytes);
}

}  // namespace testsupport
