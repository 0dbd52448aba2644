// The Java agent's registration against a Collector that accepts and then never lets an exchange finish: it
// stays silent or drips its answers one byte every 1.5 s, on the load-balancing request or the
// instrumentation handshake. The agent keeps its own time-outs at their defaults (30 s socket time-out); only
// its wait is the test's. The registration gives up within that wait (the JVM's start goes on without
// instrumentation; after a load-balancing request that used the wait up, the registration still has its one
// attempt), and a shut-down during the registration ends it within the stop's budget.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JavaStartTestSupport.h"
#include "agent/Client.h"
#include "support/FakeCollector.h"
#include "support/LoadBalancingPeer.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgent.h"

namespace {

using technology::java::JavaAgent;
using testsupport::CollectorFault;

// A registration gives up after its wait, and a shut-down ends within the 5 s of its budget, long before the
// network would have let them (each fault lasts until the 30 s socket time-out ends the exchange); the
// bounds leave a loaded machine, which may keep the agent's threads from running for many seconds, room
// above what the agent itself allows.
constexpr int kWaitSeconds = 2;
constexpr double kConnectBound = kWaitSeconds + 18.0;
constexpr double kStopBound = 5.0 + 10.0;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Case {
    int32_t exchange;
    CollectorFault fault;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    const std::string exchange =
        info.param.exchange == testsupport::kLoadBalancingChannelType ? "LoadBalancing" : "Instrumentation";
    return exchange + (info.param.fault == CollectorFault::kSilent ? "Silent" : "Dripping");
}

class JavaAgentHangTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        m_collector.collector().setReadTimeout(120000);
        m_agent = std::make_unique<JavaAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    }
    void TearDown() override { m_agent.reset(); }

    // Makes the exchange of the case misbehave.
    void breakExchange(const Case& c) {
        testsupport::failStartExchange(m_collector.collector(), c.exchange, c.fault);
    }
    void initAgent(int waitSeconds) {
        const std::string text = javastart::optionText(
            m_dir.path(), "server=" + m_collector.endPoint() + ",wait=" + std::to_string(waitSeconds));
        ASSERT_EQ(0, m_agent->init(JavaAgent::kInterfaceJvmti, nullptr, text.c_str()));
    }
    bool reached(int32_t exchange) {
        return m_collector.collector().waitFor([&] { return m_collector.channelsOfType(exchange) > 0; },
                                               30000);
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    javastart::StartCollector m_collector;
    std::unique_ptr<JavaAgent> m_agent;
};

TEST_P(JavaAgentHangTest, TheRegistrationGivesUpWithinItsWait) {
    const Case c = GetParam();
    breakExchange(c);
    initAgent(kWaitSeconds);
    const auto start = std::chrono::steady_clock::now();
    // A load-balancing request that used up the wait still leaves the registration its one attempt, which a
    // working instrumentation channel answers.
    EXPECT_EQ(c.exchange == testsupport::kLoadBalancingChannelType, m_agent->connectToCollector());
    const double connecting = secondsSince(start);
    EXPECT_LT(connecting, kConnectBound) << "the registration waited longer than its wait";
    EXPECT_TRUE(reached(c.exchange)) << "the faulty exchange was reached";
    const auto stop = std::chrono::steady_clock::now();
    m_agent->shutdown();
    EXPECT_LT(secondsSince(stop), kStopBound);
    std::cout << "[ seconds    ] registration " << connecting << std::endl;
}

// With a long wait, a shut-down on another thread (the VM ending during the load) breaks the registration
// off: both end within the stop's budget.
TEST_P(JavaAgentHangTest, AShutDownBreaksTheRegistrationOff) {
    const Case c = GetParam();
    breakExchange(c);
    initAgent(60);
    bool connected = true;
    std::thread loading([&] { connected = m_agent->connectToCollector(); });
    ASSERT_TRUE(reached(c.exchange));
    const auto stop = std::chrono::steady_clock::now();
    m_agent->shutdown();
    loading.join();
    EXPECT_LT(secondsSince(stop), kStopBound) << "the shut-down waited for the Collector";
    EXPECT_FALSE(connected);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRegistrationExchange, JavaAgentHangTest,
    ::testing::Values(Case{testsupport::kLoadBalancingChannelType, CollectorFault::kSilent},
                      Case{testsupport::kLoadBalancingChannelType, CollectorFault::kDrip},
                      Case{testsupport::kInstrumentationChannelType, CollectorFault::kSilent},
                      Case{testsupport::kInstrumentationChannelType, CollectorFault::kDrip}),
    caseName);

}  // namespace
