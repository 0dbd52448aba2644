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
#include <optional>
#include <thread>

#include "technology/java/JavaAgent.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiError.h"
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
            logJvmtiError(m_env, m_log, util::Log::kWarning, error,
                          "JvmtiHeap::deallocate(): Heap deallocate", true);
        }
    }
    JvmtiChars(const JvmtiChars&) = delete;
    JvmtiChars& operator=(const JvmtiChars&) = delete;

    char** out() { return &m_chars; }
    const char* get() const { return m_chars; }
    const char* orDefault(const char* fallback) const { return m_chars != nullptr ? m_chars : fallback; }
    // The text in standard UTF-8 (the VM's own when it already is, else a converted copy kept here), or
    // fallback without one.
    const char* standardOr(const char* fallback) {
        if (m_chars == nullptr) {
            return fallback;
        }
        if (!m_standard) {
            m_standard.emplace(m_chars);
        }
        return m_standard->get();
    }

private:
    jvmtiEnv* m_env;
    util::Log* m_log;
    char* m_chars = nullptr;
    std::optional<StandardUtf8Text> m_standard;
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

JvmtiExtendedHeap::JvmtiExtendedHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, EnvironmentOpener opener)
    : JvmtiHeap(agent, env, jvmti, std::move(opener)),
      m_client(nullptr),
      m_classes(nullptr),
      m_classCount(0),
      m_finished(true),
      m_startTicks(0),
      m_objectLimit(kMaxObjects),
      m_objectCount(0),
      m_nullTags(0),
      m_nullTagsAhead(0),
      m_passShare(kPassObjects),
      m_passNumbered(0),
      m_passMet(0),
      m_countingPass(false),
      m_sendPrimitiveFields(false),
      m_passGap(kPassGap),
      m_untaggedClassObjects(0),
      m_referencesSent(0),
      m_objectRecords(0),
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
}

void JvmtiExtendedHeap::logCaught(int line, const std::exception& caught) {
    log()->logFormatted(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, line,
                        caught.what());
}

// ---- the dump

