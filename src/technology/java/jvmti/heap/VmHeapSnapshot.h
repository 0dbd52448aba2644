#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "technology/java/HeapDumpFiles.h"
#include "technology/java/jvmti/heap/HeapDumpRoom.h"
#include "technology/java/jvmti/heap/VmHeapDumper.h"

namespace util {
class Log;
}

namespace technology {
namespace shared {
namespace heap {
class MemDumpClient;
}
}  // namespace shared
namespace java {

class JavaAgent;

namespace jvmti {
namespace heap {

class ClassHistogram;
class HeapClassTable;
class HprofReader;
class HprofTranslation;

// One heap dump by the VM's own dumper, ready to be translated: the loaded classes (and their loaders, and
// the primitive types' classes) held by global references for its whole life, the VM's heap dump file in the
// storage's private directory (HeapDumpFiles) opened and its name removed at once, the VM's class histogram,
// and the file indexed (HprofTranslation::index).
//
// Held weakly (Hold::kWeak), the loaded classes do not stay loaded for the dump: each is held by a
// PhantomReference of the dump's own (a global reference to it ties the class to the file, which gives the
// reference's referent) and a weak global reference, and a class that nothing else holds unloads with the
// collection of a dump of the reachable objects, as it would with jcmd's. Once the file is written the
// classes still loaded are held by global references and the others are left out.
//
// The room the file takes is checked first from what stops the program for nothing: the heap's used bytes
// (each bounded by the worst shape), the threads' frames (counted without suspending any) and the VM's native
// allocations, which bound its symbols and JNI references. Only where that bound does not fit does the check
// count more closely, at the cost of stops, one after the other as long as the dump does not fit: the class
// histogram of every object (one count of the heap, no collection), then for a dump of the reachable objects
// their histogram (a full collection and a count), and the VM's symbol table and its thread dump (for the
// JNI references) where their counts can make the dump fit. The instances' sizes are measured on instances
// the dumper makes (VmHeapDumper::instanceSize), the histogram's where that cannot be.
//
// The dump's thread calls into Java here (the VM's dumper and histogram): no Java exception stays pending and
// every local reference goes (a local frame per call, the class list's references turned into global ones).
// The global references, the file and the index go with the object.
class VmHeapSnapshot {
public:
    struct Options {
        // Only reachable objects, after a full collection.
        bool m_live = false;
        bool m_sendStrings = false;
        bool m_sendPrimitiveFields = false;
        int64_t m_objectLimit = 1073741823;
        std::function<int64_t()> m_memoryProbe;
        // The bytes the Java heap uses now: the storage must have room for the file they make (HeapDumpRoom)
        // before the VM writes.
        int64_t m_usedHeapBytes = 0;
        // The bytes the Java heap uses at the moment of the call (empty: only m_usedHeapBytes is known).
        std::function<int64_t()> m_usedHeapProbe;
        // Who logs ("JvmtiExtendedHeap::HeapDump()").
        std::string m_owner;
        // The bytes the directory's file system may still take (empty: HeapDumpFiles::freeBytes).
        std::function<int64_t(const std::string& directory)> m_storageRoom;
        // A dump of reachable objects is clean when the VM's own collection for it ran, as the VM tells
        // (CollectionWitness: any other full collection that ran meanwhile proves nothing). One whose
        // collection the VM skipped (a thread inside a JNI critical region held the collector off) is asked
        // for again only when a collection got through after it: the agent asks for one and waits for it at
        // most m_liveCollectionWait, outside any safepoint; at most m_liveTries times in all, and none begins
        // once m_liveWindow went by since the first.
        int m_liveTries = 3;
        std::chrono::milliseconds m_liveCollectionWait{2000};
        std::chrono::milliseconds m_liveWindow{10000};
    };

    // The JNI references are counted through the VM's thread dump only while the threads have at most this
    // many Java frames: it stops the program while it prints every one of them (155 ms for 4,000 threads of
    // 10 frames on JDK 17).
    static constexpr int64_t kMostFramesForThreadDump = 100000;

    // Abort reasons, as the dumps have them.
    static constexpr int32_t kAbortFailed = 1;
    static constexpr int32_t kAbortNoMemory = 2;
    static constexpr int32_t kAbortTooManyObjects = 3;

    // How the loaded classes are held while the VM writes its dump.
    enum class Hold { kStrong, kWeak };

    // None is owned; client: the channel the translation writes to (may be null for a dump that only counts).
    VmHeapSnapshot(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, VmHeapDumper& dumper,
                   shared::heap::MemDumpClient* client);
    ~VmHeapSnapshot();
    VmHeapSnapshot(const VmHeapSnapshot&) = delete;
    VmHeapSnapshot& operator=(const VmHeapSnapshot&) = delete;

    // The loaded classes held, the table of them built. 0, or the abort reason (logged).
    int32_t holdClasses(Hold hold = Hold::kStrong);
    // The VM's class histogram is taken (when none is given), the storage's room checked against it, the VM
    // writes its dump, which is then opened and indexed. 0, or the abort reason (logged; too many objects and
    // memory with the dumps' severe lines left to the caller; the storage's room and the storage's failures
    // are kAbortNoMemory).
    int32_t take(const Options& options, const ClassHistogram* histogram = nullptr);

