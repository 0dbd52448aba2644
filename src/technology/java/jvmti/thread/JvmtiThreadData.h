#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/thread/ThreadData.h"

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace thread {

// The record the JVMTI agent keeps in the JVMTI thread-local storage of every Java thread while the thread
// events are on: the base record and a global reference of the thread. The ThreadStart callback makes it and
// stores it, the ThreadEnd callback takes it out and deletes it on the ending thread, whose JNI environment
// it then carries, so that the global reference is deleted there. Nothing else stores a record: a dump that
// meets a thread without one reads it through a record of its own, which goes as soon as it was read
// (describe), so that no record outlives its thread when the thread events are off.
//
// The registry of the records is guarded by the agent's "AgentThreadLock": describe holds it exclusively
// while it reads a stored record, ThreadEnd takes it shared once the record is out of the storage and before
// it deletes it, so that no record goes while a dump reads it. Neither holds it across a VM call that
// suspends a thread or waits for one, and ThreadStart takes it not at all.
//
// Threads: written on its own thread or under "AgentThreadLock"; renames are counted for every record at
// once, from any thread.
class JvmtiThreadData : public agent::thread::ThreadData {
public:
    // What a dump reads of a thread.
    struct Facts {
        std::string m_name;
        std::string m_groupName;
        int32_t m_priority = -1;
        int64_t m_startTicks = 0;
    };

    // The base record with env and startTicks, and a global reference of thread. A Java exception pending
    // afterwards is the warning "An exception occurred while allocating memory for a new Thread" (and
    // cleared); a null reference the warning "Not enough memory!". jvmti is not owned.
    JvmtiThreadData(agent::BaseAgent* agent, jthread thread, jvmtiEnv* jvmti, JNIEnv* env,
                    int64_t startTicks);
    // Deletes the global reference through the record's JNI environment (when it has one).
    ~JvmtiThreadData() override;

    // Name and priority from GetThreadInfo, the group's name (GetThreadGroupInfo) once, both in standard
    // UTF-8; "-" and -1 when the VM cannot say. Clears the stale flag.
    void loadThreadInfo() override;

    // The facts of a thread for a dump: those of its stored record, loaded again while "AgentThreadLock" is
    // held, or, for a thread without one, those of a record of the caller's that goes at once (the agent's
    // start ticks). JvmtiError "Error getting ThreadLocalStorage" when the VM cannot tell (error 15: the
    // thread ended). Runs on a thread of the agent's; the few references it makes go with a local frame of
    // its own in env (the caller's environment).
    static Facts describe(JavaAgent* agent, jvmtiEnv* jvmti, JNIEnv* env, jthread thread);

    jthread getThread() const { return m_thread; }
    // A thread was renamed (the agent's setThreadName native): every record reads its thread's group again at
    // its next use (the name is read at every use). Counted without touching any record, so that it needs no
    // lock and no VM call on the renaming thread.
    static void threadRenamed();
    // Whether a thread was renamed since the record read its group.
    bool isStale() const;

private:
    struct Borrowed {};
    // A record of the caller's over its own reference of thread, which it neither keeps nor deletes.
    JvmtiThreadData(agent::BaseAgent* agent, jthread thread, jvmtiEnv* jvmti, int64_t startTicks, Borrowed);

    void copyTo(Facts& facts) const;

    jthread m_thread;
    jvmtiEnv* m_jvmti;
    bool m_ownsReference;
    // The count of renames when the group was read.
    std::atomic<uint64_t> m_renamesSeen;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
