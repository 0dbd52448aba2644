/*
 * Runs the agent's end of the control channel: one thread connects to the Collector, reads
 * commands one after another, dispatches them and writes the answers. init_internal starts that
 * thread and waits a limited time for the initial setup; runControllerThread then reconnects until
 * a stop or a cleared retry flag. Other threads may interrupt it through shutdown, requestStop or
 * logOff, which wake the thread rather than use its connection beside it. Command data lands in
 * m_parameters, and virtual hooks, mostly empty here, then tell a derived controller. A remote log
 * file is handed over under m_logFileLock.
 */
#include "agent/Controller.h"

#include <memory>
#include <apr_errno.h>
#include <apr_time.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <exception>

#include "agent/AgentParameters.h"
#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/ControllerClient.h"
#include "agent/DebugFlags.h"
#include "agent/EndPoint.h"
#include "agent/InstrumentorClient.h"
#include "agent/JsAgentFeature.h"
#include "agent/LogFileRequestHandler.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventBuffer.h"
#include "metrics/CpuConsumption.h"
#include "metrics/HostMetrics.h"
#include "metrics/ProcessMetrics.h"
#include "metrics/VirtualizationDetectorCommon.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/Condition.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/PlatformInfo.h"
#include "util/Properties.h"
#include "util/Signal.h"
#include "util/SimpleStringCacheWriter.h"
#include "util/SocketConnection.h"
#include "util/String.h"
#include "util/TimeProvider.h"

