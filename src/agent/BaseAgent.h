#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/AprPool.h"
#include "util/Deadline.h"
#include "util/Doorbell.h"
#include "util/HashMap.h"
#include "util/SSLSocket.h"
#include "util/String.h"
#include "util/TypedLinkedList.h"

// OpenSSL's context type (SSL_CTX).
struct ssl_ctx_st;

namespace util {
class Counter;
class CpuConsumption;
class HostMetrics;
class OSPerformanceMetrics;
class ProcessMetrics;
class Log;
class Properties;
class StringCache;
class TimeProvider;
}  // namespace util

namespace technology {
namespace shared {
class Environment;
class RecoveryInformation;
}  // namespace shared
}  // namespace technology

namespace agent {

class BaseAgent;
class Client;
class Configuration;
class Controller;
class CustomSensorProperty;
class InstrumentorClient;
namespace communication {
class EventSender;
}
namespace thread {
class Thread;
}

// A property callback of a custom sensor: called on the control thread with the sensor's name, the values
// the Collector sent for it (owned by the caller) and the user data given at registration.
typedef int32_t (*PropertyCallbackFunction)(const util::String& name,
                                            const util::TypedLinkedList<CustomSensorProperty>& values,
                                            void* userData);

// One entry of the agent's property callback map.
struct PropertyCallback {
    util::String m_name;
    PropertyCallbackFunction m_callback = nullptr;
    void* m_userData = nullptr;
};

// The channels whose socket mutex a fork holds, in the order the fork takes them (at most kCapacity; no
// allocation, the list is filled inside the fork's prepare handler).
class ForkChannels {
public:
    static constexpr int32_t kCapacity = 16;

    ForkChannels() = default;
    ForkChannels(const ForkChannels&) = delete;
    ForkChannels& operator=(const ForkChannels&) = delete;

    // Appends a channel; a null channel, one already listed and any beyond the capacity are ignored (false).
    bool add(Client* channel);
    int32_t size() const { return m_count; }
    Client* get(int32_t index) const { return m_channels[index]; }
    void clear() { m_count = 0; }

private:
    Client* m_channels[kCapacity] = {};
    int32_t m_count = 0;
};

// The fork handlers of every agent of the process, registered once with pthread_atfork when the first agent
// list is made. Each walks the list of live agents in the order of their construction: prepare calls each
// agent's atForkPrepare and then takes the socket mutex of each of its channels that is free (ForkChannels,
// in list order; a mutex held through an exchange with the Collector is not waited for, and the child
// forgets it); parent and child release those mutexes and then call atForkParent or atForkChild. The list
// stays locked from prepare until parent or child, so no agent comes or goes during a fork. The logs' own
// fork handlers are registered before these, so a fork takes the logs' locks after the channels' (the log's
// lock is the innermost of the system) and releases them first.
void forkPrepareHandler();
void forkParentHandler();
void forkChildHandler();

// The start-up banner and the facts of this process and build, at info (nothing unless info passes one of
// the log's thresholds): the vendor line between two dashed lines, version, command line (secret values
// masked), build platform, platform, distribution, C library, CPU, system start, user, bootstrap version (a
// warning when the core was not bootstrapped), both log levels, log file, and the versions of the APR and
// OpenSSL libraries the process runs with.
void logStartupBanner(util::Log* log, const char* technologyName);
// The process's command line (/proc below root) with secret values masked; "unknown" when it cannot be read.
util::String getMaskedCommandLine(const char* root = "/");

// The root of every agent object. It owns what every agent kind needs before it knows its technology: the
// process-wide start of APR and OpenSSL (with the TLS context every channel's socket uses), the agent's pool,
// its log, the agent property map sent to the Collector, the time provider, the CPU consumption recorder,
// the string cache and the statistics counters. The subclass creates the configuration, opens the log file
// and creates the channel objects through the factory operations below; the base class uses them but never
// deletes them.
//
// Threads: the members are created by the constructor on the starting thread and live as long as the agent.
// The configuration and the channel members are set during start-up (or by the controller thread) and read
// from any thread; the property map and the callback map carry their own locks, each counter its own
// "counterLock".
class BaseAgent {
public:
    // Agent kinds (sent as one byte in every channel handshake).
    static constexpr int32_t kJavaAgent = 1;
    static constexpr int32_t kNativeAgent = 4;  // development kit and host agent

