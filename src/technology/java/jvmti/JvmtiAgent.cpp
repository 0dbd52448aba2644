// The JVMTI agent object: construction, the version questions, the instrumentation switch and the bootstrap
// class path workaround.

#include "technology/java/jvmti/JvmtiAgent.h"

#include <algorithm>
#include <apr_time.h>

#include <cstdarg>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "agent/AgentClassCache.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/jvmti/BootstrapClassDirectory.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/java/jvmti/JvmtiTestingHooks.h"
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/shared/thread/Sampling.h"
#include "util/AprThread.h"
#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/Path.h"
#include "util/ReadWriteLock.h"

namespace technology {
namespace java {
namespace jvmti {

std::atomic<JvmtiAgent*> JvmtiAgent::s_jvmtiInstance{nullptr};

namespace {

constexpr const char* kThreadsMutexName = "AgentThreadsMutex";
// How often a join looks whether a thread finished: first soon (a start that is about to end), then at most
// every 10 ms.
constexpr apr_interval_time_t kThreadFirstPollMicros = 100;
constexpr apr_interval_time_t kThreadPollMicros = 10000;

}  // namespace

JvmtiAgent::JvmtiAgent(uint32_t freedClassCapacity)
    : JavaAgent(),
      m_context(getPool()),
      m_allowedCapabilities(kSetBits),
      m_allowedEvents(kSetBits),
      m_activeEvents(kSetBits),
      m_threadEventsOff(false),
      m_collectorConnected(false),
      m_pendingVmInitThread(nullptr),
      m_takenVmInitThread(nullptr),
      m_jvmtiVersion(-1),
      m_starterDone(false),
      m_retransformerDone(false),
      m_threadsMutex(new util::Mutex(getPool(), kThreadsMutexName)),
      m_freedClassCapacity(freedClassCapacity),
      m_freedClasses(nullptr),
      m_droppedFreedClasses(0),
      m_droppedFreedClassesTotal(0),
      m_redefinedClasses(getPool(), kRedefinedClassesPoolName, true),
      m_methodClassMapLock(new util::ReadWriteLock(getPool(), kMethodClassMapLockName)),
      m_memoryDumpRunning(false) {
    setLoadedClasses(new JvmtiLoadedClasses(this, &m_context));
    // Stored as the constructor's last step with release order, so a thread that gets the pointer
    // through the acquire load of getJvmtiInstance also sees the members and the registry set
    // before it.
    s_jvmtiInstance.store(this, std::memory_order_release);
}

// The order matters: the agent's threads get their chance to finish first, because the shut-down
// and the clean-up below take away what they use. The base holds only a plain pointer to the
// thread support this class owns, so it is reset before the members are destroyed and the base's
// destructor runs.
JvmtiAgent::~JvmtiAgent() {
    joinAgentThreads(kThreadJoinWait);
    try {
        shutdown();
    } catch (...) {
        // A destructor never throws; the shut-down logs its own failures.
    }
    // The engine and the thread support go with this agent's members; nothing reaches them from here on.
    setSampling(nullptr);
    setThread(nullptr);
    JvmtiAgent* self = this;
    s_jvmtiInstance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    // The registry reaches the VM through this agent's context, which goes before the base's members.
    setLoadedClasses(nullptr);
    JNIEnv* env = findJniEnv();
    // takePendingVmInitThread moves the reference from the first slot to the second, so it sits in
    // one of them and is deleted once. Without a JNI environment the slots are still emptied, but
    // the reference cannot be deleted.
    for (std::atomic<jobject>* slot : {&m_pendingVmInitThread, &m_takenVmInitThread}) {
        jobject reference = slot->exchange(nullptr, std::memory_order_acq_rel);
        if (reference != nullptr && env != nullptr) {
            env->DeleteGlobalRef(reference);
        }
    }
    // The method guard's weak references go with the environment of a thread still attached.
    for (GuardedClass* entry : m_guardedClasses) {
        if (env != nullptr && entry->m_class != nullptr) {
            env->DeleteWeakGlobalRef(entry->m_class);
        }
        // The entries are freed through the set because it names each class once, while the method
        // map may hold the same entry under many method ids. The maps are cleared afterwards and
        // must not be read in between.
        delete entry;
    }
    m_guardedClasses.clear();
    m_methodClasses.clear();
}

// ---- the VM

void JvmtiAgent::attachEnvironment(JavaVM* vm, jvmtiEnv* jvmti) {
    setJavaVM(vm);
    setJvmtiEnv(jvmti);
    m_context.setJvmtiEnv(jvmti);
    // Made once: a later call replaces the environment in the agent and its context but keeps the
    // thread support built with the first one.
    if (m_threadSupport == nullptr && jvmti != nullptr) {
        m_threadSupport.reset(new thread::JvmtiThread(this, jvmti));
        setThread(m_threadSupport.get());
    }
}

void JvmtiAgent::letThreadHelpersGo() {
    if (m_threadSupport != nullptr) {
        m_threadSupport->letHelpersGo();
    }
}

const char* JvmtiAgent::readVmVendor() {
    return m_context.readVmVendor();
}

// Asks the VM once and keeps the answer. A failed read is kept as 0, which is also a known value,
// so it is not tried again and the version tests below take it as older than 1.1. Two threads that
// both find -1 may both ask; each simply stores its own answer.
jint JvmtiAgent::getJvmtiVersion() {
    const jint known = m_jvmtiVersion.load(std::memory_order_acquire);
    if (known >= 0) {
        return known;
    }
    jint version = 0;
    jvmtiEnv* jvmti = getJvmtiEnv();
    if (jvmti == nullptr || jvmti->GetVersionNumber(&version) != JVMTI_ERROR_NONE) {
        version = 0;
    }
    if (qvTestingJvmtiVersion != nullptr) {
        version = qvTestingJvmtiVersion(version);
    }
    m_jvmtiVersion.store(version, std::memory_order_release);
    return version;
}

// The version holds the major number in bits 16 to 27 and the minor in bits 8 to 15; the bits
// above are masked off. 0x30010100 gives major 1 and minor 1 and passes, 0x30010000 gives minor 0
// and does not. A major above 1 passes whatever its minor is, as with 9.0.
bool JvmtiAgent::isAtLeast11(jint version) {
    const int32_t major = majorOf(version);
    return major > 1 || (major == 1 && minorOf(version) != 0);
}

// 0x30010200 gives minor 2 and passes; 0x30010100 gives minor 1 and fails.
bool JvmtiAgent::isAtLeast12(jint version) {
    const int32_t major = majorOf(version);
    return major > 1 || (major == 1 && minorOf(version) > 1);
}

// Narrows the version step by step: the Java version class settles 1.4, then the JVMTI version
// settles 1.5 and 1.6. From JVMTI 1.2 on that number no longer decides, and the vendor and a JNI
// query do.
const char* JvmtiAgent::getJavaVersionText() {
    if (getJavaVersionClass() == kJavaVersion14) {
        return "1.4";
    }
    const jint version = getJvmtiVersion();
    if (!isAtLeast11(version)) {
        return "1.5";
    }
    if (!isAtLeast12(version)) {
        return "1.6";
    }
    const char* vendor = nullptr;
    try {
        vendor = readVmVendor();
    } catch (const std::exception&) {
        // A vendor that cannot be read counts as not IBM, so the answer becomes "1.7" and no
        // exception of this kind reaches the caller.
        vendor = nullptr;
    }
    if (vendor != nullptr && std::strcmp(vendor, kIbmVendor) == 0) {
        JavaVM* vm = getJavaVM();
        void* env = nullptr;
        // GetEnv serves as a probe here and the environment itself is not used. It succeeds only
        // if the VM supports JNI 1.8 and the calling thread is attached; on a detached thread the
        // answer is therefore "1.7".
        if (vm != nullptr && vm->GetEnv(&env, JNI_VERSION_1_8) == JNI_OK && env != nullptr) {
            return "1.8";
        }
    }
    return "1.7";
}

// ---- instrumentation switch

void JvmtiAgent::setInstrumentationState(int32_t state) {
    switchInstrumentationOnce(state);
}

// ---- bootstrap class path workaround

void JvmtiAgent::setupBootstrapClassLoaderWorkaround() {
    util::Log* log = getLog();
    const util::String path = util::Path::normalize(getConfiguration()->getAgentPath(getPool()));
    if (path.indexOf(util::String(kDownloadsDirectory)) < 0) {
        return;
    }
    // For a library /opt/agent/downloads/a/lib.so this is /opt/agent/downloads/a/classes. An
    // exception from the constructor ends the method before a class is written or the search path
    // changes.
    BootstrapClassDirectory directory(util::Path::getParent(path) + "/classes", getPool());
    JavaInstrumentorClient* client = getJavaInstrumentorClient();
    const agent::AgentClassCache* cache = client != nullptr ? client->getAgentClassCache() : nullptr;
    if (cache == nullptr) {
        log->log(util::Log::kWarning, "Agent Bootstrap ClassLoader workaround not available.");
        return;
    }
    if (cache->getCount() == 0) {
        log->log(util::Log::kWarning, "No agent classes to define.");
    }
    for (int32_t index = 0; index < cache->getCount(); ++index) {
        const util::Bin* bytes = cache->getBytes(index);
        if (bytes == nullptr) {
            continue;
        }
        // Only a refused name or package directory is passed over. A failed write throws
        // util::AprException, which is not caught here and leaves the method before the directory
        // joins the search path.
        try {
            directory.writeClass(cache->getName(index), bytes->getData(), bytes->getLength());
        } catch (const util::IllegalStateException& e) {
            // That class stays out of the directory; the others go in.
            log->logFormatted(util::Log::kWarning, "%s", e.what());
        }
    }
    const util::String search = directory.getPath() + "/";
    const jvmtiError error = getJvmtiEnv()->AddToBootstrapClassLoaderSearch(search.c_str());
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(getJvmtiEnv(), error, "Could not add boostrap class loader search path");
    }
    // Set only after the VM accepted the path.
    setAgentClassesDefined(true);
}

// ---- sets

util::Bitset JvmtiAgent::getAllowedCapabilities() const {
    return m_allowedCapabilities;
}

util::Bitset JvmtiAgent::getAllowedEvents() const {
    return m_allowedEvents;
}

util::Bitset JvmtiAgent::getActiveEvents() const {
    return m_activeEvents;
}

// ---- the agent's threads

void JvmtiAgent::joinAgentThreads(int64_t waitMicros) {
    joinHeldThreads(true, waitMicros);
}

void JvmtiAgent::joinStarterThread(int64_t waitMicros) {
    joinHeldThreads(false, waitMicros);
}

void JvmtiAgent::joinHeldThreads(bool withRetransformer, int64_t waitMicros) {
    struct Held {
        std::unique_ptr<util::AprThread> thread;
        const std::atomic<bool>* done;
        const char* name;
    };
    Held held[2];
    {
        // The handles are moved out under the mutex, which leaves the members null: of two callers
        // only one gets each thread, and the other finds nothing to join. The wait itself runs
        // without the mutex, so it does not block others that need it.
        util::AutoLock<util::Mutex> lock(m_threadsMutex.get());
        held[0] = Held{std::move(m_starterThread), &m_starterDone, kStarterThreadName};
        if (withRetransformer) {
            held[1] = Held{std::move(m_retransformerThread), &m_retransformerDone, kRetransformerThreadName};
        }
    }
    // One deadline covers both threads. With a wait of 10000000 (10 seconds), a starter thread
    // that uses it all leaves none for the retransformer thread, which is then joined only if it
    // is already done.
    const apr_time_t deadline = apr_time_now() + static_cast<apr_time_t>(waitMicros);
    for (Held& entry : held) {
        util::AprThread* thread = entry.thread.get();
        // When the retransformer thread was not asked for, the second entry has a null thread, and
        // its done and name were never set; skipping it here keeps them from being read.
        if (thread == nullptr || !thread->isStarted()) {
            continue;
        }
        apr_interval_time_t pause = kThreadFirstPollMicros;
        while (!entry.done->load(std::memory_order_acquire) && apr_time_now() < deadline) {
            apr_sleep(pause);
            // The pauses run 100, 200, 400 and so on to 6400 microseconds, then stay at 10000.
            pause = std::min(pause * 2, kThreadPollMicros);
        }
        // Asked again because the loop also ends at the deadline, and the thread may have finished
        // during the last pause. Once done is set the thread has taken its last step, so the join
        // below has little left to wait for.
        if (!entry.done->load(std::memory_order_acquire)) {
            getLog()->logFormatted(util::Log::kWarning,
                                   "JvmtiAgent: the thread %s is still running and is left to end on its own",
                                   entry.name);
            // Its pool stays alive for it.
            thread->forgetThread();
            continue;
        }
        try {
            thread->join();
        } catch (const std::exception& e) {
            logCaught(__LINE__, e);
        }
    }
}

// ---- logging

bool JvmtiAgent::isNativeDebug() const {
    const agent::DebugFlags* flags = getDebugFlags();
    return flags != nullptr && flags->debugJavaAgentNative;
}

// Both tests come before the arguments are touched, so a line that is switched off costs no
// formatting; the caller still evaluates its arguments.
void JvmtiAgent::debugNative(const char* format, ...) {
    if (!isNativeDebug()) {
        return;
    }
    util::Log* log = getLog();
    if (!log->isLoggable(util::Log::kDebug)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(util::Log::kDebug, format, args);
    va_end(args);
}

// The caller passes its own __LINE__, since the macro used in here would name this method's line.
void JvmtiAgent::logCaught(int line, const std::exception& caught) {
    getLog()->logFormatted(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, line,
                           caught.what());
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