namespace agent {

namespace {

constexpr int32_t kStatusColumn = 30;
constexpr size_t kErrorTextSize = 256;
// The usual values of the status report: a row with another value is written at info.
constexpr int32_t kUsualExecPathPercentage = 100000;
// Count and size are judged together in the status report: 100000 buffers of 96 bytes give a fine
// row, while a change of either number lifts the whole row to info.
constexpr int32_t kUsualBufferCount = 100000;
constexpr int32_t kUsualBufferSize = 96;
constexpr int32_t kUsualSaturationThreshold = 80;
// Sampling states of commands 85 and 86.
constexpr int32_t kSamplingStarted = 1;
// m_samplingState starts at 0, which is neither of the two states, so the first start or stop
// command is logged, and after that only a change from one state to the other.
constexpr int32_t kSamplingStopped = 2;
// Reasons of the shutdown command.
constexpr int32_t kShutdownLowCollectorMemory = 1;
constexpr int32_t kShutdownIncompatibleJvmOptions = 2;

// The index is the command code, so an entry must never be added or dropped in the middle: all
// later names would move to the wrong code. The names serve log messages only, and dispatch works
// from the codes. A null entry is a code without a name, which getCommandName turns into
// "<unknown>".
const char* const kCommandNames[Controller::kCommandCount] = {
    "COMMAND_NOCMD",  // 0
    "COMMAND_CAPTURE",  // 1
    "COMMAND_TRACEMODE",  // 2
    "<obsolete>",  // 3
    "COMMAND_HALT",  // 4
    "COMMAND_GETSTATISTICS",  // 5
    "COMMAND_GETINFO",  // 6
    "COMMAND_REDEFINE_CLASSES",  // 7
    "COMMAND_ENABLE_LOGGING",  // 8
    "COMMAND_LOGGING_MESSAGE_SIZE",  // 9
    "COMMAND_RUNGC",  // 10
    "COMMAND_CREATE_MEMORY_DUMP",  // 11
    "COMMAND_RMIIIOP_FLAG",  // 12
    "COMMAND_CREATE_THREAD_DUMP",  // 13
    "COMMAND_SERVLET_INFO",  // 14
    "COMMAND_THREADSTACKTRACE",  // 15
    "COMMAND_GROUPIDS",  // 16
    "<obsolete>",  // 17
    "<obsolete>",  // 18
    "COMMAND_EXCEPTION_INFO",  // 19
    "COMMAND_LOGGING_INFO",  // 20
    "COMMAND_GETHIBERNATEOVERVIEWSTATISTICS",  // 21
    "COMMAND_CREATE_EXTENDED_MEMORY_DUMP",  // 22
    "COMMAND_WEAKREFHEAPDUMP",  // 23
    "COMMAND_EJB_INFO",  // 24
    "COMMAND_JDBC_INFO",  // 25
    "COMMAND_JMS_INFO",  // 26
    "COMMAND_ADODOTNET_INFO",  // 27
    "COMMAND_TIBCO_INFO",  // 28
    "COMMAND_HEAP_INFO",  // 29
    "COMMAND_MSMQ_INFO",  // 30
    "COMMAND_WEBSERVICE_INFO",  // 31
    "<obsolete>",  // 32
    "COMMAND_EXECPATH_PERCENTAGE",  // 33
    "COMMAND_SESSIONRECORDING_START",  // 34
    "COMMAND_SESSIONRECORDING_STOP",  // 35
    "COMMAND_NOOP",  // 36
    "COMMAND_METHOD_CAPTURE",  // 37
    "COMMAND_METHOD_ENTRYPOINT",  // 38
    "COMMAND_GLOBALSENSORTYPE_CAPTURE",  // 39
    "COMMAND_GLOBALSENSORTYPE_ENTRYPOINT",  // 40
    "COMMAND_SYNCTHRESHOLD",  // 41
    "COMMAND_STRINGCAPTURELENGTH",  // 42
    "COMMAND_ADD_JMX_SUBSCRIPTION",  // 43
    "COMMAND_REMOVE_JMX_SUBSCRIPTION",  // 44
    "COMMAND_UPDATE_JMX_SUBSCRIPTION",  // 45
    "COMMAND_REMOVE_ALL_JMX_SUBSCRIPTIONS",  // 46
    "COMMAND_REQUEST_JMX_APPSERVER_PLATFORM_ID",  // 47
    "COMMAND_APPLY_CHANGES",  // 48
    "COMMAND_CAPTURECPUTIMES",  // 49
    "COMMAND_SYNCENABLED",  // 50
    "COMMAND_INITIAL_SETUP_COMPLETED",  // 51
    "COMMAND_OVERRIDE_LOGLEVELS",  // 52
    "COMMAND_CAPTURE_EVENT_STATISTICS",  // 53
    "COMMAND_EXTENDED_ADD_JMX_SUBSCRIPTION",  // 54
    "COMMAND_EXTENDED_ADD_PMI_SUBSCRIPTION",  // 55
    "COMMAND_EXTENDED_REMOVE_SUBSCRIPTION",  // 56
    "COMMAND_EXTENDED_REMOVE_ALL_SUBSCRIPTIONS",  // 57
    "COMMAND_EXTENDED_ADD_PERF_MON_SUBSCRIPTION",  // 58
    "COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS",  // 59
    nullptr,  // 60
    "COMMAND_HOT_SENSOR_PLACEMENT_RECOVERY_DATA",  // 61
    "COMMAND_EXTENDED_ADD_PROC_PERF_SUBSCRIPTIONS",  // 62
    "COMMAND_SERVER_ID",  // 63
    "COMMAND_MEASUREOVERHEAD",  // 64
    "COMMAND_CONFIGURE_MEASUREOVERHEAD",  // 65
    "COMMAND_REQUEST_LOGFILES",  // 66
    "COMMAND_START_SAMPLING",  // 67
    "COMMAND_STOP_SAMPLING",  // 68
    "COMMAND_CAPTUREDESCHEDULEDTIME",  // 69
    "COMMAND_REQUEST_METRIC_BROWSE_DATA",  // 70
    "COMMAND_CANCEL_METRIC_BROWSE",  // 71
    "COMMAND_TEST_METRIC_JMX",  // 72
    "COMMAND_TEST_METRIC_PMI",  // 73
    "COMMAND_TEST_METRIC_PERFMON",  // 74
    "COMMAND_JAVASCRIPT_INFO",  // 75
    "COMMAND_NETWORK_INFO",  // 76
    "COMMAND_SHUTDOWN",  // 77
    "COMMAND_ENDUSER_TAGGING_INFO",  // 78
    "COMMAND_GLOBALSENSORTYPE_ENABLE",  // 79
    "COMMAND_LIST_LOGFILES",  // 80
    "COMMAND_REQUEST_LOGFILE",  // 81
    "COMMAND_DISABLE_INSTRUMENTATION",  // 82
    "COMMAND_SEND_AGENT_OPTIONS",  // 83
    "COMMAND_SET_TIMER",  // 84
    "COMMAND_START_TRANSACTIONSAMPLING",  // 85
    "COMMAND_STOP_TRANSACTIONSAMPLING",  // 86
    "COMMAND_START_AMBIENTSAMPLING",  // 87
    "COMMAND_STOP_AMBIENTSAMPLING",  // 88
    "COMMAND_CLEAR_TRANSACTIONSAMPLING_CACHE",  // 89
    "COMMAND_COLLECTOR_RECOVERED",  // 90
    "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS",  // 91
    "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_BASE_MEASURE",  // 92
    "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_SUB_MEASURE",  // 93
    "COMMAND_REQUEST_MEASUREMENT_TAG_VALUE",  // 94
    "COMMAND_JS_AGENT_INJECTION_MODE",  // 95
    "COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS_FINISHED",  // 96
    "COMMAND_CLEAR_STRING_CACHE",  // 97
    "COMMAND_RENDERING_PROPERTIES",  // 98
    "COMMAND_NOTIFY_SERVER_CONNECTED",  // 99
    "COMMAND_NOTIFY_HEADERS_LIST",  // 100
    "COMMAND_CUSTOM_SENSOR_PROPERTIES",  // 101
    "COMMAND_VIRTUALIZATION_AND_CLOUD_DETECTION",  // 102
    "COMMAND_SESSIONRECORDING_STATE",  // 103
    "COMMAND_CLIENTSIDE_WEBREQUEST_INFO",  // 104
    "COMMAND_GENERIC_PROPERTIES",  // 105
    "COMMAND_UPDATE_UEM_DEBUGGING_STATE",  // 106
    "COMMAND_MONGODB_INFO",  // 107
    "COMMAND_PHP_CONFIG",  // 108
    "COMMAND_RESTART_AGENT",  // 109
    nullptr,  // 110
    "COMMAND_HADOOP_INFO",  // 111
    "COMMAND_EXTENDED_ADD_HADOOP_SUBSCRIPTIONS",  // 112
    "COMMAND_CASSANDRA_CONFIG",  // 113
    "COMMAND_CLEAR_POOL_CACHE",  // 114
    "COMMAND_UPDATE_COLLECTOR_LIST",  // 115
    "COMMAND_RECONNECT_AGENT",  // 116
    "COMMAND_PROCESS_CONFIG_PROPERTIES",  // 117
    "COMMAND_RECONNECT_TO_COLLECTOR",  // 118
    nullptr,  // 119
};

// APR's text for a status.
util::String errorText(int status) {
    // APR writes the text into this local buffer, cut to its size, so two threads that report
    // errors at the same time do not share one.
    char text[kErrorTextSize];
    apr_strerror(status, text, sizeof text);
    return util::String(text);
}

}  // namespace

// ---- construction and destruction

Controller::Controller(BaseAgent* agent, Configuration* configuration)
    : AgentLogging(agent),
      m_agent(agent),
      m_configuration(configuration),
      m_pool(nullptr, kPoolName),
      m_threadRunning(false),
      m_threadId(pthread_t()),
      m_connected(false),
      m_shuttingDown(false),
      m_logFileReceived(false),
      m_waitingForLogFile(false),
      m_logFileLock(nullptr),
      m_logFileCondition(nullptr),
      m_samplingState(0),
      m_seenCommands(kCommandCount),
      m_initialSetupCompleted(false),
      m_client(nullptr),
      m_lastCommand(0),
      m_reconnectPeriod(kDefaultReconnectPeriod),
      m_logFileWait(kDefaultLogFileWait),
      m_maxPayloadSize(kMaxPayloadSize) {
    // The lock exists from construction on, but the condition that belongs to it is made by
    // init_internal. Code that uses m_logFileCondition therefore looks for null while it holds
    // this lock.
    m_logFileLock = new util::Mutex(m_pool.get(), "Controller_logFileLock");
    try {
        m_parameters.m_methodCaptureBlacklist = new util::Bitset(AgentParameters::kMethodListBits);
        m_parameters.m_methodEntrypointWhitelist = new util::Bitset(AgentParameters::kMethodListBits);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the raw pointers made so far
        // are freed by hand. The whitelist needs no delete, as its allocation is the last step
        // that can fail. If the first allocation fails, the blacklist pointer must still be null
        // from its initialization.
        delete m_parameters.m_methodCaptureBlacklist;
        m_parameters.m_methodCaptureBlacklist = nullptr;
        delete m_logFileLock;
        throw;
    }
}

// The order matters: the thread's command loop uses the client, the method lists and the log file
// lock, so the stop and the join come before these are deleted. The lock goes last because
// shutdown takes it.
Controller::~Controller() {
    shutdown();
    joinThread();
    m_detector.reset();
    delete m_logFileCondition;
    m_logFileCondition = nullptr;
    // The pointer is taken out before the delete, so m_client never holds a client that is already
    // freed.
    delete m_client.exchange(nullptr);
    delete m_parameters.m_methodCaptureBlacklist;
    m_parameters.m_methodCaptureBlacklist = nullptr;
    delete m_parameters.m_methodEntrypointWhitelist;
    m_parameters.m_methodEntrypointWhitelist = nullptr;
    delete m_logFileLock;
}

// ---- logging

bool Controller::isControllerDebug() const {
    // Both must agree: the debug flag of the configuration and the level of the log. Without a
    // configuration or without flags the answer is no, so this may be asked at any time after
    // construction.
    const DebugFlags* flags = m_configuration != nullptr ? m_configuration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugControllerNative.get() && isLoggable(util::Log::kDebug);
}

// The check comes before the formatting, so a switched-off trace formats nothing. The arguments
// are still evaluated by the caller, which is why they should be cheap.
void Controller::debugMessage(const char* format, ...) const {
    if (!isControllerDebug()) {
        return;
    }
    va_list args;
    va_start(args, format);
    logMessageV(util::Log::kDebug, format, args);
    va_end(args);
}

// Runs a hook of a derived controller so that a std::exception from it is logged and goes no
// further. The format must hold exactly one %s, for the text of the exception. Something thrown
// that is not a std::exception passes through to the caller.
template <typename Hook>
void Controller::callHook(Hook hook, const char* format) {
    try {
        hook();
    } catch (const std::exception& e) {
        logMessage(util::Log::kSevere, format, e.what());
    }
}

// ---- start

int Controller::init() {
    return init_internal();
}

// The client is made on first need, because setAgentProperty may want it before init. It is not
// made in the constructor, where a call of the virtual createControllerClient would reach the base
// version only. The release store publishes the finished client to other threads. The check and
// the store are two steps, so first calls must not overlap.
void Controller::ensureClient() {
    if (getClient() == nullptr) {
        m_client.store(createControllerClient(), std::memory_order_release);
    }
}

// Returns 0 once the thread runs, even when the wait for the initial setup timed out. Another
// result is APR_EINVAL for a missing agent or configuration, or the status of a thread that could
// not be started. A second call finds m_thread set and returns 0 without waiting.
int Controller::init_internal() {
    logMessage(util::Log::kFine, "Controller::init_internal called");
    if (m_agent == nullptr || m_configuration == nullptr) {
        logMessage(util::Log::kWarning, "Controller::init_internal(): no agent or configuration");
        return APR_EINVAL;
    }
    ensureClient();
    {
        // The condition must exist before the thread starts: handleLogFileRequest gives up waiting
        // when it finds none.
        util::AutoLock<util::Mutex> lock(m_logFileLock);
        if (m_logFileCondition == nullptr) {
            m_logFileCondition = new util::Condition(m_pool.get());
        }
    }
    if (m_thread != nullptr) {
        return 0;
    }
    // Held in a local until the start has succeeded, so a failed start leaves m_thread null and
    // init can be called again.
    std::unique_ptr<util::AprThread> thread(new util::AprThread(this, nullptr, m_pool.get()));
    {
        // Reset before the start. Done afterwards, it could overwrite the end of a thread that
        // finished at once, and joinThread would then wait its full time for nothing.
        std::lock_guard<std::mutex> lock(m_endMutex);
        m_threadEnded = false;
    }
    try {
        // Set before the start, as the new thread may ask isControllerThread before start returns
        // here. A failed start takes it back, otherwise logOff would leave the closing to a thread
        // that does not exist.
        m_threadRunning.store(true, std::memory_order_release);
        thread->start(util::PlatformInfo::getAgentThreadStackSize());
    } catch (const util::AprException& e) {
        m_threadRunning.store(false, std::memory_order_release);
        const int32_t status = e.getStatus();
        logMessage(util::Log::kWarning, "Controller::init_internal(): Error creating Thread #0x%x - %s",
                   static_cast<unsigned>(status), errorText(status).c_str());
        return status;
    }
    m_thread = std::move(thread);

    InstrumentorClient* instrumentation = m_agent->getInstrumentorClient();
    // Without the instrumentation channel the controller thread makes no connection, so there is
    // no setup to wait for and the start-up goes on.
    if (instrumentation == nullptr || !instrumentation->isConnected()) {
        return 0;
    }
    // The Collector completes the initial setup on the new channel (command 51) before the agent goes on:
    // for the connect time-out at most, within what is left of the start-up's wait, and not after the agent
    // began to stop or was shut down (a restart command may come before the setup).
    const int64_t timeout = m_configuration->getConnectTimeout();
    const util::Deadline deadline = m_agent->boundExchange(util::Deadline::in(timeout));
    for (;;) {
        if (isStopping() || m_agent->isStopRequested() || !isRetryAllowed()) {
            break;
        }
        // A connection alone is not enough: command 51 comes over it later and sets the second
        // flag in handleInitialSetupCompleted.
        if (isConnected() && isInitialSetupCompleted()) {
            break;
        }
        if (deadline.hasPassed()) {
            // The message names the configured time-out, so 30000000 microseconds print as 30
            // seconds, even if boundExchange has made the real wait shorter.
            logMessage(util::Log::kWarning,
                       "Controller::start(): waited for %llu seconds - controller did not finish handshake",
                       static_cast<unsigned long long>(timeout / 1000000));
            break;
        }
        // The state is polled, because the controller thread sets its flags without signalling the
        // thread that waits here.
        apr_sleep(kWaitStep);
    }
    return 0;
}

// ---- the thread

void* Controller::run(apr_thread_t* thread, void*) {
    // Reports the end from a destructor, so that it happens on whichever path runControllerThread
    // returns. The flag changes under m_endMutex, so joinThread cannot miss it between testing the
    // flag and going to sleep.
    struct Ended {
        Controller& controller;
        ~Ended() {
            std::lock_guard<std::mutex> lock(controller.m_endMutex);
            controller.m_threadEnded = true;
            controller.m_threadEndedCondition.notify_all();
        }
    } ended{*this};
    runControllerThread(thread);
    return nullptr;
}

// The flag is asked first because the id means nothing without a running thread: at the beginning
// it is a default value, and after a join the system may give the same id to another thread.
// shutdown, joinThread and logOff need the answer so that the thread never waits for itself.
bool Controller::isControllerThread() const {
    return m_threadRunning.load(std::memory_order_acquire) &&
           pthread_equal(m_threadId.load(std::memory_order_acquire), pthread_self()) != 0;
}

// Each turn of the loop tries one connection and serves its commands until runCommandLoop returns
// or throws, then cleans up and waits m_reconnectPeriod. The local reconnecting outlives a turn:
// it is set by a failed attempt, holds back repeated warnings and tells controlChannelConnected
// that failed attempts came before this success.
void Controller::runControllerThread(apr_thread_t* thread) {
    m_threadId.store(pthread_self(), std::memory_order_release);
    const DebugFlags* flags = m_configuration->getDebugFlags();
    if (isLoggable(util::Log::kFine) || (flags != nullptr && flags->debugLogInternalCPUMetricsNative.get())) {
        logMessage(util::Log::kInfo, "Starting controller");
    }
    if (m_agent->getCpuConsumption() != nullptr) {
        m_agent->getCpuConsumption()->registerCurrentThread(util::String(kThreadName));
    }
    callHook([this] { initControllerThread(); }, "Could not initialize controller thread: %s");

    apr_pool_t* threadPool = thread != nullptr ? apr_thread_pool_get(thread) : nullptr;
    // Writing to a socket whose peer has closed it raises SIGPIPE, and the default action of that
    // signal ends the whole process. The guard stays in place for the rest of this function, so it
    // also covers the log-off at the end.
    util::Signal::AutoBlockSigPipe sigPipe;

    bool reconnecting = false;
    try {
        while (!isStopping() && isRetryAllowed()) {
            bool inCommandLoop = false;
            bool notified = false;
            try {
                InstrumentorClient* instrumentation = m_agent->getInstrumentorClient();
                // The control channel follows the instrumentation channel. While that one is down
                // no connect is tried: the turn falls through to the wait at the bottom and looks
                // again one period later.
                if (instrumentation != nullptr && instrumentation->isConnectedLocked()) {
                    const int rc = connectClient();
                    if (rc != 0) {
                        logMessage(util::Log::kFine, "runControllerThread() - Connect failed: 0x%08X: %s",
                                   static_cast<unsigned>(rc), describeConnectFailure(rc).c_str());
                        // Only the first failure in a row is a warning. The following ones leave
                        // just the fine line above, so a Collector that is away for an hour does
                        // not fill the log.
                        if (!reconnecting) {
                            const EndPoint collector = m_configuration->getCollector();
                            logMessage(util::Log::kWarning,
                                       "Control channel connection to %s:%d lost. Retrying every 10 seconds.",
                                       collector.m_host.c_str(), static_cast<int>(collector.m_port));
                        }
                        // The continue below skips the cleanup and the wait at the end of the
                        // loop, so this path has to wait by itself. Without it a refused connect
                        // would be repeated without a pause.
                        waitUnlessShuttingDown(m_reconnectPeriod);
                        reconnecting = true;
                        continue;
                    }
                    logMessage(util::Log::kInfo, "Control channel connected successfully");
                    const bool reconnected = reconnecting;
                    callHook([this, reconnected] { controlChannelConnected(reconnected); },
                             "Exception while notifying control channel connected: %s");
                    // Tells the catch below where an exception came from. One out of the running
                    // command loop leaves reconnecting false, so the next failed connect is warned
                    // about again; one from connecting counts as a failed attempt.
                    inCommandLoop = true;
                    runCommandLoop();
                    inCommandLoop = false;
                    reconnecting = false;
                }
            } catch (const std::exception& e) {
                reconnecting = !inCommandLoop;
                // Reads and clears the mark that logOff leaves from another thread. One abort thus
                // explains one disconnect only, and the next lost connection is reported as an
                // error again.
                const bool abortedByAgent = m_abortedByAgent.exchange(false, std::memory_order_acq_rel);
                if (!isStopping() && isRetryAllowed()) {
                    if (abortedByAgent) {
                        // The instrumentation channel reconnects, or the agent stops: no error.
                        logMessage(util::Log::kInfo, "Control channel closed by the agent (%s)", e.what());
                    } else {
                        logMessage(util::Log::kSevere,
                                   "Exception in controller: %s. Retrying every 10 seconds.", e.what());
                    }
                    callHook([this] { controlChannelDisconnected(); },
                             "Exception while cleaning up controller: %s");
                    // Keeps the block below from calling controlChannelDisconnected a second time
                    // for the same connection.
                    notified = true;
                }
            }
            // Reached after a command loop that returned as well as after one that threw. If the
            // exception came during a stop or with retries off, the catch above did not call the
            // hook, and it is called here as long as the channel still counts as connected.
            if (isConnected()) {
                if (!notified) {
                    callHook([this] { controlChannelDisconnected(); },
                             "Exception while cleaning up controller: %s");
                }
                disconnectClient();
            }
            // This wait also follows an orderly end, for instance after a reconnect command, so
            // the next connect comes a period later. A stop ends it early.
            waitUnlessShuttingDown(m_reconnectPeriod);
        }
    } catch (...) {
        // Two kinds of exception get here: those that are no std::exception, and those thrown by
        // the cleanup after the inner try. They end this thread only, where an exception that left
        // the thread function would end the process.
        logMessage(util::Log::kSevere, "Unexpected exception in controller thread; the thread ends");
    }

    try {
        // The loop may have been left by an exception with the connection still up, so the log-off
        // is tried once more. It has its own try, because the exit hook below must run in any
        // case.
        if (isConnected()) {
            disconnectClient();
        }
    } catch (...) {
        logMessage(util::Log::kSevere, "Exception while cleaning up controller: %s", "unknown exception");
    }
    logMessage(util::Log::kFine, "Exiting controller thread");
    callHook([this] { exitControllerThread(); }, "Could not uninitialize controller thread: %s");
    // Asked again after the exit hook, so that a change made by the hook is noticed too. Without
    // an APR thread both pointers are null and match.
    apr_pool_t* poolNow = thread != nullptr ? apr_thread_pool_get(thread) : nullptr;
    if (poolNow != threadPool) {
        logMessage(util::Log::kSevere, "Pool inside thread has been modified (from 0x%08X to 0x%08X)",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(threadPool)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(poolNow)));
        logMessage(util::Log::kSevere, "cannot terminate normally - we would risk a segfault!");
    }
}

