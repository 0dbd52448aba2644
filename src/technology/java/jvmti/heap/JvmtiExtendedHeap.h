#pragma once

#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// The full object graph of the VM for the Collector (command 22): every loaded class with its fields, every
// object with its class and size, optionally string contents and primitive field values, and every
// reference, root and stack root, all named by dump ids (classes 1 to n in the order of the loaded-class
// list, then class loaders from n + 1 as the class loop meets them, then the objects).
//
// Records on the heap dump channel: start (34, start ticks, 0), statistics (the object count), per class its
// class and field records, the objects with their string and primitive field values, the roots, stack roots
// and references in the VM's order, and the end record; or, from the point of failure on, one abort record:
// 1 a JVMTI call or a record failed, 2 native memory or the spool ran short, 3 more objects than 30-bit ids
// can name, 5 no JVMTI.
//
// How a dump runs: the channel is connected and the start record sent; a JVMTI environment of the dump's own
// takes the ids as tags (JvmtiHeap). The class loop numbers the classes and their loaders and writes their
// records. Then the objects are numbered in a few passes over the heap (IterateThroughHeap of the objects
// without an id, each pass a share): making a tag is what costs the VM most, and each pass is a safepoint
// of its own, so the program runs between the shares instead of standing still while all of them are made.
// The first pass counts what it leaves, which stops a heap of more objects than ids can name, or than the
// memory can tag, before its tags are made. Last, one reference walk (FollowReferences from the roots)
// writes every object's record where it first meets the object (numbering those made since), its string
// value and its primitive field values, and every root, stack root and reference. Objects no root reaches
// are left out (after a collection there are none).
//
// The records go into two spools (HeapDumpSpool, together within one pair of bounds: a private temporary
// file, so that the page cache takes them and the walk adds nothing to the process's resident memory; a
// memory region only where no file can be had), the classes and objects into one, the roots and references
// into the other, never to the socket, since the callbacks run on the VM's thread at a safepoint. Once the
// walk is over the tag environment is disposed of (its tags with it), and the statistics record (the count
// is known only now), the two spools in that order and the end record go to the Collector. A slow or
// vanished Collector therefore never holds the VM.
//
// Every way out after the start record, an exception included, disposes of the tags and sends an abort
// record (best effort), so the Collector sees an end or an abort. With a JVMTI 1.0 environment there are no
// numbering passes and the walk is IterateOverReachableObjects, without string or field values.
//
// Memory: before the class loop, after the first pass (for what it counted) and every kProbeInterval
// objects, the dump asks what memory the process can still have (setAvailableMemoryProbe) and stops with
// abort 2 when that is less than a reserve of kMemoryReserve and what the tags to come cost the VM.
//
// The callbacks touch only the heap object, the spools and plain counters: no lock, no socket, no log line
// (what they count or meet is logged after their pass).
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
    // The numbering passes ahead of the walk: at most kMaxPasses, each numbering at least kPassObjects
    // objects (the first one also counts what it leaves to the others, which share the rest evenly).
    static constexpr int64_t kPassObjects = 100000;
    static constexpr int32_t kMaxPasses = 16;
    // The program's turn between two numbering passes.
    static constexpr std::chrono::milliseconds kPassGap{20};
    // The JVM access flag of a static field.
    static constexpr jint kAccStatic = 0x0008;
    // Source path of the caught-exception line.
    static constexpr const char* kSourcePath = "src/technology/java/jvmti/heap/JvmtiExtendedHeap";
    // The JVMTI class status bit of a prepared class.
    static constexpr jint kClassStatusPrepared = 2;
    // The dump's tags: the dump id in the low 30 bits; an object whose object record was written (or a class
    // the class loop described) has kTagRecorded, one met without a record (its class has no id)
    // kTagNoRecord.
    static constexpr jlong kTagDumpIdMask = 0x3FFFFFFF;
    static constexpr jlong kTagRecorded = jlong{1} << 32;
    static constexpr jlong kTagNoRecord = jlong{1} << 33;

    // Bytes of memory the process can still have, or -1 when unknown (the check is then skipped).
    using MemoryProbe = std::function<int64_t()>;

    JvmtiExtendedHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti,
                      EnvironmentOpener opener = EnvironmentOpener());
    ~JvmtiExtendedHeap() override;

    void HeapDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) override;

    // The spools' limits, which the two spools share (the defaults of HeapDumpSpool::Limits unless set
    // before the dump).
    void setSpoolLimits(const shared::heap::HeapDumpSpool::Limits& limits) { m_spoolLimits = limits; }
    // The pause between two numbering passes (kPassGap unless set before the dump).
    void setPassGap(std::chrono::milliseconds gap) { m_passGap = gap; }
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
    // The reference record's kind for a reference of the walk: 2 to 9 as they are; 0 (no record) for the
    // references to a class and to a superclass, and for roots.
    static int referenceRecordKind(jint kind);
    // The referrer index a reference record carries: the field, array element or constant pool index, -1
    // for the other kinds.
    static jint referenceIndex(jint kind, const jvmtiHeapReferenceInfo* info);

    // ---- JVMTI callbacks (user data: the heap)
    // IterateThroughHeap of the numbering passes (JVMTI 1.1).
    static jint JNICALL numberingCallback(jlong classTag, jlong size, jlong* tag, jint length, void* heap);
    // FollowReferences (JVMTI 1.1).
    static jint JNICALL referenceCallback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                          jlong classTag, jlong referrerClassTag, jlong size, jlong* tag,
                                          jlong* referrerTag, jint length, void* heap);
    static jint JNICALL stringValueCallback(jlong classTag, jlong size, jlong* tag, const jchar* value,
                                            jint length, void* heap);
    static jint JNICALL primitiveFieldCallback(jvmtiHeapReferenceKind kind,
                                               const jvmtiHeapReferenceInfo* info, jlong classTag, jlong* tag,
                                               jvalue value, jvmtiPrimitiveType type, void* heap);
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
    int64_t getObjectCount() const { return m_objectCount; }
    int64_t getReferenceCount() const { return m_referencesSent; }
    int32_t getAbortReason() const { return m_abortReason; }

