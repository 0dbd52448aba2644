/*
 * Runs agent channels against a FakeCollector and checks both ends: the status, last error and
 * state of the client, and what the Collector's peer object recorded. A test typically starts a
 * collector, builds an agent from option strings, scripts the next handshake or behaviour,
 * connects a TestChannel and then waits for the matching peer. The instrumentation channel has to
 * be connected first, because other channels are refused until it is up. It takes the collector's
 * channel index 0, so the channels a test opens afterwards start at index 1. The collector works
 * concurrently with the client, which is why its records are read after one of its wait calls.
 */
#include "agent/Client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/EndPoint.h"
#include "agent/InstrumentorClient.h"
#include "support/FakeCollector.h"
#include "support/TestHelpers.h"
#include "support/TlsTestPeer.h"
#include "support/WireCodec.h"
#include "util/SocketConnection.h"
#include "util/Version.h"

using agent::Client;
using agent::InstrumentorClient;
using channeltest::OptionAgent;
using channeltest::TestChannel;
using testsupport::CollectorChannel;
using testsupport::CollectorFault;
using testsupport::CollectorTransport;
using testsupport::FakeCollector;
using testsupport::HandshakeScript;
using testsupport::HandshakeStep;
using testsupport::WireWriter;

namespace {

// The variable exists to run the registration during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment and deletes it, so nothing here may free
// it.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// Answers the handshake like the default behaviour, then sends the given bytes (a Collector property list).
class AnswerAfterHandshake : public testsupport::ChannelBehaviour {
public:
    // The bytes go out unchanged, so a test can also pass a malformed or truncated list.
    explicit AnswerAfterHandshake(std::string bytes) : m_bytes(std::move(bytes)) {}
    // The default handshake runs to its end first. If it fails, no extra bytes are sent, so the
    // client finds the list directly behind a completed handshake.
    bool finishHandshake(CollectorChannel& channel, const HandshakeScript& script) override {
        if (!ChannelBehaviour::finishHandshake(channel, script)) {
            return false;
        }
        channel.writeRaw(m_bytes);
        return true;
    }

private:
    std::string m_bytes;
};

// Encodes a count followed by key and value as short texts: {{"k1", "v1"}, {"k2", ""}} becomes the
// int32 2, then k1, v1, k2 and an empty text. The entries come as a vector instead of a map, so
// that duplicate keys and their order reach the wire.
std::string collectorProperties(const std::vector<std::pair<std::string, std::string>>& entries) {
    WireWriter frames;
    frames.int32(static_cast<int32_t>(entries.size()));
    for (const auto& entry : entries) {
        frames.shortText(entry.first).shortText(entry.second);
    }
    return frames.bytes();
}

// The marker text keeps a missing key apart from a key that is stored with an empty value, which
// comes back as "".
std::string value(const util::Properties& properties, const char* key) {
    util::String out;
    return properties.get(util::String(key), out) ? std::string(out.c_str()) : std::string("<absent>");
}

class ClientTest : public ::testing::Test {
protected:
    // Extra options go behind the defaults. The collectorlist path lies in the test's own
    // directory, so a test that writes no "peers" file there works with the server= collector
    // alone.
    std::vector<std::string> options(uint16_t port, const std::vector<std::string>& extra = {},
                                     const std::string& host = "127.0.0.1") {
        std::vector<std::string> items = {"server=" + host + ":" + std::to_string(port),
                                          "agentname=channeltest", "collectorlist=" + m_dir.file("peers"),
                                          "sotimeout=60"};
        items.insert(items.end(), extra.begin(), extra.end());
        return items;
    }

    // An agent for the collector with a connected instrumentation channel.
    std::unique_ptr<OptionAgent> agentWithInstrumentation(FakeCollector& collector,
                                                          const std::vector<std::string>& extra = {},
                                                          const std::string& host = "127.0.0.1") {
        auto agent = std::make_unique<OptionAgent>(options(collector.port(), extra, host));
        InstrumentorClient& instrumentation = agent->makeInstrumentation();
        // ASSERT_EQ can't be used in a function that returns a value. A failed connect is
        // therefore recorded here and the agent is returned all the same, so later failures in a
        // test may be follow-ups of this one.
        EXPECT_EQ(0, instrumentation.connect(Client::kReasonRegister))
            << instrumentation.getLastError().what();
        return agent;
    }

