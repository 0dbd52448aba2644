/*
 * Answers JVMTI calls for tests from a model of classes, objects, threads, methods, fields, tags
 * and monitors that the test builds. An environment pointer leads to a function table whose slots
 * are the static functions of FakeJvmtiFunctions; a slot opens with a Call, which logs it, runs
 * the test's hooks and settles on an error or none, and then reads or changes the model. One
 * recursive mutex guards the shared state. Heap walks, class transformations and garbage
 * collection copy what they need under that mutex and release it before calling the agent.
 * Additional environments share the table and model but keep their own tags and capabilities.
 */
#include "support/FakeJvmti.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

// Handles are numbers, not addresses, and must not be dereferenced: a handle is the base plus the
// index times kHandleStep, so object 0 is 0x1000, object 3 is 0x1018 and method 1 is 0x60000008.
// Separate ranges let a lookup notice a handle of the wrong kind: 0x60000000 read as an object
// gives index 201,326,080, beyond the objects a test creates. Between the method and field bases
// there is room for 33,554,432 methods.
constexpr uintptr_t kObjectBase = 0x1000;
constexpr uintptr_t kMethodBase = 0x60000000;
constexpr uintptr_t kFieldBase = 0x70000000;
// A step above 1 lets the lookups refuse values that lie between two handles: 0x1004 is 4 past the
// object base, 4 % 8 is not 0, and findObject answers null.
constexpr uintptr_t kHandleStep = 8;

// Phases as bits, so that a function can name several.
enum PhaseBits : unsigned {
    kOnLoad = 1,
    kPrimordial = 2,
    kStart = 4,
    kLive = 8,
    kDead = 16,
    kAnyPhase = kOnLoad | kPrimordial | kStart | kLive | kDead,
    // The value is 1 | 8 = 9. In the start phase (bit 4) the test 9 & 4 gives 0, so a function
    // with this mask is refused between the OnLoad and the live phase.
    kOnLoadOrLive = kOnLoad | kLive,
    kStartOrLive = kStart | kLive,
    kLiveOnly = kLive,
};

// Gives the bit that Call tests against a function's mask. A value outside the five phases gives
// 0, which matches no mask, not even kAnyPhase, so such a call ends in JVMTI_ERROR_WRONG_PHASE.
unsigned phaseBit(jvmtiPhase phase) {
    switch (phase) {
        case JVMTI_PHASE_ONLOAD:
            return kOnLoad;
        case JVMTI_PHASE_PRIMORDIAL:
            return kPrimordial;
        case JVMTI_PHASE_START:
            return kStart;
        case JVMTI_PHASE_LIVE:
            return kLive;
        case JVMTI_PHASE_DEAD:
            return kDead;
    }
    return 0;
}

using CapabilityTest = bool (*)(const jvmtiCapabilities&);

// The row that Call consults for a function, and the list of names that fail, failFor, onCall and
// calls accept. A new function needs three things that must agree: a row here, an implementation
// in FakeJvmtiFunctions that passes the same name, and an assignment in fillTable. Without the row
// the Call constructor throws.
struct FunctionInfo {
    const char* name;
    unsigned phases;
    CapabilityTest capability;  // null: none needed
};

// Makes a test for one capability. The members of jvmtiCapabilities are bit-fields, to which C++
// allows no pointer, so a lambda without captures reads the bit; it converts to the plain function
// pointer CapabilityTest.
#define QV_NEEDS(capability) [](const jvmtiCapabilities& held) { return held.capability != 0; }

// Every function the fake fills: its phases and the capability it needs.
const FunctionInfo kFunctions[] = {
    // memory, errors, versions, time, properties
    {"Allocate", kAnyPhase, nullptr},
    {"Deallocate", kAnyPhase, nullptr},
    {"GetErrorName", kAnyPhase, nullptr},
    {"GetVersionNumber", kAnyPhase, nullptr},
    {"GetPhase", kAnyPhase, nullptr},
    {"DisposeEnvironment", kAnyPhase, nullptr},
    {"GetTime", kAnyPhase, nullptr},
    {"GetTimerInfo", kAnyPhase, nullptr},
    {"GetSystemProperty", kOnLoadOrLive, nullptr},
    {"AddToBootstrapClassLoaderSearch", kOnLoadOrLive, nullptr},
    // capabilities and events
    {"GetPotentialCapabilities", kOnLoadOrLive, nullptr},
    {"AddCapabilities", kOnLoadOrLive, nullptr},
    {"RelinquishCapabilities", kOnLoadOrLive, nullptr},
    {"GetCapabilities", kAnyPhase, nullptr},
    {"SetEventCallbacks", kOnLoadOrLive, nullptr},
    {"SetEventNotificationMode", kOnLoadOrLive, nullptr},
    // objects and tags
    {"GetTag", kStartOrLive, QV_NEEDS(can_tag_objects)},
    {"SetTag", kStartOrLive, QV_NEEDS(can_tag_objects)},
    {"GetObjectsWithTags", kLiveOnly, QV_NEEDS(can_tag_objects)},
    {"GetObjectHashCode", kStartOrLive, nullptr},
    {"GetObjectMonitorUsage", kLiveOnly, QV_NEEDS(can_get_monitor_info)},
    {"ForceGarbageCollection", kLiveOnly, nullptr},
    // heap walks
    {"IterateOverHeap", kLiveOnly, QV_NEEDS(can_tag_objects)},
    {"IterateThroughHeap", kLiveOnly, QV_NEEDS(can_tag_objects)},
    {"IterateOverReachableObjects", kLiveOnly, QV_NEEDS(can_tag_objects)},
    {"FollowReferences", kLiveOnly, QV_NEEDS(can_tag_objects)},
    // classes
    {"GetLoadedClasses", kLiveOnly, nullptr},
    {"GetClassSignature", kStartOrLive, nullptr},
    {"GetClassStatus", kStartOrLive, nullptr},
    {"GetImplementedInterfaces", kStartOrLive, nullptr},
    {"GetSourceFileName", kStartOrLive, QV_NEEDS(can_get_source_file_name)},
    {"GetClassMethods", kStartOrLive, nullptr},
    {"GetClassFields", kStartOrLive, nullptr},
    {"IsInterface", kStartOrLive, nullptr},
    {"IsModifiableClass", kStartOrLive, nullptr},
    {"GetClassLoader", kStartOrLive, nullptr},
    {"RedefineClasses", kLiveOnly, QV_NEEDS(can_redefine_classes)},
    {"RetransformClasses", kLiveOnly, QV_NEEDS(can_retransform_classes)},
    // methods and fields
    {"GetMethodName", kStartOrLive, nullptr},
    {"GetMethodDeclaringClass", kStartOrLive, nullptr},
    {"IsMethodNative", kStartOrLive, nullptr},
    {"GetMethodModifiers", kStartOrLive, nullptr},
    {"GetLineNumberTable", kStartOrLive, QV_NEEDS(can_get_line_numbers)},
    {"GetFieldName", kStartOrLive, nullptr},
    {"GetFieldModifiers", kStartOrLive, nullptr},
    // threads
    {"GetAllThreads", kLiveOnly, nullptr},
    {"GetCurrentThread", kStartOrLive, nullptr},
    {"GetThreadInfo", kLiveOnly, nullptr},
    {"GetThreadState", kLiveOnly, nullptr},
    {"GetThreadGroupInfo", kLiveOnly, nullptr},
    {"GetThreadLocalStorage", kStartOrLive, nullptr},
    {"SetThreadLocalStorage", kStartOrLive, nullptr},
    {"SuspendThread", kLiveOnly, QV_NEEDS(can_suspend)},
    {"ResumeThread", kLiveOnly, QV_NEEDS(can_suspend)},
    {"SuspendThreadList", kLiveOnly, QV_NEEDS(can_suspend)},
    {"ResumeThreadList", kLiveOnly, QV_NEEDS(can_suspend)},
    {"GetOwnedMonitorInfo", kLiveOnly, QV_NEEDS(can_get_owned_monitor_info)},
    {"GetCurrentContendedMonitor", kLiveOnly, QV_NEEDS(can_get_current_contended_monitor)},
    {"GetStackTrace", kLiveOnly, nullptr},
    {"GetFrameLocation", kLiveOnly, nullptr},
    {"GetLocalInstance", kLiveOnly, QV_NEEDS(can_access_local_variables)},
    {"GetAllStackTraces", kLiveOnly, nullptr},
    {"GetThreadListStackTraces", kLiveOnly, nullptr},
    {"GetThreadCpuTime", kLiveOnly, QV_NEEDS(can_get_thread_cpu_time)},
    {"GetCurrentThreadCpuTime", kStartOrLive, QV_NEEDS(can_get_current_thread_cpu_time)},
};

// Events that need a capability to be enabled.
struct EventInfo {
    jvmtiEvent event;
    CapabilityTest capability;
};

// SetEventNotificationMode goes through this table when it enables an event. An event without a
// row can be enabled with no capability held. Several events may share one capability, such as the
// four monitor events, so holding can_generate_monitor_events admits all four.
const EventInfo kEventCapabilities[] = {
    {JVMTI_EVENT_OBJECT_FREE, QV_NEEDS(can_generate_object_free_events)},
    {JVMTI_EVENT_GARBAGE_COLLECTION_START, QV_NEEDS(can_generate_garbage_collection_events)},
    {JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, QV_NEEDS(can_generate_garbage_collection_events)},
    {JVMTI_EVENT_EXCEPTION, QV_NEEDS(can_generate_exception_events)},
    {JVMTI_EVENT_EXCEPTION_CATCH, QV_NEEDS(can_generate_exception_events)},
    {JVMTI_EVENT_MONITOR_CONTENDED_ENTER, QV_NEEDS(can_generate_monitor_events)},
    {JVMTI_EVENT_MONITOR_CONTENDED_ENTERED, QV_NEEDS(can_generate_monitor_events)},
    {JVMTI_EVENT_MONITOR_WAIT, QV_NEEDS(can_generate_monitor_events)},
    {JVMTI_EVENT_MONITOR_WAITED, QV_NEEDS(can_generate_monitor_events)},
    {JVMTI_EVENT_VM_OBJECT_ALLOC, QV_NEEDS(can_generate_vm_object_alloc_events)},
    {JVMTI_EVENT_METHOD_ENTRY, QV_NEEDS(can_generate_method_entry_events)},
    {JVMTI_EVENT_METHOD_EXIT, QV_NEEDS(can_generate_method_exit_events)},
    {JVMTI_EVENT_COMPILED_METHOD_LOAD, QV_NEEDS(can_generate_compiled_method_load_events)},
    {JVMTI_EVENT_COMPILED_METHOD_UNLOAD, QV_NEEDS(can_generate_compiled_method_load_events)},
};

#undef QV_NEEDS

