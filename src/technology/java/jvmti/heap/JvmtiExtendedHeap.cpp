/*
 * Takes a heap dump of the running VM and sends it to a server as class, object, root and
 * reference records. HeapDump chooses between the file written by the VM's own dumper, whose
 * translated records go straight out, and a JVMTI walk. The walk uses tags as record ids: classes
 * are numbered first, then loaders and the other objects, and the reference walk relies on those
 * tags. Its records wait in two spools, since the object count must precede them. Callbacks leave
 * abort reasons and problems in members, read after each pass. Once the start record is out,
 * finish ends the dump.
 */
#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/heap/HeapClassTable.h"
#include "technology/java/jvmti/heap/HprofReader.h"
#include "technology/java/jvmti/heap/HprofTranslation.h"
#include "technology/java/jvmti/heap/VmHeapDumper.h"
#include "technology/java/jvmti/heap/VmHeapSnapshot.h"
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

    // The holder frees one text, so this pointer is meant for a single JVMTI call; a second call
    // would overwrite the first text and leak it.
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
            // The conversion runs on the first request and is kept, so the returned pointer stays
            // usable for as long as this holder lives and must not outlast it.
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
    // A negative size becomes 0, and a 3 GiB array (3221225472 bytes) goes out as 2147483647
    // instead of wrapping to a negative number.
    return static_cast<int32_t>(std::max<jlong>(0, std::min<jlong>(size, INT32_MAX)));
}

// Cuts the upper end alone: 3000000000 becomes 2147483647, while smaller counts pass unchanged.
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
    // strtoll skips the blanks after the key and stops at the first character that is no digit, so
    // "MemAvailable:   2048 kB" gives 2048 and the caller has to know the unit.
    const long long value = std::strtoll(at + std::strlen(key), &end, 10);
    // An end pointer that has not moved means there were no digits. That case and a negative
    // number both give -1, which leaves 0 as a real reading.
    return end != at + std::strlen(key) && value >= 0 ? static_cast<int64_t>(value) : -1;
}

// A file's first number, or -1 ("max" and unreadable files included).
int64_t fileNumber(const std::string& path) {
    try {
        const util::String text = util::readRegularFile(path.c_str(), 4096);
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        // A file holding 0 gives 0 and not -1, so the caller can tell a limit of nothing from a
        // limit that is not set.
        return end != text.c_str() && value >= 0 ? static_cast<int64_t>(value) : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

// m_finished starts out true, so destroying an object whose dump never began sends no abort
// record. HeapDump sets it to false once the start record has gone out.
JvmtiExtendedHeap::JvmtiExtendedHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, EnvironmentOpener opener)
    : JvmtiHeap(agent, env, jvmti, std::move(opener)),
      m_client(nullptr),
      m_classes(nullptr),
      m_classCount(0),
      m_finished(true),
      m_useVmDumper(true),
      m_usedVmDumper(false),
      m_statisticsSent(false),
      m_startTicks(0),
      m_objectLimit(kMaxObjects),
      m_objectCount(0),
      m_nullTags(0),
      m_untaggedClassObjects(0),
      m_referencesSent(0),
      m_objectRecords(0),
      m_nextObjectId(0),
      m_lastClassId(0),
      m_abortReason(0),
      m_callbackProblems(0) {
    m_callbackProblem[0] = '\0';
}

// A dump still open at this point is closed as failed, which also tells the server. The release
// that follows finds nothing left to do if finish has already run it.
JvmtiExtendedHeap::~JvmtiExtendedHeap() {
    if (!m_finished) {
        finish(kAbortFailed);
    }
    releaseClassReferences();
}

void JvmtiExtendedHeap::logCaught(int line, const std::exception& caught) {
    log()->logFormatted(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, line,
                        caught.what());
}

void JvmtiExtendedHeap::releaseClassReferences() {
    if (m_jni != nullptr) {
        for (jobject global : m_globals) {
            if (global != nullptr) {
                m_jni->DeleteGlobalRef(global);
            }
        }
    }
    m_globals.clear();
    // The members are emptied before the references are freed, so a second call, such as the
    // destructor's after finish, sees a null array and frees nothing twice.
    jclass* classes = m_classes;
    const jint count = m_classCount;
    m_classes = nullptr;
    m_classCount = 0;
    if (classes != nullptr) {
        deleteLocalRefs(m_jni, reinterpret_cast<jobject*>(classes), count);
        deallocate(classes);
    }
}

// ---- the dump

void JvmtiExtendedHeap::HeapDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) {
    try {
        m_startTicks = ticks();
        if (m_jvmti == nullptr) {
            log()->logFormatted(
                util::Log::kWarning,
                "JvmtiExtendedHeap::HeapDump(): Could not get Memory Dump. JVMTI pointer is NULL");
            // Even without a JVMTI environment the server is told why no dump comes, provided it
            // can be reached; connectClient returns 0 on success.
            if (connectClient() == 0) {
                sendAbortDump(kAbortNoJvmti);
            }
            cleanup(m_jni, nullptr, 0);
            return;
        }
        m_classIdCounter = 1;
        // From here on a null dumper stands for the JVMTI walk: it stays null when the VM's dumper
        // is switched off or there is no JNI environment, and is reset when the VM offers none.
        std::unique_ptr<VmHeapDumper> dumper;
        if (m_useVmDumper && m_jni != nullptr) {
            dumper.reset(new VmHeapDumper(getJavaAgent(), m_jni, m_jvmti));
            if (!dumper->isAvailable()) {
                log()->logFormatted(
                    util::Log::kInfo,
                    "JvmtiExtendedHeap::HeapDump(): the VM offers no heap dumper of its own (%s)",
                    dumper->problem().c_str());
                dumper.reset();
            }
        }
        if (!dumper) {
            warnOfJvmtiHeapWalk(log(), "JvmtiExtendedHeap::HeapDump()");
        }
        // The VM's own dumper collects by itself, once (dumpFromVm). A collection asked for here would, beside
        // a thread inside a JNI critical region, be left pending (JDK 17), and every thread entering a region
        // would then wait until all of them ended.
        if (runGc && !dumper) {
            runGarbageCollector("JvmtiExtendedHeap::HeapDump()");
        }
        // Connecting comes before the heap is read, so an unreachable server ends the dump without
        // a walk or a dump file.
        if (connectClient() != 0) {
            log()->logFormatted(util::Log::kWarning,
                                "JvmtiExtendedHeap::HeapDump(): Could not connect to the server");
            cleanup(m_jni, nullptr, 0);
            return;
        }
        // m_finished is still true here, so a failed start is aborted and cleaned up by hand; the
        // destructor will not do it.
        if (sendHeapDumpStart(kDumpKind, m_startTicks, 0) != 0) {
            log()->logFormatted(util::Log::kWarning,
                                "JvmtiExtendedHeap::HeapDump(): Sending \"Start Heap Dump\" failed.");
            sendAbortDump(kAbortFailed);
            cleanup(m_jni, nullptr, 0);
            return;
        }
        // From here every way out goes through finish.
        m_finished = false;
        m_usedVmDumper = dumper != nullptr;
        m_statisticsSent = false;
        int32_t reason = kAbortFailed;
        try {
            // Both paths return 0 for a complete dump or the abort code that finish passes on to
            // the server.
            reason = dumper ? dumpFromVm(*dumper, runGc, sendStrings, sendPrimitiveFields)
                            : walk(sendStrings, sendPrimitiveFields);
        } catch (const std::bad_alloc&) {
            // bad_alloc derives from std::exception, so it has to be caught first for the server
            // to get the out-of-memory reason instead of the general failure.
            log()->logFormatted(util::Log::kSevere, "JvmtiExtendedHeap::HeapDump(): Out of memory.");
            reason = kAbortNoMemory;
        } catch (const std::exception& e) {
            logCaught(__LINE__, e);
            reason = kAbortFailed;
        }
        finish(reason);
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
        // finish sets m_finished before it does anything else, so a dump that has already entered
        // finish is not closed a second time here.
        if (!m_finished) {
            finish(kAbortFailed);
        }
    }
}

