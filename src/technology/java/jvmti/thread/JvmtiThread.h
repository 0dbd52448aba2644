#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/thread/Thread.h"
#include "technology/java/jvmti/thread/JvmtiDumpReader.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "technology/java/jvmti/thread/LockedMonitors.h"

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace thread {

// The thread support of the JVMTI agent: thread dumps of the VM's Java threads, the suspenders of the dumps
// and the per-thread records (JvmtiThreadData) in the threads' JVMTI thread-local storage.
//
// A dump is taken in one go and sent afterwards: collectThreads suspends the threads (unless the dump leaves
// them running), reads every thread's info, stack and monitors into memory (JvmtiDumpReader), and resumes
// them before it returns; a thread that may be inside a JNI critical region runs again before the monitors
// are read (a VM call that names monitors may need a collection). What is sent of a thread is what it was
// doing when it was stopped. The send operations then only write what was read. So the Collector's pace
// never keeps the VM's threads stopped, and nothing read from a thread's record is used after collectThreads
// (isDetachedAfterCollect). A JVMTI failure while reading is kept and raised when the dump reaches the record
// it belongs to, so the records before it still go out, as if they had been read one by one. Each thread's
// reading is a step the suspender's watchdog bounds: when it resumed the threads, the dump ends with that
// failure at the next record to read.
//
// Threads and monitors are named by their JVMTI object hash code (the identity hash code); on an IBM VM a
// code with its upper 16 bits clear carries its lower half twice. Names and signatures are sent in standard
// UTF-8.
//
// Threads: a dump runs on one thread (the controller's); it reads the records' start ticks under their
// registry's lock (guardsOwnRecords); getThreadData runs on any thread.
class JvmtiThread : public agent::thread::Thread {
public:
    // Frames read per thread for a dump.
    static constexpr jint kMaxDumpFrames = 512;
    static constexpr const char* kIbmVendor = "IBM Corporation";
    static constexpr const char* kVendorProperty = "java.vm.vendor";

    // agent and jvmti are not owned.
    JvmtiThread(JavaAgent* agent, jvmtiEnv* jvmti);
    // releaseThreads; a failure is the severe line "JvmtiThread::~JvmtiThread() ... %s".
    ~JvmtiThread() override;

    // Suspends the threads as the option threaddumpsuspendthreads and leaveRunning say (the option's 0 or 1
    // wins over the request), reads the dump and resumes them. The threads kept are those the suspension
    // listed alive (all but its own helpers and watchdog); one that ended before its record was read is left
    // out. A suspension the watchdog gave up is followed by a dump that leaves the threads running (logged).
    // Throws JvmtiError ("Error getting all StackTraces") or IllegalStateException when the dump cannot be
    // read.
    void collectThreads(JNIEnv* env, bool leaveRunning) override;
    // Forgets the dump and resumes what is still suspended (after a failure); the thread count is -1 again.
    void releaseThreads() override;
    // The dump state of a JVMTI thread state (java.lang.Thread's state bits).
    int32_t mapThreadState(int32_t vmState) override;
    // 1
    int32_t getDumpFlag() override;
    // The records of the thread at index (0 to getThreadCount() - 1): JvmtiError 10 "Invalid thread index"
    // beyond them, or the failure met while that record was read.
    void sendThreadInfo(agent::thread::ThreadDumpClient* client, int32_t index) override;
    void sendStackTrace(agent::thread::ThreadDumpClient* client, int32_t index) override;
    // Per thread in dump order: the monitor it waits to enter (with it among the waiters), then the monitors
    // it owns, in the VM's order.
    void sendMonitorInfo(agent::thread::ThreadDumpClient* client) override;
    // The threads of the collected dump; without one, the VM's live threads (JvmtiError "Error getting all
    // Threads").
    int32_t getThreadCount() override;
    agent::thread::ThreadSuspender* createThreadSuspender(JNIEnv* env) override;
    // The calling thread's record, or null (none stored, or the VM cannot say).
    agent::thread::ThreadData* getThreadData(JNIEnv* env) override;
    bool isDetachedAfterCollect() override { return true; }
    // The records' start ticks are read under the records' own registry lock (JvmtiThreadData::startTicksOf).
    bool guardsOwnRecords() override { return true; }

    // Lets the threads the dumps keep attached between them (the suspension's watchdog and idle helpers) end
    // and detach now, while the VM can still let them: the VM ends. Does not wait for them.
    void letHelpersGo();
    // The suspend flag of the last dump (true before the first).
    bool getSuspendFlag() const { return m_suspend; }
    // Whether the watchdog gave the last dump's suspension up (the dump was taken again with the threads
    // running).
    bool wasGivenUp() const { return m_givenUp; }
    // How long the last dump's suspension held the threads still (0 when it held none).
    int64_t lastStandstillMillis() const { return m_suspender != nullptr ? m_suspender->lastStandstillMillis() : 0; }
    // How the suspenders it makes share and bound a suspension (set before a dump).
    void setSuspenderSettings(const JvmtiThreadSuspender::Settings& settings) {
        m_suspenderSettings = settings;
    }
    // The key of an object: its JVMTI hash code (JvmtiError "Couldn't get Object HashCode"), spread over
    // both halves on an IBM VM.
    int32_t keyOf(jobject object);
    // The key of an identity hash code.
    int32_t keyFromHashCode(int32_t code) const;
    static int32_t spreadIbmHashCode(int32_t code);

    // Whether a dump takes a monitor's owner and waiters from the VM's GetObjectMonitorUsage. From JVMTI 23
    // on that call may crash the VM when a native thread attaches meanwhile (the VM's thread list then holds
    // a thread without its Java object), so a dump builds the monitor records from what it read of every
    // thread (the monitors each owns, enters or re-enters, and waits on) instead, with the entries the VM's
    // own lock records count (LockedMonitors).
    static bool asksMonitorUsage(jint jvmtiVersion);
    static constexpr jint kFirstVersionWithoutUsage = 23;

private:
    friend class JvmtiDumpReader;

    // Whether the agent's debug flag debugThreadDumpNative is set and the log takes debug lines.
    static bool isThreadDumpDebug(JavaAgent* agent);
    // The dump for the record of the thread at index at stage (the failure met there is raised again, an
    // index beyond the threads is JvmtiError 10 "Invalid thread index").
    JvmtiDumpRecords& dumpAt(DumpStage stage, int32_t index);
    // Whether a thread of the dump (its stack record and the JVMTI state it had when stopped) may be inside a
    // JNI critical region: not waiting in the VM, and in native code (or without Java frames, or with a native
    // method on top).
    bool mayBeInCriticalRegion(const jvmtiStackInfo& stack, jint state);
    // One reading of the dump into m_dump, the threads suspended as the suspender's flag says and resumed
    // before it returns; running: none suspended (the reading after a give-up).
    void collect(JNIEnv* env, LockedMonitors* locked, bool running);
    // Resumes the threads; a failure is logged, not raised. The suspender stays for the next dump (its helpers
    // detach meanwhile, its watchdog stays attached).
    void resumeThreads();
    bool isIbm();
    // asksMonitorUsage for this VM's JVMTI version (decided once; a VM that cannot tell is not asked).
    bool asksMonitorUsage();
    // Whether the monitors of a dump come from the VM's lock records in one call rather than from JVMTI calls
    // per thread (from JVMTI 21 on, where each costs as much as the VM has threads; decided once).
    bool monitorsInOneCall();
    // The VM's lock records, made ready on the calling thread; null where the VM cannot tell them.
    LockedMonitors* lockedMonitors(JNIEnv* env);

    JavaAgent* m_agent;
    jvmtiEnv* m_jvmti;
    // -1 undecided, else 0 or 1.
    int32_t m_ibm;
    // -1 undecided, else 0 or 1 (asksMonitorUsage, monitorsInOneCall).
    int32_t m_monitorUsage;
    int32_t m_monitorsInOneCall;
    bool m_suspend;
    // The watchdog gave the last dump's suspension up.
    bool m_givenUp = false;
    // The dumped thread count while a dump holds its threads, else -1: the count native reads it from any
    // Java thread while the controller's dump writes it.
    std::atomic<int32_t> m_threadCount;
    JvmtiThreadSuspender::Settings m_suspenderSettings;
    // The suspender of every dump, made at the first.
    std::unique_ptr<JvmtiThreadSuspender> m_suspender;
    std::unique_ptr<LockedMonitors> m_locked;
    std::unique_ptr<JvmtiDumpRecords> m_dump;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
