// The Java agent's instrumentation channel against the fake Collector on loopback: the blacklist after the
// first handshake, the agent class download, the transformation exchange with every kind of answer, the
// notices without answer, hostile answers (the channel closes, nothing is sized by them, the next class gets
// a fresh channel) and the OutOfMemoryError watch of the ping.

#include "technology/java/JavaInstrumentorClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/java/JavaClientTestSupport.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"

namespace {

using agent::Client;
using javatest::binText;
using javatest::RecordingServices;
using technology::java::JavaInstrumentorClient;
using technology::java::TransformationResult;
using testsupport::AgentClassesAnswer;
using testsupport::FakeCollector;
using testsupport::InstrumentationBehaviour;
using testsupport::InstrumentationRequest;
using testsupport::TransformAnswer;
using testsupport::WireReader;
using testsupport::WireWriter;

// The initialiser runs during static initialisation, which registers the environment before
// RUN_ALL_TESTS; googletest then owns it and sets it up ahead of the first test. The variable
// exists to make that call happen.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// The loader number goes into the transform requests and the ClassInfo objects, and the tests look
// for the same number in what the fake Collector received.
constexpr int32_t kLoader = 77;

// Turns the 16-byte class key into a string that compares directly with testsupport::md5Digest.
// The length is given explicitly because a digest may contain zero bytes; a missing key gives the
// six-character "<null>", which no 16-byte digest can equal.
std::string keyText(const TransformationResult& result) {
    return result.classKey == nullptr ? std::string("<null>")
                                      : std::string(reinterpret_cast<const char*>(result.classKey.get()), 16);
}

// A test scripts m_peer, then calls make() and connect(), then drives m_client and reads back what
// the peer recorded. Whatever the handshake itself delivers, such as properties and the blacklist,
// has to be scripted before connect(), because a later reconnect does not fetch the blacklist
// again.
class JavaInstrumentorClientTest : public ::testing::Test {
protected:
    JavaInstrumentorClientTest() : m_peer(testsupport::instrumentationOf(m_collector)) {}

    // Stops the client and the agent while the collector, the directory and the services they were
    // built on are still alive.
    void TearDown() override { stop(); }

    // The agent and its channel, not yet connected.
    void make(const std::vector<std::string>& options = {}) {
        // The caller's options are appended after these defaults. make({"sotimeout=1"}) therefore
        // passes "sotimeout=60" and then "sotimeout=1", and the stall tests count on the later
        // value winning.
        std::vector<std::string> all = {"server=127.0.0.1:" + std::to_string(m_collector.port()),
                                        "collectorlist=" + m_dir.file("peers"), "sotimeout=60"};
        all.insert(all.end(), options.begin(), options.end());
        // Replacing the agent destroys the previous one, so a test that calls make() again has to
        // call stop() first; otherwise the old client would outlive the agent it points to.
        m_agent.reset(new channeltest::OptionAgent(all, agent::BaseAgent::kJavaAgent));
        m_client.reset(new JavaInstrumentorClient(&m_agent->agent(), &m_agent->configuration(), &m_services));
        // The agent gets a plain pointer while m_client keeps ownership, which is why stop() has
        // to take the pointer back before it destroys the client.
        m_agent->setInstrumentation(m_client.get());
    }
    // The ASSERT leaves only this helper: a failed connect marks the test as failed, but the
    // calling test body carries on with its next statement.
    void connect(int32_t reason = Client::kReasonRegister) {
        ASSERT_EQ(0, m_client->connect(reason)) << m_client->getLastError().what();
    }
    // The order matters: first the agent forgets the client, then the client goes, and last the
    // agent, whose configuration the client was given by address. It may be called with nothing
    // made or twice in a row, since the pointers are then null and the resets do nothing.
    void stop() {
        if (m_agent != nullptr) {
            m_agent->setInstrumentation(nullptr);
        }
        m_client.reset();
        m_agent.reset();
    }
    // Adds the property to a copy of the current script and puts the copy back, so other scripted
    // settings stay. It has to run before connect(), because the property reaches the client with
    // the handshake.
    void recoveryOn() {
        testsupport::InstrumentationScript script = m_peer.script();
        script.properties.emplace_back("agent.recoveryenabled", "true");
        m_peer.setScript(script);
    }

    // The requests after the handshake's blacklist request.
    std::vector<InstrumentationRequest> requestsAfterBlacklist() const {
        // Leaves out the blacklist request by its code and keeps the others in the order they
        // arrived, so tests can index their own requests from 0 whatever the handshake asked for.
        std::vector<InstrumentationRequest> out;
        for (const InstrumentationRequest& request : m_peer.requests()) {
            if (request.code != JavaInstrumentorClient::kRequestBlacklist) {
                out.push_back(request);
            }
        }
        return out;
    }

    // Passes the string's data and size, so class bytes may contain zeros. An empty string becomes
    // a size of 0, which TransformClass refuses as invalid input. With timed set, the request goes
    // out as kRequestTransformTimed, and its answer carries a processing time as well.
    int32_t transform(const std::string& name, const std::string& bytes, TransformationResult& result,
                      bool timed = false) {
        return m_client->TransformClass(name.c_str(), kLoader, reinterpret_cast<const uint8_t*>(bytes.data()),
                                        static_cast<int32_t>(bytes.size()), timed, result);
    }

