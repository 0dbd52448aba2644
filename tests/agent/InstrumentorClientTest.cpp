/*
 * Runs the instrumentation channel's client against an in-process fake Collector and compares both
 * ends: what the client returned or stored, and what the Collector decoded. A test usually scripts
 * the peer, builds an agent from option strings, connects, and then waits for the handshake or
 * request to reach the Collector before reading it. The agent's configuration, properties and
 * recovery store are shared state that a handshake both reads and changes, so the order of
 * connects within a test matters. Handshake trouble comes back as a status code, while some
 * request methods throw util::ConnectionError.
 */
#include "agent/InstrumentorClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/ConfigTestSupport.h"
#include "agent/Configuration.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/TextRef.h"
#include "util/TimeProvider.h"
#include "util/Version.h"

using agent::Client;
using agent::InstrumentorClient;
using channeltest::OptionAgent;
using technology::shared::RecoveryInformation;
using testsupport::CollectorFault;
using testsupport::FakeCollector;
using testsupport::HandshakeScript;
using testsupport::HandshakeStep;
using testsupport::InstrumentationBehaviour;
using testsupport::InstrumentationHandshake;
using testsupport::InstrumentationRequest;
using testsupport::InstrumentationScript;
using testsupport::WireWriter;

namespace {

// Registered during static initialization because GoogleTest wants its environments before the
// tests start; the framework owns and deletes the object.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// The marker keeps a missing key apart from an empty value: agent.logFileLocation is expected to
// be present and empty, while agent.recoveryrequired must not be sent at all.
std::string lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    auto found = map.find(key);
    return found != map.end() ? found->second : std::string("<absent>");
}

// Reads the agent's own property set, not what went over the wire, with the same marker for a
// missing key. This is how a test sees that values from the Collector's answer were merged.
std::string agentProperty(OptionAgent& agent, const char* key) {
    util::String out;
    return agent->getAgentProperties()->get(util::String(key), out) ? std::string(out.c_str())
                                                                    : std::string("<absent>");
}

// Returns a raw new object that this helper does not keep; the tests hand it straight to a setter
// of the recovery store. The length is that of the text, without a terminating zero.
util::Bin* bin(const std::string& text) {
    return new util::Bin(text.data(), static_cast<uint32_t>(text.size()));
}

// Builds the string from pointer and length, so a blob needs no terminating zero and may be empty.
std::string text(const util::Bin& blob) {
    return std::string(reinterpret_cast<const char*>(blob.getData()), blob.getLength());
}

// Bit numbers count from 0 and must stay below bits: 63 is the last one of a 64-bit set. The
// caller receives a raw new object and either passes it to a store setter or wraps it in a
// unique_ptr.
util::Bitset* bitset(int bits, std::initializer_list<int> set) {
    util::Bitset* result = new util::Bitset(bits);
    for (int bit : set) {
        result->set(bit);
    }
    return result;
}

// GoogleTest builds a new fixture for each test, so every test gets its own directory and a peer
// list written by one test cannot add Collector groups to another.
class InstrumentorClientTest : public ::testing::Test {
protected:
    // The server option makes one Collector group, and the peers file adds further ones if
    // writePeers() filled it. Extra options go to the end of the list.
    std::vector<std::string> options(uint16_t port, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> items = {"server=127.0.0.1:" + std::to_string(port), "agentname=instrtest",
                                          "collectorlist=" + m_dir.file("peers"), "sotimeout=60"};
        items.insert(items.end(), extra.begin(), extra.end());
        return items;
    }
    // Peer list lines in front of the configured Collector's group.
    void writePeers(const std::vector<uint16_t>& ports) {
        // The file has one address per line. It must be written before the agent is built, as the
        // group count is read from the agent's configuration right afterwards. A failed ASSERT
        // here leaves this helper, not the calling test.
        std::string text;
        for (uint16_t port : ports) {
            text += "127.0.0.1:" + std::to_string(port) + "\n";
        }
        ASSERT_TRUE(testsupport::writeFile(m_dir.file("peers"), text));
    }

    // Holds the peers file for the whole test body, as the fixture is destroyed after it.
    testsupport::TempDir m_dir;
};