    // A fixture member, so it outlives the agents and collectors, which are locals of the test
    // bodies and use paths inside it.
    testsupport::TempDir m_dir;
};

TEST_F(ClientTest, HandshakeCarriesTheAgentsIdentityInTheCollectorsCharset) {
    FakeCollector collector;
    // The Collector answers the charset step with 4711. That value has to show up in getCharset()
    // and as the ccsid of the texts sent after that step, while the charset name itself goes out
    // before the answer is known and stays in ASCII.
    collector.setHandshake(HandshakeScript::answering(HandshakeStep::kCcsid, 4711));
    OptionAgent agent(options(collector.port(), {"overridehostname=test-host"}));
    InstrumentorClient instrumentation(&agent.agent(), &agent.configuration());
    agent.setInstrumentation(&instrumentation);

    ASSERT_EQ(0, instrumentation.connect(Client::kReasonRegister)) << instrumentation.getLastError().what();
    EXPECT_TRUE(instrumentation.isConnected());
    EXPECT_TRUE(instrumentation.isConnectedLocked());
    EXPECT_EQ(4711, instrumentation.getCharset());

    auto channel = collector.waitForChannel(0);
    // The peer fills its handshake record while the client is connecting, so the copy on the next
    // line is taken after the handshake is complete.
    ASSERT_TRUE(channel->waitForHandshake());
    testsupport::HandshakeInfo info = channel->handshake();
    EXPECT_EQ(util::getVersionMajor(), info.version[0]);
    EXPECT_EQ(util::getVersionMinor(), info.version[1]);
    EXPECT_EQ(util::getVersionRevision(), info.version[2]);
    EXPECT_EQ(util::getVersionBuild(), info.version[3]);
    EXPECT_EQ(testsupport::kCcsidAscii, info.charset.ccsid) << "the charset name keeps 367";
    EXPECT_FALSE(info.charset.bytes.empty());
    for (const testsupport::WireText* text :
         {&info.agentName, &info.hostName, &info.osName, &info.architecture}) {
        EXPECT_EQ(4711, text->ccsid) << text->bytes;
    }
    EXPECT_EQ("channeltest", info.agentName.bytes);
    EXPECT_EQ("test-host", info.hostName.bytes);
    // The agent runs inside the test process, so its pid is the one getpid() returns here.
    EXPECT_EQ(static_cast<int32_t>(getpid()), info.pid);
    EXPECT_EQ("Linux", info.osName.bytes);
    // The facts of this build as the Collector must read them, independent of the agent's own getters.
#if defined(__x86_64__)
    EXPECT_EQ("x86_64", info.architecture.bytes);
    EXPECT_EQ(64, info.wordSize);
#elif defined(__i386__)
    EXPECT_EQ("x86", info.architecture.bytes);
    EXPECT_EQ(32, info.wordSize);
#else
#error "no expected architecture for this build"
#endif
    EXPECT_EQ(4, info.agentType) << "a native agent";
    EXPECT_EQ(2, info.reason) << "registration";
    EXPECT_EQ(101, info.channelType) << "the instrumentation channel";
    EXPECT_EQ(agent->getStartTime(), info.startTime);
    EXPECT_FALSE(info.properties.empty()) << "the instrumentation channel's own handshake properties";
    // A complete handshake counts four parts. The TLS refusal test reads the same counter and
    // expects 0.
    EXPECT_EQ(4, info.partsReceived);

    // Reconnecting runs the handshake again on a fresh connection, with reason 8.
    ASSERT_EQ(0, instrumentation.reconnect());
    auto second = collector.waitForChannel(1);
    ASSERT_TRUE(second->waitForHandshake());
    EXPECT_EQ(8, second->handshake().reason);
    // The reconnect must also close the connection it replaces, or the Collector would keep the
    // old channel next to the new one.
    EXPECT_TRUE(channel->waitForClosed());
    EXPECT_TRUE(collector.errors().empty());
}

// Each answer becomes its status; a failed connect is described by the answer the Collector declined the
// channel with, or else by the connection's error.
TEST_F(ClientTest, EachHandshakeAnswerBecomesItsStatus) {
    const std::string declined = "The Collector declined the Eventsender channel with code ";
    const std::string exception = "Exception while connecting to Server/Collector 127.0.0.1, info:<";
    // One row is one connect. Answers 406 and 408 count as success at the steps tried here:
    // connect returns 0 and the channel is connected. 400 gives 70022, the other refusing answers
    // give 70024, and a connection closed during the handshake gives 70014.
    const struct {
        const char* name;
        HandshakeScript script;
        int expected;
        // Expected result of isRetryAllowed() after the connect. Of the answers in this table just
        // 500 forbids a retry, at whichever step it arrives; 401, 400 and even an unknown code
        // such as 201 leave it allowed.
        bool retryAfter;
        std::string description;  // its start when it ends in "code " (a garbage answer) or "<"
    } cases[] = {
        {"all 200", HandshakeScript::accept(), 0, true, ""},
        {"first 400", HandshakeScript::answering(HandshakeStep::kAnswer1, 400), 70022, true,
         declined + "400"},
        {"first 401 (protocol version)", HandshakeScript::answering(HandshakeStep::kAnswer1, 401), 70024,
         true, declined + "401"},
        {"first 406", HandshakeScript::answering(HandshakeStep::kAnswer1, 406), 0, true, ""},
        {"first 408", HandshakeScript::answering(HandshakeStep::kAnswer1, 408), 0, true, ""},
        {"first 500", HandshakeScript::answering(HandshakeStep::kAnswer1, 500), 70024, false,
         declined + "500"},
        {"first unknown", HandshakeScript::answering(HandshakeStep::kAnswer1, 201), 70024, true,
         declined + "201"},
        {"second 400", HandshakeScript::answering(HandshakeStep::kAnswer2, 400), 70022, true,
         declined + "400"},
        {"second 406", HandshakeScript::answering(HandshakeStep::kAnswer2, 406), 0, true, ""},
        {"second 408", HandshakeScript::answering(HandshakeStep::kAnswer2, 408), 0, true, ""},
        {"second 500", HandshakeScript::answering(HandshakeStep::kAnswer2, 500), 70024, false,
         declined + "500"},
        {"last 401", HandshakeScript::answering(HandshakeStep::kFinalAnswer, 401), 70024, true,
         declined + "401"},
        {"last 408", HandshakeScript::answering(HandshakeStep::kFinalAnswer, 408), 0, true, ""},
        {"last 500", HandshakeScript::answering(HandshakeStep::kFinalAnswer, 500), 70024, false,
         declined + "500"},
        {"last -1", HandshakeScript::answering(HandshakeStep::kFinalAnswer, -1), 70024, true,
         declined + "-1"},
        {"garbage first", HandshakeScript::failing(HandshakeStep::kAnswer1, CollectorFault::kGarbage), 70024,
         true, declined},
        {"closed mid-handshake", HandshakeScript::failing(HandshakeStep::kAnswer2, CollectorFault::kClose),
         70014, true, exception},
    };
    FakeCollector collector;
    auto agent = agentWithInstrumentation(collector);
    // Index 0 belongs to the instrumentation channel. A failed handshake still produces a channel
    // at the collector, so the index advances by one per row whatever the outcome.
    size_t next = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Queued after the instrumentation channel has connected, so the script meets the
        // TestChannel's handshake and not that one.
        collector.queueHandshake(c.script);
        // A new channel per row keeps the last error and the retry flag of one row from showing up
        // in the next.
        TestChannel channel(*agent);
        EXPECT_EQ(c.expected, channel.connect(Client::kReasonRegister)) << channel.getLastError().what();
        EXPECT_EQ(c.expected == 0, channel.isConnected());
        EXPECT_EQ(c.retryAfter, channel.isRetryAllowed());
        auto peer = collector.waitForChannel(next++);
        ASSERT_NE(nullptr, peer);
        if (c.expected != 0) {
            EXPECT_EQ(c.expected, channel.getLastError().getCode());
            // The last error starts with the exception text for a declined channel too.
            // describeConnectFailure() is what names the Collector's code instead, when there was
            // an answer.
            EXPECT_EQ(0u, std::string(channel.getLastError().what()).find(exception))
                << channel.getLastError().what();
            const std::string description = channel.describeConnectFailure().c_str();
            // The rows whose text ends in a blank or "<" are compared by prefix, since the garbage
            // value and the error details vary. back() needs a non-empty string; the rows with an
            // empty description expect status 0 and don't get here.
            if (c.description.back() == ' ' || c.description.back() == '<') {
                EXPECT_EQ(0u, description.find(c.description)) << description;
            } else {
                EXPECT_EQ(c.description, description);
            }
            EXPECT_TRUE(peer->waitForClosed()) << "a failed handshake closes the connection";
        } else {
            EXPECT_TRUE(peer->waitForHandshake());
        }
    }
    EXPECT_TRUE(collector.errors().empty());
}

