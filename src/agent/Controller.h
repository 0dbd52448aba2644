#pragma once

#include <apr_file_info.h>
#include <apr_thread_proc.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/AgentLogging.h"
#include "agent/AgentParameters.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Doorbell.h"
#include "util/String.h"
#include "util/TypedLinkedList.h"

namespace util {
class Condition;
class Mutex;
class Properties;
class String;
class VirtualizationDetectorCommon;
}  // namespace util

namespace agent {

class BaseAgent;
class Configuration;
class ControllerClient;
class SpecificInjectionSettings;

namespace communication {
class ByteBuffer;
}

// The control channel of one agent: a "controller" thread connects the channel (type 103) whenever the
// instrumentation channel is up, reads the Collector's commands one after another, lets the technology
// controller look at each first (preprocessCommand), dispatches it over the 120 command codes, answers and
// flushes. When the channel breaks it reconnects every 10 seconds (the reconnect period) until the agent
// shuts down or the channel's retry flag is cleared. The controller embeds the server-sent AgentParameters
// that most commands update, and owns its ControllerClient.
//
// Command frame: int32 code, int32 value, int32 payload size, payload. A size below 0 or above the payload
// cap (64 MiB) is a protocol error: nothing is allocated, the connection is dropped and made again. A payload
// that its handler cannot decode (the buffer's exceptions) ends the connection the same way, unanswered. A
// handler that fails otherwise is logged and, when it has not answered yet, answered 500 (commands whose
// answer starts with a status) or not at all (commands without an answer); the loop goes on. An unknown
// code is answered 400.
//
// The virtual operations below are the hooks of the technology controllers; the base ones do what the
// comment says (most nothing).
//
// Threads: the "controller" thread runs connect, the command loop, every handler and hook. The agent's
// threads call init, shutdown, logOff, setRetryAllowed, disableCapture, isConnected and read the parameters
// (through their thread rule). wakeMainThread may run on any thread. shutdown never joins from the
// controller thread itself (the shutdown command runs there).
class Controller : protected AgentLogging, private util::AprThreadTarget {
public:
    // Channel type and the known command codes (0 to 119).
    static constexpr int32_t kCommandCount = 120;
    // Answers.
    static constexpr int32_t kAnswerOk = 200;
    static constexpr int32_t kAnswerUnsupported = 400;
    static constexpr int32_t kAnswerFailed = 500;
    // connectClient's status while shutting down or while the instrumentation channel is down.
    static constexpr int32_t kStatusNotNow = 103;
    // Largest command payload accepted.
    static constexpr int32_t kMaxPayloadSize = 64 * 1024 * 1024;
    // Reconnect period, wait for a remote log file, step of the waits.
    static constexpr int64_t kDefaultReconnectPeriod = 10000000;  // µs
    // How long the end (shutdown) waits for the controller thread, which may be inside a command that waits
    // on the VM (a heap dump behind a JNI critical region): the program's exit waits no longer.
    static constexpr int64_t kDefaultEndWait = 5000000;  // µs
    static constexpr int64_t kDefaultLogFileWait = 3000000;       // µs
    static constexpr int64_t kWaitStep = 100000;                  // µs
    static constexpr const char* kPoolName = "Controller_mpPool";
    static constexpr const char* kThreadName = "controller";

