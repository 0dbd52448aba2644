/*
 * Builds the host agent's control channel and handles the restart command that arrives on it, by
 * shutting the agent down, stopping the service and flushing the channel.
 */
#include "technology/host/HostController.h"

#include "agent/ControllerClient.h"
#include "technology/host/HostAgent.h"
#include "technology/host/HostControllerClient.h"
#include "util/ConnectionError.h"

namespace technology {
namespace host {

HostController::HostController(HostAgent* agent, agent::Configuration* configuration)
    : SDKController(agent, configuration), m_hostAgent(agent) {}

HostController::~HostController() = default;

agent::ControllerClient* HostController::createControllerClient() {
    return new HostControllerClient(m_hostAgent, getConfiguration(), this);
}

int32_t HostController::preprocessCommand(int32_t code, int32_t, agent::communication::ByteBuffer&) {
    if (code != kRestartAgent) {
        return kAnswerUnsupported;
    }
    // Terminated first: requestRestart wakes the service's run, which then deletes the agent on
    // the launcher's thread.
    m_hostAgent->terminate(false);
    m_hostAgent->requestRestart();
    try {
        getClient()->flush();
    } catch (const util::ConnectionError&) {
        // The channel was logged off by the shut-down: nothing is left to flush.
    }
    return kAnswerOk;
}

}  // namespace host
}  // namespace technology
