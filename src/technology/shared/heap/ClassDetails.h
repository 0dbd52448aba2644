#pragma once

#include <apr_pools.h>

#include <cstdint>

namespace technology {
namespace shared {
namespace heap {

// One line of a heap dump's class statistics: the bytes and the number of a class's instances.
class ClassDetails {
public:
    ClassDetails() = default;
    virtual ~ClassDetails() = default;

    // Adds with carry (the sum wraps like an unsigned 64-bit one, never with signed overflow).
    void addSize(int64_t size) {
        m_totalSize = static_cast<int64_t>(static_cast<uint64_t>(m_totalSize) + static_cast<uint64_t>(size));
    }
    void addInstances(int32_t count) {
        m_instanceCount = static_cast<int32_t>(static_cast<uint32_t>(m_instanceCount) + static_cast<uint32_t>(count));
    }
    int64_t getTotalSize() const { return m_totalSize; }
    int32_t getInstanceCount() const { return m_instanceCount; }
    // Keeps a copy of the name made in the pool (null keeps none).
    void setClassName(const char* name, apr_pool_t* pool);
    // Null until a name was set.
    const char* getClassName() const { return m_className; }

private:
    int64_t m_totalSize = 0;
    int32_t m_instanceCount = 0;
    const char* m_className = nullptr;
};

}  // namespace heap
}  // namespace shared
}  // namespace technology
