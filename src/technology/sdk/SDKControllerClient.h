#pragma once

#include "agent/ControllerClient.h"

namespace technology {
namespace sdk {

// The control channel of the native agents: the base control channel (type 103) as it is; every payload
// reader and primitive is the base's.
class SDKControllerClient : public agent::ControllerClient {
public:
    // None of the arguments is owned.
    SDKControllerClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                        agent::Controller* controller);
    ~SDKControllerClient() override;
};

}  // namespace sdk
}  // namespace technology
