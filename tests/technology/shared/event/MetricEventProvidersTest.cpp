/*
 * Checks the metric events an agent sends to the fake Collector, and how many providers
 * registration accepts. The first test registers the providers and lets the sender's timer thread
 * run them. The second builds two providers itself and calls run on them, which gives it exact
 * record counts. The last only registers, without connecting. MetricRoad holds the agent,
 * controller and sender, and providers have to be registered before its connect starts the
 * threads.
 */
#include "technology/shared/event/MetricEventProviders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/ConfigTestSupport.h"
#include "agent/DebugFlags.h"
#include "metrics/HostMetrics.h"
#include "metrics/ProcessMetrics.h"
#include "support/EventStream.h"
#include "support/MetricRecords.h"
#include "technology/shared/event/HostMetricEventProvider.h"
#include "technology/shared/event/MetricEventTestSupport.h"
#include "technology/shared/event/ProcessMetricEventProvider.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace {

using metricevent::MetricRoad;
using technology::shared::event::HostMetricEventProvider;
using technology::shared::event::ProcessMetricEventProvider;
using technology::shared::event::registerMetricEventProviders;

constexpr uint8_t kHostType = 48;
constexpr uint8_t kProcessType = 50;

// The properties become agent configuration, such as mainframe.type. The timer test needs a period
// that lets two ticks fall within one wait.
sendertest::SenderSettings shortTicks(
    const std::vector<std::pair<std::string, std::string>>& properties = {}) {
    sendertest::SenderSettings settings;
    settings.timing.m_period = 20000;
    settings.properties = properties;
    return settings;
}

TEST(MetricEventProvidersTest, TheTimerThreadSendsTheHostAndProcessEventsEveryTick) {
    // The false postpones connecting, since registration is refused once the threads run.
    MetricRoad road(shortTicks(), false);
    // The agent's process metrics look at this host, where this test program runs.
    ASSERT_TRUE(road.agent().getProcessMetrics()->setProcessPattern("*MetricEventProvidersTest*"));
    EXPECT_EQ(2, registerMetricEventProviders(&road.agent(), &road.sender(), true));
    // Attached before connecting, so the first tick already finds a controller and can send.
    road.attachController();
    road.connect();
    // At least two, not exactly two: the timer keeps ticking between the wait and the reading.
    EXPECT_GE(road.waitForRecordsOf(48, 2).size(), 2u);
    EXPECT_GE(road.waitForRecordsOf(50, 2).size(), 2u);
    // Too late once the threads run: refused, and freed with the sender.
    EXPECT_EQ(0, registerMetricEventProviders(&road.agent(), &road.sender(), true));
}

// The Collector reads the cached texts of each event channel on their own: after the event channel alone
// was cut off and connected again (the control channel stays), the first host and process events of the new
// connection define every text they use.
TEST(MetricEventProvidersTest, AfterAnEventChannelReconnectTheMetricTextsAreSentInFullAgain) {
    // Connects at once with nothing registered here, so the records counted below come from the
    // run calls alone.
    MetricRoad road;
    road.attachController();
    ASSERT_TRUE(road.agent().getProcessMetrics()->setProcessPattern("*MetricEventProvidersTest*"));
    HostMetricEventProvider host(&road.agent(), road.agent().getHostMetrics());
    ProcessMetricEventProvider process(&road.agent(), road.agent().getProcessMetrics());
    // The second pass repeats texts the first has already defined, so the sender has a filled
    // cache when the channel breaks.
    for (int pass = 0; pass < 2; ++pass) {
        host.run(nullptr, &road.sender());
        process.run(nullptr, &road.sender());
    }
    // Both types must have arrived before the abort, or records still on their way could be lost
    // with the channel.
    ASSERT_EQ(2u, road.waitForRecordsOf(kHostType, 2).size());
    ASSERT_EQ(2u, road.waitForRecordsOf(kProcessType, 2).size());
    // Fetched while the channel is open, so that its closing can be observed after the abort.
    auto first = road.collector().waitForChannelOfType(agent::Client::kEventSender, 0, 10000);
    ASSERT_TRUE(first);
    road.sender().abortEventChannel();
    ASSERT_TRUE(first->waitForClosed());
    ASSERT_TRUE(road.collector().waitForChannelOfType(agent::Client::kEventSender, 1, 10000));
    // The Collector can see the new channel before the sender counts itself connected, so the
    // sender's own state is awaited too.
    ASSERT_TRUE(road.collector().waitFor([&] { return road.sender().isEventChannelConnected(); }, 10000));

    host.run(nullptr, &road.sender());
    process.run(nullptr, &road.sender());
    // The last argument is the channel index: 1 reads only what came over the second event
    // channel.
    const std::vector<testsupport::EventRecord> hostRecords = road.waitForRecordsOf(kHostType, 1, 1);
    const std::vector<testsupport::EventRecord> processRecords = road.waitForRecordsOf(kProcessType, 1, 1);
    ASSERT_EQ(1u, hostRecords.size());
    ASSERT_EQ(1u, processRecords.size());
    // Each record gets its own empty table, so a reference to a text defined only on the old
    // channel, or only in the other record, cannot be resolved.
    testsupport::CachedTextTable hostTexts;
    testsupport::CachedTextTable processTexts;
    EXPECT_NO_THROW(testsupport::decodeHostMetricRecord(hostRecords[0], hostTexts));
    EXPECT_NO_THROW(testsupport::decodeProcessMetricRecord(processRecords[0], processTexts));
    // A filled table proves that the record really carried definitions.
    EXPECT_GT(hostTexts.size(), 0u);
    EXPECT_GT(processTexts.size(), 0u);
}