// Sleeps for micros at most and works out the rest after each wake-up: with 10 seconds asked and a
// wake-up after 4 without a stop, it waits for 6 more. If the wall clock is set back, elapsed
// turns negative and the wait ends instead of growing by the size of the step.
void Controller::waitUnlessShuttingDown(int64_t micros) {
    const int64_t start = util::TimeProvider::getWallClockMicros();
    for (;;) {
        // Read before the flag: a shutdown after the reading ends the wait at once.
        const uint32_t seen = m_shutdownBell.sequence();
        if (isStopping()) {
            return;
        }
        const int64_t elapsed = util::TimeProvider::getWallClockMicros() - start;
        if (elapsed >= micros || elapsed < 0) {
            return;
        }
        m_shutdownBell.wait(seen, micros - elapsed);
    }
}

// ---- connection

int Controller::connectClient() {
    // The result 0 means connected, with m_connected set. kStatusNotNow means that no attempt was
    // made or that a stop overtook it, and other values come from the client's connect. The flag
    // is looked at before the mutex is taken, so a stopping thread starts no new handshake.
    if (isStopping()) {
        return kStatusNotNow;
    }
    ControllerClient* client = getClient();
    if (client == nullptr) {
        return kStatusNotNow;
    }
    InstrumentorClient* instrumentation = m_agent->getInstrumentorClient();
    // The first connect skips this. From the second on, an instrumentation channel that says it is
    // connected must also confirm it, otherwise the attempt is put off to a later turn of the
    // loop.
    if (m_connectedBefore && instrumentation != nullptr && instrumentation->isConnected() &&
        !instrumentation->confirmConnection()) {
        return kStatusNotNow;
    }
    // Cleared before the new connection is made, so that a mark left over from the last one does
    // not pass off a real error as an abort by the agent.
    m_abortedByAgent.store(false, std::memory_order_release);
    int rc = kStatusNotNow;
    client->lockSocket();
    try {
        // Asked again under the socket mutex, since the channel may have gone down while this
        // thread waited for the mutex.
        if (instrumentation != nullptr && instrumentation->isConnected()) {
            rc = client->connect(Client::kReasonRegister);
            if (rc == 0) {
                // A stop that came during the handshake wins: m_connected stays false and the
                // caller gets kStatusNotNow, so no command is served on this connection.
                if (!isStopping()) {
                    m_connectedBefore = true;
                    m_connected.store(true, std::memory_order_release);
                    client->unlockSocket();
                    return 0;
                }
                rc = kStatusNotNow;
            }
        }
    } catch (...) {
        client->unlockSocket();
        throw;
    }
    client->unlockSocket();
    return rc;
}

// The log-off runs under the socket mutex, and m_connected is cleared after it, so a second call
// finds nothing to do. If the log-off throws, the mutex is released before the exception goes on,
// otherwise the next lockSocket would block.
int Controller::disconnectClient() {
    ControllerClient* client = getClient();
    if (client == nullptr) {
        return 0;
    }
    client->lockSocket();
    try {
        if (m_connected.load(std::memory_order_acquire) && client->isConnected()) {
            client->logOff(false);
            m_connected.store(false, std::memory_order_release);
        }
    } catch (...) {
        client->unlockSocket();
        throw;
    }
    client->unlockSocket();
    return 0;
}

util::String Controller::describeConnectFailure(int rc) {
    ControllerClient* client = getClient();
    // kStatusNotNow is a status of this class and not a result of the client's connect, so the
    // client has no matching text for it.
    if (rc == kStatusNotNow || client == nullptr) {
        return util::String(
            "not now (the instrumentation channel is not connected, or the controller stops)");
    }
    return client->describeConnectFailure();
}

bool Controller::isConnected() {
    // No lock: the controller thread holds the socket mutex through a handshake, which must not hold up the
    // start-up's look at the channel.
    ControllerClient* client = getClient();
    // m_connected is set only after the client's connect has returned 0, so a channel in the
    // middle of its handshake does not count as connected, whatever the client says of its socket.
    return client != nullptr && client->isConnected() && m_connected.load(std::memory_order_acquire);
}

// Another thread that wants the channel closed must not write a log-off while the controller
// thread reads and writes: it breaks the I/O and leaves the closing to that thread. With keepOpen,
// with no running thread, or on the controller thread itself, the client logs off directly.
void Controller::logOff(bool keepOpen) {
    ControllerClient* client = getClient();
    if (client == nullptr) {
        return;
    }
    if (!keepOpen && m_threadRunning.load(std::memory_order_acquire) && !isControllerThread()) {
        // The controller thread uses the connection: it is woken and closes the connection itself.
        m_abortedByAgent.store(true, std::memory_order_release);
        // The mark above has to be set before this call, so that the woken thread already finds it
        // when its read fails.
        client->getConnection().abortIo();
        return;
    }
    client->logOff(keepOpen);
}

// The flag lives in the client. Before a client exists a call has no effect, and isRetryAllowed
// answers no.
void Controller::setRetryAllowed(bool allowed) {
    ControllerClient* client = getClient();
    if (client != nullptr) {
        client->setRetryAllowed(allowed);
    }
}

bool Controller::isRetryAllowed() const {
    ControllerClient* client = getClient();
    return client != nullptr && client->isRetryAllowed();
}

// Works in a fixed order: flag and bell, cancel of the socket, signal for a log file wait, join,
// and only then close. It may be called on the controller thread too, where it interrupts but does
// not join. If no thread was started, the shutting-down flag stays clear and only the condition is
// freed, which a later init makes again.
void Controller::shutdown() {
    if (isShuttingDown()) {
        // A shutdown that ran on the controller thread could not join it.
        joinThread(m_endWait);
        return;
    }
    logMessage(util::Log::kFine, "Shutting down Controller");
    try {
        ControllerClient* client = getClient();
        if (m_thread != nullptr && client != nullptr) {
            // The flag comes before the bell. waitUnlessShuttingDown reads the bell first and the
            // flag second, so it either sees the flag or is woken by the ring; the other order
            // here could leave it asleep for a whole period.
            m_shuttingDown.store(true, std::memory_order_release);
            m_shutdownBell.ring();
            logMessage(util::Log::kFine, "Interrupting Controller connection");
            // Only the socket is shut down, without the socket mutex (the controller thread may hold it through
            // a handshake with a Collector that does not answer): the controller thread, woken from its read,
            // closes the connection itself, so that its output buffer is never touched by two threads; no
            // connect starts on it any more.
            client->getConnection().cancel();
            {
                // Ends a wait for a remote log file at once.
                util::AutoLock<util::Mutex> lock(m_logFileLock);
                if (m_logFileCondition != nullptr) {
                    m_logFileCondition->signal();
                }
            }
            if (isControllerThread()) {
                // Called by a command on the controller thread: the thread leaves its loop by itself and is
                // joined by a later shutdown or the destructor.
                return;
            }
            logMessage(util::Log::kFine, "Waiting for Controller thread to exit");
            if (!joinThread(m_endWait)) {
                // The thread still runs a command, and may hold the socket and the log file's condition: the
                // connection is cancelled, and the end of the process closes it.
                return;
            }
            logMessage(util::Log::kFine, "Acquiring Controller client lock");
            // The thread has ended by now, so no handshake holds this mutex any more, and the
            // close cannot cut into an answer that is still being written.
            client->lockSocket();
            logMessage(util::Log::kFine, "Closing Controller connection");
            client->getConnection().close();
            client->unlockSocket();
        }
        // Reached after a join or when no thread was started. The condition must not go earlier:
        // handleLogFileRequest waits on it without holding this lock, so only the end of the
        // thread shows that it is out of use.
        util::AutoLock<util::Mutex> lock(m_logFileLock);
        delete m_logFileCondition;
        m_logFileCondition = nullptr;
    } catch (...) {
        // Errors stop here because the destructor calls this function, and an exception that
        // leaves a destructor ends the process.
        logMessage(util::Log::kWarning,
                   "Controller::shutdown(): unable to shutdown socket - native exception thrown!!");
    }
}