// Checks the gate in front of connect: with no instrumentation channel, or with one that isn't
// connected, another channel gets 111 (ECONNREFUSED on Linux) without a connection being opened.
// Once the instrumentation channel is up, the same channel object connects.
TEST_F(ClientTest, NoChannelConnectsWhileTheInstrumentationChannelIsDown) {
    FakeCollector collector;
    OptionAgent agent(options(collector.port()));
    TestChannel channel(agent, Client::kController);

    EXPECT_EQ(111, channel.connect(Client::kReasonRegister)) << "no instrumentation channel";
    InstrumentorClient instrumentation(&agent.agent(), &agent.configuration());
    agent.setInstrumentation(&instrumentation);
    EXPECT_EQ(111, channel.connect(Client::kReasonRegister)) << "instrumentation channel not connected";
    EXPECT_EQ(0u, collector.channelCount()) << "nothing was tried";
    // The two refusals return 111 but don't record it, so the last error keeps its initial 22. A
    // caller that wants the reason has to ask describeConnectFailure().
    EXPECT_EQ(22, channel.getLastError().getCode()) << "the last error stays as it was";
    EXPECT_STREQ("An unknown error occurred.", channel.getLastError().what());
    EXPECT_STREQ("The instrumentation channel is not connected", channel.describeConnectFailure().c_str());

    ASSERT_EQ(0, instrumentation.connect(Client::kReasonRegister));
    EXPECT_EQ(0, channel.connect(Client::kReasonRegister));
    // Looked up by type, because the instrumentation channel is also among the collector's
    // channels.
    auto peer = collector.waitForChannelOfType(Client::kController);
    ASSERT_NE(nullptr, peer);
    EXPECT_TRUE(peer->waitForHandshake());
}

