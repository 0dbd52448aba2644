#pragma once

#include <cstdint>

#include "util/Runnable.h"

namespace agent {
class Agent;
}

namespace technology {
namespace shared {
namespace event {

// The master agent's timer task: on every tick of the "nativeTimer" thread it announces again, on the
// sender the timer passes, every sub-agent the Collector does not know yet (a refused registration, or one
// that the recovery after an event-channel reconnect did not get to).
class SubAgentRegistrationTask : public util::Runnable {
public:
    // agent (not owned) outlives the task.
    explicit SubAgentRegistrationTask(agent::Agent* agent) : m_agent(agent) {}

    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

private:
    agent::Agent* m_agent;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