// The Collector's block size and count are taken only while the event buffer pool they make stays within the
// configured bound ("buffermemory", 64 MiB by default): a pool that would be larger is refused whole, with a
// warning for each value, and the configured values stay.
TEST_F(InstrumentorClientTest, CollectorBufferValuesAreBoundedByTheEventBufferMemory) {
    // One row is one fresh Collector and agent. The sizes and counts are strings because the
    // Collector sends them as handshake properties.
    struct Case {
        std::vector<std::string> options;
        std::string size;
        std::string count;
        int32_t expectedSize;
        int32_t expectedCount;
        // Counts warnings that name buffermemory. In these rows a refused value is warned about if
        // it differs from the one in effect: 96 x 2000000000 warns once since 96 is already the
        // size, while 65536 x 2000 warns twice.
        size_t warnings;
    };
    // The default bound is 67108864 bytes. 500000 x 96 is 48000000, which leaves room for the
    // block headers, while 65536 x 2000 is 131072000 and is refused. With buffermemory=128 the
    // bound is 134217728, so 1000000 x 96 fits. In the last row the configured count of 1000 is
    // used, and 1000 x 524272 is still far above the bound.
    const std::vector<Case> cases = {
        {{}, "96", "500000", 96, 500000, 0},       // 500000 blocks of 96 bytes and their headers: under 64 MiB
        {{}, "96", "2000000000", 96, 100000, 1},   // gigabytes
        {{}, "524272", "100000", 96, 100000, 1},   // 100000 blocks of 512 KiB
        {{}, "65536", "300", 65536, 300, 0},       // 20 MB
        {{}, "65536", "2000", 96, 100000, 2},      // 131 MB: neither value alone is too large
        {{"buffermemory=128"}, "96", "1000000", 96, 1000000, 0},
        {{"buffermemory=128", "buffers=1000"}, "524272", "100000", 96, 1000, 1},  // the configured count stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size + " x " + c.count);
        FakeCollector collector;
        InstrumentationScript script;
        script.properties = {{"agent.buffersize", c.size}, {"agent.buffercount", c.count}};
        // The script has to be in place before connect(), because the buffer values travel in the
        // answer to that handshake.
        testsupport::instrumentationOf(collector).setScript(script);
        std::vector<std::string> extra = c.options;
        extra.push_back("loglevelcon=warning");
        OptionAgent agent(options(collector.port(), extra));
        // The refusals are read from captured console output, so the console must let warnings
        // through.
        agent->getLog()->setConsoleLevel(util::Log::kWarning);
        InstrumentorClient& client = agent.makeInstrumentation();
        // Only the connect runs under capture, so the entries belong to this handshake. A failed
        // ASSERT leaves just the lambda, and the checks below still run.
        const std::vector<configtest::Entry> entries = configtest::capture(
            [&] { ASSERT_EQ(0, client.connect(Client::kReasonRegister)) << client.getLastError().what(); });
        EXPECT_EQ(c.expectedSize, agent.configuration().getEventBufferParameter2());
        EXPECT_EQ(c.expectedCount, agent.configuration().getEventBufferCount());
        size_t refusals = 0;
        for (const std::string& warning : configtest::textsAt(entries, "warning")) {
            // Other warnings may be logged during a connect; just those that mention the memory
            // option are counted.
            refusals += warning.find("buffermemory") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(c.warnings, refusals);
    }
}

// Follows one agent through a first connect and a reconnect. The second part relies on what the
// first left behind: the agreed timer, the buffer settings and the instrumentation state.
TEST_F(InstrumentorClientTest, HandshakeAgreesOnTimerBuffersAndProperties) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    InstrumentationScript script;
    // The values mix three outcomes: threshold and block size are taken over, the count of 250
    // loses to the configured 50000, and x.y has no special handling and is simply merged into the
    // agent's properties.
    script.properties = {{"agent.recoveryenabled", "true"},
                         {"agent.buffersaturationthreshold", "70"},
                         {"agent.buffersize", "128"},
                         {"agent.buffercount", "250"},
                         {"x.y", "z"}};
    peer.setScript(script);
    OptionAgent agent(options(collector.port(), {"buffers=50000"}));
    // Set before the connect so that the handshake carries it along with the properties the client
    // adds itself.
    agent->getAgentProperties()->put("agent.id", "1f");
    InstrumentorClient& client = agent.makeInstrumentation();
    RecoveryInformation& store = *agent->getRecoveryInformation();

    ASSERT_EQ(0, client.connect(Client::kReasonRegister)) << client.getLastError().what();
    ASSERT_TRUE(peer.waitForHandshakes(collector, 1));
    // A copy of the first handshake is kept, since the peer records another one after the
    // reconnect.
    InstrumentationHandshake first = peer.handshakes()[0];
    EXPECT_EQ(Client::kReasonRegister, first.reason);
    // Before any handshake has succeeded the reported state is -1. Once this one is accepted the
    // agent reports 0, which shows in the properties sent later and again in the reconnect.
    EXPECT_EQ("-1", lookup(first.properties, "agent.instrumentationState"));
    EXPECT_EQ("not bootstrapped", lookup(first.properties, "agent.bootstrap"));
    // The platform text is assembled from the same three build functions the library offers, so
    // the test holds on whatever system it was built for.
    EXPECT_EQ(std::string(util::getBuildOsName()) + " " + util::getBuildArchName() + " " +
                  std::to_string(util::getBuildBits()) + "-bit",
              lookup(first.properties, "agent.build.platform"));
    // The day is padded with a blank rather than a zero, so both "Jan  5 2024" and "Jan 15 2024"
    // match.
    EXPECT_TRUE(std::regex_match(lookup(first.properties, "agent.build.date"),
                                 std::regex("[A-Z][a-z]{2} [ 123][0-9] [0-9]{4}")))
        << lookup(first.properties, "agent.build.date");
    // getTimestamp() takes a unit a thousand times finer than the one getStartTime() returns,
    // hence the factor.
    EXPECT_EQ(agent->getLog()->getTimestamp(agent->getStartTime() * 1000).c_str(),
              lookup(first.properties, "agent.startuptime"));
    EXPECT_EQ("", lookup(first.properties, "agent.logFileLocation")) << "no log file, no log error";
    EXPECT_EQ("1f", lookup(first.properties, "agent.id")) << "the agent's own properties";
    EXPECT_EQ("<absent>", lookup(first.properties, "agent.recoveryenabled")) << "only on a reconnect";
    EXPECT_EQ("<absent>", lookup(first.properties, "agent.recoveryrequired"));

    util::TimeProvider& time = *agent->getTimeProvider();
    EXPECT_EQ(util::TimeProvider::kStandardTimer, time.getTimer()) << "the Collector's timer choice";
    // The frequency is compared after the timer was chosen, so the peer must have been told the
    // frequency of the agreed timer and not of one in use before.
    EXPECT_EQ(time.getFrequency(), first.frequency);
    EXPECT_EQ(agent->getConnectTickCount(), first.ticks);
    EXPECT_GT(agent->getConnectTimeStamp(), 0);
    EXPECT_EQ(agent::BaseAgent::kInstrumentationEnabled, agent->getInstrumentationState());
    EXPECT_TRUE(client.isRecoveryEnabled());
    // agent.buffersaturationthreshold lands in parameter 1 and agent.buffersize in parameter 2.
    EXPECT_EQ(70, agent.configuration().getEventBufferParameter1());
    EXPECT_EQ(128, agent.configuration().getEventBufferParameter2());
    EXPECT_EQ(50000, agent.configuration().getEventBufferCount()) << "a configured value stays";

    // These properties went out after the Collector's answer was processed: x.y exists nowhere but
    // in that answer, and the instrumentation state has moved from -1 to 0.
    EXPECT_EQ("z", lookup(first.agentProperties, "x.y"));
    EXPECT_EQ("0", lookup(first.agentProperties, "agent.instrumentationState"));
    EXPECT_EQ(util::TimeProvider::getTimerName(util::TimeProvider::kStandardTimer),
              lookup(first.agentProperties, "clock.timer"));
    EXPECT_EQ("false", lookup(first.agentProperties, "clock.ishires"));
    EXPECT_EQ(std::to_string(time.getFrequency()), lookup(first.agentProperties, "clock.frequency"));
    EXPECT_EQ("z", agentProperty(agent, "x.y")) << "merged into the agent's properties";
    EXPECT_EQ("false", agentProperty(agent, "clock.ishires"));
    EXPECT_TRUE(peer.requests(InstrumentorClient::kRequestActiveSet).empty()) << "no stored sets yet";

    // A reconnect reads no timer values, reports the recovery flag and sends every stored set again.
    store.setKindTwoSet(bitset(8, {1}));
    store.setCapabilities(bitset(128, {3, 100}));
    store.setEventNotifications(bitset(128, {7}));
    store.setJvmpiEventNotifications(bitset(64, {63}));
    // The new answer omits the recovery flag and lowers the threshold to 60. The flag follows the
    // latest answer and turns off, while the threshold keeps the 70 agreed first.
    script.properties = {{"agent.buffersaturationthreshold", "60"}};
    peer.setScript(script);
    ASSERT_EQ(0, client.reconnect()) << client.getLastError().what();
    ASSERT_TRUE(peer.waitForHandshakes(collector, 2));
    InstrumentationHandshake second = peer.handshakes()[1];
    EXPECT_EQ(Client::kReasonReconnect, second.reason);
    // The request reports the flag as the previous handshake left it; the new answer switches it
    // off only afterwards.
    EXPECT_EQ("true", lookup(second.properties, "agent.recoveryenabled"));
    EXPECT_EQ("0", lookup(second.properties, "agent.instrumentationState"));
    EXPECT_FALSE(client.isRecoveryEnabled()) << "absent in this handshake's answer";
    EXPECT_EQ(70, agent.configuration().getEventBufferParameter1()) << "agreed once, kept";
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestActiveSet, 4));
    std::vector<InstrumentationRequest> sets = peer.requests(InstrumentorClient::kRequestActiveSet);
    ASSERT_EQ(4u, sets.size());
    // The first number of request 13 is the kind. Sets go out in this fixed order: index 1 holds
    // the capabilities (bits 3 and 100) and index 3 the JVMPI notifications (bit 63).
    const int kinds[] = {2, 1, 3, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(kinds[i], sets[i].numbers[0]) << i;
    }
    EXPECT_EQ(128, sets[1].set.bitCount);
    EXPECT_EQ((std::vector<int>{3, 100}), sets[1].set.setBits);
    EXPECT_EQ((std::vector<int>{63}), sets[3].set.setBits);
    EXPECT_TRUE(collector.errors().empty()) << collector.errors()[0];
}