    // The members are destroyed in reverse order, so the declaration order is a rule: m_peer
    // refers into m_collector and must follow it, and m_client comes last because it points to
    // both m_agent and m_services.
    FakeCollector m_collector;
    InstrumentationBehaviour& m_peer;
    testsupport::TempDir m_dir;
    RecordingServices m_services;
    std::unique_ptr<channeltest::OptionAgent> m_agent;
    std::unique_ptr<JavaInstrumentorClient> m_client;
};

TEST_F(JavaInstrumentorClientTest, TheFirstHandshakeFetchesTheBlacklistAndTheCollectorsExclusions) {
    testsupport::InstrumentationScript script;
    script.properties.emplace_back("agent.exclude", "starts:com.acme");
    m_peer.setScript(script);
    // Three entries but two distinct names. The second com.acme.Refused carries another digest, so
    // the transform of the bytes "refused" further down also shows which of the two entries was
    // kept.
    m_peer.setBlacklist({{"com.acme.Refused", testsupport::md5Digest("refused")},
                         {"com.acme.Refused", testsupport::md5Digest("other")},
                         {"org.x.Y$Z", testsupport::md5Digest("y")}});
    make();
    connect();
    EXPECT_EQ(1u, m_peer.servedCount(JavaInstrumentorClient::kRequestBlacklist));
    // A name that comes twice keeps its first entry.
    EXPECT_EQ(2u, m_client->getBlacklistSize());
    EXPECT_EQ(std::vector<std::string>{"starts:com.acme"}, m_services.exclusions());

    // Reconnects fetch nothing again and keep the list.
    m_client->logOff(1, false, false, false);
    // The reason differs from the first connect, and the counts after it must not move: still one
    // blacklist request served and still two names held.
    connect(Client::kReasonReconnect);
    EXPECT_EQ(1u, m_peer.servedCount(JavaInstrumentorClient::kRequestBlacklist));
    EXPECT_EQ(2u, m_client->getBlacklistSize());

    TransformationResult result;
    // The blacklist was sent with dots and the class is looked up with slashes, so a match needs
    // both forms brought together. The class key is filled in even though the class is not
    // transformed.
    EXPECT_EQ(JavaInstrumentorClient::kStatusNoNewBytes, transform("com/acme/Refused", "refused", result));
    EXPECT_EQ(testsupport::md5Digest("refused"), keyText(result));
    m_client->clearBlacklist();
    EXPECT_EQ(0u, m_client->getBlacklistSize());
}

TEST_F(JavaInstrumentorClientTest, TheDebugFlagLeavesTheBlacklistAlone) {
    m_peer.setBlacklist({{"a.B", testsupport::md5Digest("b")}});
    make();
    // The flag has to be set between make(), which creates the configuration, and connect(), whose
    // handshake would otherwise fetch the list.
    m_agent->configuration().getDebugFlags()->debugDisableBlackListNative = true;
    connect();
    EXPECT_EQ(0u, m_client->getBlacklistSize());
    EXPECT_EQ(0u, m_peer.servedCount(JavaInstrumentorClient::kRequestBlacklist));
}

// A blacklisted class with the very bytes the Collector refused is only reported (request 37, not flushed:
// it leaves with the next request); with other bytes it goes through the exchange.
TEST_F(JavaInstrumentorClientTest, ABlacklistedClassIsReportedUnlessItsBytesChanged) {
    m_peer.setBlacklist({{"com.acme.Refused", testsupport::md5Digest("refused bytes")}});
    make();
    connect();
    TransformationResult result;
    EXPECT_EQ(JavaInstrumentorClient::kStatusNoNewBytes,
              transform("com/acme/Refused", "refused bytes", result));
    EXPECT_EQ(nullptr, result.newBytes);
    // The name is the same but the digest of the bytes differs, so the class is sent for
    // transformation. The peer has no answer queued and replies with no new bytes, so the status
    // equals that of the first call; only the recorded requests tell the two paths apart.
    EXPECT_EQ(JavaInstrumentorClient::kStatusNoNewBytes,
              transform("com/acme/Refused", "changed bytes", result));
    // The notice for the first class was written to the stream before this transform request, so
    // once the transform has arrived the notice has arrived too, and both can be checked without a
    // further wait.
    ASSERT_TRUE(m_peer.waitForRequests(m_collector, JavaInstrumentorClient::kRequestTransform, 1));
    const std::vector<InstrumentationRequest> requests = requestsAfterBlacklist();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(JavaInstrumentorClient::kRequestBlacklisted, requests[0].code);
    ASSERT_EQ(1u, requests[0].texts.size());
    EXPECT_EQ(1209, requests[0].texts[0].ccsid);
    EXPECT_EQ("com/acme/Refused", requests[0].texts[0].bytes);
    EXPECT_EQ((std::vector<int64_t>{kLoader}), requests[0].numbers);
    EXPECT_EQ(std::vector<std::string>{testsupport::md5Digest("refused bytes")}, requests[0].raws);
    EXPECT_EQ(JavaInstrumentorClient::kRequestTransform, requests[1].code);
    EXPECT_EQ("changed bytes", requests[1].raws[0]);
}

TEST_F(JavaInstrumentorClientTest, TransformationRequestsCarryTheClassBytesLoaderAndDigest) {
    make();
    connect();
    // The four leading bytes are the magic number of a Java class file. With 70000 letters after
    // them the class has 70004 bytes, more than a 16-bit length can hold (65535), so a shortened
    // length field would show.
    const std::string bytes = "\xca\xfe\xba\xbe" + testsupport::letterPattern(70000);
    TransformationResult result;
    EXPECT_EQ(JavaInstrumentorClient::kStatusNoNewBytes, transform("a/Big", bytes, result));
    EXPECT_EQ(JavaInstrumentorClient::kStatusNoNewBytes, transform("a/Big", bytes, result, true));
    const std::vector<InstrumentationRequest> requests = requestsAfterBlacklist();
    ASSERT_EQ(2u, requests.size());
    // The plain and the timed request differ in their code alone. Both payloads hold, in this
    // order, the 32-bit size, the class bytes, the loader number and the 16-byte digest, and
    // atEnd() shows that nothing follows.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(i == 0 ? JavaInstrumentorClient::kRequestTransform
                         : JavaInstrumentorClient::kRequestTransformTimed,
                  requests[i].code);
        WireReader payload(requests[i].payload);
        EXPECT_EQ(static_cast<int32_t>(bytes.size()), payload.int32());
        EXPECT_EQ(bytes, payload.raw(bytes.size()));
        EXPECT_EQ(kLoader, payload.int32());
        EXPECT_EQ(testsupport::md5Digest(bytes), payload.raw(16));
        EXPECT_TRUE(payload.atEnd());
    }
    EXPECT_EQ(testsupport::md5Digest(bytes), keyText(result));
}