TEST_F(ClientTest, RefusedAndTimedOutConnects) {
    FakeCollector collector;
    auto agent = agentWithInstrumentation(collector);

    // The Collector takes the connection but sends no first answer, so the client's read can end
    // by time-out.
    collector.queueHandshake(HandshakeScript::failing(HandshakeStep::kAnswer1, CollectorFault::kSilent));
    TestChannel silent(*agent);
    // Set before connect, so that the wait for the first answer already runs under this limit
    // instead of the fixture's sotimeout.
    silent.setSocketTimeout(200000);
    EXPECT_EQ(70007, silent.connect(Client::kReasonRegister));
    EXPECT_NE(std::string::npos, std::string(silent.getLastError().what()).find("timed out"))
        << silent.getLastError().what();
    auto peer = collector.waitForChannel(1);
    EXPECT_TRUE(peer->waitForClosed()) << "the agent closed the channel after its time-out";

    // The instrumentation channel is already connected and stays so, which lets the next connect
    // pass the gate and fail at the socket. That 111 is recorded as the last error, unlike the 111
    // for a missing instrumentation channel.
    collector.refuseConnections();
    TestChannel refused(*agent);
    EXPECT_EQ(111, refused.connect(Client::kReasonRegister));
    EXPECT_NE(std::string::npos, std::string(refused.getLastError().what()).find("Connection refused"))
        << refused.getLastError().what();
    collector.acceptConnections();
    EXPECT_EQ(0, refused.connect(Client::kReasonRegister)) << "the channel object stays usable";
}

