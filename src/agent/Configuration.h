#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "agent/BaseAgentOptions.h"
#include "agent/EndPoint.h"
#include "agent/Option.h"
#include "agent/TimerParameter.h"
#include "util/AprPool.h"
#include "util/ArrayList.h"
#include "util/Mutex.h"
#include "util/Properties.h"
#include "util/SSLSocket.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

class AgentOptions;
class DebugFlags;

namespace config {
class ConfigNode;
}

// Every setting of one agent: its name, the Collector and the Collector groups, time-outs, log settings, the
// storage directory, the timer choice, the debug flags and agent options and the feature switches.
//
// Settings arrive in this order: constructor defaults, the agent kind's defaults, the settings file (host
// agent), then the option text or the argument vector; a QV_ environment variable supplies an option only
// where the text or vector does not (unless the caller lets the environment win). Wrong values are warnings
// and keep the previous value; nothing here throws to the caller.
//
// The configuration is filled on the starting thread before any agent thread exists and is read-only
// afterwards, except for the Collector groups with the current endpoint (their own lock), the option sets
// (their own locks) and the texts last received from the Collector (the configuration's lock).
class Configuration {
public:
    // Defaults of the option table.
    static constexpr int64_t kDefaultPort = 9998;
    static constexpr int64_t kDefaultWait = 20000000;            // µs
    static constexpr int64_t kDefaultSocketTimeout = 30000000;   // µs
    static constexpr int64_t kDefaultConnectTimeout = 10000000;  // µs
    static constexpr int64_t kDefaultLogFileSize = 10485760;
    static constexpr int64_t kMinimumLogFileSize = 65536;
    static constexpr int32_t kDefaultEventBufferCount = 100000;
    // The bound of the event buffer pool's memory ("buffermemory", in MiB): 64 MiB.
    static constexpr int64_t kDefaultEventBufferMemory = 64ll * 1024 * 1024;
    static constexpr int32_t kDefaultPingPeriod = 10;               // seconds
    static constexpr int32_t kDefaultConnectionBufferSize = 65536;  // bytes
    static constexpr int32_t kReportColumn = 30;

    // log is not owned; libraryName is the agent library's own name ("qvagentcore").
    Configuration(util::Log* log, const util::String& libraryName,
                  ConfigFlavour flavour = ConfigFlavour::kAgent);
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // ---- the virtual operations, in slot order

    // The accepted values of "hirestimer"; an override calls the base and adds its own.
    virtual util::ArrayList<TimerParameter> getTimerParameters();
    // Converts one value text into the field of the named option (lower-cased for the lookup). An unknown
    // name or kind does nothing; a refused value is one warning and keeps the field.
    virtual void setOption(OptionTable& table, const util::String& name, const util::String& value);
    // Fills the table with the base options; an override calls the base first, then adds its own.
    virtual void registerOptions(OptionTable& table);
    // One warning per leftover key (none in the launcher's flavour).
    virtual void warnUnknownOptions(const util::Properties& leftover);
    // Deletes the debug flags, the agent options and the exclusion list; the log is not owned.
    virtual ~Configuration();
    // One key=value item per argument (the first '=' splits; a later key replaces an earlier one), then
    // parseOptions.
    virtual void parseArguments(int count, const char* const* vector, bool environmentWins);
    // The whole evaluation of a map of options. Returns true; false only when an unexpected failure
    // (such as running out of memory) stopped it, which is logged.
    virtual bool parseOptions(const util::Properties& options, bool environmentWins);
    // Writes the configuration report into the log (only when it accepts info).
    virtual void dump();
    // Absolute path of the agent library; throws util::AprException when it cannot be found.
    virtual util::String getAgentPath(apr_pool_t* pool);
    // Applies the directives of a settings-file section (defined with the settings file reader).
    virtual void applyConfigSection(const config::ConfigNode& section);

    // ---- option text (the Java agent's options string)

