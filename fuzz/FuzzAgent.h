#pragma once

// What the fuzz targets that drive an agent share: the check that stops a run, and one quiet agent with its
// configuration for the whole run (making them starts APR and OpenSSL, far too slow per input).

#include <cstdlib>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "util/Log.h"
#include "util/String.h"

namespace fuzzsupport {

// Ends the run as a crash when condition is false, so that libFuzzer keeps the input.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class FuzzAgent : public agent::BaseAgent {
public:
    FuzzAgent() : BaseAgent(kNativeAgent, nullptr) { quiet(); }
    using BaseAgent::setConfiguration;
    using BaseAgent::storeInstrumentationState;

    // Nothing on the console or in a file.
    void quiet() {
        getLog()->setConsoleLevel(util::Log::kNone);
        getLog()->setFileLevel(util::Log::kNone);
    }
};

// A quiet agent with a configuration of the defaults; both live until the process ends.
struct AgentWithConfiguration {
    AgentWithConfiguration()
        : agent(new FuzzAgent()),
          configuration(new agent::Configuration(agent->getLog(), util::String("qvagentcore"))) {
        agent->setConfiguration(configuration);
    }
    FuzzAgent* agent;
    agent::Configuration* configuration;
};

}  // namespace fuzzsupport