// One answer for the peer to send, whether the class is sent as a timed request, and the status
// TransformClass must return for it.
struct AnswerCase {
    const char* name;
    bool timed;
    TransformAnswer answer;
    int32_t status;
};

// Runs the answers over one connection, one after another. If a part of an answer were left
// unread, the next read would start in the middle of it, so the ping after each case checks that
// the client consumed exactly what was sent.
TEST_F(JavaInstrumentorClientTest, EveryKindOfAnswerIsReadToItsEnd) {
    recoveryOn();
    make();
    connect();
    // The recovery cases depend on this: the property must have reached the client in the
    // handshake before the blobs in the answers can be expected to be read.
    ASSERT_TRUE(m_client->isRecoveryEnabled());
    TransformAnswer unchanged;
    TransformAnswer instrumented;
    instrumented.newBytes = "\xca\xfe\xba\xbe new class";
    // The richer answers are copies of simpler ones with more parts filled in, so a failing case
    // points at the part that was added.
    TransformAnswer withClasses = instrumented;
    withClasses.additionalClasses = {"com.vantorell.diagnostics.agent.Helper", "a.B"};
    withClasses.extraClass = "extra class file";
    TransformAnswer timed = instrumented;
    // The value is above 4294967295, the largest unsigned 32-bit number, so it survives only if
    // the time is carried and stored in 64 bits.
    timed.processingMicros = 123456789012LL;
    TransformAnswer recovery = instrumented;
    recovery.recoveryInfo = "transformation recovery";
    recovery.apiStringData = "api strings";
    TransformAnswer recoveryWithoutApiStrings = unchanged;
    recoveryWithoutApiStrings.recoveryInfo = "only the first";
    const AnswerCase cases[] = {
        {"unchanged", false, unchanged, JavaInstrumentorClient::kStatusNoNewBytes},
        {"new bytes", false, instrumented, 0},
        {"additional and extra classes", false, withClasses, 0},
        {"processing time", true, timed, 0},
        {"recovery blobs", false, recovery, 0},
        {"one recovery blob", false, recoveryWithoutApiStrings, JavaInstrumentorClient::kStatusNoNewBytes},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_peer.queueTransformAnswer(c.answer);
        TransformationResult result;
        ASSERT_EQ(c.status, transform("a/B", "class bytes", result, c.timed))
            << m_client->getLastError().what();
        // binText gives "<null>" for a null pointer, so an empty part of the answer is expected to
        // leave the result's pointer null and not to produce an empty buffer.
        EXPECT_EQ(c.answer.newBytes.empty() ? "<null>" : c.answer.newBytes, binText(result.newBytes.get()));
        std::vector<std::string> classes;
        for (const util::String& name : result.additionalClasses) {
            classes.push_back(name.c_str());
        }
        // The additional class names come back with their dots, unlike agent classes with bytes,
        // whose names are stored with slashes.
        EXPECT_EQ(c.answer.additionalClasses, classes);
        EXPECT_EQ(c.answer.extraClass.empty() ? "<null>" : c.answer.extraClass,
                  binText(result.extraClass.get()));
        EXPECT_EQ(c.timed ? c.answer.processingMicros : 0, result.processingMicros);
        EXPECT_EQ(c.answer.recoveryInfo.empty() ? "<null>" : c.answer.recoveryInfo,
                  binText(result.recoveryInfo.get()));
        // The stream stays in step: the channel answers the next request.
        EXPECT_TRUE(m_client->isConnected());
        EXPECT_EQ(0, m_client->sendPingRequest());
    }
    // The API strings go to the agent's recovery information and not into the result. The fifth
    // case sent "api strings" and the sixth sent none, yet the value is still there after the
    // loop, so an answer without them does not clear it.
    const util::Bin apiStrings = m_agent->agent().getRecoveryInformation()->getApiStringData();
    EXPECT_EQ("api strings", binText(&apiStrings));
}

TEST_F(JavaInstrumentorClientTest, NothingIsSentWhileInstrumentationIsOffOrTheChannelIsDown) {
    make();
    TransformationResult result;
    // There is no connection yet, so the class is turned away before its digest is handed out and
    // classKey stays null.
    EXPECT_EQ(JavaInstrumentorClient::kStatusNotSent, transform("a/B", "bytes", result));
    EXPECT_EQ(nullptr, result.classKey);
    // The channel is still down here, yet the status is the one for invalid input: the parameters
    // are checked before the state of the channel.
    EXPECT_EQ(JavaInstrumentorClient::kStatusInvalidInput,
              m_client->TransformClass(nullptr, 1, nullptr, 0, false, result));
    EXPECT_STREQ("skipping class instrumentation due to invalid input parameters",
                 m_client->getLastError().what());
    // The name and the pointer are valid this time, which leaves the size of 0 as the reason for
    // the refusal.
    const uint8_t byte = 1;
    EXPECT_EQ(JavaInstrumentorClient::kStatusInvalidInput,
              m_client->TransformClass("a/B", 1, &byte, 0, false, result));
    connect();
    // The channel is up at this point, so the non-zero instrumentation state alone keeps the class
    // from being sent.
    m_agent->agent().storeInstrumentationState(9);
    EXPECT_EQ(JavaInstrumentorClient::kStatusNotSent, transform("a/B", "bytes", result));
    EXPECT_TRUE(m_peer.requests(JavaInstrumentorClient::kRequestTransform).empty());
}

