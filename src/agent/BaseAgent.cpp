/*
 * Implements what the agents of a process have in common: building and releasing their helper
 * objects, surviving a fork, stopping within a time budget, switching Collectors and answering for
 * the agent's identity. The constructor ends by entering the agent in a process-wide list and
 * release() starts by taking it out, so the fork handlers meet agents whose own members exist. A
 * fork runs prepareFork on each listed agent, then finishFork in parent and child; by default the
 * child goes on into shutdown(true). A stop goes through beginStop, which publishes deadline and
 * flag and breaks off waiting exchanges, before shutdown logs the channels off. The channels
 * (instrumentation, event sender, controller) may each be absent, so their users test for null.
 */
#include "agent/BaseAgent.h"

#include <apr_errno.h>
#include <apr_network_io.h>
#include <apr_strings.h>
#include <apr_thread_proc.h>
#include <apr_time.h>
#include <apr_version.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "agent/AgentOptions.h"
#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/Controller.h"
#include "agent/ControllerClient.h"
#include "agent/DebugFlags.h"
#include "agent/EndPoint.h"
#include "agent/InstrumentorClient.h"
#include "agent/SecretMask.h"
#include "agent/TraceTag.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "metrics/CpuConsumption.h"
#include "metrics/HostMetrics.h"
#include "metrics/OSPerformanceMetrics.h"
#include "metrics/ProcessMetrics.h"
#include "technology/shared/Environment.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/AprException.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/OpenSsl.h"
#include "util/Platform.h"
#include "util/PlatformInfo.h"
#include "util/ProcessCommandLine.h"
#include "util/Properties.h"
#include "util/SSLSocket.h"
#include "util/SimpleStringCacheWriter.h"
#include "util/SocketConnection.h"
#include "util/StringCache.h"
#include "util/TimeProvider.h"
#include "util/TscCalibration.h"
#include "util/Version.h"

