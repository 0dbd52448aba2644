// The host agent service against a Collector that never lets an exchange finish (silent, dripping a byte every
// 1.5 s, holding an answer back), with every time-out of the agent at its default: a stop (the launcher calls
// it on SIGTERM) ends start and run within 5 seconds whatever the Collector does, also while start still waits
// for the Collector and while the instrumentation monitor reconnects into a handshake that never ends; a
// restart command that comes before the control channel's initial set-up ends start at once. The host service
// and loading the core are process-wide, hence this binary of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentCollector.h"
#include "support/ControlPeer.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/LoadBalancingPeer.h"
#include "support/TestHelpers.h"
#include "technology/host/HostServiceTestSupport.h"

using testsupport::CollectorFault;
using testsupport::FaultTiming;
using hosttest::Launcher;

namespace {

using testsupport::secondsSince;

constexpr int32_t kRestartAgent = 109;
constexpr int32_t kEventChannelType = 102;
constexpr int32_t kRequestPing = 10;
// Every stop ends within 5 seconds.
constexpr double kStopBound = 5.0;

struct StartCase {
    const char* name;
    int32_t exchange;
    CollectorFault fault;
};

class HostAgentStopDuringStartTest : public ::testing::TestWithParam<StartCase> {};

// The launcher stops the service while start is still held up by the Collector: start gives up, run returns
// and the release follows, all within 5 seconds of the stop.
TEST_P(HostAgentStopDuringStartTest, AStopEndsStartRunAndReleaseWithinFiveSeconds) {
    const StartCase c = GetParam();
    testsupport::AgentCollector peer;
    testsupport::FakeCollector& collector = peer.collector();
    collector.setReadTimeout(120000);
    const FaultTiming timing;  // 8 s hold, a byte every 1.5 s
    testsupport::failStartExchange(collector, c.exchange, c.fault, timing);
    testsupport::TempDir dir;
    Launcher launcher(collector.port(), dir);
    ASSERT_TRUE(launcher.load()) << dlerror();
    launcher.startInBackground();
    ASSERT_NE(nullptr, collector.waitForChannelOfType(c.exchange, 0, 20000)) << "start reached the faulty exchange";

    const auto stop = std::chrono::steady_clock::now();
    launcher.stop();
    EXPECT_TRUE(launcher.startReturned(static_cast<int>(kStopBound * 1000))) << "start went on after the stop";
    EXPECT_EQ(0, launcher.run());
    launcher.release();
    const double stopped = secondsSince(stop);
    EXPECT_LT(stopped, kStopBound) << "stop, run and release waited for the Collector";
    std::cout << "[ seconds    ] from the stop to the release " << stopped << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    EveryStartExchange, HostAgentStopDuringStartTest,
    ::testing::Values(StartCase{"LoadBalancingSilent", testsupport::kLoadBalancingChannelType, CollectorFault::kSilent},
                      StartCase{"InstrumentationDripping", 101, CollectorFault::kDrip},
                      StartCase{"ControlHoldingAnAnswer", 103, CollectorFault::kHold},
                      StartCase{"EventsSilent", 102, CollectorFault::kSilent}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The event channel breaks after the start; its thread, before it reconnects, pings the instrumentation
// channel, and the Collector holds that answer back: the stop waits neither for the ping nor for the thread.
TEST(HostAgentHangTest, AStopDoesNotWaitForAPingTheCollectorHolds) {
    testsupport::AgentCollector peer;
    testsupport::FakeCollector& collector = peer.collector();
    collector.setReadTimeout(120000);
    testsupport::TempDir dir;
    Launcher launcher(collector.port(), dir);
    ASSERT_TRUE(launcher.load()) << dlerror();
    ASSERT_EQ(1, launcher.start());
    ASSERT_TRUE(peer.control().waitForExchanges(collector, 1)) << "the control channel is open";
    auto events = collector.waitForChannelOfType(kEventChannelType, 0);
    ASSERT_NE(nullptr, events);

    peer.instrumentation().holdNext(kRequestPing, 120000);
    events->close();
    // The event thread finds its channel down at its next write (the timer's first metrics, 10 s by default)
    // and pings the instrumentation channel a second later.
    ASSERT_TRUE(collector.waitFor([&] { return peer.instrumentation().heldAnswers() >= 1; }, 60000))
        << "a ping waits for its held answer";

    const auto stop = std::chrono::steady_clock::now();
    launcher.stop();
    EXPECT_EQ(0, launcher.run());
    launcher.release();
    const double stopped = secondsSince(stop);
    EXPECT_LT(stopped, kStopBound) << "the stop waited for the held ping";
    std::cout << "[ seconds    ] from the stop to the release " << stopped << std::endl;
}

// A restart command before the control channel's initial set-up: start does not wait for the set-up that
// will not come (the agent shut down), and run returns the restart code.
TEST(HostAgentHangTest, ARestartBeforeTheInitialSetupEndsStartAtOnce) {
    testsupport::FakeCollector collector;
    collector.setBehaviour(testsupport::kLoadBalancingChannelType,
                           std::make_shared<testsupport::LoadBalancingBehaviour>(
                               std::vector<testsupport::LoadBalancingAnswer>{testsupport::LoadBalancingAnswer::list(
                                   {"127.0.0.1:" + std::to_string(collector.port())})}));
    auto control = std::make_shared<testsupport::ControlBehaviour>();
    control->queue(testsupport::ControlStep::command(kRestartAgent, 0, std::string(), 0));
    collector.setBehaviour(testsupport::kControlChannelType, control);
    testsupport::TempDir dir;
    Launcher launcher(collector.port(), dir);
    ASSERT_TRUE(launcher.load()) << dlerror();

    const auto start = std::chrono::steady_clock::now();
    launcher.start();
    const double started = secondsSince(start);
    EXPECT_LT(started, 3.0) << "start waited for an initial set-up after the restart command";
    EXPECT_EQ(QV_HOST_SERVICE_RESTART, launcher.run());
    launcher.release();
    EXPECT_GE(control->exchanges().size(), 1u);
}

}  // namespace