// Sends different answer codes at different steps of the handshake. A code that lets the agent run
// gives status 0, a connected client and its own instrumentation state; a refusal gives an error
// status, no connection, and a state still at -1.
TEST_F(InstrumentorClientTest, EachHandshakeAnswerOfTheChannel) {
    const struct {
        const char* name;
        HandshakeScript script;
        int expected;
        int32_t state;
    } cases[] = {
        {"404 first", HandshakeScript::answering(HandshakeStep::kAnswer1, 404), 0, 0},
        {"407 last", HandshakeScript::answering(HandshakeStep::kFinalAnswer, 407), 0, 2},
        {"406 second, one group", HandshakeScript::answering(HandshakeStep::kAnswer2, 406), 0, 4},
        {"408 last, one group", HandshakeScript::answering(HandshakeStep::kFinalAnswer, 408), 0, 10},
        {"405", HandshakeScript::answering(HandshakeStep::kAnswer2, 405), 70024, -1},
        {"400", HandshakeScript::answering(HandshakeStep::kFinalAnswer, 400), 70022, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCollector collector;
        collector.setHandshake(c.script);
        OptionAgent agent(options(collector.port()));
        InstrumentorClient& client = agent.makeInstrumentation();
        EXPECT_EQ(c.expected, client.connect(Client::kReasonReconnect)) << client.getLastError().what();
        EXPECT_EQ(c.expected == 0, client.isConnected());
        EXPECT_EQ(c.state, agent->getInstrumentationState());
        // Waiting makes sense only where the handshake was carried through; after 405 or 400 the
        // client gives up and the wait could run out.
        if (c.expected == 0) {
            EXPECT_TRUE(testsupport::instrumentationOf(collector).waitForHandshakes(collector, 1));
        }
        EXPECT_TRUE(collector.errors().empty());
    }
}

TEST_F(InstrumentorClientTest, RefusalsTryTheNextGroupUntilEveryGroupRefused) {
    FakeCollector collector;
    // Two peer lines plus the server option make three groups. They share one port, so a single
    // fake Collector plays all of them and refuses on behalf of each.
    writePeers({collector.port(), collector.port()});
    collector.setHandshake(HandshakeScript::answering(HandshakeStep::kFinalAnswer, 406));
    OptionAgent agent(options(collector.port()));
    ASSERT_EQ(3, agent.configuration().getCollectorGroupCount());
    InstrumentorClient& client = agent.makeInstrumentation();

    // Every round tries one group and moves on. The third refusal still returns 70025 with
    // "(3/3)"; the state without instrumentation is accepted on the fourth call, not on the last
    // refusal.
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(70025, client.reconnect());
        const std::string error = client.getLastError().what();
        EXPECT_NE(std::string::npos,
                  error.find("Received 'low memory' response from Collector 127.0.0.1:" +
                             std::to_string(collector.port()) + ", trying to reconnect to next one (" +
                             std::to_string(i) + "/3)"))
            << error;
        // A failure count of -1 goes together with the recorded switch to another Collector.
        EXPECT_EQ(-1, client.getFailureCount());
        EXPECT_TRUE(client.isCollectorSwitched());
    }
    EXPECT_EQ(0, client.reconnect()) << "every group refused: the agent starts without instrumentation";
    EXPECT_EQ(InstrumentorClient::kStateLowMemory, agent->getInstrumentationState());
    EXPECT_EQ(0, client.getRejectionCount()) << "a successful reconnect resets the count";
    EXPECT_FALSE(client.isCollectorSwitched());

    // The successful call above reset the rejection count, so a new refusal starts at 1 of 3
    // again. This one arrives with the first answer instead of the last and is treated the same
    // way.
    collector.setHandshake(HandshakeScript::answering(HandshakeStep::kAnswer1, 408));
    EXPECT_EQ(70025, client.reconnect());
    EXPECT_NE(std::string::npos, std::string(client.getLastError().what()).find("'agent limit reached'"));
    EXPECT_NE(std::string::npos, std::string(client.getLastError().what()).find("(1/3)"));
}

