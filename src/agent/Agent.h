#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "agent/AbortFlag.h"
#include "agent/Controller.h"
#include "agent/ControllerClient.h"
#include "agent/SubAgentInfo.h"
#include "agent/Trellway.h"
#include "technology/shared/SharedAgent.h"
#include "util/Hash.h"
#include "util/HashMap.h"

namespace util {
class Counter;
class Log;
class NonReentrantAtomicLock;
class Properties;
class TextRef;
}  // namespace util

namespace agent {

class AbortFlag;
class InstrumentorClient;
struct MethodInfo;
class SubAgentInfo;

// A sensor type's state towards its host (bit 0: enabled, bit 1: capture on) and the host's callback.
typedef void (*SensorStateFunction)(int32_t sensorTypeId, int32_t state, void* userData);
struct SensorStateCallback {
    int32_t m_sensorTypeId = 0;
    int32_t m_state = 0;
    SensorStateFunction m_callback = nullptr;
    void* m_userData = nullptr;
};

// The master agent: an agent object that a host program embeds and drives through a small C-style
// interface. The host constructs it, calls init, registers callbacks for what the Collector commands,
// registers sensors and sub-agents, reports transaction paths through it (agent::Trellway), calls terminate
// and deletes it. Every program behind the host is a sub-agent with an id of its own; the agent itself is
// the master with the reserved id -1 (its entry in the sub-agent map is made with the agent, never sent and
// never counted).
//
// The agent keeps:
// - the method registry (method id to record and method key to first id) that the instrumentation channel
//   sends again after a reconnect, with the transformation ids handed out from 1;
// - the sub-agent registry with each sub-agent's properties, counters and connection pools, registered with
//   the Collector on the instrumentation channel (Collector's id) or on the event channel (host's id), and
//   registered again after the event channel came back or by a timer task;
// - the open transaction paths by the host's identity, and one path per thread under a thread key of the
//   agent's own (deleted when the thread ends);
// - the sensor types' states with the host's callbacks.
//
// Threads: host threads call the public operations; the controller hooks run on the controller thread,
// onEventChannelReconnected on the event sender's thread, the registration task on the "nativeTimer" thread.
// The maps carry their own "HashMapMutex"; the sub-agent map's (re-entrant) is held across whole passes
// over the sub-agents and across unregistrations. "trellwaysLock" is held around every use of the path map,
// "transformationLock" around every sensor registration (taken before the instrumentation channel's socket
// mutex). Flags and callback pointers read across threads are atomics.
class Agent : public technology::shared::SharedAgent {
public:
    // The control channel's controller of the master agent: it lets the command loop handle every command
    // and forwards what concerns the host to the agent's callbacks.
    class Controller : public agent::Controller {
    public:
        // agent: the owning master agent (may be null: then every hook does nothing).
        Controller(Agent* agent, Configuration* configuration);
        ~Controller() override;

        ControllerClient* createControllerClient() override;
        // 400 for every command: the command loop handles each one itself.
        int32_t preprocessCommand(int32_t code, int32_t value, communication::ByteBuffer& payload) override;
        void globalSensorTypeEnableChanged() override;
        void globalSensorTypeCaptureChanged() override;
        void captureChanged() override;
        void agentStatusChanged(int32_t status) override;
        void serverIdChanged() override;
        void noop() override;
        void listLogFiles() override;
        void requestLogFile(const util::String& name) override;
        void execPathPercentageChanged() override;
        void restartAgent() override;
        int64_t getTimestamp() override;

        bool areSensorStatesKnown() const { return m_sensorStatesKnown.load(std::memory_order_relaxed); }

    private:
        Agent* m_masterAgent;
        std::atomic<bool> m_sensorStatesKnown;
    };

    // The control client of a sub-agent's control channel: besides the log files of this process it offers
    // those the agent it keeps claims for its sub-agents; without an agent it offers every regular file of the
    // log directory.
    class ControllerClient : public agent::ControllerClient {
    public:
        // agent: the channel's agent; keptAgent: the agent asked about sub-agents' files (neither owned;
        // keptAgent may be null).
        ControllerClient(BaseAgent* agent, Configuration* configuration, agent::Controller* controller,
                         Agent* keptAgent);
        ~ControllerClient() override;

        bool isAgentLogFile(const apr_finfo_t& entry, const util::String& baseName, bool allProcesses) override;
        Agent* getKeptAgent() const { return m_keptAgent; }

    private:
        Agent* m_keptAgent;
    };

    // The abort flag of an init that never gives up.
    class NullAbortFlag;

