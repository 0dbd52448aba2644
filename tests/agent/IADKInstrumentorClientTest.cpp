/*
 * Checks that an agent's reconnect repeats the method registrations it holds, while its first
 * connect repeats nothing. Two method records are put into a kit agent, whose own client then
 * connects and reconnects to a fake Collector. The Collector's side records each request as
 * numbers and texts, and the test compares these with the records. A ping follows each connect, so
 * that everything sent before it on the channel has arrived when the requests are examined.
 */
#include "agent/IADKInstrumentorClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/ChannelTestSupport.h"
#include "agent/Configuration.h"
#include "agent/MethodInfo.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/TextRef.h"

using agent::Client;
using agent::IADKInstrumentorClient;
using agent::InstrumentorClient;
using agent::MethodInfo;
using testsupport::FakeCollector;
using testsupport::InstrumentationBehaviour;
using testsupport::InstrumentationRequest;

namespace {

// Runs during static initialisation, because googletest must know an environment before the tests
// start. The framework owns and deletes it.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// The kit agent with its start-up steps reachable from the test.
class KitAgent : public agent::Agent {
public:
    KitAgent() : Agent("Test", kNativeAgent, "test", nullptr) {}
    using BaseAgent::setConfiguration;
    using BaseAgent::setInstrumentorClient;
};

// The length is passed along with the data, so an empty string gives a reference of length 0. The
// CCSID can be set per text, which lets the test see whether it survives the resending.
util::TextRef ref(const std::string& text, int16_t ccsid = 1209) {
    return util::TextRef(text.data(), static_cast<int32_t>(text.size()), ccsid);
}

TEST(IADKInstrumentorClientTest, AReconnectSendsEveryRegisteredMethodAgain) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    testsupport::TempDir dir;
    KitAgent agent;
    agent.getLog()->setConsoleLevel(util::Log::kNone);
    agent::Configuration configuration(agent.getLog(), "qvagentcore");
    const std::string server = "server=127.0.0.1:" + std::to_string(collector.port());
    const std::string peers = "collectorlist=" + dir.file("peers");
    const char* argv[] = {server.c_str(), peers.c_str(), "sotimeout=60"};
    configuration.parseArguments(3, argv, false);
    agent.setConfiguration(&configuration);

    const std::string identity1 = "Class.method", identity2 = "(I)V", argument = "int", empty;
    const util::TextRef arguments[] = {ref(argument)};
    // One argument whose text is empty, which is not the same as no argument: the count stays 1.
    const util::TextRef noArguments[] = {ref(empty, 0)};
    MethodInfo* full = new MethodInfo();
    full->m_text1 = ref(identity1);
    full->m_text2 = ref(identity2, 37);
    full->m_flags = 3;
    full->m_argumentCount = 1;
    full->m_arguments = arguments;
    // Only the low byte of an entry goes out: 0x101 is sent as 1, and 2 stays 2.
    full->m_captureList.add(0x101);
    full->m_captureList.add(2);
    // This flag, not the mere presence of a list, decides whether the list is sent again; the
    // return type has a flag of its own.
    full->m_argumentsRegistered = true;
    full->m_returnType = 0x1ff;
    full->m_returnTypeRegistered = true;
    ASSERT_TRUE(agent.addMethodInfo(11, full));
    MethodInfo* bare = new MethodInfo();
    bare->m_text1 = ref(identity2);
    bare->m_text2 = ref(identity1);
    bare->m_argumentCount = 1;
    bare->m_arguments = noArguments;
    bare->m_captureList.add(5);  // kept, but request 29 was never sent for it
    ASSERT_TRUE(agent.addMethodInfo(12, bare));
    EXPECT_FALSE(agent.addMethodInfo(12, new MethodInfo())) << "an id holds one record";

    std::unique_ptr<InstrumentorClient> client(agent.createInstrumentorClient());
    ASSERT_NE(nullptr, dynamic_cast<IADKInstrumentorClient*>(client.get()));
    // The agent gets a plain pointer; the unique_ptr remains the owner.
    agent.setInstrumentorClient(client.get());

    ASSERT_EQ(0, client->connect(Client::kReasonRegister)) << client->getLastError().what();
    ASSERT_TRUE(peer.waitForHandshakes(collector, 1));
    // The ping travels behind anything the connect may have sent, so the empty list checked next
    // is not just a matter of timing.
    EXPECT_EQ(0, client->sendPingRequest());
    EXPECT_TRUE(peer.requests(InstrumentorClient::kRequestRegisterTransformation).empty())
        << "a first registration sends nothing again";
    EXPECT_FALSE(agent.isSubAgentRecoveryPending());

    ASSERT_EQ(0, client->reconnect()) << client->getLastError().what();
    EXPECT_TRUE(agent.isSubAgentRecoveryPending());
    EXPECT_EQ(0, client->sendPingRequest());
    // One ping from each connection; the second marks the end of what the reconnect sent.
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestPing, 2));
    std::vector<InstrumentationRequest> transformations =
        peer.requests(InstrumentorClient::kRequestRegisterTransformation);
    ASSERT_EQ(2u, transformations.size());
    // The order in which the methods are sent is left open, so each request is recognised by its
    // id.
    for (const InstrumentationRequest& request : transformations) {
        if (request.numbers[0] == 11) {
            // The id, the flags and the number of arguments.
            EXPECT_EQ((std::vector<int64_t>{11, 3, 1}), request.numbers);
            EXPECT_EQ((std::vector<std::string>{identity1, identity2, argument}),
                      testsupport::textBytes(request.texts));
            EXPECT_EQ(37, request.texts[1].ccsid);
        } else {
            EXPECT_EQ((std::vector<int64_t>{12, 0, 1}), request.numbers) << "one empty argument text";
            EXPECT_EQ((std::vector<std::string>{identity2, identity1, ""}),
                      testsupport::textBytes(request.texts));
        }
    }
    const std::vector<InstrumentationRequest> lists = peer.requests(InstrumentorClient::kRequestIdList);
    ASSERT_EQ(1u, lists.size()) << "only for the method whose list was sent";
    // The id 11, the count 2, then the two entries, 0x101 cut down to 1.
    EXPECT_EQ((std::vector<int64_t>{11, 2, 1, 2}), lists[0].numbers);
    const std::vector<InstrumentationRequest> pairs = peer.requests(InstrumentorClient::kRequestIdPair);
    ASSERT_EQ(1u, pairs.size());
    // The return type 0x1ff is cut to its low byte, 0xff. Method 12 has no pair, as its return
    // type was never marked as registered.
    EXPECT_EQ((std::vector<int64_t>{11, 0xff}), pairs[0].numbers);
    EXPECT_TRUE(collector.errors().empty());

    client.reset();
    // The agent outlives the client, so its pointer is cleared before its own destructor runs.
    agent.setInstrumentorClient(nullptr);
}

}  // namespace
