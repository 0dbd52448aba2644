#pragma once

#include <jni.h>

#include <cstdint>

#include "agent/thread/ThreadData.h"
#include "technology/java/jvmpi/JvmpiInterface.h"

namespace technology {
namespace java {
namespace jvmpi {

class JvmpiAgent;

namespace thread {

// The record of one Java thread under JVMPI, kept in the thread's JVMPI thread-local storage from its
// THREAD_START (or from the first dump that meets it) to its THREAD_END, and listed in the agent's thread
// list while the thread runs. JVMPI gives no CPU time of other threads: it stays -1.
class JvmpiThreadData : public agent::thread::ThreadData {
public:
    // The agent is not owned; env is the thread's.
    JvmpiThreadData(JvmpiAgent* agent, JNIEnv* env, int64_t startTicks);
    ~JvmpiThreadData() override;

    // The group counts as known; the thread's name and group name come from a requested THREAD_START, whose
    // answer finds this record in the thread's local storage (garbage collection is off while the thread's
    // object id is read).
    void loadThreadInfo() override;

    int64_t getCpuTime() const { return m_cpuTime; }

    // The record in the thread-local storage of env's thread (stored as its agent::thread::ThreadData base),
    // or null.
    static JvmpiThreadData* fromStorage(JVMPI_Interface* jvmpi, JNIEnv* env);
    // Stores the record in the thread-local storage of its thread, as its base.
    static void toStorage(JVMPI_Interface* jvmpi, JvmpiThreadData* record);

private:
    JvmpiAgent* m_jvmpiAgent;
    int64_t m_cpuTime;
};

}  // namespace thread
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
