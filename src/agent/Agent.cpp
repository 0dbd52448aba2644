/*
 * Runs the life of an agent towards the Collector, from registration to log-off, and keeps the
 * state that the host and the channels share. init registers the instrumentation client, then
 * starts the controller and the event sender; terminate shuts them down, and the destructor
 * deletes them. The nested controller turns Collector commands into calls on the agent, which
 * passes them on to callbacks set by the host. Sensor states and transaction paths live in maps
 * with a lock each, while a thread's own path hangs on an APR thread key. Channel objects point
 * back to the agent and its configuration, so they must go before both.
 */
#include "agent/Agent.h"

#include <apr_errno.h>

#include <exception>
#include <memory>

#include "agent/AgentParameters.h"
#include "agent/Configuration.h"
#include "agent/IADKInstrumentorClient.h"
#include "agent/MethodInfo.h"
#include "agent/SubAgentInfo.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/event/MetricEventProviders.h"
#include "technology/shared/event/OSMetricEventProvider.h"
#include "technology/shared/event/PingEventProvider.h"
#include "technology/shared/event/StatisticsEventProvider.h"
#include "technology/shared/event/StatisticsEventProviders.h"
#include "technology/shared/event/SubAgentRegistrationTask.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"

namespace agent {

namespace {

// Compared with the mainframe property in addTimerRunnables. It only decides whether the notice is
// logged, not whether the metrics are left out.
constexpr const char* kZRemoteAgent = "zRemoteAgent";

// The destructor of the agent's path key: a thread's own path goes with the thread.
void deleteThreadTrellway(void* trellway) {
    // APR hands the value over as void*; without the cast the path's destructor would not run.
    delete static_cast<Trellway*>(trellway);
}

// Toggles bit in the state of every sensor type of a Collector's list (it ends at its first 0 entry).
void toggleListedSensorStates(Agent& agent, const AgentParameters::SensorTypeList& list, int32_t bit) {
    // The index is tested before the entry is loaded, so a full list without a 0 entry ends at its
    // size. The bit is flipped, not set: an id listed twice ends up as it began.
    for (int i = 0; list != nullptr && i < AgentParameters::kSensorTypeListSize && list[i].load() != 0; ++i) {
        agent.toggleSensorState(list[i].load(), bit);
    }
}

}  // namespace

// Every pointer starts as null so that the catch block can delete them all, however far the
// constructor got. The destructor does not run for an object whose constructor threw.
Agent::Agent(const char* technologyName, int32_t agentType, const char* subTechnology, util::Log* log)
    : SharedAgent(agentType, log),
      m_technologyName(technologyName),
      m_subTechnology(subTechnology),
      m_instrumentationEnabled(true),
      m_nextTransformationId(1),
      m_ownConfiguration(nullptr),
      m_ownInstrumentation(nullptr),
      m_ownController(nullptr),
      m_ownEventSender(nullptr),
      m_trellways(nullptr),
      m_trellwaysLock(nullptr),
      m_transformationLock(nullptr),
      m_methodIds(nullptr),
      m_methodRecords(nullptr),
      m_subAgents(nullptr),
      m_subAgentRecoveryPending(false),
      m_sensorStates(nullptr),
      m_trellwayKey(nullptr) {
    try {
        m_trellways = new TrellwayMap(getPool(), util::String(kTrellwayMapName), true);
        m_sensorStates = new SensorStateMap(getPool(), util::String(kSensorStateMapName), true);
        m_subAgents = new SubAgentMap(getPool(), util::String(kSubAgentMapName), true);
        m_trellwaysLock = new util::NonReentrantAtomicLock(getPool(), kTrellwaysLockName);
        // The method registry and its lock exist from the start, so that a registration before init fails
        // cleanly (the instrumentation is not active) instead of finding nothing to lock.
        m_transformationLock = new util::NonReentrantAtomicLock(getPool(), kTransformationLockName);
        m_methodIds = new MethodIdMap(getPool(), util::String(kMethodIdMapName), true);
        m_methodRecords = new MethodRecordMap(getPool(), util::String(kMethodRecordMapName), true);
        // Registers deleteThreadTrellway, so a path set by getOrCreateCurrentTrellway is freed
        // when its thread exits.
        util::checkAprStatus(apr_threadkey_private_create(&m_trellwayKey, deleteThreadTrellway, getPool()));
        // The unique_ptr holds the entry until put has returned: if put throws, the entry is freed
        // here, and once it is stored the destructor's loop over the map frees it.
        std::unique_ptr<SubAgentInfo> master(new SubAgentInfo(this, kMasterSubAgentId));
        m_subAgents->put(kMasterSubAgentId, master.get());
        master.release();
    } catch (...) {
        // The key is still null when an earlier allocation threw. The deletes below need no such
        // test, as deleting null does nothing.
        if (m_trellwayKey != nullptr) {
            apr_threadkey_private_delete(m_trellwayKey);
        }
        delete m_methodRecords;
        delete m_methodIds;
        delete m_transformationLock;
        delete m_trellwaysLock;
        delete m_subAgents;
        delete m_sensorStates;
        delete m_trellways;
        throw;
    }
}

// The channel objects go down in the order terminate uses, before the maps, locks and
// configuration that their calls into the agent need.
Agent::~Agent() {
    util::Log* log = getLog();
    try {
        if (m_ownController != nullptr) {
            m_ownController->shutdown();
            // The base's pointer is cleared only while it still names this agent's own object;
            // another one set from outside stays. It is cleared before the delete, so that
            // getController does not return a deleted object.
            if (getController() == m_ownController) {
                setController(nullptr);
            }
            delete m_ownController;
        }
        if (m_ownEventSender != nullptr) {
            if (getEventSender() == m_ownEventSender) {
                setEventSender(nullptr);
            }
            delete m_ownEventSender;
        }
        if (m_ownInstrumentation != nullptr) {
            if (getInstrumentorClient() == m_ownInstrumentation) {
                setInstrumentorClient(nullptr);
            }
            delete m_ownInstrumentation;
        }
    } catch (const std::exception& e) {
        // An exception leaving a destructor would end the process, so it is logged here and the
        // maps below are still freed.
        log->logFormatted(util::Log::kSevere, "Exception while shutting down the agent: %s", e.what());
    }
    // The record map's keys are the records: it goes before them.
    delete m_methodRecords;
    {
        // The inner block ends the guard before the map is deleted, since the mutex belongs to the
        // map. The sub-agent map below follows the same pattern.
        util::AutoLock<util::Mutex> lock(m_methodIds->getMutex());
        for (auto& entry : *m_methodIds) {
            delete entry.getValue();
        }
    }
    delete m_methodIds;
    {
        util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
        for (auto& entry : *m_subAgents) {
            delete entry.getValue();
        }
    }
    delete m_subAgents;
    delete m_transformationLock;
    // The instrumentation client and the controller were built with this configuration, so it is
    // deleted only after them.
    delete m_ownConfiguration.exchange(nullptr);
    setConfiguration(nullptr);
    // Paths belong to whoever created them; the calling thread's own one goes with the key.
    releaseCurrentTrellway();
    // Deleting a key runs no destructors, so the calling thread's path has to be released while
    // the key still works.
    apr_threadkey_private_delete(m_trellwayKey);
    delete m_trellways;
    delete m_trellwaysLock;
    delete m_sensorStates;
}

// ---- channel objects

InstrumentorClient* Agent::createInstrumentorClient() {
    // Null without a configuration; init takes that as a failed start-up. The caller owns the new
    // object.
    Configuration* configuration = getConfiguration();
    return configuration != nullptr ? new IADKInstrumentorClient(this, configuration) : nullptr;
}

agent::Controller* Agent::createController() {
    Configuration* configuration = getConfiguration();
    // Inside this class the plain name Controller means the nested Agent::Controller, so the
    // object made is the one that forwards commands to the host callbacks, though the return type
    // is the base.
    return configuration != nullptr ? new Controller(this, configuration) : nullptr;
}

void Agent::setRetryAllowed(bool allowed) {
    SharedAgent::setRetryAllowed(allowed);
}

Configuration* Agent::createConfiguration() {
    return new Configuration(getLog(), util::String("qvagentcore"));
}

Configuration* Agent::getOrCreateConfiguration() {
    // The acquire load pairs with the exchange below: a thread that sees the pointer also sees a
    // fully built configuration.
    Configuration* configuration = m_ownConfiguration.load(std::memory_order_acquire);
    if (configuration != nullptr) {
        return configuration;
    }
    // Two first calls racing keep one configuration: the loser's is deleted and the winner's returned.
    std::unique_ptr<Configuration> created(createConfiguration());
    // With nothing created, the base must not keep an older configuration either.
    if (created == nullptr) {
        setConfiguration(nullptr);
        return nullptr;
    }
    // A failed exchange writes the stored pointer into configuration, which was null until then.
    // The value returned is therefore the winner's, and the unique_ptr deletes the loser's.
    if (!m_ownConfiguration.compare_exchange_strong(configuration, created.get(), std::memory_order_acq_rel)) {
        return configuration;
    }
    setConfiguration(created.get());
    return created.release();
}

Trellway* Agent::createTrellway(TrellwayId* id, int32_t subAgentId) {
    // The id may be null: a thread's own path has no identity. Otherwise it is the clone made by
    // getOrCreateTrellway, which has to live as long as the path.
    return new Trellway(this, id, subAgentId);
}

// ---- start-up and shut-down

void Agent::initTimer() {
    // Needs a configuration to be set; init sets it before it calls this.
    Configuration* configuration = getConfiguration();
    util::TimeProvider* time = getTimeProvider();
    time->initialize(configuration->getTimerMask(), configuration->getTimerArgument());
    time->selectThreadCpuTimeSource(getLog());
}

void Agent::logSettings() {
    logAgentInfo(m_technologyName != nullptr ? m_technologyName : "");
    Configuration* configuration = getConfiguration();
    if (configuration != nullptr) {
        configuration->dump();
    }
}

// Each step needs the ones before it, and the first failure ends the start-up with false. Nothing
// is undone here: objects already made stay in their members and the destructor takes them down.
bool Agent::init(AbortFlag& abortFlag) {
    util::Log* log = getLog();
    try {
        // The host may have set options on the configuration since it was made: the TLS context follows
        // them.
        setConfiguration(getOrCreateConfiguration());
        applyDebugFlags();
        openLogFile();
        initTimer();
        logSettings();
        initRuntimeProperties();
        // The property is stored even without a sub-technology, as an empty text, so its key is
        // present for later readers.
        getAgentProperties()->put(util::String(kSubTechTypeProperty),
                                  util::String(m_subTechnology != nullptr ? m_subTechnology : ""));

        InstrumentorClient* client = createInstrumentorClient();
        if (client == nullptr) {
            return false;
        }
        // Stored before the first step that can fail, so the destructor finds the client after any
        // early return or exception.
        m_ownInstrumentation = client;
        setInstrumentorClient(client);
        // A registration that succeeded still ends the start-up if the client no longer allows
        // retries. The abort flag lets a shutdown break off the wait for the Collector.
        if (!client->registerWithCollector(abortFlag) || !client->isRetryAllowed()) {
            return false;
        }
        const int status = client->startMonitor();
        // The status is an APR code, so its text comes from apr_strerror, written into the local
        // buffer.
        if (status != 0) {
            char text[256];
            log->logFormatted(util::Log::kSevere,
                              "Unable to start background monitoring of instrumentation channel: %s",
                              apr_strerror(status, text, sizeof text));
            return false;
        }
        log->log(util::Log::kFine, "Background monitoring of instrumentation channel started");
        return startChannels();
    } catch (const std::exception& e) {
        log->logFormatted(util::Log::kSevere, "Exception during agent start-up: %s", e.what());
        return false;
    }
}

// The controller has to be up before the event sender is made. On false, whatever was already made
// stays with the agent until the destructor, as in init.
bool Agent::startChannels() {
    agent::Controller* controller = createController();
    if (controller == nullptr) {
        return false;
    }
    m_ownController = controller;
    setController(controller);
    // init reports success as 0. As with the registration, a controller that no longer allows
    // retries counts as failed.
    if (controller->init() != 0 || !controller->isRetryAllowed()) {
        return false;
    }
    communication::EventSender* sender = createEventSender();
    if (sender == nullptr) {
        return false;
    }
    m_ownEventSender = sender;
    setEventSender(sender);
    if (!sender->isRetryAllowed()) {
        return false;
    }
    sender->addPingRunnable(new technology::shared::event::PingEventProvider(this));
    addTimerRunnables(sender);
    // Every runnable is in place: the first connect starts the timer threads. Its result does not matter,
    // the sender reconnects by itself.
    sender->connect(Client::kReasonRegister);
    return true;
}

void Agent::addTimerRunnables(communication::EventSender* sender) {
    util::Properties* properties = getAgentProperties();
    const util::String mainframe = properties->getString(util::String(kMainframeTypeProperty), nullptr);
    // The presence of the property decides, not its value. With the value "zRemoteAgent" the
    // notice is logged and the metrics are left out; with any other value they are left out
    // without a notice.
    if (properties->containsKey(util::String(kMainframeTypeProperty))) {
        // Mainframe hosts report no host, process or operating-system metrics.
        if (mainframe.equals(util::String(kZRemoteAgent))) {
            getLog()->logFormatted(util::Log::kInfo,
                                   "Disabling OSPerformance Metrics and Host Metrics. They are not supported for "
                                   "the %s.",
                                   kZRemoteAgent);
        }
    } else {
        technology::shared::event::registerMetricEventProviders(this, sender, false);
        sender->addTimerRunnable(new technology::shared::event::OSMetricEventProvider(getOSPerformanceMetrics()));
    }
    // These four run on every host, mainframes included.
    sender->addTimerRunnable(new technology::shared::event::TransformationStatisticsEventProvider(this));
    sender->addTimerRunnable(new technology::shared::event::BufferStatisticsEventProvider(this));
    sender->addTimerRunnable(new technology::shared::event::StatisticsEventProvider(this));
    sender->addTimerRunnable(new technology::shared::event::SubAgentRegistrationTask(this));
}

// Shuts the channels down but deletes nothing, so the getters still return the objects afterwards.
// The destructor calls the controller's shutdown again, which therefore has to stand a second
// call.
void Agent::terminate() {
    util::Log* log = getLog();
    try {
        agent::Controller* controller = getController();
        if (controller != nullptr) {
            log->log(util::Log::kInfo, "Shutting down Controller");
            controller->shutdown();
        }
        communication::EventSender* sender = getEventSender();
        if (sender != nullptr) {
            log->log(util::Log::kInfo, "Shutting down EventSender");
            sender->shutdown();
        }
        InstrumentorClient* client = getInstrumentorClient();
        if (client != nullptr) {
            log->log(util::Log::kInfo, "Shutting down Instrumentor");
            // A failed log-off only leaves warnings and the shutdown goes on. The error text is
            // passed as an argument to "%s", so a percent sign in it is not read as a format.
            if (client->logOff(InstrumentorClient::kLogOffShutdown, false, true, false) != 0) {
                log->logFormatted(util::Log::kWarning, "%s", client->getLastError().what());
                log->log(util::Log::kWarning, "Unable to log off from server");
            }
        }
        log->log(util::Log::kInfo, "Shutdown successful");
    } catch (const std::exception& e) {
        // An exception from one step skips the steps after it, but does not reach the caller.
        log->logFormatted(util::Log::kSevere, "Exception during agent shut-down: %s", e.what());
    }
}

// ---- logging and time

void Agent::log(int32_t level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logV(level, format, arguments);
    va_end(arguments);
}

void Agent::logV(int32_t level, const char* format, va_list arguments) {
    util::Log* log = getLog();
    // A missing log or format is ignored. The level is tested first, so that a line nobody wants
    // is not formatted.
    if (log != nullptr && format != nullptr && log->isLoggable(level)) {
        log->logV(level, format, arguments);
    }
}

bool Agent::isSubAgentLogFile(const char*) {
    // The answer for an agent without sub-agent logs. The controller client asks this about files
    // that the base check did not recognise.
    return false;
}

int64_t Agent::getTickCount() {
    return getTimeProvider()->getTicks();
}

// ---- state

bool Agent::isInstrumentationActive() {
    InstrumentorClient* client = getInstrumentorClient();
    // All four must hold: a client exists, the switch set by setInstrumentationEnabled is on, the
    // instrumentation state is enabled and the channel is connected.
    return client != nullptr && isInstrumentationEnabled() &&
           getInstrumentationState() == kInstrumentationEnabled && client->isConnected();
}

bool Agent::isEventChannelReady() {
    communication::EventSender* sender = getEventSender();
    // A connected event channel alone is not enough: while the instrumentation is inactive this is
    // false as well.
    return getController() != nullptr && sender != nullptr && isInstrumentationActive() &&
           sender->isEventChannelConnected();
}

int Agent::setInstrumentationEnabled(bool enabled) {
    // The flag is stored before the callback runs, so a callback that asks the agent sees the new
    // value.
    m_instrumentationEnabled.store(enabled, std::memory_order_release);
    // The function is loaded with acquire, and before its user data. The relaxed load of the user
    // data is enough only as long as set stores the user data first and then publishes the
    // function with release. All the call methods below depend on this order.
    InstrumentationCallback callback = m_instrumentationCallback.m_function.load(std::memory_order_acquire);
    if (callback == nullptr) {
        // 0 without a callback; otherwise the result is the callback's own.
        return 0;
    }
    return callback(enabled, m_instrumentationCallback.m_userData.load(std::memory_order_relaxed));
}

// ---- host callbacks

void Agent::setInstrumentationCallback(InstrumentationCallback callback, void* userData) {
    // Setting a null function switches a callback off, as each call method tests for it. The other
    // setters below work alike.
    m_instrumentationCallback.set(callback, userData);
}
void Agent::setServerIdCallback(ServerIdCallback callback, void* userData) {
    m_serverIdCallback.set(callback, userData);
}
void Agent::setAgentStatusCallback(AgentStatusCallback callback, void* userData) {
    m_agentStatusCallback.set(callback, userData);
}
void Agent::setNoopCallback(NoopCallback callback, void* userData) {
    m_noopCallback.set(callback, userData);
}
void Agent::setRequestLogFileCallback(RequestLogFileCallback callback, void* userData) {
    m_requestLogFileCallback.set(callback, userData);
}
void Agent::setListLogFilesCallback(ListLogFilesCallback callback, void* userData) {
    m_listLogFilesCallback.set(callback, userData);
}
void Agent::setRestartCallback(RestartCallback callback, void* userData) {
    m_restartCallback.set(callback, userData);
}
void Agent::setExecPathPercentageCallback(ExecPathPercentageCallback callback, void* userData) {
    m_execPathPercentageCallback.set(callback, userData);
}

void Agent::callServerIdCallback() {
    if (ServerIdCallback callback = m_serverIdCallback.m_function.load(std::memory_order_acquire)) {
        callback(m_serverIdCallback.m_userData.load(std::memory_order_relaxed));
    }
}
void Agent::callAgentStatusCallback(int status) {
    if (AgentStatusCallback callback = m_agentStatusCallback.m_function.load(std::memory_order_acquire)) {
        // The status callback takes its user data first, while those for log file requests and the
        // path percentage take it last.
        callback(m_agentStatusCallback.m_userData.load(std::memory_order_relaxed), status);
    }
}
bool Agent::callNoopCallback() {
    NoopCallback callback = m_noopCallback.m_function.load(std::memory_order_acquire);
    if (callback == nullptr) {
        // Tells the controller that no host callback answered, so that it sends the timestamp
        // itself.
        return false;
    }
    callback(m_noopCallback.m_userData.load(std::memory_order_relaxed));
    return true;
}
void Agent::callRequestLogFileCallback(const util::String& name) {
    if (RequestLogFileCallback callback = m_requestLogFileCallback.m_function.load(std::memory_order_acquire)) {
        // The callback gets the address of the caller's text, not a copy of its own; a host that
        // needs the name after the call has to copy it.
        callback(&name, m_requestLogFileCallback.m_userData.load(std::memory_order_relaxed));
    }
}
void Agent::callListLogFilesCallback() {
    if (ListLogFilesCallback callback = m_listLogFilesCallback.m_function.load(std::memory_order_acquire)) {
        callback(m_listLogFilesCallback.m_userData.load(std::memory_order_relaxed));
    }
}
void Agent::callRestartCallback() {
    if (RestartCallback callback = m_restartCallback.m_function.load(std::memory_order_acquire)) {
        callback(m_restartCallback.m_userData.load(std::memory_order_relaxed));
    }
}
void Agent::callExecPathPercentageCallback(int64_t percentage) {
    if (ExecPathPercentageCallback callback =
            m_execPathPercentageCallback.m_function.load(std::memory_order_acquire)) {
        callback(percentage, m_execPathPercentageCallback.m_userData.load(std::memory_order_relaxed));
    }
}

// ---- sensor states

void Agent::registerSensorStateCallback(const int32_t* ids, SensorStateFunction callback, void* userData) {
    if (ids == nullptr) {
        return;
    }
    // The ids are a list that ends at its first 0, so 0 cannot be registered as a sensor type.
    for (const int32_t* id = ids; *id != 0; ++id) {
        SensorStateCallback entry;
        entry.m_sensorTypeId = *id;
        entry.m_state = 0;
        entry.m_callback = callback;
        entry.m_userData = userData;
        // The first registration of a type wins: a later one for the same id changes neither its
        // callback nor its state.
        m_sensorStates->putIfAbsent(*id, entry);
    }
}

bool Agent::resetSensorStates() {
    util::AutoLock<util::Mutex> lock(m_sensorStates->getMutex());
    for (auto& entry : *m_sensorStates) {
        // Overwrites the whole state, so an enabled bit from earlier commands is gone. This gives
        // the flips in toggleSensorState a known starting point.
        entry.getValue().m_state = kSensorCapture;
    }
    // False when no sensor type was registered; the controller then skips both lists.
    return !m_sensorStates->isEmpty();
}

void Agent::toggleSensorState(int32_t sensorTypeId, int32_t bit) {
    // Reading, flipping and storing happen under one lock, so that no other change to the state is
    // lost in between. Ids that nobody registered are ignored.
    util::AutoLock<util::Mutex> lock(m_sensorStates->getMutex());
    SensorStateCallback entry;
    if (m_sensorStates->get(sensorTypeId, entry)) {
        entry.m_state ^= bit;
        m_sensorStates->put(sensorTypeId, entry);
    }
}

void Agent::notifySensorStateCallbacks() {
    // Copies taken under the lock; the callbacks run without it.
    util::ArrayList<SensorStateCallback> entries(16);
    {
        util::AutoLock<util::Mutex> lock(m_sensorStates->getMutex());
        for (auto& entry : *m_sensorStates) {
            entries.add(entry.getValue());
        }
    }
    for (const SensorStateCallback& entry : entries) {
        // An entry without user data is skipped like one without a function, so a host that
        // registers with null user data is not notified.
        if (entry.m_callback != nullptr && entry.m_userData != nullptr) {
            entry.m_callback(entry.m_sensorTypeId, entry.m_state, entry.m_userData);
        }
    }
}

int32_t Agent::getSensorState(int32_t sensorTypeId) {
    SensorStateCallback entry;
    // -1 means the type was not registered; a registered type reads 0 until the first reset.
    return m_sensorStates->get(sensorTypeId, entry) ? entry.m_state : -1;
}

// ---- transaction paths

Trellway* Agent::findTrellway(TrellwayId* id) {
    // The lock is not reentrant, so a caller must not hold it. The path returned is not protected
    // after the unlock: it is valid only until removeTrellway is called for its id.
    util::AutoLock<util::NonReentrantAtomicLock> lock(*m_trellwaysLock);
    return m_trellways->get(id);
}

Trellway* Agent::getOrCreateTrellway(TrellwayId* id, int32_t subAgentId) {
    if (id == nullptr) {
        return nullptr;
    }
    // The usual case ends here, without a clone or a new path.
    Trellway* existing = findTrellway(id);
    if (existing != nullptr) {
        return existing;
    }
    // Made outside the locks; stored only when no other thread stored a path for the identity meanwhile
    // (then this one is dropped and the stored one returned).
    std::unique_ptr<TrellwayId> clone(id->clone());
    if (clone == nullptr) {
        return nullptr;
    }
    // Declared after the clone and so destroyed before it: on every way out without a release, the
    // path goes before the id it was built with.
    std::unique_ptr<Trellway> created(createTrellway(clone.get(), subAgentId));
    {
        util::AutoLock<util::NonReentrantAtomicLock> lock(*m_trellwaysLock);
        // Once stored, the entry holds both the cloned id and the path, so both are released here
        // and removeTrellway later frees both. The caller keeps its own id.
        if (m_trellways->putIfAbsent(clone.get(), created.get())) {
            clone.release();
            return created.release();
        }
        // Asks the map directly, since findTrellway would take the lock already held here. The
        // path returned keeps the sub-agent of the thread that stored it, whatever subAgentId was
        // passed to this call.
        return m_trellways->get(id);
    }
}

void Agent::removeTrellway(TrellwayId* id) {
    Trellway* trellway = nullptr;
    TrellwayId* storedId = nullptr;
    {
        util::AutoLock<util::NonReentrantAtomicLock> lock(*m_trellwaysLock);
        if (!m_trellways->get(id, trellway)) {
            return;
        }
        // The map's key is the clone held by the path, not the caller's id, so it has to be
        // fetched before the path is deleted.
        storedId = trellway != nullptr ? trellway->getId() : nullptr;
        m_trellways->remove(id);
    }
    // Both are deleted after the entry has left the map and the lock is free: the key must not die
    // while the map still uses it. A caller that passed the path's own id must not use it
    // afterwards.
    delete trellway;
    delete storedId;
}

int32_t Agent::getTrellwayCount() {
    util::AutoLock<util::NonReentrantAtomicLock> lock(*m_trellwaysLock);
    // Counts the paths stored by identity; the threads' own paths are not in this map.
    return static_cast<int32_t>(m_trellways->size());
}

Trellway* Agent::getCurrentTrellway() {
    void* value = nullptr;
    // A failed lookup and a thread without a path both give null.
    if (apr_threadkey_private_get(&value, m_trellwayKey) != APR_SUCCESS) {
        return nullptr;
    }
    return static_cast<Trellway*>(value);
}

Trellway* Agent::getOrCreateCurrentTrellway() {
    Trellway* current = getCurrentTrellway();
    if (current != nullptr) {
        return current;
    }
    std::unique_ptr<Trellway> created(createTrellway(nullptr, kMasterSubAgentId));
    // Until the key has taken the pointer, the unique_ptr owns the path and frees it on failure.
    // After that the thread owns it.
    if (apr_threadkey_private_set(created.get(), m_trellwayKey) != APR_SUCCESS) {
        return nullptr;
    }
    return created.release();
}

void Agent::releaseCurrentTrellway() {
    Trellway* current = getCurrentTrellway();
    if (current != nullptr) {
        // The slot is emptied before the delete; otherwise the key's destructor would delete the
        // same path again at thread exit.
        apr_threadkey_private_set(nullptr, m_trellwayKey);
        delete current;
    }
}

// ---- controller client

Agent::ControllerClient::ControllerClient(BaseAgent* agent, Configuration* configuration,
                                          agent::Controller* controller, Agent* keptAgent)
    : agent::ControllerClient(agent, configuration, controller), m_keptAgent(keptAgent) {}

Agent::ControllerClient::~ControllerClient() = default;

bool Agent::ControllerClient::isAgentLogFile(const apr_finfo_t& entry, const util::String& baseName,
                                             bool allProcesses) {
    // The qualified name calls the base check; without it this method would call itself. Files the
    // base refuses are then put to the agent, which may know them as logs of its sub-agents.
    if (agent::ControllerClient::isAgentLogFile(entry, baseName, allProcesses)) {
        return true;
    }
    return m_keptAgent == nullptr || (entry.name != nullptr && m_keptAgent->isSubAgentLogFile(entry.name));
}

// ---- controller

Agent::Controller::Controller(Agent* agent, Configuration* configuration)
    : agent::Controller(agent, configuration), m_masterAgent(agent), m_sensorStatesKnown(false) {}

Agent::Controller::~Controller() = default;

ControllerClient* Agent::Controller::createControllerClient() {
    // The nested client is made, not the base class of the same name, so that isAgentLogFile can
    // also ask the agent.
    return new Agent::ControllerClient(getAgent(), getConfiguration(), this, m_masterAgent);
}

int32_t Agent::Controller::preprocessCommand(int32_t, int32_t, communication::ByteBuffer&) {
    // Every command gets this answer, and neither the ids nor the buffer are looked at.
    return kAnswerUnsupported;
}

void Agent::Controller::captureChanged() {
    // Only a capture command may move the switch; when the parameters change through another
    // command, the instrumentation stays as it is.
    if (m_masterAgent != nullptr && getLastCommand() == kCapture) {
        m_masterAgent->setInstrumentationEnabled(getAgentParameters()->m_capture.load());
    }
}

void Agent::Controller::globalSensorTypeEnableChanged() {
    if (m_masterAgent == nullptr) {
        return;
    }
    // First half of a sensor update: the states are reset here, then the enable list is applied.
    // The result is kept for globalSensorTypeCaptureChanged, which has to run after this.
    const bool known = m_masterAgent->resetSensorStates();
    m_sensorStatesKnown.store(known, std::memory_order_relaxed);
    if (!known) {
        return;
    }
    toggleListedSensorStates(*m_masterAgent, getAgentParameters()->m_sensorEnableWhitelist, kSensorEnabled);
}

void Agent::Controller::globalSensorTypeCaptureChanged() {
    if (m_masterAgent == nullptr || !m_sensorStatesKnown.load(std::memory_order_relaxed)) {
        return;
    }
    // Second half: flipping the capture bit takes it away from the listed types, as the reset had
    // set it. A type on both lists ends with kSensorEnabled alone, one on neither with
    // kSensorCapture alone. A second run without a reset would flip the bit back on.
    toggleListedSensorStates(*m_masterAgent, getAgentParameters()->m_sensorCaptureBlacklist, kSensorCapture);
    // The callbacks run once, after both lists are applied, so a host does not see a half-updated
    // state.
    m_masterAgent->notifySensorStateCallbacks();
}

void Agent::Controller::agentStatusChanged(int32_t status) {
    if (m_masterAgent != nullptr) {
        m_masterAgent->callAgentStatusCallback(status);
    }
}

void Agent::Controller::serverIdChanged() {
    if (m_masterAgent != nullptr) {
        m_masterAgent->callServerIdCallback();
    }
}

void Agent::Controller::noop() {
    if (m_masterAgent == nullptr) {
        return;
    }
    // A host noop callback answers the command itself.
    if (!m_masterAgent->callNoopCallback()) {
        sendTimestamp();
    }
}

void Agent::Controller::listLogFiles() {
    if (m_masterAgent != nullptr) {
        m_masterAgent->callListLogFilesCallback();
    }
}

void Agent::Controller::requestLogFile(const util::String& name) {
    if (m_masterAgent != nullptr) {
        m_masterAgent->callRequestLogFileCallback(name);
    }
}

void Agent::Controller::execPathPercentageChanged() {
    if (m_masterAgent != nullptr) {
        m_masterAgent->callExecPathPercentageCallback(
            static_cast<int64_t>(getAgentParameters()->m_execPathPercentage.load()));
    }
}

void Agent::Controller::restartAgent() {
    if (m_masterAgent != nullptr) {
        m_masterAgent->callRestartCallback();
    }
}

int64_t Agent::Controller::getTimestamp() {
    // Uses the agent's own tick source, so the controller's timestamps can be compared with those
    // from getTickCount.
    return m_masterAgent != nullptr ? m_masterAgent->getTickCount() : agent::Controller::getTimestamp();
}

}  // namespace agent
