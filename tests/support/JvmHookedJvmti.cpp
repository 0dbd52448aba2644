/*
 * Builds a JVMTI function table whose entries run a test's hook and then pass the call on to the
 * VM's own environment. One macro list yields the slot numbers, the hook names and the forwarding
 * functions, so the three stay in step. A call on the wrapper environment lands in a plain
 * function, which finds the owning object through the environment pointer, runs the hook stored
 * for its slot and calls the real environment. Hooks sit in a map guarded by a mutex, as calls may
 * come from several threads.
 */
#include "support/JvmHookedJvmti.h"

#include <stdexcept>

// The forwarded functions, in table order.
#define QV_HOOKED_JVMTI_FUNCTIONS(X)                                                                                                      \
    X(GetAllModules)                                                                                                                      \
    X(GetAllThreads)                                                                                                                      \
    X(SuspendThread) X(ResumeThread) X(StopThread) X(InterruptThread) X(GetThreadInfo) X(GetOwnedMonitorInfo) X(                          \
        GetCurrentContendedMonitor) X(RunAgentThread) X(GetTopThreadGroups) X(GetThreadGroupInfo)                                         \
        X(GetThreadGroupChildren) X(GetFrameCount) X(GetThreadState) X(GetCurrentThread) X(GetFrameLocation) X(                           \
            NotifyFramePop) X(GetLocalObject) X(GetLocalInt) X(GetLocalLong) X(GetLocalFloat) X(GetLocalDouble)                           \
            X(SetLocalObject) X(SetLocalInt) X(SetLocalLong) X(SetLocalFloat) X(SetLocalDouble) X(                                        \
                CreateRawMonitor) X(DestroyRawMonitor) X(RawMonitorEnter) X(RawMonitorExit) X(RawMonitorWait)                             \
                X(RawMonitorNotify) X(RawMonitorNotifyAll) X(SetBreakpoint) X(ClearBreakpoint) X(                                         \
                    GetNamedModule) X(SetFieldAccessWatch) X(ClearFieldAccessWatch) X(SetFieldModificationWatch)                          \
                    X(ClearFieldModificationWatch) X(IsModifiableClass) X(Allocate) X(Deallocate) X(                                      \
                        GetClassSignature) X(GetClassStatus) X(GetSourceFileName) X(GetClassModifiers)                                    \
                        X(GetClassMethods) X(GetClassFields) X(GetImplementedInterfaces) X(IsInterface) X(IsArrayClass) X(                \
                            GetClassLoader) X(GetObjectHashCode) X(GetObjectMonitorUsage) X(GetFieldName)                                 \
                            X(GetFieldDeclaringClass) X(GetFieldModifiers) X(IsFieldSynthetic) X(GetMethodName) X(                        \
                                GetMethodDeclaringClass) X(GetMethodModifiers) X(GetMaxLocals) X(GetArgumentsSize) X(GetLineNumberTable)  \
                                X(GetMethodLocation) X(GetLocalVariableTable) X(SetNativeMethodPrefix) X(                                 \
                                    SetNativeMethodPrefixes) X(GetBytecodes) X(IsMethodNative) X(IsMethodSynthetic) X(GetLoadedClasses)   \
                                    X(GetClassLoaderClasses) X(PopFrame) X(ForceEarlyReturnObject) X(                                     \
                                        ForceEarlyReturnInt) X(ForceEarlyReturnLong) X(ForceEarlyReturnFloat)                             \
                                        X(ForceEarlyReturnDouble) X(ForceEarlyReturnVoid) X(RedefineClasses) X(GetVersionNumber) X(       \
                                            GetCapabilities) X(GetSourceDebugExtension) X(IsMethodObsolete)                               \
                                            X(SuspendThreadList) X(ResumeThreadList) X(AddModuleReads) X(AddModuleExports) X(             \
                                                AddModuleOpens) X(AddModuleUses) X(AddModuleProvides) X(IsModifiableModule)               \
                                                X(GetAllStackTraces) X(GetThreadListStackTraces) X(GetThreadLocalStorage) X(              \
                                                    SetThreadLocalStorage) X(GetStackTrace) X(GetTag) X(SetTag)                           \
                                                    X(ForceGarbageCollection) X(IterateOverObjectsReachableFromObject) X(                 \
                                                        IterateOverReachableObjects) X(IterateOverHeap) X(IterateOverInstancesOfClass)    \
                                                        X(GetObjectsWithTags) X(FollowReferences) X(                                      \
                                                            IterateThroughHeap) X(SetJNIFunctionTable) X(GetJNIFunctionTable)             \
                                                            X(SetEventCallbacks) X(GenerateEvents) X(                                     \
                                                                GetExtensionFunctions) X(GetExtensionEvents) X(SetExtensionEventCallback) \
                                                                X(DisposeEnvironment) X(GetErrorName) X(                                  \
                                                                    GetJLocationFormat) X(GetSystemProperties) X(GetSystemProperty)       \
                                                                    X(SetSystemProperty) X(GetPhase) X(                                   \
                                                                        GetCurrentThreadCpuTimerInfo) X(GetCurrentThreadCpuTime)          \
                                                                        X(GetThreadCpuTimerInfo) X(                                       \
                                                                            GetThreadCpuTime) X(GetTimerInfo)                             \
                                                                            X(GetTime) X(GetPotentialCapabilities) X(                     \
                                                                                AddCapabilities) X(RelinquishCapabilities)                \
                                                                                X(GetAvailableProcessors) X(                              \
                                                                                    GetClassVersionNumbers)                               \
                                                                                    X(GetConstantPool) X(                                 \
                                                                                        GetEnvironmentLocalStorage)                       \
                                                                                        X(SetEnvironmentLocalStorage) X(                  \
                                                                                            AddToBootstrapClassLoaderSearch)              \
                                                                                            X(SetVerboseFlag) X(                          \
                                                                                                AddToSystemClassLoaderSearch)             \
                                                                                                X(RetransformClasses) X(                  \
                                                                                                    GetOwnedMonitorStackDepthInfo)        \
                                                                                                    X(GetObjectSize)                      \
                                                                                                        X(GetLocalInstance)               \
                                                                                                            X(SetHeapSamplingInterval)