// The bytes sent as the whole answer, whether the peer closes the connection after them, and the
// status expected. closeAfter is set where the answer ends too early, so that the client meets the
// end of the stream and need not wait out its 60-second time-out.
struct HostileCase {
    const char* name;
    std::string answer;
    bool closeAfter;
    int32_t status;  // 0: any connection error code
};

// Hostile answers leave the class as it is, close the channel (the stream is out of step) and size nothing
// by what they announce; after a reconnect the next class goes through cleanly.
TEST_F(JavaInstrumentorClientTest, HostileTransformationAnswersCloseTheChannel) {
    // With recovery off, the cases with a malformed recovery blob would have no blob to read.
    recoveryOn();
    make();
    connect();
    // The rest of a valid answer after the class bytes: no additional classes, no extra class and
    // an empty recovery blob. The last check of this test uses it.
    const std::string tail = WireWriter().int16(0).int32(0).blob("").bytes();
    // The cases move through the answer field by field. Where closeAfter is false the connection
    // stays open, so the client has to refuse on the bytes it already has: 64 * 1024 * 1024 + 1 =
    // 67108865 is one byte over the limit and must fail without waiting for a class that is not
    // coming. The cut answers announce more than they send and end in a connection error whose
    // code is left open.
    const HostileCase cases[] = {
        {"status 500", WireWriter().int32(500).bytes(), false,
         JavaInstrumentorClient::kStatusInvalidResponse},
        {"class above 64 MiB", WireWriter().int32(200).int32(64 * 1024 * 1024 + 1).bytes(), false, 22},
        {"class of 2 GiB", WireWriter().int32(200).int32(0x7fffffff).bytes(), false, 22},
        {"negative class count", WireWriter().int32(200).int32(0).int16(-1).bytes(), false, 22},
        {"negative class name length", WireWriter().int32(200).int32(0).int16(1).shortTextHeader(-2).bytes(),
         false, 22},
        {"a good class name, then a negative length",
         WireWriter().int32(200).int32(0).int16(2).shortText("org/acme/Helper").shortTextHeader(-2).bytes(),
         false, 22},
        {"new bytes and a class name, then a cut extra class",
         WireWriter()
             .int32(200)
             .int32(3)
             .raw("new")
             .int16(1)
             .shortText("org/acme/Helper")
             .int32(100)
             .raw("cut")
             .bytes(),
         true, 0},
        {"32767 class names announced, none sent", WireWriter().int32(200).int32(0).int16(32767).bytes(),
         true, 0},
        {"extra class above 64 MiB", WireWriter().int32(200).int32(0).int16(0).int32(0x7fffffff).bytes(),
         false, 22},
        {"recovery blob with a wrong parity",
         WireWriter().int32(200).int32(0).int16(0).int32(0).blobHeader(4, 0x1234).raw("abcd").bytes(), false,
         22},
        {"negative recovery blob",
         WireWriter().int32(200).int32(0).int16(0).int32(0).blobHeader(-5, ~0u).bytes(), false, 22},
        {"class cut short", WireWriter().int32(200).int32(1000).raw("only this").bytes(), true, 0},
        {"close after the status", WireWriter().int32(200).bytes(), true, 0},
        {"close before the status", "", true, 0},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty string removes a fixed answer, as the reset further down does. The case that
        // sends nothing therefore sets a one-byte placeholder and silences the peer, and the close
        // then comes without a status.
        m_peer.setAnswer(JavaInstrumentorClient::kRequestTransform,
                         c.answer.empty() ? std::string(1, '\0') : c.answer);
        if (c.answer.empty()) {
            m_peer.setSilent(JavaInstrumentorClient::kRequestTransform, true);
        }
        m_peer.setCloseAfterAnswer(JavaInstrumentorClient::kRequestTransform, c.closeAfter);
        TransformationResult result;
        const int32_t status = transform("a/B", "bytes", result);
        if (c.status != 0) {
            EXPECT_EQ(c.status, status) << m_client->getLastError().what();
        } else {
            // Both 0 and kStatusNoNewBytes mean that the answer was read to its end, so a cut
            // answer must give neither; the other codes are accepted.
            EXPECT_NE(0, status);
            EXPECT_NE(JavaInstrumentorClient::kStatusNoNewBytes, status);
        }
        // Nothing of a half-read answer is left for the caller to act on.
        EXPECT_EQ(nullptr, result.newBytes);
        EXPECT_TRUE(result.additionalClasses.empty()) << result.additionalClasses.size();
        EXPECT_EQ(nullptr, result.extraClass);
        EXPECT_EQ(nullptr, result.recoveryInfo);
        EXPECT_FALSE(m_client->isConnected());
        // A transform does not reopen the channel by itself, so the class is not sent until
        // reconnect() has succeeded.
        EXPECT_EQ(JavaInstrumentorClient::kStatusNotSent, transform("a/B", "bytes", result));

        // The peer must be back to normal before the next class is sent, or the queued good answer
        // would not be the one served.
        m_peer.setAnswer(JavaInstrumentorClient::kRequestTransform, "");
        m_peer.setSilent(JavaInstrumentorClient::kRequestTransform, false);
        m_peer.setCloseAfterAnswer(JavaInstrumentorClient::kRequestTransform, false);
        ASSERT_EQ(0, m_client->reconnect()) << m_client->getLastError().what();
        TransformAnswer good;
        good.newBytes = "fresh";
        m_peer.queueTransformAnswer(good);
        // Reuses the result of the refused call, so this also checks that a result object can be
        // filled after a failure.
        ASSERT_EQ(0, transform("a/B", "bytes", result));
        EXPECT_EQ("fresh", binText(result.newBytes.get()));
    }
    // A negative length is the Collector's "no new bytes": the rest of the answer follows in step.
    m_peer.setAnswer(JavaInstrumentorClient::kRequestTransform,
                     WireWriter().int32(200).int32(-1).raw(tail).bytes());
    TransformationResult result;
    EXPECT_EQ(JavaInstrumentorClient::kStatusNoNewBytes, transform("a/B", "bytes", result));
    EXPECT_TRUE(m_client->isConnected());
    EXPECT_EQ(0, m_client->sendPingRequest());
}