// Decides between the heap functions of JVMTI 1.1 and the older ones. The version packs the major
// number into bits 16 to 27 and the minor into bits 8 to 15: 0x30010100 gives major 1 and minor 1,
// so true, while 0x30010000 is 1.0 and gives false. A failed query counts as version 0 and leads
// to the older functions.
bool JvmtiExtendedHeap::isJvmti11() const {
    jint version = 0;
    if (m_jvmti->GetVersionNumber(&version) != JVMTI_ERROR_NONE) {
        version = 0;
    }
    const int32_t major = (version >> 16) & 0x0fff;
    const int32_t minor = (version >> 8) & 0xff;
    return (major == 1 && minor != 0) || major > 1;
}

// Turns a send status into a yes or no and logs the channel's last error on failure. It is for
// sends that go to the server; spool failures are collected by recordSendFailure instead.
bool JvmtiExtendedHeap::sentDirectly(int status) {
    if (status == 0) {
        return true;
    }
    MemDumpClient* client = getClient();
    log()->logFormatted(util::Log::kWarning,
                        "JvmtiExtendedHeap::HeapDump(): Sending the dump to the server failed (%d): %s",
                        status, client != nullptr ? client->getLastError().what() : "no channel");
    return false;
}

void JvmtiExtendedHeap::logNoMemory() {
    log()->logFormatted(util::Log::kSevere,
                        "not enough native memory while iterating over heap, aborting dump to prevent OOM");
}

// ---- from the VM's own dumper

int32_t JvmtiExtendedHeap::dumpFromVm(VmHeapDumper& dumper, bool runGc, bool sendStrings,
                                      bool sendPrimitiveFields) {
    m_abortReason = 0;
    m_objectCount = 0;
    // intoObjects and describeClass use m_client without checking it, so it has to be set before
    // either runs. finish sets it back to null.
    m_client = getClient();
    util::Log* const log = this->log();
    // The loaded classes are held weakly while the VM writes: a dump of the reachable objects collects once,
    // by itself, and the classes no longer used unload with that collection, not kept by the dump.
    VmHeapSnapshot snapshot(getJavaAgent(), m_jni, m_jvmti, dumper, m_client);
    int32_t reason = snapshot.holdClasses(VmHeapSnapshot::Hold::kWeak);
    if (reason != 0) {
        return reason;
    }
    log->logFormatted(util::Log::kInfo, "Iterate over loaded Classes - %i classes",
                      static_cast<int>(snapshot.classCount()));
    // Class ids are the table position plus one, which keeps 0 free for a class without a record.
    // With three classes the ids are 1, 2 and 3; if the second unloads before the file is read,
    // they become 1, 0 and 3, so the others keep their numbers.
    m_classIds.resize(static_cast<size_t>(snapshot.classCount()));
    for (size_t i = 0; i < m_classIds.size(); ++i) {
        m_classIds[i] = static_cast<int32_t>(i + 1);
    }
    m_lastClassId = snapshot.classCount();
    VmHeapSnapshot::Options options;
    // On this path a requested collection is carried out by asking the VM for a dump of the live
    // objects; HeapDump has not run one itself.
    options.m_live = runGc;
    options.m_sendStrings = sendStrings;
    options.m_sendPrimitiveFields = sendPrimitiveFields;
    options.m_objectLimit = m_objectLimit;
    // A probe set on this object takes precedence over the system's figures. The lambda asks anew
    // at each call, so the snapshot sees the memory left at that moment.
    options.m_memoryProbe = [this] { return m_memoryProbe ? m_memoryProbe() : readAvailableMemory(); };
    options.m_usedHeapBytes = usedHeapBytes();
    options.m_usedHeapProbe = [this] { return usedHeapBytes(); };
    options.m_owner = "JvmtiExtendedHeap::HeapDump()";
    options.m_storageRoom = m_storageRoomProbe;
    snapshot.markStep("the class table");
    try {
        reason = snapshot.take(options);
        // take reports these two cases through its return value, and the log line is written here.
        // A memory abort before a translation exists gets no message at this point.
        if (reason == kAbortTooManyObjects) {
            logTooManyObjects();
        } else if (reason == kAbortNoMemory && snapshot.hasTranslation()) {
            logNoMemory();
        }
        if (reason != 0) {
            return reason;
        }
        HprofTranslation& translation = snapshot.translation();
        // The classes that unloaded before the file was read have no record.
        for (size_t i = 0; i < m_classIds.size(); ++i) {
            if (snapshot.classAt(static_cast<int32_t>(i)) == nullptr) {
                m_classIds[i] = 0;
            }
        }
        m_objectRecords = translation.objectRecords();
        m_objectCount = m_lastClassId + m_objectRecords;
        log->logFormatted(util::Log::kInfo, "Number of objects in heap: %lld",
                          static_cast<long long>(m_objectRecords));
        // No spools are opened on this path, so what follows goes directly to the server and the
        // object count has to be sent ahead of it.
        if (!sentDirectly(sendStatisticsUpdate(clampCount(m_objectRecords)))) {
            return kAbortFailed;
        }
        // Tells finish that the count is out and that there are no spools to send.
        m_statisticsSent = true;
        // Class records go first, then objects, then roots and references. A step runs only if the
        // one before it returned 0.
        reason = describeClasses(
            snapshot.table(), [&translation](int32_t i) { return translation.loaderIdOf(i); },
            sendPrimitiveFields);
        snapshot.markStep("the class records");
        if (reason == 0) {
            reason = translation.sendObjects();
            snapshot.markStep("the object records");
        }
        if (reason == 0) {
            reason = translation.sendReferences();
            snapshot.markStep("the roots and references");
        }
        m_referencesSent = translation.referencesSent();
        return reason;
    } catch (const HprofFormatError& e) {
        log->logFormatted(util::Log::kWarning,
                          "JvmtiExtendedHeap::HeapDump(): the VM's heap dump cannot be read: %s", e.what());
        return kAbortFailed;
    }
}