private:
    // From the tag environment to the end of the walk: 0 when it went through, else the abort reason.
    int32_t walk(bool sendStrings, bool sendPrimitiveFields);
    int32_t openSpools();
    int32_t describeClasses();
    void describeClass(jclass klass);
    // The field records of a class; what its own instance fields hold (a ClassShape).
    uint8_t sendClassFields(jclass klass, int32_t classId);
    // What the instances of a class hold, for the walk to visit only the objects whose visit reports
    // something the dump sends (their references, or their field values or string value when asked for):
    // kShapeKnown once the class's own instance fields are known (an array's at once), kShapeReferences and
    // kShapePrimitives for the kinds of values they hold, kShapeAlwaysVisit for the classes whose visits
    // report more than fields (java.lang.Class, java.lang.String).
    enum ClassShape : uint8_t {
        kShapeKnown = 1,
        kShapeReferences = 2,
        kShapePrimitives = 4,
        kShapeAlwaysVisit = 8,
    };
    static uint8_t shapeOfSignature(const char* signature);
    // Folds the superclasses' instance fields into each class's shape (through JNI; without it, or where a
    // superclass is not described, every instance is visited) and decides which classes' instances the
    // walk visits.
    void decideVisits();
    // Whether the walk visits an object of the class with that tag (an unknown class: yes).
    bool mustVisit(jlong classTag) const;
    // Whether the agent's environment is JVMTI 1.1 or later (FollowReferences, IterateThroughHeap).
    bool isJvmti11() const;
    // The numbering passes: 0, or the abort reason (the object limit and the memory check, which the first
    // pass's count allows before the tags are made).
    int32_t numberAhead();
    int32_t followReferences(bool jvmti11, bool sendStrings, bool sendPrimitiveFields);
    // The ending of every dump that got past its start record: tags disposed of, then the statistics, the
    // spools and the end record, or the abort record for reason. Never throws.
    void finish(int32_t reason);
    // What a walk's callback met: the object's dump id (0: none), numbered and with its object record the
    // first time; -1 when the walk is to stop (the reason is recorded).
    int64_t meet(jlong classTag, jlong size, jlong* tag);
    // Counts an object the walk meets for the first time: false when the limit or the memory check stops the
    // walk (the reason is recorded).
    bool countObject();
    // The memory check: true while the tags (and the spool's memory part) of so many more objects fit;
    // false records abort 2.
    bool enoughMemory(int64_t objects);
    // The channel, writing into the spool of the classes and objects, or of the roots and references.
    shared::heap::MemDumpClient* intoObjects();
    shared::heap::MemDumpClient* intoReferences();
    // A record failed inside a callback: the reason (2 when a spool dropped it, else 1) and the first
    // writer's text are kept for the log after the walk.
    void recordSendFailure(const char* writer, int status);
    void recordCallbackProblem(const char* text);
    // The callbacks' notes since the walk began, logged at warning.
    void logCallbackProblems();
    // The severe line of a dump given up for passing the object limit.
    void logTooManyObjects();
    bool spoolsFailed() const;
    int32_t spoolFailureReason() const;
    int32_t spoolFailure() const;
    // The dump id of a tag (0 without tag pointer).
    static int64_t dumpIdOf(const jlong* tag);
    void logCaught(int line, const std::exception& caught);

    shared::heap::HeapDumpSpool::Limits m_spoolLimits;
    MemoryProbe m_memoryProbe;
    shared::heap::HeapDumpSpool::Budget m_budget;
    std::unique_ptr<shared::heap::HeapDumpSpool> m_objects;
    std::unique_ptr<shared::heap::HeapDumpSpool> m_references;
    shared::heap::MemDumpClient* m_client;
    jclass* m_classes;
    jint m_classCount;
    bool m_finished;
    int64_t m_startTicks;
    int64_t m_objectLimit;

    // Counters of the walk.
    int64_t m_objectCount;
    int64_t m_nullTags;
    int64_t m_nullTagsAhead;
    // The numbering pass that runs: its share, what it numbered and what it met.
    int64_t m_passShare;
    int64_t m_passNumbered;
    int64_t m_passMet;
    bool m_countingPass;
    bool m_sendPrimitiveFields;
    std::chrono::milliseconds m_passGap;
    // By class id (0 unused): the class's shape, the class, and whether the walk visits its instances.
    std::vector<uint8_t> m_shapes;
    std::vector<jclass> m_classOfId;
    std::vector<uint8_t> m_visits;
    int64_t m_untaggedClassObjects;
    int64_t m_referencesSent;
    int64_t m_objectRecords;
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
