/*
 * Turns a level-0 dump into a class histogram and sends it over the heap dump channel. HeapDump
 * checks the buffer, suspends the other Java threads, prepares the primitive array lines and lets
 * walk add each usable record to a line. Counting is complete before the channel is opened, so a
 * failure during the walk leaves no half-sent histogram. The lines then go out between the start
 * and end records: primitive arrays, objects, object arrays. Exceptions derived from
 * std::exception end in HeapDump, which releases the channel instead of passing them to its
 * caller.
 */
#include "technology/java/jvmpi/heap/JvmpiSimpleHeap.h"

#include <exception>
#include <new>
#include <string>

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/heap/Level0Dump.h"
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

constexpr const char* kHeapDumpPrefix = "JvmpiSimpleHeap::HeapDump()";

// The primitive array lines in the order they are sent, with their element types.
struct PrimitiveArrayLine {
    const char* name;
    // Compared with the type byte of a dump record, which for an array of primitives gives the
    // element type.
    uint8_t type;
};
// m_primitiveArrays is filled from this table and shares its indexes, so entry k here describes
// line k there. Reordering or adding entries changes both together.
constexpr PrimitiveArrayLine kPrimitiveArrays[] = {
    {"[C", JVMPI_CHAR}, {"[Z", JVMPI_BOOLEAN}, {"[F", JVMPI_FLOAT}, {"[D", JVMPI_DOUBLE},
    {"[B", JVMPI_BYTE}, {"[S", JVMPI_SHORT},   {"[I", JVMPI_INT},   {"[J", JVMPI_LONG},
};

}  // namespace

JvmpiSimpleHeap::JvmpiSimpleHeap(JvmpiAgent* agent, JNIEnv* env, JVMPI_Interface* jvmpi)
    : JvmpiHeap(agent, env, jvmpi), m_classes(agent) {}

JvmpiSimpleHeap::~JvmpiSimpleHeap() = default;

void JvmpiSimpleHeap::HeapDump(const char* begin, const char* end) {
    util::Log* log = getLog();
    try {
        // Taken before the suspension and the walk, so the start record carries the time the dump
        // began and not the time the channel was opened.
        const int64_t startTicks = getJvmpiAgent()->getTimeProvider()->getTicks();
        const int64_t count = acceptDump(kHeapDumpPrefix, begin, end);
        // acceptDump has already logged the reason and sent the abort, so there is nothing left to
        // undo.
        if (count < 0) {
            return;
        }
        // Resumed when the suspender goes, after the end record (or an abort).
        std::unique_ptr<thread::JvmpiThreadSuspender> suspender = suspendOtherThreads(kHeapDumpPrefix);
        if (suspender == nullptr) {
            return;
        }
        // A handler of its own gives a failure here the abort reason 1; without it the outer
        // handler would report the same std::bad_alloc as reason 2.
        try {
            for (const PrimitiveArrayLine& line : kPrimitiveArrays) {
                std::unique_ptr<shared::heap::ClassDetails> details(new shared::heap::ClassDetails());
                details->setClassName(line.name, getPool());
                m_primitiveArrays.push_back(std::move(details));
            }
        } catch (const std::bad_alloc&) {
            log->log(util::Log::kSevere,
                     "JVMPISimpleHeap::HeapDump(): error allocating ClassDetails for primitive-arrays");
            abortDump(kAbortStartFailed);
            return;
        }
        walk(begin, end, count);
        log->logFormatted(util::Log::kFine, "JvmpiSimpleHeap::HeapDump(): hash map objectDetails size %u",
                          static_cast<unsigned>(m_objects.m_lines.size()));
        log->logFormatted(util::Log::kFine, "JvmpiSimpleHeap::HeapDump(): hash map objectArrayDetails size %u",
                          static_cast<unsigned>(m_objectArrays.m_lines.size()));
        log->log(util::Log::kInfo, "Finished Heapwalk, begin send");
        // When no channel can be had an abort record could not be delivered either, so the failure
        // is only logged.
        if (connectClient() != 0) {
            log->log(util::Log::kSevere, "JvmpiSimpleHeap::HeapDump(): Cannot connect HeapDump-Writer");
            releaseClient();
            return;
        }
        log->log(util::Log::kFine, "JvmpiSimpleHeap::HeapDump(): connected native Heap-Dump channel");
        if (sendHeapDumpStart(kDumpKind, startTicks, -1) != 0) {
            log->logFormatted(util::Log::kWarning, "JvmpiSimpleHeap::HeapDump(): %s",
                              getClient()->getLastError().what());
            abortDump(kAbortStartFailed);
            return;
        }
        // These eight lines exist even when the heap holds no such array, hence the filter on
        // instances. The other two lists gain a line only when an object of the class is met.
        sendLines(m_primitiveArrays, true, false);
        sendLines(m_objects.m_lines, false, true);
        sendLines(m_objectArrays.m_lines, false, true);
        // Must follow the last use of the suspended state that matters here: the walk and the
        // histogram records are done, and only the end record remains.
        resumeEarlyOnZos(suspender.get());
        sendMemoryDumpEnd(getEnv());
        releaseClient();
        log->log(util::Log::kInfo, "Finished Heapdump");
    } catch (const std::bad_alloc&) {
        log->log(util::Log::kSevere, "JvmpiSimpleHeap::HeapDump(): Out of memory.");
        abortDump(kAbortOutOfMemory);
    } catch (const std::exception& e) {
        // Other exceptions release the channel without an abort record; only memory shortage is
        // reported with its own reason.
        logCaught(kSourcePath, __LINE__, e);
        releaseClient();
    }
}

