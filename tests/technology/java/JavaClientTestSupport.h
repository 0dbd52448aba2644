#pragma once

// What the tests of the Java agent's instrumentation channel and transformation entry share: the Java agent's
// services as a recording stand-in, and a shared agent with a Java configuration made from option items.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/shared/SharedAgent.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace javatest {

// The bytes of a bin as a string; "<null>" for none.
inline std::string binText(const util::Bin* bin) {
    return bin == nullptr ? std::string("<null>")
                          : std::string(reinterpret_cast<const char*>(bin->getData()), bin->getLength());
}

// The Java agent's side of the channel as the test sees it.
class RecordingServices : public technology::java::JavaClassServices {
public:
    bool isShuttingDown() const override { return m_shuttingDown.load(); }
    bool areAgentClassesDefined() const override { return m_agentClassesDefined.load(); }
    void addExclusions(const char* rules) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_exclusions.push_back(rules);
    }
    bool addAgentClassBytes(const util::String& name, const util::Bin& bytes) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_classes.emplace(name.c_str(), binText(&bytes)).second;
    }
    int32_t takeOutOfMemoryCount() override { return m_outOfMemory.exchange(0); }

    std::vector<std::string> exclusions() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_exclusions;
    }
    std::map<std::string, std::string> classes() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_classes;
    }

    std::atomic<bool> m_shuttingDown{false};
    std::atomic<bool> m_agentClassesDefined{true};
    std::atomic<int32_t> m_outOfMemory{0};

private:
    std::mutex m_mutex;
    std::vector<std::string> m_exclusions;
    std::map<std::string, std::string> m_classes;
};

// A shared agent of the Java kind with a Java configuration made from option items ("key=value"), quiet on
// the console; the instrumentation channel is the test's.
class JavaOptionAgent {
public:
    class Agent : public technology::shared::SharedAgent {
    public:
        Agent() : SharedAgent(kJavaAgent, nullptr) { getLog()->setConsoleLevel(util::Log::kNone); }
        using BaseAgent::setConfiguration;
        using BaseAgent::setInstrumentorClient;
    };

    explicit JavaOptionAgent(const std::vector<std::string>& options)
        : m_agent(new Agent()),
          m_configuration(new technology::java::JavaConfiguration(m_agent->getLog(),
                                                                  util::String("qvagentcore"), nullptr)) {
        channeltest::parseOptionItems(*m_configuration, options);
        m_agent->setConfiguration(m_configuration.get());
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    }
    ~JavaOptionAgent() {
        m_agent->setInstrumentorClient(nullptr);
        m_configuration.reset();
        m_agent.reset();
    }
    JavaOptionAgent(const JavaOptionAgent&) = delete;
    JavaOptionAgent& operator=(const JavaOptionAgent&) = delete;

    Agent& agent() { return *m_agent; }
    technology::java::JavaConfiguration& configuration() { return *m_configuration; }

private:
    std::unique_ptr<Agent> m_agent;
    std::unique_ptr<technology::java::JavaConfiguration> m_configuration;
};

}  // namespace javatest