// Answer 403 makes the client read recovery data into the agent's store. The second half repeats
// this with broken data and checks that the store still holds what the good answer put there.
TEST_F(InstrumentorClientTest, RecoveryDataIsReceivedAndMalformedAnswersStoreNothing) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    InstrumentationScript script;
    // The script's headers count from 0 and the store's from 1, so index 0 is read back through
    // getHeader1() and index 3 through getHeader4().
    script.recovery.headers[0] = 11;
    script.recovery.headers[3] = 44;
    // The position decides where a blob is stored: index 0 is the agent peer, 5 the sensors and 7
    // the realtime cache. Index 3 is empty and belongs to the class rule cache, which was filled
    // beforehand.
    script.recovery.blobs = {"peer", "config", "instr", "", "methods", "sensors", "deleg", "rt"};
    peer.setScript(script);
    collector.setHandshake(HandshakeScript::answering(HandshakeStep::kFinalAnswer, 403));
    OptionAgent agent(options(collector.port()));
    RecoveryInformation& store = *agent->getRecoveryInformation();
    store.setClassRuleCache(bin("old classes"));
    InstrumentorClient& client = agent.makeInstrumentation();

    ASSERT_EQ(0, client.connect(Client::kReasonRegister)) << client.getLastError().what();
    EXPECT_EQ(11, store.getHeader1());
    EXPECT_EQ(44, store.getHeader4());
    EXPECT_EQ("peer", text(store.getAgentPeer()));
    EXPECT_EQ("sensors", text(store.getSensors()));
    EXPECT_EQ("rt", text(store.getMethodRuleRealtimeCache()));
    EXPECT_EQ("old classes", text(store.getClassRuleCache())) << "an empty blob keeps the stored one";

    // A blob header is a length followed by that length XOR 0xAAAAAAAA. For length 3 the check
    // word would be 0xAAAAAAA9, so the pair 3, 3 fails. The other two rows carry a matching check
    // word, so it is the length itself that gets them refused.
    const struct {
        const char* name;
        std::string raw;
    } malformed[] = {
        {"parity mismatch",
         WireWriter().int32(1).int32(2).int32(3).int32(4).blobHeader(3, 3).raw("bad").bytes()},
        {"negative length", WireWriter()
                                .int32(1)
                                .int32(2)
                                .int32(3)
                                .int32(4)
                                .blob("p")
                                .blobHeader(-8, static_cast<uint32_t>(-8) ^ 0xAAAAAAAAu)
                                .bytes()},
        {"length past the limit", WireWriter()
                                      .int32(1)
                                      .int32(2)
                                      .int32(3)
                                      .int32(4)
                                      .blobHeader(0x7fffffff, 0x7fffffffu ^ 0xAAAAAAAAu)
                                      .bytes()},
    };
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.name);
        // The raw bytes replace the structured recovery answer. The handshake script stays at 403,
        // so each reconnect reads recovery data again.
        script.recovery.useRaw = true;
        script.recovery.raw = c.raw;
        peer.setScript(script);
        // Channels count from 0, so the count taken before the reconnect is the index of the
        // channel that the reconnect opens.
        const size_t channels = collector.channelCount();
        EXPECT_EQ(22, client.reconnect());
        EXPECT_EQ(22, client.getLastError().getCode());
        EXPECT_NE(std::string::npos, std::string(client.getLastError().what()).find("protocol error"))
            << client.getLastError().what();
        EXPECT_FALSE(client.isConnected());
        EXPECT_TRUE(collector.waitForChannel(channels)->waitForClosed()) << "the channel is closed";
        // All rows begin with header 1, and the second even has a valid blob "p" before the bad
        // one. The old 11 and "peer" survive, so values are stored only once the whole answer has
        // been read.
        EXPECT_EQ(11, store.getHeader1()) << "nothing stored";
        EXPECT_EQ("peer", text(store.getAgentPeer()));
    }
}

