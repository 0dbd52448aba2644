#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/FileUtil.h"
#include "util/Log.h"
#include "util/String.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

using shared::heap::HeapDumpSpool;
using shared::heap::MemDumpClient;

namespace {

// A text the VM handed out, deallocated when the holder goes (a failure is a warning in log).
class JvmtiChars {
public:
    JvmtiChars(jvmtiEnv* env, util::Log* log) : m_env(env), m_log(log) {}
    ~JvmtiChars() {
        if (m_chars != nullptr) {
            const jvmtiError error = m_env->Deallocate(reinterpret_cast<unsigned char*>(m_chars));
            logJvmtiError(m_env, m_log, util::Log::kWarning, error, "JvmtiHeap::deallocate(): Heap deallocate",
                          true);
        }
    }
    JvmtiChars(const JvmtiChars&) = delete;
    JvmtiChars& operator=(const JvmtiChars&) = delete;

    char** out() { return &m_chars; }
    const char* get() const { return m_chars; }
    const char* orDefault(const char* fallback) const { return m_chars != nullptr ? m_chars : fallback; }

private:
    jvmtiEnv* m_env;
    util::Log* m_log;
    char* m_chars = nullptr;
};

// Object sizes go out as int32; a larger one is sent as the largest int32.
int32_t wireSize(jlong size) {
    return static_cast<int32_t>(std::max<jlong>(0, std::min<jlong>(size, INT32_MAX)));
}

int32_t clampCount(int64_t count) {
    return static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
}

// The first number after key in text, or -1.
int64_t numberAfter(const char* text, const char* key) {
    const char* at = std::strstr(text, key);
    if (at == nullptr) {
        return -1;
    }
    char* end = nullptr;
    const long long value = std::strtoll(at + std::strlen(key), &end, 10);
    return end != at + std::strlen(key) && value >= 0 ? static_cast<int64_t>(value) : -1;
}

// A file's first number, or -1 ("max" and unreadable files included).
int64_t fileNumber(const std::string& path) {
    try {
        const util::String text = util::readRegularFile(path.c_str(), 4096);
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        return end != text.c_str() && value >= 0 ? static_cast<int64_t>(value) : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

JvmtiExtendedHeap::JvmtiExtendedHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti,
                                     agent::thread::ThreadSuspender* suspender,
                                     agent::thread::ThreadSuspender::Filter filter)
    : JvmtiHeap(agent, env, jvmti, suspender, filter),
      m_spool(nullptr),
      m_classes(nullptr),
      m_classCount(0),
      m_objectsTagged(false),
      m_counting(false),
      m_finished(true),
      m_sendStrings(false),
      m_sendPrimitiveFields(false),
      m_startTicks(0),
      m_objectLimit(kMaxObjects),
      m_objectCount(0),
      m_nullTagFirstPass(0),
      m_nullTagObjectPass(0),
      m_untaggedClassObjects(0),
      m_referencesSent(0),
      m_nextObjectId(0),
      m_loadedClassCount(0),
      m_abortReason(0),
      m_callbackProblems(0) {
    m_callbackProblem[0] = '\0';
}

JvmtiExtendedHeap::~JvmtiExtendedHeap() {
    if (!m_finished) {
        finish(kAbortFailed);
    }
    delete m_spool;
    m_spool = nullptr;
}

void JvmtiExtendedHeap::logCaught(int line, const std::exception& caught) {
    log()->logFormatted(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, line, caught.what());
}

// ---- the dump

void JvmtiExtendedHeap::HeapDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) {
    try {
        m_startTicks = ticks();
        if (m_jvmti == nullptr) {
            log()->logFormatted(util::Log::kWarning,
                                "JvmtiExtendedHeap::HeapDump(): Could not get Memory Dump. JVMTI pointer is NULL");
            if (connectClient() == 0) {
                sendAbortDump(kAbortNoJvmti);
            }
            cleanup(m_jni, nullptr, 0);
            return;
        }
        m_classIdCounter = 1;
        if (runGc) {
            runGarbageCollector("JvmtiExtendedHeap::HeapDump()");
        }
        if (connectClient() != 0) {
            log()->logFormatted(util::Log::kWarning, "JvmtiExtendedHeap::HeapDump(): Could not connect to the server");
            cleanup(m_jni, nullptr, 0);
            return;
        }
        if (sendHeapDumpStart(kDumpKind, m_startTicks, 0) != 0) {
            log()->logFormatted(util::Log::kWarning,
                                "JvmtiExtendedHeap::HeapDump(): Sending \"Start Heap Dump\" failed.");
            sendAbortDump(kAbortFailed);
            cleanup(m_jni, nullptr, 0);
            return;
        }
        // From here every way out goes through finish.
        m_finished = false;
        int32_t reason = kAbortFailed;
        try {
            reason = walk(sendStrings, sendPrimitiveFields);
        } catch (const std::bad_alloc&) {
            log()->logFormatted(util::Log::kSevere, "JvmtiExtendedHeap::HeapDump(): Out of memory.");
            reason = kAbortNoMemory;
        } catch (const std::exception& e) {
            logCaught(__LINE__, e);
            reason = kAbortFailed;
        }
        finish(reason);
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
        if (!m_finished) {
            finish(kAbortFailed);
        }
    }
}

int32_t JvmtiExtendedHeap::walk(bool sendStrings, bool sendPrimitiveFields) {
    m_sendStrings = sendStrings;
    m_sendPrimitiveFields = sendPrimitiveFields;
    m_abortReason = 0;
    if (m_spool == nullptr) {
        m_spool = new HeapDumpSpool(m_spoolLimits);
    }
    const int opened = m_spool->open();
    if (opened != 0) {
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiExtendedHeap::HeapDump(): the dump's spool could not be prepared: %s",
                            std::strerror(opened));
        return kAbortNoMemory;
    }
    if (m_spool->getFileProblem() != 0) {
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiExtendedHeap::HeapDump(): no spool file (%s): the dump must fit into %" PRId64
                            " bytes of memory",
                            std::strerror(m_spool->getFileProblem()), m_spoolLimits.m_memoryBytes);
    }
    getClient()->setSpool(m_spool);

    try {
        suspendThreads();
    } catch (const std::exception& e) {
        log()->logFormatted(util::Log::kWarning, "JvmtiExtendedHeap::HeapDump(): %s", e.what());
        return kAbortSuspendFailed;
    }
    int32_t reason = countObjects();
    if (reason == 0) {
        reason = checkMemory();
    }
    if (reason == 0 && sendStatisticsUpdate(clampCount(m_objectCount)) != 0) {
        reason = spoolFailureReason();
    }
    if (reason == 0) {
        reason = describeClasses();
    }
    if (reason == 0) {
        reason = tagObjects(sendStrings, sendPrimitiveFields);
    }
    if (reason == 0) {
        reason = reportReferences();
    }
    if (reason != 0) {
        return reason;
    }
    log()->logFormatted(util::Log::kInfo, "Untagging Objects");
    m_nullTagFirstPass = 0;
    const jvmtiError error = m_jvmti->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &untagObject, this);
    if (error != JVMTI_ERROR_NONE) {
        // finish tries once more over the objects that still carry an id.
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiExtendedHeap::HeapDump(): Could not untag all the heap elements", true);
    } else {
        m_objectsTagged = false;
        if (m_nullTagFirstPass > 0) {
            log()->logFormatted(util::Log::kWarning, "JvmtiExtendedHeap::untagObject(): tag_ptr is NULL for %ld objects!",
                                static_cast<long>(m_nullTagFirstPass));
        }
    }
    return 0;
}

