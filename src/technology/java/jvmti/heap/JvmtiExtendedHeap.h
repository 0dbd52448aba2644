#pragma once

#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "technology/java/JavaStackFrame.h"
#include "technology/java/jvmti/heap/JvmtiHeap.h"
#include "technology/shared/heap/HeapDumpSpool.h"

namespace technology {
namespace shared {
namespace heap {
class MemDumpClient;
}
}  // namespace shared
}  // namespace technology

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

class HeapClassTable;
class VmHeapDumper;

// The full object graph of the VM for the Collector (command 22): every loaded class with its fields, every
// object with its class and size, optionally string contents and primitive field values, and every
// reference, root and stack root, all named by dump ids (classes 1 to n in the order of the loaded-class
// list, then class loaders as the class loop meets them, then the objects).
//
// Records on the heap dump channel, in this order: start (34, start ticks, 0); statistics (the number of
// object records that follow); per class its class record, its field records and (when asked) its static
// primitive values; per object its object record, then (when asked) its string value and its primitive field
// values; the roots and stack roots; the references; the end record. Or, from the point of failure on, one
// abort record: 1 a JVMTI call, the VM's dumper or a record failed, 2 native memory, the spool or the
// storage's room ran short, 3 more objects than 30-bit ids can name, 5 no JVMTI.
//
// Two ways to the records, neither of which suspends a thread or holds an agent lock:
//
// - From the VM's own heap dumper, wherever the VM offers one (VmHeapDumper; every HotSpot VM with the
//   module jdk.management). The dump holds every loaded class (weakly while the VM writes: a class no longer
//   used unloads with the collection of a dump of the reachable objects, which is the only one), has the VM
//   write its heap dump file into the agent's storage once the storage has room for it (VmHeapSnapshot: the
//   VM's class histograms only where the room cannot be told otherwise), and translates the file outside any
//   safepoint (HprofTranslation), sending as it reads; the program stops only while the VM writes, as for
//   "jcmd GC.heap_dump", and no escape barrier runs. The file is removed as soon as it is open.
//
// - Through JVMTI's heap functions otherwise, with tags in a JVMTI environment of the dump's own: the class
//   loop tags the classes and loaders, one pass over the heap (IterateThroughHeap) numbers the objects and
//   writes their records with their values, and one reference walk over the tagged objects (FollowReferences)
//   writes the roots and references. The records go into two spools (HeapDumpSpool: the classes and objects,
//   the roots and references), since the callbacks run at a safepoint where no socket may be touched; after
//   the walk the statistics record, the spools and the end record go out, and only then is the tag
//   environment disposed of. HotSpot's heap functions stop every thread for their escape barrier and can wait
//   there for good behind a thread inside a JNI critical region; the agent says so once in its log. With a
//   JVMTI 1.0 environment the object pass is IterateOverHeap and the walk IterateOverReachableObjects,
//   without string or field values.
//
// Every way out after the start record, an exception included, sends an abort record (best effort), so the
// Collector sees an end or an abort; the first record that cannot be written ends the dump with the
// channel's error in the log.
class JvmtiExtendedHeap : public JvmtiHeap {
public:
    // Abort reasons.
    static constexpr int32_t kAbortFailed = 1;
    static constexpr int32_t kAbortNoMemory = 2;
    static constexpr int32_t kAbortTooManyObjects = 3;
    static constexpr int32_t kAbortNoJvmti = 5;
    // Start record kind of the full dump.
    static constexpr int kDumpKind = 34;
    // The largest number of objects 30-bit dump ids can name.
    static constexpr int64_t kMaxObjects = 1073741823;
    // What one tagged object costs the VM's tag map (entry, weak handle, table slot), for the memory check.
    static constexpr int64_t kTagEntryBytes = 64;
    // Spool bytes one object is expected to take (object record and about two references), for the memory
    // check.
    static constexpr int64_t kSpoolBytesPerObject = 48;
    // Objects between two memory checks, and the memory that is to stay free.
    static constexpr int64_t kProbeInterval = 100000;
    static constexpr int64_t kMemoryReserve = 41943040;
    // The JVM access flag of a static field.
    static constexpr jint kAccStatic = 0x0008;
    // Source path of the caught-exception line.
    static constexpr const char* kSourcePath = "src/technology/java/jvmti/heap/JvmtiExtendedHeap";

