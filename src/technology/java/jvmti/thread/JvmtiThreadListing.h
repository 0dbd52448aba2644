#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace thread {

// A Java thread of the VM as a listing met it.
struct ListedThread {
    // A global reference (the listing's).
    jthread m_thread = nullptr;
    jint m_hashCode = 0;
    // Standard UTF-8; empty when the VM could not say (a thread whose Thread object is not constructed yet).
    std::string m_name;
    std::string m_groupName;
    jint m_priority = -1;
    // The JVMTI state when the threads were listed (0 when the VM could not say).
    jint m_state = 0;
    // One of the agent's own threads (recorded as it attached), or the thread that listed them: never
    // suspended.
    bool m_agent = false;
    bool m_self = false;
};

// The VM's Java threads, listed once for a dump or a suspension, with what the dump sends of each but its
// stack: name, group name, priority, and the JVMTI state they had then.
//
// From JVMTI 21 on every JVMTI call about one thread (GetThreadState, GetThreadInfo, GetThreadLocalStorage,
// SuspendThread, ...) first holds every virtual thread's mounting back, at a cost that grows with the threads
// the VM has: a call per thread makes the work grow with the square of the threads, and 8,000 threads took
// seconds per kind of call. So a listing makes no JVMTI call per thread but GetObjectHashCode, which takes no
// thread: the states come from one GetThreadListStackTraces of every thread (no frames), the names, groups and
// priorities from the Thread objects themselves (Thread.getName, getPriority, getThreadGroup and
// ThreadGroup.getName, final methods that only read a field), while no thread is suspended. A VM without those
// methods (they are looked up once per listing) is asked with GetThreadInfo per thread instead.
//
// The agent's own threads are told by identity (AgentThreads): the threads are listed while none of the
// agent's attaches or detaches, so an agent thread on the list is always recorded. Those that attached with the
// name leftOut (a suspension's helpers and watchdog) are not listed at all: they are no thread of a dump.
//
// Threads: one thread at a time (the dump's); release deletes the references with that thread's environment.
class JvmtiThreadListing {
public:
    enum class Outcome {
        // Listed.
        kListed,
        // Attaches or detaches of the agent's threads were under way for the whole bound: nothing listed.
        kAgentsUnderWay,
        // An attach or detach of the agent's went past the listing: nothing listed.
        kAgentsChanged,
    };

    // agent (may be null) and jvmti are not owned.
    JvmtiThreadListing(JavaAgent* agent, jvmtiEnv* jvmti);
    // The references must have been released (a destructor has no JNI environment); left over they are kept.
    ~JvmtiThreadListing() = default;
    JvmtiThreadListing(const JvmtiThreadListing&) = delete;
    JvmtiThreadListing& operator=(const JvmtiThreadListing&) = delete;

    // Lists the VM's live threads (what was listed before is released first), waiting up to bound for the
    // agent's attaches and detaches under way. Throws JvmtiError "Could not get all threads" when the VM
    // cannot list them.
    Outcome list(JNIEnv* env, std::chrono::milliseconds bound, const char* leftOut);
    // Whether the last list listed the threads.
    bool listed() const { return m_listed; }
    const std::vector<ListedThread>& threads() const { return m_threads; }
    // How many threads the VM listed (those left out too); how many attaches or detaches of the agent were
    // under way when the wait ran out.
    int32_t vmCount() const { return m_vmCount; }
    int32_t underWay() const { return m_underWay; }
    // Deletes the references; nothing is listed afterwards.
    void release(JNIEnv* env);

    // The threads a listing of every thread reserves room for: what the last listing of any listing held, and
    // some more.
    static jint expectedThreads();

private:
    // Name, group name and priority of every thread listed, from the Thread objects, or from the VM's
    // GetThreadInfo where the methods are missing or fail.
    void readFacts(JNIEnv* env);
    void readFactsThroughJvmti(JNIEnv* env, ListedThread& listed);
    // The states of every thread listed: one GetThreadListStackTraces, or GetThreadState per thread when that
    // fails.
    void readStates(JNIEnv* env);

    JavaAgent* m_agent;
    jvmtiEnv* m_jvmti;
    bool m_listed;
    int32_t m_vmCount;
    int32_t m_underWay;
    std::vector<ListedThread> m_threads;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