namespace agent {

namespace {

// Includes the terminating NUL, so a host name of up to 255 characters fits.
constexpr apr_size_t kHostNameSize = 256;
// How long a switch of Collectors waits for the event stream's end to go out.
constexpr int64_t kSwitchEofTimeoutMicros = 2000000;
constexpr apr_size_t kErrorTextSize = 256;
// Buffers of the platform texts of the runtime properties.
constexpr size_t kPlatformTextSize = 4096;

// The agents of the process in the order of their construction, null while there is none; changed and
// walked under g_agentsLock, which a fork holds from its prepare handler until its parent or child handler.
pthread_mutex_t g_agentsLock = PTHREAD_MUTEX_INITIALIZER;
util::TypedLinkedList<BaseAgent*>* g_agents = nullptr;

// The fork handlers are registered once per process and never removed. The registration runs outside
// g_agentsLock: a fork holds the C library's lock of the handler table while its prepare handler waits for
// g_agentsLock, so registering under g_agentsLock could deadlock with a fork of another thread. Its result
// is reported once, by the agent whose construction made it.
pthread_once_t g_forkHandlersOnce = PTHREAD_ONCE_INIT;
// The error number that pthread_atfork returned, 0 for success. It is written before the release
// store to the pending flag below, and read after the acquiring exchange in joinAgentList.
int g_forkHandlersError = 0;
std::atomic<bool> g_forkHandlersReportPending{false};

void registerForkHandlers() {
    g_forkHandlersError = pthread_atfork(&forkPrepareHandler, &forkParentHandler, &forkChildHandler);
    // Set after a success as well; the error number decides later whether there is anything to
    // report.
    g_forkHandlersReportPending.store(true, std::memory_order_release);
}

// A process-wide fact as an agent property.
void putProperty(util::Properties& properties, const char* key, const util::String& value) {
    properties.put(util::String(key), value);
}

void putProperty(util::Properties& properties, const char* key, const char* value) {
    putProperty(properties, key, util::String(value));
}

// Deletes an owned object and clears the member.
template <typename T>
void destroy(T*& object) {
    // Deleting null does nothing and the member is null afterwards, so this may run on members
    // that a failed construction never filled, and may run twice.
    delete object;
    object = nullptr;
}

// The debug flags of the configuration, or null.
DebugFlags* debugFlagsOf(Configuration* configuration) {
    // Null stands for a missing configuration as well as for a configuration without flags, so
    // callers need only one test.
    return configuration != nullptr ? configuration->getDebugFlags() : nullptr;
}

}  // namespace

// ---- the agent list and the fork handlers

bool ForkChannels::add(Client* channel) {
    // Null, a full list and a channel already present are refused. Callers rely on the first by
    // passing getter results unchecked; the duplicate test keeps prepareFork from trying the same
    // socket mutex a second time and counting it as held by another thread.
    if (channel == nullptr || m_count >= kCapacity) {
        return false;
    }
    for (int32_t i = 0; i < m_count; ++i) {
        if (m_channels[i] == channel) {
            return false;
        }
    }
    m_channels[m_count++] = channel;
    return true;
}

// Runs in the forking thread before the fork and returns with g_agentsLock held. That keeps the
// list unchanged until the parent or child handler has finished the same agents that were prepared
// here.
void forkPrepareHandler() {
    pthread_mutex_lock(&g_agentsLock);
    // The lock is kept on this path too, because the parent and child handlers unlock it without
    // asking whether there were agents.
    if (g_agents == nullptr) {
        return;
    }
    for (BaseAgent* agent : *g_agents) {
        agent->prepareFork();
    }
}

// Undoes forkPrepareHandler in the parent: first the agents' channel locks, then the lock of the
// list. The list must stay locked during the walk, otherwise an agent could be destroyed under it.
void forkParentHandler() {
    if (g_agents != nullptr) {
        for (BaseAgent* agent : *g_agents) {
            agent->finishFork(false);
        }
    }
    pthread_mutex_unlock(&g_agentsLock);
}

void forkChildHandler() {
    // The child has only the forking thread, which holds g_agentsLock (a plain mutex, released here by the
    // thread that took it).
    if (g_agents != nullptr) {
        for (BaseAgent* agent : *g_agents) {
            agent->finishFork(true);
        }
    }
    pthread_mutex_unlock(&g_agentsLock);
}

// The hooks and the channel locks run inside the fork; nothing may leave them.
void BaseAgent::prepareFork() {
    // The hook runs before this agent's socket mutexes are taken, and finishFork calls the
    // matching hook after giving them back, so a hook does not run while its own agent holds them
    // for the fork.
    try {
        atForkPrepare();
    } catch (...) {
    }
    ForkChannels channels;
    try {
        listChannels(channels);
    } catch (...) {
    }
    // The result is kept in members because finishFork runs later, from another handler:
    // m_forkChannels holds the channels whose mutex was taken here, m_forkBusyChannels those that
    // another thread was using.
    m_forkChannels.clear();
    m_forkBusyChannels.clear();
    for (int32_t i = 0; i < channels.size(); ++i) {
        // The application's fork never waits for an exchange with the Collector: a socket mutex that another
        // thread holds (a registration waiting for its answer, a handshake) is left alone, and the child
        // forgets it (Client::abandonSocketLockInForkedChild).
        try {
            if (channels.get(i)->tryLockSocket(0)) {
                m_forkChannels.add(channels.get(i));
            } else {
                m_forkBusyChannels.add(channels.get(i));
            }
        } catch (...) {
            // A mutex that cannot be taken is not released either.
        }
    }
}

void BaseAgent::finishFork(bool child) {
    // The mutexes are released in the reverse of the order in which they were taken. A failure at
    // one of them does not keep the others locked.
    for (int32_t i = m_forkChannels.size() - 1; i >= 0; --i) {
        try {
            m_forkChannels.get(i)->unlockSocket();
        } catch (...) {
        }
    }
    m_forkChannels.clear();
    // In the parent a busy mutex still belongs to a running thread, which will release it. In the
    // child that thread does not exist, so the mutex would stay locked for good.
    if (child) {
        for (int32_t i = 0; i < m_forkBusyChannels.size(); ++i) {
            m_forkBusyChannels.get(i)->abandonSocketLockInForkedChild();
        }
    }
    m_forkBusyChannels.clear();
    // The hook comes last because the child's default hook is a complete shutdown, which works on
    // the same channels and must find their mutexes usable.
    try {
        if (child) {
            atForkChild();
        } else {
            atForkParent();
        }
    } catch (...) {
    }
}

void BaseAgent::joinAgentList() {
    // The logs' handlers first: handlers registered later prepare first, so a fork takes the channels'
    // locks before the logs' (a thread holding a socket mutex may log).
    util::Log::installForkHandlers();
    pthread_once(&g_forkHandlersOnce, &registerForkHandlers);
    pthread_mutex_lock(&g_agentsLock);
    // If adding fails, a list that was made just for this agent is deleted again. This keeps the
    // rule that g_agents is null while no agent is listed.
    try {
        if (g_agents == nullptr) {
            g_agents = new util::TypedLinkedList<BaseAgent*>();
        }
        g_agents->add(this);
    } catch (...) {
        if (g_agents != nullptr && g_agents->isEmpty()) {
            destroy(g_agents);
        }
        pthread_mutex_unlock(&g_agentsLock);
        throw;
    }
    pthread_mutex_unlock(&g_agentsLock);
    // The exchange stands first in the condition, so one agent uses up the report even if there
    // was no error or warnings are switched off. It runs after the unlock, so nothing is logged
    // under g_agentsLock.
    if (g_forkHandlersReportPending.exchange(false, std::memory_order_acq_rel) && g_forkHandlersError != 0 &&
        m_log->isLoggable(util::Log::kWarning)) {
        m_log->logFormatted(util::Log::kWarning, "Unable to set fork handlers: %s",
                            std::strerror(g_forkHandlersError));
    }
}

// Also called for an agent that was never listed, when its constructor failed before
// joinAgentList; nothing is removed then.
void BaseAgent::leaveAgentList() {
    pthread_mutex_lock(&g_agentsLock);
    if (g_agents != nullptr) {
        // Repeats until remove finds no further entry, so that no pointer to this agent stays
        // behind for a fork handler to follow.
        while (g_agents->remove(this)) {
        }
        if (g_agents->isEmpty()) {
            destroy(g_agents);
        }
    }
    pthread_mutex_unlock(&g_agentsLock);
}

// Counts under the lock, but the number is a snapshot: another thread may add or remove an agent
// as soon as the lock is released.
int32_t BaseAgent::getAgentCount() {
    pthread_mutex_lock(&g_agentsLock);
    const int32_t count = g_agents != nullptr ? g_agents->size() : 0;
    pthread_mutex_unlock(&g_agentsLock);
    return count;
}

// The order given here is the order in which prepareFork takes the socket mutexes. Absent channels
// arrive as null and are dropped by add; the controller alone is tested, because it must be
// dereferenced to get its client.
void BaseAgent::listChannels(ForkChannels& channels) {
    channels.add(getInstrumentorClient());
    channels.add(getEventSender());
    Controller* controller = getController();
    if (controller != nullptr) {
        channels.add(controller->getClient());
    }
}

void BaseAgent::releaseChannelsInForkedChild() {
    // The event sender first: it also forgets its threads, stops taking events and lets go of its connection.
    communication::EventSender* sender = getEventSender();
    if (sender != nullptr) {
        sender->detachInForkedChild();
    }
    ForkChannels channels;
    listChannels(channels);
    for (int32_t i = 0; i < channels.size(); ++i) {
        Client* channel = channels.get(i);
        // The sender has already let go of its own connection above. Without a sender this
        // compares with null, which the list does not contain, so each listed channel is detached.
        if (channel != sender) {
            channel->getConnection().detachInForkedChild();
        }
    }
}

// ---- construction and destruction

BaseAgent::AprSession::AprSession() {
    // Start and end of APR are tied to the life of this object, so APR is also ended when the
    // agent's constructor throws.
    util::initializeApr();
}

BaseAgent::AprSession::~AprSession() {
    util::terminateApr();
}

// The agent takes over the log passed in: release() deletes it, and so does a constructor whose
// body fails. With a null log it makes its own. The pointers owned here start as null so that the
// catch block can call release() after any step.
BaseAgent::BaseAgent(int32_t agentType, util::Log* log)
    : m_sslContext(nullptr),
      m_sslStarted(false),
      m_agentType(agentType),
      m_thread(nullptr),
      m_cpuConsumption(nullptr),
      m_hostMetrics(nullptr),
      m_processMetrics(nullptr),
      m_osPerformanceMetrics(nullptr),
      m_agentId(0),
      m_eventSender(nullptr),
      m_controller(nullptr),
      m_instrumentorClient(nullptr),
      m_startTime(0),
      m_connectTickCount(0),
      m_connectTimeStamp(0),
      m_environment(nullptr),
      m_propertyCallbacks(nullptr),
      m_transformationStatistics(nullptr),
      m_callStatistics(nullptr),
      m_pool(nullptr, kPoolName),
      m_instrumentationState(kInstrumentationUnknown),
      m_configuration(nullptr),
      m_timeProvider(nullptr),
      m_stringCache(nullptr),
      m_recoveryInformation(nullptr),
      m_tagId(0),
      m_serialNo(1),
      m_currentTagKey(nullptr),
      m_agentProperties(nullptr),
      m_log(log),
      m_stopRequested(false),
      m_stopDeadline(0),
      m_startDeadline(0),
      m_startupChannel(nullptr) {
    try {
        if (m_log == nullptr) {
            m_log = new util::Log(m_pool.get());
            m_log->init();
            m_log->setSource(util::Log::kSourceNative);
        }
        // A limit of 0 gives no warning; the warning is for a known limit below the stack size
        // meant for the agent's threads. Construction goes on either way.
        const uint32_t stackLimit = util::PlatformInfo::getStackSizeLimit();
        if (stackLimit != 0 && stackLimit < util::PlatformInfo::getAgentThreadStackSize() &&
            m_log->isLoggable(util::Log::kWarning)) {
            m_log->logFormatted(
                util::Log::kWarning,
                "Maximum stack size is %u bytes - if strange crashes occur, try increasing it", stackLimit);
        }

        m_cpuConsumption = util::CpuConsumption::create(this);
        m_agentProperties = new util::Properties(true);
        // apr_time_now counts microseconds since 1970, so the start time is kept in milliseconds:
        // 1700000000123456 becomes 1700000000123.
        m_startTime = static_cast<int64_t>(apr_time_now() / 1000);
        m_propertyCallbacks =
            new util::HashMap<util::String, PropertyCallback>(m_pool.get(), kPropertyCallbackMapName, true);
        // Must exist before the host and process metrics below, which are made with the agent's
        // current provider and keep it.
        m_timeProvider = new util::TimeProvider(m_log, m_pool.get());
        m_hostMetrics = util::HostMetrics::create(this);
        m_processMetrics = util::ProcessMetrics::create(this);
        m_osPerformanceMetrics = new util::OSPerformanceMetrics(this, 0);
        m_stringCache = new util::StringCache();
        m_recoveryInformation = new technology::shared::RecoveryInformation();
        // Each thread's current trace tag; a thread's tag goes with the thread.
        util::checkAprStatus(
            apr_threadkey_private_create(&m_currentTagKey, deleteThreadTraceTag, m_pool.get()));
        m_callStatistics = new util::Counter(m_pool.get());
        m_transformationStatistics = new util::Counter(m_pool.get());
        // The last step, because from here on a fork in another thread may call into this agent
        // and will expect the members above to be in place.
        joinAgentList();
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the members filled
        // so far are released here.
        release();
        throw;
    }
}

BaseAgent::~BaseAgent() {
    release();
}

// Frees what the constructor, getEnvironment and getSslContext made, whether all of it or only the
// first part exists. The configuration and the three channels are not deleted here.
void BaseAgent::release() {
    // Leaving the list comes first. It waits for a fork that is in progress, and after it no fork
    // handler can reach the members that are deleted below.
    leaveAgentList();
    delete m_environment.exchange(nullptr);
    destroy(m_transformationStatistics);
    destroy(m_callStatistics);
    destroy(m_recoveryInformation);
    if (m_currentTagKey != nullptr) {
        // The releasing thread's tag goes now; other threads' tags stay theirs until they end.
        TraceTag::releaseCurrent(this);
        apr_threadkey_private_delete(m_currentTagKey);
        m_currentTagKey = nullptr;
    }
    destroy(m_stringCache);
    destroy(m_osPerformanceMetrics);
    destroy(m_processMetrics);
    destroy(m_hostMetrics);
    destroy(m_timeProvider);
    destroy(m_cpuConsumption);
    // The log goes after the environment and the time provider, which were both given a pointer to
    // it. Flushing and closing come before the deletion.
    if (m_log != nullptr) {
        m_log->flush();
        m_log->closeFile();
        destroy(m_log);
    }
    destroy(m_agentProperties);
    destroy(m_propertyCallbacks);
    // OpenSSL ends for this agent (when a TLS channel started it); the pool and then APR go with the members.
    if (m_sslStarted) {
        ssl_ctx_st* context = m_sslContext.exchange(nullptr);
        util::releaseOpenSSL(&context);
    }
}

// Publishes the configuration and, if OpenSSL has already been started for this agent, replaces
// the TLS context when the settings differ. The release store pairs with the acquire in
// getConfiguration, so a thread that sees the pointer also sees what was written to the object
// before.
void BaseAgent::setConfiguration(Configuration* configuration) {
    m_configuration.store(configuration, std::memory_order_release);
    if (configuration == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_sslMutex);
    if (!m_sslStarted) {
        return;  // the first TLS channel makes the context with these settings
    }
    const util::TlsSettings settings = configuration->getTlsSettings();
    // Equal settings are enough only if there is a context. After a failed start the same settings
    // are tried once more.
    if (settings.verify == m_sslSettings.verify && settings.caFile.equals(m_sslSettings.caFile) &&
        getSslContextIfMade() != nullptr) {
        return;  // the context already has these settings
    }
    ssl_ctx_st* context = nullptr;
    if (util::initOpenSSL(&context, settings, m_log) != 0) {
        // The failure is logged; the context made before stays in use.
        util::releaseOpenSSL(&context);
        return;
    }
    m_sslSettings = settings;
    // The release of the previous context pairs with its initOpenSSL call. After a failed first
    // start previous is null, but the call still has to be made for that start; the new start is
    // then the one that release() ends.
    ssl_ctx_st* previous = m_sslContext.exchange(context, std::memory_order_acq_rel);
    util::releaseOpenSSL(&previous);
}

// Makes the context on first use. The first look needs no lock; the second, under m_sslMutex,
// catches a thread that was faster. After a failed start later calls return null without another
// attempt, until setConfiguration succeeds in making a context.
ssl_ctx_st* BaseAgent::getSslContext() {
    ssl_ctx_st* context = getSslContextIfMade();
    if (context != nullptr) {
        return context;
    }
    std::lock_guard<std::mutex> guard(m_sslMutex);
    if (m_sslStarted) {
        return getSslContextIfMade();
    }
    // One start of OpenSSL for this agent, also a failed one; the release pairs with it.
    m_sslStarted = true;
    // Without a configuration the default settings are used and remembered, so that a later
    // setConfiguration can tell whether its settings differ from them.
    Configuration* configuration = getConfiguration();
    m_sslSettings = configuration != nullptr ? configuration->getTlsSettings() : util::TlsSettings();
    if (util::initOpenSSL(&context, m_sslSettings, m_log) != 0) {
        return nullptr;  // logged
    }
    m_sslContext.store(context, std::memory_order_release);
    return context;
}

// ---- virtual operations

int32_t BaseAgent::invokePropertyCallback(const util::String& name,
                                          const util::TypedLinkedList<CustomSensorProperty>& values) {
    // An unknown name, a failing lookup and an entry without a function all give 0, which a
    // callback may return as well, so 0 does not prove that nothing ran.
    PropertyCallback entry;
    try {
        if (!m_propertyCallbacks->get(name, entry)) {
            return 0;
        }
    } catch (const std::exception&) {
        return 0;
    }
    if (entry.m_callback == nullptr) {
        return 0;
    }
    // Called outside the try block: an exception thrown by the callback reaches the caller.
    return entry.m_callback(name, values, entry.m_userData);
}

// The flag can only switch the calibration off. Clearing it and calling this again does not switch
// the calibration back on.
void BaseAgent::applyDebugFlags() {
    DebugFlags* flags = debugFlagsOf(getConfiguration());
    if (flags != nullptr && flags->debugDisableTscCalibrationNative.get()) {
        util::setTscCalibrationEnabled(false);
    }
}

Configuration* BaseAgent::getConfiguration() {
    return m_configuration.load(std::memory_order_acquire);
}

// Creates the environment on first use without a lock. Several threads may each construct one, but
// only the first to store its pointer succeeds, and all of them return that object. release()
// deletes it.
technology::shared::Environment* BaseAgent::getEnvironment() {
    technology::shared::Environment* environment = m_environment.load(std::memory_order_acquire);
    if (environment != nullptr) {
        return environment;
    }
    technology::shared::Environment* created = new technology::shared::Environment(m_log);
    // When the exchange fails, it loads the winner's pointer into environment, which is the value
    // returned below.
    if (m_environment.compare_exchange_strong(environment, created, std::memory_order_acq_rel)) {
        return created;
    }
    // Another thread was first; its object is the agent's.
    delete created;
    return environment;
}

InstrumentorClient* BaseAgent::getInstrumentorClient() {
    return m_instrumentorClient.load(std::memory_order_acquire);
}

// Gives null while there is no configuration, so callers must be ready for that.
InstrumentorClient* BaseAgent::createInstrumentorClient() {
    Configuration* configuration = getConfiguration();
    return configuration != nullptr ? new InstrumentorClient(this, configuration) : nullptr;
}

Controller* BaseAgent::createController() {
    return new Controller(this, getConfiguration());
}

communication::EventSender* BaseAgent::createEventSender() {
    return new communication::EventSender(this, getConfiguration());
}

void BaseAgent::createExtendedMemoryDump(bool, bool, bool) {}

int32_t BaseAgent::checkMemoryDumpAllowed() {
    return kMemoryDumpAllowed;
}

void BaseAgent::createMemoryDump(bool) {}

bool BaseAgent::runGarbageCollector() {
    return false;
}

void BaseAgent::createThreadDump(bool) {}

void BaseAgent::browseMetrics(int32_t) {
    if (m_log->isLoggable(util::Log::kInfo)) {
        m_log->log(util::Log::kInfo, "BaseAgent::browseMetrics().");
    }
}

void BaseAgent::cancelBrowseMetrics() {}

// By default an agent is not suspended and reports the reason 0; a caller that does not want the
// reason may pass null.
bool BaseAgent::isSuspended(int32_t* reason) {
    if (reason != nullptr) {
        *reason = 0;
    }
    return false;
}

// Reaches only the channels that exist at the time of the call; one that is created later is not
// told by this method.
void BaseAgent::setRetryAllowed(bool allowed) {
    InstrumentorClient* instrumentation = getInstrumentorClient();
    if (instrumentation != nullptr) {
        instrumentation->setRetryAllowed(allowed);
    }
    communication::EventSender* sender = getEventSender();
    if (sender != nullptr) {
        sender->setRetryAllowed(allowed);
    }
    Controller* controller = getController();
    if (controller != nullptr) {
        controller->setRetryAllowed(allowed);
        // Withdrawing the permission also ends a capture at the controller. Giving the permission
        // back does not start the capture again.
        if (!allowed) {
            controller->disableCapture();
        }
    }
}

// Stops the channels in a fixed order: instrumentation, event sender, controller. A standard
// exception from one is logged and the next still gets its turn. With forkedChild set, the stop
// budget and the sender's orderly end are skipped and the inherited connections are let go of
// instead.
void BaseAgent::shutdown(bool forkedChild) {
    // A forked child must not touch the parent's connections: only the parent bounds and breaks them off.
    if (!forkedChild) {
        beginStop();
    }
    // Comes before the log-offs, so that the channels already know they must not retry when their
    // connections end.
    setRetryAllowed(false);
    InstrumentorClient* instrumentation = getInstrumentorClient();
    if (instrumentation != nullptr) {
        // A forked child keeps the parent's connection as it is: nothing is sent and nothing closed.
        try {
            // The last argument is the one through which reconnectToCollector asks for an
            // immediate reconnect; a shutdown passes false.
            instrumentation->logOff(InstrumentorClient::kLogOffShutdown, forkedChild, true, false);
        } catch (const std::exception& e) {
            if (m_log->isLoggable(util::Log::kWarning)) {
                m_log->logFormatted(util::Log::kWarning, "Exception shutting down Instrumentor: %s",
                                    e.what());
            }
        }
    }
    // The event sender stops its threads and ends its stream (final ping and end of stream, flushed for a
    // bounded time). A forked child has none of its threads, and its writes would go into the parent's
    // connection: the channels are let go of below instead.
    communication::EventSender* sender = getEventSender();
    if (sender != nullptr && !forkedChild) {
        try {
            sender->shutdown();
        } catch (const std::exception& e) {
            if (m_log->isLoggable(util::Log::kWarning)) {
                m_log->logFormatted(util::Log::kWarning, "Exception shutting down Eventsender: %s", e.what());
            }
        }
    }
    // The control channel is logged off, not stopped: this may run on the controller thread (the shutdown
    // command), which must not join itself.
    Controller* controller = getController();
    if (controller != nullptr) {
        try {
            controller->logOff(forkedChild);
        } catch (const std::exception& e) {
            if (m_log->isLoggable(util::Log::kWarning)) {
                m_log->logFormatted(util::Log::kWarning, "Exception shutting down Controller: %s", e.what());
            }
        }
    }
    if (forkedChild) {
        releaseChannelsInForkedChild();
        if (m_log->isLoggable(util::Log::kFine)) {
            m_log->logFormatted(util::Log::kFine, "New child (pid %d) was forked",
                                static_cast<int>(getpid()));
        }
    } else if (m_log->isLoggable(util::Log::kInfo)) {
        m_log->log(util::Log::kInfo, "Agent shutdown finished.");
    }
    // The last step for parent and child alike, since the lines above still write to the log.
    m_log->closeFile();
}

// Can be called repeatedly and from any thread. It holds m_stopMutex throughout, so the start-up
// and command channels cannot be withdrawn, and then destroyed by their owners, while they are
// being cancelled.
void BaseAgent::beginStop() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    // Only the first stop sets the deadline; a repeated stop must not extend the budget. The
    // deadline is stored before the flag, so a thread that sees the flag through an acquiring load
    // also sees the deadline.
    if (!m_stopRequested.load(std::memory_order_acquire)) {
        m_stopDeadline.store(util::Deadline::in(kStopBudget).when(), std::memory_order_release);
        m_stopRequested.store(true, std::memory_order_release);
    }
    // Rung after the flag is set: a thread woken in sleepUnlessStopping then finds the flag and
    // gives up its wait.
    m_stopBell.ring();
    // Every call reaches the channels there are now (a stop during the start-up is followed by the one of the
    // shut-down, when more channels exist).
    ForkChannels channels;
    listChannels(channels);
    for (int32_t i = 0; i < channels.size(); ++i) {
        channels.get(i)->stopExchanges();
    }
    if (m_startupChannel != nullptr) {
        m_startupChannel->getConnection().cancel();
    }
    for (Client* channel : m_commandChannels) {
        channel->getConnection().cancel();
    }
}

