// Registration, reconnect, the walk through the Collector groups and the monitor thread of the
// instrumentation channel, with the agent's wiring (reconnect and disable commands, shut-down).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/AbortFlag.h"
#include "agent/ChannelTestSupport.h"
#include "agent/Configuration.h"
#include "agent/InstrumentorClient.h"
#include "support/CollectorFleet.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/LoadBalancingPeer.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"

using agent::Client;
using agent::InstrumentorClient;
using channeltest::OptionAgent;
using testsupport::CollectorFault;
using testsupport::CollectorFleet;
using testsupport::FakeCollector;
using testsupport::HandshakeScript;
using testsupport::HandshakeStep;
using testsupport::InstrumentationBehaviour;
using testsupport::InstrumentationHandshake;
using testsupport::InstrumentationScript;
using testsupport::LoadBalancingAnswer;
using testsupport::LoadBalancingBehaviour;
using testsupport::WireWriter;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// Monitor period of the tests (microseconds).
constexpr int64_t kPeriod = 2000;

// A test agent that records the hooks by which the monitor cuts the other channels off. Every reconnect pass
// of the monitor begins with them: while held (holdPasses), the monitor makes only a given number of passes
// and then waits in the hook until released, so that a Collector that is away for a while costs it no more
// failed attempts than the test allows, however slowly the Collector comes back.
class HookAgent : public testsupport::TestAgent {
public:
    explicit HookAgent(int32_t agentType = kNativeAgent) : TestAgent(nullptr, agentType) {}
    void interruptEventChannel() override {
        m_eventCuts.fetch_add(1);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_held && m_passesLeft > 0) {
            --m_passesLeft;
        } else if (m_held) {
            m_released.wait_for(lock, std::chrono::seconds(30), [&] { return !m_held; });
        }
    }
    void interruptControlChannel() override { m_controlCuts.fetch_add(1); }
    void holdPasses(int passes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = true;
        m_passesLeft = passes;
    }
    void releasePasses() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_released.notify_all();
    }

    std::atomic<int> m_eventCuts{0};
    std::atomic<int> m_controlCuts{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    int m_passesLeft = 0;
};

// Answers true from the nth question on (never for 0).
class Abort : public agent::AbortFlag {
public:
    explicit Abort(int abortAt) : m_abortAt(abortAt) {}
    bool isAborted() override { return m_abortAt > 0 && ++m_asked >= m_abortAt; }

private:
    int m_abortAt;
    int m_asked = 0;
};

std::string lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    auto found = map.find(key);
    return found != map.end() ? found->second : std::string("<absent>");
}

int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// New connections are accepted and closed at once; open ones are closed.
void kill(FakeCollector& collector) {
    collector.setHandshake(HandshakeScript::failing(HandshakeStep::kAnswer1, CollectorFault::kClose));
    for (const auto& channel : collector.channels()) {
        channel->close();
    }
}

// Channels other than the load-balancing one (a handshake refused after part 1 leaves the type unknown).
size_t instrumentationChannels(FakeCollector& collector) {
    size_t count = 0;
    for (const auto& channel : collector.channels()) {
        count += channel->type() != testsupport::kLoadBalancingChannelType ? 1 : 0;
    }
    return count;
}

class InstrumentorClientMonitorTest : public ::testing::Test {
protected:
    std::unique_ptr<OptionAgent> makeAgent(const std::string& server, testsupport::TestAgent* agent = nullptr,
                                           const std::vector<std::string>& extra = {}) {
        // The socket time-out of the Collectors here is far beyond how long a loaded machine may keep the
        // Collector's threads from answering: a read that timed out would be one more failed attempt.
        std::vector<std::string> items = {"server=" + server, "agentname=monitortest",
                                          "collectorlist=" + m_dir.file("peers"), "sotimeout=60"};
        items.insert(items.end(), extra.begin(), extra.end());
        return std::make_unique<OptionAgent>(items, agent);
    }
    std::unique_ptr<OptionAgent> makeAgent(FakeCollector& collector,
                                           testsupport::TestAgent* agent = nullptr) {
        return makeAgent("127.0.0.1:" + std::to_string(collector.port()), agent);
    }
    void writePeers(const std::string& text) {
        ASSERT_TRUE(testsupport::writeFile(m_dir.file("peers"), text));
    }

    testsupport::TempDir m_dir;
};

