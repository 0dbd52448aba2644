/*
 * Counts instances and bytes per loaded class and sends one record per class to the Collector. The
 * counts come from the VM's own histogram where it is available, with a VM heap dump for names the
 * histogram cannot tell apart, and otherwise from a JVMTI heap walk over tagged classes. Both ways
 * fill one details array, indexed like the class list, before the records are sent. A non-zero
 * reason from the counting makes the caller abort the dump, while the sending step deals with its
 * own failures.
 */
#include "technology/java/jvmti/heap/JvmtiSimpleHeap.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "technology/java/JavaAgent.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/heap/ClassHistogram.h"
#include "technology/java/jvmti/heap/HprofReader.h"
#include "technology/java/jvmti/heap/HprofTranslation.h"
#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"
#include "technology/java/jvmti/heap/VmHeapDumper.h"
#include "technology/java/jvmti/heap/VmHeapSnapshot.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

JvmtiSimpleHeap::JvmtiSimpleHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, EnvironmentOpener opener)
    : JvmtiHeap(agent, env, jvmti, std::move(opener)),
      m_useVmDumper(true),
      m_usedVmHistogram(false),
      m_usedVmHeapDump(false),
      m_classes(nullptr),
      m_classCount(0),
      m_startTicks(0),
      m_untaggedClassObjects(0),
      m_negativeSizes(0),
      m_lastNegativeSize(0) {}

// The array has to be released here: the base destructor sets m_jvmti to null, after which
// deallocate() would do nothing.
JvmtiSimpleHeap::~JvmtiSimpleHeap() {
    jclass* classes = m_classes;
    m_classes = nullptr;
    cleanup(m_jni, classes, m_classCount);
}

void JvmtiSimpleHeap::logCaught(int line, const std::exception& caught) {
    log()->logFormatted(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, line,
                        caught.what());
}

void JvmtiSimpleHeap::HeapDump(bool runGc, bool, bool) {
    try {
        // Taken before collection and counting, so the start record, sent only after both, carries
        // the time the dump began.
        m_startTicks = ticks();
        if (m_jvmti == nullptr) {
            if (connectClient() == 0) {
                sendAbortDump(kAbortNoJvmti);
            }
            cleanup(m_jni, nullptr, 0);
            log()->logFormatted(
                util::Log::kWarning,
                "JvmtiSimpleHeap::HeapDump(): Could not get Memory Dump. JVMTI pointer is NULL");
            return;
        }
        m_usedVmHistogram = false;
        m_usedVmHeapDump = false;
        if (m_useVmDumper && m_jni != nullptr) {
            VmHeapDumper dumper(getJavaAgent(), m_jni, m_jvmti);
            if (dumper.isAvailable()) {
                const int32_t reason = dumpFromVm(dumper, runGc);
                // Zero means the sending step was reached and has dealt with its own outcome, so
                // there is nothing left to abort.
                if (reason != 0) {
                    abortDump(reason);
                }
                return;
            }
            log()->logFormatted(
                util::Log::kInfo,
                "JvmtiSimpleHeap::HeapDump(): the VM offers no heap inspection of its own (%s)",
                dumper.problem().c_str());
        }
        warnOfJvmtiHeapWalk(log(), "JvmtiSimpleHeap::HeapDump()");
        // Before the class list is taken: classes no longer used unload first. (The VM's heap inspection
        // collects by itself, and never leaves a collection pending behind a thread inside a JNI critical
        // region, as this one may on JDK 17.)
        if (runGc) {
            runGarbageCollector("JvmtiSimpleHeap::HeapDump()");
        }
        const int32_t reason = countClasses();
        if (reason != 0) {
            abortDump(reason);
            return;
        }
        sendRecords(m_classes, m_classCount);
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
        // abortDump() may throw as well; the inner handler keeps a second std::exception from
        // leaving the dump.
        try {
            // The ids are gone (countClasses disposed of them); the Collector learns that this dump ends
            // here.
            abortDump(kAbortFailed);
        } catch (const std::exception& again) {
            logCaught(__LINE__, again);
        }
    }
}

// The guard's destructor runs after the return value is computed, and also on an exception. If
// openTags() failed, no environment is open and disposeTags() returns at once.
int32_t JvmtiSimpleHeap::countClasses() {
    // Whichever way the count ends: the ids go with their environment, before any network.
    struct Ending {
        JvmtiSimpleHeap& heap;
        ~Ending() { heap.disposeTags("JvmtiSimpleHeap::HeapDump()"); }
    } ending{*this};
    if (!openTags("JvmtiSimpleHeap::HeapDump()")) {
        return kAbortFailed;
    }
    return countTaggedClasses();
}

