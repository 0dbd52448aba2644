#pragma once

#include <stdint.h>

#include "util/BucketTable.h"
#include "util/ContainerText.h"
#include "util/String.h"

namespace util {

// Chained hash set with the bucket layout, growth and iteration order of util::Map: buckets from index 0
// upwards, each bucket in insertion order; the bucket count doubles when an add finds the element count at
// three quarters of it. Elements are copied into the set and copied deeply with it (as util::Map copies). Not
// locked.
template <typename T>
class Set {
public:
    static constexpr uint32_t kDefaultBucketCount = 16;

private:
    struct KeyOfElement {
        static const T& keyOf(const T& element) { return element; }
    };
    using Table = detail::BucketTable<T, T, KeyOfElement>;

public:
    using ConstIterator = typename Table::ConstIterator;

    // bucketCount is rounded up to a power of two.
    explicit Set(uint32_t bucketCount = kDefaultBucketCount) : m_table(bucketCount) {}

    // Grows first when the count has reached three quarters of the buckets; then an equal element gets value
    // assigned, otherwise a copy is appended to its bucket. True when the element was new.
    bool add(const T& value) {
        T* present = m_table.findOrAppend(value, value);
        if (present == nullptr) {
            return true;
        }
        *present = value;
        return false;
    }

    bool contains(const T& value) const { return m_table.find(value) != nullptr; }

    void clear() { m_table.clear(); }

    // Doubles the bucket count, moving every element in iteration order to the end of its new bucket.
    void rehash() { m_table.rehash(); }

    // "{ a, b }" in iteration order; an empty set gives "{  }".
    String toString() const {
        return bracedText(*this, [](String& text, const T& value) { text += textOf(value); });
    }

    uint32_t size() const { return m_table.size(); }
    bool isEmpty() const { return m_table.size() == 0; }
    uint32_t bucketCount() const { return m_table.bucketCount(); }
    uint32_t bucketOf(const T& value) const { return m_table.indexOf(value); }

    ConstIterator begin() const { return m_table.begin(); }
    ConstIterator end() const { return m_table.end(); }

    void swap(Set& other) noexcept { m_table.swap(other.m_table); }

private:
    Table m_table;
};

}  // namespace util