// A Collector that stops answering: the class-loading thread gives up after the socket time-out, the class
// loads unchanged, and once the monitor reconnected the next class gets a fresh channel.
TEST_F(JavaInstrumentorClientTest, AStalledCollectorCostsOneClassItsTransformation) {
    make({"sotimeout=1"});
    connect();
    m_peer.setSilent(JavaInstrumentorClient::kRequestTransform, true);
    TransformationResult result;
    // The socket time-out is 1 second here. The bound of 30 seconds leaves room for a slow machine
    // and still lies below the default of 60, so the test fails if the shorter option does not
    // take effect.
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = transform("a/Slow", "bytes", result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(0, status);
    EXPECT_NE(JavaInstrumentorClient::kStatusNoNewBytes, status);
    EXPECT_EQ(nullptr, result.newBytes);
    EXPECT_FALSE(m_client->isConnected());
    EXPECT_NE(
        std::string::npos,
        std::string(m_client->getLastError().what()).find("Exception during class transformation: info:<"));

    // The peer has to answer again before the monitor starts. The test does not call reconnect();
    // waiting for isConnected() shows that the monitor's thread restored the channel.
    m_peer.setSilent(JavaInstrumentorClient::kRequestTransform, false);
    m_client->setMonitorPeriod(10000);
    ASSERT_EQ(0, m_client->startMonitor());
    ASSERT_TRUE(channeltest::waitUntil([&] { return m_client->isConnected(); }));
    TransformAnswer good;
    good.newBytes = "fresh";
    m_peer.queueTransformAnswer(good);
    EXPECT_EQ(0, transform("a/Next", "bytes", result));
    EXPECT_EQ("fresh", binText(result.newBytes.get()));
    // Ends the monitor's thread before TearDown destroys the client it works on.
    m_client->stopMonitor();
}

// A Collector that stalls in the middle of an answer (its processing time and 32767 class names announced,
// none sent): after the socket time-out the caller gets nothing of what was read, not the processing time
// nor a list of names that never came.
TEST_F(JavaInstrumentorClientTest, AnAnswerStalledHalfWayLeavesNoneOfItsParts) {
    make({"sotimeout=1"});
    connect();
    // A timed answer has its 64-bit processing time between the status and the class length. The
    // peer keeps the connection open after the count of 32767, so the client waits for the first
    // name until the socket time-out and not for an end of the stream.
    m_peer.setAnswer(JavaInstrumentorClient::kRequestTransformTimed,
                     WireWriter().int32(200).int64(12345).int32(0).int16(32767).bytes());
    TransformationResult result;
    const int32_t status = transform("a/Slow", "bytes", result, true);
    EXPECT_NE(0, status);
    EXPECT_NE(JavaInstrumentorClient::kStatusNoNewBytes, status);
    EXPECT_FALSE(m_client->isConnected());
    EXPECT_EQ(nullptr, result.newBytes);
    EXPECT_TRUE(result.additionalClasses.empty()) << result.additionalClasses.size();
    EXPECT_EQ(nullptr, result.extraClass);
    EXPECT_EQ(nullptr, result.recoveryInfo);
    // The 12345 had been read completely before the stall and must still be dropped: a result is
    // filled from the whole answer or not at all.
    EXPECT_EQ(0, result.processingMicros);
}

TEST_F(JavaInstrumentorClientTest, TheAgentClassDownloadFillsTheCacheAndHandsOnTheRest) {
    AgentClassesAnswer answer;
    // The two lists end in different places: listA fills the client's own cache, while the classes
    // of listB are handed to the services. An entry with bytes gets its dots turned into slashes;
    // one without bytes keeps its name as sent and has null bytes.
    answer.listA = {{"com.vantorell.diagnostics.agent.Agent", "agent class"}, {"no.Bytes", ""}};
    answer.listB = {{"com.vantorell.diagnostics.agent.Later", "later class"}};
    m_peer.setAgentClasses(answer);
    make();
    connect();
    ASSERT_EQ(0, m_client->requestAgentClasses()) << m_client->getLastError().what();
    agent::AgentClassCache* cache = m_client->getAgentClassCache();
    ASSERT_EQ(2, cache->getCount());
    EXPECT_STREQ("com/vantorell/diagnostics/agent/Agent", cache->getName(0).c_str());
    EXPECT_EQ("agent class", binText(cache->getBytes(0)));
    EXPECT_STREQ("no.Bytes", cache->getName(1).c_str()) << "a class without bytes keeps its name as sent";
    EXPECT_EQ(nullptr, cache->getBytes(1));
    EXPECT_EQ((std::map<std::string, std::string>{{"com/vantorell/diagnostics/agent/Later", "later class"}}),
              m_services.classes());
    EXPECT_EQ(0, m_client->sendPingRequest());

    // A refusal: the cache of the last download stays, the channel starts over.
    AgentClassesAnswer refused;
    // Here the return value and the stored error differ: the call returns kStatusInvalidResponse,
    // while getLastError() holds code 22 and the text for an invalid response.
    refused.status = 500;
    m_peer.setAgentClasses(refused);
    EXPECT_EQ(JavaInstrumentorClient::kStatusInvalidResponse, m_client->requestAgentClasses());
    EXPECT_EQ(22, m_client->getLastError().getCode());
    EXPECT_STREQ(JavaInstrumentorClient::kInvalidResponseText, m_client->getLastError().what());
    EXPECT_FALSE(m_client->isConnected());
    // The pointer was taken before the refused download, so this also shows that a refusal leaves
    // the same cache object in place.
    EXPECT_EQ(2, cache->getCount());
}

// Class names arrive in standard UTF-8, as every Collector text, and are kept in the VM's modified UTF-8,
// the form of the names the VM hands the agent (a class outside the basic plane: U+1D49C, its surrogate pair
// there); the names the agent tells the Collector go out in standard UTF-8 again.
TEST_F(JavaInstrumentorClientTest, NamesCrossBetweenTheCollectorsFormAndTheVms) {
    // U+1D49C takes four bytes in standard UTF-8. Modified UTF-8 writes its surrogates D835 and
    // DC9C as three bytes each, ed a0 b5 and ed b2 9c, so the same name is two bytes longer there.
    // The H after \x9c is no hex digit and so ends the escape.
    const std::string standard = "Glyphs$\xf0\x9d\x92\x9cHolder";
    const std::string modified = "Glyphs$\xed\xa0\xb5\xed\xb2\x9cHolder";
    AgentClassesAnswer answer;
    answer.listA = {{"com.x." + standard, "agent class"}};
    answer.listB = {{"com.y." + standard, "later class"}};
    m_peer.setAgentClasses(answer);
    m_peer.setBlacklist({{"com.acme." + standard, testsupport::md5Digest("refused bytes")}});
    TransformAnswer withClasses;
    withClasses.newBytes = "\xca\xfe\xba\xbe new class";
    withClasses.additionalClasses = {"com.z." + standard};
    // This is a standing answer, so it serves whichever class is sent for transformation. The
    // blacklisted class does not use it, because it is reported and not transformed.
    m_peer.setTransformAnswer(withClasses);
    make();
    connect();
    ASSERT_EQ(0, m_client->requestAgentClasses()) << m_client->getLastError().what();
    ASSERT_EQ(1, m_client->getAgentClassCache()->getCount());
    EXPECT_EQ("com/x/" + modified, std::string(m_client->getAgentClassCache()->getName(0).c_str()));
    EXPECT_EQ((std::map<std::string, std::string>{{"com/y/" + modified, "later class"}}),
              m_services.classes());

    TransformationResult result;
    // The VM's form of the name finds an entry that arrived in the standard form, so the blacklist
    // must have been converted when it was stored.
    EXPECT_EQ(JavaInstrumentorClient::kStatusNoNewBytes,
              transform("com/acme/" + modified, "refused bytes", result));
    EXPECT_EQ(0, transform("com/other/Plain", "plain bytes", result));
    ASSERT_EQ(1u, result.additionalClasses.size());
    EXPECT_EQ("com.z." + modified, std::string(result.additionalClasses[0].c_str()));

    const std::string gone = "com/gone/" + modified;
    technology::shared::ClassInfo info(gone.c_str(), nullptr, kLoader, nullptr, nullptr, 0);
    EXPECT_EQ(0, m_client->unloadClass(&info));
    // The unload notice is not flushed on its own; the ping carries it out, and only then can the
    // peer have recorded it.
    EXPECT_EQ(0, m_client->sendPingRequest());
    std::vector<std::string> told;
    for (const InstrumentationRequest& request : requestsAfterBlacklist()) {
        if (request.code == JavaInstrumentorClient::kRequestBlacklisted ||
            request.code == JavaInstrumentorClient::kRequestUnloadClass) {
            ASSERT_FALSE(request.texts.empty());
            told.push_back(request.texts[0].bytes);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"com/acme/" + standard, "com/gone/" + standard}), told);
    info.release(nullptr);
}

