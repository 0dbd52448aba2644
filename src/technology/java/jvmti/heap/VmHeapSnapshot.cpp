/*
 * Has the VM write its heap dump into a file of the agent's storage, then opens, indexes and keeps
 * that file for translation to a client. holdClasses has to run first: take works on the class
 * handles, the class table and the hold mode it leaves in the members. take claims a file name,
 * has checkRoom bound the dump and promise its room on the storage, has the file written and hands
 * its descriptor to a reader and a translation. A dump of the reachable objects goes through
 * dumpReachable, which repeats dumpOnce while the VM is seen to have skipped its collection.
 * Failures come back as abort codes.
 */
#include "technology/java/jvmti/heap/VmHeapSnapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/StoragePaths.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/HeapDumpFiles.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiBlock.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/heap/ClassHistogram.h"
#include "technology/java/jvmti/heap/CollectionWitness.h"
#include "technology/java/jvmti/heap/FrameReferences.h"
#include "technology/java/jvmti/heap/HeapClassTable.h"
#include "technology/java/jvmti/heap/HeapDumpRoom.h"
#include "technology/java/jvmti/heap/HprofReader.h"
#include "technology/java/jvmti/heap/HprofTranslation.h"
#include "technology/java/jvmti/heap/NativeAllocations.h"
#include "technology/java/jvmti/heap/VmHeapDumper.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/FileUtil.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

namespace {

// The classes of the primitive types, through their wrappers' TYPE fields; the file has them as instances of
// java.lang.Class, which the dump measures one by one.
constexpr const char* kPrimitiveWrappers[] = {"java/lang/Boolean", "java/lang/Character", "java/lang/Byte",
                                              "java/lang/Short",   "java/lang/Integer",   "java/lang/Long",
                                              "java/lang/Float",   "java/lang/Double",    "java/lang/Void"};

}  // namespace

// The agent, the JNI and JVMTI environments and the client are kept as given, and the destructor
// does not release them. A descriptor of -1 stands for no open file, which the destructor relies
// on when a snapshot ends before its dump was opened.
VmHeapSnapshot::VmHeapSnapshot(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, VmHeapDumper& dumper,
                               shared::heap::MemDumpClient* client)
    : m_agent(agent),
      m_env(env),
      m_jvmti(jvmti),
      m_dumper(dumper),
      m_client(client),
      m_fd(-1),
      m_dumperRuns(0),
      m_holdsUnreachable(false) {}

// The order matters: the translation has a bare pointer to the reader, and the reader works on
// m_fd, so they go in that order before the descriptor is closed. The references are deleted
// through m_env, and a JNIEnv is valid on its own thread alone, so the snapshot has to be
// destroyed on the thread it was made for.
VmHeapSnapshot::~VmHeapSnapshot() {
    m_translation.reset();
    m_reader.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (m_env != nullptr) {
        for (jclass klass : m_classes) {
            if (klass != nullptr) {
                // One flag tells the kind of every handle in m_classes, because JNI wants weak and
                // strong global references deleted by different functions. The handles are still
                // weak here when take returned before settleClasses, for instance when the storage
                // had no room.
                if (m_weakHold) {
                    m_env->DeleteWeakGlobalRef(klass);
                } else {
                    m_env->DeleteGlobalRef(klass);
                }
            }
        }
        for (jobject tie : m_ties) {
            if (tie != nullptr) {
                m_env->DeleteGlobalRef(tie);
            }
        }
        // These are the class loaders of a strong hold and the classes of the primitive types. A
        // failed NewGlobalRef is stored as null, hence the check.
        for (jobject global : m_globals) {
            if (global != nullptr) {
                m_env->DeleteGlobalRef(global);
            }
        }
    }
}

util::Log* VmHeapSnapshot::log() const {
    return m_agent->getLog();
}

// Logs the time since the previous mark and starts the next step. The start moves on even when
// nothing is logged, so that each step is measured by itself: marks at 300 ms and 500 ms after
// holdClasses began log 300 ms and then 200 ms.
void VmHeapSnapshot::markStep(const char* step) {
    const auto now = std::chrono::steady_clock::now();
    if (log()->isLoggable(util::Log::kFine)) {
        log()->logFormatted(
            util::Log::kFine, "VmHeapSnapshot: %s took %lld ms", step,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - m_stepStart).count()));
    }
    m_stepStart = now;
}