int32_t JvmtiExtendedHeap::countObjects() {
    m_objectCount = 0;
    m_nullTagFirstPass = 0;
    m_counting = true;
    const jvmtiError error = m_jvmti->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &untagObject, this);
    m_counting = false;
    if (m_abortReason == kAbortTooManyObjects) {
        log()->logFormatted(util::Log::kSevere,
                            "JvmtiExtendedHeap::untagObject(): Heap contains too many objects. Maximum number of "
                            "allowed objects: %lld. Dump aborted.",
                            static_cast<long long>(m_objectLimit));
    }
    if (m_abortReason != 0) {
        return m_abortReason;
    }
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiExtendedHeap::HeapDump(): Could not tag all the heap elements", true);
        return kAbortFailed;
    }
    if (m_nullTagFirstPass > 0) {
        log()->logFormatted(util::Log::kWarning, "JvmtiExtendedHeap::HeapDump(): tag_ptr is NULL for %ld objects!",
                            static_cast<long>(m_nullTagFirstPass));
        m_nullTagFirstPass = 0;
    }
    log()->logFormatted(util::Log::kInfo, "Number of objects in heap: %lld", static_cast<long long>(m_objectCount));
    return 0;
}

int32_t JvmtiExtendedHeap::checkMemory() {
    const int64_t available = m_memoryProbe ? m_memoryProbe() : readAvailableMemory();
    if (available < 0) {
        return 0;
    }
    const int64_t spoolPart = std::min(std::max<int64_t>(0, m_spoolLimits.m_memoryBytes),
                                       m_objectCount * kSpoolBytesPerObject);
    const int64_t needed = m_objectCount * kTagEntryBytes + spoolPart;
    if (needed <= available) {
        return 0;
    }
    log()->logFormatted(util::Log::kInfo,
                        "JvmtiExtendedHeap::HeapDump(): %lld objects need about %lld bytes of native memory, %lld "
                        "are available",
                        static_cast<long long>(m_objectCount), static_cast<long long>(needed),
                        static_cast<long long>(available));
    log()->logFormatted(util::Log::kSevere,
                        "not enough native memory while iterating over heap, aborting dump to prevent OOM");
    return kAbortNoMemory;
}