TEST_F(InstrumentorClientMonitorTest, RegistrationSucceedsIsDeclinedOrGivesUp) {
    const struct {
        const char* name;
        HandshakeScript script;
        int32_t agentType;
        int64_t wait;
        int abortAt;
        bool connected;
        int32_t state;
        const char* lastError;
        size_t attempts;
    } cases[] = {
        {"accepted", HandshakeScript::accept(), 4, 10000000, 0, true, 0, "", 1},
        {"version mismatch", HandshakeScript::answering(HandshakeStep::kAnswer1, 401), 4, 10000000, 0, false,
         0, "version mismatch", 1},
        {"version mismatch, Java agent", HandshakeScript::answering(HandshakeStep::kAnswer1, 401), 1,
         10000000, 0, false, 1, "version mismatch", 1},
        {"declined with 500", HandshakeScript::answering(HandshakeStep::kAnswer2, 500), 4, 10000000, 0, false,
         0, "declined service", 1},
        {"declined for now: tries again until shut down",
         HandshakeScript::answering(HandshakeStep::kAnswer1, 400), 4, 10000000, 3, false, 0,
         "Shutting down the agent", 3},
        {"declined for now: gives up when the wait is over",
         HandshakeScript::answering(HandshakeStep::kAnswer1, 400), 4, 0, 0, false, 0, "temporarily declined",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCollector collector;
        auto balancing = std::make_shared<LoadBalancingBehaviour>(
            std::vector<LoadBalancingAnswer>{LoadBalancingAnswer::list({})});
        collector.setBehaviour(testsupport::kLoadBalancingChannelType, balancing);
        collector.setHandshake(c.script);
        auto agent = makeAgent(collector, new HookAgent(c.agentType));
        agent->configuration().setWait(c.wait);
        InstrumentorClient& client = agent->makeInstrumentation();
        client.setRegistrationDelays(1000, 10000000);
        Abort abort(c.abortAt);

        EXPECT_TRUE(client.registerWithCollector(abort));
        EXPECT_EQ(c.connected, client.isConnected());
        EXPECT_EQ(c.state, agent->agent().getInstrumentationState());
        if (!c.connected) {
            EXPECT_NE(std::string::npos, std::string(client.getLastError().what()).find(c.lastError))
                << client.getLastError().what();
        }
        EXPECT_EQ(1u, balancing->requests().size()) << "the Collector list is asked for first";
        EXPECT_EQ(c.attempts, instrumentationChannels(collector));
        EXPECT_TRUE(collector.errors().empty());
    }
}

TEST_F(InstrumentorClientMonitorTest, RegistrationPausesLongerAfterARefusedConnection) {
    FakeCollector collector;
    collector.refuseConnections();
    auto agent = makeAgent(collector);
    agent->configuration().setWait(0);
    InstrumentorClient& client = agent->makeInstrumentation();
    client.setRegistrationDelays(1000, 200000);
    Abort abort(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.registerWithCollector(abort));
    EXPECT_GE(millisSince(start), 200) << "the pause after a refused connection";
    EXPECT_EQ(111, client.getLastError().getCode());
    EXPECT_FALSE(client.isConnected());

    // Any other failure pauses for the shorter time: a declined handshake with a long refused pause returns
    // long before that pause would end.
    collector.acceptConnections();
    collector.setBehaviour(testsupport::kLoadBalancingChannelType,
                           std::make_shared<LoadBalancingBehaviour>(
                               std::vector<LoadBalancingAnswer>{LoadBalancingAnswer::list({})}));
    collector.setHandshake(HandshakeScript::answering(HandshakeStep::kAnswer1, 400));
    client.setRegistrationDelays(1000, 60000000);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.registerWithCollector(abort));
    EXPECT_LT(millisSince(start), 30000);
    EXPECT_EQ(70022, client.getLastError().getCode());
}

TEST_F(InstrumentorClientMonitorTest, RegistrationWithAStalledCollectorIsBoundedByTheTimeouts) {
    FakeCollector collector;
    collector.setBehaviour(testsupport::kLoadBalancingChannelType,
                           std::make_shared<LoadBalancingBehaviour>(
                               std::vector<LoadBalancingAnswer>{LoadBalancingAnswer::list({})}));
    collector.setHandshake(HandshakeScript::failing(HandshakeStep::kAnswer2, CollectorFault::kStall));
    auto agent = makeAgent(collector);
    agent->configuration().setWait(100000);
    InstrumentorClient& client = agent->makeInstrumentation();
    client.setSocketTimeout(100000);
    client.setRegistrationDelays(1000, 1000);
    Abort abort(0);
    EXPECT_TRUE(client.registerWithCollector(abort));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(70007, client.getLastError().getCode()) << client.getLastError().what();
}

