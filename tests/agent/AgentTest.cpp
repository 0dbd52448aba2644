// The master agent with the test as its host program, against the fake Collector (real sockets; the
// Collector reads everything with its own codec).

#include "agent/Agent.h"

#include <ftw.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/Attachment.h"
#include "agent/ChannelTestSupport.h"
#include "agent/ConnectionPoolAttachment.h"
#include "agent/SQLNodeAttachment.h"
#include "agent/Configuration.h"
#include "agent/Controller.h"
#include "agent/InstrumentorClient.h"
#include "agent/MethodInfo.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/WriteBuffer.h"
#include "support/ControlPeer.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/LoadBalancingPeer.h"
#include "support/ProviderEvents.h"
#include "support/TestHelpers.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/Properties.h"

using agent::Agent;
using agent::CapturedArgument;
using agent::LinkId;
using agent::Trellway;
using testsupport::ControlBehaviour;
using testsupport::ControlStep;
using testsupport::EventFieldReader;
using testsupport::EventRecord;
using testsupport::FakeCollector;
using testsupport::InstrumentationBehaviour;
using testsupport::WireWriter;

namespace {

// The initializer runs before main, which registers the environment ahead of every test;
// googletest takes ownership of the object, so nothing deletes it here.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

constexpr int32_t kEventChannelType = 102;
// These two and the channel type above have names; the remaining event types appear in the tests
// as bare numbers, such as 38, 1, 2, 3, 36 and 40 for one complete path.
constexpr int32_t kRegisterSubAgentEvent = 87;
constexpr int32_t kUnregisterSubAgentEvent = 77;

// The host's identity of a path: a text.
class TextId : public agent::TrellwayId {
public:
    // The tag id defaults to -1, so a test that passes just a text leaves it at that value.
    explicit TextId(std::string text, int32_t tagId = -1) : m_text(std::move(text)), m_tagId(tagId) {}
    // The pointer goes into m_text and stays valid while this object lives unchanged. The length
    // is reported separately, so a reader must not count on a terminating NUL.
    const void* getData() const override { return m_text.data(); }
    int32_t getLength() const override { return static_cast<int32_t>(m_text.size()); }
    int32_t getTagId() const override { return m_tagId; }
    // Makes an independent heap copy that the caller has to delete. It holds its own text, so it
    // can outlive the identity it came from, which in most tests is a local variable.
    agent::TrellwayId* clone() const override { return new TextId(m_text, m_tagId); }

private:
    std::string m_text;
    int32_t m_tagId;
};

// A host attachment of a type above 31, so that the mask needs its high word.
class HighAttachment : public agent::Attachment {
public:
    // The value is the single field the attachment writes, so a test can tell from the stream
    // which thread's attachment arrived.
    explicit HighAttachment(int32_t value) : m_value(value) {}
    // Type 35 lies in the second 32 bits of the mask: 35 - 32 = 3, so its bit there is 1 << 3 = 8.
    int32_t getType() const override { return 32 + 3; }
    void write(agent::communication::WriteBuffer& buffer) override { buffer.putInt(m_value); }
    void reset() override {}

private:
    int32_t m_value;
};

// The master agent as the test's host builds it: short waits in its channels.
class HostedAgent : public Agent {
public:
    // The third argument, "mastertest", is what the Collector later finds under agent.subtechtype
    // in the handshake.
    HostedAgent() : Agent("Master test", kNativeAgent, "mastertest", nullptr) {}

    // Lets the base class build the client and then changes its waits before anyone uses it. A
    // null result is passed on untouched, so the caller sees the same failure as from the base
    // factory.
    agent::InstrumentorClient* createInstrumentorClient() override {
        agent::InstrumentorClient* client = Agent::createInstrumentorClient();
        if (client != nullptr) {
            client->setMonitorPeriod(20000);
            client->setRegistrationDelays(20000, 20000);
        }
        return client;
    }
    // Follows the same pattern as the instrumentor client: the reconnect wait is shortened before
    // the controller is handed over, since tests restart the Collector and wait for the channels
    // to return.
    agent::Controller* createController() override {
        agent::Controller* controller = Agent::createController();
        if (controller != nullptr) {
            controller->setReconnectPeriod(20000);
        }
        return controller;
    }
    // Two independent timings are set: the sender's own, and that of the buffer manager it owns
    // the access to. Changing one leaves the other at its defaults, so a slow test needs a look at
    // both.
    agent::communication::EventSender* createEventSender() override {
        agent::communication::EventSender* sender = Agent::createEventSender();
        // Starts from the default timing; fields not assigned below keep their default values.
        agent::communication::EventSender::Timing timing;
        timing.m_period = 20000;
        timing.m_logOffFlush = 500000;
        timing.m_disconnectPoll = 5000;
        sender->setTiming(timing);
        technology::shared::FixedSizeBufferManager::Timing poolTiming;
        poolTiming.m_sendInterval = 5000;
        poolTiming.m_wait = 5000;
        poolTiming.m_reconnectInterval = 20000;
        poolTiming.m_shutdownFlush = 1000000;
        sender->getBufferManager()->setTiming(poolTiming);
        return sender;
    }
};

// Calls recorded from the agent's host callbacks (controller thread).
struct CallbackRecord {
    // Guards calls, because the controller thread appends while the test thread reads.
    std::mutex mutex;
    std::vector<std::string> calls;

    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Returns a copy made under the lock, so the test can sort and compare it while further
    // callbacks still arrive.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Walks the directory tree and returns the path of a file ending in ".log", or an empty text if
// there is none. With several such files the last one visited wins, because the walk is never
// stopped early.
std::string findLogFile(const std::string& dir) {
    // nftw takes a plain function pointer without user data, so the lambda can't capture result
    // and reaches it through this static pointer. It is set anew on each call, and two calls must
    // not overlap.
    static std::string* found = nullptr;
    std::string result;
    found = &result;
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat*, int type, struct FTW*) {
            const size_t length = strlen(path);
            // The length test comes first so that length - 4 can't wrap around for short paths; it
            // also demands at least one character before the suffix.
            if (type == FTW_F && length > 4 && strcmp(path + length - 4, ".log") == 0) {
                *found = path;
            }
            // Zero tells nftw to carry on with the walk; any other value would end it.
            return 0;
        },
        8, FTW_PHYS);
    // FTW_PHYS above keeps the walk from following symbolic links, and 8 limits the directories it
    // holds open at once.
    return result;
}

