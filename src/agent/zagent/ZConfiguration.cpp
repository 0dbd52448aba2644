/*
 * Registers the z agent's directives with the common option table, turns the parsed values into
 * usable ones and writes them to the log. The directives are bound to member fields, so the
 * inherited evaluation fills those fields and parseOptions then runs applyCorrections over them.
 * Sizes and pipe modes are derived into separate fields, while the listener port and the heartbeat
 * seconds are corrected in place. The dump reads the results and the correction marks left by the
 * last evaluation, so it belongs after parsing.
 */
#include "agent/zagent/ZConfiguration.h"

#include <cstdint>
#include <exception>

#include "util/Log.h"

namespace agent {
namespace zagent {

namespace {

const char* const kAgentName = "qvzagent";

// value × factor for a positive factor, held at the int64 range instead of overflowing.
int64_t saturatingMultiply(int64_t value, int64_t factor) {
    // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
    // With factor 1024 the largest value multiplied is 9007199254740991; one more would give 2^63,
    // which does not fit, and yields INT64_MAX.
    if (value > INT64_MAX / factor) {
        return INT64_MAX;
    }
    if (value < INT64_MIN / factor) {
        return INT64_MIN;
    }
    return value * factor;
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

}  // namespace

// The derived fields start out consistent with the defaults, so the getters are usable before any
// options are parsed: 32 KiB gives 32768 bytes for both sizes, and 60 seconds gives 60000000
// microseconds. The two configured sizes are copied from m_bufferSize and m_compressBoundary,
// which works only because the header declares those two first; members are initialised in
// declaration order, whatever the order of this list.
ZConfiguration::ZConfiguration(util::Log* log, const util::String& libraryName, const util::String& name,
                               ConfigFlavour flavour)
    : Configuration(log, libraryName, flavour),
      m_name(name),
      m_transactionTimeout(kDefaultTransactionTimeout),
      m_listenerPort(kDefaultListenerPort),
      m_configPipeFd(0),
      m_configPipeOpenMode(0),
      m_dataPipeFd(0),
      m_dataPipeOpenMode(0),
      m_useMemoryObject(false),
      m_useTransactionBuffers(false),
      m_agentQueueSize(kDefaultAgentQueueSize),
      m_bufferSizeKib(kDefaultBufferSizeKib),
      m_compressBoundaryKib(kDefaultCompressBoundaryKib),
      m_bufferSize(kDefaultBufferSizeKib * kBytesPerKib),
      m_compressBoundary(kDefaultCompressBoundaryKib * kBytesPerKib),
      m_configuredBufferSize(m_bufferSize),
      m_configuredCompressBoundary(m_compressBoundary),
      m_bufferSizeCorrection(kBufferSizeKept),
      m_compressBoundaryCorrected(false),
      m_latencyTimeout(kDefaultLatencyTimeout),
      m_reconnectImmediately(false),
      m_testMode(false),
      m_ziipEnabled(false),
      m_playbackMode(false),
      m_simulationMode(false),
      m_testSimulator(0),
      m_commandPort(0),
      m_remoteAgent(util::String(), kDefaultRemoteAgentPort),
      m_heartbeatSeconds(kDefaultHeartbeatSeconds),
      m_heartbeatInterval(kDefaultHeartbeatSeconds * kMicrosPerSecond),
      m_queuedMessageFactory(true),
      m_queuedPooledMessageFactory(false),
      m_workerThreadCount(0),
      m_playbackLoops(0),
      m_db2AggregationTest(false),
      m_dliAggregationTest(false),
      m_autoImsDisable(true) {
    // These two fields are not members of this class, so they cannot stand in the initialiser list
    // and are assigned once the base constructor has run.
    m_agentName = kAgentName;
    m_configuredAgentName = m_agentName;
}

ZConfiguration::~ZConfiguration() = default;

// Each entry receives the address of a field of this object, so the object has to stay in place
// for as long as the table is used to store values.
void ZConfiguration::registerOptions(OptionTable& table) {
    Configuration::registerOptions(table);
    table.add("transactiontimeout", Option::int64(nullptr, &m_transactionTimeout, 1));
    table.add("zdclistenerport", Option::int64(nullptr, &m_listenerPort, 1));
    table.add("configpipename", Option::text(nullptr, &m_configPipeName));
    table.add("configpipefd", Option::int64(nullptr, &m_configPipeFd, 1));
    table.add("configpipeflags", Option::text(nullptr, &m_configPipeFlags));
    table.add("datapipename", Option::text(nullptr, &m_dataPipeName));
    table.add("datapipefd", Option::int64(nullptr, &m_dataPipeFd, 1));
    table.add("datapipeflags", Option::text(nullptr, &m_dataPipeFlags));
    table.add("usememobject", Option::flag(nullptr, &m_useMemoryObject));
    table.add("usetransactionbuffers", Option::flag(nullptr, &m_useTransactionBuffers));
    table.add("agentqueuesize", Option::int64(nullptr, &m_agentQueueSize, 1));
    // This and the next directive write the KiB fields, not the byte fields. applyCorrections
    // computes the bytes from them, so a second evaluation does not multiply an already converted
    // size again.
    table.add("zlabuffersize", Option::int64(nullptr, &m_bufferSizeKib, 1));
    table.add("zlacompressboundary", Option::int64(nullptr, &m_compressBoundaryKib, 1));
    table.add("zlalatencytimeout", Option::int64(nullptr, &m_latencyTimeout, 1));
    table.add("zlaReconnImmediate", Option::flag(nullptr, &m_reconnectImmediately));
    table.add("testmode", Option::flag(nullptr, &m_testMode));
    table.add("enableziip", Option::flag(nullptr, &m_ziipEnabled));
    table.add("playbackmode", Option::flag(nullptr, &m_playbackMode));
    table.add("zlasimmode", Option::flag(nullptr, &m_simulationMode));
    table.add("testsimulator", Option::int64(nullptr, &m_testSimulator, 1));
    table.add("commandport", Option::int64(nullptr, &m_commandPort, 1));
    table.add("zremoteagent", Option::endPoint("QV_SERVER", &m_remoteAgent));
    table.add("zdcheartbeatinterval", Option::int64(nullptr, &m_heartbeatSeconds, 1));
    table.add("zagentqueuedmessagefactory", Option::flag(nullptr, &m_queuedMessageFactory));
    table.add("zagentqueuedpooledmessagefactory", Option::flag(nullptr, &m_queuedPooledMessageFactory));
    table.add("zagentnumberofworkerthreads", Option::int64(nullptr, &m_workerThreadCount, 1));
    table.add("zagentplaybackloops", Option::int64(nullptr, &m_playbackLoops, 1));
    table.add("testdb2agg", Option::flag(nullptr, &m_db2AggregationTest));
    table.add("testdliagg", Option::flag(nullptr, &m_dliAggregationTest));
    table.add("autoimsdisable", Option::flag(nullptr, &m_autoImsDisable));
}

// The corrections run even when the common evaluation reports failure, so the derived fields
// follow whatever values were stored. Success requires both steps: a std::exception from the
// corrections is logged and turns the result into false. The base call stands outside the try
// block, so its exceptions reach the caller.
bool ZConfiguration::parseOptions(const util::Properties& options, bool environmentWins) {
    const bool parsed = Configuration::parseOptions(options, environmentWins);
    try {
        applyCorrections();
        return parsed;
    } catch (const std::exception& e) {
        if (m_log != nullptr) {
            m_log->logFormatted(util::Log::kSevere, "Evaluating the agent options failed: %s", e.what());
        }
        return false;
    }
}

void ZConfiguration::applyCorrections() {
    // The listener port: 0 (none) or a port that is not privileged.
    if (m_listenerPort != 0 && (m_listenerPort < kMinListenerPort || m_listenerPort > kMaxListenerPort)) {
        // The message is written before the port is cleared because it prints the rejected number.
        // Port 80 is logged and becomes 0, while 1024 and 65535 are both accepted.
        if (m_log != nullptr && m_log->isLoggable(util::Log::kSevere)) {
            m_log->logFormatted(util::Log::kSevere,
                                "Invalid value for the proxy listening port specified: %lld",
                                static_cast<long long>(m_listenerPort));
        }
        m_listenerPort = 0;
    }
    // With a z remote agent nothing listens for the zDC.
    if (hasRemoteAgent()) {
        m_listenerPort = 0;
    }

    m_configPipeOpenMode = openModeFromFlags(m_configPipeFlags);
    m_dataPipeOpenMode = openModeFromFlags(m_dataPipeFlags);

    // KiB to bytes, held at the int64 range, then into the accepted range.
    m_configuredBufferSize = saturatingMultiply(m_bufferSizeKib, kBytesPerKib);
    // Saturating matters for the range checks below: a huge KiB value stays huge and is lowered to
    // the maximum, where a wrapped product could have landed anywhere.
    m_configuredCompressBoundary = saturatingMultiply(m_compressBoundaryKib, kBytesPerKib);
    m_bufferSize = m_configuredBufferSize;
    // Reset on each evaluation, so that a correction from an earlier one is not reported for a
    // size that is now accepted. For example, 512 KiB becomes 262144 bytes and is marked lowered,
    // 4 KiB becomes 8192 and is marked raised.
    m_bufferSizeCorrection = kBufferSizeKept;
    if (m_bufferSize > kMaxBufferSize) {
        m_bufferSize = kMaxBufferSize;
        m_bufferSizeCorrection = kBufferSizeLowered;
    }
    if (m_bufferSize < kMinBufferSize) {
        m_bufferSize = kMinBufferSize;
        m_bufferSizeCorrection = kBufferSizeRaised;
    }
    m_compressBoundary = m_configuredCompressBoundary;
    // Compared with the corrected buffer size, so this has to follow the clamping above. A
    // boundary equal to the buffer size or 0 is kept. With a buffer of 16 KiB and the default
    // boundary of 32 KiB, 32768 exceeds 16384, so the boundary becomes 8192 and counts as
    // corrected although only the buffer size was configured.
    m_compressBoundaryCorrected = m_compressBoundary > m_bufferSize || m_compressBoundary < 0;
    if (m_compressBoundaryCorrected) {
        m_compressBoundary = m_bufferSize / 2;
    }

    // Seconds to microseconds; an interval that does not fit falls back to the default.
    if (m_heartbeatSeconds < 0 || m_heartbeatSeconds > INT64_MAX / kMicrosPerSecond) {
        // Logged before the assignment, which overwrites the rejected value. Checking the range
        // first is what keeps the multiplication below from overflowing; 0 seconds passes and
        // gives an interval of 0.
        warn("invalid argument '%lld' for option 'zdcheartbeatinterval' - using default '%lld'",
             static_cast<long long>(m_heartbeatSeconds), static_cast<long long>(kDefaultHeartbeatSeconds));
        m_heartbeatSeconds = kDefaultHeartbeatSeconds;
    }
    m_heartbeatInterval = m_heartbeatSeconds * kMicrosPerSecond;
}

int32_t ZConfiguration::openModeFromFlags(const util::String& flags) {
    // The plus sign applies to every letter, wherever it stands in the text.
    const bool plus = flags.indexOf('+') >= 0;
    int32_t mode = 0;
    if (flags.indexOf('a') >= 0) {
        mode = plus ? 30 : 28;
    }
    if (flags.indexOf('r') >= 0) {
        // The letters are combined bit by bit, not summed, so shared bits count once: "aw" gives
        // 28 | 22 = 30, and "rw+" gives 3 | 23 = 23. "w+b" gives 23 | 32 = 55.
        mode |= plus ? 3 : 1;
    }
    if (flags.indexOf('w') >= 0) {
        mode |= plus ? 23 : 22;
    }
    if (flags.indexOf('b') >= 0) {
        mode |= 0x20;
    }
    return mode;
}

// Uses m_log unchecked, as do the other report helpers; dump, from which they are reached, returns
// early when there is no log.
void ZConfiguration::reportFlag(const char* label, bool value) {
    m_log->logAligned(util::Log::kInfo, kReportColumn, label, "%s", boolText(value));
}

// The suffix follows the number directly, so a caller that wants a space includes it, as in "
// seconds" against "K". The cast makes the argument match %lld on platforms where int64_t is a
// different type.
void ZConfiguration::reportNumber(const char* label, int64_t value, const char* suffix) {
    m_log->logAligned(util::Log::kInfo, kReportColumn, label, "%lld%s", static_cast<long long>(value),
                      suffix);
}

void ZConfiguration::reportRemoteAgent() {
    m_log->logAligned(util::Log::kInfo, kReportColumn, "vantOrell z Remote Agent", "%s:%i",
                      m_remoteAgent.m_host.c_str(), static_cast<int>(m_remoteAgent.m_port));
    m_log->logAligned(util::Log::kInfo, kReportColumn, "configPipeName", "%s", m_configPipeName.c_str());
    reportNumber("configPipeFD", m_configPipeFd, "");
    m_log->logAligned(util::Log::kInfo, kReportColumn, "configPipeFlags", "%s", m_configPipeFlags.c_str());
    reportNumber("dataPipeFD", m_dataPipeFd, "");
    m_log->logAligned(util::Log::kInfo, kReportColumn, "dataPipeFlags", "%s", m_dataPipeFlags.c_str());
    reportFlag("Use Memory Object", m_useMemoryObject);
    if (!m_ziipEnabled) {
        reportFlag("Use Transaction Buffers", m_useTransactionBuffers);
    }
    // The division is exact, since the interval is always a whole number of seconds times
    // kMicrosPerSecond.
    reportNumber("zDC HeartBeat Interval", m_heartbeatInterval / kMicrosPerSecond, " secopnds");
    reportFlag("isEnabledZIIP", m_ziipEnabled);

    // The corrections were made while parsing; the report names them.
    if (m_bufferSizeCorrection == kBufferSizeLowered) {
        m_log->logFormatted(util::Log::kWarning,
                            "Invalid value for the zLocal Agent buffer size. Setting to max value of %iK",
                            static_cast<int>(kMaxBufferSize / kBytesPerKib));
    } else if (m_bufferSizeCorrection == kBufferSizeRaised) {
        m_log->logFormatted(util::Log::kWarning,
                            "Invalid value for the zLocal Agent buffer size. Setting to min value of %iK",
                            static_cast<int>(kMinBufferSize / kBytesPerKib));
    }
    reportNumber("zLocal Agent Buffer Size", m_bufferSize / kBytesPerKib, "K");
    if (m_compressBoundaryCorrected) {
        // The casts to int lose nothing, as the corrected buffer is at most 256 KiB and the
        // boundary half of it. The division does truncate: a 9 KiB buffer gives a boundary of 4608
        // bytes, shown as 4.
        m_log->logFormatted(
            util::Log::kWarning,
            "Invalid value for the zLocal Agent compression boundary.. Setting to half of the "
            "buffer size[%i]=%i",
            static_cast<int>(m_bufferSize / kBytesPerKib),
            static_cast<int>(m_compressBoundary / kBytesPerKib));
    }
    reportNumber("zLocal Agent Buffer Compression Boundary", m_compressBoundary / kBytesPerKib, "K");
}

// The common report runs before the log is checked here. Pipe, heartbeat and buffer lines appear
// only with a remote agent; otherwise the listener lines appear if a port is in force.
void ZConfiguration::dump() {
    Configuration::dump();
    if (m_log == nullptr || !m_log->isLoggable(util::Log::kInfo)) {
        return;
    }
    m_log->logAligned(util::Log::kInfo, kReportColumn, "Agent name", "%s", m_agentName.c_str());
    if (hasRemoteAgent()) {
        reportRemoteAgent();
    } else if (m_listenerPort > 0) {
        reportNumber("zDCListener port", m_listenerPort, "");
        reportNumber("zLocal Agent Latency Timeout", m_latencyTimeout, " seconds");
    }
    reportNumber("Transaction timeout", m_transactionTimeout, " seconds");
    // From here on a setting is listed only when it is switched on or not zero, so a missing line
    // means off or 0. The queued message factory is on by default and is therefore listed unless
    // it was disabled.
    if (m_testMode) {
        reportFlag("testMode", true);
    }
    if (m_playbackMode) {
        reportFlag("playbackMode", true);
    }
    if (m_simulationMode) {
        reportFlag("zlaSimMode", true);
    }
    if (m_testSimulator != 0) {
        reportNumber("testSimulator", m_testSimulator, "");
    }
    if (m_commandPort != 0) {
        reportNumber("commandPort", m_commandPort, "");
    }
    if (m_queuedMessageFactory) {
        reportFlag("zAgentQueuedMessageFactory", true);
    }
    if (m_queuedPooledMessageFactory) {
        reportFlag("zAgentQueuedPooledMessageFactory", true);
    }
    if (m_workerThreadCount != 0) {
        reportNumber("zAgentNumberOfWorkerThreads", m_workerThreadCount, "");
    }
    if (m_playbackLoops != 0) {
        reportNumber("zAgentPlaybackLoops", m_playbackLoops, "");
    }
}

}  // namespace zagent
}  // namespace agent