TEST_F(InstrumentorClientMonitorTest, WalkThroughEndpointsAndGroupsWhileCollectorsDie) {
    CollectorFleet fleet({3});
    writePeers(fleet.peerList());
    HookAgent* hooks = new HookAgent();
    auto agent = makeAgent(fleet.server(), hooks);
    InstrumentorClient& client = agent->makeInstrumentation();
    client.setMonitorPeriod(kPeriod);
    ASSERT_EQ(0, client.connect(Client::kReasonRegister)) << client.getLastError().what();
    ASSERT_EQ(0, client.startMonitor());
    FakeCollector& a = fleet.at(0, 0);
    FakeCollector& b = fleet.at(0, 1);
    FakeCollector& c = fleet.at(0, 2);
    FakeCollector& d = fleet.configured();
    ASSERT_TRUE(testsupport::instrumentationOf(a).waitForHandshakes(a, 1));

    // One Collector after the other goes away: the agent moves on to the next endpoint of its group.
    kill(a);
    ASSERT_TRUE(testsupport::instrumentationOf(b).waitForHandshakes(b, 1));
    kill(b);
    ASSERT_TRUE(testsupport::instrumentationOf(c).waitForHandshakes(c, 1));
    EXPECT_EQ("<absent>",
              lookup(testsupport::instrumentationOf(c).handshakes()[0].properties, "agent.recoveryrequired"))
        << "the same group";
    // The last one of the group: six attempts on the group's endpoints in turn, then the next group.
    kill(c);
    ASSERT_TRUE(testsupport::instrumentationOf(d).waitForHandshakes(d, 1));
    const InstrumentationHandshake atD = testsupport::instrumentationOf(d).handshakes()[0];
    EXPECT_EQ(Client::kReasonReconnect, atD.reason);
    EXPECT_EQ("true", lookup(atD.properties, "agent.recoveryrequired")) << "another group";
    const std::vector<std::pair<size_t, size_t>> expected = {{0, 0}, {0, 1}, {0, 2}, {0, 0}, {0, 1},
                                                             {0, 2}, {0, 0}, {0, 1}, {0, 2}, {1, 0}};
    EXPECT_EQ(expected, fleet.connectOrder());
    EXPECT_GE(hooks->m_eventCuts.load(), 7) << "every pass while down cuts the other channels off";
    EXPECT_EQ(hooks->m_eventCuts.load(), hooks->m_controlCuts.load());
    EXPECT_TRUE(channeltest::waitUntil([&] {
        return client.getFailureCount() == 0 && !client.isCollectorSwitched();
    })) << "a successful reconnect clears the failures and the switch";

    // The configured Collector refuses connections from now on: six refused attempts, then the first group
    // again, where the first Collector is back.
    a.setHandshake(HandshakeScript::accept());
    d.refuseConnections();
    for (const auto& channel : d.channels()) {
        channel->close();
    }
    ASSERT_TRUE(testsupport::instrumentationOf(a).waitForHandshakes(a, 2));
    EXPECT_EQ("true",
              lookup(testsupport::instrumentationOf(a).handshakes()[1].properties, "agent.recoveryrequired"));
    EXPECT_EQ(0, client.stopMonitor());
    for (size_t g = 0; g < fleet.groupCount(); ++g) {
        EXPECT_TRUE(fleet.at(g, 0).errors().empty());
    }
}

