/*
 * Gives loaded classes and class loaders numeric ids packed into 64-bit tags, and finds their
 * records again from a class, a tag or an id. A loader's id lives in the JVMTI tag of the loader
 * object, set at the first classLoaderToId; a class's tag lives in its ClassInfo and as a key of
 * m_tags, set by registerClass. removeClass takes the tag of a freed object and undoes the
 * registration, dropping the loader's entry with its last class. The id counters change under the
 * registry lock.
 */
#include "technology/java/jvmti/JvmtiLoadedClasses.h"

#include <cstring>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "technology/java/jvmti/JvmtiContext.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"
#include "technology/shared/ClassInfo.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {

using shared::ClassInfo;

namespace {

// Loaders and classes count separately from 1, and the flag in the tag keeps loader 1 apart from
// class 1. Id 0 is kept out of both counts: it stands for the bootstrap loader, and for untracked
// classes.
constexpr int64_t kFirstLoaderTag = makeObjectTag(1, 0, false, true);
constexpr int64_t kFirstClassTag = makeObjectTag(1, 0, true, false);
constexpr int64_t kUntrackedClassTag = makeObjectTag(0, 0, true, false);

// The log formats use %llu, and a variadic argument must have exactly that type; int64_t may be a
// plain long on some platforms.
unsigned long long asUnsigned(int64_t value) {
    return static_cast<unsigned long long>(value);
}

// Gives a block that JVMTI allocated back to it when the scope ends.
class JvmtiMemory {
public:
    // The block may be null, as after a failed JVMTI call, so a holder can be set up before the
    // error is checked and then covers early returns and throws too.
    JvmtiMemory(jvmtiEnv* env, void* block) : m_env(env), m_block(block) {}
    ~JvmtiMemory() {
        if (m_block != nullptr) {
            m_env->Deallocate(static_cast<unsigned char*>(m_block));
        }
    }
    // A copy would give the same block back to JVMTI twice.
    JvmtiMemory(const JvmtiMemory&) = delete;
    JvmtiMemory& operator=(const JvmtiMemory&) = delete;

private:
    jvmtiEnv* m_env;
    void* m_block;
};

}  // namespace

// ---- ClassLoader

JvmtiLoadedClasses::ClassLoader::ClassLoader(apr_pool_t* pool, JvmtiLoadedClasses* registry)
    : shared::LoadedClasses::ClassLoader(pool), m_registry(registry) {}

// Keeps the tag map in step when a class leaves its loader. The tag is read after the base call,
// so the record must still be alive then. A record that was never registered has tag 0, hence no
// class flag and no map entry to remove.
void JvmtiLoadedClasses::ClassLoader::removeClass(ClassInfo* record) {
    shared::LoadedClasses::ClassLoader::removeClass(record);
    if (record != nullptr && hasClassFlag(record->getTag())) {
        m_registry->m_tags->remove(getRegistryTag(record->getTag()));
    }
}

// ---- JvmtiLoadedClasses

JvmtiLoadedClasses::JvmtiLoadedClasses(agent::BaseAgent* agent, JvmtiContext* context)
    : shared::LoadedClasses(agent),
      m_context(context),
      m_nextLoaderTag(kFirstLoaderTag),
      m_nextClassTag(kFirstClassTag),
      m_tags(new TagMap(getPool(), kTagMapPoolName, true)) {}

// An exception leaving a destructor would end the process, so a failed clearing is only logged.
JvmtiLoadedClasses::~JvmtiLoadedClasses() {
    try {
        clear();
    } catch (const std::exception& e) {
        util::Log::logTo(log(), util::Log::kWarning, "JvmtiLoadedClasses::~JvmtiLoadedClasses(): %s",
                         e.what());
    }
    // Repeated because clear() may have thrown before it reached the map.
    m_tags->clear();
}