    // Command codes the base controller handles by name.
    enum Command : int32_t {
        kCapture = 1,
        kGetStatistics = 5,
        kRedefineClasses = 7,
        kRunGc = 10,
        kCreateMemoryDump = 11,
        kCreateThreadDump = 13,
        kServletInfo = 14,
        kExceptionInfo = 19,
        kLoggingInfo = 20,
        kCreateExtendedMemoryDump = 22,
        kWeakRefHeapDump = 23,
        kEjbInfo = 24,
        kJdbcInfo = 25,
        kJmsInfo = 26,
        kAdoDotNetInfo = 27,
        kTibcoInfo = 28,
        kHeapInfo = 29,
        kMsmqInfo = 30,
        kWebserviceInfo = 31,
        kExecPathPercentage = 33,
        kSessionRecordingStart = 34,
        kSessionRecordingStop = 35,
        kNoop = 36,
        kMethodCapture = 37,
        kMethodEntrypoint = 38,
        kGlobalSensorTypeCapture = 39,
        kGlobalSensorTypeEntrypoint = 40,
        kStringCaptureLength = 42,
        kAddJmxSubscription = 43,
        kRemoveJmxSubscription = 44,
        kUpdateJmxSubscription = 45,
        kRemoveAllJmxSubscriptions = 46,
        kRequestJmxAppserverPlatformId = 47,
        kApplyChanges = 48,
        kCaptureCpuTimes = 49,
        kInitialSetupCompleted = 51,
        kOverrideLogLevels = 52,
        kCaptureEventStatistics = 53,
        kExtendedAddJmxSubscription = 54,
        kExtendedAddPmiSubscription = 55,
        kExtendedRemoveSubscription = 56,
        kExtendedRemoveAllSubscriptions = 57,
        kExtendedAddPerfMonSubscription = 58,
        kExtendedAddBulkSubscriptions = 59,
        kHotSensorPlacementRecoveryData = 61,
        kServerId = 63,
        kMeasureOverhead = 64,
        kConfigureMeasureOverhead = 65,
        kRequestMetricBrowseData = 70,
        kCancelMetricBrowse = 71,
        kTestMetricJmx = 72,
        kTestMetricPmi = 73,
        kTestMetricPerfmon = 74,
        kJavaScriptInfo = 75,
        kNetworkInfo = 76,
        kShutdown = 77,
        kEndUserTaggingInfo = 78,
        kGlobalSensorTypeEnable = 79,
        kListLogFiles = 80,
        kRequestLogFile = 81,
        kDisableInstrumentation = 82,
        kSendAgentOptions = 83,
        kStartTransactionSampling = 85,
        kStopTransactionSampling = 86,
        kStartAmbientSampling = 87,
        kStopAmbientSampling = 88,
        kClearTransactionSamplingCache = 89,
        kCollectorRecovered = 90,
        kRequestMeasurementTagValue = 94,
        kJsAgentInjectionMode = 95,
        kExtendedAddBulkSubscriptionsFinished = 96,
        kClearStringCache = 97,
        kRenderingProperties = 98,
        kNotifyServerConnected = 99,
        kNotifyHeadersList = 100,
        kCustomSensorProperties = 101,
        kVirtualizationAndCloudDetection = 102,
        kSessionRecordingState = 103,
        kClientSideWebRequestInfo = 104,
        kGenericProperties = 105,
        kUpdateUemDebuggingState = 106,
        kMongoDbInfo = 107,
        kPhpConfig = 108,
        kRestartAgent = 109,
        kHadoopInfo = 111,
        kCassandraConfig = 113,
        kClearPoolCache = 114,
        kUpdateCollectorList = 115,
        kReconnectAgent = 116,
        kProcessConfigProperties = 117,
        kReconnectToCollector = 118,
        kClockValues = 119,
    };

    // Neither is owned; both outlive the controller. Creates the pool and the parameters with their two
    // method lists; no client and no thread yet.
    Controller(BaseAgent* agent, Configuration* configuration);
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // ---- virtual operations, in slot order

