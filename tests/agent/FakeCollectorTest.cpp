// The fake Collector of the channel tests, driven by a hand-made agent side: frames built with the
// independent codec and carried by the agent's socket connection (plain, TLS or HTTP tunnelling).

#include "support/FakeCollector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/LoadBalancingPeer.h"
#include "support/TestHelpers.h"
#include "support/TlsTestPeer.h"
#include "support/WireCodec.h"
#include "util/ConnectionError.h"
#include "util/SSLSocket.h"
#include "util/SocketConnection.h"

using testsupport::CollectorChannel;
using testsupport::CollectorFault;
using testsupport::CollectorTransport;
using testsupport::FakeCollector;
using testsupport::HandshakeScript;
using testsupport::HandshakeStep;
using testsupport::WireReader;
using testsupport::WireWriter;
using util::SocketConnection;

namespace {

// Five seconds. Both time-out arguments of the connection get this value unless a test passes a
// shorter first one.
constexpr int64_t kTimeout = 5000000;  // µs

// The agent's side, by hand.
class RawAgent {
public:
    RawAgent(FakeCollector& collector, const char* host = "127.0.0.1", int64_t timeout = kTimeout)
        : m_connection(nullptr, host, collector.port(), timeout, kTimeout, 4096) {}

    // Returns 0 on success, but a refused connection surfaces as a util::ConnectionError and not
    // as a status, so a test of a refusal needs a try block.
    int connect(int32_t kind = SocketConnection::kSocketPlain, ssl_ctx_st* context = nullptr) {
        return m_connection.connect(kind, context);
    }
    void send(const WireWriter& frames) {
        m_connection.sendExact(frames.bytes().data(), static_cast<int32_t>(frames.size()));
    }
    // Returns only with all n bytes; a shortfall ends in an exception. With keepOpen the
    // connection survives a read that timed out, so that a later read can still fetch the late
    // answer; without it the failed read gives the connection up.
    std::string read(size_t n, bool keepOpen = false) {
        std::string bytes(n, '\0');
        m_connection.receiveExact(&bytes[0], static_cast<int32_t>(n), keepOpen);
        return bytes;
    }
    int32_t readInt32() { return WireReader(read(4)).int32(); }
    int16_t readInt16() { return WireReader(read(2)).int16(); }
    // The error code of a read of n bytes, 0 when it succeeded.
    int readFails(size_t n, bool keepOpen = false) {
        // Only a ConnectionError becomes a code; any other exception leaves the method and fails
        // the calling test.
        try {
            read(n, keepOpen);
            return 0;
        } catch (const util::ConnectionError& e) {
            return e.getCode();
        }
    }

    // The whole handshake of a channel of the type, with one property.
    void handshake(int32_t type) {
        // Four parts, each sent only after the answer to the one before has been read. This first
        // one is five int32: the opening 1, then the version numbers 7, 1, 2 and 3, which the
        // Collector records as version[0] to version[3].
        send(WireWriter().int32(1).int32(7).int32(1).int32(2).int32(3));
        EXPECT_EQ(200, readInt32());
        send(WireWriter().text(testsupport::kCcsidAscii, "UTF-8"));
        // The charset part is answered with a two-byte CCSID, not with a four-byte status. Reading
        // four bytes here would wait for two that do not come.
        EXPECT_EQ(testsupport::kCcsidUtf8, readInt16());
        // Order and widths matter, since no field carries a tag. Of these values 4711 ends up as
        // the pid, the int8 4 as the agent type, the int32 2 as the reason and the int64 as the
        // start time; the channel type stands just before the last.
        send(WireWriter()
                 .text(1209, "agent")
                 .text(1209, "host")
                 .int32(4711)
                 .text(1209, "Linux")
                 .text(1209, "x86")
                 .int32(32)
                 .int8(4)
                 .int32(2)
                 .int32(type)
                 .int64(123456789));
        EXPECT_EQ(200, readInt32());
        // The leading 1 is the number of key and value pairs that follow.
        send(WireWriter().int32(1).text(1209, "key").text(1209, "value"));
        EXPECT_EQ(200, readInt32());
    }

