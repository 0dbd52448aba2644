/*
 * Runs a SharedInstrumentorClient against a scripted Collector on the loopback address and checks
 * what arrives: the environment in the handshake, the class list of the recovery and the
 * statistics of a transformation check. One more test writes class records into a memory
 * connection and reads them back field by field. The connected tests share one order: the
 * collector listens first, because the agent's options carry its port; the client is then made and
 * named to the agent; connect registers; and the handshake is read only after a wait for it. At
 * the end the agent lets go of the client before the client is deleted, and the collector's own
 * error list is checked.
 */
#include "technology/shared/SharedInstrumentorClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/Configuration.h"
#include "support/ClassRecords.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/MemoryConnection.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/Environment.h"
#include "technology/shared/LoadedClasses.h"
#include "technology/shared/SharedAgent.h"
#include "util/Bin.h"
#include "util/StringCache.h"
#include "util/TimeProvider.h"

using agent::Client;
using channeltest::OptionAgent;
using technology::shared::ClassInfo;
using technology::shared::LoadedClasses;
using technology::shared::SharedInstrumentorClient;
using testsupport::FakeCollector;
using testsupport::HandshakeScript;
using testsupport::HandshakeStep;
using testsupport::InstrumentationBehaviour;
using testsupport::WireReader;

namespace {

// The initializer runs before main, so the environment is registered before the tests start.
// Googletest owns the object and deletes it, so nothing may delete it through this pointer.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// A missing key yields a visible marker instead of an empty string, so a failed comparison tells
// an absent property from an empty one.
std::string lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    auto found = map.find(key);
    return found != map.end() ? found->second : std::string("<absent>");
}

TEST(SharedInstrumentorClientTest, HandshakeCarriesTheEnvironmentAndRecoveryAnEmptyClassList) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    // The final answer 402 makes the client send its recovery within the handshake; the single
    // entry expected in recoveryInfos below depends on it.
    collector.setHandshake(HandshakeScript::answering(HandshakeStep::kFinalAnswer, 402));
    testsupport::TempDir dir;
    // The port is known only once the collector exists, and the peer list goes into the temporary
    // directory, so the test neither reads nor leaves such a file elsewhere.
    OptionAgent agent({"server=127.0.0.1:" + std::to_string(collector.port()),
                       "collectorlist=" + dir.file("peers"), "sotimeout=60"});
    // The agent's own properties win over the environment's where keys meet.
    agent->getAgentProperties()->put(technology::shared::Environment::kCommandLineMayBeTruncated, "mine");
    // The client is built from pointers to the agent and its configuration, so both have to
    // outlive it.
    std::unique_ptr<SharedInstrumentorClient> client(
        new SharedInstrumentorClient(&agent.agent(), &agent.configuration()));
    agent.setInstrumentation(client.get());

    ASSERT_EQ(0, client->connect(Client::kReasonRegister)) << client->getLastError().what();
    // Index 0 below is valid only because this wait has confirmed a recorded handshake.
    ASSERT_TRUE(peer.waitForHandshakes(collector, 1));
    const testsupport::InstrumentationHandshake handshake = peer.handshakes()[0];
    // The expected directory is asked from the running process, so the test passes from wherever
    // it is started.
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_EQ("true", lookup(handshake.properties, technology::shared::Environment::kHasWorkingDirectory));
    EXPECT_EQ(cwd, lookup(handshake.properties, technology::shared::Environment::kWorkingDirectory));
    // The agent's own value was put in before connect; seeing it here shows that merging the
    // environment did not overwrite it.
    EXPECT_EQ("mine",
              lookup(handshake.properties, technology::shared::Environment::kCommandLineMayBeTruncated));
    // No class registry was given to this agent, yet the recovery is still sent: both counts are 0
    // and the end marker -1 follows, with no class between them.
    ASSERT_EQ(1u, handshake.recoveryInfos.size());
    EXPECT_EQ(0, handshake.recoveryInfos[0].classesAdded);
    EXPECT_EQ(0, handshake.recoveryInfos[0].classCount);
    EXPECT_EQ(-1, handshake.recoveryInfos[0].endMarker);

    // The agent holds a plain pointer to the client, so it is cleared before the client is
    // deleted.
    agent.setInstrumentation(nullptr);
    client.reset();
    EXPECT_TRUE(collector.errors().empty());
}

