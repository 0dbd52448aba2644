#pragma once

#include <apr_hash.h>
#include <apr_pools.h>
#include <stdint.h>

#include "util/HashMap.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace util {

// Set over a util::HashMap<T, char> that the set owns (the char values carry no meaning). Keys follow the
// map's rules (HashMapKey): C texts by content, other keys by all their bytes. Iteration yields the elements
// in the table's order; the rules for walking a shared set are those of the map (hold getMutex()).
template <typename T>
class HashSet {
    using MapType = HashMap<T, char, &apr_hashfunc_default>;

public:
    class ConstIterator {
    public:
        explicit ConstIterator(typename MapType::ConstIterator it) : m_it(it) {}
        const T& operator*() const { return m_it->m_key; }
        const T* operator->() const { return &m_it->m_key; }
        ConstIterator& operator++() {
            ++m_it;
            return *this;
        }
        bool operator==(const ConstIterator& other) const { return m_it == other.m_it; }
        bool operator!=(const ConstIterator& other) const { return m_it != other.m_it; }

    private:
        typename MapType::ConstIterator m_it;
    };

    explicit HashSet(apr_pool_t* parent = nullptr, const String& poolName = String(),
                     bool synchronised = false)
        : m_map(new MapType(parent, poolName, synchronised)) {}
    virtual ~HashSet() { delete m_map; }

    HashSet(const HashSet&) = delete;
    HashSet& operator=(const HashSet&) = delete;

    // True when the value was not yet in the set.
    bool add(const T& value) { return m_map->putIfAbsent(value, 0); }
    bool contains(const T& value) const { return m_map->containsKey(value); }
    // True when the value was in the set.
    bool remove(const T& value) { return m_map->remove(value); }
    void clear() { m_map->clear(); }
    uint32_t size() const { return m_map->size(); }
    bool isEmpty() const { return m_map->isEmpty(); }
    Mutex* getMutex() const { return m_map->getMutex(); }

    ConstIterator begin() const { return ConstIterator(static_cast<const MapType*>(m_map)->begin()); }
    ConstIterator end() const { return ConstIterator(static_cast<const MapType*>(m_map)->end()); }

private:
    MapType* m_map;
};

}  // namespace util
