#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/thread/ThreadDumpClient.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"

namespace util {
class Log;
}

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

class JvmtiThread;
class JvmtiThreadSuspender;
class LockedMonitors;

// Where a dump's reading failed: the record the failure is raised at.
enum class DumpStage { kNone, kThreadInfo, kStackTrace, kMonitors };

// The keys of the threads that wait for a monitor, shared by the monitor's records: a monitor's record is sent
// once for every thread that waits for it, and copies would grow with the square of the threads (10,000
// threads in Object.wait on one monitor made 400 MB of them). Membership is answered from a set made at the
// first question.
class SharedKeys {
public:
    size_t size() const { return m_shared != nullptr ? m_shared->m_keys.size() : 0; }
    bool empty() const { return size() == 0; }
    const int32_t* data() const { return m_shared != nullptr ? m_shared->m_keys.data() : nullptr; }
    const int32_t* begin() const { return data(); }
    const int32_t* end() const { return data() + size(); }
    int32_t operator[](size_t index) const { return m_shared->m_keys[index]; }
    // Adds a key to this record's keys alone (the shared ones are copied first).
    void push_back(int32_t key);
    bool contains(int32_t key) const;

private:
    struct Shared {
        std::vector<int32_t> m_keys;
        // Made at the first question, for every record that shares the keys.
        std::unique_ptr<std::unordered_set<int32_t>> m_set;
    };
    std::shared_ptr<Shared> m_shared;
};

// What a thread dump sends, read while the threads were stopped.
struct JvmtiDumpRecords {
    // The texts of a method, read once per dump. A method whose class went away meanwhile (unloaded) is
    // unknown: every text "-", every line -1.
    struct Method {
        std::string m_classSignature;
        std::string m_name;
        std::string m_signature;
        std::string m_sourceFile;
        bool m_hasSourceFile = false;
        // The line number table: not read yet, read (possibly empty), or absent (every line -1).
        int m_tableState = 0;
        std::vector<jvmtiLineNumberEntry> m_lines;
    };
    struct Frame {
        const Method* m_method;
        int32_t m_line;
    };
    struct ThreadRecord {
        std::string m_name;
        std::string m_groupName;
        agent::thread::ThreadDumpClient::ThreadInfo m_info;
        std::vector<Frame> m_frames;
        // The JVMTI state it had when it was stopped.
        jint m_vmState = 0;
    };
    struct Monitor {
        agent::thread::ThreadDumpClient::MonitorInfo m_info;
        std::string m_classSignature;
        SharedKeys m_waiters;
        SharedKeys m_notifyWaiters;
    };

    std::vector<ThreadRecord> m_threads;
    std::vector<Monitor> m_monitors;
    std::unordered_map<jmethodID, Method> m_methods;
    DumpStage m_failedStage = DumpStage::kNone;
    int32_t m_failedIndex = -1;
    std::exception_ptr m_failure;
};

// Reads a thread dump from the VM into JvmtiDumpRecords for JvmtiThread::collectThreads: each thread's record
// and frames (readThread), then, once the threads that may be inside a JNI critical region run again, what
// each waits for and owns (gatherMonitors), then the monitor records (writeMonitors).
//
// A thread's state is the one it had when it was stopped: a thread suspended while it slept or was parked
// whose wait ended meanwhile stands on its way back into Java, RUNNABLE with the wait's native method on top;
// it is sent with the state the suspender saw when it stopped it. One stopped on its way into or out of
// Thread.sleep or Unsafe.park (or left there by an earlier suspension, not scheduled since) has not returned
// from the wait either and is sent in it: sleeping, or parked with or without a time-out as LockSupport's
// caller frame asked.
//
// Monitor records: before JVMTI 23 from the VM's usage of each monitor (GetObjectMonitorUsage, asked once per
// monitor), whose waiters before JDK 23 list a thread in Object.wait as well: such a thread is sent among the
// notify waiters only. From JVMTI 23 on the usage is not asked (JvmtiThread::asksMonitorUsage): a record is
// built from what the dump read of every thread, with the owner's entries from the VM's lock records
// (LockedMonitors). A monitor that a thread of the dump waits to enter and none owns is owned by a thread
// outside the dump (a virtual thread, which JVMTI does not name there): it is sent owned, with the owner key
// kOutsideOwnerKey and the entry count 1.
//
// The monitors a thread owns are named by JVMTI (GetOwnedMonitorInfo), but not those of a thread that may be
// inside a JNI critical region: the VM would stop that thread at its next call into the VM while it may need
// a collection, which such a thread holds up, and the VM would stand still for good. They come from the VM's
// lock records instead (no object then: the record is built by key from what the dump read), or are left out
// where the VM cannot tell them.
//
// Everything it reads while threads stand still is within the suspender's bound: once the watchdog gave the
// suspension up, the next read throws. Texts go out in standard UTF-8.
//
// Threads: the dump's thread only.
class JvmtiDumpReader {
public:
    // The owner key of a monitor owned by a thread outside the dump: no identity hash code is 0.
    static constexpr int32_t kOutsideOwnerKey = 0;

    // owner, dump and suspender (null: a dump that leaves the threads running) are not owned; locked (null:
    // the VM cannot tell) gives the VM's lock records.
    JvmtiDumpReader(JvmtiThread& owner, JNIEnv* env, JvmtiDumpRecords& dump, JvmtiThreadSuspender* suspender,
                    LockedMonitors* locked);
    // Deletes the global references it made.
    ~JvmtiDumpReader();
    JvmtiDumpReader(const JvmtiDumpReader&) = delete;
    JvmtiDumpReader& operator=(const JvmtiDumpReader&) = delete;