    SocketConnection& connection() { return m_connection; }

private:
    SocketConnection m_connection;
};

// One way to reach the Collector, seen from both ends: transport sets up the Collector and kind
// the agent's socket, so the two have to match.
struct TransportCase {
    const char* name;
    CollectorTransport transport;
    int32_t kind;
};

// Holds the certificates of a test and at most one client context, which the test's agents share
// and TearDown releases.
class FakeCollectorTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_clientContext != nullptr) {
            util::releaseOpenSSL(&m_clientContext);
        }
    }
    // Built on first use, so tests without TLS write no CA file. The CA comes from the same m_pki
    // that issues the Collector's certificate, which is why the client accepts it. EXPECT is used
    // because the ASSERT macros need a function returning void.
    ssl_ctx_st* clientContext() {
        if (m_clientContext == nullptr) {
            const std::string caFile = m_dir.file("ca.pem");
            EXPECT_TRUE(m_pki.writeCaFile(caFile));
            util::TlsSettings settings;
            settings.caFile = caFile.c_str();
            EXPECT_EQ(0, util::initOpenSSL(&m_clientContext, settings));
        }
        return m_clientContext;
    }

    testsupport::TempDir m_dir;
    testsupport::TestPki m_pki;
    ssl_ctx_st* m_clientContext = nullptr;
};

TEST_F(FakeCollectorTest, RunsTheHandshakeAndRecordsTheChannelOverEveryTransport) {
    const TransportCase cases[] = {
        {"plain", CollectorTransport::kPlain, SocketConnection::kSocketPlain},
        {"tls", CollectorTransport::kTls, SocketConnection::kSocketTls},
        {"tunnel", CollectorTransport::kHttpTunnel, SocketConnection::kSocketHttpTunnel},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate is made out to localhost, so the agent below connects by that name and
        // not by its default address.
        FakeCollector collector(c.transport, m_pki.serverContext({"localhost"}));
        RawAgent agent(collector, "localhost");
        ASSERT_EQ(0, agent.connect(c.kind, clientContext()));
        agent.handshake(103);
        // The last handshake answer has been read by now, so these bytes cannot be taken for part
        // of the handshake.
        agent.send(WireWriter().raw("payload"));
        auto channel = collector.waitForChannelOfType(103);
        ASSERT_NE(nullptr, channel);
        ASSERT_TRUE(channel->waitForHandshake());
        // Seven is the length of "payload". Waiting for it before the close makes sure the bytes
        // have been recorded; the exact comparison after the close then shows that nothing else
        // came in.
        EXPECT_TRUE(collector.waitFor([&] { return channel->receivedAfterHandshake().size() >= 7; }));
        agent.connection().close();
        ASSERT_TRUE(channel->waitForClosed());
        EXPECT_EQ("payload", channel->receivedAfterHandshake());
        // An agent that closes after a complete handshake leaves no failure on the channel.
        EXPECT_EQ("", channel->failure());
        testsupport::HandshakeInfo info = channel->handshake();
        EXPECT_EQ(7, info.version[0]);
        EXPECT_EQ(3, info.version[3]);
        EXPECT_EQ("UTF-8", info.charset.bytes);
        EXPECT_EQ("agent", info.agentName.bytes);
        EXPECT_EQ(4711, info.pid);
        EXPECT_EQ(4, info.agentType);
        EXPECT_EQ(2, info.reason);
        EXPECT_EQ(123456789, info.startTime);
        ASSERT_EQ(1u, info.properties.size());
        EXPECT_EQ("key", info.properties[0].first.bytes);
        // The parts are the version, the charset, the agent's description and the properties.
        EXPECT_EQ(4, info.partsReceived);
        // The TLS side is asked for only in the TLS case; the name is the one the client sent in
        // its handshake.
        if (c.transport == CollectorTransport::kTls) {
            EXPECT_EQ("localhost", channel->tls()->serverName());
        }
        EXPECT_TRUE(collector.errors().empty());
    }
}