// Holds one fake Collector, the script of its control channel and the agent under test. A test
// first queues control steps and answers, then calls start() or startReady(), acts on the agent,
// and finally reads what the Collector received. The agent isn't created until start(), so scripts
// are complete before the first connection.
class MasterHostTest : public ::testing::Test {
protected:
    MasterHostTest() : m_control(std::make_shared<ControlBehaviour>()) {
        // The load-balancing answer lists the fake's own address and port, so the agent is sent
        // back to the same process for all its other channels.
        m_collector.setBehaviour(testsupport::kLoadBalancingChannelType,
                                 std::make_shared<testsupport::LoadBalancingBehaviour>(
                                     std::vector<testsupport::LoadBalancingAnswer>{testsupport::LoadBalancingAnswer::list(
                                         {"127.0.0.1:" + std::to_string(m_collector.port())})}));
        m_collector.setBehaviour(testsupport::kControlChannelType, m_control);
        // Queued in the constructor and therefore ahead of every step a test adds; it is exchange
        // number 0 in tests that count exchanges.
        m_control->queue(ControlStep::command(agent::Controller::kInitialSetupCompleted, 0, std::string(), 4));
    }
    // The agent goes down before the Collector, so its log-off still has a peer to talk to. Tests
    // that already deleted their agent leave a null pointer here, and then only the Collector is
    // stopped.
    ~MasterHostTest() override {
        if (m_agent != nullptr) {
            m_agent->terminate();
        }
        m_agent.reset();
        m_collector.stop();
    }

    // Makes the agent (agent.type "master": every event carries its sub-agent id) and runs init.
    bool start(const std::vector<std::pair<std::string, std::string>>& properties = {}) {
        m_agent.reset(new HostedAgent());
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        // The texts must stay in this vector until parseArguments returns, because argv below
        // holds pointers into them.
        const std::vector<std::string> items = {"server=127.0.0.1:" + std::to_string(m_collector.port()),
                                                "storage=" + m_dir.path(),
                                                "collectorlist=" + m_dir.file("peers"),
                                                "agentname=master",
                                                "loglevelcon=none",
                                                "loglevelfile=finest",
                                                "sotimeout=60"};
        std::vector<const char*> argv;
        for (const std::string& item : items) {
            argv.push_back(item.c_str());
        }
        m_agent->getOrCreateConfiguration()->parseArguments(static_cast<int>(argv.size()), argv.data(), false);
        // Set directly in the agent's properties after the arguments are parsed and before init,
        // which puts it into the handshake.
        m_agent->getAgentProperties()->put(util::String("agent.type"), util::String("master"));
        // The test's own properties are put last, after agent.type, and still before init reads
        // them.
        for (const auto& property : properties) {
            m_agent->getAgentProperties()->put(util::String(property.first.c_str()),
                                               util::String(property.second.c_str()));
        }
        // The last chance to touch the agent before its channels start. Callbacks have to be set
        // here if they are to see the commands that arrive during start-up.
        if (m_beforeInit) {
            m_beforeInit(*m_agent);
        }
        Agent::NullAbortFlag never;
        return m_agent->init(never);
    }
    // Starts and waits until events can be sent (the control channel got the server id 5 first).
    void startReady() {
        // Queued before start() so that the id follows the setup-completed step in the script. The
        // value 5 is what the wait below looks for.
        m_control->queue(ControlStep::command(agent::Controller::kServerId, 5, std::string(), 0));
        ASSERT_TRUE(start());
        // The event channel and the control channel come up independently, so both conditions are
        // awaited; either alone could hold while the other is still missing. An ASSERT in this
        // helper returns from the helper, not from the calling test.
        ASSERT_TRUE(channeltest::waitUntil([&] { return m_agent->isEventChannelReady() && m_agent->getServerId() == 5; }));
    }

    InstrumentationBehaviour& instrumentation() { return testsupport::instrumentationOf(m_collector); }

    // Decodes everything the nth event channel has received so far, starting at its first byte.
    // The wait of 0 makes it a snapshot: a channel that doesn't exist yet gives an empty list.
    // Channel 0 is the first connection; connections after a Collector restart have higher
    // numbers.
    std::vector<EventRecord> records(size_t nth = 0) const {
        auto channel = m_collector.waitForChannelOfType(kEventChannelType, nth, 0);
        if (!channel) {
            return {};
        }
        size_t consumed = 0;
        return testsupport::decodeEventStream(channel->receivedAfterHandshake(), true, &consumed);
    }
    // Keeps the order of arrival, so tests can compare the results by index.
    std::vector<EventRecord> recordsOf(int type, size_t nth = 0) const {
        std::vector<EventRecord> out;
        for (const EventRecord& record : records(nth)) {
            if (record.type == type) {
                out.push_back(record);
            }
        }
        return out;
    }
    // Succeeds with n or more events. A test that needs an exact number compares the size
    // afterwards, since the wait itself doesn't exclude extra events.
    bool waitForRecords(int type, size_t n, size_t nth = 0) const {
        return m_collector.waitFor([&] { return recordsOf(type, nth).size() >= n; });
    }
    // Reads the file as it stands at the moment of the call, so it must follow the action whose
    // lines are sought.
    std::string logText() const { return testsupport::readFile(findLogFile(m_dir.path())); }

    // Declared first and thus destroyed last, so the storage directory exists for as long as the
    // agent and the Collector do.
    testsupport::TempDir m_dir;
    FakeCollector m_collector;
    std::shared_ptr<ControlBehaviour> m_control;
    std::unique_ptr<HostedAgent> m_agent;
    // Empty unless a test sets it; start() then skips the call.
    std::function<void(Agent&)> m_beforeInit;
};

// Builds the reference from the string's pointer and length. A temporary passed inline lives until
// the end of the calling expression, which is enough within a call; references kept in variables
// are built from named strings, as with name, boom and externalText.
util::TextRef ref(const std::string& text, int16_t ccsid = 1209) {
    return util::TextRef(text.data(), static_cast<int32_t>(text.size()), ccsid);
}

// ---- start-up and shut-down

TEST_F(MasterHostTest, InitConnectsEveryChannelAndTerminateLogsOff) {
    ASSERT_TRUE(start());
    // The handshake is taken down by the Collector's thread, so the test waits for it before
    // reading number 0.
    ASSERT_TRUE(instrumentation().waitForHandshakes(m_collector, 1));
    const testsupport::InstrumentationHandshake handshake = instrumentation().handshakes().at(0);
    EXPECT_EQ("mastertest", handshake.properties.at("agent.subtechtype"));
    EXPECT_EQ("master", handshake.properties.at("agent.type"));
    ASSERT_NE(nullptr, m_collector.waitForChannelOfType(kEventChannelType));
    ASSERT_NE(nullptr, m_collector.waitForChannelOfType(testsupport::kControlChannelType));
    // A connected channel isn't yet a ready one, so readiness is awaited separately after the
    // channel is known to exist.
    ASSERT_TRUE(channeltest::waitUntil([&] { return m_agent->isEventChannelReady(); }));
    // The mode follows from agent.type "master", which start() sets; it makes each event carry a
    // sub-agent id.
    EXPECT_TRUE(m_agent->getEventSender()->isSubAgentMode());
    EXPECT_GT(m_agent->getTickCount(), 0);

    m_agent->terminate();
    // Exactly one log-off: terminate sends the request itself and doesn't repeat it while shutting
    // down the other parts.
    EXPECT_EQ(1u, instrumentation().requests(agent::InstrumentorClient::kRequestLogOff).size());
    EXPECT_FALSE(m_agent->isEventChannelReady());
    const std::string log = logText();
    for (const char* line : {"Background monitoring of instrumentation channel started", "Shutting down Controller",
                             "Shutting down EventSender", "Shutting down Instrumentor", "Shutdown successful"}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    }
    // The agent is deleted before the error list is read, so protocol errors caused by its last
    // bytes are covered too.
    m_agent.reset();
    EXPECT_TRUE(m_collector.errors().empty());
}