int32_t JvmtiExtendedHeap::describeClasses() {
    const jvmtiError error = m_jvmti->GetLoadedClasses(&m_classCount, &m_classes);
    if (error != JVMTI_ERROR_NONE) {
        m_classes = nullptr;
        m_classCount = 0;
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiExtendedHeap::HeapDump(): Could not get loaded classes", true);
        return kAbortFailed;
    }
    reserveLocalReferences(m_classCount);
    log()->logFormatted(util::Log::kInfo, "Iterate over loaded Classes - %i classes", static_cast<int>(m_classCount));
    m_loadedClassCount = m_classCount;
    m_nextObjectId = static_cast<int64_t>(m_classCount) + 1;
    // Class loaders get their ids here.
    m_objectsTagged = true;
    for (jint i = 0; i < m_classCount; ++i) {
        describeClass(m_classes[i]);
        if (m_spool->hasFailed()) {
            return spoolFailureReason();
        }
    }
    return 0;
}

void JvmtiExtendedHeap::describeClass(jclass klass) {
    util::Log* const log = this->log();
    const int32_t classId = m_classIdCounter;
    JvmtiChars signature(m_jvmti, log);
    jvmtiError error = m_jvmti->GetClassSignature(klass, signature.out(), nullptr);
    if (error != JVMTI_ERROR_NONE || signature.get() == nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, "JvmtiExtendedHeap::HeapDump(): Could not get signature for class: %u",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(klass)));
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error, text, true);
        } else {
            log->logFormatted(util::Log::kWarning, "%s", text);
        }
    }
    jlong tag = 0;
    error = m_jvmti->GetTag(klass, &tag);
    if (error == JVMTI_ERROR_NONE) {
        error = m_jvmti->SetTag(klass, withTagSecondField(tag, classId));
    }
    if (error != JVMTI_ERROR_NONE) {
        // The class is left out; its id goes to the next class.
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error, "JvmtiExtendedHeap::HeapDump(): loaded classes tag",
                      true);
        return;
    }
    int64_t loaderId = 0;
    jobject loader = nullptr;
    error = m_jvmti->GetClassLoader(klass, &loader);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error, "JVMTIExtendedHeap::HeapDump(): GetClassLoader", true);
        loader = nullptr;
    }
    if (loader != nullptr) {
        jlong loaderTag = 0;
        error = m_jvmti->GetTag(loader, &loaderTag);
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                          "JVMTIExtendedHeap::HeapDump(): GetTag of ClassLoader", true);
        } else {
            loaderId = getTagSecondField(loaderTag);
            if (loaderId == 0 && m_nextObjectId <= kMaxObjects) {
                error = m_jvmti->SetTag(loader, withTagSecondField(loaderTag, static_cast<int32_t>(m_nextObjectId)));
                if (error != JVMTI_ERROR_NONE) {
                    // Not numbered: the loader's object gets its id in the object pass, so none is named here.
                    logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                                  "JVMTIExtendedHeap::HeapDump(): setTag()", true);
                } else {
                    loaderId = m_nextObjectId++;
                }
            }
        }
        if (m_jni != nullptr) {
            m_jni->DeleteLocalRef(loader);
        }
    }
    jboolean isInterface = JNI_FALSE;
    error = m_jvmti->IsInterface(klass, &isInterface);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error, "JVMTIExtendedHeap::HeapDump(): IsInterface() failed",
                      true);
        isInterface = JNI_FALSE;
    }
    getClient()->sendClassDumpType(classId, isInterface ? 1 : 0, loaderId, signature.orDefault("---"));
    sendClassFields(klass, classId);
    ++m_classIdCounter;
}

