#include "technology/host/HostAgentService.h"

#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "metrics/FileSystemProbe.h"
#include "technology/host/HostAgent.h"
#include "util/Doorbell.h"
#include "util/Log.h"
#include "util/Version.h"

namespace technology {
namespace host {

namespace {

// The host service state. getHostAgentService, start, run and the release run on the launcher's thread;
// stop may run on any thread or in a signal handler, and the controller thread stops the service through
// the restart request: stop only stores the atomics and rings the doorbell (no lock), run sleeps on the
// doorbell until the running flag is clear and writes the log lines.
std::atomic<bool> g_running{false};
std::atomic<bool> g_stopRequested{false};
std::atomic<HostAgent*> g_agent{nullptr};
util::Doorbell g_runBell;

// The launcher's arguments, copied by getHostAgentService (launcher's thread only).
std::vector<std::string>& arguments() {
    static std::vector<std::string> copy;
    return copy;
}

// Clears the running flag and wakes run.
void clearRunning() {
    g_running.store(false, std::memory_order_release);
    g_runBell.ring();
}

// While start runs: carries a stop to the starting agent. A stop may come from a signal handler, where it can
// only set the flags and ring the bell; this thread, woken by the bell, has the agent give up its exchanges
// with the Collector at once (BaseAgent::beginStop), so that a start blocked on a Collector that does not
// answer ends within the stop's budget. Without the thread (it could not be made) a stop during start waits
// for the start-up's own bounds.
class StartStopRelay {
public:
    explicit StartStopRelay(HostAgent* agent) : m_agent(agent), m_done(false) {
        try {
            m_thread = std::thread([this] { relay(); });
        } catch (const std::exception&) {
        }
    }
    ~StartStopRelay() {
        m_done.store(true, std::memory_order_release);
        g_runBell.ring();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    StartStopRelay(const StartStopRelay&) = delete;
    StartStopRelay& operator=(const StartStopRelay&) = delete;

private:
    void relay() {
        for (;;) {
            // Read before the flags: a ring after the reading ends the wait at once.
            const uint32_t seen = g_runBell.sequence();
            if (m_done.load(std::memory_order_acquire)) {
                return;
            }
            if (g_stopRequested.load(std::memory_order_acquire)) {
                m_agent->beginStop();
                return;
            }
            g_runBell.wait(seen, util::Doorbell::kForever);
        }
    }

    HostAgent* m_agent;
    std::atomic<bool> m_done;
    std::thread m_thread;
};

// Deletes the host agent (its destructor shuts the channels down and joins their threads).
void deleteAgent() {
    HostAgent* agent = g_agent.exchange(nullptr, std::memory_order_acq_rel);
    if (agent != nullptr) {
        agent->shutdownChannels();
        delete agent;
    }
}

int32_t startService(intptr_t) {
    try {
        if (g_agent.load(std::memory_order_acquire) != nullptr) {
            // A second start keeps the agent that runs.
            return 0;
        }
        g_running.store(!g_stopRequested.load(std::memory_order_acquire), std::memory_order_release);
        std::vector<std::string>& copy = arguments();
        std::vector<char*> argv;
        argv.reserve(copy.size() + 1);
        for (std::string& argument : copy) {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);
        HostAgent* agent = new HostAgent(nullptr);
        g_agent.store(agent, std::memory_order_release);
        bool started;
        {
            StartStopRelay relay(agent);
            started = agent->init(static_cast<int>(copy.size()), argv.data(), technology::sdk::SDKAgent::kKindHost);
        }
        if (started) {
            return 1;
        }
    } catch (...) {
        // Reported as a failed start below.
    }
    clearRunning();
    deleteAgent();
    return 0;
}

int32_t runService(intptr_t) {
    HostAgent* agent = g_agent.load(std::memory_order_acquire);
    if (agent == nullptr) {
        return 0;
    }
    for (;;) {
        // The sequence is read before the flag: a stop after the reading makes the wait return at once.
        const uint32_t seen = g_runBell.sequence();
        if (!g_running.load(std::memory_order_acquire)) {
            break;
        }
        g_runBell.wait(seen, util::Doorbell::kForever);
    }
    const int32_t result = agent->isRestartRequested() ? QV_HOST_SERVICE_RESTART : 0;
    try {
        util::Log* log = agent->getLog();
        if (g_stopRequested.load(std::memory_order_acquire)) {
            log->log(util::Log::kInfo, "Stopping HostAgent Service...");
        }
        log->logFormatted(util::Log::kInfo, "HostAgent terminated, return code: %d",
                          static_cast<int>(result));
    } catch (...) {
        // The log line is lost; the agent still goes.
    }
    deleteAgent();
    return result;
}

int32_t stopService(intptr_t) {
    stopHostService();
    return 1;
}

}  // namespace

void stopHostService() {
    g_stopRequested.store(true, std::memory_order_release);
    clearRunning();
}

bool isHostServiceStopRequested() {
    return g_stopRequested.load(std::memory_order_acquire);
}

}  // namespace host
}  // namespace technology

extern "C" {

QV_CORE_EXPORT int setBootstrapped(int a, int b, int c, int d) {
    util::setBootstrapVersion(a, b, c, d);
    return 0;
}

QV_CORE_EXPORT void setWaitConsumed(int64_t microseconds) {
    util::storeWaitConsumed(microseconds);
}

QV_CORE_EXPORT void setAgentCorePath(const char* path) {
    if (path == nullptr) {
        return;
    }
    try {
        util::storeAgentCorePath(path);
    } catch (...) {
        // Out of memory: the core path stays as it was and the other sources find the library.
    }
}

QV_CORE_EXPORT QvHostAgentService* getHostAgentService(int argc, char** argv) {
    using namespace technology::host;
    try {
        std::vector<std::string> copy;
        if (argv != nullptr && argc > 0) {
            copy.reserve(static_cast<size_t>(argc));
            for (int i = 0; i < argc; ++i) {
                copy.emplace_back(argv[i] != nullptr ? argv[i] : "");
            }
        }
        QvHostAgentService* table = new QvHostAgentService();
        table->context = 0;
        table->start = startService;
        table->run = runService;
        table->stop = stopService;
        arguments().swap(copy);
        g_stopRequested.store(false, std::memory_order_release);
        // The host agent service runs in the launcher's process, the agent's own: where the file system probe
        // program cannot run apart from it (a launcher that is a container's first process), it may be its
        // child.
        util::FileSystemProbe::markOwnProcess();
        return table;
    } catch (...) {
        return nullptr;
    }
}

QV_CORE_EXPORT void releaseHostAgentService(QvHostAgentService* table) {
    using namespace technology::host;
    try {
        // A service started but never run still has its agent: it goes with the table, so that nothing of
        // the core runs after the release.
        clearRunning();
        deleteAgent();
        arguments().clear();
    } catch (...) {
    }
    delete table;
}

}  // extern "C"
