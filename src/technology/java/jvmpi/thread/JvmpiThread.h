#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/thread/Thread.h"
#include "technology/java/jvmpi/JvmpiClassDescriptions.h"
#include "technology/java/jvmpi/JvmpiInterface.h"

namespace technology {
namespace java {
namespace jvmpi {

class JvmpiAgent;
class JvmpiClassLoadEventResponse;
class JvmpiMonitorDumpEventResponse;
class MonitorDump;

namespace thread {

class JvmpiThreadData;
class JvmpiThreadSuspender;

// The thread dumps of a JVMPI virtual machine (the thread model of agent::thread::Thread).
//
// collectThreads takes "AgentDataLock", switches garbage collection off, suspends the other Java threads (the
// JVMPI suspension filter) and asks the VM for a monitor dump; releaseThreads undoes all of it in reverse
// order. "AgentDataLock" is taken before the suspension, so that no suspended thread can hold it while the
// dump's requests need it. When the monitor dump holds call traces, the dump lists exactly its threads in its
// order with their stacks and states; otherwise it lists the agent's thread list with GetCallTrace stacks and
// GetThreadStatus states. Threads and monitors are identified by the identity hash code of their Java object
// (-1 when it cannot be had); JVMPI gives no CPU time of a thread (-1).
//
// Threads: a dump runs on the thread of JavaAgent::createThreadDump, which holds "AgentThreadLock"
// exclusively, so the thread list does not change meanwhile. Between dumps the object holds nothing but its
// frame buffer.
class JvmpiThread : public agent::thread::Thread {
public:
    // Frames read of one thread's stack without the monitor dump.
    static constexpr int32_t kMaxFrames = 1024;

    // The agent is not owned.
    explicit JvmpiThread(JvmpiAgent* agent);
    // releaseThreads (a failure is logged).
    ~JvmpiThread() override;

    void collectThreads(JNIEnv* env, bool leaveRunning) override;
    // Deletes the monitor dump, resumes the threads, switches garbage collection on and releases
    // "AgentDataLock"; a thread that could not be resumed is thrown (JvmpiError) after all of that.
    void releaseThreads() override;
    // The JVMPI thread status (interrupted and suspended bits ignored): runnable 2, waiting to enter a monitor
    // 3, waiting on a condition 4, 0 for 0, 255 for anything else.
    int32_t mapThreadState(int32_t vmState) override;
    int32_t getDumpFlag() override;
    // Throw util::OutOfRangeException "Out of range" for an index outside the dump, JvmpiError "Couldn't get
    // Thread!" for a listed thread without a record.
    void sendThreadInfo(agent::thread::ThreadDumpClient* client, int32_t index) override;
    void sendStackTrace(agent::thread::ThreadDumpClient* client, int32_t index) override;
    // The Java monitors of the monitor dump (raw monitors are passed over); reading stops at a record that
    // does not fit the dump's bytes, with a warning.
    void sendMonitorInfo(agent::thread::ThreadDumpClient* client) override;
    int32_t getThreadCount() override;
    agent::thread::ThreadSuspender* createThreadSuspender(JNIEnv* env) override;
    // The calling thread's record (env null: GetEnv of the agent's VM), or null.
    agent::thread::ThreadData* getThreadData(JNIEnv* env) override;

    // The identity hash code of the object (garbage collection must be off), -1 when it cannot be had
    // ("Couldn't get hashCode of object! %s" at warning). The local reference is released.
    int32_t objectKey(jobjectID object);
    // The key of the thread of env: the identity hash code of its java.lang.Thread.
    int32_t threadKey(JNIEnv* threadEnv);

private:
    struct Held;

    // The record of a listed thread (snapshot of the thread list).
    JvmpiThreadData* listedThread(int32_t index) const;
    // The record of a thread of the monitor dump: the stored one, or a new one (names loaded, stored, not
    // listed).
    JvmpiThreadData* recordOf(JNIEnv* threadEnv);
    // The priority of the thread of env (getPriority), -1 when it cannot be had.
    int32_t threadPriority(JNIEnv* threadEnv);
    // The monitor dump of this dump, or null.
    const MonitorDump* monitorDump() const;

    JvmpiAgent* m_agent;
    JNIEnv* m_env;
    bool m_suspendFlag;
    // What collectThreads took, released in reverse order.
    std::unique_ptr<Held> m_held;
    std::unique_ptr<JvmpiMonitorDumpEventResponse> m_monitorDump;
    bool m_useMonitorDump;
    std::vector<JvmpiThreadData*> m_threads;
    std::vector<JVMPI_CallFrame> m_frames;
    // The class descriptions of this dump, each asked for once.
    JvmpiClassDescriptions m_classes;
};

}  // namespace thread
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
