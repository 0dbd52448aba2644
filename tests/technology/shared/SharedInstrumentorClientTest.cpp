#include "technology/shared/SharedInstrumentorClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/MemoryConnection.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/shared/Environment.h"
#include "util/Bin.h"

using agent::Client;
using channeltest::OptionAgent;
using technology::shared::SharedInstrumentorClient;
using testsupport::FakeCollector;
using testsupport::HandshakeScript;
using testsupport::HandshakeStep;
using testsupport::InstrumentationBehaviour;
using testsupport::WireReader;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

std::string lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    auto found = map.find(key);
    return found != map.end() ? found->second : std::string("<absent>");
}

TEST(SharedInstrumentorClientTest, HandshakeCarriesTheEnvironmentAndRecoveryAnEmptyClassList) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    collector.setHandshake(HandshakeScript::answering(HandshakeStep::kFinalAnswer, 402));
    testsupport::TempDir dir;
    OptionAgent agent({"server=127.0.0.1:" + std::to_string(collector.port()),
                       "collectorlist=" + dir.file("peers"), "sotimeout=5"});
    // The agent's own properties win over the environment's where keys meet.
    agent->getAgentProperties()->put(technology::shared::Environment::kCommandLineMayBeTruncated, "mine");
    std::unique_ptr<SharedInstrumentorClient> client(
        new SharedInstrumentorClient(&agent.agent(), &agent.configuration()));
    agent.setInstrumentation(client.get());

    ASSERT_EQ(0, client->connect(Client::kReasonRegister)) << client->getLastError().what();
    ASSERT_TRUE(peer.waitForHandshakes(collector, 1));
    const testsupport::InstrumentationHandshake handshake = peer.handshakes()[0];
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_EQ("true", lookup(handshake.properties, technology::shared::Environment::kHasWorkingDirectory));
    EXPECT_EQ(cwd, lookup(handshake.properties, technology::shared::Environment::kWorkingDirectory));
    EXPECT_EQ("mine",
              lookup(handshake.properties, technology::shared::Environment::kCommandLineMayBeTruncated));
    ASSERT_EQ(1u, handshake.recoveryInfos.size());
    EXPECT_EQ(0, handshake.recoveryInfos[0].classesAdded);
    EXPECT_EQ(0, handshake.recoveryInfos[0].classCount);
    EXPECT_EQ(-1, handshake.recoveryInfos[0].endMarker);

    agent.setInstrumentation(nullptr);
    client.reset();
    EXPECT_TRUE(collector.errors().empty());
}

TEST(SharedInstrumentorClientTest, ClassInfoRecordsInTheirWireFormat) {
    testsupport::MemoryConnection connection;
    const uint8_t key[SharedInstrumentorClient::kClassKeySize] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                                  9, 10, 11, 12, 13, 14, 15, 16};
    const char* interfaces[] = {"java/io/Serializable", nullptr};
    util::Bin bytes("\xca\xfe\xba\xbe", 4);
    SharedInstrumentorClient::writeClassInfo(connection, 7, "a/B", key, 2, interfaces, "java/lang/Object",
                                             0x21, &bytes);
    SharedInstrumentorClient::writeClassInfo(connection, -1, nullptr, nullptr, -3, nullptr, nullptr, 0,
                                             nullptr);
    connection.flush();

    WireReader reader(connection.sent());
    EXPECT_EQ(7, reader.int32());
    testsupport::WireText name = reader.text();
    EXPECT_EQ(1209, name.ccsid);
    EXPECT_EQ("a/B", name.bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), 16), reader.raw(16));
    EXPECT_EQ(2, reader.int16());
    EXPECT_EQ("java/io/Serializable", reader.text().bytes);
    EXPECT_EQ("", reader.text().bytes) << "a missing interface name is an empty text";
    EXPECT_EQ("java/lang/Object", reader.text().bytes);
    EXPECT_EQ(0x21, reader.int16());
    EXPECT_EQ("\xca\xfe\xba\xbe", reader.blob());

    EXPECT_EQ(-1, reader.int32());
    EXPECT_EQ("", reader.text().bytes);
    EXPECT_EQ(std::string(16, '\0'), reader.raw(16));
    EXPECT_EQ(0, reader.int16()) << "no interfaces";
    EXPECT_EQ("", reader.text().bytes);
    EXPECT_EQ(0, reader.int16());
    EXPECT_EQ("", reader.blob()) << "a class without kept bytes";
    EXPECT_TRUE(reader.atEnd());
}

}  // namespace
