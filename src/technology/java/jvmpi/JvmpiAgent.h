#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "technology/java/ClassUnloadNotifier.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmpi/JvmpiInterface.h"
#include "util/Bitset.h"
#include "util/TypedLinkedList.h"

namespace technology {
namespace shared {
namespace heap {
class Heap;
}
namespace thread {
class Sampling;
class SamplingInterface;
}  // namespace thread
}  // namespace shared

namespace java {

class ByteCodeParser;

namespace jvmpi {

class JvmpiLoadedClasses;
class JvmpiRequestedEvent;
namespace thread {
class JvmpiThreadData;
}

// The JVMPI front-end of the Java agent: the one agent object of a process whose virtual machine loaded the
// core through JVM_OnLoad (the profiler interface of Java 1.2 to 1.4 virtual machines).
//
// Load (JVM_OnLoad, on the VM's main thread before any class is loaded; JvmpiAgentLoad.cpp): the Java agent's
// load phase (options, environment, log, Java version, the Collector), the negotiation of the JVMPI events
// with the Collector (request 12, set kind 0), the events of the load enabled, and notifyEvent installed as
// the table's NotifyEvent entry. Every event then arrives through notifyEvent (JvmpiAgentEvents.cpp), which
// dispatches on its type: JVM_INIT_DONE enables the late events, reports the events in effect (request 13)
// and starts the agent; JVM_SHUT_DOWN disables every event and shuts the agent down. The class-load hook and
// the class events are in JvmpiClassEvents.cpp; answers to the agent's own requests go to the
// JvmpiRequestedEvent staging.
//
// Threads: the load runs alone; handlers run on the VM's threads, several at once, GC_START and GC_FINISH
// with the world stopped (they use only the shared agent's "GCTimeMutex"). "AgentDataLock" serialises
// JVM_INIT_DONE, the event switches of JVM_SHUT_DOWN (the shut-down itself runs outside it, since it stops
// threads that may wait for it), the class transformation and unload, and the requests with their answers.
// "AgentThreadLock" (exclusive) guards the thread list. The process-wide pointer, the interface pointer, the
// flags and the heap in progress are atomics; the allowed set is written at load only.
class JvmpiAgent : public JavaAgent, private ClassUnloadNotifier {
public:
    // Source path of the boundary line "Caught exception at %s:%i - %s".
    static constexpr const char* kSourcePath = "src/technology/java/jvmpi/JvmpiAgent";
    // The event sets exchanged with the Collector: set kind 0, 64 bits (bit n: JVMPI event n).
    static constexpr int32_t kEventSetKind = 0;
    static constexpr int32_t kEventSetBits = 64;
    static constexpr int32_t kFirstEvent = 1;
    static constexpr int32_t kLastEvent = JVMPI_MAX_EVENT_TYPE;
    // isSuspended's reason while a memory dump runs.
    static constexpr int32_t kSuspendedByMemoryDump = 10;
    // The key column of the start-up log's settings lines.
    static constexpr int32_t kSettingsColumn = 30;

    static constexpr const char* kSunVendor = "Sun Microsystems Inc.";
    static constexpr const char* kHpVendor = "Hewlett-Packard Co.";
    static constexpr const char* kFujitsuVendor = "FUJITSU LIMITED";
    static constexpr const char* kIbmVendor = "IBM Corporation";
    static constexpr const char* kBeaVendor = "BEA Systems, Inc.";

    // The Java agent, the JVMPI loaded-class registry (installed as the shared agent's) and the request
    // staging; sets the process-wide JVMPI agent pointer.
    JvmpiAgent();
    // Shuts the agent down (when that has not happened), stops sampling, clears the process-wide pointer
    // (when it names this agent) and empties the thread list (the records belong to the threads' local
    // storage), then the Java agent's destructor runs. Never while the VM runs.
    ~JvmpiAgent() override;

    // The JVMPI agent of the process, or null.
    static JvmpiAgent* getJvmpiInstance() { return s_jvmpiInstance.load(std::memory_order_acquire); }

    // ---- load (JvmpiAgentLoad.cpp)

    // The body of JVM_OnLoad: 0 when the agent is loaded (also, without effect, when an agent exists
    // already), -1 when the VM is to refuse the load (no JVMPI: "Error in obtaining jvmpi interface
    // pointer!" on standard error). The agent made here is not deleted on failure. Nothing leaves it.
    static jint onLoad(JavaVM* vm, const char* options);
    // The load sequence on this agent with the VM's JVMPI table: the Java agent's load phase, the
    // negotiation, the events of the load and notifyEvent in the table. 0, or -1 when the option text cannot
    // be used, the negotiation with a connected Collector broke off or the JNI environment cannot be had.
    // Nothing leaves it.
    jint load(JavaVM* vm, JVMPI_Interface* jvmpi, const char* options);

    // ---- events (JvmpiAgentEvents.cpp)

