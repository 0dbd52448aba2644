#pragma once

#include <jni.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "technology/java/jvmpi/JvmpiInterface.h"

namespace testsupport {

// A virtual machine that speaks JVMPI (technology/java/jvmpi/JvmpiInterface.h) for tests of the JVMPI agent.
//
// javaVm() is a wrapper JavaVM: GetEnv answers the fake's JVMPI table for JVMPI_VERSION_1 (JNI_EVERSION once
// setJvmpiAvailable(false)), refuses every JVMTI version with JNI_EVERSION, and hands every JNI version, the
// attach and detach calls to the real JavaVM given at construction. Without one, GetEnv for JNI answers
// JNI_EDETACHED and attaching fails with JNI_ERR. JNIEnv pointers of a real virtual machine lead back to the
// real JavaVM (GetJavaVM), not to the wrapper.
//
// The table answers from a model of threads, classes, objects and monitors that the test builds:
// - Threads: addThread makes a thread with a worker of its own (attached to the real virtual machine when
//   there is one; its JNIEnv is then the real one, else a distinct stand-in whose function table is null);
//   run and post execute code on it, so events and requests happen on the thread a test chooses.
//   adoptCurrentThread makes the calling thread a model thread. Each thread has a status, an interrupted
//   flag, a scripted call trace, one thread-local storage slot, and scripted suspend and resume results.
// - Classes (addClass), instances, object arrays and primitive arrays: ids are pointer-sized and handed out
//   in an order unlike the order of allocation (so a sort of the heap dump is never a no-op), and on 64-bit
//   builds they use the high half, so a reader that reads 4 bytes misses. Thread objects have ids of the same
//   kind but are not part of the heap.
// - Java and raw monitors, listed in monitor dumps.
//
// RequestEvent answers synchronously on the calling thread through the NotifyEvent entry the agent stored,
// with JVMPI_REQUESTED_EVENT set and envId the calling thread's (null for a thread outside the model). It
// holds no lock of the fake while it delivers, so answers may issue further requests (re-entrance). Per event
// type a test can refuse requests, let them succeed without an answer, or script the answer completely
// (setRequestScript, with deliverAnswer). Unknown ids fail with JVMPI_FAIL. The answers are:
//   OBJECT_ALLOC: class id, size, kind; THREAD_START: the names, thread object and JNIEnv; CLASS_LOAD: the
//   class description (an empty source name is delivered as null); OBJECT_DUMP: the object's record;
//   MONITOR_DUMP: the monitor dump bytes with one trace and status per model thread; HEAP_DUMP: the level-0
//   dump of the heap objects (begin == end, not null, for an empty heap).
// Every byte layout is the one JvmpiInterface.h documents; the dump generators are public, with malformed
// variants, and each dump answer can be replaced by bytes of the test's choosing.
//
// Other functions: EnableEvent/DisableEvent are recorded (results scriptable per type); GetCallTrace and
// GetMethodClass answer from scripts (methods of a class map to the class by default); DisableGC/EnableGC
// keep a depth; RunGC counts and can deliver GC_START and GC_FINISH; raw monitors are real re-entrant
// mutexes; jobjectID2jobject answers a local reference on the calling thread for objects that carry a Java
// object (thread objects of attached threads, setJavaObject), null otherwise; GetCurrentThreadCpuTime answers
// the calling thread's CPU time unless a value is set.
//
// One fake at a time per process (the table's functions have no context); it must outlive every thread that
// may still call the table. All public operations are thread-safe.
class FakeJvmpiVm {
public:
    // ---- model types

