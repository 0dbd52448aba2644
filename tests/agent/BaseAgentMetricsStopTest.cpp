// The agent stops its host and process metrics only when no event sender can still collect them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent/BaseAgent.h"
#include "agent/ConfigTestSupport.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "metrics/HostMetrics.h"
#include "metrics/ProcessMetrics.h"
#include "util/Log.h"

namespace {

// The tests compare the captured warnings with this text as a whole, so it must equal the agent's
// log line to the last character.
constexpr const char* kNotSafe = "Not safe to shut down HostMetrics. EventSender thread not yet finished.";

// Replaces the stop of the host metrics with a count, so a test sees how often the agent asked for
// it. The counter belongs to the fixture and is held by reference.
class CountingHostMetrics : public util::HostMetrics {
public:
    CountingHostMetrics(const Services& services, std::atomic<int>& stops)
        : HostMetrics(services), m_stops(stops) {}
    void stop() override { ++m_stops; }

private:
    std::atomic<int>& m_stops;
};

class CountingProcessMetrics : public util::ProcessMetrics {
public:
    CountingProcessMetrics(const Services& services, std::atomic<int>& stops)
        : ProcessMetrics(services, false), m_stops(stops) {}
    void stop() override { ++m_stops; }

private:
    std::atomic<int>& m_stops;
};

class BaseAgentMetricsStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::TestAgent& agent = m_road.agent().agent();
        util::HostMetrics::Services host;
        host.pool = agent.getPool();
        util::ProcessMetrics::Services process;
        process.pool = agent.getPool();
        agent.replaceMetrics(new CountingHostMetrics(host, m_hostStops),
                             new CountingProcessMetrics(process, m_processStops));
    }
    // The sender is part of m_road, so the agent has to let go of it before the fixture's members
    // are destroyed.
    void TearDown() override { m_road.agent().agent().setEventSender(nullptr); }

    // stopMetrics with the console open; the warning lines it wrote.
    std::vector<std::string> stopMetrics() {
        testsupport::TestAgent& agent = m_road.agent().agent();
        // The console is open for this one call only and is closed again below, which keeps other
        // log lines of the test out of the result.
        agent.getLog()->setConsoleLevel(util::Log::kWarning);
        const std::vector<configtest::Entry> entries = configtest::capture([&] { agent.stopMetrics(); });
        agent.getLog()->setConsoleLevel(util::Log::kNone);
        return configtest::textsAt(entries, "warning");
    }

    sendertest::SenderRoad<> m_road;
    std::atomic<int> m_hostStops{0};
    std::atomic<int> m_processStops{0};
};

TEST_F(BaseAgentMetricsStopTest, WithoutAnEventSenderBothAreStopped) {
    EXPECT_TRUE(stopMetrics().empty());
    EXPECT_EQ(1, m_hostStops.load());
    EXPECT_EQ(1, m_processStops.load());
}

// Asks for the stop at three stages of the sender: made, connected and shut down. The first two
// calls must warn and leave both counters at 0, so the final count of 1 comes from the last call
// alone.
TEST_F(BaseAgentMetricsStopTest, ASenderThatMayStillCollectKeepsThemRunningUntilItHasShutDown) {
    m_road.agent().agent().setEventSender(&m_road.sender());
    // Made, not yet connected nor shutting down: its threads may still start.
    EXPECT_EQ(std::vector<std::string>{kNotSafe}, stopMetrics());
    m_road.connect();
    EXPECT_EQ(std::vector<std::string>{kNotSafe}, stopMetrics());
    EXPECT_EQ(0, m_hostStops.load());
    EXPECT_EQ(0, m_processStops.load());
    m_road.sender().shutdown();
    EXPECT_TRUE(stopMetrics().empty());
    EXPECT_EQ(1, m_hostStops.load());
    EXPECT_EQ(1, m_processStops.load());
}

}  // namespace