    // Shuts down (joining the thread) and frees everything the controller owns.
    virtual ~Controller();
    // Writes the status report to the log.
    virtual void getStatusReport();
    // init_internal.
    virtual int init();
    // The client is connected and the controller counts it as connected (no lock: a handshake in progress,
    // which holds the socket mutex, does not hold the caller up).
    virtual bool isConnected();
    // Run first and last on the controller thread.
    virtual void initControllerThread();
    virtual void exitControllerThread();
    // A new ControllerClient (agent, configuration, this).
    virtual ControllerClient* createControllerClient();
    // Creates the client and starts the thread. While the instrumentation channel is connected, then waits
    // (at most the configuration's connect time-out, within the agent's start-up wait) until the Collector
    // completed the initial setup; the wait ends at once when the agent stops or was shut down (a restart
    // command before the setup). Returns 0 or the status of the failed thread start.
    virtual int init_internal();
    // Looks at every command before the dispatch; 200 and 400 let the dispatch run (the payload from its
    // start), any other value is the whole answer. The base returns 400.
    virtual int32_t preprocessCommand(int32_t code, int32_t value, communication::ByteBuffer& payload);
    virtual void writeLiveObjects(bool weakReferences);
    // Answers with statistics of -1.
    virtual void getStatistics();
    // Answers 400.
    virtual void redefineClasses(communication::ByteBuffer& payload, int32_t value);
    virtual void startTransactionSampling(int32_t first, int64_t second);
    virtual void stopTransactionSampling();
    virtual void startAmbientSampling(int32_t value);
    virtual void stopAmbientSampling();
    virtual void clearTransactionSamplingCache();
    // count ids: the first id and the ones that followed it; the hook owns the array.
    virtual void clearStringCache(int32_t count, std::unique_ptr<int32_t[]> ids);
    virtual void clearPoolCache(int32_t count, std::unique_ptr<int32_t[]> ids);
    // resetMetricStringCaches.
    virtual void controlChannelConnected(bool reconnected);
    // resetMetricStringCaches, then agentStatusChanged (0).
    virtual void controlChannelDisconnected();
    // resetMetricStringCaches.
    virtual void notifyServerConnected(bool flag);
    virtual void methodEntrypointsChanged();
    virtual void globalSensorTypeEntrypointsChanged();
    virtual void globalSensorTypeEnableChanged();
    virtual void methodCaptureChanged();
    virtual void globalSensorTypeCaptureChanged();
    virtual void captureChanged();
    virtual void agentStatusChanged(int32_t status);
    // The agent's applyAgentOptions.
    virtual void applyAgentOptions(const util::Properties& options);
    virtual void serverIdChanged();
    // The Collector may make the log more verbose than configured, never quieter; override false returns
    // both thresholds to the configuration's levels.
    virtual void overrideLogLevels(bool override, int32_t consoleLevel, int32_t fileLevel);
    // sendTimestamp.
    virtual void noop();
    virtual void listLogFiles();
    // Asks a remote agent for its log file; it delivers through wakeMainThread.
    virtual void requestLogFile(const util::String& name);
    virtual void stringCaptureLengthChanged();
    virtual void jdbcInfoChanged();
    virtual void messagingInfoChanged();
    virtual void execPathPercentageChanged();
    // After the initial setup completed (command 51, answered already).
    virtual void initialSetupCompleted();
    virtual void captureCpuTimesChanged();
    // Hands the capture-event-statistics flag of the parameters to the agent's event sender.
    virtual void captureEventStatistics();
    virtual void loggingInfoChanged();
    virtual void exceptionInfoChanged();
    virtual void servletInfoChanged();
    virtual void webserviceInfoChanged();
    virtual void clientSideWebRequestInfoChanged();
    virtual void webRequestInfoChanged();
    virtual void heapInfoChanged();
    virtual void sessionRecordingChanged();
    virtual void removeAllSubscriptions();
    virtual void endUserTaggingInfoChanged();
    virtual void jsAgentInjectionModeChanged(const util::String& mode, bool flagA, bool flagB,
                                             const SpecificInjectionSettings& settings);
    virtual void headersListChanged();
    virtual void sessionRecordingStateChanged();
    // Host metric inclusion and exclusion rules ("hostmetrics.inclusions", "hostmetrics.exclusions").
    virtual bool genericProperties(const util::Properties& properties);
    // The process metrics pattern ("processmetrics.pattern").
    virtual bool processConfigProperties(const util::Properties& properties);
    virtual void phpConfig(communication::ByteBuffer& payload);
    virtual void restartAgent();
    // Current ticks of the agent's time provider.
    virtual int64_t getTimestamp();

    // ---- thread, connection and command loop