    // Instrumentation states: -1 not yet known (until the first instrumentation handshake), 0 enabled; any
    // other value names why instrumentation is off.
    static constexpr int32_t kInstrumentationUnknown = -1;
    static constexpr int32_t kInstrumentationEnabled = 0;

    // Answer code of an allowed memory dump.
    static constexpr int32_t kMemoryDumpAllowed = 200;

    // Width of the label column of the agent information lines.
    static constexpr int32_t kInfoColumn = 30;

    // Serial numbers run 1 to kMaxSerialNo, then start at 1 again.
    static constexpr int32_t kMaxSerialNo = 2147483646;

    static constexpr const char* kPoolName = "BaseAgent_memoryPool";
    static constexpr const char* kPropertyCallbackMapName = "BaseAgent_propertyCallbackMap";

    // Agent property keys read here.
    static constexpr const char* kAgentIdProperty = "agent.id";
    static constexpr const char* kBuildOsNameProperty = "build.os.name";
    static constexpr const char* kInstrumentationStateProperty = "agent.instrumentationState";
    // Build property names.
    static constexpr const char* kAgentVersionBuildProperty = "agent.version";
    // Runtime properties (initRuntimeProperties), in the order they are set.
    static constexpr const char* kRuntimeProcessorsProperty = "runtime.processors";
    static constexpr const char* kRuntimeLogicalProcessorsProperty = "runtime.logical.processors";
    static constexpr const char* kOsArchProperty = "os.arch";
    static constexpr const char* kOsNameProperty = "os.name";
    static constexpr const char* kRuntimeMaxMemoryProperty = "runtime.maxmemory";
    static constexpr const char* kOsVersionProperty = "os.version";
    static constexpr const char* kStartTickCountProperty = "agent.start.tickcount";
    static constexpr const char* kStartDateProperty = "agent.start.date";
    static constexpr const char* kAgentHostProperty = "agent.host";
    static constexpr const char* kOsDistributionProperty = "os.distribution";
    static constexpr const char* kOsLibcProperty = "os.libc";
    static constexpr const char* kHostCpuProperty = "host.cpu";
    static constexpr const char* kContainerTypeProperty = "container.type";
    static constexpr const char* kOsStartupTimeProperty = "os.startuptime";
    static constexpr const char* kOsUserProperty = "os.user";

    // Starts APR and OpenSSL for one more agent, creates the pool, the log (unless one is given; a given log
    // is owned from now on, also when the constructor fails), the TLS context (verifying peers against the
    // system trust store until the configuration arrives), the CPU consumption recorder, the property map,
    // the property callback map, the time provider, the string cache, the current-tag key and the two
    // statistics counters, and as its last step joins the process's agent list (the first list of the
    // process registers the fork handlers; a failure there is logged and the agent goes on without fork
    // handling). When a step throws, everything made so far is released (OpenSSL and APR included) before
    // the exception leaves.
    BaseAgent(int32_t agentType, util::Log* log);
    BaseAgent(const BaseAgent&) = delete;
    BaseAgent& operator=(const BaseAgent&) = delete;

    // ---- virtual operations, in slot order

