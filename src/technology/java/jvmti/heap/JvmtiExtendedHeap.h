#pragma once

#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "technology/java/JavaStackFrame.h"
#include "technology/java/jvmti/heap/JvmtiHeap.h"
#include "technology/shared/heap/HeapDumpSpool.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// The full object graph of the VM for the Collector (command 22): every loaded class with its fields, every
// object with its class and size, optionally string contents and primitive field values, and every
// reference, root and stack root, all named by dump ids that the dump writes into the second field of the
// objects' JVMTI tags (classes 1 to n in the order of the loaded-class list, then class loaders and objects
// from n + 1 as they are met).
//
// Records on the heap dump channel: start (34, start ticks, 0), then statistics (object count), per class
// its class and field records, per object its object record (with its string value and primitive field
// values), the roots, stack roots and references in the VM's order, and the end record; or, from the point
// of failure on, one abort record: 1 a JVMTI call or a record failed, 2 native memory or the spool ran
// short, 3 more objects than 30-bit ids can name, 4 the threads could not be suspended, 5 no JVMTI.
//
// How a dump runs: the channel is connected and the start record sent; the other threads are suspended; the
// heap walks (counting pass, class loop, object pass, reference pass, untagging pass) write their records
// into a spool (HeapDumpSpool: memory, then a private temporary file), never to the socket, because the
// walks' callbacks run on the VM's thread at a safepoint; the dump ids are cleared and the threads resumed;
// only then the spool streams to the Collector, followed by the end record. A slow or vanished Collector
// therefore never holds the VM. After the counting pass the dump estimates what the VM's tag map and the
// spool will cost (kTagEntryBytes per object, the spool's memory part) and stops with abort 2 when that is
// more than the memory available (setAvailableMemoryProbe).
//
// Every way out after the start record, an exception included, clears the dump ids of the objects that
// have one and of every loaded class, resumes the threads and sends an abort record (best effort), so
// nothing stays tagged and the Collector sees an end or an abort.
//
// The callbacks touch only the heap object, the spool and atomics: no lock, no socket, no log line (what
// they count or meet is logged after their pass).
class JvmtiExtendedHeap : public JvmtiHeap {
public:
    // Abort reasons.
    static constexpr int32_t kAbortFailed = 1;
    static constexpr int32_t kAbortNoMemory = 2;
    static constexpr int32_t kAbortTooManyObjects = 3;
    static constexpr int32_t kAbortSuspendFailed = 4;
    static constexpr int32_t kAbortNoJvmti = 5;
    // Start record kind of the full dump.
    static constexpr int kDumpKind = 34;
    // The largest number of objects 30-bit dump ids can name.
    static constexpr int64_t kMaxObjects = 1073741823;
    // What one tagged object costs the VM's tag map (entry, weak handle, table slot), for the estimate.
    static constexpr int64_t kTagEntryBytes = 64;
    // Spool bytes one object is expected to take (object record and about two references), for the
    // estimate of the spool's memory part.
    static constexpr int64_t kSpoolBytesPerObject = 48;
    // Source path of the caught-exception line.
    static constexpr const char* kSourcePath = "src/technology/java/jvmti/heap/JvmtiExtendedHeap";
    // The JVMTI class status bit of a prepared class.
    static constexpr jint kClassStatusPrepared = 2;

    // Bytes of memory the process can still have, or -1 when unknown (the check is then skipped).
    using MemoryProbe = std::function<int64_t()>;

    JvmtiExtendedHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, agent::thread::ThreadSuspender* suspender,
                      agent::thread::ThreadSuspender::Filter filter);
    ~JvmtiExtendedHeap() override;

    void HeapDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) override;

    // The spool's limits (the defaults of HeapDumpSpool::Limits unless set before the dump).
    void setSpoolLimits(const shared::heap::HeapDumpSpool::Limits& limits) { m_spoolLimits = limits; }
    // The most objects a dump takes (kMaxObjects unless set lower before the dump).
    void setObjectLimit(int64_t limit) { m_objectLimit = std::min(limit, kMaxObjects); }
    // The memory check's source; null reads the system's (readAvailableMemory).
    void setAvailableMemoryProbe(MemoryProbe probe) { m_memoryProbe = std::move(probe); }
    // MemAvailable of /proc/meminfo, lowered to what the process's control group still allows (cgroup v2
    // memory.max less memory.current) when that is less; -1 when neither can be read.
    static int64_t readAvailableMemory();

    // The texts of a stack frame through JVMTI (the native getSudStackTraceElement): method name, the
    // frame's line as "%i", then through the method's class its source file name and signature. A step that
    // fails logs a warning (with the error's name) and leaves its text as it was; without the declaring class
    // the rest is left. JVMTI strings are deallocated on every path, std::bad_alloc included (which is logged
    // as "::parseFrameJVMTI(): Out of memory." and passed on).
    static void parseFrameJVMTI(JavaAgent& agent, jvmtiEnv* jvmti, JNIEnv* env, const JavaStackFrame& frame,
                                JavaStackFrameTexts& texts);

    // ---- wire kinds
    static int mapObjectReferenceKind(jint kind);
    static int mapHeapReferenceKind(jint kind);
    static int mapRootKind(jint kind);
    static int mapPrimitiveValueType(jint type);
    // A primitive value as the record takes it: the value's bits widened to 64 (signed types sign-extended,
    // char zero-extended, float and double as their raw bits).
    static int64_t primitiveValueBits(jvalue value, jint type);

    // ---- JVMTI callbacks (user data: the heap)
    static jvmtiIterationControl JNICALL untagObject(jlong classTag, jlong size, jlong* tag, void* heap);
    static jvmtiIterationControl JNICALL tagObject(jlong classTag, jlong size, jlong* tag, void* heap);
    static jint JNICALL heapIterationCallback(jlong classTag, jlong size, jlong* tag, jint length, void* heap);
    static jint JNICALL stringValueCallback(jlong classTag, jlong size, jlong* tag, const jchar* value,
                                            jint length, void* heap);
    static jint JNICALL primitiveFieldCallback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                               jlong classTag, jlong* tag, jvalue value,
                                               jvmtiPrimitiveType type, void* heap);
    static jvmtiIterationControl JNICALL heapRootCallback(jvmtiHeapRootKind kind, jlong classTag, jlong size,
                                                          jlong* tag, void* heap);
    static jvmtiIterationControl JNICALL stackReferenceCallback(jvmtiHeapRootKind kind, jlong classTag,
                                                                jlong size, jlong* tag, jlong threadTag,
                                                                jint depth, jmethodID method, jint slot,
                                                                void* heap);
    static jvmtiIterationControl JNICALL objectReferenceCallback(jvmtiObjectReferenceKind kind, jlong classTag,
                                                                 jlong size, jlong* tag, jlong referrerTag,
                                                                 jint referrerIndex, void* heap);

    // ---- what the last dump counted (for tests and the log)
    int64_t getObjectCount() const { return m_objectCount; }
    int64_t getReferenceCount() const { return m_referencesSent; }
    int32_t getAbortReason() const { return m_abortReason; }

private:
    // The walk from the suspension to the untagging pass: 0 when it went through, else the abort reason.
    int32_t walk(bool sendStrings, bool sendPrimitiveFields);
    int32_t countObjects();
    int32_t checkMemory();
    int32_t describeClasses();
    void describeClass(jclass klass);
    void sendClassFields(jclass klass, int32_t classId);
    int32_t tagObjects(bool sendStrings, bool sendPrimitiveFields);
    int32_t reportReferences();
    // The ending of every dump that got past its start record: ids cleared, threads resumed, then the
    // spool and the end record, or the abort record for reason. Never throws.
    void finish(int32_t reason);
    // Clears the dump ids of every tagged object (IterateOverHeap over tagged objects); true when done.
    bool untagObjects(const char* failureText);
    // A record failed inside a callback: the reason (2 when the spool dropped it, else 1) and the first
    // writer's text are kept for the log after the pass.
    void recordSendFailure(const char* writer, int status);
    void recordCallbackProblem(const char* text);
    // The callbacks' notes since the pass began, logged at warning.
    void logCallbackProblems();
    int32_t spoolFailureReason() const;
    // The dump id of a tag (0 without tag pointer).
    static int64_t dumpIdOf(const jlong* tag);
    void logCaught(int line, const std::exception& caught);

    shared::heap::HeapDumpSpool::Limits m_spoolLimits;
    MemoryProbe m_memoryProbe;
    shared::heap::HeapDumpSpool* m_spool;
    jclass* m_classes;
    jint m_classCount;
    // Object dump ids may be set (from the class loop on); the untagging pass clears the flag.
    bool m_objectsTagged;
    bool m_counting;
    bool m_finished;
    bool m_sendStrings;
    bool m_sendPrimitiveFields;
    int64_t m_startTicks;
    int64_t m_objectLimit;

    // Counters of the passes.
    int64_t m_objectCount;
    int64_t m_nullTagFirstPass;
    int64_t m_nullTagObjectPass;
    int64_t m_untaggedClassObjects;
    int64_t m_referencesSent;
    int64_t m_nextObjectId;
    int32_t m_loadedClassCount;
    int32_t m_abortReason;
    // The callbacks' first problem text and how many there were.
    char m_callbackProblem[256];
    int64_t m_callbackProblems;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