void JvmtiExtendedHeap::HeapDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) {
    try {
        m_startTicks = ticks();
        if (m_jvmti == nullptr) {
            log()->logFormatted(
                util::Log::kWarning,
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
            log()->logFormatted(util::Log::kWarning,
                                "JvmtiExtendedHeap::HeapDump(): Could not connect to the server");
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
    m_sendPrimitiveFields = sendPrimitiveFields;
    m_abortReason = 0;
    m_objectCount = 0;
    m_client = getClient();
    if (!openTags("JvmtiExtendedHeap::HeapDump()")) {
        return kAbortFailed;
    }
    int32_t reason = openSpools();
    if (reason == 0 && !enoughMemory(kProbeInterval)) {
        log()->logFormatted(
            util::Log::kSevere,
            "not enough native memory while iterating over heap, aborting dump to prevent OOM");
        reason = m_abortReason;
    }
    if (reason == 0) {
        reason = describeClasses();
    }
    const bool jvmti11 = isJvmti11();
    if (reason == 0 && jvmti11) {
        reason = numberAhead();
    }
    if (reason == 0) {
        reason = followReferences(jvmti11, sendStrings, sendPrimitiveFields);
    }
    return reason;
}

bool JvmtiExtendedHeap::isJvmti11() const {
    jint version = 0;
    if (m_jvmti->GetVersionNumber(&version) != JVMTI_ERROR_NONE) {
        version = 0;
    }
    const int32_t major = (version >> 16) & 0x0fff;
    const int32_t minor = (version >> 8) & 0xff;
    return (major == 1 && minor != 0) || major > 1;
}

int32_t JvmtiExtendedHeap::numberAhead() {
    jvmtiHeapCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.heap_iteration_callback = &numberingCallback;
    m_nullTagsAhead = 0;
    m_passShare = kPassObjects;
    int64_t left = 0;
    int32_t passes = 0;
    for (bool first = true; passes < kMaxPasses; first = false) {
        // The first pass also counts the objects it leaves to the later ones.
        m_countingPass = first;
        m_passNumbered = 0;
        m_passMet = 0;
        const jvmtiError error =
            tags()->IterateThroughHeap(JVMTI_HEAP_FILTER_TAGGED, nullptr, &callbacks, this);
        ++passes;
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                          "JvmtiExtendedHeap::HeapDump(): Could not tag all the heap elements", true);
            return m_abortReason != 0 ? m_abortReason : kAbortFailed;
        }
        if (first) {
            left = m_passMet - m_passNumbered;
            if (m_abortReason == 0 && m_objectCount + left > m_objectLimit) {
                m_abortReason = kAbortTooManyObjects;
            } else if (m_abortReason == 0 && !enoughMemory(left)) {
                m_abortReason = kAbortNoMemory;
            }
            // The rest in at most kMaxPasses - 1 shares.
            m_passShare = std::max<int64_t>(kPassObjects, (left + kMaxPasses - 2) / (kMaxPasses - 1));
        } else {
            left -= m_passNumbered;
        }
        if (m_abortReason != 0) {
            break;
        }
        if (m_passNumbered < m_passShare || left <= 0) {
            break;
        }
        // The program's turn before the next share.
        if (m_passGap.count() > 0 && passes < kMaxPasses) {
            std::this_thread::sleep_for(m_passGap);
        }
    }
    if (m_abortReason == kAbortTooManyObjects) {
        logTooManyObjects();
        return m_abortReason;
    }
    if (m_abortReason == kAbortNoMemory) {
        log()->logFormatted(
            util::Log::kSevere,
            "not enough native memory while iterating over heap, aborting dump to prevent OOM");
        return m_abortReason;
    }
    if (m_nullTagsAhead > 0) {
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiExtendedHeap::HeapDump(): tag_ptr is NULL for %ld objects!",
                            static_cast<long>(m_nullTagsAhead));
    }
    if (log()->isLoggable(util::Log::kFine)) {
        log()->logFormatted(util::Log::kFine,
                            "JvmtiExtendedHeap::HeapDump(): %lld objects numbered in %d passes",
                            static_cast<long long>(m_objectCount), static_cast<int>(passes));
    }
    return 0;
}

int32_t JvmtiExtendedHeap::openSpools() {
    // The file first: the page cache takes the records, so the walk neither faults in fresh pages of the
    // process nor adds them to its resident memory. The memory region serves only where no file can be had.
    HeapDumpSpool::Limits fileOnly = m_spoolLimits;
    fileOnly.m_memoryBytes = 0;
    int problem = 0;
    for (const HeapDumpSpool::Limits* limits : {&fileOnly, &m_spoolLimits}) {
        m_budget = HeapDumpSpool::budgetOf(*limits);
        m_objects.reset(new HeapDumpSpool(*limits, &m_budget));
        m_references.reset(new HeapDumpSpool(*limits, &m_budget));
        problem = m_objects->open();
        if (problem == 0) {
            problem = m_references->open();
        }
        if (problem == 0 && m_objects->getFileProblem() == 0 && m_references->getFileProblem() == 0) {
            return 0;
        }
        if (problem == 0) {
            problem = m_objects->getFileProblem() != 0 ? m_objects->getFileProblem()
                                                       : m_references->getFileProblem();
            if (limits == &m_spoolLimits) {
                log()->logFormatted(
                    util::Log::kWarning,
                    "JvmtiExtendedHeap::HeapDump(): no spool file (%s): the dump must fit into %" PRId64
                    " bytes of memory",
                    std::strerror(problem), m_spoolLimits.m_memoryBytes);
                return 0;
            }
        }
    }
    m_objects.reset();
    m_references.reset();
    log()->logFormatted(util::Log::kWarning,
                        "JvmtiExtendedHeap::HeapDump(): the dump's spool could not be prepared: %s",
                        std::strerror(problem));
    return kAbortNoMemory;
}

MemDumpClient* JvmtiExtendedHeap::intoObjects() {
    m_client->setSpool(m_objects.get());
    return m_client;
}