// ---- the class loop

int32_t JvmtiExtendedHeap::describeClasses(HeapClassTable& table,
                                           const std::function<int64_t(int32_t)>& loaderIdOf,
                                           bool sendPrimitiveFields) {
    intoObjects();
    for (int32_t i = 0; i < table.size(); ++i) {
        // Id 0 marks a class that unloaded or could not be tagged. It gets no record and its
        // fields are not stored in the table.
        if (static_cast<size_t>(i) >= m_classIds.size() || m_classIds[static_cast<size_t>(i)] == 0) {
            continue;
        }
        describeClass(table, i, loaderIdOf(i), sendPrimitiveFields);
        // describeClass does not look at the results of its sends, so a spool that failed is
        // noticed here, after the class that filled it.
        if (spoolsFailed()) {
            return spoolFailureReason();
        }
        MemDumpClient* client = getClient();
        // Without a spool the records go down the connection itself, so a lost one ends the loop
        // at once. With a spool the connection is not in use yet and its state does not matter
        // here.
        if (m_objects == nullptr && client != nullptr && !client->isConnected()) {
            sentDirectly(MemDumpClient::kStatusNoConnection);
            return kAbortFailed;
        }
    }
    return 0;
}

// Sends the class record, then one record per field, and stores the fields in the table for later
// lookups. A JVMTI error is logged and costs the class part of its description, not the dump.
void JvmtiExtendedHeap::describeClass(HeapClassTable& table, int32_t index, int64_t loaderId,
                                      bool sendPrimitiveFields) {
    util::Log* const log = this->log();
    jclass klass = table.at(index).m_class;
    const int32_t classId = m_classIds[static_cast<size_t>(index)];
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
    jboolean isInterface = JNI_FALSE;
    error = m_jvmti->IsInterface(klass, &isInterface);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                      "JVMTIExtendedHeap::HeapDump(): IsInterface() failed", true);
        isInterface = JNI_FALSE;
    }
    // The class record goes out before its field records, and also when the signature could not be
    // read; "---" then takes the name's place.
    m_client->sendClassDumpType(classId, isInterface ? 1 : 0, loaderId, signature.standardOr("---"));

    // The fields of a prepared class.
    jint status = 0;
    error = m_jvmti->GetClassStatus(klass, &status);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                      "JVMTIExtendedHeap::HeapDump(): GetClassStatus", true);
        return;
    }
    // JVMTI lists fields for prepared classes only. Classes that are merely loaded, and array
    // classes, therefore end here with the class record alone.
    if ((status & JVMTI_CLASS_STATUS_PREPARED) == 0) {
        return;
    }
    jint count = 0;
    jfieldID* fields = nullptr;
    error = m_jvmti->GetClassFields(klass, &count, &fields);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                      "JVMTIExtendedHeap::HeapDump(): GetTag ClassFields", true);
        return;
    }
    // Returns the VM's field array on every way out, including an exception thrown while the
    // strings or the vector grow.
    struct FieldArray {
        JvmtiHeap& heap;
        jfieldID* fields;
        ~FieldArray() { heap.deallocate(fields); }
    } owned{*this, fields};
    std::vector<HeapClassTable::Field> described;
    described.reserve(static_cast<size_t>(count));
    for (jint i = 0; i < count; ++i) {
        JvmtiChars name(m_jvmti, log);
        JvmtiChars fieldSignature(m_jvmti, log);
        JvmtiChars generic(m_jvmti, log);
        // A field whose name cannot be read still gets its entry and its record. Skipping it would
        // shift the later fields, and sendStaticValues works with positions in this list.
        error = m_jvmti->GetFieldName(klass, fields[i], name.out(), fieldSignature.out(), generic.out());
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
        // Kept in the VM's form (modified UTF-8), as the VM's heap dump file names fields.
        described.push_back(
            HeapClassTable::Field{name.get() != nullptr ? name.get() : "",
                                  fieldSignature.get() != nullptr ? fieldSignature.get()[0] : '\0',
                                  (modifiers & kAccStatic) != 0, fields[i]});
        m_client->sendClassDumpType2(classId, i, name.standardOr("-"), fieldSignature.standardOr("-"),
                                     generic.standardOr("-"), modifiers);
    }
    // The fields have to be in the table before sendStaticValues runs, because it reads them back
    // from there.
    table.setFields(index, std::move(described));
    if (sendPrimitiveFields && m_jni != nullptr) {
        sendStaticValues(table, index, classId);
    }
}

