#pragma once

#include <stdint.h>

#include <new>
#include <utility>

#include "util/ContainerText.h"
#include "util/Map.h"
#include "util/String.h"

namespace util {

// Chained hash set with the bucket layout, growth and iteration order of util::Map: buckets from index 0
// upwards, each bucket in insertion order; the bucket count doubles when an add finds the element count at
// three quarters of it. Elements are copied into the set and copied deeply with it. Not locked.
template <typename T>
class Set {
public:
    static constexpr uint32_t kDefaultBucketCount = 16;

private:
    struct Node {
        T m_value;
        Node* m_next;
    };
    struct Bucket {
        Node* m_head;
        Node* m_tail;
    };

public:
    class ConstIterator {
    public:
        ConstIterator(const Set* set, uint32_t bucket, Node* node)
            : m_set(set), m_bucket(bucket), m_node(node) {}
        const T& operator*() const { return m_node->m_value; }
        const T* operator->() const { return &m_node->m_value; }
        ConstIterator& operator++() {
            m_node = m_node->m_next;
            while (m_node == nullptr && ++m_bucket < m_set->m_bucketCount) {
                m_node = m_set->m_buckets[m_bucket].m_head;
            }
            return *this;
        }
        bool operator==(const ConstIterator& other) const { return m_node == other.m_node; }
        bool operator!=(const ConstIterator& other) const { return m_node != other.m_node; }

    private:
        const Set* m_set;
        uint32_t m_bucket;
        Node* m_node;
    };

    // bucketCount is rounded up to a power of two.
    explicit Set(uint32_t bucketCount = kDefaultBucketCount)
        : m_count(0),
          m_bucketCount(detail::bucketCountFor(bucketCount)),
          m_buckets(newBuckets(m_bucketCount)) {}

    Set(const Set& other)
        : m_count(0), m_bucketCount(other.m_bucketCount), m_buckets(newBuckets(m_bucketCount)) {
        try {
            for (uint32_t i = 0; i < other.m_bucketCount; ++i) {
                for (const Node* node = other.m_buckets[i].m_head; node != nullptr; node = node->m_next) {
                    append(m_buckets[i], new Node{node->m_value, nullptr});
                    ++m_count;
                }
            }
        } catch (...) {
            destroyAll();
            throw;
        }
    }

    Set& operator=(const Set& other) {
        if (this != &other) {
            Set copy(other);
            swap(copy);
        }
        return *this;
    }

    ~Set() { destroyAll(); }

    // Grows first when the count has reached three quarters of the buckets; then an equal element gets value
    // assigned, otherwise a copy is appended to its bucket. True when the element was new.
    bool add(const T& value) {
        if (m_count >= (m_bucketCount * 3u) / 4u) {
            rehash();
        }
        Bucket& bucket = m_buckets[indexOf(value)];
        for (Node* node = bucket.m_head; node != nullptr; node = node->m_next) {
            if (node->m_value == value) {
                node->m_value = value;
                return false;
            }
        }
        append(bucket, new Node{value, nullptr});
        ++m_count;
        return true;
    }

    bool contains(const T& value) const {
        for (Node* node = m_buckets[indexOf(value)].m_head; node != nullptr; node = node->m_next) {
            if (node->m_value == value) {
                return true;
            }
        }
        return false;
    }

    void clear() {
        for (uint32_t i = 0; i < m_bucketCount; ++i) {
            Node* node = m_buckets[i].m_head;
            while (node != nullptr) {
                Node* next = node->m_next;
                delete node;
                node = next;
            }
            m_buckets[i].m_head = nullptr;
            m_buckets[i].m_tail = nullptr;
        }
        m_count = 0;
    }

    // Doubles the bucket count, moving every element in iteration order to the end of its new bucket.
    void rehash() {
        if (m_bucketCount >= 0x80000000u) {
            throw std::bad_alloc();
        }
        uint32_t newCount = m_bucketCount * 2u;
        Bucket* buckets = newBuckets(newCount);
        for (uint32_t i = 0; i < m_bucketCount; ++i) {
            Node* node = m_buckets[i].m_head;
            while (node != nullptr) {
                Node* next = node->m_next;
                node->m_next = nullptr;
                append(buckets[BucketHash<T>::hash(node->m_value) & (newCount - 1u)], node);
                node = next;
            }
        }
        delete[] m_buckets;
        m_buckets = buckets;
        m_bucketCount = newCount;
    }

    // "{ a, b }" in iteration order; an empty set gives "{  }".
    String toString() const {
        String text("{ ");
        bool first = true;
        for (const T& value : *this) {
            if (!first) {
                text += ", ";
            }
            first = false;
            text += textOf(value);
        }
        text += " }";
        return text;
    }

    uint32_t size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    uint32_t bucketCount() const { return m_bucketCount; }
    uint32_t bucketOf(const T& value) const { return indexOf(value); }

    ConstIterator begin() const {
        uint32_t i = 0;
        while (i < m_bucketCount && m_buckets[i].m_head == nullptr) {
            ++i;
        }
        return ConstIterator(this, i, i < m_bucketCount ? m_buckets[i].m_head : nullptr);
    }
    ConstIterator end() const { return ConstIterator(this, m_bucketCount, nullptr); }

    void swap(Set& other) noexcept {
        std::swap(m_count, other.m_count);
        std::swap(m_bucketCount, other.m_bucketCount);
        std::swap(m_buckets, other.m_buckets);
    }

private:
    static Bucket* newBuckets(uint32_t count) { return new Bucket[count](); }

    static void append(Bucket& bucket, Node* node) {
        if (bucket.m_tail == nullptr) {
            bucket.m_head = node;
        } else {
            bucket.m_tail->m_next = node;
        }
        bucket.m_tail = node;
    }

    uint32_t indexOf(const T& value) const { return BucketHash<T>::hash(value) & (m_bucketCount - 1u); }

    void destroyAll() noexcept {
        if (m_buckets != nullptr) {
            clear();
            delete[] m_buckets;
            m_buckets = nullptr;
        }
    }

    uint32_t m_count;
    uint32_t m_bucketCount;
    Bucket* m_buckets;
};

}  // namespace util
