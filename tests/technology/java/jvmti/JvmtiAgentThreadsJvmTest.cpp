// The JVMTI agent's operations on threads inside the test binary's VM: its thread support, the sampling
// engine made once and started and stopped, the stack an event carries (written by the event natives through
// the agent), and the suspension while a memory dump runs.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../agent/ChannelTestSupport.h"
#include "../JavaAgentJvmTestSupport.h"
#include "agent/Client.h"
#include "agent/InstrumentorClient.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"
#include "support/JvmFixture.h"
#include "support/JvmOnLoadJvmti.h"
#include "support/SamplingEvents.h"
#include "support/TestHelpers.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/JniUtil.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/shared/thread/Sampling.h"
#include "util/Log.h"

namespace {

using technology::java::JniUtil;
using technology::java::jvmti::JvmtiAgent;

testsupport::JvmOptions g_onLoad({testsupport::kOnLoadJvmtiOption});

constexpr const char* kDriver = "com/vantorell/diagnostics/agent/testing/EventNativeDriver";
constexpr int kRecordType = 200;
constexpr int kMethodIdType = 66;

// The JVMTI agent with an instrumentation channel of the test's own and its start's steps at hand.
class ThreadsAgent : public javatest::SelfConnectingAgent<JvmtiAgent> {
public:
    ~ThreadsAgent() override {
        shutdown();
        setInstrumentorClient(nullptr);
    }
    using JavaAgent::initEventProviders;
    using JavaAgent::registerNatives;
};

class JvmtiAgentThreadsJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        jvmtiEnv* jvmti = testsupport::onLoadJvmti();
        ASSERT_NE(nullptr, jvmti);
        m_agent = std::make_unique<ThreadsAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_agent->attachEnvironment(testsupport::Jvm::get().vm(), jvmti);
        const std::string options = "server=127.0.0.1:" + std::to_string(m_collector.port()) + ",storage=" +
                                    m_dir.path() + ",loglevelcon=none,loglevelfile=none,hirestimer=os,buffers=256";
        ASSERT_EQ(0, m_agent->init(JvmtiAgent::kInterfaceJvmti, testsupport::Jvm::get().vm(), options.c_str()));
        ASSERT_TRUE(m_agent->connectInstrumentation());
        m_agent->registerNatives(m_env);
        m_agent->initEventProviders();
        m_events = m_collector.waitForChannelOfType(agent::Client::kEventSender, 0, 10000);
        ASSERT_NE(nullptr, m_events);
        ASSERT_TRUE(m_events->waitForHandshake());
    }
    void TearDown() override {
        m_agent.reset();
        testsupport::JvmTest::TearDown();
    }

    // EventNativeDriver.call: what the native did.
    std::string call(const char* name, jlong handle, jlong argument) {
        technology::java::AutoJniString text(m_agent.get(), m_env, name);
        jstring result = static_cast<jstring>(JniUtil::callStaticMethod(m_agent.get(), m_env, kDriver, "call",
                                                                        "(Ljava/lang/String;JJ)Ljava/lang/String;",
                                                                        'l', text.getJavaString(), handle, argument)
                                                  .l);
        std::string answer = this->text(result);
        m_env->DeleteLocalRef(result);
        return answer;
    }
    // The stack field of a record written by putStackTrace alone.
    testsupport::EventRecord stackRecord(size_t nth) {
        const std::string answer = call("requestBuffer", 0, kRecordType);
        EXPECT_EQ(0u, answer.rfind("ok ", 0)) << answer;
        const jlong handle = answer.size() > 3 ? std::stoll(answer.substr(3)) : 0;
        EXPECT_EQ("ok", call("putStackTrace", handle, 8));
        EXPECT_EQ("ok", call("releaseBuffer", handle, 0));
        EXPECT_TRUE(m_collector.waitFor([&] { return records(kRecordType).size() > nth; }, 20000));
        const std::vector<testsupport::EventRecord> found = records(kRecordType);
        return found.size() > nth ? found[nth] : testsupport::EventRecord();
    }
    std::vector<testsupport::EventRecord> records(int type) {
        std::vector<testsupport::EventRecord> out;
        size_t consumed = 0;
        for (const testsupport::EventRecord& record :
             testsupport::decodeEventStream(m_events->receivedAfterHandshake(), false, &consumed)) {
            if (record.type == type) {
                out.push_back(record);
            }
        }
        return out;
    }
    int samplingThreads() { return javatest::threadsNamed(m_env, "qvautosensor"); }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::FakeCollector m_collector;
    std::unique_ptr<ThreadsAgent> m_agent;
    std::shared_ptr<testsupport::CollectorChannel> m_events;
};

// The agent's thread support is the JVMTI one from the moment its environment is attached.
TEST_F(JvmtiAgentThreadsJvmTest, TheThreadSupportComesWithTheEnvironment) {
    ASSERT_NE(nullptr, m_agent->getJvmtiThread());
    EXPECT_EQ(m_agent->getJvmtiThread(), m_agent->getThread());
}

// The engine is made by the first start only, also when starts race; every start starts its one thread and
// every stop stops it.
TEST_F(JvmtiAgentThreadsJvmTest, TheSamplingEngineIsMadeOnceAndItsThreadStartsAndStops) {
    EXPECT_EQ(nullptr, m_agent->getSampling());
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) {
        starters.emplace_back([&] { m_agent->startSampling(); });
    }
    for (std::thread& starter : starters) {
        starter.join();
    }
    technology::shared::thread::Sampling* engine = m_agent->getSampling();
    ASSERT_NE(nullptr, engine);
    EXPECT_TRUE(engine->isRunning());
    ASSERT_TRUE(channeltest::waitUntil([&] { return samplingThreads() == 1; }));
    m_agent->stopSampling();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(0, samplingThreads());
    m_agent->startSampling();
    EXPECT_EQ(engine, m_agent->getSampling());
    EXPECT_TRUE(channeltest::waitUntil([&] { return samplingThreads() == 1; }));
    m_agent->stopSampling();
}

// An event's stack: the caller's frames below the agent's native as sampling indices with their lines, each
// index announced (MethodId) first; while sampling is stopped, exactly one count of 0.
TEST_F(JvmtiAgentThreadsJvmTest, AnEventCarriesItsCallersStackAsAnnouncedIndices) {
    const testsupport::EventRecord stopped = stackRecord(0);
    EXPECT_EQ(std::string(1, '\0'), stopped.fields) << "one varint 0";

    m_agent->startSampling();
    const testsupport::EventRecord running = stackRecord(1);
    testsupport::EventFieldReader in(running);
    const int32_t count = in.varInt32();
    ASSERT_EQ(1, count) << "EventNativeDriver.call below the native";
    const int32_t index = in.varInt32();
    const int32_t line = in.varInt32();
    EXPECT_TRUE(in.atEnd());
    EXPECT_GT(index, 0);
    EXPECT_GT(line, 0);
    ASSERT_TRUE(m_collector.waitFor([&] { return !records(kMethodIdType).empty(); }, 20000));
    bool announced = false;
    for (const testsupport::EventRecord& record : records(kMethodIdType)) {
        const testsupport::MethodIdEvent method = testsupport::readMethodIdEvent(record);
        if (method.index == index) {
            announced = true;
            EXPECT_EQ("Lcom/vantorell/diagnostics/agent/testing/EventNativeDriver;", method.classSignature);
            EXPECT_EQ("call", method.name);
            EXPECT_EQ("(Ljava/lang/String;JJ)Ljava/lang/String;", method.signature);
        }
    }
    EXPECT_TRUE(announced);
    m_agent->stopSampling();
}

}  // namespace