TEST_F(MasterHostTest, InitWithoutCollectorFailsAndTheAgentIsDeletedCleanly) {
    // The port number is still read from the stopped Collector below, which gives the agent an
    // address where nothing answers.
    m_collector.stop();
    m_agent.reset(new HostedAgent());
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    const std::string server = "server=127.0.0.1:" + std::to_string(m_collector.port());
    const std::string storage = "storage=" + m_dir.path();
    const char* argv[] = {server.c_str(), storage.c_str(), "wait=0", "loglevelcon=none"};
    m_agent->getOrCreateConfiguration()->parseArguments(4, argv, false);
    // The flag reports an abort the first time it is asked. Together with wait=0 it makes init
    // come back instead of trying on for a Collector that never appears.
    struct GiveUp : agent::AbortFlag {
        bool isAborted() override { return true; }
    } giveUp;
    m_agent->init(giveUp);
    EXPECT_FALSE(m_agent->isEventChannelReady());
    util::ArrayList<util::TextRef> none(1);
    // An agent without a connection refuses the registration with -1 rather than handing out an
    // id.
    EXPECT_EQ(-1, m_agent->registerNewSensorMetaData(ref("a"), ref("b"), nullptr, 0, 0, none, nullptr));
    // Both shut-down steps must also work on an agent whose init got nowhere, with channels that
    // never opened.
    m_agent->terminate();
    m_agent.reset();
}

TEST_F(MasterHostTest, AMainframeHostGetsNoMetricProviders) {
    // The property has to be in place before init, since that is where the agent decides which
    // metric providers it starts.
    ASSERT_TRUE(start({{"mainframe.type", "zRemoteAgent"}}));
    EXPECT_NE(std::string::npos,
              logText().find("Disabling OSPerformance Metrics and Host Metrics. They are not supported for the "
                             "zRemoteAgent."));
}

// ---- sub-agents

TEST_F(MasterHostTest, SubAgentsRegisterByCollectorIdAndByOwnIdAndUnregister) {
    // Set before the agent connects, so the first registration request already meets this answer.
    // The id 0x1234 comes from the Collector alone and appears nowhere in the calls.
    instrumentation().setAnswer(agent::InstrumentorClient::kRequestRegisterSubAgent, WireWriter().int32(0x1234).bytes());
    startReady();
    util::Properties properties;
    properties.put(util::String("app.name"), util::String("billing"));

    // An id of -1 asks the Collector for one: the request travels on the instrumentation channel
    // and the answer becomes the return value.
    EXPECT_EQ(0x1234, m_agent->registerSubAgent(-1, &properties, 0));
    auto requests = instrumentation().requests(agent::InstrumentorClient::kRequestRegisterSubAgent);
    ASSERT_EQ(1u, requests.size());
    const auto sent = testsupport::propertyMap(requests[0].properties);
    // The host's properties hold just app.name; the agent itself adds agent.type with the value
    // "sub" to the request.
    EXPECT_EQ("sub", sent.at("agent.type"));
    EXPECT_EQ("billing", sent.at("app.name"));
    EXPECT_TRUE(m_agent->isSubAgentRegistered(0x1234));

    // With an id of the host's own there is no question to ask, so the properties go out as an
    // event under that id and the same id is returned.
    EXPECT_EQ(0x77, m_agent->registerSubAgent(0x77, &properties, 0));
    ASSERT_TRUE(waitForRecords(kRegisterSubAgentEvent, 1));
    EventRecord announced = recordsOf(kRegisterSubAgentEvent).at(0);
    EXPECT_EQ(0x77, announced.subAgentId);
    const std::string fields = testsupport::describeEventFields(announced);
    EXPECT_NE(std::string::npos, fields.find("'app.name'")) << fields;
    EXPECT_NE(std::string::npos, fields.find("'billing'")) << fields;
    EXPECT_TRUE(m_agent->isSubAgentRegistered(0x77));
    EXPECT_EQ(-1, m_agent->registerSubAgent(0x77, &properties, 0)) << "an id is registered once";
    // The ids 0x1234 and 0x77; the refused second registration of 0x77 must not be counted.
    EXPECT_EQ(2, m_agent->getSubAgentCount());

    EXPECT_TRUE(m_agent->unregisterSubAgent(0x77));
    EXPECT_TRUE(m_agent->unregisterSubAgent(0x99)) << "an unknown id is still withdrawn";
    EXPECT_FALSE(m_agent->unregisterSubAgent(-1)) << "the master stays";
    // Two events for three calls: 0x77 and the unknown 0x99 are each withdrawn, while the call
    // with -1 sends nothing.
    ASSERT_TRUE(waitForRecords(kUnregisterSubAgentEvent, 2));
    const auto withdrawn = recordsOf(kUnregisterSubAgentEvent);
    EXPECT_EQ(0x77, withdrawn[0].subAgentId);
    EXPECT_EQ(0x99, withdrawn[1].subAgentId);
    EXPECT_TRUE(withdrawn[0].fields.empty());
    // The count drops from 2 to 1 because of 0x77 alone; withdrawing 0x99 takes nothing off it,
    // and 0x1234 remains.
    EXPECT_EQ(1, m_agent->getSubAgentCount());
    EXPECT_FALSE(m_agent->isSubAgentRegistered(0x77));
    EXPECT_NE(std::string::npos, logText().find("Tried a force to remove subagent 00000099"));
}

