/*
 * Keeps one loaded class's names, key and bytes together from construction until release, which
 * hands the names back to the string cache and frees the owned buffers, so that the emptied record
 * can be deleted.
 */
#include "technology/shared/ClassInfo.h"

#include "agent/BaseAgent.h"
#include "util/Bin.h"
#include "util/StringCache.h"

namespace technology {
namespace shared {

ClassInfo::ClassInfo(const char* name, std::unique_ptr<uint8_t[]> classKey, int32_t classLoaderId,
                     const char* superClassName, std::unique_ptr<const char*[]> interfaceNames,
                     uint16_t accessFlags)
    : m_name(name),
      m_classKey(std::move(classKey)),
      m_classLoaderId(classLoaderId),
      m_superClassName(superClassName),
      m_interfaceNames(std::move(interfaceNames)),
      m_classBytes(),
      m_accessFlags(accessFlags),
      m_tag(0) {}

// Defaulted here, where util::Bin is a complete type: unique_ptr needs the full definition to
// delete the bytes.
ClassInfo::~ClassInfo() = default;

int32_t ClassInfo::getInterfaceCount() const {
    int32_t count = 0;
    if (m_interfaceNames != nullptr) {
        while (m_interfaceNames[count] != nullptr) {
            ++count;
        }
    }
    return count;
}

void ClassInfo::setClassBytes(util::Bin* bytes) {
    // Resetting to the pointer already held would delete the bytes and keep a dangling pointer, so
    // the same pointer is ignored.
    if (bytes != m_classBytes.get()) {
        m_classBytes.reset(bytes);
    }
}

void ClassInfo::release(agent::BaseAgent* agent) {
    if (agent == nullptr) {
        return;
    }
    util::StringCache* cache = agent->getStringCache();
    // Each name is nulled once given back, so a second release does not return the same reference
    // twice.
    if (m_name != nullptr) {
        cache->releaseCString(m_name);
        m_name = nullptr;
    }
    if (m_superClassName != nullptr) {
        cache->releaseCString(m_superClassName);
        m_superClassName = nullptr;
    }
    if (m_interfaceNames != nullptr) {
        for (const char** entry = m_interfaceNames.get(); *entry != nullptr; ++entry) {
            cache->releaseCString(*entry);
            *entry = nullptr;
        }
        m_interfaceNames.reset();
    }
    m_classKey.reset();
    m_classBytes.reset();
}

}  // namespace shared
}  // namespace technology