// Compares the text exactly, including case, and answers null for an unknown name so that the
// caller decides what that means.
const FunctionInfo* findFunction(const std::string& name) {
    for (const FunctionInfo& info : kFunctions) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

// Turns an unknown name into an exception. A misspelt name in a test's fail or onCall therefore
// stops the test at once, where a silently stored rule would simply not match a call.
const FunctionInfo& requireFunction(const std::string& name) {
    const FunctionInfo* info = findFunction(name);
    if (info == nullptr) {
        throw std::invalid_argument("FakeJvmti has no function " + name);
    }
    return *info;
}

// Pairs an error code with the text GetErrorName copies out. The codes are not contiguous, so the
// table is searched by value and not indexed.
struct ErrorName {
    jvmtiError error;
    const char* name;
};

// Spells the constant once and derives its text from it: QV_ERROR(JVMTI_ERROR_NONE) becomes {
// JVMTI_ERROR_NONE, "JVMTI_ERROR_NONE" }, so code and name cannot drift apart.
#define QV_ERROR(name) \
    { name, #name }
const ErrorName kErrorNames[] = {
    QV_ERROR(JVMTI_ERROR_NONE),
    QV_ERROR(JVMTI_ERROR_INVALID_THREAD),
    QV_ERROR(JVMTI_ERROR_INVALID_THREAD_GROUP),
    QV_ERROR(JVMTI_ERROR_INVALID_PRIORITY),
    QV_ERROR(JVMTI_ERROR_THREAD_NOT_SUSPENDED),
    QV_ERROR(JVMTI_ERROR_THREAD_SUSPENDED),
    QV_ERROR(JVMTI_ERROR_THREAD_NOT_ALIVE),
    QV_ERROR(JVMTI_ERROR_INVALID_OBJECT),
    QV_ERROR(JVMTI_ERROR_INVALID_CLASS),
    QV_ERROR(JVMTI_ERROR_CLASS_NOT_PREPARED),
    QV_ERROR(JVMTI_ERROR_INVALID_METHODID),
    QV_ERROR(JVMTI_ERROR_INVALID_LOCATION),
    QV_ERROR(JVMTI_ERROR_INVALID_FIELDID),
    QV_ERROR(JVMTI_ERROR_INVALID_MODULE),
    QV_ERROR(JVMTI_ERROR_NO_MORE_FRAMES),
    QV_ERROR(JVMTI_ERROR_OPAQUE_FRAME),
    QV_ERROR(JVMTI_ERROR_TYPE_MISMATCH),
    QV_ERROR(JVMTI_ERROR_INVALID_SLOT),
    QV_ERROR(JVMTI_ERROR_DUPLICATE),
    QV_ERROR(JVMTI_ERROR_NOT_FOUND),
    QV_ERROR(JVMTI_ERROR_INVALID_MONITOR),
    QV_ERROR(JVMTI_ERROR_NOT_MONITOR_OWNER),
    QV_ERROR(JVMTI_ERROR_INTERRUPT),
    QV_ERROR(JVMTI_ERROR_INVALID_CLASS_FORMAT),
    QV_ERROR(JVMTI_ERROR_CIRCULAR_CLASS_DEFINITION),
    QV_ERROR(JVMTI_ERROR_FAILS_VERIFICATION),
    QV_ERROR(JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED),
    QV_ERROR(JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED),
    QV_ERROR(JVMTI_ERROR_INVALID_TYPESTATE),
    QV_ERROR(JVMTI_ERROR_UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED),
    QV_ERROR(JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_DELETED),
    QV_ERROR(JVMTI_ERROR_UNSUPPORTED_VERSION),
    QV_ERROR(JVMTI_ERROR_NAMES_DONT_MATCH),
    QV_ERROR(JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED),
    QV_ERROR(JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED),
    QV_ERROR(JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED),
    QV_ERROR(JVMTI_ERROR_UNMODIFIABLE_CLASS),
    QV_ERROR(JVMTI_ERROR_UNMODIFIABLE_MODULE),
    QV_ERROR(JVMTI_ERROR_NOT_AVAILABLE),
    QV_ERROR(JVMTI_ERROR_MUST_POSSESS_CAPABILITY),
    QV_ERROR(JVMTI_ERROR_NULL_POINTER),
    QV_ERROR(JVMTI_ERROR_ABSENT_INFORMATION),
    QV_ERROR(JVMTI_ERROR_INVALID_EVENT_TYPE),
    QV_ERROR(JVMTI_ERROR_ILLEGAL_ARGUMENT),
    QV_ERROR(JVMTI_ERROR_NATIVE_METHOD),
    QV_ERROR(JVMTI_ERROR_CLASS_LOADER_UNSUPPORTED),
    QV_ERROR(JVMTI_ERROR_OUT_OF_MEMORY),
    QV_ERROR(JVMTI_ERROR_ACCESS_DENIED),
    QV_ERROR(JVMTI_ERROR_WRONG_PHASE),
    QV_ERROR(JVMTI_ERROR_INTERNAL),
    QV_ERROR(JVMTI_ERROR_UNATTACHED_THREAD),
    QV_ERROR(JVMTI_ERROR_INVALID_ENVIRONMENT),
};
#undef QV_ERROR

// Copies the capability bits into plain bytes, so that AddCapabilities and RelinquishCapabilities
// can combine whole sets without naming each bit-field. The destination must have room for
// sizeof(jvmtiCapabilities) bytes.
void bytesOf(const jvmtiCapabilities& capabilities, unsigned char* bytes) {
    std::memcpy(bytes, &capabilities, sizeof capabilities);
}

// Suspension is kept in a flag of its own and merged into the state here. Resuming a thread
// therefore brings back exactly the state the test had set, with no bit to restore.
jint threadState(const FakeJvmti::Object& thread) {
    return thread.state | (thread.suspended ? JVMTI_THREAD_STATE_SUSPENDED : 0);
}

// Needs the alive bit set and the terminated bit clear. State 0 is not alive by this test,
// although isInVm accepts it, and framesOf uses this stricter test to give such a thread no
// frames.
bool isAlive(const FakeJvmti::Object& thread) {
    return (thread.state & JVMTI_THREAD_STATE_ALIVE) != 0 &&
           (thread.state & JVMTI_THREAD_STATE_TERMINATED) == 0;
}

// Whether the VM has the thread: alive, or attaching (state 0: HotSpot lists such a thread, and its functions
// work on it, before its Thread object is constructed).
bool isInVm(const FakeJvmti::Object& thread) {
    return isAlive(thread) || thread.state == 0;
}

}  // namespace

// The implementations of the filled slots. Each starts with a Call (counting, hooks, faults, phase,
// capability), then works on the model under the fake's lock; callbacks into the code under test run
// without it.
struct FakeJvmtiFunctions {
    using Kind = FakeJvmti::Kind;
    using Object = FakeJvmti::Object;

    // The index of an environment of the fake (0 for env()).
    static size_t indexOf(jvmtiEnv* env) { return static_cast<FakeJvmti::Env*>(env)->index; }

    // ---- the shapes of a call

    // A call whose body runs under the model's lock once the call was not failed and every out pointer
    // was given.
    template <typename Body>
    static jvmtiError run(jvmtiEnv* env, const char* function, const void* handle, bool outsGiven,
                          Body&& body) {
        // The Call comes first so that a refused call is still counted and logged, and so that an
        // injected error, a wrong phase or a missing capability wins over a null out pointer.
        FakeJvmti::Call call(env, function, handle);
        if (call.failed()) {
            return call.error();
        }
        // Callers pass in whether their required out pointers are set, and that is tested before
        // the body runs. The bodies write through those pointers without another test.
        if (!outsGiven) {
            return JVMTI_ERROR_NULL_POINTER;
        }
        // The lock lives until the body has returned. The mutex is recursive, so a body may call
        // model functions that lock again, but it must not call into the agent, which could wait
        // for another thread that needs the fake.
        auto lock = call.lock();
        return body(call.fake());
    }

    // A call about a live object of any kind.
    template <typename Body>
    static jvmtiError onObject(jvmtiEnv* env, const char* function, jobject handle, bool outsGiven,
                               Body&& body) {
        return run(env, function, handle, outsGiven, [&](FakeJvmti& fake) -> jvmtiError {
            Object* found = fake.findObject(handle);
            // A freed object keeps its place in the model, since handles are indexes, so
            // findObject still finds it. The alive flag is what turns a stale handle into
            // JVMTI_ERROR_INVALID_OBJECT.
            return found == nullptr || !found->alive ? JVMTI_ERROR_INVALID_OBJECT : body(fake, *found);
        });
    }

    // A call about a live class.
    template <typename Body>
    static jvmtiError onClass(jvmtiEnv* env, const char* function, jclass klass, bool outsGiven,
                              Body&& body) {
        return run(env, function, klass, outsGiven, [&](FakeJvmti& fake) -> jvmtiError {
            // findLive also compares the kind, so a handle of a live thread or string passed as a
            // class gives JVMTI_ERROR_INVALID_CLASS just as a freed class does.
            Object* found = fake.findLive(klass, Kind::kClass);
            return found == nullptr ? JVMTI_ERROR_INVALID_CLASS : body(fake, *found);
        });
    }

    // A call about a method of a live class.
    template <typename Body>
    static jvmtiError onMethod(jvmtiEnv* env, const char* function, jmethodID method, bool outsGiven,
                               Body&& body) {
        // The method is the handle that fault rules and hooks see, so failFor can make the call
        // fail for one method while the others still answer.
        return run(env, function, method, outsGiven, [&](FakeJvmti& fake) -> jvmtiError {
            FakeJvmti::Method* found = fake.findMethod(method);
            return found == nullptr ? JVMTI_ERROR_INVALID_METHODID : body(fake, *found);
        });
    }

    // A call about a field of a live class.
    template <typename Body>
    static jvmtiError onField(jvmtiEnv* env, const char* function, jclass klass, jfieldID field,
                              bool outsGiven, Body&& body) {
        return run(env, function, field, outsGiven, [&](FakeJvmti& fake) -> jvmtiError {
            // The class is judged before the field: a freed class gives JVMTI_ERROR_INVALID_CLASS
            // even when the field handle is good. A field that belongs to another class than the
            // one passed gives JVMTI_ERROR_INVALID_FIELDID. Fault rules match the field handle
            // here, not the class.
            if (fake.findLive(klass, Kind::kClass) == nullptr) {
                return JVMTI_ERROR_INVALID_CLASS;
            }
            FakeJvmti::Field* found = fake.findField(field);
            return found == nullptr || found->declaringClass != klass ? JVMTI_ERROR_INVALID_FIELDID
                                                                      : body(fake, *found);
        });
    }

    // The thread a call is about (null: the calling thread's), or the error to answer.
    static jvmtiError threadOf(FakeJvmti& fake, jthread thread, Object*& found) {
        // Null is replaced by the model thread that a CurrentThread object has bound to the
        // calling test thread; with none bound the answer is JVMTI_ERROR_UNATTACHED_THREAD. The
        // caller must hold the fake's lock, and found may be used only when the result is
        // JVMTI_ERROR_NONE.
        if (thread == nullptr) {
            thread = fake.currentThread();
            if (thread == nullptr) {
                return JVMTI_ERROR_UNATTACHED_THREAD;
            }
        }
        found = fake.findLive(thread, Kind::kThread);
        return found == nullptr ? JVMTI_ERROR_INVALID_THREAD : JVMTI_ERROR_NONE;
    }

    // A call about a thread (null: the calling thread); with mustLive, one that has not ended.
    template <typename Body>
    static jvmtiError onThread(jvmtiEnv* env, const char* function, jthread thread, bool outsGiven,
                               bool mustLive, Body&& body) {
        // The handle goes to the Call as it was passed, before null is resolved. A rule made with
        // failFor for a thread therefore does not fire when that thread asks about itself with
        // null.
        return run(env, function, thread, outsGiven, [&](FakeJvmti& fake) -> jvmtiError {
            Object* found = nullptr;
            const jvmtiError error = threadOf(fake, thread, found);
            if (error != JVMTI_ERROR_NONE) {
                return error;
            }
            // Without mustLive an ended thread still reaches the body, which is how GetThreadState
            // can report a terminated thread. With it, a thread in state 0 passes as well, because
            // isInVm accepts it.
            return mustLive && !isInVm(*found) ? JVMTI_ERROR_THREAD_NOT_ALIVE : body(fake, *found);
        });
    }

    // The live objects of a kind in handle order (threads: those that have not ended).
    static std::vector<jobject> liveOfKind(FakeJvmti& fake, Kind kind) {
        // Walks the indexes from 0, so the result follows the order in which the test added the
        // objects. It reads the model without locking, so it belongs inside a body of run.
        std::vector<jobject> found;
        for (size_t i = 0; i < fake.objectCount(); ++i) {
            Object* object = fake.findObject(fake.handleOf(i));
            if (object->alive && object->kind == kind && (kind != Kind::kThread || isInVm(*object))) {
                found.push_back(fake.handleOf(i));
            }
        }
        return found;
    }

    // A copy of text in the fake's allocator, or null for an empty text when empty means none.
    static char* optionalText(FakeJvmti& fake, const std::string& text) {
        // An empty text gives null here, while copyText turns it into a block of one byte holding
        // the terminator. Generic signatures use this form, so that having none can be told from
        // having one.
        return text.empty() ? nullptr : fake.copyText(text);
    }

    // For out pointers the agent may leave null. A null out is skipped without an allocation, so
    // it leaves no block behind that would have to be given back.
    static void setText(FakeJvmti& fake, char** out, const std::string& text) {
        if (out != nullptr) {
            *out = fake.copyText(text);
        }
    }

    // ---- memory, errors, versions, time, properties

    static jvmtiError JNICALL Allocate(jvmtiEnv* env, jlong size, unsigned char** mem) {
        // A size of 0 succeeds and gives a null block, because FakeJvmti::allocate makes nothing
        // for it. A negative size must be refused before the cast to size_t, which would turn -1
        // into the largest possible size.
        return run(env, "Allocate", nullptr, mem != nullptr, [&](FakeJvmti& fake) {
            if (size < 0) {
                return JVMTI_ERROR_ILLEGAL_ARGUMENT;
            }
            *mem = static_cast<unsigned char*>(fake.allocate(static_cast<size_t>(size)));
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL Deallocate(jvmtiEnv* env, unsigned char* mem) {
        // The block itself is the handle of this call, so a test can make the release of one
        // particular block fail with failFor.
        return run(env, "Deallocate", mem, true, [&](FakeJvmti& fake) { return fake.deallocate(mem); });
    }

    // The name is a fresh copy that the agent has to hand back through Deallocate; until then it
    // counts in liveAllocations. A code that is not in kErrorNames gives
    // JVMTI_ERROR_ILLEGAL_ARGUMENT and leaves the out pointer untouched.
    static jvmtiError JNICALL GetErrorName(jvmtiEnv* env, jvmtiError error, char** name) {
        return run(env, "GetErrorName", nullptr, name != nullptr, [&](FakeJvmti& fake) {
            for (const ErrorName& entry : kErrorNames) {
                if (entry.error == error) {
                    *name = fake.copyText(entry.name);
                    return JVMTI_ERROR_NONE;
                }
            }
            return JVMTI_ERROR_ILLEGAL_ARGUMENT;
        });
    }

    static jvmtiError JNICALL GetVersionNumber(jvmtiEnv* env, jint* version) {
        return run(env, "GetVersionNumber", nullptr, version != nullptr, [&](FakeJvmti& fake) {
            *version = fake.m_version;
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL GetPhase(jvmtiEnv* env, jvmtiPhase* phase) {
        return run(env, "GetPhase", nullptr, phase != nullptr, [&](FakeJvmti& fake) {
            *phase = fake.m_phase;
            return JVMTI_ERROR_NONE;
        });
    }

    // Marks an additional environment as disposed and drops its tags. From then on Call answers
    // JVMTI_ERROR_INVALID_ENVIRONMENT for it, also for functions allowed in any phase. The state
    // keeps its place, since the indexes of later environments depend on it.
    static jvmtiError JNICALL DisposeEnvironment(jvmtiEnv* env) {
        return run(env, "DisposeEnvironment", nullptr, true, [&](FakeJvmti& fake) {
            const size_t index = indexOf(env);
            // Index 0 is env() itself, which has no entry in m_moreStates. Disposing it succeeds
            // and changes nothing; for the others the entry is one lower than the index, so
            // environment 1 uses m_moreStates[0].
            if (index > 0) {
                FakeJvmti::EnvState& state = fake.m_moreStates[index - 1];
                state.disposed = true;
                state.tags.clear();
            }
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL GetTime(jvmtiEnv* env, jlong* nanos) {
        // A set time is repeated unchanged until setTime gives another, which makes durations
        // predictable. The value 0 selects the steady clock, so 0 cannot be used as a fixed time.
        return run(env, "GetTime", nullptr, nanos != nullptr, [&](FakeJvmti& fake) {
            *nanos = fake.m_time != 0 ? fake.m_time
                                      : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count();
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL GetTimerInfo(jvmtiEnv* env, jvmtiTimerInfo* info) {
        return run(env, "GetTimerInfo", nullptr, info != nullptr, [&](FakeJvmti&) {
            // Clearing the struct leaves both may_skip flags false, so the timer is described as
            // jumping neither forward nor backward. The -1 below sets every bit of max_value, the
            // largest value when it is read as unsigned.
            std::memset(info, 0, sizeof *info);
            info->max_value = -1;
            info->kind = JVMTI_TIMER_ELAPSED;
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL GetSystemProperty(jvmtiEnv* env, const char* property, char** value) {
        return run(env, "GetSystemProperty", nullptr, property != nullptr && value != nullptr,
                   [&](FakeJvmti& fake) {
                       auto it = fake.m_properties.find(property);
                       if (it == fake.m_properties.end()) {
                           // Only properties the test has set exist. A missing one gives
                           // JVMTI_ERROR_NOT_AVAILABLE, whereas a property set to an empty text
                           // gives a block holding just the terminator.
                           return JVMTI_ERROR_NOT_AVAILABLE;
                       }
                       *value = fake.copyText(it->second);
                       return JVMTI_ERROR_NONE;
                   });
    }

    static jvmtiError JNICALL AddToBootstrapClassLoaderSearch(jvmtiEnv* env, const char* segment) {
        return run(env, "AddToBootstrapClassLoaderSearch", nullptr, segment != nullptr, [&](FakeJvmti& fake) {
            // The segments are kept in call order, repeats included, for the test to read through
            // bootstrapSearch. Nothing checks that the path exists.
            fake.m_bootstrapSearch.emplace_back(segment);
            return JVMTI_ERROR_NONE;
        });
    }

    // ---- capabilities and events

    static jvmtiError JNICALL GetPotentialCapabilities(jvmtiEnv* env, jvmtiCapabilities* capabilities) {
        return run(env, "GetPotentialCapabilities", nullptr, capabilities != nullptr, [&](FakeJvmti& fake) {
            *capabilities = fake.m_potential;
            return JVMTI_ERROR_NONE;
        });
    }

    // Adds the wanted bits to those the calling environment holds, or adds none at all. Bits that
    // are already held are accepted again without an error, and the potential set does not shrink
    // when a capability is taken.
    static jvmtiError JNICALL AddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* capabilities) {
        return run(env, "AddCapabilities", nullptr, capabilities != nullptr, [&](FakeJvmti& fake) {
            unsigned char wanted[sizeof(jvmtiCapabilities)];
            unsigned char potential[sizeof(jvmtiCapabilities)];
            unsigned char held[sizeof(jvmtiCapabilities)];
            jvmtiCapabilities& own = fake.heldOf(indexOf(env));
            bytesOf(*capabilities, wanted);
            bytesOf(fake.m_potential, potential);
            bytesOf(own, held);
            // Checks the whole request before a single bit is stored. With wanted 0b0110 and
            // potential 0b0011, 0b0110 & ~0b0011 leaves 0b0100, so the call answers
            // JVMTI_ERROR_NOT_AVAILABLE and the held set stays as it was.
            for (size_t i = 0; i < sizeof wanted; ++i) {
                if ((wanted[i] & ~potential[i]) != 0) {
                    return JVMTI_ERROR_NOT_AVAILABLE;
                }
            }
            for (size_t i = 0; i < sizeof wanted; ++i) {
                held[i] |= wanted[i];
            }
            std::memcpy(&own, held, sizeof held);
            return JVMTI_ERROR_NONE;
        });
    }

    // Clears the named bits of the calling environment: held 0b0111 with dropped 0b0101 leaves
    // 0b0010. Naming a bit that is not held is no error. Events enabled earlier with a dropped
    // capability stay enabled, because the capability is tested when an event is switched on.
    static jvmtiError JNICALL RelinquishCapabilities(jvmtiEnv* env, const jvmtiCapabilities* capabilities) {
        return run(env, "RelinquishCapabilities", nullptr, capabilities != nullptr, [&](FakeJvmti& fake) {
            unsigned char dropped[sizeof(jvmtiCapabilities)];
            unsigned char held[sizeof(jvmtiCapabilities)];
            jvmtiCapabilities& own = fake.heldOf(indexOf(env));
            bytesOf(*capabilities, dropped);
            bytesOf(own, held);
            for (size_t i = 0; i < sizeof held; ++i) {
                // The complement is computed as int, so the cast cuts it back to the one byte that
                // is being changed.
                held[i] &= static_cast<unsigned char>(~dropped[i]);
            }
            std::memcpy(&own, held, sizeof held);
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL GetCapabilities(jvmtiEnv* env, jvmtiCapabilities* capabilities) {
        return run(env, "GetCapabilities", nullptr, capabilities != nullptr, [&](FakeJvmti& fake) {
            *capabilities = fake.heldOf(indexOf(env));
            return JVMTI_ERROR_NONE;
        });
    }

    // Replaces the whole set; callbacks from an earlier call do not survive. The fake keeps one
    // set for its environments together, so the last call decides, whichever environment made it.
    static jvmtiError JNICALL SetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks,
                                                jint size) {
        return run(env, "SetEventCallbacks", nullptr, true, [&](FakeJvmti& fake) {
            if (size < 0) {
                return JVMTI_ERROR_ILLEGAL_ARGUMENT;
            }
            // Clearing first covers two cases: null callbacks leave nothing registered, and a size
            // smaller than the struct leaves the entries beyond it null.
            std::memset(&fake.m_callbacks, 0, sizeof fake.m_callbacks);
            if (callbacks != nullptr) {
                // Copies the smaller of the two sizes. A caller built with a shorter struct is not
                // read past its end, and one with a longer struct cannot write past m_callbacks.
                std::memcpy(&fake.m_callbacks, callbacks,
                            std::min(static_cast<size_t>(size), sizeof fake.m_callbacks));
            }
            return JVMTI_ERROR_NONE;
        });
    }

    // Switches an event for the fake as a whole. The thread goes to hooks and fault rules as the
    // call's handle but does not narrow the event to that thread. The trailing ellipsis belongs to
    // the slot's type in jvmti.h, and nothing is read from it.
    static jvmtiError JNICALL SetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event,
                                                       jthread thread, ...) {
        return run(env, "SetEventNotificationMode", thread, true, [&](FakeJvmti& fake) {
            if (event < JVMTI_MIN_EVENT_TYPE_VAL || event > JVMTI_MAX_EVENT_TYPE_VAL) {
                return JVMTI_ERROR_INVALID_EVENT_TYPE;
            }
            if (mode != JVMTI_ENABLE && mode != JVMTI_DISABLE) {
                return JVMTI_ERROR_ILLEGAL_ARGUMENT;
            }
            // Disabling returns before the capability test, so an event can be switched off after
            // its capability was given up. Disabling an event that is not enabled is no error,
            // since erase then finds nothing.
            if (mode == JVMTI_DISABLE) {
                fake.m_enabledEvents.erase(event);
                return JVMTI_ERROR_NONE;
            }
            // The capability is looked up in the set of the calling environment, although the
            // enabled events are shared. With setCapabilityChecks(false) the loop refuses nothing.
            for (const EventInfo& info : kEventCapabilities) {
                if (fake.m_capabilityChecks && info.event == event &&
                    !info.capability(fake.heldOf(indexOf(env)))) {
                    return JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
                }
            }
            fake.m_enabledEvents.insert(event);
            return JVMTI_ERROR_NONE;
        });
    }

    // ---- objects and tags

    static jvmtiError JNICALL GetTag(jvmtiEnv* env, jobject object, jlong* tag) {
        // An untagged object answers 0, the same as JVMTI uses for no tag. The tag read is that of
        // the calling environment; another environment may have a different tag on the same
        // object.
        return onObject(env, "GetTag", object, tag != nullptr, [&](FakeJvmti& fake, Object&) {
            *tag = fake.envTag(indexOf(env), object);
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL SetTag(jvmtiEnv* env, jobject object, jlong tag) {
        return onObject(env, "SetTag", object, true, [&](FakeJvmti& fake, Object&) {
            // Passing 0 removes the tag. Since the object was found alive under the same lock,
            // setEnvTag cannot skip it here as gone.
            fake.setEnvTag(indexOf(env), object, tag);
            return JVMTI_ERROR_NONE;
        });
    }

    // Collects the live objects whose tag in the calling environment is among those given. Both
    // result arrays follow handle order and match index by index; the agent may leave either of
    // them null. A tag listed twice does not report an object twice, because the tags go into a
    // set first.
    static jvmtiError JNICALL GetObjectsWithTags(jvmtiEnv* env, jint tagCount, const jlong* tags,
                                                 jint* countPtr, jobject** objectResult, jlong** tagResult) {
        return run(env, "GetObjectsWithTags", nullptr, tags != nullptr && countPtr != nullptr,
                   [&](FakeJvmti& fake) {
                       // The negative count is tested first, since tags + tagCount would otherwise
                       // point before the array. A 0 among the tags is refused: untagged objects
                       // read as tag 0, and the set would match them all.
                       if (tagCount < 0 || std::find(tags, tags + tagCount, 0) != tags + tagCount) {
                           return JVMTI_ERROR_ILLEGAL_ARGUMENT;
                       }
                       const std::set<jlong> wanted(tags, tags + tagCount);
                       std::vector<jobject> objects;
                       std::vector<jlong> found;
                       for (size_t i = 0; i < fake.objectCount(); ++i) {
                           Object* object = fake.findObject(fake.handleOf(i));
                           const jlong tag = fake.envTag(indexOf(env), fake.handleOf(i));
                           if (object->alive && wanted.count(tag) != 0) {
                               objects.push_back(fake.handleOf(i));
                               found.push_back(tag);
                           }
                       }
                       *countPtr = static_cast<jint>(objects.size());
                       if (objectResult != nullptr) {
                           *objectResult = copyArray(fake, objects);
                       }
                       if (tagResult != nullptr) {
                           *tagResult = copyArray(fake, found);
                       }
                       return JVMTI_ERROR_NONE;
                   });
    }

    static jvmtiError JNICALL GetObjectHashCode(jvmtiEnv* env, jobject object, jint* hashCode) {
        return onObject(env, "GetObjectHashCode", object, hashCode != nullptr,
                        [&](FakeJvmti&, Object& found) {
                            *hashCode = found.hashCode;
                            return JVMTI_ERROR_NONE;
                        });
    }

    static jvmtiError JNICALL GetObjectMonitorUsage(jvmtiEnv* env, jobject object, jvmtiMonitorUsage* usage) {
        return onObject(env, "GetObjectMonitorUsage", object, usage != nullptr,
                        [&](FakeJvmti& fake, Object& found) {
                            usage->owner = found.monitorOwner;
                            usage->entry_count = found.monitorEntryCount;
                            // Both lists get a block of their own, which the agent releases
                            // separately; an empty list gives a null pointer with count 0.
                            usage->waiter_count = static_cast<jint>(found.monitorWaiters.size());
                            usage->waiters = copyArray(fake, found.monitorWaiters);
                            usage->notify_waiter_count = static_cast<jint>(found.monitorNotifyWaiters.size());
                            usage->notify_waiters = copyArray(fake, found.monitorNotifyWaiters);
                            return JVMTI_ERROR_NONE;
                        });
    }

    // Works in three steps: it notes the live objects the test has marked as garbage, sends the
    // start and finish events when they are enabled, and then frees the noted objects. ObjectFree
    // events thus follow GarbageCollectionFinish. An object marked by one of the callbacks waits
    // for the next collection, because the list is already taken.
    static jvmtiError JNICALL ForceGarbageCollection(jvmtiEnv* env) {
        std::vector<jobject> garbage;
        jvmtiEventCallbacks callbacks;
        bool startEnabled = false;
        bool finishEnabled = false;
        const jvmtiError error = run(env, "ForceGarbageCollection", nullptr, true, [&](FakeJvmti& fake) {
            for (size_t i = 0; i < fake.objectCount(); ++i) {
                Object* object = fake.findObject(fake.handleOf(i));
                if (object->alive && object->garbage) {
                    garbage.push_back(fake.handleOf(i));
                }
            }
            // The callbacks and switches are copied under the lock, so the events below can be
            // sent without it, and a change the agent makes in the start callback does not affect
            // the finish event of this collection.
            callbacks = fake.m_callbacks;
            startEnabled = fake.m_enabledEvents.count(JVMTI_EVENT_GARBAGE_COLLECTION_START) != 0;
            finishEnabled = fake.m_enabledEvents.count(JVMTI_EVENT_GARBAGE_COLLECTION_FINISH) != 0;
            return JVMTI_ERROR_NONE;
        });
        // A failed call, for instance one with an injected fault, sends no events and frees
        // nothing.
        if (error != JVMTI_ERROR_NONE) {
            return error;
        }
        if (startEnabled && callbacks.GarbageCollectionStart != nullptr) {
            callbacks.GarbageCollectionStart(env);
        }
        if (finishEnabled && callbacks.GarbageCollectionFinish != nullptr) {
            callbacks.GarbageCollectionFinish(env);
        }
        // freeObjects takes the lock for itself and passes over objects that a callback has freed
        // in the meantime.
        FakeJvmti::of(env).freeObjects(garbage);
        return JVMTI_ERROR_NONE;
    }

    // ---- heap walks

    // The object's class tag, tag and size as a heap walk reports them; false when it is gone.
    struct Visit {
        // The tags in here are copies for one environment. A walk hands the agent a pointer to
        // such a copy, and the new value reaches the model through storeTag after the callback.
        jlong classTag = 0;
        jlong tag = 0;
        jlong size = 0;
        jclass klass = nullptr;
        bool isClass = false;
        // Set by the test on an object for which the callbacks get a null tag pointer. The walks
        // then also leave out storeTag, so the object's tag stays as it is.
        bool nullTagPointer = false;
        bool isString = false;
        std::u16string stringValue;
        std::vector<FakeJvmti::PrimitiveField> primitiveFields;
        std::vector<FakeJvmti::Reference> references;
    };

    // contents: also the object's string value, primitive fields and references (a referrer needs none).
    static bool visitOf(FakeJvmti& fake, size_t env, jobject handle, Visit& visit, bool contents = true) {
        // Takes a consistent copy of one object, so that the callbacks can run without the lock on
        // data that no other thread changes. A false result means that the object was freed since
        // its handle was collected, or that the handle is unknown, and the walks pass over it.
        std::lock_guard<std::recursive_mutex> lock(fake.m_mutex);
        Object* object = fake.findObject(handle);
        if (object == nullptr || !object->alive) {
            return false;
        }
        visit.klass = object->klass;
        visit.isClass = object->kind == Kind::kClass;
        // Objects without a class, such as the threads and thread groups the model makes, report
        // class tag 0, like objects whose class is untagged.
        visit.classTag = object->klass != nullptr ? fake.envTag(env, object->klass) : 0;
        visit.tag = fake.envTag(env, handle);
        visit.size = object->size;
        visit.nullTagPointer = object->nullTagPointer;
        // The early return saves copying the string, fields and references for a caller that needs
        // just the tags and size. FollowReferences asks for that each time it reports a reference.
        if (!contents) {
            return true;
        }
        visit.isString = object->isString;
        visit.stringValue = object->stringValue;
        visit.primitiveFields = object->primitiveFields;
        visit.references = object->references;
        return true;
    }

    // Writes back what a callback left in its copy of the tag. An object freed while the callback
    // ran is ignored by setEnvTag.
    static void storeTag(FakeJvmti& fake, size_t env, jobject handle, jlong tag) {
        std::lock_guard<std::recursive_mutex> lock(fake.m_mutex);
        fake.setEnvTag(env, handle, tag);
    }

    // Fixes the set of objects for a heap walk. Objects added by a callback are not visited in the
    // same walk, and those freed by one are dropped later, when visitOf fails for them.
    static std::vector<jobject> liveObjects(FakeJvmti& fake) {
        std::lock_guard<std::recursive_mutex> lock(fake.m_mutex);
        std::vector<jobject> handles;
        for (size_t i = 0; i < fake.objectCount(); ++i) {
            if (fake.findObject(fake.handleOf(i))->alive) {
                handles.push_back(fake.handleOf(i));
            }
        }
        return handles;
    }

    // The heap walk of JVMTI 1.0, one callback per live object in handle order. The lock is held
    // for short steps only: the object is copied, the callback runs unlocked, and the tag is
    // written back. A callback can therefore use other functions of the table.
    static jvmtiError JNICALL IterateOverHeap(jvmtiEnv* env, jvmtiHeapObjectFilter filter,
                                              jvmtiHeapObjectCallback callback, const void* userData) {
        FakeJvmti::Call call(env, "IterateOverHeap");
        if (call.failed()) {
            return call.error();
        }
        if (callback == nullptr) {
            return JVMTI_ERROR_NULL_POINTER;
        }
        if (filter != JVMTI_HEAP_OBJECT_TAGGED && filter != JVMTI_HEAP_OBJECT_UNTAGGED &&
            filter != JVMTI_HEAP_OBJECT_EITHER) {
            return JVMTI_ERROR_ILLEGAL_ARGUMENT;
        }
        FakeJvmti& fake = call.fake();
        for (jobject handle : liveObjects(fake)) {
            Visit visit;
            if (!visitOf(fake, call.envIndex(), handle, visit)) {
                continue;
            }
            // This filter names the objects to keep: JVMTI_HEAP_OBJECT_TAGGED drops those with tag
            // 0. The bit filters that admits tests have the opposite sense and name the objects to
            // leave out.
            if ((filter == JVMTI_HEAP_OBJECT_TAGGED && visit.tag == 0) ||
                (filter == JVMTI_HEAP_OBJECT_UNTAGGED && visit.tag != 0)) {
                continue;
            }
            jlong tag = visit.tag;
            const jvmtiIterationControl control =
                callback(visit.classTag, visit.size, visit.nullTagPointer ? nullptr : &tag,
                         const_cast<void*>(userData));
            // The tag is stored before the abort test, so a tag set by the callback that ends the
            // walk is kept.
            if (!visit.nullTagPointer) {
                storeTag(fake, call.envIndex(), handle, tag);
            }
            if (control == JVMTI_ITERATION_ABORT) {
                break;
            }
        }
        return JVMTI_ERROR_NONE;
    }

    // Each filter bit leaves out a group: with JVMTI_HEAP_FILTER_TAGGED an object with tag 7 is
    // refused and one with tag 0 passes. Bits add up, so TAGGED together with UNTAGGED admits
    // nothing, and filter 0 admits everything.
    static bool admits(jint filter, jlong tag, jlong classTag) {
        return !((filter & JVMTI_HEAP_FILTER_TAGGED) != 0 && tag != 0) &&
               !((filter & JVMTI_HEAP_FILTER_UNTAGGED) != 0 && tag == 0) &&
               !((filter & JVMTI_HEAP_FILTER_CLASS_TAGGED) != 0 && classTag != 0) &&
               !((filter & JVMTI_HEAP_FILTER_CLASS_UNTAGGED) != 0 && classTag == 0);
    }

    // The heap walk of JVMTI 1.1. For an admitted object it calls the heap iteration callback,
    // then the string callback, then one callback per primitive field, and stores the tag once at
    // the end. The callbacks for one object share the same tag copy, so a later one sees what an
    // earlier one wrote.
    static jvmtiError JNICALL IterateThroughHeap(jvmtiEnv* env, jint filter, jclass klass,
                                                 const jvmtiHeapCallbacks* callbacks, const void* userData) {
        FakeJvmti::Call call(env, "IterateThroughHeap", klass);
        if (call.failed()) {
            return call.error();
        }
        if (callbacks == nullptr) {
            return JVMTI_ERROR_NULL_POINTER;
        }
        FakeJvmti& fake = call.fake();
        {
            auto lock = call.lock();
            // The class is checked once before the walk. The block ends the lock there, so that it
            // is not held while callbacks run.
            if (klass != nullptr && fake.findLive(klass, Kind::kClass) == nullptr) {
                return JVMTI_ERROR_INVALID_CLASS;
            }
        }
        void* data = const_cast<void*>(userData);
        for (jobject handle : liveObjects(fake)) {
            {
                std::lock_guard<std::recursive_mutex> lock(fake.m_mutex);
                Object* object = fake.findObject(handle);
                // The comparison is for the exact class; an instance of a subclass is not visited.
                // Asking for a class with no instances ends normally without a callback.
                if (klass != nullptr && (object == nullptr || object->klass != klass)) {
                    continue;
                }
            }
            Visit visit;
            if (!visitOf(fake, call.envIndex(), handle, visit) ||
                !admits(filter, visit.tag, visit.classTag)) {
                continue;
            }
            jlong tag = visit.tag;
            jlong* tagPointer = visit.nullTagPointer ? nullptr : &tag;
            jint flags = 0;
            if (callbacks->heap_iteration_callback != nullptr) {
                // The -1 is the array length, which JVMTI uses for an object that is not an array;
                // the walk reports it for each object it visits.
                flags |= callbacks->heap_iteration_callback(visit.classTag, visit.size, tagPointer, -1, data);
            }
            if ((flags & JVMTI_VISIT_ABORT) == 0 && visit.isString &&
                callbacks->string_primitive_value_callback != nullptr) {
                flags |= callbacks->string_primitive_value_callback(
                    visit.classTag, visit.size, tagPointer,
                    reinterpret_cast<const jchar*>(visit.stringValue.data()),
                    static_cast<jint>(visit.stringValue.size()), data);
            }
            if (callbacks->primitive_field_callback != nullptr) {
                for (const FakeJvmti::PrimitiveField& field : visit.primitiveFields) {
                    // Tested before a field is reported, so an abort asked for by the heap, string
                    // or previous field callback stops the remaining fields.
                    if ((flags & JVMTI_VISIT_ABORT) != 0) {
                        break;
                    }
                    jvmtiHeapReferenceInfo info;
                    std::memset(&info, 0, sizeof info);
                    info.field.index = field.index;
                    flags |=
                        callbacks->primitive_field_callback(JVMTI_HEAP_REFERENCE_FIELD, &info, visit.classTag,
                                                            tagPointer, field.value, field.type, data);
                }
            }
            if (tagPointer != nullptr) {
                // Happens before the abort test below, so that an aborting callback does not lose
                // its tag.
                storeTag(fake, call.envIndex(), handle, tag);
            }
            if ((flags & JVMTI_VISIT_ABORT) != 0) {
                break;
            }
        }
        return JVMTI_ERROR_NONE;
    }

    // The roots and stack references the reference walks start from, as the model has them now.
    static void takeRoots(FakeJvmti::Call& call, std::vector<FakeJvmti::Root>& roots,
                          std::vector<FakeJvmti::StackReference>& stackReferences) {
        // Copies both lists in one locked step, so they fit together, and the walks can go through
        // them while a callback adds roots to the model.
        auto lock = call.lock();
        roots = call.fake().m_roots;
        stackReferences = call.fake().m_stackReferences;
    }

    // The reference walk of JVMTI 1.0, breadth first: roots, then stack references, then the
    // references of the objects reached. A reference is reported even when its target was reached
    // before, but an object is expanded once. With root A, A to B and B to A there are three
    // reports, the root, A to B and B to A, and then the queue is empty. An abort ends the walk
    // with JVMTI_ERROR_NONE.
    static jvmtiError JNICALL IterateOverReachableObjects(jvmtiEnv* env, jvmtiHeapRootCallback rootCallback,
                                                          jvmtiStackReferenceCallback stackCallback,
                                                          jvmtiObjectReferenceCallback objectCallback,
                                                          const void* userData) {
        FakeJvmti::Call call(env, "IterateOverReachableObjects");
        if (call.failed()) {
            return call.error();
        }
        FakeJvmti& fake = call.fake();
        void* data = const_cast<void*>(userData);
        std::vector<FakeJvmti::Root> roots;
        std::vector<FakeJvmti::StackReference> stackReferences;
        takeRoots(call, roots, stackReferences);
        std::deque<jobject> pending;
        std::set<jobject> seen;
        // Queues an object the first time a callback answers JVMTI_ITERATION_CONTINUE for it.
        // JVMTI_ITERATION_IGNORE neither queues it nor marks it as seen, so a later reference to
        // the same object can still open the way through it. The seen set is what ends the walk on
        // cycles.
        auto reach = [&](jobject handle, jvmtiIterationControl control) {
            if (control == JVMTI_ITERATION_CONTINUE && seen.insert(handle).second) {
                pending.push_back(handle);
            }
        };
        for (const FakeJvmti::Root& root : roots) {
            Visit visit;
            if (!visitOf(fake, call.envIndex(), root.object, visit)) {
                continue;
            }
            // Without a callback for this kind of reference the walk goes on as if it had answered
            // continue, so a null root callback does not hide what lies behind the roots.
            jvmtiIterationControl control = JVMTI_ITERATION_CONTINUE;
            if (rootCallback != nullptr) {
                jlong tag = visit.tag;
                control = rootCallback(root.kind, visit.classTag, visit.size,
                                       visit.nullTagPointer ? nullptr : &tag, data);
                // The tag is written back before the next reference is looked at, so an object
                // referred to twice shows its new tag in the second report.
                if (!visit.nullTagPointer) {
                    storeTag(fake, call.envIndex(), root.object, tag);
                }
            }
            if (control == JVMTI_ITERATION_ABORT) {
                return JVMTI_ERROR_NONE;
            }
            reach(root.object, control);
        }
        for (const FakeJvmti::StackReference& reference : stackReferences) {
            Visit visit;
            if (!visitOf(fake, call.envIndex(), reference.object, visit)) {
                continue;
            }
            jvmtiIterationControl control = JVMTI_ITERATION_CONTINUE;
            if (stackCallback != nullptr) {
                jlong tag = visit.tag;
                control = stackCallback(reference.kind, visit.classTag, visit.size,
                                        visit.nullTagPointer ? nullptr : &tag,
                                        fake.envTag(call.envIndex(), reference.thread), reference.depth,
                                        reference.method, reference.slot, data);
                if (!visit.nullTagPointer) {
                    storeTag(fake, call.envIndex(), reference.object, tag);
                }
            }
            if (control == JVMTI_ITERATION_ABORT) {
                return JVMTI_ERROR_NONE;
            }
            reach(reference.object, control);
        }
        while (!pending.empty()) {
            const jobject referrer = pending.front();
            pending.pop_front();
            // The object may have been freed by a callback after it was queued; its references are
            // then not followed.
            Visit from;
            if (!visitOf(fake, call.envIndex(), referrer, from)) {
                continue;
            }
            // Goes through the copy in from, so references that a callback adds to this object are
            // not part of this visit.
            for (const FakeJvmti::Reference& reference : from.references) {
                Visit to;
                if (!visitOf(fake, call.envIndex(), reference.target, to)) {
                    continue;
                }
                jvmtiIterationControl control = JVMTI_ITERATION_CONTINUE;
                if (objectCallback != nullptr) {
                    jlong tag = to.tag;
                    control = objectCallback(reference.kind, to.classTag, to.size,
                                             to.nullTagPointer ? nullptr : &tag,
                                             fake.envTag(call.envIndex(), referrer), reference.index, data);
                    if (!to.nullTagPointer) {
                        storeTag(fake, call.envIndex(), reference.target, tag);
                    }
                }
                if (control == JVMTI_ITERATION_ABORT) {
                    return JVMTI_ERROR_NONE;
                }
                reach(reference.target, control);
            }
        }
        return JVMTI_ERROR_NONE;
    }

    // The reference info of a 1.0 reference as FollowReferences reports it.
    static jvmtiHeapReferenceInfo referenceInfo(const FakeJvmti::Reference& reference) {
        // Clears the whole union first, so the kinds that carry no index, such as a class loader
        // reference, are reported with zeros and not with leftover bytes. Field, array and
        // constant pool references each store the index in their own member.
        jvmtiHeapReferenceInfo info;
        std::memset(&info, 0, sizeof info);
        switch (reference.kind) {
            case JVMTI_REFERENCE_FIELD:
            case JVMTI_REFERENCE_STATIC_FIELD:
                info.field.index = reference.index;
                break;
            case JVMTI_REFERENCE_ARRAY_ELEMENT:
                info.array.index = reference.index;
                break;
            case JVMTI_REFERENCE_CONSTANT_POOL:
                info.constant_pool.index = reference.index;
                break;
            default:
                break;
        }
        return info;
    }

    // The reference walk of JVMTI 1.1, from the roots alone. It reports roots and stack references
    // first, then takes objects from a queue; for each it reports the class, the other references
    // and after those the object's primitive fields and string value. As in
    // IterateOverReachableObjects, an object is expanded once, while repeated references to it are
    // still reported.
    static jvmtiError JNICALL FollowReferences(jvmtiEnv* env, jint filter, jclass klass,
                                               jobject initialObject, const jvmtiHeapCallbacks* callbacks,
                                               const void* userData) {
        FakeJvmti::Call call(env, "FollowReferences", klass);
        if (call.failed()) {
            return call.error();
        }
        if (callbacks == nullptr) {
            return JVMTI_ERROR_NULL_POINTER;
        }
        if (klass != nullptr || initialObject != nullptr) {
            // Walks from an object or over one class are not modelled.
            return JVMTI_ERROR_ILLEGAL_ARGUMENT;
        }
        FakeJvmti& fake = call.fake();
        const size_t e = call.envIndex();
        void* data = const_cast<void*>(userData);
        std::vector<FakeJvmti::Root> roots;
        std::vector<FakeJvmti::StackReference> stackReferences;
        takeRoots(call, roots, stackReferences);
        std::deque<jobject> pending;
        std::set<jobject> seen;
        // Reports one reference (a root when referrer is null); false when the callback asked to abort.
        auto report = [&](jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info, jobject referee,
                          jobject referrer) {
            Visit to;
            // True means go on: a referee that is gone is passed over and does not count as an
            // abort. The last argument leaves out the contents, which a report does not need.
            if (!visitOf(fake, e, referee, to, false)) {
                return true;
            }
            // This default holds when the referee is filtered out or no callback is set. The
            // filter therefore silences the report but not the path: objects behind a filtered one
            // are still reached. When the callback does run, its answer replaces the default, and
            // without JVMTI_VISIT_OBJECTS the referee is not expanded from here.
            jint flags = JVMTI_VISIT_OBJECTS;
            if (callbacks->heap_reference_callback != nullptr && admits(filter, to.tag, to.classTag)) {
                jlong tag = to.tag;
                jlong* tagPointer = to.nullTagPointer ? nullptr : &tag;
                Visit from;
                jlong referrerTag = 0;
                jlong* referrerPointer = nullptr;
                if (referrer != nullptr && visitOf(fake, e, referrer, from, false)) {
                    referrerTag = from.tag;
                    // For an object that refers to itself both pointers lead to the same copy, so
                    // a tag written through one is seen through the other. For a root,
                    // referrerPointer stays null and the referrer's class tag is 0.
                    referrerPointer =
                        referrer == referee ? tagPointer : (from.nullTagPointer ? nullptr : &referrerTag);
                }
                flags = callbacks->heap_reference_callback(kind, info, to.classTag, from.classTag, to.size,
                                                           tagPointer, referrerPointer, -1, data);
                if (tagPointer != nullptr) {
                    storeTag(fake, e, referee, tag);
                }
                // The referrer is stored apart only when it has a copy of its own. For a
                // self-reference the store for the referee has already written the shared value.
                if (referrerPointer != nullptr && referrer != referee) {
                    storeTag(fake, e, referrer, referrerTag);
                }
            }
            if ((flags & JVMTI_VISIT_ABORT) != 0) {
                return false;
            }
            // The seen set is touched only when the callback asks to visit the object, so an
            // object passed over at one reference can still be queued at a later one.
            if ((flags & JVMTI_VISIT_OBJECTS) != 0 && seen.insert(referee).second) {
                pending.push_back(referee);
            }
            return true;
        };
        for (const FakeJvmti::Root& root : roots) {
            jvmtiHeapReferenceInfo info;
            std::memset(&info, 0, sizeof info);
            // The heap root kinds of JVMTI 1.0 and the reference kinds of 1.1 number the roots in
            // the same order, 20 apart: JVMTI_HEAP_ROOT_JNI_GLOBAL is 1 and
            // JVMTI_HEAP_REFERENCE_JNI_GLOBAL is 21.
            if (!report(static_cast<jvmtiHeapReferenceKind>(root.kind + 20), &info, root.object, nullptr)) {
                return JVMTI_ERROR_NONE;
            }
        }
        for (const FakeJvmti::StackReference& reference : stackReferences) {
            jvmtiHeapReferenceInfo info;
            std::memset(&info, 0, sizeof info);
            // The lambda limits the lock to the one lookup, so it is released before report runs
            // the callback. A thread that is gone or untagged gives 0.
            const jlong threadTag = [&] {
                std::lock_guard<std::recursive_mutex> lock(fake.m_mutex);
                return fake.envTag(e, reference.thread);
            }();
            // The kind decides which member of the union the agent will read. A JNI local has no
            // slot, so the slot of the model's reference is passed on only for a stack local.
            if (reference.kind == JVMTI_HEAP_ROOT_JNI_LOCAL) {
                info.jni_local.thread_tag = threadTag;
                info.jni_local.depth = reference.depth;
                info.jni_local.method = reference.method;
            } else {
                info.stack_local.thread_tag = threadTag;
                info.stack_local.depth = reference.depth;
                info.stack_local.method = reference.method;
                info.stack_local.slot = reference.slot;
            }
            if (!report(static_cast<jvmtiHeapReferenceKind>(reference.kind + 20), &info, reference.object,
                        nullptr)) {
                return JVMTI_ERROR_NONE;
            }
        }
        while (!pending.empty()) {
            const jobject object = pending.front();
            pending.pop_front();
            Visit visit;
            if (!visitOf(fake, e, object, visit)) {
                continue;
            }
            jvmtiHeapReferenceInfo none;
            std::memset(&none, 0, sizeof none);
            // An object's class is reached through a reference of its own, reported ahead of the
            // model's references. Classes are left out here, so a class object's own class is not
            // reported, and neither is a class missing from the model.
            if (!visit.isClass && visit.klass != nullptr &&
                !report(JVMTI_HEAP_REFERENCE_CLASS, &none, visit.klass, object)) {
                return JVMTI_ERROR_NONE;
            }
            for (const FakeJvmti::Reference& reference : visit.references) {
                const jvmtiHeapReferenceInfo info = referenceInfo(reference);
                // The kinds for references between objects have the same numbers in both versions,
                // for example 2 for a field and 3 for an array element, so they are cast without
                // the 20 that roots need.
                if (!report(static_cast<jvmtiHeapReferenceKind>(reference.kind), &info, reference.target,
                            object)) {
                    return JVMTI_ERROR_NONE;
                }
            }
            // The object's own values, on its tag as the reference callbacks left it.
            if (!visitOf(fake, e, object, visit) || !admits(filter, visit.tag, visit.classTag)) {
                continue;
            }
            jlong tag = visit.tag;
            jlong* tagPointer = visit.nullTagPointer ? nullptr : &tag;
            jint flags = 0;
            // Here the fields come before the string value, the other way round than in
            // IterateThroughHeap. A callback that depends on the order has to work with both.
            if (callbacks->primitive_field_callback != nullptr) {
                for (const FakeJvmti::PrimitiveField& field : visit.primitiveFields) {
                    jvmtiHeapReferenceInfo info;
                    std::memset(&info, 0, sizeof info);
                    info.field.index = field.index;
                    flags |=
                        callbacks->primitive_field_callback(JVMTI_HEAP_REFERENCE_FIELD, &info, visit.classTag,
                                                            tagPointer, field.value, field.type, data);
                    if ((flags & JVMTI_VISIT_ABORT) != 0) {
                        break;
                    }
                }
            }
            if ((flags & JVMTI_VISIT_ABORT) == 0 && visit.isString &&
                callbacks->string_primitive_value_callback != nullptr) {
                flags |= callbacks->string_primitive_value_callback(
                    visit.classTag, visit.size, tagPointer,
                    reinterpret_cast<const jchar*>(visit.stringValue.data()),
                    static_cast<jint>(visit.stringValue.size()), data);
            }
            // Stored before the abort is honoured, as in the other walks.
            if (tagPointer != nullptr) {
                storeTag(fake, e, object, tag);
            }
            if ((flags & JVMTI_VISIT_ABORT) != 0) {
                return JVMTI_ERROR_NONE;
            }
        }
        return JVMTI_ERROR_NONE;
    }

    // ---- classes

    static jvmtiError JNICALL GetLoadedClasses(jvmtiEnv* env, jint* count, jclass** classes) {
        return run(env, "GetLoadedClasses", nullptr, count != nullptr && classes != nullptr,
                   [&](FakeJvmti& fake) {
                       const std::vector<jobject> found = liveOfKind(fake, Kind::kClass);
                       *count = static_cast<jint>(found.size());
                       *classes = reinterpret_cast<jclass*>(copyArray(fake, found));
                       return JVMTI_ERROR_NONE;
                   });
    }

    static jvmtiError JNICALL GetClassSignature(jvmtiEnv* env, jclass klass, char** signature,
                                                char** generic) {
        // Both texts are optional, so no out pointer is required here. The class signature is
        // copied as the test gave it, in the form Ljava/lang/String;.
        return onClass(env, "GetClassSignature", klass, true, [&](FakeJvmti& fake, Object& found) {
            setText(fake, signature, found.signature);
            if (generic != nullptr) {
                *generic = optionalText(fake, found.genericSignature);
            }
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL GetClassStatus(jvmtiEnv* env, jclass klass, jint* status) {
        return onClass(env, "GetClassStatus", klass, status != nullptr, [&](FakeJvmti&, Object& found) {
            *status = found.status;
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL GetSourceFileName(jvmtiEnv* env, jclass klass, char** name) {
        return onClass(env, "GetSourceFileName", klass, name != nullptr, [&](FakeJvmti& fake, Object& found) {
            // An empty name in the model stands for a class without the information. The out
            // pointer is then left as it was.
            if (found.sourceFile.empty()) {
                return JVMTI_ERROR_ABSENT_INFORMATION;
            }
            *name = fake.copyText(found.sourceFile);
            return JVMTI_ERROR_NONE;
        });
    }

    // The members (methods or fields) of a prepared class.
    template <typename Member>
    static jvmtiError members(jvmtiEnv* env, const char* function, jclass klass, jint* count, Member** out,
                              std::vector<Member> Object::*list) {
        // One body serves methods, fields and interfaces: the pointer to member picks the list of
        // the class object, and the element type follows from it. A class whose prepared bit is
        // clear is refused before count or array is written; an empty list gives count 0 and null.
        return onClass(env, function, klass, count != nullptr && out != nullptr,
                       [&](FakeJvmti& fake, Object& found) {
                           if ((found.status & JVMTI_CLASS_STATUS_PREPARED) == 0) {
                               return JVMTI_ERROR_CLASS_NOT_PREPARED;
                           }
                           *count = static_cast<jint>((found.*list).size());
                           *out = copyArray(fake, found.*list);
                           return JVMTI_ERROR_NONE;
                       });
    }

    static jvmtiError JNICALL GetClassMethods(jvmtiEnv* env, jclass klass, jint* count, jmethodID** methods) {
        return members(env, "GetClassMethods", klass, count, methods, &Object::methods);
    }

    static jvmtiError JNICALL GetClassFields(jvmtiEnv* env, jclass klass, jint* count, jfieldID** fields) {
        return members(env, "GetClassFields", klass, count, fields, &Object::fields);
    }

    static jvmtiError JNICALL GetImplementedInterfaces(jvmtiEnv* env, jclass klass, jint* count,
                                                       jclass** interfaces) {
        return members(env, "GetImplementedInterfaces", klass, count, interfaces, &Object::interfaces);
    }

    static jvmtiError JNICALL IsInterface(jvmtiEnv* env, jclass klass, jboolean* result) {
        return onClass(env, "IsInterface", klass, result != nullptr, [&](FakeJvmti&, Object& found) {
            *result = found.isInterface ? JNI_TRUE : JNI_FALSE;
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL IsModifiableClass(jvmtiEnv* env, jclass klass, jboolean* result) {
        return onClass(env, "IsModifiableClass", klass, result != nullptr, [&](FakeJvmti&, Object& found) {
            *result = found.modifiable ? JNI_TRUE : JNI_FALSE;
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL GetClassLoader(jvmtiEnv* env, jclass klass, jobject* loader) {
        return onClass(env, "GetClassLoader", klass, loader != nullptr, [&](FakeJvmti&, Object& found) {
            *loader = found.loader;
            return JVMTI_ERROR_NONE;
        });
    }

    // Runs the class-file load hook over one class (when enabled) and keeps the bytes it ends with.
    static void transform(FakeJvmti& fake, jvmtiEnv* env, jclass klass, std::vector<unsigned char> bytes,
                          bool retransform) {
        jvmtiEventCallbacks callbacks;
        bool enabled = false;
        jobject loader = nullptr;
        std::string name;
        JNIEnv* jni = nullptr;
        {
            // Takes the callbacks, the switch and the class details in one locked step, since the
            // hook has to run without the lock. The class object can be used without a null test
            // because redefine has checked the handle and freed objects keep their place.
            std::lock_guard<std::recursive_mutex> lock(fake.m_mutex);
            callbacks = fake.m_callbacks;
            enabled = fake.m_enabledEvents.count(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK) != 0;
            Object* object = fake.findObject(klass);
            loader = object->loader;
            name = object->signature;
            jni = fake.m_jni;
        }
        // The hook gets the name without the wrapping of a signature: Ljava/lang/String; becomes
        // java/lang/String. A signature of another shape, such as [I, is passed unchanged.
        if (name.size() >= 2 && name.front() == 'L' && name.back() == ';') {
            name = name.substr(1, name.size() - 2);
        }
        if (enabled && callbacks.ClassFileLoadHook != nullptr) {
            jint newLength = 0;
            unsigned char* newData = nullptr;
            // The protection domain is null, and the JNI environment is the one the test gave with
            // setJniEnv. The agent leaves newData null to keep the class as it is.
            callbacks.ClassFileLoadHook(env, jni, klass, loader, name.c_str(), nullptr,
                                        static_cast<jint>(bytes.size()), bytes.data(), &newLength, &newData);
            if (newData != nullptr) {
                // The new bytes are copied out before the agent's block is released. A negative
                // length counts as 0, so the range given to assign is never reversed.
                bytes.assign(newData, newData + std::max<jint>(newLength, 0));
                std::lock_guard<std::recursive_mutex> lock(fake.m_mutex);
                // The block must come from this fake's Allocate. One from elsewhere is not freed,
                // and badDeallocations goes up. deallocate does no locking itself, hence the lock
                // taken just above.
                fake.deallocate(newData);
            }
        }
        std::lock_guard<std::recursive_mutex> lock(fake.m_mutex);
        // The result is kept and recorded whether or not a hook ran, so redefinitions lists each
        // transformed class with its final bytes. The kept bytes are also what the next
        // RetransformClasses starts from.
        fake.findObject(klass)->classBytes = bytes;
        fake.m_redefinitions.push_back(FakeJvmti::Redefinition{klass, bytes, retransform});
    }

    // Checks every class of a redefinition or retransformation first (nothing changes when one is refused),
    // then runs the hook over each with the bytes bytesOf gives.
    template <typename BytesOf>
    static jvmtiError redefine(jvmtiEnv* env, const char* function, jint count, const jclass* classes,
                               BytesOf&& bytesOf, bool retransform) {
        std::vector<std::vector<unsigned char>> bytes;
        // The first class stands as the handle for hooks and fault rules, so failFor can refuse a
        // whole request by its first class. The checks and the copying of the bytes happen in one
        // locked body; an error at the third class returns before the first is transformed.
        const jvmtiError error =
            run(env, function, count > 0 ? classes[0] : nullptr, true, [&](FakeJvmti& fake) {
                if (count < 0) {
                    return JVMTI_ERROR_ILLEGAL_ARGUMENT;
                }
                for (jint i = 0; i < count; ++i) {
                    Object* found = fake.findLive(classes[i], Kind::kClass);
                    if (found == nullptr) {
                        return JVMTI_ERROR_INVALID_CLASS;
                    }
                    if (!found->modifiable) {
                        return JVMTI_ERROR_UNMODIFIABLE_CLASS;
                    }
                    // The starting bytes are taken for the whole list now. With a class listed
                    // twice, both passes begin from the same bytes, whatever the hook makes of the
                    // first.
                    bytes.push_back(bytesOf(i, *found));
                }
                return JVMTI_ERROR_NONE;
            });
        if (error != JVMTI_ERROR_NONE) {
            return error;
        }
        // The classes are transformed one by one in list order, without the lock between them, so
        // a hook can use the table and already sees the earlier classes changed.
        for (jint i = 0; i < count; ++i) {
            transform(FakeJvmti::of(env), env, classes[i], bytes[static_cast<size_t>(i)], retransform);
        }
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL RedefineClasses(jvmtiEnv* env, jint count,
                                              const jvmtiClassDefinition* definitions) {
        // This check and the one for class_bytes come before the Call, because the list has to be
        // read to build the vector. A call refused here is neither counted nor logged, and no hook
        // runs for it. A negative count passes both and is refused inside redefine.
        if (count > 0 && definitions == nullptr) {
            return JVMTI_ERROR_NULL_POINTER;
        }
        std::vector<jclass> classes;
        for (jint i = 0; i < count; ++i) {
            if (definitions[i].class_bytes == nullptr) {
                return JVMTI_ERROR_NULL_POINTER;
            }
            classes.push_back(definitions[i].klass);
        }
        return redefine(
            env, "RedefineClasses", count, classes.data(),
            [&](jint i, Object&) {
                const unsigned char* start = definitions[i].class_bytes;
                // A negative byte count gives an empty vector and not a reversed range.
                return std::vector<unsigned char>(start,
                                                  start + std::max<jint>(definitions[i].class_byte_count, 0));
            },
            false);
    }

    static jvmtiError JNICALL RetransformClasses(jvmtiEnv* env, jint count, const jclass* classes) {
        if (count > 0 && classes == nullptr) {
            return JVMTI_ERROR_NULL_POINTER;
        }
        // Starts from the bytes the model holds for the class: those the test set or the result of
        // the last transformation. No buffer comes from the caller, unlike RedefineClasses.
        return redefine(
            env, "RetransformClasses", count, classes, [](jint, Object& found) { return found.classBytes; },
            true);
    }

    // ---- methods and fields

    static jvmtiError JNICALL GetMethodName(jvmtiEnv* env, jmethodID method, char** name, char** signature,
                                            char** generic) {
        return onMethod(env, "GetMethodName", method, true, [&](FakeJvmti& fake, FakeJvmti::Method& found) {
            // The three out pointers are optional and filled independently, so the agent can ask
            // for the name alone. Each text is a block of its own that must be released.
            setText(fake, name, found.name);
            setText(fake, signature, found.signature);
            if (generic != nullptr) {
                *generic = optionalText(fake, found.genericSignature);
            }
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL IsMethodNative(jvmtiEnv* env, jmethodID method, jboolean* isNative) {
        return onMethod(env, "IsMethodNative", method, isNative != nullptr,
                        [&](FakeJvmti&, FakeJvmti::Method& found) {
                            *isNative = found.native ? JNI_TRUE : JNI_FALSE;
                            return JVMTI_ERROR_NONE;
                        });
    }

    static jvmtiError JNICALL GetMethodDeclaringClass(jvmtiEnv* env, jmethodID method, jclass* klass) {
        return onMethod(env, "GetMethodDeclaringClass", method, klass != nullptr,
                        [&](FakeJvmti&, FakeJvmti::Method& found) {
                            *klass = found.declaringClass;
                            return JVMTI_ERROR_NONE;
                        });
    }

    static jvmtiError JNICALL GetMethodModifiers(jvmtiEnv* env, jmethodID method, jint* modifiers) {
        return onMethod(env, "GetMethodModifiers", method, modifiers != nullptr,
                        [&](FakeJvmti&, FakeJvmti::Method& found) {
                            *modifiers = found.modifiers;
                            return JVMTI_ERROR_NONE;
                        });
    }

    static jvmtiError JNICALL GetLineNumberTable(jvmtiEnv* env, jmethodID method, jint* count,
                                                 jvmtiLineNumberEntry** table) {
        return onMethod(env, "GetLineNumberTable", method, count != nullptr && table != nullptr,
                        [&](FakeJvmti& fake, FakeJvmti::Method& found) {
                            // A native method is answered first, so it gives
                            // JVMTI_ERROR_NATIVE_METHOD even when the model also holds lines for
                            // it. A method flagged as having a table but with no entries succeeds
                            // with count 0 and null.
                            if (found.native) {
                                return JVMTI_ERROR_NATIVE_METHOD;
                            }
                            if (!found.hasLineNumbers) {
                                return JVMTI_ERROR_ABSENT_INFORMATION;
                            }
                            *count = static_cast<jint>(found.lineNumbers.size());
                            *table = copyArray(fake, found.lineNumbers);
                            return JVMTI_ERROR_NONE;
                        });
    }

    static jvmtiError JNICALL GetFieldName(jvmtiEnv* env, jclass klass, jfieldID field, char** name,
                                           char** signature, char** generic) {
        return onField(env, "GetFieldName", klass, field, true,
                       [&](FakeJvmti& fake, FakeJvmti::Field& found) {
                           setText(fake, name, found.name);
                           setText(fake, signature, found.signature);
                           if (generic != nullptr) {
                               *generic = optionalText(fake, found.genericSignature);
                           }
                           return JVMTI_ERROR_NONE;
                       });
    }

    static jvmtiError JNICALL GetFieldModifiers(jvmtiEnv* env, jclass klass, jfieldID field,
                                                jint* modifiers) {
        return onField(env, "GetFieldModifiers", klass, field, modifiers != nullptr,
                       [&](FakeJvmti&, FakeJvmti::Field& found) {
                           *modifiers = found.modifiers;
                           return JVMTI_ERROR_NONE;
                       });
    }

    // ---- threads

    static jvmtiError JNICALL GetAllThreads(jvmtiEnv* env, jint* count, jthread** threads) {
        return run(env, "GetAllThreads", nullptr, count != nullptr && threads != nullptr,
                   [&](FakeJvmti& fake) {
                       // The list contains threads in state 0 as well, which have no frames yet,
                       // but not those ended by endThread. Objects the test has freed are left out
                       // whatever their state.
                       const std::vector<jobject> found = liveOfKind(fake, Kind::kThread);
                       *count = static_cast<jint>(found.size());
                       *threads = copyArray(fake, found);
                       return JVMTI_ERROR_NONE;
                   });
    }

    static jvmtiError JNICALL GetCurrentThread(jvmtiEnv* env, jthread* thread) {
        return run(env, "GetCurrentThread", nullptr, thread != nullptr, [&](FakeJvmti& fake) {
            *thread = fake.currentThread();
            // The out pointer is written even when the call fails, and then holds null. This
            // differs from the functions built on onThread, which leave theirs alone when no
            // thread is bound.
            return *thread != nullptr ? JVMTI_ERROR_NONE : JVMTI_ERROR_UNATTACHED_THREAD;
        });
    }

    static jvmtiError JNICALL GetThreadInfo(jvmtiEnv* env, jthread thread, jvmtiThreadInfo* info) {
        // An ended thread still answers, since mustLive is false. The name is a copy to be
        // released; group and class loader are handles of the model, so there is nothing to free
        // for them.
        return onThread(env, "GetThreadInfo", thread, info != nullptr, false,
                        [&](FakeJvmti& fake, Object& found) {
                            info->name = fake.copyText(found.name);
                            info->priority = found.priority;
                            info->is_daemon = found.daemon ? JNI_TRUE : JNI_FALSE;
                            info->thread_group = found.group;
                            info->context_class_loader = found.contextClassLoader;
                            return JVMTI_ERROR_NONE;
                        });
    }

    static jvmtiError JNICALL GetThreadState(jvmtiEnv* env, jthread thread, jint* state) {
        return onThread(env, "GetThreadState", thread, state != nullptr, false,
                        [&](FakeJvmti&, Object& found) {
                            *state = threadState(found);
                            return JVMTI_ERROR_NONE;
                        });
    }

    static jvmtiError JNICALL GetThreadGroupInfo(jvmtiEnv* env, jthreadGroup group,
                                                 jvmtiThreadGroupInfo* info) {
        return run(env, "GetThreadGroupInfo", group, info != nullptr, [&](FakeJvmti& fake) {
            Object* found = fake.findLive(group, Kind::kThreadGroup);
            if (found == nullptr) {
                return JVMTI_ERROR_INVALID_THREAD_GROUP;
            }
            info->parent = found->parent;
            info->name = fake.copyText(found->name);
            info->max_priority = found->maxPriority;
            info->is_daemon = found->daemon ? JNI_TRUE : JNI_FALSE;
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL GetThreadLocalStorage(jvmtiEnv* env, jthread thread, void** data) {
        // One slot per thread serves all environments of the fake, so a value stored through one
        // is read through another. A thread without a stored value gives whatever the model's
        // field holds.
        return onThread(env, "GetThreadLocalStorage", thread, data != nullptr, true,
                        [&](FakeJvmti&, Object& found) {
                            *data = found.localStorage;
                            return JVMTI_ERROR_NONE;
                        });
    }

    static jvmtiError JNICALL SetThreadLocalStorage(jvmtiEnv* env, jthread thread, const void* data) {
        return onThread(env, "SetThreadLocalStorage", thread, true, true, [&](FakeJvmti&, Object& found) {
            found.localStorage = const_cast<void*>(data);
            return JVMTI_ERROR_NONE;
        });
    }

    // Suspends (suspend true) or resumes one thread.
    static jvmtiError setSuspended(FakeJvmti& fake, jthread thread, bool suspend) {
        // Checks in the order unknown, ended, already in the wanted state, and changes the thread
        // only after that. Suspending twice gives JVMTI_ERROR_THREAD_SUSPENDED and does not nest,
        // so a single resume sets the thread running again. The test's real threads are not
        // stopped; only the flag changes.
        Object* found = nullptr;
        const jvmtiError error = threadOf(fake, thread, found);
        if (error != JVMTI_ERROR_NONE) {
            return error;
        }
        if (!isInVm(*found)) {
            return JVMTI_ERROR_THREAD_NOT_ALIVE;
        }
        if (found->suspended == suspend) {
            return suspend ? JVMTI_ERROR_THREAD_SUSPENDED : JVMTI_ERROR_THREAD_NOT_SUSPENDED;
        }
        found->suspended = suspend;
        // Logs successful suspensions in order for the test; a refused one and a resume leave no
        // entry. The log keeps the handle as the caller passed it.
        if (suspend) {
            fake.m_suspensions.push_back(thread);
        }
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL SuspendThread(jvmtiEnv* env, jthread thread) {
        return run(env, "SuspendThread", thread, true,
                   [&](FakeJvmti& fake) { return setSuspended(fake, thread, true); });
    }

    static jvmtiError JNICALL ResumeThread(jvmtiEnv* env, jthread thread) {
        return run(env, "ResumeThread", thread, true,
                   [&](FakeJvmti& fake) { return setSuspended(fake, thread, false); });
    }

    // A list call: one result per thread, where a fault rule for the thread puts its error.
    static jvmtiError onList(jvmtiEnv* env, const char* function, jint count, const jthread* threads,
                             jvmtiError* results, bool suspend) {
        // The arrays may be null when there is nothing to read. A negative count also passes this
        // test so that the body can answer it with JVMTI_ERROR_ILLEGAL_ARGUMENT.
        const bool given = count <= 0 || (threads != nullptr && results != nullptr);
        return run(env, function, nullptr, given, [&](FakeJvmti& fake) {
            if (count < 0) {
                return JVMTI_ERROR_ILLEGAL_ARGUMENT;
            }
            for (jint i = 0; i < count; ++i) {
                // Asks for rules aimed at this thread and nothing else. A rule without a handle
                // was already consulted by the Call and fails the list as a whole, while a rule
                // from failFor cannot match there, since the Call has a null handle, and shows up
                // in this thread's result.
                const jvmtiError injected = fake.takeFault(function, threads[i], true);
                // An injected error leaves the thread's suspension untouched. The loop goes on in
                // either case, so the threads after a failing one are still handled and the call
                // itself succeeds.
                results[i] =
                    injected != JVMTI_ERROR_NONE ? injected : setSuspended(fake, threads[i], suspend);
            }
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL SuspendThreadList(jvmtiEnv* env, jint count, const jthread* threads,
                                                jvmtiError* results) {
        return onList(env, "SuspendThreadList", count, threads, results, true);
    }

    static jvmtiError JNICALL ResumeThreadList(jvmtiEnv* env, jint count, const jthread* threads,
                                               jvmtiError* results) {
        return onList(env, "ResumeThreadList", count, threads, results, false);
    }

    static jvmtiError JNICALL GetOwnedMonitorInfo(jvmtiEnv* env, jthread thread, jint* count,
                                                  jobject** monitors) {
        return onThread(env, "GetOwnedMonitorInfo", thread, count != nullptr && monitors != nullptr, true,
                        [&](FakeJvmti& fake, Object& found) {
                            *count = static_cast<jint>(found.ownedMonitors.size());
                            *monitors = copyArray(fake, found.ownedMonitors);
                            return JVMTI_ERROR_NONE;
                        });
    }

    static jvmtiError JNICALL GetCurrentContendedMonitor(jvmtiEnv* env, jthread thread, jobject* monitor) {
        return onThread(env, "GetCurrentContendedMonitor", thread, monitor != nullptr, true,
                        [&](FakeJvmti&, Object& found) {
                            *monitor = found.contendedMonitor;
                            return JVMTI_ERROR_NONE;
                        });
    }

    // The frames of a thread from startDepth on (negative: counted from the outermost frame), at most max.
    static std::vector<FakeJvmti::Frame> framesOf(const Object& thread, jint startDepth, jint max) {
        if (!isAlive(thread)) {
            return {};
        }
        const jint total = static_cast<jint>(thread.frames.size());
        // With 5 frames, a start of -2 becomes 3 and gives frames 3 and 4, the two outermost. A
        // start of -9 becomes -4 and is raised to 0. A start at or past the end gives an empty
        // list, because the loop does not begin.
        const jint start = std::max<jint>(startDepth >= 0 ? startDepth : total + startDepth, 0);
        std::vector<FakeJvmti::Frame> frames;
        for (jint i = start; i < total && static_cast<jint>(frames.size()) < max; ++i) {
            frames.push_back(thread.frames[static_cast<size_t>(i)]);
        }
        return frames;
    }

    static jvmtiError JNICALL GetStackTrace(jvmtiEnv* env, jthread thread, jint startDepth,
                                            jint maxFrameCount, jvmtiFrameInfo* frameBuffer, jint* count) {
        return onThread(
            env, "GetStackTrace", thread, frameBuffer != nullptr && count != nullptr, false,
            [&](FakeJvmti&, Object& found) {
                const jint total = static_cast<jint>(found.frames.size());
                // With 5 frames the accepted starts run from -5 to 4; 5 and -6 are refused. Start
                // 0 is accepted for an empty stack too and gives count 0. For a thread that is not
                // alive the range is not tested, since framesOf answers no frames for it.
                if (maxFrameCount < 0 || (isAlive(found) && ((startDepth > 0 && startDepth >= total) ||
                                                             (startDepth < 0 && -startDepth > total)))) {
                    return JVMTI_ERROR_ILLEGAL_ARGUMENT;
                }
                const std::vector<FakeJvmti::Frame> frames = framesOf(found, startDepth, maxFrameCount);
                for (size_t i = 0; i < frames.size(); ++i) {
                    frameBuffer[i].method = frames[i].method;
                    frameBuffer[i].location = frames[i].location;
                }
                *count = static_cast<jint>(frames.size());
                return JVMTI_ERROR_NONE;
            });
    }

    static jvmtiError JNICALL GetFrameLocation(jvmtiEnv* env, jthread thread, jint depth, jmethodID* method,
                                               jlocation* location) {
        return onThread(env, "GetFrameLocation", thread, method != nullptr && location != nullptr, true,
                        [&](FakeJvmti&, Object& found) {
                            if (depth < 0) {
                                return JVMTI_ERROR_ILLEGAL_ARGUMENT;
                            }
                            // Depth 0 is the most recent frame. Past the last frame the answer is
                            // JVMTI_ERROR_NO_MORE_FRAMES, so an agent can walk up the stack until
                            // it sees that code.
                            if (static_cast<size_t>(depth) >= found.frames.size()) {
                                return JVMTI_ERROR_NO_MORE_FRAMES;
                            }
                            *method = found.frames[static_cast<size_t>(depth)].method;
                            *location = found.frames[static_cast<size_t>(depth)].location;
                            return JVMTI_ERROR_NONE;
                        });
    }

    // The receiver of a frame; a frame without one (a static method) has no slot 0 of an object.
    static jvmtiError JNICALL GetLocalInstance(jvmtiEnv* env, jthread thread, jint depth, jobject* value) {
        return onThread(env, "GetLocalInstance", thread, value != nullptr, true,
                        [&](FakeJvmti& fake, Object& found) {
                            if (depth < 0) {
                                return JVMTI_ERROR_ILLEGAL_ARGUMENT;
                            }
                            // When the test asks for it through setLocalsOfSuspendedThreadsOnly, a
                            // thread that is not suspended is refused before its frames are looked
                            // at, so even a depth that is too large gives the suspension error.
                            if (fake.m_localsOfSuspendedOnly && !found.suspended) {
                                return JVMTI_ERROR_THREAD_NOT_SUSPENDED;
                            }
                            if (static_cast<size_t>(depth) >= found.frames.size()) {
                                return JVMTI_ERROR_NO_MORE_FRAMES;
                            }
                            *value = found.frames[static_cast<size_t>(depth)].receiver;
                            // A null receiver is written out and answered with
                            // JVMTI_ERROR_INVALID_SLOT, so the out pointer does not keep an old
                            // value.
                            return *value != nullptr ? JVMTI_ERROR_NONE : JVMTI_ERROR_INVALID_SLOT;
                        });
    }

    // One block holding the stack infos of the threads and, after them, their frames.
    static jvmtiStackInfo* stackInfos(FakeJvmti& fake, const std::vector<jthread>& threads,
                                      jint maxFrameCount) {
        // The first pass collects and counts the frames, because the size of the block must be
        // known before a pointer into it can be formed. The caller holds the lock throughout, so
        // counts and frames fit together, and each handle must already be known to exist.
        std::vector<std::vector<FakeJvmti::Frame>> frames;
        size_t frameCount = 0;
        for (jthread thread : threads) {
            frames.push_back(framesOf(*fake.findObject(thread), 0, maxFrameCount));
            frameCount += frames.back().size();
        }
        const size_t infoBytes = threads.size() * sizeof(jvmtiStackInfo);
        // Two threads with 3 and 2 frames need 2 infos and 5 frames in one block, which the agent
        // frees with a single Deallocate. With no threads the size would be 0 and allocate would
        // give null, so one byte is added to have a block to return.
        auto* block = static_cast<unsigned char*>(
            fake.allocate(infoBytes + frameCount * sizeof(jvmtiFrameInfo) + (threads.empty() ? 1 : 0)));
        auto* infos = reinterpret_cast<jvmtiStackInfo*>(block);
        auto* frameBlock = reinterpret_cast<jvmtiFrameInfo*>(block + infoBytes);
        for (size_t i = 0; i < threads.size(); ++i) {
            infos[i].thread = threads[i];
            infos[i].state = threadState(*fake.findObject(threads[i]));
            // The frames follow one another without gaps: the second thread's buffer starts where
            // the first one's ended. A thread without frames gets a frame count of 0 and a pointer
            // it must not read through.
            infos[i].frame_buffer = frameBlock;
            infos[i].frame_count = static_cast<jint>(frames[i].size());
            for (const FakeJvmti::Frame& frame : frames[i]) {
                frameBlock->method = frame.method;
                frameBlock->location = frame.location;
                ++frameBlock;
            }
        }
        return infos;
    }

    static jvmtiError JNICALL GetAllStackTraces(jvmtiEnv* env, jint maxFrameCount, jvmtiStackInfo** infos,
                                                jint* threadCount) {
        // These hooks run ahead of the Call, so before the function is counted and before the
        // stacks are read. A test can use them to change the threads at the last moment.
        FakeJvmti::of(env).runHooks(FakeJvmti::kStacksRead);
        return run(env, "GetAllStackTraces", nullptr, infos != nullptr && threadCount != nullptr,
                   [&](FakeJvmti& fake) {
                       if (maxFrameCount < 0) {
                           return JVMTI_ERROR_ILLEGAL_ARGUMENT;
                       }
                       const std::vector<jobject> threads = liveOfKind(fake, Kind::kThread);
                       *infos = stackInfos(fake, threads, maxFrameCount);
                       *threadCount = static_cast<jint>(threads.size());
                       return JVMTI_ERROR_NONE;
                   });
    }

    static jvmtiError JNICALL GetThreadListStackTraces(jvmtiEnv* env, jint threadCount,
                                                       const jthread* threadList, jint maxFrameCount,
                                                       jvmtiStackInfo** infos) {
        // threadCount may be 0 with a null list. A negative count passes this test and is refused
        // in the body.
        const bool given = infos != nullptr && (threadCount <= 0 || threadList != nullptr);
        // A call with maxFrameCount 0 reads states and no stacks, so the hooks for stack reads
        // stay silent for it.
        if (maxFrameCount > 0) {
            FakeJvmti::of(env).runHooks(FakeJvmti::kStacksRead);
        }
        return run(env, "GetThreadListStackTraces", nullptr, given, [&](FakeJvmti& fake) {
            if (threadCount < 0 || maxFrameCount < 0) {
                return JVMTI_ERROR_ILLEGAL_ARGUMENT;
            }
            std::vector<jthread> threads;
            for (jint i = 0; i < threadCount; ++i) {
                // One bad handle refuses the whole list before anything is allocated. An ended
                // thread is accepted, since its object is still alive: it is reported with its
                // terminated state and no frames.
                if (fake.findLive(threadList[i], Kind::kThread) == nullptr) {
                    return JVMTI_ERROR_INVALID_THREAD;
                }
                threads.push_back(threadList[i]);
            }
            *infos = stackInfos(fake, threads, maxFrameCount);
            return JVMTI_ERROR_NONE;
        });
    }

    static jvmtiError JNICALL GetThreadCpuTime(jvmtiEnv* env, jthread thread, jlong* nanos) {
        return onThread(env, "GetThreadCpuTime", thread, nanos != nullptr, false,
                        [&](FakeJvmti&, Object& found) {
                            *nanos = found.cpuTime;
                            return JVMTI_ERROR_NONE;
                        });
    }

    static jvmtiError JNICALL GetCurrentThreadCpuTime(jvmtiEnv* env, jlong* nanos) {
        // Passes null as the thread, so onThread resolves it to the bound one, and an unbound
        // caller gets JVMTI_ERROR_UNATTACHED_THREAD. The value is the one the test stored in the
        // model, not a measurement.
        return onThread(env, "GetCurrentThreadCpuTime", nullptr, nanos != nullptr, false,
                        [&](FakeJvmti&, Object& found) {
                            *nanos = found.cpuTime;
                            return JVMTI_ERROR_NONE;
                        });
    }

    // ---- helpers

    // A copy of the items in a block of the fake's allocator (null when there are none).
    template <typename T>
    static T* copyArray(FakeJvmti& fake, const std::vector<T>& items) {
        // The caller must hold the fake's lock, as for allocate, and the agent owns the block. Two
        // pointers of 8 bytes make a block of 16; the element type must be one that memcpy may
        // copy.
        auto* block = static_cast<T*>(fake.allocate(items.size() * sizeof(T)));
        // An empty list has a null block, and memcpy may not be given a null pointer even for 0
        // bytes.
        if (!items.empty()) {
            std::memcpy(static_cast<void*>(block), items.data(), items.size() * sizeof(T));
        }
        return block;
    }
};

// ---- FakeJvmti

FakeJvmti::FakeJvmti() {
    std::memset(&m_table, 0, sizeof m_table);
    std::memset(&m_callbacks, 0, sizeof m_callbacks);
    std::memset(&m_held, 0, sizeof m_held);
    std::memset(&m_potential, 0xFF, sizeof m_potential);
    fillTable();
    m_env.functions = &m_table;
    m_env.owner = this;
    m_env.index = 0;
}

// Releases the blocks the agent has not given back, so a leak in the code under test stays visible
// in liveAllocations without also leaking from the test process.
FakeJvmti::~FakeJvmti() {
    for (auto& allocation : m_allocations) {
        std::free(allocation.first);
    }
}

// Connects the slots with the implementations. The environments share this one table, so a slot
// finds its fake through the environment pointer it is called with. Each function assigned here
// must have its row in kFunctions.
void FakeJvmti::fillTable() {
    using F = FakeJvmtiFunctions;
    m_table.Allocate = &F::Allocate;
    m_table.Deallocate = &F::Deallocate;
    m_table.GetErrorName = &F::GetErrorName;
    m_table.GetVersionNumber = &F::GetVersionNumber;
    m_table.GetPhase = &F::GetPhase;
    m_table.DisposeEnvironment = &F::DisposeEnvironment;
    m_table.GetTime = &F::GetTime;
    m_table.GetTimerInfo = &F::GetTimerInfo;
    m_table.GetSystemProperty = &F::GetSystemProperty;
    m_table.AddToBootstrapClassLoaderSearch = &F::AddToBootstrapClassLoaderSearch;
    m_table.GetPotentialCapabilities = &F::GetPotentialCapabilities;
    m_table.AddCapabilities = &F::AddCapabilities;
    m_table.RelinquishCapabilities = &F::RelinquishCapabilities;
    m_table.GetCapabilities = &F::GetCapabilities;
    m_table.SetEventCallbacks = &F::SetEventCallbacks;
    m_table.SetEventNotificationMode = &F::SetEventNotificationMode;
    m_table.GetTag = &F::GetTag;
    m_table.SetTag = &F::SetTag;
    m_table.GetObjectsWithTags = &F::GetObjectsWithTags;
    m_table.GetObjectHashCode = &F::GetObjectHashCode;
    m_table.GetObjectMonitorUsage = &F::GetObjectMonitorUsage;
    m_table.ForceGarbageCollection = &F::ForceGarbageCollection;
    m_table.IterateOverHeap = &F::IterateOverHeap;
    m_table.IterateThroughHeap = &F::IterateThroughHeap;
    m_table.IterateOverReachableObjects = &F::IterateOverReachableObjects;
    m_table.FollowReferences = &F::FollowReferences;
    m_table.GetLoadedClasses = &F::GetLoadedClasses;
    m_table.GetClassSignature = &F::GetClassSignature;
    m_table.GetClassStatus = &F::GetClassStatus;
    m_table.GetSourceFileName = &F::GetSourceFileName;
    m_table.GetClassMethods = &F::GetClassMethods;
    m_table.GetClassFields = &F::GetClassFields;
    m_table.IsInterface = &F::IsInterface;
    m_table.GetImplementedInterfaces = &F::GetImplementedInterfaces;
    m_table.IsModifiableClass = &F::IsModifiableClass;
    m_table.GetClassLoader = &F::GetClassLoader;
    m_table.RedefineClasses = &F::RedefineClasses;
    m_table.RetransformClasses = &F::RetransformClasses;
    m_table.GetMethodName = &F::GetMethodName;
    m_table.IsMethodNative = &F::IsMethodNative;
    m_table.GetMethodDeclaringClass = &F::GetMethodDeclaringClass;
    m_table.GetMethodModifiers = &F::GetMethodModifiers;
    m_table.GetLineNumberTable = &F::GetLineNumberTable;
    m_table.GetFieldName = &F::GetFieldName;
    m_table.GetFieldModifiers = &F::GetFieldModifiers;
    m_table.GetAllThreads = &F::GetAllThreads;
    m_table.GetCurrentThread = &F::GetCurrentThread;
    m_table.GetThreadInfo = &F::GetThreadInfo;
    m_table.GetThreadState = &F::GetThreadState;
    m_table.GetThreadGroupInfo = &F::GetThreadGroupInfo;
    m_table.GetThreadLocalStorage = &F::GetThreadLocalStorage;
    m_table.SetThreadLocalStorage = &F::SetThreadLocalStorage;
    m_table.SuspendThread = &F::SuspendThread;
    m_table.ResumeThread = &F::ResumeThread;
    m_table.SuspendThreadList = &F::SuspendThreadList;
    m_table.ResumeThreadList = &F::ResumeThreadList;
    m_table.GetOwnedMonitorInfo = &F::GetOwnedMonitorInfo;
    m_table.GetCurrentContendedMonitor = &F::GetCurrentContendedMonitor;
    m_table.GetStackTrace = &F::GetStackTrace;
    m_table.GetFrameLocation = &F::GetFrameLocation;
    m_table.GetLocalInstance = &F::GetLocalInstance;
    m_table.GetAllStackTraces = &F::GetAllStackTraces;
    m_table.GetThreadListStackTraces = &F::GetThreadListStackTraces;
    m_table.GetThreadCpuTime = &F::GetThreadCpuTime;
    m_table.GetCurrentThreadCpuTime = &F::GetCurrentThreadCpuTime;
}

// Goes from the agent's pointer to the Env around it and from there to its fake. The cast is not
// checked, so the pointer must be one that this class handed out.
FakeJvmti& FakeJvmti::of(jvmtiEnv* env) {
    return *static_cast<Env*>(env)->owner;
}

// Gives the names in table order. A test can loop over them, for instance to make each function
// fail in turn.
std::vector<std::string> FakeJvmti::functionNames() {
    std::vector<std::string> names;
    for (const FunctionInfo& info : kFunctions) {
        names.emplace_back(info.name);
    }
    return names;
}

// ---- handles

jobject FakeJvmti::handleOf(size_t index) const {
    return reinterpret_cast<jobject>(kObjectBase + index * kHandleStep);
}

FakeJvmti::Object* FakeJvmti::findObject(const void* handle) {
    // Reverses handleOf: 0x1018 minus 0x1000 is 24, and 24 / 8 is index 3. Null and other values
    // below the base are refused first, since the subtraction is unsigned and would wrap around.
    // Freed objects are found too; findLive is the lookup that refuses them.
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if (value < kObjectBase || (value - kObjectBase) % kHandleStep != 0) {
        return nullptr;
    }
    const size_t index = (value - kObjectBase) / kHandleStep;
    return index < m_objects.size() ? &m_objects[index] : nullptr;
}

FakeJvmti::Object* FakeJvmti::findLive(const void* handle, Kind kind) {
    Object* object = findObject(handle);
    return object != nullptr && object->alive && object->kind == kind ? object : nullptr;
}

FakeJvmti::Method* FakeJvmti::findMethod(jmethodID handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if (value < kMethodBase || (value - kMethodBase) % kHandleStep != 0) {
        return nullptr;
    }
    const size_t index = (value - kMethodBase) / kHandleStep;
    if (index >= m_methods.size()) {
        return nullptr;
    }
    // The methods of a freed class are gone with it.
    Method* method = &m_methods[index];
    // A class is freed by clearing its alive flag, while the entries in m_methods stay. Checking
    // the declaring class here keeps an old method handle from being answered after its class is
    // gone.
    return findLive(method->declaringClass, Kind::kClass) != nullptr ? method : nullptr;
}

// Checks the handle alone and not whether the declaring class is alive. onField does that for
// calls of the agent, and field() uses this lookup for the test.
FakeJvmti::Field* FakeJvmti::findField(jfieldID handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if (value < kFieldBase || (value - kFieldBase) % kHandleStep != 0) {
        return nullptr;
    }
    const size_t index = (value - kFieldBase) / kHandleStep;
    return index < m_fields.size() ? &m_fields[index] : nullptr;
}

// The tag env() sees. Tags that other environments have set are read with tagIn.
jlong FakeJvmti::tagOf(jobject handle) {
    return envTag(0, handle);
}

// Tags of environment 0 lie in the object itself, those of the others in a map per environment. An
// unknown or freed object reads as 0, as does an object without an entry, so callers need no
// separate case for them.
jlong FakeJvmti::envTag(size_t env, const void* handle) {
    Object* object = findObject(handle);
    if (object == nullptr || !object->alive) {
        return 0;
    }
    if (env == 0) {
        return object->tag;
    }
    const EnvState& state = m_moreStates[env - 1];
    auto it = state.tags.find(handle);
    return it != state.tags.end() ? it->second : 0;
}

void FakeJvmti::setEnvTag(size_t env, const void* handle, jlong tag) {
    Object* object = findObject(handle);
    if (object == nullptr || !object->alive) {
        return;
    }
    // Mirrors envTag: the same index must lead to the same place in both, or a tag would be
    // written where it is not read.
    if (env == 0) {
        object->tag = tag;
        return;
    }
    EnvState& state = m_moreStates[env - 1];
    // A heap walk that is still running could write a tag back after its environment was disposed.
    // Ignoring it keeps the cleared map empty.
    if (state.disposed) {
        return;
    }
    // A zero removes the entry, so the map holds tagged objects only.
    if (tag == 0) {
        state.tags.erase(handle);
    } else {
        state.tags[handle] = tag;
    }
}

// Gives a reference into the fake's state, so AddCapabilities can write through it. The caller
// keeps the lock while using it.
jvmtiCapabilities& FakeJvmti::heldOf(size_t env) {
    return env == 0 ? m_held : m_moreStates[env - 1].held;
}

// Environment 0 has no disposed flag and so counts as open for as long as the fake exists.
bool FakeJvmti::isDisposed(size_t env) {
    return env > 0 && m_moreStates[env - 1].disposed;
}

// Adds a state and an environment in step. The index is the size after adding, so the first
// additional environment gets 1 and uses m_moreStates[0]; adding to one container without the
// other would break that rule. The pointer leads to the element itself, so that element must stay
// where it is.
jvmtiEnv* FakeJvmti::newEnvironment() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_moreStates.emplace_back();
    // The new environment begins without capabilities, even if env() holds some.
    std::memset(&m_moreStates.back().held, 0, sizeof(jvmtiCapabilities));
    m_moreEnvs.emplace_back();
    Env& made = m_moreEnvs.back();
    made.functions = &m_table;
    made.owner = this;
    made.index = m_moreEnvs.size();
    return &made;
}

size_t FakeJvmti::openEnvironments() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Counts the additional environments that have not been disposed; env() is not among them.
    // After a clean shutdown of an agent that made one of them the result is 0.
    return static_cast<size_t>(std::count_if(m_moreStates.begin(), m_moreStates.end(),
                                             [](const EnvState& state) { return !state.disposed; }));
}

jlong FakeJvmti::tagIn(jvmtiEnv* env, jobject handle) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return envTag(static_cast<Env*>(env)->index, handle);
}

// Looks up the calling thread's own id, so two test threads can act as different model threads at
// the same time. Callers hold the lock, since CurrentThread objects change the map.
jthread FakeJvmti::currentThread() {
    auto it = m_currentThreads.find(std::this_thread::get_id());
    return it != m_currentThreads.end() ? it->second : nullptr;
}

// ---- the model

jobject FakeJvmti::addObject(jclass klass, jlong size) {
    // The mutex is recursive because the builders use one another: addString holds it while it
    // calls findClass, addClass and addObject, each of which locks again. The nested calls thus
    // form one step for other threads.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_objects.emplace_back();
    Object& object = m_objects.back();
    object.klass = klass;
    object.size = size;
    // Uses the size after adding, which makes the hash codes predictable: the first object gets
    // 7936 + 7919 = 15855 and the second 23774.
    object.hashCode = static_cast<jint>(0x1F00 + 7919 * m_objects.size());
    return handleOf(m_objects.size() - 1);
}

// A class is an ordinary object whose kind is changed, so it has a handle, a tag and a size and
// turns up in heap walks. Nothing looks for an earlier class with the same signature; a second
// call makes a second class.
jclass FakeJvmti::addClass(const std::string& signature, jobject loader) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    jobject handle = addObject();
    Object& object = *findObject(handle);
    object.kind = Kind::kClass;
    object.signature = signature;
    object.loader = loader;
    object.size = 512;
    return static_cast<jclass>(handle);
}

jobject FakeJvmti::addClassLoader(const std::string& loaderClass) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    jclass klass = findClass(loaderClass);
    // The loader's class is made on first use, so asking for a loader can add two objects to the
    // model. The same holds for addString and the String class.
    if (klass == nullptr) {
        klass = addClass(loaderClass);
    }
    jobject handle = addObject(klass, 64);
    findObject(handle)->kind = Kind::kClassLoader;
    return handle;
}

// Stores the method in the fake's list, whose index makes the handle, and the handle in the class,
// which is what GetClassMethods copies. Both are needed: without the entry in the class the method
// could be asked about but not listed. An unknown class handle makes object() throw.
jmethodID FakeJvmti::addMethod(jclass klass, const std::string& name, const std::string& signature,
                               std::vector<jvmtiLineNumberEntry> lineNumbers) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Method method;
    method.declaringClass = klass;
    method.name = name;
    method.signature = signature;
    method.lineNumbers = std::move(lineNumbers);
    m_methods.push_back(method);
    auto handle = reinterpret_cast<jmethodID>(kMethodBase + (m_methods.size() - 1) * kHandleStep);
    object(klass).methods.push_back(handle);
    return handle;
}

jfieldID FakeJvmti::addField(jclass klass, const std::string& name, const std::string& signature,
                             jint modifiers) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Field field;
    field.declaringClass = klass;
    field.name = name;
    field.signature = signature;
    field.modifiers = modifiers;
    m_fields.push_back(field);
    // Computed after the push, hence the size minus 1: the first field has index 0 and handle
    // 0x70000000, the second 0x70000008.
    auto handle = reinterpret_cast<jfieldID>(kFieldBase + (m_fields.size() - 1) * kHandleStep);
    object(klass).fields.push_back(handle);
    return handle;
}

jthreadGroup FakeJvmti::addThreadGroup(const std::string& name, jthreadGroup parent) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    jobject handle = addObject(nullptr, 48);
    Object& group = *findObject(handle);
    group.kind = Kind::kThreadGroup;
    group.name = name;
    group.parent = parent;
    return static_cast<jthreadGroup>(handle);
}

// Makes a model thread and starts no real one. To let the test's own thread act as it, bind it
// with a CurrentThread object.
jthread FakeJvmti::addThread(const std::string& name, jthreadGroup group) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    jobject handle = addObject(nullptr, 128);
    Object& thread = *findObject(handle);
    thread.kind = Kind::kThread;
    thread.name = name;
    thread.group = group;
    return static_cast<jthread>(handle);
}

jobject FakeJvmti::addString(const std::u16string& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    jclass klass = findClass("Ljava/lang/String;");
    if (klass == nullptr) {
        klass = addClass("Ljava/lang/String;");
    }
    jobject handle = addObject(klass, 24);
    Object& string = *findObject(handle);
    // This flag, not the class, is what makes the heap walks report a string value. An object of
    // the String class made with addObject does not have it set here.
    string.isString = true;
    string.stringValue = value;
    return handle;
}

void FakeJvmti::addReference(jobject from, jobject to, jvmtiObjectReferenceKind kind, jint index) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Both ends are plain handles. The source must exist, or object() throws; the target is not
    // checked, and the walks pass over one that is unknown or freed.
    object(from).references.push_back(Reference{to, kind, index});
}

void FakeJvmti::addRoot(jvmtiHeapRootKind kind, jobject object) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_roots.push_back(Root{kind, object});
}

void FakeJvmti::addStackReference(jthread thread, jint depth, jmethodID method, jint slot, jobject object,
                                  jvmtiHeapRootKind kind) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_stackReferences.push_back(StackReference{kind, thread, depth, method, slot, object});
}

// The test's way into an object, to set fields the builders have no parameter for. It also gives
// freed objects, so a test can inspect them afterwards. The lock covers the lookup and ends on
// return, so changes through the reference are the test's to keep apart from running agent
// threads.
FakeJvmti::Object& FakeJvmti::object(jobject handle) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Object* found = findObject(handle);
    if (found == nullptr) {
        throw std::invalid_argument("FakeJvmti: not an object handle");
    }
    return *found;
}

// Unlike findMethod this does not ask whether the declaring class is alive, so a test can still
// reach the methods of a class it has freed. An invalid handle throws here, where the agent would
// get an error code.
FakeJvmti::Method& FakeJvmti::method(jmethodID handle) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if (value < kMethodBase || (value - kMethodBase) / kHandleStep >= m_methods.size()) {
        throw std::invalid_argument("FakeJvmti: not a method handle");
    }
    return m_methods[(value - kMethodBase) / kHandleStep];
}

FakeJvmti::Field& FakeJvmti::field(jfieldID handle) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Field* found = findField(handle);
    if (found == nullptr) {
        throw std::invalid_argument("FakeJvmti: not a field handle");
    }
    return *found;
}

jclass FakeJvmti::findClass(const std::string& signature, jobject loader) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (size_t i = 0; i < m_objects.size(); ++i) {
        const Object& object = m_objects[i];
        // Signature and loader must both match, because the same name under two loaders means two
        // classes. Freed classes do not count, so after a class was unloaded the name can be added
        // anew and found. Of several matches the oldest wins.
        if (object.alive && object.kind == Kind::kClass && object.signature == signature &&
            object.loader == loader) {
            return static_cast<jclass>(handleOf(i));
        }
    }
    return nullptr;
}

// Looks at the tags of env() alone. Tag 0 is allowed, unlike in GetObjectsWithTags, and gives the
// live objects without a tag.
std::vector<jobject> FakeJvmti::objectsWithTag(jlong tag) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<jobject> found;
    for (size_t i = 0; i < m_objects.size(); ++i) {
        if (m_objects[i].alive && m_objects[i].tag == tag) {
            found.push_back(handleOf(i));
        }
    }
    return found;
}

void FakeJvmti::freeObject(jobject handle) {
    freeObjects({handle});
}

// Marks the objects dead in one locked step and then reports the tagged ones through ObjectFree
// without the lock. A callback therefore already finds the whole batch gone. Unknown handles,
// objects freed before and repeats within the list are skipped, so an object is reported at most
// once.
void FakeJvmti::freeObjects(const std::vector<jobject>& handles) {
    std::vector<jlong> tags;
    jvmtiEventCallbacks callbacks;
    bool enabled = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (jobject handle : handles) {
            Object* object = findObject(handle);
            if (object == nullptr || !object->alive) {
                continue;
            }
            object->alive = false;
            // An untagged object is freed silently, since the event carries nothing but the tag.
            if (object->tag != 0) {
                tags.push_back(object->tag);
            }
            // Drops the object's tags in the additional environments. They get no event;
            // ObjectFree is sent for env() with its own tag.
            for (EnvState& state : m_moreStates) {
                state.tags.erase(handle);
            }
        }
        callbacks = m_callbacks;
        enabled = m_enabledEvents.count(JVMTI_EVENT_OBJECT_FREE) != 0;
    }
    if (enabled && callbacks.ObjectFree != nullptr) {
        for (jlong tag : tags) {
            callbacks.ObjectFree(&m_env, tag);
        }
    }
}

// The thread object stays alive in the heap, so its handle remains good: GetThreadState reports it
// as terminated, while functions that need a running thread answer JVMTI_ERROR_THREAD_NOT_ALIVE.
// Its frames and suspension are cleared to fit that state.
void FakeJvmti::endThread(jthread thread) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Object& ended = object(thread);
    ended.state = JVMTI_THREAD_STATE_TERMINATED;
    ended.frames.clear();
    ended.suspended = false;
}

// ---- the VM

void FakeJvmti::setVersion(jint version) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_version = version;
}

void FakeJvmti::setLocalsOfSuspendedThreadsOnly(bool on) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_localsOfSuspendedOnly = on;
}

// Switching the checks off affects both the test in Call and the one for enabling events. Phases
// and disposed environments are still checked.
void FakeJvmti::setCapabilityChecks(bool on) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_capabilityChecks = on;
}

void FakeJvmti::setJniEnv(JNIEnv* jni) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_jni = jni;
}

// Passing 0 returns GetTime to the steady clock.
void FakeJvmti::setTime(jlong nanos) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_time = nanos;
}

// Takes effect for calls that begin afterwards. Call tests the phase once at its start, so a heap
// walk that is under way is not stopped. No event is sent for the change.
void FakeJvmti::setPhase(jvmtiPhase phase) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_phase = phase;
}

void FakeJvmti::setSystemProperty(const std::string& name, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_properties[name] = value;
}

void FakeJvmti::removeSystemProperty(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_properties.erase(name);
}

// Limits what AddCapabilities grants from now on. Capabilities that are already held stay held,
// even when the new set lacks them.
void FakeJvmti::setPotentialCapabilities(const jvmtiCapabilities& capabilities) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_potential = capabilities;
}

// The capabilities of env(); an additional environment is asked through GetCapabilities.
jvmtiCapabilities FakeJvmti::heldCapabilities() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_held;
}

std::vector<std::string> FakeJvmti::bootstrapSearch() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bootstrapSearch;
}

std::vector<FakeJvmti::Redefinition> FakeJvmti::redefinitions() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_redefinitions;
}

jvmtiEventCallbacks FakeJvmti::callbacks() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_callbacks;
}

bool FakeJvmti::isEventEnabled(jvmtiEvent event) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_enabledEvents.count(event) != 0;
}

// ---- faults, hooks, counting

void FakeJvmti::fail(const std::string& function, jvmtiError error, int times, int skip) {
    requireFunction(function);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_faults.push_back(Fault{function, nullptr, error, skip, times});
}

// Like fail, but for calls about one handle: the object, thread, class, method, field or block the
// slot gives to its Call. Passing null here is the same as fail without a skip, since a null
// handle in a rule means that it is not targeted.
void FakeJvmti::failFor(const std::string& function, const void* handle, jvmtiError error, int times) {
    requireFunction(function);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_faults.push_back(Fault{function, handle, error, 0, times});
}

// Runs the hooks stored under a name that is no call of its own, as kStacksRead is. They are
// copied first and run without the lock, so a hook may change the model or register another hook,
// which then waits for the next time.
void FakeJvmti::runHooks(const std::string& name) {
    std::vector<std::function<void(const void*)>> hooks;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        auto range = m_hooks.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) {
            hooks.push_back(it->second);
        }
    }
    for (auto& hook : hooks) {
        hook(nullptr);
    }
}

void FakeJvmti::onCall(const std::string& function, std::function<void(const void*)> hook) {
    // kStacksRead is a moment and not a function of the table, so requireFunction would refuse it.
    if (function != kStacksRead) {
        requireFunction(function);
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_hooks.emplace(function, std::move(hook));
}

// Removes the hooks along with the fault rules. Call counts and the log stay; resetCalls is for
// those.
void FakeJvmti::clearFaults() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_faults.clear();
    m_hooks.clear();
}

// Counts calls that were refused as well, since Call counts before it decides. A known function
// that was not called gives 0, while a misspelt name throws.
int FakeJvmti::calls(const std::string& function) {
    requireFunction(function);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_calls.find(function);
    return it != m_calls.end() ? it->second : 0;
}

std::vector<std::string> FakeJvmti::callLog() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_callLog;
}

void FakeJvmti::resetCalls() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_calls.clear();
    m_callLog.clear();
    m_suspensions.clear();
}

std::vector<const void*> FakeJvmti::suspensions() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_suspensions;
}

// Finds the first rule that applies now and uses it up by one. The caller must hold the lock,
// because counters change. With targetedOnly, rules without a handle are passed over, which the
// list functions need for their results per thread.
jvmtiError FakeJvmti::takeFault(const std::string& function, const void* handle, bool targetedOnly) {
    for (Fault& fault : m_faults) {
        if (fault.function != function || fault.times == 0) {
            continue;
        }
        // A rule with a handle needs exactly that handle. A rule without one fits any call, except
        // when only targeted rules are wanted.
        if (fault.handle != nullptr ? fault.handle != handle : targetedOnly) {
            continue;
        }
        // A rule that is still skipping counts this call and lets the search go on, so a later
        // rule can answer the same call. Two rules with skip 1 for one function thus both count
        // the first call.
        if (fault.skip > 0) {
            --fault.skip;
            continue;
        }
        if (fault.times > 0) {
            --fault.times;
        }
        return fault.error;
    }
    return JVMTI_ERROR_NONE;
}

// ---- memory

void* FakeJvmti::allocate(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    // calloc gives zeroed memory, so contents that the agent reads before writing are the same in
    // each run.
    void* block = std::calloc(1, size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    m_allocations[block] = size;
    return block;
}

char* FakeJvmti::copyText(const std::string& text) {
    // The extra byte is for the terminator, which c_str() supplies and the copy takes along. Even
    // an empty text therefore gives a real block.
    auto* copy = static_cast<char*>(allocate(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

jvmtiError FakeJvmti::deallocate(void* block) {
    if (block == nullptr) {
        return JVMTI_ERROR_NONE;
    }
    // A block that is not recorded, such as one from malloc or one that was released before, is
    // counted and refused, and free is not called on it. The test sees the mistake as a number and
    // the process survives it.
    auto it = m_allocations.find(block);
    if (it == m_allocations.end()) {
        ++m_badDeallocations;
        return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    }
    m_allocations.erase(it);
    std::free(block);
    return JVMTI_ERROR_NONE;
}

// Blocks the agent still has to give back. Comparing the number before and after an operation
// shows whether it released what it received.
size_t FakeJvmti::liveAllocations() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_allocations.size();
}

int FakeJvmti::badDeallocations() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_badDeallocations;
}

// ---- calls

FakeJvmti::Call::Call(jvmtiEnv* env, const char* function, const void* handle)
    : m_fake(FakeJvmti::of(env)), m_envIndex(static_cast<Env*>(env)->index), m_error(JVMTI_ERROR_NONE) {
    const FunctionInfo& info = requireFunction(function);
    std::vector<std::function<void(const void*)>> hooks;
    {
        std::lock_guard<std::recursive_mutex> lock(m_fake.m_mutex);
        // Counting and logging come before the checks, so callLog also shows calls that end in an
        // error, in the order in which they began.
        ++m_fake.m_calls[function];
        m_fake.m_callLog.emplace_back(function);
        auto range = m_fake.m_hooks.equal_range(function);
        for (auto it = range.first; it != range.second; ++it) {
            hooks.push_back(it->second);
        }
    }
    // The hooks run unlocked and ahead of the checks. A hook may thus free an object, end a
    // thread, change the phase or add a fault, and this very call already answers accordingly.
    for (auto& hook : hooks) {
        hook(handle);
    }
    std::lock_guard<std::recursive_mutex> lock(m_fake.m_mutex);
    m_error = m_fake.takeFault(function, handle, false);
    if (m_error != JVMTI_ERROR_NONE) {
        return;
    }
    if (m_fake.isDisposed(m_envIndex)) {
        m_error = JVMTI_ERROR_INVALID_ENVIRONMENT;
        return;
    }
    // For GetLoadedClasses, which has mask 8, the start phase gives 8 & 4 = 0 and the call is
    // refused; in the live phase 8 & 8 is 8 and it goes on.
    if ((info.phases & phaseBit(m_fake.m_phase)) == 0) {
        m_error = JVMTI_ERROR_WRONG_PHASE;
        return;
    }
    if (m_fake.m_capabilityChecks && info.capability != nullptr &&
        !info.capability(m_fake.heldOf(m_envIndex))) {
        m_error = JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
    }
}

// ---- threads of the test

FakeJvmti::CurrentThread::CurrentThread(FakeJvmti& fake, jthread thread)
    : m_fake(fake), m_id(std::this_thread::get_id()) {
    std::lock_guard<std::recursive_mutex> lock(m_fake.m_mutex);
    m_fake.m_currentThreads[m_id] = thread;
}

FakeJvmti::CurrentThread::~CurrentThread() {
    std::lock_guard<std::recursive_mutex> lock(m_fake.m_mutex);
    // Erases by the id stored at construction, so the right entry goes even if the object is
    // destroyed on another thread. Afterwards the test thread counts as unattached.
    m_fake.m_currentThreads.erase(m_id);
}

}  // namespace testsupport
