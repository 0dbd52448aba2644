/*
 * Builds a heap dump in memory through chained calls and hands it out as bytes or writes it to a
 * path. Top-level records go straight to the file's bytes, while heap sub-records go through
 * out(), which points at the segment buffer while a segment is open. Closing the segment wraps
 * that buffer in one record, whose length is known only then. Ids take the file's id size
 * throughout, and bytes() closes an open segment before it returns anything.
 */
#include "support/HprofFileBuilder.h"

#include <fstream>

namespace testsupport {

// Highest byte first: 0x0102 in 2 bytes gives 01 02. Bits above the width are dropped, and a width
// of 0 appends nothing.
HprofBytes& HprofBytes::number(uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        m_bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    return *this;
}

HprofFileBuilder::HprofFileBuilder(int idSize) : m_idSize(idSize), m_inSegment(false) {
    // The format's name ends in a NUL, which a std::string built from the literal leaves out, so
    // it is added by hand.
    m_bytes = std::string("JAVA PROFILE 1.0.2") + '\0';
    m_bytes += HprofBytes().u4(static_cast<uint64_t>(idSize)).u4(0x18f).u4(0x12345678).bytes();
}

int HprofFileBuilder::typeBytes(uint8_t type) const {
    switch (type) {
        case 2:
            return m_idSize;
        case 4:
        case 8:
            return 1;
        case 5:
        case 9:
            return 2;
        case 6:
        case 10:
            return 4;
        case 7:
        case 11:
            return 8;
        default:
            // An unknown type has no width: a static of it gets no value bytes, and a field of it
            // adds nothing to the instance size.
            return 0;
    }
}

HprofFileBuilder& HprofFileBuilder::record(uint8_t tag, const std::string& body) {
    // Always appended to m_bytes, even while a segment is open, so such a record lands in front of
    // that segment.
    m_bytes += HprofBytes().u1(tag).u4(0).u4(body.size()).bytes();
    m_bytes += body;
    return *this;
}

HprofFileBuilder& HprofFileBuilder::utf8(uint64_t id, const std::string& text) {
    return record(0x01, values().id(id).text(text).bytes());
}

HprofFileBuilder& HprofFileBuilder::loadClass(uint32_t serial, uint64_t classId, uint64_t nameId) {
    return record(0x02, values().u4(serial).id(classId).u4(0).id(nameId).bytes());
}

HprofFileBuilder& HprofFileBuilder::beginSegment() {
    m_inSegment = true;
    // Sub-records of a segment not yet ended are discarded.
    m_segment.clear();
    return *this;
}

HprofFileBuilder& HprofFileBuilder::endSegment() {
    // Without an open segment this does nothing, so heapDumpEnd and bytes can call it at any time.
    if (m_inSegment) {
        m_inSegment = false;
        record(0x1c, m_segment);
        m_segment.clear();
    }
    return *this;
}

HprofFileBuilder& HprofFileBuilder::heapDumpEnd() {
    endSegment();
    return record(0x2c, "");
}

HprofFileBuilder& HprofFileBuilder::root(uint8_t tag, uint64_t object, uint32_t thread, uint64_t extra) {
    HprofBytes bytes = values();
    bytes.u1(tag).id(object);
    // The tag decides what follows the object id. With 8-byte ids, tag 0x03 makes 1 + 8 + 4 + 4 =
    // 17 bytes and a tag of the default case 9; arguments the tag has no place for are ignored.
    switch (tag) {
        case 0x01:
            bytes.id(extra);
            break;
        case 0x02:
        case 0x03:
        case 0x08:
            bytes.u4(thread).u4(extra);
            break;
        case 0x04:
        case 0x06:
            bytes.u4(thread);
            break;
        default:
            break;
    }
    out() += bytes.bytes();
    return *this;
}

HprofFileBuilder& HprofFileBuilder::classDump(uint64_t id, uint64_t super, uint64_t loader,
                                              const std::vector<Static>& statics,
                                              const std::vector<Field>& fields, uint64_t signers,
                                              uint64_t domain) {
    // Counts the fields given here, not those of the superclass: with 8-byte ids, types 2 and 10
    // give 8 + 4 = 12.
    uint32_t instanceBytes = 0;
    for (const Field& field : fields) {
        instanceBytes += static_cast<uint32_t>(typeBytes(field.type));
    }
    HprofBytes bytes = values();
    bytes.u1(0x20)
        .id(id)
        .u4(0)
        .id(super)
        .id(loader)
        .id(signers)
        .id(domain)
        .id(0)
        .id(0)
        .u4(instanceBytes)
        .u2(0);
    bytes.u2(statics.size());
    for (const Static& field : statics) {
        bytes.id(field.name).u1(field.type).number(field.value, typeBytes(field.type));
    }
    bytes.u2(fields.size());
    for (const Field& field : fields) {
        bytes.id(field.name).u1(field.type);
    }
    out() += bytes.bytes();
    return *this;
}

HprofFileBuilder& HprofFileBuilder::instance(uint64_t id, uint64_t classId, const std::string& values) {
    // The parameter hides the method values(), hence this->. The caller encodes the field values,
    // and only their length is added.
    out() += this->values().u1(0x21).id(id).u4(0).id(classId).u4(values.size()).bytes();
    out() += values;
    return *this;
}

HprofFileBuilder& HprofFileBuilder::objectArray(uint64_t id, uint64_t classId,
                                                const std::vector<uint64_t>& elements) {
    HprofBytes bytes = values();
    bytes.u1(0x22).id(id).u4(0).u4(elements.size()).id(classId);
    for (uint64_t element : elements) {
        bytes.id(element);
    }
    out() += bytes.bytes();
    return *this;
}

HprofFileBuilder& HprofFileBuilder::primitiveArray(uint64_t id, uint8_t type, uint32_t length,
                                                   const std::string& elements) {
    // The length counts elements, not bytes, and is not checked against them: three elements of
    // type 10 need 12 bytes.
    out() += values().u1(0x23).id(id).u4(0).u4(length).u1(type).bytes();
    out() += elements;
    return *this;
}

HprofFileBuilder& HprofFileBuilder::raw(const std::string& bytes) {
    out() += bytes;
    return *this;
}

std::string HprofFileBuilder::bytes() {
    endSegment();
    return m_bytes;
}

bool HprofFileBuilder::writeTo(const std::string& path) {
    const std::string content = bytes();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // A failed open leaves the stream in its failed state; the write then does nothing and the
    // result is false.
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(file);
}

}  // namespace testsupport