TEST_F(InstrumentorClientMonitorTest, MonitorPingsAndReconnectsAfterTheCollectorRestarts) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    HookAgent* hooks = new HookAgent();
    auto agent = makeAgent(collector, hooks);
    InstrumentorClient& client = agent->makeInstrumentation();
    client.setMonitorPeriod(kPeriod);
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    EXPECT_EQ(InstrumentorClient::kStatusNoMonitor, client.stopMonitor()) << "none runs yet";
    ASSERT_EQ(0, client.startMonitor());
    EXPECT_EQ(0, client.startMonitor()) << "a running monitor stays the only one";
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestPing, 2)) << "every third pass";
    EXPECT_EQ(0, hooks->m_eventCuts.load()) << "nothing is cut while the channel is up";

    // The restart refuses connections until it listens again: the monitor's attempts meanwhile stay below
    // the failures that make it move to the next group.
    hooks->holdPasses(InstrumentorClient::kMaxFailures / 2);
    collector.restart();
    hooks->releasePasses();
    ASSERT_TRUE(peer.waitForHandshakes(collector, 2));
    EXPECT_EQ(Client::kReasonReconnect, peer.handshakes()[1].reason);
    EXPECT_EQ("<absent>", lookup(peer.handshakes()[1].properties, "agent.recoveryrequired"));
    EXPECT_GE(hooks->m_eventCuts.load(), 1);
    EXPECT_GE(hooks->m_controlCuts.load(), 1);
    EXPECT_TRUE(channeltest::waitUntil([&] { return client.isConnected(); }));

    // Clearing the retry flag ends the thread; stopMonitor then only joins it.
    client.setRetryAllowed(false);
    EXPECT_EQ(0, client.stopMonitor());
    EXPECT_FALSE(client.isMonitorRunning());
    EXPECT_TRUE(collector.errors().empty());
}

TEST_F(InstrumentorClientMonitorTest, StopMonitorEndsAReadOnAStalledCollectorAtOnce) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    peer.setSilent(InstrumentorClient::kRequestPing, true);
    auto agent = makeAgent(collector);
    InstrumentorClient& client = agent->makeInstrumentation();
    client.setSocketTimeout(60000000);
    client.setMonitorPeriod(kPeriod);
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    ASSERT_EQ(0, client.startMonitor());
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestPing, 1));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, client.stopMonitor());
    EXPECT_LT(millisSince(start), 30000) << "far below the socket time-out of a minute";
    EXPECT_FALSE(client.isConnected());

    // An idle monitor is only woken: the channel stays open for the log-off request.
    peer.setSilent(InstrumentorClient::kRequestPing, false);
    ASSERT_EQ(0, client.connect(Client::kReasonReconnect));
    client.setMonitorPeriod(60000000);
    ASSERT_EQ(0, client.startMonitor());
    ASSERT_TRUE(channeltest::waitUntil([&] { return client.getMonitorPasses() >= 1; }));
    EXPECT_EQ(0, client.logOff(InstrumentorClient::kLogOffShutdown, false, true, false));
    EXPECT_FALSE(client.isMonitorRunning());
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestLogOff, 1));
    EXPECT_EQ((std::vector<int64_t>{1}), peer.requests(InstrumentorClient::kRequestLogOff)[0].numbers);
}

// The agent's stop breaks off a ping in flight on a stalled Collector; the monitor then neither reconnects
// nor cuts the other channels off, which are busy with their own log-off (the event channel's last records).
TEST_F(InstrumentorClientMonitorTest, APingTheStopBrokeOffCutsNoOtherChannel) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    peer.setSilent(InstrumentorClient::kRequestPing, true);
    HookAgent* hooks = new HookAgent();
    auto agent = makeAgent(collector, hooks);
    InstrumentorClient& client = agent->makeInstrumentation();
    client.setSocketTimeout(60000000);
    client.setMonitorPeriod(kPeriod);
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    ASSERT_EQ(0, client.startMonitor());
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestPing, 1));

    hooks->beginStop();
    ASSERT_TRUE(channeltest::waitUntil([&] { return !client.isConnected(); }));
    const int64_t passes = client.getMonitorPasses();
    ASSERT_TRUE(channeltest::waitUntil([&] { return client.getMonitorPasses() >= passes + 5; }));
    EXPECT_EQ(0, hooks->m_eventCuts.load());
    EXPECT_EQ(0, hooks->m_controlCuts.load());
    EXPECT_EQ(1u, peer.handshakes().size()) << "no reconnect";
    EXPECT_EQ(0, client.stopMonitor());
}

TEST_F(InstrumentorClientMonitorTest, StartsAndStopsFromTwoThreadsNeverFailNorLeaveAMonitorBehind) {
    FakeCollector collector;
    auto agent = makeAgent(collector);
    InstrumentorClient& client = agent->makeInstrumentation();
    client.setMonitorPeriod(kPeriod);
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));

    // Each thread starts and stops in turn; a stop may meet the other thread's run or none at all.
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    auto churn = [&] {
        for (int round = 0; round < kRounds; ++round) {
            failures.fetch_add(client.startMonitor() != 0 ? 1 : 0);
            const int status = client.stopMonitor();
            failures.fetch_add(status != 0 && status != InstrumentorClient::kStatusNoMonitor ? 1 : 0);
        }
    };
    std::thread other(churn);
    churn();
    other.join();

    EXPECT_EQ(0, failures.load());
    EXPECT_FALSE(client.isMonitorRunning());
    EXPECT_EQ(InstrumentorClient::kStatusNoMonitor, client.stopMonitor());
    // A start after all that makes a run of its own that passes and stops as usual.
    ASSERT_EQ(0, client.startMonitor());
    ASSERT_TRUE(channeltest::waitUntil([&] { return client.getMonitorPasses() >= 1; }));
    EXPECT_EQ(0, client.stopMonitor());
    EXPECT_FALSE(client.isMonitorRunning());
}