    // Bytes of memory the process can still have, or -1 when unknown (the check is then skipped).
    using MemoryProbe = std::function<int64_t()>;

    JvmtiExtendedHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti,
                      EnvironmentOpener opener = EnvironmentOpener());
    ~JvmtiExtendedHeap() override;

    void HeapDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) override;

    // The spools' limits, which the two spools share (the defaults of HeapDumpSpool::Limits unless set
    // before the dump).
    void setSpoolLimits(const shared::heap::HeapDumpSpool::Limits& limits) { m_spoolLimits = limits; }
    // The largest dump id a dump may give (kMaxObjects unless set lower before the dump).
    void setObjectLimit(int64_t limit) { m_objectLimit = std::min(limit, kMaxObjects); }
    // The memory check's source; null reads the system's (readAvailableMemory).
    void setAvailableMemoryProbe(MemoryProbe probe) { m_memoryProbe = std::move(probe); }
    // What the storage's file system may still take before the VM writes its dump there (null: the file
    // system's own figure).
    void setStorageRoomProbe(std::function<int64_t(const std::string& directory)> probe) {
        m_storageRoomProbe = std::move(probe);
    }
    // Whether a dump may use the VM's own heap dumper where the VM has one (yes unless set otherwise before
    // the dump; without it the dump goes through JVMTI's heap functions).
    void setUseVmDumper(bool use) { m_useVmDumper = use; }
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
    // The reference record's kind for a reference of the walk: 2 to 9 as they are; 0 (no record) for the
    // references to a class and to a superclass, and for roots.
    static int referenceRecordKind(jint kind);
    // The referrer index a reference record carries: the field, array element or constant pool index, -1
    // for the other kinds.
    static jint referenceIndex(jint kind, const jvmtiHeapReferenceInfo* info);

    // ---- JVMTI callbacks (user data: the heap)
    // IterateThroughHeap of the object pass (JVMTI 1.1), with its values.
    static jint JNICALL objectCallback(jlong classTag, jlong size, jlong* tag, jint length, void* heap);
    static jint JNICALL stringValueCallback(jlong classTag, jlong size, jlong* tag, const jchar* value,
                                            jint length, void* heap);
    static jint JNICALL primitiveFieldCallback(jvmtiHeapReferenceKind kind,
                                               const jvmtiHeapReferenceInfo* info, jlong classTag, jlong* tag,
                                               jvalue value, jvmtiPrimitiveType type, void* heap);
    // FollowReferences (JVMTI 1.1).
    static jint JNICALL referenceCallback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                          jlong classTag, jlong referrerClassTag, jlong size, jlong* tag,
                                          jlong* referrerTag, jint length, void* heap);
    // IterateOverHeap (JVMTI 1.0).
    static jvmtiIterationControl JNICALL heapObjectCallback(jlong classTag, jlong size, jlong* tag,
                                                            void* heap);
    // IterateOverReachableObjects (JVMTI 1.0).
    static jvmtiIterationControl JNICALL heapRootCallback(jvmtiHeapRootKind kind, jlong classTag, jlong size,
                                                          jlong* tag, void* heap);
    static jvmtiIterationControl JNICALL stackReferenceCallback(jvmtiHeapRootKind kind, jlong classTag,
                                                                jlong size, jlong* tag, jlong threadTag,
                                                                jint depth, jmethodID method, jint slot,
                                                                void* heap);
    static jvmtiIterationControl JNICALL objectReferenceCallback(jvmtiObjectReferenceKind kind,
                                                                 jlong classTag, jlong size, jlong* tag,
                                                                 jlong referrerTag, jint referrerIndex,
                                                                 void* heap);

    // ---- what the last dump counted (for tests and the log)
    // Ids given: classes, loaders and objects.
    int64_t getObjectCount() const { return m_objectCount; }
    // Object records sent (the statistics record's count).
    int64_t getObjectRecordCount() const { return m_objectRecords; }
    int64_t getReferenceCount() const { return m_referencesSent; }
    int32_t getAbortReason() const { return m_abortReason; }
    // Whether the last dump came from the VM's own dumper.
    bool usedVmDumper() const { return m_usedVmDumper; }

