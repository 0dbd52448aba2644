// The Java agent's registration with the Collector without a virtual machine (all builds): the wait budget,
// the retry loop on a scripted channel and a clock of the test's own, and the heap preallocation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "JavaStartTestSupport.h"
#include "agent/AgentClassCache.h"
#include "agent/Client.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace {

using technology::java::JavaAgent;

constexpr int64_t kSecond = 1000000;

// Time moves only when the registration sleeps.
class StepClock : public JavaAgent::ConnectClock {
public:
    int64_t now() override { return m_now; }
    bool sleep(agent::BaseAgent&, int64_t micros) override {
        m_sleeps.push_back(micros);
        m_now += micros;
        return true;
    }
    int64_t m_now = 1000 * kSecond;
    std::vector<int64_t> m_sleeps;
};

// A channel whose connect answers from a script (the last answer repeats) and notes the clock at each try.
class ScriptedClient : public agent::Client {
public:
    ScriptedClient(JavaAgent& agent, StepClock& clock, std::vector<int> answers)
        : Client(&agent, agent.getConfiguration()), m_clock(clock), m_answers(std::move(answers)) {}
    int32_t getClientType() override { return kInstrumentation; }
    int connect(int32_t) override {
        m_attempts.push_back(m_clock.now() - m_start);
        const size_t index = std::min(m_attempts.size() - 1, m_answers.size() - 1);
        if (m_clearRetryAfter >= 0 && static_cast<int>(m_attempts.size()) >= m_clearRetryAfter) {
            setRetryAllowed(false);
        }
        if (!m_errors.empty()) {
            const std::string& text = m_errors[std::min(index, m_errors.size() - 1)];
            setLastError(util::ConnectionError(text.c_str(), m_answers[index]));
        }
        return m_answers[index];
    }

    StepClock& m_clock;
    std::vector<int> m_answers;
    // The last error's text of each answer (the last one repeats); none when empty.
    std::vector<std::string> m_errors;
    int64_t m_start = 1000 * kSecond;
    int m_clearRetryAfter = -1;
    std::vector<int64_t> m_attempts;
};

class JavaAgentConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<JavaAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        const std::string text =
            "storage=" + m_dir.path() + ",loglevelcon=none,loglevelfile=none,hirestimer=os";
        ASSERT_EQ(0, m_agent->init(JavaAgent::kInterfaceJvmti, nullptr, text.c_str()));
        m_agent->setConnectClock(&m_clock);
    }
    void TearDown() override { m_agent.reset(); }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    StepClock m_clock;
    std::unique_ptr<JavaAgent> m_agent;
};

TEST(JavaAgentWaitBudgetTest, TheLaunchersWaitIsTakenFromTheBudgetDownToZero) {
    EXPECT_EQ(20 * kSecond, JavaAgent::waitBudget(20 * kSecond, false, 25 * kSecond));
    EXPECT_EQ(0, JavaAgent::waitBudget(20 * kSecond, true, 25 * kSecond));
    EXPECT_EQ(5 * kSecond, JavaAgent::waitBudget(20 * kSecond, true, 15 * kSecond));
    EXPECT_EQ(20 * kSecond, JavaAgent::waitBudget(20 * kSecond, true, -3));
    EXPECT_EQ(0, JavaAgent::waitBudget(-1, false, 0));
    EXPECT_EQ(INT64_MAX - 1, JavaAgent::waitBudget(INT64_MAX, true, 1));
}

