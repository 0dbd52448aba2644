#include "technology/shared/event/MetricEventProviders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/ConfigTestSupport.h"
#include "agent/DebugFlags.h"
#include "metrics/ProcessMetrics.h"
#include "technology/shared/event/MetricEventTestSupport.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace {

using metricevent::MetricRoad;
using technology::shared::event::registerMetricEventProviders;

sendertest::SenderSettings shortTicks(
    const std::vector<std::pair<std::string, std::string>>& properties = {}) {
    sendertest::SenderSettings settings;
    settings.timing.m_period = 20000;
    settings.properties = properties;
    return settings;
}

TEST(MetricEventProvidersTest, TheTimerThreadSendsTheHostAndProcessEventsEveryTick) {
    MetricRoad road(shortTicks(), false);
    // The agent's process metrics look at this host, where this test program runs.
    ASSERT_TRUE(road.agent().getProcessMetrics()->setProcessPattern("*MetricEventProvidersTest*"));
    EXPECT_EQ(2, registerMetricEventProviders(&road.agent(), &road.sender(), true));
    road.attachController();
    road.connect();
    EXPECT_GE(road.waitForRecordsOf(48, 2).size(), 2u);
    EXPECT_GE(road.waitForRecordsOf(50, 2).size(), 2u);
    // Too late once the threads run: refused, and freed with the sender.
    EXPECT_EQ(0, registerMetricEventProviders(&road.agent(), &road.sender(), true));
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
        road.configuration().getDebugFlags()->debugEnableProcessMetricsNative = c.enableFlag;
        road.agent().getLog()->setConsoleLevel(util::Log::kInfo);
        int accepted = -1;
        const std::vector<configtest::Entry> entries = configtest::capture([&] {
            accepted = registerMetricEventProviders(&road.agent(), &road.sender(), c.processMetricsAlways,
                                                    c.osMetrics);
        });
        road.agent().getLog()->setConsoleLevel(util::Log::kNone);
        EXPECT_EQ(c.accepted, accepted) << c.name;
        const bool zRemote = c.mainframe != nullptr && std::string(c.mainframe) == "zRemoteAgent";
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
