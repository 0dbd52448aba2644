/*
 * Checks how a resource exhaustion event of the Java VM is counted, rate-limited, reported to a
 * fake Collector and, if the Collector says so, turned into a memory dump. The fixture joins a
 * real agent to the fake Collector over loopback and replaces the clock, so the tests step through
 * time without waiting. Each event goes into the handler together with a dump function that only
 * records its flags. The tests then compare the agent's log, the requests the Collector received,
 * the recorded dumps and the process-wide counters.
 */
#include "technology/java/jvmti/JvmtiResourceExhaustion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/Client.h"
#include "agent/InstrumentorClient.h"
#include "agent/DumpChannelTestSupport.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/java/JavaAgent.h"
#include "util/Log.h"

using technology::java::jvmti::JvmtiResourceExhaustion;

namespace {

constexpr int32_t kRequest = 28;
constexpr int64_t kSecond = 1000000000LL;

class ExhaustionAgent : public technology::java::JavaAgent {
public:
    // Runs before the members are destroyed, so the base class is not left with a pointer to the
    // client that m_instrumentation is about to delete.
    ~ExhaustionAgent() override { setInstrumentorClient(nullptr); }
    bool connectInstrumentation() {
        m_instrumentation.reset(createInstrumentorClient());
        setInstrumentorClient(m_instrumentation.get());
        return m_instrumentation->connect(agent::Client::kReasonRegister) == 0;
    }
    // Only takes the client away from the agent; m_instrumentation still owns the object until the
    // agent goes.
    void dropInstrumentation() { setInstrumentorClient(nullptr); }
    bool isAzulZing() override { return m_zing; }

    bool m_zing = false;
    std::unique_ptr<agent::InstrumentorClient> m_instrumentation;
};

// The dumps an exhaustion asked for, as "gc strings fields".
struct DumpCalls {
    std::mutex mutex;
    std::vector<std::string> calls;
    // The returned function holds a pointer to this object, which must therefore outlive every use
    // of it. The lock allows calls from several threads at once. Each bool is printed as 0 or 1,
    // so gc and fields without strings gives "1 0 1".
    JvmtiResourceExhaustion::DumpFunction function() {
        return [this](bool gc, bool strings, bool fields) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(std::to_string(gc) + " " + std::to_string(strings) + " " + std::to_string(fields));
        };
    }
};

class JvmtiResourceExhaustionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<ExhaustionAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        const std::string options = "server=127.0.0.1:" + std::to_string(m_collector.port()) + ",storage=" +
                                    m_dir.path() + ",loglevelcon=none,loglevelfile=none,hirestimer=os";
        // The options need the port of the collector member, which is already constructed here.
        // The agent must be initialised before it connects its instrumentation client; a failure
        // of either ends the test before its body runs.
        ASSERT_EQ(0, m_agent->init(technology::java::JavaAgent::kInterfaceJvmti, nullptr, options.c_str()));
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        ASSERT_TRUE(m_agent->connectInstrumentation());
        m_exhaustion.setClock([this] { return m_now.load(); });
    }

    // One event at the clock's time; what the agent logged.
    std::string exhaust(jint flags, const char* description) {
        return dumptest::consoleOf(*m_agent->getLog(),
                                   [&] { m_exhaustion.handle(*m_agent, flags, description, m_dumps.function()); });
    }
    std::vector<testsupport::InstrumentationRequest> requests() {
        return testsupport::instrumentationOf(m_collector).requests(kRequest);
    }
    // The Collector's answer: create a dump, then its three flags.
    void answer(bool dump, bool gc, bool strings, bool fields) {
        // The answer is four single bytes read by position, so their order here must stay dump,
        // gc, strings, fields.
        testsupport::instrumentationOf(m_collector)
            .setAnswer(kRequest, testsupport::WireWriter().int8(dump).int8(gc).int8(strings).int8(fields).bytes());
    }

    // Members are destroyed in reverse order: the agent goes while the Collector, the trust store
    // and the directory it was set up with still exist.
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::FakeCollector m_collector;
    std::unique_ptr<ExhaustionAgent> m_agent;
    JvmtiResourceExhaustion m_exhaustion;
    // Atomic because the burst test reads the clock from eight threads.
    std::atomic<int64_t> m_now{1000 * kSecond};
    DumpCalls m_dumps;
};

