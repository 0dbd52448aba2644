#pragma once

#include <atomic>
#include <cstdint>

#include "agent/BaseAgentOptions.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

// One switch of the debug flags: a byte that any thread reads without a lock while the thread that applies
// the Collector's option maps changes it.
class DebugFlag {
public:
    constexpr DebugFlag(bool value = false) noexcept
        : m_value(value) {}  // NOLINT(google-explicit-constructor)
    DebugFlag(const DebugFlag&) = delete;
    DebugFlag& operator=(const DebugFlag&) = delete;

    operator bool() const noexcept { return m_value.load(std::memory_order_relaxed); }  // NOLINT
    DebugFlag& operator=(bool value) noexcept {
        m_value.store(value, std::memory_order_relaxed);
        return *this;
    }
    bool get() const noexcept { return m_value.load(std::memory_order_relaxed); }
    void set(bool value) noexcept { m_value.store(value, std::memory_order_relaxed); }

private:
    std::atomic<bool> m_value;
};

class DebugFlags;

// One accepted name and the flag it sets.
struct DebugFlagName {
    const char* m_name;
    DebugFlag DebugFlags::*m_flag;
};

// The agent's named switches for diagnostics and workarounds: the option set with the prefix "debug". Each
// flag is a public member named like the flag; a value of "true" (any case) switches it on, every other text
// off. 64 flags and three further names that set one of them (67 accepted names, compared with case).
class DebugFlags : public BaseAgentOptions {
public:
    static constexpr int kFlagCount = 64;
    static constexpr int kNameCount = 67;

    explicit DebugFlags(util::Log* log, ConfigFlavour flavour = ConfigFlavour::kAgent);
    ~DebugFlags() override;

    // Sets the named flag; an unknown name is refused (with a warning in the agent's flavour).
    bool applyOption(const util::String& name, const util::String& value, void* target) override;

    // The accepted names in order: the 64 flags, then the three further names; count receives kNameCount.
    static const DebugFlagName* getNames(int& count);
    // The flag of an accepted name (compared with case), or null.
    DebugFlag* findFlag(const char* name);

    DebugFlag debugLoadedClassesNative;
    DebugFlag debugClassLoaderTaggingNative;
    DebugFlag debugEventSenderNative;
    DebugFlag debugCLRProfilerNative;
    DebugFlag debugControllerNative;
    DebugFlag debugMemdumpNative;
    DebugFlag debugPerformanceCountersNative;
    DebugFlag debugMetaDataDeltaNative;
    DebugFlag debugHandshakeNative;
    DebugFlag debugJavaAgentNative;
    DebugFlag debugSamplingNative;
    DebugFlag debugExceptionNative;
    DebugFlag debugHotSensorPlacementNative;
    DebugFlag debugEventsNative;
    DebugFlag debugNoMemDumpDataNative;
    DebugFlag debugTaggingZIZNative;
    DebugFlag debugTrellwayZIZNative;
    DebugFlag debugAttachAgentNative;
    DebugFlag debugRetransformNative;
    DebugFlag debugDataDumpRequestClassInformationNative;
    DebugFlag debugClassLoadClassInformationNative;
    DebugFlag debugOsPerformanceCountersNative;
    DebugFlag debugDisablePerformanceCountersNative;
    DebugFlag debugShutdownNative;
    DebugFlag debugTreatAllMethodsAsArtificalZIZNative;
    DebugFlag debugBootstrapNative;
    DebugFlag debugLogZosEventsNative;
    DebugFlag debugDataDumpRequestLoadedClassesInformationNative;
    DebugFlag debugEnablePerfCounterTranslationNative;
    DebugFlag debugWindowsHostMetricsNative;
    DebugFlag debugHostMetricsNative;
    DebugFlag debugDisableHostMetricsNative;
    DebugFlag debugDisableProcessMetricsNative;
    DebugFlag debugAIXProcessMetricsNative;
    DebugFlag debugProcessMetricsNative;
    DebugFlag debugDeadManSwitchNative;
    DebugFlag debugSuspensionAndExhaustionNative;
    DebugFlag debugLogAgingNative;
    DebugFlag debugDisableBlackListNative;
    DebugFlag debugLogInternalCPUMetricsNative;
    DebugFlag debugIncreasedEventSenderTimeoutsNative;
    DebugFlag debugExcludeNative;
    DebugFlag debugAllowJava8Native{true};
    DebugFlag debugDisablePreloadNative;
    DebugFlag debugPreloadNative;
    DebugFlag debugUseBootstrapClassLoaderSearchNative;
    DebugFlag debugUseJvmtiMonitorNative;
    DebugFlag debugUseThreadSleepNative;
    DebugFlag debugEnableProcessMetricsNative;
    DebugFlag debugPingNative;
    DebugFlag debugDisableTscCalibrationNative;
    DebugFlag debugSuppressCrashDumpNative;
    DebugFlag debugGuardMethodsNative;
    DebugFlag debugEnableNativeDotnetSamplingNative;
    DebugFlag debugZosTimeoutsNative;
    DebugFlag debugDisablePublicKeyFixNative;
    DebugFlag debugDisableModuleRefFixNative;
    DebugFlag debugSSLNative;
    DebugFlag debugZLocalOutboundNative;
    DebugFlag debugZRemoteSequenceNumbersNative;
    DebugFlag debugEnableGroovyNative;
    DebugFlag debugZosDisableNodeLimitMessagesNative;
    DebugFlag debugThreadDumpNative;
    DebugFlag debugJCICSNative;

    // The flags that the three further names set, readable under those names too.
    DebugFlag& debugDisableHostMetrics = debugDisableHostMetricsNative;
    DebugFlag& debugDisableProcessMetrics = debugDisableProcessMetricsNative;
    DebugFlag& debugIncreasedTimeoutsNative = debugIncreasedEventSenderTimeoutsNative;
};

}  // namespace agent
