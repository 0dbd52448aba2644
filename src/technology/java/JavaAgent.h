#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "technology/java/JniCache.h"
#include "technology/shared/SharedAgent.h"
#include "util/String.h"

namespace util {
class Mutex;
class NonReentrantAtomicLock;
class ReadWriteLock;
template <typename T>
class HashSet;
}  // namespace util

namespace technology {
namespace java {

// The Java agent core: the one agent object of a Java process, shared by the two virtual machine interfaces
// (JVMTI and JVMPI), whose agents derive from it. Natives, VM callbacks, tasks and the agent's threads reach
// it only through the process-wide pointer (getInstance) that the constructor sets and the destructor
// clears. It is shut down once and not deleted while the VM runs.
//
// This class holds the Java agent's state; the interface agents fill it while the VM loads the library and
// starts. Threads: the VM pointers, the vendor text and the command-line flags are set during the load
// phase, before any agent thread exists, and only read afterwards; flags and counters that natives and
// callbacks read on any thread are atomics. Locks: "ShutdownMutex" is the outermost (start and shut-down);
// "AgentThreadLock" excludes thread starts and ends while dumps run; "agentMethodIdsLock" is a short leaf
// lock.
class JavaAgent : public shared::SharedAgent {
public:
    // How the VM loaded the agent (the interface kind).
    static constexpr int32_t kInterfaceUnknown = 0;
    static constexpr int32_t kInterfaceJvmpi = 1;
    static constexpr int32_t kInterfaceJvmti = 2;
    // Java version classes: a Java 1.4 level VM, Java 5 and later.
    static constexpr int32_t kJavaVersion14 = 1;
    static constexpr int32_t kJavaVersion5 = 2;

    static constexpr const char* kShutdownMutexName = "ShutdownMutex";
    static constexpr const char* kAgentThreadLockName = "AgentThreadLock";
    static constexpr const char* kAgentDataLockName = "AgentDataLock";
    static constexpr const char* kAgentMethodIdsLockName = "agentMethodIdsLock";

    // The shared agent of agent kind 1 (Java) with a log of its own, the agent method id set with its lock
    // and "ShutdownMutex"; every flag and counter clear, Java version class 1. Sets the process-wide pointer
    // as its last step.
    JavaAgent();
    JavaAgent(const JavaAgent&) = delete;
    JavaAgent& operator=(const JavaAgent&) = delete;
    // Clears the process-wide pointer (when it still names this agent), then releases what the agent owns.
    ~JavaAgent() override;

    // The Java agent of the process, or null.
    static JavaAgent* getInstance() { return s_instance.load(std::memory_order_acquire); }

    // ---- new virtual operations

    // The clean-up of method ids of unloaded classes: nothing to do here (true: finished). The JVMTI agent
    // overrides it.
    virtual bool cleanupUnloadedMethods();

    // ---- the virtual machine

    // The calling thread's JNIEnv. With a slot that already holds one, that one; otherwise GetEnv of the
    // agent's JavaVM (JNI 1.4), stored into the slot (when given). When GetEnv fails (the thread is not
    // attached, or there is no JavaVM yet): severe "Unable to get the JNI Env. Return value was: %d" and
    // null.
    JNIEnv* getJniEnv(JNIEnv** slot = nullptr);

    JavaVM* getJavaVM() const { return m_javaVM.load(std::memory_order_acquire); }
    void setJavaVM(JavaVM* vm) { m_javaVM.store(vm, std::memory_order_release); }
    jvmtiEnv* getJvmtiEnv() const { return m_jvmtiEnv.load(std::memory_order_acquire); }
    void setJvmtiEnv(jvmtiEnv* jvmti) { m_jvmtiEnv.store(jvmti, std::memory_order_release); }
    // kInterfaceJvmpi or kInterfaceJvmti once the agent was initialised, kInterfaceUnknown before.
    int32_t getInterfaceKind() const { return m_interfaceKind.load(std::memory_order_relaxed); }
    void setInterfaceKind(int32_t kind) { m_interfaceKind.store(kind, std::memory_order_relaxed); }

    // The time provider's ticks at the end of the agent's initialisation.
    int64_t getStartTicks() const { return m_startTicks.load(std::memory_order_relaxed); }
    void setStartTicks(int64_t ticks) { m_startTicks.store(ticks, std::memory_order_relaxed); }
    int32_t getJavaVersionClass() const { return m_javaVersionClass.load(std::memory_order_relaxed); }
    void setJavaVersionClass(int32_t versionClass) {
        m_javaVersionClass.store(versionClass, std::memory_order_relaxed);
    }