// Reads a class's static primitive fields through JNI and sends them under the class's id.
// Reference fields are skipped, as a primitive value record cannot hold them.
void JvmtiExtendedHeap::sendStaticValues(HeapClassTable& table, int32_t index, int32_t classId) {
    const HeapClassTable::Entry& entry = table.at(index);
    for (size_t position = 0; position < entry.m_fields.size(); ++position) {
        const HeapClassTable::Field& field = entry.m_fields[position];
        if (!field.m_static || field.m_type == 'L' || field.m_type == '[') {
            continue;
        }
        // Value records carry the index the table works out for the field, not its bare position
        // in the class. A negative result means there is none, and the field is left out.
        const int32_t fieldIndex = table.fieldIndex(index, index, static_cast<int32_t>(position));
        const int wireType = mapPrimitiveValueType(field.m_type);
        // A field whose signature could not be read was stored with type '\0', which maps to wire
        // type 0 and is dropped here before a JNI getter is chosen.
        if (fieldIndex < 0 || wireType == 0) {
            continue;
        }
        jvalue value;
        std::memset(&value, 0, sizeof value);
        switch (field.m_type) {
            case 'Z':
                value.z = m_jni->GetStaticBooleanField(entry.m_class, field.m_id);
                break;
            case 'B':
                value.b = m_jni->GetStaticByteField(entry.m_class, field.m_id);
                break;
            case 'C':
                value.c = m_jni->GetStaticCharField(entry.m_class, field.m_id);
                break;
            case 'S':
                value.s = m_jni->GetStaticShortField(entry.m_class, field.m_id);
                break;
            case 'I':
                value.i = m_jni->GetStaticIntField(entry.m_class, field.m_id);
                break;
            case 'J':
                value.j = m_jni->GetStaticLongField(entry.m_class, field.m_id);
                break;
            case 'F':
                value.f = m_jni->GetStaticFloatField(entry.m_class, field.m_id);
                break;
            // Just 'D' can arrive here: the reference types were skipped above and unknown letters
            // have wire type 0.
            default:
                value.d = m_jni->GetStaticDoubleField(entry.m_class, field.m_id);
                break;
        }
        // A pending exception has to be cleared before the next JNI call. The value read with it
        // is not sent, and the loop goes on with the next field.
        if (m_jni->ExceptionCheck()) {
            m_jni->ExceptionClear();
            continue;
        }
        m_client->sendPrimitiveFieldValue(JVMTI_HEAP_REFERENCE_STATIC_FIELD, classId,
                                          static_cast<int16_t>(fieldIndex), wireType,
                                          primitiveValueBits(value, field.m_type));
    }
}

// ---- through JVMTI's heap functions

int32_t JvmtiExtendedHeap::walk(bool sendStrings, bool sendPrimitiveFields) {
    m_abortReason = 0;
    m_objectCount = 0;
    m_client = getClient();
    if (!openTags("JvmtiExtendedHeap::HeapDump()")) {
        return kAbortFailed;
    }
    int32_t reason = openSpools();
    // Checks for the first kProbeInterval objects; countObject repeats the check as further
    // intervals are reached. enoughMemory leaves its verdict in m_abortReason, which becomes the
    // result here.
    if (reason == 0 && !enoughMemory(kProbeInterval)) {
        logNoMemory();
        reason = m_abortReason;
    }
    HeapClassTable table(m_jvmti, m_jni);
    if (reason == 0) {
        reason = loadClasses(table);
    }
    const bool jvmti11 = isJvmti11();
    if (reason == 0) {
        tagClasses(table);
        // Static values are asked for only with JVMTI 1.1, because the object pass with the older
        // functions sends no field values either.
        reason = describeClasses(
            table,
            [this](int32_t i) {
                jobject loader = nullptr;
                int64_t id = 0;
                if (m_jvmti->GetClassLoader(m_classes[i], &loader) == JVMTI_ERROR_NONE && loader != nullptr) {
                    jlong tag = 0;
                    // tagClasses has tagged the loaders by now, so the tag is the loader's id. The
                    // id stays 0 for the bootstrap loader, which JVMTI reports as null, and for a
                    // loader that got no number.
                    id = tags()->GetTag(loader, &tag) == JVMTI_ERROR_NONE ? tag : 0;
                    if (m_jni != nullptr) {
                        m_jni->DeleteLocalRef(loader);
                    }
                }
                return id;
            },
            sendPrimitiveFields && jvmti11);
    }
    if (reason == 0) {
        reason = objectPass(jvmti11, sendStrings, sendPrimitiveFields);
    }
    if (reason == 0) {
        reason = referenceWalk(jvmti11);
    }
    return reason;
}