    // 0, or the client's connect status; kStatusNotNow while shutting down or while the instrumentation
    // channel is down. A reconnect first has the instrumentation channel confirm that it still reaches the
    // Collector: after the Collector went away the control channel notices at once, the instrumentation
    // channel only at its next ping, and its reconnect would then cut a control channel connected meanwhile
    // off again. Until it registered again the answer is kStatusNotNow.
    int connectClient();
    int disconnectClient();
    // What made connectClient answer rc, for a log line.
    util::String describeConnectFailure(int rc);
    // Body of the "controller" thread.
    void runControllerThread(apr_thread_t* thread);
    // Reads and handles commands until the connection ends (an exception) or the agent moved to another
    // Collector (returns).
    void runCommandLoop();
    // Stops the thread: interrupts the connection, joins (unless called on the controller thread itself),
    // closes the connection. Runs once.
    void shutdown();
    // Tells the thread to end without waiting for it: wakes its waits and interrupts its connection, so that
    // it ends beside other threads of the agent that are told at the same time. shutdown still does all its
    // work (its log lines, the join, the close) afterwards.
    void requestStop();
    // The client's logOff; from another thread while the controller thread runs, the connection is only
    // interrupted and the controller thread closes it.
    void logOff(bool keepOpen);
    // Clears the capture flag, then captureChanged.
    void disableCapture();
    void setRetryAllowed(bool allowed);
    bool isRetryAllowed() const;
    bool isShuttingDown() const { return m_shuttingDown.load(std::memory_order_acquire); }
    // Shutting down, or told to stop: the thread ends its loop and makes no connection any more.
    bool isStopping() const { return isShuttingDown() || m_stopRequested.load(std::memory_order_acquire); }
    bool isInitialSetupCompleted() const { return m_initialSetupCompleted.load(std::memory_order_acquire); }
    // Sleeps until micros have passed on the wall clock (or it went back), or shutdown begins: shutdown
    // wakes the sleep at once.
    void waitUnlessShuttingDown(int64_t micros);
    // Clears the text caches of the agent's metrics so that their texts are sent again.
    void resetMetricStringCaches();
    // 200, then the current ticks as int64.
    void sendTimestamp();
    // 200, getTimestamp, then the current ticks.
    void sendClockValues();
    // Adds a property to the control channel's handshake.
    void setAgentProperty(const util::String& key, const util::String& value);
    AgentParameters* getAgentParameters() { return &m_parameters; }
    ControllerClient* getClient() const { return m_client.load(std::memory_order_acquire); }
    // The command's name; "<unknown>" for codes without one.
    static const char* getCommandName(int32_t code);
    // Hands a remote agent's log file to a waiting command 81 (any thread).
    void wakeMainThread(const util::Bin& bytes);
    // Hands log file entries of remote agents to the control client's log file handler, which lists them with
    // the next listing (the handler takes them over; without a client they are freed). Any thread.
    void setRemoteLogFiles(util::TypedLinkedList<apr_finfo_t*>& files);
    // Code of the command being handled.
    int32_t getLastCommand() const { return m_lastCommand.load(std::memory_order_relaxed); }

    // ---- handlers' helpers

    // Reason 1 and 2 shut the agent down (true); any other reason is refused (false).
    bool handleShutdownCommand(int32_t reason);
    // 1 changed, 2 unchanged.
    int32_t updateMethodCaptureList(communication::ByteBuffer& payload);
    int32_t updateMethodEntrypointList(communication::ByteBuffer& payload);
    int32_t updateSensorCaptureList(communication::ByteBuffer& payload);
    int32_t updateSensorEntrypointList(communication::ByteBuffer& payload);
    int32_t updateSensorEnableList(communication::ByteBuffer& payload);
    // Logs text at info when the code was seen before and result is 1.
    void logListChange(int32_t code, int32_t result, const char* text);
    // "[1, 2, 3]" up to the first 0 or maxCount values.
    static util::String formatSensorList(const util::RelaxedAtomic<int32_t>* list, int32_t maxCount);
    static const char* getCaptureCpuTimesName(int32_t value);

    // Makes the detector of virtualization and clouds at the first command 102; the controller owns what it
    // returns (null: the command answers that nothing was detected).
    using VirtualizationDetectorFactory =
        std::function<util::VirtualizationDetectorCommon*(BaseAgent* agent)>;
    // The default makes a detector with the agent's log that looks at this host. Set before init.
    void setVirtualizationDetectorFactory(VirtualizationDetectorFactory factory) {
        m_detectorFactory = std::move(factory);
    }
    // Null before the first command 102.
    util::VirtualizationDetectorCommon* getVirtualizationDetector() const { return m_detector.get(); }

    // ---- injectable waits and limits (set before init)
    void setReconnectPeriod(int64_t micros) { m_reconnectPeriod = micros; }
    void setEndWait(int64_t micros) { m_endWait = micros; }
    void setLogFileWait(int64_t micros) { m_logFileWait = micros; }
    void setMaxPayloadSize(int32_t bytes) { m_maxPayloadSize = bytes; }

