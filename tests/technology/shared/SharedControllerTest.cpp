#include "technology/shared/SharedController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/ControlTestSupport.h"
#include "support/WireCodec.h"
#include "technology/shared/SharedAgent.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/SamplingInterface.h"

using agent::Controller;
using technology::shared::SharedAgent;
using technology::shared::SharedController;
using technology::shared::thread::Sampling;
using technology::shared::thread::SamplingInterface;
using technology::shared::thread::TransactionEntry;
using testsupport::WireWriter;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

std::string status(int32_t value) {
    return WireWriter().int32(value).bytes();
}

// A back-end that only counts how often it was told to forget its method knowledge; the engine's thread is
// never started here.
class CountingBackEnd : public SamplingInterface {
public:
    explicit CountingBackEnd(Sampling* sampling) : SamplingInterface(sampling, 16) {}

    intptr_t getCurrentThread(JNIEnv*) override { return 0; }
    void releaseThread(intptr_t, JNIEnv*) override {}
    void sampleAllThreads() override {}
    void sampleTransactionThreads(int32_t, const TransactionEntry*) override {}
    bool sendThreadInfo(int32_t, intptr_t) override { return false; }
    bool getMethodInfo(int64_t, int32_t, JNIEnv*) override { return false; }
    void clearMethodCache() override { m_cacheClears.fetch_add(1); }

    std::atomic<int> m_cacheClears{0};
};

// The shared agent with the setters an agent kind uses.
class SamplingAgent : public SharedAgent {
public:
    explicit SamplingAgent(controltest::CallLog&) : SharedAgent(kJavaAgent, nullptr) {}

    using BaseAgent::setConfiguration;
    using BaseAgent::setController;
    using BaseAgent::setInstrumentorClient;
    using SharedAgent::setSampling;
};

// The shared controller with the hooks the tests wait for recorded after they ran.
class RecordingSharedController : public SharedController {
public:
    RecordingSharedController(SamplingAgent* agent, agent::Configuration* configuration,
                              controltest::CallLog& calls)
        : SharedController(agent, configuration), m_calls(calls) {}
    ~RecordingSharedController() override { shutdown(); }

    void initialSetupCompleted() override {
        SharedController::initialSetupCompleted();
        m_calls.add("initialSetupCompleted");
    }
    void startTransactionSampling(int32_t percent, int64_t maximumAge) override {
        SharedController::startTransactionSampling(percent, maximumAge);
        m_calls.add("startTransactionSampling");
    }
    void stopTransactionSampling() override {
        SharedController::stopTransactionSampling();
        m_calls.add("stopTransactionSampling");
    }
    void startAmbientSampling(int32_t interval) override {
        SharedController::startAmbientSampling(interval);
        m_calls.add("startAmbientSampling");
    }
    void stopAmbientSampling() override {
        SharedController::stopAmbientSampling();
        m_calls.add("stopAmbientSampling");
    }
    void clearTransactionSamplingCache() override {
        SharedController::clearTransactionSamplingCache();
        m_calls.add("clearTransactionSamplingCache");
    }

private:
    controltest::CallLog& m_calls;
};

using Session = controltest::ControlSessionOf<SamplingAgent, RecordingSharedController>;

// A sampling engine (with the counting back-end) named to the session's agent, as an agent kind does when
// sampling starts. At its end the controller stops first, so that no command reaches an engine that is gone;
// made after the session, it goes before the session's configuration, which the engine reads.
class SessionEngine {
public:
    explicit SessionEngine(Session& session)
        : m_session(session),
          m_engine(new Sampling(&session.agent())),
          m_backEnd(new CountingBackEnd(m_engine.get())) {
        m_engine->setSamplingInterface(m_backEnd.get());
        session.agent().setSampling(m_engine.get());
    }
    ~SessionEngine() {
        m_session.controller().shutdown();
        m_session.agent().setSampling(nullptr);
        m_engine.reset();
    }
    SessionEngine(const SessionEngine&) = delete;
    SessionEngine& operator=(const SessionEngine&) = delete;

    Sampling& engine() { return *m_engine; }
    CountingBackEnd& backEnd() { return *m_backEnd; }

private:
    Session& m_session;
    std::unique_ptr<Sampling> m_engine;
    std::unique_ptr<CountingBackEnd> m_backEnd;
};

// The method table size the Collector learns from commands 85 and 87.
constexpr int32_t kTableSize = 4096;

// One sampling command as the Collector sends it, the answer it reads, the hook that ran and the engine's
// state afterwards.
struct SamplingRow {
    int32_t code;
    std::string payload;
    std::string answer;
    std::string call;
    std::function<void(Sampling&, CountingBackEnd&)> check;
};

