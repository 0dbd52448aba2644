// The SDK agent in this process against the fake Collector: the periodic events each kind registers, and a
// start that fails or finds no Collector.
#include "technology/sdk/SDKAgent.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/ConfigTestSupport.h"
#include "agent/Controller.h"
#include "agent/communication/EventRoadTestSupport.h"
#include "agent/communication/EventSender.h"
#include "metrics/OSPerformanceMetrics.h"
#include "metrics/ProcessMetrics.h"
#include "support/AgentCollector.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/TestHelpers.h"
#include "util/Bitset.h"
#include "util/Log.h"

namespace {

using technology::sdk::SDKAgent;
constexpr int32_t kRequestLogOff = 5;

// The SDK agent with its event sender ticking every 20 ms; a test may make it find no controller.
class ShortTickAgent : public SDKAgent {
public:
    ShortTickAgent() : SDKAgent(nullptr) {}
    agent::communication::EventSender* createEventSender() override {
        agent::communication::EventSender* sender = SDKAgent::createEventSender();
        agent::communication::EventSender::Timing timing;
        timing.m_period = 20000;
        sender->setTiming(timing);
        return sender;
    }
    agent::Controller* createSDKController() override {
        return m_withoutController ? nullptr : SDKAgent::createSDKController();
    }
    bool m_withoutController = false;
};

// Deletes the agent as its owners do: channels shut down and their threads joined first.
struct AgentDeleter {
    void operator()(SDKAgent* agent) const {
        agent->shutdownChannels();
        delete agent;
    }
};
using AgentPointer = std::unique_ptr<ShortTickAgent, AgentDeleter>;

using Collector = testsupport::AgentCollector;
using Arguments = testsupport::AgentArguments;

size_t threadCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// The threads of the process once those just joined have left the task list (under the emulator a joined
// thread leaves it a moment later): at most baseline within the bound, else the count then.
size_t threadCountBackTo(size_t baseline) {
    eventroad::pollUntil([&] { return threadCount() <= baseline; }, 5000);
    return threadCount();
}

// Which periodic events reach the Collector every tick from each kind of agent, and which never do.
TEST(SDKAgentTest, EachKindSendsItsPeriodicEventsEveryTick) {
    struct Case {
        const char* name;
        int32_t kind;
        std::set<int> sent;
        std::set<int> neverSent;
    };
    const std::vector<Case> cases = {
        // ping, host, OS metrics, buffer and transformation statistics; process metrics need the debug flag
        {"development kit", SDKAgent::kKindDevelopmentKit, {29, 48, 49, 61, 62}, {50}},
        // ping, host and process metrics, buffer statistics
        {"host agent", SDKAgent::kKindHost, {29, 48, 50, 61}, {49, 62}},
    };
    for (const Case& c : cases) {
        Collector peer;
        testsupport::TempDir dir;
        Arguments arguments(peer.collector().port(), dir);
        AgentPointer agent(new ShortTickAgent());
        ASSERT_TRUE(agent->getProcessMetrics()->setProcessPattern("*SDKAgentTest*"));
        util::Bitset* counters = new util::Bitset(16);
        counters->set(10);
        counters->set(11);
        agent->getOSPerformanceMetrics()->setSubscriptions(counters);
        ASSERT_TRUE(agent->init(arguments.count(), arguments.vector(), c.kind)) << c.name;
        const bool ticked = peer.collector().waitFor(
            [&] {
                const std::map<int, size_t> types = peer.eventTypes();
                for (int type : c.sent) {
                    if (types.count(type) == 0 || types.at(type) < 2) {
                        return false;
                    }
                }
                return true;
            },
            10000);
        const std::map<int, size_t> types = peer.eventTypes();
        EXPECT_TRUE(ticked) << c.name;
        for (int type : c.neverSent) {
            EXPECT_EQ(0u, types.count(type)) << c.name << ": type " << type;
        }
        agent.reset();
        EXPECT_TRUE(peer.collector().errors().empty()) << c.name;
    }
}

// A start-up that fails (here: no controller) says so, and once its owner deleted the agent no thread of it
// is left.
TEST(SDKAgentTest, AFailedStartLeavesNoThreadBehind) {
    testsupport::TempDir dir;
    for (int round = 0; round < 2; ++round) {
        // The first round loads what a process loads once; the second is measured.
        const size_t threads = threadCount();
        {
            Collector peer;
            Arguments arguments(peer.collector().port(), dir);
            AgentPointer agent(new ShortTickAgent());
            agent->m_withoutController = true;
            EXPECT_FALSE(agent->init(arguments.count(), arguments.vector(), SDKAgent::kKindHost));
            EXPECT_EQ(nullptr, agent->getController());
            EXPECT_EQ(nullptr, agent->getEventSender());
            agent.reset();
            EXPECT_EQ(1u, testsupport::instrumentationOf(peer.collector()).requests(kRequestLogOff).size())
                << "the agent logged off";
        }
        EXPECT_LE(threadCountBackTo(threads), threads) << "round " << round;
    }
}

// Without a Collector the start still succeeds (the monitor keeps trying in the background); the log says
// the registration failed; deleting the agent leaves no thread of it behind.
TEST(SDKAgentTest, AStartWithoutACollectorWarnsAndLeavesNoThreadBehind) {
    testsupport::TempDir dir;
    int port = 0;
    {
        // A port that was just free: nothing listens there.
        testsupport::FakeCollector closed;
        port = closed.port();
        closed.stop();
    }
    const size_t threads = threadCount();
    Arguments arguments(port, dir, {"wait=0", "loglevelcon=warning"});
    std::vector<std::string> warnings;
    bool started = false;
    {
        AgentPointer agent(new ShortTickAgent());
        const std::vector<configtest::Entry> entries = configtest::capture(
            [&] { started = agent->init(arguments.count(), arguments.vector(), SDKAgent::kKindHost); });
        warnings = configtest::textsAt(entries, "warning");
        agent->getLog()->setConsoleLevel(util::Log::kNone);
    }
    EXPECT_TRUE(started);
    bool unregistered = false;
    for (const std::string& line : warnings) {
        unregistered = unregistered || line.find("Unable to register with Server/Collector") == 0;
    }
    EXPECT_TRUE(unregistered) << ::testing::PrintToString(warnings);
    EXPECT_LE(threadCountBackTo(threads), threads);
}

}  // namespace
