// The road of a class through the JVMTI agent: the class-load hook offers it to the Collector and hands the
// new bytes to the VM, ClassLoad tags the class objects the loaded-class registry holds, and ObjectFree hands
// the tags of freed classes to the class unload task, which sends their unload notices.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "agent/DebugFlags.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/ClassExclusions.h"
#include "technology/java/ClassTransformation.h"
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
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmti {

using shared::ClassInfo;

namespace {

// The exclusion rules are written into the log once per process (debugExcludeNative).
std::atomic<bool> g_exclusionRulesLogged{false};

// Names dependency preloading leaves alone: classes every loader finds in the bootstrap loader anyway.
const char* const kPreloadSkipped[] = {
    "java/lang/Object",       "java/lang/Enum",          "java/lang/reflect/Proxy",
    "java/lang/Thread",       "java/io/InputStream",     "java/io/OutputStream",
    "java/nio/charset/Charset", "java/lang/Exception",   "java/lang/ThreadLocal",
    "java/io/Serializable",   "java/rmi/Remote",         "java/lang/Cloneable",
    "java/lang/Comparable",   "java/lang/Runnable",      "java/security/PrivilegedAction",
    "java/util/Comparator",   "java/util/Map",           "java/util/Iterator",
    "java/util/Enumeration",  "java/lang/annotation/Annotation",
};

// A class record that the registry does not hold: its names go back to the agent's string cache.
struct UnfiledRecord {
    agent::BaseAgent* agent;
    void operator()(ClassInfo* record) const {
        // The names go back first, because release works on the record that the next line
        // destroys.
        record->release(agent);
        delete record;
    }
};
using HeldRecord = std::unique_ptr<ClassInfo, UnfiledRecord>;

// New class bytes in JVMTI memory while the hook still decides whether the VM gets them: given back with
// Deallocate unless released to the VM.
class NewClassBytes {
public:
    explicit NewClassBytes(jvmtiEnv* jvmti) : m_jvmti(jvmti), m_bytes(nullptr), m_length(0) {}
    ~NewClassBytes() { discard(); }
    NewClassBytes(const NewClassBytes&) = delete;
    NewClassBytes& operator=(const NewClassBytes&) = delete;

    void set(unsigned char* bytes, int32_t length) {
        // A block from an earlier call goes back to JVMTI before its pointer is overwritten;
        // without this a second set would leak the first block.
        discard();
        m_bytes = bytes;
        m_length = length;
    }
    bool isSet() const { return m_bytes != nullptr; }
    int32_t length() const { return m_length; }
    // Passes ownership to the caller. Once the pointer is forgotten, the destructor finds nothing
    // to free, so the block is not given back while the VM uses it.
    unsigned char* release() {
        unsigned char* bytes = m_bytes;
        m_bytes = nullptr;
        m_length = 0;
        return bytes;
    }
    void discard() {
        if (m_bytes != nullptr && m_jvmti != nullptr) {
            m_jvmti->Deallocate(m_bytes);
        }
        m_bytes = nullptr;
        m_length = 0;
    }

private:
    jvmtiEnv* m_jvmti;
    unsigned char* m_bytes;
    int32_t m_length;
};

// Deleter for the names getClassName returns. They come from malloc, so a unique_ptr with its
// default delete would not match the allocation.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};

// Tells the two classes whose failed transformation switches instrumentation off as a whole. Names
// are compared in internal form. A null name is never a core class, so callers may print the name
// with %s once this returned true.
bool isCoreClass(const char* name) {
    return name != nullptr &&
           (std::strcmp(name, JvmtiAgent::kClassLoaderClass) == 0 || std::strcmp(name, JvmtiAgent::kLookupClass) == 0);
}

// Reads one debug flag through a pointer to member. An agent without debug flags counts as having
// each of them off, which spares the callers a null check.
bool isSet(const agent::DebugFlags* flags, agent::DebugFlag agent::DebugFlags::*flag) {
    return flags != nullptr && (flags->*flag).get();
}

// One loader of a chain: "<class name>@<hash>"; false when it cannot be described.
bool describeLoader(JNIEnv* env, jvmtiEnv* jvmti, jobject loader, util::String& text) {
    AutoJniLocalRef<jclass> type(env, env->GetObjectClass(loader));
    if (type.get() == nullptr) {
        return false;
    }
    JvmtiBlock<char> signature(jvmti);
    jint hash = 0;
    // Both VM calls must succeed before anything is appended, so a loader that cannot be described
    // leaves the text as it was and the caller can add its "?" cleanly.
    if (jvmti->GetClassSignature(type.get(), signature.out(), nullptr) != JVMTI_ERROR_NONE ||
        signature.get() == nullptr || jvmti->GetObjectHashCode(loader, &hash) != JVMTI_ERROR_NONE) {
        return false;
    }
    text += nameOfSignature(signature.get());
    // Sixteen characters are enough for the longest hash: "@-2147483648" has 12 characters, 13
    // with the terminator.
    char number[16];
    std::snprintf(number, sizeof number, "@%d", static_cast<int>(hash));
    text += number;
    return true;
}

}  // namespace

// ---- the callbacks

void JNICALL ClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass redefined, jobject loader, const char* name,
                               jobject, jint length, const unsigned char* bytes, jint* newLength,
                               unsigned char** newBytes) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent != nullptr) {
        agent->classFileLoadHook(jvmti, env, redefined, loader, name, length, bytes, newLength, newBytes);
    }
}