MemDumpClient* JvmtiExtendedHeap::intoReferences() {
    m_client->setSpool(m_references.get());
    return m_client;
}

bool JvmtiExtendedHeap::enoughMemory(int64_t objects) {
    const int64_t available = m_memoryProbe ? m_memoryProbe() : readAvailableMemory();
    const int64_t spoolPart = m_objects != nullptr && m_objects->getMemoryBytes() + m_budget.m_memoryBytes > 0
                                  ? objects * kSpoolBytesPerObject
                                  : 0;
    if (available < 0 || available >= kMemoryReserve + objects * kTagEntryBytes + spoolPart) {
        return true;
    }
    m_abortReason = kAbortNoMemory;
    return false;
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
    log()->logFormatted(util::Log::kInfo, "Iterate over loaded Classes - %i classes",
                        static_cast<int>(m_classCount));
    m_loadedClassCount = m_classCount;
    m_nextObjectId = static_cast<int64_t>(m_classCount) + 1;
    m_shapes.assign(static_cast<size_t>(m_classCount) + 1, 0);
    m_classOfId.assign(static_cast<size_t>(m_classCount) + 1, nullptr);
    intoObjects();
    for (jint i = 0; i < m_classCount; ++i) {
        describeClass(m_classes[i]);
        if (spoolsFailed()) {
            return spoolFailureReason();
        }
    }
    decideVisits();
    return 0;
}

uint8_t JvmtiExtendedHeap::shapeOfSignature(const char* signature) {
    if (signature == nullptr) {
        return 0;
    }
    if (signature[0] == '[') {
        // An array of objects holds references; an array of primitive values holds nothing the dump sends.
        return static_cast<uint8_t>(kShapeKnown |
                                    (signature[1] == 'L' || signature[1] == '[' ? kShapeReferences : 0));
    }
    if (std::strcmp(signature, "Ljava/lang/Class;") == 0 ||
        std::strcmp(signature, "Ljava/lang/String;") == 0) {
        // A class's visit reports its loader, statics and more; a string's its value.
        return kShapeAlwaysVisit;
    }
    return 0;
}

void JvmtiExtendedHeap::decideVisits() {
    const size_t count = m_shapes.size();
    m_visits.assign(count, 1);
    if (m_jni == nullptr) {
        // Without JNI the superclasses are not known: every object is visited.
        return;
    }
    for (size_t id = 1; id < count; ++id) {
        jclass klass = m_classOfId[id];
        if (klass == nullptr) {
            continue;
        }
        uint8_t shape = m_shapes[id];
        // The instance fields of the superclasses belong to the instances too.
        jclass super = m_jni->GetSuperclass(klass);
        while (super != nullptr && (shape & kShapeKnown) != 0) {
            jlong tag = 0;
            const int64_t superId =
                tags()->GetTag(super, &tag) == JVMTI_ERROR_NONE ? (tag & kTagDumpIdMask) : 0;
            if (superId > 0 && static_cast<size_t>(superId) < count && m_classOfId[superId] != nullptr) {
                const uint8_t inherited = m_shapes[superId];
                shape =
                    static_cast<uint8_t>((shape | (inherited & ~kShapeKnown)) & (inherited | ~kShapeKnown));
            } else {
                shape = static_cast<uint8_t>(shape & ~kShapeKnown);
            }
            jclass next = m_jni->GetSuperclass(super);
            m_jni->DeleteLocalRef(super);
            super = next;
        }
        if (super != nullptr) {
            m_jni->DeleteLocalRef(super);
        }
        if (m_jni->ExceptionCheck()) {
            m_jni->ExceptionClear();
            shape = static_cast<uint8_t>(shape & ~kShapeKnown);
        }
        const bool holdsWhatIsSent = (shape & (kShapeReferences | kShapeAlwaysVisit)) != 0 ||
                                     (m_sendPrimitiveFields && (shape & kShapePrimitives) != 0);
        m_visits[id] = (shape & kShapeKnown) == 0 || holdsWhatIsSent ? 1 : 0;
    }
}

