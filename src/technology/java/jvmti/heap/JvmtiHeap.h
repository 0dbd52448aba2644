#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <functional>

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
// JvmtiSimpleHeap).
//
// A dump numbers what it reports in the tags of a JVMTI environment of its own (opened for the dump, given
// can_tag_objects, disposed of at its end), never in the agent's environment: the loaded-class registry's
// tags stay as they are, and the dump's tags go with the environment instead of in an untagging pass over
// the heap.
//
// No thread is suspended and no agent lock is held: each JVMTI heap function runs at a safepoint of its own,
// and a thread held suspended inside a JNI critical region could block the collection a heap function may
// need, for good. Nothing goes to the network while a heap function runs.
//
// One heap object serves one dump on one thread (the controller's, or the thread of a ResourceExhausted
// event).
class JvmtiHeap : public JavaHeap {
public:
    // Opens the JVMTI environment a dump keeps its tags in (null when none can be had).
    using EnvironmentOpener = std::function<jvmtiEnv*()>;

    // agent: the Java agent (not owned); env: the dumping thread's JNIEnv (may be null where no VM runs);
    // jvmti: the agent's JVMTI environment (null: no dump, the Collector gets abort 5); opener: where the
    // dump's tag environment comes from (empty: the VM's GetEnv, vmEnvironments, of the agent's JavaVM).
    JvmtiHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, EnvironmentOpener opener = EnvironmentOpener());
    // Disposes of the tag environment (when still open), forgets the agent's environment and cleans up
    // without a class array.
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

    // New environments through the VM's GetEnv (JVMTI 1.0 interface, the one the agent asks for itself);
    // the calling thread must be attached to the VM.
    static EnvironmentOpener vmEnvironments(JavaVM* vm);

protected:
    // The agent's log and the ticks of its time provider.
    util::Log* log() const;
    int64_t ticks() const;
    // JVMTI ForceGarbageCollection after "Run Garbage Collector" (info); a failure is a warning.
    void runGarbageCollector(const char* owner);
    // Opens the dump's tag environment with can_tag_objects. False after a warning that names owner when
    // none could be had (no environment, or it cannot tag objects: it is disposed of again then).
    bool openTags(const char* owner);
    // Disposes of the tag environment, its tags with it (nothing when none is open); a failure is a warning.
    void disposeTags(const char* owner);
    // The dump's tag environment (null while none is open).
    jvmtiEnv* tags() const { return m_tags; }
    // Makes room for count more local references in the current frame, so that the class array of
    // GetLoadedClasses stays within the frame's capacity (nothing without a JNIEnv).
    void reserveLocalReferences(jint count);
    // The heap usage and process memory for the end record (zeros and -1 without a JNIEnv).
    MemoryValues readMemoryValues();
    // The bytes the Java heap uses now (0 without a JNIEnv).
    int64_t usedHeapBytes();
    // Says once per process that a dump walks the heap through JVMTI's heap functions, which can stop a
    // HotSpot VM for good while a thread is inside a JNI critical region.
    static void warnOfJvmtiHeapWalk(util::Log* log, const char* owner);
    jvmtiEnv* m_jvmti;
    JNIEnv* m_jni;
    // The next class id of the class loop.
    int32_t m_classIdCounter;

private:
    EnvironmentOpener m_opener;
    jvmtiEnv* m_tags;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