// Answer 402 asks for the opposite direction: the client sends the contents of its recovery store.
// The request may come with any of the three answers of the handshake, and the data must be the
// same each time.
TEST_F(InstrumentorClientTest, RecoveryInformationGoesOutAfterAnyAnswer) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    OptionAgent agent(options(collector.port()));
    RecoveryInformation& store = *agent->getRecoveryInformation();
    store.setHeader2(22);
    store.setAgentPeer(bin("peer"));
    store.setApiStringData(bin("api"));
    store.setCapabilities(bitset(16, {4}));
    InstrumentorClient& client = agent.makeInstrumentation();

    const HandshakeStep steps[] = {HandshakeStep::kAnswer1, HandshakeStep::kAnswer2,
                                   HandshakeStep::kFinalAnswer};
    for (HandshakeStep step : steps) {
        // Queued scripts are used up one per handshake, in this order, so round i of the loop
        // below meets steps[i].
        collector.queueHandshake(HandshakeScript::answering(step, 402));
    }
    InstrumentationScript script;
    // The Collector answers the recovery data itself with 500, yet reconnect() still returns 0 and
    // the connection is kept.
    script.recoveryInfoAnswer = 500;  // a warning only
    peer.setScript(script);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(0, client.reconnect()) << client.getLastError().what();
        ASSERT_TRUE(peer.waitForHandshakes(collector, i + 1));
        const InstrumentationHandshake handshake = peer.handshakes()[i];
        ASSERT_EQ(1u, handshake.recoveryInfos.size());
        // The same contents are expected in all three rounds, so sending does not empty the store.
        const testsupport::RecoveryInfo& info = handshake.recoveryInfos[0];
        EXPECT_EQ(9, info.opening);
        // Header 2 of the store is index 1 here, and "api" is at index 1 of the blobs. The agent
        // peer travels in a field of its own, and blobs that were never set go out as empty ones,
        // so the list has eight entries.
        EXPECT_EQ(22, info.headers[1]);
        EXPECT_EQ("peer", info.agentPeer);
        ASSERT_EQ(1u, info.sets.size());
        // The capabilities go out as kind 1, the same number they have in an active set request.
        EXPECT_EQ(1, info.sets[0].first);
        EXPECT_EQ((std::vector<int>{4}), info.sets[0].second.setBits);
        EXPECT_EQ((std::vector<std::string>{"", "api", "", "", "", "", "", ""}), info.blobs);
        EXPECT_EQ(0, info.classesAdded);
        EXPECT_EQ(0, info.classCount);
        EXPECT_EQ(-1, info.endMarker);
    }
    EXPECT_TRUE(collector.errors().empty());
}

TEST_F(InstrumentorClientTest, LogOffWithAndWithoutALiveCollector) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    OptionAgent agent(options(collector.port()));
    InstrumentorClient& client = agent.makeInstrumentation();
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));

    // Kept open (a forked child): nothing is sent or closed, but the switch is recorded.
    EXPECT_EQ(0, client.logOff(InstrumentorClient::kLogOffShutdown, true, true, true));
    EXPECT_TRUE(client.isConnected());
    // This is how the recorded switch shows although the connection is still open: the same -1 as
    // after a refusal by a Collector.
    EXPECT_EQ(-1, client.getFailureCount());
    EXPECT_TRUE(peer.requests(InstrumentorClient::kRequestLogOff).empty());

    // A live Collector gets request 5 with the reason and answers.
    EXPECT_EQ(0, client.logOff(InstrumentorClient::kLogOffSwitchCollector, false, false, false));
    EXPECT_FALSE(client.isConnected());
    // The client has returned by now, but the peer records requests on its own side, so the test
    // waits before it reads them.
    ASSERT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestLogOff, 1));
    EXPECT_EQ((std::vector<int64_t>{2}), peer.requests(InstrumentorClient::kRequestLogOff)[0].numbers);
    EXPECT_TRUE(collector.channel(0)->waitForClosed());

    // Not connected: nothing sent.
    EXPECT_EQ(0, client.logOff(InstrumentorClient::kLogOffShutdown, false, true, false));

    // A Collector that went away: the request fails quietly and the connection is closed.
    ASSERT_EQ(0, client.connect(Client::kReasonReconnect));
    // The client still believes it is connected at this point, so logOff() runs into the dead
    // connection. It returns 0 all the same, because the caller is leaving and could do nothing
    // about the error.
    collector.stop();
    EXPECT_EQ(0, client.logOff(InstrumentorClient::kLogOffShutdown, false, false, false));
    EXPECT_FALSE(client.isConnected());
}

