#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/thread/ThreadSuspender.h"

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace thread {

// How a suspension of JvmtiThreadSuspender is shared and bounded.
struct SuspensionSettings {
    // One helper per so many threads to suspend, at most this many.
    int32_t m_maxHelpers = 16;
    int32_t m_threadsPerHelper = 8;
    // How long a step of the dump may run while threads stand still before the watchdog resumes them.
    int64_t m_watchdogMillis = 5000;
};

// Stops the VM's Java threads for a dump and lets them run again: JVMTI SuspendThread per thread and
// ResumeThreadList, or, when the environment lacks the suspend capability, the VM's own JVM_SuspendThread and
// JVM_ResumeThread (looked up once in the process; a VM that does not export them leaves suspension
// impossible).
//
// Never suspended: the calling thread and the agent's own threads (its thread group "vantorell" and the
// names of its threads), whatever the filter says, so that a dump never waits for a thread of the agent that
// was stopped while it held one of the agent's locks.
//
// The suspension is shared among helper threads of the suspender ("qvagenthelper", attached to the VM for as
// long as the suspension is in force and detached on every path) and the calling thread: each suspends the
// next thread not yet taken, and resumes the next few the same way. A SuspendThread waits until its thread
// reaches a point where it can stop, so one after the other the waits of busy threads add up; side by side
// they overlap. The helpers start once the threads are listed. The threads to
// suspend are listed and named before the first is suspended, so the same threads stand still before
// anything is read; only the order in which they are suspended (and logged) varies.
//
// A watchdog thread of the suspender bounds every suspension: a step of the dump that runs while threads
// stand still (a VM call, or the few about one thread) and has not ended within the bound makes it resume
// them at once, so that a VM call that waits for one of them (a garbage collection held up by a thread
// suspended inside a JNI critical region) completes. The suspension is then given up: isGivenUp answers true,
// the dump ends with its own error, and this is logged once. The watchdog and the helpers attach (or fail
// to) before any thread is suspended, as an attach may need the heap; a helper whose attach takes longer than
// the watchdog's bound (a collection held up by a thread of the program inside a JNI critical region) is not
// waited for and joins in once attached. Without a watchdog nothing is suspended.
//
// The threads it suspended are kept as global references until resumeAll, which needs no JNI environment to
// resume them (ResumeThreadList needs none; only the fallback and the deletion of the references do). A
// resume that fails for some threads still resumes the others, frees everything and then reports the first
// failure.
//
// Threads: suspendAll and resumeAll run on one thread at a time (the dump's); the dump's steps (Step) on that
// thread; the helpers and the watchdog are the suspender's own.
class JvmtiThreadSuspender : public agent::thread::ThreadSuspender {
public:
    // The thread of an IBM VM that every dump leaves running.
    static constexpr const char* kJitThreadName = "JIT Compilation Thread";
    static constexpr const char* kJitThreadGroup = "system";
    // The name of the suspender's helper and watchdog threads.
    static constexpr const char* kHelperThreadName = "qvagenthelper";

    using Settings = SuspensionSettings;
    // Threads a helper resumes with one call.
    static constexpr size_t kResumeChunk = 8;

    // Signatures of the VM's exported suspension functions.
    using VmThreadFunction = void (*)(JNIEnv*, jobject);

    // A step of the dump while threads may stand still: the watchdog resumes them when it has not ended
    // within the bound. Does nothing outside a suspension (or with a null suspender).
    class Step {
    public:
        explicit Step(JvmtiThreadSuspender* suspender);
        ~Step();
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        JvmtiThreadSuspender* m_suspender;
        std::multiset<std::chrono::steady_clock::time_point>::iterator m_entry;
        bool m_watched;
    };

    // agent and jvmti are not owned; suspend is the flag handed to the filter.
    JvmtiThreadSuspender(JavaAgent* agent, jvmtiEnv* jvmti, bool suspend,
                         const Settings& settings = Settings());
    // resumeAll (a failure is the severe line "JvmtiThreadSuspender::~JvmtiThreadSuspender() ... an Exception
    // occurred while resuming threads!"), then the helpers end.
    ~JvmtiThreadSuspender() override;

    // Suspends every live Java thread but the caller and the agent's own that the filter (null: every one)
    // admits; nothing when a suspension is in force already, or when the calling thread has no JNI
    // environment. Failures for single threads are logged and skipped; a failure to list the threads throws
    // JvmtiError "Could not get all threads".
    void suspendAll(Filter filter) override;
    // Resumes what suspendAll suspended (nothing when the watchdog did); the suspender is idle afterwards,
    // also when it throws: JvmtiError "Error resuming Threads" when the list call failed, or the first
    // thread's failure "Thread[%d] '%s' could not be resumed, behavior of the SUD might be compromised.".
    void resumeAll() override;

    // Lets those of the suspended threads run again at once that pick admits; the others stay suspended until
    // resumeAll. Nothing once the watchdog gave the suspension up (it resumed them all). A failure is logged.
    void resumeSome(JNIEnv* env, const std::function<bool(jthread)>& pick);

    bool getSuspendFlag() const { return m_suspend; }
    // Whether the watchdog resumed the threads: what is read from now on no longer holds for one moment.
    bool isGivenUp() const;
    // The text of the failure a dump ends with once the suspension was given up.
    std::string givenUpText() const;
    // The threads suspendAll listed (0 before).
    int32_t getListedCount() const { return m_listed; }

    // The filter of the dumps: every thread but an IBM VM's JIT compiler thread ("JIT Compilation Thread" in
    // "system") while suspend is set; none while it is clear.
    static bool jitFilter(bool suspend, const char* name, const char* groupName);
    // Whether a thread of that name and group is one of the agent's own.
    static bool isAgentThread(const char* name, const char* groupName);

    // The VM's exported functions (null when the VM has none), looked up at the first construction.
    static VmThreadFunction getVmSuspend();
    static VmThreadFunction getVmResume();

private:
    struct Suspended {
        jthread m_thread;  // global reference
        std::string m_name;
    };
    struct Candidate {
        jthread m_thread;  // global reference
        std::string m_name;
        bool m_kept = false;
    };

    // The calling thread's JNI environment, or null.
    JNIEnv* currentEnv() const;
    // The threads to suspend, named, as global references; the count listed.
    std::vector<Candidate> listCandidates(JNIEnv* env, Filter filter);
    // Suspends candidates on helpers (or here, without any): the body of one helper.
    void suspendShare(JNIEnv* env, std::vector<Candidate>& candidates);
    // Suspends one thread (SuspendThread, else the VM's function); true when it is now suspended by us.
    bool suspendOne(JNIEnv* env, jthread thread);
    // Resumes threads through ResumeThreadList (or the VM's function, with env); one result per thread. False
    // (nothing resumed) when only the VM's function could and there is no environment for it.
    bool resumeList(JNIEnv* env, const std::vector<jthread>& threads, std::vector<jvmtiError>& results);
    // Resumes chunks of threads not yet taken (one helper's part of resumeAll), the results at their places;
    // false when a chunk could not be resumed for want of an environment (left to another).
    bool resumeShare(JNIEnv* env, const std::vector<jthread>& threads, std::vector<jvmtiError>& results);
    // Deletes the global references (with env when there is one).
    void forget(JNIEnv* env, const std::vector<jthread>& threads);

    // ---- helpers and watchdog

    // The helpers a suspension starts: one per m_threadsPerHelper threads of the last listing, at most
    // m_maxHelpers.
    int32_t helperCount() const;
    // Starts the watchdog and helpers, which attach to the VM meanwhile.
    void startCrew(int32_t helpers);
    // Waits until the watchdog attached or failed; false without a watchdog.
    bool awaitWatchdog();
    // Waits until every helper started attached or failed, for at most the watchdog's bound.
    void awaitCrewAttached();
    int32_t attachedHelpers() const;
    // Runs work on the calling thread (with callerTakesPart) and on every helper that is or becomes attached
    // before the work ends (helpers that attach later join in; work takes items until none is left), and
    // returns once no helper works on it any more.
    void runShared(JNIEnv* env, bool callerTakesPart, const std::function<void(JNIEnv*)>& work);
    // Ends and joins the helpers and the watchdog.
    void stopCrew();
    void helperBody(bool watchdog);
    void watch(JNIEnv* env, std::unique_lock<std::mutex>& lock);
    // The watchdog's step: resumes what is suspended, marks the suspension given up, logs it (m_mutex held on
    // entry and exit, released meanwhile).
    void giveUp(JNIEnv* env, std::unique_lock<std::mutex>& lock);

    JavaAgent* m_agent;
    jvmtiEnv* m_jvmti;
    bool m_suspend;
    Settings m_settings;
    int32_t m_listed;

    // ---- under m_mutex
    mutable std::mutex m_mutex;
    std::condition_variable m_crewChanged;
    std::condition_variable m_watchChanged;
    std::vector<Suspended> m_suspended;
    // The next candidate a helper takes.
    size_t m_next;
    // Between the first suspension and the resumption: steps are watched.
    bool m_inForce;
    bool m_givenUp;
    std::multiset<std::chrono::steady_clock::time_point> m_steps;
    std::vector<std::thread> m_crew;
    int32_t m_started;
    int32_t m_attached;
    int32_t m_failed;
    bool m_watchdogAttached;
    bool m_watchdogFailed;
    bool m_stop;
    uint64_t m_generation;
    bool m_jobOpen;
    int32_t m_working;
    uint64_t m_finishedWorkers;
    std::function<void(JNIEnv*)> m_work;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
