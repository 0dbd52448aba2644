#pragma once

#include <atomic>

#include "technology/sdk/SDKAgent.h"

namespace technology {
namespace host {

// The SDK agent as the host agent service runs it (technology kind 3), with the Collector's restart
// request: command 109 shuts it down and makes the service's run return the restart code.
class HostAgent : public technology::sdk::SDKAgent {
public:
    // log may be null (the agent makes its own); owned.
    explicit HostAgent(util::Log* log);
    ~HostAgent() override;

    // Creates the host controller and keeps it as the agent's controller.
    void initController() override;
    // A stop of the service ends a registration in progress.
    bool isStartAborted() override;

    // Marks the restart as requested, then stops the service as its stop function does.
    void requestRestart();
    bool isRestartRequested() const { return m_restartRequested.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_restartRequested;
};

}  // namespace host
}  // namespace technology