    // Splits an option text into map entries: items separated by ',', each key=value, trimmed; empty and
    // malformed items are warned about and skipped; a later key replaces an earlier one. Null is empty.
    void tokenizeOptionText(const char* text, util::Properties& options);
    // tokenizeOptionText, then parseOptions without letting the environment win.
    bool parseOptionText(const char* text);

    // ---- value conversions and timer choices

    // Host, or host ':' port. The port behind the last ':' (not at 0) is used when it lies in 1 to 65535,
    // else defaultPort; the host is the text in front of that ':'. Without such a ':' the whole text is the
    // host.
    static EndPoint parseEndPoint(const util::String& text, int64_t defaultPort);
    // Sets the timer mask (and argument) from the first matching accepted value; false when none matches.
    bool matchTimer(const util::String& text);
    // The accepted timer values for messages: "pmc0x<counter>|cpu|os|runtime|posix|auto(default)".
    util::String getTimerListText();

    // ---- Collector peer list and storage directory (defined with the storage code)

    // With verbose the resolution writes its debug lines also without the debug flag debugBootstrapNative.
    util::String getStoragePath(apr_pool_t* pool, bool verbose = false);
    util::String validateStoragePath(apr_pool_t* pool, const util::String& candidate);
    util::String getStorageFromAgentPath(apr_pool_t* pool);
    util::String getStorageLogPath(apr_pool_t* pool);
    util::String getStorageConfPath(apr_pool_t* pool);
    static const char* getDownloadsSubPath();
    // Builds the Collector groups at the end of parseOptions: the peer list, then the configured Collector's
    // own group; the Collector endpoint becomes the first endpoint of the first group.
    void loadCollectorPeerList();
    void loadServers(const util::String& path, CollectorGroups& groups);
    int parseEndPointList(const util::String& text, CollectorGroup& list, int64_t defaultPort);
    // CollectorPeerList::parseCollectorList with the configuration's log.
    bool parseCollectorList(const util::ArrayList<util::String>& texts, CollectorGroups& groups);
    void formatCollectorGroup(const CollectorGroup& group, util::String& out) const;
    void logCollectorGroups();
    void storeSevers(const CollectorGroups& groups, bool selectFirst, bool report);
    EndPoint nextCollectorGroup();
    EndPoint nextCollector(bool switchGroup);
    int getCollectorCount() const;
    // The number of Collector groups.
    int getCollectorGroupCount() const;
    // Endpoint value of a settings-file directive, starting from current.
    EndPoint parseEndPointWithDefault(const config::ConfigNode& node, const EndPoint& current);

    // ---- reading the settings