TEST_F(MasterHostTest, ARefusedSubAgentGetsAFreeIdAndIsAnnouncedByTheTimerTask) {
    // An answer of -1 is the Collector's refusal. The agent then draws an id by itself, so the
    // host still gets a usable one.
    instrumentation().setAnswer(agent::InstrumentorClient::kRequestRegisterSubAgent, WireWriter().int32(-1).bytes());
    startReady();
    util::Properties properties;
    properties.put(util::String("app.name"), util::String("orders"));
    std::vector<int32_t> ids;
    for (int i = 0; i < 5; ++i) {
        const int32_t id = m_agent->registerSubAgent(-1, &properties, 0);
        ASSERT_NE(-1, id);
        // Each new id is compared with all earlier ones, because two sub-agents under one id would
        // mix their events.
        for (int32_t other : ids) {
            EXPECT_NE(other, id) << "a drawn id is free";
        }
        ids.push_back(id);
    }
    // All five count at once, although isSubAgentRegistered turns true for each only after its
    // announcement, which is why the loop below waits.
    EXPECT_EQ(5, m_agent->getSubAgentCount());
    // The registration task announces each on the event channel until the sender took it.
    ASSERT_TRUE(waitForRecords(kRegisterSubAgentEvent, 5));
    for (int32_t id : ids) {
        EXPECT_TRUE(channeltest::waitUntil([&] { return m_agent->isSubAgentRegistered(id); }));
    }
    EXPECT_NE(std::string::npos, logText().find("New subAgent registered successfully"));
}

TEST_F(MasterHostTest, SubAgentsAndPoolsAreRegisteredAgainAfterTheCollectorRestarted) {
    startReady();
    util::Properties properties;
    properties.put(util::String("app.name"), util::String("shop"));
    ASSERT_EQ(0x41, m_agent->registerSubAgent(0x41, &properties, 0));
    ASSERT_EQ(0x42, m_agent->registerSubAgent(0x42, &properties, 0));
    const std::string name = "jdbc/shop";
    const util::TextRef text = ref(name);
    EXPECT_TRUE(m_agent->registerConnectionPool(7, 10, &text, nullptr, nullptr, nullptr, nullptr, nullptr, 20,
                                                nullptr, 0x41));
    // The pool's announcement is event 68. It has to arrive before the restart, so that the
    // registration is known to be complete and its later reset means something.
    ASSERT_TRUE(waitForRecords(68, 1));
    ASSERT_NE(nullptr, m_agent->getConnectionPoolRegistration(0x41, 7));
    EXPECT_TRUE(m_agent->getConnectionPoolRegistration(0x41, 7)->isRegistered());

    m_collector.restart();
    // The channels may come back in any order, the event channel even twice: the announcements go on
    // whichever event channel is up after the instrumentation channel's reconnect.
    std::set<int32_t> announced;
    // Channel 0 belongs to the time before the restart, so the search starts at 1 and runs until
    // no further channel exists. The set is cleared on every try and counts an id once even when
    // two channels announced it.
    ASSERT_TRUE(m_collector.waitFor([&] {
        announced.clear();
        for (size_t nth = 1; m_collector.waitForChannelOfType(kEventChannelType, nth, 0) != nullptr; ++nth) {
            for (const EventRecord& record : recordsOf(kRegisterSubAgentEvent, nth)) {
                announced.insert(record.subAgentId);
            }
        }
        return announced.size() >= 2;
    })) << logText();
    EXPECT_EQ((std::set<int32_t>{0x41, 0x42}), announced);
    // Unlike sub-agents, pools aren't sent again on reconnect; the restart merely clears their
    // registered mark.
    EXPECT_FALSE(m_agent->getConnectionPoolRegistration(0x41, 7)->isRegistered()) << "sent again on next use";
    // The next attachment naming the pool announces it again, once.
    TextId id("pool user");
    Trellway* path = m_agent->getOrCreateTrellway(&id, 0x41);
    // The event channel may still be reconnecting here, and the path below needs it ready to
    // start.
    ASSERT_TRUE(channeltest::waitUntil([&] { return m_agent->isEventChannelReady(); }));
    ASSERT_GT(path->startRootPathDefault(0, nullptr, nullptr, 0, 0), 0);
    agent::ConnectionPoolAttachment pool(m_agent.get(), 0x41);
    pool.m_poolId = 7;
    util::ArrayList<agent::Attachment*> attachments(1);
    attachments.add(&pool);
    // The first entry finds the pool unregistered and announces it again; the second finds it
    // registered and adds no announcement.
    for (int i = 0; i < 2; ++i) {
        const int32_t serial = path->getSerialNo();
        EXPECT_EQ(serial, path->enter(1, serial, &attachments, nullptr, 0, 0));
    }
    EXPECT_TRUE(m_agent->getConnectionPoolRegistration(0x41, 7)->isRegistered());
    // False means there was nothing left to send, since the entries above have already restored
    // the mark.
    EXPECT_FALSE(m_agent->resendConnectionPool(0x41, 7)) << "once";
    m_agent->removeTrellway(&id);
    // The pool event may be on any channel opened after the restart, so all of them are searched
    // for an event 68 under 0x41.
    ASSERT_TRUE(m_collector.waitFor([&] {
        for (size_t nth = 1; m_collector.waitForChannelOfType(kEventChannelType, nth, 0) != nullptr; ++nth) {
            for (const EventRecord& record : recordsOf(68, nth)) {
                if (record.subAgentId == 0x41) {
                    return true;
                }
            }
        }
        return false;
    }));
    EXPECT_NE(std::string::npos, logText().find("SubAgent recovery: reregistering 2 subAgents"));
}

TEST_F(MasterHostTest, CountersBelongToKnownSubAgents) {
    startReady();
    util::Properties properties;
    properties.put(util::String("k"), util::String("v"));
    // Null, because the sub-agent has to be registered before it can own counters; the same call
    // succeeds two lines further on.
    EXPECT_EQ(nullptr, m_agent->registerCounter(0x55, 1));
    ASSERT_EQ(0x55, m_agent->registerSubAgent(0x55, &properties, 0));
    util::Counter* counter = m_agent->registerCounter(0x55, 1);
    ASSERT_NE(nullptr, counter);
    // A second registration returns the existing counter, so values already collected under this
    // pair of sub-agent and id aren't split over two objects.
    EXPECT_EQ(counter, m_agent->registerCounter(0x55, 1));
    EXPECT_EQ(counter, m_agent->getCounter(0x55, 1));
    // Removing an id the sub-agent doesn't have leaves its counter 1 alone and, unlike an unknown
    // sub-agent, isn't the case the log lines below are about.
    m_agent->unregisterCounter(0x55, 2);  // never had it
    m_agent->unregisterCounter(0x55, 1);
    EXPECT_EQ(nullptr, m_agent->getCounter(0x55, 1));
    m_agent->unregisterCounter(0x56, 1);
    const std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("Registration of counter id 1 for non-registered subagent 00000055"));
    EXPECT_NE(std::string::npos, log.find("Unregistration of counter id 1 for non-registered subagent 00000056"));
}

// ---- transaction paths