// Fills arrays that share one index: entry i of m_classes, of m_loaderReferences, of the class
// table and, in a weak hold, of m_ties and m_tieAddresses belongs to the same loaded class.
// Returns 0, or kAbortFailed when the VM does not list its classes. A weak hold that cannot be set
// up falls back to a strong one, and single references that fail do not end the call.
int32_t VmHeapSnapshot::holdClasses(Hold hold) {
    m_stepStart = std::chrono::steady_clock::now();
    jint count = 0;
    jclass* classes = nullptr;
    const jvmtiError error = m_jvmti->GetLoadedClasses(&count, &classes);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiExtendedHeap::HeapDump(): Could not get loaded classes", true);
        return kAbortFailed;
    }
    if (m_env->EnsureLocalCapacity(count + 16) != JNI_OK) {
        // Only a hint to the VM: the references exist already.
        m_env->ExceptionClear();
    }
    // Held weakly through a PhantomReference of each class (its referent field in the file names the class,
    // or nothing once it unloaded), made here with a queue of none.
    jclass phantomType = nullptr;
    jmethodID makePhantom = nullptr;
    if (hold == Hold::kWeak) {
        phantomType = m_env->FindClass("java/lang/ref/PhantomReference");
        makePhantom = phantomType != nullptr
                          ? m_env->GetMethodID(phantomType, "<init>",
                                               "(Ljava/lang/Object;Ljava/lang/ref/ReferenceQueue;)V")
                          : nullptr;
        // A failed FindClass or GetMethodID leaves an exception pending, and most JNI functions
        // must not be called until it is cleared. The strong hold below needs nothing of this
        // class, so the dump goes on.
        if (makePhantom == nullptr) {
            m_env->ExceptionClear();
            log()->logFormatted(util::Log::kFine,
                                "JvmtiExtendedHeap::HeapDump(): no java.lang.ref.PhantomReference to hold the "
                                "loaded classes weakly by: they stay loaded for the dump");
        }
    }
    // Set from what could be had and not from what was asked: without the constructor the hold is
    // strong, and the loop, the destructor and take have to treat it so.
    m_weakHold = makePhantom != nullptr;
    // Sized and filled in advance, so that a class whose reference cannot be made leaves a null or
    // 0 in its own place and does not shift those after it. m_ties and m_tieAddresses stay empty
    // in a strong hold.
    m_classes.assign(static_cast<size_t>(count), nullptr);
    m_loaderReferences.assign(static_cast<size_t>(count), 0);
    m_ties.assign(m_weakHold ? static_cast<size_t>(count) : 0, nullptr);
    m_tieAddresses.assign(m_ties.size(), 0);
    int64_t untied = 0;
    for (jint i = 0; i < count; ++i) {
        if (m_weakHold) {
            // The weak reference lets the class unload. The phantom object is what is held
            // strongly, and it does not keep its referent loaded. Kept beside it is the value of
            // the JNI handle, not the object's address: a JNI global root in the heap dump names
            // its reference as well as its object, so this value finds the phantom in the file.
            m_classes[static_cast<size_t>(i)] = static_cast<jclass>(m_env->NewWeakGlobalRef(classes[i]));
            jobject phantom = m_env->NewObject(phantomType, makePhantom, classes[i], nullptr);
            if (phantom != nullptr && !m_env->ExceptionCheck()) {
                m_ties[static_cast<size_t>(i)] = m_env->NewGlobalRef(phantom);
                m_tieAddresses[static_cast<size_t>(i)] = reinterpret_cast<uintptr_t>(m_ties[static_cast<size_t>(i)]);
            }
            // NewObject may have thrown, for instance for lack of memory. The exception has to go
            // before the next class is handled, and this class merely stays without a tie and is
            // counted in untied.
            m_env->ExceptionClear();
            if (phantom != nullptr) {
                m_env->DeleteLocalRef(phantom);
            }
            untied += m_ties[static_cast<size_t>(i)] == nullptr ? 1 : 0;
        } else {
            m_classes[static_cast<size_t>(i)] = static_cast<jclass>(m_env->NewGlobalRef(classes[i]));
            jobject loader = nullptr;
            // A null loader is the bootstrap loader, for which the entry stays 0. Each class gets
            // a global reference to its loader even if it shares the loader: three classes of one
            // loader make three references, each with its own address. The weak branch takes no
            // loader references, since a loader held strongly keeps its classes loaded.
            if (m_jvmti->GetClassLoader(classes[i], &loader) == JVMTI_ERROR_NONE && loader != nullptr) {
                jobject global = m_env->NewGlobalRef(loader);
                m_globals.push_back(global);
                m_loaderReferences[static_cast<size_t>(i)] = reinterpret_cast<uintptr_t>(global);
                m_env->DeleteLocalRef(loader);
            }
        }
        // Deleted one by one, as a program can have many thousands of classes and a local
        // reference is a strong one: left in place, it would keep the class loaded in spite of the
        // weak hold.
        m_env->DeleteLocalRef(classes[i]);
    }
    if (untied > 0) {
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiExtendedHeap::HeapDump(): %lld loaded classes cannot be tied to the VM's heap "
                            "dump (no reference of the dump's own to them can be made)",
                            static_cast<long long>(untied));
    }
    if (phantomType != nullptr) {
        m_env->DeleteLocalRef(phantomType);
    }
    // The array was allocated by JVMTI and goes back through its own Deallocate; the references in
    // it were deleted in the loop.
    m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
    // GetLoadedClasses does not list the primitive classes, so they are reached through the
    // wrappers. Each is held strongly, and the address of its global reference is paired with its
    // measured size, so that its object can be recognised in the file. A wrapper that cannot be
    // read is passed over with its exception cleared.
    for (const char* wrapper : kPrimitiveWrappers) {
        jclass type = m_env->FindClass(wrapper);
        jfieldID field =
            type != nullptr ? m_env->GetStaticFieldID(type, "TYPE", "Ljava/lang/Class;") : nullptr;
        jobject primitive = field != nullptr ? m_env->GetStaticObjectField(type, field) : nullptr;
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionClear();
        }
        if (primitive != nullptr) {
            jobject global = m_env->NewGlobalRef(primitive);
            m_globals.push_back(global);
            m_measured.emplace_back(reinterpret_cast<uintptr_t>(global), m_dumper.objectSize(global));
            m_env->DeleteLocalRef(primitive);
        }
        if (type != nullptr) {
            m_env->DeleteLocalRef(type);
        }
    }
    // Built from the held handles, in the same order and with the same count, so that
    // settleClasses can later replace an entry by its index.
    m_table.reset(new HeapClassTable(m_jvmti, m_env));
    m_table->build(m_classes.data(), count);
    markStep("holding the loaded classes");
    return 0;
}

