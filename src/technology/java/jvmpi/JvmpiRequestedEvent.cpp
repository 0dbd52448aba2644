/*
 * Makes the virtual machine's event callbacks look like calls that return data. A request builds a
 * Staging in its own stack frame, makes it the innermost one through m_open and calls
 * RequestEvent; the matching answer operation runs inside that call, fills the staging and marks
 * it delivered. Back in the request, a small lambda hands the staged values to the caller's
 * response. Nested requests form a linked stack through Staging::outer. Requests and answers take
 * the same lock, the answers while the request on their thread already holds it, so it has to be
 * re-entrant.
 */
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"

#include <memory>
#include <utility>
#include <vector>

#include "agent/thread/ThreadData.h"
#include "technology/java/jvmpi/heap/HeapElementDumper.h"
#include "technology/shared/heap/Heap.h"
#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/Stream.h"

namespace technology {
namespace java {
namespace jvmpi {

namespace {

// Element results the answer stages itself when no walker result can stand for the record.
constexpr int32_t kElementNoDescription = 3;
constexpr int32_t kElementInconsistent = 4;

// Goes into responses in place of a null text; log lines show "(NULL)" instead.
const char* const kMissing = "---";

// The log lines print texts with %s, for which the printf family does not define a null pointer.
const char* orNull(const char* text) {
    return text != nullptr ? text : "(NULL)";
}

util::String orMissing(const char* text) {
    return util::String(text != nullptr ? text : kMissing);
}

// Null when count and array go together and the count is in range, else the fault.
const char* checkMembers(jint count, const void* array) {
    // The range is tested before any count is cast to size_t, where -1 would become a huge size. A
    // count of 65535 passes and 65536 does not; a count of 0 passes with or without an array.
    if (count < 0 || count > JvmpiRequestedEvent::kMaxClassMembers) {
        return "count out of range";
    }
    if (count > 0 && array == nullptr) {
        return "records missing";
    }
    return nullptr;
}

// The count and array must have passed checkMembers first, as nothing is tested again here. With
// count 0 the loop does not run, so a null array is not read.
std::vector<JvmpiFieldRecord> copyFields(jint count, const JVMPI_Field* fields) {
    std::vector<JvmpiFieldRecord> copies(static_cast<size_t>(count));
    for (jint i = 0; i < count; ++i) {
        copies[static_cast<size_t>(i)].name = fields[i].name;
        copies[static_cast<size_t>(i)].signature = fields[i].signature;
    }
    return copies;
}

}  // namespace

// The answer of one request, empty when the request starts.
struct JvmpiRequestedEvent::Staging {
    // outerRequest is the value of m_open at that moment, null for an outermost request.
    Staging(int32_t type, Staging* outerRequest) : eventType(type), outer(outerRequest) {}

    const int32_t eventType;
    Staging* const outer;
    // Stays false when an answer is dropped as malformed; request() then fails although
    // RequestEvent reported success.
    bool delivered = false;