// One path per thread: a root path with an entry (two captured arguments, a high attachment), an exit with a
// return value, an exception exit, a link, the end; every event under the path's sub-agent id.
TEST_F(MasterHostTest, PathsOfSeveralThreadsSendTheirEventsUnderTheirSubAgent) {
    startReady();
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // Failures are counted rather than asserted in the threads, because an ASSERT there would
    // leave just the lambda; the sum is checked after the join.
    std::atomic<int> failures(0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            TextId id("request-" + std::to_string(t));
            // These sub-agent ids are never registered in this test: a path sends its events under
            // whatever id it was made with.
            Trellway* path = m_agent->getOrCreateTrellway(&id, 0x100 + t);
            if (path == nullptr || path->startRootPathDefault(0, nullptr, nullptr, 0, 0) < 0) {
                ++failures;
                return;
            }
            util::ArrayList<CapturedArgument> arguments(2);
            arguments.add(CapturedArgument::ofInt(CapturedArgument::kInt, 40 + t));
            arguments.add(CapturedArgument::ofLong(CapturedArgument::kLong, 7));
            HighAttachment attachment(t);
            util::ArrayList<agent::Attachment*> attachments(1);
            attachments.add(&attachment);
            // The serial number joins an exit to its entry: it is fetched once, passed to enter,
            // which returns it on success, and passed again to the matching exit.
            const int32_t serial = path->getSerialNo();
            if (path->enter(11, serial, &attachments, &arguments, 0, 0) != serial) {
                ++failures;
            }
            const CapturedArgument result = CapturedArgument::ofInt(CapturedArgument::kInt, 99);
            if (!path->exit(serial, nullptr, &result, 0, 0)) {
                ++failures;
            }
            const std::string text = "boom";
            const util::TextRef boom = ref(text);
            // Takes a fresh serial number without an entry of its own; the exception exit is sent
            // all the same, as the third step of the path.
            if (!path->exitWithException(path->getSerialNo(), nullptr, &boom, 0, 0, -1)) {
                ++failures;
            }
            if (!path->insertLink(false, 3, nullptr, 0)) {
                ++failures;
            }
            EXPECT_TRUE(path->endPath());
            m_agent->removeTrellway(&id);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, m_agent->getTrellwayCount());
    // Event 40 is the last one of each path, so once all four have arrived, the earlier events of
    // every path are in the stream as well.
    ASSERT_TRUE(waitForRecords(40, kThreads));

    for (int t = 0; t < kThreads; ++t) {
        const int32_t subAgent = 0x100 + t;
        std::vector<EventRecord> mine;
        // The threads' events are interleaved on one channel. Filtering by sub-agent id brings
        // back the order within each path; events of type 29 are left out of the comparison.
        for (const EventRecord& record : records()) {
            if (record.subAgentId == subAgent && record.type != 29) {
                mine.push_back(record);
            }
        }
        std::vector<int> types;
        for (const EventRecord& record : mine) {
            types.push_back(record.type);
        }
        // In the order of the calls: root start, entry, exit, exception exit, link, end. An event
        // that is lost, doubled or moved changes this list.
        ASSERT_EQ((std::vector<int>{38, 1, 2, 3, 36, 40}), types) << "sub-agent " << subAgent;
        EventFieldReader root(mine[0]);
        // The first byte is read just to get past it; the tag id behind it is the value the later
        // events of this path must repeat.
        root.int8();
        const int32_t tagId = root.int32();

        EventFieldReader entry(mine[1]);
        EXPECT_EQ(11, entry.int64());
        const int32_t serial = entry.int32();
        EXPECT_GT(serial, 0);
        EXPECT_GT(entry.int64(), 0) << "tick filled in";
        entry.int64();
        // The number on the wire is one more than the count of arguments: two give 2 + 1 = 3. Zero
        // stands for a null list, as the entry in the SQL attachment test shows.
        EXPECT_EQ(3u, entry.varUInt32()) << "two arguments";
        // A type byte precedes each value and decides its width: 6 is followed by 32 bits for the
        // int, 7 by 64 bits for the long.
        EXPECT_EQ(6, entry.int8());
        EXPECT_EQ(40 + t, entry.int32());
        EXPECT_EQ(7, entry.int8());
        EXPECT_EQ(7, entry.int64());
        EXPECT_EQ(tagId, entry.int32());
        EXPECT_EQ(1, entry.int32()) << "first hop";
        // The top bit of the low word announces that a second mask word follows. No type below 31
        // is attached, so the other bits are zero, and the high word holds 1 << (35 - 32) = 8.
        EXPECT_EQ(static_cast<int32_t>(0x80000000u), entry.int32()) << "64-bit mask, low word";
        EXPECT_EQ(1 << 3, entry.int32()) << "high word: type 35";
        EXPECT_EQ(t, entry.int32()) << "the attachment's own field";
        EXPECT_TRUE(entry.atEnd());

        EventFieldReader exit(mine[2]);
        EXPECT_EQ(serial, exit.int32());
        exit.int64();
        exit.int64();
        EXPECT_EQ(6, exit.int8()) << "one return value";
        EXPECT_EQ(99, exit.int32());
        // The sequence number grows with each step of the path: 1 at the entry, 2 at the exit, 3
        // at the exception exit.
        EXPECT_EQ(2, exit.int32()) << "hop";
        EXPECT_EQ(0, exit.int32()) << "no attachments";

        EventFieldReader thrown(mine[3]);
        thrown.int32();
        thrown.int64();
        thrown.int64();
        // Type byte 17 introduces the exception's text, in the place where the normal exit has its
        // return value.
        EXPECT_EQ(17, thrown.int8());
        EXPECT_EQ("boom", thrown.text().bytes);
        EXPECT_EQ(3, thrown.int32());

        EventFieldReader link(mine[4]);
        EXPECT_EQ(tagId, link.int32());
        EXPECT_EQ(4, link.int32()) << "the current sequence number, not advanced";
        EXPECT_EQ(-1, link.int32());
        // The link type given to insertLink comes back as the last field, in a single byte.
        EXPECT_EQ(3, link.int8());

        EventFieldReader end(mine[5]);
        EXPECT_EQ(tagId, end.int32());
    }
}

