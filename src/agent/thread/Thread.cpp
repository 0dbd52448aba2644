/*
 * Runs one thread dump from start to end and supplies the do-nothing base of the thread support
 * behind it. createThreadDump has the thread support collect the threads, write an info record and
 * a stack for each, then the monitors, and release what it gathered. If the threads stay held
 * until that release, the client is first switched to a memory spool, which goes to the socket
 * afterwards. A failure on the way is logged and still leads through the release.
 */
#include "agent/thread/Thread.h"

#include <exception>
#include <memory>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/thread/ThreadDumpClient.h"
#include "util/Log.h"
#include "util/MemorySpool.h"
#include "util/TimeProvider.h"

namespace agent {
namespace thread {

namespace {

// Defined above the strings built on them, because the namespace-scope objects of one source file
// are initialised in the order of their definition.
util::StringRep g_unknownTextRep = util::staticStringRep("-");
util::StringRep g_emptyParametersRep = util::staticStringRep("()");

bool threadDumpDebugOf(BaseAgent* agent) {
    Configuration* configuration = agent->getConfiguration();
    DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugThreadDumpNative.get();
}

// Without a time provider the start and end records carry 0 instead of failing the dump.
int64_t ticksOf(BaseAgent* agent) {
    util::TimeProvider* provider = agent->getTimeProvider();
    return provider != nullptr ? provider->getTicks() : 0;
}

}  // namespace

const util::String kUnknownText(g_unknownTextRep);
const util::String kEmptyParameters(g_emptyParametersRep);

void Thread::collectThreads(JNIEnv*, bool) {}

void Thread::releaseThreads() {}

int32_t Thread::mapThreadState(int32_t) {
    return ThreadDumpClient::kStateOther;
}

int32_t Thread::getDumpFlag() {
    return 0;
}

void Thread::sendThreadInfo(ThreadDumpClient*, int32_t) {}

void Thread::sendStackTrace(ThreadDumpClient*, int32_t) {}

void Thread::sendMonitorInfo(ThreadDumpClient*) {}

Thread::~Thread() = default;

int32_t Thread::getThreadCount() {
    return 0;
}

ThreadSuspender* Thread::createThreadSuspender(JNIEnv*) {
    return nullptr;
}

bool Thread::isDetachedAfterCollect() {
    return false;
}

bool Thread::guardsOwnRecords() {
    return false;
}

void Thread::createThreadDump(BaseAgent* agent, JNIEnv* env, ThreadDumpClient* client, Thread* threadSupport,
                              bool leaveRunning, const std::function<void()>& collected,
                              const std::function<void()>& released) {
    // Returns before anything is collected, so neither callback runs here.
    if (agent == nullptr || client == nullptr || threadSupport == nullptr) {
        return;
    }
    util::Log* log = agent->getLog();
    // A thread support that reads the threads while it sends holds them (and whatever it took for that) until
    // the last record: the records go into memory then, and to the Collector only once the threads run
    // again, so that a Collector that reads slowly never keeps the application standing.
    std::unique_ptr<util::MemorySpool> spool;
    // Declared after spool and so destroyed before it: the client drops its pointer while the
    // spool still exists, however the function is left.
    struct SpoolScope {
        ThreadDumpClient* client;
        ~SpoolScope() { client->setSpool(nullptr); }
    } spoolScope{client};
    bool releaseTold = false;
    auto tellReleased = [&] {
        if (released && !releaseTold) {
            // Set before the call, so a callback that throws is not run a second time by the
            // handler below.
            releaseTold = true;
            released();
        }
    };
    try {
        const bool debug = threadDumpDebugOf(agent);
        threadSupport->collectThreads(env, leaveRunning);
        if (collected) {
            collected();
        }
        if (!threadSupport->isDetachedAfterCollect()) {
            spool.reset(new util::MemorySpool());
            client->setSpool(spool.get());
        }
        client->sendDumpStart(threadSupport->getDumpFlag(), ticksOf(agent));
        const int32_t count = threadSupport->getThreadCount();
        if (debug && log->isLoggable(util::Log::kDebug)) {
            log->logFormatted(util::Log::kDebug, "[ThreadDump] %d threads", count);
        }
        for (int32_t i = 0; i < count; ++i) {
            threadSupport->sendThreadInfo(client, i);
            threadSupport->sendStackTrace(client, i);
        }
        threadSupport->sendMonitorInfo(client);
        client->sendDumpEnd(ticksOf(agent));
        // Later writes go to the socket again; with the spool still set, sendSpool would write its
        // pieces back into it.
        client->setSpool(nullptr);
        // The dump goes out also when a thread could not be resumed (reported after it).
        std::exception_ptr failure;
        try {
            threadSupport->releaseThreads();
        } catch (const std::exception&) {
            // Held back until the spool is sent, then rethrown to the outer handler for logging.
            failure = std::current_exception();
        }
        tellReleased();
        if (spool != nullptr) {
            client->sendSpool(*spool);
            // Emptied once sent, so the handler does not send the same records again when a
            // release failure is rethrown.
            spool.reset();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const std::exception& e) {
        if (log->isLoggable(util::Log::kWarning)) {
            log->logFormatted(util::Log::kWarning, "Thread::createThreadDump(): %s", e.what());
        }
        try {
            // May be the second call, or follow a collectThreads that broke off halfway, so an
            // implementation must cope with both.
            threadSupport->releaseThreads();
        } catch (const std::exception& again) {
            if (log->isLoggable(util::Log::kWarning)) {
                log->logFormatted(util::Log::kWarning, "Thread::createThreadDump(): %s", again.what());
            }
        }
        tellReleased();
        // The records written before the failure go out as they would have without the spool.
        if (spool != nullptr) {
            // The failure may have come before the switch back to the socket above.
            client->setSpool(nullptr);
            client->sendSpool(*spool);
        }
    }
}

}  // namespace thread
}  // namespace agent
