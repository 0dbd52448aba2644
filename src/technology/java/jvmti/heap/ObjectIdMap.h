#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// The objects of a heap dump file by their address, each with a 32-bit value (the object's class while the
// file is indexed, its dump id afterwards): 12 bytes an object.
//
// The entries are appended in the file's order into a region reserved for the most the file can hold
// (mmap without reserve: only the pages written cost memory, and they go back to the system when the map
// goes), rewritten in that order, then sorted by address once (seal). A look-up goes through a bucket of
// addresses (a start index for about every four entries: one byte more an object) and a binary search over
// the few entries of that bucket.
//
// One thread uses a map.
class ObjectIdMap {
public:
    ObjectIdMap() = default;
    ~ObjectIdMap();
    ObjectIdMap(const ObjectIdMap&) = delete;
    ObjectIdMap& operator=(const ObjectIdMap&) = delete;

    // Reserves room for up to capacity entries (the earlier ones are dropped). False when the address space
    // cannot be had.
    bool reserve(uint64_t capacity);
    // Appends an entry; false when the map is full.
    bool append(uint64_t address, uint32_t value) {
        if (m_size == m_capacity) {
            return false;
        }
        Entry& entry = m_entries[m_size++];
        entry.m_low = static_cast<uint32_t>(address);
        entry.m_high = static_cast<uint32_t>(address >> 32);
        entry.m_value = value;
        return true;
    }
    uint64_t size() const { return m_size; }
    // The value of entry i (in the order of appending until sealed, of addresses after) and its rewrite.
    uint32_t valueAt(uint64_t i) const { return m_entries[i].m_value; }
    void setValueAt(uint64_t i, uint32_t value) { m_entries[i].m_value = value; }
    uint64_t addressAt(uint64_t i) const {
        return (static_cast<uint64_t>(m_entries[i].m_high) << 32) | m_entries[i].m_low;
    }

    // Sorts the entries by address; find works from then on.
    void seal();
    // The value of the address, or 0 when the map has none.
    uint32_t find(uint64_t address) const;
    // The same for addresses that tend to come in their order (the file's objects, the elements of an array
    // filled in order): the entry after the one found last (cursor, the caller's) is tried first.
    uint32_t findNext(uint64_t address, uint64_t& cursor) const;
    // Bytes of memory the entries written so far take.
    uint64_t bytes() const { return m_size * sizeof(Entry); }
    // Gives the region back.
    void release();

private:
    struct Entry {
        uint32_t m_low;
        uint32_t m_high;
        uint32_t m_value;
    };
    static_assert(sizeof(Entry) == 12, "an entry takes 12 bytes");
    // The index of the address's entry, or m_size.
    uint64_t locate(uint64_t address) const;

    Entry* m_entries = nullptr;
    uint64_t m_capacity = 0;
    uint64_t m_size = 0;
    size_t m_mappedBytes = 0;
    // After the seal: the lowest and highest address, the shift from an address's distance to the lowest to
    // its bucket, and each bucket's first entry (one more at the end).
    uint64_t m_lowest = 0;
    uint64_t m_highest = 0;
    int m_shift = 0;
    std::vector<uint32_t> m_buckets;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
