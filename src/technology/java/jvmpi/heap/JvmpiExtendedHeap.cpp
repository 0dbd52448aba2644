/*
 * Runs a complete memory dump and serves as the parser's link to the virtual machine and the
 * channel. HeapDump prepares the sorted copy and the connection, and walk then requests one object
 * after another. Each answer comes back through HeapElementDump while the request is still
 * running, and the parser started there calls the service methods of this same object. The sorted
 * dump must therefore exist before the first request, and m_inElement separates the answers walk
 * asked for from those the parser causes.
 */
#include "technology/java/jvmpi/heap/JvmpiExtendedHeap.h"

#include <exception>
#include <new>

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace heap {

namespace {

constexpr const char* kHeapDumpPrefix = "JvmpiExtendedHeap::HeapDump()";

// Clears a flag when the scope ends.
class FlagScope {
public:
    // Sets the flag on entry, so one declaration covers both ends, including an exit by exception.
    explicit FlagScope(bool& flag) : m_flag(flag) { m_flag = true; }
    ~FlagScope() { m_flag = false; }
    // A copy would clear the flag when it goes, while the first scope is still running.
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& m_flag;
};

}  // namespace

JvmpiExtendedHeap::JvmpiExtendedHeap(JvmpiAgent* agent, JNIEnv* env, JVMPI_Interface* jvmpi)
    : JvmpiHeap(agent, env, jvmpi),
      m_inElement(false),
      m_referenceCount(0),
      m_failedElements(0),
      m_classes(agent) {}

JvmpiExtendedHeap::~JvmpiExtendedHeap() = default;

void JvmpiExtendedHeap::HeapDump(const char* begin, const char* end) {
    util::Log* log = getLog();
    try {
        util::TimeProvider* time = getJvmpiAgent()->getTimeProvider();
        // Taken before checking and sorting, so the start time sent later covers that work too.
        const int64_t startTicks = time->getTicks();
        const int64_t count = acceptDump(kHeapDumpPrefix, begin, end);
        // acceptDump has already sent the abort and released the client.
        if (count < 0) {
            return;
        }
        log->log(util::Log::kInfo, "Sort heap dump");
        try {
            // Copying and sorting come before the suspension, so running out of memory here leaves
            // no suspended threads to resume. The sort is needed because the parser finds ids by
            // searching this dump.
            m_dump.reset(new Level0Dump(begin, end));
            m_dump->sort();
        } catch (const std::bad_alloc&) {
            log->log(util::Log::kSevere, "JvmpiExtendedHeap::HeapDump(): Out of memory.");
            m_dump.reset();
            abortDump(kAbortOutOfMemory);
            return;
        }
        // Resumed when the suspender goes, after the end record (or an abort).
        std::unique_ptr<thread::JvmpiThreadSuspender> suspender = suspendOtherThreads(kHeapDumpPrefix);
        // A null suspender means that the abort has already been sent.
        if (suspender == nullptr) {
            return;
        }
        if (connectClient() != 0) {
            log->log(util::Log::kSevere, "JvmpiExtendedHeap::HeapDump(): Can not connect HeapDump-Writer");
            releaseClient();
            return;
        }
        log->log(util::Log::kFine, "JvmpiExtendedHeap::HeapDump(): connected native Heap-Dump channel");
        if (sendHeapDumpStart(kDumpKind, startTicks, m_dump->getCount()) != 0) {
            // The error text is read before abortDump, which releases the client it comes from.
            log->logFormatted(util::Log::kWarning, "JvmpiExtendedHeap::HeapDump(): %s",
                              getClient()->getLastError().what());
            abortDump(kAbortStartFailed);
            return;
        }
        // On false, walk has already aborted the dump, so no end record may follow.
        if (!walk()) {
            return;
        }
        // Undescribed elements make the dump incomplete but not unusable, so it still gets its
        // regular end record.
        if (m_failedElements > 0) {
            log->logFormatted(util::Log::kWarning,
                              "Received heap dump is incomplete: failed to dereference %ld elements!",
                              static_cast<long>(m_failedElements));
        }
        resumeEarlyOnZos(suspender.get());
        sendMemoryDumpEnd(getEnv());
        releaseClient();
        log->log(util::Log::kInfo, "Finished Heapdump");
    } catch (const std::exception& e) {
        // The suspender is local to the try block and is destroyed during unwinding, before this
        // handler runs.
        logCaught(kSourcePath, __LINE__, e);
        releaseClient();
    }
    // Reached after a finished dump and after a caught exception. Without m_dump, an object record
    // that arrives later is refused by HeapElementDump.
    m_dump.reset();
    m_classes.clear();
}

bool JvmpiExtendedHeap::walk() {
    util::Log* log = getLog();
    JvmpiRequestedEvent& requests = getJvmpiAgent()->getRequestedEvent();
    m_failedElements = 0;
    const int32_t count = m_dump->getCount();
    for (int32_t i = 0; i < count; ++i) {
        const jobjectID id = reinterpret_cast<jobjectID>(m_dump->get(i).m_id);
        // Null ids are passed over without a request and do not count as failed.
        if (id == nullptr) {
            log->log(util::Log::kFine, "JvmpiExtendedHeap::HeapDump(): Memory Dump object is NULL");
            continue;
        }
        JvmpiObjectDumpEventResponse response;
        // A request the VM refused or did not answer leaves the element undescribed.
        const int32_t result = requests.requestObjectDump(getJvmpi(), id, response)
                                   ? response.getElementResult()
                                   : HeapElementParser::kNoDescription;
        // These two results end the dump, since the channel or the data can no longer be relied
        // on. The other failures cost one element: results 0, 1, 3, 0 leave a failed count of 2.
        if (result == HeapElementParser::kWriteFailed || result == HeapElementParser::kInconsistent) {
            log->logFormatted(util::Log::kWarning,
                              "JvmpiExtendedHeap::HeapDump(): error during iteration of heap! error: %d",
                              static_cast<int>(result));
            abortDump(kAbortUnusableDump);
            return false;
        }
        if (result != HeapElementParser::kDone) {
            ++m_failedElements;
        }
    }
    return true;
}

int32_t JvmpiExtendedHeap::HeapElementDump(const char* data, int32_t length) {
    // While a record is parsed, findSuperClass requests another object dump, whose answer arrives
    // here again. Parsing it too would write its messages in the middle of the current element.
    if (m_inElement) {
        return HeapElementParser::kDone;
    }
    if (m_dump == nullptr) {
        getLog()->log(util::Log::kWarning, "JvmpiExtendedHeap::HeapElementDump(): no heap dump is walked");
        return HeapElementParser::kInconsistent;
    }
    // Must come after the nested check above, and is cleared on each way out; a flag left set
    // would make later elements answer kDone unparsed.
    FlagScope inElement(m_inElement);
    try {
        HeapElementParser parser(getLog(), *m_dump, *this);
        return parser.parse(data, length);
    } catch (const std::exception& e) {
        // Stops the exception here instead of letting it travel through the virtual machine's
        // callback. The result makes walk abort the dump.
        logCaught(kSourcePath, __LINE__, e);
        return HeapElementParser::kInconsistent;
    }
}

// ---- what the parser needs

const JvmpiClassLoadEventResponse* JvmpiExtendedHeap::describeClass(jobjectID classId) {
    // The parser asks for the same classes over and over, once per instance and level of its
    // hierarchy, so the answer comes from the per-dump cache.
    return m_classes.describe(classId);
}

bool JvmpiExtendedHeap::describeObject(jobjectID object, jobjectID* classId, int32_t* size) {
    JvmpiObjectAllocEventResponse response;
    // On failure the output parameters stay untouched, so callers must check the result first.
    if (!getJvmpiAgent()->getRequestedEvent().requestObjectAlloc(getJvmpi(), object, response)) {
        return false;
    }
    *classId = response.getClassId();
    *size = response.getSize();
    return true;
}

// Requests the object dump of the class object itself and takes the super class from the response.
// True with a null id is a valid answer and ends the parser's walk.
bool JvmpiExtendedHeap::findSuperClass(jobjectID classId, jobjectID* superClassId) {
    JvmpiObjectDumpEventResponse response;
    if (!getJvmpiAgent()->getRequestedEvent().requestObjectDump(getJvmpi(), classId, response)) {
        return false;
    }
    *superClassId = response.getSuperClassId();
    return true;
}

int JvmpiExtendedHeap::sendClass(int64_t index, const char* name) {
    shared::heap::MemDumpClient* client = getClient();
    // kStatusNoClient must differ from 0, because the parser takes 0 as written and anything else
    // as a failed write.
    return client != nullptr ? client->sendClassDumpType(index, 0, 0, name) : kStatusNoClient;
}

int JvmpiExtendedHeap::sendObject(int64_t classIndex, int64_t objectIndex, int32_t size) {
    shared::heap::MemDumpClient* client = getClient();
    return client != nullptr ? client->sendObjectDumpType(classIndex, objectIndex, size) : kStatusNoClient;
}

int JvmpiExtendedHeap::sendObjectArray(int32_t classIndex, int32_t arrayIndex, int32_t size) {
    shared::heap::MemDumpClient* client = getClient();
    return client != nullptr ? client->sendObjectArrayDumpType(classIndex, arrayIndex, size) : kStatusNoClient;
}

int JvmpiExtendedHeap::sendReference(int64_t referencedIndex, int64_t referrerIndex) {
    shared::heap::MemDumpClient* client = getClient();
    if (client == nullptr) {
        return kStatusNoClient;
    }
    const int status = client->sendObjectReference(0, referencedIndex, referrerIndex, -1);
    // Counts successful writes only: the status is tested first, so a failed one does not reach
    // the increment.
    if (status == 0 && ++m_referenceCount % kProgressStep == 0) {
        getLog()->logFormatted(util::Log::kFine, "JvmpiExtendedHeap::SendFieldReferences(): sent %i reference-records",
                               static_cast<int>(m_referenceCount));
    }
    return status;
}

// typeName points to a local buffer of the parser and is valid only during this call.
int JvmpiExtendedHeap::sendPrimitiveArray(int32_t arrayIndex, int32_t sizeInBytes, const char* typeName) {
    shared::heap::MemDumpClient* client = getClient();
    return client != nullptr ? client->sendPrimitiveArrayDumpType3(arrayIndex, sizeInBytes, typeName)
                             : kStatusNoClient;
}

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
