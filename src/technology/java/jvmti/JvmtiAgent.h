#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/thread/ThreadSuspender.h"
#include "technology/java/ClassRedefinition.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiContext.h"
#include "technology/java/jvmti/JvmtiResourceExhaustion.h"
#include "util/AtomicQueue.h"
#include "util/Bitset.h"
#include "util/HashSet.h"

namespace util {
class AprThread;
class Mutex;
class ReadWriteLock;
}  // namespace util

namespace technology {
namespace shared {
namespace thread {
class Sampling;
}
}  // namespace shared
namespace java {

class ByteCodeParser;

namespace jvmti {
namespace thread {
class JvmtiSamplingImpl;
class JvmtiThread;
}  // namespace thread

class JvmtiLoadedClasses;

// The log texts of one set exchange with the Collector (JvmtiNegotiation.cpp).
struct SetExchangeTexts;

// The JVMTI front-end of the Java agent: the one agent object of a process whose VM loaded the core as a
// JVMTI agent (Agent_OnLoad at start, Agent_OnAttach into a running VM).
//
// Load (the loading thread, before any agent thread exists; JvmtiAgentLoad.cpp): the Java agent's load phase
// (options, environment, log, Java version, the Collector and the agent classes), then the negotiation of
// JVMTI capabilities and events with the Collector (JvmtiNegotiation.cpp), which installs the event
// callbacks. The real start runs later on a VM thread (JvmtiLifecycle.cpp): VMInit, or the VMInit thread's
// own ThreadStart, calls startAgent; VMDeath shuts the agent down.
//
// Callbacks, the agent's threads and the natives reach the agent through getJvmtiInstance(), set by the
// constructor and cleared by the destructor; the agent is never deleted while the VM runs. The members set
// during the load (the environment, the allowed sets, the version) are written before the callbacks are
// enabled and only read afterwards; the pending VMInit thread belongs to the VMInit thread, which also runs
// the ThreadStart that clears it.
//
// The class road (JvmtiClassRoad.cpp): the class-load hook offers every class to the Collector and hands new
// bytes to the VM only once every step of the transformation completed; ClassLoad tags the class objects the
// registry holds; ObjectFree only queues the freed class tags, and the class unload task turns them into
// unload notices (processUnloadedClasses). Hot sensor placement and the method guard (JvmtiRedefinition.cpp):
// the agent is the controller's ClassRedefinition.
class JvmtiAgent : public JavaAgent, public ClassRedefinition {
public:
    // The JVMTI version asked of the VM (1.0); newer functions are used when the VM reports more.
    static constexpr jint kRequestedJvmtiVersion = JVMTI_VERSION_1_0;
    // Instrumentation state of a VM of Java 9 or later: no class is transformed.
    static constexpr int32_t kStateUnsupportedJava = 17;
    // Instrumentation states of the class-load hook: out of memory, a core class that failed.
    static constexpr int32_t kInstrumentationOutOfMemory = 7;
    static constexpr int32_t kInstrumentationCoreClassFailed = 9;
    // The capability structure's bytes as a bit set, and the events the agent offers: VMInit (50) to
    // VMObjectAlloc (84), whatever later events the VM knows.
    static constexpr int32_t kSetBits = 128;
    static constexpr int32_t kCapabilityBytes = 16;
    static constexpr int32_t kFirstEvent = JVMTI_EVENT_VM_INIT;
    static constexpr int32_t kLastEvent = JVMTI_EVENT_VM_OBJECT_ALLOC;
    // Set kinds of requests 12 and 13.
    static constexpr int32_t kSetKindCapabilities = 1;
    static constexpr int32_t kSetKindEvents = 3;

