#pragma once

#include <apr_hash.h>
#include <apr_pools.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "util/AprPool.h"
#include "util/HashMap.h"

namespace agent {
class BaseAgent;
}
namespace util {
class Mutex;
}

namespace technology {
namespace shared {

class ClassInfo;

// The record of every class that went through the agent's class-load hook, grouped by the id of the defining
// class loader. It serves the upload of all known classes to the Collector after a (re)connect, class unload,
// the retransformation of classes at run time and the class counts. The virtual machine interface's agent
// makes its subclass, which supplies its own loader type.
//
// Locking: the registry's re-entrant "LoadedClassesMutex" serialises every change and every walk. Each
// operation below takes it itself; a caller that needs several steps to see one state (find, then add or
// remove; a walk with createIterator) holds it across them with AutoLock or lock/unlock. The loader map and
// every loader's name map also carry their own "HashMapMutex" for single look-ups, insertions and removals.
// Lock order: a channel's "SocketMutex", then "LoadedClassesMutex", then the maps' and the string cache's
// locks.
//
// The class count is always the number of records held by all loaders.
class LoadedClasses {
public:
    static constexpr const char* kPoolName = "LoadedClasses_memoryPool";
    static constexpr const char* kMutexName = "LoadedClassesMutex";

    class Iterator;

    // The classes of one class loader. Most loaders define exactly one class, so a loader starts with a
    // single record slot (no map, no pool) and makes its name map with its second class; it never goes back.
    // Records are filed under their (interned) name; the loader neither releases nor deletes a record it
    // merely drops (removeClass), but releaseClasses and the destructor do. Used under the registry's lock.
    class ClassLoader {
    public:
        // The parent pool of the name map that the second class makes.
        explicit ClassLoader(apr_pool_t* pool);
        ClassLoader(const ClassLoader&) = delete;
        ClassLoader& operator=(const ClassLoader&) = delete;
        // Deletes the records still held (their names must have been released) and the name map.
        virtual ~ClassLoader();
        // Drops the record filed under record's name (when it is that name's record of this loader); the
        // record itself is neither released nor deleted.
        virtual void removeClass(ClassInfo* record);

        // The record filed under the name (compared by bytes), or null.
        ClassInfo* findClass(const char* name) const;
        int32_t getClassCount() const;
        // Files the record under the name unless the name has a record already: true when filed. The name
        // must stay valid while the record is filed (it is the record's own interned name).
        bool putClass(const char* name, ClassInfo* record);
        // Releases (through the agent's string cache) and deletes every record. An entry of the name map
        // without a record throws util::IllegalStateException ("Illegal state").
        void releaseClasses(agent::BaseAgent* agent);
        bool isMapForm() const { return m_classes != nullptr; }

    private:
        friend class LoadedClasses;
        friend class Iterator;
        using ClassMap = util::HashMap<const char*, ClassInfo*, &apr_hashfunc_default>;

        apr_pool_t* m_pool;
        // The single record (single form), or null.
        ClassInfo* m_single;
        // The name map (map form), or null.
        ClassMap* m_classes;
    };

    // A walk over every record of every loader, in the order of the hash tables. It holds the registry's
    // lock from its creation to its destruction, so it stays valid while it lives; records must not be added
    // or removed and no other walk of the registry started on the same thread while it lives.
    class Iterator {
    public:
        explicit Iterator(LoadedClasses* registry);
        ~Iterator();
        Iterator(const Iterator&) = delete;
        Iterator& operator=(const Iterator&) = delete;

        // True while fewer records were returned than the registry holds.
        bool hasNext() const;
        // The next record, or null when none is left (the count returned then stays).
        ClassInfo* next();

    private:
        using LoaderMap = util::HashMap<int32_t, ClassLoader*, &apr_hashfunc_default>;

        // Moves to the first record of the next loader; false when no loader is left.
        bool advanceLoader();

        LoadedClasses* m_registry;
        int32_t m_returned;
        bool m_started;
        LoaderMap::Iterator m_loader;
        ClassLoader* m_current;
        ClassLoader::ClassMap::Iterator m_class;
        // The current loader is in the single form and its record is still to be returned.
        bool m_singlePending;
    };

    // Holds the registry's lock for its whole life.
    class AutoLock {
    public:
        explicit AutoLock(LoadedClasses* registry);
        ~AutoLock();
        AutoLock(const AutoLock&) = delete;
        AutoLock& operator=(const AutoLock&) = delete;

    private:
        LoadedClasses* m_registry;
    };

    // The pool (a child of the agent's pool), the lock and the loader map; empty. The agent is not owned.
    explicit LoadedClasses(agent::BaseAgent* agent);
    LoadedClasses(const LoadedClasses&) = delete;
    LoadedClasses& operator=(const LoadedClasses&) = delete;

    // ---- virtual operations, in slot order

    // Makes a loader and files it under the id when the id has none; returns the new loader. Subclasses
    // return their own loader type. Callers call it after getClassLoader found nothing.
    virtual ClassLoader* addClassLoader(int32_t id);
    // clear, then the loader map, the lock and the pool.
    virtual ~LoadedClasses();
    // Releases and deletes every record and every loader; both counts become 0.
    virtual void clear();

    // ---- the lock

    void lock();
    void unlock();
    // 0 when acquired within the time-out (microseconds), else the status of util::Mutex::tryLock.
    int32_t tryLock(int64_t timeoutMicros);

    // ---- records

    // The loader of the id, or null.
    ClassLoader* getClassLoader(int32_t id);
    // Files the record with its class loader (made when needed): the loader id, or -1 when the loader has a
    // record of that name already (or the record is null or nameless), and the caller keeps the record.
    // Otherwise the registry owns it.
    int32_t addClass(ClassInfo* record);
    // When the loader holds a record of record's name: drops, releases and deletes that record (which may be
    // record itself).
    void removeClassFromLoader(ClassInfo* record, ClassLoader* loader);
    // Releases and deletes the loader of the id with every record it still holds (the class count drops by
    // their number); logs at finer. An id without a loader changes nothing.
    void removeClassLoader(int32_t id);

    // Records held.
    int32_t getClassCount();
    // Records added since the last clear.
    int32_t getTotalClassCount();
    // A new walk, owned by the caller, holding the lock while it lives.
    std::unique_ptr<Iterator> createIterator();
    // Calls visit(loader id, class count) for every loader, in the order of the loader map, under the lock;
    // visit must not change the registry. Returns the number of loaders visited.
    int32_t forEachClassLoader(const std::function<void(int32_t id, int32_t classCount)>& visit);

    agent::BaseAgent* getAgent() const { return m_agent; }

protected:
    // The parent pool of the loaders' name maps.
    apr_pool_t* getPool() const { return m_pool.get(); }
    // Files a loader that addClassLoader made under the id and returns it; when the id has a loader already,
    // the new one is deleted and the filed one returned.
    ClassLoader* fileClassLoader(int32_t id, std::unique_ptr<ClassLoader> loader);
    // Takes the loader's record of the name out of the registry (the class count drops by one) and hands it
    // to the caller, who releases and deletes it; null when the loader has none.
    ClassInfo* detachClass(ClassLoader* loader, const char* name);

private:
    using LoaderMap = util::HashMap<int32_t, ClassLoader*, &apr_hashfunc_default>;

    agent::BaseAgent* m_agent;
    util::AprPool m_pool;
    util::Mutex* m_mutex;
    int32_t m_classCount;
    int32_t m_totalCount;
    LoaderMap* m_loaders;
};

}  // namespace shared
}  // namespace technology
