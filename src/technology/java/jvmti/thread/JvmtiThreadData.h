#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/thread/ThreadData.h"

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace thread {

// The record the JVMTI agent keeps in the JVMTI thread-local storage of every Java thread while the thread
// events are on: the base record and a global reference of the thread. The ThreadStart callback makes it and
// stores it, the ThreadEnd callback takes it out and deletes it on the ending thread, whose JNI environment
// it then carries, so that the global reference is deleted there. Nothing else stores a record. A dump reads
// of the records only their start ticks, through their registry by hash code (startTicksOf), not through the
// thread-local storage: a thread without a record started, as far as the dump can tell, with the agent.
//
// ThreadEnd takes "AgentThreadLock" shared once the record is out of the storage and before it deletes it, so
// that no record goes while someone who took the lock reads it; it holds it across no VM call that suspends a
// thread or waits for one, and ThreadStart takes it not at all.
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

    // A thread as startTicksOf looks it up: its JVMTI hash code and a reference of it.
    struct Lookup {
        jint m_hashCode;
        jthread m_thread;
    };
    // The start ticks of each thread from its record (fallback for a thread without one), without a JVMTI
    // call per thread: from JVMTI 21 on such a call costs as much as the VM has threads. The records that own
    // a reference of their thread are registered by its hash code as they are made and until they go; the
    // registry's lock is never held across a call into the VM that a suspension can stop (a record made or
    // deleted on a thread that stands suspended never holds a dump up), and the lookups hold it but compare
    // references.
    static void startTicksOf(JNIEnv* env, const std::vector<Lookup>& threads, int64_t fallback,
                             std::vector<int64_t>& ticks);

    jthread getThread() const { return m_thread; }
    // A thread was renamed (the agent's setThreadName native): every record reads its thread's group again at
    // its next use (the name is read at every use). Counted without touching any record, so that it needs no
    // lock and no VM call on the renaming thread.
    static void threadRenamed();
    // Whether a thread was renamed since the record read its group.
    bool isStale() const;

private:
    jthread m_thread;
    jvmtiEnv* m_jvmti;
    // Whether it is in the registry of startTicksOf, under m_hashCode.
    bool m_registered;
    jint m_hashCode;
    // The count of renames when the group was read.
    std::atomic<uint64_t> m_renamesSeen;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
