// The JVMPI agent's memory dumps: the heap dump request and the heap that processes the VM's answer.

#include <exception>
#include <memory>
#include <new>

#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/JniError.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/heap/JvmpiExtendedHeap.h"
#include "technology/java/jvmpi/heap/JvmpiSimpleHeap.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmpi {

namespace {

// "AgentThreadLock" held exclusively for a scope: the dump reads the thread list to suspend the threads,
// and thread starts and ends wait meanwhile. Taken before the request (and so before "AgentDataLock"), in
// the order of the thread dumps.
class ThreadsLocked {
public:
    explicit ThreadsLocked(JavaAgent* agent) : m_agent(agent) { m_agent->lockThreads(); }
    ~ThreadsLocked() { m_agent->unlockThreads(); }
    ThreadsLocked(const ThreadsLocked&) = delete;
    ThreadsLocked& operator=(const ThreadsLocked&) = delete;

private:
    JavaAgent* m_agent;
};

// The heap that the heap dump and object dump answers feed, for a scope.
class CurrentHeap {
public:
    CurrentHeap(JvmpiAgent* agent, shared::heap::Heap* heap) : m_agent(agent) { m_agent->setCurrentHeap(heap); }
    ~CurrentHeap() { m_agent->setCurrentHeap(nullptr); }
    CurrentHeap(const CurrentHeap&) = delete;
    CurrentHeap& operator=(const CurrentHeap&) = delete;

private:
    JvmpiAgent* m_agent;
};

}  // namespace

void JvmpiAgent::createMemoryDump(bool runGc) {
    runMemoryDump(runGc, false);
}

void JvmpiAgent::createExtendedMemoryDump(bool runGc, bool, bool) {
    runMemoryDump(runGc, true);
}

void JvmpiAgent::runMemoryDump(bool runGc, bool extended) {
    util::Log* log = getLog();
    setMemoryDumpRunning(true);
    std::unique_ptr<heap::JvmpiHeap> dump;
    try {
        log->log(util::Log::kFinest, "Get Memory Dump JVMPI");
        JVMPI_Interface* jvmpi = getJvmpi();
        if (runGc && jvmpi != nullptr) {
            log->log(util::Log::kInfo, "Run Garbage Collector");
            jvmpi->RunGC();
        }
        JNIEnv* env = getJniEnv();
        if (env == nullptr) {
            throw JniError("Could not create local frame for JNI references");
        }
        AutoJniLocalFrame frame(env, 1);
        if (extended) {
            dump.reset(new heap::JvmpiExtendedHeap(this, env, jvmpi));
        } else {
            dump.reset(new heap::JvmpiSimpleHeap(this, env, jvmpi));
        }
        ThreadsLocked threads(this);
        CurrentHeap current(this, dump.get());
        // The VM answers during the request: the whole dump runs inside it.
        const bool requested = m_requestedEvent->requestHeapDump(jvmpi, JVMPI_DUMP_LEVEL_0);
        if (!requested || !dump->hasReceivedDump()) {
            log->log(util::Log::kFinest, "Error during call JVMPI Heap Dump");
            if (extended) {
                dump->sendAbortDump(heap::JvmpiHeap::kAbortRequestFailed);
            }
            dump->releaseClient();
        }
    } catch (const std::bad_alloc&) {
        if (!extended) {
            log->log(util::Log::kSevere, "Could not create memory dump: Out of memory.");
        } else {
            log->log(util::Log::kSevere, "createExtendedMemoryDump(): Out of memory.");
            if (dump != nullptr) {
                dump->sendAbortDump(heap::JvmpiHeap::kAbortOutOfMemory);
            } else {
                log->log(util::Log::kSevere,
                         "createExtendedMemoryDump(): MemoryDump failed. Could not notify server with AbortDump.");
            }
        }
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
        if (extended) {
            if (dump != nullptr) {
                dump->sendAbortDump(heap::JvmpiHeap::kAbortRequestFailed);
            } else {
                log->log(util::Log::kSevere,
                         "createExtendedMemoryDump(): MemoryDump failed. Could not notify server with AbortDump.");
            }
        }
    }
    dump.reset();
    setMemoryDumpRunning(false);
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