    // Host callbacks: a function and the user data it gets back.
    typedef int (*InstrumentationCallback)(bool enabled, void* userData);
    typedef void (*ServerIdCallback)(void* userData);
    typedef void (*AgentStatusCallback)(void* userData, int status);
    typedef int (*NoopCallback)(void* userData);
    typedef void (*RequestLogFileCallback)(const util::String* fileName, void* userData);
    typedef void (*ListLogFilesCallback)(void* userData);
    typedef void (*RestartCallback)(void* userData);
    typedef void (*ExecPathPercentageCallback)(int64_t percentage, void* userData);

    typedef util::HashMap<int, MethodInfo*, &util::intHashFunc> MethodIdMap;
    typedef util::HashMap<MethodInfo*, int, &apr_hashfunc_default> MethodRecordMap;
    typedef util::HashMap<int, SubAgentInfo*, &util::intHashFunc> SubAgentMap;
    typedef util::HashMap<TrellwayId*, Trellway*, &apr_hashfunc_default> TrellwayMap;
    typedef util::HashMap<int, SensorStateCallback, &apr_hashfunc_default> SensorStateMap;

    static constexpr const char* kMethodIdMapName = "Agent_methodIds";
    static constexpr const char* kMethodRecordMapName = "Agent_methodRecords";
    static constexpr const char* kSubAgentMapName = "Agent_subAgents";
    static constexpr const char* kTrellwayMapName = "Agent_trellways";
    static constexpr const char* kSensorStateMapName = "Agent_sensorStateCallbackMap";
    static constexpr const char* kTrellwaysLockName = "trellwaysLock";
    static constexpr const char* kTransformationLockName = "transformationLock";
    static constexpr const char* kSubTechTypeProperty = "agent.subtechtype";
    static constexpr const char* kMainframeTypeProperty = "mainframe.type";
    // The id of the agent itself in the sub-agent map.
    static constexpr int32_t kMasterSubAgentId = -1;
    // Sensor state bits.
    static constexpr int32_t kSensorEnabled = 1;
    static constexpr int32_t kSensorCapture = 2;

    // technologyName (shown in the start-up banner) and subTechnology (the "agent.subtechtype" property) are
    // the caller's and outlive the agent; log may be null (the agent makes its own).
    Agent(const char* technologyName, int32_t agentType, const char* subTechnology, util::Log* log);
    // Deletes the channel objects (controller, event sender, instrumentation channel), the registries and
    // their records, the locks and the configuration. The host calls terminate first. Open paths belong to
    // whoever created them; only the calling thread's own path is deleted here.
    ~Agent() override;

    // ---- virtual operations of the base agents
    // An agent::IADKInstrumentorClient on this agent and its configuration (null without a configuration).
    InstrumentorClient* createInstrumentorClient() override;
    // An Agent::Controller (null without a configuration).
    agent::Controller* createController() override;
    void setRetryAllowed(bool allowed) override;
    // After the event channel came back: when a sub-agent recovery is pending, every sub-agent is marked
    // unregistered and registered again.
    void onEventChannelReconnected() override;

    // ---- new virtual operations, in slot order
    // A new path object of sub-agent subAgentId; id (may be null) is not owned.
    virtual Trellway* createTrellway(TrellwayId* id, int32_t subAgentId);
    // A plain configuration with its built-in defaults.
    virtual Configuration* createConfiguration();
    // The start-up; true when the agent is connected and running. A failed step ends it with false and
    // leaves what was made for terminate and the destructor.
    virtual bool init(AbortFlag& abortFlag);
    // Shuts the controller, the event sender and the instrumentation channel down (the objects stay until
    // the destructor).
    virtual void terminate();
    virtual void log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void logV(int32_t level, const char* format, va_list arguments) __attribute__((format(printf, 3, 0)));
    // Whether a file of the log directory (its name) belongs to one of the sub-agents; none here.
    virtual bool isSubAgentLogFile(const char* name);
    // The agent time provider's current tick.
    virtual int64_t getTickCount();

    // ---- configuration and state
    // The configuration, made with createConfiguration on the first call (the host may set options on it
    // before init).
    Configuration* getOrCreateConfiguration();
    // The banner with the technology name, then the configuration's report.
    void logSettings();
    // An instrumentation channel exists and is connected, capture is on and the instrumentation state is 0.
    bool isInstrumentationActive();
    // Controller and event sender exist, the instrumentation is active and the event channel is connected.
    bool isEventChannelReady();
    bool isInstrumentationEnabled() const { return m_instrumentationEnabled.load(std::memory_order_acquire); }
    // Stores the flag, then calls the instrumentation callback; its result (0 without one).
    int setInstrumentationEnabled(bool enabled);
    void registerPropertyCallback(const util::String& name, PropertyCallbackFunction callback, void* userData) {
        BaseAgent::registerPropertyCallback(name, callback, userData);
    }