int32_t JvmtiExtendedHeap::openSpools() {
    // The file first: the page cache takes the records, so the walk neither faults in fresh pages of the
    // process nor adds them to its resident memory. The memory region serves only where no file can be had.
    HeapDumpSpool::Limits fileOnly = m_spoolLimits;
    fileOnly.m_memoryBytes = 0;
    int problem = 0;
    // The first round allows files only, the second also memory. The second round replaces both
    // spools of the first, so the two are opened under the same limits.
    for (const HeapDumpSpool::Limits* limits : {&fileOnly, &m_spoolLimits}) {
        // Both spools get a pointer to this one budget, so it is a member and has to outlive them.
        m_budget = HeapDumpSpool::budgetOf(*limits);
        m_objects.reset(new HeapDumpSpool(*limits, &m_budget));
        m_references.reset(new HeapDumpSpool(*limits, &m_budget));
        problem = m_objects->open();
        if (problem == 0) {
            problem = m_references->open();
        }
        // Both spools opened and both have their file: the plain case. A spool can also open while
        // reporting a file problem, and that is sorted out below.
        if (problem == 0 && m_objects->getFileProblem() == 0 && m_references->getFileProblem() == 0) {
            return 0;
        }
        if (problem == 0) {
            problem = m_objects->getFileProblem() != 0 ? m_objects->getFileProblem()
                                                       : m_references->getFileProblem();
            // In the second round a spool without a file is accepted, with a warning that memory
            // bounds the dump. In the first round the same finding just leads on to the next
            // limits.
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
    // Neither round gave a usable pair. The spools are dropped so that finish does not flush or
    // send them.
    m_objects.reset();
    m_references.reset();
    log()->logFormatted(util::Log::kWarning,
                        "JvmtiExtendedHeap::HeapDump(): the dump's spool could not be prepared: %s",
                        std::strerror(problem));
    return kAbortNoMemory;
}

// The client writes to one target at a time, so each writer selects its spool before it sends.
// With no spool open the pointer is null and records go to the server directly.
MemDumpClient* JvmtiExtendedHeap::intoObjects() {
    m_client->setSpool(m_objects.get());
    return m_client;
}

MemDumpClient* JvmtiExtendedHeap::intoReferences() {
    m_client->setSpool(m_references.get());
    return m_client;
}

// Tells whether there is room to tag and record the given number of further objects on top of a
// fixed reserve. On a shortage it also sets m_abortReason, so callers just stop.
bool JvmtiExtendedHeap::enoughMemory(int64_t objects) {
    const int64_t available = m_memoryProbe ? m_memoryProbe() : readAvailableMemory();
    // Records cost memory only when the object spool holds some or the budget still allows some.
    // With files alone both figures are 0 and only the tag entries count.
    const int64_t spoolPart = m_objects != nullptr && m_objects->getMemoryBytes() + m_budget.m_memoryBytes > 0
                                  ? objects * kSpoolBytesPerObject
                                  : 0;
    // A negative figure means that the available memory is unknown. The dump then goes on instead
    // of being refused.
    if (available < 0 || available >= kMemoryReserve + objects * kTagEntryBytes + spoolPart) {
        return true;
    }
    m_abortReason = kAbortNoMemory;
    return false;
}

// Fixes the list of classes for the whole walk. A class loaded afterwards has no id, and meet
// skips its instances.
int32_t JvmtiExtendedHeap::loadClasses(HeapClassTable& table) {
    const jvmtiError error = m_jvmti->GetLoadedClasses(&m_classCount, &m_classes);
    if (error != JVMTI_ERROR_NONE) {
        // Null and 0 keep releaseClassReferences from freeing an array that was not handed out.
        m_classes = nullptr;
        m_classCount = 0;
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiExtendedHeap::HeapDump(): Could not get loaded classes", true);
        return kAbortFailed;
    }
    reserveLocalReferences(m_classCount);
    log()->logFormatted(util::Log::kInfo, "Iterate over loaded Classes - %i classes",
                        static_cast<int>(m_classCount));
    table.build(m_classes, m_classCount);
    return 0;
}

// Splits the ids into two ranges: classes take 1 up to the table size, loaders and other objects
// start above it. With three classes of which the second cannot be tagged, the ids are 1, 0 and 2;
// m_lastClassId stays 3 and the first loader gets 4. Later code treats tags up to m_lastClassId as
// classes, so the ranges must not overlap.
void JvmtiExtendedHeap::tagClasses(HeapClassTable& table) {
    util::Log* const log = this->log();
    m_classIds.assign(static_cast<size_t>(table.size()), 0);
    m_lastClassId = table.size();
    m_nextObjectId = m_lastClassId + 1;
    int32_t next = 1;
    for (int32_t i = 0; i < table.size(); ++i) {
        jclass klass = table.at(i).m_class;
        jvmtiError error = tags()->SetTag(klass, next);
        if (error != JVMTI_ERROR_NONE) {
            // The class is left out; its id goes to the next class.
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                          "JvmtiExtendedHeap::HeapDump(): loaded classes tag", true);
            continue;
        }
        m_classIds[static_cast<size_t>(i)] = next++;
        ++m_objectCount;
        jobject loader = nullptr;
        error = m_jvmti->GetClassLoader(klass, &loader);
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                          "JVMTIExtendedHeap::HeapDump(): GetClassLoader", true);
            loader = nullptr;
        }
        if (loader == nullptr) {
            continue;
        }
        // Many classes share a loader. A tag other than 0 shows that an earlier class already
        // numbered it, so it is neither numbered nor counted again.
        jlong loaderTag = 0;
        error = tags()->GetTag(loader, &loaderTag);
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                          "JVMTIExtendedHeap::HeapDump(): GetTag of ClassLoader", true);
        } else if (loaderTag == 0 && m_nextObjectId <= kMaxObjects && m_objectCount < m_objectLimit) {
            // A loader that would pass the limits is left untagged without an error; the object
            // pass meets it later and aborts there if the heap is too large.
            error = tags()->SetTag(loader, m_nextObjectId);
            if (error != JVMTI_ERROR_NONE) {
                // Not numbered: the object pass numbers the loader when it meets it, so none is named here.
                logJvmtiError(m_jvmti, log, util::Log::kWarning, error,
                              "JVMTIExtendedHeap::HeapDump(): setTag()", true);
            } else {
                ++m_nextObjectId;
                ++m_objectCount;
            }
        }
        // GetClassLoader returns a new local reference each time. Without this one would pile up
        // for every class that has a loader.
        if (m_jni != nullptr) {
            m_jni->DeleteLocalRef(loader);
        }
    }
}

// Visits the objects of the heap, giving each untagged one an id and writing its record, with
// string and field values on request. The counters start at 0 for each pass. Returns 0 or an abort
// code, with a code set by a callback taking precedence over the general failure.
int32_t JvmtiExtendedHeap::objectPass(bool jvmti11, bool sendStrings, bool sendPrimitiveFields) {
    m_nullTags = 0;
    m_untaggedClassObjects = 0;
    m_objectRecords = 0;
    intoObjects();
    jvmtiError error = JVMTI_ERROR_NONE;
    if (jvmti11) {
        log()->logFormatted(util::Log::kInfo, "Starting IterateThroughHeap");
        jvmtiHeapCallbacks callbacks;
        // A null entry means that JVMTI does not call for that kind of data, so the structure has
        // to be cleared before the wanted callbacks are filled in.
        std::memset(&callbacks, 0, sizeof callbacks);
        callbacks.heap_iteration_callback = &objectCallback;
        if (sendPrimitiveFields) {
            callbacks.primitive_field_callback = &primitiveFieldCallback;
        }
        if (sendStrings) {
            callbacks.string_primitive_value_callback = &stringValueCallback;
        }
        // Filter 0 and a null class let every object through, tagged or not. The last argument
        // comes back to the callbacks as their heap pointer.
        error = tags()->IterateThroughHeap(0, nullptr, &callbacks, this);
    } else {
        log()->logFormatted(util::Log::kInfo, "Starting IterateOverHeap");
        // The older function reports objects only, so string contents and field values are absent
        // from such a dump even when they were asked for.
        error = tags()->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &heapObjectCallback, this);
    }
    // The callbacks must not log, so what they noted is written now that the iteration is over.
    logCallbackProblems();
    const int64_t truncated = m_client->takeTruncatedStringCount();
    if (truncated > 0) {
        log()->logFormatted(util::Log::kInfo, "Truncated %lld String values to %d characters",
                            static_cast<long long>(truncated),
                            static_cast<int>(MemDumpClient::kMaxStringLength));
    }
    // A failed spool also ends in kAbortNoMemory, but its message has just been logged with the
    // callback problems; the low-memory line is for a shortage found by the probe.
    if (m_abortReason == kAbortTooManyObjects) {
        logTooManyObjects();
    } else if (m_abortReason == kAbortNoMemory && !spoolsFailed()) {
        logNoMemory();
    }
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiExtendedHeap::HeapDump(): Could not tag all the heap elements", true);
        return m_abortReason != 0 ? m_abortReason : kAbortFailed;
    }
    // A callback that stops the iteration does not make the JVMTI call fail, so the abort reason
    // has to be checked even after JVMTI_ERROR_NONE.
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
                        static_cast<long long>(m_objectRecords));
    if (log()->isLoggable(util::Log::kFine)) {
        log()->logFormatted(util::Log::kFine, "JvmtiExtendedHeap:: sent %li of %lld object-records",
                            static_cast<long>(m_objectRecords), static_cast<long long>(m_objectCount));
    }
    return 0;
}