    BaseAgent* getAgent() const { return m_agent; }
    Configuration* getConfiguration() const { return m_configuration; }

protected:
    // Creates the client when there is none yet (init_internal does it before the thread starts).
    void ensureClient();
    // The command has been handled before (its seen bit is set).
    bool wasSeen(int32_t code) const;
    // A level 7 line under the debug flag debugControllerNative.
    void debugMessage(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    // How a command answers, for the answer of a handler that failed.
    enum class AnswerKind { kStatus, kNone, kData };

    // The thread's body through util::AprThread.
    void* run(apr_thread_t* thread, void* argument) override;
    // Pre-check and dispatch of one command with its failure handling; false when the loop is to end.
    bool runCommand(int32_t code, int32_t value, communication::ByteBuffer& payload);
    // The handler of the code; false when the loop is to end.
    bool dispatch(int32_t code, int32_t value, communication::ByteBuffer& payload);
    // The answer for a handler that failed without answering.
    void answerFailedCommand(int32_t code, const char* what);
    static AnswerKind getAnswerKind(int32_t code);
    void markSeen(int32_t code);
    bool isControllerThread() const;
    // Joins the thread unless there is none or this is the thread itself; waitMicros >= 0: only when it ends
    // within that time, else it is logged with the command it may still run and left to end on its own
    // (false).
    bool joinThread(int64_t waitMicros = -1);
    // Whether the Collector enabled recovery data on the instrumentation channel (status report).
    bool isRecoveryEnabled() const;
    bool isControllerDebug() const;
    // Calls a thread-body hook, logging a std::exception it throws with format.
    template <typename Hook>
    void callHook(Hook hook, const char* format);

    // Handlers that need more than a few lines.
    void handleCapture(int32_t value);
    void handleMemoryDump(int32_t code, int32_t value, communication::ByteBuffer& payload);
    void handleStringCaptureLength(int32_t value);
    void handleCaptureCpuTimes(int32_t value);
    void handleInitialSetupCompleted();
    void handleRecoveryData(communication::ByteBuffer& payload);
    void handleLogFileRequest(communication::ByteBuffer& payload);
    // Reads int32 first, int32 n and n ids; ids receives n + 1 of them (first included).
    int32_t readCacheIds(communication::ByteBuffer& payload, std::unique_ptr<int32_t[]>& ids);
    bool handleDisableInstrumentation(communication::ByteBuffer& payload);
    bool handleReconnect(int32_t code, bool onlyIfDifferent);
    void handleCloudDetection();
    // The part of command 36 after noop: sends the cloud detection event once the detection confirmed it.
    void reportCloudDetection();
    void handleProperties(int32_t code, communication::ByteBuffer& payload);
    void handleTransactionSampling(communication::ByteBuffer& payload);
    int32_t updateMethodList(communication::ByteBuffer& payload, util::Bitset* list);
    int32_t getMaxSamplingMethodTableSize() const;

    BaseAgent* m_agent;
    Configuration* m_configuration;
    util::AprPool m_pool;
    std::unique_ptr<util::AprThread> m_thread;
    std::atomic<bool> m_threadRunning;
    // Set by the thread when its body ended, for a bounded join.
    std::mutex m_endMutex;
    std::condition_variable m_threadEndedCondition;
    bool m_threadEnded = false;
    int64_t m_endWait = kDefaultEndWait;
    // The controller thread's id, set by the thread when it starts (pthread_t is a word on Linux).
    std::atomic<pthread_t> m_threadId;
    std::atomic<bool> m_connected;
    // Set when another thread aborted the connection's I/O (logOff): the end of the command loop that follows
    // is the agent's own doing, no error. Cleared before each connect.
    std::atomic<bool> m_abortedByAgent{false};
    // The control channel was connected once (controller thread only): a later connect is a reconnect.
    bool m_connectedBefore = false;
    std::atomic<bool> m_shuttingDown;
    // Set by requestStop; apart from m_shuttingDown, which keeps shutdown from running twice.
    std::atomic<bool> m_stopRequested{false};
    // Rung by shutdown and requestStop: ends the controller thread's wait between two connect attempts at once.
    util::Doorbell m_shutdownBell;
    std::atomic<bool> m_logFileReceived;
    std::atomic<bool> m_waitingForLogFile;
    // Guards the condition's life and the delivered bytes against wakeMainThread on other threads.
    util::Mutex* m_logFileLock;
    util::Condition* m_logFileCondition;
    util::Bin m_logFileBytes;
    int32_t m_samplingState;
    util::Bitset m_seenCommands;
    std::atomic<bool> m_initialSetupCompleted;
    std::atomic<ControllerClient*> m_client;
    std::atomic<int32_t> m_lastCommand;
    AgentParameters m_parameters;
    int64_t m_reconnectPeriod;
    int64_t m_logFileWait;
    int32_t m_maxPayloadSize;
    VirtualizationDetectorFactory m_detectorFactory;
    // Used by the controller thread only; deleted after the thread ended.
    std::unique_ptr<util::VirtualizationDetectorCommon> m_detector;
};

}  // namespace agent