    // ---- host callbacks (a null function unregisters)
    void setInstrumentationCallback(InstrumentationCallback callback, void* userData);
    void setServerIdCallback(ServerIdCallback callback, void* userData);
    void setAgentStatusCallback(AgentStatusCallback callback, void* userData);
    void setNoopCallback(NoopCallback callback, void* userData);
    void setRequestLogFileCallback(RequestLogFileCallback callback, void* userData);
    void setListLogFilesCallback(ListLogFilesCallback callback, void* userData);
    void setRestartCallback(RestartCallback callback, void* userData);
    void setExecPathPercentageCallback(ExecPathPercentageCallback callback, void* userData);

    // ---- sensor states
    // ids ends with a 0 entry; each id not yet known gets {id, state 0, callback, userData}; known ids keep
    // their entry.
    void registerSensorStateCallback(const int32_t* ids, SensorStateFunction callback, void* userData);
    // Every entry's state to 2 (capture on, not enabled); whether there are entries.
    bool resetSensorStates();
    // XORs the entry's state with bit (1 or 2) when the id has an entry.
    void toggleSensorState(int32_t sensorTypeId, int32_t bit);
    // Calls each entry's callback that has both a function and user data (outside the map's lock).
    void notifySensorStateCallbacks();
    // The entry's state, -1 when the id has none.
    int32_t getSensorState(int32_t sensorTypeId);

    // ---- sub-agents
    // Registers a sub-agent: id -1 lets the Collector assign it (instrumentation channel, request 34), any
    // other id is announced on the event channel (event 87; ccsid 0: the instrumentation channel's). Returns
    // the id (a pseudo-random one, still unregistered, when the Collector refused), -1 when nothing was
    // registered. properties (may be null) is copied.
    int32_t registerSubAgent(int32_t id, const util::Properties* properties, int16_t ccsid);
    // Withdraws the sub-agent (event 77); true when the event went out (the record is then deleted).
    bool unregisterSubAgent(int32_t id);
    // Sub-agents registered so far, without the master.
    int32_t getSubAgentCount();
    // Whether the sub-agent is in the map and registered with the Collector.
    bool isSubAgentRegistered(int32_t id);
    // The sub-agent's counter under counterId, made when missing; null (after a severe line) for a sub-agent
    // not in the map.
    util::Counter* registerCounter(int32_t subAgentId, int32_t counterId);
    util::Counter* getCounter(int32_t subAgentId, int32_t counterId);
    void unregisterCounter(int32_t subAgentId, int32_t counterId);
    // Keeps the pool with the sub-agent and sends the ConnectionPool event; false while the event channel
    // is not ready.
    bool registerConnectionPool(int32_t poolId, int32_t value, const util::TextRef* text1,
                                const util::TextRef* text2, const util::TextRef* text3, const util::TextRef* text4,
                                const util::TextRef* text5, const util::TextRef* text6, int32_t secondValue,
                                const util::TextRef* text7, int32_t subAgentId);
    // When the sub-agent has a registration of the pool that is marked not registered (after a recovery),
    // sends its ConnectionPool event again and marks it registered; true when it was sent.
    bool resendConnectionPool(int32_t subAgentId, int32_t poolId);
    // The sub-agent's pool registrations (null without); walk and use them under the sub-agent map's lock.
    SubAgentInfo::ConnectionPoolMap* getConnectionPoolRegistrations(int32_t subAgentId);
    SubAgentInfo::ConnectionPoolRegistration* getConnectionPoolRegistration(int32_t subAgentId, int32_t poolId);
    // The sub-agent map: id to record; owns the records it holds. Walk it under its lock.
    SubAgentMap* getSubAgentMap() const { return m_subAgents; }
    // Set by the instrumentation channel after it sent the registry again; consumed when the event channel
    // is back.
    bool isSubAgentRecoveryPending() const { return m_subAgentRecoveryPending.load(std::memory_order_acquire); }
    void setSubAgentRecoveryPending(bool pending) {
        m_subAgentRecoveryPending.store(pending, std::memory_order_release);
    }
    // One pass of the registration task: a recovery still pending runs first (the event channel may have come
    // back before the instrumentation channel finished its reconnect), then every sub-agent not registered
    // is registered again on sender.
    void reregisterPendingSubAgents(communication::EventSender* sender);
    // When a recovery is pending: clears it, marks every sub-agent unregistered and announces each again on
    // sender.
    void recoverSubAgents(communication::EventSender* sender);
    // The instrumentation channel's CCSID (0 without one).
    int16_t getInstrumentationCcsid();

    // ---- transaction paths
    Trellway* findTrellway(TrellwayId* id);
    Trellway* getOrCreateTrellway(TrellwayId* id, int32_t subAgentId);
    void removeTrellway(TrellwayId* id);
    int32_t getTrellwayCount();
    Trellway* getCurrentTrellway();
    Trellway* getOrCreateCurrentTrellway();
    void releaseCurrentTrellway();