namespace testsupport {

namespace {

// Numbers the functions from 0 in list order: GetAllModules is 0, GetAllThreads 1, SuspendThread
// 2. The group slots follow the last function, so they share no number with one; they have no
// entry in kNames and are reached through the map in onCall.
enum Slot {
#define QV_SLOT(name) k##name,
    QV_HOOKED_JVMTI_FUNCTIONS(QV_SLOT)
#undef QV_SLOT
    // The hooks of several calls.
    kStacksReadSlot,
    kSuspensionsSlot,
    kSuspendedSlot,
};

// The group hook runs before the function's own hook, so a test that sets both sees them in that
// order.
jvmtiError JNICALL readAllStacks(jvmtiEnv* env, jint maxFrames, jvmtiStackInfo** infos, jint* count) {
    HookedJvmti& hooked = HookedJvmti::of(env);
    hooked.before(kStacksReadSlot);
    hooked.before(kGetAllStackTraces);
    return hooked.real()->GetAllStackTraces(maxFrames, infos, count);
}

jvmtiError JNICALL readListedStacks(jvmtiEnv* env, jint count, const jthread* threads, jint maxFrames,
                                    jvmtiStackInfo** infos) {
    HookedJvmti& hooked = HookedJvmti::of(env);
    // With maxFrames 0 the VM reports thread states but no frames, so a call such as (2, threads,
    // 0, infos) runs the GetThreadListStackTraces hook alone.
    if (maxFrames > 0) {
        hooked.before(kStacksReadSlot);
    }
    hooked.before(kGetThreadListStackTraces);
    return hooked.real()->GetThreadListStackTraces(count, threads, maxFrames, infos);
}

jvmtiError JNICALL suspendOne(jvmtiEnv* env, jthread thread) {
    HookedJvmti& hooked = HookedJvmti::of(env);
    hooked.before(kSuspensionsSlot);
    hooked.before(kSuspendThread);
    const jvmtiError error = hooked.real()->SuspendThread(thread);
    // Runs whatever the VM answered, so a hook here must not take the thread to be suspended. The
    // caller gets the error after the hook has returned.
    hooked.before(kSuspendedSlot);
    return error;
}

jvmtiError JNICALL suspendList(jvmtiEnv* env, jint count, const jthread* threads, jvmtiError* results) {
    HookedJvmti& hooked = HookedJvmti::of(env);
    hooked.before(kSuspensionsSlot);
    hooked.before(kSuspendThreadList);
    const jvmtiError error = hooked.real()->SuspendThreadList(count, threads, results);
    // Runs once per call, not per thread: a list of three threads still gives one run of this
    // hook.
    hooked.before(kSuspendedSlot);
    return error;
}

// Expands the same list as Slot, which makes the index of a name its slot number; onCall relies on
// that.
const char* const kNames[] = {
#define QV_NAME(name) #name,
    QV_HOOKED_JVMTI_FUNCTIONS(QV_NAME)
#undef QV_NAME
};

// The forwarding function of one slot: the hook, then the VM's own function on the VM's environment.
template <typename Function, Function jvmtiInterface_1_::*Member, int SlotIndex>
struct Forward;

// Matches a table member by its function pointer type and takes the parameter list Args from it,
// so no signature is written by hand. Member and SlotIndex are template arguments because a table
// entry is a bare function pointer with no room for state. A listed function with another return
// type or variadic arguments would match the undefined primary template and fail to compile.
template <typename... Args, jvmtiError (JNICALL* jvmtiInterface_1_::*Member)(jvmtiEnv*, Args...),
          int SlotIndex>
struct Forward<jvmtiError(JNICALL*)(jvmtiEnv*, Args...), Member, SlotIndex> {
    static jvmtiError JNICALL call(jvmtiEnv* env, Args... args) {
        HookedJvmti& hooked = HookedJvmti::of(env);
        hooked.before(SlotIndex);
        jvmtiEnv* real = hooked.real();
        // The VM must get its own environment as first argument, not the wrapper, which is just a
        // table pointer and an owner.
        return (real->functions->*Member)(real, args...);
    }
};

}  // namespace

// m_table() zeroes the table first, so entries outside the list stay null. m_env points to m_table
// and to this object, so the object must stay in place and outlive the users of env().
HookedJvmti::HookedJvmti(jvmtiEnv* real) : m_table(), m_real(real) {
#define QV_FORWARD(name) \
    m_table.name = &Forward<decltype(jvmtiInterface_1_::name), &jvmtiInterface_1_::name, k##name>::call;
    // Fills in the generic forwards, also for the four functions replaced just below. Run after
    // those assignments, it would overwrite them and the group hooks would not run.
    QV_HOOKED_JVMTI_FUNCTIONS(QV_FORWARD)
#undef QV_FORWARD
    m_table.GetAllStackTraces = &readAllStacks;
    m_table.GetThreadListStackTraces = &readListedStacks;
    m_table.SuspendThread = &suspendOne;
    m_table.SuspendThreadList = &suspendList;
    // The table is reached by pointer, so a function that a test later writes through table()
    // takes effect at the next call. It replaces the forward, and with it the forward's calls of
    // before().
    m_env.functions = &m_table;
    m_env.owner = this;
}

HookedJvmti& HookedJvmti::of(jvmtiEnv* env) {
    // The downcast is unchecked: env must be the pointer that env() returned, since the VM's own
    // environment has no owner field behind it.
    return *static_cast<Env*>(env)->owner;
}

void HookedJvmti::onCall(const std::string& function, std::function<void()> hook) {
    const std::map<std::string, int> several = {
        {kStacksRead, kStacksReadSlot}, {kSuspensions, kSuspensionsSlot}, {kSuspended, kSuspendedSlot}};
    const auto named = several.find(function);
    if (named != several.end()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hooks[named->second] = std::move(hook);
        return;
    }
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (function == kNames[i]) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // For "SuspendThread" the loop stops at i = 2, which equals kSuspendThread. The
            // assignment replaces an earlier hook, so a slot holds one hook at most.
            m_hooks[static_cast<int>(i)] = std::move(hook);
            return;
        }
    }
    // A misspelt name fails here instead of leaving a hook that silently does not run.
    throw std::invalid_argument("no forwarded JVMTI function " + function);
}

// Later calls find no hook, but this does not wait for one that before() has already copied; that
// copy may still run after the return.
void HookedJvmti::clearHooks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hooks.clear();
}

void HookedJvmti::before(int slot) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_hooks.find(slot);
        if (found == m_hooks.end()) {
            return;
        }
        // The copy lets the mutex go before the hook runs. A hook may block, or may call onCall or
        // a function of this environment, which would lock the same non-recursive mutex again. The
        // copy also keeps the callable alive if another thread clears it meanwhile. State captured
        // by value starts anew each time: a mutable counter captured at 0 reaches 1 in every call,
        // so keep counters behind a reference.
        hook = found->second;
    }
    hook();
}

}  // namespace testsupport