TEST_F(JavaInstrumentorClientTest, HostileAgentClassListsAndBlacklistsAreProtocolErrors) {
    // A first list with no classes, so that in the last case the client gets past it and meets the
    // negative count of the second list.
    const std::string empty = WireWriter().int32(0).bytes();
    const std::vector<std::pair<const char*, std::string>> lists = {
        {"negative count", WireWriter().int32(200).int32(-1).bytes()},
        {"65536 classes", WireWriter().int32(200).int32(65536).bytes()},
        {"class above 64 MiB",
         WireWriter().int32(200).int32(1).shortText("a.B").int32(64 * 1024 * 1024 + 1).bytes()},
        {"negative name length", WireWriter().int32(200).int32(1).shortTextHeader(-1).bytes()},
        {"second list negative", WireWriter().int32(200).raw(empty).int32(-7).bytes()},
    };
    // One client serves all these cases, because the class lists are asked for on demand and a
    // reconnect is enough to start the next one. The cache count stays 0 since none of the
    // downloads completes.
    make();
    connect();
    for (const auto& c : lists) {
        SCOPED_TRACE(c.first);
        m_peer.setAnswer(JavaInstrumentorClient::kRequestAgentClasses, c.second);
        EXPECT_EQ(22, m_client->requestAgentClasses());
        EXPECT_FALSE(m_client->isConnected());
        EXPECT_EQ(0, m_client->getAgentClassCache()->getCount());
        ASSERT_EQ(0, m_client->reconnect());
    }
    // The blacklist is fetched only in a client's first handshake, so each case below needs a
    // client of its own, and this one has to go first.
    stop();

    // Names of the longest kind until their bytes pass 8 MiB: the list is refused before it is read whole.
    WireWriter large;
    // An entry takes 2 + 32767 + 16 = 32785 bytes: length, name and digest. 8388608 / 32785 gives
    // 255, plus one makes 256 entries or 8392960 bytes, just over 8 MiB. The names alone come to
    // 8388352 bytes, just under it, so the refusal relies on more than the name bytes being
    // counted.
    const int32_t largeCount = 8 * 1024 * 1024 / (2 + 32767 + 16) + 1;
    large.int32(largeCount);
    for (int32_t i = 0; i < largeCount; ++i) {
        large.shortText(std::string(32767, 'n')).raw(std::string(16, 'd'));
    }
    // The first case announces 1000001 names and sends none. It must be refused on the count
    // alone, or the client would wait for the first name until its time-out.
    const std::vector<std::pair<const char*, std::string>> blacklists = {
        {"a million and one names", WireWriter().int32(1000001).bytes()},
        {"negative name length", WireWriter().int32(1).shortTextHeader(-3).bytes()},
        {"names above 8 MiB", large.bytes()},
    };
    for (const auto& c : blacklists) {
        SCOPED_TRACE(c.first);
        m_peer.setAnswer(JavaInstrumentorClient::kRequestBlacklist, c.second);
        make();
        // A malformed blacklist fails the connect itself: the handshake counts as done only when
        // the list has been read, and none of its names is kept.
        EXPECT_EQ(22, m_client->connect(Client::kReasonRegister));
        EXPECT_FALSE(m_client->isConnected());
        EXPECT_EQ(0u, m_client->getBlacklistSize());
        stop();
    }
}

