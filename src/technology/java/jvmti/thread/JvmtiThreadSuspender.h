#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/thread/ThreadSuspender.h"

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace thread {

class JvmtiThreadData;

// Stops the VM's Java threads for a dump and lets them run again: JVMTI SuspendThread per thread and one
// ResumeThreadList, or, when the environment lacks the suspend capability, the VM's own JVM_SuspendThread and
// JVM_ResumeThread (looked up once in the process; a VM that does not export them leaves suspension
// impossible).
//
// Never suspended: the calling thread and the agent's own threads (its thread group "vantorell" and the
// names of its threads), whatever the filter says, so that a dump never waits for a thread of the agent that
// was stopped while it held one of the agent's locks.
//
// The threads it suspended are kept as global references until resumeAll, which needs no JNI environment to
// resume them (ResumeThreadList needs none; only the fallback and the deletion of the references do). A resume
// that fails for some threads still resumes the others, frees everything and then reports the first failure.
//
// Threads: used by one thread at a time (the dump's), under the Java agent's "AgentThreadLock".
class JvmtiThreadSuspender : public agent::thread::ThreadSuspender {
public:
    // The thread of an IBM VM that every dump leaves running.
    static constexpr const char* kJitThreadName = "JIT Compilation Thread";
    static constexpr const char* kJitThreadGroup = "system";

    // Signatures of the VM's exported suspension functions.
    using VmThreadFunction = void (*)(JNIEnv*, jobject);

    // agent and jvmti are not owned; suspend is the flag handed to the filter.
    JvmtiThreadSuspender(JavaAgent* agent, jvmtiEnv* jvmti, bool suspend);
    // resumeAll; a failure is the severe line "JvmtiThreadSuspender::~JvmtiThreadSuspender() ... an Exception
    // occurred while resuming threads!".
    ~JvmtiThreadSuspender() override;

    // Suspends every live Java thread but the caller and the agent's own that the filter (null: every one)
    // admits; nothing when a suspension is in force already, or when the calling thread has no JNI
    // environment. Failures for single threads are logged and skipped; a failure to list the threads throws
    // JvmtiError "Could not get all threads".
    void suspendAll(Filter filter) override;
    // Resumes what suspendAll suspended; the suspender is idle afterwards, also when it throws: JvmtiError
    // "Error resuming Threads" when the list call failed, or the first thread's failure "Thread[%d] '%s'
    // could not be resumed, behavior of the SUD might be compromised.".
    void resumeAll() override;

    bool getSuspendFlag() const { return m_suspend; }

    // The filter of the dumps: every thread but an IBM VM's JIT compiler thread ("JIT Compilation Thread" in
    // "system") while suspend is set; none while it is clear.
    static bool jitFilter(bool suspend, const char* name, const char* groupName);
    // Whether a thread of that name and group is one of the agent's own.
    static bool isAgentThread(const char* name, const char* groupName);

    // The record of a thread (null: the calling thread) from its JVMTI thread-local storage; a thread met
    // without one gets a new record (the agent's start ticks), loaded and stored. Throws JvmtiError "Error
    // getting ThreadLocalStorage" or "Error setting ThreadLocalStorage"; error 15 (the thread ended) passes
    // as that JvmtiError too. env is the calling thread's.
    static JvmtiThreadData* recordOf(JavaAgent* agent, jvmtiEnv* jvmti, JNIEnv* env, jthread thread);

    // The VM's exported functions (null when the VM has none), looked up at the first construction.
    static VmThreadFunction getVmSuspend();
    static VmThreadFunction getVmResume();

private:
    struct Suspended {
        jthread m_thread;  // global reference
        std::string m_name;
    };

    // The calling thread's JNI environment, or null.
    JNIEnv* currentEnv() const;
    // Suspends one thread (SuspendThread, else the VM's function); true when it is now suspended by us.
    bool suspendOne(JNIEnv* env, jthread thread);
    // Deletes the global references (with env when there is one) and empties the list.
    void forget(JNIEnv* env);

    JavaAgent* m_agent;
    jvmtiEnv* m_jvmti;
    bool m_suspend;
    std::vector<Suspended> m_suspended;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