    // The NotifyEvent entry of the JVMPI table: hands the event to the agent's dispatcher. Nothing leaves it.
    static void notifyEvent(JVMPI_Event* event);
    // Dispatches one event by its type (JVMPI_REQUESTED_EVENT marks the answers to the agent's requests);
    // an exception of a handler is logged at the boundary.
    void dispatch(JVMPI_Event* event);

    // ---- VM detections

    // Whether GC times are not to be measured (option gctimes; automatic on VMs where it costs too much,
    // which turns the option off).
    bool isGcTimeMeasuringDisabled(JNIEnv* env);
    // Whether class unloads are not to be tracked (option trackclassunloading; automatic on VMs known to
    // crash with it).
    bool isClassUnloadTrackingDisabled(JNIEnv* env);
    // Whether sampling may crash or hang the VM (option forceenableppng overrides).
    bool isSamplingUnsafe();

    // ---- agent operations

    // The memory dumps (JvmpiAgentDumps.cpp): a heap dump of level 0 requested from the VM and processed
    // during the request by a JvmpiSimpleHeap (a histogram per class) or a JvmpiExtendedHeap (every object
    // and reference), after a full garbage collection when runGc is set. "AgentThreadLock" is held
    // exclusively for the whole dump and isSuspended answers reason 10 meanwhile. The extended dump's further
    // flags are not used under JVMPI. Nothing leaves them.
    void createMemoryDump(bool runGc) override;
    void createExtendedMemoryDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) override;

    // A full garbage collection (RunGC); false when it failed.
    bool runGarbageCollector() override;
    // True with reason 10 while a memory dump runs; otherwise the Java agent's answer.
    bool isSuspended(int32_t* reason) override;
    // Instrumentation off for a reason, once (JavaAgent::switchInstrumentationOnce).
    void setInstrumentationState(int32_t state) override;
    // Makes the sampling engine with this front-end's back-end (unless the VM is unsafe to sample) and
    // starts its thread; stopSampling stops it.
    void startSampling() override;
    void stopSampling() override;

    // ---- the calling thread's stack (JvmpiAgentStacks.cpp)

    // The stack as a field of an event: the frame count, then per frame the method's index in the sampling
    // engine's method map and the line, each a variable-length integer; a count of 0 while the agent shuts
    // down, while sampling is off or unsafe on this VM (decided at the first call), and when the stack
    // cannot be read (everything is known before anything is written). Buffer overflow passes to the caller.
    void writeStackTrace(JNIEnv* env, agent::communication::EventBuffer* buffer, int32_t maxFrames,
                         int32_t skipFrames) override;
    // The frames of env's thread (a JvmpiStackTraceFactory: GetCallTrace), innermost first: the agent's own
    // frames at the top left out with skipAgentFrames, then skipFrames more skipped, at most maxFrames (and
    // JvmpiStackTraceFactory::kMaxStackFrames) kept.
    void createStackTrace(JNIEnv* env, int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                          util::ArrayList<JavaStackFrame>& frames) override;
    // The texts of a frame from the requested description of its method's class (GetMethodClass): class,
    // method and source file name and the line. With a parallel collector nothing is asked (the defaults
    // stay, with a warning once per agent); a method without a class is an info line.
    void describeJvmpiFrame(JNIEnv* env, const JavaStackFrame& frame, JavaStackFrameTexts& texts) override;

    // ---- state

    JVMPI_Interface* getJvmpi() const { return m_jvmpi.load(std::memory_order_acquire); }
    void setJvmpi(JVMPI_Interface* jvmpi) { m_jvmpi.store(jvmpi, std::memory_order_release); }
    JvmpiRequestedEvent& getRequestedEvent() { return *m_requestedEvent; }
    JvmpiLoadedClasses* getJvmpiLoadedClasses() const { return m_jvmpiLoadedClasses; }
    // The events the Collector allows (all clear before the load's negotiation); bits beyond the events the
    // Collector sent are clear.
    const util::Bitset& getAllowedEvents() const { return m_allowedEvents; }
    bool isAllowed(int32_t event) const { return m_allowedEvents.isSet(event); }

    // True while createMemoryDump or createExtendedMemoryDump runs.
    bool isMemoryDumpRunning() const { return m_memoryDumpRunning.load(std::memory_order_acquire); }
    void setMemoryDumpRunning(bool running) { m_memoryDumpRunning.store(running, std::memory_order_release); }
    // The heap dump in progress (not owned), which the HEAP_DUMP and OBJECT_DUMP answers feed; null while
    // none runs.
    shared::heap::Heap* getCurrentHeap() const { return m_currentHeap.load(std::memory_order_acquire); }
    void setCurrentHeap(shared::heap::Heap* heap) { m_currentHeap.store(heap, std::memory_order_release); }

    // The records of the started Java threads in start order (not owned), under "AgentThreadLock" held
    // exclusively (lockThreads).
    util::TypedLinkedList<thread::JvmpiThreadData*>& getThreadList() { return m_threads; }

