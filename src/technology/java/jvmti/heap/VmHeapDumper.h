#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace heap {

// What a HotSpot VM can tell of its own heap, asked through its platform interfaces on the dumping thread:
// its heap dumper (com.sun.management.HotSpotDiagnosticMXBean.dumpHeap, the code "jcmd GC.heap_dump" runs)
// and its heap inspection (the diagnostic command "GC.class_histogram", run by the VM's management, or by the
// DiagnosticCommand bean of the platform MBean server where the former cannot be had), and the
// sizes JVMTI gives arrays of each kind (GetObjectSize), from which the size of any array follows.
//
// Neither the dumper nor the inspection runs an escape barrier or waits for a thread inside a JNI critical
// region: when one holds the collector off, the VM skips the collection a live dump asks for and says so,
// and the dump goes on. The bean's dumpHeap converts its file name through a critical region, though, and on
// JDK 17 waits there without a bound while a collection is pending behind a thread inside a region (one that
// System.gc(), ForceGarbageCollection or a failed allocation asked for then); the VM's management does not
// run "GC.heap_dump" for a caller inside the VM (the command is not exported to it). So the agent itself
// never asks for such a collection: its collections are those of a live class histogram, which the VM skips
// beside a region without leaving one pending.
//
// Every call runs in a JNI local frame of its own and leaves no Java exception pending: an exception becomes
// the call's failure, with its text.
class VmHeapDumper {
public:
    // How the VM's dumper ended.
    enum Outcome { kWritten, kNoRoom, kFailed };

    // The sizes of the arrays of one element type: align_up(m_base + length * m_elementBytes, m_alignment).
    struct ArrayShape {
        int64_t m_base = 16;
        int64_t m_elementBytes = 4;
        int64_t m_alignment = 8;
        int64_t sizeOf(int64_t length) const {
            const int64_t raw = m_base + length * m_elementBytes;
            return (raw + m_alignment - 1) / m_alignment * m_alignment;
        }
    };

    // The layout of the VM's objects, as far as the room a heap dump takes depends on it: the bytes of a
    // reference field or array element, of an object's header (before its fields) and of the smallest object.
    // The defaults are the smallest any HotSpot VM of 64 bits has.
    struct ObjectLayout {
        int64_t m_referenceBytes = 4;
        int64_t m_headerBytes = 8;
        int64_t m_minimumObjectBytes = 8;
    };

    // How the VM's collectors tell whether the collection of a dump of reachable objects ran.
    enum CollectorKind {
        // A collector that collects the whole heap at the dump (serial, parallel, G1) counts it among its
        // full collections, and does not when the VM skipped it (fullCollections).
        kCountsFullCollections,
        // The heap's walk of the collector (ZGC, Shenandoah) meets reachable objects only.
        kWalksReachableOnly,
        // No collector, or one the agent does not know: it cannot be told whether a dump holds unreachable
        // objects.
        kCannotTell,
    };

    // agent: for the log and exception texts; env: the calling thread's; jvmti: the agent's environment.
    VmHeapDumper(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti);
    ~VmHeapDumper();
    VmHeapDumper(const VmHeapDumper&) = delete;
    VmHeapDumper& operator=(const VmHeapDumper&) = delete;

