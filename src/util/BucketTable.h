#pragma once

#include <stdint.h>

#include <new>
#include <type_traits>
#include <utility>

#include "util/String.h"

namespace util {

// Bucket index of a key of util::Map or an element of util::Set before masking: an integer of at most 32 bits
// is its own hash, a wider one is folded (low word XOR high word), a text hashes with String::hashCode (every
// byte, multiplier 31, first byte first).
template <typename K, typename Enable = void>
struct BucketHash;

template <typename K>
struct BucketHash<K, typename std::enable_if<std::is_integral<K>::value || std::is_enum<K>::value>::type> {
    static uint32_t hash(const K& key) {
        uint64_t value = static_cast<uint64_t>(key);
        return sizeof(K) <= sizeof(uint32_t)
                   ? static_cast<uint32_t>(value)
                   : static_cast<uint32_t>(value) ^ static_cast<uint32_t>(value >> 32);
    }
};

template <>
struct BucketHash<String, void> {
    static uint32_t hash(const String& key) { return static_cast<uint32_t>(key.hashCode()); }
};

namespace detail {

// Smallest power of two >= n (at least 1, at most 2^31).
inline uint32_t bucketCountFor(uint32_t n) {
    uint32_t count = 1;
    while (count < n && count < 0x80000000u) {
        count <<= 1;
    }
    return count;
}

// The storage of util::Map and util::Set: elements kept in an array of bucket chains, iterated from bucket 0
// upwards, each chain in the order its elements were appended. KeyOf::keyOf(element) is the element's key,
// hashed with BucketHash<Key> and compared with ==. The bucket count is a power of two; findOrAppend doubles
// it (rehash) when it finds the element count at three quarters of the bucket count, before the key is looked
// up. Copies are deep, with the same bucket count and the same order in every bucket. Not locked.
template <typename T, typename Key, typename KeyOf>
class BucketTable {
    struct Node {
        T m_element;
        Node* m_next;
    };
    struct Bucket {
        Node* m_head;
        Node* m_tail;
    };

public:
    template <typename ElementType>
    class BasicIterator {
    public:
        BasicIterator(const BucketTable* table, uint32_t bucket, Node* node)
            : m_table(table), m_bucket(bucket), m_node(node) {}
        ElementType& operator*() const { return m_node->m_element; }
        ElementType* operator->() const { return &m_node->m_element; }
        BasicIterator& operator++() {
            m_node = m_node->m_next;
            while (m_node == nullptr && ++m_bucket < m_table->m_bucketCount) {
                m_node = m_table->m_buckets[m_bucket].m_head;
            }
            return *this;
        }
        bool operator==(const BasicIterator& other) const { return m_node == other.m_node; }
        bool operator!=(const BasicIterator& other) const { return m_node != other.m_node; }

    private:
        const BucketTable* m_table;
        uint32_t m_bucket;
        Node* m_node;
    };
    using Iterator = BasicIterator<T>;
    using ConstIterator = BasicIterator<const T>;

    // bucketCount is rounded up to a power of two.
    explicit BucketTable(uint32_t bucketCount)
        : m_count(0), m_bucketCount(bucketCountFor(bucketCount)), m_buckets(newBuckets(m_bucketCount)) {}

    BucketTable(const BucketTable& other)
        : m_count(0), m_bucketCount(other.m_bucketCount), m_buckets(newBuckets(m_bucketCount)) {
        try {
            for (uint32_t i = 0; i < other.m_bucketCount; ++i) {
                for (const Node* node = other.m_buckets[i].m_head; node != nullptr; node = node->m_next) {
                    append(m_buckets[i], new Node{node->m_element, nullptr});
                    ++m_count;
                }
            }
        } catch (...) {
            destroyAll();
            throw;
        }
    }

    // Assigning a table to itself changes nothing; when a copy throws the target is unchanged.
    BucketTable& operator=(const BucketTable& other) {
        if (this != &other) {
            BucketTable copy(other);
            swap(copy);
        }
        return *this;
    }

    ~BucketTable() { destroyAll(); }

    // Grows first when the count has reached three quarters of the buckets (also when key is present). Then
    // returns the element with an equal key, or, when there is none, appends T(args...) to the end of key's
    // bucket and returns null.
    template <typename... Args>
    T* findOrAppend(const Key& key, Args&&... args) {
        if (m_count >= (m_bucketCount * 3u) / 4u) {
            rehash();
        }
        Bucket& bucket = m_buckets[indexOf(key)];
        for (Node* node = bucket.m_head; node != nullptr; node = node->m_next) {
            if (KeyOf::keyOf(node->m_element) == key) {
                return &node->m_element;
            }
        }
        append(bucket, new Node{T(std::forward<Args>(args)...), nullptr});
        ++m_count;
        return nullptr;
    }

    // The element with an equal key, or null.
    T* find(const Key& key) { return element(findNode(key)); }
    const T* find(const Key& key) const { return element(findNode(key)); }

    // Removes every element; the bucket count stays.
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
                append(buckets[BucketHash<Key>::hash(KeyOf::keyOf(node->m_element)) & (newCount - 1u)], node);
                node = next;
            }
        }
        delete[] m_buckets;
        m_buckets = buckets;
        m_bucketCount = newCount;
    }

    uint32_t size() const { return m_count; }
    uint32_t bucketCount() const { return m_bucketCount; }
    // Index of the bucket that holds (or would hold) key.
    uint32_t indexOf(const Key& key) const { return BucketHash<Key>::hash(key) & (m_bucketCount - 1u); }

    Iterator begin() { return Iterator(this, firstBucket(), firstNode()); }
    Iterator end() { return Iterator(this, m_bucketCount, nullptr); }
    ConstIterator begin() const { return ConstIterator(this, firstBucket(), firstNode()); }
    ConstIterator end() const { return ConstIterator(this, m_bucketCount, nullptr); }

    void swap(BucketTable& other) noexcept {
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

    static T* element(Node* node) { return node == nullptr ? nullptr : &node->m_element; }

    Node* findNode(const Key& key) const {
        for (Node* node = m_buckets[indexOf(key)].m_head; node != nullptr; node = node->m_next) {
            if (KeyOf::keyOf(node->m_element) == key) {
                return node;
            }
        }
        return nullptr;
    }

    uint32_t firstBucket() const {
        uint32_t i = 0;
        while (i < m_bucketCount && m_buckets[i].m_head == nullptr) {
            ++i;
        }
        return i;
    }
    Node* firstNode() const {
        uint32_t i = firstBucket();
        return i < m_bucketCount ? m_buckets[i].m_head : nullptr;
    }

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

}  // namespace detail
}  // namespace util