// Bounds what the threads' stacks add to the dump: the number of threads, their Java frames and
// the references these can hold. The threads go on running, so the counts are a close look and not
// one exact moment. A thread that cannot be counted is charged a fixed number of frames, and if
// the list itself fails, fixed figures stand for all threads.
void VmHeapSnapshot::countThreads(const Options& options, HeapDumpRoom::Inputs& inputs) {
    try {
        // The threads' references go with the frame.
        JvmtiBlock<jthread> list(m_jvmti);
        AutoJniLocalFrame frame(m_env, 256);
        const jint count = listAllThreads(m_jvmti, &frame, list, "Error getting all Threads");
        inputs.m_threads = count;
        // No thread is suspended: the VM counts each thread's frames, and lists them, in a handshake with
        // that thread alone. Each frame is charged the references its method's frames can hold.
        FrameReferences references(m_jvmti, m_env);
        inputs.m_frameReferences = 0;
        std::vector<jvmtiFrameInfo> frames;
        int64_t uncounted = 0;
        for (jint i = 0; i < count; ++i) {
            jint depth = 0;
            jvmtiError error = m_jvmti->GetFrameCount(list.get()[i], &depth);
            if (error == JVMTI_ERROR_NONE && depth > 0) {
                // A thread that went deeper since is charged for the frames it had.
                frames.resize(static_cast<size_t>(depth));
                jint listed = 0;
                error = m_jvmti->GetStackTrace(list.get()[i], 0, depth, frames.data(), &listed);
                if (error == JVMTI_ERROR_NONE) {
                    // The stack may have become shallower between the two calls, and the larger
                    // depth is charged. With a depth of 12 and 10 frames listed, 12 frames count:
                    // 10 are charged by their methods and the other 2 with the fixed figure for an
                    // unknown frame.
                    inputs.m_frames += std::max(depth, listed);
                    for (jint f = 0; f < listed; ++f) {
                        inputs.m_frameReferences += references.of(frames[static_cast<size_t>(f)].method);
                    }
                    inputs.m_frameReferences +=
                        std::max<int64_t>(0, depth - listed) * FrameReferences::kUnknownFrameReferences;
                }
            }
            // A thread that is not alive has no frames to write and adds nothing. Any other error
            // says nothing of its depth, so it is charged as an uncounted thread rather than as an
            // empty one.
            if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_THREAD_NOT_ALIVE) {
                ++uncounted;
                inputs.m_frames += HeapDumpRoom::kFramesOfUncountedThread;
                inputs.m_frameReferences +=
                    HeapDumpRoom::kFramesOfUncountedThread * FrameReferences::kUnknownFrameReferences;
            }
        }
        if (!references.hasBytecodes()) {
            log()->logFormatted(util::Log::kFine,
                                "%s: the VM gives no bytecodes: a frame's operand stack is bounded by its "
                                "method's length",
                                options.m_owner.c_str());
        }
        if (uncounted > 0) {
            log()->logFormatted(util::Log::kFine, "%s: the frames of %lld threads are not known",
                                options.m_owner.c_str(), static_cast<long long>(uncounted));
        }
    } catch (const std::exception& e) {
        // As many as a large program has.
        inputs.m_threads = HeapDumpRoom::kUncountedThreads;
        // Assigned, not added, so that whatever the loop had summed before the exception is
        // replaced as a whole.
        inputs.m_frames = HeapDumpRoom::kUncountedThreads * HeapDumpRoom::kFramesOfUncountedThread;
        inputs.m_frameReferences = inputs.m_frames * FrameReferences::kUnknownFrameReferences;
        log()->logFormatted(util::Log::kFine, "%s: the threads are not known: %s", options.m_owner.c_str(),
                            e.what());
    }
}

// Replaces the bounds for symbols and JNI references by counts from the VM's diagnostic commands.
// A value of -1 means not counted and leaves the bounding to HeapDumpRoom. The two counts are
// independent: one may fail while the other is used. checkRoom calls this late, and just where the
// result can still decide.
void VmHeapSnapshot::countSymbolsAndReferences(const Options& options, HeapDumpRoom::Inputs& inputs) {
    const char* owner = options.m_owner.c_str();
    std::string text;
    if (!m_dumper.diagnosticCommand("VM.symboltable", text) ||
        !HeapDumpRoom::parseSymbolTable(text, inputs.m_symbols, inputs.m_symbolBytes)) {
        // Both go back to -1 together, whatever the parser left in them, so that a symbol count is
        // not used without its bytes. In the message, an empty text stands for a command that
        // failed, with the reason in the dumper, and any other text for one without a count.
        inputs.m_symbols = -1;
        inputs.m_symbolBytes = -1;
        log()->logFormatted(
            util::Log::kInfo, "%s: the VM's symbols are not counted (%s): the room for the heap dump has %s for them",
            owner, text.empty() ? m_dumper.problem().c_str() : "no count in the symbol table's text",
            inputs.m_nativeBytes >= 0 ? "the bound of the VM's native allocations" : "only an allowance");
    }
    std::string why;
    // Thread.print writes out the frames of the threads, so its text and its cost grow with them.
    // Above this limit the coarser bound is preferred to the long stop.
    if (inputs.m_frames > kMostFramesForThreadDump) {
        why = "the threads have " + std::to_string(inputs.m_frames) +
              " Java frames, the VM's thread dump is not asked";
    } else if (!m_dumper.diagnosticCommand("Thread.print", text)) {
        why = m_dumper.problem();
    } else if (!HeapDumpRoom::parseJniReferences(text, inputs.m_jniReferences)) {
        why = "the VM's thread dump has no count of them, or names it more than once";
    }
    if (!why.empty()) {
        inputs.m_jniReferences = -1;
        if (inputs.m_nativeBytes >= 0) {
            log()->logFormatted(util::Log::kInfo,
                                "%s: the JNI references are not counted (%s): the room for the heap dump bounds "
                                "them by the VM's native allocations (%lld bytes)",
                                owner, why.c_str(), static_cast<long long>(inputs.m_nativeBytes));
        } else {
            log()->logFormatted(util::Log::kInfo,
                                "%s: the JNI references are not counted (%s): the room for the heap dump has a "
                                "margin of %lld references for them",
                                owner, why.c_str(), static_cast<long long>(HeapDumpRoom::kUncountedJniReferences));
        }
    }
}

