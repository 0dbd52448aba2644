/*
 * Exercises the channel on which the SDK agent tells the Collector about its methods, against a
 * fake Collector that records each request. A registration goes out directly when the channel is
 * connected and is refused when it isn't. After a reconnect the client asks its
 * TransformationSource for the whole method list and sends it again. The tests connect first, act,
 * wait for the last request they sent, and then compare the recorded numbers and texts.
 */
#include "technology/sdk/SDKInstrumentorClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/Configuration.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/TextRef.h"

using agent::Client;
using agent::InstrumentorClient;
using technology::sdk::SDKInstrumentorClient;
using technology::sdk::SDKMethodInfo;
using testsupport::FakeCollector;
using testsupport::InstrumentationBehaviour;
using testsupport::InstrumentationRequest;

namespace {

// Runs during static initialisation, so the environment is registered before the test program's
// main function starts the tests. The framework takes ownership of the object, which is why
// nothing here deletes it.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// Hands over a pointer and an explicit length, so the text needs no terminator. The text should be
// a string that outlives the reference, as the constants below do.
util::TextRef ref(const std::string& text, int16_t ccsid = 367) {
    return util::TextRef(text.data(), static_cast<int32_t>(text.size()), ccsid);
}

// The agent's method list as the channel sees it; counts the copies it hands out.
class MethodList : public technology::sdk::TransformationSource {
public:
    // The call is counted before the list is checked, so a refused request shows in m_copies as
    // well. On false, out is left as it was.
    bool copyTransformations(std::vector<SDKMethodInfo>& out) override {
        ++m_copies;
        if (!m_hasList) {
            return false;
        }
        out = m_methods;
        return true;
    }

    std::vector<SDKMethodInfo> m_methods;
    bool m_hasList = true;
    int m_copies = 0;
};

// A host agent with a configuration pointing at the fake Collector and a quiet log.
class Channel {
public:
    // The order counts: the log is silenced before anything can write to it, the arguments are
    // parsed before the client gets the configuration, and the agent learns of the client last.
    // The source may be null, and it must outlive the channel, since the client is given its bare
    // pointer.
    explicit Channel(FakeCollector& collector, technology::sdk::TransformationSource* source) {
        m_agent.getLog()->setConsoleLevel(util::Log::kNone);
        m_configuration.reset(new agent::Configuration(m_agent.getLog(), "qvagentcore"));
        const std::string server = "server=127.0.0.1:" + std::to_string(collector.port());
        const std::string peers = "collectorlist=" + m_dir.file("peers");
        const char* argv[] = {server.c_str(), peers.c_str(), "sotimeout=60"};
        m_configuration->parseArguments(3, argv, false);
        m_agent.setConfiguration(m_configuration.get());
        m_client.reset(new SDKInstrumentorClient(&m_agent, m_configuration.get(), source));
        m_agent.setInstrumentorClient(m_client.get());
    }
    // The client goes first, while the agent and configuration it was given still exist. Clearing
    // the agent's pointer afterwards keeps the agent's own destructor from running with the
    // address of a deleted client.
    ~Channel() {
        m_client.reset();
        m_agent.setInstrumentorClient(nullptr);
    }