bool JvmtiExtendedHeap::mustVisit(jlong classTag) const {
    const int64_t classId = classTag & kTagDumpIdMask;
    return classId == 0 || classId > m_loadedClassCount || m_visits[static_cast<size_t>(classId)] != 0;
}

void JvmtiExtendedHeap::describeClass(jclass klass) {
    util::Log* const log = this->log();
    const int32_t classId = m_classIdCounter;
    JvmtiChars signature(m_jvmti, log);
    jvmtiError error = m_jvmti->GetClassSignature(klass, signature.out(), nullptr);
    if (error != JVMTI_ERROR_NONE || signature.get() == nullptr) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "JvmtiExtendedHeap::HeapDump(): Could not get signature for class: %u",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(klass)));
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error, text, true);
        } else {
            log->logFormatted(util::Log::kWarning, "%s", text);
        }
    }
    error = tags()->SetTag(klass, classId);
    if (error != JVMTI_ERROR_NONE) {
        // The class is left out; its id goes to the next class.
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                      "JvmtiExtendedHeap::HeapDump(): loaded classes tag", true);
        return;
    }
    ++m_objectCount;
    int64_t loaderId = 0;
    jobject loader = nullptr;
    error = m_jvmti->GetClassLoader(klass, &loader);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                      "JVMTIExtendedHeap::HeapDump(): GetClassLoader", true);
        loader = nullptr;
    }
    if (loader != nullptr) {
        jlong loaderTag = 0;
        error = tags()->GetTag(loader, &loaderTag);
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                          "JVMTIExtendedHeap::HeapDump(): GetTag of ClassLoader", true);
        } else {
            loaderId = loaderTag & kTagDumpIdMask;
            if (loaderId == 0 && m_nextObjectId <= kMaxObjects && m_objectCount < m_objectLimit) {
                error = tags()->SetTag(loader, m_nextObjectId);
                if (error != JVMTI_ERROR_NONE) {
                    // Not numbered: the walk numbers the loader when it meets it, so none is named here.
                    logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                                  "JVMTIExtendedHeap::HeapDump(): setTag()", true);
                } else {
                    loaderId = m_nextObjectId++;
                    ++m_objectCount;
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
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                      "JVMTIExtendedHeap::HeapDump(): IsInterface() failed", true);
        isInterface = JNI_FALSE;
    }
    const uint8_t signatureShape = shapeOfSignature(signature.get());
    m_client->sendClassDumpType(classId, isInterface ? 1 : 0, loaderId, signature.standardOr("---"));
    const uint8_t fieldShape = sendClassFields(klass, classId);
    m_shapes[static_cast<size_t>(classId)] = (signatureShape & kShapeKnown) != 0
                                                 ? signatureShape
                                                 : static_cast<uint8_t>(signatureShape | fieldShape);
    m_classOfId[static_cast<size_t>(classId)] = klass;
    ++m_classIdCounter;
}

uint8_t JvmtiExtendedHeap::sendClassFields(jclass klass, int32_t classId) {
    util::Log* const log = this->log();
    jint status = 0;
    jvmtiError error = m_jvmti->GetClassStatus(klass, &status);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                      "JVMTIExtendedHeap::HeapDump(): GetClassStatus", true);
        return 0;
    }
    if ((status & kClassStatusPrepared) == 0) {
        return 0;
    }
    jint count = 0;
    jfieldID* fields = nullptr;
    error = m_jvmti->GetClassFields(klass, &count, &fields);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                      "JVMTIExtendedHeap::HeapDump(): GetTag ClassFields", true);
        return 0;
    }
    uint8_t shape = kShapeKnown;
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
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                          "JVMTIExtendedHeap::HeapDump(): GetFieldName", true);
        }
        jint modifiers = 0;
        error = m_jvmti->GetFieldModifiers(klass, fields[i], &modifiers);
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                          "JVMTIExtendedHeap::HeapDump(): GetFieldModifiers", true);
            modifiers = 0;
        }
        if (signature.get() == nullptr) {
            shape = static_cast<uint8_t>(shape & ~kShapeKnown);
        } else if ((modifiers & kAccStatic) == 0) {
            const char type = signature.get()[0];
            shape = static_cast<uint8_t>(shape |
                                         (type == 'L' || type == '[' ? kShapeReferences : kShapePrimitives));
        }
        m_client->sendClassDumpType2(classId, i, name.standardOr("-"), signature.standardOr("-"),
                                     generic.standardOr("-"), modifiers);
    }
    return shape;
}