// Takes a class histogram together with the used bytes and the collection count that belong to it,
// which listContent later compares with new readings. On failure it returns false and leaves the
// earlier histogram and its counts as they were. On success the earlier histogram is destroyed, so
// a pointer to it has to be fetched again, as checkRoom does.
bool VmHeapSnapshot::takeHistogram(const Options& options, bool live) {
    // Of every object: the collections and the used bytes first (what is made after them is listed, or
    // counted as made since). Of the reachable objects: after it, its own collection counted.
    int64_t collections = -1;
    int64_t used = -1;
    const auto readCounts = [&] {
        // The collections are read before the used bytes: a collection between the two readings
        // makes the later count differ, and listContent then drops the comparison. If the count
        // cannot be read, both values are given up, as used bytes alone could not be compared with
        // later ones.
        if (options.m_usedHeapProbe && m_dumper.allCollections(collections)) {
            used = options.m_usedHeapProbe();
        } else {
            collections = -1;
        }
    };
    if (!live) {
        readCounts();
    }
    std::string text;
    if (!m_dumper.classHistogram(live, text)) {
        log()->logFormatted(util::Log::kWarning, "%s: the instances' sizes are estimated: %s",
                            options.m_owner.c_str(), m_dumper.problem().c_str());
        return false;
    }
    if (live) {
        readCounts();
    }
    std::unique_ptr<ClassHistogram> histogram(new ClassHistogram());
    histogram->parse(text);
    m_histogram = std::move(histogram);
    m_histogramLive = live;
    m_collectionsAtHistogram = collections;
    // Used bytes without a collection count are stored as -1, which tells listContent that there
    // is nothing to compare.
    m_usedAtHistogram = collections >= 0 ? used : -1;
    return true;
}

// Sets the part of the inputs that describes the heap by class. It clears its results first, so it
// can be called again on the same inputs after a newer histogram. With no histogram, or an empty
// one, the content stays unknown and the bound has to rest on the used bytes.
void VmHeapSnapshot::listContent(const Options& options, const ClassHistogram* histogram,
                                 HeapDumpRoom::Inputs& inputs) {
    inputs.m_contentKnown = false;
    inputs.m_content = HeapDumpRoom::Content();
    inputs.m_unlistedBytes = -1;
    if (histogram == nullptr || histogram->size() == 0) {
        return;
    }
    inputs.m_contentKnown = true;
    inputs.m_content = HeapDumpRoom::contentOf(*histogram);
    if (m_usedAtHistogram >= 0 && options.m_usedHeapProbe) {
        // The used bytes now, then the collections: one that runs between them is seen.
        const int64_t usedNow = options.m_usedHeapProbe();
        int64_t collections = 0;
        if (m_dumper.allCollections(collections) && collections == m_collectionsAtHistogram) {
            // With 400 MB used at the histogram, 430 MB now and no collection between, 30 MB were
            // made since and are not listed. A collection would spoil this: 50 MB made and 60 MB
            // freed would give 390 MB and hide the new objects, so m_unlistedBytes then stays -1.
            inputs.m_unlistedBytes = std::max<int64_t>(0, usedNow - m_usedAtHistogram);
        } else {
            log()->logFormatted(
                util::Log::kFine,
                "%s: a collection ran since the class histogram (or the count cannot be read): "
                "every used byte beyond those listed counts",
                options.m_owner.c_str());
        }
        // Only ever raised, so that a reading lower than the one the caller gave does not shrink
        // the bound.
        inputs.m_usedHeapBytes = std::max(inputs.m_usedHeapBytes, usedNow);
    }
}