    SDKInstrumentorClient& client() { return *m_client; }

private:
    testsupport::TempDir m_dir;
    testsupport::TestAgent m_agent;
    std::unique_ptr<agent::Configuration> m_configuration;
    std::unique_ptr<SDKInstrumentorClient> m_client;
};

// These live at namespace scope because ref() passes on pointers to their bytes; they outlast each
// list built from them.
const std::string kName1 = "compute", kFile1 = "calc.c", kApi1 = "Native", kName2 = "store",
                  kFile2 = "unknown", kApi2 = "Kit";

// A method's id is its position plus one: methods[0] goes out as id 1 and methods[1] as id 2. The
// first has argument types and a return type marked as registered, the second has neither.
std::vector<SDKMethodInfo> twoMethods() {
    std::vector<SDKMethodInfo> methods(2);
    methods[0].m_methodName = ref(kName1, 1208);
    methods[0].m_sourceFile = ref(kFile1);
    methods[0].m_lineNumber = 42;
    methods[0].m_apiName = ref(kApi1);
    methods[0].m_argumentTypes.add(0x03);
    methods[0].m_argumentTypes.add(0x07);
    methods[0].m_argumentsRegistered = true;
    methods[0].m_returnType = 0x05;
    methods[0].m_returnTypeRegistered = true;
    // Both registered flags keep their defaults here. That is why a re-send of the two methods
    // yields two transformations, but one argument list and one return type.
    methods[1].m_methodName = ref(kName2);
    methods[1].m_sourceFile = ref(kFile2);
    methods[1].m_lineNumber = 0;
    methods[1].m_apiName = ref(kApi2);
    methods[1].m_argumentTypes.add(9);  // kept, but never sent
    return methods;
}

TEST(SDKInstrumentorClientTest, RegistrationsWhileDisconnectedAnswerElevenAndSendNothing) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    MethodList list;
    Channel channel(collector, &list);
    const std::vector<SDKMethodInfo> methods = twoMethods();
    EXPECT_EQ(SDKInstrumentorClient::kNotConnected, channel.client().registerTransformation(1, methods[0]));
    EXPECT_EQ(SDKInstrumentorClient::kNotConnected,
              channel.client().registerArguments(1, methods[0].m_argumentTypes));
    EXPECT_EQ(SDKInstrumentorClient::kNotConnected, channel.client().registerReturnType(1, 5));
    // A registration doesn't open a connection by itself: the Collector has seen no channel at
    // all.
    EXPECT_EQ(0u, collector.channelCount());
    EXPECT_TRUE(peer.requests(InstrumentorClient::kRequestRegisterTransformation).empty());
}

TEST(SDKInstrumentorClientTest, RegistrationsReachTheCollectorAsRequests24To30) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    MethodList list;
    Channel channel(collector, &list);
    ASSERT_EQ(0, channel.client().connect(Client::kReasonRegister)) << channel.client().getLastError().what();
    EXPECT_EQ(0, list.m_copies) << "a first registration sends nothing again";

    const std::vector<SDKMethodInfo> methods = twoMethods();
    EXPECT_EQ(0, channel.client().registerTransformation(1, methods[0]));
    EXPECT_EQ(0, channel.client().registerArguments(1, methods[0].m_argumentTypes));
    // One byte of the type goes out: 0x105 is 261, and its low byte 5 is what the Collector
    // records below.
    EXPECT_EQ(0, channel.client().registerReturnType(1, 0x105));
    // The return type is sent last on this one channel, so once it has arrived, the transformation
    // and the argument list sent before it have arrived too.
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestIdPair, 1));

    const std::vector<InstrumentationRequest> transformations =
        peer.requests(InstrumentorClient::kRequestRegisterTransformation);
    ASSERT_EQ(1u, transformations.size());
    EXPECT_EQ((std::vector<int64_t>{1, 42, 1}), transformations[0].numbers) << "id, line, one API name";
    EXPECT_EQ((std::vector<std::string>{kName1, kFile1, kApi1}),
              testsupport::textBytes(transformations[0].texts));
    const std::vector<InstrumentationRequest> lists = peer.requests(InstrumentorClient::kRequestIdList);
    ASSERT_EQ(1u, lists.size());
    // The method id 1, the number of types 2, then the types 0x03 and 0x07 in the order they were
    // added.
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 7}), lists[0].numbers);
    const std::vector<InstrumentationRequest> pairs = peer.requests(InstrumentorClient::kRequestIdPair);
    ASSERT_EQ(1u, pairs.size());
    EXPECT_EQ((std::vector<int64_t>{1, 5}), pairs[0].numbers) << "one value byte";
    EXPECT_TRUE(collector.errors().empty());
}