// Works with two environments: the class list comes from the agent's, whose Deallocate later frees
// the array, while the tags are set and read in the dump's own. The classes are JNI references and
// so can be used with both.
int32_t JvmtiSimpleHeap::countTaggedClasses() {
    jvmtiError error = m_jvmti->GetLoadedClasses(&m_classCount, &m_classes);
    if (error != JVMTI_ERROR_NONE) {
        // The out parameters cannot be relied on after an error; reset, they keep the later
        // cleanup from freeing a bad pointer.
        m_classes = nullptr;
        m_classCount = 0;
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiSimpleHeap::HeapDump(): Could not get loaded classes", true);
        return kAbortFailed;
    }
    reserveLocalReferences(m_classCount);
    // The nothrow form turns a lack of memory into a null pointer, and so into an abort reason of
    // its own instead of the general one HeapDump() gives for an exception.
    m_details.reset(new (std::nothrow) shared::heap::ClassDetails[m_classCount > 0 ? m_classCount : 1]);
    if (!m_details) {
        log()->logFormatted(
            util::Log::kWarning,
            "JvmtiSimpleHeap::HeapDump(): OutOfMemory Error - details array cannot be allocated!");
        return kAbortNoMemory;
    }
    for (jint i = 0; i < m_classCount; ++i) {
        // Tag 0 means untagged in JVMTI, so the class at index i gets i + 1: of three classes,
        // index 0 has tag 1 and index 2 has tag 3. heapObject() takes the 1 off again.
        error = tags()->SetTag(m_classes[i], i + 1);
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                          "JvmtiSimpleHeap::HeapDump(): loaded classes tag", true);
            return kAbortFailed;
        }
    }
    if (log()->isLoggable(util::Log::kFinest)) {
        log()->logFormatted(util::Log::kFinest,
                            "JvmtiSimpleHeap::HeapDump(): tagged %li classes - starting IterateOverHeap",
                            static_cast<long>(m_classCount));
    }
    m_untaggedClassObjects = 0;
    m_negativeSizes = 0;
    // The filter must let untagged objects through: only the class objects were tagged here, while
    // the instances to be counted are mostly untagged. The callback goes by the tag of each
    // object's class.
    error = tags()->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &heapObject, this);
    // JNI and most JVMTI functions are barred inside the walk, so the callback just counts what is
    // odd. It is logged once here, even when the walk itself failed.
    if (m_untaggedClassObjects > 0) {
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiSimpleHeap::heapObject(): Untagged Class found (%lld objects)",
                            static_cast<long long>(m_untaggedClassObjects));
    }
    if (m_negativeSizes > 0) {
        log()->logFormatted(util::Log::kWarning, "VM reported negative size of %lld (%lld objects)",
                            static_cast<long long>(m_lastNegativeSize),
                            static_cast<long long>(m_negativeSizes));
    }
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiSimpleHeap::HeapDump(): Could not iterate over the heap", true);
        return kAbortFailed;
    }
    if (log()->isLoggable(util::Log::kFinest)) {
        log()->logFormatted(util::Log::kFinest,
                            "JvmtiSimpleHeap::HeapDump(): Get Memory Dump number of loaded classes: %d",
                            static_cast<int>(m_classCount));
    }
    return 0;
}

