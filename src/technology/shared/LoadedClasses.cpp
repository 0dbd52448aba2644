/*
 * Keeps a registry of loaded classes, grouped by class loader id, and owns the records it holds. A
 * record enters through addClass, which finds or creates the loader for its id and files the
 * record there by name; it leaves through detachClass, which hands ownership to the caller, or
 * through the removal methods, which release and delete it. Each loader stores one record directly
 * and switches to a name map when a second arrives. The registry methods and the iterator share
 * one mutex, which some methods take again while already holding it, so it must be re-entrant.
 * ClassLoader does no locking of its own for its single record and relies on its callers for that.
 */
#include "technology/shared/LoadedClasses.h"

#include <cstring>

#include "agent/BaseAgent.h"
#include "technology/shared/ClassInfo.h"
#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace technology {
namespace shared {

namespace {

constexpr const char* kLoaderMapPoolName = "LoadedClasses_loaderMap";
constexpr const char* kClassMapPoolName = "LoadedClasses_classMap";

// Releases a record through the agent's string cache and deletes it.
void releaseAndDelete(ClassInfo* record, agent::BaseAgent* agent) {
    // The release needs the live record, so it comes before the delete.
    record->release(agent);
    delete record;
}

// Empties a loader's name map, handing each record to take after its entry left the map (the entry's key is
// the record's name, which taking the record may free). False when an entry had no record.
template <typename ClassMap, typename Take>
bool takeAll(ClassMap& classes, Take&& take) {
    // The map's mutex stays held while take runs, so take must not wait on a thread that needs
    // this map.
    util::AutoLock<util::Mutex> lock(classes.getMutex());
    bool complete = true;
    auto it = classes.begin();
    while (it != classes.end()) {
        const char* name = it->getKey();
        ClassInfo* record = it->getValue();
        // The walk moves on first: removing the entry it has just left is safe.
        ++it;
        classes.remove(name);
        if (record != nullptr) {
            take(record);
        } else {
            // A missing record is only noted, so the walk still empties the whole map before the
            // caller learns of it.
            complete = false;
        }
    }
    return complete;
}

}  // namespace

// ---- ClassLoader

LoadedClasses::ClassLoader::ClassLoader(apr_pool_t* pool)
    : m_pool(pool), m_single(nullptr), m_classes(nullptr) {}

// Deletes what is still held without going through the agent. After releaseClasses there is
// nothing left to delete but the empty map itself.
LoadedClasses::ClassLoader::~ClassLoader() {
    if (m_classes != nullptr) {
        takeAll(*m_classes, [](ClassInfo* record) { delete record; });
        delete m_classes;
    }
    delete m_single;
}

// Looks in the map once there is one, otherwise compares with the single record. The result still
// belongs to the loader, and a null name finds nothing.
ClassInfo* LoadedClasses::ClassLoader::findClass(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    if (m_classes != nullptr) {
        return m_classes->get(name);
    }
    if (m_single != nullptr && m_single->getName() != nullptr &&
        std::strcmp(m_single->getName(), name) == 0) {
        return m_single;
    }
    return nullptr;
}

int32_t LoadedClasses::ClassLoader::getClassCount() const {
    if (m_classes != nullptr) {
        return static_cast<int32_t>(m_classes->size());
    }
    return m_single != nullptr ? 1 : 0;
}

// Takes ownership only when it returns true; on false the caller still owns the record. With "A"
// stored, putting "B" builds a map of both, while putting "A" again returns false before a map is
// made. The name should be the record's own, since takeAll relies on the key staying readable
// until the record is taken.
bool LoadedClasses::ClassLoader::putClass(const char* name, ClassInfo* record) {
    if (name == nullptr || record == nullptr) {
        return false;
    }
    if (m_classes == nullptr) {
        if (m_single == nullptr) {
            m_single = record;
            return true;
        }
        if (std::strcmp(m_single->getName(), name) == 0) {
            return false;
        }
        // The second class: the loader moves to its name map (in a pool of its own) for good.
        auto* classes = new ClassMap(m_pool, kClassMapPoolName, true);
        // The first record is in the map before m_single is cleared, so it stays reachable and
        // ends up with one owner.
        classes->put(m_single->getName(), m_single);
        m_classes = classes;
        m_single = nullptr;
    }
    return m_classes->putIfAbsent(name, record);
}

// Unlinks by name and deletes nothing, so whoever calls this must already hold the pointer and
// becomes its owner.
void LoadedClasses::ClassLoader::removeClass(ClassInfo* record) {
    if (record == nullptr || record->getName() == nullptr) {
        return;
    }
    if (m_classes != nullptr) {
        m_classes->remove(record->getName());
    } else if (m_single != nullptr && std::strcmp(m_single->getName(), record->getName()) == 0) {
        m_single = nullptr;
    }
}

void LoadedClasses::ClassLoader::releaseClasses(agent::BaseAgent* agent) {
    if (m_classes != nullptr) {
        // The exception comes after the map has been emptied, so the loader can be deleted
        // normally even when this throws.
        if (!takeAll(*m_classes, [agent](ClassInfo* record) { releaseAndDelete(record, agent); })) {
            throw util::IllegalStateException("Illegal state");
        }
        return;
    }
    if (m_single != nullptr) {
        releaseAndDelete(m_single, agent);
        // Cleared so that the destructor does not delete the record a second time.
        m_single = nullptr;
    }
}

// ---- Iterator

LoadedClasses::Iterator::Iterator(LoadedClasses* registry)
    : m_registry(registry),
      m_returned(0),
      m_started(false),
      m_loader(nullptr),
      m_current(nullptr),
      m_class(nullptr),
      m_singlePending(false) {
    // The registry stays locked for the iterator's whole life, which keeps loaders and records in
    // place for other threads' sake during the walk.
    m_registry->lock();
}

LoadedClasses::Iterator::~Iterator() {
    m_registry->unlock();
}

// Compares the records handed out with the registry's live count, so the answer holds only while
// no class is added or removed during the walk.
bool LoadedClasses::Iterator::hasNext() const {
    return m_returned < m_registry->m_classCount;
}

// Moves to the next loader and sets up the walk over its records. The first call starts at the
// beginning instead of stepping, and at the end m_current becomes null, so further calls keep
// returning false.
bool LoadedClasses::Iterator::advanceLoader() {
    if (!m_started) {
        m_loader = m_registry->m_loaders->begin();
        m_started = true;
    } else if (m_loader != m_registry->m_loaders->end()) {
        ++m_loader;
    }
    if (m_loader == m_registry->m_loaders->end()) {
        m_current = nullptr;
        return false;
    }
    m_current = m_loader->getValue();
    if (m_current->m_classes != nullptr) {
        m_class = m_current->m_classes->begin();
        m_singlePending = false;
    } else {
        m_singlePending = m_current->m_single != nullptr;
    }
    return true;
}

ClassInfo* LoadedClasses::Iterator::next() {
    // Loops so that loaders without records are skipped. With loaders holding 0, 1 and 2 records,
    // three calls return a record and the fourth returns null.
    for (;;) {
        if (m_current != nullptr) {
            ClassInfo* record = nullptr;
            if (m_current->m_classes != nullptr) {
                if (m_class != m_current->m_classes->end()) {
                    record = m_class->getValue();
                    ++m_class;
                }
            } else if (m_singlePending) {
                record = m_current->m_single;
                m_singlePending = false;
            }
            if (record != nullptr) {
                ++m_returned;
                return record;
            }
        }
        if (!advanceLoader()) {
            return nullptr;
        }
    }
}

// ---- AutoLock

LoadedClasses::AutoLock::AutoLock(LoadedClasses* registry) : m_registry(registry) {
    m_registry->lock();
}

LoadedClasses::AutoLock::~AutoLock() {
    m_registry->unlock();
}

// ---- LoadedClasses

LoadedClasses::LoadedClasses(agent::BaseAgent* agent)
    : m_agent(agent),
      m_pool(agent != nullptr ? agent->getPool() : nullptr, kPoolName),
      m_mutex(nullptr),
      m_classCount(0),
      m_totalCount(0),
      m_loaders(nullptr) {
    // The local owner frees the mutex if creating the map throws, because the destructor does not
    // run for an object whose constructor failed.
    std::unique_ptr<util::Mutex> mutex(new util::Mutex(m_pool.get(), kMutexName));
    m_loaders = new LoaderMap(m_pool.get(), kLoaderMapPoolName, true);
    m_mutex = mutex.release();
}

LoadedClasses::~LoadedClasses() {
    try {
        // An exception leaving a destructor would end the process, so a failure is caught here and
        // at most logged.
        clear();
    } catch (const std::exception& e) {
        util::Log* log = m_agent != nullptr ? m_agent->getLog() : nullptr;
        if (log != nullptr && log->isLoggable(util::Log::kWarning)) {
            log->logFormatted(util::Log::kWarning, "LoadedClasses::~LoadedClasses(): %s", e.what());
        }
    }
    // Loaders that clear could not take apart are deleted with what they still hold.
    for (auto& entry : *m_loaders) {
        delete entry.getValue();
    }
    delete m_loaders;
    delete m_mutex;
}

LoadedClasses::ClassLoader* LoadedClasses::addClassLoader(int32_t id) {
    return fileClassLoader(id, std::unique_ptr<ClassLoader>(new ClassLoader(m_pool.get())));
}

// A loader already filed under the id wins, and the new one is then freed by its unique_ptr.
// Ownership is given up only after put has returned, so an exception there leaves nothing behind.
LoadedClasses::ClassLoader* LoadedClasses::fileClassLoader(int32_t id, std::unique_ptr<ClassLoader> loader) {
    util::AutoLock<util::Mutex> lock(m_mutex);
    ClassLoader* existing = m_loaders->get(id);
    if (existing != nullptr) {
        return existing;
    }
    m_loaders->put(id, loader.get());
    return loader.release();
}

void LoadedClasses::clear() {
    util::AutoLock<util::Mutex> lock(m_mutex);
    util::AutoLock<util::Mutex> mapLock(m_loaders->getMutex());
    // Every loader is taken apart before a failure is passed on, so none stays behind half released.
    bool failed = false;
    for (auto& entry : *m_loaders) {
        ClassLoader* loader = entry.getValue();
        try {
            loader->releaseClasses(m_agent);
        } catch (const util::IllegalStateException&) {
            failed = true;
        }
        delete loader;
        // If some other exception leaves the loop, the destructor's sweep meets null here instead
        // of a deleted loader.
        entry.getValue() = nullptr;
    }
    m_loaders->clear();
    m_classCount = 0;
    m_totalCount = 0;
    if (failed) {
        throw util::IllegalStateException("Illegal state");
    }
}

void LoadedClasses::lock() {
    m_mutex->lock();
}

void LoadedClasses::unlock() {
    m_mutex->unlock();
}

int32_t LoadedClasses::tryLock(int64_t timeoutMicros) {
    return m_mutex->tryLock(timeoutMicros);
}

// The pointer stays valid only until the loader is removed or the registry cleared, so hold the
// registry lock while using it if other threads may do either.
LoadedClasses::ClassLoader* LoadedClasses::getClassLoader(int32_t id) {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return m_loaders->get(id);
}

// Returns the loader id on success and then owns the record. On -1, for a null record, a missing
// name or a name already in that loader, the caller keeps it. The same name may exist under
// different loaders.
int32_t LoadedClasses::addClass(ClassInfo* record) {
    if (record == nullptr || record->getName() == nullptr) {
        return -1;
    }
    util::AutoLock<util::Mutex> lock(m_mutex);
    const int32_t id = record->getClassLoaderId();
    ClassLoader* loader = getClassLoader(id);
    if (loader == nullptr) {
        loader = addClassLoader(id);
    }
    if (loader->findClass(record->getName()) != nullptr || !loader->putClass(record->getName(), record)) {
        return -1;
    }
    ++m_classCount;
    // Removal does not lower this total; only clear resets it. After three adds and one detach the
    // class count is 2 and the total 3.
    ++m_totalCount;
    return id;
}

// Matches by name, so the record deleted is the one the loader holds, which need not be the object
// passed in. If it is the same object, the caller's pointer is dead afterwards. The release runs
// after detachClass has dropped its lock.
void LoadedClasses::removeClassFromLoader(ClassInfo* record, ClassLoader* loader) {
    if (record == nullptr || loader == nullptr) {
        return;
    }
    ClassInfo* found = detachClass(loader, record->getName());
    if (found != nullptr) {
        releaseAndDelete(found, m_agent);
    }
}

ClassInfo* LoadedClasses::detachClass(ClassLoader* loader, const char* name) {
    if (loader == nullptr) {
        return nullptr;
    }
    util::AutoLock<util::Mutex> lock(m_mutex);
    ClassInfo* found = loader->findClass(name);
    if (found == nullptr) {
        return nullptr;
    }
    // Lowered only once the class is known to be present, so detaching an unknown name leaves the
    // count alone. The loader must belong to this registry for the count to stay right.
    --m_classCount;
    loader->removeClass(found);
    return found;
}

void LoadedClasses::removeClassLoader(int32_t id) {
    util::AutoLock<util::Mutex> lock(m_mutex);
    ClassLoader* loader = m_loaders->get(id);
    if (loader == nullptr) {
        return;
    }
    // The records still held leave the count with their loader.
    m_classCount -= loader->getClassCount();
    // The entry goes before the release, so a failure there cannot leave the map pointing at a
    // deleted loader.
    m_loaders->remove(id);
    try {
        loader->releaseClasses(m_agent);
    } catch (const util::IllegalStateException&) {
        delete loader;
        throw;
    }
    delete loader;
    util::Log* log = m_agent != nullptr ? m_agent->getLog() : nullptr;
    if (log != nullptr && log->isLoggable(util::Log::kFiner)) {
        log->logFormatted(util::Log::kFiner,
                          "LoadedClasses::removeClassLoader() ... Removing ClassLoader with id %d", id);
    }
}

int32_t LoadedClasses::getClassCount() {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return m_classCount;
}

// Calls visit with the registry locked and an iterator into the loader map open, so visit must not
// add or remove loaders. Returns how many loaders were visited.
int32_t LoadedClasses::forEachClassLoader(const std::function<void(int32_t id, int32_t classCount)>& visit) {
    util::AutoLock<util::Mutex> lock(m_mutex);
    int32_t visited = 0;
    for (auto entry = m_loaders->begin(); entry != m_loaders->end(); ++entry) {
        ClassLoader* loader = entry->getValue();
        if (loader != nullptr) {
            visit(entry->getKey(), loader->getClassCount());
            ++visited;
        }
    }
    return visited;
}

int32_t LoadedClasses::getTotalClassCount() {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return m_totalCount;
}

// The registry is locked from here until the returned iterator is destroyed, so keep it
// short-lived and destroy it on the thread that created it.
std::unique_ptr<LoadedClasses::Iterator> LoadedClasses::createIterator() {
    return std::unique_ptr<Iterator>(new Iterator(this));
}

}  // namespace shared
}  // namespace technology
