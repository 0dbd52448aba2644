#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace testsupport {

// A JVMTI environment without a virtual machine, for tests of the agent's JVMTI code, above all of the error
// paths a real VM will not produce on demand.
//
// What it is
//   env() is a real jvmtiEnv*: its function table is the JDK's jvmtiInterface_1_ (jvmti.h), with the slots
//   the agent uses filled (the list is kFunctions in FakeJvmti.cpp; every other slot is null, so a call of
//   an unfilled function crashes the test at once). Behind it lives a small model of a VM: objects with
//   64-bit tags, classes (signature, loader, status, methods, fields, class bytes), methods with line number
//   tables, class loaders, threads (state, stack, thread-local storage, suspension, monitors, CPU time),
//   thread groups, strings, primitive fields, references and heap roots, system properties, capabilities,
//   the phase, event callbacks and event enabling.
//
// Handles
//   Objects (classes, loaders, threads, groups and strings are objects too), methods and fields are numbered
//   handles, never reused: a freed object's handle stays invalid (calls answer INVALID_OBJECT, INVALID_CLASS,
//   INVALID_THREAD, ...). Handles are plain pointer values that no JNI function understands; there is no
//   JNIEnv here (events get the JNIEnv given to setJniEnv, null by default). Local references returned by a
//   call are the same handles and need no deletion.
//
// Memory
//   Everything a call hands out (names, arrays, stack infos) comes from the fake's allocator, like Allocate;
//   liveAllocations() counts blocks not yet given back with Deallocate, so a test can check that the code
//   under test deallocates on every path. Deallocate of a pointer the fake did not hand out answers
//   ILLEGAL_ARGUMENT and counts in badDeallocations(). What is left is freed with the fake.
//
// Faults, hooks and counting (by function name as in jvmti.h, e.g. "GetTag"; an unknown name throws)
//   fail(name, error, times, skip)       the call fails with error, `times` times (-1: always) after `skip`
//                                        calls that run normally;
//   failFor(name, handle, error, times)  the same, only for calls about that handle (the object, class,
//                                        thread, group or method the call is about: its first handle
//                                        argument). For SuspendThreadList and ResumeThreadList a rule with a
//                                        handle puts the error into that thread's result slot instead;
//   onCall(name, hook)                   hook(handle) runs at the start of every call of name, outside the
//                                        fake's lock: it may change the model (free an object, end a thread),
//                                        look at the caller's locks from another thread, or block; the name
//                                        kStacksRead stands for a read of threads' frames (GetAllStackTraces,
//                                        GetThreadListStackTraces with frames, not one for the states alone);
//   calls(name), callLog()               how often each function was called, and all calls in order;
//   suspensions()                        the threads suspended, one by one or in lists, in that order.
//   Rules are checked in the order they were added, after the hooks and before phase and capability checks.
//
// Phase and capabilities
//   The phase starts LIVE; setPhase(...) makes each function answer WRONG_PHASE outside the phases JVMTI
//   allows it in. The potential capabilities start with every bit set and none held; AddCapabilities is all
//   or nothing (NOT_AVAILABLE). Functions and events that need a capability answer MUST_POSSESS_CAPABILITY
//   without it only after setCapabilityChecks(true), so that tests that do not care need not add any.
//
// Heap walks
//   IterateOverHeap and IterateThroughHeap visit the live objects in handle order;
//   IterateOverReachableObjects reports the roots (addRoot) in order, then the stack references
//   (addStackReference), then every reference (addReference) of every object reached from them, breadth
//   first. FollowReferences (from the roots only: no initial object, no class) reports the same roots and
//   stack references with their JVMTI 1.1 kinds (a 1.0 root kind k as 20 + k) and visits the objects the
//   callback answered JVMTI_VISIT_OBJECTS for, breadth first and each once, as HotSpot does: first the
//   reference to its class (not for classes), then its references, its primitive fields and its string
//   value. Callbacks run outside the fake's lock on a copy of the object's tag that is stored back when the
//   callback returns (and dropped when it freed the object); an object with nullTagPointer gets a null tag
//   pointer instead.
//
// Environments
//   env() is the first environment; newEnvironment() makes another one over the same model, with tags and
//   held capabilities of its own (events and their callbacks are the first environment's). Every tag a call
//   reads or writes (GetTag, SetTag, GetObjectsWithTags, the heap walks and their class tags) is the tag in
//   the calling environment. DisposeEnvironment ends an environment: its tags go, and every later call on
//   it answers INVALID_ENVIRONMENT; openEnvironments() counts the ones made by newEnvironment that were not
//   disposed, so that a test can check that the code under test disposes of what it opened.
//
// Events
//   SetEventCallbacks and SetEventNotificationMode are recorded (enabling is per event, not per thread);
//   isEventEnabled() and callbacks() show them. freeObject and ForceGarbageCollection post ObjectFree for
//   tagged objects, ForceGarbageCollection also GarbageCollectionStart/Finish; RedefineClasses and
//   RetransformClasses post ClassFileLoadHook with the class's bytes and keep new bytes the hook hands back.
//   Everything else a test posts itself through callbacks(). Events run outside the fake's lock.
//
// Threads of the test
//   GetCurrentThread and the functions that take a null thread answer for the fake thread bound to the
//   calling OS thread (CurrentThread scope), else UNATTACHED_THREAD. The fake is safe to call from several
//   threads at once.
//
// Extending it
//   A new function: write its static implementation in FakeJvmtiFunctions (FakeJvmti.cpp) through one of the
//   call shapes there: run (any call), onObject, onClass, onMethod, onField, onThread (a call about one
//   model entry, which answer the INVALID_* errors themselves); each counts the call, runs hooks and faults,
//   checks phase, capability and the out pointers, and runs the body under the model's lock. A function that
//   calls back into the code under test takes a Call itself and keeps the lock only around model access.
//   Then add one line to kFunctions (name, phases, capability) and fill its slot in fillTable. New model
//   state goes into Object (one struct for every kind, so tests can edit any field through object()) or a
//   new member of FakeJvmti.
class FakeJvmti {
public:
    // The version reported by GetVersionNumber unless setVersion says otherwise: JVMTI 1.2.1.
    static constexpr jint kDefaultVersion = JVMTI_VERSION_INTERFACE_JVMTI | (1 << 16) | (2 << 8) | 1;