// Gives the earliest of three limits: with 30 seconds left for the caller, 20 for the start-up and
// 5 for the stop, the result is the 5 seconds. The limits are read at the time of the call, so a
// result obtained before a stop does not shrink; the cancelling in beginStop is what reaches those
// exchanges.
util::Deadline BaseAgent::boundExchange(const util::Deadline& deadline) const {
    return deadline.earlier(util::Deadline::at(m_startDeadline.load(std::memory_order_acquire)))
        .earlier(util::Deadline::at(m_stopDeadline.load(std::memory_order_acquire)));
}

// Returns true when the whole time has passed and false when the agent is stopping. The end is
// fixed once at the start, so waking early does not lengthen the sleep.
bool BaseAgent::sleepUnlessStopping(int64_t micros) {
    const util::Deadline until = util::Deadline::in(micros);
    for (;;) {
        // Read before the flag: a stop after the reading ends the wait at once.
        const uint32_t seen = m_stopBell.sequence();
        if (isStopRequested()) {
            return false;
        }
        // A wait may end without a stop, so the remainder is worked out anew: of 500000
        // microseconds, waking after 200000 leaves a wait of 300000. The flag is tested before the
        // time, so a stop wins even when the time is up, and a time of zero returns at once.
        const int64_t left = until.remaining();
        if (left <= 0) {
            return true;
        }
        m_stopBell.wait(seen, left);
    }
}