void JvmtiExtendedHeap::sendClassFields(jclass klass, int32_t classId) {
    util::Log* const log = this->log();
    jint status = 0;
    jvmtiError error = m_jvmti->GetClassStatus(klass, &status);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error, "JVMTIExtendedHeap::HeapDump(): GetClassStatus",
                      true);
        return;
    }
    if ((status & kClassStatusPrepared) == 0) {
        return;
    }
    jint count = 0;
    jfieldID* fields = nullptr;
    error = m_jvmti->GetClassFields(klass, &count, &fields);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error, "JVMTIExtendedHeap::HeapDump(): GetTag ClassFields",
                      true);
        return;
    }
    struct FieldArray {
        JvmtiHeap& heap;
        jfieldID* fields;
        ~FieldArray() { heap.deallocate(fields); }
    } owned{*this, fields};
    for (jint i = 0; i < count; ++i) {
        JvmtiChars name(m_jvmti, log);
        JvmtiChars signature(m_jvmti, log);
        JvmtiChars generic(m_jvmti, log);
        error = m_jvmti->GetFieldName(klass, fields[i], name.out(), signature.out(), generic.out());
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error, "JVMTIExtendedHeap::HeapDump(): GetFieldName",
                          true);
        }
        jint modifiers = 0;
        error = m_jvmti->GetFieldModifiers(klass, fields[i], &modifiers);
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                          "JVMTIExtendedHeap::HeapDump(): GetFieldModifiers", true);
            modifiers = 0;
        }
        getClient()->sendClassDumpType2(classId, i, name.orDefault("-"), signature.orDefault("-"),
                                        generic.orDefault("-"), modifiers);
    }
}

int32_t JvmtiExtendedHeap::tagObjects(bool sendStrings, bool sendPrimitiveFields) {
    jint version = 0;
    if (m_jvmti->GetVersionNumber(&version) != JVMTI_ERROR_NONE) {
        version = 0;
    }
    const int32_t major = (version >> 16) & 0x0fff;
    const int32_t minor = (version >> 8) & 0xff;
    jvmtiCapabilities held;
    std::memset(&held, 0, sizeof held);
    const bool canTag = m_jvmti->GetCapabilities(&held) == JVMTI_ERROR_NONE && held.can_tag_objects;
    m_nullTagObjectPass = 0;
    m_untaggedClassObjects = 0;
    jvmtiError error = JVMTI_ERROR_NONE;
    if (((major == 1 && minor != 0) || major > 1) && canTag) {
        log()->logFormatted(util::Log::kInfo, "Starting IterateThroughHeap");
        jvmtiHeapCallbacks callbacks;
        std::memset(&callbacks, 0, sizeof callbacks);
        callbacks.heap_iteration_callback = &heapIterationCallback;
        if (sendPrimitiveFields) {
            callbacks.primitive_field_callback = &primitiveFieldCallback;
        }
        if (sendStrings) {
            callbacks.string_primitive_value_callback = &stringValueCallback;
        }
        error = m_jvmti->IterateThroughHeap(0, nullptr, &callbacks, this);
    } else {
        log()->logFormatted(util::Log::kInfo, "Starting IterateOverHeap");
        error = m_jvmti->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &tagObject, this);
    }
    logCallbackProblems();
    const int64_t truncated = getClient()->takeTruncatedStringCount();
    if (truncated > 0) {
        log()->logFormatted(util::Log::kInfo, "Truncated %lld String values to %d characters",
                            static_cast<long long>(truncated), static_cast<int>(MemDumpClient::kMaxStringLength));
    }
    if (error != JVMTI_ERROR_NONE || m_abortReason != 0) {
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                          "JvmtiExtendedHeap::HeapDump(): Could not tag all the heap elements", true);
        }
        return m_abortReason != 0 ? m_abortReason : kAbortFailed;
    }
    if (m_nullTagObjectPass > 0) {
        log()->logFormatted(util::Log::kWarning, "JvmtiExtendedHeap::tagObject(): tag_ptr is NULL for %ld objects!",
                            static_cast<long>(m_nullTagObjectPass));
        m_nullTagObjectPass = 0;
    }
    if (m_untaggedClassObjects > 0) {
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiExtendedHeap::tagObject(): the class is not tagged for %ld objects!",
                            static_cast<long>(m_untaggedClassObjects));
        m_untaggedClassObjects = 0;
    }
    if (log()->isLoggable(util::Log::kFine)) {
        log()->logFormatted(util::Log::kFine, "JvmtiExtendedHeap:: sent %li of %lld object-records",
                            static_cast<long>(m_nextObjectId - 1 - m_loadedClassCount),
                            static_cast<long long>(m_objectCount));
    }
    return 0;
}

