#pragma once

#include <stdint.h>

#include <utility>

#include "util/BucketTable.h"
#include "util/ContainerText.h"
#include "util/Exceptions.h"
#include "util/Pair.h"
#include "util/String.h"

namespace util {

// Chained hash map that keeps its entries in an array of bucket lists and iterates in a fixed order: buckets
// from index 0 upwards, each bucket in the order its entries were inserted into it. The bucket count is a
// power of two given at construction; the map doubles it (rehash) when a put finds the entry count at three
// quarters of the bucket count, before the key is looked up. Keys and values are copied into the map and
// copied deeply with it (same bucket count, same order in every bucket; when a copy throws, an assigned-to
// map is unchanged). Not locked: owners guard shared maps.
template <typename K, typename V>
class Map {
public:
    static constexpr uint32_t kDefaultBucketCount = 16;

    using Entry = Pair<K, V>;

private:
    struct KeyOfEntry {
        static const K& keyOf(const Entry& entry) { return entry.m_first; }
    };
    using Table = detail::BucketTable<Entry, K, KeyOfEntry>;

public:
    using Iterator = typename Table::Iterator;
    using ConstIterator = typename Table::ConstIterator;

    // bucketCount is rounded up to a power of two.
    explicit Map(uint32_t bucketCount = kDefaultBucketCount) : m_table(bucketCount) {}

    // Grows first when the count has reached three quarters of the buckets (also when key is present); then
    // an entry with an equal key gets key and value assigned, otherwise a new entry is appended to its
    // bucket.
    void put(const K& key, const V& value) {
        Entry* present = m_table.findOrAppend(key, key, value);
        if (present != nullptr) {
            present->m_first = key;
            present->m_second = value;
        }
    }

    // Pointer to the stored value, or null when the key is absent.
    V* get(const K& key) {
        Entry* entry = m_table.find(key);
        return entry == nullptr ? nullptr : &entry->m_second;
    }
    const V* get(const K& key) const {
        const Entry* entry = m_table.find(key);
        return entry == nullptr ? nullptr : &entry->m_second;
    }

    // True and a copy of the value in out when the key is present; false (out untouched) otherwise.
    bool get(const K& key, V& out) const {
        const Entry* entry = m_table.find(key);
        if (entry == nullptr) {
            return false;
        }
        out = entry->m_second;
        return true;
    }

    bool containsKey(const K& key) const { return m_table.find(key) != nullptr; }

    // Puts every entry of other, in other's iteration order.
    void putAll(const Map& other) {
        if (this == &other) {
            return;
        }
        for (const Entry& entry : other) {
            put(entry.m_first, entry.m_second);
        }
    }

    // Removes every entry; the bucket count stays.
    void clear() { m_table.clear(); }

    // Doubles the bucket count, moving every entry in iteration order to the end of its new bucket.
    void rehash() { m_table.rehash(); }

    // "{ key: value, key: value }" in iteration order; an empty map gives "{  }".
    String toString() const {
        return bracedText(*this, [](String& text, const Entry& entry) {
            text += textOf(entry.m_first);
            text += ": ";
            text += textOf(entry.m_second);
        });
    }

    uint32_t size() const { return m_table.size(); }
    bool isEmpty() const { return m_table.size() == 0; }
    uint32_t bucketCount() const { return m_table.bucketCount(); }
    // Index of the bucket that holds (or would hold) key.
    uint32_t bucketOf(const K& key) const { return m_table.indexOf(key); }

    Iterator begin() { return m_table.begin(); }
    Iterator end() { return m_table.end(); }
    ConstIterator begin() const { return m_table.begin(); }
    ConstIterator end() const { return m_table.end(); }

    void swap(Map& other) noexcept { m_table.swap(other.m_table); }

private:
    Table m_table;
};

}  // namespace util