std::vector<SamplingRow> samplingRows() {
    return {
        {Controller::kStartTransactionSampling, WireWriter().int32(25).int64(600000).bytes(),
         status(kTableSize), "startTransactionSampling",
         [](Sampling& engine, CountingBackEnd&) {
             EXPECT_TRUE(engine.isTransactionSamplingEnabled());
             EXPECT_EQ(25, engine.getMaximumOverhead());
             EXPECT_EQ(600000000LL, engine.getMaximumAge())
                 << "microseconds from the Collector, kept as nanoseconds";
             EXPECT_FALSE(engine.isAmbientEnabled());
         }},
        {Controller::kStartAmbientSampling, WireWriter().int32(50000).bytes(), status(kTableSize),
         "startAmbientSampling",
         [](Sampling& engine, CountingBackEnd&) {
             EXPECT_TRUE(engine.isAmbientEnabled());
             EXPECT_EQ(50000, engine.getAmbientInterval());
             EXPECT_TRUE(engine.isTransactionSamplingEnabled());
         }},
        {Controller::kClearTransactionSamplingCache, "", "", "clearTransactionSamplingCache",
         [](Sampling&, CountingBackEnd& backEnd) { EXPECT_EQ(1, backEnd.m_cacheClears.load()); }},
        {Controller::kStopTransactionSampling, "", "", "stopTransactionSampling",
         [](Sampling& engine, CountingBackEnd&) {
             EXPECT_FALSE(engine.isTransactionSamplingEnabled());
             EXPECT_TRUE(engine.isAmbientEnabled());
         }},
        {Controller::kStopAmbientSampling, "", "", "stopAmbientSampling",
         [](Sampling& engine, CountingBackEnd& backEnd) {
             EXPECT_FALSE(engine.isAmbientEnabled());
             EXPECT_EQ(1, backEnd.m_cacheClears.load()) << "a stop is no cache clear";
         }},
        // A second start takes the new values.
        {Controller::kStartTransactionSampling, WireWriter().int32(3).int64(1).bytes(), status(kTableSize),
         "startTransactionSampling",
         [](Sampling& engine, CountingBackEnd&) {
             EXPECT_TRUE(engine.isTransactionSamplingEnabled());
             EXPECT_EQ(3, engine.getMaximumOverhead());
             EXPECT_EQ(1000LL, engine.getMaximumAge());
         }},
        // A maximum age too large for nanoseconds is no limit, not an overflow.
        {Controller::kStartTransactionSampling, WireWriter().int32(3).int64(INT64_MAX).bytes(),
         status(kTableSize), "startTransactionSampling",
         [](Sampling& engine, CountingBackEnd&) { EXPECT_EQ(INT64_MAX, engine.getMaximumAge()); }},
    };
}

// Sends each row's command through the controller's command loop and checks its answer; the hook the row
// names has run when the call log holds it.
void runRows(Session& session, const std::function<void(const SamplingRow&)>& after) {
    for (const SamplingRow& row : samplingRows()) {
        SCOPED_TRACE("command " + std::to_string(row.code));
        session.calls().clear();
        const std::string answer = session.exchange(row.code, 0, row.payload, row.answer.size());
        EXPECT_EQ(testsupport::hexBytes(row.answer), testsupport::hexBytes(answer));
        ASSERT_TRUE(session.calls().waitFor(row.call));
        EXPECT_EQ(std::vector<std::string>{row.call}, session.calls().calls());
        after(row);
    }
    // One connection all along, and the loop goes on.
    EXPECT_EQ(status(Controller::kAnswerOk), session.exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
    for (const testsupport::ControlExchange& exchange : session.control().exchanges()) {
        EXPECT_EQ(session.control().exchanges()[0].channel, exchange.channel);
    }
    EXPECT_TRUE(session.collector().errors().empty());
}

const std::vector<std::string> kOptions = {"maxsamplingmethodtablesize=" + std::to_string(kTableSize)};

TEST(SharedControllerTest, SamplingCommandsReachTheSamplingEngineThroughTheSharedAgent) {
    Session session(kOptions);
    SessionEngine sampling(session);
    session.start();
    runRows(session, [&](const SamplingRow& row) { row.check(sampling.engine(), sampling.backEnd()); });
    EXPECT_FALSE(sampling.engine().isRunning())
        << "the commands switch sampling; the agent kind runs the thread";
}

TEST(SharedControllerTest, WithoutASamplingEngineTheCommandsAreAnsweredAndChangeNothing) {
    Session session(kOptions);
    session.start();
    ASSERT_EQ(nullptr, session.agent().getSampling());
    runRows(session, [](const SamplingRow&) {});
}

}  // namespace