// The histogram gives totals by class name; the VM's heap dump is taken only when a name cannot be
// matched to one class. m_classes is not set on this path: the references come from the snapshot,
// which lives until this method returns and so outlasts the sending.
int32_t JvmtiSimpleHeap::dumpFromVm(VmHeapDumper& dumper, bool runGc) {
    util::Log* const log = this->log();
    // The histogram before the classes are held: the classes its collection finds no longer used unload.
    std::string text;
    if (!dumper.classHistogram(runGc, text)) {
        log->logFormatted(util::Log::kWarning,
                          "JvmtiSimpleHeap::HeapDump(): the VM's class histogram failed: %s",
                          dumper.problem().c_str());
        return kAbortFailed;
    }
    ClassHistogram histogram;
    histogram.parse(text);
    // Gives the text's buffer back before the snapshot work starts; clear() could keep the
    // capacity.
    std::string().swap(text);
    m_usedVmHistogram = true;
    VmHeapSnapshot snapshot(getJavaAgent(), m_jni, m_jvmti, dumper, nullptr);
    int32_t reason = snapshot.holdClasses();
    if (reason != 0) {
        return reason;
    }
    const jint count = snapshot.classCount();
    m_details.reset(new (std::nothrow) shared::heap::ClassDetails[count > 0 ? count : 1]);
    if (!m_details) {
        log->logFormatted(
            util::Log::kWarning,
            "JvmtiSimpleHeap::HeapDump(): OutOfMemory Error - details array cannot be allocated!");
        return kAbortNoMemory;
    }
    // The histogram by name: exact unless classes of one name in several loaders have lines.
    std::vector<std::string> names(static_cast<size_t>(count));
    std::unordered_map<std::string, int32_t> loadedOfName;
    for (jint i = 0; i < count; ++i) {
        char* signature = nullptr;
        if (m_jvmti->GetClassSignature(snapshot.classAt(i), &signature, nullptr) == JVMTI_ERROR_NONE &&
            signature != nullptr) {
            // JVMTI gives signatures such as Ljava/lang/String; while the histogram is looked up
            // by external name, so the form has to be converted first.
            names[static_cast<size_t>(i)] = ClassHistogram::externalNameOfSignature(signature);
            ++loadedOfName[names[static_cast<size_t>(i)]];
        }
        deallocate(signature);
    }
    bool ambiguous = false;
    for (jint i = 0; i < count && !ambiguous; ++i) {
        const auto* lines = histogram.linesOf(names[static_cast<size_t>(i)]);
        // If two loaders each have a class com.example.Foo and the histogram holds one line of 10
        // instances for it, giving that line to both would report 20. Several lines for one name
        // cannot be assigned to a class either. A shared name without a line adds nothing, so it
        // does not call for a heap dump.
        ambiguous =
            lines != nullptr && (lines->size() > 1 || loadedOfName[names[static_cast<size_t>(i)]] > 1);
    }
    if (!ambiguous) {
        for (jint i = 0; i < count; ++i) {
            const auto* lines = histogram.linesOf(names[static_cast<size_t>(i)]);
            if (lines != nullptr && !lines->empty()) {
                m_details[i].addInstances(lines->front().m_instances);
                m_details[i].addSize(lines->front().m_bytes);
            }
        }
    } else {
        log->logFormatted(
            util::Log::kInfo,
            "JvmtiSimpleHeap::HeapDump(): classes of one name in several class loaders: counting "
            "them in the VM's heap dump");
        VmHeapSnapshot::Options options;
        options.m_live = runGc;
        options.m_usedHeapBytes = usedHeapBytes();
        options.m_memoryProbe = [] { return JvmtiExtendedHeap::readAvailableMemory(); };
        options.m_owner = "JvmtiSimpleHeap::HeapDump()";
        try {
            // Just HprofFormatError is handled here; other standard exceptions reach HeapDump(),
            // which logs them and aborts.
            reason = snapshot.take(options, &histogram);
        } catch (const HprofFormatError& e) {
            log->logFormatted(util::Log::kWarning,
                              "JvmtiSimpleHeap::HeapDump(): the VM's heap dump cannot be read: %s", e.what());
            reason = kAbortFailed;
        }
        if (reason != 0) {
            return reason == kAbortNoMemory ? kAbortNoMemory : kAbortFailed;
        }
        m_usedVmHeapDump = true;
        for (jint i = 0; i < count; ++i) {
            int64_t instances = 0;
            int64_t bytes = 0;
            // Asked for by class index, so m_details keeps the order of snapshot.classAt(), on
            // which the pairing in sendRecords() depends.
            snapshot.translation().classTotals(i, instances, bytes);
            m_details[i].addInstances(instances);
            m_details[i].addSize(bytes);
        }
    }
    // A copy for reading only: the cleanup in sendRecords() works on m_classes, so it does not
    // delete these references.
    std::vector<jclass> classes(static_cast<size_t>(count));
    for (jint i = 0; i < count; ++i) {
        classes[static_cast<size_t>(i)] = snapshot.classAt(i);
    }
    sendRecords(classes.data(), count);
    // Also 0 when the sending failed: sendRecords() has then cleaned up by itself, and a reason
    // would make HeapDump() abort a second time.
    return 0;
}

