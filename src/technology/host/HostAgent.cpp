/*
 * Connects the agent to the host service: its stop flag aborts a start, and a restart request
 * stops it.
 */
#include "technology/host/HostAgent.h"

#include "technology/host/HostAgentService.h"
#include "technology/host/HostController.h"
#include "technology/sdk/SDKConfiguration.h"

namespace technology {
namespace host {

HostAgent::HostAgent(util::Log* log) : SDKAgent(log), m_restartRequested(false) {}

HostAgent::~HostAgent() = default;

void HostAgent::initController() {
    setController(new HostController(this, getSDKConfiguration()));
}

bool HostAgent::isStartAborted() {
    return isHostServiceStopRequested();
}

void HostAgent::requestRestart() {
    // Stored before the stop: the run loop that it wakes reads this flag to choose its return
    // code.
    m_restartRequested.store(true, std::memory_order_release);
    stopHostService();
}

}  // namespace host
}  // namespace technology