void JNICALL ClassLoad(jvmtiEnv* jvmti, JNIEnv* env, jthread, jclass clazz) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent != nullptr) {
        agent->classLoad(jvmti, env, clazz);
    }
}

// By the time JVMTI sends this event the object is gone, so the tag is all there is to identify
// it. The class id inside the tag must therefore be enough to find the record later.
void JNICALL ObjectFree(jvmtiEnv*, jlong tag) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent != nullptr) {
        agent->objectFree(tag);
    }
}

// ---- helpers

jclass loadClassWithoutInit(JNIEnv* env, jobject loader, const char* internalName) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    util::String dotted(internalName != nullptr ? internalName : "");
    // Class.forName expects the binary name, so "a/b/C" becomes "a.b.C".
    dotted.replace('/', '.');
    AutoJniString name(agent, env, dotted.c_str());
    // JNI_FALSE loads the class without running its static initialiser; that stays with the
    // application's first real use of the class. A null loader makes forName ask the bootstrap
    // loader.
    return static_cast<jclass>(JniUtil::callStaticMethod(agent, env, "java/lang/Class", "forName",
                                                         "(Ljava/lang/String;ZLjava/lang/ClassLoader;)"
                                                         "Ljava/lang/Class;",
                                                         'l', name.getJavaString(), JNI_FALSE, loader)
                                   .l);
}

util::String describeClassLoaderChain(JNIEnv* env, jvmtiEnv* jvmti, jobject loader, int32_t maxDepth) {
    util::String text;
    if (loader == nullptr) {
        return util::String("null");
    }
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    // The walk holds a local reference of its own, so that moving on to the parent drops this one
    // and not the reference that belongs to the caller.
    AutoJniLocalRef<jobject> current(env, env->NewLocalRef(loader));
    // With maxDepth 2 and loaders A, B and C the text becomes "A@1 > B@2 > ...", since C is met at
    // depth 2. If B's parent is the bootstrap loader it becomes "A@1 > B@2 > null": the null check
    // comes before the depth check, so a chain of exactly maxDepth loaders is still shown
    // complete.
    for (int32_t depth = 0;; ++depth) {
        if (current.get() == nullptr) {
            text += "null";
            break;
        }
        if (depth >= maxDepth) {
            // A chain that long (or a loader that is its own ancestor) is not followed further.
            text += "...";
            break;
        }
        if (!describeLoader(env, jvmti, current.get(), text)) {
            text += "?";
            break;
        }
        text += " > ";
        jobject parent = nullptr;
        try {
            // getParent is a Java method that a loader may override, so it can throw. The text
            // collected so far is kept and ends in "?".
            parent = JniUtil::callMethod(agent, env, current.get(), "getParent", "()Ljava/lang/ClassLoader;", 'l').l;
        } catch (const std::exception&) {
            text += "?";
            break;
        }
        current.reset(parent);
    }
    return text;
}

