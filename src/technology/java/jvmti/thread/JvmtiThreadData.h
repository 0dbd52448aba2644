#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>

#include "agent/thread/ThreadData.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

// The record the JVMTI agent keeps in the JVMTI thread-local storage of every Java thread it met: the base
// record and a global reference of the thread. The ThreadStart callback makes it (a thread dump makes one for
// a thread it meets without one) and the ThreadEnd callback deletes it on the ending thread, whose JNI
// environment it then carries, so that the global reference is deleted there.
//
// Threads: written on its own thread or under the agent's "AgentThreadLock"; the stale flag may be set from
// any thread.
class JvmtiThreadData : public agent::thread::ThreadData {
public:
    // The base record with env and startTicks, and a global reference of thread. A Java exception pending
    // afterwards is the warning "An exception occurred while allocating memory for a new Thread" (and
    // cleared); a null reference the warning "Not enough memory!". jvmti is not owned.
    JvmtiThreadData(agent::BaseAgent* agent, jthread thread, jvmtiEnv* jvmti, JNIEnv* env,
                    int64_t startTicks);
    // Deletes the global reference through the record's JNI environment (when it has one).
    ~JvmtiThreadData() override;

    // Name and priority from GetThreadInfo, the group's name (GetThreadGroupInfo) once; "-" and -1 when
    // the VM cannot say. Clears the stale flag.
    void loadThreadInfo() override;

    jthread getThread() const { return m_thread; }
    // Set when the thread's name may have changed: its name and group are read again at the next use.
    void markStale() { m_stale.store(true, std::memory_order_relaxed); }
    bool isStale() const { return m_stale.load(std::memory_order_relaxed); }

private:
    jthread m_thread;
    jvmtiEnv* m_jvmti;
    std::atomic<bool> m_stale;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
