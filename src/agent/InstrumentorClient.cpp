/*
 * Runs the instrumentation channel to the Collector on top of Client: what is sent and read at the
 * handshake, how refusals and recovery are handled, and how the channel is logged off. The
 * handshake code writes and reads one stream, so the order of its calls is part of the protocol
 * and both sides must keep it. buildHandshakeProperties gathers what the agent tells about itself,
 * handleHandshakeResponse acts on the Collector's answer, and finishHandshake exchanges clock
 * values, takes over the Collector's properties and sends the stored sets.
 */
#include "agent/InstrumentorClient.h"

#include <apr_time.h>

#include <cstdint>

#include "agent/AgentOptions.h"
#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/EndPoint.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bitset.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/TimeProvider.h"
#include "util/Version.h"

namespace agent {

namespace {

// The build date of this channel's own code, as the compiler writes it ("Mmm dd yyyy").
constexpr const char* kBuildDate = __DATE__;

// The set kinds in the order they follow the handshake.
constexpr int32_t kSetOrder[] = {
    technology::shared::RecoveryInformation::kKindTwo,
    technology::shared::RecoveryInformation::kKindCapabilities,
    technology::shared::RecoveryInformation::kKindEventNotifications,
    technology::shared::RecoveryInformation::kKindJvmpiEventNotifications,
};

void putText(util::Properties& properties, const char* key, const util::String& value) {
    properties.put(util::String(key), value);
}

}  // namespace

// The monitor mutex is created from m_monitorPool, so the pool must be declared before the mutex
// in the class: members are initialised in declaration order, whatever the order here.
InstrumentorClient::InstrumentorClient(BaseAgent* agent, Configuration* configuration)
    : Client(agent, configuration),
      m_monitorPool(nullptr, kMonitorPoolName),
      m_recoveryEnabled(false),
      m_failureCount(0),
      m_rejectionCount(0),
      m_pingPassCount(0),
      m_collectorSwitched(false),
      m_monitor(nullptr),
      m_monitorMutex(m_monitorPool.get(), "InstrumentorClient_monitorMutex"),
      m_disableCommands(0),
      m_monitorPasses(0),
      m_monitorPeriod(0),
      m_registrationRetryDelay(kRegistrationRetryDelay),
      m_registrationRefusedDelay(kRegistrationRefusedDelay) {}

InstrumentorClient::~InstrumentorClient() {
    try {
        logOff(kLogOffShutdown, false, true, false);
    } catch (...) {
        // logOff reports its failures itself; nothing may leave a destructor.
    }
    // Runs after a failed logOff too. On the normal path the monitor has been stopped already, so
    // stopMonitor must tolerate a second call.
    stopMonitor();
}

util::String InstrumentorClient::currentEndPoint() const {
    return getConfiguration()->getCollector().toString();
}

// ---- handshake

void InstrumentorClient::buildHandshakeProperties(int32_t reason, util::Properties& properties) {
    // Entries from the agent properties and both option sets are added last, after this channel's
    // own; moving a block can change which value is sent when two sources use the same key.
    BaseAgent* agent = getAgent();
    properties.putInt(util::String(BaseAgent::kInstrumentationStateProperty),
                      agent->getInstrumentationState());
    putText(properties, "agent.bootstrap",
            util::isBootstrapped() ? util::getBootstrapVersionString() : util::String("not bootstrapped"));
    util::Log* log = agent->getLog();
    // The start time is in milliseconds and apr_time_t counts microseconds, hence the factor:
    // 1,500 becomes 1,500,000. The cast comes first, so the product is formed in 64 bits.
    putText(properties, "agent.startuptime",
            log->getTimestamp(static_cast<apr_time_t>(agent->getStartTime()) * 1000));
    util::String platform;
    platform.format("%s %s %d-bit", util::getBuildOsName(), util::getBuildArchName(),
                    static_cast<int>(util::getBuildBits()));
    putText(properties, "agent.build.platform", platform);
    putText(properties, "agent.build.date", util::String(kBuildDate));
    // When the log reports an error, its text takes the place of the file name, so the Collector
    // learns of the problem instead of a path.
    const util::String logError = log->getLastError();
    putText(properties, "agent.logFileLocation", !logError.isEmpty() ? logError : log->getFileName());
    if (reason == kReasonReconnect) {
        putText(properties, "agent.recoveryenabled", util::String(isRecoveryEnabled() ? "true" : "false"));
    }
    if (isCollectorSwitched()) {
        putText(properties, "agent.recoveryrequired", util::String("true"));
    }
    addHandshakeProperties(reason, properties);
    properties.putAll(*agent->getAgentProperties());
    Configuration* configuration = getConfiguration();
    util::Properties options(false);
    if (configuration->getDebugFlags() != nullptr) {
        configuration->getDebugFlags()->getOptions(options);
        properties.putAll(options);
    }
    if (configuration->getAgentOptions() != nullptr) {
        configuration->getAgentOptions()->getOptions(options);
        properties.putAll(options);
    }
}

// The number of entries goes out ahead of the entries, so the set is built completely before the
// first write.
void InstrumentorClient::sendHandshakeProperties(int32_t reason) {
    util::Properties properties(false);
    buildHandshakeProperties(reason, properties);
    getConnection().writeInt(static_cast<int32_t>(properties.size()));
    sendProperties(&properties);
}

// Adds nothing here; buildHandshakeProperties calls it after its own entries and before the agent
// properties.
void InstrumentorClient::addHandshakeProperties(int32_t, util::Properties&) {}

void InstrumentorClient::agreeOnBuffers(const util::Properties& received) {
    Configuration* configuration = getConfiguration();
    // Only a value that still holds its default takes the Collector's; once changed it stays, so the fields
    // are written at most once, before the event sender reads them.
    if (configuration->getEventBufferParameter1() == kDefaultBufferSaturationThreshold) {
        const int32_t value = received.getInt(util::String("agent.buffersaturationthreshold"),
                                              kDefaultBufferSaturationThreshold);
        if (value != kDefaultBufferSaturationThreshold) {
            configuration->setEventBufferParameter1(value);
        }
    }
    // The block size and count only together, and only while the pool they make stays within the bound
    // of its memory: larger values are refused (each with a warning) and the configured ones stay.
    int32_t size = configuration->getEventBufferParameter2();
    int32_t count = configuration->getEventBufferCount();
    // An offer counts only while the configured value is still the default and the Collector names
    // a different one. A missing key reads as the default and so is no offer.
    const bool sizeOffered = size == kDefaultBufferSize &&
                             received.getInt(util::String("agent.buffersize"), kDefaultBufferSize) != size;
    const bool countOffered =
        count == Configuration::kDefaultEventBufferCount &&
        received.getInt(util::String("agent.buffercount"), Configuration::kDefaultEventBufferCount) != count;
    if (!sizeOffered && !countOffered) {
        return;
    }
    // A value without an offer keeps its configured number, so the check below measures the pair
    // that would really be used.
    if (sizeOffered) {
        size = received.getInt(util::String("agent.buffersize"), kDefaultBufferSize);
    }
    if (countOffered) {
        count = received.getInt(util::String("agent.buffercount"), Configuration::kDefaultEventBufferCount);
    }
    const technology::shared::FixedSizeBufferManager::Settings settings =
        technology::shared::FixedSizeBufferManager::validateSettings(configuration->getEventBufferParameter1(),
                                                                     size, count, nullptr, UINT64_MAX);
    // Memory is block count times stride, formed in 64 bits. With 100 blocks and a stride of 1,024
    // the total is 102,400 bytes: a bound of 102,400 accepts it, a bound of 100,000 refuses it.
    const uint64_t bytes = static_cast<uint64_t>(settings.m_bufferCount) *
                           technology::shared::FixedSizeBufferManager::blockStride(settings.m_bufferSize);
    const uint64_t bound = static_cast<uint64_t>(configuration->getEventBufferMemory());
    if (bytes > bound) {
        auto refuse = [&](const char* key, int32_t value) {
            logMessage(util::Log::kWarning,
                "Collector value %d for %s refused: the event buffers would take %llu bytes, more than "
                "buffermemory allows (%llu bytes)",
                static_cast<int>(value), key, static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(bound));
        };
        if (sizeOffered) {
            refuse("agent.buffersize", size);
        }
        if (countOffered) {
            refuse("agent.buffercount", count);
        }
        return;
    }
    if (sizeOffered) {
        configuration->setEventBufferParameter2(size);
    }
    if (countOffered) {
        configuration->setEventBufferCount(count);
    }
}

int InstrumentorClient::finishHandshake(int32_t reason) {
    util::SocketConnection& connection = getConnection();
    BaseAgent* agent = getAgent();
    util::TimeProvider* timeProvider = agent->getTimeProvider();
    if (reason == kReasonRegister) {
        // Both numbers are read even when they are not used, since they lie in the stream before
        // everything that follows.
        const int32_t timerType = connection.readInt();
        const int32_t timerCounter = connection.readInt();
        // Type 0 does not replace a timer already chosen: with timer 2 in use, an offer of 0 is
        // ignored, while an offer of 3 is passed to selectTimer. With timer 0 in use, every offer
        // is passed on.
        if (timerType != 0 || timeProvider->getTimer() == 0) {
            agent->selectTimer(timerType, timerCounter);
        }
    }
    // Read after the choice above, so that frequency and ticks belong to the timer the agent goes
    // on with. Ticks and nanoseconds are taken back to back because they are stored as one moment
    // of connection.
    const int64_t frequency = timeProvider->getFrequency();
    const int64_t ticks = timeProvider->getTicks();
    const int64_t nanos = static_cast<int64_t>(timeProvider->getTimeNanos());
    if (isHandshakeDebug()) {
        logMessage(util::Log::kDebug, "InstrumentorClient::finishHandshake: sending %lld %lld",
                   static_cast<long long>(frequency), static_cast<long long>(ticks));
    }
    connection.writeLong(frequency);
    connection.writeLong(ticks);
    // Without this flush the values could stay in the buffer while the steps below wait for the
    // Collector's answer.
    connection.flush();
    agent->setConnectTickCount(ticks);
    agent->setConnectTimeStamp(nanos);

    // The result is only kept for the return; the steps below run whatever value it has.
    const int status = Client::finishHandshake(reason);
    // Only the unknown state becomes enabled, so a refusal recorded through
    // handleHandshakeResponse before this point is kept.
    if (agent->getInstrumentationState() == BaseAgent::kInstrumentationUnknown) {
        agent->storeInstrumentationState(BaseAgent::kInstrumentationEnabled);
    }

    util::Properties received(false);
    // A failed read is logged and the handshake goes on; the recovery flag and the buffer settings
    // then keep their earlier values.
    if (readProperties(received) != kStatusOk) {
        logMessage(util::Log::kSevere, "InstrumentorClient::readProperties(): Error reading properties");
    } else {
        m_recoveryEnabled.store(received.getBool(util::String("agent.recoveryenabled"), false),
                                std::memory_order_relaxed);
        agreeOnBuffers(received);
    }

    received.putInt(util::String(BaseAgent::kInstrumentationStateProperty), agent->getInstrumentationState());
    const int32_t timer = timeProvider->getTimer();
    putText(received, "clock.timer", util::String(util::TimeProvider::getTimerName(timer)));
    putText(received, "clock.ishires",
            util::String(timer != util::TimeProvider::kStandardTimer ? "true" : "false"));
    putText(received, "clock.frequency", util::String::valueOf(static_cast<unsigned long long>(frequency)));
    // Merged into the agent's properties, these values are also part of what
    // buildHandshakeProperties sends at the next connection.
    agent->getAgentProperties()->putAll(received);

    sendAgentProperties(received);
    technology::shared::RecoveryInformation* store = agent->getRecoveryInformation();
    // The kinds go out in the fixed order of kSetOrder. A kind the store has no set for is skipped
    // without a placeholder; a set that is returned is owned here and freed at the end of its
    // turn.
    for (int32_t kind : kSetOrder) {
        std::unique_ptr<util::Bitset> set = store->getSet(kind);
        if (set != nullptr) {
            writeActiveSet(kind, *set);
        }
    }
    logMessage(util::Log::kInfo, "Instrumentation channel connected successfully");
    return status;
}

void InstrumentorClient::handleRefusal(int32_t status) {
    const bool lowMemory = status == kResponseLowMemory;
    const int32_t groups = getConfiguration()->getCollectorGroupCount();
    if (groups >= 2) {
        // fetch_add returns the old count, so the first refusal is number 1. With 3 groups,
        // refusals 1 to 3 throw and the messages read 1/3 to 3/3; the fourth falls through and the
        // agent starts without instrumentation. With fewer than two groups there is no other group
        // to try and nothing is counted.
        const int32_t rejections = m_rejectionCount.fetch_add(1, std::memory_order_relaxed) + 1;
        if (rejections <= groups) {
            const util::String endPoint = currentEndPoint();
            if (lowMemory) {
                throw util::ConnectionError(kStatusBusy,
                                            "Received 'low memory' response from Collector %s, trying to "
                                            "reconnect to next one (%i/%i)",
                                            endPoint.c_str(), rejections, groups);
            }
            throw util::ConnectionError(kStatusBusy,
                                        "Received 'agent limit reached' response from Collector %s, trying "
                                        "to reconnect to next one (%i/%i)",
                                        endPoint.c_str(), rejections, groups);
        }
    }
    // Reached with fewer than two groups or once the refusals outnumber the groups. No exception
    // is raised here; the state alone records the refusal.
    if (lowMemory) {
        logMessage(util::Log::kWarning,
                   "Starting without instrumentation due to low memory on collector side.");
        getAgent()->setInstrumentationState(kStateLowMemory);
    } else {
        logMessage(util::Log::kWarning,
                   "Starting without instrumentation as the agent limit of the collector has been reached.");
        getAgent()->setInstrumentationState(kStateAgentLimitReached);
    }
}

void InstrumentorClient::handleHandshakeResponse(int32_t status) {
    const bool debug = isHandshakeDebug();
    switch (status) {
        case kResponseNeedRecoveryInfo:
            if (debug) {
                logMessage(util::Log::kDebug,
                           "InstrumentorClient::handleHandshakeResponse: got RESPONSE_NEEDRECOVERYINFO");
            }
            logMessage(util::Log::kFine, "Instrumentation channel: Sending recovery info to Server.");
            sendRecoveryInfo();
            return;
        case kResponseRecovery:
            if (debug) {
                logMessage(util::Log::kDebug,
                           "InstrumentorClient::handleHandshakeResponse: got RESPONSE_RECOVERY");
            }
            logMessage(util::Log::kFine, "Instrumentation channel: Receiving recovery data from Server.");
            receiveRecoveryData();
            return;
        case kResponseNoRecovery:
            if (debug) {
                logMessage(util::Log::kDebug,
                           "InstrumentorClient::handleHandshakeResponse: got RESPONSE_NORECOVERY");
            }
            return;
        case kResponseLowMemory:
            if (debug) {
                logMessage(util::Log::kDebug,
                           "InstrumentorClient::handleHandshakeResponse: got RESPONSE_LOWMEMORY");
            }
            handleRefusal(status);
            return;
        case kResponseNoProfileMatch:
            if (debug) {
                logMessage(util::Log::kDebug,
                           "InstrumentorClient::handleHandshakeResponse: got RESPONSE_NO_PROFILE_MATCH");
            }
            logMessage(util::Log::kWarning,
                       "Starting without instrumentation, agent did not match a system profile.");
            // Unlike low memory and the agent limit, this answer does not lead to a try with
            // another Collector group.
            getAgent()->setInstrumentationState(kStateNoProfileMatch);
            return;
        case kResponseAgentLimitReached:
            if (debug) {
                logMessage(util::Log::kDebug,
                           "InstrumentorClient::handleHandshakeResponse: got RESPONSE_AGENT_LIMIT_REACHED");
            }
            handleRefusal(status);
            return;
        default:
            Client::handleHandshakeResponse(status);
    }
}

// ---- recovery

int InstrumentorClient::sendRecoveryInfo() {
    util::SocketConnection& connection = getConnection();
    // The start marker is flushed on its own before the store's data. Then follow the class part,
    // the end marker and one answer from the Collector, which has to be read here so that it is
    // not taken for the reply to a later request.
    connection.writeInt(kRecoveryInfoStart);
    connection.flush();
    util::Log* log = isLoggable(util::Log::kFine) ? getAgent()->getLog() : nullptr;
    getAgent()->getRecoveryInformation()->writeTo(connection, log);
    connection.flush();
    const int result = sendClassInfos();
    if (result == 0) {
        sendEndMarker();
        connection.flush();
        if (connection.readInt() != kResponseOk) {
            logMessage(util::Log::kWarning, "InstrumentorClient::sendRecoveryInfo() ... INVALID RESPONSE");
        }
    }
    return result;
}

int InstrumentorClient::receiveRecoveryData() {
    util::Log* log = isLoggable(util::Log::kFine) ? getAgent()->getLog() : nullptr;
    // A malformed answer (a blob whose parity word does not match, a bad length) raises after the connection
    // closed; the store keeps what it had and connect keeps the error.
    getAgent()->getRecoveryInformation()->readFrom(getConnection(), log);
    return 0;
}

int InstrumentorClient::sendClassInfos() {
    util::SocketConnection& connection = getConnection();
    // Writes two zeros without a flush; sendRecoveryInfo flushes them together with the end
    // marker.
    connection.writeInt(0);
    connection.writeInt(0);
    return 0;
}

int InstrumentorClient::sendEndMarker() {
    getConnection().writeInt(kEndMarker);
    return 0;
}

// ---- log-off

int InstrumentorClient::logOff(int32_t reason, bool keepOpen, bool stopMonitorFirst, bool switchCollector) {
    if (!keepOpen) {
        // This comes before the socket lock is taken: a stop that waits for the monitor while
        // holding that lock could hang if the monitor needs it too.
        if (stopMonitorFirst) {
            stopMonitor();
        }
        if (isConnectedLocked()) {
            logMessage(util::Log::kFine, "Client::logOff(): REQUEST_LOGOFF start");
            // The lock spans request and answer, so no other holder of it can write between them;
            // it is released before Client::logOff is called.
            SocketLock lock(*this);
            util::SocketConnection& connection = getConnection();
            try {
                connection.writeInt(kRequestLogOff);
                connection.writeByte(reason);
                connection.flush();
            } catch (const util::ConnectionError& e) {
                logMessage(util::Log::kWarning, "ConnectionError during logoff: %s", e.what());
            }
            // The answer is awaited even after a failed write. In both steps a ConnectionError is
            // only logged, so the call to Client::logOff below still takes place.
            try {
                const int32_t answer = connection.readInt();
                logMessage(util::Log::kFine, "Logged off from Server, got response: %d", answer);
            } catch (const util::ConnectionError& e) {
                logMessage(util::Log::kFine, "ConnectionError during logoff: %s", e.what());
            }
        }
    }
    if (switchCollector) {
        // Recorded before the connection closes, so that a monitor pass that finds the channel down already
        // treats the Collector as switched.
        m_failureCount.store(-1);
    }
    const int status = Client::logOff(keepOpen);
    // Woken after Client::logOff, so the pass this triggers finds the channel in its new state.
    if (switchCollector) {
        wakeMonitor();
    }
    return status;
}

}  // namespace agent