TEST(SDKInstrumentorClientTest, AReconnectSendsEveryKnownMethodAgainInIdOrder) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    MethodList list;
    list.m_methods = twoMethods();
    Channel channel(collector, &list);
    // The first connect leaves the list alone even though it is filled, so the requests counted
    // below stem from the reconnect.
    ASSERT_EQ(0, channel.client().connect(Client::kReasonRegister));
    ASSERT_EQ(0, channel.client().reconnect()) << channel.client().getLastError().what();
    EXPECT_EQ(1, list.m_copies);
    // The ping serves as a marker: it follows the re-send on the same channel, so its arrival
    // means the method requests before it are in.
    EXPECT_EQ(0, channel.client().sendPingRequest());
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestPing, 1));

    const std::vector<InstrumentationRequest> transformations =
        peer.requests(InstrumentorClient::kRequestRegisterTransformation);
    ASSERT_EQ(2u, transformations.size());
    EXPECT_EQ((std::vector<int64_t>{1, 42, 1}), transformations[0].numbers);
    EXPECT_EQ((std::vector<std::string>{kName1, kFile1, kApi1}),
              testsupport::textBytes(transformations[0].texts));
    // The first name carries 1208 while the other texts use the default 367, which shows that the
    // character set travels with the single text.
    EXPECT_EQ(1208, transformations[0].texts[0].ccsid);
    EXPECT_EQ((std::vector<int64_t>{2, 0, 1}), transformations[1].numbers);
    EXPECT_EQ((std::vector<std::string>{kName2, kFile2, kApi2}),
              testsupport::textBytes(transformations[1].texts));
    const std::vector<InstrumentationRequest> lists = peer.requests(InstrumentorClient::kRequestIdList);
    ASSERT_EQ(1u, lists.size()) << "only for the method whose types were sent";
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 7}), lists[0].numbers);
    const std::vector<InstrumentationRequest> pairs = peer.requests(InstrumentorClient::kRequestIdPair);
    ASSERT_EQ(1u, pairs.size());
    EXPECT_EQ((std::vector<int64_t>{1, 5}), pairs[0].numbers);
    EXPECT_TRUE(collector.errors().empty());
}

TEST(SDKInstrumentorClientTest, AnAgentWithoutMethodListSendsNothingAfterAReconnect) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    MethodList list;
    list.m_hasList = false;
    Channel noList(collector, &list);
    ASSERT_EQ(0, noList.client().connect(Client::kReasonRegister));
    ASSERT_EQ(0, noList.client().reconnect());
    // The source was asked once and answered false, which the reconnect takes as nothing to send
    // and not as an error.
    EXPECT_EQ(1, list.m_copies);
    // With a null source there is nobody to ask, and the reconnect must still succeed.
    Channel noSource(collector, nullptr);
    ASSERT_EQ(0, noSource.client().connect(Client::kReasonRegister));
    ASSERT_EQ(0, noSource.client().reconnect());
    EXPECT_EQ(0, noSource.client().sendPingRequest());
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestPing, 1));
    EXPECT_TRUE(peer.requests(InstrumentorClient::kRequestRegisterTransformation).empty());
}

// A Collector that stops answering in the middle of the re-send: the reconnect reports the connection error
// instead of success.
TEST(SDKInstrumentorClientTest, AConnectionLostDuringTheResendFailsTheReconnect) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    MethodList list;
    list.m_methods = twoMethods();
    Channel channel(collector, &list);
    ASSERT_EQ(0, channel.client().connect(Client::kReasonRegister));
    // Silenced after the first connect, so that connection is made normally and the missing answer
    // hits the first method of the re-send.
    peer.setSilent(InstrumentorClient::kRequestRegisterTransformation, true);
    // Set on the connected client in place of the configured time-out, this bounds the wait for
    // the answer that doesn't come.
    channel.client().setSocketTimeout(200000);
    const int status = channel.client().reconnect();
    EXPECT_NE(0, status);
    // The returned status and the stored error must agree, so a caller may use either of them.
    EXPECT_EQ(status, channel.client().getLastError().getCode());
}

}  // namespace