    // The VM's java.vm.vendor (empty until the interface agent read it) and two facts of the process's
    // command line; all set during the load phase.
    const util::String& getVmVendor() const { return m_vmVendor; }
    void setVmVendor(const util::String& vendor) { m_vmVendor = vendor; }
    bool isVerbose() const { return m_verbose; }
    void setVerbose(bool verbose) { m_verbose = verbose; }
    bool isTraceClassLoading() const { return m_traceClassLoading; }
    void setTraceClassLoading(bool trace) { m_traceClassLoading = trace; }

    // ---- state flags

    // True once the agent's Java classes were defined in the VM: everything that calls into the Java side
    // waits for it.
    bool areAgentClassesDefined() const { return m_agentClassesDefined.load(std::memory_order_acquire); }
    void setAgentClassesDefined(bool defined) {
        m_agentClassesDefined.store(defined, std::memory_order_release);
    }
    // Set once by the shut-down; it never clears.
    bool isShuttingDown() const { return m_shuttingDown.load(std::memory_order_acquire); }
    void setShuttingDown() { m_shuttingDown.store(true, std::memory_order_release); }
    bool isThreadDumpRunning() const { return m_threadDumpRunning.load(std::memory_order_acquire); }
    void setThreadDumpRunning(bool running) { m_threadDumpRunning.store(running, std::memory_order_release); }

    // ---- class counters

    void countClassLoad();
    void countClassUnload();
    int32_t getLoadedClassCount() const { return m_loadedClassCount.load(std::memory_order_relaxed); }
    int64_t getTotalLoadedClassCount() const {
        return m_totalLoadedClassCount.load(std::memory_order_relaxed);
    }
    int64_t getUnloadedClassCount() const { return m_unloadedClassCount.load(std::memory_order_relaxed); }

    // ---- Java objects and ids

    // The agent's Java thread group (a global reference), null until the start made it.
    jobject getThreadGroup() const { return m_threadGroup.load(std::memory_order_acquire); }
    void setThreadGroup(jobject globalGroup) { m_threadGroup.store(globalGroup, std::memory_order_release); }
    // The method ids of the agent's own Java methods, left out of stack traces (under "agentMethodIdsLock").
    void addAgentMethodId(jmethodID method);
    bool isAgentMethodId(jmethodID method);

    // The JNI helpers' class and method ids.
    JniCache& getJniCache() { return m_jniCache; }

    // Java OutOfMemoryErrors seen by the JNI helpers: counted by each, read and reset in one step by the
    // instrumentation channel's ping.
    void countOutOfMemory() { m_outOfMemoryCount.fetch_add(1, std::memory_order_relaxed); }
    int32_t takeOutOfMemoryCount() { return m_outOfMemoryCount.exchange(0, std::memory_order_relaxed); }

    // ---- locks

    util::Mutex& getShutdownMutex() { return *m_shutdownMutex; }
    // Makes "AgentThreadLock" and "AgentDataLock" (the end of the agent's initialisation); once.
    void createLocks();
    // "AgentThreadLock" (null before createLocks): exclusive around thread and memory dumps, shared at
    // thread end. The three operations do nothing before createLocks.
    util::ReadWriteLock* getThreadLock() const { return m_threadLock.get(); }
    void lockThreads();
    void unlockThreads();
    void readLockThreads();
    // "AgentDataLock" (null before createLocks).
    util::Mutex* getAgentDataLock() const { return m_agentDataLock.get(); }

private:
    static std::atomic<JavaAgent*> s_instance;

    std::atomic<JavaVM*> m_javaVM;
    std::atomic<jvmtiEnv*> m_jvmtiEnv;
    std::atomic<int32_t> m_interfaceKind;
    std::atomic<int64_t> m_startTicks;
    std::atomic<int32_t> m_javaVersionClass;
    util::String m_vmVendor;
    bool m_verbose;
    bool m_traceClassLoading;
    std::atomic<bool> m_agentClassesDefined;
    std::atomic<bool> m_shuttingDown;
    std::atomic<bool> m_threadDumpRunning;
    std::atomic<int32_t> m_loadedClassCount;
    std::atomic<int64_t> m_totalLoadedClassCount;
    std::atomic<int64_t> m_unloadedClassCount;
    std::atomic<jobject> m_threadGroup;
    std::atomic<int32_t> m_outOfMemoryCount;
    JniCache m_jniCache;
    std::unique_ptr<util::NonReentrantAtomicLock> m_agentMethodIdsLock;
    std::unique_ptr<util::HashSet<jmethodID>> m_agentMethodIds;
    std::unique_ptr<util::Mutex> m_shutdownMutex;
    std::unique_ptr<util::ReadWriteLock> m_threadLock;
    std::unique_ptr<util::Mutex> m_agentDataLock;
};

}  // namespace java
}  // namespace technology
