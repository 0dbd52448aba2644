#pragma once

#include "technology/sdk/SDKController.h"

namespace technology {
namespace host {

class HostAgent;

// The controller of the host agent: command 109 (restart agent) shuts the agent down and requests the
// restart before the usual dispatch.
class HostController : public technology::sdk::SDKController {
public:
    // Neither argument is owned.
    HostController(HostAgent* agent, agent::Configuration* configuration);
    ~HostController() override;

    agent::ControllerClient* createControllerClient() override;
    // Command 109: terminates the agent (the channels logged off, no thread joined: this runs on the
    // controller thread), requests the restart, flushes the channel and returns 200, so that the dispatch
    // goes on and answers nothing. Every other command: 400, dispatched as usual.
    int32_t preprocessCommand(int32_t code, int32_t value,
                              agent::communication::ByteBuffer& payload) override;

private:
    HostAgent* m_hostAgent;
};

}  // namespace host
}  // namespace technology