// Turns the inputs into bounds and tries to promise the room to this claim. kPromised means the
// dump may be written, kNoRoom that closer inputs may still help, and kCannotBeHad that the
// promise itself failed, with the reason in problem. room, others, needed and reserve are left for
// the caller's own sums and messages. Free bytes that cannot be read (a negative room) do not stop
// the dump.
VmHeapSnapshot::Room VmHeapSnapshot::askRoom(const Options& options, const std::string& directory,
                                             HeapDumpFiles::Claim& claim, const HeapDumpRoom::Inputs& inputs,
                                             int64_t& room, int64_t& others, int64_t& needed, int64_t& reserve,
                                             std::string& problem) {
    m_fileBound = HeapDumpRoom::fileBound(inputs);
    needed = HeapDumpRoom::diskBound(inputs);
    reserve = HeapDumpRoom::reserve(HeapDumpFiles::totalBytes(directory));
    if (log()->isLoggable(util::Log::kFine)) {
        log()->logFormatted(
            util::Log::kFine,
            "%s: the VM's heap dump may take %lld bytes in its file and %lld on disk at once "
            "(the heap uses %lld bytes, %lld of them listed by class, %lld made since; %lld "
            "threads, %lld "
            "Java frames, %lld references in them; %lld symbols of %lld bytes; %lld JNI "
            "references; %lld bytes of native allocations)",
            options.m_owner.c_str(), static_cast<long long>(m_fileBound), static_cast<long long>(needed),
            static_cast<long long>(inputs.m_usedHeapBytes),
            static_cast<long long>(inputs.m_contentKnown ? inputs.m_content.bytes() : -1),
            static_cast<long long>(inputs.m_unlistedBytes), static_cast<long long>(inputs.m_threads),
            static_cast<long long>(inputs.m_frames), static_cast<long long>(inputs.m_frameReferences),
            static_cast<long long>(inputs.m_symbols), static_cast<long long>(inputs.m_symbolBytes),
            static_cast<long long>(inputs.m_jniReferences), static_cast<long long>(inputs.m_nativeBytes));
    }
    // The free bytes less what the other dumps in progress on the storage may still write, looked at and
    // promised in one step against every process that dumps there.
    room = -1;
    others = 0;
    const int64_t asked = needed;
    const int64_t kept = reserve;
    const bool promised = claim.promiseRoom(
        [&](int64_t promisedToOthers) {
            others = promisedToOthers;
            room = options.m_storageRoom ? options.m_storageRoom(directory) : HeapDumpFiles::freeBytes(directory);
            // The bytes to promise, or -1 to promise none. With 10 GB free, 3 GB promised to
            // others and 1 GB to stay free, a dump of 5 GB leaves 2 GB and is promised; one of 7
            // GB leaves nothing and is refused.
            return room < 0 || room - others - asked >= kept ? asked : -1;
        },
        problem);
    if (!promised) {
        return Room::kCannotBeHad;
    }
    // The callback's refusal is not an error of the claim, so the same sum is made again here,
    // from the room and others it stored, to tell a promise from a lack of room.
    return room < 0 || room - others - needed >= reserve ? Room::kPromised : Room::kNoRoom;
}

// Asks with cheap bounds first and with closer, costlier ones while the answer is kNoRoom. Returns
// 0 with the room promised, or kAbortNoMemory. histogram is a reference to the caller's pointer:
// when a count is taken here, it is pointed at m_histogram, and take then gives that one to the
// translation as well.
int32_t VmHeapSnapshot::checkRoom(const Options& options, const std::string& directory,
                                  const ClassHistogram*& histogram, HeapDumpFiles::Claim& claim) {
    const char* owner = options.m_owner.c_str();
    HeapDumpRoom::Inputs inputs;
    inputs.m_usedHeapBytes = options.m_usedHeapBytes;
    inputs.m_classes = static_cast<int64_t>(m_classes.size());
    listContent(options, histogram, inputs);
    countThreads(options, inputs);
    std::string why;
    inputs.m_nativeBytes = NativeAllocations::bytesInUse(why);
    if (inputs.m_nativeBytes < 0) {
        log()->logFormatted(util::Log::kFine, "%s: the VM's native allocations are not known: %s", owner,
                            why.c_str());
    }
    if (!m_dumper.objectLayout(inputs.m_layout)) {
        log()->logFormatted(util::Log::kFine, "%s: the room for the VM's heap dump is bounded for any layout: %s",
                            owner, m_dumper.problem().c_str());
    }
    jint version = 0;
    const bool versionKnown = m_jvmti->GetVersionNumber(&version) == JVMTI_ERROR_NONE;
    // The major version is in bits 16 to 27 of the JVMTI version, and the mask removes the
    // interface type above it: 0x30150000 gives 0x3015, then 0x015, which is 21, so both flags are
    // set. 0x30110000 gives 17 and sets neither. An unknown version counts as having both.
    inputs.m_partFiles = !versionKnown || ((version >> 16) & 0x0fff) >= 21;
    inputs.m_stackChunks = !versionKnown || ((version >> 16) & 0x0fff) >= 19;
    int64_t room = -1;
    int64_t others = 0;
    int64_t needed = 0;
    int64_t reserve = 0;
    std::string problem;
    Room answer = askRoom(options, directory, claim, inputs, room, others, needed, reserve, problem);
    // Closer counts, each a stop of the program, as long as they can make the dump fit. First what the heap
    // holds, by class: a count of every object, the garbage too, which does not collect (the dump of the
    // reachable objects collects once, by itself).
    if (answer == Room::kNoRoom && histogram == nullptr) {
        log()->logFormatted(util::Log::kFine, "%s: the heap's used bytes do not fit, counting its objects", owner);
        if (takeHistogram(options, false)) {
            histogram = m_histogram.get();
            listContent(options, histogram, inputs);
            answer = askRoom(options, directory, claim, inputs, room, others, needed, reserve, problem);
        }
    }
    if (answer == Room::kNoRoom) {
        // Then the reachable objects alone (for a dump of them), and the symbols and JNI references where the
        // dump would fit without them.
        bool counted = false;
        // Worth doing only when the histogram in use is this object's own count of every object.
        // One from the caller is left as it is, and a count that was already of the reachable
        // objects would not be improved by another.
        if (options.m_live && m_histogram != nullptr && histogram == m_histogram.get() && !m_histogramLive) {
            log()->logFormatted(util::Log::kFine,
                                "%s: the heap's objects do not fit, counting the reachable ones", owner);
            if (takeHistogram(options, true)) {
                histogram = m_histogram.get();
                listContent(options, histogram, inputs);
                counted = true;
            }
        }
        // The smallest the bound could become if no symbols and no JNI references were found. If
        // even this does not fit, counting them cannot change the answer, and the program is
        // spared the stop. The free bytes are known here, since unknown ones are answered with
        // kPromised.
        HeapDumpRoom::Inputs least = inputs;
        least.m_symbols = 0;
        least.m_symbolBytes = 0;
        least.m_jniReferences = 0;
        if ((inputs.m_symbols < 0 || inputs.m_jniReferences < 0) &&
            room - others - HeapDumpRoom::diskBound(least) >= reserve) {
            countSymbolsAndReferences(options, inputs);
            counted = true;
        }
        if (counted) {
            // Asked again only if an input changed.
            answer = askRoom(options, directory, claim, inputs, room, others, needed, reserve, problem);
        }
    }
    if (answer == Room::kCannotBeHad) {
        log()->logFormatted(util::Log::kWarning, "%s: the storage's room for the VM's heap dump cannot be had: %s",
                            owner, problem.c_str());
        return kAbortNoMemory;
    }
    if (answer == Room::kNoRoom) {
        log()->logFormatted(
            util::Log::kWarning,
            "%s: the storage has no room for the VM's heap dump: %lld bytes free in %s, %lld of them "
            "promised "
            "to other heap dumps in progress, the dump may take %lld bytes (the heap uses %lld bytes, the "
            "threads have %lld Java frames) and %lld bytes are to stay free",
            owner, static_cast<long long>(room), directory.c_str(), static_cast<long long>(others),
            static_cast<long long>(needed), static_cast<long long>(inputs.m_usedHeapBytes),
            static_cast<long long>(inputs.m_frames), static_cast<long long>(reserve));
        return kAbortNoMemory;
    }
    return 0;
}