    // Capability bits (positions in the capability structure).
    static constexpr int kCanTagObjects = 0;
    static constexpr int kCanGetOwnedMonitorInfo = 5;
    static constexpr int kCanGetCurrentContendedMonitor = 6;
    static constexpr int kCanGetMonitorInfo = 7;
    static constexpr int kCanRedefineClasses = 9;
    static constexpr int kCanGetSourceFileName = 11;
    static constexpr int kCanGetLineNumbers = 12;
    static constexpr int kCanAccessLocalVariables = 14;
    static constexpr int kCanGenerateExceptionEvents = 17;
    static constexpr int kCanSuspend = 20;
    static constexpr int kCanRedefineAnyClass = 21;
    static constexpr int kCanGetCurrentThreadCpuTime = 22;
    static constexpr int kCanGetThreadCpuTime = 23;
    static constexpr int kCanGenerateAllClassHookEvents = 26;
    static constexpr int kCanGenerateGarbageCollectionEvents = 31;
    static constexpr int kCanGenerateObjectFreeEvents = 32;
    static constexpr int kCanRetransformClasses = 37;
    static constexpr int kCanRetransformAnyClass = 38;
    static constexpr int kCanGenerateResourceExhaustionHeapEvents = 39;
    static constexpr int kCanGenerateResourceExhaustionThreadsEvents = 40;

    // Capacity of the queue of freed class tags between ObjectFree and the class unload task.
    static constexpr uint32_t kFreedClassQueueCapacity = 65536;
    // How many loaders describeClassLoaderChain names before it cuts the chain short.
    static constexpr int32_t kMaxLoaderChainDepth = 32;
    static constexpr const char* kMethodClassMapLockName = "MethodClassMapLock";
    static constexpr const char* kRedefinedClassesPoolName = "JvmtiAgent_redefinedClasses";
    // The two core classes whose instrumentation the agent's sensors need: when they cannot be instrumented,
    // instrumentation goes off.
    static constexpr const char* kClassLoaderClass = "java/lang/ClassLoader";
    static constexpr const char* kLookupClass = "java/lang/invoke/MethodHandles$Lookup";

    // Source path in the severe line of an exception caught at a boundary of this front-end.
    static constexpr const char* kSourcePath = "src/technology/java/jvmti/JvmtiAgent";
    static constexpr const char* kStarterThreadName = "qvagentstarter";
    static constexpr const char* kRetransformerThreadName = "qvretransformer";
    static constexpr const char* kBeaVendor = "BEA Systems, Inc.";
    static constexpr const char* kFujitsuVendor = "FUJITSU LIMITED";
    static constexpr const char* kIbmVendor = "IBM Corporation";
    static constexpr const char* kSunVendor = "Sun Microsystems Inc.";
    // The directory of downloaded agent libraries, below which the bootstrap class path workaround works.
    static constexpr const char* kDownloadsDirectory = "/agent/downloads/";
    // The excluded class name added on a JVMTI 1.2 VM.
    static constexpr const char* kObjectInputStreamClass = "java/io/ObjectInputStream";

    // The attachment of the agent starter thread: attempts and the pause between two (microseconds).
    // How long Agent_OnUnload and the destructor wait for the agent's own threads to finish.
    static constexpr int64_t kThreadJoinWait = 10000000;

    struct StarterTiming {
        int32_t m_attempts = 11;
        int64_t m_pause = 100000;
    };

    // The Java agent, an empty JVMTI context and loaded-class registry (installed as the shared agent's);
    // sets the process-wide JVMTI agent pointer. freedClassCapacity sizes the queue of freed class tags.
    explicit JvmtiAgent(uint32_t freedClassCapacity = kFreedClassQueueCapacity);
    // Joins the agent's own threads still held, clears the process-wide pointer (when it names this agent),
    // then the Java agent's destructor runs. Never while the VM runs.
    ~JvmtiAgent() override;

    // The JVMTI agent of the process, or null.
    static JvmtiAgent* getJvmtiInstance() { return s_jvmtiInstance.load(std::memory_order_acquire); }

    // ---- the load (JvmtiAgentLoad.cpp)

