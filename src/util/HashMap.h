#pragma once

#include <apr_hash.h>
#include <apr_pools.h>
#include <stdint.h>

#include <memory>
#include <type_traits>

#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/ContainerText.h"
#include "util/Mutex.h"
#include "util/Platform.h"
#include "util/String.h"

namespace util {

// How a key of util::HashMap becomes the bytes the APR table hashes and compares. By default these are all
// the bytes of the key object itself (sizeof(K): 4 for an int, 8 for a long long, a pair of ints or a pointer
// on a 64-bit build), so keys that differ in any byte never share an entry.
template <typename K>
struct HashMapKey {
    static_assert(std::is_trivially_copy_constructible<K>::value && std::is_trivially_destructible<K>::value,
                  "keys hashed by their raw bytes must be plain values");
    // The key as stored in an entry.
    static K store(const K& key) { return key; }
    static bool isValid(const K&) { return true; }
    static const void* bytes(const K& key) { return &key; }
    static apr_ssize_t length(const K&) { return static_cast<apr_ssize_t>(sizeof(K)); }
};

// A text key: its bytes without the terminating NUL. The entry keeps a copy that owns its bytes, so a key
// that shows a caller's text (an attached external text) may go away after the put.
template <>
struct HashMapKey<String> {
    static String store(const String& key) { return String::clone(key); }
    static bool isValid(const String&) { return true; }
    static const void* bytes(const String& key) { return key.c_str(); }
    static apr_ssize_t length(const String& key) { return static_cast<apr_ssize_t>(key.length()); }
};

// A C text key is looked up by content (an equal text at another address finds the entry). The map neither
// copies nor frees the text: it must outlive its entry. A null text is never stored and never found.
template <>
struct HashMapKey<const char*> {
    static const char* store(const char* key) { return key; }
    static bool isValid(const char* key) { return key != nullptr; }
    static const void* bytes(const char* key) { return key; }
    static apr_ssize_t length(const char*) { return APR_HASH_KEY_STRING; }
};

// Hash map over an APR hash table that lives in the map's own pool, optionally guarded by a re-entrant mutex
// "HashMapMutex" that every operation except iteration takes. Each entry is one heap record holding a copy of
// the key and of the value; a map of pointers owns only the pointers. The getters hand out copies of the
// value, so nothing handed out points into an entry that another thread may replace or remove.
//
// Iteration uses the table's single built-in iterator: one walk at a time per map, in the table's order
// (which carries no meaning), and the caller holds the map's lock (getMutex()) for the whole walk of a shared
// map.
template <typename K, typename V, apr_hashfunc_t HashFunc = &apr_hashfunc_default>
class HashMap {
    using KeyTraits = HashMapKey<K>;

public:
    // One entry: the map's copy of the key (never changed while stored) and the value.
    struct Entry {
        const K m_key;
        V m_value;

        const K& getKey() const { return m_key; }
        V& getValue() { return m_value; }
        const V& getValue() const { return m_value; }
    };

    template <typename EntryType>
    class BasicIterator {
    public:
        explicit BasicIterator(apr_hash_index_t* index) : m_index(index) {}
        EntryType& operator*() const { return *static_cast<EntryType*>(apr_hash_this_val(m_index)); }
        EntryType* operator->() const { return static_cast<EntryType*>(apr_hash_this_val(m_index)); }
        BasicIterator& operator++() {
            m_index = apr_hash_next(m_index);
            return *this;
        }
        bool operator==(const BasicIterator& other) const { return m_index == other.m_index; }
        bool operator!=(const BasicIterator& other) const { return m_index != other.m_index; }

    private:
        apr_hash_index_t* m_index;
    };
    using Iterator = BasicIterator<Entry>;
    using ConstIterator = BasicIterator<const Entry>;

    // The map's pool is a child of parent (a root pool when parent is null) named poolName; a synchronised
    // map gets its "HashMapMutex". Throws std::bad_alloc or AprException when pool or mutex cannot be made.
    // When the pool runs dry later, the operation that needed it throws std::bad_alloc and leaves the map as
    // it was. A map that is not synchronised makes its pool and table at its first entry (or getPool()): a
    // pool is a fresh page of its own, and many maps stay empty; the parent must then still be alive.
    explicit HashMap(apr_pool_t* parent = nullptr, const String& poolName = String(),
                     bool synchronised = false)
        : m_parent(parent), m_poolName(poolName), m_table(nullptr), m_mutex(nullptr) {
        if (synchronised) {
            makeTable();
            m_mutex = new Mutex(m_pool->get(), "HashMapMutex");
        }
    }

    // Destroys every entry, then the mutex, then the pool.
    virtual ~HashMap() {
        clear();
        delete m_mutex;
    }

    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;

    // True and a copy of the value in out when the key is present; false (out untouched) otherwise.
    bool get(const K& key, V& out) const {
        AutoLock<Mutex> lock(m_mutex);
        Entry* entry = find(key);
        if (entry == nullptr) {
            return false;
        }
        out = entry->m_value;
        return true;
    }

    // A copy of the value, or a value-initialised V (null for pointer values) when the key is absent.
    V get(const K& key) const {
        AutoLock<Mutex> lock(m_mutex);
        Entry* entry = find(key);
        return entry == nullptr ? V() : entry->m_value;
    }