    util::Log* getLog() const { return m_log; }
    ConfigFlavour getFlavour() const { return m_flavour; }
    const util::String& getLibraryName() const { return m_libraryName; }
    const util::String& getAgentName() const { return m_agentName; }
    void setAgentName(const util::String& name) { m_agentName = name; }
    const util::String& getConfiguredAgentName() const { return m_configuredAgentName; }
    // A copy of the current Collector endpoint, taken under the Collector lock.
    EndPoint getCollector() const;
    void setCollector(const EndPoint& endPoint);
    // A copy of the Collector groups, taken under the Collector lock.
    void getCollectorGroups(CollectorGroups& out) const;
    // Guards the Collector groups, the two indexes and the Collector endpoint after start-up.
    util::Mutex& getCollectorMutex() const { return m_collectorMutex; }
    bool getUseSsl() const { return m_useSsl; }
    bool getUseHttp() const { return m_useHttp; }
    bool getSslVerify() const { return m_sslVerify; }
    util::String getSslCaFile() const { return m_sslCaFile; }
    // The TLS settings of the Collector connection: verification and CA bundle from the options above.
    util::TlsSettings getTlsSettings() const;
    const util::String& getCollectorListPath() const { return m_collectorListPath; }
    int64_t getWait() const { return m_wait; }
    void setWait(int64_t micros) { m_wait = micros; }
    int64_t getSocketTimeout() const { return m_socketTimeout; }
    int64_t getConnectTimeout() const { return m_connectTimeout; }
    int32_t getConnectionBufferSize() const { return m_connectionBufferSize; }
    int32_t getPingPeriod() const { return m_pingPeriod; }
    bool getEnvironmentDetection() const { return m_environmentDetection; }
    int32_t getFileLogLevel() const { return m_fileLogLevel; }
    void setFileLogLevel(int32_t level) { m_fileLogLevel = level; }
    int32_t getConsoleLogLevel() const { return m_consoleLogLevel; }
    void setConsoleLogLevel(int32_t level) { m_consoleLogLevel = level; }
    const util::String& getLogFile() const { return m_logFile; }
    void setLogFile(const util::String& path) { m_logFile = path; }
    const util::String& getConfiguredLogFile() const { return m_configuredLogFile; }
    int64_t getLogFileSize() const { return m_logFileSize; }
    void setLogFileSize(int64_t bytes) { m_logFileSize = bytes; }
    const util::String& getDebugFlagText() const { return m_debugFlagText; }
    const util::String& getTimerText() const { return m_timerText; }
    int64_t getTransformationSamples() const { return m_transformationSamples; }
    void setTransformationSamples(int64_t samples) { m_transformationSamples = samples; }
    int64_t getTransformationMaxAvgWait() const { return m_transformationMaxAvgWait; }
    void setTransformationMaxAvgWait(int64_t millis) { m_transformationMaxAvgWait = millis; }
    int32_t getTimerMask() const { return m_timerMask; }
    int32_t getTimerArgument() const { return m_timerArgument; }
    int32_t getEventBufferParameter1() const { return m_eventBufferParameter1; }
    int32_t getEventBufferParameter2() const { return m_eventBufferParameter2; }
    int32_t getEventBufferCount() const { return m_eventBufferCount; }
    // The event buffer values the Collector may agree on in the instrumentation handshake; set before the
    // event sender reads them.
    void setEventBufferParameter1(int32_t value) { m_eventBufferParameter1 = value; }
    void setEventBufferParameter2(int32_t value) { m_eventBufferParameter2 = value; }
    void setEventBufferCount(int32_t value) { m_eventBufferCount = value; }
    // Bytes the event buffer pool's blocks may take at most: no Collector value makes it larger.
    int64_t getEventBufferMemory() const { return m_eventBufferMemory; }
    bool getDisablePerfCounters() const { return m_disablePerfCounters; }
    bool getEnablePerfCounterTranslation() const { return m_enablePerfCounterTranslation; }
    int64_t getPerfCounterInterval() const { return m_perfCounterInterval; }
    int64_t getMaxSamplingStackDepth() const { return m_maxSamplingStackDepth; }
    int64_t getMaxSamplingMethodTableSize() const { return m_maxSamplingMethodTableSize; }
    const util::String& getStorageOption() const { return m_storageOption; }
    // Also drops the resolved storage path, so that the next getStoragePath honours the new option.
    void setStorageOption(const util::String& storage);
    DebugFlags* getDebugFlags() const { return m_debugFlags; }
    AgentOptions* getAgentOptions() const { return m_agentOptions; }
    bool getNoBootstrap() const { return m_noBootstrap; }
    void setNoBootstrap(bool noBootstrap) { m_noBootstrap = noBootstrap; }
    const util::String& getEnvironmentName() const { return m_environmentName; }
    bool getEnableNetworkDriveMonitoring() const { return m_enableNetworkDriveMonitoring; }
    bool getDisableWifiAdapterMonitoring() const { return m_disableWifiAdapterMonitoring; }
    bool getSuppressCrashDump() const { return m_suppressCrashDump; }
    const util::String& getOverrideHostName() const { return m_overrideHostName; }
    void setOverrideHostName(const util::String& name) { m_overrideHostName = name; }
    const ExclusionList& getExclusionList() const { return *m_exclusionList; }
    const util::String& getTestRunId() const { return m_testRunId; }
    bool getEnforcePci() const { return m_enforcePci; }
    int32_t getHasIdleTimeBug() const { return m_hasIdleTimeBug; }

