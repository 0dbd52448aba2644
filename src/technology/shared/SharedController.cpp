/*
 * Each hook hands its arguments to the shared agent unchanged and keeps no state, so ranges and
 * repeated starts or stops are not checked here.
 */
#include "technology/shared/SharedController.h"

#include "technology/shared/SharedAgent.h"

namespace technology {
namespace shared {

// The agent is stored a second time under its derived type, because the sampling operations are
// called on SharedAgent. The hooks use it without a null check.
SharedController::SharedController(SharedAgent* agent, agent::Configuration* configuration)
    : agent::Controller(agent, configuration), m_sharedAgent(agent) {}

SharedController::~SharedController() {
    // The thread stops while this object's hooks are still the ones it calls.
    shutdown();
}

void SharedController::startTransactionSampling(int32_t percent, int64_t maximumAge) {
    m_sharedAgent->startTransactionSampling(percent, maximumAge);
}

void SharedController::stopTransactionSampling() {
    m_sharedAgent->stopTransactionSampling();
}

void SharedController::startAmbientSampling(int32_t interval) {
    m_sharedAgent->startAmbientSampling(interval);
}

void SharedController::stopAmbientSampling() {
    m_sharedAgent->stopAmbientSampling();
}

void SharedController::clearTransactionSamplingCache() {
    m_sharedAgent->clearTransactionSamplingCache();
}

}  // namespace shared
}  // namespace technology