// Makes a channel known to beginStop while the start-up uses it; null withdraws it. Since
// beginStop uses the bare pointer, the channel has to be withdrawn before it is destroyed.
void BaseAgent::setStartupChannel(Client* channel) {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_startupChannel = channel;
    // A stop that came before this call could not see the channel, so the cancelling is made up
    // for here. The shared mutex rules out a gap between the two cases.
    if (channel != nullptr && isStopRequested()) {
        channel->getConnection().cancel();
    }
}

// The channel must not be null. It is entered in the list even when it is cancelled at once, so
// the caller can pair each add with a removeCommandChannel in either case.
void BaseAgent::addCommandChannel(Client* channel) {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    if (isStopRequested()) {
        channel->getConnection().cancel();
    }
    m_commandChannels.push_back(channel);
}

// Drops all entries of the channel and ignores one that is not listed. Once this has returned,
// beginStop can no longer touch the channel, so its owner may destroy it.
void BaseAgent::removeCommandChannel(Client* channel) {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_commandChannels.erase(std::remove(m_commandChannels.begin(), m_commandChannels.end(), channel),
                            m_commandChannels.end());
}

// Takes ownership of each object that is not null; null keeps the present one. The old object is
// deleted at once, so it must not be passed in again and nothing may still be using it.
void BaseAgent::replaceMetrics(util::HostMetrics* hostMetrics, util::ProcessMetrics* processMetrics) {
    if (hostMetrics != nullptr) {
        destroy(m_hostMetrics);
        m_hostMetrics = hostMetrics;
    }
    if (processMetrics != nullptr) {
        destroy(m_processMetrics);
        m_processMetrics = processMetrics;
    }
}

