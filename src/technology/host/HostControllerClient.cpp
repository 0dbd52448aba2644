/*
 * Gives the host agent a control channel of its own type, which passes its arguments to the base
 * client unchanged.
 */
#include "technology/host/HostControllerClient.h"

namespace technology {
namespace host {

HostControllerClient::HostControllerClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                                           agent::Controller* controller)
    : agent::ControllerClient(agent, configuration, controller) {}

HostControllerClient::~HostControllerClient() = default;

}  // namespace host
}  // namespace technology