// Two records go back to back into one connection: a fully filled one and one with everything
// missing. Reading both with a single reader checks the field order as well, since one field too
// long or too short would shift all that follow.
TEST(SharedInstrumentorClientTest, ClassInfoRecordsInTheirWireFormat) {
    testsupport::MemoryConnection connection;
    // Sixteen different byte values, so a key sent in the wrong order or cut short would not
    // compare equal.
    const uint8_t key[SharedInstrumentorClient::kClassKeySize] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                                  9, 10, 11, 12, 13, 14, 15, 16};
    // The second name is null although the count says 2. The writer has to send something in its
    // place, or the reader would take the superclass name for the second interface.
    const char* interfaces[] = {"java/io/Serializable", nullptr};
    util::Bin bytes("\xca\xfe\xba\xbe", 4);
    SharedInstrumentorClient::writeClassInfo(connection, 7, "a/B", key, 2, interfaces, "java/lang/Object",
                                             0x21, &bytes);
    // The least a caller can give: no name, key, interfaces, superclass or bytes, and a negative
    // interface count.
    SharedInstrumentorClient::writeClassInfo(connection, -1, nullptr, nullptr, -3, nullptr, nullptr, 0,
                                             nullptr);
    connection.flush();

    WireReader reader(connection.sent());
    EXPECT_EQ(7, reader.int32());
    testsupport::WireText name = reader.text();
    EXPECT_EQ(1209, name.ccsid);
    EXPECT_EQ("a/B", name.bytes);
    // The key is read as 16 raw bytes, with no length in front of it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), 16), reader.raw(16));
    EXPECT_EQ(2, reader.int16());
    EXPECT_EQ("java/io/Serializable", reader.text().bytes);
    EXPECT_EQ("", reader.text().bytes) << "a missing interface name is an empty text";
    EXPECT_EQ("java/lang/Object", reader.text().bytes);
    EXPECT_EQ(0x21, reader.int16());
    EXPECT_EQ("\xca\xfe\xba\xbe", reader.blob());

    EXPECT_EQ(-1, reader.int32());
    EXPECT_EQ("", reader.text().bytes);
    // A null key is written as 16 zero bytes, so the fields behind it keep their place.
    EXPECT_EQ(std::string(16, '\0'), reader.raw(16));
    // The count of -3 goes out as 0, so no interface names follow and the next text is already the
    // superclass.
    EXPECT_EQ(0, reader.int16()) << "no interfaces";
    EXPECT_EQ("", reader.text().bytes);
    EXPECT_EQ(0, reader.int16());
    EXPECT_EQ("", reader.blob()) << "a class without kept bytes";
    // Nothing may be left over: surplus bytes after the second record would have passed every
    // check above.
    EXPECT_TRUE(reader.atEnd());
}

// A shared agent configured from agent options, with the hooks the VM layer and the channels use.
class ClassAgent : public technology::shared::SharedAgent {
public:
    ClassAgent() : SharedAgent(kJavaAgent, nullptr) { getLog()->setConsoleLevel(util::Log::kNone); }
    using BaseAgent::setConfiguration;
    using BaseAgent::setInstrumentorClient;
    using SharedAgent::setLoadedClasses;
};