// Writes the roots and references into the second spool. It depends on the tags the object pass
// set: what has tag 0 gets no record.
int32_t JvmtiExtendedHeap::referenceWalk(bool jvmti11) {
    m_referencesSent = 0;
    intoReferences();
    jvmtiError error = JVMTI_ERROR_NONE;
    if (jvmti11) {
        log()->logFormatted(util::Log::kInfo, "Starting FollowReferences");
        jvmtiHeapCallbacks callbacks;
        std::memset(&callbacks, 0, sizeof callbacks);
        callbacks.heap_reference_callback = &referenceCallback;
        // Only objects the object pass numbered are reported.
        error = tags()->FollowReferences(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, nullptr, &callbacks, this);
    } else {
        log()->logFormatted(util::Log::kInfo, "IterateOverReachableObjects");
        // The older function separates by callback what referenceCallback tells apart by
        // arguments: plain roots, roots on thread stacks, and references between objects.
        error = tags()->IterateOverReachableObjects(&heapRootCallback, &stackReferenceCallback,
                                                    &objectReferenceCallback, this);
    }
    logCallbackProblems();
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error,
                      "JvmtiExtendedHeap::HeapDump(): Could not iterate over the heap", true);
        return m_abortReason != 0 ? m_abortReason : kAbortFailed;
    }
    if (log()->isLoggable(util::Log::kFine)) {
        log()->logFormatted(util::Log::kFine,
                            "JvmtiExtendedHeap::objectReferenceCallback() sent %i reference-records",
                            static_cast<int>(clampCount(m_referencesSent)));
    }
    // Not a plain 0: a callback that aborted ends the walk without a JVMTI error and has left its
    // reason here.
    return m_abortReason;
}

