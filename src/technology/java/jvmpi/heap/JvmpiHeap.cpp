/*
 * Holds what the JVMPI heap dumps have in common: the mapping between type codes, sizes and
 * signature characters, and the steps around a dump. The mappings report an unknown input by a
 * warning and 0, which callers must check before they move a stream by it. The steps follow one
 * convention: acceptDump and suspendOtherThreads send the abort and release the client themselves
 * when they fail, so the caller only has to return.
 */
#include "technology/java/jvmpi/heap/JvmpiHeap.h"

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/heap/Level0Dump.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/Stream.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace heap {

JvmpiHeap::JvmpiHeap(JvmpiAgent* agent, JNIEnv* env, JVMPI_Interface* jvmpi)
    : JavaHeap(agent, env), m_jvmpiAgent(agent), m_jvmpi(jvmpi), m_received(false) {}

JvmpiHeap::~JvmpiHeap() {
    m_jvmpi = nullptr;
}

// ---- type tables

int32_t JvmpiHeap::getTypeSize(util::Log* log, uint32_t type) {
    switch (type) {
        case JVMPI_NORMAL_OBJECT:
        // References are stored as ids, so their width is that of the stream's id and not a fixed
        // number.
        case JVMPI_CLASS:
            return util::Stream::kIdSize;
        case JVMPI_BOOLEAN:
        case JVMPI_BYTE:
            return 1;
        case JVMPI_CHAR:
        case JVMPI_SHORT:
            return 2;
        case JVMPI_FLOAT:
        case JVMPI_INT:
            return 4;
        case JVMPI_DOUBLE:
        case JVMPI_LONG:
            return 8;
        default:
            util::Log::logTo(log, util::Log::kWarning, "JvmpiHeap::getTypeSize(): Unknown type %u", type);
            return 0;
    }
}

// Expects the first character of a field signature. "[I" is therefore JVMPI_CLASS and not
// JVMPI_INT: the field holds a reference to the array.
int32_t JvmpiHeap::sigToTyp(util::Log* log, int signature) {
    switch (signature) {
        case 'B':
            return JVMPI_BYTE;
        case 'C':
            return JVMPI_CHAR;
        case 'D':
            return JVMPI_DOUBLE;
        case 'F':
            return JVMPI_FLOAT;
        case 'I':
            return JVMPI_INT;
        case 'J':
            return JVMPI_LONG;
        case 'L':
        case '[':
            return JVMPI_CLASS;
        case 'S':
            return JVMPI_SHORT;
        case 'Z':
            return JVMPI_BOOLEAN;
        default:
            util::Log::logTo(log, util::Log::kWarning, "JvmpiHeap::sigToTyp(): Unknown signature %d", signature);
            return 0;
    }
}

// Not a full inverse of sigToTyp: '[' becomes JVMPI_CLASS there, which comes back as 'L' here.
char JvmpiHeap::typeToSig(util::Log* log, uint32_t type) {
    switch (type) {
        case JVMPI_NORMAL_OBJECT:
            // A known type without a signature character, so it gives 0 without the warning.
            return 0;
        case JVMPI_CLASS:
            return 'L';
        case JVMPI_BOOLEAN:
            return 'Z';
        case JVMPI_CHAR:
            return 'C';
        case JVMPI_FLOAT:
            return 'F';
        case JVMPI_DOUBLE:
            return 'D';
        case JVMPI_BYTE:
            return 'B';
        case JVMPI_SHORT:
            return 'S';
        case JVMPI_INT:
            return 'I';
        case JVMPI_LONG:
            return 'J';
        default:
            util::Log::logTo(log, util::Log::kWarning, "JvmpiHeap::typeToSig(): Unknown type %u", type);
            return 0;
    }
}

// ---- steps shared by both dumps

util::Log* JvmpiHeap::getLog() const {
    return m_jvmpiAgent->getLog();
}

int64_t JvmpiHeap::acceptDump(const char* prefix, const char* begin, const char* end) {
    // Set before the checks, so a dump that is refused counts as received too.
    m_received = true;
    util::Log* log = getLog();
    const char* fault = nullptr;
    // The first fault found wins, and the null tests must precede the comparison of the two
    // pointers. An empty range, with end equal to begin, is no fault.
    if (m_jvmpi == nullptr) {
        fault = "JVMPI pointer is NULL";
    } else if (begin == nullptr) {
        fault = "begin pointer is NULL";
    } else if (end == nullptr) {
        fault = "end pointer is NULL";
    } else if (end < begin) {
        fault = "end pointer lies before begin pointer";
    }
    int64_t trailing = 0;
    // Records are counted only when the pointers passed the checks, as counting works on that
    // range.
    const int64_t count = fault == nullptr ? Level0Dump::countRecords(begin, end, &trailing) : 0;
    // The count is 64 bits wide here, while record positions are later held in int32_t.
    if (fault == nullptr && count > Level0Dump::kMaxRecords) {
        fault = "too many records";
    }
    if (fault != nullptr) {
        util::Log::logTo(log, util::Log::kWarning, "%s: Could not get Memory Dump. %s", prefix, fault);
        abortDump(kAbortUnusableDump);
        // Negative, because 0 is a valid record count.
        return -1;
    }
    // Leftover bytes that form no whole record are reported but do not stop the dump.
    if (trailing != 0) {
        util::Log::logTo(log, util::Log::kWarning, "%s: %lld bytes after the last of %lld records are ignored",
                         prefix, static_cast<long long>(trailing), static_cast<long long>(count));
    }
    return count;
}

std::unique_ptr<thread::JvmpiThreadSuspender> JvmpiHeap::suspendOtherThreads(const char* prefix) {
    try {
        // Owned from the start: if suspendAll throws halfway, the suspender is destroyed before
        // the handler sends the abort.
        std::unique_ptr<thread::JvmpiThreadSuspender> suspender(
            new thread::JvmpiThreadSuspender(m_jvmpiAgent, getEnv(), true));
        suspender->suspendAll(&thread::JvmpiThreadSuspender::suspensionFilter);
        return suspender;
    } catch (const std::exception& e) {
        util::Log::logTo(getLog(), util::Log::kWarning, "%s: %s", prefix, e.what());
        abortDump(kAbortSuspensionFailed);
        return nullptr;
    }
}

void JvmpiHeap::abortDump(int32_t reason) {
    // Sending comes first, because the client is gone after the release.
    sendAbortDump(reason);
    releaseClient();
}

void JvmpiHeap::resumeEarlyOnZos(thread::JvmpiThreadSuspender* suspender) {
    // On other systems the threads stay suspended until the caller's suspender is destroyed.
    if (suspender != nullptr && util::PlatformInfo::getOsType() == util::PlatformInfo::kOsZos) {
        suspender->resumeAll();
    }
}

// The line is that of the handler that caught the exception, not of the place that threw it.
void JvmpiHeap::logCaught(const char* sourcePath, int line, const std::exception& caught) {
    util::Log::logTo(getLog(), util::Log::kSevere, "Caught exception at %s:%i - %s", sourcePath, line,
                     caught.what());
}

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