TEST_F(MasterHostTest, ALinkIdCarriesAPathIntoAnotherThreadsPath) {
    startReady();
    TextId callerId("caller");
    Trellway* caller = m_agent->getOrCreateTrellway(&callerId, 0x21);
    ASSERT_NE(nullptr, caller);
    EXPECT_EQ(nullptr, caller->createLinkId()) << "not started";
    ASSERT_GT(caller->startRootPathDefault(0, nullptr, nullptr, 0, 0), 0);
    // The link id belongs to the caller, hence the unique_ptr. It has to outlive the callee
    // thread, which starts its path from it.
    std::unique_ptr<LinkId> link(caller->createLinkId());
    ASSERT_NE(nullptr, link);
    EXPECT_EQ(LinkId::kTraceTag, link->getFlag());
    EXPECT_EQ(30, link->getLength());
    std::unique_ptr<LinkId> custom(new LinkId("custom-tag", 10, LinkId::kCustomTag, true));
    // The first argument chooses the event: true with a custom id sends type 72, false sends type
    // 36, and both are counted at the end.
    ASSERT_TRUE(caller->insertLink(true, 5, custom.get(), 0)) << "a custom link";
    ASSERT_TRUE(caller->insertLink(false, 5, link.get(), 0)) << "a link to a tag";

    std::thread callee([&] {
        // This path is bound to the calling thread instead of an identity, so it can't be found or
        // removed with a TextId, and the second call returns the same object.
        Trellway* path = m_agent->getOrCreateCurrentTrellway();
        ASSERT_NE(nullptr, path);
        EXPECT_EQ(path, m_agent->getCurrentTrellway());
        // The link makes this a continued path: it starts with event 42, which names the caller's
        // sub-agent and tag, instead of the root start 38.
        EXPECT_TRUE(path->startPath(1, nullptr, true, 0, link.get(), 0));
        const int32_t serial = path->getSerialNo();
        EXPECT_EQ(serial, path->enter(12, serial, nullptr, nullptr, 0, 0));
        EXPECT_TRUE(path->endPath());
        // The thread's path goes with the thread.
    });
    // The thread uses link by reference, so it must end before the test goes on to leave that
    // scope.
    callee.join();
    EXPECT_TRUE(caller->endPath());
    m_agent->removeTrellway(&callerId);

    ASSERT_TRUE(waitForRecords(40, 2));
    const auto linked = recordsOf(42);
    ASSERT_EQ(1u, linked.size());
    EXPECT_EQ(-1, linked[0].subAgentId) << "a thread's own path is the master's";
    EventFieldReader start(linked[0]);
    // The callee's own tag comes first and isn't compared; the caller's agent id and tag id
    // follow.
    start.int32();
    EXPECT_EQ(0x21, start.int32()) << "previous agent: the caller's sub-agent";
    // The caller's start is the one event 38 in the stream, since the callee started with 42; its
    // tag id sits behind one leading byte.
    EventFieldReader root(recordsOf(38).at(0));
    root.int8();
    const int32_t callerTag = root.int32();
    EXPECT_EQ(callerTag, start.int32()) << "previous tag";
    const auto custom72 = recordsOf(72);
    ASSERT_EQ(1u, custom72.size());
    const auto tagLinks = recordsOf(36);
    ASSERT_EQ(1u, tagLinks.size());
    EventFieldReader tagLink(tagLinks[0]);
    EXPECT_EQ(callerTag, tagLink.int32());
}

TEST_F(MasterHostTest, ABadAttachmentFailsItsEventAloneAndTheStreamStaysIntact) {
    startReady();
    TextId id("sql");
    Trellway* path = m_agent->getOrCreateTrellway(&id, 9);
    ASSERT_GT(path->startRootPathDefault(0, nullptr, nullptr, 0, 0), 0);
    // This attachment has one first value against two second ones and no statement. The entry
    // carrying it is refused with -1, and none of its bytes may stay in the stream.
    agent::SQLNodeAttachment bad;
    bad.addFirst("int");
    bad.addSecond("1");
    bad.addSecond("2");
    util::ArrayList<agent::Attachment*> attachments(1);
    attachments.add(&bad);
    EXPECT_EQ(-1, path->enter(1, path->getSerialNo(), &attachments, nullptr, 0, 0));
    agent::SQLNodeAttachment good;
    good.setStatement("select 1", 8, 1209);
    // Without the clear, the second entry would carry the bad attachment too and be refused like
    // the first.
    attachments.clear();
    attachments.add(&good);
    const int32_t serial = path->getSerialNo();
    EXPECT_EQ(serial, path->enter(2, serial, &attachments, nullptr, 0, 0));
    EXPECT_TRUE(path->endPath());
    m_agent->removeTrellway(&id);
    // The end event behind both entries shows that the stream can still be decoded past the
    // refused one.
    ASSERT_TRUE(waitForRecords(40, 1));
    const auto entries = recordsOf(1);
    ASSERT_EQ(1u, entries.size()) << "only the good entry";
    EventFieldReader entry(entries[0]);
    EXPECT_EQ(2, entry.int64());
    EXPECT_EQ(serial, entry.int32());
    entry.int64();
    entry.int64();
    EXPECT_EQ(0u, entry.varUInt32());
    entry.int32();
    entry.int32();
    // Type 12 fits into the low word: the top bit is clear, so no second word follows and the next
    // field is already the attachment's own.
    EXPECT_EQ(1 << 12, entry.int32()) << "the SQL node's bit";
    EXPECT_EQ(-1, entry.int32());
    EXPECT_EQ(0, entry.int32());
    EXPECT_EQ("select 1", entry.text().bytes);
    EXPECT_EQ(0, entry.int32());
    EXPECT_TRUE(entry.atEnd());
}