int32_t JvmtiExtendedHeap::reportReferences() {
    log()->logFormatted(util::Log::kInfo, "IterateOverReachableObjects");
    m_referencesSent = 0;
    const jvmtiError error = m_jvmti->IterateOverReachableObjects(&heapRootCallback, &stackReferenceCallback,
                                                                  &objectReferenceCallback, this);
    logCallbackProblems();
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiExtendedHeap::HeapDump(): Could not iterate over the heap", true);
        return kAbortFailed;
    }
    if (m_abortReason != 0) {
        return m_abortReason;
    }
    if (log()->isLoggable(util::Log::kFine)) {
        log()->logFormatted(util::Log::kFine, "JvmtiExtendedHeap::objectReferenceCallback() sent %i reference-records",
                            static_cast<int>(clampCount(m_referencesSent)));
    }
    return 0;
}

bool JvmtiExtendedHeap::untagObjects(const char* failureText) {
    m_nullTagFirstPass = 0;
    const jvmtiError error = m_jvmti->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED, &untagObject, this);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error, failureText, true);
        return false;
    }
    m_objectsTagged = false;
    return true;
}

void JvmtiExtendedHeap::finish(int32_t reason) {
    m_finished = true;
    try {
        MemDumpClient* client = getClient();
        if (client != nullptr) {
            client->setSpool(nullptr);
        }
        if (m_jvmti != nullptr) {
            if (m_objectsTagged) {
                untagObjects("JvmtiExtendedHeap::HeapDump(): Could not untag all the heap elements");
            }
            if (m_classes != nullptr) {
                log()->logFormatted(util::Log::kInfo, "Untagging %i classes", static_cast<int>(m_classCount));
                clearClassDumpIds(m_classes, m_classCount, util::Log::kWarning,
                                  "JvmtiExtendedHeap::HeapDump(): loaded classes tag");
            }
        }
        // The threads run again before a byte goes to the network.
        resumeThreads("JvmtiExtendedHeap::HeapDump()");
        if (m_spool != nullptr) {
            // The records still in the framing buffer: a spool that cannot take them fails the dump here.
            m_spool->flush();
        }
        if (reason == 0 && m_spool != nullptr && m_spool->hasFailed()) {
            reason = spoolFailureReason();
        }
        if (reason == 0 && client != nullptr && m_spool != nullptr) {
            const int status = client->sendSpool(*m_spool);
            if (status != 0) {
                log()->logFormatted(util::Log::kWarning,
                                    "JvmtiExtendedHeap::HeapDump(): Sending the dump to the server failed (%d): %s",
                                    status, client->getLastError().what());
                reason = kAbortFailed;
            }
        }
        if (m_spool != nullptr) {
            m_spool->release();
        }
        if (reason == 0) {
            const MemoryValues values = readMemoryValues();
            if (sendHeapDumpEnd(ticks(), values.m_maxHeap, values.m_totalHeap, values.m_freeHeap,
                                values.m_processMemory) != 0) {
                log()->logFormatted(util::Log::kWarning,
                                    "JvmtiExtendedHeap::HeapDump(): Sending \"End Heap Dump\" failed.");
            }
        } else {
            m_abortReason = reason;
            // Best effort: a channel that broke answers at once.
            sendAbortDump(reason);
        }
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
    jclass* classes = m_classes;
    const jint count = m_classCount;
    m_classes = nullptr;
    m_classCount = 0;
    cleanup(m_jni, classes, count);
}

// ---- callbacks: only the heap object, the spool and plain counters; no lock, no log line

int64_t JvmtiExtendedHeap::dumpIdOf(const jlong* tag) {
    return tag != nullptr ? getTagSecondField(*tag) : 0;
}

int32_t JvmtiExtendedHeap::spoolFailureReason() const {
    return m_spool != nullptr && m_spool->hasFailed() ? kAbortNoMemory : kAbortFailed;
}

void JvmtiExtendedHeap::recordCallbackProblem(const char* text) {
    if (m_callbackProblems++ == 0) {
        std::snprintf(m_callbackProblem, sizeof m_callbackProblem, "%s", text);
    }
}

void JvmtiExtendedHeap::recordSendFailure(const char* writer, int status) {
    const int32_t reason = spoolFailureReason();
    if (m_abortReason == 0) {
        m_abortReason = reason;
    }
    if (m_callbackProblems++ == 0) {
        if (reason == kAbortNoMemory) {
            std::snprintf(m_callbackProblem, sizeof m_callbackProblem,
                          "%s: the dump's spool is full or cannot be written (%d)", writer,
                          static_cast<int>(m_spool->getFailure()));
        } else {
            std::snprintf(m_callbackProblem, sizeof m_callbackProblem, "%s: record not written (%d)", writer,
                          status);
        }
    }
}

void JvmtiExtendedHeap::logCallbackProblems() {
    if (m_callbackProblems == 0) {
        return;
    }
    if (m_callbackProblems == 1) {
        log()->logFormatted(util::Log::kWarning, "%s", m_callbackProblem);
    } else {
        log()->logFormatted(util::Log::kWarning, "%s (and %lld more)", m_callbackProblem,
                            static_cast<long long>(m_callbackProblems - 1));
    }
    m_callbackProblems = 0;
    m_callbackProblem[0] = '\0';
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::untagObject(jlong, jlong, jlong* tag, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    if (self->m_counting && ++self->m_objectCount > self->m_objectLimit) {
        self->m_abortReason = kAbortTooManyObjects;
        return JVMTI_ITERATION_ABORT;
    }
    if (tag == nullptr) {
        ++self->m_nullTagFirstPass;
        return JVMTI_ITERATION_CONTINUE;
    }
    if (getTagSecondField(*tag) != 0) {
        *tag = withTagSecondField(*tag, 0);
    }
    return JVMTI_ITERATION_CONTINUE;
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::tagObject(jlong classTag, jlong size, jlong* tag, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    if (tag == nullptr) {
        ++self->m_nullTagObjectPass;
        return JVMTI_ITERATION_CONTINUE;
    }
    // Only the class loop names classes (1 to n); a class object that got an object id instead was left out
    // of it.
    const int64_t classId = getTagSecondField(classTag);
    if (classId == 0 || classId > self->m_loadedClassCount) {
        ++self->m_untaggedClassObjects;
        return JVMTI_ITERATION_CONTINUE;
    }
    int64_t id = getTagSecondField(*tag);
    if (id == 0) {
        if (self->m_nextObjectId > kMaxObjects) {
            // Objects made since the counting pass ran the ids out.
            self->m_abortReason = kAbortTooManyObjects;
            self->recordCallbackProblem("JvmtiExtendedHeap::tagObject(): Heap contains too many objects");
            return JVMTI_ITERATION_ABORT;
        }
        id = self->m_nextObjectId++;
        *tag = withTagSecondField(*tag, static_cast<int32_t>(id));
    } else if (id <= self->m_loadedClassCount) {
        // A class: described by the class loop.
        return JVMTI_ITERATION_CONTINUE;
    }
    const int status = self->getClient()->sendObjectDumpType(classId, id, wireSize(size));
    if (status != 0) {
        self->recordSendFailure("JvmtiExtendedHeap::tagObject()", status);
        return JVMTI_ITERATION_ABORT;
    }
    return JVMTI_ITERATION_CONTINUE;
}

jint JNICALL JvmtiExtendedHeap::heapIterationCallback(jlong classTag, jlong size, jlong* tag, jint, void* heap) {
    return tagObject(classTag, size, tag, heap) == JVMTI_ITERATION_ABORT ? JVMTI_VISIT_ABORT : 0;
}

jint JNICALL JvmtiExtendedHeap::stringValueCallback(jlong, jlong, jlong* tag, const jchar* value, jint length,
                                                    void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int status =
        self->getClient()->sendStringValue(dumpIdOf(tag), length, reinterpret_cast<const uint16_t*>(value));
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::stringValueCallback()", status);
        return JVMTI_VISIT_ABORT;
    }
    return 0;
}

jint JNICALL JvmtiExtendedHeap::primitiveFieldCallback(jvmtiHeapReferenceKind kind,
                                                       const jvmtiHeapReferenceInfo* info, jlong, jlong* tag,
                                                       jvalue value, jvmtiPrimitiveType type, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int wireType = mapPrimitiveValueType(type);
    if (wireType == 0) {
        self->recordCallbackProblem("JVMTIExtendedHeap::mapPrimitiveValueType(): unknown primitive-type");
        return 0;
    }
    const int wireKind = mapHeapReferenceKind(kind);
    if (wireKind == JVMTI_HEAP_REFERENCE_CLASS) {
        return 0;
    }
    const jint index = info != nullptr ? info->field.index : 0;
    const int status = self->getClient()->sendPrimitiveFieldValue(wireKind, dumpIdOf(tag), static_cast<int16_t>(index),
                                                                  wireType, primitiveValueBits(value, type));
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::primitiveFieldCallback()", status);
        return JVMTI_VISIT_ABORT;
    }
    return 0;
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::heapRootCallback(jvmtiHeapRootKind kind, jlong, jlong, jlong* tag,
                                                                  void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int status = self->getClient()->sendPrimitiveArrayDumpType(mapRootKind(kind), dumpIdOf(tag));
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::heapRootCallback()", status);
        return JVMTI_ITERATION_ABORT;
    }
    return JVMTI_ITERATION_CONTINUE;
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::stackReferenceCallback(jvmtiHeapRootKind kind, jlong, jlong,
                                                                        jlong* tag, jlong threadTag, jint,
                                                                        jmethodID, jint, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int status =
        self->getClient()->sendPrimitiveArrayDumpType2(mapRootKind(kind), dumpIdOf(tag), getTagSecondField(threadTag));
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::stackReferenceCallback()", status);
        return JVMTI_ITERATION_ABORT;
    }
    return JVMTI_ITERATION_CONTINUE;
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::objectReferenceCallback(jvmtiObjectReferenceKind kind, jlong,
                                                                         jlong, jlong* tag, jlong referrerTag,
                                                                         jint referrerIndex, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int wireKind = mapObjectReferenceKind(kind);
    if (wireKind == JVMTI_REFERENCE_CLASS) {
        return JVMTI_ITERATION_CONTINUE;
    }
    ++self->m_referencesSent;
    const int status = self->getClient()->sendObjectReference(wireKind, dumpIdOf(tag),
                                                              getTagSecondField(referrerTag), referrerIndex);
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::objectReferenceCallback()", status);
        return JVMTI_ITERATION_ABORT;
    }
    return JVMTI_ITERATION_CONTINUE;
}

// ---- wire kinds

int JvmtiExtendedHeap::mapObjectReferenceKind(jint kind) {
    return kind >= 1 && kind <= 9 ? kind : 0;
}

int JvmtiExtendedHeap::mapHeapReferenceKind(jint kind) {
    if (kind >= 1 && kind <= 9) {
        return kind;
    }
    if (kind == JVMTI_HEAP_REFERENCE_SUPERCLASS) {
        return 16;
    }
    if (kind >= JVMTI_HEAP_REFERENCE_JNI_GLOBAL && kind <= JVMTI_HEAP_REFERENCE_OTHER) {
        return kind - JVMTI_HEAP_REFERENCE_JNI_GLOBAL + 17;
    }
    return 0;
}

int JvmtiExtendedHeap::mapRootKind(jint kind) {
    return kind >= 0 && kind <= 7 ? 0x20 + kind : 0x20;
}

int JvmtiExtendedHeap::mapPrimitiveValueType(jint type) {
    static const char kTypes[] = "ZBCSIJFD";
    for (int i = 0; i < 8; ++i) {
        if (type == kTypes[i]) {
            return i + 1;
        }
    }
    return 0;
}

int64_t JvmtiExtendedHeap::primitiveValueBits(jvalue value, jint type) {
    switch (type) {
        case JVMTI_PRIMITIVE_TYPE_BOOLEAN:
            return value.z != 0 ? 1 : 0;
        case JVMTI_PRIMITIVE_TYPE_BYTE:
            return value.b;
        case JVMTI_PRIMITIVE_TYPE_CHAR:
            return value.c;
        case JVMTI_PRIMITIVE_TYPE_SHORT:
            return value.s;
        case JVMTI_PRIMITIVE_TYPE_INT:
            return value.i;
        case JVMTI_PRIMITIVE_TYPE_LONG:
            return value.j;
        case JVMTI_PRIMITIVE_TYPE_FLOAT: {
            uint32_t bits = 0;
            std::memcpy(&bits, &value.f, sizeof bits);
            return bits;
        }
        case JVMTI_PRIMITIVE_TYPE_DOUBLE: {
            int64_t bits = 0;
            std::memcpy(&bits, &value.d, sizeof bits);
            return bits;
        }
        default:
            return 0;
    }
}

// ---- memory

int64_t JvmtiExtendedHeap::readAvailableMemory() {
    int64_t available = -1;
    try {
        const util::String meminfo = util::readRegularFile("/proc/meminfo", 1 << 16);
        const int64_t kib = numberAfter(meminfo.c_str(), "MemAvailable:");
        if (kib >= 0 && kib < (INT64_MAX >> 10)) {
            available = kib << 10;
        }
    } catch (const std::exception&) {
        available = -1;
    }
    // A control group limit (cgroup v2) below what the machine has left.
    try {
        const util::String groups = util::readRegularFile("/proc/self/cgroup", 1 << 16);
        const char* line = std::strstr(groups.c_str(), "0::");
        if (line != nullptr) {
            const char* end = std::strchr(line, '\n');
            std::string path(line + 3, end != nullptr ? static_cast<size_t>(end - line - 3) : std::strlen(line + 3));
            if (path.find("..") == std::string::npos) {
                const std::string base = "/sys/fs/cgroup" + path;
                const int64_t limit = fileNumber(base + "/memory.max");
                const int64_t current = fileNumber(base + "/memory.current");
                if (limit >= 0 && current >= 0) {
                    const int64_t left = limit > current ? limit - current : 0;
                    available = available < 0 ? left : std::min(available, left);
                }
            }
        }
    } catch (const std::exception&) {
        // No control group figures: the machine's stand.
    }
    return available;
}

// ---- stack frames

void JvmtiExtendedHeap::parseFrameJVMTI(JavaAgent& agent, jvmtiEnv* jvmti, JNIEnv* env, const JavaStackFrame& frame,
                                        JavaStackFrameTexts& texts) {
    util::Log* log = agent.getLog();
    try {
        {
            JvmtiChars name(jvmti, log);
            const jvmtiError error = jvmti->GetMethodName(frame.m_method, name.out(), nullptr, nullptr);
            if (error == JVMTI_ERROR_NONE) {
                texts.m_methodName = util::String(name.orDefault(""));
            } else {
                logJvmtiError(jvmti, log, util::Log::kWarning, error, "Could not get MethodName", true);
            }
        }
        char line[16];
        std::snprintf(line, sizeof line, "%i", static_cast<int>(frame.m_line));
        texts.m_line = util::String(line);
        jclass declaring = nullptr;
        jvmtiError error = jvmti->GetMethodDeclaringClass(frame.m_method, &declaring);
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(jvmti, log, util::Log::kWarning, error, "Error during GetMethodDeclaringClass", true);
            return;
        }
        struct LocalClass {
            JNIEnv* env;
            jclass klass;
            ~LocalClass() {
                if (env != nullptr && klass != nullptr) {
                    env->DeleteLocalRef(klass);
                }
            }
        } owned{env, declaring};
        {
            JvmtiChars source(jvmti, log);
            error = jvmti->GetSourceFileName(declaring, source.out());
            if (error == JVMTI_ERROR_NONE) {
                texts.m_sourceFile = util::String(source.orDefault(""));
            } else if (error != JVMTI_ERROR_ABSENT_INFORMATION) {
                logJvmtiError(jvmti, log, util::Log::kWarning, error, "Error during GetSourceFileName", true);
            }
        }
        JvmtiChars signature(jvmti, log);
        error = jvmti->GetClassSignature(declaring, signature.out(), nullptr);
        if (error == JVMTI_ERROR_NONE) {
            texts.m_className = util::String(signature.orDefault(""));
        } else {
            logJvmtiError(jvmti, log, util::Log::kWarning, error, "Error during GetClassSignature", true);
        }
    } catch (const std::bad_alloc&) {
        log->logFormatted(util::Log::kWarning, "::parseFrameJVMTI(): Out of memory.");
        throw;
    }
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
