#include "technology/java/jvmti/heap/JvmtiSimpleHeap.h"

#include <cstdio>
#include <exception>
#include <new>

#include "technology/java/JavaAgent.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

JvmtiSimpleHeap::JvmtiSimpleHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, EnvironmentOpener opener)
    : JvmtiHeap(agent, env, jvmti, std::move(opener)),
      m_classes(nullptr),
      m_classCount(0),
      m_startTicks(0),
      m_untaggedClassObjects(0),
      m_negativeSizes(0),
      m_lastNegativeSize(0) {}

JvmtiSimpleHeap::~JvmtiSimpleHeap() {
    jclass* classes = m_classes;
    m_classes = nullptr;
    cleanup(m_jni, classes, m_classCount);
}

void JvmtiSimpleHeap::logCaught(int line, const std::exception& caught) {
    log()->logFormatted(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, line, caught.what());
}

void JvmtiSimpleHeap::HeapDump(bool runGc, bool, bool) {
    try {
        m_startTicks = ticks();
        if (m_jvmti == nullptr) {
            if (connectClient() == 0) {
                sendAbortDump(kAbortNoJvmti);
            }
            cleanup(m_jni, nullptr, 0);
            log()->logFormatted(util::Log::kWarning,
                                "JvmtiSimpleHeap::HeapDump(): Could not get Memory Dump. JVMTI pointer is NULL");
            return;
        }
        if (runGc) {
            runGarbageCollector("JvmtiSimpleHeap::HeapDump()");
        }
        const int32_t reason = countClasses();
        if (reason != 0) {
            abortDump(reason);
            return;
        }
        sendRecords();
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
        try {
            // The ids are gone (countClasses disposed of them); the Collector learns that this dump ends
            // here.
            abortDump(kAbortFailed);
        } catch (const std::exception& again) {
            logCaught(__LINE__, again);
        }
    }
}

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

int32_t JvmtiSimpleHeap::countTaggedClasses() {
    jvmtiError error = m_jvmti->GetLoadedClasses(&m_classCount, &m_classes);
    if (error != JVMTI_ERROR_NONE) {
        m_classes = nullptr;
        m_classCount = 0;
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiSimpleHeap::HeapDump(): Could not get loaded classes", true);
        return kAbortFailed;
    }
    reserveLocalReferences(m_classCount);
    m_details.reset(new (std::nothrow) shared::heap::ClassDetails[m_classCount > 0 ? m_classCount : 1]);
    if (!m_details) {
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiSimpleHeap::HeapDump(): OutOfMemory Error - details array cannot be allocated!");
        return kAbortNoMemory;
    }
    for (jint i = 0; i < m_classCount; ++i) {
        error = tags()->SetTag(m_classes[i], i + 1);
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                          "JvmtiSimpleHeap::HeapDump(): loaded classes tag", true);
            return kAbortFailed;
        }
    }
    if (log()->isLoggable(util::Log::kFinest)) {
        log()->logFormatted(util::Log::kFinest, "JvmtiSimpleHeap::HeapDump(): tagged %li classes - starting IterateOverHeap",
                            static_cast<long>(m_classCount));
    }
    m_untaggedClassObjects = 0;
    m_negativeSizes = 0;
    error = tags()->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &heapObject, this);
    if (m_untaggedClassObjects > 0) {
        log()->logFormatted(util::Log::kWarning, "JvmtiSimpleHeap::heapObject(): Untagged Class found (%lld objects)",
                            static_cast<long long>(m_untaggedClassObjects));
    }
    if (m_negativeSizes > 0) {
        log()->logFormatted(util::Log::kWarning, "VM reported negative size of %lld (%lld objects)",
                            static_cast<long long>(m_lastNegativeSize), static_cast<long long>(m_negativeSizes));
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

void JvmtiSimpleHeap::sendRecords() {
    if (connectClient() != 0) {
        cleanup(m_jni, m_classes, m_classCount);
        m_classes = nullptr;
        log()->logFormatted(util::Log::kWarning, "JvmtiSimpleHeap::HeapDump(): Could not connect to the server");
        return;
    }
    if (sendHeapDumpStart(kDumpKind, m_startTicks, -1) != 0) {
        log()->logFormatted(util::Log::kWarning, "JvmtiSimpleHeap::HeapDump(): Failed to send startHeapDump Command.");
        abortDump(kAbortFailed);
        return;
    }
    shared::heap::MemDumpClient* client = getClient();
    for (jint i = 0; i < m_classCount; ++i) {
        char* signature = nullptr;
        const jvmtiError error = m_jvmti->GetClassSignature(m_classes[i], &signature, nullptr);
        if (error != JVMTI_ERROR_NONE) {
            char text[128];
            std::snprintf(text, sizeof text, "JvmtiSimpleHeap::HeapDump(): Could not get signature for class: %u",
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_classes[i])));
            logJvmtiError(m_jvmti, log(), util::Log::kWarning, error, text, true);
            signature = nullptr;
        } else if (signature == nullptr) {
            log()->logFormatted(util::Log::kWarning, "JvmtiSimpleHeap::HeapDump(): NULL pointer error GetClassSignature");
        }
        const shared::heap::ClassDetails& details = m_details[i];
        const int status =
            client->sendSimpleHeapdumpRecord(signature != nullptr ? StandardUtf8Text(signature).get() : "---",
                                             details.getTotalSize(), details.getInstanceCount());
        deallocate(signature);
        if (status != 0) {
            log()->logFormatted(util::Log::kWarning, "JvmtiSimpleHeap::HeapDump(): Failed to write Heapdump - %s",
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

void JvmtiSimpleHeap::abortDump(int32_t reason) {
    sendAbortDump(reason);
    cleanup(m_jni, m_classes, m_classCount);
    m_classes = nullptr;
}

jvmtiIterationControl JNICALL JvmtiSimpleHeap::heapObject(jlong classTag, jlong size, jlong*, void* heap) {
    JvmtiSimpleHeap* self = static_cast<JvmtiSimpleHeap*>(heap);
    if (classTag == 0) {
        ++self->m_untaggedClassObjects;
        return JVMTI_ITERATION_CONTINUE;
    }
    if (classTag < 1 || classTag > self->m_classCount) {
        // A class loaded after the class list was taken: it has no line.
        return JVMTI_ITERATION_CONTINUE;
    }
    shared::heap::ClassDetails& details = self->m_details[classTag - 1];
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
