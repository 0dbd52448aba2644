/*
 * Keeps address and value pairs in one mapped region and finds values by address. The calls must
 * come in the order reserve, append, seal, look-up, because locate's binary search needs sorted
 * entries. seal also builds the bucket starts that narrow this search; without them locate
 * searches the whole map.
 */
#include "technology/java/jvmti/heap/ObjectIdMap.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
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
    // Swapping with an empty vector frees the memory, which clear() would keep.
    std::vector<uint32_t>().swap(m_buckets);
}

bool ObjectIdMap::reserve(uint64_t capacity) {
    release();
    if (capacity == 0) {
        return true;
    }
    // Checked before the multiplication, which could otherwise wrap and map too small a region.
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
    std::vector<uint32_t>().swap(m_buckets);
    // Bucket starts are 32-bit indexes, so a larger map gets none and is searched whole.
    if (m_size == 0 || m_size > UINT32_MAX) {
        return;
    }
    m_lowest = addressAt(0);
    m_highest = addressAt(m_size - 1);
    // About four entries a bucket.
    const uint64_t wanted = std::max<uint64_t>(1, m_size / 4);
    const uint64_t span = m_highest - m_lowest;
    m_shift = 0;
    // Finds the smallest shift that suffices: 8 entries over a span of 1792 want 2 buckets; 1792
    // >> 9 is 3, 1792 >> 10 is 1, so the shift is 10.
    while (m_shift < 63 && (span >> m_shift) >= wanted) {
        ++m_shift;
    }
    const uint64_t buckets = (span >> m_shift) + 1;
    // The extra start ends up as m_size, so bucket + 1 is a valid end for the last bucket too.
    m_buckets.assign(static_cast<size_t>(buckets) + 1, 0);
    uint64_t entry = 0;
    for (uint64_t bucket = 0; bucket <= buckets; ++bucket) {
        // The first entry whose bucket is this one or a later one.
        while (entry < m_size && ((addressAt(entry) - m_lowest) >> m_shift) < bucket) {
            ++entry;
        }
        m_buckets[static_cast<size_t>(bucket)] = static_cast<uint32_t>(entry);
    }
}

uint32_t ObjectIdMap::findNext(uint64_t address, uint64_t& cursor) const {
    if (cursor < m_size && addressAt(cursor) == address) {
        return m_entries[cursor++].m_value;
    }
    const uint64_t at = locate(address);
    if (at == m_size) {
        return 0;
    }
    // Moved only on a hit, so an unknown address does not lose the caller's place.
    cursor = at + 1;
    return m_entries[at].m_value;
}

uint32_t ObjectIdMap::find(uint64_t address) const {
    const uint64_t at = locate(address);
    return at < m_size ? m_entries[at].m_value : 0;
}

uint64_t ObjectIdMap::locate(uint64_t address) const {
    uint64_t first = 0;
    uint64_t count = m_size;
    if (!m_buckets.empty()) {
        if (address < m_lowest || address > m_highest) {
            return m_size;
        }
        const uint64_t bucket = (address - m_lowest) >> m_shift;
        first = m_buckets[static_cast<size_t>(bucket)];
        count = m_buckets[static_cast<size_t>(bucket) + 1] - first;
    }
    const uint32_t high = static_cast<uint32_t>(address >> 32);
    const uint32_t low = static_cast<uint32_t>(address);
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
    // The search stops at the first entry not below the address, which may be a larger one or the
    // end.
    if (first < m_size && m_entries[first].m_high == high && m_entries[first].m_low == low) {
        return first;
    }
    return m_size;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
