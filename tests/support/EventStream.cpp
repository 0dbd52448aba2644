/*
 * Cuts the bytes of an event channel into records and decodes the fields inside them.
 * decodeEventStream steps from head to head by the length it finds there and copies what follows
 * the head into the record; an EventFieldReader then walks those bytes in order. A CachedTextTable
 * carries texts from one record to later ones, so records have to be read in stream order with the
 * same table. Malformed input ends in a WireError.
 */
#include "support/EventStream.h"

#include <cstring>

namespace testsupport {

namespace {

uint32_t bigEndian32(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

}  // namespace

std::vector<EventRecord> decodeEventStream(const std::string& bytes, bool subAgentMode, size_t* consumed) {
    std::vector<EventRecord> records;
    const size_t headSize = subAgentMode ? 8 : 4;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            break;
        }
        const uint32_t head = bigEndian32(bytes, at);
        EventRecord record;
        // The head packs two values: 0x00000C05 is a record of 12 bytes with type 5.
        record.length = head >> 8;
        record.type = static_cast<uint8_t>(head & 0xff);
        // A length of 0 would leave the position unchanged and loop forever, and one below the
        // head size would make the field length further down wrap around.
        if (record.length < headSize) {
            throw WireError("event record at " + std::to_string(at) + " of length " +
                            std::to_string(record.length) + " is shorter than its head");
        }
        // The position stays on the head of the incomplete record, so a caller using consumed can
        // offer these bytes again once more have arrived.
        if (bytes.size() - at < record.length) {
            break;
        }
        size_t fieldsAt = at + 4;
        if (subAgentMode) {
            record.hasSubAgentId = true;
            record.subAgentId = static_cast<int32_t>(bigEndian32(bytes, fieldsAt));
            fieldsAt += 4;
        }
        record.fields = bytes.substr(fieldsAt, at + record.length - fieldsAt);
        records.push_back(record);
        at += record.length;
    }
    if (consumed != nullptr) {
        *consumed = at;
    } else if (at != bytes.size()) {
        throw WireError("event stream ends inside a record at " + std::to_string(at));
    }
    return records;
}

std::string CachedTextTable::read(EventFieldReader& reader, bool* defined) {
    const int16_t id = reader.int16();
    if (id == -1) {
        const int16_t newId = reader.int16();
        if (newId < 0) {
            throw WireError("cached text defined with the negative id " + std::to_string(newId));
        }
        const WireText text = reader.text();
        if (text.ccsid != kCcsidUtf8 || text.isNull) {
            throw WireError("cached text " + std::to_string(newId) + " is not a UTF-8 text");
        }
        // A second definition of an id replaces the first.
        m_texts[newId] = text.bytes;
        if (defined != nullptr) {
            *defined = true;
        }
        return text.bytes;
    }
    auto found = m_texts.find(id);
    if (found == m_texts.end()) {
        throw WireError("cached text " + std::to_string(id) + " used before its definition");
    }
    if (defined != nullptr) {
        *defined = false;
    }
    return found->second;
}

float EventFieldReader::float32() {
    const uint32_t bits = m_reader.uint32();
    float value;
    // Copies the bit pattern; a cast would convert the integer's numeric value instead.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double EventFieldReader::float64() {
    const uint64_t bits = static_cast<uint64_t>(m_reader.int64());
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint64_t EventFieldReader::varUInt(int maxBytes) {
    uint64_t value = 0;
    for (int i = 0; i < maxBytes; ++i) {
        const uint8_t byte = m_reader.int8();
        // The bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    throw WireError("varint longer than " + std::to_string(maxBytes) + " bytes");
}

uint32_t EventFieldReader::varUInt32() {
    // Five groups hold 35 bits, so a value can end within five bytes and still exceed 32 bits.
    const uint64_t value = varUInt(5);
    if (value > 0xffffffffu) {
        throw WireError("32-bit varint out of range");
    }
    return static_cast<uint32_t>(value);
}

uint64_t EventFieldReader::varUInt64() {
    return varUInt(10);
}

int32_t EventFieldReader::varInt32() {
    const uint32_t n = varUInt32();
    // The subtraction yields all ones for odd n: 3 becomes 1 ^ 0xffffffff = -2, while 4 becomes 2.
    return static_cast<int32_t>((n >> 1) ^ (0u - (n & 1u)));
}

int64_t EventFieldReader::varInt64() {
    const uint64_t n = varUInt64();
    return static_cast<int64_t>((n >> 1) ^ (0ull - (n & 1ull)));
}

std::string eventHead(uint32_t length, uint8_t type) {
    // The length has 24 bits here; higher ones are shifted out.
    return WireWriter().uint32((length << 8) | type).bytes();
}

}  // namespace testsupport
