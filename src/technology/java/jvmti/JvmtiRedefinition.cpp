// Hot sensor placement on the JVMTI agent: classes that are loaded already get new bytes through
// RedefineClasses, in batches that are split until single classes fail, with the capabilities added when the
// environment lacks them and the recovery bytes kept in the classes' records. And the method guard: method
// ids mapped to weak references of their classes at ClassPrepare, so that a method's class is never asked of
// an unloaded class, and the entries of unloaded classes are dropped by a periodic clean-up.

#include <cstring>
#include <memory>
#include <vector>

#include "agent/DebugFlags.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/JniUtil.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiBlock.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"
#include "technology/shared/ClassInfo.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "util/ReadWriteLock.h"

namespace technology {
namespace java {
namespace jvmti {

namespace {

// The tag the retransformer thread gives a class while it passes the class-load hook: never skipped.
constexpr jlong kRetransformTag = -1;

// "MethodClassMapLock" for a block, exclusive or shared.
class MapLock {
public:
    // The constructor takes the lock in one of two modes and the destructor releases either with
    // the same unlock(). Code that changes m_methodClasses or m_guardedClasses asks for the
    // exclusive mode; code that only looks something up or reads a size asks for the shared one.
    MapLock(util::ReadWriteLock* lock, bool exclusive) : m_lock(lock) {
        if (exclusive) {
            m_lock->lock();
        } else {
            m_lock->readLock();
        }
    }
    ~MapLock() { m_lock->unlock(); }
    MapLock(const MapLock&) = delete;
    MapLock& operator=(const MapLock&) = delete;

private:
    util::ReadWriteLock* m_lock;
};

}  // namespace

// The C entry point the VM calls for the event. Without an agent instance the event is dropped,
// and the class gets no entry in the method guard.
void JNICALL ClassPrepare(jvmtiEnv* jvmti, JNIEnv* env, jthread, jclass clazz) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent != nullptr) {
        agent->classPrepare(jvmti, env, clazz);
    }
}

// ---- the redefined-class set

void JvmtiAgent::clearRedefinedClasses() {
    m_redefinedClasses.clear();
}

// Adds the class to the set that isRedefinitionSkipped looks in, keyed by its registry tag. An
// untagged class (0) and one passing through the retransformer (-1) are left out, since neither
// value tells which class it is.
void JvmtiAgent::rememberRedefinedClass(JNIEnv*, jclass clazz) {
    jvmtiEnv* jvmti = getJvmtiEnv();
    jlong tag = 0;
    const jvmtiError error = jvmti->GetTag(clazz, &tag);
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(jvmti, error, "Error getting tag");
    }
    if (tag != 0 && tag != kRetransformTag) {
        // Only the registry's bits make the key, so it stays the same whatever the second field
        // holds: id 5 with the class flag gives bit 61 plus 5, with a second field of 0 as with
        // one of 9.
        m_redefinedClasses.add(static_cast<long long>(getRegistryTag(tag)));
    }
}

// Both special tags must be compared before the tag is reduced to its registry bits: -1 has every
// bit set and would otherwise turn into id 0x7FFFFFFF with both flags, an ordinary looking key.
bool JvmtiAgent::isRedefinitionSkipped(jclass clazz) {
    jvmtiEnv* jvmti = getJvmtiEnv();
    jlong tag = 0;
    const jvmtiError error = jvmti->GetTag(clazz, &tag);
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(jvmti, error, "Error getting tag");
    }
    if (tag == 0) {
        // Redefined by someone else, or never registered.
        return true;
    }
    if (tag == kRetransformTag) {
        return false;
    }
    // A running heap dump's id in the second field does not change which class it is.
    return m_redefinedClasses.contains(static_cast<long long>(getRegistryTag(tag)));
}

jobject JvmtiAgent::getClassLoaderById(int32_t id) {
    // The registry asks the VM for tagged objects, which must happen without the registry's lock.
    return getJvmtiLoadedClasses()->getClassLoaderForId(id);
}

// ---- redefinition

