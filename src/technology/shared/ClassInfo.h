#pragma once

#include <cstdint>
#include <memory>

namespace agent {
class BaseAgent;
}
namespace util {
class Bin;
}

namespace technology {
namespace shared {

// The record of one class that went through the class-load hook: its name, defining class loader, super
// class, interfaces, access flags, the 16-byte class key (MD5 of the class file as the virtual machine handed
// it over) and, when kept, the class file bytes.
//
// The names are texts interned in the agent's string cache (util::StringCache): the record holds one
// reference of each and gives them back in release, which runs before a record is deleted. The class key, the
// interface array and the class bytes are owned.
class ClassInfo {
public:
    static constexpr int32_t kClassKeySize = 16;

    // name and superClassName (null for none) are interned texts; interfaceNames is an array of interned
    // texts ended by a null entry, or null for a class without interfaces. The record takes over the key and
    // the array. No class bytes, tag 0.
    ClassInfo(const char* name, std::unique_ptr<uint8_t[]> classKey, int32_t classLoaderId,
              const char* superClassName, std::unique_ptr<const char*[]> interfaceNames, uint16_t accessFlags);
    // Frees the key, the interface array and the class bytes still held; the names must have been released.
    virtual ~ClassInfo();
    ClassInfo(const ClassInfo&) = delete;
    ClassInfo& operator=(const ClassInfo&) = delete;

    const char* getName() const { return m_name; }
    // kClassKeySize bytes, or null after release.
    const uint8_t* getClassKey() const { return m_classKey.get(); }
    int32_t getClassLoaderId() const { return m_classLoaderId; }
    const char* getSuperClassName() const { return m_superClassName; }
    // Ended by a null entry; null when the class has no interfaces.
    const char* const* getInterfaceNames() const { return m_interfaceNames.get(); }
    // The entries before the null entry; 0 without an array.
    int32_t getInterfaceCount() const;
    uint16_t getAccessFlags() const { return m_accessFlags; }
    // Null when none are kept.
    util::Bin* getClassBytes() const { return m_classBytes.get(); }
    // Deletes the bytes kept so far and keeps these (owned; null keeps none).
    void setClassBytes(util::Bin* bytes);
    // The virtual machine interface's class tag, or the collision count of a registry that has none.
    int64_t getTag() const { return m_tag; }
    void setTag(int64_t tag) { m_tag = tag; }

    // Gives the names back to the agent's string cache and frees the key, the interface array and the class
    // bytes. With a null agent nothing happens.
    void release(agent::BaseAgent* agent);

private:
    const char* m_name;
    std::unique_ptr<uint8_t[]> m_classKey;
    int32_t m_classLoaderId;
    const char* m_superClassName;
    std::unique_ptr<const char*[]> m_interfaceNames;
    std::unique_ptr<util::Bin> m_classBytes;
    uint16_t m_accessFlags;
    int64_t m_tag;
};

}  // namespace shared
}  // namespace technology
