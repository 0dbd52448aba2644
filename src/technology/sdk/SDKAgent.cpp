#include "technology/sdk/SDKAgent.h"

#include <apr_time.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "agent/AbortFlag.h"
#include "agent/AgentParameters.h"
#include "agent/ConfigFile.h"
#include "agent/Controller.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSender.h"
#include "technology/sdk/SDKConfiguration.h"
#include "technology/sdk/SDKController.h"
#include "technology/sdk/SDKTagData.h"
#include "technology/shared/event/MetricEventProviders.h"
#include "technology/shared/event/PingEventProvider.h"
#include "technology/shared/event/StatisticsEventProviders.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"

namespace technology {
namespace sdk {

namespace {

const char* const kSubTechnologyNames[] = {"unknown", "vanilla", "wsmb", "host", "z", "php"};

// The registration gives up when the agent was terminated or stopped meanwhile.
class TerminatedFlag : public agent::AbortFlag {
public:
    explicit TerminatedFlag(SDKAgent& agent) : m_agent(agent) {}
    bool isAborted() override {
        return m_agent.isTerminated() || m_agent.isStopRequested() || m_agent.isStartAborted();
    }

private:
    SDKAgent& m_agent;
};

// The start-up's exchanges with the Collector (the registration, the control channel's first connect and
// initial set-up, the event channel's first connect) end when the registration's wait is spent; a wait the
// launcher used up still leaves the one attempt its minimum, and a re-creation's event channel connect, on
// which its result depends, at least a connect time-out (startChannels).
class StartBound {
public:
    StartBound(SDKAgent& agent, const agent::InstrumentorClient& client) : m_agent(agent) {
        int64_t wait = client.getRegistrationWait();
        if (wait < agent::InstrumentorClient::kMinimumRegistrationWait) {
            wait = agent::InstrumentorClient::kMinimumRegistrationWait;
        }
        m_agent.setStartDeadline(util::Deadline::in(wait));
    }
    ~StartBound() { m_agent.setStartDeadline(util::Deadline()); }
    StartBound(const StartBound&) = delete;
    StartBound& operator=(const StartBound&) = delete;

private:
    SDKAgent& m_agent;
};

}  // namespace

SDKAgent::SDKAgent(util::Log* log)
    : SharedAgent(kNativeAgent, log),
      m_kind(0),
      m_sdkConfiguration(nullptr),
      m_sdkInstrumentorClient(nullptr),
      m_transformationLock(nullptr),
      m_methodRegistry(nullptr),
      m_cpuTimeReuseWindow(0),
      m_terminated(false),
      m_capturing(true),
      m_registrationRetryDelay(kRegistrationRetryDelay) {
    // Made with the agent, not by its start: a fork on another thread takes it from the moment the agent
    // exists (the fork handlers reach every agent of the process).
    m_transformationLock = new util::NonReentrantAtomicLock(getPool(), kTransformationLockName);
}

bool SDKAgent::isStartAborted() {
    return false;
}

void SDKAgent::shutdownChannels() {
    // A fork from now on leaves this agent alone: its channels go away below, while the application's other
    // threads may fork (the kit's release runs without any lock a fork takes).
    leaveForkHandling();
    // Whatever the Collector does, the channels are down within the stop's budget.
    beginStop();
    util::Log* log = getLog();
    agent::Controller* controller = getController();
    if (controller != nullptr) {
        log->log(util::Log::kInfo, "Shutting down Controller");
        controller->shutdown();
        setController(nullptr);
        delete controller;
    }
    agent::communication::EventSender* sender = getEventSender();
    if (sender != nullptr) {
        log->log(util::Log::kInfo, "Shutting down EventSender");
        sender->shutdown();
        setEventSender(nullptr);
        delete sender;
    }
    SDKInstrumentorClient* client = m_sdkInstrumentorClient.load(std::memory_order_acquire);
    if (client != nullptr) {
        log->log(util::Log::kInfo, "Shutting down Instrumentor");
        if (client->logOff(agent::InstrumentorClient::kLogOffShutdown, false, true, false) != 0) {
            log->logFormatted(util::Log::kWarning, "%s", client->getLastError().what());
            log->log(util::Log::kWarning, "Unable to log off from server");
        }
        setSDKInstrumentorClient(nullptr);
        delete client;
    }
}

SDKAgent::~SDKAgent() {
    shutdownChannels();
    delete m_methodRegistry;
    delete m_transformationLock;
    getLog()->log(util::Log::kInfo, "Shutdown successful");
    delete m_sdkConfiguration;
}

const char* SDKAgent::getSubTechnologyName(int32_t kind) {
    const int32_t count = static_cast<int32_t>(sizeof kSubTechnologyNames / sizeof kSubTechnologyNames[0]);
    return kind >= 0 && kind < count ? kSubTechnologyNames[kind] : kSubTechnologyNames[0];
}

agent::InstrumentorClient* SDKAgent::getInstrumentorClient() {
    return m_sdkInstrumentorClient.load(std::memory_order_acquire);
}

void SDKAgent::setSDKInstrumentorClient(SDKInstrumentorClient* client) {
    m_sdkInstrumentorClient.store(client, std::memory_order_release);
    setInstrumentorClient(client);
}

agent::communication::EventSender* SDKAgent::createEventSender() {
    agent::communication::EventSender* sender =
        new agent::communication::EventSender(this, m_sdkConfiguration);
    agent::communication::EventSender::Timing timing = sender->getTiming();
    timing.m_period = m_sdkConfiguration->getTimerPeriod();
    sender->setTiming(timing);
    return sender;
}

SDKInstrumentorClient* SDKAgent::createSDKInstrumentorClient() {
    return new SDKInstrumentorClient(this, m_sdkConfiguration, this);
}

agent::Controller* SDKAgent::createSDKController() {
    return new SDKController(this, m_sdkConfiguration);
}

void SDKAgent::initController() {
    setController(createSDKController());
}

agent::TagData* SDKAgent::createTagData() {
    return new SDKTagData();
}

void SDKAgent::terminate(bool forkedChild) {
    m_terminated.store(true, std::memory_order_release);
    shutdown(forkedChild);
}

void SDKAgent::atForkPrepare() {
    SharedAgent::atForkPrepare();
    if (m_transformationLock != nullptr) {
        m_transformationLock->lock();
    }
}

void SDKAgent::atForkParent() {
    if (m_transformationLock != nullptr) {
        m_transformationLock->unlock();
    }
    SharedAgent::atForkParent();
}

void SDKAgent::atForkChild() {
    if (m_transformationLock != nullptr) {
        m_transformationLock->unlock();
    }
    SharedAgent::atForkChild();
}

bool SDKAgent::copyTransformations(std::vector<SDKMethodInfo>& out) {
    if (m_methodRegistry == nullptr || m_transformationLock == nullptr) {
        return false;
    }
    util::AutoLock<util::NonReentrantAtomicLock> lock(*m_transformationLock);
    m_methodRegistry->copyAll(out);
    return true;
}

bool SDKAgent::copyTransformation(int32_t methodId, SDKMethodInfo& out) {
    if (m_methodRegistry == nullptr || m_transformationLock == nullptr) {
        return false;
    }
    util::AutoLock<util::NonReentrantAtomicLock> lock(*m_transformationLock);
    const SDKMethodInfo* info = m_methodRegistry->get(methodId);
    if (info == nullptr) {
        return false;
    }
    out = *info;
    return true;
}

bool SDKAgent::isActive() {
    agent::Controller* controller = getController();
    return controller != nullptr && getEventSender() != nullptr && !isTerminated() &&
           controller->getAgentParameters()->m_capture.load() && isCapturing();
}

void SDKAgent::setCapturing(bool capturing) {
    m_capturing.store(capturing, std::memory_order_relaxed);
    agent::Controller* controller = getController();
    const bool captureOn = controller == nullptr || controller->getAgentParameters()->m_capture.load();
    util::Log* log = getLog();
    if (log->isLoggable(util::Log::kInfo)) {
        log->logAligned(util::Log::kInfo, agent::Configuration::kReportColumn, "ZIZ sensor capturing", "%s",
                        capturing && captureOn ? "active" : "inactive");
    }
}

void SDKAgent::initProperties() {
    initRuntimeProperties();
    util::Properties* properties = getAgentProperties();
    properties->put(util::String("java.capability.redefineclasses"), util::String("false"));
    properties->put(util::String("agent.subtechtype"), util::String(getSubTechnologyName(m_kind)));
}

void SDKAgent::logSettings() {
    util::String title;
    if (m_kind == kKindDevelopmentKit) {
        title = util::String("ZIZ");
    } else {
        title = util::String(getSubTechnologyName(m_kind)).toUpperCase();
    }
    logAgentInfo(title.c_str());
    m_sdkConfiguration->dump();
}

void SDKAgent::applyHostSettings() {
    util::Log* log = getLog();
    util::AprPool scratch(getPool(), "SDKAgent_settings");
    util::String path;
    agent::ConfigFile settings;
    try {
        path = m_sdkConfiguration->getStorageConfPath(scratch.get()) + kHostSettingsFile;
        settings.load(path, log);
        m_sdkConfiguration->applyConfigSection(*settings.getRootSection());
    } catch (const agent::config::ConfigException& e) {
        log->logFormatted(util::Log::kWarning, "SDKAgent::init: Error in configuration: %s", e.what());
        log->log(util::Log::kWarning, "SDKAgent::init: Parsed configuration:");
        agent::ConfigFile::dump(settings.getRootSection(), log, util::Log::kSevere, 0);
    } catch (const util::AprException& e) {
        if (!APR_STATUS_IS_ENOENT(e.getStatus())) {
            log->logFormatted(util::Log::kWarning,
                              "SDKAgent::init: Input/output error while reading configuration file '%s': %s",
                              path.c_str(), e.what());
        }
    }
}

void SDKAgent::initTimer() {
    util::TimeProvider* time = getTimeProvider();
    time->initialize(m_sdkConfiguration->getTimerMask(), m_sdkConfiguration->getTimerArgument());
    // The mean cost of one CPU-time reading plus 5 microseconds, in ticks.
    m_cpuTimeReuseWindow = time->selectThreadCpuTimeSource(getLog()) + time->getFrequency() * 5 / 1000000;
}

bool SDKAgent::init(int argc, char** argv, int32_t kind) {
    configure(argc, argv, kind);
    if (kind != kKindHost) {
        m_methodRegistry = new SDKMethodRegistry();
    }
    initProperties();
    setSDKInstrumentorClient(createSDKInstrumentorClient());
    StartBound bound(*this, *m_sdkInstrumentorClient.load());
    // A stop during the registration leaves nothing to start.
    if (!connect(false) || isStopRequested()) {
        return false;
    }
    int eventStatus = 0;
    return startChannels(eventStatus, false);
}

void SDKAgent::configure(int argc, char** argv, int32_t kind) {
    m_kind = kind;
    m_sdkConfiguration = new SDKConfiguration(getLog(), util::String("qvagentcore"));
    if (kind == kKindHost) {
        m_sdkConfiguration->setAgentName(util::String("host"));
        m_sdkConfiguration->setWait(kHostAgentWait);
        applyHostSettings();
    }
    m_sdkConfiguration->parseArguments(argc > 0 && argv != nullptr ? argc : 0, argv, false);
    // The configuration is complete now: the agent's TLS context is made from its settings.
    setConfiguration(m_sdkConfiguration);
    applyDebugFlags();
    openLogFile();
    initTimer();
    logSettings();
}

bool SDKAgent::connect(bool reconnect) {
    SDKInstrumentorClient* client = m_sdkInstrumentorClient.load(std::memory_order_acquire);
    util::Log* log = getLog();
    TerminatedFlag aborted(*this);
    client->setRegisterAsReconnect(reconnect);
    client->setRegistrationDelays(m_registrationRetryDelay, m_registrationRetryDelay);
    client->registerWithCollector(aborted);
    const int status = client->startMonitor();
    if (status == 0) {
        log->log(util::Log::kFine, "Background monitoring of instrumentation channel started");
        return true;
    }
    char text[256];
    log->logFormatted(util::Log::kSevere,
                      "Unable to start background monitoring of instrumentation channel: %s",
                      apr_strerror(status, text, sizeof text));
    setSDKInstrumentorClient(nullptr);
    delete client;
    return false;
}

bool SDKAgent::initFromOldAgent(SDKAgent* oldAgent) {
    if (!oldAgent->isTerminated()) {
        oldAgent->terminate(true);
    }
    // The old agent keeps its pointers but never runs again: it is not deleted, so nothing it shares is
    // freed twice.
    m_kind = oldAgent->m_kind;
    m_sdkConfiguration = oldAgent->m_sdkConfiguration;
    setConfiguration(m_sdkConfiguration);
    applyDebugFlags();
    openLogFile();
    util::Log* log = getLog();
    log->log(util::Log::kInfo, "Initializing Agent from old Agent");
    log->logFormatted(util::Log::kInfo, "Parent PID is %i", static_cast<int>(getppid()));
    initTimer();
    m_cpuTimeReuseWindow = oldAgent->m_cpuTimeReuseWindow;
    logSettings();
    if (m_kind != kKindHost) {
        m_methodRegistry = oldAgent->m_methodRegistry;
        oldAgent->m_methodRegistry = nullptr;
    }
    initProperties();
    setSDKInstrumentorClient(createSDKInstrumentorClient());
    StartBound bound(*this, *m_sdkInstrumentorClient.load());
    if (!connect(true) || isStopRequested()) {
        return false;
    }
    int eventStatus = 0;
    return startChannels(eventStatus, true) && eventStatus == 0;
}

bool SDKAgent::startChannels(int& eventStatus, bool keepEventAttempt) {
    initController();
    agent::Controller* controller = getController();
    if (controller == nullptr || controller->init() != 0) {
        return false;
    }
    agent::communication::EventSender* sender = createEventSender();
    setEventSender(sender);
    sender->addPingRunnable(new technology::shared::event::PingEventProvider(this));
    // The host agent always reports its process; other kinds do so only when debugging asks for it, and
    // report the performance counters of their process and their transformation and kit call timings.
    const bool host = m_kind == kKindHost;
    technology::shared::event::registerMetricEventProviders(this, sender, host, !host);
    if (!host) {
        sender->addTimerRunnable(new technology::shared::event::TransformationStatisticsEventProvider(this));
    }
    sender->addTimerRunnable(new technology::shared::event::BufferStatisticsEventProvider(this));
    sender->setCaptureEventStatistics(controller->getAgentParameters()->m_eventStatisticsOn.load());
    if (keepEventAttempt) {
        // The registration and the controller's wait for its initial set-up may have spent the wait (a slow
        // machine, a Collector that answers late): the connect that decides still gets a connect's time-out,
        // as the controller's wait for its initial set-up does.
        keepStartAttempt(std::max(m_sdkConfiguration->getConnectTimeout(),
                                  agent::InstrumentorClient::kMinimumRegistrationWait));
    }
    eventStatus = sender->connect(agent::Client::kReasonRegister);
    return true;
}

}  // namespace sdk
}  // namespace technology