    enum class Kind { kObject, kClass, kClassLoader, kThread, kThreadGroup };

    struct Frame {
        jmethodID method;
        jlocation location;          // -1 for a native frame
        jobject receiver = nullptr;  // GetLocalInstance's answer (null: a static method)
    };

    struct PrimitiveField {
        jint index;
        jvmtiPrimitiveType type;
        jvalue value;
    };

    struct Reference {
        jobject target;
        jvmtiObjectReferenceKind kind;
        jint index;
    };

    // Every kind of object in one struct; the fields of other kinds stay unused. Edit through object().
    struct Object {
        Kind kind = Kind::kObject;
        bool alive = true;
        jlong tag = 0;
        jclass klass = nullptr;  // the object's class (null: class tag 0 in heap walks)
        jlong size = 16;
        jint hashCode = 0;
        bool garbage = false;         // ForceGarbageCollection frees it
        bool nullTagPointer = false;  // heap walks hand a null tag pointer for it
        std::vector<Reference> references;
        bool isString = false;
        std::u16string stringValue;
        std::vector<PrimitiveField> primitiveFields;
        // monitor usage of the object
        jthread monitorOwner = nullptr;
        jint monitorEntryCount = 0;
        std::vector<jthread> monitorWaiters;
        std::vector<jthread> monitorNotifyWaiters;

        // class
        std::string signature;  // "Ljava/lang/String;"
        std::string genericSignature;
        jobject loader = nullptr;  // null: the bootstrap loader
        jint status =
            JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_INITIALIZED;
        bool isInterface = false;
        bool modifiable = true;
        std::string sourceFile;  // empty: ABSENT_INFORMATION
        std::vector<jmethodID> methods;
        std::vector<jfieldID> fields;
        // the interfaces the class declares (GetImplementedInterfaces), and its superclass (JNI
        // GetSuperclass)
        std::vector<jclass> interfaces;
        jclass superclass = nullptr;
        std::vector<unsigned char> classBytes;

        // thread
        std::string name;  // also a thread group's name
        jint priority = 5;
        bool daemon = false;
        jthreadGroup group = nullptr;
        jobject contextClassLoader = nullptr;
        // SUSPENDED is added while suspended; a thread in state 0 (one that attaches) is listed as well.
        jint state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE;
        std::vector<Frame> frames;  // most recent call first
        void* localStorage = nullptr;
        bool suspended = false;
        std::vector<jobject> ownedMonitors;
        jobject contendedMonitor = nullptr;
        jlong cpuTime = 0;

        // thread group
        jthreadGroup parent = nullptr;
        jint maxPriority = 10;
    };

    struct Method {
        jclass declaringClass = nullptr;
        std::string name;
        std::string signature;
        std::string genericSignature;
        jint modifiers = 0x0001;  // public
        bool native = false;
        bool hasLineNumbers = true;  // false: ABSENT_INFORMATION
        std::vector<jvmtiLineNumberEntry> lineNumbers;
    };

    struct Field {
        jclass declaringClass = nullptr;
        std::string name;
        std::string signature;
        std::string genericSignature;
        jint modifiers = 0x0001;
    };

