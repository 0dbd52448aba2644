/*
 * Runs the load balancing client against fake Collectors on the local host. Each test scripts the
 * answers, builds an agent whose peer list file lies in a temporary directory, calls
 * requestConfiguration and then compares the file, the groups in memory, the last error and the
 * requests the fake recorded. A stored list has to be written before the agent is made, and the
 * answers have to be set before the client connects. Sound lists replace the stored one, while
 * refused lists and failed attempts must leave it as it was.
 */
#include "agent/LoadBalancingClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/CollectorPeerList.h"
#include "support/FakeCollector.h"
#include "support/LoadBalancingPeer.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "util/Version.h"

using agent::LoadBalancingClient;
using channeltest::OptionAgent;
using testsupport::FakeCollector;
using testsupport::LoadBalancingAnswer;
using testsupport::LoadBalancingBehaviour;
using testsupport::WireWriter;

namespace {

// Runs during static initialization, so the environment is registered before the tests start. The
// variable exists only to give the call a place at namespace scope; GoogleTest owns the object, so
// it must not be deleted.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// Gives the configuration's groups as text, in their order, so that a whole state can be compared
// at once. The text is copied out in each round because the next round reuses the same string.
std::vector<std::string> groupTexts(const agent::Configuration& configuration) {
    agent::CollectorGroups groups;
    configuration.getCollectorGroups(groups);
    std::vector<std::string> out;
    util::String text;
    for (const agent::CollectorGroup& group : groups) {
        agent::CollectorPeerList::formatCollectorGroup(group, text);
        out.push_back(text.c_str());
    }
    return out;
}

class LoadBalancingClientTest : public ::testing::Test {
protected:
    // The agent gets its endpoints from two sources: the peer list file and the server option. The
    // server's endpoint forms a group of its own behind those of the file, so a test with one
    // stored endpoint has two to try.
    std::unique_ptr<OptionAgent> makeAgent(uint16_t port) {
        return std::make_unique<OptionAgent>(
            std::vector<std::string>{"server=127.0.0.1:" + std::to_string(port), "agentname=lbtest",
                                     "collectorlist=" + peers(), "sotimeout=60"});
    }
    // The behaviour is shared: the collector answers from it while the test reads the recorded
    // requests through the returned pointer.
    std::shared_ptr<LoadBalancingBehaviour> answering(FakeCollector& collector,
                                                      std::vector<LoadBalancingAnswer> answers) {
        auto behaviour = std::make_shared<LoadBalancingBehaviour>(std::move(answers));
        collector.setBehaviour(testsupport::kLoadBalancingChannelType, behaviour);
        return behaviour;
    }
    std::string peers() const { return m_dir.file("conf/peers"); }
    std::string local(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

    testsupport::TempDir m_dir;
};

TEST_F(LoadBalancingClientTest, StoresTheCollectorListInThePeerListFile) {
    FakeCollector collector;
    // Four texts give three groups: "a:1|b" becomes "a:1|b:9998", the empty one is dropped, and
    // the other two stay as they are.
    auto behaviour = answering(collector, {LoadBalancingAnswer::list({"a:1|b", "", "c:3", "d:5"})});
    auto agent = makeAgent(collector.port());
    LoadBalancingClient client(&agent->agent());
    EXPECT_EQ(110, client.getClientType());

    ASSERT_EQ(0, client.requestConfiguration(true)) << client.getLastError().what();

    EXPECT_EQ("a:1|b:9998\nc:3\nd:5\n", testsupport::readFile(peers()))
        << "a missing port is 9998; an empty text names no group";
    // The new list takes effect in memory as well as in the file. The server's endpoint stays as
    // the last group although the Collector did not send it, and it is not written to the file.
    EXPECT_EQ((std::vector<std::string>{"a:1|b:9998", "c:3", "d:5", local(collector.port())}),
              groupTexts(agent->configuration()));
    EXPECT_EQ("a", std::string(agent->configuration().getCollector().m_host.c_str()));
    // The acknowledgement is recorded on the Collector's side, possibly after requestConfiguration
    // has returned, so it has to be waited for.
    ASSERT_TRUE(collector.waitFor(
        [&] { return !behaviour->requests().empty() && behaviour->requests()[0].acknowledgement == 200; }));
    const testsupport::LoadBalancingRequest request = behaviour->requests()[0];
    EXPECT_EQ(util::getVersionMajor(), request.version[0]);
    EXPECT_EQ(util::getVersionBuild(), request.version[3]);
    // The identity is the agent's start time XORed with the process id. The client runs inside the
    // test process, so getpid() here gives the same id.
    EXPECT_EQ(agent->agent().getStartTime() ^ static_cast<int64_t>(getpid()), request.identity);
    EXPECT_TRUE(collector.channel(0)->waitForClosed()) << "the channel closes after the answer";
    EXPECT_TRUE(collector.errors().empty());
}

// A Collector's list is taken whole or not at all: one entry that is no endpoint, or a list without any,
// leaves the stored list and the groups as they were (the list is still acknowledged: its frames were sound).
TEST_F(LoadBalancingClientTest, ListsWithAnInvalidEntryOrWithoutEndpointsAreRefusedWhole) {
    // Most of these lists break a single rule. In "a:1|b:65536" the first endpoint is sound and
    // the second port is one too high, so not even a:1 may be stored. The newline in "bad\nhost:4"
    // would split one group into two lines of the file. The two zero and control bytes need the
    // explicit length, or the string would end before them.
    const struct {
        const char* name;
        std::vector<std::string> groups;
    } cases[] = {
        {"hostile endpoints", {"evil host:99999|::::|" + std::string("\x00\x01", 2) + "|127.0.0.1:-5"}},
        {"one bad group among good ones", {"a:1", "bad\nhost:4|d:5"}},
        {"a port above 65535", {"a:1|b:65536"}},
        {"a negative port", {"a:-5"}},
        {"port 0", {"a:0"}},
        {"a port that is no number", {"a:8o"}},
        {"a colon without a port", {"a:"}},
        {"no host", {":81"}},
        {"no group", {}},
        {"only empty texts", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCollector collector;
        const std::string stored = "old:1\n";
        // The directory is shared by all rounds, so the file is written anew before each agent is
        // made.
        ASSERT_TRUE(testsupport::writeFileMakingDirs(peers(), stored));
        auto behaviour = answering(collector, {LoadBalancingAnswer::list(c.groups)});
        auto agent = makeAgent(collector.port());
        agent->configuration().nextCollectorGroup();  // from old:1 to the fake Collector
        // Taken after the move to the next group, so the later comparison shows only what the
        // request changed.
        const std::vector<std::string> before = groupTexts(agent->configuration());
        LoadBalancingClient client(&agent->agent());
        ASSERT_EQ(0, client.requestConfiguration(false)) << client.getLastError().what();
        EXPECT_EQ(stored, testsupport::readFile(peers()));
        EXPECT_EQ(before, groupTexts(agent->configuration()));
        // The current endpoint must stay the fake Collector as well; falling back to old:1 would
        // mean that the groups had been rebuilt.
        EXPECT_EQ(collector.port(), agent->configuration().getCollector().m_port);
        ASSERT_TRUE(collector.waitFor([&] {
            return !behaviour->requests().empty() && behaviour->requests()[0].acknowledgement == 200;
        }));
    }
}

TEST_F(LoadBalancingClientTest, HostileListsAreRefusedAndNothingIsStored) {
    // Here the frames themselves are unsound, unlike the lists above, so the request fails. The
    // first three cases are refused on sight with 22. The last announces three texts and sends
    // one, so the client waits for the rest until it times out with 70007. In the third case a
    // good text comes first and must not be stored either.
    const struct {
        const char* name;
        WireWriter list;
        int expected;
    } cases[] = {
        {"negative count", WireWriter().int16(-1), 22},
        {"count above the limit", WireWriter().int16(1001), 22},
        {"negative text length", WireWriter().int16(2).shortText("x:1").shortTextHeader(-7), 22},
        {"fewer texts than counted", WireWriter().int16(3).shortText("x:1"), 70007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCollector collector;
        // The stored endpoint and the server option both name this collector. They count as two
        // endpoints, hence the two requests and two channels expected below.
        const std::string original = local(collector.port()) + "\n";
        ASSERT_TRUE(testsupport::writeFileMakingDirs(peers(), original));
        auto behaviour = answering(collector, {LoadBalancingAnswer::rawList(c.list)});
        auto agent = makeAgent(collector.port());
        const std::vector<std::string> before = groupTexts(agent->configuration());
        LoadBalancingClient client(&agent->agent());
        // Only the short list waits for its time-out; the others must not time out on a slow machine.
        client.setSocketTimeout(c.expected == 70007 ? 1000000 : 10000000);

        EXPECT_EQ(c.expected, client.requestConfiguration(true));
        EXPECT_EQ(c.expected, client.getLastError().getCode());
        EXPECT_NE(std::string::npos,
                  std::string(client.getLastError().what()).find("Exception while retrieving LoadBalancing"))
            << client.getLastError().what();
        // The hint about the protocol belongs to malformed lists only; a time-out must not carry
        // it.
        EXPECT_EQ(
            c.expected == 22,
            std::string(client.getLastError().what()).find("Incompatible protocol?") != std::string::npos)
            << client.getLastError().what();
        EXPECT_EQ(original, testsupport::readFile(peers()));
        EXPECT_EQ(before, groupTexts(agent->configuration()));
        EXPECT_EQ(2u, behaviour->requests().size()) << "one attempt per endpoint";
        for (const auto& request : behaviour->requests()) {
            // The value -1 stands for a request whose acknowledgement never came.
            EXPECT_EQ(-1, request.acknowledgement) << "a refused list is not acknowledged";
        }
        EXPECT_TRUE(collector.waitFor([&] {
            return collector.channelCount() == 2 && collector.channel(0)->closed() &&
                   collector.channel(1)->closed();
        }));
    }
}

TEST_F(LoadBalancingClientTest, RefusalsAndFailuresMoveToTheNextEndpoint) {
    FakeCollector first;
    FakeCollector second;
    auto refusing = answering(first, {LoadBalancingAnswer::refusing(400)});
    auto listing = answering(second, {LoadBalancingAnswer::list({"e:7"})});
    // Puts the refusing Collector first, since the file's groups come before the server's
    // endpoint.
    ASSERT_TRUE(testsupport::writeFileMakingDirs(peers(), local(first.port()) + "\n"));
    auto agent = makeAgent(second.port());
    LoadBalancingClient client(&agent->agent());
    EXPECT_EQ(0, client.requestConfiguration(false))
        << "400 ends the first attempt, the next endpoint answers";
    // The error of the refused attempt remains readable after the later success, so only the
    // return value tells whether the request succeeded.
    EXPECT_EQ(70022, client.getLastError().getCode());
    EXPECT_STREQ(
        "Exception while retrieving LoadBalancing configuration: (70022): The Collector declined the "
        "Load Balancing channel with code 400",
        client.getLastError().what());
    EXPECT_EQ(1u, refusing->requests().size());
    EXPECT_EQ("e:7\n", testsupport::readFile(peers()));

    // Three endpoints over two groups, none reachable: three attempts, the last one's code.
    FakeCollector gone1;
    FakeCollector gone2;
    FakeCollector gone3;
    // Replaces the e:7 stored above. The first two endpoints form one group and the server option
    // adds the third as another.
    ASSERT_TRUE(
        testsupport::writeFileMakingDirs(peers(), local(gone1.port()) + "|" + local(gone2.port()) + "\n"));
    auto unreachable = makeAgent(gone3.port());
    // The collectors had to be started first to obtain real ports; from here on they turn
    // connections away.
    for (FakeCollector* collector : {&gone1, &gone2, &gone3}) {
        collector->refuseConnections();
    }
    LoadBalancingClient failing(&unreachable->agent());
    EXPECT_EQ(111, failing.requestConfiguration(false));
    EXPECT_EQ(111, failing.getLastError().getCode());
    EXPECT_NE(std::string::npos, std::string(failing.getLastError().what()).find("Connection refused"))
        << failing.getLastError().what();
    EXPECT_EQ(gone1.port(), unreachable->configuration().getCollector().m_port)
        << "after three moves the first endpoint is current again";
}

}  // namespace