int32_t JvmtiExtendedHeap::followReferences(bool jvmti11, bool sendStrings, bool sendPrimitiveFields) {
    m_nullTags = 0;
    m_untaggedClassObjects = 0;
    m_referencesSent = 0;
    m_objectRecords = 0;
    jvmtiError error = JVMTI_ERROR_NONE;
    if (jvmti11) {
        log()->logFormatted(util::Log::kInfo, "Starting FollowReferences");
        jvmtiHeapCallbacks callbacks;
        std::memset(&callbacks, 0, sizeof callbacks);
        callbacks.heap_reference_callback = &referenceCallback;
        if (sendPrimitiveFields) {
            callbacks.primitive_field_callback = &primitiveFieldCallback;
        }
        if (sendStrings) {
            callbacks.string_primitive_value_callback = &stringValueCallback;
        }
        error = tags()->FollowReferences(0, nullptr, nullptr, &callbacks, this);
    } else {
        log()->logFormatted(util::Log::kInfo, "IterateOverReachableObjects");
        error = tags()->IterateOverReachableObjects(&heapRootCallback, &stackReferenceCallback,
                                                    &objectReferenceCallback, this);
    }
    logCallbackProblems();
    const int64_t truncated = m_client->takeTruncatedStringCount();
    if (truncated > 0) {
        log()->logFormatted(util::Log::kInfo, "Truncated %lld String values to %d characters",
                            static_cast<long long>(truncated),
                            static_cast<int>(MemDumpClient::kMaxStringLength));
    }
    if (m_abortReason == kAbortTooManyObjects) {
        logTooManyObjects();
    } else if (m_abortReason == kAbortNoMemory && !spoolsFailed()) {
        log()->logFormatted(
            util::Log::kSevere,
            "not enough native memory while iterating over heap, aborting dump to prevent OOM");
    }
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiExtendedHeap::HeapDump(): Could not iterate over the heap", true);
        return m_abortReason != 0 ? m_abortReason : kAbortFailed;
    }
    if (m_abortReason != 0) {
        return m_abortReason;
    }
    if (m_nullTags > 0) {
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiExtendedHeap::tagObject(): tag_ptr is NULL for %ld objects!",
                            static_cast<long>(m_nullTags));
    }
    if (m_untaggedClassObjects > 0) {
        log()->logFormatted(util::Log::kWarning,
                            "JvmtiExtendedHeap::tagObject(): the class is not tagged for %ld objects!",
                            static_cast<long>(m_untaggedClassObjects));
    }
    log()->logFormatted(util::Log::kInfo, "Number of objects in heap: %lld",
                        static_cast<long long>(m_objectCount));
    if (log()->isLoggable(util::Log::kFine)) {
        log()->logFormatted(util::Log::kFine, "JvmtiExtendedHeap:: sent %li of %lld object-records",
                            static_cast<long>(m_objectRecords), static_cast<long long>(m_objectCount));
        log()->logFormatted(util::Log::kFine,
                            "JvmtiExtendedHeap::objectReferenceCallback() sent %i reference-records",
                            static_cast<int>(clampCount(m_referencesSent)));
    }
    return 0;
}