int64_t getClassLoaderTag(jvmtiEnv* jvmti, jclass clazz, bool* tagged, JNIEnv* env) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    util::Log* log = agent != nullptr ? agent->getLog() : nullptr;
    if (tagged != nullptr) {
        *tagged = false;
    }
    jobject loader = nullptr;
    jvmtiError error = jvmti->GetClassLoader(clazz, &loader);
    if (error != JVMTI_ERROR_NONE) {
        if (agent != nullptr) {
            agent->getContext().logJvmtiErrorOnce(
                log, util::Log::kWarning, error,
                "Couldn't get ClassLoader of Class. This warning is reported only once.",
                kMessageClassLoaderTagGetClassLoader, false);
        }
        // This 0 means that nothing could be read. It differs from the bootstrap loader's 0 only
        // through tagged, which stays false here, so a caller that must tell the two apart has to
        // pass tagged.
        return 0;
    }
    if (loader == nullptr) {
        // The bootstrap loader: id 0 of the registry.
        if (tagged != nullptr) {
            *tagged = true;
        }
        return 0;
    }
    jlong tag = 0;
    error = jvmti->GetTag(loader, &tag);
    if (env == nullptr && agent != nullptr) {
        env = agent->findJniEnv();
    }
    // The reference is dropped before the error of GetTag is looked at, so the failing way out
    // releases it too. Otherwise, local references would pile up in a native frame that asks about
    // many classes.
    if (env != nullptr) {
        env->DeleteLocalRef(loader);
    }
    if (error != JVMTI_ERROR_NONE) {
        if (agent != nullptr) {
            agent->getContext().logJvmtiErrorOnce(log, util::Log::kWarning, error,
                                                  "Couldn't get Tag of Class. This warning is reported only once.",
                                                  kMessageClassLoaderTagGetTag, false);
        }
        return 0;
    }
    // A loader without a tag reads as 0 with no error. The flag check then leaves tagged false, so
    // such a loader is not mistaken for the bootstrap loader.
    if (tagged != nullptr) {
        *tagged = hasClassLoaderFlag(tag);
    }
    return tag;
}

util::String nameOfSignature(const char* signature) {
    const size_t length = signature != nullptr ? std::strlen(signature) : 0;
    if (length < 2) {
        return util::String(signature != nullptr ? signature : "");
    }
    // "La/b/C;" has 7 characters: the 5 after the first are taken, which gives "a/b/C".
    return util::String(signature + 1, static_cast<int32_t>(length - 2));
}

char* getClassName(jvmtiEnv* jvmti, jclass clazz) {
    JvmtiBlock<char> signature(jvmti);
    const jvmtiError error = jvmti->GetClassSignature(clazz, signature.out(), nullptr);
    if (error != JVMTI_ERROR_NONE) {
        JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
        logJvmtiError(jvmti, agent != nullptr ? agent->getLog() : nullptr, util::Log::kWarning, error,
                      "Couldn't get Class Signature.", true);
        return nullptr;
    }
    const size_t length = signature.get() != nullptr ? std::strlen(signature.get()) : 0;
    if (length < 2) {
        return nullptr;
    }
    // The signature is JVMTI memory that goes back at the end of this function, hence the copy.
    // For "La/b/C;" the length is 7, so 6 bytes are allocated: 5 for "a/b/C" and one for the
    // terminator at index 5.
    char* name = static_cast<char*>(std::malloc(length - 1));
    if (name == nullptr) {
        // Lack of memory is thrown and not returned as null, because null tells the caller that
        // the class has no name to work with.
        throw std::bad_alloc();
    }
    std::memcpy(name, signature.get() + 1, length - 2);
    name[length - 2] = '\0';
    return name;
}

// ---- the class-load hook

bool JvmtiAgent::isPreloadSkipped(const util::String& name) {
    for (const char* skipped : kPreloadSkipped) {
        if (name.equals(skipped)) {
            return true;
        }
    }
    return false;
}

// The cast is not checked at run time, so the registry installed on this agent has to be a
// JvmtiLoadedClasses.
JvmtiLoadedClasses* JvmtiAgent::getJvmtiLoadedClasses() const {
    return static_cast<JvmtiLoadedClasses*>(getLoadedClasses());
}

