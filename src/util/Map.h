#pragma once

#include <stdint.h>

#include <new>
#include <type_traits>
#include <utility>

#include "util/ContainerText.h"
#include "util/Exceptions.h"
#include "util/Pair.h"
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

}  // namespace detail

// Chained hash map that keeps its entries in an array of bucket lists and iterates in a fixed order: buckets
// from index 0 upwards, each bucket in the order its entries were inserted into it. The bucket count is a
// power of two given at construction; the map doubles it (rehash) when a put finds the entry count at three
// quarters of the bucket count, before the key is looked up. Keys and values are copied into the map and
// copied deeply with it. Not locked: owners guard shared maps.
template <typename K, typename V>
class Map {
public:
    static constexpr uint32_t kDefaultBucketCount = 16;

    using Entry = Pair<K, V>;

private:
    struct Node {
        Entry m_entry;
        Node* m_next;
    };
    struct Bucket {
        Node* m_head;
        Node* m_tail;
    };

public:
    template <typename MapType, typename EntryType>
    class BasicIterator {
    public:
        BasicIterator(MapType* map, uint32_t bucket, Node* node)
            : m_map(map), m_bucket(bucket), m_node(node) {}
        EntryType& operator*() const { return m_node->m_entry; }
        EntryType* operator->() const { return &m_node->m_entry; }
        BasicIterator& operator++() {
            m_node = m_node->m_next;
            while (m_node == nullptr && ++m_bucket < m_map->m_bucketCount) {
                m_node = m_map->m_buckets[m_bucket].m_head;
            }
            return *this;
        }
        bool operator==(const BasicIterator& other) const { return m_node == other.m_node; }
        bool operator!=(const BasicIterator& other) const { return m_node != other.m_node; }

    private:
        MapType* m_map;
        uint32_t m_bucket;
        Node* m_node;
    };
    using Iterator = BasicIterator<Map, Entry>;
    using ConstIterator = BasicIterator<const Map, const Entry>;

    // bucketCount is rounded up to a power of two.
    explicit Map(uint32_t bucketCount = kDefaultBucketCount)
        : m_count(0),
          m_bucketCount(detail::bucketCountFor(bucketCount)),
          m_buckets(newBuckets(m_bucketCount)) {}

    // Deep copy with the same bucket count and the same order in every bucket.
    Map(const Map& other)
        : m_count(0), m_bucketCount(other.m_bucketCount), m_buckets(newBuckets(m_bucketCount)) {
        try {
            copyEntriesFrom(other);
        } catch (...) {
            destroyAll();
            throw;
        }
    }

    // Assigning a map to itself changes nothing; when a copy throws the target is unchanged.
    Map& operator=(const Map& other) {
        if (this != &other) {
            Map copy(other);
            swap(copy);
        }
        return *this;
    }

    ~Map() { destroyAll(); }

    // Grows first when the count has reached three quarters of the buckets (also when key is present); then
    // an entry with an equal key gets key and value assigned, otherwise a new entry is appended to its
    // bucket.
    void put(const K& key, const V& value) {
        if (m_count >= (m_bucketCount * 3u) / 4u) {
            rehash();
        }
        Bucket& bucket = m_buckets[indexOf(key)];
        for (Node* node = bucket.m_head; node != nullptr; node = node->m_next) {
            if (node->m_entry.m_first == key) {
                node->m_entry.m_first = key;
                node->m_entry.m_second = value;
                return;
            }
        }
        Node* node = new Node{Entry(key, value), nullptr};
        append(bucket, node);
        ++m_count;
    }

    // Pointer to the stored value, or null when the key is absent.
    V* get(const K& key) {
        Node* node = findNode(key);
        return node == nullptr ? nullptr : &node->m_entry.m_second;
    }
    const V* get(const K& key) const {
        const Node* node = findNode(key);
        return node == nullptr ? nullptr : &node->m_entry.m_second;
    }

    // True and a copy of the value in out when the key is present; false (out untouched) otherwise.
    bool get(const K& key, V& out) const {
        const Node* node = findNode(key);
        if (node == nullptr) {
            return false;
        }
        out = node->m_entry.m_second;
        return true;
    }

    bool containsKey(const K& key) const { return findNode(key) != nullptr; }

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
    void clear() {
        for (uint32_t i = 0; i < m_bucketCount; ++i) {
            deleteChain(m_buckets[i].m_head);
            m_buckets[i].m_head = nullptr;
            m_buckets[i].m_tail = nullptr;
        }
        m_count = 0;
    }

    // Doubles the bucket count, moving every entry in iteration order to the end of its new bucket.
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
                append(buckets[BucketHash<K>::hash(node->m_entry.m_first) & (newCount - 1u)], node);
                node = next;
            }
        }
        delete[] m_buckets;
        m_buckets = buckets;
        m_bucketCount = newCount;
    }

    // "{ key: value, key: value }" in iteration order; an empty map gives "{  }".
    String toString() const {
        String text("{ ");
        bool first = true;
        for (const Entry& entry : *this) {
            if (!first) {
                text += ", ";
            }
            first = false;
            text += textOf(entry.m_first);
            text += ": ";
            text += textOf(entry.m_second);
        }
        text += " }";
        return text;
    }

    uint32_t size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    uint32_t bucketCount() const { return m_bucketCount; }
    // Index of the bucket that holds (or would hold) key.
    uint32_t bucketOf(const K& key) const { return indexOf(key); }

    Iterator begin() { return Iterator(this, firstBucket(), firstNode()); }
    Iterator end() { return Iterator(this, m_bucketCount, nullptr); }
    ConstIterator begin() const { return ConstIterator(this, firstBucket(), firstNode()); }
    ConstIterator end() const { return ConstIterator(this, m_bucketCount, nullptr); }

    void swap(Map& other) noexcept {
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

    static void deleteChain(Node* node) {
        while (node != nullptr) {
            Node* next = node->m_next;
            delete node;
            node = next;
        }
    }

    uint32_t indexOf(const K& key) const { return BucketHash<K>::hash(key) & (m_bucketCount - 1u); }

    Node* findNode(const K& key) const {
        for (Node* node = m_buckets[indexOf(key)].m_head; node != nullptr; node = node->m_next) {
            if (node->m_entry.m_first == key) {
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

    // Same bucket count: every bucket list is copied element by element in order.
    void copyEntriesFrom(const Map& other) {
        for (uint32_t i = 0; i < other.m_bucketCount; ++i) {
            for (const Node* node = other.m_buckets[i].m_head; node != nullptr; node = node->m_next) {
                append(m_buckets[i], new Node{node->m_entry, nullptr});
                ++m_count;
            }
        }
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

}  // namespace util
