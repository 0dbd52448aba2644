#pragma once

#include "agent/ControllerClient.h"

namespace technology {
namespace host {

// The control channel of the host agent: the base control channel (type 103) as it is.
class HostControllerClient : public agent::ControllerClient {
public:
    // None of the arguments is owned.
    HostControllerClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                         agent::Controller* controller);
    ~HostControllerClient() override;
};

}  // namespace host
}  // namespace technology