// Interrupts the thread as shutdown does but neither joins it nor frees anything, so the caller is
// not held up by a long command. A later shutdown still has to do the rest.
void Controller::requestStop() {
    // As shutdown: nothing to do before the thread was made.
    ControllerClient* client = getClient();
    // The exchange stands last in the condition, so a call that comes before the thread exists
    // leaves the stop flag clear and does not use up the request. Of several later calls only the
    // first gets past it. The flag is then set before the bell rings, as the wait requires.
    if (m_thread == nullptr || client == nullptr || isShuttingDown() ||
        m_stopRequested.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    try {
        m_shutdownBell.ring();
        // As in shutdown: only the socket, without the socket mutex; the controller thread closes it.
        client->getConnection().cancel();
        util::AutoLock<util::Mutex> lock(m_logFileLock);
        if (m_logFileCondition != nullptr) {
            m_logFileCondition->signal();
        }
    } catch (...) {
        logMessage(util::Log::kWarning, "Controller::requestStop(): unable to interrupt the controller thread");
    }
}

// Returns true when no thread is left to wait for, and false on the controller thread itself or
// after a time-out. A negative waitMicros waits without a limit. Otherwise the wait is for
// m_threadEnded, because APR's join takes no time limit.
bool Controller::joinThread(int64_t waitMicros) {
    if (m_thread == nullptr) {
        return true;
    }
    if (isControllerThread()) {
        return false;
    }
    if (waitMicros >= 0) {
        std::unique_lock<std::mutex> lock(m_endMutex);
        // The flag is tested before the first sleep, so a thread that ended earlier is found at
        // once, and it is tested again after each wake-up, so a spurious one does not pass for the
        // end.
        if (!m_threadEndedCondition.wait_for(lock, std::chrono::microseconds(waitMicros),
                                             [this] { return m_threadEnded; })) {
            // Released before the logging, so that a thread which ends just now is not held up at
            // its end report while the message is written.
            lock.unlock();
            const int32_t command = m_lastCommand.load(std::memory_order_relaxed);
            logMessage(util::Log::kWarning,
                       "Controller: the controller thread did not end within %lld ms; it is left to end on its "
                       "own (the last command it took: %d, %s)",
                       static_cast<long long>(waitMicros / 1000), static_cast<int>(command),
                       getCommandName(command));
            // Its pool stays alive for it; m_threadRunning stays set, so that it still knows itself.
            m_thread->forgetThread();
            m_thread.reset();
            return false;
        }
    }
    try {
        // After a timed wait this takes only the thread's last few steps, as the end has been
        // reported already.
        m_thread->join();
    } catch (const std::exception& e) {
        logMessage(util::Log::kWarning, "Controller: joining the controller thread failed: %s", e.what());
    }
    m_thread.reset();
    // Done after a failed join too: from here on the controller counts as having no thread, and
    // logOff uses the client directly again.
    m_threadRunning.store(false, std::memory_order_release);
    return true;
}

// ---- the command loop

void Controller::runCommandLoop() {
    // Returns only when a command asks for the end of the connection; a lost connection or a
    // broken protocol leaves by an exception. One turn takes the header of code, value and size,
    // checks the size, reads the payload, runs the command and flushes its answer, so the next
    // header is read only after the last answer is out.
    ControllerClient* client = getClient();
    util::CpuConsumption* cpu = m_agent->getCpuConsumption();
    for (;;) {
        int32_t code = 0;
        int32_t value = 0;
        int32_t size = 0;
        client->readCommand(code, value, size);
        // Stored before the command runs, so that joinThread can name the command in which the
        // thread hangs. Relaxed order is enough, since the number is only printed.
        m_lastCommand.store(code, std::memory_order_relaxed);
        debugMessage("Controller: command %3i %s, value = %i, size = %i", static_cast<int>(code),
                     getCommandName(code), static_cast<int>(value), static_cast<int>(size));
        // Checked before that many bytes are asked for, because a stream that is out of step can
        // deliver any number here. A size of 0 is fine and so is m_maxPayloadSize itself; -1 or
        // one byte more than the limit is a protocol error.
        if (size < 0 || size > m_maxPayloadSize) {
            logMessage(util::Log::kWarning, "Controller: command %i announces an invalid payload size of %i bytes",
                       static_cast<int>(code), static_cast<int>(size));
            client->raiseCommandProtocolError("Invalid command payload size received. Incompatible protocol?");
        }
        const std::unique_ptr<communication::ByteBuffer> payload = client->readPayload(size);
        // runCommand returns to this mark after the pre-check, so dispatch reads the payload from
        // its start even if preprocessCommand has read a part of it.
        payload->mark();
        if (cpu != nullptr) {
            cpu->updateCurrentThread();
        }
        if (!runCommand(code, value, *payload)) {
            return;
        }
        // Sends what the command wrote. A command that ends the loop does not get here, so
        // handleReconnect flushes its answer itself. Handlers with long work after the answer also
        // flush early.
        client->flush();
    }
}

bool Controller::runCommand(int32_t code, int32_t value, communication::ByteBuffer& payload) {
    ControllerClient* client = getClient();
    // Belongs with hasAnswered in answerFailedCommand: if a handler throws, that tells whether its
    // answer was already written.
    client->beginAnswer();
    try {
        const int32_t checked = preprocessCommand(code, value, payload);
        // kAnswerUnsupported from the pre-check means that it has nothing to say about the
        // command, so dispatch goes on just as with kAnswerOk. Any other code is itself the
        // answer.
        if (checked != kAnswerOk && checked != kAnswerUnsupported) {
            client->writeInt(checked);
            client->flush();
            // Answered by the pre-check: not dispatched, and its seen bit stays as it was.
            return true;
        }
        payload.reset();
        const bool goOn = dispatch(code, value, payload);
        // Marked after the dispatch, so that wasSeen inside a handler speaks of earlier commands
        // only. The first command of a code sets the start value and is not logged as a change,
        // and a command that threw does not count as seen.
        if (goOn) {
            markSeen(code);
        }
        return goOn;
    } catch (const util::ConnectionError&) {
        // A broken connection cannot carry an answer, so the exception goes up to
        // runControllerThread, which cleans up and connects again. This handler and the next must
        // stay ahead of the general ones, which would try to write kAnswerFailed instead.
        throw;
    } catch (const communication::Buffer::BufferCorruptionException&) {
        // A payload that does not decode: the connection ends unanswered and is made again.
        throw;
    } catch (const std::exception& e) {
        answerFailedCommand(code, e.what());
    } catch (...) {
        answerFailedCommand(code, "unknown exception");
    }
    return true;
}

// Keeps both ends in step after a failure. Nothing is written if the answer is already out or the
// command has none. A status command gets kAnswerFailed. For a data command any int would be taken
// for data, so the connection is given up instead.
void Controller::answerFailedCommand(int32_t code, const char* what) {
    logMessage(util::Log::kSevere, "Controller: command %i %s failed: %s", static_cast<int>(code),
               getCommandName(code), what);
    ControllerClient* client = getClient();
    if (client->hasAnswered()) {
        return;
    }
    switch (getAnswerKind(code)) {
        case AnswerKind::kStatus:
            client->writeInt(kAnswerFailed);
            break;
        case AnswerKind::kNone:
            break;
        case AnswerKind::kData:
            // No answer of this command can say that it failed: the connection is made again instead.
            client->raiseCommandProtocolError("Command failed without an answer");
    }
}

// Must agree with dispatch. A command that has an answer but is listed as kNone would leave the
// Collector waiting after a failure, and one that has none but counts as kStatus would send an int
// that the Collector takes for the start of the next answer.
Controller::AnswerKind Controller::getAnswerKind(int32_t code) {
    switch (code) {
        case kGetStatistics:
        case kTestMetricPerfmon:
        case kListLogFiles:
        case kRequestLogFile:
        case kVirtualizationAndCloudDetection:
            return AnswerKind::kData;
        case kCreateThreadDump:
        case kWeakRefHeapDump:
        case kServerId:
        case kRequestMetricBrowseData:
        case kCancelMetricBrowse:
        case kTestMetricJmx:
        case kTestMetricPmi:
        case kShutdown:
        case kDisableInstrumentation:
        case kStopTransactionSampling:
        case kStopAmbientSampling:
        case kClearTransactionSamplingCache:
        case kClearStringCache:
        case kNotifyServerConnected:
        case kNotifyHeadersList:
        case kRestartAgent:
        case kClearPoolCache:
            return AnswerKind::kNone;
        default:
            // New commands fall in here, which suits those whose answer begins with a status.
            // kNoop is one of them although its ticks follow, because the first int can already
            // tell of the failure.
            return AnswerKind::kStatus;
    }
}

// The range is checked because an unknown code is answered and not thrown, so it arrives here too.
// Code 500 is ignored instead of setting a bit outside the set.
void Controller::markSeen(int32_t code) {
    if (code >= 0 && code < kCommandCount) {
        m_seenCommands.set(code);
    }
}

bool Controller::wasSeen(int32_t code) const {
    return m_seenCommands.isSet(code);
}

// Takes any number from the wire: the range is checked before the table is read. Code 36 gives
// COMMAND_NOOP, while 60, a gap in the table, and 500 both give "<unknown>".
const char* Controller::getCommandName(int32_t code) {
    if (code < 0 || code >= kCommandCount || kCommandNames[code] == nullptr) {
        return "<unknown>";
    }
    return kCommandNames[code];
}

// ---- dispatch

bool Controller::dispatch(int32_t code, int32_t value, communication::ByteBuffer& payload) {
    // Returns false only when a handler gives up this connection, as for disabled instrumentation
    // or a reconnect. Most branches read the payload into the parameters, call the hook and write
    // the answer last. That order lets answerFailedCommand still report a failure when the read or
    // the hook throws.
    ControllerClient& client = *getClient();
    AgentParameters& p = m_parameters;
    switch (code) {
        case kCapture:
            handleCapture(value);
            client.writeInt(kAnswerOk);
            break;
        case kGetStatistics:
            getStatistics();
            break;
        case kRedefineClasses:
            redefineClasses(payload, value);
            break;
        case kRunGc:
            debugMessage("Got RunGC command");
            client.writeInt(m_agent->runGarbageCollector() ? kAnswerOk : kAnswerFailed);
            break;
        case kCreateMemoryDump:
        case kCreateExtendedMemoryDump:
            handleMemoryDump(code, value, payload);
            break;
        case kCreateThreadDump:
            // The sense is turned round here: value 0 passes true and any other value passes
            // false.
            m_agent->createThreadDump(value == 0);
            break;
        case kServletInfo:
            client.readAspnetProperties(payload, p);
            servletInfoChanged();
            webRequestInfoChanged();
            client.writeInt(kAnswerOk);
            break;
        case kExceptionInfo:
            // The hook depends on the result of the read, the answer does not: the Collector waits
            // for its status in either case.
            if (client.readExceptionInfo(payload, p)) {
                exceptionInfoChanged();
            }
            client.writeInt(kAnswerOk);
            break;
        case kLoggingInfo:
            if (client.readLoggingInfo(payload, p)) {
                loggingInfoChanged();
            }
            client.writeInt(kAnswerOk);
            break;
        case kWeakRefHeapDump:
            debugMessage("Got Weak Reference Heap Dump command");
            writeLiveObjects(value == 1);
            break;
        case kEjbInfo:
            client.readEjbInfo(payload, p);
            client.writeInt(kAnswerOk);
            break;
        case kJdbcInfo:
        case kAdoDotNetInfo:
            client.readJdbcInfo(payload, p);
            jdbcInfoChanged();
            client.writeInt(kAnswerOk);
            break;
        case kJmsInfo:
            client.readJmsInfo(payload, p);
            messagingInfoChanged();
            client.writeInt(kAnswerOk);
            break;
        case kTibcoInfo:
            client.readTibcoInfo(payload, p);
            messagingInfoChanged();
            client.writeInt(kAnswerOk);
            break;
        case kHeapInfo:
            client.readHeapInfo(payload, p);
            heapInfoChanged();
            client.writeInt(kAnswerOk);
            break;
        case kMsmqInfo:
            client.readMsmqInfo(payload, p);
            messagingInfoChanged();
            client.writeInt(kAnswerOk);
            break;
        case kWebserviceInfo:
            if (client.readWebserviceProperties(payload, p)) {
                webserviceInfoChanged();
            }
            client.writeInt(kAnswerOk);
            break;
        case kExecPathPercentage:
            // The first command sets the start value without a log line, later ones log a change.
            // The hook runs each time, even when the value stayed the same.
            if (value != p.m_execPathPercentage) {
                p.m_execPathPercentage = value;
                if (wasSeen(code)) {
                    logMessage(util::Log::kInfo, "Execpath Percentage properties changed (new value: %d)",
                               static_cast<int>(value));
                }
            }
            execPathPercentageChanged();
            client.writeInt(kAnswerOk);
            break;
        case kSessionRecordingStart:
            client.readSessionRecordingStart(payload, p);
            sessionRecordingChanged();
            client.writeInt(kAnswerOk);
            break;
        case kSessionRecordingStop: {
            util::String empty;
            p.replace(p.m_sessionRecordingText, empty);
            sessionRecordingChanged();
            client.writeInt(kAnswerOk);
            break;
        }
        case kNoop:
            // The timestamp answer is written before the detection is reported. Until
            // kVirtualizationAndCloudDetection has made a detector, there is nothing to report.
            noop();
            reportCloudDetection();
            break;
        case kMethodCapture:
            // The list is read and replaced while the arguments are evaluated, so the update takes
            // place even when nothing is logged. The hook has to follow it to find the new list.
            logListChange(code, updateMethodCaptureList(payload), "Method Capture list (Blacklist) changed.");
            methodCaptureChanged();
            client.writeInt(kAnswerOk);
            break;
        case kMethodEntrypoint:
            logListChange(code, updateMethodEntrypointList(payload), "Method Entrypoint list (Whitelist) changed.");
            methodEntrypointsChanged();
            client.writeInt(kAnswerOk);
            break;
        case kGlobalSensorTypeCapture:
            logListChange(code, updateSensorCaptureList(payload),
                          "Global Sensortype Capture list (BlackList) changed.");
            globalSensorTypeCaptureChanged();
            client.writeInt(kAnswerOk);
            break;
        case kGlobalSensorTypeEntrypoint:
            logListChange(code, updateSensorEntrypointList(payload),
                          "Global Sensortype Entrypoint list (WhiteList) changed.");
            globalSensorTypeEntrypointsChanged();
            captureChanged();
            client.writeInt(kAnswerOk);
            break;
        case kStringCaptureLength:
            handleStringCaptureLength(value);
            client.writeInt(kAnswerOk);
            break;
        case kAddJmxSubscription:
            client.readAddJmxSubscription(payload);
            client.writeInt(kAnswerOk);
            break;
        case kRemoveJmxSubscription:
            client.readRemoveJmxSubscription(payload);
            client.writeInt(kAnswerOk);
            break;
        case kUpdateJmxSubscription:
            client.readUpdateJmxSubscription(payload);
            client.writeInt(kAnswerOk);
            break;
        case kRemoveAllJmxSubscriptions:
        case kRequestJmxAppserverPlatformId:
            client.writeInt(kAnswerOk);
            break;
        case kApplyChanges:
            // The two parts lie one behind the other in the payload, so these reads must keep
            // their order.
            client.readAgentConfigData(payload);
            client.readMethodRuleRealtimeCache(payload);
            client.writeInt(kAnswerOk);
            break;
        case kCaptureCpuTimes:
            handleCaptureCpuTimes(value);
            client.writeInt(kAnswerOk);
            break;
        case kInitialSetupCompleted:
            handleInitialSetupCompleted();
            break;
        case kOverrideLogLevels: {
            int32_t console = 0;
            int32_t file = 0;
            // The levels are read even when value is 0. In that case overrideLogLevels leaves them
            // aside and goes back to the configured ones.
            client.readLogLevels(payload, console, file);
            overrideLogLevels(value != 0, console, file);
            client.writeInt(kAnswerOk);
            break;
        }
        case kCaptureEventStatistics:
            p.m_eventStatisticsOn = value == 1;
            captureEventStatistics();
            client.writeInt(kAnswerOk);
            break;
        case kExtendedAddJmxSubscription:
            client.readExtendedAddJmxSubscription(payload);
            client.writeInt(kAnswerOk);
            break;
        case kExtendedAddPmiSubscription:
            client.readExtendedAddPmiSubscription(payload);
            client.writeInt(kAnswerOk);
            break;
        case kExtendedRemoveSubscription:
            client.readExtendedRemoveSubscription(payload);
            client.writeInt(kAnswerOk);
            break;
        case kExtendedRemoveAllSubscriptions:
            removeAllSubscriptions();
            client.writeInt(kAnswerOk);
            break;
        case kExtendedAddPerfMonSubscription:
            client.readExtendedAddPerfMonSubscription(payload);
            client.writeInt(kAnswerOk);
            break;
        case kExtendedAddBulkSubscriptions:
            client.readExtendedAddBulkSubscriptions(payload, value);
            client.writeInt(kAnswerOk);
            break;
        case kHotSensorPlacementRecoveryData:
            handleRecoveryData(payload);
            client.writeInt(kAnswerOk);
            break;
        case kServerId:
            p.m_serverId = value;
            serverIdChanged();
            debugMessage("ServerID = %i", static_cast<int>(value));
            break;
        case kMeasureOverhead:
            debugMessage("MeasureOverhead = %s", value != 0 ? "true" : "false");
            client.writeInt(kAnswerOk);
            break;
        case kConfigureMeasureOverhead:
            client.readMeasureOverheadConfig(payload);
            client.writeInt(kAnswerOk);
            break;
        case kRequestMetricBrowseData:
            m_agent->browseMetrics(value);
            break;
        case kCancelMetricBrowse:
            m_agent->cancelBrowseMetrics();
            break;
        case kTestMetricJmx:
        case kTestMetricPmi:
            break;
        case kTestMetricPerfmon:
            client.writeString("");
            break;
        case kJavaScriptInfo:
            client.readJavaScriptInfo(payload);
            client.writeInt(kAnswerOk);
            break;
        case kNetworkInfo:
            client.readNetworkInfo(payload);
            client.writeInt(kAnswerOk);
            break;
        case kShutdown:
            handleShutdownCommand(payload.get());
            break;
        case kEndUserTaggingInfo:
            client.readEndUserTaggingInfo(payload, p);
            endUserTaggingInfoChanged();
            client.writeInt(kAnswerOk);
            break;
        case kGlobalSensorTypeEnable:
            updateSensorEnableList(payload);
            globalSensorTypeEnableChanged();
            client.writeInt(kAnswerOk);
            break;
        case kListLogFiles:
            // The hook comes first, so that a derived controller can hand in the files of remote
            // agents through setRemoteLogFiles before the client answers with the list.
            listLogFiles();
            client.listLogFiles(value != 0);
            break;
        case kRequestLogFile:
            handleLogFileRequest(payload);
            break;
        case kDisableInstrumentation:
            return handleDisableInstrumentation(payload);
        case kSendAgentOptions: {
            std::unique_ptr<util::Properties> options = client.readAgentOptions(payload);
            applyAgentOptions(*options);
            client.writeInt(kAnswerOk);
            break;
        }
        case kStartTransactionSampling:
            handleTransactionSampling(payload);
            break;
        case kStopTransactionSampling:
            stopTransactionSampling();
            if (m_samplingState != kSamplingStopped) {
                logMessage(util::Log::kInfo, "Transaction sampling stopped.");
            }
            m_samplingState = kSamplingStopped;
            break;
        case kStartAmbientSampling: {
            int32_t ambient = 0;
            client.readAmbientSampling(payload, ambient);
            startAmbientSampling(ambient);
            client.writeInt(getMaxSamplingMethodTableSize());
            break;
        }
        case kStopAmbientSampling:
            stopAmbientSampling();
            break;
        case kClearTransactionSamplingCache:
            clearTransactionSamplingCache();
            break;
        case kCollectorRecovered:
        case 91:
        case 92:
        case 93:
        case kRequestMeasurementTagValue:
            client.writeInt(kAnswerOk);
            break;
        case kJsAgentInjectionMode: {
            util::String mode;
            bool flagA = false;
            bool flagB = false;
            SpecificInjectionSettings settings;
            client.readJsAgentInjectionMode(payload, mode, flagA, flagB, settings);
            jsAgentInjectionModeChanged(mode, flagA, flagB, settings);
            client.writeInt(kAnswerOk);
            break;
        }
        case kExtendedAddBulkSubscriptionsFinished:
            client.readExtendedAddBulkSubscriptionsFinished(payload);
            client.writeInt(kAnswerOk);
            break;
        case kClearStringCache: {
            std::unique_ptr<int32_t[]> ids;
            // The count is taken in a statement of its own because readCacheIds fills ids. Within
            // one call the compiler could evaluate the move before the read. Ownership of the
            // array then passes to the hook.
            const int32_t count = readCacheIds(payload, ids);
            clearStringCache(count, std::move(ids));
            break;
        }
        case kRenderingProperties:
            client.readRenderingProperties(payload);
            client.writeInt(kAnswerOk);
            break;
        case kNotifyServerConnected:
            notifyServerConnected(value != 0);
            break;
        case kNotifyHeadersList:
            client.readHeadersList(payload, p);
            headersListChanged();
            break;
        case kCustomSensorProperties:
            client.readCustomSensorProperties(payload);
            client.writeInt(kAnswerOk);
            break;
        case kVirtualizationAndCloudDetection:
            handleCloudDetection();
            break;
        case kSessionRecordingState:
            client.readSessionRecordingState(payload, p);
            sessionRecordingStateChanged();
            client.writeInt(kAnswerOk);
            break;
        case kClientSideWebRequestInfo:
            client.readClientSideWebrequestProperties(payload, p);
            clientSideWebRequestInfoChanged();
            client.writeInt(kAnswerOk);
            break;
        case kGenericProperties:
        case kProcessConfigProperties:
            handleProperties(code, payload);
            break;
        case kUpdateUemDebuggingState:
            client.readUemDebuggingState(payload, p);
            clientSideWebRequestInfoChanged();
            client.writeInt(kAnswerOk);
            break;
        case kMongoDbInfo:
            client.readMongoDbInfo(payload);
            client.writeInt(kAnswerOk);
            break;
        case kPhpConfig:
            phpConfig(payload);
            client.writeInt(kAnswerOk);
            break;
        case kRestartAgent:
            restartAgent();
            break;
        case kHadoopInfo:
            client.readHadoopInfo(payload);
            client.writeInt(kAnswerOk);
            break;
        case kCassandraConfig:
            client.readCassandraConfig(payload);
            client.writeInt(kAnswerOk);
            break;
        case kClearPoolCache: {
            std::unique_ptr<int32_t[]> ids;
            const int32_t count = readCacheIds(payload, ids);
            clearPoolCache(count, std::move(ids));
            break;
        }
        case kUpdateCollectorList:
            client.readCollectorList(payload, false);
            client.writeInt(kAnswerOk);
            break;
        case kReconnectAgent:
            return handleReconnect(code, value != 0);
        case kReconnectToCollector:
            client.readCollectorList(payload, true);
            // The fixed false is for onlyIfDifferent. With kReconnectAgent the value decides,
            // while this command asks for the reconnect in any case. The list above is read first,
            // so a payload that does not decode is never answered with kAnswerOk.
            return handleReconnect(code, false);
        case kClockValues:
            sendClockValues();
            break;
        default:
            // runCommandLoop has already read the whole payload by its announced size, so an
            // unknown command leaves nothing behind in the stream and the connection can go on.
            logMessage(util::Log::kSevere, "Controller: Received unknown command %i", static_cast<int>(code));
            client.writeInt(kAnswerUnsupported);
            break;
    }
    return true;
}

// ---- handlers

void Controller::handleCapture(int32_t value) {
    const bool capture = value != 0;
    // The first command runs the hook even if its value equals the start value, so a derived
    // controller hears of the setting at least once. After that only a real change is logged and
    // passed on.
    if (!wasSeen(kCapture)) {
        m_parameters.m_capture = capture;
        captureChanged();
        return;
    }
    if (capture != m_parameters.m_capture) {
        m_parameters.m_capture = capture;
        logMessage(util::Log::kInfo, "Capture option changed (new value: %d)", static_cast<int>(value));
        captureChanged();
    }
}

void Controller::handleMemoryDump(int32_t code, int32_t value, communication::ByteBuffer& payload) {
    ControllerClient& client = *getClient();
    int32_t first = 0;
    int32_t second = 0;
    if (code == kCreateExtendedMemoryDump) {
        // Read before the checks, so that a refused command still takes its payload.
        first = payload.getInt();
        second = payload.getInt();
        debugMessage("Got Memory Dump receive command");
    } else {
        debugMessage("Got Simple Memory Dump receive command");
    }
    // A refusal is a warning in the log and kAnswerFailed for the Collector, and
    // checkMemoryDumpAllowed is not even asked.
    if (m_configuration->getEnforcePci()) {
        logMessage(util::Log::kWarning, "Prevented memory dump due to pci mode.");
        client.writeInt(kAnswerFailed);
        client.flush();
        return;
    }
    const int32_t allowed = m_agent->checkMemoryDumpAllowed();
    client.writeInt(allowed);
    // The verdict is sent before the dump starts, so the Collector has it however long the dump
    // takes. If the dump then throws, the answer is already out and answerFailedCommand only logs.
    client.flush();
    if (allowed != BaseAgent::kMemoryDumpAllowed) {
        return;
    }
    if (code == kCreateExtendedMemoryDump) {
        m_agent->createExtendedMemoryDump(value != 0, first != 0, second != 0);
    } else {
        m_agent->createMemoryDump(value != 0);
    }
}

void Controller::handleStringCaptureLength(int32_t value) {
    // Only the low 16 bits of the value count: 70000 is taken as 4464, as 70000 - 65536 = 4464.
    // The comparison below uses the shortened number, so the same command sent twice is no change.
    const int16_t length = static_cast<int16_t>(value & 0xffff);
    if (length != m_parameters.m_stringCaptureLength) {
        m_parameters.m_stringCaptureLength = length;
        if (wasSeen(kStringCaptureLength)) {
            logMessage(util::Log::kInfo, "String Capture Length option changed (new value: %d)",
                       static_cast<int>(length));
        }
    }
    debugMessage("max. string capture length = %i", static_cast<int>(m_parameters.m_stringCaptureLength));
    stringCaptureLengthChanged();
}

void Controller::handleCaptureCpuTimes(int32_t value) {
    if (value != m_parameters.m_captureCpuTimes) {
        // Two views of one setting: the flag is true for both 1, enabled, and 2, automatic, while
        // m_captureCpuTimes keeps which of them it was.
        m_parameters.m_cpuTimesOn = value != 0;
        m_parameters.m_captureCpuTimes = value;
        if (wasSeen(kCaptureCpuTimes)) {
            logMessage(util::Log::kInfo, "Capture CPU Times option changed (new value: %s)",
                       getCaptureCpuTimesName(value));
        }
    }
    captureCpuTimesChanged();
}

void Controller::handleInitialSetupCompleted() {
    // Set first because init_internal polls it: the start-up can go on while this thread still
    // writes the report. The report belongs here since the setup commands have filled the
    // parameters by now.
    m_initialSetupCompleted.store(true, std::memory_order_release);
    getStatusReport();
    ControllerClient& client = *getClient();
    client.writeInt(kAnswerOk);
    // Flushed before the hook, so that its work does not hold back the answer. If the hook throws,
    // the failure is logged and no second answer is written.
    client.flush();
    initialSetupCompleted();
}

void Controller::handleRecoveryData(communication::ByteBuffer& payload) {
    // All five blobs are read before any is stored.
    std::unique_ptr<util::Bin> blobs[5];
    for (std::unique_ptr<util::Bin>& blob : blobs) {
        blob.reset(new util::Bin());
        payload.getBin(*blob);
    }
    technology::shared::RecoveryInformation* recovery = m_agent->getRecoveryInformation();
    if (recovery == nullptr) {
        return;
    }
    // Each release hands one blob over to the recovery object, which owns it from then on; the
    // indexes follow the order in the payload. Without a recovery object the return above lets the
    // unique_ptrs free all five.
    recovery->setInstrumentation(blobs[0].release());
    recovery->setClassRuleCache(blobs[1].release());
    recovery->setMethodRuleCache(blobs[2].release());
    recovery->setSensors(blobs[3].release());
    recovery->setDelegationGroupCache(blobs[4].release());
}

void Controller::handleLogFileRequest(communication::ByteBuffer& payload) {
    ControllerClient& client = *getClient();
    util::String name;
    // The name is kept for a possible request to a remote agent. The flip makes the same bytes
    // readable again, as the client reads the name for its own look-up.
    payload.getString16(name);
    payload.flip();
    // True means that the client has dealt with the request, answer included, so nothing more may
    // be written here.
    if (client.requestLogFile(payload)) {
        return;
    }
    // A remote agent's file: asked for through the hook, delivered through wakeMainThread. The flag is
    // cleared before asking, so that a delivery that comes at once is not lost.
    m_logFileReceived.store(false, std::memory_order_release);
    requestLogFile(name);
    const int64_t start = util::TimeProvider::getWallClockMicros();
    while (!m_logFileReceived.load(std::memory_order_acquire)) {
        // The limit holds for the whole wait, so a turn that ended without a file waits only for
        // the rest. As in waitUnlessShuttingDown, a clock that was set back ends the wait.
        const int64_t elapsed = util::TimeProvider::getWallClockMicros() - start;
        if (elapsed >= m_logFileWait || elapsed < 0) {
            break;
        }
        util::Condition* condition = nullptr;
        {
            util::AutoLock<util::Mutex> lock(m_logFileLock);
            condition = m_logFileCondition;
        }
        if (condition == nullptr) {
            break;
        }
        // The condition lives until shutdown, which runs on this thread or after it ended.
        m_waitingForLogFile.store(true, std::memory_order_release);
        const bool signalled = condition->timedWait(m_logFileWait - elapsed);
        m_waitingForLogFile.store(false, std::memory_order_release);
        // shutdown and requestStop signal the same condition without a file. Any signal therefore
        // ends the wait, and the received flag decides below whether there are bytes to send.
        if (signalled) {
            break;
        }
    }
    util::Bin bytes;
    if (m_logFileReceived.load(std::memory_order_acquire)) {
        // Copied and cleared under the lock that wakeMainThread holds while it writes, so the
        // bytes are complete and are not handed out a second time.
        util::AutoLock<util::Mutex> lock(m_logFileLock);
        bytes = m_logFileBytes;
        m_logFileBytes.clear();
    }
    // An empty delivery is answered like a missing file. Exactly one of the two answers goes out,
    // which the Collector needs because this is a data command.
    if (!bytes.isEmpty()) {
        logMessage(util::Log::kFine, "Received remote agent log file");
        client.writeRemoteLogFile(bytes);
    } else {
        client.writeNoLogFile();
    }
}

// The entries belong to this call: with a client they go on to its log file handler, and without
// one they are freed here, since nobody else would do it.
void Controller::setRemoteLogFiles(util::TypedLinkedList<apr_finfo_t*>& files) {
    ControllerClient* client = getClient();
    if (client == nullptr) {
        LogFileRequestHandler::freeEntries(files);
        return;
    }
    client->getLogFileHandler().setRemoteFiles(files);
}

// Stores the bytes, then sets the flag, then signals, so that whoever sees the flag finds the
// bytes ready. An earlier delivery that was not fetched is overwritten. The main thread of the
// messages is the controller thread waiting in handleLogFileRequest.
void Controller::wakeMainThread(const util::Bin& bytes) {
    util::AutoLock<util::Mutex> lock(m_logFileLock);
    m_logFileBytes = bytes;
    m_logFileReceived.store(true, std::memory_order_release);
    if (m_waitingForLogFile.load(std::memory_order_acquire) && m_logFileCondition != nullptr) {
        m_logFileCondition->signal();
        logMessage(util::Log::kFine, "Woke up main thread");
    } else {
        logMessage(util::Log::kFine, "Skipping waking up main thread, he's already awake");
    }
}

// The payload holds one id, the number n of further ids, and then those n ids. The ints 7, 2, 8, 9
// give the array 7, 8, 9 and the result 3. The result is never below 1, as the first id is always
// there.
int32_t Controller::readCacheIds(communication::ByteBuffer& payload, std::unique_ptr<int32_t[]>& ids) {
    const int32_t first = payload.getInt();
    const int32_t n = payload.getInt();
    if (n < 0) {
        throw communication::Buffer::BufferCorruptionException("negative cache id count");
    }
    // Compared in 64 bits: with n = 0x40000000 the product would wrap to 0 in 32 bits and pass.
    // The check stands before the allocation, so a wrong count cannot ask for a huge array.
    if (static_cast<uint64_t>(n) * 4u > payload.remaining()) {
        throw communication::Buffer::BufferUnderflowException("buffer underflow: cache ids past the payload",
                                                              static_cast<int32_t>(payload.position()),
                                                              static_cast<int32_t>(payload.limit()));
    }
    // One more for the first id. n is at most a quarter of the remaining payload by now, so n + 1
    // cannot overflow.
    ids.reset(new int32_t[static_cast<size_t>(n) + 1]);
    ids[0] = first;
    for (int32_t i = 1; i <= n; ++i) {
        ids[i] = payload.getInt();
    }
    return n + 1;
}

bool Controller::handleDisableInstrumentation(communication::ByteBuffer& payload) {
    const int32_t reason = payload.get();
    getClient()->flush();
    // If the agent really disables itself, the connection ends and the status hook hears the
    // command code. Otherwise the reason is only stored as the instrumentation state, and the
    // channel goes on serving commands.
    if (m_agent->disableInstrumentation(reason)) {
        agentStatusChanged(kDisableInstrumentation);
        return false;
    }
    logMessage(util::Log::kWarning, "Controller: received disable instrumentation command from collector (reason=%i)",
               static_cast<int>(reason));
    m_agent->setInstrumentationState(reason);
    return true;
}

bool Controller::handleReconnect(int32_t code, bool onlyIfDifferent) {
    ControllerClient& client = *getClient();
    client.writeInt(kAnswerOk);
    // The answer must leave before the reconnect, which may take this connection down, and because
    // the false returned below skips the flush of the command loop.
    client.flush();
    if (m_agent->reconnectToCollector(onlyIfDifferent, true)) {
        agentStatusChanged(code);
        return false;
    }
    return true;
}

void Controller::handleCloudDetection() {
    // The detection runs on the first request only. The detector is kept, so later requests are
    // answered from its result and each no-op can report it. A factory that gives null is asked
    // again next time.
    if (!m_detector) {
        util::VirtualizationDetectorCommon* detector =
            m_detectorFactory ? m_detectorFactory(m_agent)
                              : new util::VirtualizationDetectorCommon(m_agent != nullptr ? m_agent->getLog()
                                                                                          : nullptr);
        m_detector.reset(detector);
        if (m_detector) {
            m_detector->detect();
        }
    }
    if (!m_detector) {
        // No detector: the kinds of a detection that found neither cloud nor hypervisor.
        getClient()->readCloudDetection(util::VirtualizationDetectorCommon::kCloudNotDetected,
                                        util::VirtualizationDetectorCommon::kHypervisorUnknown);
        return;
    }
    getClient()->readCloudDetection(m_detector->getCloudType(), m_detector->getHypervisorType());
}

void Controller::reportCloudDetection() {
    if (m_detector) {
        m_detector->reportDetection(m_agent != nullptr ? m_agent->getEventSender() : nullptr);
    }
}

void Controller::handleProperties(int32_t code, communication::ByteBuffer& payload) {
    // Both commands carry their properties in the same form, and the code only picks who takes
    // them. A taker that returns false turns into kAnswerFailed for the Collector.
    util::Properties properties(false);
    getClient()->readGenericProperties(payload, properties);
    const bool done =
        code == kGenericProperties ? genericProperties(properties) : processConfigProperties(properties);
    getClient()->writeInt(done ? kAnswerOk : kAnswerFailed);
}

void Controller::handleTransactionSampling(communication::ByteBuffer& payload) {
    int32_t first = 0;
    int64_t second = 0;
    getClient()->readTransactionSampling(payload, first, second);
    startTransactionSampling(first, second);
    // The answer to a sampling start is the size of the method table and not kAnswerOk. It is
    // written after the hook, so a hook that throws can still be answered with kAnswerFailed.
    getClient()->writeInt(getMaxSamplingMethodTableSize());
    if (m_samplingState != kSamplingStarted) {
        logMessage(util::Log::kInfo, "Transaction sampling started.");
    }
    m_samplingState = kSamplingStarted;
}

int32_t Controller::getMaxSamplingMethodTableSize() const {
    return static_cast<int32_t>(m_configuration->getMaxSamplingMethodTableSize());
}

// Returns whether the agent was shut down. A reason outside the two known ones is refused with a
// warning, and the agent keeps running.
bool Controller::handleShutdownCommand(int32_t reason) {
    switch (reason) {
        case kShutdownLowCollectorMemory:
            logMessage(util::Log::kSevere,
                       "Shutting down Agent due to low Collector memory. Please configure Agent to use a different "
                       "Collector.");
            break;
        case kShutdownIncompatibleJvmOptions:
            logMessage(util::Log::kSevere,
                       "Shutting down Agent due to incompatible JVM options. Please check agent's command line.");
            break;
        default:
            logMessage(util::Log::kWarning, "Received unknown shutdown reason %d. Refusing to shutdown.",
                       static_cast<int>(reason));
            return false;
    }
    // Logs the channels off and clears their retry flags: this connection ends and the thread leaves its
    // loop; nothing here joins the thread.
    m_agent->shutdown(false);
    return true;
}

// ---- lists

int32_t Controller::updateMethodList(communication::ByteBuffer& payload, util::Bitset* list) {
    // The ids go into a fresh set first, so a payload that breaks off in the middle leaves the
    // current list untouched. The comparison has to come before the replace, which changes the
    // list it compares with.
    util::Bitset fresh(AgentParameters::kMethodListBits);
    getClient()->readMethodIdList(payload, fresh);
    const int32_t result = fresh.equals(*list) ? ControllerClient::kListUnchanged : ControllerClient::kListChanged;
    m_parameters.replace(*list, fresh);
    return result;
}

int32_t Controller::updateMethodCaptureList(communication::ByteBuffer& payload) {
    return updateMethodList(payload, m_parameters.m_methodCaptureBlacklist);
}

int32_t Controller::updateMethodEntrypointList(communication::ByteBuffer& payload) {
    return updateMethodList(payload, m_parameters.m_methodEntrypointWhitelist);
}

int32_t Controller::updateSensorCaptureList(communication::ByteBuffer& payload) {
    return getClient()->readSensorList(payload, m_parameters.m_sensorCaptureBlacklist.get());
}

int32_t Controller::updateSensorEntrypointList(communication::ByteBuffer& payload) {
    return getClient()->readSensorList(payload, m_parameters.m_sensorEntrypointWhitelist.get());
}

int32_t Controller::updateSensorEnableList(communication::ByteBuffer& payload) {
    return getClient()->readSensorList(payload, m_parameters.m_sensorEnableWhitelist.get());
}

// The first list after the start nearly fills an empty one and would look like a change, so it is
// not logged. The result must be the one of the update just made.
void Controller::logListChange(int32_t code, int32_t result, const char* text) {
    if (wasSeen(code) && result == ControllerClient::kListChanged) {
        logMessage(util::Log::kInfo, "%s", text);
    }
}

// The list ends at the first 0, or after maxCount entries when it is full. The entries 3, 7, 0, 9
// give "[3, 7]", and a list that starts with 0 gives "[]".
util::String Controller::formatSensorList(const util::RelaxedAtomic<int32_t>* list, int32_t maxCount) {
    util::String text("[");
    for (int32_t i = 0; i < maxCount && list[i] != 0; ++i) {
        if (i > 0) {
            text.append(", ");
        }
        text.append(util::String::valueOf(static_cast<int>(list[i])));
    }
    text.append("]");
    return text;
}

const char* Controller::getCaptureCpuTimesName(int32_t value) {
    switch (value) {
        case 0:
            return "disabled";
        case 1:
            return "enabled";
        case 2:
            return "automatic";
        default:
            return "<unknown>";
    }
}

// ---- operations for the agent

void Controller::disableCapture() {
    // The hook runs even if capture was off already. A later capture command with a value other
    // than 0 turns capture on again.
    m_parameters.m_capture = false;
    captureChanged();
}

void Controller::setAgentProperty(const util::String& key, const util::String& value) {
    // Properties may be set before init, so the client that takes them is made here if need be.
    // init_internal then finds it and keeps it.
    ensureClient();
    getClient()->setAgentProperty(key, value);
}

void Controller::resetMetricStringCaches() {
    if (m_agent != nullptr) {
        m_agent->resetMetricTextCaches();
    }
}

void Controller::sendTimestamp() {
    // The clock is read before anything is written, so an exception from it leaves no half answer
    // behind: a status int followed by one long.
    const int64_t ticks = m_agent->getTimeProvider()->getTicks();
    ControllerClient& client = *getClient();
    client.writeInt(kAnswerOk);
    client.writeLong(ticks);
}

// The answer is a status and two longs. The first comes from getTimestamp, which a derived
// controller may replace; in the base both are ticks of the same clock, read one after the other.
void Controller::sendClockValues() {
    const int64_t timestamp = getTimestamp();
    const int64_t ticks = m_agent->getTimeProvider()->getTicks();
    ControllerClient& client = *getClient();
    client.writeInt(kAnswerOk);
    client.writeLong(timestamp);
    client.writeLong(ticks);
}

// ---- virtual operations of the base

void Controller::getStatusReport() {
    util::Log* log = m_agent->getLog();
    if (log == nullptr) {
        return;
    }
    const AgentParameters& p = m_parameters;
    // One aligned row, written when its level is loggable; the value is formatted by the caller.
    auto row = [log](int32_t level, const char* label, const util::String& value) {
        if (log->isLoggable(level)) {
            log->logAligned(level, kStatusColumn, label, "%s", value.c_str());
        }
    };
    // A row with the usual value is a fine line; one with another value is written at info.
    auto usual = [](bool isUsual) { return isUsual ? util::Log::kFine : util::Log::kInfo; };
    util::String text;

    row(util::Log::kInfo, "Agent ID", text.format("%08x", static_cast<unsigned>(m_agent->getAgentId())));
    row(util::Log::kInfo, "Server ID", text.format("%d", static_cast<int>(m_agent->getServerId())));
    row(util::Log::kInfo, "Process ID", text.format("%d", static_cast<int>(getpid())));
    // Read once into a local, so that the level and the text come from the same number. The unit
    // is a thousandth of a percent: 100000 prints as 100.0% at fine, 12500 as 12.5% at info.
    const int32_t percentage = p.m_execPathPercentage;
    row(usual(percentage == kUsualExecPathPercentage), "Trellway percentage",
        text.format("%3.1f%%", percentage / 1000.0));
    const bool capture = p.m_capture;
    row(usual(capture), "Capture", util::String(capture ? "enabled" : "disabled"));
    const int32_t bufferCount = m_configuration->getEventBufferCount();
    // The names in the configuration are neutral: parameter 2 is reported as the buffer size here,
    // and parameter 1 below as the saturation threshold in percent.
    const int32_t bufferSize = m_configuration->getEventBufferParameter2();
    row(usual(bufferCount == kUsualBufferCount && bufferSize == kUsualBufferSize), "Buffers",
        text.format("%dx%d bytes", static_cast<int>(bufferCount), static_cast<int>(bufferSize)));
    const int32_t saturation = m_configuration->getEventBufferParameter1();
    row(usual(saturation == kUsualSaturationThreshold), "Buffer saturation threshold",
        text.format("%d%%", static_cast<int>(saturation)));
    const int32_t cpuTimes = p.m_captureCpuTimes;
    row(usual(p.m_cpuTimesOn), "Capture CPU times",
        util::String(cpuTimes == 1 ? "enabled" : (cpuTimes == 0 ? "disabled" : "automatic")));
    // row looks at the level itself, but its arguments are built before the call. This check saves
    // turning five lists into text when nobody would see them.
    if (log->isLoggable(util::Log::kFine)) {
        row(util::Log::kFine, "Blacklist (method, capture)", p.m_methodCaptureBlacklist->toString());
        row(util::Log::kFine, "Whitelist (method, entrypoint)", p.m_methodEntrypointWhitelist->toString());
        row(util::Log::kFine, "Blacklist (sensor, capture)",
            formatSensorList(p.m_sensorCaptureBlacklist.get(), AgentParameters::kSensorTypeListSize));
        row(util::Log::kFine, "Whitelist (sensor, entrypoint)",
            formatSensorList(p.m_sensorEntrypointWhitelist.get(), AgentParameters::kSensorTypeListSize));
        row(util::Log::kFine, "Whitelist (sensor, enable)",
            formatSensorList(p.m_sensorEnableWhitelist.get(), AgentParameters::kSensorTypeListSize));
    }
    const bool recovery = isRecoveryEnabled();
    row(recovery ? util::Log::kInfo : util::Log::kFine, "Recovery",
        util::String(recovery ? "enabled" : "disabled"));
    row(util::Log::kFine, "JS Agent feature count",
        text.format("%d", static_cast<int>(p.m_jsAgentFeatures.size())));
    for (int i = 0; i < p.m_jsAgentFeatures.size(); ++i) {
        JsAgentFeature::describe(p.m_jsAgentFeatures.get(i), log);
    }
}

bool Controller::isRecoveryEnabled() const {
    // The instrumentation channel does not take recovery data from the Collector yet.
    return false;
}

void Controller::overrideLogLevels(bool override, int32_t consoleLevel, int32_t fileLevel) {
    util::Log* log = m_agent->getLog();
    if (log == nullptr) {
        return;
    }
    const int32_t configuredFile = m_configuration->getFileLogLevel();
    int32_t configuredConsole = m_configuration->getConsoleLogLevel();
    if (configuredConsole < 0) {
        // Not set: the console follows the file, as when the log was opened.
        configuredConsole = configuredFile;
    }
    // A smaller level is more verbose: the Collector may lower a threshold, never raise it.
    int32_t console = configuredConsole;
    int32_t file = configuredFile;
    // With a configured level of 4, a sent 2 is used and a sent 6 gives way to the 4. Without the
    // override both levels go back to the configured ones, which undoes an earlier override.
    if (override) {
        console = consoleLevel < configuredConsole ? consoleLevel : configuredConsole;
        file = fileLevel < configuredFile ? fileLevel : configuredFile;
    }
    // Both levels are checked before either is set, so one bad level of a pair changes nothing. A
    // number too high has already lost against the configured level above, so it is mainly one too
    // low that ends here.
    if (!util::Log::isValidLevel(console) || !util::Log::isValidLevel(file)) {
        logMessage(util::Log::kWarning, "Ignoring invalid log levels from the Collector (console %d, file %d)",
                   static_cast<int>(consoleLevel), static_cast<int>(fileLevel));
        return;
    }
    if (console != log->getConsoleLevel()) {
        log->setConsoleLevel(console);
        // Logged after the level is set, so the new level already decides whether this line is
        // seen.
        logMessage(util::Log::kInfo, "Console Log Level changed to %s", util::Log::getLevelName(console));
    }
    if (file != log->getFileLevel()) {
        log->setFileLevel(file);
        logMessage(util::Log::kInfo, "Logfile Log Level changed to %s", util::Log::getLevelName(file));
    }
}

bool Controller::genericProperties(const util::Properties& properties) {
    if (m_agent == nullptr || m_configuration == nullptr) {
        return false;
    }
    // A missing key falls back to the rule in the configuration. A command that brings only
    // inclusions thus leaves the exclusions as they are.
    const util::String inclusions = properties.getString(
        util::String("hostmetrics.inclusions"), m_configuration->getHostMetricsInclusionRules().c_str());
    const util::String exclusions = properties.getString(
        util::String("hostmetrics.exclusions"), m_configuration->getHostMetricsExclusionRules().c_str());
    m_configuration->setHostMetricsRules(inclusions, exclusions);
    util::HostMetrics* hostMetrics = m_agent->getHostMetrics();
    // Without host metrics the rules are only kept in the configuration, and the command counts as
    // done. Otherwise the result of the filter update decides on the answer.
    return hostMetrics == nullptr || hostMetrics->updateFilterRules(inclusions, exclusions);
}

bool Controller::processConfigProperties(const util::Properties& properties) {
    if (m_agent == nullptr || m_configuration == nullptr) {
        return false;
    }
    // As with the host metrics rules, a missing key hands the current pattern back, so the command
    // then sets what is already in force.
    const util::String pattern = properties.getString(util::String("processmetrics.pattern"),
                                                      m_configuration->getProcessMetricsPattern().c_str());
    m_configuration->setProcessMetricsPattern(pattern);
    util::ProcessMetrics* processMetrics = m_agent->getProcessMetrics();
    return processMetrics == nullptr || processMetrics->setProcessPattern(pattern);
}

void Controller::applyAgentOptions(const util::Properties& options) {
    m_agent->applyAgentOptions(options);
}

void Controller::captureEventStatistics() {
    // The agent's event sender takes the flag from the parameters when it starts.
}

// An override must return a client made with new: ensureClient stores it and the destructor
// deletes it. A null result leaves the controller without a client, and its thread then does not
// connect.
ControllerClient* Controller::createControllerClient() {
    return new ControllerClient(m_agent, m_configuration, this);
}

// The base lets all commands through to dispatch. An override that refuses one returns the answer
// code and must not write it, as runCommand does that. It may read from the payload, which is
// reset afterwards.
int32_t Controller::preprocessCommand(int32_t, int32_t, communication::ByteBuffer&) {
    return kAnswerUnsupported;
}

void Controller::getStatistics() {
    getClient()->sendStatistics(-1, -1);
}

// dispatch adds no answer after this call, so an override has to write the status itself, on each
// of its paths.
void Controller::redefineClasses(communication::ByteBuffer&, int32_t) {
    getClient()->writeInt(kAnswerUnsupported);
}

// An override should call this version too, or the metric text caches are not reset on a new
// connection. The argument is true when failed attempts came before this connect.
void Controller::controlChannelConnected(bool) {
    resetMetricStringCaches();
}

void Controller::controlChannelDisconnected() {
    resetMetricStringCaches();
    // The 0 marks a lost channel. In the other calls from here the hook receives the code of the
    // command that changed the status, such as kDisableInstrumentation.
    agentStatusChanged(0);
}

void Controller::notifyServerConnected(bool) {
    resetMetricStringCaches();
}

// An override must write the complete answer of the no-op, since dispatch only reports the cloud
// detection after it.
void Controller::noop() {
    sendTimestamp();
}

int64_t Controller::getTimestamp() {
    return m_agent->getTimeProvider()->getTicks();
}

// Hooks of the technology controllers: nothing in the base.
void Controller::initControllerThread() {}
// Runs as one of the last steps of the controller thread, after the log-off, so an override should
// not expect a connection here.
void Controller::exitControllerThread() {}
void Controller::writeLiveObjects(bool) {}
void Controller::startTransactionSampling(int32_t, int64_t) {}
void Controller::stopTransactionSampling() {}
void Controller::startAmbientSampling(int32_t) {}
void Controller::stopAmbientSampling() {}
void Controller::clearTransactionSamplingCache() {}
// The ids belong to the hook and are freed with the parameter if it does not keep them. The count
// includes the first id. The same holds for clearPoolCache, and neither command has an answer.
void Controller::clearStringCache(int32_t, std::unique_ptr<int32_t[]>) {}
void Controller::clearPoolCache(int32_t, std::unique_ptr<int32_t[]>) {}
void Controller::methodEntrypointsChanged() {}
void Controller::globalSensorTypeEntrypointsChanged() {}
void Controller::globalSensorTypeEnableChanged() {}
void Controller::methodCaptureChanged() {}
void Controller::globalSensorTypeCaptureChanged() {}
// Not bound to the controller thread: disableCapture calls it on the thread of its caller, so an
// override must cope with both.
void Controller::captureChanged() {}
void Controller::agentStatusChanged(int32_t) {}
void Controller::serverIdChanged() {}
void Controller::listLogFiles() {}
// An override only asks for the file and should return at once; the bytes come later through
// wakeMainThread. With this empty version nothing is asked for, so the request normally ends with
// the time-out and the answer that there is no file.
void Controller::requestLogFile(const util::String&) {}
void Controller::stringCaptureLengthChanged() {}
void Controller::jdbcInfoChanged() {}
void Controller::messagingInfoChanged() {}
void Controller::execPathPercentageChanged() {}
void Controller::initialSetupCompleted() {}
void Controller::captureCpuTimesChanged() {}
void Controller::loggingInfoChanged() {}
void Controller::exceptionInfoChanged() {}
void Controller::servletInfoChanged() {}
void Controller::webserviceInfoChanged() {}
void Controller::clientSideWebRequestInfoChanged() {}
void Controller::webRequestInfoChanged() {}
void Controller::heapInfoChanged() {}
void Controller::sessionRecordingChanged() {}
void Controller::removeAllSubscriptions() {}
void Controller::endUserTaggingInfoChanged() {}
void Controller::jsAgentInjectionModeChanged(const util::String&, bool, bool, const SpecificInjectionSettings&) {}
void Controller::headersListChanged() {}
void Controller::sessionRecordingStateChanged() {}
// Gets the payload undecoded, from its start. The status is written by dispatch afterwards, so an
// override only reads, and throws if it fails.
void Controller::phpConfig(communication::ByteBuffer&) {}
// kRestartAgent is a command without an answer, so an override must not write one.
void Controller::restartAgent() {}

}  // namespace agent