    // The texts last received from the Collector (empty at start), read and written under the
    // configuration's lock.
    util::String getHostMetricsInclusionRules() const;
    util::String getHostMetricsExclusionRules() const;
    void setHostMetricsRules(const util::String& inclusion, const util::String& exclusion);
    util::String getProcessMetricsPattern() const;
    void setProcessMetricsPattern(const util::String& pattern);

protected:
    // Step 14 of parseOptions: builds the Collector groups (loadCollectorPeerList). A seam for agent kinds
    // and tests that must not touch the storage directory.
    virtual void loadCollectorGroups();
    // Logs a warning when the log accepts it.
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Step 10 of parseOptions: the items of the "debugflags" text.
    void applyDebugFlagText();
    // Options the settings file set are no longer supplied by their environment variables (unless the
    // environment wins).
    void markSetBySettingsFile(const char* optionName);
    bool isSetBySettingsFile(const util::String& optionName) const;

    util::Log* m_log;
    util::String m_libraryName;
    util::String m_agentName;
    util::String m_configuredAgentName;
    EndPoint m_collector;
    CollectorGroups m_collectorGroups;
    uint32_t m_currentGroupIndex;
    uint32_t m_currentEndPointIndex;
    util::String m_storagePath;        // resolved storage path, empty until resolved
    util::String m_storagePathOption;  // the storage option the path was resolved for (storage code)
    bool m_useSsl;
    bool m_useHttp;
    util::String m_collectorListPath;
    int64_t m_wait;            // µs
    int64_t m_socketTimeout;   // µs
    int64_t m_connectTimeout;  // µs
    bool m_environmentDetection;
    int32_t m_fileLogLevel;
    int32_t m_consoleLogLevel;  // -1: same as the file level
    util::String m_logFile;
    util::String m_configuredLogFile;
    int64_t m_logFileSize;
    util::String m_debugFlagText;
    util::String m_timerText;
    int64_t m_transformationSamples;
    int64_t m_transformationMaxAvgWait;
    int32_t m_timerMask;
    int32_t m_timerArgument;
    int32_t m_eventBufferParameter1;
    int32_t m_eventBufferParameter2;
    int32_t m_eventBufferCount;
    int64_t m_eventBufferMemory;
    int32_t m_spareNumber;
    bool m_disablePerfCounters;
    bool m_enablePerfCounterTranslation;
    int64_t m_perfCounterInterval;
    int64_t m_maxSamplingStackDepth;
    int64_t m_maxSamplingMethodTableSize;
    util::String m_storageOption;
    util::ArrayList<util::String> m_settingsFileOptions;  // option names the settings file set
    DebugFlags* m_debugFlags;
    AgentOptions* m_agentOptions;
    bool m_noBootstrap;
    util::String m_environmentName;
    bool m_enableNetworkDriveMonitoring;
    bool m_disableWifiAdapterMonitoring;
    util::String m_spareText1;
    util::String m_spareText2;
    util::String m_spareText3;
    bool m_suppressCrashDump;
    util::String m_overrideHostName;
    ExclusionList* m_exclusionList;
    util::String m_testRunId;
    bool m_enforcePci;
    int32_t m_hasIdleTimeBug;  // 1 yes, 0 no, -1 auto
    // TLS of the Collector connection: verify the peer (default on) against this CA file (empty: the
    // system's trust store).
    bool m_sslVerify;
    util::String m_sslCaFile;
    int32_t m_pingPeriod;            // seconds
    int32_t m_connectionBufferSize;  // bytes
    ConfigFlavour m_flavour;

    util::AprPool m_pool;
    // Guards m_collector, m_collectorGroups and the two indexes after start-up.
    mutable util::Mutex m_collectorMutex;
    // Guards the texts received from the Collector.
    mutable util::Mutex m_mutex;
    util::String m_hostMetricsInclusionRules;
    util::String m_hostMetricsExclusionRules;
    util::String m_processMetricsPattern;
};

}  // namespace agent