    // The load sequence behind Agent_OnLoad and Agent_OnAttach: 0 when the agent is loaded, -1 when not;
    // alreadyLoaded when an agent exists already (0 for a load, -1 for an attach). A failure after the
    // callbacks were set takes them away again. Nothing leaves it.
    static jint onLoad(JavaVM* vm, const char* options, jint alreadyLoaded);
    // Agent_OnAttach: the load, then VMStart, VMInit and ThreadStart replayed on the attaching thread, and
    // the retransformer thread with debugRetransformNative (a thread that cannot start is a warning).
    static jint onAttach(JavaVM* vm, const char* options);
    // Agent_OnUnload: joins the agent starter thread; the shut-down itself happens at VMDeath.
    static void onUnload();

    // The Java version text of the property "java.version": "1.4" for a Java 1.4 level VM, "1.5" for
    // JVMTI 1.0, "1.6" for 1.1; on 1.2 and later "1.8" for an IBM VM with JNI 1.8, else "1.7".
    const char* getJavaVersionText();
    // Bootstrap class path workaround: with the core below kDownloadsDirectory, the downloaded agent
    // classes are written as files into "classes/" beside the library's directory (a directory of the
    // process's user, mode 0700, that nobody else can write; one that is not is refused), every file
    // rewritten atomically when its bytes differ, and the directory is added to the bootstrap class loader
    // search. Throws util::AprException, JvmtiError or util::IllegalStateException on failure.
    void setupBootstrapClassLoaderWorkaround();

    // ---- capabilities and events (JvmtiNegotiation.cpp)

    // Capability negotiation with the Collector (set kind 1): what the Collector allows of what the VM can
    // give is added; what the environment then holds is reported back and decides the settings that depend
    // on it. 0, or the JVMTI error that ended it.
    int32_t negotiateCapabilities();
    // Event negotiation (set kind 3): the callbacks are set and the allowed events enabled (garbage
    // collection start and finish only together, ThreadStart and ThreadEnd too); the enabled ones are
    // reported back. 0, or -1 when the callbacks could not be set.
    int32_t negotiateEvents();
    // The agent's entries of a zeroed callback table (fillEventCallbacks of JvmtiCallbacks.h).
    virtual void fillEventCallbacks(jvmtiEventCallbacks& table, bool withException);
    // Disables every event of the agent and clears its callbacks: the clean-up of a load that failed after
    // negotiateEvents.
    void withdrawEvents();

    // The capabilities the Collector allowed (after the VM workarounds), the events it allowed and the events
    // enabled; written by the negotiation during the load, read afterwards.
    util::Bitset getAllowedCapabilities() const;
    util::Bitset getAllowedEvents() const;
    util::Bitset getActiveEvents() const;
    // Whether the event negotiation left ThreadStart and ThreadEnd off (they are on both or neither): no
    // thread then gets a record of its own, and VMInit starts the agent at once instead of waiting for the
    // VMInit thread's ThreadStart. False before any negotiation.
    bool areThreadEventsOff() const { return m_threadEventsOff.load(std::memory_order_acquire); }

    // ---- the VM

    JvmtiContext& getContext() { return m_context; }
    // The VM and the JVMTI environment every call of the agent uses (the agent's and its context's); set by
    // the load before anything else.
    void attachEnvironment(JavaVM* vm, jvmtiEnv* jvmti);
    // Lets the threads the thread dumps keep attached between dumps end and detach (the VM ends).
    void letThreadHelpersGo();
    // The VM's "java.vm.vendor", read once (null when the VM has none); a JVMTI failure throws JvmtiError.
    virtual const char* readVmVendor();
    // The JVMTI version the environment reports (GetVersionNumber), 0 when it cannot say. Builds made for
    // tests may replace it (QV_TEST_JVMTI_VERSION); the shipped library never does.
    jint getJvmtiVersion();
    static int32_t majorOf(jint version) { return (version >> 16) & 0x0fff; }
    static int32_t minorOf(jint version) { return (version >> 8) & 0xff; }
    static int32_t microOf(jint version) { return version & 0xff; }
    static bool isAtLeast11(jint version);
    static bool isAtLeast12(jint version);
    // Whether a kernel release is 2.6.16 or a later 2.6 (whose POSIX thread clocks a Sun VM's CPU times use).
    static bool isPosixCpuTimeKernel(const char* release);