    bool containsKey(const K& key) const {
        AutoLock<Mutex> lock(m_mutex);
        return find(key) != nullptr;
    }

    // An existing key gets the value assigned (the stored key stays); else a new entry {copy of key, value}.
    void put(const K& key, const V& value) {
        AutoLock<Mutex> lock(m_mutex);
        Entry* entry = find(key);
        if (entry != nullptr) {
            entry->m_value = value;
        } else {
            insert(key, value);
        }
    }

    // Adds {copy of key, value} only when the key is absent: true when added, false (stored value kept)
    // otherwise.
    bool putIfAbsent(const K& key, const V& value) {
        AutoLock<Mutex> lock(m_mutex);
        if (!KeyTraits::isValid(key) || find(key) != nullptr) {
            return false;
        }
        insert(key, value);
        return true;
    }

    // Takes the entry out of the table and destroys it: true when there was one.
    bool remove(const K& key) {
        AutoLock<Mutex> lock(m_mutex);
        Entry* entry = find(key);
        if (entry == nullptr) {
            return false;
        }
        apr_hash_set(m_table, KeyTraits::bytes(entry->m_key), KeyTraits::length(entry->m_key), nullptr);
        delete entry;
        return true;
    }

    // Removes and destroys every entry (what pointer values point to is not deleted).
    void clear() {
        AutoLock<Mutex> lock(m_mutex);
        apr_hash_index_t* index = first(m_table);
        while (index != nullptr) {
            Entry* entry = static_cast<Entry*>(apr_hash_this_val(index));
            // The iterator already knows the next entry, so the current one may leave the table.
            index = apr_hash_next(index);
            apr_hash_set(m_table, KeyTraits::bytes(entry->m_key), KeyTraits::length(entry->m_key), nullptr);
            delete entry;
        }
    }

    uint32_t size() const {
        AutoLock<Mutex> lock(m_mutex);
        return m_table != nullptr ? static_cast<uint32_t>(apr_hash_count(m_table)) : 0;
    }

    bool isEmpty() const { return size() == 0; }

    // Puts a copy of every entry of other into this map, pair by pair. When both maps are synchronised the
    // entries are first copied out under other's lock, so the two locks are never held together.
    void putAll(const HashMap& other) {
        if (&other == this) {
            return;
        }
        if (m_mutex != nullptr && other.m_mutex != nullptr) {
            HashMap snapshot;
            snapshot.putAll(other);
            putAll(snapshot);
            return;
        }
        AutoLock<Mutex> otherLock(other.m_mutex);
        AutoLock<Mutex> lock(m_mutex);
        for (apr_hash_index_t* index = first(other.m_table); index != nullptr;
             index = apr_hash_next(index)) {
            const Entry* entry = static_cast<const Entry*>(apr_hash_this_val(index));
            put(entry->m_key, entry->m_value);
        }
    }

    // "{ key: value, key: value }" in the table's order; an empty map gives "{  }".
    String toString() const {
        AutoLock<Mutex> lock(m_mutex);
        return bracedText(*this, [](String& text, const Entry& entry) {
            text += textOf(entry.m_key);
            text += ": ";
            text += textOf(entry.m_value);
        });
    }

    // The map's lock, null for a map that is not synchronised. Holders may iterate.
    Mutex* getMutex() const { return m_mutex; }
    bool isSynchronised() const { return m_mutex != nullptr; }
    // The map's pool (made now when the map has none yet).
    apr_pool_t* getPool() const {
        makeTable();
        return m_pool->get();
    }

    Iterator begin() { return Iterator(first(m_table)); }
    Iterator end() { return Iterator(nullptr); }
    ConstIterator begin() const { return ConstIterator(first(m_table)); }
    ConstIterator end() const { return ConstIterator(nullptr); }

private:
    static apr_hash_index_t* first(apr_hash_t* table) {
        return table != nullptr ? apr_hash_first(nullptr, table) : nullptr;
    }

    // The pool and the table, once.
    void makeTable() const {
        if (m_table == nullptr) {
            std::unique_ptr<AprPool> pool(new AprPool(m_parent, m_poolName, &onAprPoolAbort));
            m_table = apr_hash_make_custom(pool->get(), HashFunc);
            m_pool = std::move(pool);
        }
    }

    Entry* find(const K& key) const {
        if (!KeyTraits::isValid(key) || m_table == nullptr) {
            return nullptr;
        }
        return static_cast<Entry*>(apr_hash_get(m_table, KeyTraits::bytes(key), KeyTraits::length(key)));
    }

    // Caller holds the lock and has checked that the key is absent.
    void insert(const K& key, const V& value) {
        if (!KeyTraits::isValid(key)) {
            return;
        }
        makeTable();
        Entry* entry = new Entry{KeyTraits::store(key), value};
        try {
            addAprHashEntry(m_table, KeyTraits::bytes(entry->m_key), KeyTraits::length(entry->m_key), entry);
        } catch (...) {
            delete entry;
            throw;
        }
    }

    apr_pool_t* m_parent;
    String m_poolName;
    // Both null until the map's first entry (made at once for a synchronised map).
    mutable std::unique_ptr<AprPool> m_pool;
    mutable apr_hash_t* m_table;
    Mutex* m_mutex;
};

}  // namespace util