// Filters the class first (state, redefinition, connection, parsing, exclusion), then transforms
// it under the agent data lock, and defines the classes the new bytes depend on after that lock is
// released. The two output parameters are written in a single place near the end. On every other
// way out they stay untouched, which the VM takes as "load the class as it is".
void JvmtiAgent::classFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass redefined, jobject loader,
                                   const char* name, jint length, const unsigned char* bytes, jint* newLength,
                                   unsigned char** newBytes) {
    util::Log* log = getLog();
    const char* shownName = name != nullptr ? name : "(null)";
    // New bytes stay here until every step of the transformation completed; until then the VM has not got
    // them, and they go back to JVMTI on every other way out.
    NewClassBytes produced(jvmti);
    // A record the registry refused stays with the hook until the end.
    HeldRecord held(nullptr, UnfiledRecord{this});
    try {
        const int64_t start = getTimeProvider()->getTicks();
        debugNative("ClassFileLoadHook: %s", shownName);
        if (getInstrumentationState() != kInstrumentationEnabled) {
            return;
        }
        // The VM passes the class object only when an existing class is redefined or
        // retransformed; on a first load it is null and this check does not apply.
        if (redefined != nullptr && isRedefinitionSkipped(redefined)) {
            if (log->isLoggable(util::Log::kFinest)) {
                log->logFormatted(util::Log::kFinest,
                                  "Skipped class %s in ClassFileLoadHook, because class was already redefined "
                                  "with Hot Sensor Placement.",
                                  shownName);
            }
            return;
        }
        const agent::DebugFlags* flags = getDebugFlags();
        if (isSet(flags, &agent::DebugFlags::debugClassLoadClassInformationNative) && name != nullptr &&
            log->isLoggable(util::Log::kDebug)) {
            // The phase is preset to dead, so if GetPhase fails the code below takes the branch
            // that makes no JNI calls.
            jvmtiPhase phase = JVMTI_PHASE_DEAD;
            jvmti->GetPhase(&phase);
            // Describing the loader chain calls JNI functions and Java methods, so it needs an
            // environment and a VM that has at least started. Otherwise the phase number is logged
            // in place of the chain.
            if ((phase == JVMTI_PHASE_LIVE || phase == JVMTI_PHASE_START) && env != nullptr) {
                log->logFormatted(util::Log::kDebug, "ClassFileLoadHook: %s: '%s'",
                                  describeClassLoaderChain(env, jvmti, loader, kMaxLoaderChainDepth).c_str(), name);
            } else {
                log->logFormatted(util::Log::kDebug, "ClassFileLoadHook: [phase %d]: '%s'", static_cast<int>(phase),
                                  name);
            }
        }
        JavaInstrumentorClient* client = getJavaInstrumentorClient();
        if (client == nullptr || !client->isConnected()) {
            // An ordinary class missed here costs only its own instrumentation, and its warning is
            // withheld during shutdown. A missed core class ends instrumentation altogether, so
            // later classes leave at the state check at the top.
            if (isCoreClass(name)) {
                setInstrumentationState(kInstrumentationNoCollector);
                log->logFormatted(util::Log::kSevere,
                                  "Could not instrument %s because instrumentor channel is not connected. "
                                  "Disabling instrumentation.",
                                  name);
            } else if (!isShuttingDown() && claimNotConnectedWarning()) {
                log->log(util::Log::kWarning,
                         "Could not instrument class because instrumentor channel is not connected. "
                         "Instrumentation might not be complete.");
            }
            if (log->isLoggable(util::Log::kFine)) {
                log->logFormatted(util::Log::kFine, "%s skipped from instrumentation (not connected)", shownName);
            }
            return;
        }
        JavaConfiguration* configuration = getJavaConfiguration();
        ClassExclusions* exclusions = getClassExclusions();
        if (configuration == nullptr || bytes == nullptr || length <= 0) {
            return;
        }
        ByteCodeParser parser(log);
        // The flag is tested before the exchange, so a call without the debug flag does not use up
        // the single logging. exchange returns the old value, which is false for just one caller
        // even when several threads load classes at once.
        if (isSet(flags, &agent::DebugFlags::debugExcludeNative) && exclusions != nullptr &&
            !g_exclusionRulesLogged.exchange(true, std::memory_order_acq_rel)) {
            exclusions->logExcludePatterns();
        }
        const bool parsed =
            parser.parse(bytes, length, isSet(flags, &agent::DebugFlags::debugAllowJava8Native));
        // A class counts as included only if it was parsed and no rule excludes it; without rules
        // each parsed class is included. A parse that returns false without an error therefore
        // ends up as not included and is handled by the configuration check below.
        const bool included = parsed && (exclusions == nullptr ||
                                         !exclusions->isClassExcluded(parser.getClassName(), parser.getSuperClassName(),
                                                                      parser.getInterfaceCount(), parser.getInterfaces()));
        if (parser.hasError()) {
            const util::String parsedName = parser.getClassName();
            log->logFormatted(util::Log::kWarning, "Error during parsing of java bytecode: %s (class %s)",
                              parser.getErrorMessage().c_str(), parsedName.isEmpty() ? "<unknown>" : parsedName.c_str());
            return;
        }
        const bool excludeDebug = isSet(flags, &agent::DebugFlags::debugExcludeNative) && log->isLoggable(util::Log::kDebug);
        if (!included && excludeDebug) {
            log->logFormatted(util::Log::kDebug, "Skipping class %s", parser.getClassName().c_str());
        }
        // Exclusion takes effect only while the configuration asks for it. With the setting off, a
        // class matching an exclusion rule is still offered to the Collector.
        if (configuration->getExcludeClasses() && !included) {
            const int32_t level = excludeDebug ? util::Log::kDebug : util::Log::kFine;
            if (log->isLoggable(level)) {
                log->logFormatted(level, "%s excluded from transformation", parser.getClassName().c_str());
            }
            return;
        }
        // This has to come before the agent data lock. Loading a dependency runs class loader code
        // and can enter this hook again for the dependency on the same thread, and that nested
        // call takes the agent data lock itself.
        if (env != nullptr && !isSet(flags, &agent::DebugFlags::debugDisablePreloadNative)) {
            preloadDependencies(env, parser, loader);
        }

        // One class is transformed at a time: the loader id, the exchange and the filing of the record.
        TransformationResult exchange;
        bool lostCoreClass = false;
        {
            util::AutoLock<util::Mutex> lock(getAgentDataLock());
            JvmtiLoadedClasses* registry = getJvmtiLoadedClasses();
            const int32_t loaderId = registry->classLoaderToId(loader);
            ClassTransformation transformation(*this, *client, *configuration, *this);
            int32_t producedLength = 0;
            unsigned char* producedBytes = nullptr;
            ClassInfo* record = transformation.transformClass(loaderId, &producedLength, &producedBytes, nullptr, jvmti,
                                                              ClassTransformation::kAllocateWithJvmti, parser, exchange);
            // The holder takes over the bytes at once, so that an exception in the filing below
            // still gives them back to JVMTI.
            produced.set(producedBytes, producedLength);
            if (record != nullptr) {
                // The registry lock is taken while the agent data lock is held. Code that needs
                // both must take them in this order, or two threads can block each other.
                shared::LoadedClasses::AutoLock registryLock(registry);
                if (registry->addClass(record) < 0) {
                    // The loader has a record of that name already: this one goes at the end of the hook.
                    held.reset(record);
                }
            } else {
                // Just noted here and acted on after the lock. For an ordinary class a missing
                // record is no error: the hook goes on with whatever the exchange delivered.
                lostCoreClass = isCoreClass(name);
            }
        }
        if (lostCoreClass) {
            // Switched off after the lock: the switch reaches the agent's Java side.
            setInstrumentationState(kInstrumentationNoCollector);
            log->logFormatted(util::Log::kSevere, "Could not instrument %s. Disabling instrumentation.", name);
        }

        // Every further step must complete before the VM gets the new bytes: a class whose extra class or
        // agent classes are missing would fail in the application with NoClassDefFoundError.
        bool complete = true;
        const util::Bin* extra = exchange.extraClass.get();
        if (extra != nullptr && extra->getLength() > 0) {
            // Defining the extra class needs a VM in the live phase. Before that the new bytes are
            // dropped, because they would refer to a class that does not exist.
            jvmtiPhase phase = JVMTI_PHASE_DEAD;
            jvmti->GetPhase(&phase);
            if (phase == JVMTI_PHASE_LIVE) {
                ByteCodeParser extraParser(log);
                const unsigned char* extraBytes = reinterpret_cast<const unsigned char*>(extra->getData());
                const int32_t extraLength = static_cast<int32_t>(extra->getLength());
                // The extra class is defined under the name found in its own bytes, so bytes that
                // do not parse cannot be defined. In that case the transformed class is held back
                // as well.
                if (env != nullptr && extraParser.parse(extraBytes, extraLength, true) && !extraParser.hasError()) {
                    complete = defineAgentClass(env, loader, extraParser.getClassName().c_str(), extraBytes,
                                                extraLength) &&
                               complete;
                } else {
                    log->logFormatted(util::Log::kWarning, "The extra class of %s could not be defined.",
                                      parser.getClassName().c_str());
                    complete = false;
                }
            } else if (produced.isSet()) {
                const bool kept = held != nullptr && held->getClassBytes() != nullptr;
                log->logFormatted(kept ? util::Log::kWarning : util::Log::kInfo,
                                  "Cannot transform %s since we are not in the live phase.", shownName);
                produced.discard();
            }
        }
        exchange.extraClass.reset();
        // The phase message above was the last reader of the refused record, so its names can go
        // back before further agent classes are defined.
        held.reset();
        for (const util::String& additional : exchange.additionalClasses) {
            if (log->isLoggable(util::Log::kFine)) {
                log->logFormatted(util::Log::kFine, "Additional agent class %s",
                                  StandardUtf8Text(additional.c_str()).get());
            }
            // The definition stands before "&& complete", so after one class failed the remaining
            // ones are still tried. Turning the operands round would skip them. Without a JNI
            // environment none can be defined, and one entry in the list is then enough to hold
            // the new bytes back.
            complete = env != nullptr && defineAgentClassByName(env, loader, additional.c_str()) && complete;
        }
        exchange.additionalClasses.clear();
        if (produced.isSet()) {
            // The length has to be read before release, which sets it to 0. In the opposite order
            // the VM would get new bytes with a length of 0.
            if (complete) {
                *newLength = produced.length();
                *newBytes = produced.release();
            } else {
                log->logFormatted(util::Log::kWarning,
                                  "The transformation of %s did not complete: the class is loaded unchanged.",
                                  parser.getClassName().c_str());
                produced.discard();
            }
        }
        // Calls that reach this point are the ones measured. Early returns and exceptions add
        // nothing, so the statistics describe the cost of classes that went through the
        // transformation and not an average over all loads.
        getCallStatistics().add(getTimeProvider()->getTicks() - start);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is also a std::exception, so this handler must stand before the general
        // one. The bytes go back first, and the rest runs in its own try block because the switch
        // and the log line may need memory too.
        produced.discard();
        try {
            held.reset();
            setInstrumentationState(kInstrumentationOutOfMemory);
            log->log(util::Log::kSevere, "::ClassFileLoadHook(): Out of memory. Disabling instrumentation.");
        } catch (...) {
            // Nothing leaves a callback.
        }
    } catch (const std::exception& e) {
        produced.discard();
        try {
            // Only a core class turns instrumentation off here. For any other class the exception
            // is logged and the next class is handled as usual.
            if (isCoreClass(name)) {
                setInstrumentationState(kInstrumentationCoreClassFailed);
                log->logFormatted(util::Log::kSevere, "Could not instrument %s. Disabling instrumentation.", name);
            }
            logCaught(__LINE__, e);
        } catch (...) {
            // Nothing leaves a callback.
        }
    }
}

