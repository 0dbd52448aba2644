#pragma once

#include "agent/Controller.h"

namespace technology {
namespace sdk {

class SDKAgent;

// The controller of the native agents: the base command loop without pre-checks (every command is
// dispatched as usual), its own control channel, and kit capturing that follows the Collector's capture
// setting for the kit's sensor type.
class SDKController : public agent::Controller {
public:
    // The kit's sensor type id in the Collector's global sensor type lists.
    static constexpr int32_t kSensorTypeId = 1782590290;

    // Neither argument is owned.
    SDKController(SDKAgent* agent, agent::Configuration* configuration);
    ~SDKController() override;

    agent::ControllerClient* createControllerClient() override;
    // 400 for every command: no pre-check.
    int32_t preprocessCommand(int32_t code, int32_t value,
                              agent::communication::ByteBuffer& payload) override;
    // Capturing is on unless the capture list (black list) holds the kit's sensor type id.
    void globalSensorTypeCaptureChanged() override;

    SDKAgent* getSDKAgent() const { return m_sdkAgent; }

private:
    SDKAgent* m_sdkAgent;
};

}  // namespace sdk
}  // namespace technology