// A blacklist count below 1 reads nothing more, and an agent class of size 0 or below is a class without
// bytes: the channel stays in step (the ping after them is answered) and the entries after them are read.
TEST_F(JavaInstrumentorClientTest, CountsAndSizesBelowOneReadNothingMore) {
    // INT32_MIN is in the list because it has no positive counterpart: a check that negated the
    // count would overflow on it. Each count needs a new client, since only the first handshake
    // asks for the blacklist.
    for (int32_t count : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(count);
        m_peer.setAnswer(JavaInstrumentorClient::kRequestBlacklist, WireWriter().int32(count).bytes());
        make();
        connect();
        EXPECT_EQ(0u, m_client->getBlacklistSize());
        EXPECT_EQ(0, m_client->sendPingRequest());
        stop();
    }
    // Removes the fixed answer, so the next client's handshake does not get the INT32_MIN count
    // left by the last pass.
    m_peer.setAnswer(JavaInstrumentorClient::kRequestBlacklist, std::string());

    // The first list holds four classes with sizes 0, -5, INT32_MIN and 4, the second one class
    // with size -1. The full class comes last in its list on purpose of the check: its name and
    // bytes are right only if the client read nothing for the three before it.
    m_peer.setAnswer(JavaInstrumentorClient::kRequestAgentClasses, WireWriter()
                                                                       .int32(200)
                                                                       .int32(4)
                                                                       .shortText("a.Zero")
                                                                       .int32(0)
                                                                       .shortText("a.Negative")
                                                                       .int32(-5)
                                                                       .shortText("a.Lowest")
                                                                       .int32(INT32_MIN)
                                                                       .shortText("a.Full")
                                                                       .int32(4)
                                                                       .raw("full")
                                                                       .int32(1)
                                                                       .shortText("b.Negative")
                                                                       .int32(-1)
                                                                       .bytes());
    make();
    connect();
    ASSERT_EQ(0, m_client->requestAgentClasses()) << m_client->getLastError().what();
    agent::AgentClassCache* cache = m_client->getAgentClassCache();
    ASSERT_EQ(4, cache->getCount());
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(nullptr, cache->getBytes(i)) << cache->getName(i).c_str();
    }
    // The dotted and the slashed name side by side: the name is rewritten only for a class that
    // came with bytes.
    EXPECT_STREQ("a.Lowest", cache->getName(2).c_str());
    EXPECT_STREQ("a/Full", cache->getName(3).c_str());
    EXPECT_EQ("full", binText(cache->getBytes(3)));
    EXPECT_TRUE(m_services.classes().empty()) << "a class without bytes is not kept for later";
    EXPECT_EQ(0, m_client->sendPingRequest());
}

TEST_F(JavaInstrumentorClientTest, UnloadEventsAndUntrackedClassNotices) {
    make();
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::unique_ptr<uint8_t[]> ownedKey(new uint8_t[16]);
    // ClassInfo takes ownership of its key, so the test keeps the original array to compare with
    // the request. Its sixteen values all differ, so swapped or repeated bytes would show.
    std::copy(key, key + 16, ownedKey.get());
    technology::shared::ClassInfo info("com/acme/Gone", std::move(ownedKey), kLoader, "java/lang/Object",
                                       nullptr, 0x21);
    EXPECT_EQ(JavaInstrumentorClient::kStatusInvalidInput, m_client->unloadClass(nullptr));
    EXPECT_STREQ("skipping class unload due to invalid input parameters", m_client->getLastError().what());
    // The same call with a valid class now gives kStatusNotSent, so a null class is told apart
    // from a channel that is down.
    EXPECT_EQ(JavaInstrumentorClient::kStatusNotSent, m_client->unloadClass(&info));
    EXPECT_EQ(JavaInstrumentorClient::kStatusNotSent, m_client->notifyUntrackedClassLoad());
    connect();
    // A name longer than a text frame carries is refused whole, nothing written.
    const std::string longName(40000, 'x');
    technology::shared::ClassInfo longInfo(longName.c_str(), nullptr, 1, nullptr, nullptr, 0);
    // 40000 characters are more than the 32767 a text frame can announce. The refusal comes before
    // the valid notices on the same connection, so a partly written request would spoil the ones
    // checked below.
    EXPECT_EQ(JavaInstrumentorClient::kStatusInvalidInput, m_client->unloadClass(&longInfo));
    EXPECT_EQ(0, m_client->unloadClass(&info));
    EXPECT_EQ(0, m_client->notifyUntrackedClassLoad());
    EXPECT_EQ(0, m_client->notifyUntrackedClassUnload());
    // None of them is flushed: they leave with the next request.
    EXPECT_EQ(0, m_client->sendPingRequest());
    const std::vector<InstrumentationRequest> requests = requestsAfterBlacklist();
    // Four requests: the unload, the untracked load, the untracked unload and the ping that
    // flushed them. The refused long name must not appear among them.
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ(JavaInstrumentorClient::kRequestUnloadClass, requests[0].code);
    EXPECT_EQ("com/acme/Gone", requests[0].texts.at(0).bytes);
    ASSERT_EQ(2u, requests[0].numbers.size());
    EXPECT_EQ(kLoader, requests[0].numbers[0]);
    EXPECT_GT(requests[0].numbers[1], 0) << "the agent's current tick";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), 16), requests[0].raws.at(0));
    EXPECT_EQ(JavaInstrumentorClient::kRequestUntrackedLoad, requests[1].code);
    EXPECT_EQ(JavaInstrumentorClient::kRequestUntrackedUnload, requests[2].code);
    EXPECT_EQ(10, requests[3].code);
    info.release(nullptr);
    longInfo.release(nullptr);
}