// The scripts are used up in the order they were queued, one per connection, so the blocks below
// must stay in the same order as the queue calls.
TEST_F(FakeCollectorTest, ScriptedAnswersAndFaults) {
    FakeCollector collector;
    // A status in place of the first answer.
    collector.queueHandshake(HandshakeScript::answering(HandshakeStep::kAnswer1, 401));
    // Garbage in place of the CCSID.
    HandshakeScript garbage = HandshakeScript::failing(HandshakeStep::kCcsid, CollectorFault::kGarbage);
    // Three bytes where two are due, and none of them zero, so that plain string literals carry
    // them whole.
    garbage.garbage = "\x01\x02\x03";
    collector.queueHandshake(garbage);
    // Closed instead of the first answer.
    collector.queueHandshake(HandshakeScript::failing(HandshakeStep::kAnswer1, CollectorFault::kClose));
    // Never answered.
    collector.queueHandshake(HandshakeScript::failing(HandshakeStep::kAnswer1, CollectorFault::kSilent));

    const WireWriter part1 = WireWriter().int32(1).int32(1).int32(2).int32(3).int32(4);
    {
        RawAgent agent(collector);
        ASSERT_EQ(0, agent.connect());
        agent.send(part1);
        EXPECT_EQ(401, agent.readInt32());
    }
    {
        RawAgent agent(collector);
        ASSERT_EQ(0, agent.connect());
        agent.send(part1);
        EXPECT_EQ(200, agent.readInt32());
        agent.send(WireWriter().text(367, "C"));
        EXPECT_EQ("\x01\x02\x03", agent.read(3));
    }
    {
        RawAgent agent(collector);
        ASSERT_EQ(0, agent.connect());
        agent.send(part1);
        // Only some error is expected here, as the code of a read on a closed connection is not
        // what the test is about.
        EXPECT_NE(0, agent.readFails(4));
    }
    {
        // 100000 µs, a tenth of a second, keeps the wait for the missing answer short.
        RawAgent agent(collector, "127.0.0.1", 100000);
        ASSERT_EQ(0, agent.connect());
        agent.send(part1);
        EXPECT_EQ(70007, agent.readFails(4));
        // Channels are counted from 0 in the order of connection, so this is the fourth agent's.
        auto channel = collector.waitForChannel(3);
        ASSERT_NE(nullptr, channel);
        // The agent is still in scope: its timed-out read, made without keepOpen, is what closed
        // the connection.
        EXPECT_TRUE(channel->waitForClosed());
        // Five int32 of four bytes each: the first part and nothing after it.
        EXPECT_EQ(20u, channel->receivedSize());
    }
    EXPECT_TRUE(collector.errors().empty());
}

// Bytes written after a channel's handshake, before its behaviour serves it; then served, or closed.
TEST_F(FakeCollectorTest, WritesBytesAfterTheHandshakeThenServesOrCloses) {
    FakeCollector collector;
    // These scripts wait for channels of type 102 only. The first such channel gets "after" and
    // stays open, the second gets "cut" and is closed.
    collector.queueHandshakeFor(102, HandshakeScript::sendingAfterHandshake("after", false));
    collector.queueHandshakeFor(102, HandshakeScript::sendingAfterHandshake("cut", true));
    {
        RawAgent agent(collector);
        ASSERT_EQ(0, agent.connect());
        agent.handshake(102);
        EXPECT_EQ("after", agent.read(5));
        agent.send(WireWriter().raw("payload"));
        auto channel = collector.waitForChannelOfType(102, 0);
        ASSERT_NE(nullptr, channel);
        EXPECT_TRUE(collector.waitFor([&] { return channel->receivedAfterHandshake() == "payload"; }));
        EXPECT_FALSE(channel->closed()) << "served on";
    }
    {
        RawAgent agent(collector);
        ASSERT_EQ(0, agent.connect());
        agent.handshake(102);
        EXPECT_EQ("cut", agent.read(3));
        EXPECT_NE(0, agent.readFails(1)) << "closed after the bytes";
        // The index counts channels of this type from 0, so 1 is the second agent's.
        auto channel = collector.waitForChannelOfType(102, 1);
        ASSERT_NE(nullptr, channel);
        EXPECT_TRUE(channel->waitForClosed());
        // A close that the script asked for does not count as a failure of the channel.
        EXPECT_EQ("", channel->failure());
    }
    EXPECT_TRUE(collector.errors().empty());
}