    // Object alloc: class id and size. Object dump: class id, super class id, record type, element result.
    jobjectID classId = nullptr;
    int32_t size = 0;
    jobjectID superClassId = nullptr;
    int8_t recordType = 0;
    // Remains 0 when no heap walker took part in the answer.
    int32_t elementResult = 0;
    // Thread start.
    util::String threadName;
    util::String groupName;
    // Class load.
    util::String className;
    util::String sourceName;
    std::vector<JvmpiMethodRecord> methods;
    int32_t interfaceCount = 0;
    std::vector<JvmpiFieldRecord> statics;
    std::vector<JvmpiFieldRecord> instances;
    // Monitor dump.
    std::unique_ptr<MonitorDump> monitorDump;
};

// Makes a staging the innermost open request for its scope.
class JvmpiRequestedEvent::OpenRequest {
public:
    // The staging must have been built before this line runs: it saved the previous m_open as its
    // outer, and that value is overwritten here.
    OpenRequest(JvmpiRequestedEvent* owner, Staging* staging) : m_owner(owner) { m_owner->m_open = staging; }
    // Makes the enclosing request the innermost again, also when an exception leaves the request.
    // This reads the staging, which therefore has to outlive the scope.
    ~OpenRequest() { m_owner->m_open = m_owner->m_open->outer; }
    OpenRequest(const OpenRequest&) = delete;
    OpenRequest& operator=(const OpenRequest&) = delete;

private:
    JvmpiRequestedEvent* m_owner;
};

JvmpiRequestedEvent::JvmpiRequestedEvent(util::Log* log, util::Mutex* agentDataLock)
    : m_log(log), m_lock(agentDataLock), m_open(nullptr) {
    // Requests and answers hand this pointer to AutoLock without a test, so a null is refused
    // here.
    if (m_lock == nullptr) {
        throw util::NullPointerException("JvmpiRequestedEvent: no AgentDataLock");
    }
}

JvmpiRequestedEvent::~JvmpiRequestedEvent() = default;

// ---- requests

bool JvmpiRequestedEvent::requestEvent(JVMPI_Interface* jvmpi, void* arg, int32_t eventType,
                                       const char* name) {
    if (jvmpi == nullptr) {
        util::Log::logTo(m_log, util::Log::kWarning, "can not call %s event! jvmpi is NULL", name);
        return false;
    }
    // requestMonitorDump passes null on purpose, since that event concerns no single object; for
    // the other types a null means the caller has nothing to ask about.
    if (arg == nullptr && eventType != JVMPI_EVENT_MONITOR_DUMP) {
        util::Log::logTo(m_log, util::Log::kFine, "can not call %s event! arg is NULL", name);
        return false;
    }
    // The answer operation runs before this call returns, so afterwards the staging is either
    // filled or stays unfilled. The return code does not tell which, and request() therefore tests
    // delivered as well.
    if (jvmpi->RequestEvent(eventType, arg) != JVMPI_SUCCESS) {
        util::Log::logTo(m_log, util::Log::kWarning, "%s event did not succeed", name);
        return false;
    }
    return true;
}

// The order of the three locals matters: the lock comes first, then the staging that reads m_open,
// then the scope that replaces it. They are destroyed in reverse, so m_open is restored while the
// staging still exists and the lock is still held.
template <typename Fill>
bool JvmpiRequestedEvent::request(JVMPI_Interface* jvmpi, void* arg, int32_t eventType, const char* name,
                                  Fill&& fill) {
    util::AutoLock<util::Mutex> lock(m_lock);
    Staging staging(eventType, m_open);
    OpenRequest open(this, &staging);
    if (!requestEvent(jvmpi, arg, eventType, name)) {
        return false;
    }
    // Gets here when no event came, when it was of another type, or when answerClassLoad or
    // answerMonitorDump dropped it as malformed.
    if (!staging.delivered) {
        util::Log::logTo(m_log, util::Log::kWarning, "%s event was not answered", name);
        return false;
    }
    // Runs with the lock held. The lambdas may move values out of the staging because it is
    // destroyed right after.
    fill(staging);
    return true;
}

bool JvmpiRequestedEvent::requestThreadStart(JVMPI_Interface* jvmpi, jobjectID threadObject,
                                             JvmpiThreadStartEventResponse& response) {
    // Capturing the response by reference is enough because the lambda runs before request()
    // returns; this holds for the requests below too.
    return request(jvmpi, threadObject, JVMPI_EVENT_THREAD_START, "thread start",
                   [&response](Staging& staged) { response.setNames(staged.threadName, staged.groupName); });
}

bool JvmpiRequestedEvent::requestObjectAlloc(JVMPI_Interface* jvmpi, jobjectID object,
                                             JvmpiObjectAllocEventResponse& response) {
    return request(jvmpi, object, JVMPI_EVENT_OBJECT_ALLOC, "object alloc",
                   [&response](Staging& staged) { response.set(staged.classId, staged.size); });
}

bool JvmpiRequestedEvent::requestClassLoad(JVMPI_Interface* jvmpi, jobjectID classObject,
                                           JvmpiClassLoadEventResponse& response) {
    return request(jvmpi, classObject, JVMPI_EVENT_CLASS_LOAD, "class load", [&response](Staging& staged) {
        response.setNames(staged.className, staged.sourceName);
        response.setMethods(std::move(staged.methods));
        response.setInterfaceCount(staged.interfaceCount);
        response.setStaticFields(std::move(staged.statics));
        response.setInstanceFields(std::move(staged.instances));
    });
}

bool JvmpiRequestedEvent::requestObjectDump(JVMPI_Interface* jvmpi, jobjectID object,
                                            JvmpiObjectDumpEventResponse& response) {
    return request(jvmpi, object, JVMPI_EVENT_OBJECT_DUMP, "object dump", [&response](Staging& staged) {
        // The super class id is passed before the class id, the reverse of their order in the
        // record. Both are jobjectID, so the compiler would not notice a swap.
        response.set(staged.superClassId, staged.classId, staged.recordType, staged.elementResult);
    });
}

bool JvmpiRequestedEvent::requestMonitorDump(JVMPI_Interface* jvmpi,
                                             JvmpiMonitorDumpEventResponse& response) {
    return request(jvmpi, nullptr, JVMPI_EVENT_MONITOR_DUMP, "monitor dump",
                   [&response](Staging& staged) { response.setMonitorDump(std::move(staged.monitorDump)); });
}

bool JvmpiRequestedEvent::requestHeapDump(JVMPI_Interface* jvmpi, int32_t level) {
    // The argument lives in this stack frame, which lasts for the whole dump because the answer is
    // processed before RequestEvent returns.
    JVMPI_HeapDumpArg arg;
    arg.level = level;
    // There is nothing to move, so the lambda is empty; success depends on the heap dump handler
    // having called acceptAnswer, which sets delivered.
    return request(jvmpi, &arg, JVMPI_EVENT_HEAP_DUMP, "heap dump", [](Staging&) {});
}

// ---- answers

JvmpiRequestedEvent::Staging* JvmpiRequestedEvent::openRequestFor(int32_t eventType, const char* handler) {
    // No thread check is needed: m_open is non-null only while the requesting thread holds the
    // lock, so an answer on another thread waits and then finds no request. Outer requests are not
    // searched: while a class load request runs inside a heap dump request, a heap dump answer is
    // refused.
    if (m_open == nullptr || m_open->eventType != eventType) {
        util::Log::logTo(m_log, util::Log::kFine, "%s: no request waits for this answer", handler);
        return nullptr;
    }
    return m_open;
}

bool JvmpiRequestedEvent::acceptAnswer(int32_t eventType) {
    // Releasing this lock on return lets no other thread in, because the request further up this
    // thread's stack still holds it while the caller processes the dump.
    util::AutoLock<util::Mutex> lock(m_lock);
    Staging* staging =
        openRequestFor(eventType, eventType == JVMPI_EVENT_HEAP_DUMP ? "Event_HeapDump" : "Event");
    if (staging == nullptr) {
        return false;
    }
    staging->delivered = true;
    return true;
}

void JvmpiRequestedEvent::answerObjectAlloc(const JVMPI_Event& event) {
    util::AutoLock<util::Mutex> lock(m_lock);
    Staging* staging = openRequestFor(JVMPI_EVENT_OBJECT_ALLOC, "Event_ObjectAlloc");
    if (staging == nullptr) {
        return;
    }
    staging->classId = event.u.objectAlloc.classId;
    staging->size = event.u.objectAlloc.size;
    staging->delivered = true;
}

void JvmpiRequestedEvent::answerThreadStart(JVMPI_Interface* jvmpi, const JVMPI_Event& event) {
    util::AutoLock<util::Mutex> lock(m_lock);
    Staging* staging = openRequestFor(JVMPI_EVENT_THREAD_START, "Event_ThreadStart");
    if (staging == nullptr) {
        return;
    }
    const auto& thread = event.u.threadStart;
    util::Log::logTo(m_log, util::Log::kFinest,
                     "request JVMPI_EVENT_THREAD_START event! NAME: %s GROUP NAME: %s",
                     orNull(thread.threadName), orNull(thread.groupName));
    staging->threadName = orMissing(thread.threadName);
    staging->groupName = orMissing(thread.groupName);
    // Set before the thread's record is looked up: the names answer the request even when the
    // thread has no ThreadData, which only costs a warning.
    staging->delivered = true;
    void* stored = nullptr;
    if (jvmpi != nullptr && thread.threadEnvId != nullptr) {
        stored = jvmpi->GetThreadLocalStorage(thread.threadEnvId);
    }
    if (stored == nullptr) {
        util::Log::logTo(m_log, util::Log::kWarning,
                         "request JVMPI_EVENT_THREAD_START on a thread without a ThreadData object!");
        return;
    }
    auto* data = static_cast<agent::thread::ThreadData*>(stored);
    // The record gets the texts as the event has them, possibly null, whereas the staging holds
    // "---" for a missing one.
    data->setName(thread.threadName);
    data->setGroupName(thread.groupName);
}

void JvmpiRequestedEvent::answerClassLoad(const JVMPI_Event& event) {
    util::AutoLock<util::Mutex> lock(m_lock);
    Staging* staging = openRequestFor(JVMPI_EVENT_CLASS_LOAD, "Event_ClassLoad");
    if (staging == nullptr) {
        return;
    }
    const auto& cls = event.u.classLoad;
    // The first fault found is the one logged, and nothing is copied until all four counts have
    // passed.
    const char* fault = checkMembers(cls.numMethods, cls.methods);
    if (fault == nullptr) {
        fault = checkMembers(cls.numStaticFields, cls.statics);
    }
    if (fault == nullptr) {
        fault = checkMembers(cls.numInstanceFields, cls.instances);
    }
    // Only the number of interfaces is kept, so no array is checked along with it.
    if (fault == nullptr && (cls.numInterfaces < 0 || cls.numInterfaces > kMaxClassMembers)) {
        fault = "interface count out of range";
    }
    if (fault != nullptr) {
        util::Log::logTo(m_log, util::Log::kWarning, "Event_ClassLoad: unusable answer for class %s: %s",
                         orNull(cls.className), fault);
        return;
    }
    std::vector<JvmpiMethodRecord> methods(static_cast<size_t>(cls.numMethods));
    for (jint i = 0; i < cls.numMethods; ++i) {
        JvmpiMethodRecord& method = methods[static_cast<size_t>(i)];
        method.name = cls.methods[i].name;
        method.signature = cls.methods[i].signature;
        method.startLine = cls.methods[i].startLine;
        method.endLine = cls.methods[i].endLine;
        method.methodId = cls.methods[i].methodId;
    }
    std::vector<JvmpiFieldRecord> statics = copyFields(cls.numStaticFields, cls.statics);
    std::vector<JvmpiFieldRecord> instances = copyFields(cls.numInstanceFields, cls.instances);
    // Arrays and counts are staged together, and only from a complete copy.
    staging->className = orMissing(cls.className);
    staging->sourceName = orMissing(cls.sourceName);
    staging->methods = std::move(methods);
    staging->interfaceCount = cls.numInterfaces;
    staging->statics = std::move(statics);
    staging->instances = std::move(instances);
    staging->delivered = true;
}

void JvmpiRequestedEvent::answerObjectDump(const JVMPI_Event& event,
                                           technology::shared::heap::Heap* currentHeap) {
    util::AutoLock<util::Mutex> lock(m_lock);
    Staging* staging = openRequestFor(JVMPI_EVENT_OBJECT_DUMP, "Event_ObjectDump");
    if (staging == nullptr) {
        return;
    }
    // Null both when no heap dump is in progress and when the heap is of another kind; the record
    // is then only parsed for its type and ids.
    auto* walker = dynamic_cast<heap::HeapElementDumper*>(currentHeap);
    const auto& dump = event.u.objectDump;
    // Clears what an earlier answer to the same request may have staged, since the ids are set
    // below only for class records.
    staging->classId = nullptr;
    staging->superClassId = nullptr;
    staging->recordType = 0;
    staging->elementResult = 0;
    // An empty or too short record still counts as an answer, so the request succeeds with null
    // ids.
    staging->delivered = true;
    if (dump.data == nullptr || dump.dataLen <= 0) {
        if (dump.data == nullptr) {
            util::Log::logTo(m_log, util::Log::kFine, "%s: data = NULL", "Event_ObjectDump");
        } else {
            util::Log::logTo(m_log, util::Log::kWarning, "Event_ObjectDump: record of %d bytes",
                             static_cast<int>(dump.dataLen));
        }
        if (walker != nullptr) {
            // Only the length decides: null data with length 0 gives 3, null data with length -1
            // gives 4.
            staging->elementResult = dump.dataLen < 0 ? kElementInconsistent : kElementNoDescription;
        }
        return;
    }
    util::Stream record(dump.data, dump.data + dump.dataLen);
    // The length is at least 1 here, so the type byte is present.
    const uint8_t type = record.readByte();
    staging->recordType = static_cast<int8_t>(type);
    if (type == JVMPI_GC_CLASS_DUMP) {
        try {
            // Both ids are read before either is staged, so a record that ends inside the second
            // leaves both null. With 4-byte ids a class record needs 1 + 4 + 4 = 9 bytes to get
            // past this point.
            jobjectID classId = reinterpret_cast<jobjectID>(record.readId());
            jobjectID superClassId = reinterpret_cast<jobjectID>(record.readId());
            staging->classId = classId;
            staging->superClassId = superClassId;
        } catch (const util::OutOfRangeException&) {
            // The exception ends here, and the short record still goes to the walker below.
            util::Log::logTo(m_log, util::Log::kWarning,
                             "Event_ObjectDump: class record of %d bytes is too short",
                             static_cast<int>(dump.dataLen));
        }
    }
    if (walker != nullptr) {
        // Stands for the record when the walker fails with an exception.
        staging->elementResult = kElementInconsistent;
        // The walker gets the whole record, type byte included. It may open nested requests
        // meanwhile; the local pointer still refers to this request's staging, so the result lands
        // in the right one.
        const int32_t result = walker->HeapElementDump(dump.data, dump.dataLen);
        staging->elementResult = result;
    }
}

void JvmpiRequestedEvent::answerMonitorDump(const JVMPI_Event& event) {
    util::AutoLock<util::Mutex> lock(m_lock);
    Staging* staging = openRequestFor(JVMPI_EVENT_MONITOR_DUMP, "Event_MonitorDump");
    if (staging == nullptr) {
        return;
    }
    util::Log::logTo(m_log, util::Log::kFinest, "request JVMPI_EVENT_MONITOR_DUMP event!");
    const auto& dump = event.u.monitorDump;
    const char* fault = nullptr;
    // Has to come before the copy, because the MonitorDump constructor relies on the counts and
    // pointers without testing them.
    if (!MonitorDump::isWellFormed(dump.begin, dump.end, dump.numTraces, dump.traces, dump.threadsStatus,
                                   &fault)) {
        util::Log::logTo(m_log, util::Log::kWarning, "Event_MonitorDump: unusable monitor dump: %s", fault);
        return;
    }
    staging->monitorDump.reset(
        new MonitorDump(dump.begin, dump.end, dump.numTraces, dump.traces, dump.threadsStatus));
    // Set last, so a copy that throws leaves the request unanswered.
    staging->delivered = true;
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