    // Whether the VM offers its heap dumper (the platform's HotSpot diagnostic bean); looked up once, the
    // bean kept for the dumper's life. Without it problem() says why.
    bool isAvailable();
    // The VM writes its heap dump into path (a new file whose name ends in ".hprof"); live: only reachable
    // objects, after a full collection. kNoRoom when the file system ran out of room.
    Outcome dumpHeap(const std::string& path, bool live);
    // The text of the VM's class histogram into text (live: after a full collection, skipped without one
    // left pending while a thread is inside a JNI critical region; else of every object in the heap); false
    // with problem() set when it cannot be had.
    bool classHistogram(bool live, std::string& text);
    // The sizes of arrays of the format's element type (HprofType; kHprofObject for arrays of references),
    // measured once on arrays of the dumper's own; false with problem() when JVMTI cannot tell.
    bool arrayShape(int type, ArrayShape& shape);
    // JVMTI's size of an object (0 when it cannot tell).
    int64_t objectSize(jobject object);
    // The size of an instance of the class, as JVMTI measures one the dumper makes without running a
    // constructor (JNI AllocObject; a string made whole for java.lang.String), which stays garbage. Only for an
    // initialized class that is no interface, no abstract class, no array and no class of instances of many
    // sizes (java.lang.Class, jdk.internal.vm.StackChunk), and whose finalize() is java.lang.Object's (an
    // object made without its constructor must never meet a finalizer); 0 otherwise, or when it cannot be
    // measured (the heap full, say).
    int64_t instanceSize(jclass klass);
    // The layout, measured through JVMTI's sizes of arrays and of an Object; false with problem() (and the
    // defaults left) when it cannot be measured.
    bool objectLayout(ObjectLayout& layout);
    // The text of a diagnostic command the VM's management runs ("VM.symboltable"); false with problem()
    // set when it cannot be had.
    bool diagnosticCommand(const char* command, std::string& text);
    // The collections of every collector of the VM so far (young, full and concurrent cycles: the sum of
    // its GarbageCollectorMXBeans' counts); false with problem() when they cannot be read.
    bool allCollections(int64_t& count);
    // The kind of the VM's collectors (looked up once, through java.lang.management) and their names.
    CollectorKind collectorKind();
    const std::string& collectorNames() const { return m_collectorNames; }
    // The full collections the collectors of kind kCountsFullCollections made so far; -1 for another kind or
    // when they cannot be read (problem()).
    int64_t fullCollections();

    // The full collections made so far, one count for each collector of kind kCountsFullCollections, in one
    // order; false (problem()) for another kind or when they cannot be read.
    bool fullCollectionCounts(std::vector<int64_t>& counts);
    // Asks the VM for a collection (the one of a live class histogram, never left pending behind a JNI
    // critical region) on a thread of the agent's own, and waits at most wait for a full collection to end
    // after the call began: true when one did (whoever asked for it). Such a collection waits outside any
    // safepoint, on some JDKs, until the threads inside JNI critical regions leave them; the thread is left
    // to its wait after the bound, and while it waits no other is started (false at once).
    bool collectWithin(std::chrono::milliseconds wait);

    // What went wrong last.
    const std::string& problem() const { return m_problem; }

    // Whether the text of a failed dump says that its file system ran out of room.
    static bool isNoRoomText(const std::string& text);

private:
    // Takes the pending Java exception (cleared) into problem(), prefixed by what; false.
    bool failWith(const char* what);
    // A diagnostic command ("GC.class_histogram -all") run by the VM's management, or the operation of the
    // DiagnosticCommand bean ("gcClassHistogram") through the platform MBean server; its text into text.
    bool commandThroughVmManagement(const char* command, std::string& text);
    bool commandThroughPlatformServer(const char* operation, bool all, std::string& text);
    // The characters of a Java string (modified UTF-8) into text.
    bool readText(jobject result, const char* what, std::string& text);
    bool measureArrays();
    jobject newArray(int type, jint length);
    void lookUpCollectors();

    JavaAgent* m_agent;
    JNIEnv* m_env;
    jvmtiEnv* m_jvmti;
    // Global references, made once.
    jobject m_bean;
    jmethodID m_dumpHeap;
    bool m_looked;
    bool m_measured;
    bool m_measuredWell;
    // By the format's type (index 0..11).
    ArrayShape m_shapes[12];
    int64_t m_minimumObjectBytes;
    // The collectors: looked up; their kind and names; the beans of the full collections (global references).
    bool m_collectorsLooked;
    CollectorKind m_collectorKind;
    std::string m_collectorNames;
    std::vector<jobject> m_fullCollectors;
    jmethodID m_collectionCount;
    std::string m_problem;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