// Writes one dump of the reachable objects and finds out whether the VM really collected before
// it. The outcome tells of the file, and collected tells of the collection: it stays kUntold
// unless the kind of collector or the witness settles it. The evidence is the full collection
// counts before and after, the collection starts heard between them and the cause of the last one.
VmHeapDumper::Outcome VmHeapSnapshot::dumpOnce(const Options& options, const std::string& path,
                                               Collected& collected) {
    util::Log* const log = this->log();
    const char* owner = options.m_owner.c_str();
    collected = kUntold;
    const VmHeapDumper::CollectorKind kind = m_dumper.collectorKind();
    // The collections' starts are heard from before the first count to after the second: every full
    // collection counted between them is among those heard.
    CollectionWitness witness(m_agent != nullptr ? m_agent->getJavaVM() : nullptr, m_env);
    const bool counts = kind == VmHeapDumper::kCountsFullCollections;
    const bool heard = counts && witness.watch();
    const std::string unheard = counts && !heard ? witness.problem() : std::string();
    std::vector<int64_t> before;
    const bool countedBefore = counts && m_dumper.fullCollectionCounts(before);
    ++m_dumperRuns;
    const VmHeapDumper::Outcome outcome = m_dumper.dumpHeap(path, true);
    std::vector<int64_t> after;
    // The second count is made only after a dump that was written. After a failed one no further
    // question is put to the dumper, whose problem take then logs. The counts are comparable only
    // if both readings have the same number of entries.
    const bool countedAfter = outcome == VmHeapDumper::kWritten && countedBefore &&
                              m_dumper.fullCollectionCounts(after) && after.size() == before.size();
    const std::string countProblem = countedAfter ? std::string() : m_dumper.problem();
    // Read after the second count: a last collection with the dump's cause then came after the first.
    CollectionWitness::Seen seen;
    if (countedAfter) {
        witness.lastCause(seen.m_lastCause);
    }
    // Done before the first return that follows the watch, so that a failed dump ends the
    // listening too.
    witness.unwatch(seen);
    if (outcome != VmHeapDumper::kWritten) {
        return outcome;
    }
    switch (kind) {
        case VmHeapDumper::kWalksReachableOnly:
            // A VM of this kind writes reachable objects only, so no collection has to be proved.
            collected = kRan;
            return outcome;
        case VmHeapDumper::kCannotTell:
            log->logFormatted(util::Log::kWarning,
                              "%s: the VM's collectors (%s) do not tell whether the VM collected before its "
                              "heap dump: this dump may hold unreachable objects",
                              owner,
                              m_dumper.collectorNames().empty() ? "none" : m_dumper.collectorNames().c_str());
            return outcome;
        case VmHeapDumper::kCountsFullCollections:
            break;
    }
    if (!countedAfter) {
        log->logFormatted(
            util::Log::kWarning,
            "%s: the VM's count of full collections cannot be read (%s): this dump may hold unreachable "
            "objects",
            owner, countProblem.c_str());
        return outcome;
    }
    // The entries are summed, as any of them may have counted the collection: 3 and 1 before, 3
    // and 2 after, give 4 and 5, thus one full collection during the dump.
    for (size_t i = 0; i < before.size(); ++i) {
        seen.m_fullBefore += before[i];
        seen.m_fullAfter += after[i];
    }
    std::string why;
    const CollectionWitness::Verdict verdict = CollectionWitness::judge(seen, why);
    if (log->isLoggable(util::Log::kFine)) {
        const std::string starts = heard ? std::to_string(seen.m_started) + " collections began, " +
                                               std::to_string(seen.m_dumpCauses) + " of them the dump's, " +
                                               std::to_string(seen.m_untoldCauses) + " with no cause told"
                                         : "their starts not heard: " + unheard;
        log->logFormatted(util::Log::kFine,
                          "%s: %lld full collections while the VM wrote its heap dump; %s; the last cause: %s",
                          owner, static_cast<long long>(seen.m_fullAfter - seen.m_fullBefore), starts.c_str(),
                          seen.m_lastCause.empty() ? witness.problem().c_str() : seen.m_lastCause.c_str());
    }
    switch (verdict) {
        case CollectionWitness::kRan:
            collected = kRan;
            return outcome;
        case CollectionWitness::kSkipped:
            collected = kSkipped;
            return outcome;
        case CollectionWitness::kUntold:
            break;
    }
    log->logFormatted(util::Log::kWarning,
                      "%s: full collections ran while the VM wrote its heap dump, and whether the dump's own "
                      "was one of them cannot be told (%s): this dump may hold unreachable objects",
                      owner, why.c_str());
    return outcome;
}

