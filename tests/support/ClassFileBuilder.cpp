/*
 * Assembles a class-file image from a constant pool that grows as bytes and from header fields
 * kept apart until the end. Each entry method appends to the pool and returns the index that later
 * entries or header setters refer to, so an entry has to be added before its index can be used.
 * Building joins the parts in file order, and the layout is computed from the same parts without
 * building.
 */
#include "support/ClassFileBuilder.h"

namespace testsupport {

std::string be16(uint16_t value) {
    std::string out;
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
    return out;
}

std::string be32(uint32_t value) {
    // High half first: 0xCAFEBABE becomes CA FE, then BA BE.
    return be16(static_cast<uint16_t>(value >> 16)) + be16(static_cast<uint16_t>(value & 0xffff));
}

ClassFileBuilder ClassFileBuilder::simple(const std::string& name, const std::string& superName,
                                          const std::vector<std::string>& interfaces) {
    ClassFileBuilder b;
    // Each className call adds two entries: the name gets Utf8 index 1 and Class index 2, a super
    // class then 3 and 4.
    b.thisClass(b.className(name));
    if (!superName.empty()) {
        // Without a super class the index stays 0, which refers to no pool entry.
        b.superClass(b.className(superName));
    }
    for (const std::string& i : interfaces) {
        b.addInterface(b.className(i));
    }
    return b;
}

uint16_t ClassFileBuilder::utf8(const std::string& text) {
    return utf8Raw(static_cast<uint16_t>(text.size()), text);
}

uint16_t ClassFileBuilder::utf8Raw(uint16_t declaredLength, const std::string& text) {
    m_pool += static_cast<char>(kUtf8);
    m_pool += be16(declaredLength);
    m_pool += text;
    return m_nextIndex++;
}

uint16_t ClassFileBuilder::classRef(uint16_t nameIndex) {
    m_pool += static_cast<char>(kClass);
    m_pool += be16(nameIndex);
    return m_nextIndex++;
}

uint16_t ClassFileBuilder::className(const std::string& name) {
    return classRef(utf8(name));
}

uint16_t ClassFileBuilder::longValue(uint64_t value) {
    m_pool += static_cast<char>(kLong);
    m_pool += be32(static_cast<uint32_t>(value >> 32));
    m_pool += be32(static_cast<uint32_t>(value));
    const uint16_t index = m_nextIndex;
    // The class-file format gives a Long two indices: added first it is 1, and the next entry is
    // 3.
    m_nextIndex += 2;
    return index;
}

uint16_t ClassFileBuilder::raw(uint8_t tag, std::initializer_list<uint8_t> bytes) {
    m_pool += static_cast<char>(tag);
    for (uint8_t b : bytes) {
        m_pool += static_cast<char>(b);
    }
    // Advances by one whatever the tag, so a kLong written this way does not reserve its second
    // index.
    return m_nextIndex++;
}

ClassFileBuilder& ClassFileBuilder::access(uint16_t flags) {
    m_access = flags;
    return *this;
}

ClassFileBuilder& ClassFileBuilder::thisClass(uint16_t index) {
    m_this = index;
    return *this;
}

ClassFileBuilder& ClassFileBuilder::superClass(uint16_t index) {
    m_super = index;
    return *this;
}

ClassFileBuilder& ClassFileBuilder::addInterface(uint16_t index) {
    m_interfaces.push_back(index);
    return *this;
}

ClassFileBuilder& ClassFileBuilder::version(uint16_t major, uint16_t minor) {
    m_major = major;
    m_minor = minor;
    return *this;
}

ClassFileBuilder& ClassFileBuilder::poolCount(uint16_t count) {
    m_poolCount = count;
    return *this;
}

ClassFileBuilder& ClassFileBuilder::interfaceCount(uint16_t count) {
    m_interfaceCount = count;
    return *this;
}

ClassFileBuilder& ClassFileBuilder::tail(const std::string& bytes) {
    m_tail = bytes;
    return *this;
}

std::string ClassFileBuilder::build() const {
    std::string out = be32(0xCAFEBABEu) + be16(m_minor) + be16(m_major);
    // The format's count is one more than the last index, which is what m_nextIndex holds; -1
    // marks "no override", so a forced 0 can still be written.
    out += be16(static_cast<uint16_t>(m_poolCount >= 0 ? m_poolCount : m_nextIndex));
    out += m_pool;
    out += be16(m_access) + be16(m_this) + be16(m_super);
    out += be16(static_cast<uint16_t>(m_interfaceCount >= 0 ? m_interfaceCount : m_interfaces.size()));
    for (uint16_t i : m_interfaces) {
        out += be16(i);
    }
    return out + m_tail;
}

ClassFileBuilder::Layout ClassFileBuilder::layout() const {
    Layout l;
    // The magic takes 4 bytes and the two version fields 2 each.
    l.poolCount = 8;
    l.pool = 10;
    l.accessFlags = l.pool + m_pool.size();
    l.interfaceCount = l.accessFlags + 6;
    // Counts the interfaces really added, not an overridden count, and leaves out the tail. For
    // simple("A", "B") the pool has 14 bytes, giving access flags at 24, interface count at 30 and
    // end at 32.
    l.end = l.interfaceCount + 2 + 2 * m_interfaces.size();
    return l;
}

}  // namespace testsupport