void BaseAgent::replaceTimeProvider(util::TimeProvider* timeProvider) {
    if (timeProvider == nullptr) {
        return;
    }
    // The host and process metrics keep the provider they were made with: they are made anew on this one.
    std::unique_ptr<util::TimeProvider> owned(timeProvider);
    // Declared after the provider's holder and therefore destroyed before it: if a step below
    // throws, new metrics go before the provider they were made with.
    std::unique_ptr<util::HostMetrics> hostMetrics;
    std::unique_ptr<util::ProcessMetrics> processMetrics;
    util::TimeProvider* old = m_timeProvider;
    // The member is switched before the metrics are created, because their create functions get
    // only the agent and take the provider from it. If one of them throws, the old provider is put
    // back and the new one is deleted.
    m_timeProvider = owned.get();
    try {
        hostMetrics.reset(util::HostMetrics::create(this));
        processMetrics.reset(util::ProcessMetrics::create(this));
    } catch (...) {
        m_timeProvider = old;
        throw;
    }
    destroy(old);
    owned.release();
    replaceMetrics(hostMetrics.release(), processMetrics.release());
}

void BaseAgent::stopMetrics() {
    m_cpuConsumption->logReport();
    // The event sender's timer thread collects the metrics until the sender has shut down.
    communication::EventSender* sender = getEventSender();
    // A sender counts as finished only when it is shutting down and its channel is no longer
    // connected. In any other state the metrics keep running and a warning is written.
    if (sender == nullptr || (sender->isShuttingDown() && !sender->isEventChannelConnected())) {
        if (m_hostMetrics != nullptr) {
            m_hostMetrics->stop();
        }
        if (m_processMetrics != nullptr) {
            m_processMetrics->stop();
        }
    } else if (m_log->isLoggable(util::Log::kWarning)) {
        m_log->log(util::Log::kWarning,
                   "Not safe to shut down HostMetrics. EventSender thread not yet finished.");
    }
}

void BaseAgent::setInstrumentationState(int32_t state) {
    // The state can only move away from enabled. A request to enable is logged and dropped, and
    // neither the stored state nor the property changes.
    if (state == kInstrumentationEnabled) {
        if (m_log->isLoggable(util::Log::kSevere)) {
            m_log->log(util::Log::kSevere, "re-enabling instrumentation is not supported");
        }
        return;
    }
    storeInstrumentationState(state);
    // One small property set serves both purposes: it is merged into the agent's properties and
    // sent to the Collector, so the two cannot differ. If the channel is down or sending fails,
    // the local change stays.
    util::Properties update(false);
    update.putInt(util::String(kInstrumentationStateProperty), state);
    m_agentProperties->putAll(update);
    InstrumentorClient* instrumentation = getInstrumentorClient();
    if (instrumentation != nullptr && instrumentation->isConnected()) {
        try {
            instrumentation->updateAgentProperties(update);
        } catch (const std::exception& e) {
            if (m_log->isLoggable(util::Log::kWarning)) {
                m_log->logFormatted(util::Log::kWarning, "Could not send the instrumentation state: %s",
                                    e.what());
            }
        }
    }
}

bool BaseAgent::canRunWithoutInstrumentation() {
    return m_agentType == 1 || m_agentType == 2;
}

bool BaseAgent::selectTimer(int32_t allowedTimers, int32_t timerParameter) {
    return m_timeProvider->initialize(allowedTimers, timerParameter);
}

void BaseAgent::atForkPrepare() {}

void BaseAgent::atForkParent() {}

// By default an agent does not go on working in a forked child. When this runs, finishFork has
// already released or abandoned the socket mutexes.
void BaseAgent::atForkChild() {
    shutdown(true);
}

