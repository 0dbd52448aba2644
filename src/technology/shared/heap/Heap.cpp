/*
 * Drives one dump channel at a time: connectClient replaces the channel, the send methods forward
 * records to it, and releaseClient ends it. Without a channel the send methods answer
 * kStatusNoClient, except sendAbortDump, which connects one itself. A failed record is logged and
 * its status goes back to the caller unchanged; the channel stays in place until it is released.
 */
#include "technology/shared/heap/Heap.h"

#include <exception>
#include <new>

#include "agent/BaseAgent.h"
#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/Log.h"

namespace technology {
namespace shared {
namespace heap {

Heap::Heap(agent::BaseAgent* agent)
    : m_pool(nullptr, kPoolName), m_agent(agent), m_client(nullptr), m_pendingAbortCode(0) {}

// The qualified call runs this class's releaseClient, since a derived override is out of reach
// once the base destructor runs. A subclass with cleanup of its own must do it in its own
// destructor.
Heap::~Heap() {
    Heap::releaseClient();
}

void Heap::releaseClient() {
    delete m_client;
    // Clearing the pointer makes a repeated release harmless and lets the send methods see that
    // there is no channel.
    m_client = nullptr;
}

// The flag is read on every call, not cached. A missing configuration or missing flags count as
// off.
bool Heap::isMemdumpDebug() const {
    const agent::Configuration* configuration = m_agent->getConfiguration();
    const agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugMemdumpNative.get();
}

int Heap::connectClient() {
    // A channel an earlier dump left behind goes first: a dump never writes on another dump's connection.
    releaseClient();
    try {
        m_client = createClient();
        if (m_client == nullptr) {
            // Null joins the out-of-memory path below, so the caller gets kStatusNoMemory instead
            // of a null dereference.
            throw std::bad_alloc();
        }
        m_agent->getLog()->logFormatted(util::Log::kInfo, "Connecting HeapDump-Writer");
        // The client stays in m_client whatever status connect gives, so a caller has to release
        // it after a failed connect too.
        return m_client->connect(agent::Client::kReasonRegister);
    } catch (const std::bad_alloc&) {
        m_agent->getLog()->logFormatted(util::Log::kSevere, "Heap::connectClient(): Out of memory.");
        return agent::Client::kStatusNoMemory;
    } catch (const std::exception& e) {
        m_agent->getLog()->logFormatted(util::Log::kSevere, "Heap::connectClient(): %s", e.what());
        return agent::Client::kStatusInternalError;
    }
}

void Heap::deleteClient() {
    if (m_client != nullptr && isMemdumpDebug()) {
        m_agent->getLog()->logFormatted(util::Log::kDebug, "Heap::deleteClient(): Shutting down client");
    }
    releaseClient();
}

int Heap::sendHeapDumpStart(int dumpKind, int64_t timeStamp, int32_t objectCount) {
    // Read once, so that the debug lines before and after the send appear as a pair even if the
    // flag changes in between.
    const bool debug = isMemdumpDebug();
    if (debug) {
        m_agent->getLog()->logFormatted(util::Log::kDebug,
                                        "Heap::sendHeapDumpStart(): Sending HeapDumpStartEvent");
    }
    // A missing channel becomes an ordinary failure status and takes the same warning path as a
    // failed send.
    const int status =
        m_client != nullptr ? m_client->sendStartDump(dumpKind, timeStamp, objectCount) : kStatusNoClient;
    if (status != 0) {
        m_agent->getLog()->logFormatted(util::Log::kWarning,
                                        "Heap::sendHeapDumpStart(): Sending \"Start Heap Dump\" failed.");
    }
    if (debug) {
        m_agent->getLog()->logFormatted(
            util::Log::kDebug, "Heap::sendHeapDumpStart(): Sent HeapDumpStartEvent; got Reply: %i", status);
    }
    return status;
}

int Heap::sendHeapDumpEnd(int64_t timeStamp, int64_t maxHeap, int64_t totalHeap, int64_t freeHeap,
                          int64_t processMemory) {
    const bool debug = isMemdumpDebug();
    if (debug) {
        m_agent->getLog()->logFormatted(util::Log::kDebug,
                                        "Heap::sendHeapDumpEnd(): Sending HeapDumpEndEvent");
    }
    const int status = m_client != nullptr
                           ? m_client->sendEndDump(timeStamp, maxHeap, totalHeap, freeHeap, processMemory)
                           : kStatusNoClient;
    if (status != 0) {
        m_agent->getLog()->logFormatted(util::Log::kWarning,
                                        "Heap::sendHeapDumpEnd(): Sending \"End Heap Dump\" failed.");
    }
    if (debug) {
        m_agent->getLog()->logFormatted(
            util::Log::kDebug, "Heap::sendHeapDumpEnd(): Sent HeapDumpEndEvent; got Reply: %i", status);
    }
    return status;
}

int Heap::sendStatisticsUpdate(int32_t objectCount) {
    const int status = m_client != nullptr ? m_client->sendStatisticsUpdate(objectCount) : kStatusNoClient;
    if (status != 0) {
        // The established log text, under the end operation's name; log readers search for it as it is.
        m_agent->getLog()->logFormatted(
            util::Log::kWarning,
            "Heap::sendHeapDumpEnd(): Sending \"Statistics Update for Heap Dump\" failed.");
    }
    return status;
}

int Heap::sendAbortDump(int32_t code) {
    // Only a missing channel is connected here; an existing one is used as it is, whatever state
    // it is in.
    if (m_client == nullptr) {
        const int status = connectClient();
        if (status != 0) {
            m_agent->getLog()->logFormatted(
                util::Log::kWarning, "Heap::sendAbortDump(): cannot connect while sending dump abort event");
            return status;
        }
    }
    const int status = m_client->sendAbortDump(code);
    if (status != 0) {
        m_agent->getLog()->logFormatted(util::Log::kWarning,
                                        "Heap::sendAbortDump(): error while sending dump abort event");
    }
    return status;
}

// Logs nothing itself; the status is the only sign of a failure.
int Heap::sendBytes(const void* bytes, int64_t length) {
    return m_client != nullptr ? m_client->sendBytes(bytes, length) : kStatusNoClient;
}

}  // namespace heap
}  // namespace shared
}  // namespace technology
