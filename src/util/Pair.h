#pragma once

namespace util {

// A key and a value, stored in lists and maps; a plain record copied member by member. Destroying one
// destroys the value, then the key.
template <typename K, typename V>
struct KeyValuePair {
    KeyValuePair() : m_key(), m_value() {}
    KeyValuePair(const K& key, const V& value) : m_key(key), m_value(value) {}

    const K& getKey() const { return m_key; }
    const V& getValue() const { return m_value; }

    bool operator==(const KeyValuePair& other) const {
        return m_key == other.m_key && m_value == other.m_value;
    }
    bool operator!=(const KeyValuePair& other) const { return !(*this == other); }

    K m_key;
    V m_value;
};

// Two values held together; a plain record copied member by member. Destroying one destroys the second value,
// then the first.
template <typename K, typename V>
struct Pair {
    Pair() : m_first(), m_second() {}
    Pair(const K& first, const V& second) : m_first(first), m_second(second) {}

    const K& getFirst() const { return m_first; }
    const V& getSecond() const { return m_second; }

    bool operator==(const Pair& other) const {
        return m_first == other.m_first && m_second == other.m_second;
    }
    bool operator!=(const Pair& other) const { return !(*this == other); }

    K m_first;
    V m_second;
};

}  // namespace util