TEST_F(InstrumentorClientMonitorTest, RecoveryDataTravelsToTheNextCollectorAfterASwitch) {
    CollectorFleet fleet({1});
    writePeers(fleet.peerList());
    FakeCollector& first = fleet.at(0, 0);
    FakeCollector& second = fleet.configured();
    InstrumentationScript script;
    script.recovery.headers[0] = 7;
    script.recovery.headers[2] = 9;
    script.recovery.blobs = {"peer", "config", "instr", "classes", "methods", "sensors", "deleg", "rt"};
    testsupport::instrumentationOf(first).setScript(script);
    first.setHandshake(HandshakeScript::answering(HandshakeStep::kAnswer2, 403));
    second.setHandshake(HandshakeScript::answering(HandshakeStep::kAnswer2, 402));
    auto agent = makeAgent(fleet.server());
    InstrumentorClient& client = agent->makeInstrumentation();
    client.setMonitorPeriod(60000000);
    ASSERT_EQ(0, client.connect(Client::kReasonRegister)) << client.getLastError().what();
    agent->agent().getRecoveryInformation()->setApiStringData(new util::Bin("api", 3));
    ASSERT_EQ(0, client.startMonitor());

    // The Collector's reconnect command: the agent logs off and its monitor reconnects at once to the next
    // group, asking for recovery there.
    EXPECT_TRUE(agent->agent().reconnectToCollector(true, true));
    InstrumentationBehaviour& next = testsupport::instrumentationOf(second);
    ASSERT_TRUE(next.waitForHandshakes(second, 1));
    const InstrumentationHandshake handshake = next.handshakes()[0];
    EXPECT_EQ(Client::kReasonReconnect, handshake.reason);
    EXPECT_EQ("true", lookup(handshake.properties, "agent.recoveryrequired"));
    ASSERT_EQ(1u, handshake.recoveryInfos.size());
    const testsupport::RecoveryInfo& info = handshake.recoveryInfos[0];
    EXPECT_EQ(7, info.headers[0]);
    EXPECT_EQ(9, info.headers[2]);
    EXPECT_EQ("peer", info.agentPeer);
    EXPECT_EQ(
        (std::vector<std::string>{"config", "api", "instr", "classes", "methods", "sensors", "deleg", "rt"}),
        info.blobs);
    const auto logOffs = testsupport::instrumentationOf(first).requests(InstrumentorClient::kRequestLogOff);
    ASSERT_EQ(1u, logOffs.size());
    EXPECT_EQ((std::vector<int64_t>{2}), logOffs[0].numbers) << "log-off reason: Collector switch";
    EXPECT_TRUE(
        channeltest::waitUntil([&] { return client.isConnected() && !client.isCollectorSwitched(); }));

    // And back to the first group.
    EXPECT_TRUE(agent->agent().reconnectToCollector(true, true));
    ASSERT_TRUE(testsupport::instrumentationOf(first).waitForHandshakes(first, 2));
    EXPECT_EQ(0, client.stopMonitor());
}