// The downcast relies on the loaders filed in this registry being of this nested type, whose
// removeClass also maintains the tag map.
JvmtiLoadedClasses::ClassLoader* JvmtiLoadedClasses::addClassLoader(int32_t id) {
    return static_cast<ClassLoader*>(fileClassLoader(
        id, std::unique_ptr<shared::LoadedClasses::ClassLoader>(new ClassLoader(getPool(), this))));
}

void JvmtiLoadedClasses::clear() {
    AutoLock lock(this);
    // The tag map goes first: its records are deleted by the base clearing, also when that fails half way.
    m_tags->clear();
    // The counters go back to 1 in the same locked step that empties the map, so registerClass
    // cannot pair an old counter with the new map.
    m_nextLoaderTag = kFirstLoaderTag;
    m_nextClassTag = kFirstClassTag;
    shared::LoadedClasses::clear();
}

// Sets where numbering goes on. An id without id bits, such as 0, is replaced by 1, because 0 is
// reserved; setNextIds(0, 7) makes the next loader 1.
void JvmtiLoadedClasses::setNextIds(int32_t loaderId, int32_t classId) {
    AutoLock lock(this);
    m_nextLoaderTag = makeObjectTag(getTagId(loaderId) != 0 ? loaderId : 1, 0, false, true);
    m_nextClassTag = makeObjectTag(getTagId(classId) != 0 ? classId : 1, 0, true, false);
}

util::Log* JvmtiLoadedClasses::log() const {
    return getAgent() != nullptr ? getAgent()->getLog() : nullptr;
}

// True guarantees that the agent and its logger exist, which is why callers use log() without a
// null check inside such a branch. The argument is a pointer to member that picks the flag to
// test.
bool JvmtiLoadedClasses::isDebug(agent::DebugFlag agent::DebugFlags::*flag) const {
    agent::BaseAgent* agent = getAgent();
    if (agent == nullptr) {
        return false;
    }
    agent::Configuration* configuration = agent->getConfiguration();
    if (configuration == nullptr || configuration->getDebugFlags() == nullptr ||
        !(configuration->getDebugFlags()->*flag).get()) {
        return false;
    }
    util::Log* logger = agent->getLog();
    return logger != nullptr && logger->isLoggable(util::Log::kDebug);
}

// Returns the loader's id, tagging the loader at the first meeting. The result 0 means the
// bootstrap loader (null), but also a missing environment or a failed tag call, so a caller cannot
// tell these apart.
int32_t JvmtiLoadedClasses::classLoaderToId(jobject loader) {
    if (loader == nullptr) {
        return 0;
    }
    jvmtiEnv* env = m_context->getJvmtiEnv();
    if (env == nullptr) {
        return 0;
    }
    // The whole look-up runs under the registry lock, so two threads meeting an untagged loader together
    // agree on one id.
    AutoLock lock(this);
    jlong tag = 0;
    jvmtiError error = env->GetTag(loader, &tag);
    if (error != JVMTI_ERROR_NONE) {
        m_context->logJvmtiErrorOnce(
            log(), util::Log::kWarning, error,
            "Couldn't get tag of classLoader. Hot sensor placement might not work as "
            "expected. This warning is reported only once.",
            kMessageClassLoaderToIdGetTag, true);
        return 0;
    }
    if (hasClassLoaderFlag(tag)) {
        if (isDebug(&agent::DebugFlags::debugClassLoaderTaggingNative)) {
            log()->logFormatted(
                util::Log::kDebug,
                "JvmtiLoadedClasses::classLoaderToId() ... classLoader with id %llu. Tag %llu",
                asUnsigned(getTagId(tag)), asUnsigned(tag));
        }
        return getTagId(tag);
    }
    // The id is used up before SetTag is tried, so a failure leaves a gap in the numbering. With a
    // fresh counter, the first untagged loader takes id 1 and the counter moves to 2; asking again
    // for that loader returns 1 through the flag check above.
    const int64_t taken = m_nextLoaderTag;
    m_nextLoaderTag = incrementTagId(m_nextLoaderTag);
    // The object may already carry tag bits that are not the registry's; merging keeps them where
    // a plain overwrite would lose them.
    const int64_t newTag = mergeRegistryTag(tag, taken);
    error = env->SetTag(loader, newTag);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(env, log(), util::Log::kWarning, error,
                      "Couldn't set tag of classLoader. Hot sensor placement might not work as expected.",
                      true);
        return 0;
    }
    if (isDebug(&agent::DebugFlags::debugClassLoaderTaggingNative)) {
        log()->logFormatted(util::Log::kDebug,
                            "JvmtiLoadedClasses::classLoaderToId() ... new classLoader got id %llu. Tag %llu",
                            asUnsigned(getTagId(newTag)), asUnsigned(newTag));
    }
    return getTagId(newTag);
}

