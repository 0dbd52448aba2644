#pragma once

#include <jni.h>

#include <cstdint>

#include "technology/shared/heap/Heap.h"

namespace technology {
namespace java {

class JavaAgent;

// The heap dump driver base of the Java agent (the weak-reference dump, and the JVMTI and JVMPI dumps that
// build on it): its channel is a JavaMemDumpClient, and it reads the JVM's heap usage through
// java.lang.Runtime on the dumping thread.
class JavaHeap : public shared::heap::Heap {
public:
    // Runtime's figures as the Collector gets them; process figures -1 when not known.
    struct MemoryValues {
        int64_t m_maxHeap = 0;
        int64_t m_totalHeap = 0;
        int64_t m_freeHeap = 0;
        int64_t m_processMemory = -1;
        int64_t m_hostTotalMemory = -1;
        int64_t m_hostUsedMemory = -1;
    };

    // agent is not owned; env is the dumping thread's JNIEnv (not owned, forgotten with the driver).
    JavaHeap(JavaAgent* agent, JNIEnv* env);
    ~JavaHeap() override;

    // A new JavaMemDumpClient for the agent and its configuration (owned by the base).
    shared::heap::MemDumpClient* createClient() override;

    // Runtime.getRuntime() maxMemory, totalMemory and freeMemory, in that order, on env. Each starts at 0;
    // a failure on the way is one warning "JavaHeap:getHeapUsageValues(): could not retrieve max/total/free
    // Memory: %s" and leaves what was not read at 0. Never throws.
    void getHeapUsageValues(JNIEnv* env, int64_t& maxHeap, int64_t& totalHeap, int64_t& freeHeap);
    // getHeapUsageValues, then the process's resident memory and the host's total and used memory from the
    // agent's operating-system metrics (each -1 without them or when they cannot be read).
    MemoryValues getMemoryValues(JNIEnv* env);
    // The end record of a dump: the time provider's ticks now, then the heap usage and the process memory of
    // getMemoryValues (env). The channel's status.
    int sendMemoryDumpEnd(JNIEnv* env);

    JavaAgent* getJavaAgent() const { return m_javaAgent; }
    JNIEnv* getEnv() const { return m_env; }

private:
    JavaAgent* m_javaAgent;
    JNIEnv* m_env;
};

}  // namespace java
}  // namespace technology
