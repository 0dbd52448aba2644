#pragma once

// What the heap dump tests inside the test binary's VM share: a JVMTI environment of the test with object
// tags and thread suspension, and the agent with an instrumentation channel that counts as up.

#include <jni.h>
#include <jvmti.h>

#include <cstring>
#include <memory>
#include <string>

#include "agent/DumpChannelTestSupport.h"
#include "agent/InstrumentorClient.h"
#include "support/FakeCollector.h"
#include "support/JvmFixture.h"
#include "support/TestHelpers.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "util/Log.h"

namespace heaptest {

inline jvmtiEnv* testEnvironment() {
    static jvmtiEnv* env = [] {
        jvmtiEnv* jvmti = nullptr;
        if (testsupport::Jvm::get().vm()->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) !=
            JNI_OK) {
            return static_cast<jvmtiEnv*>(nullptr);
        }
        jvmtiCapabilities capabilities;
        std::memset(&capabilities, 0, sizeof capabilities);
        capabilities.can_tag_objects = 1;
        capabilities.can_suspend = 1;
        if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
            return static_cast<jvmtiEnv*>(nullptr);
        }
        return jvmti;
    }();
    return env;
}

class DumpAgent : public technology::java::jvmti::JvmtiAgent {
public:
    ~DumpAgent() override { setInstrumentorClient(nullptr); }
    void useInstrumentation(agent::InstrumentorClient* client) { setInstrumentorClient(client); }
};

// The agent inside the test binary's VM, registered with a fake Collector through the test's JVMTI
// environment; its console logs at consoleLevel (an option value) while it starts.
class AgentJvmTest : public testsupport::JvmTest {
protected:
    explicit AgentJvmTest(const char* consoleLevel) : m_consoleLevel(consoleLevel) {}

    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_NE(nullptr, testEnvironment());
        m_agent = std::make_unique<DumpAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        JavaVM* vm = testsupport::Jvm::get().vm();
        m_agent->attachEnvironment(vm, testEnvironment());
        const std::string options =
            "server=127.0.0.1:" + std::to_string(m_collector.port()) + ",storage=" + m_dir.path() +
            ",sotimeout=120,loglevelcon=" + m_consoleLevel + ",loglevelfile=none,hirestimer=os";
        ASSERT_EQ(0,
                  m_agent->init(technology::java::jvmti::JvmtiAgent::kInterfaceJvmti, vm, options.c_str()));
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_instrumentation =
            std::make_unique<dumptest::InstrumentationUp>(m_agent.get(), m_agent->getConfiguration());
        m_agent->useInstrumentation(m_instrumentation.get());
    }
    void TearDown() override {
        m_agent.reset();
        m_instrumentation.reset();
        testsupport::JvmTest::TearDown();
    }

    const char* m_consoleLevel;
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::FakeCollector m_collector;
    std::unique_ptr<DumpAgent> m_agent;
    std::unique_ptr<agent::InstrumentorClient> m_instrumentation;
    size_t m_dumps = 0;
};

}  // namespace heaptest