    struct Redefinition {
        jclass klass;
        std::vector<unsigned char> bytes;  // the bytes the class has afterwards
        bool retransform;
    };

    // Binds the calling OS thread to a fake thread for the scope (GetCurrentThread, null thread arguments).
    class CurrentThread {
    public:
        CurrentThread(FakeJvmti& fake, jthread thread);
        ~CurrentThread();
        CurrentThread(const CurrentThread&) = delete;
        CurrentThread& operator=(const CurrentThread&) = delete;

    private:
        FakeJvmti& m_fake;
        std::thread::id m_id;
    };

    FakeJvmti();
    ~FakeJvmti();
    FakeJvmti(const FakeJvmti&) = delete;
    FakeJvmti& operator=(const FakeJvmti&) = delete;

    jvmtiEnv* env() { return &m_env; }
    // The fake behind an environment that env() or newEnvironment() handed out.
    static FakeJvmti& of(jvmtiEnv* env);
    // A further environment over the same model (see Environments above).
    jvmtiEnv* newEnvironment();
    // Environments of newEnvironment that were not disposed.
    size_t openEnvironments();
    // The object's tag in that environment (0 for a disposed one).
    jlong tagIn(jvmtiEnv* env, jobject handle);

    // ---- the model

    jobject addObject(jclass klass = nullptr, jlong size = 16);
    // A class of the signature ("La/B;", "[I", "I") defined by loader (null: bootstrap).
    jclass addClass(const std::string& signature, jobject loader = nullptr);
    // A class loader object; its class is loaderClass (made by the bootstrap loader when it does not exist).
    jobject addClassLoader(const std::string& loaderClass = "Ljava/net/URLClassLoader;");
    jmethodID addMethod(jclass klass, const std::string& name, const std::string& signature,
                        std::vector<jvmtiLineNumberEntry> lineNumbers = {});
    jfieldID addField(jclass klass, const std::string& name, const std::string& signature,
                      jint modifiers = 0x0002);
    jthreadGroup addThreadGroup(const std::string& name, jthreadGroup parent = nullptr);
    // An alive, runnable thread.
    jthread addThread(const std::string& name, jthreadGroup group = nullptr);
    // A java/lang/String object (its class is made when missing).
    jobject addString(const std::u16string& value);
    void addReference(jobject from, jobject to, jvmtiObjectReferenceKind kind = JVMTI_REFERENCE_FIELD,
                      jint index = 0);
    void addRoot(jvmtiHeapRootKind kind, jobject object);
    void addStackReference(jthread thread, jint depth, jmethodID method, jint slot, jobject object,
                           jvmtiHeapRootKind kind = JVMTI_HEAP_ROOT_STACK_LOCAL);

    // The model's entries, to read or edit (set up before the code under test runs on other threads).
    Object& object(jobject handle);
    Method& method(jmethodID handle);
    Field& field(jfieldID handle);
    // The class of that signature and loader, or null.
    jclass findClass(const std::string& signature, jobject loader = nullptr);
    // The live objects whose tag is tag, in handle order.
    std::vector<jobject> objectsWithTag(jlong tag);

    // Frees the object now (ObjectFree is posted when it was tagged and the event is enabled).
    void freeObject(jobject handle);
    // The thread's state becomes TERMINATED (it stays a valid handle).
    void endThread(jthread thread);

    // ---- the VM

    void setVersion(jint version);
    void setPhase(jvmtiPhase phase);
    void setSystemProperty(const std::string& name, const std::string& value);
    void removeSystemProperty(const std::string& name);
    void setPotentialCapabilities(const jvmtiCapabilities& capabilities);
    jvmtiCapabilities heldCapabilities();
    void setCapabilityChecks(bool on);
    // GetLocalInstance answers THREAD_NOT_SUSPENDED for a thread that is not suspended, as JDK 21 and later
    // do for another thread (off at first).
    void setLocalsOfSuspendedThreadsOnly(bool on);
    void setJniEnv(JNIEnv* jni);
    // GetTime answers this value (0: the monotonic clock).
    void setTime(jlong nanos);
    std::vector<std::string> bootstrapSearch();
    std::vector<Redefinition> redefinitions();

    // ---- events

    jvmtiEventCallbacks callbacks();
    bool isEventEnabled(jvmtiEvent event);

    // ---- faults, hooks, counting

    void fail(const std::string& function, jvmtiError error, int times = -1, int skip = 0);
    void failFor(const std::string& function, const void* handle, jvmtiError error, int times = -1);
    void onCall(const std::string& function, std::function<void(const void* handle)> hook);
    static constexpr const char* kStacksRead = "stacks read";
    // Runs the hooks of name (handle null), outside the fake's lock.
    void runHooks(const std::string& name);
    void clearFaults();
    int calls(const std::string& function);
    std::vector<std::string> callLog();
    void resetCalls();
    // The threads suspended (by SuspendThread or in a list), in that order, since the last resetCalls.
    std::vector<const void*> suspensions();