jint JvmtiAgent::ensureRedefineCapabilities() {
    util::Log* log = getLog();
    jvmtiEnv* jvmti = getJvmtiEnv();
    jvmtiCapabilities current;
    std::memset(&current, 0, sizeof current);
    jvmtiError error = jvmti->GetCapabilities(&current);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(jvmti, log, util::Log::kWarning, error, "Could not get capabilities.", true);
        return error;
    }
    // An environment that can redefine already is done after this one query, so calling this
    // method before each batch, as redefineClass does, costs little.
    if (current.can_redefine_classes) {
        return JVMTI_ERROR_NONE;
    }
    jvmtiCapabilities potential;
    std::memset(&potential, 0, sizeof potential);
    error = jvmti->GetPotentialCapabilities(&potential);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(jvmti, log, util::Log::kWarning, error, "Could not get potential capabilities.", true);
        return error;
    }
    jvmtiCapabilities wanted;
    std::memset(&wanted, 0, sizeof wanted);
    // Each bit is copied from the potential set because AddCapabilities refuses the whole request
    // when one wanted capability is not available. Bits left at 0 are simply not asked for;
    // capabilities the environment holds already stay.
    wanted.can_redefine_classes = potential.can_redefine_classes;
    wanted.can_redefine_any_class = potential.can_redefine_any_class;
    wanted.can_generate_all_class_hook_events = potential.can_generate_all_class_hook_events;
    error = jvmti->AddCapabilities(&wanted);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(jvmti, log, util::Log::kWarning, error, "Could not set capabilities. ", true);
        return error;
    }
    // What the environment holds now decides, not what was asked for: a VM that cannot redefine at all
    // adds nothing and says so without an error.
    std::memset(&current, 0, sizeof current);
    error = jvmti->GetCapabilities(&current);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(jvmti, log, util::Log::kWarning, error, "Could not get capabilities.", true);
        return error;
    }
    // Only can_redefine_classes decides. The other two capabilities are asked for as well, but
    // their absence is no error here.
    return current.can_redefine_classes ? JVMTI_ERROR_NONE : JVMTI_ERROR_NOT_AVAILABLE;
}

// Tries the range as one batch and, on an error, halves it and calls itself for both parts. The
// result counts finished batches, not classes: with five classes of which only index 3 is refused,
// the batches end as {0,1}, {2}, {3} and {4}, which returns 4. A failed class counts as well; its
// error is found in the request.
int32_t JvmtiAgent::redefineClassesInSteps(JNIEnv* env, RedefinitionRequest& request, int32_t offset,
                                           int32_t count) {
    JavaInstrumentorClient* client = getJavaInstrumentorClient();
    if (client != nullptr) {
        client->clearBlacklist();
    }
    const int32_t accepted = request.getAcceptedCount();
    // Cuts the range to the accepted classes: with 5 accepted, offset 3 and count 10 become count
    // 2. The comparison subtracts instead of adding offset and count, so a huge count cannot
    // overflow. An offset outside the range gives 0, and a negative count passes through to the
    // next check.
    if (offset < 0 || offset > accepted || count > accepted - offset) {
        count = offset < 0 || offset > accepted ? 0 : accepted - offset;
    }
    if (count <= 0) {
        return 0;
    }
    util::Log* log = getLog();
    const jint result = redefineClass(env, request, offset, count);
    // Looked at before the split, because smaller batches would meet the same answer.
    if (result == JVMTI_ERROR_NOT_AVAILABLE) {
        // Nothing can be redefined here: no class of the batch is, and the Collector hears it of each.
        for (int32_t index = offset; index < offset + count; ++index) {
            request.putError(index, JVMTI_ERROR_NOT_AVAILABLE);
        }
        return 1;
    }
    // RedefineClasses installs none of a batch's classes when it returns an error, so the halves
    // can be offered again. A count of 5 splits into 2 and 3; both parts hold at least one class,
    // so the recursion ends at single classes.
    if (result != JVMTI_ERROR_NONE && count > 1) {
        const int32_t half = count / 2;
        return redefineClassesInSteps(env, request, offset, half) +
               redefineClassesInSteps(env, request, offset + half, count - half);
    }
    const std::vector<RedefinitionRequest::Accepted>& classes = request.getAccepted();
    // An error that gets this far belongs to a batch of one, since larger ones were split above.
    // That is why offset alone names the class to log and to report.
    if (result != JVMTI_ERROR_NONE) {
        log->logFormatted(util::Log::kWarning, "%s not redefined. Error code %i.",
                          classes[static_cast<size_t>(offset)].m_record->m_name.c_str(), static_cast<int>(result));
        request.putError(offset, result);
        return 1;
    }
    const agent::DebugFlags* flags = getDebugFlags();
    const bool debug = flags != nullptr && flags->debugHotSensorPlacementNative;
    const int32_t level = debug ? util::Log::kDebug : util::Log::kFine;
    // The level is checked once in front of the loop, so a large batch costs nothing when its
    // names would not be logged.
    if (log->isLoggable(level)) {
        for (int32_t index = offset; index < offset + count; ++index) {
            log->logFormatted(level, "%s successfully redefined.",
                              classes[static_cast<size_t>(index)].m_record->m_name.c_str());
        }
    }
    return 1;
}