// Gives the record a tag and files it in the tag map. Calling it again for the same record returns
// the tag it has, and 0 comes back for a null record. The JVMTI tag of the class itself is not set
// here.
int64_t JvmtiLoadedClasses::registerClass(ClassInfo* record) {
    if (record == nullptr) {
        return 0;
    }
    AutoLock lock(this);
    if (record->getTag() != 0) {
        return record->getTag();
    }
    // After the 31-bit ids wrapped, ids of classes still loaded are passed over, so that no two live classes
    // share a tag (the untracked id 0 is passed over by incrementTagId).
    int64_t tag = m_nextClassTag;
    // With n entries in the map, at most n ids are taken, so n steps are enough to reach a free
    // one. Example: the counter wrapped to 1 while ids 1 and 2 are live; the loop steps to 2, then
    // to 3, and the counter is left at 4.
    for (uint32_t left = m_tags->size(); left > 0 && m_tags->containsKey(tag); --left) {
        tag = incrementTagId(tag);
    }
    m_nextClassTag = incrementTagId(tag);
    record->setTag(tag);
    if (isDebug(&agent::DebugFlags::debugLoadedClassesNative)) {
        log()->logFormatted(
            util::Log::kDebug,
            "JvmtiLoadedClasses::registerClass() ... class %s of classLoader %ld got classId %llu",
            record->getName(), static_cast<long>(record->getClassLoaderId()), asUnsigned(tag));
    }
    m_tags->putIfAbsent(tag, record);
    util::Log::logTo(log(), util::Log::kFiner,
                     "JvmtiLoadedClasses::registerClass() ... Class %s was registered with id %d.",
                     record->getName(), getTagId(tag));
    return tag;
}

// The reverse of classLoaderToId. Null means no object to give: the bootstrap loader, no match, or
// an ambiguous one. A missing environment or a failed JVMTI call throws JvmtiError instead, so
// callers must be ready for both.
jobject JvmtiLoadedClasses::getClassLoaderForId(int32_t id) {
    if (id <= 0) {
        return nullptr;
    }
    static constexpr const char* kFailure =
        "Couldn't get classLoader. Hot sensor placement will not work as expected.";
    jvmtiEnv* env = m_context->getJvmtiEnv();
    if (env == nullptr) {
        throw JvmtiError(nullptr, JVMTI_ERROR_INVALID_ENVIRONMENT, kFailure);
    }
    jlong tag = makeObjectTag(id, 0, false, true);
    jint count = 0;
    jobject* objects = nullptr;
    const jvmtiError error = env->GetObjectsWithTags(1, &tag, &count, &objects, nullptr);
    JvmtiMemory objectsMemory(env, objects);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(env, log(), util::Log::kWarning, error, kFailure, true);
        throw JvmtiError(env, error, kFailure);
    }
    if (count <= 0 || objects == nullptr) {
        if (isDebug(&agent::DebugFlags::debugClassLoaderTaggingNative)) {
            log()->logFormatted(
                util::Log::kDebug,
                "JvmtiLoadedClasses::getClassLoaderForId() ... no classloader found for id %llu. "
                "Tag %llu",
                asUnsigned(id), asUnsigned(tag));
        }
        return nullptr;
    }
    // Nothing tells which of several objects with one tag is meant, so none is returned.
    if (count > 1) {
        util::Log::logTo(
            log(), util::Log::kInfo,
            "JvmtiLoadedClasses::getClassLoaderForId() ... more than 1 object found for id %llu. "
            "Tag %llu",
            asUnsigned(id), asUnsigned(tag));
        return nullptr;
    }
    // The array is freed on return, but the element is a JNI local reference that outlives it and
    // passes to the caller.
    return objects[0];
}