    struct MethodSpec {
        std::string name;
        std::string signature;
        jint startLine = 0;
        jint endLine = 0;
        // Null: addClass hands out an id.
        jmethodID id = nullptr;
    };
    struct FieldSpec {
        std::string name;
        // Its first character decides the value's type and size ('L' and '[' are references).
        std::string signature;
    };
    // A constant pool entry of a class dump; its value is zeros of the type's size.
    struct ConstantSpec {
        uint16_t index = 1;
        uint8_t type = JVMPI_INT;
    };
    struct ClassSpec {
        std::string name;
        // Empty: delivered as null.
        std::string sourceName;
        jobjectID superClass = nullptr;
        std::vector<jobjectID> interfaces;
        std::vector<MethodSpec> methods;
        std::vector<FieldSpec> statics;
        std::vector<FieldSpec> instances;
        std::vector<ConstantSpec> constants;
        // Values of the reference-typed static fields in order (missing ones are null).
        std::vector<jobjectID> staticReferences;
        jint instanceSize = 16;
        // The class object's size in the heap.
        jint objectSize = 64;
    };
    struct ThreadSpec {
        std::string name = "worker";
        std::string group = "main";
        std::string parent = "main";
        jint status = JVMPI_THREAD_RUNNABLE;
    };
    struct JavaMonitorSpec {
        jobjectID object = nullptr;
        JNIEnv* owner = nullptr;
        jint entryCount = 0;
        std::vector<JNIEnv*> waiters;
        std::vector<JNIEnv*> notifyWaiters;
    };
    struct RawMonitorSpec {
        std::string name;
        JNIEnv* owner = nullptr;
        jint entryCount = 0;
        std::vector<JNIEnv*> waiters;
        std::vector<JNIEnv*> notifyWaiters;
    };

    // A model thread. Its JNIEnv and object id never change.
    class Thread {
    public:
        ~Thread();
        Thread(const Thread&) = delete;
        Thread& operator=(const Thread&) = delete;

        JNIEnv* env() const { return m_env; }
        jobjectID object() const { return m_object; }
        const std::string& name() const { return m_spec.name; }
        const std::string& group() const { return m_spec.group; }

        // Runs fn on this thread and waits for it; an exception of fn is rethrown here. On the thread itself
        // fn runs at once; an adopted thread runs code only when called on itself.
        void run(const std::function<void()>& fn);
        // Starts fn on this thread without waiting (not for an adopted thread).
        std::future<void> post(std::function<void()> fn);

        void setStatus(jint status);
        void setInterrupted(bool interrupted);
        // The frames GetCallTrace and the monitor dump give, most recent call first.
        void setCallTrace(std::vector<JVMPI_CallFrame> frames);
        // What SuspendThreadList / ResumeThreadList / ResumeThread answer for this thread (JVMPI_SUCCESS).
        void setSuspendResult(jint result);
        void setResumeResult(jint result);
        bool isSuspended() const;
        int suspendCount() const;
        int resumeCount() const;
        void* localStorage() const;

    private:
        friend class FakeJvmpiVm;
        Thread(FakeJvmpiVm* vm, const ThreadSpec& spec, jobjectID object);
        void workerLoop(std::promise<void>* started);
        void stopWorker();

        FakeJvmpiVm* m_vm;
        ThreadSpec m_spec;
        jobjectID m_object;
        JNIEnv* m_env = nullptr;
        // The stand-in environment of a thread without a real virtual machine (function table null).
        JNIEnv m_standIn{};
        bool m_adopted = false;
        // A global reference to the thread's java.lang.Thread (attached threads only).
        jobject m_javaThread = nullptr;

        // Guarded by the fake's mutex.
        bool m_interrupted = false;
        bool m_suspended = false;
        int m_suspendCount = 0;
        int m_resumeCount = 0;
        jint m_suspendResult = JVMPI_SUCCESS;
        jint m_resumeResult = JVMPI_SUCCESS;
        void* m_localStorage = nullptr;
        std::vector<JVMPI_CallFrame> m_frames;

        // The worker.
        std::thread m_worker;
        std::thread::id m_workerId;
        std::mutex m_queueMutex;
        std::condition_variable m_queueSignal;
        std::deque<std::packaged_task<void()>> m_queue;
        bool m_stopping = false;
    };

    enum class RequestMode {
        kAnswer,                // from the model
        kRefuse,                // RequestEvent fails with the given result, nothing is delivered
        kSucceedWithoutAnswer,  // RequestEvent answers JVMPI_SUCCESS, nothing is delivered
    };
    // Answers a request in place of the model (it may deliver any number of answers through deliverAnswer, or
    // none) and returns RequestEvent's result. Runs on the requesting thread without the fake's lock.
    using RequestScript = std::function<jint(jint eventType, void* arg)>;