    // Whether GC_FINISH is enabled: only then does GC_START open a suspension (which GC_FINISH closes).
    bool isGcFinishEnabled() const { return m_gcFinishEnabled.load(std::memory_order_acquire); }

    // Severe "Caught exception at %s:%i - %s" with this front-end's source path.
    void logCaught(int line, const std::exception& caught);
    // Whether the debug flag debugJavaAgentNative is set.
    bool isNativeDebug() const;

private:
    // ---- ClassUnloadNotifier: the registry's unloads go to the Java instrumentation channel (none: not sent)
    int32_t unloadClass(const shared::ClassInfo* info) override;
    int32_t notifyUntrackedClassUnload() override;

    // ---- the load's steps (JvmpiAgentLoad.cpp)

    // The steps of load after the VM pointers are stored; 0 or -1.
    jint loadSteps(JavaVM* vm, const char* options);
    // The parallel-collector and "-verbose" flags from the environment's command line.
    void scanCommandLine(const util::Properties* environment);
    // The negotiation of request 12 (or the default set without a Collector) into the allowed set; false
    // after a connection error.
    bool negotiateEvents();
    // Enables the events of the load as the allowed set and the instrumentation state say; the enabled set.
    util::Bitset enableLoadEvents();
    // The thread support of dumps and suspensions for the agent's setThread (a thread::JvmpiThread).
    agent::thread::Thread* createThreadSupport();
    // The sampling back-end for the engine (a thread::JvmpiSamplingImpl).
    shared::thread::SamplingInterface* createSamplingBackEnd(shared::thread::Sampling* engine,
                                                            int32_t maximumFrames);

    // Runs a handler's body; when memory runs out the event is dropped with the severe line
    // "<handler>: Out of memory.".
    template <typename Body>
    void dropOnOutOfMemory(const char* handler, Body&& body) {
        try {
            body();
        } catch (const std::bad_alloc&) {
            logOutOfMemory(handler);
        }
    }
    void logOutOfMemory(const char* handler);

    // ---- handlers (JvmpiAgentEvents.cpp, JvmpiClassEvents.cpp); each drops its event on std::bad_alloc
    void Event_ObjectAlloc(JNIEnv* env, bool requested, const JVMPI_Event& event);
    void Event_HeapDump(JNIEnv* env, bool requested, const JVMPI_Event& event);
    void Event_ObjectDump(JNIEnv* env, bool requested, const JVMPI_Event& event);
    void Event_ClassLoad(JNIEnv* env, bool requested, const JVMPI_Event& event);
    void Event_ThreadStart(JNIEnv* env, bool requested, const JVMPI_Event& event);
    void Event_ThreadEnd(JNIEnv* env);
    void Event_MonitorDump(JNIEnv* env, bool requested, const JVMPI_Event& event);
    void Event_ClassUnload(JNIEnv* env, jobjectID classId);
    void Event_GCStart(JNIEnv* env);
    void Event_GCFinish(JNIEnv* env);
    void Event_ClassLoadHook(JNIEnv* env, JVMPI_Event& event);
    void Event_JVMInitDone(JNIEnv* env);
    void Event_JVMShutDown(JNIEnv* env);

    // The body of both memory dumps.
    void runMemoryDump(bool runGc, bool extended);

    // The steps of JVM_INIT_DONE that may fail as a whole (late events, CPU time source, request 13).
    void enableLateEvents(JNIEnv* env);
    void selectCpuTimeSource(JNIEnv* env);
    // Enables one late event when allowed; true when it is on.
    bool enableLateEvent(int32_t event, const char* failureFormat, const char* unavailable, bool warnUnavailable);
    // The class-load hook's work after the checks, under "AgentDataLock".
    void transformLoadedClass(const ByteCodeParser& parser, JVMPI_Event& event);

    static std::atomic<JvmpiAgent*> s_jvmpiInstance;

    std::atomic<JVMPI_Interface*> m_jvmpi;
    util::Bitset m_allowedEvents;
    std::atomic<bool> m_memoryDumpRunning;
    std::atomic<bool> m_parallelCollectorWarned;
    // Whether sampling is unsafe on this VM, decided by the first writeStackTrace.
    std::once_flag m_samplingSafetyKnown;
    bool m_samplingUnsafe;
    std::atomic<bool> m_gcFinishEnabled;
    std::atomic<shared::heap::Heap*> m_currentHeap;
    JvmpiLoadedClasses* m_jvmpiLoadedClasses;
    std::unique_ptr<JvmpiRequestedEvent> m_requestedEvent;
    util::TypedLinkedList<thread::JvmpiThreadData*> m_threads;
    // The sampling engine and its back-end, made by startSampling (the engine goes first).
    std::unique_ptr<shared::thread::SamplingInterface> m_samplingBackEnd;
    std::unique_ptr<shared::thread::Sampling> m_samplingEngine;
    // The thread support handed to setThread (owned).
    std::unique_ptr<agent::thread::Thread> m_threadSupport;
};

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