TEST_F(FakeCollectorTest, LoadBalancingRequestsGetTheirAnswers) {
    FakeCollector collector;
    auto behaviour =
        std::make_shared<testsupport::LoadBalancingBehaviour>(std::vector<testsupport::LoadBalancingAnswer>{
            testsupport::LoadBalancingAnswer::list({"a:1|b", "c:3"})});
    collector.setBehaviour(testsupport::kLoadBalancingChannelType, behaviour);
    RawAgent agent(collector);
    ASSERT_EQ(0, agent.connect());
    // A request has a form of its own: 38 in front, four version numbers and a 64-bit identity,
    // here negative to show that the sign survives.
    agent.send(WireWriter().int32(38).int32(1).int32(2).int32(3).int32(4).int64(-5));
    EXPECT_EQ(200, agent.readInt32());
    // After the status comes the number of entries, then each entry as a two-byte length and its
    // bytes: 5 for "a:1|b", 3 for "c:3".
    EXPECT_EQ(2, agent.readInt16());
    EXPECT_EQ(5, agent.readInt16());
    EXPECT_EQ("a:1|b", agent.read(5));
    EXPECT_EQ(3, agent.readInt16());
    EXPECT_EQ("c:3", agent.read(3));
    agent.send(WireWriter().int32(200));
    // The send returns before the Collector has read the acknowledgement, so the test has to wait
    // for it to be recorded.
    ASSERT_TRUE(collector.waitFor([&] {
        auto requests = behaviour->requests();
        return requests.size() == 1 && requests[0].acknowledgement == 200;
    }));
    EXPECT_EQ(-5, behaviour->requests()[0].identity);
    EXPECT_EQ(4, behaviour->requests()[0].version[3]);
    // The request has no field for the channel type; the Collector assigns 110 itself.
    EXPECT_EQ(110, collector.channel(0)->type());
}

TEST_F(FakeCollectorTest, RefusesRestartsOnTheSamePortAndStalls) {
    FakeCollector collector;
    const uint16_t port = collector.port();
    // Echoes each int32. The loop has no exit of its own and ends when a read or write throws, as
    // on a closed connection.
    collector.setBehaviour(103, std::make_shared<testsupport::ServeBehaviour>([](CollectorChannel& channel) {
                               for (;;) {
                                   channel.writeInt32(channel.readInt32());
                               }
                           }));

    collector.refuseConnections();
    {
        RawAgent agent(collector);
        try {
            agent.connect();
            ADD_FAILURE() << "connected to a collector that refuses connections";
        } catch (const util::ConnectionError& e) {
            EXPECT_EQ(111, e.getCode());
        }
    }
    collector.acceptConnections();
    EXPECT_EQ(port, collector.port());

    RawAgent agent(collector, "127.0.0.1", 200000);
    ASSERT_EQ(0, agent.connect());
    agent.handshake(103);
    // The refused attempt made no channel, so index 0 is the first accepted connection.
    auto channel = collector.waitForChannel(0);
    ASSERT_TRUE(channel->waitForHandshake());
    // The stall comes after the handshake and before the 42 is sent, so that only the echo is held
    // back.
    channel->stall();
    agent.send(WireWriter().int32(42));
    // keepOpen is needed because the same connection must still deliver the 42 after the resume.
    EXPECT_EQ(70007, agent.readFails(4, true)) << "a stalled channel does not answer";
    channel->resume();
    EXPECT_EQ(42, agent.readInt32());

    collector.restart();
    EXPECT_EQ(port, collector.port());
    EXPECT_TRUE(channel->closed());
    EXPECT_NE(0, agent.readFails(4)) << "the restart closed the channel";
    RawAgent again(collector);
    ASSERT_EQ(0, again.connect());
    again.handshake(103);
    again.send(WireWriter().int32(43));
    EXPECT_EQ(43, again.readInt32());
    // The channel from before the restart still counts; the refused attempt never did.
    EXPECT_EQ(2u, collector.channelCount());
}

}  // namespace