    struct RequestRecord {
        jint eventType;
        void* arg;
        JNIEnv* env;
        // 1 for a request outside any answer, 2 for one made while an answer is delivered, and so on.
        int depth;
        jint result;
    };
    struct SwitchRecord {
        jint eventType;
        bool enable;
        jint result;
    };
    struct HookResult {
        bool delivered = false;
        // The agent handed back other bytes (allocated with the event's allocator).
        bool replaced = false;
        std::vector<unsigned char> bytes;
    };
    // Faults of the malformed dump variants.
    enum class DumpFault {
        kTruncated,        // the last record is cut
        kTrailingBytes,    // stray bytes after the last record (level-0 dumps)
        kUnknownType,      // the (first) record's type byte is unknown
        kHugeCount,        // the record's count field is far beyond the bytes (0x7fffffff)
        kNegativeCount,    // the record's count field is negative as int32 (0x80000000)
        kUnknownConstant,  // the first constant pool entry has an unknown type (class records with constants)
    };

    // Without a real virtual machine, or forwarding JNI to realVm (not owned).
    explicit FakeJvmpiVm(JavaVM* realVm = nullptr);
    // Ends every model thread (workers detach from the real virtual machine first).
    ~FakeJvmpiVm();
    FakeJvmpiVm(const FakeJvmpiVm&) = delete;
    FakeJvmpiVm& operator=(const FakeJvmpiVm&) = delete;

    JavaVM* javaVm() { return &m_javaVm; }
    // The table as GetEnv hands it out (the agent writes NotifyEvent into it).
    JVMPI_Interface* jvmpi() { return &m_table; }
    JavaVM* realVm() const { return m_realVm; }

    // ---- GetEnv, attach and detach
    void setJvmpiAvailable(bool available);
    std::vector<jint> getEnvVersions() const;
    int attachCount() const;
    int detachCount() const;

    // ---- event switches
    bool isEnabled(jint eventType) const;
    std::vector<SwitchRecord> eventSwitches() const;
    // What EnableEvent answers for the type (JVMPI_SUCCESS); a failed enable leaves the type disabled.
    void setEnableResult(jint eventType, jint result);
    // Runs after every EnableEvent / DisableEvent call on the calling thread, without the fake's lock (so a
    // test can act while the agent is inside its event switches); null removes it.
    using SwitchHook = std::function<void(jint eventType, bool enable)>;
    void setSwitchHook(SwitchHook hook);

    // ---- threads
    Thread& addThread(const ThreadSpec& spec);
    Thread& adoptCurrentThread(const ThreadSpec& spec);
    // The thread ends: it leaves every list and its worker stops (an adopted thread is only forgotten).
    void endThread(Thread& thread);
    Thread* findThread(JNIEnv* env) const;
    // The model thread the caller runs on, or null.
    static Thread* currentThread();

    // ---- classes and objects (ids of the heap, in heap order unless setHeapOrder says otherwise)
    jobjectID addClass(const ClassSpec& spec);
    jobjectID addInstance(jobjectID classId, jint size, std::vector<jobjectID> references = {});
    // arrayClass is what OBJECT_ALLOC answers as the array's class (null gives null).
    jobjectID addObjectArray(jobjectID elementClass, std::vector<jobjectID> elements,
                             jobjectID arrayClass = nullptr, jint size = 0);
    jobjectID addPrimitiveArray(jint elementType, jint length, jint size = 0);
    // An id no table knows (a referent missing from the heap).
    jobjectID newDanglingId();
    // Replaces what an object refers to: the values of an instance's reference fields, an object array's
    // elements, a class's reference-typed static fields (so that objects can refer to each other).
    void setReferences(jobjectID id, std::vector<jobjectID> references);
    // The object leaves the heap and the answers.
    void removeObject(jobjectID id);
    void setHeapOrder(std::vector<jobjectID> order);
    // What OBJECT_ALLOC answers as the class of class objects (null by default).
    void setClassOfClasses(jobjectID classId);
    // A method id of a class (index in ClassSpec::methods order).
    jmethodID methodId(jobjectID classId, size_t index) const;
    // A Java object that jobjectID2jobject answers for the id (a global reference the test owns).
    void setJavaObject(jobjectID id, jobject globalRef);

    // ---- monitors
    void addJavaMonitor(const JavaMonitorSpec& spec);
    void addRawMonitor(const RawMonitorSpec& spec);

