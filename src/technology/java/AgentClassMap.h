#pragma once

#include <cstdint>
#include <memory>

#include "util/Bin.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace technology {
namespace java {

// The agent's own Java classes that are defined on demand, into class loaders other than the bootstrap
// loader: class name (internal form) -> a copy of the class file. Filled from the Collector's download, read
// by the class-load hook and class redefinition for the life of the agent. Every operation runs under the
// map's "HashMapMutex"; bytes handed out stay valid whatever happens to the map afterwards.
class AgentClassMap {
public:
    AgentClassMap() : m_classes(nullptr, "AgentClassMap_mpClasses", true) {}
    AgentClassMap(const AgentClassMap&) = delete;
    AgentClassMap& operator=(const AgentClassMap&) = delete;

    // Keeps a copy of the bytes under the name when the name is not known yet; true when it did.
    bool addAgentClassBytes(const util::String& name, const util::Bin& bytes) {
        return m_classes.putIfAbsent(name, std::make_shared<const util::Bin>(bytes));
    }
    // The bytes of a class, or null.
    std::shared_ptr<const util::Bin> find(const util::String& name) const { return m_classes.get(name); }
    uint32_t size() const { return m_classes.size(); }

private:
    util::HashMap<util::String, std::shared_ptr<const util::Bin>> m_classes;
};

}  // namespace java
}  // namespace technology