// Defines the agent classes a redefined class refers to in that class's own loader. The loop goes
// on after a failure, so the log names every class that could not be defined, while one failure is
// enough for the result false.
bool JvmtiAgent::defineAgentClassesOf(JNIEnv* env, const RedefinitionClass& record) {
    AutoJniLocalRef<jobject> loader(env, getClassLoaderById(record.m_loaderId));
    bool defined = true;
    for (const util::String& name : record.m_agentClasses) {
        // The agent's classes are kept under their internal names, in the VM's form.
        util::String internal = toModifiedUtf8(name);
        // For example "com.example.Probe" becomes "com/example/Probe".
        internal.replace('.', '/');
        if (!defineAgentClassByName(env, loader.get(), internal.c_str())) {
            getLog()->logFormatted(util::Log::kWarning,
                                   "Agent class %s of %s could not be defined: the class is not redefined.",
                                   internal.c_str(), record.m_name.c_str());
            defined = false;
        }
    }
    return defined;
}

// Redefines one batch and answers with a JVMTI error code that redefineClassesInSteps uses to
// decide whether to split. The range must already be cut to the accepted classes, as the vector is
// indexed without a check.
jint JvmtiAgent::redefineClass(JNIEnv* env, RedefinitionRequest& request, int32_t offset, int32_t count) {
    util::Log* log = getLog();
    try {
        const JavaConfiguration* configuration = getJavaConfiguration();
        if (configuration == nullptr || !configuration->isHotSensorPlacementAvailable()) {
            return JVMTI_ERROR_NOT_AVAILABLE;
        }
        const jint capable = ensureRedefineCapabilities();
        if (capable != JVMTI_ERROR_NONE) {
            return capable;
        }
        if (log->isLoggable(util::Log::kFiner)) {
            log->logFormatted(util::Log::kFiner, "Trying to redefine %i classes.", static_cast<int>(count));
        }
        const std::vector<RedefinitionRequest::Accepted>& classes = request.getAccepted();
        std::vector<jvmtiClassDefinition> definitions(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            const RedefinitionRequest::Accepted& accepted = classes[static_cast<size_t>(offset + i)];
            const RedefinitionClass& record = *accepted.m_record;
            definitions[static_cast<size_t>(i)].klass = accepted.m_class;
            definitions[static_cast<size_t>(i)].class_byte_count = static_cast<jint>(record.m_bytes.getLength());
            // The definition points into the record's own bytes and copies nothing, so the records
            // must stay alive and unchanged until RedefineClasses has returned.
            definitions[static_cast<size_t>(i)].class_bytes =
                reinterpret_cast<const unsigned char*>(record.m_bytes.getData());
            // A class whose agent classes are missing would fail in the application with NoClassDefFoundError.
            if (!record.m_agentClasses.empty() && !defineAgentClassesOf(env, record)) {
                // One class with a missing agent class refuses the whole batch. Nothing has been
                // redefined at this point, because the VM is called only after the loop, and the
                // caller's splitting lets the other classes through in smaller batches.
                return JVMTI_ERROR_INTERNAL;
            }
        }
        jvmtiEnv* jvmti = getJvmtiEnv();
        const jvmtiError error = jvmti->RedefineClasses(count, definitions.data());
        JniExceptionHelper::throwIfPending(this, env, false);
        if (error == JVMTI_ERROR_OUT_OF_MEMORY) {
            throw JvmtiError(jvmti, error, "Could not redefine classes.");
        }
        if (error != JVMTI_ERROR_NONE) {
            return error;
        }
        // Runs only after the VM has accepted the batch, so that a refused class does not get
        // recovery bytes in its record.
        for (int32_t i = 0; i < count; ++i) {
            const RedefinitionRequest::Accepted& accepted = classes[static_cast<size_t>(offset + i)];
            // A class whose recovery bytes cannot be kept stays redefined; the next class is tried all the same.
            keepRecoveryBytes(env, accepted.m_class, *accepted.m_record);
        }
        return JVMTI_ERROR_NONE;
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
        return JVMTI_ERROR_INTERNAL;
    }
}

