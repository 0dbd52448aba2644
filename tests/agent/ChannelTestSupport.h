#pragma once

// Agents and channels for channel tests against the fake Collector: a test agent whose configuration comes
// from option items, whose instrumentation channel the test chooses (null: down), and a channel of any type
// that can exchange handshake properties.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/InstrumentorClient.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"

namespace channeltest {

// Waits until condition holds (looked at every millisecond), for conditions of the agent's side that no
// Collector event announces; false when it still does not hold after timeoutMs.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The empty trust store for a whole test binary (no test here verifies against the system's authorities).
// Register once: ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment).
class EmptyTrustStoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_dir.reset(new testsupport::TempDir());
        m_store.reset(new testsupport::EmptyTrustStore(*m_dir));
        ASSERT_TRUE(m_store->isCreated());
    }
    void TearDown() override {
        m_store.reset();
        m_dir.reset();
    }

private:
    std::unique_ptr<testsupport::TempDir> m_dir;
    std::unique_ptr<testsupport::EmptyTrustStore> m_store;
};

// Parses option items ("key=value") into a configuration as a command line would give them.
inline void parseOptionItems(agent::Configuration& configuration, const std::vector<std::string>& options) {
    std::vector<const char*> argv;
    for (const std::string& option : options) {
        argv.push_back(option.c_str());
    }
    configuration.parseArguments(static_cast<int>(argv.size()), argv.data(), false);
}

// A test agent (of the given agent type) with a configuration made from option items ("key=value"), quiet on
// the console.
class OptionAgent {
public:
    explicit OptionAgent(const std::vector<std::string>& options,
                         int32_t agentType = agent::BaseAgent::kNativeAgent)
        : OptionAgent(options, new testsupport::TestAgent(nullptr, agentType)) {}
    // agent: a test agent of the test's own (for instance one that records the agent's hooks), owned from
    // here on; null makes a plain one.
    OptionAgent(const std::vector<std::string>& options, testsupport::TestAgent* agent)
        : m_agent(agent != nullptr ? agent : new testsupport::TestAgent()),
          m_configuration(new agent::Configuration(m_agent->getLog(), util::String("qvagentcore"))) {
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        parseOptionItems(*m_configuration, options);
        m_agent->setConfiguration(m_configuration.get());
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    }
    ~OptionAgent() {
        m_agent->setInstrumentorClient(nullptr);
        m_instrumentation.reset();
        m_configuration.reset();
        m_agent.reset();
    }
    OptionAgent(const OptionAgent&) = delete;
    OptionAgent& operator=(const OptionAgent&) = delete;

    testsupport::TestAgent& agent() { return *m_agent; }
    testsupport::TestAgent* operator->() { return m_agent.get(); }
    agent::Configuration& configuration() { return *m_configuration; }
    // The instrumentation channel other channels depend on; null: down.
    void setInstrumentation(agent::InstrumentorClient* client) { m_agent->setInstrumentorClient(client); }
    // An instrumentation channel owned by this object (gone before the agent), made the agent's.
    agent::InstrumentorClient& makeInstrumentation() {
        m_instrumentation.reset(new agent::InstrumentorClient(m_agent.get(), m_configuration.get()));
        setInstrumentation(m_instrumentation.get());
        return *m_instrumentation;
    }

private:
    std::unique_ptr<testsupport::TestAgent> m_agent;
    std::unique_ptr<agent::Configuration> m_configuration;
    std::unique_ptr<agent::InstrumentorClient> m_instrumentation;
};

// A channel of any type that may send handshake properties and read the Collector's properties after the
// last answer.
class TestChannel : public agent::Client {
public:
    explicit TestChannel(OptionAgent& agent, int32_t type = kEventSender)
        : Client(&agent.agent(), &agent.configuration()), m_type(type) {}

    int32_t getClientType() override { return m_type; }

    void sendHandshakeProperties(int32_t reason) override {
        if (m_toSend == nullptr) {
            Client::sendHandshakeProperties(reason);
            return;
        }
        getConnection().writeInt(static_cast<int32_t>(m_toSend->size()));
        sendProperties(m_toSend);
    }
    int finishHandshake(int32_t reason) override {
        const int result = Client::finishHandshake(reason);
        if (m_readAnswer) {
            readProperties(m_received);
        }
        return result;
    }

    util::Properties* m_toSend = nullptr;
    bool m_readAnswer = false;
    util::Properties m_received;

private:
    int32_t m_type;
};

}  // namespace channeltest