    // Leaves the agent list (the last agent deletes it), deletes what the agent owns, closes and deletes the
    // log, releases OpenSSL and APR. The configuration, the channel objects and the thread support belong to
    // the subclass.
    virtual ~BaseAgent();
    // Calls the callback registered for the sensor name (looked up under the map's lock, called outside it)
    // with the values and its user data and returns its result; 0 when none is registered.
    virtual int32_t invokePropertyCallback(const util::String& name,
                                           const util::TypedLinkedList<CustomSensorProperty>& values);
    // With the debug flag debugDisableTscCalibrationNative set, switches the process-wide TSC calibration
    // off for the rest of the process.
    virtual void applyDebugFlags();
    // Null until the subclass has created it.
    virtual Configuration* getConfiguration();
    // Created on the first call (with the agent's log and its own pool "Environment_pool"), the same object
    // afterwards; owned.
    virtual technology::shared::Environment* getEnvironment();
    // Null before it exists.
    virtual InstrumentorClient* getInstrumentorClient();
    // Factories of the channel objects; the caller stores and owns what they return (null: none made). The
    // base makes a Controller on the agent and its configuration and no other channel object.
    virtual InstrumentorClient* createInstrumentorClient();
    virtual Controller* createController();
    virtual communication::EventSender* createEventSender();
    // Memory dump, thread dump and garbage collection hooks; the base has no heap to dump.
    virtual void createExtendedMemoryDump(bool flag1, bool flag2, bool flag3);
    // Answer code for a memory dump request; kMemoryDumpAllowed (200) in the base.
    virtual int32_t checkMemoryDumpAllowed();
    virtual void createMemoryDump(bool flag);
    // True when a garbage collection ran; false in the base.
    virtual bool runGarbageCollector();
    virtual void createThreadDump(bool suspend);
    // Metric browse: the base only logs "BaseAgent::browseMetrics()." at info.
    virtual void browseMetrics(int32_t request);
    virtual void cancelBrowseMetrics();
    // False with reason 0 in the base; reason may be null.
    virtual bool isSuspended(int32_t* reason);
    // Sets the retry flag of the channels; clearing it also switches the controller's capture off.
    virtual void setRetryAllowed(bool allowed);
    // Clears the channels' retry flags, logs the instrumentation channel off (stopping its monitor), shuts
    // the event sender down (its threads stopped, final ping and end of stream flushed for a bounded time)
    // and logs the control channel off, logs "Agent shutdown finished." and closes the log file. In a
    // forked child nothing is written to the Collector and no thread is joined (the parent's threads do not
    // exist there): the channels let go of the connections inherited from the parent without shutting them
    // down (releaseChannelsInForkedChild), and the line is "New child (pid %d) was forked". It joins no
    // thread of the control channel, so the controller thread may call it (the shutdown command).
    virtual void shutdown(bool forkedChild);
    // Writes the CPU consumption report.
    virtual void stopMetrics();
    // Records a new instrumentation state, also as the agent property "agent.instrumentationState", which
    // goes to the Collector while the instrumentation channel is connected; 0 (re-enabling) is refused with
    // a severe line.
    virtual void setInstrumentationState(int32_t state);
    // True for agent kinds 1 and 2.
    virtual bool canRunWithoutInstrumentation();
    // Selects the time provider's timer: util::TimeProvider::initialize with both values, and its result.
    virtual bool selectTimer(int32_t allowedTimers, int32_t timerParameter);
    // Fork hooks, called by the fork handlers on the forking thread: prepare before the channels' socket
    // mutexes are taken, parent and child after they were released. Prepare and parent do nothing; the child
    // shuts its copy of the agent down (shutdown(true)). An agent kind that holds a lock of its own across
    // the fork takes it in prepare (before the channels' locks) and releases it in parent and child.
    virtual void atForkPrepare();
    virtual void atForkParent();
    virtual void atForkChild();
    // Applies an option map from the Collector to the agent options, then to the debug flags.
    virtual void applyAgentOptions(const util::Properties& options);
    // The agent information lines of the start-up: the banner (logStartupBanner), the OpenSSL ciphers under
    // debugSSLNative, the agent host and, at debug, an overridden OS name.
    virtual void logAgentInfo(const char* technologyName);
    // Called by the event sender's thread when its reconnect loop ended; nothing in the base.
    virtual void onEventChannelReconnected();
    // Called by the instrumentation channel's monitor thread while that channel is down, to cut the other
    // channels off: the event channel (its buffer pool told that the channel is down, so committed records
    // stay for the reconnect, and its connection shut down so that the sender thread leaves a blocking read
    // or write) and the control channel (its I/O aborted; the controller thread, which reads without the
    // socket lock, closes the connection itself and reconnects). Nothing while the event sender and the
    // controller do not exist.
    virtual void interruptEventChannel();
    virtual void interruptControlChannel();

    // ---- non-virtual operations