// Loads the superclass and the interfaces through the class's own loader before the class is
// transformed. It is done for the effect on the VM alone: the class references are dropped and a
// failure does not stop the hook.
void JvmtiAgent::preloadDependencies(JNIEnv* env, const ByteCodeParser& parser, jobject loader) {
    jvmtiPhase phase = JVMTI_PHASE_DEAD;
    // Class.forName runs Java code, which the VM permits agents only in the live phase. A phase
    // that cannot be read is treated like a wrong one.
    if (getJvmtiEnv()->GetPhase(&phase) != JVMTI_ERROR_NONE || phase != JVMTI_PHASE_LIVE) {
        return;
    }
    util::Log* log = getLog();
    const bool debug = isSet(getDebugFlags(), &agent::DebugFlags::debugPreloadNative) &&
                       log->isLoggable(util::Log::kDebug);
    const util::String className = parser.getClassName();
    const util::String superName = parser.getSuperClassName();
    const util::String agentPackage(kAgentPackage);
    auto preload = [&](const util::String& dependency, const char* kind) {
        // An empty name is what remains when there is no superclass to load. Names are compared in
        // internal form, so the skip list and the package prefix must be written with '/'.
        if (dependency.isEmpty() || isPreloadSkipped(dependency) || dependency.startsWith(agentPackage)) {
            return;
        }
        if (debug) {
            log->logFormatted(util::Log::kDebug, "preload %s %s of %s", kind, dependency.c_str(), className.c_str());
        }
        jclass loaded = loadClassWithoutInit(env, loader, dependency.c_str());
        if (loaded != nullptr) {
            env->DeleteLocalRef(loaded);
        }
    };
    try {
        // All loads share one try block: if the superclass cannot be loaded, the interfaces are
        // not tried, and a failing interface ends the loop.
        preload(superName, "super");
        const util::String* interfaces = parser.getInterfaces();
        for (int32_t i = 0; interfaces != nullptr && i < parser.getInterfaceCount(); ++i) {
            preload(interfaces[i], "iface");
        }
    } catch (const std::exception& e) {
        // The Java exception was cleared when it became e; the hook goes on.
        JniUtil::clearPendingException(env);
        const int32_t level = debug ? util::Log::kDebug : util::Log::kFine;
        if (log->isLoggable(level)) {
            log->logFormatted(level, "Exception while preloading dependencies of class %s: %s", superName.c_str(),
                              e.what());
        }
    }
}

