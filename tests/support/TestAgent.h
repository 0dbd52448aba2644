#pragma once

#include <memory>
#include <string>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "support/TestHelpers.h"
#include "util/Log.h"

namespace testsupport {

// An empty trust store for the TLS contexts that agents make while it lives (SSL_CERT_FILE): loading the
// system's store takes tens of milliseconds per agent, far more under the sanitizers. For tests in which no
// TLS peer is verified against the system's authorities.
class EmptyTrustStore {
public:
    explicit EmptyTrustStore(const TempDir& dir)
        : m_created(writeFile(dir.file("empty-trust.pem"), "")),
          m_env("SSL_CERT_FILE", dir.file("empty-trust.pem").c_str()) {}

    bool isCreated() const { return m_created; }

private:
    bool m_created;
    ScopedEnv m_env;
};

// The base agent with the start-up steps of an agent kind reachable from tests: the configuration and the
// channel objects it stores.
class TestAgent : public agent::BaseAgent {
public:
    explicit TestAgent(util::Log* log = nullptr, int32_t agentType = kNativeAgent)
        : BaseAgent(agentType, log) {}
    using BaseAgent::setConfiguration;
    using BaseAgent::setController;
    using BaseAgent::setEventSender;
    using BaseAgent::setInstrumentorClient;
    using BaseAgent::replaceMetrics;
};

// A test agent with a configuration of its own whose storage (and so the log directory) lies in dir, both
// quiet on the console. The configuration goes before the agent, whose log it writes to.
class TestAgentWithConfiguration {
public:
    explicit TestAgentWithConfiguration(const TempDir& dir)
        : m_agent(new TestAgent()),
          m_configuration(new agent::Configuration(m_agent->getLog(), util::String("qvagentcore"))) {
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_configuration->setStorageOption(util::String(dir.path().c_str()));
        m_configuration->setConsoleLogLevel(util::Log::kNone);
        m_agent->setConfiguration(m_configuration.get());
    }
    ~TestAgentWithConfiguration() {
        m_configuration.reset();
        m_agent.reset();
    }
    TestAgentWithConfiguration(const TestAgentWithConfiguration&) = delete;
    TestAgentWithConfiguration& operator=(const TestAgentWithConfiguration&) = delete;

    TestAgent& agent() { return *m_agent; }
    agent::Configuration& configuration() { return *m_configuration; }

private:
    std::unique_ptr<TestAgent> m_agent;
    std::unique_ptr<agent::Configuration> m_configuration;
};

}  // namespace testsupport