TEST_F(JvmtiResourceExhaustionTest, TheCollectorHearsOfAnExhaustionOnceEveryFiveSecondsWithTheTimeSinceTheLastOne) {
    // The counters belong to the class, not to the fixture's object, so earlier tests in the same
    // process may have raised them; only differences are compared.
    const int32_t heapBefore = JvmtiResourceExhaustion::getJavaHeapExhaustions();
    const int32_t oomBefore = JvmtiResourceExhaustion::getOutOfMemoryErrors();
    std::string log = exhaust(JvmtiResourceExhaustion::kOutOfMemoryError | JvmtiResourceExhaustion::kJavaHeap,
                              "Java heap space");
    EXPECT_NE(std::string::npos, log.find("Got ResourceExhausted Notification: Java heap space, not creating Memory Dump"));
    // 3 s later: counted, not sent.
    m_now += 3 * kSecond;
    log = exhaust(JvmtiResourceExhaustion::kJavaHeap, "Java heap space");
    EXPECT_NE(std::string::npos, log.find("Ignoring ResourceExhausted, timeDiff=3000000000ns"));
    EXPECT_EQ(heapBefore + 2, JvmtiResourceExhaustion::getJavaHeapExhaustions());
    EXPECT_EQ(oomBefore + 1, JvmtiResourceExhaustion::getOutOfMemoryErrors());
    // 90 s after the first heap exhaustion.
    m_now += 87 * kSecond;
    exhaust(JvmtiResourceExhaustion::kJavaHeap, "GC overhead limit exceeded");
    m_now += 10 * kSecond;
    exhaust(JvmtiResourceExhaustion::kThreads, "unable to create native thread");
    const auto sent = requests();
    // Must stop the test on a mismatch, as the loop below uses the index of each request to read
    // the three expected rows.
    ASSERT_EQ(3u, sent.size());
    struct Expected {
        int64_t flags;
        std::string description;
        int64_t count;
        int64_t seconds;
    };
    // The flags of the first event combine to 1 | 2 = 3. The count is that of the requests sent
    // before, whatever their kind: the ignored event does not add to it, so the second row has 1.
    // Nor does that event restart the time: 3 + 87 gives 90 seconds since the first request. With
    // no earlier request the time is -1.
    const std::vector<Expected> expected = {
        {3, "Java heap space", 0, -1},
        {2, "GC overhead limit exceeded", 1, 90},
        {4, "unable to create native thread", 2, 10},
    };
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1, sent[i].subtype);
        ASSERT_EQ(5u, sent[i].numbers.size());
        // For "Java heap space", 15 characters, the expected number is 21.
        EXPECT_EQ(static_cast<int64_t>(expected[i].description.size() + 6), sent[i].numbers[1]);
        EXPECT_EQ(expected[i].flags, sent[i].numbers[2]);
        EXPECT_EQ(expected[i].count, sent[i].numbers[3]);
        EXPECT_EQ(expected[i].seconds, sent[i].numbers[4]);
        ASSERT_EQ(1u, sent[i].texts.size());
        EXPECT_EQ(expected[i].description, sent[i].texts[0].bytes);
    }
    EXPECT_TRUE(m_dumps.calls.empty());
}

TEST_F(JvmtiResourceExhaustionTest, ADumpIsMadeWithTheCollectorsFlagsUnlessTheVmIsZing) {
    answer(true, true, false, true);
    std::string log = exhaust(JvmtiResourceExhaustion::kJavaHeap, "Java heap space");
    EXPECT_NE(std::string::npos, log.find("Creating Memory Dump upon ResourceExhausted Notification: Java heap space"));
    EXPECT_EQ(std::vector<std::string>{"1 0 1"}, m_dumps.calls);
    m_agent->m_zing = true;
    // Moves past the window in which events are ignored; otherwise the second event would be
    // dropped for its time and the Zing case would not be reached.
    m_now += 6 * kSecond;
    log = exhaust(JvmtiResourceExhaustion::kJavaHeap, "Java heap space");
    EXPECT_NE(std::string::npos, log.find("not creating Memory Dump"));
    EXPECT_EQ(1u, m_dumps.calls.size());
}

TEST_F(JvmtiResourceExhaustionTest, WithoutTheCollectorTheEventIsLoggedAndNoDumpIsMade) {
    // The Collector would grant a dump with every flag, so the missing dump can only come from the
    // lost connection.
    answer(true, true, true, true);
    m_agent->dropInstrumentation();
    const std::string log = exhaust(JvmtiResourceExhaustion::kThreads, nullptr);
    EXPECT_NE(std::string::npos, log.find("JvmtiAgent::ResourceExhausted() --- EXCEPTION: rv:88"));
    // The null description shows up as empty text between the colon and the comma.
    EXPECT_NE(std::string::npos, log.find("Got ResourceExhausted Notification: , not creating Memory Dump"));
    EXPECT_TRUE(m_dumps.calls.empty());
}

TEST_F(JvmtiResourceExhaustionTest, OfABurstOnManyThreadsOneEventReachesTheCollector) {
    const int32_t before = JvmtiResourceExhaustion::getThreadExhaustions();
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            // Holds each thread until all eight have started, so that their calls overlap as much
            // as possible. The clock stands still, so all the events carry the same time.
            while (ready.load() < 8) {
            }
            m_exhaustion.handle(*m_agent, JvmtiResourceExhaustion::kThreads, "threads", m_dumps.function());
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // All eight events are counted though only one is sent. The threads are joined first, so both
    // numbers are final.
    EXPECT_EQ(before + 8, JvmtiResourceExhaustion::getThreadExhaustions());
    EXPECT_EQ(1u, requests().size());
}

}  // namespace
