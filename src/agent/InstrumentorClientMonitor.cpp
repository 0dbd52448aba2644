// Registration, reconnect and the "instrumentor" monitor thread of the instrumentation channel.

#include <apr_time.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

#include "agent/AbortFlag.h"
#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/EndPoint.h"
#include "agent/InstrumentorClient.h"
#include "agent/LoadBalancingClient.h"
#include "metrics/CpuConsumption.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/Condition.h"
#include "util/Log.h"
#include "util/Signal.h"
#include "util/Version.h"

namespace agent {

namespace {

int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks the monitor as inside a channel operation for a scope.
class BusyScope {
public:
    explicit BusyScope(std::atomic<bool>& busy) : m_busy(busy) { m_busy.store(true); }
    ~BusyScope() { m_busy.store(false); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    std::atomic<bool>& m_busy;
};

}  // namespace

struct InstrumentorClient::MonitorRun {
    util::AprPool pool;
    util::Condition condition;
    util::AprThread* thread = nullptr;
    // Tells the thread to end.
    std::atomic<bool> stopRequested{false};
    // Set by the thread while it is inside a ping or a reconnect.
    std::atomic<bool> busy{false};

    explicit MonitorRun(apr_pool_t* parent)
        : pool(parent, "InstrumentorClient_monitorRun"), condition(pool.get()) {}
    ~MonitorRun() { delete thread; }
    MonitorRun(const MonitorRun&) = delete;
    MonitorRun& operator=(const MonitorRun&) = delete;
};

// ---- registration

int64_t InstrumentorClient::getRegistrationWait() const {
    int64_t wait = getConfiguration()->getWait();
    if (util::isWaitConsumedSet()) {
        wait -= util::getWaitConsumed();
        if (wait < 0) {
            wait = 0;
        }
    }
    return wait;
}

bool InstrumentorClient::registerWithCollector(AbortFlag& abortFlag) {
    Configuration* configuration = getConfiguration();
    BaseAgent* agent = getAgent();
    const int64_t wait = getRegistrationWait();
    const int64_t start = steadyMicros();
    logMessage(util::Log::kInfo, "Trying to connect to Server/Collector for up to %lld seconds",
               static_cast<long long>(wait / 1000000));
    // The agent's stop ends the registration at once, besides its abort flag: no exchange starts any more and
    // the pauses end.
    if (!agent->isStopRequested()) {
        try {
            LoadBalancingClient loadBalancing(agent);
            loadBalancing.requestConfiguration(true);
        } catch (const std::exception& e) {
            // The configured Collector list stays in use.
            logMessage(util::Log::kWarning, "Could not ask for the Collector list: %s", e.what());
        }
    }
    const int64_t deadline = start + wait;
    int status;
    util::String loggedError;
    for (;;) {
        try {
            status = connect(kReasonRegister);
        } catch (const util::ConnectionError&) {
            status = kStatusNoEndPoint;
        }
        logRegistrationProtocolError(status, loggedError);
        if (abortFlag.isAborted() || agent->isStopRequested()) {
            setLastError(util::ConnectionError("Shutting down the agent"));
            break;
        }
        if (status == kStatusOk || status == kStatusDeclined || !isRetryAllowed()) {
            break;
        }
        if (!agent->sleepUnlessStopping(status == kStatusConnectionRefused ? m_registrationRefusedDelay
                                                                           : m_registrationRetryDelay)) {
            setLastError(util::ConnectionError("Shutting down the agent"));
            break;
        }
        if (steadyMicros() > deadline) {
            break;
        }
    }
    if (status == kStatusOk) {
        const EndPoint collector = configuration->getCollector();
        logMessage(util::Log::kFine, "Native Agent registered with Server/Collector %s:%i",
                   collector.m_host.c_str(), static_cast<int>(collector.m_port));
        return true;
    }
    logMessage(util::Log::kSevere, "%s", getLastError().what());
    agent->storeInstrumentationState(BaseAgent::kInstrumentationEnabled);
    const char* suffix = "";
    if (agent->canRunWithoutInstrumentation()) {
        suffix = ", CONTINUING WITHOUT INSTRUMENTATION.";
        agent->setInstrumentationState(kStateRegistrationFailed);
    }
    logMessage(util::Log::kWarning, "Unable to register with Server/Collector%s", suffix);
    return true;
}

// ---- reconnect

int InstrumentorClient::reconnect() {
    try {
        logMessage(util::Log::kFine, "InstrumentorClient: reconnecting to: %s", currentEndPoint().c_str());
        const int status = Client::reconnect();
        if (status == kStatusOk) {
            m_failureCount.store(0, std::memory_order_relaxed);
            m_rejectionCount.store(0, std::memory_order_relaxed);
            m_collectorSwitched.store(false, std::memory_order_relaxed);
        } else if (status == kStatusBusy) {
            m_failureCount.store(-1, std::memory_order_relaxed);
            getConfiguration()->nextCollectorGroup();
            m_collectorSwitched.store(true, std::memory_order_relaxed);
        } else {
            const int32_t failures = m_failureCount.fetch_add(1, std::memory_order_relaxed) + 1;
            logMessage(isRetryAllowed() ? util::Log::kFine : util::Log::kWarning,
                       "Instrumentation channel reconnect failed: %s (%d retries)", getLastError().what(),
                       failures);
        }
        return status;
    } catch (const std::exception& e) {
        logMessage(util::Log::kWarning, "Exception occurred during reconnect: %s", e.what());
        return kStatusReconnectException;
    }
}

// ---- monitor

int64_t InstrumentorClient::getMonitorPeriod() const {
    const int64_t period = m_monitorPeriod.load(std::memory_order_relaxed);
    return period > 0 ? period : getConfiguration()->getConnectTimeout();
}

bool InstrumentorClient::isMonitorRunning() {
    util::AutoLock<util::Mutex> lock(m_monitorMutex);
    return m_monitor != nullptr;
}

int InstrumentorClient::startMonitor() {
    util::AutoLock<util::Mutex> lock(m_monitorMutex);
    if (m_monitor != nullptr) {
        return 0;
    }
    m_monitorPasses.store(0, std::memory_order_relaxed);
    // The counts start afresh with the monitor, before its thread runs: a log-off that switches the Collector
    // right after this call keeps its mark.
    m_failureCount.store(0);
    m_rejectionCount.store(0);
    std::unique_ptr<MonitorRun> monitor;
    try {
        monitor.reset(new MonitorRun(m_monitorPool.get()));
        monitor->thread = new util::AprThread(static_cast<util::AprThreadTarget*>(this), monitor.get(),
                                              monitor->pool.get());
        monitor->thread->start(util::AprThread::kAgentThreadStackSize);
    } catch (const util::AprException& e) {
        return e.getStatus();
    }
    m_monitor = monitor.release();
    return 0;
}

int InstrumentorClient::stopMonitor() {
    std::unique_ptr<MonitorRun> monitor;
    {
        util::AutoLock<util::Mutex> lock(m_monitorMutex);
        if (m_monitor == nullptr) {
            return kStatusNoMonitor;
        }
        // Taken out at once: a second stop finds no monitor, and a later start makes a run of its own.
        monitor.reset(m_monitor);
        m_monitor = nullptr;
    }
    logMessage(util::Log::kFine, "Stopping background monitoring of instrumentation channel...");
    monitor->stopRequested.store(true);
    monitor->condition.signal();
    // A monitor inside a ping or a reconnect may sit in a read on a stalled Collector: after a short grace
    // (a healthy Collector answers well within it) the channel's socket is shut down so that the read returns
    // at once. An idle monitor is only woken, and the channel stays open for the log-off request that may
    // follow. (The stop flag is set before the busy flag is read and the monitor sets its busy flag before it
    // reads the stop flag: one of the two sees the other.)
    for (int64_t waited = 0; monitor->busy.load() && waited < kStopGrace; waited += kStopGraceStep) {
        apr_sleep(static_cast<apr_interval_time_t>(kStopGraceStep));
    }
    if (monitor->busy.load()) {
        shutdownConnection();
    }
    int status = 0;
    try {
        monitor->thread->join();
    } catch (const util::AprException& e) {
        status = e.getStatus();
    }
    // The thread, its condition and its pool go with the run.
    monitor.reset();
    logMessage(util::Log::kFine, "Background monitoring of instrumentation channel stopped");
    return status;
}

void InstrumentorClient::requestMonitorStop() {
    util::AutoLock<util::Mutex> lock(m_monitorMutex);
    if (m_monitor != nullptr) {
        m_monitor->stopRequested.store(true);
        m_monitor->condition.signal();
    }
}

void InstrumentorClient::wakeMonitor() {
    util::AutoLock<util::Mutex> lock(m_monitorMutex);
    if (m_monitor != nullptr) {
        m_monitor->condition.signal();
    }
}

void InstrumentorClient::interruptOtherChannels() {
    BaseAgent* agent = getAgent();
    agent->interruptEventChannel();
    agent->interruptControlChannel();
}

void* InstrumentorClient::run(apr_thread_t*, void* argument) {
    try {
        monitorLoop(*static_cast<MonitorRun*>(argument));
    } catch (const std::exception& e) {
        logMessage(util::Log::kSevere, "InstrumentorClient: thread ended by an exception: %s", e.what());
    } catch (...) {
        logMessage(util::Log::kSevere, "InstrumentorClient: thread ended by an unknown exception");
    }
    return nullptr;
}

bool InstrumentorClient::isMonitorStartLogged() const {
    util::Log* log = getAgent()->getLog();
    if (log == nullptr) {
        return false;
    }
    if (log->getFileLevel() <= util::Log::kFine || log->getConsoleLevel() <= util::Log::kFine) {
        return true;
    }
    const DebugFlags* flags = getConfiguration()->getDebugFlags();
    return flags != nullptr && flags->debugLogInternalCPUMetricsNative.get();
}

bool InstrumentorClient::reconnectPass() {
    // A stopping agent reconnects nothing and leaves the other channels to their own log-off: the event
    // channel's last records and its final ping may still be on their way (the stop itself broke off the
    // ping this channel had in flight).
    if (getAgent()->isStopRequested()) {
        return false;
    }
    logMessage(isHandshakeDebug() ? util::Log::kDebug : util::Log::kFine,
               "InstrumentorClient: socket *not* connected, reconnecting...");
    interruptOtherChannels();
    Configuration* configuration = getConfiguration();
    try {
        const int32_t failures = m_failureCount.load(std::memory_order_relaxed);
        if (failures < 0) {
            m_collectorSwitched.store(true, std::memory_order_relaxed);
        } else if (failures >= kMaxFailures) {
            configuration->nextCollectorGroup();
            m_collectorSwitched.store(true, std::memory_order_relaxed);
            m_failureCount.store(0, std::memory_order_relaxed);
        } else if (configuration->getCollectorCount() > 0) {
            configuration->nextCollector(false);
        }
    } catch (const std::exception& e) {
        logMessage(util::Log::kWarning, "No next Server/Collector: %s", e.what());
    }
    return reconnect() == kStatusBusy;
}

void InstrumentorClient::monitorLoop(MonitorRun& monitor) {
    // A Collector that went away makes a write fail with EPIPE on this thread instead of raising SIGPIPE in
    // the host process.
    util::Signal::AutoBlockSigPipe blockSigPipe;
    if (isMonitorStartLogged()) {
        logMessage(util::Log::kInfo, "InstrumentorClient: thread started");
    }
    util::CpuConsumption* cpu = getAgent()->getCpuConsumption();
    if (cpu != nullptr) {
        cpu->registerCurrentThread(util::String(kMonitorThreadName));
    }
    while (isRetryAllowed()) {
        bool again = false;
        {
            BusyScope busy(monitor.busy);
            if (monitor.stopRequested.load()) {
                break;
            }
            if (isConnectedLocked()) {
                if (m_pingPassCount.fetch_add(1, std::memory_order_relaxed) + 1 >= kPingPasses) {
                    m_pingPassCount.store(0, std::memory_order_relaxed);
                    ping();
                }
            } else {
                again = reconnectPass();
            }
        }
        if (again) {
            continue;
        }
        if (cpu != nullptr) {
            cpu->updateCurrentThread();
            cpu->logReport();
        }
        m_monitorPasses.fetch_add(1, std::memory_order_relaxed);
        if (monitor.condition.timedWait(getMonitorPeriod()) && monitor.stopRequested.load()) {
            break;
        }
    }
    logMessage(util::Log::kFine, "InstrumentorClient: thread terminating");
}

}  // namespace agent
