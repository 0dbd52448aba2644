/*
 * Checks the table that maps debug option names to flags, and how DebugFlags sets, finds and
 * reports options by those names. The table has 67 rows for 64 flags: the first 64 rows cover one
 * flag each, and the last three are aliases of flags listed earlier. Flags are addressed by
 * pointers to members, so one table serves every DebugFlags object, and the tests mostly use a
 * fresh object per name or case to keep changes from mixing.
 */
#include "agent/DebugFlags.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"

namespace {

using agent::ConfigFlavour;
using agent::DebugFlagName;
using agent::DebugFlags;
using configtest::Entry;

// The accepted names as the design lists them, in its order, each with the member it sets: written out here,
// never taken from the code's own list, so that a renamed or dropped flag fails.
struct PinnedName {
    const char* name;
    // A pointer to member names the flag without an object; it is applied to a concrete set with
    // flags.*flag.
    agent::DebugFlag DebugFlags::*flag;
};
// The order matters, since the rows are compared with the code's table index by index. The last
// three rows are the aliases, so their members appear twice in this list.
const PinnedName kPinnedNames[] = {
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

// The state of the 64 flags, in table order.
std::vector<bool> snapshot(DebugFlags& flags) {
    int count = 0;
    const DebugFlagName* names = DebugFlags::getNames(count);
    std::vector<bool> state;
    // Stops at kFlagCount, not at count: the rows after it are aliases and would repeat flags
    // already recorded. Index i therefore stands for one flag only.
    for (int i = 0; i < DebugFlags::kFlagCount; ++i) {
        state.push_back((flags.*names[i].m_flag).get());
    }
    return state;
}

TEST(DebugFlagsTest, FreshSetHasOnlyJava8Allowed) {
    // The log is owned here while DebugFlags gets a raw pointer and logs through it later, so the
    // log is declared first and destroyed last.
    auto log = configtest::makeLog(util::Log::kNone);
    DebugFlags flags(log.get());
    int count = 0;
    const DebugFlagName* names = DebugFlags::getNames(count);
    // 64 flags plus three aliases. This is an ASSERT because the loop below indexes the table and
    // must not run on one of another size.
    ASSERT_EQ(67, count);
    for (int i = 0; i < DebugFlags::kFlagCount; ++i) {
        // The name comparison supplies the expected state: true for debugAllowJava8Native, false
        // for the rest. Without the std::string, two character pointers would be compared instead
        // of their texts.
        EXPECT_EQ(std::string(names[i].m_name) == "debugAllowJava8Native", (flags.*names[i].m_flag).get())
            << names[i].m_name;
    }
}

TEST(DebugFlagsTest, AcceptedNamesAreThePinnedOnes) {
    auto log = configtest::makeLog(util::Log::kNone);
    int count = 0;
    const DebugFlagName* names = DebugFlags::getNames(count);
    const int pinned = static_cast<int>(sizeof kPinnedNames / sizeof kPinnedNames[0]);
    ASSERT_EQ(67, pinned);
    // Must hold before the loop, which reads names[i] for every pinned row and would run past the
    // end of a shorter table.
    ASSERT_EQ(pinned, count);
    for (int i = 0; i < pinned; ++i) {
        const PinnedName& p = kPinnedNames[i];
        SCOPED_TRACE(p.name);
        EXPECT_STREQ(p.name, names[i].m_name);
        // Compares pointers to members, so an alias row passes only if it names the very member of
        // its target, not merely a flag in the same state.
        EXPECT_EQ(p.flag, names[i].m_flag);
        // Each name, given as an option, switches exactly its member (the one that starts on goes off).
        DebugFlags flags(log.get());
        const bool target = !(flags.*p.flag).get();
        ASSERT_TRUE(flags.setOption(p.name, target ? "true" : "false"));
        // The return value of setOption is not proof enough, as it is also true for a misspelled
        // debug name; reading the flag shows that the name was accepted.
        EXPECT_EQ(target, (flags.*p.flag).get());
        // findFlag has to return the address of the flag inside this object, so that whoever uses
        // the pointer works on the same state.
        EXPECT_EQ(&(flags.*p.flag), flags.findFlag(p.name));
    }
}

TEST(DebugFlagsTest, EveryNameChangesExactlyOneFlagAndAllFlagsAreReachable) {
    auto log = configtest::makeLog(util::Log::kNone);
    int count = 0;
    const DebugFlagName* names = DebugFlags::getNames(count);
    // Collects the table indexes of the flags that changed. Aliases add indexes already present,
    // so 67 names must leave 64 entries.
    std::set<int> reached;
    for (int n = 0; n < count; ++n) {
        // A new set for each name, so the comparison of before and after shows the effect of this
        // one option and nothing left over from the previous name.
        DebugFlags flags(log.get());
        const std::vector<bool> before = snapshot(flags);
        // The one flag that starts on is switched off, every other switched on.
        const bool target = !(flags.*names[n].m_flag).get();
        ASSERT_TRUE(flags.setOption(names[n].m_name, target ? "true" : "false")) << names[n].m_name;
        const std::vector<bool> after = snapshot(flags);
        int changed = 0;
        for (int i = 0; i < DebugFlags::kFlagCount; ++i) {
            if (before[i] != after[i]) {
                ++changed;
                reached.insert(i);
                // Compares members rather than indexes, because these differ for aliases: n = 64
                // is debugDisableHostMetrics, but the slot that changes is i = 31, the row of
                // debugDisableHostMetricsNative.
                EXPECT_EQ(names[i].m_flag, names[n].m_flag) << names[n].m_name;
            }
        }
        EXPECT_EQ(1, changed) << names[n].m_name;
        util::String kept;
        // getOption succeeds only for a name that was accepted; the text it hands back in kept is
        // not examined here.
        EXPECT_TRUE(flags.getOption(names[n].m_name, kept)) << names[n].m_name;
    }
    // Fails if some flag has no name that changes it, which the check of one change per name would
    // not notice.
    EXPECT_EQ(static_cast<size_t>(DebugFlags::kFlagCount), reached.size());
}

TEST(DebugFlagsTest, AliasesReachTheirTargets) {
    auto log = configtest::makeLog(util::Log::kNone);
    const std::vector<std::pair<const char*, const char*>> aliases = {
        {"debugDisableHostMetrics", "debugDisableHostMetricsNative"},
        {"debugDisableProcessMetrics", "debugDisableProcessMetricsNative"},
        {"debugIncreasedTimeoutsNative", "debugIncreasedEventSenderTimeoutsNative"},
    };
    for (const auto& alias : aliases) {
        DebugFlags flags(log.get());
        ASSERT_TRUE(flags.setOption(alias.first, "true"));
        // Set under the alias and read under the target, so two separate flags could not pass.
        EXPECT_TRUE(flags.findFlag(alias.second)->get()) << alias.first;
        EXPECT_EQ(flags.findFlag(alias.first), flags.findFlag(alias.second));
    }
    DebugFlags flags(log.get());
    // The aliases are also members in their own right. Equal addresses mean that code reading
    // either member sees the same state, with nothing to keep in step.
    EXPECT_EQ(&flags.debugIncreasedEventSenderTimeoutsNative, &flags.debugIncreasedTimeoutsNative);
    EXPECT_EQ(&flags.debugDisableHostMetricsNative, &flags.debugDisableHostMetrics);
    EXPECT_EQ(&flags.debugDisableProcessMetricsNative, &flags.debugDisableProcessMetrics);
}

TEST(DebugFlagsTest, ValuesOtherThanTrueSwitchOff) {
    auto log = configtest::makeLog(util::Log::kNone);
    DebugFlags flags(log.get());
    // The order matters because all values go to one set: "yes" must switch off what "TRUE"
    // switched on, and "1" what "True" switched on. From a flag already off, an ignored value
    // would look the same.
    const std::vector<std::pair<const char*, bool>> cases = {{"TRUE", true},  {"yes", false}, {"True", true},
                                                             {"1", false},    {"true", true}, {"", false},
                                                             {"false", false}};
    for (const auto& c : cases) {
        // The letter case of the value does not matter, while that of the name does, as the next
        // test shows.
        flags.setOption("debugPingNative", c.first);
        EXPECT_EQ(c.second, static_cast<bool>(flags.debugPingNative)) << c.first;
    }
}

TEST(DebugFlagsTest, UnknownNamesAreRefusedWithWarningInAgentFlavourOnly) {
    struct Case {
        ConfigFlavour flavour;
        // The log entries in the order they are written, each as level and text.
        std::vector<Entry> expected;
    };
    // Both flavours log every debug option before looking at its name, so the refused one appears
    // too. The agent adds a warning; the launcher stays silent about it and words its lines with
    // "bootstrap".
    const std::vector<Case> cases = {
        {ConfigFlavour::kAgent,
         {{"info", "[AgentOptions] agent debug option: debugpingnative=true"},
          {"warning", "[AgentOptions] Invalid debug flag: debugpingnative"},
          {"info", "[AgentOptions] agent debug option: debugPingNative=true"}}},
        {ConfigFlavour::kLauncher,
         {{"info", "[AgentOptions] bootstrap agent debug option: debugpingnative=true"},
          {"info", "[AgentOptions] bootstrap agent debug option: debugPingNative=true"}}},
    };
    for (const Case& c : cases) {
        // Made without kNone, unlike in the other tests, because here the log lines are what is
        // compared.
        auto log = configtest::makeLog();
        DebugFlags flags(log.get(), c.flavour);
        const auto entries = configtest::capture([&] {
            // True means that the option was taken as a debug option, not that a flag changed: the
            // wrongly cased name returns true as well. optionX returns false and leaves no log
            // entry, so a caller can tell it was not handled.
            EXPECT_TRUE(flags.setOption("debugpingnative", "true"));
            EXPECT_TRUE(flags.setOption("debugPingNative", "true"));
            EXPECT_FALSE(flags.setOption("optionX", "true"));
        });
        EXPECT_EQ(c.expected, entries);
        util::String value;
        // A refused name is not kept, so asking for it fails even though setOption returned true
        // for it.
        EXPECT_FALSE(flags.getOption("debugpingnative", value));
        EXPECT_TRUE(flags.getOption("debugPingNative", value));
        EXPECT_TRUE(flags.debugPingNative);
    }
}

}  // namespace