    // ---- stop and start-up bounds
    //
    // The host's threads never wait for the Collector: a stop (SIGTERM, releaseZIZ, a service stop, the
    // restart command) ends within kStopBudget plus the bounded flush of the event channel, whatever the
    // Collector does, and a start-up gives up when its wait is spent. beginStop (any thread, idempotent,
    // no channel lock) gives every exchange with the Collector from then on a deadline kStopBudget away,
    // cancels the connects that have not finished (their socket shut down; no connect starts any more),
    // breaks off an exchange in flight on a connected channel (its socket shut down) while leaving an idle
    // connected channel to its log-off, and wakes the start-up's waits.
    static constexpr int64_t kStopBudget = 3000000;
    void beginStop();
    bool isStopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
    // The sooner of deadline, the start-up's deadline (while one is set) and the stop's.
    util::Deadline boundExchange(const util::Deadline& deadline) const;
    // The deadline of the start-up's exchanges (the agent kind sets it for its start and clears it with an
    // unset one).
    void setStartDeadline(const util::Deadline& deadline) {
        m_startDeadline.store(deadline.when(), std::memory_order_release);
    }
    util::Deadline getStartDeadline() const { return util::Deadline::at(m_startDeadline.load()); }
    // While a start-up deadline is set, leaves at least micros from now: an exchange that follows others
    // which used up the wait still gets its one attempt.
    void keepStartAttempt(int64_t micros) {
        const util::Deadline deadline = getStartDeadline();
        if (deadline.isSet() && deadline.remaining() < micros) {
            setStartDeadline(util::Deadline::in(micros));
        }
    }
    // Sleeps for micros or until the stop; false when the stop was requested.
    bool sleepUnlessStopping(int64_t micros);
    // A channel of the start-up that is not one of the agent's (the load-balancing request): a stop cancels
    // it too. Null when it goes; set while a stop runs, it is cancelled at once.
    void setStartupChannel(Client* channel);
    // Channels that commands open for their work (a thread or heap dump's): a stop cancels them too (their
    // socket shut down, no connect starts any more), so that a dump that streams to a Collector that stopped
    // reading ends at once instead of holding the stop (and the VM's exit) for its socket time-out. One added
    // while a stop runs is cancelled at once. A channel is removed before it goes. Any thread.
    void addCommandChannel(Client* channel);
    void removeCommandChannel(Client* channel);
    // The agent takes no part in forks any more (its owner is about to destroy its channels while other
    // threads of the application may fork); waits only for a fork in progress. The destructor does it too.
    void leaveForkHandling() { leaveAgentList(); }

    // Names and opens the log file from the configuration and sets both log thresholds. Returns the status
    // of the log's file opening, 0 when the file log level is "none" (or there is no configuration or log).
    int32_t openLogFile();
    // Switches the agent to another Collector endpoint: with next, to the first endpoint of the next
    // Collector group (false, nothing done, when that is the current endpoint); then the instrumentation
    // channel is logged off (reason 2) so that every channel reconnects; with reconnectAtOnce its monitor
    // reconnects at once to the endpoint now current. False without an instrumentation channel.
    bool reconnectToCollector(bool next, bool reconnectAtOnce);
    // The Collector's "disable instrumentation" command: counted on the instrumentation channel; for reason 5
    // (low memory) and 10 (agent limit) the agent moves to the next Collector group, with one group only on
    // the first command. True when the agent moved.
    bool disableInstrumentation(int32_t reason);
    // "agent.id" of the agent properties read as hexadecimal, cached once known; 0 while missing.
    uint32_t getAgentId();
    // The id of the Server the controller is connected to; -1 without a controller.
    int32_t getServerId();
    // "agent.version": the library version; "build.os.name": the agent property of that name, else
    // "Linux"; any other name gives the empty text.
    util::String getBuildProperty(const char* name);
    // The configuration's "overridehostname" when not empty, else the system host name; "unknown" (after a
    // warning) when that cannot be read.
    util::String getCurrentHostName();
    // Sets the runtime properties of the agent property map (processors, OS, memory, start tick count and
    // date, host, distribution, C library, CPU, container, system start, user), each replacing an existing
    // value. Called once by the agent kind during start-up.
    void initRuntimeProperties();
    // Registers a property callback for a sensor name; the first registration of a name wins.
    void registerPropertyCallback(const util::String& name, PropertyCallbackFunction callback,
                                  void* userData);

    // Copy the counter into out and put it back to its start state, in one step under its "counterLock".
    void copyTransformationStatistics(util::Counter& out);
    void copyCallStatistics(util::Counter& out);

    // The next event serial number: 1 to kMaxSerialNo, then 1 again.
    int32_t nextSerialNo();
    // The next tag id of a trace tag: 0 first, counting up (wrapping at the end of int32).
    int32_t nextTagId();

    // The number of agents of the process's agent list; 0 when there is no list.
    static int32_t getAgentCount();

    // ---- accessors