// Sends class bytes through the hook without the VM loading anything. True means that the hook was
// called, not that the class was transformed; false means there was no JVMTI environment or no
// bytes.
bool JvmtiAgent::fakeLoadClass(JNIEnv* env, const uint8_t* bytes, int32_t length) {
    jvmtiEnv* jvmti = getJvmtiEnv();
    if (jvmti == nullptr || bytes == nullptr || length <= 0) {
        return false;
    }
    jint newLength = 0;
    unsigned char* newBytes = nullptr;
    // The null arguments stand for a first load by the bootstrap loader under an unknown name. The
    // hook takes the class name from the bytes, and with a null name no failure can count as that
    // of a core class.
    classFileLoadHook(jvmti, env, nullptr, nullptr, nullptr, length, bytes, &newLength, &newBytes);
    // No VM takes over the new bytes on this path, so they must be given back here.
    if (newBytes != nullptr) {
        jvmti->Deallocate(newBytes);
    }
    return true;
}

// ---- class objects

void JvmtiAgent::classLoad(jvmtiEnv* jvmti, JNIEnv* env, jclass clazz) {
    util::Log* log = getLog();
    try {
        // Asking for the name costs a VM call and a heap copy for each loaded class, so it is done
        // only while native debugging is on.
        if (isNativeDebug()) {
            std::unique_ptr<char, FreeText> name(getClassName(jvmti, clazz));
            debugNative("ClassLoad %s", name != nullptr ? name.get() : "(null)");
        }
        if (getInstrumentationState() != kInstrumentationEnabled) {
            return;
        }
        // Every class of the application passes here: the loader comes first, as a class whose loader the
        // registry holds nothing of (a loader it never tagged) is neither tagged nor reported, and asking
        // the VM more about it would be wasted.
        bool loaderTagged = false;
        const int64_t loaderTag = getClassLoaderTag(jvmti, clazz, &loaderTagged, env);
        if (!loaderTagged) {
            return;
        }
        JvmtiLoadedClasses* registry = getJvmtiLoadedClasses();
        {
            // The lock covers just this lookup and is released before the VM calls below. That is
            // why the loader is looked up again, not remembered, when the class is registered.
            shared::LoadedClasses::AutoLock lock(registry);
            if (registry->getClassLoader(getTagId(loaderTag)) == nullptr) {
                return;
            }
        }
        jboolean isInterface = JNI_FALSE;
        // Interfaces get no tag, so their unloading is not reported either. A failed query is
        // treated the same way.
        if (jvmti->IsInterface(clazz, &isInterface) != JVMTI_ERROR_NONE || isInterface) {
            return;
        }
        jlong current = 0;
        const jvmtiError error = jvmti->GetTag(clazz, &current);
        if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(jvmti, error, "Could not get Tag of Class");
        }
        // A class flag means that the registry already tagged this object. Going on would register
        // and count it a second time.
        if (hasClassFlag(current)) {
            return;
        }
        // The name is fetched before the registry lock is taken again, which keeps the VM call and
        // the allocation out of the locked part.
        std::unique_ptr<char, FreeText> name(getClassName(jvmti, clazz));
        if (name == nullptr) {
            return;
        }
        int64_t oldTag = 0;
        int64_t newTag = 0;
        {
            shared::LoadedClasses::AutoLock lock(registry);
            // The loader may have left the registry since it was looked at above: then there is nothing.
            shared::LoadedClasses::ClassLoader* loader = registry->getClassLoader(getTagId(loaderTag));
            if (loader != nullptr) {
                ClassInfo* record = loader->findClass(name.get());
                if (record != nullptr) {
                    // The tag is read before registerClass, whose result is compared with it at
                    // the end to tell a new registration from a repeated one.
                    oldTag = record->getTag();
                    newTag = registry->registerClass(record);
                } else {
                    // The loader is known but has no record of this class. With tracking of
                    // excluded classes on it gets the common untracked tag; otherwise newTag stays
                    // 0 and the object is left untagged.
                    const JavaConfiguration* configuration = getJavaConfiguration();
                    newTag = configuration != nullptr && configuration->getTrackExcludedClasses()
                                 ? registry->getUntrackedClassTag()
                                 : 0;
                }
            }
        }
        name.reset();
        // The Collector is told after the registry lock is released, so a slow client does not
        // hold up other users of the registry.
        if (newTag != 0 && newTag == registry->getUntrackedClassTag()) {
            JavaInstrumentorClient* client = getJavaInstrumentorClient();
            if (client != nullptr) {
                client->notifyUntrackedClassLoad();
            }
        }
        if (newTag == 0 || newTag == -1) {
            return;
        }
        // SetTag replaces the whole tag, and an object has one tag per JVMTI environment. The
        // value read earlier is therefore merged in instead of being overwritten.
        const jvmtiError set = jvmti->SetTag(clazz, mergeRegistryTag(current, newTag));
        if (set != JVMTI_ERROR_NONE) {
            // A wrong phase means that the VM does not accept tags at this moment, which says
            // nothing about the class itself, so it is logged at a quieter level than other
            // errors.
            m_context.logJvmtiErrorOnce(log, set == JVMTI_ERROR_WRONG_PHASE ? util::Log::kFiner : util::Log::kWarning,
                                        set,
                                        "LoadedClasses::registerClass() ... Could not set tag of class. This might "
                                        "impact the memory footprint of the server. This warning is reported only "
                                        "once.",
                                        kMessageClassLoadSetTag, true);
            return;
        }
        // A record that already had its tag gets the same one back and is not counted again. For
        // an untracked class oldTag is still 0, so each one counts.
        if (newTag != oldTag) {
            countClassLoad();
        }
    } catch (const std::bad_alloc&) {
        log->log(util::Log::kSevere, "::ClassLoad(): Out of memory.");
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
}