    // Instrumentation off for a reason: refused (with a warning) once it is off already; otherwise the Java
    // agent's switch, then the recovery information's instrumentation caches are emptied.
    void setInstrumentationState(int32_t state) override;

    // ---- threads, sampling and stacks (JvmtiAgentThreads.cpp)

    // The sampling engine and its JVMTI back-end (maximum depth maxsamplingstackdepth) are made by the first
    // start, once; every start starts the engine's thread and every stop stops it (the engine stays).
    void startSampling() override;
    void stopSampling() override;
    void requestSamplingStop() override;
    // The calling thread's frames through JVMTI (JvmtiStackTraceFactory); env is not needed.
    void createStackTrace(JNIEnv* env, int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                          util::ArrayList<JavaStackFrame>& frames) override;
    // The stacks of the sampling engine's capture through the back-end (nothing before sampling started).
    void captureTransactionStacks(int32_t count, const shared::thread::TransactionEntry* entries) override;
    // The renamed thread's record is read again at its next sample or dump.
    void invalidateThreadInfo(JNIEnv* env, jobject thread) override;
    // The thread support the agent registered (setThread) when its environment was attached; null before.
    thread::JvmtiThread* getJvmtiThread() const { return m_threadSupport.get(); }

    // ---- lifecycle (JvmtiLifecycle.cpp)

    // Whether the load registered with the Collector (and the negotiation lost no connection since).
    bool isCollectorConnected() const { return m_collectorConnected.load(std::memory_order_acquire); }
    void setCollectorConnected(bool connected) {
        m_collectorConnected.store(connected, std::memory_order_release);
    }

    // The VMInit thread while the start waits for its ThreadStart (a global reference), or null. Other
    // threads' ThreadStart read it while the VMInit thread sets it.
    jobject getPendingVmInitThread() const { return m_pendingVmInitThread.load(std::memory_order_acquire); }
    void setPendingVmInitThread(jobject thread) {
        m_pendingVmInitThread.store(thread, std::memory_order_release);
    }
    // Clears the pending thread when it is still thread; true for the one caller that cleared it. The
    // reference is not deleted then (other threads' ThreadStart may have read it and still compare it): it
    // goes with the agent.
    bool takePendingVmInitThread(jobject thread) {
        if (!m_pendingVmInitThread.compare_exchange_strong(thread, nullptr, std::memory_order_acq_rel)) {
            return false;
        }
        m_takenVmInitThread.store(thread, std::memory_order_release);
        return true;
    }
    // Starts the agent starter thread "qvagentstarter", which attaches to the VM and runs startAgent; the
    // handle is kept for onUnload. Throws util::AprException when the thread cannot be created.
    void agentStarter();
    // Whether the start leaves the VMInit thread to the starter thread: when no Collector answered at load,
    // no Java side of the agent needs that thread, and the program need not wait while the agent's threads
    // start and their channels try the Collector.
    bool startsOffTheVmInitThread() const { return !isCollectorConnected() && !areAgentClassesDefined(); }
    // Joins the starter thread once it finished within waitMicros (as joinAgentThreads does).
    void joinStarterThread(int64_t waitMicros);
    // Starts the retransformer thread "qvretransformer"; false (after the warning) when it cannot start.
    bool startRetransformer();
    // Joins the starter and retransformer threads still held, each once it finished within
    // waitMicros; one still running then is let go with a warning (at the VM's exit a thread inside the VM may
    // never come back, and the exit must not wait for it).
    void joinAgentThreads(int64_t waitMicros);
    // Body of the retransformer thread: the classes loaded before the agent existed pass the class-load hook
    // (RetransformClasses) and are registered as if they had just been loaded.
    void retransformLoadedClasses();
    // Body of the starter thread: attaches and starts the agent.
    void runAgentStarter();
    // The method ids of the agent classes that the bootstrap class loader search brought in.
    void registerAgentMethodIds(JNIEnv* env);
    void setStarterTiming(const StarterTiming& timing) { m_starterTiming = timing; }
    const StarterTiming& getStarterTiming() const { return m_starterTiming; }