// Finds the class's record by its tag or, failing that, by its name, and stores a copy of the
// recovery bytes there. The result tells whether a record was found: with empty recovery bytes it
// is still true, and the bytes the record had before are left alone.
bool JvmtiAgent::keepRecoveryBytes(JNIEnv*, jclass clazz, const RedefinitionClass& record) {
    util::Log* log = getLog();
    jvmtiEnv* jvmti = getJvmtiEnv();
    JvmtiLoadedClasses* registry = getJvmtiLoadedClasses();
    const util::Bin& recovery = record.m_recoveryBytes;
    jlong tag = 0;
    const jvmtiError tagError = jvmti->GetTag(clazz, &tag);
    if (tagError != JVMTI_ERROR_NONE) {
        logJvmtiError(jvmti, log, util::Log::kWarning, tagError,
                      "Could not get tag of class! Setting recovery info failed.", true);
        return false;
    }
    {
        // The lock covers both the lookup and the write, as the record belongs to the registry and
        // other threads may change it. A tag without a record falls through to the search by name.
        shared::LoadedClasses::AutoLock lock(registry);
        shared::ClassInfo* info = registry->getClassInfoByTag(tag);
        if (info != nullptr) {
            if (recovery.getLength() >= 1) {
                info->setClassBytes(new util::Bin(recovery));
            }
            return true;
        }
    }
    // Not tagged: found by its name in its loader's records. The VM is asked without the registry's lock.
    JvmtiBlock<char> signature(jvmti);
    const jvmtiError signatureError = jvmti->GetClassSignature(clazz, signature.out(), nullptr);
    if (signatureError != JVMTI_ERROR_NONE || signature.get() == nullptr) {
        logJvmtiError(jvmti, log, util::Log::kWarning, signatureError, "Could not get signature of class!", true);
        return false;
    }
    const util::String name = nameOfSignature(signature.get());
    {
        shared::LoadedClasses::AutoLock lock(registry);
        // A class name is unique only within its loader, so the loader's records are picked first.
        // An unknown loader ends in the warning below, like an unknown class.
        shared::LoadedClasses::ClassLoader* loader = registry->getClassLoader(record.m_loaderId);
        shared::ClassInfo* info = loader != nullptr ? loader->findClass(name.c_str()) : nullptr;
        if (info != nullptr) {
            if (recovery.getLength() >= 1) {
                info->setClassBytes(new util::Bin(recovery));
            }
            return true;
        }
    }
    log->logFormatted(util::Log::kWarning,
                      "JniAgent::redefineClass() ... Class %s not tagged, and not found in the LoadedClasses map. "
                      "Setting recovery info failed.",
                      name.c_str());
    return false;
}

// ---- the method guard