// Sends properties in the handshake and reads a property list back, over three transports with the
// same expectations, so the transport must not change the content in either direction.
TEST_F(ClientTest, PropertiesRoundTripOverPlainTlsAndTunnelledConnections) {
    testsupport::TestPki pki;
    const std::string caFile = m_dir.file("ca.pem");
    ASSERT_TRUE(pki.writeCaFile(caFile));
    const struct {
        const char* name;
        CollectorTransport transport;
        std::vector<std::string> options;
    } cases[] = {
        {"plain", CollectorTransport::kPlain, {}},
        {"tls", CollectorTransport::kTls, {"usessl=true", "sslcafile=" + caFile}},
        {"tunnel", CollectorTransport::kHttpTunnel, {"usehttp=true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate is issued for "localhost", which is why the agent is given that host
        // name below instead of the default 127.0.0.1.
        FakeCollector collector(c.transport, pki.serverContext({"localhost"}));
        // Bound to the controller type, so the instrumentation channel, which connects first, gets
        // the plain handshake without a list behind it.
        collector.setBehaviour(Client::kController,
                               std::make_shared<AnswerAfterHandshake>(collectorProperties(
                                   {{"k1", "v1"}, {"k2", ""}, {"", "v3"}, {"k1", "again"}})));
        auto agent = agentWithInstrumentation(collector, c.options, "localhost");
        TestChannel channel(*agent, Client::kController);
        util::Properties toSend;
        toSend.put("alpha", "1");
        toSend.put("access.token", "secret");
        // The channel gets a pointer, so toSend has to stay alive until connect has written it.
        channel.m_toSend = &toSend;
        // Makes the channel read the list that the Collector sends behind the last handshake
        // answer.
        channel.m_readAnswer = true;

        ASSERT_EQ(0, channel.connect(Client::kReasonRegister)) << channel.getLastError().what();
        EXPECT_EQ("again", value(channel.m_received, "k1")) << "a later entry replaces an earlier one";
        EXPECT_EQ("", value(channel.m_received, "k2")) << "an empty value is read as empty";
        EXPECT_EQ("v3", value(channel.m_received, "")) << "an empty key is read as empty";
        // Four entries were sent, but k1 came twice, so three keys remain: k1, k2 and the empty
        // one.
        EXPECT_EQ(3u, channel.m_received.size());

        auto peer = collector.waitForChannelOfType(Client::kController);
        ASSERT_NE(nullptr, peer);
        ASSERT_TRUE(peer->waitForHandshake());
        // A map makes the comparison independent of the order in which the properties were sent.
        std::map<std::string, std::string> seen;
        for (const auto& entry : peer->handshake().properties) {
            EXPECT_EQ(testsupport::kCcsidUtf8, entry.first.ccsid);
            seen[entry.first.bytes] = entry.second.bytes;
        }
        EXPECT_EQ((std::map<std::string, std::string>{{"alpha", "1"}, {"access.token", "secret"}}), seen);
        // The name in the TLS handshake is the host from the server= option. It is checked for the
        // TLS row alone, as the other rows have no TLS session.
        if (c.transport == CollectorTransport::kTls) {
            EXPECT_EQ("localhost", peer->tls()->serverName());
        }
        channel.logOff(false);
        EXPECT_TRUE(peer->waitForClosed());
        EXPECT_TRUE(collector.errors().empty());
    }
}

TEST_F(ClientTest, TlsRefusesACollectorWithAnotherCertificate) {
    testsupport::TestPki trusted;
    // Both authorities can issue a certificate for "localhost", so the host name matches and the
    // issuer is the one thing that differs from what the agent trusts.
    testsupport::TestPki other("other CA");
    const std::string caFile = m_dir.file("ca.pem");
    ASSERT_TRUE(trusted.writeCaFile(caFile));
    FakeCollector collector(CollectorTransport::kTls, other.serverContext({"localhost"}));
    OptionAgent agent(options(collector.port(), {"usessl=true", "sslcafile=" + caFile}, "localhost"));
    InstrumentorClient instrumentation(&agent.agent(), &agent.configuration());
    agent.setInstrumentation(&instrumentation);

    // A reconnect is used because a failed registration would also move the agent on to its next
    // collector group. The exact status isn't fixed here; it must be non-zero and equal to the
    // last error.
    const int status = instrumentation.connect(Client::kReasonReconnect);
    EXPECT_NE(0, status);
    EXPECT_EQ(status, instrumentation.getLastError().getCode());
    EXPECT_NE(std::string::npos,
              std::string(instrumentation.getLastError().what()).find("certificate verify failed"))
        << instrumentation.getLastError().what();
    EXPECT_FALSE(instrumentation.isConnected());
    auto peer = collector.waitForChannel(0);
    ASSERT_NE(nullptr, peer);
    EXPECT_TRUE(peer->waitForClosed());
    EXPECT_FALSE(peer->tls()->handshakeError().empty());
    // The certificate is checked before the first handshake part is written, so agent name, host
    // name and properties stay unsent.
    EXPECT_EQ(0, peer->handshake().partsReceived) << "nothing of the handshake went to that Collector";
}

TEST_F(ClientTest, CollectorPropertyListsAreCheckedBeforeAnythingIsStored) {
    // Each answer is raw bytes behind a good handshake. In "negative value length" two entries are
    // announced: a=b arrives complete, then key c is followed by length -1. The result is 22 and
    // a=b isn't stored either, so entries are taken over after the whole list was read. A count of
    // 1000 is refused from the number alone, with no entries behind it.
    const struct {
        const char* name;
        std::string answer;
        int expected;
    } cases[] = {
        {"count 0", WireWriter().int32(0).bytes(), 0},
        {"count 1000", WireWriter().int32(1000).bytes(), 22},
        {"count -1", WireWriter().int32(-1).bytes(), 22},
        {"negative key length", WireWriter().int32(1).shortTextHeader(-2).bytes(), 22},
        {"negative value length",
         WireWriter().int32(2).shortText("a").shortText("b").shortText("c").shortTextHeader(-1).bytes(), 22},
        {"list cut short", WireWriter().int32(2).shortText("a").shortText("b").bytes(), 70014},
    };
    FakeCollector collector;
    auto agent = agentWithInstrumentation(collector);
    size_t next = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector.setBehaviour(Client::kController, std::make_shared<AnswerAfterHandshake>(c.answer));
        TestChannel channel(*agent, Client::kController);
        channel.m_readAnswer = true;
        // An entry from before the connect. It shows that a refused list neither adds to the
        // properties nor clears them, and that a count of 0 leaves them as they are.
        channel.m_received.put("keep", "1");
        // 70014 marks the row whose list announces two entries and delivers one. The client then
        // waits for bytes that don't come, so a shorter time-out is set.
        if (c.expected == 70014) {
            channel.setSocketTimeout(200000);
        }
        const int status = channel.connect(Client::kReasonRegister);
        auto peer = collector.waitForChannel(next++);
        ASSERT_NE(nullptr, peer);
        if (c.expected == 70014) {
            // Either code is right: 70007 if the client's time-out ends the wait, 70014 if the end
            // of the connection does.
            EXPECT_TRUE(status == 70007 || status == 70014) << status;
            peer->close();
        } else {
            EXPECT_EQ(c.expected, status) << channel.getLastError().what();
        }
        EXPECT_EQ(1u, channel.m_received.size()) << "nothing stored";
        EXPECT_EQ("1", value(channel.m_received, "keep"));
        // Tests the actual status and not the expected one, since the cut-short row may end with
        // either of two codes. A refused list also costs the channel its connection.
        if (status != 0) {
            EXPECT_EQ(status, channel.getLastError().getCode());
            EXPECT_FALSE(channel.isConnected());
            EXPECT_TRUE(peer->waitForClosed());
        }
    }
    EXPECT_TRUE(collector.errors().empty());
}

TEST_F(ClientTest, FailedRegistrationOfTheInstrumentationChannelMovesToTheNextGroup) {
    FakeCollector refusing;
    refusing.refuseConnections();
    FakeCollector working;
    // The file has to exist before the agent is built, because the agent reads its collectors at
    // that point. The refusing collector becomes the first group and the one from server= the
    // last.
    ASSERT_TRUE(
        testsupport::writeFile(m_dir.file("peers"), "127.0.0.1:" + std::to_string(refusing.port()) + "\n"));
    OptionAgent agent(options(working.port()));
    InstrumentorClient instrumentation(&agent.agent(), &agent.configuration());
    agent.setInstrumentation(&instrumentation);
    ASSERT_EQ(refusing.port(), agent.configuration().getCollector().m_port);

    EXPECT_EQ(111, instrumentation.connect(Client::kReasonReconnect));
    EXPECT_EQ(refusing.port(), agent.configuration().getCollector().m_port) << "a reconnect stays";
    // The failed registration still returns 111 and doesn't try the next group itself. It just
    // switches the configuration, so the caller's next connect is the one that reaches the working
    // collector.
    EXPECT_EQ(111, instrumentation.connect(Client::kReasonRegister));
    EXPECT_EQ(working.port(), agent.configuration().getCollector().m_port) << "a registration moves on";
    EXPECT_EQ(0, instrumentation.connect(Client::kReasonRegister));
}

TEST_F(ClientTest, LogOffConcurrentConnectsAndShutdownOfABlockedRead) {
    FakeCollector collector;
    auto agent = agentWithInstrumentation(collector);
    TestChannel channel(*agent);
    ASSERT_EQ(0, channel.connect(Client::kReasonRegister));
    // logOff(true) leaves the connection open for further use, logOff(false) closes it, which the
    // Collector sees as well.
    EXPECT_EQ(0, channel.logOff(true));
    EXPECT_TRUE(channel.isConnected()) << "kept open";
    EXPECT_EQ(0, channel.logOff(false));
    EXPECT_FALSE(channel.isConnected());
    EXPECT_TRUE(collector.waitForChannel(1)->waitForClosed());

    // Two threads connect the same channel at once: both succeed, and every connection the Collector saw
    // carried one whole handshake.
    std::vector<std::future<int>> results;
    // launch::async puts each connect on a thread of its own; a deferred call would run them one
    // after the other in get().
    for (int i = 0; i < 2; ++i) {
        results.push_back(
            std::async(std::launch::async, [&] { return channel.connect(Client::kReasonReconnect); }));
    }
    for (auto& result : results) {
        EXPECT_EQ(0, result.get());
    }
    EXPECT_TRUE(channel.isConnected());
    // Polled, because the collector may still be handling a connection when both connects have
    // returned. A peer counts as settled when its handshake is done or its connection is closed.
    EXPECT_TRUE(collector.waitFor([&] {
        for (const auto& peer : collector.channels()) {
            if (!peer->handshakeDone() && !peer->closed()) {
                return false;
            }
        }
        return true;
    }));

    // A read blocked on the channel ends when another thread shuts the connection down.
    std::promise<void> reading;
    // The reader holds the socket lock for the whole read, as a channel waiting for data would.
    // shutdownConnection() therefore has to work without that lock, or both threads would wait for
    // each other.
    auto blocked = std::async(std::launch::async, [&] {
        channel.lockSocket();
        // Signalled after the lock is taken, so the main thread shuts down while the lock is held.
        // The read itself may not have begun yet; it must fail in that case too.
        reading.set_value();
        int code = 0;
        try {
            channel.getConnection().readInt();
        } catch (const util::ConnectionError& e) {
            // The code stays 0 if readInt() returns normally, so a non-zero result proves that the
            // read ended with an error.
            code = e.getCode();
        }
        // Placed behind the catch, so the lock is released after a ConnectionError as well.
        channel.unlockSocket();
        return code;
    });
    reading.get_future().wait();
    channel.shutdownConnection();
    EXPECT_NE(0, blocked.get());
    EXPECT_FALSE(channel.isConnected());
    EXPECT_TRUE(collector.errors().empty());
}

}  // namespace