    // ---- the class road (JvmtiClassRoad.cpp); the callbacks of JvmtiCallbacks.h call these

    // The class-load hook (ClassFileLoadHook): new bytes go into the out parameters only when the whole
    // transformation completed; otherwise the class loads unchanged. Nothing leaves it.
    void classFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass redefined, jobject loader, const char* name,
                           jint length, const unsigned char* bytes, jint* newLength, unsigned char** newBytes);
    // ClassLoad: a class the registry holds gets its class tag (a class without a record the untracked tag
    // with trackexcludedclasses). Nothing leaves it.
    void classLoad(jvmtiEnv* jvmti, JNIEnv* env, jclass clazz);
    // Makes the queue of freed class tags (once; before ObjectFree is enabled: only an agent that tracks class
    // unloads needs its memory); false when it cannot be had.
    bool prepareClassUnloads();
    // ObjectFree, on whatever VM thread frees the object, maybe at a safepoint: touches only atomics and the
    // preallocated queue. A class tag is counted as an unload and queued; when the queue is full (or was never
    // made) the tag is counted as dropped. Never blocks, never allocates.
    void objectFree(jlong tag) noexcept;
    // The class unload task's part: the queued tags become unload notices (the registry's record leaves the
    // registry, its notice goes out after the registry lock was released); dropped tags are reported in a
    // warning. Runs on the agent's timer thread; true.
    bool processUnloadedClasses() override;
    // Tags queued and not yet processed; tags dropped since the agent started.
    uint32_t getQueuedFreedClasses() const {
        const util::AtomicQueue* queue = m_freedClasses.load(std::memory_order_acquire);
        return queue != nullptr ? queue->size() : 0;
    }
    uint64_t getDroppedFreedClasses() const { return m_droppedFreedClassesTotal.load(std::memory_order_relaxed); }
    // Loads the super class and the interfaces of the parsed class through the loader (Class.forName without
    // initialisation) before the class itself, in the live phase only; names of the preload skip set and of
    // the agent's package are left out. A failure ends the preloading (logged), never the hook.
    void preloadDependencies(JNIEnv* env, const ByteCodeParser& parser, jobject loader);
    // Whether dependency preloading leaves the class of that name alone.
    static bool isPreloadSkipped(const util::String& name);
    // The hook run on a class file as if the VM loaded it (no loader, no name); new bytes are freed.
    bool fakeLoadClass(JNIEnv* env, const uint8_t* bytes, int32_t length) override;
    JvmtiLoadedClasses* getJvmtiLoadedClasses() const;

    // ---- hot sensor placement and the method guard (JvmtiRedefinition.cpp)

    ClassRedefinition* getClassRedefinition() override { return this; }
    void clearRedefinedClasses() override;
    // GetTag of the class; JvmtiError "Error getting tag" when it fails.
    void rememberRedefinedClass(JNIEnv* env, jclass clazz) override;
    // The steps: a batch that fails is split in halves until single classes fail; each failing class's code
    // goes into the request. Redefinition not available (98) fails every class of the batch with 98.
    int32_t redefineClassesInSteps(JNIEnv* env, RedefinitionRequest& request, int32_t offset,
                                   int32_t count) override;
    // One RedefineClasses of count accepted classes from offset: 0, a JVMTI error code, 98 when redefinition
    // is not available, 113 after an exception or when an agent class that a class needs could not be
    // defined. Keeps the recovery bytes in the classes' records, class by class.
    jint redefineClass(JNIEnv* env, RedefinitionRequest& request, int32_t offset, int32_t count);
    // Adds the redefinition capabilities when the environment lacks them: 0, the JVMTI error, or 98 when
    // can_redefine_classes is still not held afterwards.
    jint ensureRedefineCapabilities();
    // Whether the class-load hook leaves a class being redefined alone: a class without a tag, or one of the
    // latest hot sensor placement request. JvmtiError "Error getting tag" when GetTag fails.
    bool isRedefinitionSkipped(jclass clazz);
    // The class loader of a registry id (a local reference), or null.
    jobject getClassLoaderById(int32_t id);
    // ClassPrepare: the agent's own classes give their method ids; with guardmethods, every method of a class
    // of a loader other than the bootstrap loader is mapped to a weak reference of its class. Nothing leaves
    // it.
    void classPrepare(jvmtiEnv* jvmti, JNIEnv* env, jclass clazz);
    // Drops the methods of unloaded classes from the method guard; true.
    bool cleanupUnloadedMethods() override;
    // The class that declares a method (a new local reference): from the method guard (null when its class
    // was unloaded), else GetMethodDeclaringClass (JvmtiError "Could not get method declaring class").
    // lockHeld: the caller holds "MethodClassMapLock" shared already (a stack capture of the sampling
    // back-end).
    jclass getMethodDeclaringClass(JNIEnv* env, jmethodID method, bool lockHeld = false);
    // "MethodClassMapLock": exclusive for ClassPrepare and the clean-up, shared for look-ups and captures.
    util::ReadWriteLock* getMethodClassMapLock() const { return m_methodClassMapLock.get(); }
    // Methods in the method guard (takes the lock shared).
    uint32_t getGuardedMethodCount();