private:
    // ---- from the VM's own dumper: 0, or the abort reason
    int32_t dumpFromVm(VmHeapDumper& dumper, bool runGc, bool sendStrings, bool sendPrimitiveFields);
    // ---- through JVMTI's heap functions: 0, or the abort reason
    int32_t walk(bool sendStrings, bool sendPrimitiveFields);
    int32_t openSpools();
    // The loaded classes into m_classes and the table.
    int32_t loadClasses(HeapClassTable& table);
    // Tags the classes (their ids, skipping a class that cannot be tagged) and their loaders.
    void tagClasses(HeapClassTable& table);
    int32_t objectPass(bool jvmti11, bool sendStrings, bool sendPrimitiveFields);
    int32_t referenceWalk(bool jvmti11);
    // ---- shared
    // The class loop: per class with an id its class record, field records and (asked for) static primitive
    // values, in list order; the fields go into the table. 0, or the abort reason.
    int32_t describeClasses(HeapClassTable& table, const std::function<int64_t(int32_t)>& loaderIdOf,
                            bool sendPrimitiveFields);
    void describeClass(HeapClassTable& table, int32_t index, int64_t loaderId, bool sendPrimitiveFields);
    void sendStaticValues(HeapClassTable& table, int32_t index, int32_t classId);
    // Whether the agent's environment is JVMTI 1.1 or later (FollowReferences, IterateThroughHeap).
    bool isJvmti11() const;
    // The ending of every dump that got past its start record: the JVMTI path's statistics and spools, then
    // the end record, or the abort record for reason; then the tags are disposed of. Never throws.
    void finish(int32_t reason);
    // The object pass meets an object: its dump id (0: none, no record), its object record written; -1 when
    // the pass is to stop (the reason is recorded).
    int64_t meet(jlong classTag, jlong size, jlong* tag);
    // Counts an object the pass meets for the first time: false when the limit or the memory check stops the
    // pass (the reason is recorded).
    bool countObject();
    // The memory check: true while the tags (and the spool's memory part) of so many more objects fit;
    // false records abort 2.
    bool enoughMemory(int64_t objects);
    // The channel, writing into the spool of the classes and objects, or of the roots and references.
    shared::heap::MemDumpClient* intoObjects();
    shared::heap::MemDumpClient* intoReferences();
    // A record written on the socket failed: logged with the channel's error; false.
    bool sentDirectly(int status);
    // A record failed inside a callback: the reason (2 when a spool dropped it, else 1) and the first
    // writer's text are kept for the log after the pass.
    void recordSendFailure(const char* writer, int status);
    void recordCallbackProblem(const char* text);
    // The callbacks' notes since the pass began, logged at warning.
    void logCallbackProblems();
    // The severe lines of a dump given up for passing the object limit or for memory.
    void logTooManyObjects();
    void logNoMemory();
    bool spoolsFailed() const;
    int32_t spoolFailureReason() const;
    int32_t spoolFailure() const;
    // The dump id of a tag (0 without tag pointer).
    static int64_t dumpIdOf(const jlong* tag);
    void logCaught(int line, const std::exception& caught);
    void releaseClassReferences();

    shared::heap::HeapDumpSpool::Limits m_spoolLimits;
    MemoryProbe m_memoryProbe;
    std::function<int64_t(const std::string& directory)> m_storageRoomProbe;
    shared::heap::HeapDumpSpool::Budget m_budget;
    std::unique_ptr<shared::heap::HeapDumpSpool> m_objects;
    std::unique_ptr<shared::heap::HeapDumpSpool> m_references;
    shared::heap::MemDumpClient* m_client;
    // The loaded classes: local references from JVMTI (the JVMTI path), or global references (the VM path,
    // with their loaders' beside).
    jclass* m_classes;
    jint m_classCount;
    std::vector<jobject> m_globals;
    // Per loaded class its dump id (0: left out).
    std::vector<int32_t> m_classIds;
    bool m_finished;
    bool m_useVmDumper;
    bool m_usedVmDumper;
    bool m_statisticsSent;
    int64_t m_startTicks;
    int64_t m_objectLimit;

    // Counters of the passes.
    int64_t m_objectCount;
    int64_t m_nullTags;
    int64_t m_untaggedClassObjects;
    int64_t m_referencesSent;
    int64_t m_objectRecords;
    int64_t m_nextObjectId;
    // The largest class id.
    int64_t m_lastClassId;
    int32_t m_abortReason;
    // The callbacks' first problem text and how many there were.
    char m_callbackProblem[256];
    int64_t m_callbackProblems;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