// Entry i of classes must belong to m_details[i]. Each way out cleans up and clears m_classes, so
// the destructor finds no array to free again.
void JvmtiSimpleHeap::sendRecords(const jclass* classes, jint count) {
    if (connectClient() != 0) {
        // Without a connection no abort record can be sent, so this path just releases and warns.
        cleanup(m_jni, m_classes, m_classCount);
        m_classes = nullptr;
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiSimpleHeap::HeapDump(): Could not connect to the server");
        return;
    }
    if (sendHeapDumpStart(kDumpKind, m_startTicks, -1) != 0) {
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiSimpleHeap::HeapDump(): Failed to send startHeapDump Command.");
        abortDump(kAbortFailed);
        return;
    }
    shared::heap::MemDumpClient* client = getClient();
    for (jint i = 0; i < count; ++i) {
        char* signature = nullptr;
        const jvmtiError error = m_jvmti->GetClassSignature(classes[i], &signature, nullptr);
        if (error != JVMTI_ERROR_NONE) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "JvmtiSimpleHeap::HeapDump(): Could not get signature for class: %u",
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(classes[i])));
            logJvmtiError(m_jvmti, log(), util::Log::kWarning, error, text, true);
            // The class still gets its record, under the name "---", so its counts are not lost.
            signature = nullptr;
        } else if (signature == nullptr) {
            log()->logFormatted(util::Log::kWarning,
                                "JvmtiSimpleHeap::HeapDump(): NULL pointer error GetClassSignature");
        }
        const shared::heap::ClassDetails& details = m_details[i];
        // The converted text is a temporary that lives until the end of this statement, long
        // enough for the call.
        const int status =
            client->sendSimpleHeapdumpRecord(signature != nullptr ? StandardUtf8Text(signature).get() : "---",
                                             details.getTotalSize(), details.getInstanceCount());
        // Freed before the status is checked, so the early return does not leak it.
        deallocate(signature);
        if (status != 0) {
            // The client's error text is read before abortDump(), whose cleanup releases the
            // client.
            log()->logFormatted(util::Log::kWarning,
                                "JvmtiSimpleHeap::HeapDump(): Failed to write Heapdump - %s",
                                client->getLastError().what());
            abortDump(kAbortFailed);
            return;
        }
    }
    log()->logFormatted(util::Log::kInfo, "Finished writing Heapdump");
    const MemoryValues values = readMemoryValues();
    sendHeapDumpEnd(ticks(), values.m_maxHeap, values.m_totalHeap, values.m_freeHeap, values.m_processMemory);
    cleanup(m_jni, m_classes, m_classCount);
    m_classes = nullptr;
    if (log()->isLoggable(util::Log::kFine)) {
        log()->logFormatted(util::Log::kFine, "JvmtiSimpleHeap::HeapDump(): Sent EndHeapDump to Server");
    }
}

// The record goes out first because cleanup() releases the channel it needs. m_classCount may keep
// its old value, as cleanup() ignores the count when there is no array.
void JvmtiSimpleHeap::abortDump(int32_t reason) {
    sendAbortDump(reason);
    cleanup(m_jni, m_classes, m_classCount);
    m_classes = nullptr;
}

// Called during the walk for each object with the tag of its class; the object's own tag is not
// used. It returns CONTINUE in every case, so one odd object does not end the count for the
// others.
jvmtiIterationControl JNICALL JvmtiSimpleHeap::heapObject(jlong classTag, jlong size, jlong*, void* heap) {
    JvmtiSimpleHeap* self = static_cast<JvmtiSimpleHeap*>(heap);
    if (classTag == 0) {
        ++self->m_untaggedClassObjects;
        return JVMTI_ITERATION_CONTINUE;
    }
    // Keeps the index below inside m_details: with 3 classes, tags 1 to 3 map to entries 0 to 2
    // and a tag of 4 is skipped.
    if (classTag < 1 || classTag > self->m_classCount) {
        // A class loaded after the class list was taken: it has no line.
        return JVMTI_ITERATION_CONTINUE;
    }
    shared::heap::ClassDetails& details = self->m_details[classTag - 1];
    // A negative size is left out of the total, but the object still counts: sizes 24, -8 and 16
    // give 40 bytes and 3 instances.
    if (size < 0) {
        ++self->m_negativeSizes;
        self->m_lastNegativeSize = size;
    } else {
        details.addSize(size);
    }
    details.addInstances(1);
    return JVMTI_ITERATION_CONTINUE;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