// Owns an agent together with a configuration parsed from option strings, the two objects a client
// is built from.
class SharedOptionAgent {
public:
    explicit SharedOptionAgent(const std::vector<std::string>& options)
        : m_agent(new ClassAgent()),
          m_configuration(new agent::Configuration(m_agent->getLog(), util::String("qvagentcore"))) {
        channeltest::parseOptionItems(*m_configuration, options);
        m_agent->setConfiguration(m_configuration.get());
        // Set again after the options were parsed and attached, so the console ends up quiet
        // whatever they did to the level.
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    }
    // The client pointer is cleared first. The configuration goes next, while the agent whose log
    // it was built with still exists, and the agent goes last.
    ~SharedOptionAgent() {
        m_agent->setInstrumentorClient(nullptr);
        m_configuration.reset();
        m_agent.reset();
    }

    ClassAgent& agent() { return *m_agent; }
    agent::Configuration& configuration() { return *m_configuration; }

private:
    // Declared before the configuration because members are initialized in this order and the
    // configuration's initializer already asks the agent for its log.
    std::unique_ptr<ClassAgent> m_agent;
    std::unique_ptr<agent::Configuration> m_configuration;
};

// A record as the class-load hook makes it, with class bytes when bytes is not null.
ClassInfo* classRecord(agent::BaseAgent& agent, const char* name, int32_t loader, uint8_t keyByte,
                       std::vector<const char*> interfaces, const char* bytes) {
    // The superclass and the access flags 0x31 are the same for each record; the key is keyByte
    // repeated 16 times, so 2 gives sixteen bytes of 0x02.
    ClassInfo* record =
        testsupport::makeClassRecord(agent, name, loader, "java/lang/Object", interfaces, keyByte, 0x31);
    if (bytes != nullptr) {
        // The length comes from strlen, so the test bytes must not contain a zero: "\x01\x02"
        // gives two bytes, while "\x01\x00\x02" would give one.
        record->setClassBytes(new util::Bin(bytes, std::strlen(bytes)));
    }
    return record;
}

// A Collector that asks every registration for the agent's recovery (402), and an agent whose loaded-class
// registry the test fills.
struct RecoveryScene {
    // The initializers rely on the order in which the members are declared: the agent's options
    // need the collector's port and the directory, and the registry needs the agent. Moving a
    // member would use another before it is built.
    RecoveryScene()
        : peer(testsupport::instrumentationOf(collector)),
          agent({"server=127.0.0.1:" + std::to_string(collector.port()), "collectorlist=" + dir.file("peers"),
                 "sotimeout=60"}),
          registry(new LoadedClasses(&agent.agent())) {
        collector.setHandshake(HandshakeScript::answering(HandshakeStep::kFinalAnswer, 402));
        // From here on the agent has the registry, so classes a test adds through the scene's
        // pointer are the ones the recovery sends.
        agent.agent().setLoadedClasses(registry);
    }

    FakeCollector collector;
    InstrumentationBehaviour& peer;
    testsupport::TempDir dir;
    SharedOptionAgent agent;
    LoadedClasses* registry;  // the agent's
};

