#pragma once

#include <cstdint>

#include "agent/Configuration.h"
#include "agent/EndPoint.h"
#include "agent/Option.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {
namespace zagent {

// The configuration of a z agent: the agent that works on behalf of mainframe applications and reaches the
// Collector either directly or through a z remote agent (directive "zremoteagent"). It adds the z directives
// to the common option table, converts and corrects them after every evaluation of options, and reports
// them after the common report.
//
// Units: "zlabuffersize" and "zlacompressboundary" are given in KiB and kept in bytes; "zdcheartbeatinterval"
// is given in seconds and kept in microseconds. The configured values are kept apart from the converted
// ones, so evaluating options again converts from the configured values and never twice.
//
// Like the base class: filled on the starting thread, read-only afterwards.
class ZConfiguration : public Configuration {
public:
    static constexpr int64_t kDefaultTransactionTimeout = 60;  // seconds
    static constexpr int64_t kDefaultListenerPort = 8898;
    static constexpr int64_t kDefaultRemoteAgentPort = 8898;
    static constexpr int64_t kDefaultAgentQueueSize = 1000000;
    static constexpr int64_t kDefaultBufferSizeKib = 32;
    static constexpr int64_t kDefaultCompressBoundaryKib = 32;
    static constexpr int64_t kDefaultLatencyTimeout = 10;    // seconds
    static constexpr int64_t kDefaultHeartbeatSeconds = 60;  // seconds
    static constexpr int64_t kMinListenerPort = 1024;
    static constexpr int64_t kMaxListenerPort = 65535;
    static constexpr int64_t kBytesPerKib = 1024;
    static constexpr int64_t kMaxBufferSize = 262144;  // bytes (256 KiB)
    static constexpr int64_t kMinBufferSize = 8192;    // bytes (8 KiB)
    static constexpr int64_t kMicrosPerSecond = 1000000;
    // Corrections of the buffer size made by the last evaluation.
    static constexpr int32_t kBufferSizeKept = 0;
    static constexpr int32_t kBufferSizeLowered = 1;  // above the maximum: set to the maximum
    static constexpr int32_t kBufferSizeRaised = -1;  // below the minimum: set to the minimum

    // log is not owned; libraryName locates the agent library (as for the base class); name is the z agent's
    // own name. The agent name becomes "qvzagent".
    ZConfiguration(util::Log* log, const util::String& libraryName, const util::String& name,
                   ConfigFlavour flavour = ConfigFlavour::kAgent);

    // The common options, then the z directives.
    void registerOptions(OptionTable& table) override;
    ~ZConfiguration() override;
    // The common evaluation, then the conversions and corrections of the z directives (also for the option
    // text, so the values are final whichever way the options came). ZConfiguration::parseArguments is the
    // inherited one, which ends here.
    bool parseOptions(const util::Properties& options, bool environmentWins) override;
    // The common report, then the z lines (only when the log accepts info).
    void dump() override;

    // The open mode of a pipe flags text: 'a' gives 28 (30 with '+'), then 'r' adds 1 (3 with '+'), 'w' 22
    // (23 with '+') and 'b' 32, each character found anywhere in the text. An empty text gives 0.
    static int32_t openModeFromFlags(const util::String& flags);