TEST(MetricEventProvidersTest, WhatEachAgentRegisters) {
    struct Case {
        const char* name;
        bool processMetricsAlways;
        bool enableFlag;
        const char* mainframe;  // null: none
        int accepted;
        bool osMetrics;
    };
    // Without a mainframe type the count is 1, plus 1 if processMetricsAlways or the flag is set,
    // plus 1 for osMetrics: the kit agent with flag and OS metrics gives 1 + 1 + 1 = 3. With a
    // mainframe type it stays at 0 or 1, even where osMetrics is true.
    const std::vector<Case> cases = {
        {"host agent", true, false, nullptr, 2, false},
        {"kit agent", false, false, nullptr, 1, false},
        {"kit agent with the flag", false, true, nullptr, 2, false},
        {"z remote agent", false, false, "zRemoteAgent", 0, false},
        {"z remote agent with the flag", false, true, "zRemoteAgent", 1, false},
        {"other mainframe kind", true, false, "cics", 1, false},
        {"kit agent with its OS metrics", false, false, nullptr, 2, true},
        {"kit agent with the flag and its OS metrics", false, true, nullptr, 3, true},
        {"z remote agent without OS metrics", false, false, "zRemoteAgent", 0, true},
        {"other mainframe kind without OS metrics", false, true, "cics", 1, true},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> properties;
        if (c.mainframe != nullptr) {
            properties.push_back({"mainframe.type", c.mainframe});
        }
        MetricRoad road(shortTicks(properties), false);
        // Set before registering, because the flag influences which providers are accepted.
        road.configuration().getDebugFlags()->debugEnableProcessMetricsNative = c.enableFlag;
        road.agent().getLog()->setConsoleLevel(util::Log::kInfo);
        // No valid count, so a lambda that never ran would fail the comparison.
        int accepted = -1;
        const std::vector<configtest::Entry> entries = configtest::capture([&] {
            accepted = registerMetricEventProviders(&road.agent(), &road.sender(), c.processMetricsAlways,
                                                    c.osMetrics);
        });
        road.agent().getLog()->setConsoleLevel(util::Log::kNone);
        EXPECT_EQ(c.accepted, accepted) << c.name;
        const bool zRemote = c.mainframe != nullptr && std::string(c.mainframe) == "zRemoteAgent";
        // Compares the whole list of info lines: exactly one for zRemoteAgent and none for the
        // others, "cics" included.
        EXPECT_EQ(
            zRemote
                ? std::vector<std::string>{"Disabling OSPerformance Metrics and Host Metrics. They are not "
                                           "supported for the zRemoteAgent."}
                : std::vector<std::string>{},
            configtest::textsAt(entries, "info"))
            << c.name;
    }
}

}  // namespace