void JvmtiAgent::classPrepare(jvmtiEnv* jvmti, JNIEnv* env, jclass clazz) {
    // The weak references of classes whose method ids the VM gave to this class; deleted after the lock.
    std::vector<jweak> dropped;
    // Exceptions are caught here because the VM calls this code through a C callback and cannot
    // handle them. The early returns in this block all come before anything is put into dropped,
    // so they leave no reference behind.
    try {
        bool agentClass = false;
        {
            JvmtiBlock<char> signature(jvmti);
            if (jvmti->GetClassSignature(clazz, signature.out(), nullptr) != JVMTI_ERROR_NONE ||
                signature.get() == nullptr) {
                return;
            }
            debugNative("ClassPrepare %s", signature.get());
            agentClass = isAgentClassSignature(signature.get());
        }
        // The agent's own classes take another path: their method ids go to addAgentMethodId,
        // whether or not methods are guarded, and never enter the guard's map.
        if (agentClass) {
            jint count = 0;
            JvmtiBlock<jmethodID> methods(jvmti);
            if (jvmti->GetClassMethods(clazz, &count, methods.out()) != JVMTI_ERROR_NONE) {
                return;
            }
            for (jint i = 0; i < count; ++i) {
                addAgentMethodId(methods.get()[i]);
            }
            return;
        }
        const JavaConfiguration* configuration = getJavaConfiguration();
        if (configuration == nullptr || !configuration->getGuardMethods() || env == nullptr) {
            return;
        }
        jobject loader = nullptr;
        // A null loader is the bootstrap loader. Its classes are not unloaded, so they need no
        // guard, and getMethodDeclaringClass asks the VM about them directly.
        if (jvmti->GetClassLoader(clazz, &loader) != JVMTI_ERROR_NONE || loader == nullptr) {
            return;
        }
        env->DeleteLocalRef(loader);
        jint count = 0;
        JvmtiBlock<jmethodID> methods(jvmti);
        if (jvmti->GetClassMethods(clazz, &count, methods.out()) != JVMTI_ERROR_NONE || count <= 0) {
            return;
        }
        std::unique_ptr<GuardedClass> entry(new GuardedClass{nullptr, {}});
        entry->m_methods.assign(methods.get(), methods.get() + count);
        // A weak reference, so that the guard itself does not keep the class from being unloaded.
        entry->m_class = env->NewWeakGlobalRef(clazz);
        if (entry->m_class == nullptr) {
            // NewWeakGlobalRef gives null when memory runs out and leaves a Java exception
            // pending, which must not surface in the application's thread.
            JniUtil::clearPendingException(env);
            return;
        }
        util::Log* log = getLog();
        const agent::DebugFlags* flags = getDebugFlags();
        const bool debug = flags != nullptr && flags->debugGuardMethodsNative && log->isLoggable(util::Log::kDebug);
        {
            // Exclusive from the duplicate search to the last insert, so that readers see either
            // none or all of the class's methods.
            MapLock lock(m_methodClassMapLock.get(), true);
            for (jmethodID method : entry->m_methods) {
                // Old entries must go first, because emplace leaves an existing key as it is. If
                // an old class holds ids 10 and 11 and the new one has both, finding 10 removes
                // the old entry with both ids; the search for 11 then misses, and the old class is
                // dropped just once.
                auto found = m_methodClasses.find(method);
                if (found != m_methodClasses.end()) {
                    // The VM gave this id to a method of a class that was unloaded: that class's methods go.
                    if (debug) {
                        log->logFormatted(util::Log::kDebug, "Removing duplicate methodId %lld %d",
                                          static_cast<long long>(reinterpret_cast<intptr_t>(method)),
                                          static_cast<int>(getUnloadedClassCount()));
                    }
                    dropped.push_back(unguardClass(found->second));
                }
            }
            m_guardedClasses.reserve(m_guardedClasses.size() + 1);
            m_methodClasses.reserve(m_methodClasses.size() + entry->m_methods.size());
            for (jmethodID method : entry->m_methods) {
                m_methodClasses.emplace(method, entry.get());
            }
            // Up to here the unique_ptr frees the entry; from now on the set holds it until
            // unguardClass deletes it. The map's values are plain pointers to the same object.
            m_guardedClasses.insert(entry.release());
        }
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
    for (jweak reference : dropped) {
        if (reference != nullptr && env != nullptr) {
            env->DeleteWeakGlobalRef(reference);
        }
    }
}

// Takes a class out of both containers and deletes its entry, so the caller must hold the map lock
// exclusively and must not use the pointer afterwards. The weak reference is handed back for the
// caller to delete once the lock is released.
jweak JvmtiAgent::unguardClass(GuardedClass* entry) {
    for (jmethodID method : entry->m_methods) {
        auto found = m_methodClasses.find(method);
        // An id is erased only while it still points to this entry, so an id registered for
        // another class keeps its mapping.
        if (found != m_methodClasses.end() && found->second == entry) {
            m_methodClasses.erase(found);
        }
    }
    m_guardedClasses.erase(entry);
    const jweak reference = entry->m_class;
    delete entry;
    return reference;
}

// Drops the entries of classes that have been unloaded. Without a JNI environment for the thread
// nothing is done; the result is true in either case.
bool JvmtiAgent::cleanupUnloadedMethods() {
    JNIEnv* env = findJniEnv();
    if (env == nullptr) {
        return true;
    }
    util::Log* log = getLog();
    const agent::DebugFlags* flags = getDebugFlags();
    const bool debug = flags != nullptr && flags->debugGuardMethodsNative && log->isLoggable(util::Log::kDebug);
    std::vector<jweak> dead;
    try {
        if (debug) {
            // getGuardedMethodCount takes the map lock itself, so both log calls stand outside the
            // exclusive block.
            log->logFormatted(util::Log::kDebug, "Start cleanup for %u methods...", getGuardedMethodCount());
        }
        {
            MapLock lock(m_methodClassMapLock.get(), true);
            // Collected first and removed in a second loop, because unguardClass erases from the
            // very set the first loop walks.
            std::vector<GuardedClass*> unloaded;
            // One IsSameObject per class, however many methods it has.
            for (GuardedClass* entry : m_guardedClasses) {
                if (env->IsSameObject(entry->m_class, nullptr)) {
                    unloaded.push_back(entry);
                }
            }
            // Reserved up front: unguardClass has already deleted the entry when push_back runs,
            // and a failed allocation there would lose the reference.
            dead.reserve(unloaded.size());
            for (GuardedClass* entry : unloaded) {
                dead.push_back(unguardClass(entry));
            }
        }
        if (debug) {
            log->logFormatted(util::Log::kDebug, "... %u methods left after cleanup.", getGuardedMethodCount());
        }
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
    // No sampling capture can reach these references any more: they left the map under the lock.
    for (jweak reference : dead) {
        env->DeleteWeakGlobalRef(reference);
    }
    return true;
}

uint32_t JvmtiAgent::getGuardedMethodCount() {
    MapLock lock(m_methodClassMapLock.get(), false);
    return static_cast<uint32_t>(m_methodClasses.size());
}

// A guarded method yields a new local reference to its class, or null once the class is unloaded;
// any other method is looked up in the VM, and an error there is thrown. The caller has to delete
// the reference. lockHeld says that the caller already holds the map lock, so it is not taken
// again.
jclass JvmtiAgent::getMethodDeclaringClass(JNIEnv* env, jmethodID method, bool lockHeld) {
    jclass local = nullptr;
    bool found = false;
    {
        std::unique_ptr<MapLock> lock(lockHeld ? nullptr : new MapLock(m_methodClassMapLock.get(), false));
        auto entry = m_methodClasses.find(method);
        if (entry != m_methodClasses.end()) {
            found = true;
            // Done under the lock, because the clean-up must take an entry out exclusively before
            // it deletes the weak reference. The local reference then keeps the class loaded for
            // the caller. found is kept apart from local, so that an unloaded class does not fall
            // through to the VM query.
            local = static_cast<jclass>(env->NewLocalRef(entry->second->m_class));
        }
    }
    if (found) {
        // A class that was unloaded gives a null reference: its methods are not to be asked about.
        if (local != nullptr && env->IsSameObject(local, nullptr)) {
            env->DeleteLocalRef(local);
            return nullptr;
        }
        return local;
    }
    jvmtiEnv* jvmti = getJvmtiEnv();
    jclass declaring = nullptr;
    const jvmtiError error = jvmti->GetMethodDeclaringClass(method, &declaring);
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(jvmti, error, "Could not get method declaring class");
    }
    return declaring;
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