    // ---- memory dumps, garbage collection and resource exhaustion (JvmtiAgentHeap.cpp)

    // isSuspended's reason while a memory dump runs.
    static constexpr int32_t kSuspendedByMemoryDump = 10;
    // The garbage collections the callbacks can note between two passes of the event sender's timer.
    static constexpr size_t kNotedSuspensionCapacity = 4096;

    // The full object graph (command 22, or a ResourceExhausted answer) and the class statistics (command
    // 11): one dump at a time, with a JNI local frame, a JvmtiExtendedHeap or JvmtiSimpleHeap dumps the heap
    // to the Collector. No thread is suspended and "AgentThreadLock" is not taken (JvmtiHeap). While it runs
    // isSuspended answers reason 10. Runs on a thread attached to the VM; nothing leaves it, and the dump
    // mutex is released on every path.
    void createExtendedMemoryDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) override;
    void createMemoryDump(bool runGc) override;
    // JVMTI ForceGarbageCollection: true when it ran.
    bool runGarbageCollector() override;
    // Reason 10 while a memory dump runs, else the Java agent's answer.
    bool isSuspended(int32_t* reason) override;
    // Set and cleared under the memory dump mutex; read anywhere.
    bool isMemoryDumpRunning() const { return m_memoryDumpRunning.load(std::memory_order_acquire); }
    // The ResourceExhausted event's state.
    JvmtiResourceExhaustion& getResourceExhaustion() { return m_resourceExhaustion; }
    // The VM's data dump signal (DataDumpRequest): the debug reports of the loaded classes.
    void reportLoadedClassesForDataDump();
    void reportVmClassesForDataDump();

