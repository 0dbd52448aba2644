#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "agent/thread/ThreadSuspender.h"
#include "technology/java/JavaHeap.h"

namespace util {
class Log;
}

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace heap {

// The base of the JVMTI heap dumps (the full object graph, JvmtiExtendedHeap, and the class statistics,
// JvmtiSimpleHeap). A dump numbers what it reports in the second field of the objects' JVMTI tags (bits 31
// to 60, JvmtiObjectTag.h) and leaves the loaded-class registry's bits alone; every dump ends with those
// fields cleared again, on every path.
//
// The other Java threads are stopped while the dump reads the heap (suspender, with the filter it is given)
// and run again before anything goes to the network.
//
// One heap object serves one dump on one thread (the controller's, or the thread of a ResourceExhausted
// event), with the agent's "AgentThreadLock" held by the caller.
class JvmtiHeap : public JavaHeap {
public:
    // agent: the Java agent (not owned); env: the dumping thread's JNIEnv (may be null where no VM runs);
    // jvmti: the agent's JVMTI environment (null: no dump, the Collector gets abort 5); suspender: stops the
    // other threads during the walk (not owned; null stops nothing); filter: the suspender's filter.
    JvmtiHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, agent::thread::ThreadSuspender* suspender,
              agent::thread::ThreadSuspender::Filter filter);
    // Forgets the environment and cleans up without a class array.
    ~JvmtiHeap() override;

    // One dump to the Collector; its outcome reaches the Collector as an end or an abort record. Nothing
    // leaves it.
    virtual void HeapDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) = 0;

    // JVMTI Deallocate of a non-null block; a failure is a warning "JvmtiHeap::deallocate(): Heap
    // deallocate" with the error's name.
    void deallocate(void* block);
    // Deletes each non-null local reference (nothing without a JNIEnv).
    static void deleteLocalRefs(JNIEnv* env, jobject* references, jint count);
    // The pool cleared, the class array's references deleted and the array deallocated (when given), the
    // channel released (which ends it).
    void cleanup(JNIEnv* env, jclass* classes, jint count);

    jvmtiEnv* getJvmtiEnv() const { return m_jvmti; }

protected:
    // The agent's log and the ticks of its time provider.
    util::Log* log() const;
    int64_t ticks() const;
    // JVMTI ForceGarbageCollection after "Run Garbage Collector" (info); a failure is a warning.
    void runGarbageCollector(const char* owner);
    // Suspends the other threads (nothing without a suspender); what the suspender throws passes on.
    void suspendThreads();
    // Resumes what suspendThreads suspended (once); a failure is a warning naming owner.
    void resumeThreads(const char* owner);
    bool areThreadsSuspended() const { return m_threadsSuspended; }
    // Clears the dump id of every class of the array (GetTag, SetTag with the second field 0; a class
    // without one is left alone). A failing SetTag is logged at level with text and the error's name.
    // Returns the classes whose id could not be cleared.
    int32_t clearClassDumpIds(jclass* classes, jint count, int32_t level, const char* text);
    // Makes room for count more local references in the current frame, so that the class array of
    // GetLoadedClasses stays within the frame's capacity (nothing without a JNIEnv).
    void reserveLocalReferences(jint count);
    // The heap usage and process memory for the end record (zeros and -1 without a JNIEnv).
    MemoryValues readMemoryValues();

    jvmtiEnv* m_jvmti;
    JNIEnv* m_jni;
    // The next class id of the class loop.
    int32_t m_classIdCounter;

private:
    agent::thread::ThreadSuspender* m_suspender;
    agent::thread::ThreadSuspender::Filter m_filter;
    bool m_threadsSuspended;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