TEST(SharedInstrumentorClientTest, RecoverySendsEveryLoadedClassWithBothCounts) {
    RecoveryScene scene;
    FakeCollector& collector = scene.collector;
    InstrumentationBehaviour& peer = scene.peer;
    SharedOptionAgent& agent = scene.agent;
    LoadedClasses* registry = scene.registry;
    // addClass answers with the id of the loader the class went to, here 1, and 5 for the classes
    // of the second loader.
    ASSERT_EQ(1, registry->addClass(classRecord(agent.agent(), "a/One", 1, 1, {"a/I", "a/J"}, "\x01\x02")));
    ASSERT_EQ(1, registry->addClass(classRecord(agent.agent(), "a/Two", 1, 2, {}, nullptr)));
    ASSERT_EQ(5, registry->addClass(classRecord(agent.agent(), "b/Three", 5, 3, {}, "xyz")));
    // An unloaded class counts among those added, not among those held.
    ClassInfo* gone = classRecord(agent.agent(), "b/Gone", 5, 4, {}, nullptr);
    ASSERT_EQ(5, registry->addClass(gone));
    // The removal leaves three classes held, while the number of classes ever added stays at four.
    registry->removeClassFromLoader(gone, registry->getClassLoader(5));

    std::unique_ptr<SharedInstrumentorClient> client(
        new SharedInstrumentorClient(&agent.agent(), &agent.configuration()));
    agent.agent().setInstrumentorClient(client.get());
    ASSERT_EQ(0, client->connect(Client::kReasonRegister)) << client->getLastError().what();
    ASSERT_TRUE(peer.waitForHandshakes(collector, 1));
    const testsupport::InstrumentationHandshake handshake = peer.handshakes()[0];
    ASSERT_EQ(1u, handshake.recoveryInfos.size());
    const testsupport::RecoveryInfo& recovery = handshake.recoveryInfos[0];
    // Four were added (One, Two, Three, Gone) and three are still held, so the two counts differ
    // and cannot be swapped unnoticed.
    EXPECT_EQ(4, recovery.classesAdded);
    EXPECT_EQ(3, recovery.classCount);
    ASSERT_EQ(3u, recovery.classes.size());
    EXPECT_EQ(-1, recovery.endMarker);
    // Keyed by name because the order in which the recovery lists the classes is not part of the
    // check.
    std::map<std::string, testsupport::ClassInfoRecord> byName;
    for (const testsupport::ClassInfoRecord& record : recovery.classes) {
        byName[record.name.bytes] = record;
    }
    // Three different names, so no record overwrote another. The lookups below use operator[],
    // which would quietly insert an empty record for a missing name.
    ASSERT_EQ(3u, byName.size());
    const testsupport::ClassInfoRecord& one = byName["a/One"];
    EXPECT_EQ(1, one.classLoaderId);
    EXPECT_EQ(std::string(16, '\x01'), one.key);
    EXPECT_EQ((std::vector<std::string>{"a/I", "a/J"}), testsupport::textBytes(one.interfaces));
    EXPECT_EQ("java/lang/Object", one.superName.bytes);
    EXPECT_EQ(0x31, one.accessFlags);
    EXPECT_EQ("\x01\x02", one.bytes);
    EXPECT_EQ(std::string(16, '\x02'), byName["a/Two"].key);
    EXPECT_EQ("", byName["a/Two"].bytes) << "a class without kept bytes sends an empty blob";
    EXPECT_EQ(5, byName["b/Three"].classLoaderId);
    EXPECT_EQ("xyz", byName["b/Three"].bytes);

    agent.agent().setInstrumentorClient(nullptr);
    client.reset();
    EXPECT_TRUE(collector.errors().empty());
}