// Closes a started dump: empties the spools' buffers, sends what they hold, then the end or abort
// record, and frees everything the dump held. The reason can still turn from 0 into a failure on
// the way, if a spool or the channel fails.
void JvmtiExtendedHeap::finish(int32_t reason) {
    // Set first, so that neither the destructor nor the outer handler in HeapDump starts a second
    // finish.
    m_finished = true;
    // The exceptions of the sending part are caught here, so the tags, references and client below
    // are released even after a failure.
    try {
        MemDumpClient* client = getClient();
        if (client != nullptr) {
            // The client must let go of the spools before they are destroyed. The count, the end
            // record and the abort record also have to reach the server and not land in a spool.
            client->setSpool(nullptr);
        }
        for (HeapDumpSpool* spool : {m_objects.get(), m_references.get()}) {
            if (spool != nullptr) {
                // The records still in the framing buffer: a spool that cannot take them fails the dump here.
                spool->flush();
            }
        }
        // The flush above can be the first write to fail, so the spools are looked at again before
        // anything is sent.
        if (reason == 0 && spoolsFailed()) {
            reason = spoolFailureReason();
        }
        if (reason == 0 && !m_statisticsSent) {
            // The JVMTI path: the count is known now, and the spools follow it.
            if (client == nullptr || m_objects == nullptr || m_references == nullptr) {
                reason = kAbortFailed;
            } else if (!sentDirectly(sendStatisticsUpdate(clampCount(m_objectRecords)))) {
                reason = kAbortFailed;
            } else {
                // Object records go before references, so the receiver knows the ids by the time a
                // reference names them.
                for (HeapDumpSpool* spool : {m_objects.get(), m_references.get()}) {
                    if (!sentDirectly(client->sendSpool(*spool))) {
                        reason = kAbortFailed;
                        break;
                    }
                    // Gives back the room of a spool that has been sent before the next one is
                    // transferred.
                    spool->release();
                }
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
    // The tags go with their environment, after the last record.
    disposeTags("JvmtiExtendedHeap::HeapDump()");
    m_client = nullptr;
    releaseClassReferences();
    cleanup(m_jni, nullptr, 0);
#ifdef __GLIBC__
    // What the dump took from the C heap goes back to the system, not only to the allocator.
    ::malloc_trim(0);
#endif
}

// ---- callbacks: only the heap object, the spools and plain counters; no lock, no log line

int64_t JvmtiExtendedHeap::dumpIdOf(const jlong* tag) {
    // 0 serves as "not in the dump", since no class or object is given that number.
    return tag != nullptr ? *tag : 0;
}

bool JvmtiExtendedHeap::spoolsFailed() const {
    return (m_objects != nullptr && m_objects->hasFailed()) ||
           (m_references != nullptr && m_references->hasFailed());
}

// The object spool's failure is reported first if both have failed. With no reference spool and no
// failed object spool the result is 0.
int32_t JvmtiExtendedHeap::spoolFailure() const {
    if (m_objects != nullptr && m_objects->hasFailed()) {
        return m_objects->getFailure();
    }
    return m_references != nullptr ? m_references->getFailure() : 0;
}

int32_t JvmtiExtendedHeap::spoolFailureReason() const {
    // A spool that cannot take more counts as out of memory for the server, whether it lay in a
    // file or in memory. Other causes are reported as a plain failure.
    return spoolsFailed() ? kAbortNoMemory : kAbortFailed;
}

// Keeps the first text and merely counts the rest, so that a problem repeated for millions of
// objects needs neither memory nor log lines during the walk.
void JvmtiExtendedHeap::recordCallbackProblem(const char* text) {
    if (m_callbackProblems++ == 0) {
        std::snprintf(m_callbackProblem, sizeof m_callbackProblem, "%s", text);
    }
}

// Called when a record could not be written. A reason already set is kept, so the first cause is
// the one reported.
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

// Five problems give the first text followed by "(and 4 more)".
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
    // Starting afresh keeps the problems of the object pass out of the report on the reference
    // walk.
    m_callbackProblems = 0;
    m_callbackProblem[0] = '\0';
}

// Claims a place for one more object before it gets its number. m_objectCount already includes the
// tagged classes and loaders, so the limit covers them too. False means that m_abortReason is set
// and the walk has to stop.
bool JvmtiExtendedHeap::countObject() {
    if (m_objectCount >= m_objectLimit || m_nextObjectId > kMaxObjects) {
        m_abortReason = kAbortTooManyObjects;
        return false;
    }
    ++m_objectCount;
    // Memory is probed once per kProbeInterval objects, because the probe reads system files and
    // would be far too slow for each object.
    return m_objectCount % kProbeInterval != 0 || enoughMemory(kProbeInterval);
}

// The common part of both object callbacks. It returns the object's id when a record was written,
// 0 when the object is passed over, and -1 when the walk must stop. With m_lastClassId at 3, tag 2
// is a class and gives 0, tag 4 may be a loader and is recorded under 4, and tag 0 takes the next
// free id.
int64_t JvmtiExtendedHeap::meet(jlong classTag, jlong size, jlong* tag) {
    if (tag == nullptr) {
        ++m_nullTags;
        return 0;
    }
    jlong id = *tag;
    if (id != 0 && id <= m_lastClassId) {
        // A class: the class loop described it.
        return 0;
    }
    if (classTag <= 0 || classTag > m_lastClassId) {
        // Its class has no id (loaded after the class list was taken, or its tag could not be set).
        ++m_untaggedClassObjects;
        return 0;
    }
    if (id == 0) {
        // Class loaders were numbered by the class loop.
        if (!countObject()) {
            return -1;
        }
        // Writing through the pointer makes the VM store the tag. The string and field callbacks
        // and the reference walk later read it back as the object's id.
        id = m_nextObjectId++;
        *tag = id;
    }
    const int status = intoObjects()->sendObjectDumpType(classTag, id, wireSize(size));
    if (status != 0) {
        recordSendFailure("JvmtiExtendedHeap::tagObject()", status);
        return -1;
    }
    ++m_objectRecords;
    return id;
}

jint JNICALL JvmtiExtendedHeap::objectCallback(jlong classTag, jlong size, jlong* tag, jint, void* heap) {
    // An object that is passed over returns 0 like a recorded one; just the -1 of meet ends the
    // iteration.
    return static_cast<JvmtiExtendedHeap*>(heap)->meet(classTag, size, tag) < 0 ? JVMTI_VISIT_ABORT : 0;
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::heapObjectCallback(jlong classTag, jlong size, jlong* tag,
                                                                    void* heap) {
    return static_cast<JvmtiExtendedHeap*>(heap)->meet(classTag, size, tag) < 0 ? JVMTI_ITERATION_ABORT
                                                                                : JVMTI_ITERATION_CONTINUE;
}

jint JNICALL JvmtiExtendedHeap::stringValueCallback(jlong, jlong, jlong* tag, const jchar* value, jint length,
                                                    void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    // The id is the one meet gave the object, so this relies on objectCallback having run for it
    // first.
    const int64_t id = dumpIdOf(tag);
    if (id <= self->m_lastClassId) {
        // No object record went out for it.
        return 0;
    }
    // length counts UTF-16 units, not bytes, and jchar has the same 16 bits as the type the client
    // expects.
    const int status =
        self->intoObjects()->sendStringValue(id, length, reinterpret_cast<const uint16_t*>(value));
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
    const int64_t id = dumpIdOf(tag);
    // A class's static values went with its class record.
    if (kind != JVMTI_HEAP_REFERENCE_FIELD || id <= self->m_lastClassId) {
        return 0;
    }
    const int wireType = mapPrimitiveValueType(type);
    // An unknown type costs this one value. The problem is noted for the log and the walk goes on.
    if (wireType == 0) {
        self->recordCallbackProblem("JVMTIExtendedHeap::mapPrimitiveValueType(): unknown primitive-type");
        return 0;
    }
    const jint index = info != nullptr ? info->field.index : 0;
    const int status = self->intoObjects()->sendPrimitiveFieldValue(mapHeapReferenceKind(kind), id,
                                                                    static_cast<int16_t>(index), wireType,
                                                                    primitiveValueBits(value, type));
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::primitiveFieldCallback()", status);
        return JVMTI_VISIT_ABORT;
    }
    return 0;
}

jint JNICALL JvmtiExtendedHeap::referenceCallback(jvmtiHeapReferenceKind kind,
                                                  const jvmtiHeapReferenceInfo* info, jlong, jlong, jlong,
                                                  jlong* tag, jlong* referrerTag, jint, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int64_t id = dumpIdOf(tag);
    // The object gets no record, but its references are still followed, as they may lead to
    // objects that are in the dump.
    if (id == 0) {
        return JVMTI_VISIT_OBJECTS;
    }
    int status = 0;
    const char* writer = nullptr;
    // JVMTI passes no referrer tag pointer for a root, whereas a referrer that is merely untagged
    // has a pointer to 0.
    if (referrerTag == nullptr) {
        // Moves the 1.1 root kinds onto the numbers of the older interface, so both versions
        // produce the same records: a stack local is 24 - 21 + 1 = 4, which mapRootKind turns into
        // 0x24.
        const jint rootKind = kind >= JVMTI_HEAP_REFERENCE_JNI_GLOBAL && kind <= JVMTI_HEAP_REFERENCE_OTHER
                                  ? kind - JVMTI_HEAP_REFERENCE_JNI_GLOBAL + JVMTI_HEAP_ROOT_JNI_GLOBAL
                                  : 0;
        if (kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL || kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL) {
            jlong threadTag = 0;
            if (info != nullptr) {
                // info is a union, so the member read has to match the kind.
                threadTag = kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL ? info->stack_local.thread_tag
                                                                     : info->jni_local.thread_tag;
            }
            writer = "JVMTIExtendedHeap::stackReferenceCallback()";
            status =
                self->intoReferences()->sendPrimitiveArrayDumpType2(mapRootKind(rootKind), id, threadTag);
        } else {
            writer = "JVMTIExtendedHeap::heapRootCallback()";
            status = self->intoReferences()->sendPrimitiveArrayDumpType(mapRootKind(rootKind), id);
        }
    } else {
        const int wireKind = referenceRecordKind(kind);
        const int64_t referrer = *referrerTag;
        // References without a record kind, such as those from an object to its class, and
        // referrers outside the dump are not written, but the walk continues through them.
        if (wireKind == 0 || referrer == 0) {
            return JVMTI_VISIT_OBJECTS;
        }
        ++self->m_referencesSent;
        writer = "JVMTIExtendedHeap::objectReferenceCallback()";
        status =
            self->intoReferences()->sendObjectReference(wireKind, id, referrer, referenceIndex(kind, info));
    }
    if (status != 0) {
        self->recordSendFailure(writer, status);
        return JVMTI_VISIT_ABORT;
    }
    return JVMTI_VISIT_OBJECTS;
}

// Handles roots that belong to no thread when JVMTI is older than 1.1; the counterpart of the
// second root branch in referenceCallback.
jvmtiIterationControl JNICALL JvmtiExtendedHeap::heapRootCallback(jvmtiHeapRootKind kind, jlong, jlong,
                                                                  jlong* tag, void* heap) {
    JvmtiExtendedHeap* self = static_cast<JvmtiExtendedHeap*>(heap);
    const int64_t id = dumpIdOf(tag);
    if (id == 0) {
        return JVMTI_ITERATION_CONTINUE;
    }
    const int status = self->intoReferences()->sendPrimitiveArrayDumpType(mapRootKind(kind), id);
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
    const int64_t id = dumpIdOf(tag);
    if (id == 0) {
        return JVMTI_ITERATION_CONTINUE;
    }
    // threadTag is the id the object pass gave the thread object, or 0 if it has none; the record
    // goes out either way.
    const int status = self->intoReferences()->sendPrimitiveArrayDumpType2(mapRootKind(kind), id, threadTag);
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
    const int64_t id = dumpIdOf(tag);
    const int wireKind = mapObjectReferenceKind(kind);
    // The link from an object to its class is left out, as referenceCallback does, because each
    // object record already names the class. Both ends must have a number for a record to make
    // sense.
    if (id == 0 || referrerTag == 0 || wireKind == JVMTI_REFERENCE_CLASS) {
        return JVMTI_ITERATION_CONTINUE;
    }
    ++self->m_referencesSent;
    const int status = self->intoReferences()->sendObjectReference(wireKind, id, referrerTag, referrerIndex);
    if (status != 0) {
        self->recordSendFailure("JVMTIExtendedHeap::objectReferenceCallback()", status);
        return JVMTI_ITERATION_ABORT;
    }
    return JVMTI_ITERATION_CONTINUE;
}

// ---- wire kinds

int JvmtiExtendedHeap::mapObjectReferenceKind(jint kind) {
    // The kinds 1 to 9 are sent as they are; anything else becomes 0.
    return kind >= 1 && kind <= 9 ? kind : 0;
}

// Closes the gaps in JVMTI's numbering: 1 to 9 stay, the superclass kind 10 becomes 16, and the
// root kinds 21 to 27 become 17 to 23, so a stack local (24) is sent as 20. 0 means unknown.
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
    // Narrower than mapHeapReferenceKind: the class and superclass links and the root kinds give
    // 0, which tells referenceCallback to write no reference record.
    return kind >= JVMTI_HEAP_REFERENCE_FIELD && kind <= JVMTI_HEAP_REFERENCE_CONSTANT_POOL ? kind : 0;
}

// Picks the index from the union member that belongs to the kind. -1 stands for a reference that
// has no index, such as the one to a class loader.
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
    // Root kinds 0 to 7 become 0x20 to 0x27. A kind outside that range shares 0x20 with kind 0.
    return kind >= 0 && kind <= 7 ? 0x20 + kind : 0x20;
}