    int32_t classCount() const { return static_cast<int32_t>(m_classes.size()); }
    // A loaded class of the list; after take, null for one held weakly that unloaded before the file was
    // read.
    jclass classAt(int32_t index) const { return m_classes[static_cast<size_t>(index)]; }
    HeapClassTable& table() { return *m_table; }
    HprofTranslation& translation() { return *m_translation; }
    // Whether the file got as far as its index.
    bool hasTranslation() const { return m_translation != nullptr; }

    // Logs at fine how long the step since the last mark took (for the log's reader: where a dump's time
    // goes), and starts the next.
    void markStep(const char* step);

    // After take: how many times the VM wrote its dump, and whether the file holds objects that nothing
    // reached (a dump of reachable objects whose collection did not run; logged as a warning).
    int dumperRuns() const { return m_dumperRuns; }
    bool holdsUnreachable() const { return m_holdsUnreachable; }

private:
    util::Log* log() const;
    // How the room for the dump stands.
    enum class Room { kPromised, kNoRoom, kCannotBeHad };
    // The storage's room for the VM's dump, bounded from what histogram lists (null: the used bytes alone;
    // for a dump of the reachable objects it may become the histogram of these), beside the other dumps in
    // progress on the storage; the room is promised to claim's dump when it fits: 0, or the abort reason
    // (logged).
    int32_t checkRoom(const Options& options, const std::string& directory, const ClassHistogram*& histogram,
                      HeapDumpFiles::Claim& claim);
    // The room for inputs asked for once, under the storage's lock: promised, or not (room and others say
    // what the storage had, needed and reserve what was asked), or the room cannot be had (problem).
    Room askRoom(const Options& options, const std::string& directory, HeapDumpFiles::Claim& claim,
                 const HeapDumpRoom::Inputs& inputs, int64_t& room, int64_t& others, int64_t& needed,
                 int64_t& reserve, std::string& problem);
    // The VM's class histogram (live: of the reachable objects, after a full collection) into m_histogram,
    // with the collections and the used bytes it stands beside. False (logged) when it cannot be had.
    bool takeHistogram(const Options& options, bool live);
    // What the histogram lists and what the heap made since, into inputs.
    void listContent(const Options& options, const ClassHistogram* histogram, HeapDumpRoom::Inputs& inputs);
    // The live threads and their Java frames into inputs, counted without suspending any thread.
    void countThreads(const Options& options, HeapDumpRoom::Inputs& inputs);
    // The VM's symbols and the JNI references into inputs, as the VM's diagnostic commands report them;
    // what cannot be had is logged and left unknown.
    void countSymbolsAndReferences(const Options& options, HeapDumpRoom::Inputs& inputs);
    // The classes held weakly, once the file is written: those still loaded held by global references (and in
    // the table), the others left out.
    void settleClasses();
    // How a dump of reachable objects went: the VM's collection for it ran, it did not, or that cannot be told
    // (logged).
    enum Collected { kRan, kSkipped, kUntold };
    // The VM writes its dump of reachable objects into path; again, after a collection got through, while
    // the collection it was to run did not: the dumper's outcome.
    VmHeapDumper::Outcome dumpReachable(const Options& options, const std::string& path,
                                        HeapDumpFiles::Claim& claim);
    // One try of it: the outcome, and in collected whether the VM's own collection ran.
    VmHeapDumper::Outcome dumpOnce(const Options& options, const std::string& path, Collected& collected);

    JavaAgent* m_agent;
    JNIEnv* m_env;
    jvmtiEnv* m_jvmti;
    VmHeapDumper& m_dumper;
    shared::heap::MemDumpClient* m_client;
    // Global references: the classes (weak ones while m_weakHold), then everything else the dump holds.
    std::vector<jclass> m_classes;
    std::vector<jobject> m_globals;
    // Held weakly: per class the global reference to the dump's PhantomReference of it, which ties it to the
    // file (null: none, or the class went before the file was read), and the reference's address as the file
    // names it (0: none), kept for the translation once the reference is gone.
    bool m_weakHold = false;
    std::vector<jobject> m_ties;
    std::vector<uint64_t> m_tieAddresses;
    std::vector<uint64_t> m_loaderReferences;
    std::vector<std::pair<uint64_t, int64_t>> m_measured;
    std::unique_ptr<HeapClassTable> m_table;
    std::unique_ptr<ClassHistogram> m_histogram;
    int m_fd;
    std::unique_ptr<HprofReader> m_reader;
    std::unique_ptr<HprofTranslation> m_translation;
    std::chrono::steady_clock::time_point m_stepStart;
    int m_dumperRuns;
    bool m_holdsUnreachable;
    int64_t m_fileBound = 0;
    // Beside the class histogram the VM took (before one of every object, after one of the reachable ones):
    // the collections of all its collectors and the bytes its heap used then (-1: unknown).
    int64_t m_collectionsAtHistogram = -1;
    int64_t m_usedAtHistogram = -1;
    // Whether m_histogram is of the reachable objects.
    bool m_histogramLive = false;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