// Repeats the dump while the VM is known to have skipped its collection, within the limits on
// tries and time in the options. A dump that may hold unreachable objects is still returned as
// written, with m_holdsUnreachable set, as it is of use all the same. A failed write is returned
// at once and is not tried again.
VmHeapDumper::Outcome VmHeapSnapshot::dumpReachable(const Options& options, const std::string& path,
                                                    HeapDumpFiles::Claim& claim) {
    util::Log* const log = this->log();
    const char* owner = options.m_owner.c_str();
    const auto first = std::chrono::steady_clock::now();
    for (int tries = 1;; ++tries) {
        Collected collected = kUntold;
        const VmHeapDumper::Outcome outcome = dumpOnce(options, path, collected);
        if (outcome != VmHeapDumper::kWritten || collected == kRan) {
            return outcome;
        }
        m_holdsUnreachable = true;
        // Not knowing is no ground for another try, which would stop the program again without a
        // sign that it would end better; dumpOnce has already logged the warning.
        if (collected == kUntold) {
            return outcome;
        }
        // Another try is written only when it can collect where this one could not: when a collection got
        // through since (each try stops the program for a whole write of the heap). The wait for it is
        // outside any safepoint.
        const auto left = options.m_liveWindow - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - first);
        // The wait is cut to what is left of the window, counted from the first try. With a window
        // of 30 s, 22 s gone and a wait of 10 s, it is 8 s; after 31 s it is negative, and no
        // further try is made.
        const std::chrono::milliseconds wait = std::min(options.m_liveCollectionWait, left);
        const bool tryLeft = tries < options.m_liveTries && wait.count() > 0;
        if (tryLeft) {
            if (m_dumper.collectWithin(wait)) {
                log->logFormatted(
                    util::Log::kInfo,
                    "%s: the VM skipped its collection before the heap dump (a thread held the collector "
                    "off, in a JNI critical region); a collection got through since, asking again (%d of %d)",
                    owner, tries + 1, options.m_liveTries);
                // The next try starts afresh. It writes under the same path and on the same
                // promise of room, which was reckoned for one dump, so the files of this try have
                // to go first.
                m_holdsUnreachable = false;
                claim.removeFiles();
                continue;
            }
            log->logFormatted(util::Log::kFine, "%s: no collection got through within %lld ms: %s", owner,
                              static_cast<long long>(wait.count()), m_dumper.problem().c_str());
        }
        log->logFormatted(
            util::Log::kWarning,
            "%s: the VM skipped its collection before the heap dump (a thread held the collector "
            "off, in a JNI critical region; tries: %d) and %s: this dump holds unreachable objects",
            owner, tries, tryLeft ? "no collection got through after it" : "no try was left");
        return outcome;
    }
}

// Turns the weak class references into strong ones once the dump is written, so that the classes
// still loaded stay so while the file is translated. The places of unloaded classes are kept with
// null, in m_classes and in the table, because the other arrays go by the same index. To be called
// in a weak hold alone, as it deletes the old handles as weak ones.
void VmHeapSnapshot::settleClasses() {
    int64_t gone = 0;
    for (size_t i = 0; i < m_classes.size(); ++i) {
        jclass weak = m_classes[i];
        // Null once the class unloaded.
        jclass strong = weak != nullptr ? static_cast<jclass>(m_env->NewGlobalRef(weak)) : nullptr;
        // Released after the strong reference was taken: the other way round there would be no
        // handle left to make it from.
        if (weak != nullptr) {
            m_env->DeleteWeakGlobalRef(weak);
        }
        m_classes[i] = strong;
        if (strong == nullptr) {
            ++gone;
            // Nothing of it is sent (the table has it no more); the file still names its tie, by the address
            // kept.
            if (m_ties[i] != nullptr) {
                m_env->DeleteGlobalRef(m_ties[i]);
                m_ties[i] = nullptr;
            }
        }
        m_table->replaceClass(static_cast<int32_t>(i), strong);
    }
    // Cleared after the whole loop, when no weak handle is left; from here the destructor deletes
    // the entries as strong global references.
    m_weakHold = false;
    if (gone > 0) {
        log()->logFormatted(util::Log::kFine,
                            "JvmtiExtendedHeap::HeapDump(): %lld of the loaded classes listed unloaded before "
                            "the VM's heap dump was read",
                            static_cast<long long>(gone));
    }
}