    // ---- observers: called on the calling thread without the fake's lock, before the call does its work
    // (null removes one), so that a test can look at the agent's state at that moment
    // Every RequestEvent.
    using RequestObserver = std::function<void(jint eventType, void* arg)>;
    void setRequestObserver(RequestObserver observer);
    // Every thread of a SuspendThreadList, one call per thread, before the list is suspended.
    using ThreadObserver = std::function<void(JNIEnv* env)>;
    void setSuspendObserver(ThreadObserver observer);
    // Every GetCallTrace, with the thread asked for.
    void setCallTraceObserver(ThreadObserver observer);

    // ---- requests
    void setRequestMode(jint eventType, RequestMode mode, jint refusal = JVMPI_FAIL);
    // Null removes the script.
    void setRequestScript(jint eventType, RequestScript script);
    // Delivers an answer on the calling thread: JVMPI_REQUESTED_EVENT is added to the type and envId set to
    // the calling thread's.
    void deliverAnswer(JVMPI_Event event);
    std::vector<RequestRecord> requests() const;
    void clearRequests();
    // Replace the model's bytes in the answers (nullopt restores the model's).
    void setHeapDumpBytes(std::optional<std::vector<char>> bytes);
    void setObjectDumpBytes(jobjectID id, std::optional<std::vector<char>> bytes);
    void setMonitorDumpBytes(std::optional<std::vector<char>> bytes);

    // ---- dump generators
    std::vector<char> level0Dump() const;
    // Empty for an unknown id.
    std::vector<char> objectDump(jobjectID id) const;
    std::vector<char> monitorDump() const;
    // Throw std::invalid_argument for a fault that does not apply to the dump.
    std::vector<char> malformedLevel0Dump(DumpFault fault) const;
    std::vector<char> malformedObjectDump(jobjectID id, DumpFault fault) const;
    std::vector<char> malformedMonitorDump(DumpFault fault) const;

    // ---- events (envId is the delivering thread's; on null delivers on the calling thread)
    // Always delivers (whether enabled or not).
    void deliver(Thread* on, JVMPI_Event event);
    // Delivers only an enabled type; false otherwise.
    bool deliverIfEnabled(Thread* on, JVMPI_Event event);
    // THREAD_START of the thread, on that thread.
    bool sendThreadStart(Thread& thread);
    // THREAD_END of the thread, on that thread.
    bool sendThreadEnd(Thread& thread);
    bool sendClassLoad(jobjectID classId, Thread* on = nullptr);
    bool sendClassUnload(jobjectID classId, Thread* on = nullptr);
    HookResult sendClassLoadHook(const std::vector<unsigned char>& classBytes, Thread* on = nullptr);
    // An event without data of its own (GC_START, GC_FINISH, JVM_INIT_DONE, JVM_SHUT_DOWN,
    // DATA_DUMP_REQUEST).
    bool sendSimple(jint eventType, Thread* on = nullptr);

    // ---- call traces and methods
    // What GetMethodClass answers for the method (null: no class).
    void setMethodClass(jmethodID method, jobjectID classId);
    int callTraceRequests() const;

    // ---- garbage collection, CPU time, raw monitors
    int gcDisableDepth() const;
    int maxGcDisableDepth() const;
    // EnableGC calls without a DisableGC.
    int gcUnbalancedEnables() const;
    // jobjectID2jobject calls made while garbage collection was on.
    int idConversionsWithGcOn() const;
    int runGcCount() const;
    void setRunGcDeliversEvents(bool deliver);
    // nullopt: the calling thread's real CPU time.
    void setCpuTime(std::optional<jlong> nanos);
    std::vector<std::string> rawMonitorNames() const;

private:
    enum class Kind { kInstance, kClass, kObjectArray, kPrimitiveArray };
    struct ObjectInfo {
        Kind kind = Kind::kInstance;
        jobjectID classId = nullptr;
        jint size = 0;
        // Instance: values of the reference fields in order; object array: the elements.
        std::vector<jobjectID> references;
        jobjectID elementClass = nullptr;
        jint elementType = 0;
        jint length = 0;
        bool inHeap = true;
        jobject javaObject = nullptr;
    };
    struct ClassInfo {
        ClassSpec spec;
    };
    struct RawMonitor;
    struct Answer;