TEST_F(MasterHostTest, PathOperationsAreRefusedWhereTheyRequireAnActivePath) {
    startReady();
    TextId id("refused");
    Trellway* path = m_agent->getOrCreateTrellway(&id, 3);
    // A separate object with the same text. It finds the path because identities are compared by
    // content, not by address.
    TextId equal("refused");
    EXPECT_EQ(path, m_agent->findTrellway(&equal)) << "an equal identity finds the path";
    EXPECT_EQ(path, m_agent->getOrCreateTrellway(&equal, 3));
    EXPECT_EQ(1, m_agent->getTrellwayCount());
    // Until a start call succeeds, each operation reports failure in its own way: enter with -1,
    // exit and endPath with false, and the tag text with 0.
    EXPECT_EQ(-1, path->enter(1, 5, nullptr, nullptr, 0, 0)) << "not started";
    EXPECT_FALSE(path->exit(5, nullptr, nullptr, 0, 0));
    EXPECT_FALSE(path->endPath());
    char buffer[128];
    EXPECT_EQ(0, path->getTagAsString(buffer, sizeof buffer));
    ASSERT_GT(path->startRootPathDefault(0, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(-1, path->enter(1, -1, nullptr, nullptr, 0, 0)) << "negative serial";
    // Since enter reports failure with -1, a host can pass its result straight on to exit without
    // checking it; the exit is then a successful no-op.
    EXPECT_TRUE(path->exit(-1, nullptr, nullptr, 0, 0)) << "negative serial: nothing sent, true";
    const util::String text = path->getTagText();
    // A size equal to the text's length is one byte short, so nothing is accepted; length + 1
    // below is the smallest size that works.
    EXPECT_EQ(0, path->getTagAsString(buffer, static_cast<int32_t>(text.length()))) << "no room for the NUL";
    // Read after the refused call, so the increase by one checked below belongs to the successful
    // call alone: handing out the tag text uses up a sequence number.
    const int32_t before = path->getTag()->getSequenceNumber();
    EXPECT_EQ(1, path->getTagAsString(buffer, static_cast<int32_t>(text.length()) + 1));
    EXPECT_STREQ(text.c_str(), buffer);
    EXPECT_EQ(before + 1, path->getTag()->getSequenceNumber());
    path->getTag()->setAsync(true);
    EXPECT_TRUE(path->endPath()) << "an asynchronous path sends no end but is reset";
    EXPECT_FALSE(path->getTag()->isStarted());
    m_agent->removeTrellway(&equal);
    EXPECT_EQ(0, m_agent->getTrellwayCount());
    // Neither the refused end nor that of the asynchronous path may have put an event 40 on the
    // wire.
    EXPECT_TRUE(recordsOf(40).empty());
}

// ---- sensor metadata

TEST_F(MasterHostTest, SensorsAreRegisteredOncePerMethodAndIdWithTheirCaptureAndReturnType) {
    startReady();
    InstrumentationBehaviour& peer = instrumentation();
    const std::string a = "Shop.buy", b = "(I)V", argument = "int", external = "http://svc";
    util::ArrayList<util::TextRef> arguments(1);
    arguments.add(ref(argument));
    util::ArrayList<util::TextRef> none(1);
    util::ArrayList<int32_t> capture(2);
    // Arrives as 1, because just the low byte is sent: 0x101 & 0xff = 1. The second value, 2,
    // passes unchanged.
    capture.add(0x101);
    capture.add(2);

    const util::TextRef externalText = ref(external);
    const int32_t first = m_agent->registerNewSensorMetaData(ref(a), ref(b), &capture, 9, 3, arguments, &externalText);
    ASSERT_GT(first, 0);
    // The method's texts decide: the same pair finds the id from the first call, and no second
    // request is sent, which the count of three below confirms.
    EXPECT_EQ(first, m_agent->registerNewSensorMetaData(ref(a), ref(b), &capture, 9, 3, arguments, &externalText))
        << "the same method keeps its id";
    EXPECT_TRUE(m_agent->isSensorMetaDataArgumentsRegistered(first));
    EXPECT_TRUE(m_agent->registerSensorMetaDataArguments(first, &capture)) << "again: nothing sent, true";
    // An id that was never registered is refused, whereas a repeat for a known id counts as
    // success.
    EXPECT_FALSE(m_agent->registerSensorMetaDataArguments(4711, &capture));

    // Another method under two ids of the caller's, and without arguments.
    EXPECT_TRUE(m_agent->registerSensorMetaDataWithId(50, ref(b), ref(a), nullptr, 0, 0, none));
    // One method may have several ids, and each new id is sent to the Collector; repeating 51 is
    // answered with true and sends nothing.
    EXPECT_TRUE(m_agent->registerSensorMetaDataWithId(51, ref(b), ref(a), nullptr, 0, 0, none));
    EXPECT_TRUE(m_agent->registerSensorMetaDataWithId(51, ref(b), ref(a), nullptr, 0, 0, none)) << "present";
    // A lookup by method returns the first id it was registered under, 50, not the later 51.
    EXPECT_EQ(50, m_agent->registerNewSensorMetaData(ref(b), ref(a), nullptr, 0, 0, none, nullptr));
    // The sign bit is cleared: -5 is 0xfffffffb, and without its top bit that is 0x7ffffffb. The
    // value -1 is exempt and comes back unchanged, as it stands for no id.
    EXPECT_EQ(0x7ffffffb, m_agent->validateMethodId(-5));
    EXPECT_EQ(-1, m_agent->validateMethodId(-1));

    // One request for the first method and one each for the ids 50 and 51; every repeated call
    // above must have stayed local.
    ASSERT_TRUE(peer.waitForRequests(m_collector, agent::InstrumentorClient::kRequestRegisterTransformation, 3));
    const auto registrations = peer.requests(agent::InstrumentorClient::kRequestRegisterTransformation);
    ASSERT_EQ(3u, registrations.size());
    // The numbers are the id, the 3 passed by the caller and the count of argument texts, here 1.
    EXPECT_EQ((std::vector<int64_t>{first, 3, 1}), registrations[0].numbers);
    EXPECT_EQ((std::vector<std::string>{a, b, argument}), testsupport::textBytes(registrations[0].texts));
    EXPECT_EQ((std::vector<int64_t>{50, 0, 0}), registrations[1].numbers) << "no argument texts: n = 0";
    EXPECT_EQ((std::vector<int64_t>{51, 0, 0}), registrations[2].numbers);
    const auto lists = peer.requests(agent::InstrumentorClient::kRequestIdList);
    ASSERT_EQ(1u, lists.size());
    // The id, the count of 2, and then the two capture values, the first of them cut from 0x101 to
    // 1.
    EXPECT_EQ((std::vector<int64_t>{first, 2, 1, 2}), lists[0].numbers);
    const auto returns = peer.requests(agent::InstrumentorClient::kRequestIdPair);
    ASSERT_EQ(1u, returns.size());
    EXPECT_EQ((std::vector<int64_t>{first, 9}), returns[0].numbers);
    const auto externals = peer.requests(agent::InstrumentorClient::kRequestExternalCall);
    ASSERT_EQ(1u, externals.size());
    EXPECT_EQ((std::vector<std::string>{external}), testsupport::textBytes(externals[0].texts));
    const agent::MethodInfo* bare = m_agent->getMethodInfo(50);
    ASSERT_NE(nullptr, bare);
    // The stored form differs from the sent one: the request for 50 gave n = 0, while the method
    // keeps a single text of length 0.
    EXPECT_EQ(1, bare->m_argumentCount) << "one empty argument text, for the re-send";
    EXPECT_EQ(0, bare->m_arguments[0].getLength());
    const std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("transformation already registered with id 50, registering additionally with id 51"));
    EXPECT_NE(std::string::npos, log.find("transformationId 51 already registered"));
    EXPECT_NE(std::string::npos, log.find("Invalid method id -5"));
}

// ---- the Collector's commands reach the host

TEST_F(MasterHostTest, ControlCommandsReachTheHostCallbacks) {
    // Passed as user data to the callbacks, which are plain functions and can capture nothing. The
    // agent pointer lets one callback install another and reach the controller.
    struct Host {
        CallbackRecord record;
        Agent* agent = nullptr;
    } host;
    m_agent.reset();
    // These nine follow the step queued in the fixture's constructor, so they are exchanges 1 to
    // 9; the first noop is number 3. The order matters: the second noop must come after the
    // restart command, whose callback changes who answers it.
    m_control->queue({ControlStep::command(agent::Controller::kServerId, 5, std::string(), 0),
                      ControlStep::command(agent::Controller::kExecPathPercentage, 250, std::string(), 4),
                      ControlStep::command(agent::Controller::kNoop, 0, std::string(), 12),
                      ControlStep::command(agent::Controller::kGlobalSensorTypeCapture, 0,
                                           WireWriter().int32(1).int32(11).bytes(), 4),
                      ControlStep::command(agent::Controller::kGlobalSensorTypeEnable, 0,
                                           WireWriter().int32(2).int32(10).int32(11).bytes(), 4),
                      ControlStep::command(agent::Controller::kGlobalSensorTypeCapture, 0,
                                           WireWriter().int32(1).int32(11).bytes(), 4),
                      ControlStep::command(agent::Controller::kCapture, 0, std::string(), 4),
                      ControlStep::command(agent::Controller::kRestartAgent, 0, std::string(), 0),
                      ControlStep::command(agent::Controller::kNoop, 0, std::string(), 12)});
    // The agent is made by start(); the callbacks are set on it before init through a hook of the fixture.
    m_beforeInit = [&host](Agent& agent) {
        host.agent = &agent;
        agent.setServerIdCallback([](void* data) { static_cast<Host*>(data)->record.add("serverId"); }, &host);
        agent.setExecPathPercentageCallback(
            [](int64_t percentage, void* data) {
                static_cast<Host*>(data)->record.add("percentage " + std::to_string(percentage));
            },
            &host);
        agent.setInstrumentationCallback(
            [](bool enabled, void* data) {
                static_cast<Host*>(data)->record.add(std::string("instrumentation ") + (enabled ? "on" : "off"));
                return 0;
            },
            &host);
        agent.setRestartCallback(
            [](void* data) {
                Host* h = static_cast<Host*>(data);
                h->record.add("restart");
                // From now on the host answers noop itself.
                h->agent->setNoopCallback(
                    [](void* d) {
                        Host* inner = static_cast<Host*>(d);
                        inner->record.add("noop");
                        // With a host callback in place the answer is up to the host; it is sent
                        // here through the controller before returning.
                        inner->agent->getController()->sendTimestamp();
                        return 0;
                    },
                    h);
            },
            &host);
        // The trailing 0 ends the list, so 0 can't be used as a sensor id.
        const int32_t ids[] = {10, 11, 12, 13, 0};
        agent.registerSensorStateCallback(ids, [](int32_t id, int32_t state, void* data) {
            static_cast<Host*>(data)->record.add("sensor " + std::to_string(id) + "=" + std::to_string(state));
        }, &host);
        // Sensor 10 is in both lists and gets a second registration here, while 14 is known
        // through this list alone. The empty callback records nothing, so neither adds to the
        // expected calls.
        const int32_t silent[] = {14, 10, 0};
        agent.registerSensorStateCallback(silent, [](int32_t, int32_t, void*) {}, nullptr);
    };
    ASSERT_TRUE(start());
    // One step from the fixture plus the nine queued here.
    ASSERT_TRUE(m_control->waitForExchanges(m_collector, 10));
    const auto exchanges = m_control->exchanges();
    // Compares the first four bytes, which hold the number 200; the rest of the twelve-byte answer
    // isn't checked.
    EXPECT_EQ(0, exchanges[3].answer.compare(0, 4, WireWriter().int32(200).bytes())) << "noop's standard answer";
    // Sensor 11 is in both the enable and the capture list and ends at 1; 10 is enabled without
    // capture and ends at 3; 12 and 13 are in neither and end at 2. The three sensor commands lead
    // to one call per sensor, not three.
    std::vector<std::string> expected = {"serverId", "percentage 250", "sensor 10=3", "sensor 11=1", "sensor 12=2",
                                         "sensor 13=2", "instrumentation off", "restart", "noop"};
    std::vector<std::string> calls = host.record.get();
    // The order among the four sensor calls isn't fixed, so the positions 2 to 5 are sorted before
    // comparing; everything around them must come in exactly the expected order.
    std::sort(calls.begin() + 2, calls.begin() + std::min<size_t>(calls.size(), 6));
    EXPECT_EQ(expected, calls);
    // An id that no callback list contains has no state, reported as -1.
    EXPECT_EQ(-1, m_agent->getSensorState(99));
    EXPECT_EQ(2, m_agent->getSensorState(14)) << "not notified: no user data";
    EXPECT_FALSE(m_agent->isInstrumentationEnabled());
    util::ArrayList<util::TextRef> none(1);
    EXPECT_EQ(-1, m_agent->registerNewSensorMetaData(ref("x"), ref("y"), nullptr, 0, 0, none, nullptr))
        << "capture off: no registration";
}

// Each count sets that many low bits: 2 gives (1 << 2) - 1 = 3. Shifting a 32-bit value by 32 is
// undefined in C++, so the cases 31, 32 and 40 lie on both sides of that limit; zero and negative
// counts give no bits.
TEST(ArgumentBitSetTest, HasTheLowBitsOfTheArgumentsAndAllOnesFromThirtyTwo) {
    const struct {
        int32_t count;
        uint32_t bits;
    } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 3}, {31, 0x7fffffffu}, {32, 0xffffffffu}, {40, 0xffffffffu}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.bits, agent::argumentBitSet(c.count)) << c.count;
    }
}