void JvmpiSimpleHeap::walk(const char* begin, const char* end, int64_t count) {
    util::Log* log = getLog();
    JvmpiRequestedEvent& requests = getJvmpiAgent()->getRequestedEvent();
    for (int64_t i = 0; i < count; ++i) {
        // The record supplies only type and id. Size and class come from the VM in the request
        // below, and an object for which that request fails is left out of the histogram.
        const Level0Dump::Record record = Level0Dump::readRecord(begin, end, i);
        const jobjectID id = reinterpret_cast<jobjectID>(record.m_id);
        if (id == nullptr) {
            log->log(util::Log::kFine, "JvmpiSimpleHeap::HeapDump(): Memory Dump object is NULL");
            continue;
        }
        JvmpiObjectAllocEventResponse object;
        if (!requests.requestObjectAlloc(getJvmpi(), id, object)) {
            continue;
        }
        shared::heap::ClassDetails* line = nullptr;
        switch (record.m_type) {
            case JVMPI_NORMAL_OBJECT:
            // For an object array the record type is JVMPI_CLASS and the class id is that of the
            // elements. The "[" prefix and the separate histogram keep a class Foo and its arrays
            // "[Foo" apart although both are looked up by the same id.
            case JVMPI_CLASS:
                if (object.getClassId() == nullptr) {
                    log->log(util::Log::kFine,
                             "JVMPISimpleHeap::HeapDump(): can not call class load event! arg is NULL");
                    continue;
                }
                line = record.m_type == JVMPI_CLASS ? lineOf(m_objectArrays, object.getClassId(), "[")
                                                    : lineOf(m_objects, object.getClassId(), "");
                break;
            case JVMPI_BOOLEAN:
            case JVMPI_CHAR:
            case JVMPI_FLOAT:
            case JVMPI_DOUBLE:
            case JVMPI_BYTE:
            case JVMPI_SHORT:
            case JVMPI_INT:
            case JVMPI_LONG:
                // A type is listed once in the table, so at most one index matches. For
                // JVMPI_BOOLEAN that is k = 1, the line "[Z".
                for (size_t k = 0; k < m_primitiveArrays.size(); ++k) {
                    if (kPrimitiveArrays[k].type == record.m_type) {
                        line = m_primitiveArrays[k].get();
                    }
                }
                break;
            default:
                log->logFormatted(util::Log::kWarning, "JVMPISimpleHeap::HeapDump(): Unknown type %d",
                                  static_cast<int>(record.m_type));
                continue;
        }
        // Null here means that the VM did not describe the class, so neither its size nor its
        // instance is counted.
        if (line != nullptr) {
            line->addSize(object.getSize());
            line->addInstances(1);
        }
    }
}

// Looks the class up by id and creates the line on a miss. A class without a description gets no
// entry, so its next object comes through describe again.
shared::heap::ClassDetails* JvmpiSimpleHeap::lineOf(Histogram& histogram, jobjectID classId, const char* prefix) {
    auto found = histogram.m_positions.find(classId);
    if (found != histogram.m_positions.end()) {
        return histogram.m_lines[found->second].get();
    }
    const JvmpiClassLoadEventResponse* description = m_classes.describe(classId);
    if (description == nullptr) {
        return nullptr;
    }
    const std::string name = std::string(prefix) + description->getClassName().c_str();
    std::unique_ptr<shared::heap::ClassDetails> line(new shared::heap::ClassDetails());
    line->setClassName(name.c_str(), getPool());
    // A line without a name would be skipped when sending and its objects lost silently. Throwing
    // ends the dump through HeapDump's handler with abort reason 2.
    if (line->getClassName() == nullptr) {
        throw std::bad_alloc();
    }
    // The line goes in first, so its position is the new size minus one: with two lines present
    // the third is stored under 2. Positions stay valid because lines are only appended, and the
    // returned pointer survives growth of the vector because the vector moves the owning pointers,
    // not the lines.
    histogram.m_lines.push_back(std::move(line));
    histogram.m_positions.emplace(classId, histogram.m_lines.size() - 1);
    getLog()->logFormatted(util::Log::kFine, "JVMPISimpleHeap::HeapDump(): class: %s", name.c_str());
    return histogram.m_lines.back().get();
}

bool JvmpiSimpleHeap::sendLines(const std::vector<std::unique_ptr<shared::heap::ClassDetails>>& lines,
                                bool withInstancesOnly, bool logFailure) {
    shared::heap::MemDumpClient* client = getClient();
    for (const auto& line : lines) {
        if (line == nullptr || line->getClassName() == nullptr) {
            getLog()->log(util::Log::kFine, "JVMPISimpleHeap::HeapDump(): could not get details hashmap element");
            continue;
        }
        if (withInstancesOnly && line->getInstanceCount() < 1) {
            continue;
        }
        const int status = client != nullptr ? client->sendSimpleHeapdumpRecord(
                                                   line->getClassName(), line->getTotalSize(), line->getInstanceCount())
                                             : kStatusNoClient;
        // With logFailure false a failed record is passed over and the next line is tried; with it
        // true the first failure ends this list.
        if (status != 0 && logFailure) {
            getLog()->logFormatted(util::Log::kWarning, "JVMPISimpleHeap::HeapDump(): Error while writing Dump - %s",
                                   client != nullptr ? client->getLastError().what() : "no channel");
            return false;
        }
    }
    return true;
}

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