void JvmtiExtendedHeap::finish(int32_t reason) {
    m_finished = true;
    try {
        MemDumpClient* client = getClient();
        if (client != nullptr) {
            client->setSpool(nullptr);
        }
        // The tags go with their environment: no pass over the heap.
        disposeTags("JvmtiExtendedHeap::HeapDump()");
        for (HeapDumpSpool* spool : {m_objects.get(), m_references.get()}) {
            if (spool != nullptr) {
                // The records still in the framing buffer: a spool that cannot take them fails the dump here.
                spool->flush();
            }
        }
        if (reason == 0 && spoolsFailed()) {
            reason = spoolFailureReason();
        }
        if (reason == 0 && (client == nullptr || m_objects == nullptr || m_references == nullptr)) {
            reason = kAbortFailed;
        }
        if (reason == 0 && sendStatisticsUpdate(clampCount(m_objectCount)) != 0) {
            reason = kAbortFailed;
        }
        if (reason == 0) {
            for (HeapDumpSpool* spool : {m_objects.get(), m_references.get()}) {
                const int status = client->sendSpool(*spool);
                if (status != 0) {
                    log()->logFormatted(
                        util::Log::kWarning,
                        "JvmtiExtendedHeap::HeapDump(): Sending the dump to the server failed (%d): %s",
                        status, client->getLastError().what());
                    reason = kAbortFailed;
                    break;
                }
                spool->release();
            }
        }
        m_objects.reset();
        m_references.reset();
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
    m_client = nullptr;
    jclass* classes = m_classes;
    const jint count = m_classCount;
    m_classes = nullptr;
    m_classCount = 0;
    cleanup(m_jni, classes, count);
}

// ---- callbacks: only the heap object, the spools and plain counters; no lock, no log line

int64_t JvmtiExtendedHeap::dumpIdOf(const jlong* tag) {
    return tag != nullptr ? (*tag & kTagDumpIdMask) : 0;
}

bool JvmtiExtendedHeap::spoolsFailed() const {
    return (m_objects != nullptr && m_objects->hasFailed()) ||
           (m_references != nullptr && m_references->hasFailed());
}

int32_t JvmtiExtendedHeap::spoolFailure() const {
    if (m_objects != nullptr && m_objects->hasFailed()) {
        return m_objects->getFailure();
    }
    return m_references != nullptr ? m_references->getFailure() : 0;
}

int32_t JvmtiExtendedHeap::spoolFailureReason() const {
    return spoolsFailed() ? kAbortNoMemory : kAbortFailed;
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
                          static_cast<int>(spoolFailure()));
        } else {
            std::snprintf(m_callbackProblem, sizeof m_callbackProblem, "%s: record not written (%d)", writer,
                          status);
        }
    }
}

