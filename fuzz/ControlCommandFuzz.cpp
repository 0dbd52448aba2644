// Arbitrary bytes as what the Collector sends on the control channel: the command loop of the controller
// reads frames (code, value, payload size, payload) from an in-memory connection and runs every handler on
// them until the input ends. No crash, no read past the input, no allocation larger than the payload cap, and
// every frame either answered, refused as a protocol error, or ended by the end of the input.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "../tests/support/MemoryConnection.h"
#include "FuzzAgent.h"
#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/Controller.h"
#include "agent/ControllerClient.h"
#include "util/Properties.h"
#include "util/String.h"

namespace {

// Payloads above this are refused here (the agent's own cap is 64 MiB), so that a run allocates little.
constexpr int32_t kFuzzPayloadCap = 1 << 20;

using fuzzsupport::require;

// The control client over memory.
class MemoryControllerClient : public agent::ControllerClient {
public:
    MemoryControllerClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                           agent::Controller* controller)
        : ControllerClient(agent, configuration, controller) {
        useConnection(&m_memory);
    }
    testsupport::MemoryConnection m_memory;
};

class FuzzController : public agent::Controller {
public:
    FuzzController(agent::BaseAgent* agent, agent::Configuration* configuration) : Controller(agent, configuration) {
        setMaxPayloadSize(kFuzzPayloadCap);
        setLogFileWait(0);
        ensureClient();
    }
    agent::ControllerClient* createControllerClient() override {
        return new MemoryControllerClient(getAgent(), getConfiguration(), this);
    }
    testsupport::MemoryConnection& memory() { return static_cast<MemoryControllerClient*>(getClient())->m_memory; }
};

// One agent and configuration for the whole run.
struct Fixture : fuzzsupport::AgentWithConfiguration {
    Fixture() { reset(); }
    // Commands may change the log levels and turn the instrumentation off; the next run starts quiet, with
    // instrumentation on and without the state property, so no run depends on the ones before it. (The
    // property's entry would otherwise be reachable only through the map's pool, which the leak checker
    // does not scan.)
    void reset() {
        agent->quiet();
        agent->storeInstrumentationState(agent::BaseAgent::kInstrumentationEnabled);
        agent->getAgentProperties()->remove(util::String(agent::BaseAgent::kInstrumentationStateProperty));
    }
};

Fixture* theFixture() {
    static Fixture* made = new Fixture();
    return made;
}

}  // namespace

// The agent is made before the first input: its start-up (the system's trusted certificates are loaded) is
// no part of any input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    theFixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture* fixture = theFixture();
    {
        FuzzController controller(fixture->agent, fixture->configuration);
        testsupport::MemoryConnection& memory = controller.memory();
        memory.setInput(data, size);
        bool ended = false;
        try {
            controller.runCommandLoop();
        } catch (const std::exception&) {
            ended = true;
        }
        // The loop returns only when the agent moved to another Collector, which this agent cannot do.
        require(ended);
        require(memory.consumed() <= size);
    }
    fixture->reset();
    return 0;
}
