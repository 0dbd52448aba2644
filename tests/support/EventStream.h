#pragma once

// The Collector's reading of the event channel (channel type 102), written from the record format alone and
// sharing no code with the agent's encoder: records follow each other with nothing in between, each one an
// int32 head (record length << 8 | event type, the length counting the whole record), in sub-agent mode an
// int32 sub-agent id, then the fields of its type. Field readers for every encoding the records use are
// here; readers of the fields of each event type build on EventFieldReader.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/WireCodec.h"

namespace testsupport {

// One record as read from the stream.
struct EventRecord {
    uint32_t length = 0;  // the whole record, head included
    uint8_t type = 0;
    bool hasSubAgentId = false;
    int32_t subAgentId = 0;
    std::string fields;  // the bytes after the head (and the sub-agent id)
};

// The records of a stream. A record shorter than its head (4 bytes, 8 in sub-agent mode) throws WireError.
// With consumed null, input that ends inside a record throws WireError; otherwise the records read so far are
// returned and consumed tells how many bytes they took (for a stream that is still arriving).
std::vector<EventRecord> decodeEventStream(const std::string& bytes, bool subAgentMode,
                                           size_t* consumed = nullptr);

class EventFieldReader;

// The Collector's table of cached texts: a definition (int16 -1, int16 id, UTF-8 text frame) enters the id,
// a reference (int16 id) looks it up. A reference to an id no earlier record defined throws WireError.
class CachedTextTable {
public:
    // Reads one cached-text field; defined tells whether it was a definition.
    std::string read(EventFieldReader& reader, bool* defined = nullptr);
    bool has(int16_t id) const { return m_texts.count(id) != 0; }
    size_t size() const { return m_texts.size(); }
    void clear() { m_texts.clear(); }

private:
    std::map<int16_t, std::string> m_texts;
};

// Reads the fields of one record in order; throws WireError when a field runs past the record.
class EventFieldReader {
public:
    explicit EventFieldReader(const EventRecord& record) : m_reader(record.fields) {}
    explicit EventFieldReader(const std::string& fields) : m_reader(fields) {}

    uint8_t int8() { return m_reader.int8(); }
    int16_t int16() { return m_reader.int16(); }
    int32_t int32() { return m_reader.int32(); }
    int64_t int64() { return m_reader.int64(); }
    float float32();
    double float64();
    std::string raw(size_t n) { return m_reader.raw(n); }
    // Unsigned varints: seven bits per byte, least significant group first, high bit set on all but the
    // last byte; at most 5 bytes for 32 bits and 10 for 64 (more is a WireError).
    uint32_t varUInt32();
    uint64_t varUInt64();
    // Signed varints: the unsigned value ZigZag-decoded ((n >> 1) XOR -(n & 1)).
    int32_t varInt32();
    int64_t varInt64();
    // Text frame: CCSID, int32 length (-1 null), bytes.
    WireText text() { return m_reader.text(); }
    std::string cachedText(CachedTextTable& table, bool* defined = nullptr) { return table.read(*this, defined); }

    size_t remaining() const { return m_reader.remaining(); }
    bool atEnd() const { return m_reader.atEnd(); }

private:
    uint64_t varUInt(int maxBytes);

    WireReader m_reader;
};

// The 4-byte head of a record as the Collector expects it.
std::string eventHead(uint32_t length, uint8_t type);

}  // namespace testsupport