    static FakeJvmpiVm* instance();
    jobjectID newId();
    jmethodID newMethodId();
    jobjectID addObject(ObjectInfo info);
    void deliverOn(Thread* on, JVMPI_Event& event);
    // The model's answer to a request.
    jint answerFromModel(jint eventType, void* arg);
    bool buildAnswer(jint eventType, void* arg, Answer& answer) const;
    std::vector<char> objectDumpLocked(jobjectID id) const;
    std::vector<char> monitorDumpLocked() const;
    std::vector<char> level0DumpLocked() const;
    std::vector<JNIEnv*> threadEnvsLocked() const;

    // Table and invocation interface functions.
    static jint JNICALL getEnv(JavaVM* vm, void** penv, jint version);
    static jint JNICALL attachCurrentThread(JavaVM* vm, void** penv, void* args);
    static jint JNICALL attachCurrentThreadAsDaemon(JavaVM* vm, void** penv, void* args);
    static jint JNICALL detachCurrentThread(JavaVM* vm);
    static jint JNICALL destroyJavaVm(JavaVM* vm);
    static jint enableEvent(jint eventType, void* arg);
    static jint disableEvent(jint eventType, void* arg);
    static jint requestEvent(jint eventType, void* arg);
    static void getCallTrace(JVMPI_CallTrace* trace, jint depth);
    static JVMPI_RawMonitor rawMonitorCreate(const char* name);
    static void rawMonitorEnter(JVMPI_RawMonitor monitor);
    static void rawMonitorExit(JVMPI_RawMonitor monitor);
    static jlong getCurrentThreadCpuTime();
    static void setThreadLocalStorage(JNIEnv* env, void* value);
    static void* getThreadLocalStorage(JNIEnv* env);
    static void runGc();
    static void disableGc();
    static void enableGc();
    static void suspendThreadList(jint count, JNIEnv** envs, jint* results);
    static void resumeThreadList(jint count, JNIEnv** envs, jint* results);
    static jint resumeThread(JNIEnv* env);
    static jint getThreadStatus(JNIEnv* env);
    static jobjectID getThreadObject(JNIEnv* env);
    static jobjectID getMethodClass(jmethodID method);
    static jobject jobjectIdToJobject(jobjectID id);

    JavaVM* m_realVm;
    JNIInvokeInterface_ m_invoke{};
    JavaVM m_javaVm{};
    JVMPI_Interface m_table{};

    mutable std::mutex m_mutex;
    bool m_jvmpiAvailable = true;
    std::vector<jint> m_getEnvVersions;
    int m_attachCount = 0;
    int m_detachCount = 0;
    std::map<jint, bool> m_enabled;
    std::map<jint, jint> m_enableResults;
    std::vector<SwitchRecord> m_switches;
    SwitchHook m_switchHook;

    std::vector<std::unique_ptr<Thread>> m_threads;
    uintptr_t m_nextId = 1;
    uintptr_t m_nextMethodId = 1;
    std::map<jobjectID, ObjectInfo> m_objects;
    std::map<jobjectID, ClassInfo> m_classes;
    std::vector<jobjectID> m_heapOrder;
    bool m_customHeapOrder = false;
    jobjectID m_classOfClasses = nullptr;
    std::map<jmethodID, jobjectID> m_methodClasses;
    std::vector<JavaMonitorSpec> m_javaMonitors;
    std::deque<RawMonitorSpec> m_rawMonitorSpecs;

    RequestObserver m_requestObserver;
    ThreadObserver m_suspendObserver;
    ThreadObserver m_callTraceObserver;
    std::map<jint, std::pair<RequestMode, jint>> m_requestModes;
    std::map<jint, RequestScript> m_requestScripts;
    std::vector<RequestRecord> m_requests;
    std::optional<std::vector<char>> m_heapDumpBytes;
    std::map<jobjectID, std::vector<char>> m_objectDumpBytes;
    std::optional<std::vector<char>> m_monitorDumpBytes;

    int m_callTraceRequests = 0;
    int m_gcDepth = 0;
    int m_maxGcDepth = 0;
    int m_gcUnbalanced = 0;
    int m_idConversionsWithGcOn = 0;
    int m_runGcCount = 0;
    bool m_runGcDeliversEvents = false;
    std::optional<jlong> m_cpuTime;
    std::vector<std::unique_ptr<RawMonitor>> m_rawMonitors;
};

}  // namespace testsupport
