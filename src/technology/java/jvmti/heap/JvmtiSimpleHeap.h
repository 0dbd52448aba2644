#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>

#include "technology/java/jvmti/heap/JvmtiHeap.h"
#include "technology/shared/heap/ClassDetails.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

class VmHeapDumper;

// The class statistics of the VM for the Collector (command 11): one record per loaded class with its
// signature, the number of its instances and their total size.
//
// Where the VM has a heap inspection of its own (VmHeapDumper: HotSpot's class histogram, what "jcmd
// GC.class_histogram" prints, after a full collection when asked), the counts are the histogram's, by class
// name. The histogram names a class but not its loader: where classes of one name in several loaders have
// lines, the dump takes the counts from the VM's heap dump instead (VmHeapSnapshot), class by class, with the
// sizes the histogram gives one instance. Neither suspends a thread or runs an escape barrier.
//
// Otherwise the dump numbers the loaded classes in the tags of its own JVMTI environment (class i gets i + 1,
// see JvmtiHeap) and counts the heap's objects per class id in one pass over the heap; then it disposes of
// the environment, and only then connects the channel and sends: start (33, start ticks, -1), one histogram
// record per loaded class in list order, end. A stop before the records reaches the Collector as an abort
// record on a channel of its own (when one can be connected): 1 a JVMTI call or a record failed (the tag
// environment included), 2 no memory for the counters, 5 no JVMTI.
class JvmtiSimpleHeap : public JvmtiHeap {
public:
    static constexpr int32_t kAbortFailed = 1;
    static constexpr int32_t kAbortNoMemory = 2;
    static constexpr int32_t kAbortNoJvmti = 5;
    // Start record kind of the class statistics dump.
    static constexpr int kDumpKind = 33;
    static constexpr const char* kSourcePath = "src/technology/java/jvmti/heap/JvmtiSimpleHeap";

    JvmtiSimpleHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti,
                    EnvironmentOpener opener = EnvironmentOpener());
    ~JvmtiSimpleHeap() override;

    // runGc: a garbage collection first; the other flags are not used.
    void HeapDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) override;
    // Whether a dump may use the VM's own heap inspection where the VM has one (yes unless set otherwise
    // before the dump).
    void setUseVmDumper(bool use) { m_useVmDumper = use; }
    // Whether the last dump's counts came from the VM's histogram, and from its heap dump.
    bool usedVmHistogram() const { return m_usedVmHistogram; }
    bool usedVmHeapDump() const { return m_usedVmHeapDump; }

    // The JVMTI 1.0 heap object callback (user data: the heap): counts the object for its class.
    static jvmtiIterationControl JNICALL heapObject(jlong classTag, jlong size, jlong* tag, void* heap);

private:
    // Counts the heap per class; 0 or the abort reason. The tag environment is disposed of before it
    // returns, whichever way.
    int32_t countClasses();
    int32_t countTaggedClasses();
    // The counts from the VM's histogram (or its heap dump), then the records: 0, or the abort reason before
    // any record.
    int32_t dumpFromVm(VmHeapDumper& dumper, bool runGc);
    // Connects, sends one record per class of the list with its details; the abort record for a failure on
    // the way.
    void sendRecords(const jclass* classes, jint count);
    // Connects (when no channel is there yet) and sends the abort record; then cleans up.
    void abortDump(int32_t reason);
    void logCaught(int line, const std::exception& caught);

    bool m_useVmDumper;
    bool m_usedVmHistogram;
    bool m_usedVmHeapDump;
    jclass* m_classes;
    jint m_classCount;
    std::unique_ptr<shared::heap::ClassDetails[]> m_details;
    int64_t m_startTicks;
    // What the callback met: objects of untagged classes and negative sizes (logged after the walk).
    int64_t m_untaggedClassObjects;
    int64_t m_negativeSizes;
    jlong m_lastNegativeSize;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