// Finds the record by loader id and class name, not by the class's own tag. Unlike classLoaderToId
// it does not tag an unknown loader, so a look-up changes nothing in the registry.
ClassInfo* JvmtiLoadedClasses::getClassInfo(jclass clazz) {
    jvmtiEnv* env = m_context->getJvmtiEnv();
    if (env == nullptr) {
        return nullptr;
    }
    jobject loader = nullptr;
    jvmtiError error = env->GetClassLoader(clazz, &loader);
    if (error != JVMTI_ERROR_NONE) {
        m_context->logJvmtiErrorOnce(
            log(), util::Log::kWarning, error,
            "JvmtiLoadedClasses::getClassInfo(jclass) ... Couldn't get the classloader. "
            "This warning is reported only once.",
            kMessageClassInfoGetClassLoader, true);
        return nullptr;
    }
    int32_t loaderId = 0;
    if (loader != nullptr) {
        jlong tag = 0;
        error = env->GetTag(loader, &tag);
        if (error != JVMTI_ERROR_NONE) {
            m_context->logJvmtiErrorOnce(
                log(), util::Log::kWarning, error,
                "JvmtiLoadedClasses::getClassInfo(jclass) ... Couldn't get tag of class. "
                "This warning is reported only once.",
                kMessageClassInfoGetTag, true);
            return nullptr;
        }
        // A loader the registry never tagged has no records; its classes are not those of the bootstrap
        // loader (id 0) either.
        if (!hasClassLoaderFlag(tag)) {
            return nullptr;
        }
        loaderId = getTagId(tag);
    }
    // Spares the signature call when the loader has no entry. The entry is fetched again below
    // under the lock, since it may have been removed in between.
    if (getClassLoader(loaderId) == nullptr) {
        return nullptr;
    }
    char* signature = nullptr;
    error = env->GetClassSignature(clazz, &signature, nullptr);
    JvmtiMemory signatureMemory(env, signature);
    if (error != JVMTI_ERROR_NONE) {
        m_context->logJvmtiErrorOnce(
            log(), util::Log::kWarning, error,
            "JvmtiLoadedClasses::getClassInfo(jclass) ... Couldn't get signature of class. "
            "This warning is reported only once.",
            kMessageClassInfoGetClassSignature, true);
        return nullptr;
    }
    // Only "L<name>;" names a class with a record: array classes ("[...") and primitive classes ("I") have
    // none.
    const std::size_t length = signature != nullptr ? std::strlen(signature) : 0;
    // The shortest accepted signature has three characters, such as "LA;".
    if (length < 3 || signature[0] != 'L' || signature[length - 1] != ';') {
        return nullptr;
    }
    // The name is cut out in place, in JVMTI's own buffer: "Ljava/lang/String;" loses its last
    // character, and signature + 1 then reads "java/lang/String". The buffer stays valid until
    // signatureMemory goes out of scope, after the look-up.
    signature[length - 1] = '\0';
    AutoLock lock(this);
    shared::LoadedClasses::ClassLoader* classLoader = getClassLoader(loaderId);
    return classLoader != nullptr ? classLoader->findClass(signature + 1) : nullptr;
}