// The pause after a refused connection is 5 s and after any other failure 0.5 s, but never longer than what
// is left of the budget; no attempt starts after the deadline; a declined registration, a success and a
// cleared retry flag end the attempts at once.
TEST_F(JavaAgentConnectTest, TheRetriesKeepToTheBudget) {
    struct Case {
        const char* name;
        std::vector<int> answers;
        int64_t budget;
        int clearRetryAfter;
        int expectedStatus;
        std::vector<int64_t> expectedAttempts;
    };
    const int refused = JavaAgent::kConnectRefused;
    const int declined = JavaAgent::kConnectDeclined;
    const int busy = agent::Client::kStatusDeclinedForNow;
    const std::vector<Case> cases = {
        {"refused", {refused}, 12 * kSecond, -1, refused, {0, 5 * kSecond, 10 * kSecond, 12 * kSecond}},
        {"other", {busy}, 1200000, -1, busy, {0, 500000, 1000000, 1200000}},
        {"declined", {refused, declined}, 20 * kSecond, -1, declined, {0, 5 * kSecond}},
        {"registered", {busy, busy, 0}, 20 * kSecond, -1, 0, {0, 500000, 1000000}},
        {"no budget", {refused}, 0, -1, refused, {0}},
        {"retry cleared", {busy}, 20 * kSecond, 2, busy, {0, 500000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_clock.m_now = 1000 * kSecond;
        m_clock.m_sleeps.clear();
        ScriptedClient client(*m_agent, m_clock, c.answers);
        client.m_clearRetryAfter = c.clearRetryAfter;
        EXPECT_EQ(c.expectedStatus, m_agent->registerUntil(client, m_clock.now() + c.budget));
        EXPECT_EQ(c.expectedAttempts, client.m_attempts);
        int64_t slept = 0;
        for (int64_t pause : m_clock.m_sleeps) {
            slept += pause;
        }
        EXPECT_LE(slept, c.budget);
    }
}

// An attempt that fails on a protocol error has its text logged once, even when a later attempt fails
// otherwise (the last one running into the deadline): the log says why the registration failed.
TEST_F(JavaAgentConnectTest, AProtocolErrorOfAnAttemptIsLogged) {
    const int protocol = agent::Client::kStatusProtocolError;
    const int timedOut = 70007;
    ScriptedClient client(*m_agent, m_clock, {protocol, protocol, protocol, timedOut});
    client.m_errors = {"Invalid blacklist size received. Incompatible protocol?",
                       "Invalid blacklist size received. Incompatible protocol?",
                       "Invalid text length received. Incompatible protocol?", "Connection timed out"};
    m_agent->getLog()->setConsoleLevel(util::Log::kWarning);
    const std::vector<configtest::Entry> entries = configtest::capture(
        [&] { EXPECT_EQ(timedOut, m_agent->registerUntil(client, m_clock.now() + 1500000)); });
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    EXPECT_EQ(4u, client.m_attempts.size());
    EXPECT_EQ((std::vector<std::string>{"Invalid blacklist size received. Incompatible protocol?",
                                        "Invalid text length received. Incompatible protocol?"}),
              configtest::textsAt(entries, "warning"));
}

// Every size above 1100 MiB fails: the first success is 1024 MiB, of which 960 MiB are kept.
TEST(JavaAgentPreallocationTest, TheLargestSizeThatCanBeHadIsKeptLessItsSlack) {
    std::vector<size_t> asked;
    const auto allocate = [&](size_t size) -> void* {
        asked.push_back(size / (1024 * 1024));
        if (size > size_t{1100} * 1024 * 1024) {
            throw std::bad_alloc();
        }
        return std::malloc(16);
    };
    std::unique_ptr<util::Log> log = configtest::makeLog(util::Log::kInfo);
    void* kept = nullptr;
    const auto entries = configtest::capture([&] { kept = JavaAgent::preallocateHeap(log.get(), allocate); });
    ASSERT_NE(nullptr, kept);
    std::free(kept);
    const std::vector<size_t> expected = {1920, 1792, 1664, 1536, 1408, 1280, 1152, 1024, 960};
    EXPECT_EQ(expected, asked);
    EXPECT_EQ(std::vector<std::string>{"Preallocated 960MB of continuous heap"},
              configtest::textsAt(entries, "info"));
}

TEST(JavaAgentPreallocationTest, WhenNoSizeCanBeHadNothingIsKept) {
    int tries = 0;
    const auto allocate = [&](size_t size) -> void* {
        ++tries;
        if (size > 0) {
            throw std::bad_alloc();
        }
        return nullptr;
    };
    std::unique_ptr<util::Log> log = configtest::makeLog(util::Log::kInfo);
    void* kept = &tries;
    const auto entries = configtest::capture([&] { kept = JavaAgent::preallocateHeap(log.get(), allocate); });
    EXPECT_EQ(nullptr, kept);
    EXPECT_EQ(15, tries);
    EXPECT_EQ(std::vector<std::string>{"Preallocation of heap failed"},
              configtest::textsAt(entries, "warning"));
}

TEST(JavaAgentClassNameTest, TheAgentsPackageIsRecognisedInEitherForm) {
    EXPECT_TRUE(JavaAgent::isAgentClassName("com/vantorell/diagnostics/agent/Agent"));
    EXPECT_TRUE(JavaAgent::isAgentClassName("com.vantorell.diagnostics.agent.introspection.Introspection"));
    EXPECT_FALSE(JavaAgent::isAgentClassName("com/vantorell/diagnostics/Agent"));
    EXPECT_FALSE(JavaAgent::isAgentClassName("com/vantorell"));
    EXPECT_FALSE(JavaAgent::isAgentClassName(nullptr));
    EXPECT_TRUE(JavaAgent::isAgentClassSignature("Lcom/vantorell/diagnostics/agent/Agent;"));
    EXPECT_FALSE(JavaAgent::isAgentClassSignature("com/vantorell/diagnostics/agent/Agent"));
    EXPECT_FALSE(JavaAgent::isAgentClassSignature(nullptr));
}

// ---- against the fake Collector on loopback (the clock still the test's: pauses cost no time)

class JavaAgentCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<JavaAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    }
    void TearDown() override { m_agent.reset(); }

    void initAgent(int64_t waitSeconds) {
        const std::string text = "server=127.0.0.1:" + std::to_string(m_collector.port()) +
                                 ",storage=" + m_dir.path() + ",wait=" + std::to_string(waitSeconds) +
                                 ",loglevelcon=none,loglevelfile=none,hirestimer=os";
        ASSERT_EQ(0, m_agent->init(JavaAgent::kInterfaceJvmti, nullptr, text.c_str()));
        m_agent->setConnectClock(&m_clock);
    }
    bool connect(std::vector<configtest::Entry>& entries) {
        bool connected = false;
        m_agent->getLog()->setConsoleLevel(util::Log::kFine);
        entries = configtest::capture([&] { connected = m_agent->connectToCollector(); });
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        return connected;
    }
    size_t instrumentationChannels() { return m_start.channelsOfType(agent::Client::kInstrumentation); }
    std::string unableLine() {
        return "Unable to register with Server/Collector " + m_start.endPoint() +
               ", CONTINUING WITHOUT INSTRUMENTATION.";
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    javastart::StartCollector m_start;
    testsupport::FakeCollector& m_collector = m_start.collector();
    StepClock m_clock;
    std::unique_ptr<JavaAgent> m_agent;
};

// No Collector listens: every attempt is refused, the pauses of 5 s end at the budget of 12 s, and the agent
// goes on without instrumentation (the front-end then records state 1, after which there is nothing to
// define).
TEST_F(JavaAgentCollectorTest, WithTheCollectorDownTheBudgetIsKeptAndInstrumentationGoesOff) {
    m_collector.refuseConnections();
    initAgent(12);
    std::vector<configtest::Entry> entries;
    EXPECT_FALSE(connect(entries));
    EXPECT_EQ((std::vector<int64_t>{5 * kSecond, 5 * kSecond, 2 * kSecond}), m_clock.m_sleeps);
    EXPECT_NE(
        std::find(entries.begin(), entries.end(),
                  configtest::Entry{"info", "Trying to connect to Server/Collector for up to 12 seconds"}),
        entries.end());
    const std::vector<std::string> severe = configtest::textsAt(entries, "severe");
    ASSERT_EQ(1u, severe.size());
    EXPECT_NE(std::string::npos, severe[0].find("Exception while connecting to Server/Collector"));
    EXPECT_EQ(std::vector<std::string>{unableLine()}, configtest::textsAt(entries, "warning"));
    m_agent->setInstrumentationState(JavaAgent::kInstrumentationNoCollector);
    EXPECT_EQ(JavaAgent::kInstrumentationNoCollector, m_agent->getInstrumentationState());
    EXPECT_EQ(0u, m_collector.channelCount());
}

// A Collector that declines (401) ends the attempts at once.
TEST_F(JavaAgentCollectorTest, ADeclinedRegistrationIsNotRetried) {
    m_collector.queueHandshakeFor(
        agent::Client::kInstrumentation,
        testsupport::HandshakeScript::answering(testsupport::HandshakeStep::kAnswer2, 401));
    initAgent(20);
    std::vector<configtest::Entry> entries;
    EXPECT_FALSE(connect(entries));
    EXPECT_TRUE(m_clock.m_sleeps.empty());
    EXPECT_EQ(1u, instrumentationChannels());
    EXPECT_EQ(std::vector<std::string>{unableLine()}, configtest::textsAt(entries, "warning"));
}

// A Collector that is busy (400) is asked again every 0.5 s until the budget of 2 s has passed.
TEST_F(JavaAgentCollectorTest, ABusyCollectorIsAskedAgainEveryHalfSecondUntilTheBudgetIsSpent) {
    m_collector.setHandshake(
        testsupport::HandshakeScript::answering(testsupport::HandshakeStep::kAnswer2, 400));
    initAgent(2);
    std::vector<configtest::Entry> entries;
    EXPECT_FALSE(connect(entries));
    EXPECT_EQ(std::vector<int64_t>(4, 500000), m_clock.m_sleeps);
    EXPECT_EQ(5u, instrumentationChannels());
}

// A blacklist count below 1 is an empty blacklist: the first attempt registers.
TEST_F(JavaAgentCollectorTest, AnEmptyBlacklistOfNegativeCountRegisters) {
    testsupport::instrumentationOf(m_collector)
        .setAnswer(technology::java::JavaInstrumentorClient::kRequestBlacklist,
                   testsupport::WireWriter().int32(-1).bytes());
    initAgent(20);
    std::vector<configtest::Entry> entries;
    EXPECT_TRUE(connect(entries));
    EXPECT_TRUE(m_clock.m_sleeps.empty());
    EXPECT_EQ(1u, instrumentationChannels());
}

// Registered: the agent classes are downloaded (list A for the definition at start, list B kept by name).
TEST_F(JavaAgentCollectorTest, ARegisteredAgentDownloadsItsClasses) {
    testsupport::AgentClassesAnswer answer;
    answer.listA = {{"com.vantorell.diagnostics.agent.A", "bytes of A"},
                    {"com.vantorell.diagnostics.agent.B", "bytes of B"}};
    answer.listB = {{"com.vantorell.diagnostics.agent.Later", "bytes of Later"}};
    testsupport::instrumentationOf(m_collector).setAgentClasses(answer);
    initAgent(20);
    std::vector<configtest::Entry> entries;
    EXPECT_TRUE(connect(entries));
    EXPECT_TRUE(m_clock.m_sleeps.empty());
    agent::AgentClassCache* cache = m_agent->getJavaInstrumentorClient()->getAgentClassCache();
    ASSERT_EQ(2, cache->getCount());
    EXPECT_EQ("com/vantorell/diagnostics/agent/A", std::string(cache->getName(0).c_str()));
    EXPECT_NE(nullptr,
              m_agent->getAgentClassMap().find(util::String("com/vantorell/diagnostics/agent/Later")));
    const std::vector<std::string> fine = configtest::textsAt(entries, "fine");
    EXPECT_NE(
        std::find(fine.begin(), fine.end(),
                  "Native Agent registered with Server 127.0.0.1:" + std::to_string(m_collector.port())),
        fine.end());
    EXPECT_NE(std::find(fine.begin(), fine.end(), "Agent class caching completed"), fine.end());
    // Without a VM nothing is defined; the download stays.
    EXPECT_FALSE(m_agent->defineAgentClasses(nullptr));
    EXPECT_EQ(2, cache->getCount());
}

// A download the Collector refuses leaves the agent without its Java side.
TEST_F(JavaAgentCollectorTest, ARefusedDownloadIsAFailedConnection) {
    testsupport::AgentClassesAnswer answer;
    answer.status = 500;
    testsupport::instrumentationOf(m_collector).setAgentClasses(answer);
    initAgent(20);
    std::vector<configtest::Entry> entries;
    EXPECT_FALSE(connect(entries));
    const std::vector<std::string> warnings = configtest::textsAt(entries, "warning");
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Unable to load agent classes from server"),
              warnings.end());
}

}  // namespace