// Makes the queue of freed classes ahead of time, as objectFree must not allocate. Further calls
// return true and keep the existing queue, which a VM thread may be using. False means there was
// no memory; classes freed after that are counted as dropped.
bool JvmtiAgent::prepareClassUnloads() {
    if (m_freedClasses.load(std::memory_order_acquire) != nullptr) {
        return true;
    }
    try {
        m_freedClassQueue.reset(new util::AtomicQueue(m_freedClassCapacity));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The raw pointer is published after the queue is fully built. The release store pairs with
    // the acquire load in objectFree, so a VM thread sees either null or a finished queue.
    m_freedClasses.store(m_freedClassQueue.get(), std::memory_order_release);
    return true;
}

void JvmtiAgent::objectFree(jlong tag) noexcept {
    // A VM thread, maybe at a safepoint or holding the VM's tag map lock: atomics and the preallocated queue
    // only. No lock, no allocation, no log line, no socket.
    if (getInstrumentationState() != kInstrumentationEnabled || tag < 0 || !hasClassFlag(tag)) {
        // Class loaders (their entries go with their last class) and objects a heap dump tagged are no
        // classes.
        return;
    }
    // Counted before the queue is tried, so the number of unloads includes the classes whose
    // notice is dropped below.
    countClassUnload();
    util::AtomicQueue* queue = m_freedClasses.load(std::memory_order_acquire);
    // The queue's entries are 32 bits wide, so just the id part of the tag is stored;
    // processUnloadedClasses builds a tag from it again.
    if (queue == nullptr || !queue->put(static_cast<uint32_t>(getTagId(tag)))) {
        // Two counts of the same event: the first is set back to 0 each time
        // processUnloadedClasses reports it, while the second is left alone there and goes on
        // adding up.
        m_droppedFreedClasses.fetch_add(1, std::memory_order_relaxed);
        m_droppedFreedClassesTotal.fetch_add(1, std::memory_order_relaxed);
    }
}

// The consumer of the queue objectFree fills. Here locks, allocation, log lines and calls to the
// Collector are possible, which the VM's own thread must avoid.
bool JvmtiAgent::processUnloadedClasses() {
    util::Log* log = getLog();
    try {
        JvmtiLoadedClasses* registry = getJvmtiLoadedClasses();
        JavaInstrumentorClient* client = getJavaInstrumentorClient();
        const bool instrumented = getInstrumentationState() == kInstrumentationEnabled;
        util::AtomicQueue* queue = m_freedClasses.load(std::memory_order_acquire);
        uint32_t id = 0;
        // The queue is emptied even while instrumentation is off, so stale ids do not fill its
        // slots or get matched with records later.
        while (queue != nullptr && queue->take(id)) {
            if (!instrumented) {
                // The registry was emptied when instrumentation went off: nothing to tell.
                continue;
            }
            const int64_t tag = makeObjectTag(static_cast<int32_t>(id), 0, true, false);
            // Untracked classes share one tag and have no record, so there is nothing to remove
            // and the notice carries no class.
            if (JvmtiLoadedClasses::isUntrackedClassTag(tag)) {
                if (client != nullptr) {
                    client->notifyUntrackedClassUnload();
                }
                continue;
            }
            // Out of the registry under its lock; the notice goes out without it.
            HeldRecord record(registry->removeClass(tag), UnfiledRecord{this});
            // No record means that the registry no longer knows the class, and no notice is sent.
            // Otherwise the record lives until the end of this pass, so its names are still valid
            // during the call and go back to the cache afterwards.
            if (record != nullptr && client != nullptr) {
                client->unloadClass(record.get());
            }
        }
        // Reading and clearing are one atomic step, so a class dropped at the same moment is
        // counted in this report or the next, but not lost.
        const uint64_t dropped = m_droppedFreedClasses.exchange(0, std::memory_order_relaxed);
        if (dropped > 0) {
            log->logFormatted(util::Log::kWarning,
                              "JvmtiAgent: %llu unloaded classes were not reported to the Collector: more classes "
                              "were freed than the queue of freed classes holds (%u).",
                              static_cast<unsigned long long>(dropped),
                              queue != nullptr ? queue->getSlotCount() : 0u);
        }
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
    // Also returned after an exception was caught, so the result does not tell whether the notices
    // went out. Ids still in the queue at that point wait for the next call.
    return true;
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
