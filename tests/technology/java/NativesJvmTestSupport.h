#pragma once

// The Java agent's natives inside the test binary's VM: an agent registered with the fake Collector whose
// natives are registered as the start registers them, and whose virtual machine operations a test can
// replace by hooks that note their calls.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "JavaAgentJvmTestSupport.h"
#include "agent/Client.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/EventSender.h"
#include "support/FakeCollector.h"
#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgent.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/ArrayList.h"
#include "util/Log.h"

namespace nativestest {

// The Java agent with its start's steps at hand, an instrumentation channel of the test's own (every other
// channel connects only while it is up) and, once hooked, operations of the virtual machine interfaces that
// note their calls (as "name(arguments)") instead of answering as an agent without them.
class NativesAgent : public javatest::SelfConnectingAgent<technology::java::JavaAgent> {
public:
    ~NativesAgent() override {
        shutdown();
        setInstrumentorClient(nullptr);
    }
    using JavaAgent::initEventProviders;
    using JavaAgent::registerNatives;

    // ---- hooks
    bool m_hooked = false;
    // createStackTrace reads the calling thread's stack through this JVMTI environment (when set).
    jvmtiEnv* m_stackReader = nullptr;
    // describeJvmpiFrame fills these texts.
    technology::java::JavaStackFrameTexts m_jvmpiTexts;

    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> calls;
        calls.swap(m_calls);
        return calls;
    }

    void createStackTrace(JNIEnv* env, int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                          util::ArrayList<technology::java::JavaStackFrame>& frames) override {
        if (!m_hooked) {
            JavaAgent::createStackTrace(env, maxFrames, skipAgentFrames, skipFrames, frames);
            return;
        }
        note("createStackTrace(" + std::to_string(maxFrames) + ", " + std::to_string(skipAgentFrames) + ", " +
             std::to_string(skipFrames) + ")");
        if (m_stackReader == nullptr) {
            return;
        }
        jvmtiFrameInfo info[8];
        jint count = 0;
        if (m_stackReader->GetStackTrace(nullptr, skipFrames, maxFrames < 8 ? maxFrames : 8, info, &count) !=
            JVMTI_ERROR_NONE) {
            return;
        }
        for (jint i = 0; i < count; ++i) {
            technology::java::JavaStackFrame frame;
            frame.m_method = info[i].method;
            frame.m_line = static_cast<int32_t>(info[i].location);
            frames.add(frame);
        }
    }
    void describeJvmpiFrame(JNIEnv* env, const technology::java::JavaStackFrame& frame,
                            technology::java::JavaStackFrameTexts& texts) override {
        if (!m_hooked) {
            JavaAgent::describeJvmpiFrame(env, frame, texts);
            return;
        }
        note("describeJvmpiFrame");
        texts = m_jvmpiTexts;
    }
    void invalidateThreadInfo(JNIEnv* env, jobject thread) override {
        if (!m_hooked) {
            JavaAgent::invalidateThreadInfo(env, thread);
            return;
        }
        note("invalidateThreadInfo");
    }
    bool fakeLoadClass(JNIEnv* env, const uint8_t* bytes, int32_t length) override {
        if (!m_hooked) {
            return JavaAgent::fakeLoadClass(env, bytes, length);
        }
        note("fakeLoadClass(" +
             std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)) + ")");
        return true;
    }
    void captureTransactionStacks(int32_t count,
                                  const technology::shared::thread::TransactionEntry* entries) override {
        if (!m_hooked) {
            JavaAgent::captureTransactionStacks(count, entries);
            return;
        }
        note("captureTransactionStacks(" + std::to_string(count) + ")");
    }

private:
    void note(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// A JVM test with a NativesAgent initialised against the fake Collector (JVMTI kind, event buffer pool of 256
// blocks), its instrumentation channel connected and every native registered.
class NativesJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_agent = std::make_unique<NativesAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        const std::string options = "server=127.0.0.1:" + std::to_string(m_collector.port()) +
                                    ",storage=" + m_dir.path() +
                                    ",loglevelcon=none,loglevelfile=none,hirestimer=os,buffers=" +
                                    std::to_string(bufferCount());
        ASSERT_EQ(0, m_agent->init(technology::java::JavaAgent::kInterfaceJvmti, testsupport::Jvm::get().vm(),
                                   options.c_str()));
        ASSERT_TRUE(m_agent->connectInstrumentation());
        // As the start does: the natives before the event sender exists.
        m_agent->registerNatives(m_env);
    }
    void TearDown() override {
        m_agent.reset();
        testsupport::JvmTest::TearDown();
    }
    // The event buffer pool's block count.
    virtual int bufferCount() const { return 256; }

    // The agent's event sender, connected to the Collector.
    void startSender() {
        m_agent->initEventProviders();
        m_events = m_collector.waitForChannelOfType(agent::Client::kEventSender, 0, 10000);
        ASSERT_NE(nullptr, m_events);
        ASSERT_TRUE(m_events->waitForHandshake());
    }
    technology::shared::FixedSizeBufferManager& pool() {
        return *m_agent->getEventSender()->getBufferManager();
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::FakeCollector m_collector;
    std::unique_ptr<NativesAgent> m_agent;
    std::shared_ptr<testsupport::CollectorChannel> m_events;
};

}  // namespace nativestest