void JvmtiExtendedHeap::logTooManyObjects() {
    log()->logFormatted(util::Log::kSevere,
                        "JvmtiExtendedHeap::untagObject(): Heap contains too many objects. Maximum number of "
                        "allowed objects: %lld. Dump aborted.",
                        static_cast<long long>(m_objectLimit));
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

bool JvmtiExtendedHeap::countObject() {
    if (m_objectCount >= m_objectLimit || m_nextObjectId > kMaxObjects) {
        m_abortReason = kAbortTooManyObjects;
        return false;
    }
    ++m_objectCount;
    return m_objectCount % kProbeInterval != 0 || enoughMemory(kProbeInterval);
}

jint JNICALL JvmtiExtendedHeap::numberingCallback(jlong, jlong, jlong* tag, jint, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    if (tag == nullptr) {
        ++self->m_nullTagsAhead;
        return 0;
    }
    ++self->m_passMet;
    if (self->m_passNumbered >= self->m_passShare) {
        return self->m_countingPass ? 0 : JVMTI_VISIT_ABORT;
    }
    if (!self->countObject()) {
        return JVMTI_VISIT_ABORT;
    }
    // Numbered only: the walk writes the object's record when it meets it.
    *tag = self->m_nextObjectId++;
    ++self->m_passNumbered;
    return 0;
}

int64_t JvmtiExtendedHeap::meet(jlong classTag, jlong size, jlong* tag) {
    if (tag == nullptr) {
        ++m_nullTags;
        return 0;
    }
    const jlong current = *tag;
    if ((current & (kTagRecorded | kTagNoRecord)) != 0) {
        return current & kTagDumpIdMask;
    }
    int64_t id = current & kTagDumpIdMask;
    if (id != 0 && id <= m_loadedClassCount) {
        // A class: the class loop described it.
        *tag = current | kTagRecorded;
        return id;
    }
    // Class loaders were counted when the class loop numbered them.
    if (id == 0 && !countObject()) {
        return -1;
    }
    // Only the class loop names classes (1 to n); a class object that got an object id instead was left out
    // of it (loaded later, or its tag could not be set).
    const int64_t classId = classTag & kTagDumpIdMask;
    if (classId == 0 || classId > m_loadedClassCount) {
        ++m_untaggedClassObjects;
        *tag = current | kTagNoRecord;
        return id;
    }
    if (id == 0) {
        id = m_nextObjectId++;
    }
    const int status = intoObjects()->sendObjectDumpType(classId, id, wireSize(size));
    if (status != 0) {
        recordSendFailure("JvmtiExtendedHeap::tagObject()", status);
        return -1;
    }
    ++m_objectRecords;
    *tag = id | kTagRecorded;
    return id;
}

jint JNICALL JvmtiExtendedHeap::referenceCallback(jvmtiHeapReferenceKind kind,
                                                  const jvmtiHeapReferenceInfo* info, jlong classTag, jlong,
                                                  jlong size, jlong* tag, jlong* referrerTag, jint,
                                                  void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int64_t id = self->meet(classTag, size, tag);
    if (id < 0) {
        return JVMTI_VISIT_ABORT;
    }
    int status = 0;
    const char* writer = nullptr;
    if (referrerTag == nullptr) {
        const jint rootKind = kind >= JVMTI_HEAP_REFERENCE_JNI_GLOBAL && kind <= JVMTI_HEAP_REFERENCE_OTHER
                                  ? kind - JVMTI_HEAP_REFERENCE_JNI_GLOBAL + JVMTI_HEAP_ROOT_JNI_GLOBAL
                                  : 0;
        if (kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL || kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL) {
            jlong threadTag = 0;
            if (info != nullptr) {
                threadTag = kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL ? info->stack_local.thread_tag
                                                                     : info->jni_local.thread_tag;
            }
            writer = "JVMTIExtendedHeap::stackReferenceCallback()";
            status = self->intoReferences()->sendPrimitiveArrayDumpType2(mapRootKind(rootKind), id,
                                                                         threadTag & kTagDumpIdMask);
        } else {
            writer = "JVMTIExtendedHeap::heapRootCallback()";
            status = self->intoReferences()->sendPrimitiveArrayDumpType(mapRootKind(rootKind), id);
        }
    } else {
        const int wireKind = referenceRecordKind(kind);
        if (wireKind == 0) {
            return self->mustVisit(classTag) ? JVMTI_VISIT_OBJECTS : 0;
        }
        ++self->m_referencesSent;
        writer = "JVMTIExtendedHeap::objectReferenceCallback()";
        status = self->intoReferences()->sendObjectReference(wireKind, id, *referrerTag & kTagDumpIdMask,
                                                             referenceIndex(kind, info));
    }
    if (status != 0) {
        self->recordSendFailure(writer, status);
        return JVMTI_VISIT_ABORT;
    }
    return self->mustVisit(classTag) ? JVMTI_VISIT_OBJECTS : 0;
}

jint JNICALL JvmtiExtendedHeap::stringValueCallback(jlong, jlong, jlong* tag, const jchar* value, jint length,
                                                    void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int status =
        self->intoObjects()->sendStringValue(dumpIdOf(tag), length, reinterpret_cast<const uint16_t*>(value));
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
    const int status = self->intoObjects()->sendPrimitiveFieldValue(
        wireKind, dumpIdOf(tag), static_cast<int16_t>(index), wireType, primitiveValueBits(value, type));
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::primitiveFieldCallback()", status);
        return JVMTI_VISIT_ABORT;
    }
    return 0;
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::heapRootCallback(jvmtiHeapRootKind kind, jlong classTag,
                                                                  jlong size, jlong* tag, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int64_t id = self->meet(classTag, size, tag);
    if (id < 0) {
        return JVMTI_ITERATION_ABORT;
    }
    const int status = self->intoReferences()->sendPrimitiveArrayDumpType(mapRootKind(kind), id);
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::heapRootCallback()", status);
        return JVMTI_ITERATION_ABORT;
    }
    return self->mustVisit(classTag) ? JVMTI_ITERATION_CONTINUE : JVMTI_ITERATION_IGNORE;
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::stackReferenceCallback(jvmtiHeapRootKind kind,
                                                                        jlong classTag, jlong size,
                                                                        jlong* tag, jlong threadTag, jint,
                                                                        jmethodID, jint, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int64_t id = self->meet(classTag, size, tag);
    if (id < 0) {
        return JVMTI_ITERATION_ABORT;
    }
    const int status = self->intoReferences()->sendPrimitiveArrayDumpType2(mapRootKind(kind), id,
                                                                           threadTag & kTagDumpIdMask);
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::stackReferenceCallback()", status);
        return JVMTI_ITERATION_ABORT;
    }
    return self->mustVisit(classTag) ? JVMTI_ITERATION_CONTINUE : JVMTI_ITERATION_IGNORE;
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::objectReferenceCallback(jvmtiObjectReferenceKind kind,
                                                                         jlong classTag, jlong size,
                                                                         jlong* tag, jlong referrerTag,
                                                                         jint referrerIndex, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int64_t id = self->meet(classTag, size, tag);
    if (id < 0) {
        return JVMTI_ITERATION_ABORT;
    }
    const jvmtiIterationControl visit =
        self->mustVisit(classTag) ? JVMTI_ITERATION_CONTINUE : JVMTI_ITERATION_IGNORE;
    const int wireKind = mapObjectReferenceKind(kind);
    if (wireKind == JVMTI_REFERENCE_CLASS) {
        return visit;
    }
    ++self->m_referencesSent;
    const int status = self->intoReferences()->sendObjectReference(wireKind, id, referrerTag & kTagDumpIdMask,
                                                                   referrerIndex);
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::objectReferenceCallback()", status);
        return JVMTI_ITERATION_ABORT;
    }
    return visit;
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

int JvmtiExtendedHeap::referenceRecordKind(jint kind) {
    return kind >= JVMTI_HEAP_REFERENCE_FIELD && kind <= JVMTI_HEAP_REFERENCE_CONSTANT_POOL ? kind : 0;
}

jint JvmtiExtendedHeap::referenceIndex(jint kind, const jvmtiHeapReferenceInfo* info) {
    if (info == nullptr) {
        return -1;
    }
    switch (kind) {
        case JVMTI_HEAP_REFERENCE_FIELD:
        case JVMTI_HEAP_REFERENCE_STATIC_FIELD:
            return info->field.index;
        case JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT:
            return info->array.index;
        case JVMTI_HEAP_REFERENCE_CONSTANT_POOL:
            return info->constant_pool.index;
        default:
            return -1;
    }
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
            std::string path(line + 3,
                             end != nullptr ? static_cast<size_t>(end - line - 3) : std::strlen(line + 3));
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

void JvmtiExtendedHeap::parseFrameJVMTI(JavaAgent& agent, jvmtiEnv* jvmti, JNIEnv* env,
                                        const JavaStackFrame& frame, JavaStackFrameTexts& texts) {
    util::Log* log = agent.getLog();
    try {
        {
            JvmtiChars name(jvmti, log);
            const jvmtiError error = jvmti->GetMethodName(frame.m_method, name.out(), nullptr, nullptr);
            if (error == JVMTI_ERROR_NONE) {
                texts.m_methodName = util::String(name.standardOr(""));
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
            logJvmtiError(jvmti, log, util::Log::kWarning, error, "Error during GetMethodDeclaringClass",
                          true);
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
                texts.m_sourceFile = util::String(source.standardOr(""));
            } else if (error != JVMTI_ERROR_ABSENT_INFORMATION) {
                logJvmtiError(jvmti, log, util::Log::kWarning, error, "Error during GetSourceFileName", true);
            }
        }
        JvmtiChars signature(jvmti, log);
        error = jvmti->GetClassSignature(declaring, signature.out(), nullptr);
        if (error == JVMTI_ERROR_NONE) {
            texts.m_className = util::String(signature.standardOr(""));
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