// Needs a successful holdClasses before it. Returns what the translation's index returns,
// kAbortNoMemory when there is no place or no room for the file, or kAbortFailed when it cannot be
// written, opened or read. A histogram from the caller may be null; checkRoom may then put one of
// its own in its place.
int32_t VmHeapSnapshot::take(const Options& options, const ClassHistogram* histogram) {
    util::Log* const log = this->log();
    const char* owner = options.m_owner.c_str();
    // The file: in the storage's private directory, under a name of its own, and only when the storage has
    // room for it.
    std::string problem;
    std::string storage;
    {
        // The path is copied into storage before the pool ends with this block.
        util::AprPool pool(nullptr, "VmHeapSnapshot");
        storage = agent::getStoragePath(*m_agent->getConfiguration(), pool).c_str();
    }
    const std::string directory = HeapDumpFiles::directory(storage, problem);
    std::unique_ptr<HeapDumpFiles::Claim> claim =
        directory.empty() ? nullptr : HeapDumpFiles::claim(directory, problem);
    if (claim == nullptr) {
        log->logFormatted(util::Log::kWarning, "%s: no place for the VM's heap dump: %s", owner,
                          problem.c_str());
        return kAbortNoMemory;
    }
    // The room the file may take, first from what stops the program for nothing: the used bytes, the threads'
    // frames, the native allocations; the VM's class histograms only where that does not fit (checkRoom).
    const int32_t noRoom = checkRoom(options, directory, histogram, *claim);
    markStep("the room check");
    if (noRoom != 0) {
        return noRoom;
    }
    const std::string& path = claim->path();
    log->logFormatted(util::Log::kInfo, "Asking the VM for its heap dump");
    VmHeapDumper::Outcome outcome;
    if (options.m_live) {
        outcome = dumpReachable(options, path, *claim);
    } else {
        ++m_dumperRuns;
        outcome = m_dumper.dumpHeap(path, false);
    }
    markStep("the VM's heap dump");
    // Read through the descriptor; the names go at once, so that nothing stays behind whatever happens. Only
    // a regular file is read (what else stands there is never waited on).
    const apr_status_t openError =
        outcome == VmHeapDumper::kWritten ? util::openRegularFile(path.c_str(), m_fd) : APR_SUCCESS;
    // Comes after the opening, since an open descriptor keeps a file readable without its name.
    // The disk space is given back only when the last descriptor closes, which for this one is in
    // the destructor.
    claim->release();
    if (outcome != VmHeapDumper::kWritten) {
        log->logFormatted(util::Log::kWarning, "%s: %s", owner, m_dumper.problem().c_str());
        return outcome == VmHeapDumper::kNoRoom ? kAbortNoMemory : kAbortFailed;
    }
    if (m_fd < 0) {
        log->logFormatted(util::Log::kWarning, "%s: the VM's heap dump cannot be opened: %s", owner,
                          util::describeAprStatus(openError).c_str());
        return kAbortFailed;
    }
    struct stat status;
    if (::fstat(m_fd, &status) == 0 && log->isLoggable(util::Log::kFine)) {
        log->logFormatted(util::Log::kFine,
                          "%s: the VM's heap dump file took %lld bytes of the %lld it may take", owner,
                          static_cast<long long>(status.st_size), static_cast<long long>(m_fileBound));
    }
    // The reader works on the descriptor but does not become its owner: m_fd stays a member and is
    // closed by the destructor after the reader is gone. The translation in turn gets bare
    // pointers to the reader, the class table, the dumper and the histogram, so these have to
    // outlive its use of them.
    m_reader.reset(new HprofReader(m_fd));
    HprofTranslation::Inputs inputs;
    inputs.m_reader = m_reader.get();
    inputs.m_client = m_client;
    inputs.m_classes = m_table.get();
    inputs.m_log = log;
    inputs.m_histogram = histogram;
    inputs.m_dumper = &m_dumper;
    // Only now, with the dump written, may the classes be held strongly; earlier it would have
    // kept them loaded for the dump. In a weak hold the file is searched for the ties, and each
    // class is found through its tie's referent. In a strong hold the class handles themselves are
    // looked up, and a null one is passed as 0 to keep the index.
    if (m_weakHold) {
        settleClasses();
        inputs.m_tiesThroughReferents = true;
        inputs.m_classReferences = m_tieAddresses;
    } else {
        for (jclass klass : m_classes) {
            inputs.m_classReferences.push_back(reinterpret_cast<uintptr_t>(klass));
        }
    }
    inputs.m_loaderReferences = m_loaderReferences;
    inputs.m_measured = m_measured;
    inputs.m_sendStrings = options.m_sendStrings;
    inputs.m_sendPrimitiveFields = options.m_sendPrimitiveFields;
    inputs.m_objectLimit = options.m_objectLimit;
    inputs.m_memoryProbe = options.m_memoryProbe;
    m_translation.reset(new HprofTranslation(std::move(inputs)));
    try {
        // A file that breaks the format is reported as a failed dump. Other exceptions pass on to
        // the caller; the reader, the descriptor and the references are members by now and go with
        // the snapshot.
        const int32_t reason = m_translation->index();
        markStep("the index of the VM's heap dump");
        return reason;
    } catch (const HprofFormatError& e) {
        log->logFormatted(util::Log::kWarning, "%s: the VM's heap dump cannot be read: %s", owner, e.what());
        return kAbortFailed;
    }
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