    // The records of one thread whose facts were read before.
    void readThread(const jvmtiStackInfo& stack, const JvmtiThreadData::Facts& facts);
    // What the thread at index (its stack record is stack) waits for and owns, kept for writeMonitors; the
    // monitors it owns come from the VM's lock records when it may be inside a JNI critical region.
    void gatherMonitors(int32_t index, const jvmtiStackInfo& stack, bool mayHoldRegion);
    // What every thread read (stacks in the order read) waits for and owns, from the VM's lock records in one
    // call, without a JVMTI call per thread (which from JVMTI 21 on costs as much as the VM has threads): the
    // monitors are named by identity hash code and class. False, with nothing gathered, when the VM cannot
    // tell them (gatherMonitors per thread then).
    bool gatherAllMonitors(const std::vector<const jvmtiStackInfo*>& stacks);
    // The monitor records of the threads gathered, in their order: per thread the monitor it waits to enter
    // or waits on (with it among the waiters or notify waiters), then the monitors it owns, in the VM's
    // order. The threads' references must still be valid (collectThreads' frame).
    void writeMonitors();

    DumpStage stage() const { return m_stage; }

private:
    // A monitor object of the dump (a global reference, null when none could be made, or for a monitor named
    // by the VM's lock records, with its class signature then) and its key.
    struct Kept {
        jobject m_object = nullptr;
        int32_t m_key = 0;
        std::string m_classSignature;
        // Whether it names a monitor (no identity hash code is 0).
        bool named() const { return m_object != nullptr || m_key != 0; }
    };
    // What one thread waits for and owns.
    struct Gathered {
        int32_t m_index = 0;
        jthread m_thread = nullptr;
        Kept m_contended;
        bool m_waitFrame = false;
        // In Object.wait (not re-entering the monitor).
        bool m_inWait = false;
        std::vector<Kept> m_owned;
        // Its owned monitors are to be taken from the VM's lock records.
        bool m_ownedUnread = false;
        // Its entries per owned monitor key, from the VM's lock records.
        std::unordered_map<int32_t, int32_t> m_entries;
    };
    // A monitor read in this dump: the object (a global reference) and its record as the usage gave it.
    struct Seen {
        jobject m_monitor;
        JvmtiDumpRecords::Monitor m_record;
    };

    // The start of a record's reading: where a failure is raised, and the end of the dump once the
    // suspension was given up (what is read now no longer holds for one moment).
    void begin(DumpStage stage);
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int64_t cpuTimeOf(jthread thread);
    // The JVMTI state the thread had when it was stopped (see the class comment).
    jint stateWhenStopped(const jvmtiStackInfo& stack);
    JvmtiDumpRecords::Method& methodOf(jmethodID id);
    int32_t lineOf(JvmtiDumpRecords::Method& method, const jvmtiFrameInfo& frame);
    // The object whose monitor the thread at index waits on in Object.wait: the receiver of the topmost
    // Object.wait frame of its stack that gives one, or null.
    jobject waitedOn(int32_t index, const jvmtiStackInfo& stack);
    // The monitor the thread at index waits to enter or waits on, through JVMTI, into gathered.
    void contendedThroughJvmti(int32_t index, const jvmtiStackInfo& stack, Gathered& gathered);
    // Whether the thread's frame at depth still runs the method read of it.
    bool inFrameRead(const jvmtiStackInfo& stack, jint depth);
    // The receiver of a wait frame of a thread the VM reads locals of only while it stands still.
    jvmtiError receiverWhileSuspended(const jvmtiStackInfo& stack, jint depth, jobject* receiver);
    // From the VM's lock records: the monitors of the threads whose monitors JVMTI did not name, and the
    // entries of every owned monitor where the VM's usage is not asked.
    void readLockRecords();
    // One monitor record; contending is the thread that waits to enter it or waits on it (or null).
    void readMonitor(const Kept& monitor, jthread contending, bool waitFrame);
    // The record of a monitor read earlier in this dump, or null (monitor null: by key alone).
    const JvmtiDumpRecords::Monitor* knownMonitor(int32_t monitorKey, jobject monitor);
    // The record of a monitor from the VM's usage, kept for the monitor's later records; false when the VM
    // cannot tell the usage (no capability).
    bool readUsage(jobject monitor, int32_t monitorKey, JvmtiDumpRecords::Monitor& record);
    // The record of a monitor from what the dump read of every thread.
    bool usageFromDump(const Kept& monitor, JvmtiDumpRecords::Monitor& record);
    // The class signature of a monitor's object ("Couldn't get Class Signature").
    std::string classSignatureOf(const Kept& monitor);
    // A global reference of a monitor with its key; without a reference (no memory) the monitor is left out.
    Kept keep(jobject monitor);
    // Keeps a record for the monitor's later records in this dump.
    void remember(jobject monitor, int32_t monitorKey, const JvmtiDumpRecords::Monitor& record);

    JvmtiThread& m_owner;
    jvmtiEnv* m_jvmti;
    JNIEnv* m_env;
    JvmtiDumpRecords& m_dump;
    JvmtiThreadSuspender* m_suspender;
    LockedMonitors* m_locked;
    util::Log* m_log;
    bool m_debug;
    DumpStage m_stage = DumpStage::kNone;
    // The VM's lock records were read for every thread (gatherAllMonitors).
    bool m_locksRead = false;
    // The threads that own a monitor of a key and those that wait for one, in dump order (writeMonitors).
    struct ByKey {
        std::vector<const Gathered*> m_owners;
        std::vector<const Gathered*> m_contenders;
    };
    std::unordered_map<int32_t, ByKey> m_byKey;
    std::unordered_multimap<int32_t, Seen> m_seen;
    std::vector<Gathered> m_gathered;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
