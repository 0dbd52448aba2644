#include "technology/java/jvmti/heap/ObjectIdMap.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

ObjectIdMap::~ObjectIdMap() {
    release();
}

void ObjectIdMap::release() {
    if (m_entries != nullptr) {
        ::munmap(m_entries, m_mappedBytes);
    }
    m_entries = nullptr;
    m_capacity = 0;
    m_size = 0;
    m_mappedBytes = 0;
}

bool ObjectIdMap::reserve(uint64_t capacity) {
    release();
    if (capacity == 0) {
        return true;
    }
    if (capacity > std::numeric_limits<size_t>::max() / sizeof(Entry)) {
        return false;
    }
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(Entry);
    void* region =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        return false;
    }
    m_entries = static_cast<Entry*>(region);
    m_capacity = capacity;
    m_mappedBytes = bytes;
    return true;
}

void ObjectIdMap::seal() {
    std::sort(m_entries, m_entries + m_size, [](const Entry& a, const Entry& b) {
        return a.m_high != b.m_high ? a.m_high < b.m_high : a.m_low < b.m_low;
    });
}

uint32_t ObjectIdMap::find(uint64_t address) const {
    const uint32_t high = static_cast<uint32_t>(address >> 32);
    const uint32_t low = static_cast<uint32_t>(address);
    uint64_t first = 0;
    uint64_t count = m_size;
    while (count > 0) {
        const uint64_t step = count / 2;
        const Entry& entry = m_entries[first + step];
        if (entry.m_high < high || (entry.m_high == high && entry.m_low < low)) {
            first += step + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    if (first < m_size && m_entries[first].m_high == high && m_entries[first].m_low == low) {
        return m_entries[first].m_value;
    }
    return 0;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
