#pragma once

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSender.h"

namespace technology {
namespace shared {
namespace event {

// Whether a metric event's timer pass is to send: there is a sender whose agent has a controller, and the
// debug flag that switches the event off (disableFlag) is not set.
inline bool isMetricEventDue(agent::communication::EventSender* sender,
                             agent::DebugFlag agent::DebugFlags::*disableFlag) {
    if (sender == nullptr) {
        return false;
    }
    agent::BaseAgent* agent = sender->getAgent();
    if (agent == nullptr || agent->getController() == nullptr) {
        return false;
    }
    const agent::Configuration* configuration = agent->getConfiguration();
    const agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    return flags == nullptr || !(flags->*disableFlag).get();
}

}  // namespace event
}  // namespace shared
}  // namespace technology