TEST_F(JavaInstrumentorClientTest, TheUnloadWarningIsLoggedOnce) {
    make();
    // The warning has to reach the console to be captured, since the test counts it in the stderr
    // output.
    m_agent->agent().getLog()->setConsoleLevel(util::Log::kWarning);
    // Instrumentation on, the channel down.
    m_agent->agent().storeInstrumentationState(0);
    technology::shared::ClassInfo info("a/B", nullptr, 1, nullptr, nullptr, 0);
    // The capture covers just the two unload calls. Both return the same status, so the log is the
    // only place where the second call differs from the first.
    testing::internal::CaptureStderr();
    EXPECT_EQ(JavaInstrumentorClient::kStatusNotSent, m_client->unloadClass(&info));
    EXPECT_EQ(JavaInstrumentorClient::kStatusNotSent, m_client->unloadClass(&info));
    const std::string output = testing::internal::GetCapturedStderr();
    const std::string warning =
        "Could not send class unload events because instrumentor channel isn't connected.";
    const size_t first = output.find(warning);
    ASSERT_NE(std::string::npos, first) << output;
    // The second search starts one character after the first hit, so it finds any repeat of the
    // warning without matching the first one again.
    EXPECT_EQ(std::string::npos, output.find(warning, first + 1)) << output;
}

TEST_F(JavaInstrumentorClientTest, ThreeOutOfMemoryErrorsBetweenPingsSwitchInstrumentationOff) {
    make();
    connect();
    // Two errors are below the limit of three: the ping leaves the state at 0 and takes the
    // counter back to 0, so errors add up only between two pings.
    m_services.m_outOfMemory = 2;
    EXPECT_EQ(0, m_client->ping());
    EXPECT_EQ(0, m_agent->agent().getInstrumentationState());
    EXPECT_EQ(0, m_services.m_outOfMemory.load()) << "the count restarts after each ping";
    m_services.m_outOfMemory = 3;
    // The ping itself still succeeds; the change shows in the agent's instrumentation state and
    // not in the return value.
    EXPECT_EQ(0, m_client->ping());
    EXPECT_EQ(JavaInstrumentorClient::kStateOutOfMemory, m_agent->agent().getInstrumentationState());
}

// Class-loading threads in parallel: each gets the answer to its own class.
TEST_F(JavaInstrumentorClientTest, ParallelTransformationsEachGetTheirOwnAnswer) {
    // The answer is built from the class bytes of the request it belongs to, and the function
    // keeps no state, so it does not matter in which order the threads are served.
    m_peer.setTransformer([](const InstrumentationRequest& request) {
        TransformAnswer answer;
        answer.newBytes = "instrumented " + request.raws.at(0);
        return answer;
    });
    make();
    connect();
    std::atomic<int> wrong{0};
    std::vector<std::thread> loaders;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. The other
        // captures are references and stay valid because the threads are joined before the test
        // returns.
        loaders.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string bytes = "class " + std::to_string(t) + "/" + std::to_string(i);
                TransformationResult result;
                // The bytes are unique for each call, for example "class 3/17", so an answer that
                // went to the wrong thread cannot match. The digest is checked as well, since the
                // key is part of the result.
                if (transform("c/C" + std::to_string(t), bytes, result) != 0 ||
                    binText(result.newBytes.get()) != "instrumented " + bytes ||
                    keyText(result) != testsupport::md5Digest(bytes)) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : loaders) {
        t.join();
    }
    EXPECT_EQ(0, wrong.load());
    // 8 threads with 50 classes each make 400 requests: none was lost and none was sent twice.
    EXPECT_EQ(400u, m_peer.servedCount(JavaInstrumentorClient::kRequestTransform));
}

// "blackListLock" is never held while a blacklisted class waits for the socket mutex.
TEST_F(JavaInstrumentorClientTest, TheBlacklistLockIsNotHeldWhileWaitingForTheSocket) {
    m_peer.setBlacklist({{"a.Refused", testsupport::md5Digest("r")}});
    make();
    connect();
    // The test holds the socket mutex itself, so the blacklisted class can be looked up but cannot
    // send its notice until unlockSocket().
    m_client->lockSocket();
    auto blocked = std::async(std::launch::async, [&] {
        TransformationResult result;
        return transform("a/Refused", "r", result);
    });
    // getBlacklistSize() needs the blacklist lock. It can return while the socket is held only if
    // the waiting transform is not holding that lock.
    auto reader = std::async(std::launch::async, [&] { return m_client->getBlacklistSize(); });
    const bool readerReturned = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The socket is released before the results are collected. The transform cannot finish without
    // it, and both get() and the destructor of a future from std::async wait for their task, so
    // the test would hang otherwise.
    m_client->unlockSocket();
    EXPECT_TRUE(readerReturned);
    EXPECT_EQ(JavaInstrumentorClient::kStatusNoNewBytes, blocked.get());
    if (readerReturned) {
        EXPECT_EQ(1u, reader.get());
    }
}

}  // namespace