// Masks the tag down to the registry's bits, as the map's keys hold no others. Loader tags lack
// the class flag and give null.
ClassInfo* JvmtiLoadedClasses::getClassInfoByTag(int64_t tag) {
    if (!hasClassFlag(tag)) {
        return nullptr;
    }
    return m_tags->get(getRegistryTag(tag));
}

// Takes the tag of a freed object. A record that its loader held is detached and returned alive to
// the caller; in the other cases the result is null, and a record without such a loader is deleted
// here.
ClassInfo* JvmtiLoadedClasses::removeClass(int64_t tag) {
    if (hasClassLoaderFlag(tag)) {
        if (isDebug(&agent::DebugFlags::debugClassLoaderTaggingNative)) {
            log()->logFormatted(
                util::Log::kDebug,
                "JvmtiLoadedClasses::removeClass() ... classLoader with id %llu was freed. Tag %llu",
                asUnsigned(getTagId(tag)), asUnsigned(tag));
        }
        // A freed loader changes nothing here; its entry goes when its last class is removed.
        return nullptr;
    }
    if (!hasClassFlag(tag) || isUntrackedClassTag(tag)) {
        return nullptr;
    }
    // Only the registry's bits name the record (the second field is not the registry's).
    const int64_t key = getRegistryTag(tag);
    AutoLock lock(this);
    ClassInfo* record = nullptr;
    const bool known = m_tags->get(key, record);
    if (!known || record == nullptr) {
        // An unknown tag is an ordinary miss. A key filed with a null record is a warning, because
        // registerClass files no null records.
        const int32_t level = known ? util::Log::kWarning : util::Log::kFine;
        util::Log::logTo(log(), level,
                         "JvmtiLoadedClasses::removeClass() ... Can't find class with TagId %llu",
                         asUnsigned(tag));
        return nullptr;
    }
    const bool debug = isDebug(&agent::DebugFlags::debugLoadedClassesNative);
    if (debug) {
        log()->logFormatted(util::Log::kDebug, "JvmtiLoadedClasses::removeClass() ... classId %llu",
                            asUnsigned(tag));
        log()->logFormatted(util::Log::kDebug,
                            "JvmtiLoadedClasses::removeClass() ... class name %s of classLoader %ld",
                            record->getName(), static_cast<long>(record->getClassLoaderId()));
    }
    // Unfiled before the record is detached or deleted, so that the map does not keep a pointer to
    // a record that is gone.
    m_tags->remove(key);
    const int32_t loaderId = record->getClassLoaderId();
    shared::LoadedClasses::ClassLoader* loader = getClassLoader(loaderId);
    // Only a record that its loader holds is counted; one its loader does not hold (the loader is gone, or
    // holds another record of that name) is not the registry's to count, and is deleted here.
    if (loader != nullptr && loader->findClass(record->getName()) == record) {
        if (debug) {
            // The class is still counted at this point, hence the minus one.
            log()->logFormatted(util::Log::kDebug,
                                "JvmtiLoadedClasses::removeClass() ... classloader has %ld classes loaded",
                                static_cast<long>(loader->getClassCount() - 1));
        }
        detachClass(loader, record->getName());
        if (loader->getClassCount() == 0) {
            removeClassLoader(loaderId);
        }
        return record;
    }
    util::Log::logTo(log(), util::Log::kFiner,
                     "JvmtiLoadedClasses::removeClass() ... Couldn't find JvmtiLoadedClasses for "
                     "classLoaderId %ld",
                     static_cast<long>(loaderId));
    record->release(getAgent());
    delete record;
    return nullptr;
}

int64_t JvmtiLoadedClasses::getUntrackedClassTag() const {
    return kUntrackedClassTag;
}

// Compares just the registry's bits, so a class counts as untracked even when the tag's other
// field is in use.
bool JvmtiLoadedClasses::isUntrackedClassTag(int64_t tag) {
    return getRegistryTag(tag) == kUntrackedClassTag;
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
