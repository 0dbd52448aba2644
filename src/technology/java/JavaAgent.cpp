/*
 * Builds and tears down the process's Java agent object and supplies small services that its other
 * code builds on: JNI lookup, class counters, the set of agent method ids and the thread-record
 * lock. The constructor publishes the object through s_instance; the destructor stops the agent,
 * withdraws that pointer, then frees the channels ahead of the configuration they read. JNI
 * lookups go through the stored JavaVM, so they yield null until it is set. Counters are relaxed
 * atomics, the method ids have their own lock, and the thread lock does nothing until
 * createLocks() has run.
 */
#include "technology/java/JavaAgent.h"

#include "agent/Controller.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/MetricBrowseClient.h"
#include "technology/java/EventNatives.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaEnvironment.h"
#include "technology/java/JavaHeap.h"
#include "util/AutoLock.h"
#include "util/HashSet.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/ReadWriteLock.h"

namespace technology {
namespace java {

std::atomic<JavaAgent*> JavaAgent::s_instance{nullptr};

JavaAgent::JavaAgent()
    : shared::SharedAgent(kJavaAgent, nullptr),
      m_javaVM(nullptr),
      m_jvmtiEnv(nullptr),
      m_interfaceKind(kInterfaceUnknown),
      m_startTicks(0),
      m_javaVersionClass(kJavaVersion14),
      m_verbose(false),
      m_traceClassLoading(false),
      m_agentClassesDefined(false),
      m_shuttingDown(false),
      m_threadDumpRunning(false),
      m_loadedClassCount(0),
      m_totalLoadedClassCount(0),
      m_unloadedClassCount(0),
      m_threadGroup(nullptr),
      m_outOfMemoryCount(0),
      m_notConnectedWarned(false),
      m_parallelCollector(false),
      m_agentMethodIdsLock(new util::NonReentrantAtomicLock(getPool(), kAgentMethodIdsLockName)),
      m_agentMethodIds(new util::HashSet<jmethodID>(getPool())),
      m_shutdownMutex(new util::Mutex(getPool(), kShutdownMutexName)),
      m_javaEnvironment(nullptr),
      m_runtimeSuspensionStatistics(nullptr),
      m_startAttempted(false),
      m_azulZing(-1),
      m_jvmpiCpuTime(nullptr),
      m_connectClock(nullptr),
      m_defineWithSourceState(0),
      m_defineWithSource(nullptr),
      m_metricBrowseMutex(new util::Mutex(getPool(), kMetricBrowseMutexName)),
      m_metricBrowseSerial(0),
      m_weakRefDumpMutex(new util::Mutex(getPool(), kWeakRefDumpMutexName)) {
    // The release store pairs with the acquire in getInstance(), so a thread that sees the pointer
    // also sees the members set above. A derived agent's constructor body has not run yet at this
    // point.
    s_instance.store(this, std::memory_order_release);
}

JavaAgent::~JavaAgent() {
    try {
        // The derived agent's part is already destroyed here, so virtual calls during this
        // shutdown reach JavaAgent's versions; processUnloadedClasses(), for one, then just
        // returns true.
        shutdown();
    } catch (...) {
        // A destructor never throws; the shut-down logs its own failures.
    }
    JavaAgent* self = this;
    // If another agent has been constructed since, s_instance names that one: the exchange fails,
    // writes its address into self and leaves the pointer standing.
    s_instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    // The channels go before the configuration they read; the sender's threads are stopped already.
    // A browse or a weak-reference dump the Java side left open closes its channel.
    m_metricBrowseClient.reset();
    m_weakRefDump.reset();
    // The base agent's plain pointer is cleared before the owned object is freed, so it does not
    // dangle; the controller and the instrumentor client below follow the same order.
    setEventSender(nullptr);
    if (m_ownedEventSender != nullptr) {
        // Buffer handles the Java side still holds are refused from now on, before their pool goes.
        forgetEventBufferHandles(m_ownedEventSender->getBufferManager());
    }
    m_ownedEventSender.reset();
    setController(nullptr);
    m_ownedController.reset();
    setInstrumentorClient(nullptr);
    m_javaInstrumentorClient.reset();
    // The thread group's reference, when the deleting thread can still reach the VM.
    jobject group = m_threadGroup.exchange(nullptr, std::memory_order_acq_rel);
    // findJniEnv() is used because a detached thread is an acceptable case here and it logs
    // nothing; the global reference then simply stays with the VM.
    JNIEnv* env = group != nullptr ? findJniEnv() : nullptr;
    if (env != nullptr) {
        env->DeleteGlobalRef(group);
    }
    delete m_javaEnvironment.exchange(nullptr, std::memory_order_acq_rel);
    m_classExclusions.reset();
    m_javaConfiguration.reset();
}

bool JavaAgent::cleanupUnloadedMethods() {
    return true;
}

bool JavaAgent::processUnloadedClasses() {
    return true;
}

ClassRedefinition* JavaAgent::getClassRedefinition() {
    return nullptr;
}

JNIEnv* JavaAgent::findJniEnv() const {
    JavaVM* vm = getJavaVM();
    void* env = nullptr;
    if (vm == nullptr || vm->GetEnv(&env, JNI_VERSION_1_4) != JNI_OK) {
        return nullptr;
    }
    return static_cast<JNIEnv*>(env);
}

const agent::DebugFlags* JavaAgent::getDebugFlags() const {
    const JavaConfiguration* configuration = getJavaConfiguration();
    // The cast makes the lookup of getDebugFlags() start in agent::Configuration, so a member of
    // that name in JavaConfiguration cannot hide it.
    return configuration != nullptr ? static_cast<const agent::Configuration*>(configuration)->getDebugFlags()
                                    : nullptr;
}

JNIEnv* JavaAgent::getJniEnv(JNIEnv** slot) {
    // A JNIEnv is valid on its own thread alone, so a slot must not be shared between threads; its
    // content is returned unchecked.
    if (slot != nullptr && *slot != nullptr) {
        return *slot;
    }
    JavaVM* vm = getJavaVM();
    void* env = nullptr;
    const jint result = vm != nullptr ? vm->GetEnv(&env, JNI_VERSION_1_4) : JNI_ERR;
    // Without a JavaVM the logged value is JNI_ERR (-1), on a detached thread JNI_EDETACHED (-2).
    // The slot stays untouched, so the next call asks again.
    if (result != JNI_OK || env == nullptr) {
        getLog()->logFormatted(util::Log::kSevere, "Unable to get the JNI Env. Return value was: %d",
                               static_cast<int>(result));
        return nullptr;
    }
    if (slot != nullptr) {
        *slot = static_cast<JNIEnv*>(env);
    }
    return static_cast<JNIEnv*>(env);
}

void JavaAgent::countClassLoad() {
    // After three loads and one unload the counters read 2 loaded, 3 total and 1 unloaded. The two
    // updates are separate, so a concurrent reader may briefly see them disagree.
    m_loadedClassCount.fetch_add(1, std::memory_order_relaxed);
    m_totalLoadedClassCount.fetch_add(1, std::memory_order_relaxed);
}

void JavaAgent::countClassUnload() {
    m_loadedClassCount.fetch_sub(1, std::memory_order_relaxed);
    m_unloadedClassCount.fetch_add(1, std::memory_order_relaxed);
}

void JavaAgent::addAgentMethodId(jmethodID method) {
    // The lock is not reentrant: a thread that already holds it must not call this method or
    // isAgentMethodId().
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_agentMethodIdsLock.get());
    m_agentMethodIds->add(method);
}

bool JavaAgent::isAgentMethodId(jmethodID method) {
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_agentMethodIdsLock.get());
    return m_agentMethodIds->contains(method);
}

void JavaAgent::createLocks() {
    // An existing lock is kept, since replacing it could free one that is held. The check itself
    // is unsynchronised, so the first call belongs before other threads use these locks.
    if (!m_threadLock) {
        m_threadLock.reset(new util::ReadWriteLock(getPool(), kAgentThreadLockName));
    }
    if (!m_agentDataLock) {
        m_agentDataLock.reset(new util::Mutex(getPool(), kAgentDataLockName));
    }
}

void JavaAgent::lockThreads() {
    // A lock and its unlock must both fall on the same side of createLocks(); otherwise
    // unlockThreads() would release a lock that was not taken.
    if (m_threadLock) {
        m_threadLock->lock();
    }
}

void JavaAgent::unlockThreads() {
    if (m_threadLock) {
        m_threadLock->unlock();
    }
}

void JavaAgent::readLockThreads() {
    if (m_threadLock) {
        m_threadLock->readLock();
    }
}

}  // namespace java
}  // namespace technology