// A silent peer takes the request and never answers, so the client's read can end only through its
// socket timeout. Ping reports that to the caller, whereas log off returns 0 and just closes.
TEST_F(InstrumentorClientTest, LogOffAndPingOnAStalledCollectorEndWithTheSocketTimeout) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    peer.setSilent(InstrumentorClient::kRequestLogOff, true);
    peer.setSilent(InstrumentorClient::kRequestPing, true);
    OptionAgent agent(options(collector.port()));
    InstrumentorClient& client = agent.makeInstrumentation();
    // Short, yet long enough for the handshake that precedes the stalled requests on a loaded or emulated machine.
    client.setSocketTimeout(2000000);
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));

    const int status = client.ping();
    EXPECT_EQ(70007, status) << client.getLastError().what();
    EXPECT_EQ(70007, client.getLastError().getCode());
    EXPECT_FALSE(client.isConnected()) << "a failed read closes the channel";
    // Status 103 tells a channel that was already closed from the 70007 of a read that timed out.
    // The peer's count staying at 1 confirms that no second ping was written.
    EXPECT_EQ(103, client.sendPingRequest()) << "nothing is sent on a disconnected channel";
    EXPECT_EQ(1u, peer.requests(InstrumentorClient::kRequestPing).size());

    ASSERT_EQ(0, client.connect(Client::kReasonReconnect));
    EXPECT_EQ(0, client.logOff(InstrumentorClient::kLogOffShutdown, false, true, false));
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(peer.waitForRequests(collector, InstrumentorClient::kRequestLogOff, 1));
    // The answer is set before the silence ends, so the next ping gets 500 and not a default
    // answer.
    peer.setAnswer(InstrumentorClient::kRequestPing, WireWriter().int32(500).bytes());
    peer.setSilent(InstrumentorClient::kRequestPing, false);
    ASSERT_EQ(0, client.connect(Client::kReasonReconnect));
    EXPECT_EQ(22, client.ping()) << "an answer other than 200";
    EXPECT_EQ(22, client.getLastError().getCode());
    EXPECT_FALSE(client.isConnected()) << "after an answer other than 200 the channel closes";
}

