/*
 * Maps option names to the agent's debug switches and changes them. A static table pairs each
 * accepted name with a pointer to a DebugFlag member, so one table serves every DebugFlags object.
 * applyOption takes a name and a value text, asks findFlag for the switch of this object, and
 * stores the result; getNames hands the same table to callers that list the names. The table is
 * constant and the switches are atomic, so a reader on another thread needs no lock.
 */
#include "agent/DebugFlags.h"

#include <cstring>

#include "util/Log.h"

namespace agent {

namespace {

// The array length is fixed by kNameCount, so a new flag needs its member, its entry here and the
// counts in the header changed together. With more entries than kNameCount the code does not
// compile; with fewer, the remaining entries are zero-filled and findFlag would hand their null
// name to strcmp. The last three entries are second names for flags listed further up, so
// debugDisableHostMetrics and debugDisableHostMetricsNative reach the same switch.
const DebugFlagName kNames[DebugFlags::kNameCount] = {
    {"debugLoadedClassesNative", &DebugFlags::debugLoadedClassesNative},
    {"debugClassLoaderTaggingNative", &DebugFlags::debugClassLoaderTaggingNative},
    {"debugEventSenderNative", &DebugFlags::debugEventSenderNative},
    {"debugCLRProfilerNative", &DebugFlags::debugCLRProfilerNative},
    {"debugControllerNative", &DebugFlags::debugControllerNative},
    {"debugMemdumpNative", &DebugFlags::debugMemdumpNative},
    {"debugPerformanceCountersNative", &DebugFlags::debugPerformanceCountersNative},
    {"debugMetaDataDeltaNative", &DebugFlags::debugMetaDataDeltaNative},
    {"debugHandshakeNative", &DebugFlags::debugHandshakeNative},
    {"debugJavaAgentNative", &DebugFlags::debugJavaAgentNative},
    {"debugSamplingNative", &DebugFlags::debugSamplingNative},
    {"debugExceptionNative", &DebugFlags::debugExceptionNative},
    {"debugHotSensorPlacementNative", &DebugFlags::debugHotSensorPlacementNative},
    {"debugEventsNative", &DebugFlags::debugEventsNative},
    {"debugNoMemDumpDataNative", &DebugFlags::debugNoMemDumpDataNative},
    {"debugTaggingZIZNative", &DebugFlags::debugTaggingZIZNative},
    {"debugTrellwayZIZNative", &DebugFlags::debugTrellwayZIZNative},
    {"debugAttachAgentNative", &DebugFlags::debugAttachAgentNative},
    {"debugRetransformNative", &DebugFlags::debugRetransformNative},
    {"debugDataDumpRequestClassInformationNative", &DebugFlags::debugDataDumpRequestClassInformationNative},
    {"debugClassLoadClassInformationNative", &DebugFlags::debugClassLoadClassInformationNative},
    {"debugOsPerformanceCountersNative", &DebugFlags::debugOsPerformanceCountersNative},
    {"debugDisablePerformanceCountersNative", &DebugFlags::debugDisablePerformanceCountersNative},
    {"debugShutdownNative", &DebugFlags::debugShutdownNative},
    {"debugTreatAllMethodsAsArtificalZIZNative", &DebugFlags::debugTreatAllMethodsAsArtificalZIZNative},
    {"debugBootstrapNative", &DebugFlags::debugBootstrapNative},
    {"debugLogZosEventsNative", &DebugFlags::debugLogZosEventsNative},
    {"debugDataDumpRequestLoadedClassesInformationNative",
     &DebugFlags::debugDataDumpRequestLoadedClassesInformationNative},
    {"debugEnablePerfCounterTranslationNative", &DebugFlags::debugEnablePerfCounterTranslationNative},
    {"debugWindowsHostMetricsNative", &DebugFlags::debugWindowsHostMetricsNative},
    {"debugHostMetricsNative", &DebugFlags::debugHostMetricsNative},
    {"debugDisableHostMetricsNative", &DebugFlags::debugDisableHostMetricsNative},
    {"debugDisableProcessMetricsNative", &DebugFlags::debugDisableProcessMetricsNative},
    {"debugAIXProcessMetricsNative", &DebugFlags::debugAIXProcessMetricsNative},
    {"debugProcessMetricsNative", &DebugFlags::debugProcessMetricsNative},
    {"debugDeadManSwitchNative", &DebugFlags::debugDeadManSwitchNative},
    {"debugSuspensionAndExhaustionNative", &DebugFlags::debugSuspensionAndExhaustionNative},
    {"debugLogAgingNative", &DebugFlags::debugLogAgingNative},
    {"debugDisableBlackListNative", &DebugFlags::debugDisableBlackListNative},
    {"debugLogInternalCPUMetricsNative", &DebugFlags::debugLogInternalCPUMetricsNative},
    {"debugIncreasedEventSenderTimeoutsNative", &DebugFlags::debugIncreasedEventSenderTimeoutsNative},
    {"debugExcludeNative", &DebugFlags::debugExcludeNative},
    {"debugAllowJava8Native", &DebugFlags::debugAllowJava8Native},
    {"debugDisablePreloadNative", &DebugFlags::debugDisablePreloadNative},
    {"debugPreloadNative", &DebugFlags::debugPreloadNative},
    {"debugUseBootstrapClassLoaderSearchNative", &DebugFlags::debugUseBootstrapClassLoaderSearchNative},
    {"debugUseJvmtiMonitorNative", &DebugFlags::debugUseJvmtiMonitorNative},
    {"debugUseThreadSleepNative", &DebugFlags::debugUseThreadSleepNative},
    {"debugEnableProcessMetricsNative", &DebugFlags::debugEnableProcessMetricsNative},
    {"debugPingNative", &DebugFlags::debugPingNative},
    {"debugDisableTscCalibrationNative", &DebugFlags::debugDisableTscCalibrationNative},
    {"debugSuppressCrashDumpNative", &DebugFlags::debugSuppressCrashDumpNative},
    {"debugGuardMethodsNative", &DebugFlags::debugGuardMethodsNative},
    {"debugEnableNativeDotnetSamplingNative", &DebugFlags::debugEnableNativeDotnetSamplingNative},
    {"debugZosTimeoutsNative", &DebugFlags::debugZosTimeoutsNative},
    {"debugDisablePublicKeyFixNative", &DebugFlags::debugDisablePublicKeyFixNative},
    {"debugDisableModuleRefFixNative", &DebugFlags::debugDisableModuleRefFixNative},
    {"debugSSLNative", &DebugFlags::debugSSLNative},
    {"debugZLocalOutboundNative", &DebugFlags::debugZLocalOutboundNative},
    {"debugZRemoteSequenceNumbersNative", &DebugFlags::debugZRemoteSequenceNumbersNative},
    {"debugEnableGroovyNative", &DebugFlags::debugEnableGroovyNative},
    {"debugZosDisableNodeLimitMessagesNative", &DebugFlags::debugZosDisableNodeLimitMessagesNative},
    {"debugThreadDumpNative", &DebugFlags::debugThreadDumpNative},
    {"debugJCICSNative", &DebugFlags::debugJCICSNative},
    {"debugDisableHostMetrics", &DebugFlags::debugDisableHostMetricsNative},
    {"debugDisableProcessMetrics", &DebugFlags::debugDisableProcessMetricsNative},
    {"debugIncreasedTimeoutsNative", &DebugFlags::debugIncreasedEventSenderTimeoutsNative},
};

}  // namespace

// The text "debug" is the prefix handed to the base class. The switches start off through
// DebugFlag's default, except debugAllowJava8Native, which its declaration starts on; an option
// with a value other than "true" turns that one off.
DebugFlags::DebugFlags(util::Log* log, ConfigFlavour flavour)
    : BaseAgentOptions(log, util::String("debug"), flavour) {}

DebugFlags::~DebugFlags() = default;

// The returned table is static and must not be freed; whatever count held before is overwritten.
const DebugFlagName* DebugFlags::getNames(int& count) {
    count = kNameCount;
    return kNames;
}

DebugFlag* DebugFlags::findFlag(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    // A linear search with strcmp, so the first entry with an equal name wins and "DebugSSLNative"
    // does not match "debugSSLNative".
    for (const DebugFlagName& entry : kNames) {
        if (std::strcmp(entry.m_name, name) == 0) {
            // The table stores a member pointer, which is bound to this object here; the result
            // therefore stays valid only as long as this DebugFlags does.
            return &(this->*entry.m_flag);
        }
    }
    return nullptr;
}

bool DebugFlags::applyOption(const util::String& name, const util::String& value, void* /*target*/) {
    DebugFlag* flag = findFlag(name.c_str());
    if (flag == nullptr) {
        // The other flavours refuse an unknown name silently, and a null log is tolerated; in each
        // case the caller learns of it from the false result.
        if (m_flavour == ConfigFlavour::kAgent && m_log != nullptr &&
            m_log->isLoggable(util::Log::kWarning)) {
            m_log->logFormatted(util::Log::kWarning, "[AgentOptions] Invalid debug flag: %s", name.c_str());
        }
        return false;
    }
    // A known name is accepted whatever its value: "TRUE" switches the flag on, while "1", "yes"
    // or an empty text switch it off.
    flag->set(value.equalsIgnoreCase("true"));
    return true;
}

}  // namespace agent