TEST_F(InstrumentorClientMonitorTest, DisableInstrumentationCommandsMoveTheAgentOn) {
    CollectorFleet fleet({1});
    writePeers(fleet.peerList());
    auto agent = makeAgent(fleet.server());
    InstrumentorClient& client = agent->makeInstrumentation();
    client.setMonitorPeriod(60000000);
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    ASSERT_EQ(0, client.startMonitor());

    EXPECT_FALSE(agent->agent().disableInstrumentation(7)) << "another reason";
    EXPECT_TRUE(agent->agent().disableInstrumentation(5)) << "low memory: the next group";
    FakeCollector& second = fleet.configured();
    ASSERT_TRUE(testsupport::instrumentationOf(second).waitForHandshakes(second, 1));
    EXPECT_TRUE(agent->agent().disableInstrumentation(10))
        << "agent limit: every command acts with two groups";
    ASSERT_TRUE(testsupport::instrumentationOf(fleet.at(0, 0)).waitForHandshakes(fleet.at(0, 0), 2));
    EXPECT_EQ(0, client.stopMonitor());

    // With a single group the next group is the current one: nothing happens.
    FakeCollector single;
    auto alone = makeAgent("127.0.0.1:" + std::to_string(single.port()), nullptr,
                           {"collectorlist=" + m_dir.file("none")});
    InstrumentorClient& lonely = alone->makeInstrumentation();
    ASSERT_EQ(0, lonely.connect(Client::kReasonRegister));
    EXPECT_FALSE(alone->agent().disableInstrumentation(5));
    EXPECT_FALSE(alone->agent().disableInstrumentation(5)) << "beyond the count the command is ignored";
    EXPECT_TRUE(lonely.isConnected());
    EXPECT_TRUE(alone->agent().reconnectToCollector(false, false)) << "a reconnect to the current endpoint";
    EXPECT_FALSE(lonely.isConnected()) << "logged off; a monitor would reconnect";
}

TEST_F(InstrumentorClientMonitorTest, ShutdownLogsOffAndStopsTheMonitor) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    auto agent = makeAgent(collector);
    InstrumentorClient& client = agent->makeInstrumentation();
    client.setMonitorPeriod(kPeriod);
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));

    // As in a forked child: nothing goes to the Collector, the channel lets go of its connection.
    agent->agent().shutdown(true);
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(peer.requests(InstrumentorClient::kRequestLogOff).empty());
    EXPECT_FALSE(client.isRetryAllowed());
    client.setRetryAllowed(true);

    client.setMonitorPeriod(60000000);
    ASSERT_EQ(0, client.startMonitor());
    ASSERT_TRUE(channeltest::waitUntil([&] { return client.getMonitorPasses() >= 1; }));
    agent->agent().shutdown(false);
    EXPECT_FALSE(client.isMonitorRunning());
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.isRetryAllowed());
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestLogOff, 1));
    EXPECT_EQ(1u, peer.requests(InstrumentorClient::kRequestLogOff).size());
    EXPECT_EQ((std::vector<int64_t>{1}), peer.requests(InstrumentorClient::kRequestLogOff)[0].numbers);
}

// A stop asked for ahead of the join (as the shut-down does, to let threads end side by side) wakes an idle
// monitor, which ends without waiting out its period; the stop then joins it and the channel stays open for
// the log-off. Without a monitor the request does nothing.
TEST_F(InstrumentorClientMonitorTest, ARequestedStopLetsTheIdleMonitorEndAndTheStopJoinsIt) {
    FakeCollector collector;
    auto agent = makeAgent(collector);
    InstrumentorClient& client = agent->makeInstrumentation();
    client.requestMonitorStop();
    client.setMonitorPeriod(600000000);  // an idle monitor would wait 10 minutes
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    ASSERT_EQ(0, client.startMonitor());
    ASSERT_TRUE(channeltest::waitUntil([&] { return client.getMonitorPasses() >= 1; }));
    client.requestMonitorStop();
    client.requestMonitorStop();
    EXPECT_TRUE(client.isMonitorRunning()) << "only the stop takes the run out";
    EXPECT_EQ(0, client.stopMonitor());
    EXPECT_FALSE(client.isMonitorRunning());
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(1, client.getMonitorPasses()) << "the woken monitor made no further pass";
    EXPECT_EQ(InstrumentorClient::kStatusNoMonitor, client.stopMonitor());
    EXPECT_TRUE(collector.errors().empty());
}

TEST_F(InstrumentorClientMonitorTest, InstrumentationStateChangesReachTheCollector) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    auto agent = makeAgent(collector);
    InstrumentorClient& client = agent->makeInstrumentation();
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    agent->agent().setInstrumentationState(InstrumentorClient::kStateAgentLimitReached);
    ASSERT_TRUE(collector.waitFor([&] {
        for (const auto& request : peer.requests(InstrumentorClient::kRequestAgentProperties)) {
            if (testsupport::propertyMap(request.properties) ==
                std::map<std::string, std::string>{{"agent.instrumentationState", "10"}}) {
                return true;
            }
        }
        return false;
    }));
    agent->agent().setInstrumentationState(0);
    EXPECT_EQ(InstrumentorClient::kStateAgentLimitReached, agent->agent().getInstrumentationState())
        << "re-enabling is refused";
}

}  // namespace