// One request per row: the call, the request as the Collector decoded it, the scripted answer and what the
// call made of it.
TEST_F(InstrumentorClientTest, EachRequestAsTheCollectorDecodesItAndItsAnswer) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    // The option value 77 comes back as the last number of the transformation statistics request,
    // which is the one place where this test sees it.
    OptionAgent agent(options(collector.port(), {"transformationmaxavgwait=77"}));
    InstrumentorClient& client = agent.makeInstrumentation();
    ASSERT_EQ(0, client.connect(Client::kReasonRegister)) << client.getLastError().what();

    const std::string a = "alpha";
    const std::string b = "beta";
    const std::string x = "x1";
    // The three texts have different CCSIDs, so a text sent with another one's CCSID is caught by
    // the checks after the loop.
    const util::TextRef text1(a.data(), static_cast<int32_t>(a.size()), 1209);
    const util::TextRef text2(b.data(), static_cast<int32_t>(b.size()), 37);
    const util::TextRef argument(x.data(), static_cast<int32_t>(x.size()), 1208);
    util::ArrayList<int32_t> ids;
    std::vector<int64_t> idNumbers = {5, 300};
    for (int i = 0; i < 300; ++i) {
        // Each id is sent as its low byte only. For i = 1 the id is 0x107 and 7 is expected; for i
        // = 37 it is 515 and 3 is expected. The list of numbers starts with the first argument, 5,
        // and the count, 300, which is too large for a single byte.
        ids.add(i * 7 + 0x100);
        idNumbers.push_back((i * 7 + 0x100) & 0xff);
    }
    // The scripted answer holds the opposite of each start value, so a flag the client failed to
    // write shows in the result. The bytes 1, 0, 1, 1 read as 1011.
    bool flags[4] = {false, true, false, false};
    util::Properties twoProperties(false);
    twoProperties.put("p", "1");
    twoProperties.put("q", "2");
    util::Properties withType(false);
    withType.put("agent.type", "master");
    withType.put("y", "2");

    // The lambdas capture the locals of this test by reference and run inside the loop below,
    // while those still exist. A call without a result of its own returns 0.
    struct Row {
        const char* name;
        int32_t code;
        std::string answer;  // empty: the default answer
        std::function<int64_t()> call;
        int64_t result;
        std::vector<int64_t> numbers;
        std::vector<std::string> texts;
        std::map<std::string, std::string> properties;
    };
    const std::vector<Row> rows = {
        {"ping", 10, "", [&] { return client.sendPingRequest(); }, 0, {}, {}, {}},
        {"potential set, answered with the allowed set",
         12,
         WireWriter().bitset(16, {2, 5}).bytes(),
         [&] {
             // The caller holds the socket lock from the request until its answer is read, so no
             // other request can slip in between and take the answer. The result is 1 if exactly
             // bits 2 and 5 are set.
             client.lockSocket();
             client.sendPotentialSet(3, util::Bitset(24), true);
             std::unique_ptr<util::Bitset> allowed = client.readAllowedSet();
             client.unlockSocket();
             return static_cast<int64_t>(allowed->isSet(2) && allowed->isSet(5) && allowed->count() == 2);
         },
         1,
         {3},
         {},
         {}},
        {"potential set without its code (the caller wrote it)",
         12,
         "",
         [&] {
             // With false as its last argument sendPotentialSet() leaves out the request code, so
             // the caller writes 12 first, under the same lock. The default answer gives a set of
             // 8 bits, the size that was sent.
             client.lockSocket();
             client.getConnection().writeInt(12);
             client.sendPotentialSet(1, util::Bitset(8), false);
             std::unique_ptr<util::Bitset> allowed = client.readAllowedSet();
             client.unlockSocket();
             return static_cast<int64_t>(allowed->size());
         },
         8,
         {1},
         {},
         {}},
        {"active set",
         13,
         "",
         [&] {
             // The set stays with the test: sendActiveSet() takes it by reference and the
             // unique_ptr deletes it.
             std::unique_ptr<util::Bitset> set(bitset(16, {9}));
             client.sendActiveSet(3, *set);
             return 0;
         },
         0,
         {3},
         {},
         {}},
        {"method transformation",
         24,
         WireWriter().int32(201).bytes(),
         [&] {
             // The list holds pointers, so the texts must outlive the call. On the wire the two
             // fixed texts come first, then the list: alpha, beta, x1, alpha. The 2 among the
             // expected numbers counts the list entries only.
             util::ArrayList<const util::TextRef*> texts;
             texts.add(&argument);
             texts.add(&text1);
             return client.registerMethodTransformation(7, text1, text2, 9, texts);
         },
         201,
         {7, 9, 2},
         {"alpha", "beta", "x1", "alpha"},
         {}},
        {"pseudo methods",
         27,
         WireWriter().int32(200).int32(3).int32(10).int32(-20).int32(30).bytes(),
         [&] {
             // The answer is a status, a count and then the ids. Size and middle element are
             // checked here, and the last id, 30, is returned; a mismatch gives -1. A status of
             // 404, a count of 0 and a negative count all give an empty list in the rows that
             // follow.
             util::ArrayList<int32_t> list = client.requestPseudoMethods(4);
             return static_cast<int64_t>(list.size() == 3 && list.get(1) == -20 ? list.get(2) : -1);
         },
         30,
         {4},
         {},
         {}},
        {"pseudo methods refused",
         27,
         WireWriter().int32(404).bytes(),
         [&] { return static_cast<int64_t>(client.requestPseudoMethods(4).size()); },
         0,
         {4},
         {},
         {}},
        {"pseudo methods, none",
         27,
         WireWriter().int32(200).int32(0).bytes(),
         [&] { return static_cast<int64_t>(client.requestPseudoMethods(-1).size()); },
         0,
         {-1},
         {},
         {}},
        {"pseudo methods, negative count",
         27,
         WireWriter().int32(200).int32(-3).bytes(),
         [&] { return static_cast<int64_t>(client.requestPseudoMethods(0).size()); },
         0,
         {0},
         {},
         {}},
        {"transformation statistics",
         28,
         "",
         [&] { return client.sendTransformationStatistics(12, 34); },
         0,
         {0, 24, 12, 34, 77},
         {},
         {}},
        {"resource exhausted",
         28,
         std::string("\x01\x00\x01\x01", 4),
         [&] {
             // The 9 among the expected numbers is a length: 6 bytes in front of the text plus the
             // 3 of "abc". The four results are packed into one decimal number so that a single
             // comparison covers them.
             client.sendResourceExhausted(2, "abc", 4, -1, &flags[0], &flags[1], &flags[2], &flags[3]);
             return static_cast<int64_t>(flags[0] * 1000 + flags[1] * 100 + flags[2] * 10 + flags[3]);
         },
         1011,
         {1, 9, 2, 4, -1},
         {"abc"},
         {}},
        {"id list of 300", 29, "", [&] { return client.sendIdList(5, ids); }, 200, idNumbers, {}, {}},
        {"id pair: one value byte",
         30,
         WireWriter().int32(202).bytes(),
         [&] { return client.sendIdPair(6, 0x1234); },
         202,
         {6, 0x34},
         {},
         {}},
        {"agent properties",
         31,
         "",
         [&] {
             // The expected 2 is the number of pairs. The sub-agent rows count the same way, and
             // there a missing agent.type is added as "sub": two properties become 3 pairs, while
             // a set that brings its own type stays at 2.
             client.sendAgentProperties(twoProperties);
             return 0;
         },
         0,
         {2},
         {},
         {{"p", "1"}, {"q", "2"}}},
        {"sub-agent without properties",
         34,
         WireWriter().int32(203).bytes(),
         [&] { return client.registerSubAgent(9, nullptr); },
         203,
         {9, 1},
         {"agent.type", "sub"},
         {{"agent.type", "sub"}}},
        {"sub-agent with its type",
         34,
         "",
         [&] { return client.registerSubAgent(8, &withType); },
         200,
         {8, 2},
         {},
         {{"agent.type", "master"}, {"y", "2"}}},
        {"sub-agent with properties",
         34,
         "",
         [&] { return client.registerSubAgent(7, &twoProperties); },
         200,
         {7, 3},
         {},
         {{"agent.type", "sub"}, {"p", "1"}, {"q", "2"}}},
        {"sub-agent status",
         39,
         WireWriter().int32(500).bytes(),
         [&] {
             // The Collector answers with 500, but the call has no result to report it. That the
             // channel survives is checked after the loop.
             client.setSubAgentStatus(9, 3);
             return 0;
         },
         0,
         {9, 3},
         {},
         {}},
        {"external call",
         40,
         "",
         [&] { return client.registerExternalCall(8, text2); },
         200,
         {8},
         {"beta"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        peer.setAnswer(row.code, row.answer);
        // Several rows share a request code, such as 27 and 28, so the row waits for one request
        // more than before and then takes the last one.
        const size_t before = peer.requests(row.code).size();
        EXPECT_EQ(row.result, row.call());
        ASSERT_TRUE(peer.waitForRequests(collector, row.code, before + 1));
        const InstrumentationRequest request = peer.requests(row.code).back();
        EXPECT_EQ(row.numbers, request.numbers);
        // The first sub-agent row shows that property names and values also appear among the
        // texts. Rows that list only properties are therefore compared through the property map,
        // and the text check is left out for them.
        if (!row.texts.empty() || row.properties.empty()) {
            std::vector<std::string> texts = testsupport::textBytes(request.texts);
            EXPECT_EQ(row.texts, texts);
        }
        if (!row.properties.empty()) {
            EXPECT_EQ(row.properties, testsupport::propertyMap(request.properties));
        }
        // Back to the default answer, so that a scripted one does not outlive its row.
        peer.setAnswer(row.code, "");
    }
    // Details the rows do not show: texts keep their own CCSIDs; request 30 carries exactly five bytes; the
    // first pair of request 34 without a type is the type; request 28 subtype 1 counts the text frame.
    const InstrumentationRequest transformation = peer.requests(24).back();
    // Index 0 is text1, 1 is text2 and 2 the first list entry, the argument.
    EXPECT_EQ(1209, transformation.texts[0].ccsid);
    EXPECT_EQ(37, transformation.texts[1].ccsid);
    EXPECT_EQ(1208, transformation.texts[2].ccsid);
    // Four bytes hold the 6 and one holds 0x34, the low byte of 0x1234.
    EXPECT_EQ(5u, peer.requests(30).back().payload.size());
    // Index 2 is the third sub-agent row, whose properties carry no type, so the client had to put
    // one in front.
    EXPECT_EQ("agent.type", peer.requests(34)[2].properties[0].first.bytes);
    EXPECT_EQ(1209, peer.requests(28).back().texts[0].ccsid);
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(collector.errors().empty()) << collector.errors()[0];
}

// Covers numbers that are out of range on either side. A bad answer closes the channel, as the
// position in the stream can no longer be relied on; a request the client cannot encode is refused
// while the channel stays usable.
TEST_F(InstrumentorClientTest, HostileAnswersAndOversizedRequestsAreRefused) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    OptionAgent agent(options(collector.port()));
    InstrumentorClient& client = agent.makeInstrumentation();
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));

    // A pseudo method count past the limit is a protocol error, never a loop over it.
    peer.setAnswer(27, WireWriter().int32(200).int32(InstrumentorClient::kMaxPseudoMethods + 1).bytes());
    // Written out instead of EXPECT_THROW because the error code in the exception is checked as
    // well. ADD_FAILURE marks the test as failed if the call returns normally.
    try {
        client.requestPseudoMethods(1);
        ADD_FAILURE() << "no error";
    } catch (const util::ConnectionError& e) {
        EXPECT_EQ(22, e.getCode());
    }
    EXPECT_EQ(22, client.getLastError().getCode());
    EXPECT_FALSE(client.isConnected());

    // An allowed set with a negative bit count.
    ASSERT_EQ(0, client.connect(Client::kReasonReconnect));
    peer.setAnswer(12, WireWriter().int32(-1).bytes());
    client.lockSocket();
    client.sendPotentialSet(1, util::Bitset(8), true);
    // EXPECT_THROW catches the exception, so the unlock below is still reached; without it the
    // lock taken for this exchange would stay held.
    EXPECT_THROW(client.readAllowedSet(), util::ConnectionError);
    client.unlockSocket();
    EXPECT_FALSE(client.isConnected());

    // An id list whose count does not fit its int16 field is refused before anything is written.
    ASSERT_EQ(0, client.connect(Client::kReasonReconnect));
    util::ArrayList<int32_t> huge;
    // An int16 ends at 32767, so a count of 40000 cannot be written.
    for (int i = 0; i < 40000; ++i) {
        huge.add(i);
    }
    EXPECT_THROW(client.sendIdList(1, huge), util::ConnectionError);
    EXPECT_TRUE(client.isConnected());
    // The ping shows that no part of the refused list was left in the stream: leftover bytes would
    // have been read as the start of this request.
    EXPECT_EQ(0, client.sendPingRequest());
    EXPECT_TRUE(peer.requests(29).empty());

    // A description too long for the length field is cut so that the field stays right.
    const std::string longText(40000, 'd');
    client.sendResourceExhausted(1, longText.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(peer.waitForRequests(collector, 28, 1));
    const InstrumentationRequest request = peer.requests(28).back();
    // The length field stops at 32767. It includes 6 bytes in front of the text, so 32761 of the
    // 40000 characters are sent.
    EXPECT_EQ(0x7fff, request.numbers[1]);
    EXPECT_EQ(static_cast<size_t>(0x7fff - 6), request.texts[0].bytes.size());
    // The four result pointers may be null if the caller does not want the flags, and so may the
    // description.
    client.sendResourceExhausted(1, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(peer.waitForRequests(collector, 28, 2));
    EXPECT_EQ(6, peer.requests(28).back().numbers[1]) << "a null description is an empty text";
    EXPECT_TRUE(collector.errors().empty()) << collector.errors()[0];
}

}  // namespace