    apr_pool_t* getPool() const { return m_pool.get(); }
    // The agent's log (owned); never null while the agent lives.
    util::Log* getLog() const { return m_log; }
    util::TimeProvider* getTimeProvider() const { return m_timeProvider; }
    util::CpuConsumption* getCpuConsumption() const { return m_cpuConsumption; }
    // The host metrics model (owned): filter rules from the Collector and the collection passes of the host
    // metric event.
    util::HostMetrics* getHostMetrics() const { return m_hostMetrics; }
    // The process metrics (owned): patterns from the Collector and the collection passes of the process
    // metric event.
    util::ProcessMetrics* getProcessMetrics() const { return m_processMetrics; }
    // The operating-system performance counters of this process (owned): the Collector's subscriptions and
    // the collections of the OS metric event.
    util::OSPerformanceMetrics* getOSPerformanceMetrics() const { return m_osPerformanceMetrics; }
    // Empties the text caches of the host and process metrics, so that their next events carry every text
    // in full: the Collector reads each control session and each event connection on its own.
    void resetMetricTextCaches();
    util::StringCache* getStringCache() const { return m_stringCache; }
    // The agent property map, under its own "HashMapMutex".
    util::Properties* getAgentProperties() const { return m_agentProperties; }
    // The recovery store the Collectors fill and the instrumentation channel sends back; owned.
    technology::shared::RecoveryInformation* getRecoveryInformation() const { return m_recoveryInformation; }
    int32_t getAgentType() const { return m_agentType; }
    // Wall time of the construction in milliseconds since 1970.
    int64_t getStartTime() const { return m_startTime; }
    // The TLS context handed to every TLS channel, made with the configuration's TLS settings when the first
    // one asks (loading a trust store takes a while, and an agent without TLS channels never needs it); null
    // when OpenSSL could not be started.
    ssl_ctx_st* getSslContext();
    // The context when one was made, without making it.
    ssl_ctx_st* getSslContextIfMade() const { return m_sslContext.load(std::memory_order_acquire); }
    util::Counter& getTransformationStatistics() const { return *m_transformationStatistics; }
    // The thread-private key of each thread's current trace tag (in the agent pool, deleted with the agent).
    apr_threadkey_t* getCurrentTagKey() const { return m_currentTagKey; }
    util::Counter& getCallStatistics() const { return *m_callStatistics; }

    int32_t getInstrumentationState() const { return m_instrumentationState.load(std::memory_order_relaxed); }
    // Stores a state as the instrumentation handshake determines it, without the checks and messages of
    // setInstrumentationState.
    void storeInstrumentationState(int32_t state) {
        m_instrumentationState.store(state, std::memory_order_relaxed);
    }

    communication::EventSender* getEventSender() const {
        return m_eventSender.load(std::memory_order_acquire);
    }
    Controller* getController() const { return m_controller.load(std::memory_order_acquire); }
    thread::Thread* getThread() const { return m_thread.load(std::memory_order_acquire); }
    void setThread(thread::Thread* thread) { m_thread.store(thread, std::memory_order_release); }

    // Tick count and wall time (nanoseconds) the Collector sent at the end of the instrumentation handshake.
    int64_t getConnectTickCount() const { return m_connectTickCount.load(std::memory_order_relaxed); }
    void setConnectTickCount(int64_t ticks) { m_connectTickCount.store(ticks, std::memory_order_relaxed); }
    int64_t getConnectTimeStamp() const { return m_connectTimeStamp.load(std::memory_order_relaxed); }
    void setConnectTimeStamp(int64_t nanos) { m_connectTimeStamp.store(nanos, std::memory_order_relaxed); }

protected:
    // Stores the configuration (not owned) and makes the TLS context anew with its TLS settings. Called once
    // during start-up, before any channel exists.
    void setConfiguration(Configuration* configuration);
    // The channel objects the subclass created; not owned.
    void setInstrumentorClient(InstrumentorClient* client) {
        m_instrumentorClient.store(client, std::memory_order_release);
    }
    void setEventSender(communication::EventSender* sender) {
        m_eventSender.store(sender, std::memory_order_release);
    }
    void setController(Controller* controller) { m_controller.store(controller, std::memory_order_release); }
    // Replaces the metric objects by these (owned from now on; null keeps the present one). Only during
    // start-up, before any thread uses them.
    void replaceMetrics(util::HostMetrics* hostMetrics, util::ProcessMetrics* processMetrics);
    // Replaces the time provider by the agent kind's own (owned from now on, also when this throws; null
    // keeps the present one) and makes the host and process metrics anew on it; the timer is then still to be
    // selected. Only during start-up, before any other thread reads them.
    void replaceTimeProvider(util::TimeProvider* timeProvider);