TEST_F(MasterHostTest, TerminateWhilePathsAreOpenLeavesThemHarmless) {
    startReady();
    // Held by pointer, so each identity keeps its address while the vector grows.
    std::vector<std::unique_ptr<TextId>> ids;
    std::vector<Trellway*> paths;
    for (int i = 0; i < 3; ++i) {
        ids.emplace_back(new TextId("open-" + std::to_string(i)));
        paths.push_back(m_agent->getOrCreateTrellway(ids.back().get(), i));
        ASSERT_GT(paths.back()->startRootPathDefault(0, nullptr, nullptr, 0, 0), 0);
    }
    std::atomic<bool> stop(false);
    // Keeps sending on one path while the main thread shuts the agent down, so the calls meet
    // every stage of terminate. Their results are ignored, since they may change from success to
    // refusal at any moment.
    std::thread user([&] {
        while (!stop.load()) {
            const int32_t serial = paths[0]->getSerialNo();
            paths[0]->enter(1, serial, nullptr, nullptr, 0, 0);
            paths[0]->exit(serial, nullptr, nullptr, 0, 0);
        }
    });
    m_agent->terminate();
    // Set after terminate has returned, so the loop runs right across the shutdown; the join comes
    // before the paths are removed, because the thread still uses one of them.
    stop = true;
    user.join();
    EXPECT_FALSE(m_agent->isEventChannelReady());
    // The path was started and never ended, yet it refuses new entries once the agent is down.
    EXPECT_EQ(-1, paths[1]->enter(1, 1, nullptr, nullptr, 0, 0));
    // Terminate doesn't remove paths: they stay until the host removes them, so pointers the host
    // still holds remain valid.
    EXPECT_EQ(3, m_agent->getTrellwayCount());
    for (auto& id : ids) {
        m_agent->removeTrellway(id.get());
    }
    // Deleted last, after the thread has ended and the paths are gone.
    m_agent.reset();
}

}  // namespace