    // ---- sensor metadata
    // Registers a method (its sensor) with the Collector: id -1 hands out a new id unless the same method
    // is known; returns the id, -1 on failure. arguments holds argumentCount texts (may be 0);
    // captureList may be null, returnType 0 and externalCall null.
    int32_t registerSensorMetaData(int32_t id, const util::TextRef& text1, const util::TextRef& text2,
                                   const util::ArrayList<int32_t>* captureList, int32_t returnType, int32_t flags,
                                   const util::ArrayList<util::TextRef>& arguments,
                                   const util::TextRef* externalCall);
    // With a caller-chosen id: true when the registration ended with that id.
    bool registerSensorMetaDataWithId(int32_t id, const util::TextRef& text1, const util::TextRef& text2,
                                      const util::ArrayList<int32_t>* captureList, int32_t returnType,
                                      int32_t flags, const util::ArrayList<util::TextRef>& arguments);
    // With a new id; returns it (-1 on failure).
    int32_t registerNewSensorMetaData(const util::TextRef& text1, const util::TextRef& text2,
                                      const util::ArrayList<int32_t>* captureList, int32_t returnType,
                                      int32_t flags, const util::ArrayList<util::TextRef>& arguments,
                                      const util::TextRef* externalCall);
    bool registerSensorMetaDataArguments(int32_t id, const util::ArrayList<int32_t>* captureList);
    bool registerSensorMetaDataReturnType(int32_t id, int32_t returnType);
    void registerExternalCall(int32_t id, const util::TextRef* text);
    bool isSensorMetaDataArgumentsRegistered(int32_t id);
    MethodInfo* getMethodInfo(int32_t id);
    // Ids from -1 up pass; a smaller one is logged and loses its sign bit.
    int32_t validateMethodId(int32_t id);
    // The method-id map: method id to record; owns the records it holds (null before init).
    MethodIdMap* getMethodIdMap() const { return m_methodIds; }
    // Takes over a record under the id; a record already held under the id stays and the new one is deleted.
    // Returns true when the record was taken.
    bool addMethodInfo(int32_t id, MethodInfo* record);

    const char* getTechnologyName() const { return m_technologyName; }
    const char* getSubTechnology() const { return m_subTechnology; }

protected:
    // Calls the host's callbacks (controller hooks).
    void callServerIdCallback();
    void callAgentStatusCallback(int status);
    // False when no noop callback is registered.
    bool callNoopCallback();
    void callRequestLogFileCallback(const util::String& name);
    void callListLogFilesCallback();
    void callRestartCallback();
    void callExecPathPercentageCallback(int64_t percentage);

private:
    template <typename Function>
    struct HostCallback {
        std::atomic<Function> m_function{nullptr};
        std::atomic<void*> m_userData{nullptr};
        void set(Function function, void* userData) {
            m_userData.store(userData, std::memory_order_relaxed);
            m_function.store(function, std::memory_order_release);
        }
    };

    // Steps of init.
    void initTimer();
    bool startChannels();
    void addTimerRunnables(communication::EventSender* sender);
    // Arguments registration without the activity check.
    bool registerArguments(int32_t id, MethodInfo* record, const util::ArrayList<int32_t>& captureList);
    // The record of a sub-agent or null (caller holds the sub-agent map's lock).
    SubAgentInfo* findSubAgent(int32_t id);

    const char* m_technologyName;
    const char* m_subTechnology;
    std::atomic<bool> m_instrumentationEnabled;
    std::atomic<int32_t> m_nextTransformationId;
    std::atomic<Configuration*> m_ownConfiguration;
    // The channel objects init made (the destructor deletes these only).
    InstrumentorClient* m_ownInstrumentation;
    agent::Controller* m_ownController;
    communication::EventSender* m_ownEventSender;
    TrellwayMap* m_trellways;
    util::NonReentrantAtomicLock* m_trellwaysLock;
    util::NonReentrantAtomicLock* m_transformationLock;
    MethodIdMap* m_methodIds;
    MethodRecordMap* m_methodRecords;
    SubAgentMap* m_subAgents;
    std::atomic<bool> m_subAgentRecoveryPending;
    SensorStateMap* m_sensorStates;
    apr_threadkey_t* m_trellwayKey;

    HostCallback<InstrumentationCallback> m_instrumentationCallback;
    HostCallback<ServerIdCallback> m_serverIdCallback;
    HostCallback<AgentStatusCallback> m_agentStatusCallback;
    HostCallback<NoopCallback> m_noopCallback;
    HostCallback<RequestLogFileCallback> m_requestLogFileCallback;
    HostCallback<ListLogFilesCallback> m_listLogFilesCallback;
    HostCallback<RestartCallback> m_restartCallback;
    HostCallback<ExecPathPercentageCallback> m_execPathPercentageCallback;
};

class Agent::NullAbortFlag : public AbortFlag {
public:
    bool isAborted() override { return false; }
};

}  // namespace agent
