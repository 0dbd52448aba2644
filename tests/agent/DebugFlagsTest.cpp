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

// The state of the 64 flags, in table order.
std::vector<bool> snapshot(DebugFlags& flags) {
    int count = 0;
    const DebugFlagName* names = DebugFlags::getNames(count);
    std::vector<bool> state;
    for (int i = 0; i < DebugFlags::kFlagCount; ++i) {
        state.push_back((flags.*names[i].m_flag).get());
    }
    return state;
}

TEST(DebugFlagsTest, FreshSetHasOnlyJava8Allowed) {
    auto log = configtest::makeLog(util::Log::kNone);
    DebugFlags flags(log.get());
    int count = 0;
    const DebugFlagName* names = DebugFlags::getNames(count);
    ASSERT_EQ(67, count);
    for (int i = 0; i < DebugFlags::kFlagCount; ++i) {
        EXPECT_EQ(std::string(names[i].m_name) == "debugAllowJava8Native", (flags.*names[i].m_flag).get())
            << names[i].m_name;
    }
}

TEST(DebugFlagsTest, EveryNameChangesExactlyOneFlagAndAllFlagsAreReachable) {
    auto log = configtest::makeLog(util::Log::kNone);
    int count = 0;
    const DebugFlagName* names = DebugFlags::getNames(count);
    std::set<int> reached;
    for (int n = 0; n < count; ++n) {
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
                EXPECT_EQ(names[i].m_flag, names[n].m_flag) << names[n].m_name;
            }
        }
        EXPECT_EQ(1, changed) << names[n].m_name;
        util::String kept;
        EXPECT_TRUE(flags.getOption(names[n].m_name, kept)) << names[n].m_name;
    }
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
        EXPECT_TRUE(flags.findFlag(alias.second)->get()) << alias.first;
        EXPECT_EQ(flags.findFlag(alias.first), flags.findFlag(alias.second));
    }
    DebugFlags flags(log.get());
    EXPECT_EQ(&flags.debugIncreasedEventSenderTimeoutsNative, &flags.debugIncreasedTimeoutsNative);
    EXPECT_EQ(&flags.debugDisableHostMetricsNative, &flags.debugDisableHostMetrics);
    EXPECT_EQ(&flags.debugDisableProcessMetricsNative, &flags.debugDisableProcessMetrics);
}

TEST(DebugFlagsTest, ValuesOtherThanTrueSwitchOff) {
    auto log = configtest::makeLog(util::Log::kNone);
    DebugFlags flags(log.get());
    const std::vector<std::pair<const char*, bool>> cases = {{"TRUE", true},  {"yes", false}, {"True", true},
                                                             {"1", false},    {"true", true}, {"", false},
                                                             {"false", false}};
    for (const auto& c : cases) {
        flags.setOption("debugPingNative", c.first);
        EXPECT_EQ(c.second, static_cast<bool>(flags.debugPingNative)) << c.first;
    }
}

TEST(DebugFlagsTest, UnknownNamesAreRefusedWithWarningInAgentFlavourOnly) {
    struct Case {
        ConfigFlavour flavour;
        std::vector<Entry> expected;
    };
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
        auto log = configtest::makeLog();
        DebugFlags flags(log.get(), c.flavour);
        const auto entries = configtest::capture([&] {
            EXPECT_TRUE(flags.setOption("debugpingnative", "true"));
            EXPECT_TRUE(flags.setOption("debugPingNative", "true"));
            EXPECT_FALSE(flags.setOption("optionX", "true"));
        });
        EXPECT_EQ(c.expected, entries);
        util::String value;
        EXPECT_FALSE(flags.getOption("debugpingnative", value));
        EXPECT_TRUE(flags.getOption("debugPingNative", value));
        EXPECT_TRUE(flags.debugPingNative);
    }
}

}  // namespace