    // The channels whose socket mutex a fork holds, in the fixed order of the fork: the instrumentation
    // channel, the event channel, the control channel, then the agent kind's own channels (an override calls
    // the base first and adds its channels after). Called inside the fork's prepare handler: no allocation,
    // no lock. The base lists the instrumentation channel, the event channel and the control channel's
    // client, those that exist.
    virtual void listChannels(ForkChannels& channels);
    // Part of shutdown in a forked child: the event sender lets go of its threads and connection
    // (EventSender::detachInForkedChild), every listed channel of its inherited connection
    // (util::SocketConnection::detachInForkedChild). Nothing reaches the parent's connections.
    void releaseChannelsInForkedChild();

private:
    friend void forkPrepareHandler();
    friend void forkParentHandler();
    friend void forkChildHandler();

    // One agent's part of a fork: the prepare hook, then the channels' socket mutexes that are free (a fork
    // never waits for an exchange with the Collector).
    void prepareFork();
    // Releases the socket mutexes taken by prepareFork (in a child, the channels whose mutex was busy forget
    // it), then runs the parent or the child hook.
    void finishFork(bool child);
    // Appends this agent to the process's agent list, making the list (and registering the fork handlers)
    // when there is none.
    void joinAgentList();
    // Removes this agent from the list; the last agent deletes it.
    void leaveAgentList();

    // Starts APR for the agent's life (first member: it ends last).
    class AprSession {
    public:
        AprSession();
        ~AprSession();
        AprSession(const AprSession&) = delete;
        AprSession& operator=(const AprSession&) = delete;
    };

    // Releases everything the constructor made (also when it failed halfway).
    void release();

    AprSession m_aprSession;
    std::atomic<ssl_ctx_st*> m_sslContext;
    // Guards the first start of OpenSSL and a change of its context; m_sslStarted: it was tried (once).
    std::mutex m_sslMutex;
    bool m_sslStarted;
    util::TlsSettings m_sslSettings;
    int32_t m_agentType;
    std::atomic<thread::Thread*> m_thread;
    util::CpuConsumption* m_cpuConsumption;
    util::HostMetrics* m_hostMetrics;
    util::ProcessMetrics* m_processMetrics;
    util::OSPerformanceMetrics* m_osPerformanceMetrics;
    std::atomic<uint32_t> m_agentId;
    std::atomic<communication::EventSender*> m_eventSender;
    std::atomic<Controller*> m_controller;
    std::atomic<InstrumentorClient*> m_instrumentorClient;
    int64_t m_startTime;
    std::atomic<int64_t> m_connectTickCount;
    std::atomic<int64_t> m_connectTimeStamp;
    std::atomic<technology::shared::Environment*> m_environment;
    util::HashMap<util::String, PropertyCallback>* m_propertyCallbacks;
    util::Counter* m_transformationStatistics;
    util::Counter* m_callStatistics;
    util::AprPool m_pool;
    std::atomic<int32_t> m_instrumentationState;
    std::atomic<Configuration*> m_configuration;
    util::TimeProvider* m_timeProvider;
    util::StringCache* m_stringCache;
    technology::shared::RecoveryInformation* m_recoveryInformation;
    std::atomic<int32_t> m_tagId;
    std::atomic<int32_t> m_serialNo;
    apr_threadkey_t* m_currentTagKey;
    util::Properties* m_agentProperties;
    util::Log* m_log;
    // The channels whose socket mutex the fork in progress holds, and those whose mutex another thread held
    // at the fork; used by the forking thread only.
    ForkChannels m_forkChannels;
    ForkChannels m_forkBusyChannels;
    // The stop: its flag, the deadline of the exchanges from then on and of the start-up's (moments of
    // util::Deadline's clock, 0 none), the bell of the start-up's waits, and the start-up's extra channel
    // (under m_stopMutex, which beginStop holds while it reaches the channels).
    std::atomic<bool> m_stopRequested;
    std::atomic<int64_t> m_stopDeadline;
    std::atomic<int64_t> m_startDeadline;
    util::Doorbell m_stopBell;
    std::mutex m_stopMutex;
    Client* m_startupChannel;
    std::vector<Client*> m_commandChannels;  // under m_stopMutex
};

}  // namespace agent
