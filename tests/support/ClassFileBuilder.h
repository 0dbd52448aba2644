#pragma once

// Class files made up byte by byte for the tests of the class-file header parser and of everything that
// takes class bytes: a constant pool of any entries (also broken ones), then the access flags, this class,
// super class and interfaces. Nothing is checked: a test builds exactly the image it wants.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

class ClassFileBuilder {
public:
    // Constant-pool tags.
    static constexpr uint8_t kUtf8 = 1;
    static constexpr uint8_t kInteger = 3;
    static constexpr uint8_t kLong = 5;
    static constexpr uint8_t kClass = 7;
    static constexpr uint8_t kString = 8;
    static constexpr uint8_t kMethodref = 10;
    static constexpr uint8_t kNameAndType = 12;
    static constexpr uint8_t kMethodHandle = 15;
    static constexpr uint8_t kMethodType = 16;
    static constexpr uint8_t kDynamic = 17;
    static constexpr uint8_t kInvokeDynamic = 18;
    static constexpr uint8_t kModule = 19;
    static constexpr uint8_t kPackage = 20;

    static constexpr uint16_t kAccPublic = 0x0001;
    static constexpr uint16_t kAccInterface = 0x0200;

    // An ordinary class: "name" extending "superName" (none when empty) with the interfaces, public.
    static ClassFileBuilder simple(const std::string& name, const std::string& superName,
                                   const std::vector<std::string>& interfaces = {});

    // Entries; each returns its index. A Long takes two indices.
    uint16_t utf8(const std::string& text);
    // A Utf8 entry whose length field says declaredLength while text holds the bytes that follow.
    uint16_t utf8Raw(uint16_t declaredLength, const std::string& text);
    uint16_t classRef(uint16_t nameIndex);
    // Utf8 and Class entries for the name; returns the Class index.
    uint16_t className(const std::string& name);
    uint16_t longValue(uint64_t value);
    // Any tag with the bytes that follow it (counted as one index).
    uint16_t raw(uint8_t tag, std::initializer_list<uint8_t> bytes);

    ClassFileBuilder& access(uint16_t flags);
    ClassFileBuilder& thisClass(uint16_t index);
    ClassFileBuilder& superClass(uint16_t index);
    ClassFileBuilder& addInterface(uint16_t index);
    ClassFileBuilder& version(uint16_t major, uint16_t minor);
    // Writes this constant_pool_count instead of the real one.
    ClassFileBuilder& poolCount(uint16_t count);
    // Writes this interfaces_count instead of the real one.
    ClassFileBuilder& interfaceCount(uint16_t count);
    // Bytes written after the interfaces (fields, methods and attributes are not parsed).
    ClassFileBuilder& tail(const std::string& bytes);

    uint16_t nextIndex() const { return m_nextIndex; }

    std::string build() const;
    // Offsets of the fields in the built image.
    struct Layout {
        size_t poolCount;       // constant_pool_count
        size_t pool;            // first entry
        size_t accessFlags;     // after the pool
        size_t interfaceCount;  // interfaces_count
        size_t end;             // after the interfaces
    };
    Layout layout() const;

private:
    std::string m_pool;
    uint16_t m_nextIndex = 1;
    int32_t m_poolCount = -1;
    int32_t m_interfaceCount = -1;
    uint16_t m_access = kAccPublic;
    uint16_t m_this = 0;
    uint16_t m_super = 0;
    uint16_t m_major = 61;
    uint16_t m_minor = 0;
    std::vector<uint16_t> m_interfaces;
    std::string m_tail;
};

// Big-endian bytes of a value.
std::string be16(uint16_t value);
std::string be32(uint32_t value);

}  // namespace testsupport
