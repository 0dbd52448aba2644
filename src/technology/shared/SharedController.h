#pragma once

#include <cstdint>

#include "agent/Controller.h"

namespace agent {
class Configuration;
}

namespace technology {
namespace shared {

class SharedAgent;

// The controller of the agents that sample threads: the base command loop with the sampling commands
// (start and stop transaction sampling, start and stop ambient sampling, clear the transaction sampling
// cache) handed to the shared agent's sampling operations, which pass them on to its sampling engine. The
// Java controller builds on it.
//
// Threads: the hooks run on the "controller" thread, like every handler of the base.
class SharedController : public agent::Controller {
public:
    // Neither argument is owned; both outlive the controller.
    SharedController(SharedAgent* agent, agent::Configuration* configuration);
    ~SharedController() override;

    void startTransactionSampling(int32_t percent, int64_t maximumAge) override;
    void stopTransactionSampling() override;
    void startAmbientSampling(int32_t interval) override;
    void stopAmbientSampling() override;
    void clearTransactionSamplingCache() override;

    SharedAgent* getSharedAgent() const { return m_sharedAgent; }

private:
    SharedAgent* m_sharedAgent;
};

}  // namespace shared
}  // namespace technology