// Without a configuration the options are dropped, not kept for later, so the configuration has to
// be set first.
void BaseAgent::applyAgentOptions(const util::Properties& options) {
    Configuration* configuration = getConfiguration();
    if (configuration == nullptr) {
        return;
    }
    if (configuration->getAgentOptions() != nullptr) {
        configuration->getAgentOptions()->update(options);
    }
    if (configuration->getDebugFlags() != nullptr) {
        configuration->getDebugFlags()->update(options);
    }
}

void BaseAgent::logAgentInfo(const char* technologyName) {
    logStartupBanner(m_log, technologyName);
    DebugFlags* flags = debugFlagsOf(getConfiguration());
    if (flags != nullptr && flags->debugSSLNative.get() && m_log->isLoggable(util::Log::kDebug)) {
        // getSslContext starts OpenSSL if no TLS channel has done so yet. That happens only with
        // the debug flag set and debug logging on.
        const util::String ciphers = util::getOpenSSLCipherList(getSslContext());
        m_log->logAligned(util::Log::kDebug, kInfoColumn, "OpenSSL ciphers", "%s", ciphers.c_str());
    }
    if (m_log->isLoggable(util::Log::kInfo)) {
        const util::String host = getCurrentHostName();
        m_log->logAligned(util::Log::kInfo, kInfoColumn, "Agent host", "%s", host.c_str());
    }
    const util::String osName = getBuildProperty(kBuildOsNameProperty);
    // getBuildProperty prefers the agent property to the built-in name, so a difference here means
    // that the property overrides it.
    if (!osName.equals(util::getBuildOsName()) && m_log->isLoggable(util::Log::kDebug)) {
        m_log->logFormatted(util::Log::kDebug, "Overriding OS, using: ....... %s", osName.c_str());
    }
}

void BaseAgent::onEventChannelReconnected() {}

void BaseAgent::resetMetricTextCaches() {
    if (m_hostMetrics != nullptr) {
        m_hostMetrics->getEventTextCache().clear();
    }
    if (m_processMetrics != nullptr) {
        m_processMetrics->getStringCache().clear();
    }
}

void BaseAgent::interruptEventChannel() {
    communication::EventSender* sender = getEventSender();
    if (sender == nullptr) {
        return;
    }
    // Committed records stay queued for the reconnect.
    if (sender->getBufferManager() != nullptr) {
        // Set before the abort, so that the flag already has its value when the connection breaks.
        sender->getBufferManager()->setReconnectFlag(false);
    }
    sender->abortEventChannel();
}

void BaseAgent::interruptControlChannel() {
    // From another thread the controller only aborts the connection's I/O; the controller thread, which may
    // be reading without the socket lock, then closes the connection itself and reconnects.
    Controller* controller = getController();
    if (controller != nullptr) {
        controller->logOff(false);
    }
}

// ---- non-virtual operations

int32_t BaseAgent::openLogFile() {
    // Settles the log file's name, opens the file and applies the levels. The result is 0 without
    // a configuration or with file logging off, otherwise the status of setFile. The levels are
    // applied even if opening the file failed.
    Configuration* configuration = getConfiguration();
    if (configuration == nullptr) {
        return 0;
    }
    const int32_t fileLevel = configuration->getFileLogLevel();
    int32_t consoleLevel = configuration->getConsoleLogLevel();
    if (consoleLevel < 0) {
        // Not resolved by the option evaluation: the console follows the file.
        consoleLevel = fileLevel;
    }
    int32_t status = 0;
    if (fileLevel != util::Log::kNone) {
        if (configuration->getLogFile().isEmpty()) {
            // Derives the file name from the agent's name: "shop[a/b]" becomes "shop_a/b]", then
            // "shop_a_b]", then "shop_a_b", and the path ends in "/qv_shop_a_b.log".
            util::String name(configuration->getAgentName());
            // "[" becomes "_", "]" goes; a "/" would leave the log directory, so it becomes "_" as well.
            name.replace('[', '_');
            name.replace('/', '_');
            name.replaceAll(util::String("]"), util::String(""));
            util::AprPool pool(m_pool, "BaseAgent_logPathPool");
            util::String path = configuration->getStorageLogPath(pool);
            path += "/qv_";
            path += name;
            path += ".log";
            // Stored back into the configuration, so a later call finds a name and does not derive
            // it again.
            configuration->setLogFile(path);
        }
        DebugFlags* flags = configuration->getDebugFlags();
        const bool verbose = flags != nullptr && flags->debugLogAgingNative.get();
        status =
            m_log->setFile(verbose, configuration->getLogFile(), configuration->getLogFileSize(), true, true);
    }
    m_log->setFileLevel(fileLevel);
    m_log->setConsoleLevel(consoleLevel);
    return status;
}

// True means that the switch was started, not that the new Collector was reached: failures while
// ending the stream or logging off are logged and still give true. False means that the present
// connection was left alone.
bool BaseAgent::reconnectToCollector(bool next, bool reconnectAtOnce) {
    // Switching Collectors logs the instrumentation channel off; without that channel nothing can move.
    InstrumentorClient* instrumentation = getInstrumentorClient();
    Configuration* configuration = getConfiguration();
    if (instrumentation == nullptr || configuration == nullptr) {
        return false;
    }
    const char* prefix = "";
    if (next) {
        // Kept as a copy, because nextCollectorGroup moves the configuration on and the old end
        // point is needed for the comparison.
        const EndPoint previous = configuration->getCollector();
        EndPoint current;
        try {
            current = configuration->nextCollectorGroup();
        } catch (const std::exception& e) {
            if (m_log->isLoggable(util::Log::kWarning)) {
                m_log->logFormatted(util::Log::kWarning, "No next Server/Collector group: %s", e.what());
            }
            return false;
        }
        // If the next group leads to the same end point, there is nothing to switch to, and
        // breaking the running connection would gain nothing.
        if (current == previous) {
            if (m_log->isLoggable(util::Log::kInfo)) {
                m_log->logFormatted(
                    util::Log::kInfo,
                    "Ignoring reconnect command (current Server/Collector identical with next: %s:%lld)",
                    current.m_host.c_str(), static_cast<long long>(current.m_port));
            }
            return false;
        }
        prefix = "next ";
    }
    if (m_log->isLoggable(util::Log::kInfo)) {
        const util::String endPoint = configuration->getCollector().toString();
        m_log->logFormatted(util::Log::kInfo, "Reconnecting agent with %sServer/Collector: %s", prefix,
                            endPoint.c_str());
    }
    // The event stream ends before the instrumentation channel logs off: the Collector sees its end instead
    // of a cut connection. The sender reconnects once the instrumentation channel is back.
    communication::EventSender* sender = getEventSender();
    if (sender != nullptr && sender->getBufferManager() != nullptr) {
        try {
            sender->sendEofAndDisconnect(kSwitchEofTimeoutMicros);
        } catch (const std::exception& e) {
            if (m_log->isLoggable(util::Log::kWarning)) {
                m_log->logFormatted(util::Log::kWarning, "Exception ending the event stream: %s", e.what());
            }
        }
    }
    try {
        instrumentation->logOff(InstrumentorClient::kLogOffSwitchCollector, false, false, reconnectAtOnce);
    } catch (const std::exception& e) {
        if (m_log->isLoggable(util::Log::kWarning)) {
            m_log->logFormatted(util::Log::kWarning, "Exception logging off Instrumentor: %s", e.what());
        }
    }
    return true;
}

