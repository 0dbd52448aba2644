#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "agent/communication/EventSender.h"
#include "technology/java/AgentClassMap.h"
#include "technology/java/ClassExclusions.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JavaNatives.h"
#include "technology/java/JavaOptionPublisher.h"
#include "technology/java/JavaStackFrame.h"
#include "technology/java/JavaTimeProvider.h"
#include "technology/java/JniCache.h"
#include "technology/shared/SharedAgent.h"
#include "util/String.h"

namespace util {
template <typename T>
class ArrayList;
class Bitset;
class Mutex;
class NonReentrantAtomicLock;
class Properties;
class ReadWriteLock;
template <typename T>
class HashSet;
}  // namespace util

namespace agent {
class Controller;
class DebugFlags;
namespace communication {
class EventBuffer;
class MetricBrowseClient;
}  // namespace communication
}  // namespace agent

namespace technology {
namespace shared {
namespace event {
class RuntimeSuspensionStatisticsEventProvider;
}
namespace thread {
struct TransactionEntry;
}
}  // namespace shared

namespace java {

class ClassRedefinition;
class JavaConfiguration;
class JavaEnvironment;
class JavaEventSender;
class JavaHeap;

// The Java agent core: the one agent object of a Java process, shared by the two virtual machine interfaces
// (JVMTI and JVMPI), whose agents derive from it. Natives, VM callbacks, tasks and the agent's threads reach
// it only through the process-wide pointer (getInstance) that the constructor sets and the destructor
// clears. It is shut down once and not deleted while the VM runs.
//
// The interface agents drive it through its phases:
// - load (the thread that loads the library, before any agent thread exists): construction, init with the
//   option text, the agent name, the start-up log, the Java version check and the connection to the
//   Collector;
// - start (startAgent, once the VM runs): the natives and the static fields of the agent's Java side, the
//   published options, the Java side's start, the thread group "vantorell", sampling, the controller and the
//   event sender with its periodic providers and Java tasks;
// - shut-down (shutdown, once): every thread of the agent stopped and joined. The controller, the event
//   sender and the instrumentation channel stay allocated until the agent is deleted, so that natives and
//   callbacks still running on the VM's threads never reach freed memory.
//
// Threads: the VM pointers, the vendor text and the command-line flags are set during the load phase and
// only read afterwards; flags and counters that natives and callbacks read on any thread are atomics. Locks:
// "ShutdownMutex" is the outermost (start and shut-down); "AgentThreadLock" guards the per-thread records
// (the JVMTI agent never holds it across a VM call that suspends a thread or waits for one);
// "agentMethodIdsLock" is a short leaf lock. No agent lock but "ShutdownMutex" (which nothing on a VM thread
// waits for while the agent starts or stops) is held across a call into Java.
class JavaAgent : public shared::SharedAgent,
                  public JavaOptionPublisher,
                  public JavaTimeProvider::VmAccess,
                  public JavaClassServices {
public:
    // How the VM loaded the agent (the interface kind).
    static constexpr int32_t kInterfaceUnknown = 0;
    static constexpr int32_t kInterfaceJvmpi = 1;
    static constexpr int32_t kInterfaceJvmti = 2;
    // Java version classes: a Java 1.4 level VM, Java 5 and later.
    static constexpr int32_t kJavaVersion14 = 1;
    static constexpr int32_t kJavaVersion5 = 2;

    static constexpr const char* kShutdownMutexName = "ShutdownMutex";
    static constexpr const char* kMetricBrowseMutexName = "MetricBrowseClientMutex";
    static constexpr const char* kWeakRefDumpMutexName = "WeakRefDumpMutex";
    // Heap dump kinds of the weak-reference dump: JVMPI and JVMTI level VMs, and an unknown version class.
    static constexpr int32_t kWeakRefDumpKind14 = 19;
    static constexpr int32_t kWeakRefDumpKind5 = 35;
    static constexpr int32_t kWeakRefDumpKindOther = 3;
    static constexpr const char* kAgentThreadLockName = "AgentThreadLock";
    static constexpr const char* kAgentDataLockName = "AgentDataLock";
    static constexpr const char* kAgentMethodIdsLockName = "agentMethodIdsLock";
    static constexpr const char* kLibraryName = "qvagentcore";
    // Source path in the severe line of an exception caught by the start, the thread dump and the like.
    static constexpr const char* kSourcePath = "src/technology/java/JavaAgentStart";
    static constexpr const char* kTechnologyName = "Java";
    // The agent's Java thread group: every agent thread that enters Java attaches into it.
    static constexpr const char* kThreadGroupName = "vantorell";
    // Characters an agent name keeps besides letters and digits.
    static constexpr const char* kAgentNameCharacters = "_-.[]";
    // isSuspended's reason while a thread dump runs.
    static constexpr int32_t kSuspendedByThreadDump = 9;
    // checkMemoryDumpAllowed's answer on a VM that must not be dumped.
    static constexpr int32_t kMemoryDumpRefused = 500;
    // The instrumentation state of a Java agent without a Collector.
    static constexpr int32_t kInstrumentationNoCollector = 1;

    // The agent's Java classes the start reaches.
    static constexpr const char* kBootstrapAgentClass = "com/vantorell/diagnostics/agent/BootstrapAgent";
    static constexpr const char* kAgentOptionsClass = "com/vantorell/diagnostics/agent/AgentOptions";
    static constexpr const char* kDebugFlagsClass = "com/vantorell/diagnostics/agent/DebugFlags";
    static constexpr const char* kIntrospectionClass =
        "com/vantorell/diagnostics/agent/introspection/Introspection";
    static constexpr const char* kAgentClass = "com/vantorell/diagnostics/agent/Agent";
    static constexpr const char* kPublishAgentOptionMethod = "publishAgentOption";
    static constexpr const char* kPublishAgentOptionSignature = "(Ljava/lang/String;Ljava/lang/String;)V";
    static constexpr const char* kInitDeprecatedMethod = "initAgentOptionsWithDeprecatedSystemProperties";

    // Name of the short attachment of a thread that is not attached to the VM but must reach the Java side
    // (the instrumentation switch on the instrumentation channel's monitor thread).
    static constexpr const char* kShortAttachThreadName = "qvagenthelper";

    // The waits between two registration attempts with the Collector, in microseconds: after a refused
    // connection and after any other failure. The designed values by default; injectable for tests.
    struct ConnectTiming {
        int64_t m_refusedRetry = 5000000;
        int64_t m_otherRetry = 500000;
    };
    // The clock of the registration: monotonic microseconds and the pause between attempts, which ends at
    // once when the agent's stop begins (false then). The monotonic clock and the agent's stoppable sleep
    // by default; tests inject their own.
    class ConnectClock {
    public:
        virtual ~ConnectClock() = default;
        virtual int64_t now();
        virtual bool sleep(agent::BaseAgent& agent, int64_t micros);
    };
    // The allocation of the heap preallocation: a block of the size, or std::bad_alloc.
    using HeapAllocator = std::function<void*(size_t)>;

    // The largest and the smallest preallocation tried, the step between two tries and what is given back
    // of each (MiB).
    static constexpr uint32_t kPreallocateLargestMiB = 1920;
    static constexpr uint32_t kPreallocateSmallestMiB = 128;
    static constexpr uint32_t kPreallocateStepMiB = 128;
    static constexpr uint32_t kPreallocateSlackMiB = 64;
    // Statuses of a registration attempt.
    static constexpr int32_t kConnectRefused = 111;
    static constexpr int32_t kConnectDeclined = 70024;
    // The agent's Java package, in internal form.
    static constexpr const char* kAgentPackage = "com/vantorell/diagnostics/agent/";
    static constexpr const char* kAgentSignaturePrefix = "Lcom/vantorell/diagnostics/agent/";
    // The source text of the agent's classes when the VM's own definition with a source is used.
    static constexpr const char* kDefineClassSource = "vantOrell";

    // The shared agent of agent kind 1 (Java) with a log of its own, the agent method id set with its lock
    // and "ShutdownMutex"; every flag and counter clear, Java version class 1. Sets the process-wide pointer
    // as its last step.
    JavaAgent();
    JavaAgent(const JavaAgent&) = delete;
    JavaAgent& operator=(const JavaAgent&) = delete;
    // Shuts the agent down (when that has not happened), clears the process-wide pointer (when it still
    // names this agent), then releases what the agent owns.
    ~JavaAgent() override;

    // The Java agent of the process, or null.
    static JavaAgent* getInstance() { return s_instance.load(std::memory_order_acquire); }

    // ---- virtual operations of the base agents

    // The agent's settings block of the start-up log (the argument is the option text): the shared agent's
    // lines for the technology "Java", then, when the log admits info, "Options string", the configuration
    // report and the Java settings.
    void logAgentInfo(const char* optionText) override;
    // The Java environment (a JavaEnvironment on the agent's JVMTI environment), made on the first call.
    technology::shared::Environment* getEnvironment() override;
    // A new JavaEventSender on the agent and its configuration (with the timing set by setEventSenderTiming).
    agent::communication::EventSender* createEventSender() override;
    // kMemoryDumpAllowed, or kMemoryDumpRefused on Azul Zing (after the warning "Prevented memory dump due
    // to Java vendor Azul Systems, Inc. (Zing VM)").
    int32_t checkMemoryDumpAllowed() override;
    // The timer the Collector chose; when it differs from the one in use, the start ticks are carried over
    // to it (the same time elapsed since the start, on the new timer), so that every tick value the agent
    // sends stays on one time base.
    bool selectTimer(int32_t allowedTimers, int32_t timerParameter) override;
    // The thread-dump command: the dump of the agent's thread support over a new thread-dump channel, with
    // "AgentThreadLock" held exclusively while the threads are read (unless the thread support guards its
    // records itself); the threads are suspended unless suspend is false. While it runs
    // isSuspended answers true with reason kSuspendedByThreadDump. Runs on a thread attached to the VM
    // (the controller's); nothing leaves it.
    void createThreadDump(bool suspend) override;
    bool isSuspended(int32_t* reason) override;
    // Switches instrumentation off for a reason (a state other than 0): the Java side's
    // Agent.instrumentationEnabled is cleared once the agent's classes are defined (a thread that is not
    // attached to the VM attaches briefly, as a daemon of the agent's thread group), the base agent records
    // the state, and the loaded-class registry is emptied. Re-enabling (0) is refused by the base agent and
    // changes nothing else.
    void setInstrumentationState(int32_t state) override;

    // The metric browse command (types 0 and 1; any other type goes to the base agent, which only logs it):
    // opens the metric browse channel and asks the Java side to browse (Agent.browseMetrics). One browse at
    // a time; a browse whose channel cannot connect, or whose Java call fails, is closed again at once.
    void browseMetrics(int32_t request) override;
    // Asks the Java side to cancel its browse (Agent.cancelBrowseMetrics); the Java side then ends it.
    void cancelBrowseMetrics() override;

    // ---- new virtual operations

    // A new Java instrumentation channel on the agent and its configuration, the agent giving it its class
    // services (owned by the caller).
    virtual JavaInstrumentorClient* createJavaInstrumentorClient();
    // A new JavaController on the agent and its Java configuration.
    virtual agent::Controller* createJavaController();
    // The clean-up of method ids of unloaded classes: nothing to do here (true: finished). The JVMTI agent
    // overrides it.
    virtual bool cleanupUnloadedMethods();
    // The unload notices of the classes the VM freed since the last call (the VM interface queues them where
    // it must not send): nothing to do here (true). The class unload task runs it at every pass, the
    // shut-down once more before the log-off.
    virtual bool processUnloadedClasses();
    // The natives of one of the agent's Java classes that the start registers.
    virtual NativeMethodTable getNativeMethodTable(NativeClass nativeClass);
    // What redefines classes for hot sensor placement: the VM interface's agent when it can (not owned);
    // null here.
    virtual ClassRedefinition* getClassRedefinition();

    // Operations that belong to the virtual machine interfaces: the JVMTI and JVMPI agents override them;
    // these defaults answer as an agent that has no such support.

    // The calling thread's stack as a field of an event (the native putStackTrace): a varint frame count,
    // then per frame the method's sampling index and its line, each a varint, the frames from
    // createStackTrace (the agent's own left out). A count of 0 while the agent shuts down ("agent is already
    // shutting down: stack trace skipped"), while the sampling thread does not run ("sampling thread is not
    // running: stack trace skipped") and when the stack cannot be read: every index is known before anything
    // is written, so the event stays well formed. Overflow of the buffer chain leaves as
    // Buffer::BufferOverflowException.
    virtual void writeStackTrace(JNIEnv* env, agent::communication::EventBuffer* buffer, int32_t maxFrames,
                                 int32_t skipFrames);
    // The calling thread's frames, innermost first, appended to frames: at most maxFrames, the agent's own
    // frames left out with skipAgentFrames, and skipFrames further frames skipped. Here none.
    virtual void createStackTrace(JNIEnv* env, int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                                  util::ArrayList<JavaStackFrame>& frames);
    // The texts of a frame of createStackTrace on a JVMPI virtual machine (the native
    // getSudStackTraceElement); what is not known keeps its default. Here nothing is known.
    virtual void describeJvmpiFrame(JNIEnv* env, const JavaStackFrame& frame, JavaStackFrameTexts& texts);
    // A Java thread was renamed (the native setThreadName): the JVMTI agent reads its name and group again
    // at the next sample or dump. Here nothing.
    virtual void invalidateThreadInfo(JNIEnv* env, jobject thread);
    // Runs the JVMTI class-load hook on a class file as if the VM loaded it (the native fakeLoadClass); false
    // when the agent has no such hook. Here false.
    virtual bool fakeLoadClass(JNIEnv* env, const uint8_t* bytes, int32_t length);
    // Captures the stacks of the first count entries of the sampling engine's capture that runs on the
    // calling thread (the native updateTransactionStacks). Here nothing.
    virtual void captureTransactionStacks(int32_t count, const shared::thread::TransactionEntry* entries);

    // ---- JavaOptionPublisher

    // Kind JavaOptionPublisher::kAgentOptions calls AgentOptions.publishAgentOption(name, value), any other
    // kind DebugFlags.publishAgentOption. A failure is logged at severe ("[AgentOptions] Unable to invoke
    // %s.%s%s: %s") and answered false.
    bool publishAgentOption(JNIEnv* env, const util::String& name, const util::String& value,
                            int32_t kind) override;
    // AgentOptions.initAgentOptionsWithDeprecatedSystemProperties(); a failure is logged as above.
    void initAgentOptionsWithDeprecatedSystemProperties(JNIEnv* env) override;

    // ---- JavaClassServices (the instrumentation channel's view of the agent)

    // Appends exclusion rules (the Collector's); before init: the warning "Could not set exclusions: %s".
    void addExclusions(const char* rules) override;
    // Keeps a copy of an agent class's bytes for its definition by name; false when the name was known.
    bool addAgentClassBytes(const util::String& name, const util::Bin& bytes) override;

    // ---- JavaTimeProvider::VmAccess

    jvmtiEnv* getJvmtiEnvironment() override { return getJvmtiEnv(); }
    // JVMPI's CPU-time function, set by the JVMPI agent (null: none).
    JavaTimeProvider::JvmpiCpuTimeFunction getJvmpiCpuTimeFunction() override {
        return m_jvmpiCpuTime.load(std::memory_order_acquire);
    }
    void setJvmpiCpuTimeFunction(JavaTimeProvider::JvmpiCpuTimeFunction function) {
        m_jvmpiCpuTime.store(function, std::memory_order_release);
    }

    // ---- load phase

    // Records the interface kind (and the VM when given), makes the Java configuration from the option text
    // (null is empty), applies the debug flags and the console log level, puts a JavaTimeProvider in place
    // and selects its timer (option hirestimer), takes the start ticks, sets the runtime properties and makes
    // the locks. 0, or -1 when the option text cannot be used
    // (the load must then fail).
    int32_t init(int32_t interfaceKind, JavaVM* vm, const char* optionText);
    // With the Java environment's property map (null: nothing happens): the detected application server
    // completes the agent name, and every character but letters, digits and kAgentNameCharacters becomes
    // '_'.
    void initAgentName(const util::Properties* environmentProperties);
    // The settings lines "Process ID", "JVM name", "JVM vendor", "JVM info" and "Platform" (info); a system
    // property that cannot be read shows as "N/A". The platform's properties are not the VM's since Java 9:
    // with a JNIEnv (the VM running) they are asked of System.getProperty where JVMTI has none.
    void logProcessId();
    void logJvmInfo();
    void logPlatform(JNIEnv* env = nullptr);
    // The Java version class of the VM (kJavaVersion14 or kJavaVersion5), decided on java.vm.vendor and
    // java.vm.version through a JVMTI environment made for the question (and disposed of again). Throws
    // util::UnsupportedVMVersionError for a VM below Java 1.4 and for a VM without java.vm.version.
    int32_t checkJavaVersion(JavaVM* vm);
    // The decision of checkJavaVersion on the two properties (vendor may be null): version class 1 for
    // "SAP AG" with a version starting "4.1." and for any version containing "1.4.", else 2.
    static int32_t classifyJavaVersion(const char* vendor, const char* version);
    // A system property as a malloc'd copy (the caller frees it) or null: JVMTI GetSystemProperty when jvmti
    // is given and answers, else System.getProperty when env is given, else null.
    char* getSystemProperty(JNIEnv* env, jvmtiEnv* jvmti, const char* name);
    // Whether the VM is Azul Zing (java.vm.vendor exactly "Azul Systems, Inc." and java.vm.name containing
    // "Zing"), read through JVMTI. A definite answer is kept; an unanswerable question is false and asked
    // again next time.
    bool isAzulZing() override;
    static bool isAzulZingVm(const char* vendor, const char* vmName);

    // ---- the Collector and the agent's own classes

    // Registers with the Collector and downloads the agent's own Java classes: makes the instrumentation
    // channel, preallocates heap when the option preallocateheap asks for it (given back before returning),
    // asks the load-balancing channel once, then tries to register until it succeeds or the wait budget
    // (option wait, less what the launcher already waited) has passed, and downloads the classes. True when
    // registered and downloaded; otherwise the last error and "Unable to register with Server/Collector
    // %s:%i, CONTINUING WITHOUT INSTRUMENTATION." or "Unable to load agent classes from server", false.
    bool connectToCollector();
    // Defines the downloaded agent classes into the bootstrap loader, in passes over the classes not yet
    // defined (a class whose super class or interface comes later in the download fails in one pass and
    // succeeds in a later one) until every class is defined or a pass defines none; then empties the
    // download. True when every class was defined (also when there was none); false without an environment,
    // with instrumentation off for want of a Collector, without a download, or when a class failed.
    bool defineAgentClasses(JNIEnv* env);
    // Defines the agent class of the name from the kept class bytes into a loader (defineAgentClass); a name
    // never downloaded is the warning "Agent class '%s' cannot be found".
    // True when the class is defined there now (also by an earlier definition).
    bool defineAgentClassByName(JNIEnv* env, jobject loader, const char* name);

    // The registration loop on a client: connect (reason 2) until it succeeds, the Collector declines
    // (70024), the client's retry flag is clear or the agent's stop began; between attempts a pause of the
    // refused or the other wait, never past deadline (the clock's microseconds); no attempt is started once
    // the deadline has passed (the first always is). Returns the last attempt's status.
    int32_t registerUntil(agent::Client& client, int64_t deadline);
    // The wait budget: wait less what the launcher already spent, never below 0.
    static int64_t waitBudget(int64_t wait, bool consumedSet, int64_t consumed);
    // One block of continuous heap, as large as can be had from kPreallocateLargestMiB down to
    // kPreallocateSmallestMiB in kPreallocateStepMiB steps: each size is allocated and freed, then that size
    // less kPreallocateSlackMiB is allocated and kept ("Preallocated %uMB of continuous heap"). Null after
    // the warning "Preallocation of heap failed" when no size could be had. The caller frees the block.
    static void* preallocateHeap(util::Log* log, const HeapAllocator& allocate);

    // The one way the agent's own classes enter the VM: JNI DefineClass, or the VM's definition with the
    // source "vantOrell" (JVM_DefineClassWithSource, looked up once) when the command line asked for
    // verbose class loading on a Java 5 VM of Sun or Oracle. A new local reference, or null with the VM's
    // exception pending.
    jclass defineClass(JNIEnv* env, const char* name, jobject loader, const uint8_t* bytes, int32_t length);
    // Defines an agent class into a loader (null: the bootstrap loader), tolerating an earlier definition
    // there; nothing leaves it (an unexpected failure is a warning). True when the class is defined there
    // now (also by an earlier definition), false after the warning.
    bool defineAgentClass(JNIEnv* env, jobject loader, const char* name, const uint8_t* bytes,
                          int32_t length);
    // Whether a class name ('.' or '/' separated) or a type signature lies in the agent's Java package.
    static bool isAgentClassName(const char* name);
    static bool isAgentClassSignature(const char* signature);

    // ---- start and shut-down

    // The start inside the running VM (env: the calling thread's): under "ShutdownMutex", when the agent's
    // classes are defined, the natives, the BootstrapAgent fields, the published options and
    // Introspection.startAgent(); then the thread group, sampling, the controller and the event providers;
    // then the started flag. A failing step ends the start there ("Could not start agent! %s"), and the agent
    // then shuts down (after the mutex), which logs it off from the Collector for good. Runs once; a start
    // after the shut-down began does nothing.
    void startAgent(JNIEnv* env);
    // Begins the agent's stop (every exchange with the Collector from then on ends within the stop's budget,
    // one in flight is broken off, the start's waits end), then stops the instrumentation channel's monitor,
    // sampling, the controller, the event sender (with its threads), logs off from the Collector and writes
    // the CPU report; once ("ShutdownMutex"; a second call returns at once and logs nothing).
    void shutdown();
    using shared::SharedAgent::shutdown;
    // Starts the instrumentation channel's monitor thread.
    void startBackgroundMonitoring();

    // ---- services of the running agent

    // The agent property of the name: the runtime property map, else the Java environment's map, else the
    // build property (empty for an unknown name).
    util::String getAgentProperty(const char* name);
    // Whether the instrumentation channel is connected (false without one).
    bool isInstrumentorConnected();
    // A copy of the bytes (nothing for none) becomes the API string data of the recovery information.
    void setApiStringData(const uint8_t* bytes, int32_t length);

    // ---- what the JVMTI and JVMPI front-ends share

    // Request 12 under the instrumentation channel's socket lock: the potential set of the kind offered
    // (fine line sending), the Collector's allowed set read (fine line receiving) and fitted to the size of
    // the potential set: bits the Collector did not send are clear, bits beyond the potential set are
    // dropped. util::ConnectionError (also without an instrumentation channel) passes to the caller.
    util::Bitset exchangePotentialSet(int32_t kind, const util::Bitset& potential, const char* sending,
                                      const char* receiving);
    // The set of the kind in effect: a copy goes to the recovery information (sent again after every
    // reconnection), and unless instrumentation is off for want of a Collector it goes out as request 13.
    // util::ConnectionError passes to the caller.
    void reportActiveSet(int32_t kind, const util::Bitset& set);
    // The front-ends' instrumentation switch: once instrumentation is off (a state other than 0 or -1) a
    // request to change it is refused with a warning; otherwise the Java agent's switch, then the recovery
    // information's instrumentation caches are emptied.
    void switchInstrumentationOnce(int32_t state);
    // The warning that a class could not be instrumented for want of the instrumentation channel is given
    // once per process: true for the caller that is to give it.
    bool claimNotConnectedWarning() {
        return !m_notConnectedWarned.exchange(true, std::memory_order_acq_rel);
    }
    // The VM's command line names a parallel or concurrent collector (set by the JVMPI front-end at load).
    bool isParallelCollector() const { return m_parallelCollector.load(std::memory_order_relaxed); }
    void setParallelCollector(bool parallel) {
        m_parallelCollector.store(parallel, std::memory_order_relaxed);
    }

    // The Java configuration (null before init).
    JavaConfiguration* getJavaConfiguration() const { return m_javaConfiguration.get(); }
    // The Java instrumentation channel (null before connectToCollector made it).
    JavaInstrumentorClient* getJavaInstrumentorClient() const { return m_javaInstrumentorClient.get(); }
    // The class exclusion rules (null before init).
    ClassExclusions* getClassExclusions() const { return m_classExclusions.get(); }
    // The agent classes kept for their definition by name.
    const AgentClassMap& getAgentClassMap() const { return m_agentClassMap; }
    // The runtime-suspension statistics provider of the running agent (owned by the event sender), or null.
    shared::event::RuntimeSuspensionStatisticsEventProvider* getRuntimeSuspensionStatisticsProvider() const {
        return m_runtimeSuspensionStatistics.load(std::memory_order_acquire);
    }

    // Waits and periods; the designed values unless a test sets others before the phase that uses them.
    void setConnectTiming(const ConnectTiming& timing) { m_connectTiming = timing; }
    const ConnectTiming& getConnectTiming() const { return m_connectTiming; }
    // Not owned; null brings the wall clock back.
    void setConnectClock(ConnectClock* clock) { m_connectClock = clock; }
    void setEventSenderTiming(const agent::communication::EventSender::Timing& timing) {
        m_eventSenderTiming = timing;
    }

    // ---- metric browse: the messages of the Java side's browse (the natives of the same names), on the
    // browsing Java thread. Each works under "MetricBrowseClientMutex" and only while a browse is open
    // (without one: a warning, nothing sent). End and abort close the browse.

    void sendStartMetricBrowse(int32_t value, int32_t itemCount);
    // Sends length bytes (a count of 0 or less sends nothing); true.
    bool sendMetricBrowseData(const void* data, int32_t length);
    void sendEndMetricBrowse();
    // The reason as a byte.
    void sendAbortMetricBrowse(int32_t reason);
    // Whether a browse is open.
    bool isMetricBrowseOpen();

    // ---- weak-reference dump: a heap dump of the Java side's weak references on the heap dump channel,
    // driven by the Java side (startWeakRefDump, any number of writeWeakRefDump, finishWeakRefDump), one at
    // a time under "WeakRefDumpMutex".

    // Opens the dump: connects its channel and sends the start record (dump kind 19 on a Java 1.4 level VM,
    // 35 on a later one, 3 for an unknown version class). False when a dump is open already, or when the
    // channel cannot be connected or the start record not sent (the dump is then closed again).
    bool startWeakRefDump(JNIEnv* env);
    // count raw bytes on the channel (nothing for a count of 0 or less); without an open dump a warning.
    void writeWeakRefDump(const void* bytes, int64_t count);
    // Sends the end record with the heap usage and the process memory, then closes the dump; without an
    // open dump a warning.
    void finishWeakRefDump(JNIEnv* env);
    bool isWeakRefDumpOpen();

    // ---- the virtual machine

    // The calling thread's JNIEnv. With a slot that already holds one, that one; otherwise GetEnv of the
    // agent's JavaVM (JNI 1.4), stored into the slot (when given). When GetEnv fails (the thread is not
    // attached, or there is no JavaVM yet): severe "Unable to get the JNI Env. Return value was: %d" and
    // null.
    JNIEnv* getJniEnv(JNIEnv** slot = nullptr);
    // The calling thread's JNIEnv (GetEnv of the agent's JavaVM, JNI 1.4), or null when there is no JavaVM
    // or the thread is not attached; nothing is logged.
    JNIEnv* findJniEnv() const;
    // The debug flags of the Java configuration, or null before there is one.
    const agent::DebugFlags* getDebugFlags() const;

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
    bool areAgentClassesDefined() const override {
        return m_agentClassesDefined.load(std::memory_order_acquire);
    }
    void setAgentClassesDefined(bool defined) {
        m_agentClassesDefined.store(defined, std::memory_order_release);
    }
    // Set once by the shut-down; it never clears.
    bool isShuttingDown() const override { return m_shuttingDown.load(std::memory_order_acquire); }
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

    // The agent's Java thread group (a global reference, owned: the agent deletes it when it ends on a thread
    // attached to the VM), null until the start made it.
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
    int32_t takeOutOfMemoryCount() override {
        return m_outOfMemoryCount.exchange(0, std::memory_order_relaxed);
    }

    // ---- locks

    util::Mutex& getShutdownMutex() { return *m_shutdownMutex; }
    // Makes "AgentThreadLock" and "AgentDataLock" (the end of the agent's initialisation); once.
    void createLocks();
    // "AgentThreadLock" (null before createLocks): the registry of the per-thread records. The JVMTI agent
    // takes it exclusively while a dump reads one record and shared at a thread's end; the JVMPI agent
    // exclusively around its thread and memory dumps. The three operations do nothing before createLocks.
    util::ReadWriteLock* getThreadLock() const { return m_threadLock.get(); }
    void lockThreads();
    void unlockThreads();
    void readLockThreads();
    // "AgentDataLock" (null before createLocks).
    util::Mutex* getAgentDataLock() const { return m_agentDataLock.get(); }

protected:
    // The start's steps (startAgent).
    void registerNatives(JNIEnv* env);
    void setBootstrapAgentFields(JNIEnv* env);
    void defineAgentDebugOptions(JNIEnv* env);
    void createThreadGroup(JNIEnv* env);
    // Removes the heap dump files that processes which ended during a dump left in the storage.
    void removeHeapDumpLeftovers();
    void initController();
    void initEventProviders();

private:
    // Runs body with a JNIEnv of the calling thread: its own when it is attached, else one of a short
    // attachment as a daemon of the agent's thread group (detached again before returning). False when the
    // VM gives none.
    bool withJniEnv(const std::function<void(JNIEnv*)>& body);
    // Severe "Caught exception at %s:%i - %s" with this source's path.
    void logCaught(int line, const std::exception& caught);
    // The JVMTI environment for a question of the load phase: the agent's own, or a new one (disposed of by
    // the caller when owned is set).
    jvmtiEnv* questionEnvironment(JavaVM* vm, bool& owned);
    ConnectClock& connectClock();
    // The start-up's exchanges with the Collector end by the registration's wait budget (at least the one
    // attempt's minimum) from now; the bound is lifted when the object goes.
    class StartBound {
    public:
        explicit StartBound(JavaAgent& agent);
        ~StartBound();
        // Leaves at least the one attempt's minimum from now (after an exchange that used up the budget).
        void keepOneAttempt();
        StartBound(const StartBound&) = delete;
        StartBound& operator=(const StartBound&) = delete;

    private:
        JavaAgent& m_agent;
    };
    // The registration's wait budget: option wait less what the launcher already waited, at least 0.
    int64_t registrationWait() const;
    bool isJavaAgentDebug() const;
    // JVM_DefineClassWithSource when the VM exports it (looked up on the first call only).
    using DefineClassWithSource = jclass (*)(JNIEnv*, const char*, jobject, const jbyte*, jsize, jobject,
                                             const char*);
    DefineClassWithSource lookUpDefineClassWithSource();
    // Closes the open browse's channel (under "MetricBrowseClientMutex") when it is the one of serial.
    void closeMetricBrowse(uint64_t serial);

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
    std::atomic<bool> m_notConnectedWarned;
    std::atomic<bool> m_parallelCollector;
    JniCache m_jniCache;
    std::unique_ptr<util::NonReentrantAtomicLock> m_agentMethodIdsLock;
    std::unique_ptr<util::HashSet<jmethodID>> m_agentMethodIds;
    std::unique_ptr<util::Mutex> m_shutdownMutex;
    std::unique_ptr<util::ReadWriteLock> m_threadLock;
    std::unique_ptr<util::Mutex> m_agentDataLock;
    std::unique_ptr<JavaConfiguration> m_javaConfiguration;
    std::unique_ptr<ClassExclusions> m_classExclusions;
    std::unique_ptr<JavaInstrumentorClient> m_javaInstrumentorClient;
    AgentClassMap m_agentClassMap;
    std::atomic<JavaEnvironment*> m_javaEnvironment;
    // The channel objects of the start, owned (the base agent names them).
    std::unique_ptr<agent::Controller> m_ownedController;
    std::unique_ptr<agent::communication::EventSender> m_ownedEventSender;
    std::atomic<shared::event::RuntimeSuspensionStatisticsEventProvider*> m_runtimeSuspensionStatistics;
    // The start ran (successfully or not).
    std::atomic<bool> m_startAttempted;
    // Azul Zing: -1 not known yet, else 0 or 1.
    std::atomic<int32_t> m_azulZing;
    std::atomic<JavaTimeProvider::JvmpiCpuTimeFunction> m_jvmpiCpuTime;
    ConnectTiming m_connectTiming;
    ConnectClock* m_connectClock;
    // 0 not looked up yet, 1 found, -1 not exported.
    std::atomic<int32_t> m_defineWithSourceState;
    std::atomic<DefineClassWithSource> m_defineWithSource;
    agent::communication::EventSender::Timing m_eventSenderTiming;
    // The open metric browse's channel (null while none is open), its number among the browses, and its
    // mutex "MetricBrowseClientMutex".
    std::unique_ptr<util::Mutex> m_metricBrowseMutex;
    std::unique_ptr<agent::communication::MetricBrowseClient> m_metricBrowseClient;
    uint64_t m_metricBrowseSerial;
    // The open weak-reference dump (null while none is open) and "WeakRefDumpMutex".
    std::unique_ptr<util::Mutex> m_weakRefDumpMutex;
    std::unique_ptr<JavaHeap> m_weakRefDump;
};

}  // namespace java
}  // namespace technology