    const util::String& getName() const { return m_name; }
    int64_t getTransactionTimeout() const { return m_transactionTimeout; }
    // 0: no listener.
    int64_t getListenerPort() const { return m_listenerPort; }
    const util::String& getConfigPipeName() const { return m_configPipeName; }
    int64_t getConfigPipeFd() const { return m_configPipeFd; }
    int32_t getConfigPipeOpenMode() const { return m_configPipeOpenMode; }
    const util::String& getConfigPipeFlags() const { return m_configPipeFlags; }
    const util::String& getDataPipeName() const { return m_dataPipeName; }
    int64_t getDataPipeFd() const { return m_dataPipeFd; }
    int32_t getDataPipeOpenMode() const { return m_dataPipeOpenMode; }
    const util::String& getDataPipeFlags() const { return m_dataPipeFlags; }
    bool getUseMemoryObject() const { return m_useMemoryObject; }
    bool getUseTransactionBuffers() const { return m_useTransactionBuffers; }
    int64_t getAgentQueueSize() const { return m_agentQueueSize; }
    // Bytes, corrected into kMinBufferSize .. kMaxBufferSize.
    int64_t getBufferSize() const { return m_bufferSize; }
    // Bytes, at most the buffer size.
    int64_t getCompressBoundary() const { return m_compressBoundary; }
    // The configured values in bytes before the corrections (saturated at the int64 range).
    int64_t getConfiguredBufferSize() const { return m_configuredBufferSize; }
    int64_t getConfiguredCompressBoundary() const { return m_configuredCompressBoundary; }
    int32_t getBufferSizeCorrection() const { return m_bufferSizeCorrection; }
    bool isCompressBoundaryCorrected() const { return m_compressBoundaryCorrected; }
    int64_t getLatencyTimeout() const { return m_latencyTimeout; }
    bool getReconnectImmediately() const { return m_reconnectImmediately; }
    bool getTestMode() const { return m_testMode; }
    bool getZiipEnabled() const { return m_ziipEnabled; }
    bool getPlaybackMode() const { return m_playbackMode; }
    bool getSimulationMode() const { return m_simulationMode; }
    int64_t getTestSimulator() const { return m_testSimulator; }
    int64_t getCommandPort() const { return m_commandPort; }
    // The z remote agent; an empty host means none is configured.
    const EndPoint& getRemoteAgent() const { return m_remoteAgent; }
    bool hasRemoteAgent() const { return !m_remoteAgent.m_host.isEmpty(); }
    // Microseconds.
    int64_t getHeartbeatInterval() const { return m_heartbeatInterval; }
    bool getQueuedMessageFactory() const { return m_queuedMessageFactory; }
    bool getQueuedPooledMessageFactory() const { return m_queuedPooledMessageFactory; }
    int64_t getWorkerThreadCount() const { return m_workerThreadCount; }
    int64_t getPlaybackLoops() const { return m_playbackLoops; }
    bool getDb2AggregationTest() const { return m_db2AggregationTest; }
    bool getDliAggregationTest() const { return m_dliAggregationTest; }
    bool getAutoImsDisable() const { return m_autoImsDisable; }

private:
    // The conversions and corrections after an evaluation.
    void applyCorrections();
    void reportRemoteAgent();
    void reportFlag(const char* label, bool value);
    void reportNumber(const char* label, int64_t value, const char* suffix);

    util::String m_name;
    int64_t m_transactionTimeout;
    int64_t m_listenerPort;
    util::String m_configPipeName;
    int64_t m_configPipeFd;
    int32_t m_configPipeOpenMode;
    util::String m_configPipeFlags;
    util::String m_dataPipeName;
    int64_t m_dataPipeFd;
    int32_t m_dataPipeOpenMode;
    util::String m_dataPipeFlags;
    bool m_useMemoryObject;
    bool m_useTransactionBuffers;
    int64_t m_agentQueueSize;
    int64_t m_bufferSizeKib;        // as configured
    int64_t m_compressBoundaryKib;  // as configured
    int64_t m_bufferSize;           // bytes, corrected
    int64_t m_compressBoundary;     // bytes, corrected
    int64_t m_configuredBufferSize;
    int64_t m_configuredCompressBoundary;
    int32_t m_bufferSizeCorrection;
    bool m_compressBoundaryCorrected;
    int64_t m_latencyTimeout;
    bool m_reconnectImmediately;
    bool m_testMode;
    bool m_ziipEnabled;
    bool m_playbackMode;
    bool m_simulationMode;
    int64_t m_testSimulator;
    int64_t m_commandPort;
    EndPoint m_remoteAgent;
    int64_t m_heartbeatSeconds;   // as configured
    int64_t m_heartbeatInterval;  // microseconds
    bool m_queuedMessageFactory;
    bool m_queuedPooledMessageFactory;
    int64_t m_workerThreadCount;
    int64_t m_playbackLoops;
    bool m_db2AggregationTest;
    bool m_dliAggregationTest;
    bool m_autoImsDisable;
};

}  // namespace zagent
}  // namespace agent