// Answers the command by moving to the next Collector group; instrumentation itself is not
// switched off here. The result is that of reconnectToCollector, so true means that a switch was
// started.
bool BaseAgent::disableInstrumentation(int32_t reason) {
    // The command acts through the instrumentation channel; without it the command is ignored.
    InstrumentorClient* instrumentation = getInstrumentorClient();
    Configuration* configuration = getConfiguration();
    if (instrumentation == nullptr || configuration == nullptr) {
        return false;
    }
    // The command is counted before the checks, so refused commands and those with an unknown
    // reason count too. With a single group a count of 1 passes and 2 is refused; with two or more
    // groups the count sets no limit.
    const int32_t count = instrumentation->countDisableCommand();
    const int32_t groups = configuration->getCollectorGroupCount();
    if (groups < 2 && count > groups) {
        return false;
    }
    // Only these two reasons lead to a switch; any other is ignored without a log line.
    if (reason != InstrumentorClient::kDisableLowMemory &&
        reason != InstrumentorClient::kDisableAgentLimitReached) {
        return false;
    }
    if (m_log->isLoggable(util::Log::kInfo)) {
        util::String text("Received 'disable instrumentation' command from Collector ");
        text += configuration->getCollector().toString();
        if (reason == InstrumentorClient::kDisableLowMemory) {
            m_log->logFormatted(util::Log::kInfo, "%s due to low memory (%i/%i)", text.c_str(), count,
                                groups);
        } else {
            m_log->logFormatted(util::Log::kInfo, "%s because agent limit was reached (%i/%i)", text.c_str(),
                                count, groups);
        }
    }
    return reconnectToCollector(true, true);
}

// Parses the id from its hexadecimal property once and keeps it: "1f" gives 31. A missing or
// unreadable property gives 0, which also marks the cache as empty, so the next call looks again.
// Relaxed access is enough because the number guards no other data.
uint32_t BaseAgent::getAgentId() {
    uint32_t id = m_agentId.load(std::memory_order_relaxed);
    if (id != 0) {
        return id;
    }
    util::String text;
    unsigned parsed = 0;
    if (m_agentProperties->get(util::String(kAgentIdProperty), text) &&
        util::String::parseHex(text.c_str(), parsed)) {
        id = static_cast<uint32_t>(parsed);
        m_agentId.store(id, std::memory_order_relaxed);
    }
    return id;
}

// Gives -1 when there is no controller to ask.
int32_t BaseAgent::getServerId() {
    Controller* controller = getController();
    return controller != nullptr ? static_cast<int32_t>(controller->getAgentParameters()->m_serverId) : -1;
}

// Knows two names; null and any other name give an empty string. The operating system's name can
// be overridden by an agent property of the same key, the agent version cannot.
util::String BaseAgent::getBuildProperty(const char* name) {
    if (name == nullptr) {
        return util::String();
    }
    const util::String key(name);
    if (key.equals(kAgentVersionBuildProperty)) {
        return util::String(util::getVersionString());
    }
    if (key.equals(kBuildOsNameProperty)) {
        util::String value;
        if (m_agentProperties->get(key, value)) {
            return value;
        }
        return util::String(util::getBuildOsName());
    }
    return util::String();
}

util::String BaseAgent::getCurrentHostName() {
    Configuration* configuration = getConfiguration();
    // A host name set in the configuration wins and the system is not asked at all.
    if (configuration != nullptr && !configuration->getOverrideHostName().isEmpty()) {
        return configuration->getOverrideHostName();
    }
    char buffer[kHostNameSize];
    util::AprPool pool(m_pool, "BaseAgent_hostNamePool");
    const apr_status_t status = apr_gethostname(buffer, static_cast<int>(sizeof buffer), pool);
    if (status != APR_SUCCESS) {
        if (m_log->isLoggable(util::Log::kWarning)) {
            char text[kErrorTextSize];
            apr_strerror(status, text, sizeof text);
            m_log->logFormatted(util::Log::kWarning,
                                "getCurrentHostName/apr_gethostname failed with status[%i]:%s",
                                static_cast<int>(status), text);
        }
        // A failed lookup is logged and answered with a fixed text, so callers need no error path
        // of their own.
        return util::String("unknown");
    }
    // The underlying gethostname may leave a name that was cut to the buffer's size without a
    // terminator; this makes sure there is one.
    buffer[sizeof buffer - 1] = '\0';
    return util::String(buffer);
}

// Needs the time provider, which selectTimer may set up differently. The single text buffer is
// reused, so each value must be put into the properties before the next call overwrites it.
void BaseAgent::initRuntimeProperties() {
    util::Properties& properties = *m_agentProperties;
    char text[kPlatformTextSize];
    util::PlatformInfo::getProcessorCount(text, sizeof text);
    putProperty(properties, kRuntimeProcessorsProperty, text);
    // The processor count is that of the configured processors, logical ones included.
    putProperty(properties, kRuntimeLogicalProcessorsProperty, text);
    util::PlatformInfo::getMachine(text, sizeof text);
    putProperty(properties, kOsArchProperty, text);
    util::PlatformInfo::getOsName(text, sizeof text);
    putProperty(properties, kOsNameProperty, text);
    util::PlatformInfo::getPhysicalMemory(text, sizeof text);
    putProperty(properties, kRuntimeMaxMemoryProperty, text);
    util::PlatformInfo::getOsVersion(text, sizeof text);
    putProperty(properties, kOsVersionProperty, text);
    util::String number;
    // The ticks are read when this method runs, while the start date below was taken in the
    // constructor, so the two values do not mark exactly the same moment.
    number.format("%llu", static_cast<unsigned long long>(m_timeProvider->getTicks()));
    putProperty(properties, kStartTickCountProperty, number);
    number.format("%lld", static_cast<long long>(m_startTime));
    putProperty(properties, kStartDateProperty, number);
    putProperty(properties, kAgentHostProperty, getCurrentHostName());
    putProperty(properties, kOsDistributionProperty, util::PlatformInfo::getOsDistribution());
    putProperty(properties, kOsLibcProperty, util::PlatformInfo::getLibcVersion());
    putProperty(properties, kHostCpuProperty, util::PlatformInfo::getCpuModel());
    putProperty(properties, kContainerTypeProperty, util::PlatformInfo::detectContainer());
    putProperty(properties, kOsStartupTimeProperty, util::PlatformInfo::getRunlevelTime());
    putProperty(properties, kOsUserProperty, util::PlatformInfo::getUserName());
}

