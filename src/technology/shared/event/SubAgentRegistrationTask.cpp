/*
 * On each timer tick the sender is passed to the agent's re-registration; without an agent or a
 * sender nothing happens.
 */
#include "technology/shared/event/SubAgentRegistrationTask.h"

#include "agent/Agent.h"

namespace technology {
namespace shared {
namespace event {

int32_t SubAgentRegistrationTask::run(apr_thread_t*, agent::communication::EventSender* sender) {
    if (m_agent != nullptr && sender != nullptr) {
        m_agent->reregisterPendingSubAgents(sender);
    }
    return 0;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
