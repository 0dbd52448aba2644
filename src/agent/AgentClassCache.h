#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/Bin.h"
#include "util/String.h"

namespace agent {

// The agent's own Java classes as the Collector handed them over, in download order: names in internal form
// ('/') and the class file bytes. The instrumentation channel fills it; the agent defines the classes in the
// virtual machine and then clears it. Not synchronised: it is filled and read during the agent's start-up.
class AgentClassCache {
public:
    AgentClassCache() = default;
    AgentClassCache(const AgentClassCache&) = delete;
    AgentClassCache& operator=(const AgentClassCache&) = delete;

    // Appends a class; the cache owns the bytes (null: a class without bytes).
    void add(const util::String& name, std::unique_ptr<util::Bin> bytes) {
        m_names.push_back(name);
        m_bytes.push_back(std::move(bytes));
    }
    int32_t getCount() const { return static_cast<int32_t>(m_names.size()); }
    // 0 <= index < getCount().
    const util::String& getName(int32_t index) const { return m_names[static_cast<size_t>(index)]; }
    // Null for a class that came without bytes.
    const util::Bin* getBytes(int32_t index) const { return m_bytes[static_cast<size_t>(index)].get(); }
    // Drops every class and frees its bytes.
    void clear() {
        std::vector<util::String>().swap(m_names);
        std::vector<std::unique_ptr<util::Bin>>().swap(m_bytes);
    }
    // Takes the classes of other, dropping what this cache held.
    void replaceWith(AgentClassCache& other) {
        m_names.swap(other.m_names);
        m_bytes.swap(other.m_bytes);
        other.clear();
    }

private:
    std::vector<util::String> m_names;
    std::vector<std::unique_ptr<util::Bin>> m_bytes;
};

}  // namespace agent
