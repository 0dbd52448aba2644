/*
 * Plugs the kit's control channel into the base controller and turns each change of the global
 * capture list into the agent's capturing switch.
 */
#include "technology/sdk/SDKController.h"

#include "agent/AgentParameters.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKControllerClient.h"

namespace technology {
namespace sdk {

SDKController::SDKController(SDKAgent* agent, agent::Configuration* configuration)
    : agent::Controller(agent, configuration), m_sdkAgent(agent) {}

SDKController::~SDKController() = default;

agent::ControllerClient* SDKController::createControllerClient() {
    return new SDKControllerClient(m_sdkAgent, getConfiguration(), this);
}

int32_t SDKController::preprocessCommand(int32_t, int32_t, agent::communication::ByteBuffer&) {
    return kAnswerUnsupported;
}

void SDKController::globalSensorTypeCaptureChanged() {
    // Without an agent or its log the capturing state stays as it was.
    if (m_sdkAgent == nullptr || m_sdkAgent->getLog() == nullptr) {
        return;
    }
    const agent::AgentParameters::SensorTypeList& list = getAgentParameters()->m_sensorCaptureBlacklist;
    bool listed = false;
    // A missing list blocks nothing, so capturing is switched on.
    if (list) {
        // The list ends at its first 0 or, when full, at its fixed size: in {5, 0, 1782590290} the
        // kit's id is not reached.
        for (int i = 0; i < agent::AgentParameters::kSensorTypeListSize; ++i) {
            const int32_t id = list[i].load();
            if (id == 0) {
                break;
            }
            if (id == kSensorTypeId) {
                listed = true;
                break;
            }
        }
    }
    m_sdkAgent->setCapturing(!listed);
}

}  // namespace sdk
}  // namespace technology
