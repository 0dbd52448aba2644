#pragma once

// Heap dump files of the "JAVA PROFILE 1.0.2" format, as a HotSpot VM's dumper writes them, built by the
// tests with an encoder of their own (never the agent's reader): records and heap sub-records one call each,
// any of them malformed on purpose through raw bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The bytes of values as the format has them (big-endian; ids of the file's id size).
class HprofBytes {
public:
    explicit HprofBytes(int idSize = 8) : m_idSize(idSize) {}
    HprofBytes& u1(uint64_t value) { return number(value, 1); }
    HprofBytes& u2(uint64_t value) { return number(value, 2); }
    HprofBytes& u4(uint64_t value) { return number(value, 4); }
    HprofBytes& u8(uint64_t value) { return number(value, 8); }
    HprofBytes& id(uint64_t value) { return number(value, m_idSize); }
    HprofBytes& text(const std::string& value) {
        m_bytes += value;
        return *this;
    }
    HprofBytes& append(const std::string& bytes) {
        m_bytes += bytes;
        return *this;
    }
    HprofBytes& number(uint64_t value, int bytes);
    const std::string& bytes() const { return m_bytes; }
    int idSize() const { return m_idSize; }

private:
    int m_idSize;
    std::string m_bytes;
};

class HprofFileBuilder {
public:
    struct Field {
        uint64_t name;
        uint8_t type;
    };
    struct Static {
        uint64_t name;
        uint8_t type;
        uint64_t value;
    };

    explicit HprofFileBuilder(int idSize = 8);

    // Top-level records.
    HprofFileBuilder& utf8(uint64_t id, const std::string& text);
    HprofFileBuilder& loadClass(uint32_t serial, uint64_t classId, uint64_t nameId);
    // Any record: its tag and body (its length is the body's).
    HprofFileBuilder& record(uint8_t tag, const std::string& body);
    // A heap dump segment of the sub-records added until endSegment.
    HprofFileBuilder& beginSegment();
    HprofFileBuilder& endSegment();
    HprofFileBuilder& heapDumpEnd();

    // Heap sub-records (inside a segment).
    HprofFileBuilder& root(uint8_t tag, uint64_t object, uint32_t thread = 0, uint64_t extra = 0);
    HprofFileBuilder& classDump(uint64_t id, uint64_t super, uint64_t loader,
                                const std::vector<Static>& statics, const std::vector<Field>& fields,
                                uint64_t signers = 0, uint64_t domain = 0);
    HprofFileBuilder& instance(uint64_t id, uint64_t classId, const std::string& values);
    HprofFileBuilder& objectArray(uint64_t id, uint64_t classId, const std::vector<uint64_t>& elements);
    HprofFileBuilder& primitiveArray(uint64_t id, uint8_t type, uint32_t length, const std::string& elements);
    // Bytes as they are, inside the segment or outside.
    HprofFileBuilder& raw(const std::string& bytes);

    // Values of an instance dump in this file's id size.
    HprofBytes values() const { return HprofBytes(m_idSize); }
    int idSize() const { return m_idSize; }
    // The bytes of the file (an open segment is closed first).
    std::string bytes();
    // The file written to path; false when it cannot be.
    bool writeTo(const std::string& path);

    // Bytes a value of the format's type takes in this file.
    int typeBytes(uint8_t type) const;

private:
    int m_idSize;
    std::string m_bytes;
    bool m_inSegment;
    std::string m_segment;
    // Where the output goes now: the segment while one is open.
    std::string& out() { return m_inSegment ? m_segment : m_bytes; }
};

}  // namespace testsupport