    // ---- memory

    size_t liveAllocations();
    int badDeallocations();

    // The names of the filled functions.
    static std::vector<std::string> functionNames();

    // One call of a filled function (used by the implementations in FakeJvmti.cpp): counts it, runs the
    // hooks, applies the fault rules, the phase and the capability.
    class Call {
    public:
        Call(jvmtiEnv* env, const char* function, const void* handle = nullptr);
        bool failed() const { return m_error != JVMTI_ERROR_NONE; }
        jvmtiError error() const { return m_error; }
        FakeJvmti& fake() { return m_fake; }
        // The calling environment: 0 for env(), then in the order newEnvironment made them.
        size_t envIndex() const { return m_envIndex; }
        // The model's lock (re-entrant); never held while code under test runs.
        std::unique_lock<std::recursive_mutex> lock() {
            return std::unique_lock<std::recursive_mutex>(m_fake.m_mutex);
        }

    private:
        FakeJvmti& m_fake;
        size_t m_envIndex;
        jvmtiError m_error;
    };

private:
    friend struct FakeJvmtiFunctions;

    struct Env : _jvmtiEnv {
        FakeJvmti* owner;
        size_t index;
    };
    // What an environment of newEnvironment keeps of its own (the first one keeps its tags in Object::tag
    // and its capabilities in m_held).
    struct EnvState {
        bool disposed = false;
        jvmtiCapabilities held;
        std::unordered_map<const void*, jlong> tags;
    };
    struct Root {
        jvmtiHeapRootKind kind;
        jobject object;
    };
    struct StackReference {
        jvmtiHeapRootKind kind;
        jthread thread;
        jint depth;
        jmethodID method;
        jint slot;
        jobject object;
    };
    struct Fault {
        std::string function;
        const void* handle;
        jvmtiError error;
        int skip;
        int times;
    };

    void fillTable();
    // Marks the objects dead and posts ObjectFree for the tagged ones (outside the lock).
    void freeObjects(const std::vector<jobject>& handles);

    // ---- under the lock

    // Null for a handle that is not (or no longer, for findLive) valid.
    Object* findObject(const void* handle);
    Object* findLive(const void* handle, Kind kind);
    Method* findMethod(jmethodID handle);
    Field* findField(jfieldID handle);
    jthread currentThread();
    // The tag of a live object in the first environment, and in any (0 when the object is gone).
    jlong tagOf(jobject handle);
    jlong envTag(size_t env, const void* handle);
    // Stores the tag of a live object in an environment (nothing for a gone object or a disposed one).
    void setEnvTag(size_t env, const void* handle, jlong tag);
    jvmtiCapabilities& heldOf(size_t env);
    bool isDisposed(size_t env);
    // The error of the first fault rule of function that matches handle (a rule without handle matches
    // every call unless targetedOnly), used up by this match; NONE when none matches.
    jvmtiError takeFault(const std::string& function, const void* handle, bool targetedOnly);
    // A zeroed block of the fake's allocator; null for size 0.
    void* allocate(size_t size);
    char* copyText(const std::string& text);
    jvmtiError deallocate(void* block);
    size_t objectCount() const { return m_objects.size(); }
    jobject handleOf(size_t index) const;

    Env m_env;
    std::deque<Env> m_moreEnvs;
    std::deque<EnvState> m_moreStates;
    jvmtiInterface_1_ m_table;
    std::recursive_mutex m_mutex;
    std::deque<Object> m_objects;
    std::deque<Method> m_methods;
    std::deque<Field> m_fields;
    std::vector<Root> m_roots;
    std::vector<StackReference> m_stackReferences;
    std::map<std::thread::id, jthread> m_currentThreads;
    std::vector<Redefinition> m_redefinitions;
    std::vector<std::string> m_bootstrapSearch;
    std::map<std::string, std::string> m_properties;
    jvmtiEventCallbacks m_callbacks;
    std::set<int> m_enabledEvents;
    jvmtiCapabilities m_potential;
    jvmtiCapabilities m_held;
    bool m_capabilityChecks = false;
    bool m_localsOfSuspendedOnly = false;
    jvmtiPhase m_phase = JVMTI_PHASE_LIVE;
    jint m_version = kDefaultVersion;
    JNIEnv* m_jni = nullptr;
    jlong m_time = 0;
    std::vector<Fault> m_faults;
    std::multimap<std::string, std::function<void(const void*)>> m_hooks;
    std::map<std::string, int> m_calls;
    std::vector<std::string> m_callLog;
    std::vector<const void*> m_suspensions;
    std::map<void*, size_t> m_allocations;
    int m_badDeallocations = 0;
};

}  // namespace testsupport