void BaseAgent::registerPropertyCallback(const util::String& name, PropertyCallbackFunction callback,
                                         void* userData) {
    PropertyCallback entry;
    entry.m_name = name;
    entry.m_callback = callback;
    entry.m_userData = userData;
    // The first registration of a name wins; a later one is ignored without a message. The
    // userData pointer is handed back as it is, so what it points to must live as long as the
    // callback can be invoked.
    m_propertyCallbacks->putIfAbsent(name, entry);
}

void BaseAgent::copyTransformationStatistics(util::Counter& out) {
    // Copying also resets the counter, so each call yields what was counted since the one before.
    // Two independent readers would each see only a part.
    m_transformationStatistics->copyAndReset(out);
}

void BaseAgent::copyCallStatistics(util::Counter& out) {
    m_callStatistics->copyAndReset(out);
}

int32_t BaseAgent::nextTagId() {
    // Wraps like an unsigned counter would, without signed overflow.
    int32_t current = m_tagId.load(std::memory_order_relaxed);
    // A failed exchange loads the newest value into current, so next is computed again inside the
    // loop. The first id handed out is 0, and after 2147483647 comes -2147483648.
    int32_t next;
    do {
        next = static_cast<int32_t>(static_cast<uint32_t>(current) + 1u);
    } while (!m_tagId.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return current;
}

// Hands out the numbers from 1 to kMaxSerialNo and then starts at 1 again, so 0 is never given.
// Threads racing here each get their own number, because only the one whose exchange succeeds may
// return current.
int32_t BaseAgent::nextSerialNo() {
    int32_t current = m_serialNo.load(std::memory_order_relaxed);
    int32_t next;
    do {
        next = current >= kMaxSerialNo ? 1 : current + 1;
    } while (!m_serialNo.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return current;
}

// ---- the start-up banner

util::String getMaskedCommandLine(const char* root) {
    // The buffer is allocated by getProcessCommandLine and must be released with std::free on each
    // path, after an exception as well; freeing null is harmless. If the command line cannot be
    // read, the result stays "unknown".
    char* text = nullptr;
    int32_t length = 0;
    bool truncated = false;
    util::String result("unknown");
    if (util::getProcessCommandLine(text, length, truncated, root) == 0 && text != nullptr) {
        try {
            // Only the masked text leaves this function. A command line that was cut short is
            // masked and returned like a complete one, since truncated is not looked at.
            result = maskCommandLine(text);
        } catch (...) {
            std::free(text);
            throw;
        }
    }
    std::free(text);
    return result;
}

// Does nothing without a log or when the info level is off; in that case the warning about the
// missing bootstrap is left out as well.
void logStartupBanner(util::Log* log, const char* technologyName) {
    if (log == nullptr || !log->isLoggable(util::Log::kInfo)) {
        return;
    }
    constexpr int32_t kColumn = BaseAgent::kInfoColumn;
    constexpr int32_t kInfo = util::Log::kInfo;
    util::String banner;
    banner.format("%s%sAgent for %s %s %s, %s", util::getVendorName(), " ",
                  technologyName != nullptr ? technologyName : "", util::getVendorNotice(),
                  util::getVendorName(), util::getVendorUrl());
    util::String dashes;
    // Draws a rule as long as the title: a banner of 60 characters gets 60 dashes above and below.
    for (int i = 0; i < banner.length(); ++i) {
        dashes += "-";
    }
    log->log(kInfo, dashes);
    // Passed as an argument to "%s" and not as the format, so a percent sign in the text is
    // printed and not interpreted. The same holds for the command line below.
    log->logFormatted(kInfo, "%s", banner.c_str());
    log->log(kInfo, dashes);

    log->logAligned(kInfo, kColumn, "Version", "%s, build date %s %s, svn rev. %s", util::getVersionString(),
                    util::getBuildDate(), util::getBuildTime(), util::getSourceRevision());
    const util::String commandLine = getMaskedCommandLine();
    log->logFormatted(kInfo, "Command line is %s", commandLine.c_str());
    log->logAligned(kInfo, kColumn, "Build platform", "%s %s %d-bit", util::getBuildOsName(),
                    util::getBuildArchName(), static_cast<int>(util::getBuildBits()));
    // These three buffers take 12288 bytes of the calling thread's stack, which matters if the
    // banner is ever written from a thread with a small one.
    char osName[kPlatformTextSize];
    char osVersion[kPlatformTextSize];
    char machine[kPlatformTextSize];
    util::PlatformInfo::getOsName(osName, sizeof osName);
    util::PlatformInfo::getOsVersion(osVersion, sizeof osVersion);
    util::PlatformInfo::getMachine(machine, sizeof machine);
    log->logAligned(kInfo, kColumn, "Platform", "%s %s %s", osName, osVersion, machine);
    log->logAligned(kInfo, kColumn, "Distribution", "%s", util::PlatformInfo::getOsDistribution().c_str());
    log->logAligned(kInfo, kColumn, "libc version", "%s", util::PlatformInfo::getLibcVersion().c_str());
    log->logAligned(kInfo, kColumn, "CPU", "%s", util::PlatformInfo::getCpuModel().c_str());
    log->logAligned(kInfo, kColumn, "System startup time", "%s",
                    util::PlatformInfo::getRunlevelTime().c_str());
    log->logAligned(kInfo, kColumn, "User name", "%s", util::PlatformInfo::getUserName().c_str());
    if (util::isBootstrapped()) {
        int32_t major = 0;
        int32_t minor = 0;
        int32_t revision = 0;
        int32_t build = 0;
        util::getBootstrapVersion(major, minor, revision, build);
        log->logAligned(kInfo, kColumn, "Bootstrap version", "%i.%i.%i.%i", static_cast<int>(major),
                        static_cast<int>(minor), static_cast<int>(revision), static_cast<int>(build));
    } else if (log->isLoggable(util::Log::kWarning)) {
        log->logAligned(util::Log::kWarning, kColumn, "Bootstrap version", "%s", "not bootstrapped");
    }
    // These lines report the log as it is now, so they show the configured levels and file only if
    // openLogFile has run before the banner.
    log->logAligned(kInfo, kColumn, "Log level console", "%s",
                    util::Log::getLevelName(log->getConsoleLevel()));
    log->logAligned(kInfo, kColumn, "Log level file", "%s", util::Log::getLevelName(log->getFileLevel()));
    const util::String fileName = log->isFileOpen() ? log->getFileName() : util::String("disabled");
    log->logAligned(kInfo, kColumn, "Log file", "%s", fileName.c_str());
    log->logAligned(kInfo, kColumn, "APR version", "%s", apr_version_string());
    // The version of the libraries the agent loads for its first TLS channel (only libcrypto for this line).
    log->logAligned(kInfo, kColumn, "OpenSSL version", "%s", util::OpenSsl::versionText());
}

}  // namespace agent