    // Severe "Caught exception at %s:%i - %s" with this front-end's source path.
    void logCaught(int line, const std::exception& caught);
    // Whether the debug flag debugJavaAgentNative is set.
    bool isNativeDebug() const;
    // The debug line of a callback or step when debugJavaAgentNative is set.
    void debugNative(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    // Joins the starter thread, and the retransformer thread when asked, as joinAgentThreads says.
    void joinHeldThreads(bool withRetransformer, int64_t waitMicros);
    // The load sequence after the agent's construction: 0, or -1 (init refused the options, the Java
    // version is not supported).
    jint load(JavaVM* vm, const char* options);
    // One exchange of request 12 (or the default without a Collector) into a 128-bit set.
    util::Bitset exchangeSet(int32_t kind, const util::Bitset& potential, const SetExchangeTexts& texts);
    // The set in effect into the recovery information and, with a Collector, out as request 13; a connection
    // error is logged with errorFormat and switches instrumentation off.
    void reportHeldSet(int32_t kind, const util::Bitset& set, const char* errorFormat);
    // The capability warnings and the settings derived from what the environment holds.
    void applyHeldCapabilities(const util::Bitset& held, const char* vendor, jint version);
    void selectCpuTimeSource(bool vmCpuTime, const char* vendor);
    // Instrumentation off (state 1) after a connection error of the negotiation, unless it is off already.
    void continueWithoutCollector();
    // Whether the negotiation talks to the Collector: the agent registered at load, and no connection error
    // happened during the negotiation.
    bool hasCollector();

    // The methods of one prepared class in the method guard: one weak reference for all its methods.
    struct GuardedClass {
        jweak m_class;
        std::vector<jmethodID> m_methods;
    };
    // Takes the class's methods out of the guard and deletes the entry; its weak reference is the caller's
    // (deleted after "MethodClassMapLock" was released). Under the lock, exclusive.
    jweak unguardClass(GuardedClass* entry);
    // The registry's class name of a redefined class that had no record under its tag, for the recovery
    // bytes; false (after the warning) when the class cannot be named.
    bool keepRecoveryBytes(JNIEnv* env, jclass clazz, const RedefinitionClass& record);
    // The agent classes a class needs, defined in its loader; false when one could not be.
    bool defineAgentClassesOf(JNIEnv* env, const RedefinitionClass& record);

    static std::atomic<JvmtiAgent*> s_jvmtiInstance;

    JvmtiContext m_context;
    util::Bitset m_allowedCapabilities;
    util::Bitset m_allowedEvents;
    util::Bitset m_activeEvents;
    std::atomic<bool> m_threadEventsOff;
    // Registered with the Collector at load (and no connection error since, during the negotiation).
    std::atomic<bool> m_collectorConnected;
    std::atomic<jobject> m_pendingVmInitThread;
    // The pending thread once its ThreadStart took it (a global reference, deleted with the agent).
    std::atomic<jobject> m_takenVmInitThread;
    // -1 not read yet.
    std::atomic<jint> m_jvmtiVersion;
    std::unique_ptr<util::AprThread> m_starterThread;
    std::unique_ptr<util::AprThread> m_retransformerThread;
    // Set by each thread as its last step.
    std::atomic<bool> m_starterDone;
    std::atomic<bool> m_retransformerDone;
    std::unique_ptr<util::Mutex> m_threadsMutex;
    StarterTiming m_starterTiming;
    // Class ids (registry tag ids) freed by ObjectFree, for the class unload task (a queue of
    // m_freedClassCapacity made by prepareClassUnloads, kept for the agent's life); counts of the tags that
    // did not fit (since the last report, and in all).
    const uint32_t m_freedClassCapacity;
    std::unique_ptr<util::AtomicQueue> m_freedClassQueue;
    std::atomic<util::AtomicQueue*> m_freedClasses;
    std::atomic<uint64_t> m_droppedFreedClasses;
    std::atomic<uint64_t> m_droppedFreedClassesTotal;
    // Registry tags of the classes of the latest hot sensor placement request (synchronised).
    util::HashSet<long long> m_redefinedClasses;
    // The method guard, under "MethodClassMapLock": method id to its class's entry; the entries (owned).
    std::unique_ptr<util::ReadWriteLock> m_methodClassMapLock;
    std::unordered_map<jmethodID, GuardedClass*> m_methodClasses;
    std::unordered_set<GuardedClass*> m_guardedClasses;
    std::atomic<bool> m_memoryDumpRunning;
    // Held over a whole memory dump: one dump at a time.
    std::mutex m_memoryDumpMutex;
    JvmtiResourceExhaustion m_resourceExhaustion;
    // The thread support handed to setThread (made with the environment).
    std::unique_ptr<thread::JvmtiThread> m_threadSupport;
    // The sampling engine and its back-end, made once by startSampling (the engine goes first); the mutex
    // orders the starts and stops of its thread.
    std::once_flag m_samplingMade;
    std::mutex m_samplingMutex;
    std::unique_ptr<thread::JvmtiSamplingImpl> m_samplingBackEnd;
    std::unique_ptr<shared::thread::Sampling> m_samplingEngine;
};

}  // namespace jvmti
}  // namespace java
}  // namespace technology