// The Java channel's registry holds the VM's names (modified UTF-8): the recovery sends them in standard
// UTF-8, a class named outside the basic plane (U+1D49C) and one that implements such an interface.
TEST(SharedInstrumentorClientTest, TheJavaChannelSendsTheRegistrysNamesInStandardUtf8) {
    RecoveryScene scene;
    FakeCollector& collector = scene.collector;
    InstrumentationBehaviour& peer = scene.peer;
    SharedOptionAgent& agent = scene.agent;
    LoadedClasses* registry = scene.registry;
    // U+1D49C is the surrogate pair D835 DC9C. Modified UTF-8 encodes each half in three bytes, ed
    // a0 b5 and ed b2 9c, where standard UTF-8 uses the four bytes f0 9d 92 9c. The escape ends at
    // the H because H is no hex digit; a letter from a to f there would be read as part of it.
    const std::string modified = "a/Glyphs$\xed\xa0\xb5\xed\xb2\x9cHolder";
    const std::string standard = "a/Glyphs$\xf0\x9d\x92\x9cHolder";
    ASSERT_EQ(1, registry->addClass(classRecord(agent.agent(), modified.c_str(), 1, 1, {}, nullptr)));
    ASSERT_EQ(1, registry->addClass(
                     classRecord(agent.agent(), "a/Plain", 1, 2, {modified.c_str(), "a/I"}, nullptr)));

    std::unique_ptr<technology::java::JavaInstrumentorClient> client(
        new technology::java::JavaInstrumentorClient(&agent.agent(), &agent.configuration(), nullptr));
    agent.agent().setInstrumentorClient(client.get());
    ASSERT_EQ(0, client->connect(Client::kReasonRegister)) << client->getLastError().what();
    ASSERT_TRUE(peer.waitForHandshakes(collector, 1));
    const testsupport::InstrumentationHandshake handshake = peer.handshakes()[0];
    ASSERT_EQ(1u, handshake.recoveryInfos.size());
    std::map<std::string, testsupport::ClassInfoRecord> byName;
    for (const testsupport::ClassInfoRecord& record : handshake.recoveryInfos[0].classes) {
        byName[record.name.bytes] = record;
    }
    // Found under the standard spelling, so the class's own name was converted; the next check
    // covers the same name in an interface list.
    EXPECT_EQ(1u, byName.count(standard));
    ASSERT_EQ(1u, byName.count("a/Plain"));
    // The plain ASCII name "a/I" is the same in both encodings and has to come through unchanged,
    // in its old position.
    EXPECT_EQ((std::vector<std::string>{standard, "a/I"}),
              testsupport::textBytes(byName["a/Plain"].interfaces));

    agent.agent().setInstrumentorClient(nullptr);
    client.reset();
    EXPECT_TRUE(collector.errors().empty());
}

TEST(SharedInstrumentorClientTest, ATransformationCheckAboveTheLimitSendsItsStatisticsOnce) {
    FakeCollector collector;
    InstrumentationBehaviour& peer = testsupport::instrumentationOf(collector);
    testsupport::TempDir dir;
    SharedOptionAgent agent({"server=127.0.0.1:" + std::to_string(collector.port()),
                             "collectorlist=" + dir.file("peers"), "sotimeout=60"});
    // The check falls due after two recorded classes and allows an average of 1 ms.
    agent.configuration().setTransformationSamples(2);
    agent.configuration().setTransformationMaxAvgWait(1);
    std::unique_ptr<SharedInstrumentorClient> client(
        new SharedInstrumentorClient(&agent.agent(), &agent.configuration()));
    agent.agent().setInstrumentorClient(client.get());
    ASSERT_EQ(0, client->connect(Client::kReasonRegister)) << client->getLastError().what();
    ASSERT_TRUE(peer.waitForHandshakes(collector, 1));
    // The frequency is the clock's ticks per second, so frequency * 30 / 1000 is 30 ms in ticks.
    // At a frequency of 1,000,000, for example, that is 30,000.
    const int64_t frequency = agent.agent().getTimeProvider()->getFrequency();
    ASSERT_GT(frequency, 0);

    // Two classes of 30 and 50 ms: an average of 40 ms above the 1 ms allowed.
    agent.agent().recordTransformationTime(0, frequency * 30 / 1000);
    agent.agent().recordTransformationTime(0, frequency * 50 / 1000);
    // A third time, recorded after the check took place; it must neither cause a second request
    // nor enter the average.
    agent.agent().recordTransformationTime(0, frequency * 50 / 1000);
    // A ping after the check: its answer comes after every earlier request was read.
    ASSERT_EQ(0, client->ping());
    const std::vector<testsupport::InstrumentationRequest> statistics = peer.requests(28);
    // Exactly one request, although the third class was slow as well.
    ASSERT_EQ(1u, statistics.size());
    EXPECT_EQ(0, statistics[0].subtype);
    // The last three numbers are the two samples, their average (30 + 50) / 2 = 40 and the limit
    // of 1. Had the third time been counted, they would show 3 samples and an average of about 43.
    EXPECT_EQ((std::vector<int64_t>{0, 24, 2, 40, 1}), statistics[0].numbers);

    agent.agent().setInstrumentorClient(nullptr);
    client.reset();
    EXPECT_TRUE(collector.errors().empty());
}

}  // namespace
