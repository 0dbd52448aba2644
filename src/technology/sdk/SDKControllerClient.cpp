/*
 * Passes the agent, configuration and controller straight to the base control channel and adds no
 * state or behaviour of its own.
 */
#include "technology/sdk/SDKControllerClient.h"

namespace technology {
namespace sdk {

SDKControllerClient::SDKControllerClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                                         agent::Controller* controller)
    : agent::ControllerClient(agent, configuration, controller) {}

SDKControllerClient::~SDKControllerClient() = default;

}  // namespace sdk
}  // namespace technology