int JvmtiExtendedHeap::mapPrimitiveValueType(jint type) {
    // The wire number is the position plus one: 'Z' gives 1, 'I' gives 5 and 'D' gives 8. JVMTI's
    // primitive type constants are these same letters, so the function serves both signature
    // characters and callback types. The loop stops before the terminator, so '\0' gives 0.
    static const char kTypes[] = "ZBCSIJFD";
    for (int i = 0; i < 8; ++i) {
        if (type == kTypes[i]) {
            return i + 1;
        }
    }
    return 0;
}

// Packs a value into 64 bits. Signed integers are sign-extended, so a byte of -1 has all bits set,
// while a char stays within 0 to 65535.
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
            // The pattern is copied, not converted: 1.0f gives 0x3F800000. The unsigned type keeps
            // the upper half 0 for negative floats too, so -1.0f gives 0xBF800000.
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
    // Finds the smaller of what the machine and the process's control group have left, in bytes,
    // or -1 if neither can be read. enoughMemory takes -1 as no objection.
    int64_t available = -1;
    try {
        const util::String meminfo = util::readRegularFile("/proc/meminfo", 1 << 16);
        const int64_t kib = numberAfter(meminfo.c_str(), "MemAvailable:");
        // The file counts in KiB, so 2048 becomes 2097152 bytes. The bound keeps the shift from
        // overflowing.
        if (kib >= 0 && kib < (INT64_MAX >> 10)) {
            available = kib << 10;
        }
    } catch (const std::exception&) {
        available = -1;
    }
    // A control group limit (cgroup v2) below what the machine has left.
    try {
        const util::String groups = util::readRegularFile("/proc/self/cgroup", 1 << 16);
        // The cgroup v2 entry has the form "0::/path". For "0::/app" the text after the third
        // character is "/app", and the files read are those under /sys/fs/cgroup/app.
        const char* line = std::strstr(groups.c_str(), "0::");
        if (line != nullptr) {
            const char* end = std::strchr(line, '\n');
            std::string path(line + 3,
                             end != nullptr ? static_cast<size_t>(end - line - 3) : std::strlen(line + 3));
            // A path with ".." would lead out of the mount point used below, so the control group
            // is ignored then.
            if (path.find("..") == std::string::npos) {
                const std::string base = "/sys/fs/cgroup" + path;
                const int64_t limit = fileNumber(base + "/memory.max");
                const int64_t current = fileNumber(base + "/memory.current");
                // memory.max holds "max" when there is no limit, which fileNumber reports as -1,
                // so the machine's figure stands.
                if (limit >= 0 && current >= 0) {
                    // Usage can lie above a limit that was lowered later; that counts as 0 left
                    // and not as a negative number, which would mean unknown.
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
    // Fills in the texts of one stack frame. A text the VM cannot supply is left as the caller
    // passed it, and without the declaring class both the source file and the class name are left
    // out.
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
        // 16 characters are enough for the longest value, "-2147483648", with its terminator.
        std::snprintf(line, sizeof line, "%i", static_cast<int>(frame.m_line));
        texts.m_line = util::String(line);
        jclass declaring = nullptr;
        jvmtiError error = jvmti->GetMethodDeclaringClass(frame.m_method, &declaring);
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(jvmti, log, util::Log::kWarning, error, "Error during GetMethodDeclaringClass",
                          true);
            return;
        }
        // Drops the local reference on each way out below, including an exception, so that long
        // stack traces do not fill the reference table.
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
            // A class compiled without debug information has no source file name. JVMTI reports
            // that as absent information, which is normal and not logged.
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
            // This is the signature form, such as "Ljava/lang/String;", not the dotted class name.
            texts.m_className = util::String(signature.standardOr(""));
        } else {
            logJvmtiError(jvmti, log, util::Log::kWarning, error, "Error during GetClassSignature", true);
        }
    } catch (const std::bad_alloc&) {
        log->logFormatted(util::Log::kWarning, "::parseFrameJVMTI(): Out of memory.");
        // Passed on after the log line, because the texts may be half filled and the caller has to
        // decide what becomes of them.
        throw;
    }
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
