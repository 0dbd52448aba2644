#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/thread/ThreadSuspender.h"
#include "technology/java/AgentThreads.h"
#include "technology/java/jvmti/thread/JvmtiHelperCrew.h"
#include "technology/java/jvmti/thread/JvmtiStandstill.h"
#include "technology/java/jvmti/thread/JvmtiThreadListing.h"

namespace util {
class Log;
}

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace thread {

// How a suspension of JvmtiThreadSuspender is shared and bounded.
struct SuspensionSettings {
    // The helpers that suspend the busy threads side by side: one per busy thread, at most this many.
    int32_t m_maxHelpers = 64;
    // How long the threads may stand still for a dump, from the moment its suspension goes in force: the
    // watchdog resumes them then, and the dump is given up.
    int64_t m_watchdogMillis = 5000;
    // How long the helpers stay attached, idle, after a suspension, ready for the next.
    int64_t m_helperLingerMillis = 10000;
};

// Stops the VM's Java threads for a dump and lets them run again: JVMTI SuspendThread per thread and
// ResumeThreadList, or, when the environment lacks the suspend capability, the VM's own JVM_SuspendThread and
// JVM_ResumeThread (looked up once in the process; a VM that does not export them leaves suspension
// impossible).
//
// Never suspended: the calling thread and the agent's own threads, whatever the filter says, so that a dump
// never waits for a thread of the agent that was stopped in the middle of its work. The agent's threads are
// known by identity alone, by their Thread objects: every thread of the agent attaches from native code, and
// AgentThreads records each as it attaches; the threads are listed only while none of the agent's attaches or
// detaches is under way (JvmtiThreadListing), so an agent thread the listing meets is always recorded. A
// program's thread is suspended whatever its name or its group (the agent's own ThreadGroup included: any
// program may start threads in it). A listed thread without the alive state (one that attaches and whose
// Thread object is not constructed yet, or one that ended) is never a candidate either.
//
// What costs is a busy thread (one that runs Java code): its suspension waits until the thread reaches a
// point where it can stop, which on a loaded machine means until it is scheduled again. A thread that waits
// in the VM or runs native code stops at once. So the threads are listed and named first (with their states,
// in one VM call), the busy ones are suspended first. Before JVMTI 21 suspensions of different threads run
// side by side: the busy ones are suspended all at once, each by a helper thread of its own ("qvagenthelper",
// at most m_maxHelpers), so that their waits overlap; once they all stand still, the others. The helpers start
// a few each (a thread that starts many one after the other is preempted between them on a loaded machine),
// and they stay attached, idle, for m_helperLingerMillis after a suspension, so that the next suspension of a
// series of dumps (a usual diagnosis takes a few, some seconds apart) finds them ready; then they detach.
// From JVMTI 21 on the VM lets only one suspension or resumption run at a time, and every call about one
// thread costs as much as the VM has threads: there the calling thread suspends them alone, in the same
// order, kListLength at a time (SuspendThreadList). Resuming is one ResumeThreadList, the busy threads last,
// on the calling thread.
//
// What a thread was doing when it was stopped: a thread that sleeps or is parked stays there when it is
// suspended, but when its time runs out (or it is unparked) meanwhile it leaves the wait, turns RUNNABLE and
// stops on its way back into Java. So its state is read just before and just after its SuspendThread (from
// JVMTI 21 on: the state it was listed with), and waitedWhenStopped tells the waiting state it had then.
//
// A watchdog thread of the suspender bounds every suspension as a whole (JvmtiStandstill): once the
// suspension has been in force for the bound (m_watchdogMillis), whatever the dump does meanwhile (a VM call
// that does not return, or thousands of short ones that add up), it resumes the threads at once, so that a VM
// call that waits for one of them (a garbage collection held up by a thread suspended inside a JNI critical
// region) completes. The suspension is then given up: isGivenUp answers true, the dump ends with its own
// error, and this is logged once with how long the threads really stood still:
// from JVMTI 21 on the VM makes the resumption wait while a suspension is still under way (a busy thread that
// reaches no safepoint poll for seconds, which stalls the VM's own safepoints as well), so the threads may
// stand still longer than the bound there. The watchdog attaches before the threads are listed (an attach may
// need the heap) and stays attached, idle, for the suspender's later suspensions (a suspender that serves one
// dump after the other keeps one watchdog thread); helpers that attach later join in once attached. Without
// a watchdog nothing is suspended.
//
// No wait of a suspension is without a bound of its own either, whatever the VM calls do: a thread that waits
// for the helpers while threads stand still (for a helper that does not come back, for a resumption by the
// watchdog that does not end) acts itself once the watchdog's bound and kOwnActionMillis have passed: it
// gives the suspension up, or resumes the watchdog's threads once more; a helper that comes back later lets
// its thread go at once. The waits before any thread is suspended (for the watchdog's attach, for the agent's
// attaches, for an earlier resumption) end after kPreparationMillis with nothing suspended.
//
// The threads it suspended are kept as global references until resumeAll, which needs no JNI environment to
// resume them (ResumeThreadList needs none; only the fallback and the deletion of the references do). A
// resume that fails for some threads still resumes the others, frees everything and then reports the first
// failure. The helpers end without holding up resumeAll; the destructor waits for them and the watchdog.
//
// Nothing the suspender's threads do while threads stand still waits outside the bound: the dumping thread
// (with heldLines installed from before suspendAll until after resumeAll), the helpers and the watchdog keep
// their log lines in the standstill's hold, and the dumping thread writes them once the threads run again
// (writeHeldLines).
//
// Threads: suspendAll and resumeAll run on one thread at a time (the dump's); the helpers and the watchdog are
// the suspender's own.
class JvmtiThreadSuspender : public agent::thread::ThreadSuspender {
public:
    // The thread of an IBM VM that every dump leaves running.
    static constexpr const char* kJitThreadName = "JIT Compilation Thread";
    static constexpr const char* kJitThreadGroup = "system";
    // The name of the suspender's helper and watchdog threads.
    static constexpr const char* kHelperThreadName = "qvagenthelper";
    // From this JVMTI version on the VM runs one suspension at a time.
    static constexpr jint kFirstVersionSuspendingOneAtATime = 21;
    // How long past the watchdog's bound a thread that waits while threads stand still leaves it to the
    // watchdog before it acts itself.
    static constexpr int64_t kOwnActionMillis = 500;
    // How long a suspension waits, before anything is suspended, for what it needs.
    static constexpr int64_t kPreparationMillis = 60000;
    // The threads a VM that suspends one at a time is asked to suspend in one call: each call holds every
    // virtual thread's mounting back once, and the watchdog may give the suspension up between calls.
    static constexpr size_t kListLength = 256;

    using Settings = SuspensionSettings;

    // Signatures of the VM's exported suspension functions.
    using VmThreadFunction = void (*)(JNIEnv*, jobject);

    // agent and jvmti are not owned; suspend is the flag handed to the filter.
    JvmtiThreadSuspender(JavaAgent* agent, jvmtiEnv* jvmti, bool suspend,
                         const Settings& settings = Settings());
    // resumeAll (a failure is the severe line "JvmtiThreadSuspender::~JvmtiThreadSuspender() ... an Exception
    // occurred while resuming threads!"), then waits for the helpers' end.
    ~JvmtiThreadSuspender() override;

    // Suspends every live Java thread but the caller and the agent's own that the filter (null: every one)
    // admits; nothing when a suspension is in force already, or when the calling thread has no JNI
    // environment. Failures for single threads are logged and skipped; a failure to list the threads throws
    // JvmtiError "Could not get all threads".
    void suspendAll(Filter filter) override;
    // The same, with the threads listed into listing (the caller's, which keeps them for the dump: every live
    // thread but the suspension's helpers and watchdog, with names and states); listing->listed() tells
    // whether they could be listed.
    void suspendAll(Filter filter, JvmtiThreadListing* listing);
    // Resumes what suspendAll suspended (nothing when the watchdog did); the suspender is idle afterwards,
    // also when it throws: JvmtiError "Error resuming Threads" when the list call failed, or the first
    // thread's failure "Thread[%d] '%s' could not be resumed, behavior of the SUD might be compromised.".
    void resumeAll() override;

    // Lets those of the suspended threads run again at once that pick admits (it gets the thread and its
    // JVMTI hash code, so that it can tell threads apart without a JNI call each); the others stay suspended
    // until resumeAll. Nothing once the watchdog gave the suspension up (it resumed them all). A failure is
    // logged.
    void resumeSome(JNIEnv* env, const std::function<bool(jthread, jint)>& pick);

    // The JVMTI state a suspended thread had when it was stopped, as far as it waited then (sleeping, parked
    // or in Object.wait; read just before and just after its suspension): true with *state set, false for a
    // thread that did not wait then or that this suspender does not hold (hashCode is its JVMTI hash code).
    // Valid until resumeSome or resumeAll let the thread go.
    bool waitedWhenStopped(JNIEnv* env, jthread thread, jint hashCode, jint* state) const;

    bool getSuspendFlag() const { return m_suspend; }
    // Lets the idle helpers and the watchdog end and detach now, outside a suspension (the VM ends); the
    // destructor joins them. A later suspension starts them again.
    void letCrewGo();
    // For the next suspendAll (none in force).
    void setSuspendFlag(bool suspend) { m_suspend = suspend; }
    void setSettings(const Settings& settings);
    // Whether the watchdog resumed the threads: what is read from now on no longer holds for one moment.
    bool isGivenUp() const;
    // How long the threads of the last suspension stood still, from the first one's stop to their resumption
    // (0 when none stood still).
    int64_t lastStandstillMillis() const;
    // The text of the failure a dump ends with once the suspension was given up.
    std::string givenUpText() const;
    // The threads suspendAll listed (0 before).
    int32_t getListedCount() const { return m_listed; }
    // Where the dumping thread's log lines go while threads stand still (installed by the caller with
    // util::LogHold::Scope around suspendAll and resumeAll), and their writing once the threads run again.
    util::LogHold* heldLines() { return &m_standstill.lines(); }
    void writeHeldLines() { m_standstill.writeLines(); }

    // The filter of the dumps: every thread but an IBM VM's JIT compiler thread ("JIT Compilation Thread" in
    // "system") while suspend is set; none while it is clear.
    static bool jitFilter(bool suspend, const char* name, const char* groupName);
    // Whether a thread in that JVMTI state costs a wait to suspend: it runs Java code (or VM code on its
    // behalf), not native code, and waits for nothing.
    static bool isBusy(jint state);
    // Whether a VM of that JVMTI version suspends several threads side by side.
    static bool suspendsSideBySide(jint jvmtiVersion);

    // The VM's exported functions (null when the VM has none), looked up at the first construction.
    static VmThreadFunction getVmSuspend();
    static VmThreadFunction getVmResume();

private:
    struct Suspended {
        jthread m_thread;  // global reference
        std::string m_name;
        bool m_busy;
        jint m_hashCode;
        // The state it had when stopped, when it waited then; 0 otherwise.
        jint m_waited;
    };
    struct Candidate {
        // Waiting to be taken, taken by a thread that suspends it, done with (not suspended by us, or resumed
        // again), suspended and kept in m_suspended.
        enum State { kWaiting, kTaken, kDone, kKept };
        jthread m_thread;  // global reference
        std::string m_name;
        bool m_busy = false;
        jint m_hashCode = 0;
        // The JVMTI state it had when the threads were listed.
        jint m_listedState = 0;
        State m_state = kWaiting;
    };
    // The candidates of one suspension, shared by the threads that suspend them (a helper that comes back
    // late still finds them). Under m_mutex but the list itself, which does not change once shared.
    struct Round {
        std::vector<Candidate> m_candidates;
        // The next candidate to take; the busy candidates whose suspension has not ended.
        size_t m_next = 0;
        int64_t m_busyLeft = 0;
        // The suspension went on without whoever still holds a candidate: that thread lets it go and deletes
        // its reference.
        bool m_closed = false;
    };

    // Writes the lines held back at its end unless threads of the suspension stand still then.
    struct LinesOnceRunning {
        JvmtiThreadSuspender& m_owner;
        ~LinesOnceRunning();
    };

    // The calling thread's JNI environment, or null.
    JNIEnv* currentEnv() const;
    // The threads of a listing to suspend, as global references of their own, the busy ones first.
    std::vector<Candidate> listCandidates(JNIEnv* env, Filter filter, const JvmtiThreadListing& listing);
    // Suspends candidates of round one by one on helpers (or here, without any): the body of one helper.
    void suspendShare(JNIEnv* env, Round& round);
    // Suspends the candidates of round here, kListLength at a time (SuspendThreadList): true when done; false,
    // with nothing suspended, when the VM lacks the capability (its own function suspends one by one).
    bool suspendInLists(JNIEnv* env, Round& round);
    // Whether the VM suspends several threads side by side (before JVMTI 21).
    bool sideBySide() const;
    // Suspends one thread (SuspendThread, else the VM's function); true when it is now suspended by us.
    bool suspendOne(JNIEnv* env, jthread thread);
    // The JVMTI state of a thread, 0 when the VM cannot tell.
    jint stateOf(jthread thread) const;
    // Resumes threads through ResumeThreadList (or the VM's function, with env); one result per thread. False
    // (nothing resumed) when only the VM's function could and there is no environment for it.
    bool resumeList(JNIEnv* env, const std::vector<jthread>& threads, std::vector<jvmtiError>& results);
    // Deletes the global references (with env when there is one).
    void forget(JNIEnv* env, const std::vector<jthread>& threads);

    // ---- helpers and watchdog

    // The helpers a suspension of candidates wants: one per busy thread, at most m_maxHelpers; none on a VM
    // that suspends one thread at a time.
    int32_t helperCount(const std::vector<Candidate>& candidates) const;
    // Starts the watchdog unless it is attached from an earlier suspension (it attaches meanwhile); false
    // when an earlier one did not end in time.
    bool startWatchdog();
    // Waits until the watchdog attached or failed; false without a watchdog.
    bool awaitWatchdog();
    // How long a thread waits while threads stand still before it acts itself.
    std::chrono::milliseconds suspendedWait() const;
    // After a suspension: the helpers stay attached, idle, for m_helperLingerMillis, then end and detach on
    // their own; the watchdog stays for the next suspension.
    void releaseCrew();
    // Ends and joins the helpers and the watchdog.
    void stopCrew();
    void watchdogBody();
    void watch(JNIEnv* env, std::unique_lock<std::mutex>& lock);
    // Resumes what is suspended and gives the standstill up (m_mutex held on entry and exit, released
    // meanwhile); nothing when it was given up already. The watchdog's step, or that of a thread that waited
    // for the helpers in vain.
    void giveUp(JNIEnv* env, std::unique_lock<std::mutex>& lock);
    // Waits on m_changed until done holds; a thread that waits while threads stand still gives the suspension
    // up itself after suspendedWait (m_mutex held).
    template <typename Done>
    void waitWhileSuspended(JNIEnv* env, std::unique_lock<std::mutex>& lock, Done done);

    JavaAgent* m_agent;
    jvmtiEnv* m_jvmti;
    bool m_suspend;
    Settings m_settings;
    int32_t m_listed;

    // ---- under m_mutex
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::condition_variable m_watchChanged;
    std::vector<Suspended> m_suspended;
    // The places in m_suspended by hash code, once suspendAll is done.
    std::unordered_multimap<jint, size_t> m_index;
    // From the first suspension to the resumption: its clock, bound, held lines and give-up.
    JvmtiStandstill m_standstill;
    std::thread m_watchdog;
    bool m_watchdogAttached;
    bool m_watchdogFailed;
    bool m_watchdogEnded;
    bool m_stopWatchdog;
    // Not under m_mutex: the helpers have a lock of their own.
    JvmtiHelperCrew m_helpers;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
