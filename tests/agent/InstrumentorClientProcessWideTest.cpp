// What the launcher hands over once per process (its version, the time it already waited) as the
// instrumentation channel uses it: in a binary of its own, since it cannot be undone.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/AbortFlag.h"
#include "agent/ChannelTestSupport.h"
#include "agent/InstrumentorClient.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/LoadBalancingPeer.h"
#include "support/TestHelpers.h"
#include "util/Version.h"

using agent::Client;
using agent::InstrumentorClient;
using channeltest::OptionAgent;
using testsupport::FakeCollector;
using testsupport::HandshakeScript;
using testsupport::HandshakeStep;

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. Static initialization
// registers it before the tests run.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// With this flag registration cannot end through an abort, so the number of attempts counted below
// depends on the consumed wait alone.
class NeverAbort : public agent::AbortFlag {
public:
    bool isAborted() override { return false; }
};

TEST(InstrumentorClientProcessWideTest, LauncherVersionAndConsumedWait) {
    util::setBootstrapVersion(7, 1, 0, 3);
    util::storeWaitConsumed(60000000);

    FakeCollector collector;
    // The load balancing answer is an empty list, so it offers no further Collector to try.
    collector.setBehaviour(
        testsupport::kLoadBalancingChannelType,
        std::make_shared<testsupport::LoadBalancingBehaviour>(
            std::vector<testsupport::LoadBalancingAnswer>{testsupport::LoadBalancingAnswer::list({})}));
    testsupport::TempDir dir;
    OptionAgent agent({"server=127.0.0.1:" + std::to_string(collector.port()),
                       "collectorlist=" + dir.file("peers"), "sotimeout=60", "wait=20"});
    InstrumentorClient& client = agent.makeInstrumentation();
    client.setRegistrationDelays(1000, 1000);

    // The launcher used up the whole wait: one attempt all the same.
    collector.setHandshake(HandshakeScript::answering(HandshakeStep::kAnswer1, 400));
    NeverAbort never;
    // The result is true although the attempt failed with 70022 and left no connection: callers
    // must ask isConnected() to learn whether the channel is up.
    EXPECT_TRUE(client.registerWithCollector(never));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(70022, client.getLastError().getCode());
    size_t attempts = 0;
    for (const auto& channel : collector.channels()) {
        // The fake Collector lists load balancing channels too, so they are left out of the count
        // of registration attempts.
        attempts += channel->type() != testsupport::kLoadBalancingChannelType ? 1 : 0;
    }
    EXPECT_EQ(1u, attempts);

    collector.setHandshake(HandshakeScript::accept());
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    testsupport::InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    ASSERT_TRUE(peer.waitForHandshakes(collector, 1));
    EXPECT_EQ("7.1.0.3", peer.handshakes()[0].properties.at("agent.bootstrap"));
}

}  // namespace
