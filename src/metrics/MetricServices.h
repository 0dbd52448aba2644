#pragma once

#include "agent/BaseAgent.h"

namespace agent {
class Configuration;
}

namespace util {

// The service records of the agent's metric objects (host and process metrics) share the fields agent,
// pool, log, timeProvider and configuration. These helpers fill and read them alike.

// A record of the agent's services: the agent, its pool, log and time provider (only the agent, null, when
// there is none).
template <typename Services>
Services servicesOfAgent(agent::BaseAgent* agent) {
    Services services;
    services.agent = agent;
    if (agent != nullptr) {
        services.pool = agent->getPool();
        services.log = agent->getLog();
        services.timeProvider = agent->getTimeProvider();
    }
    return services;
}

// The configuration the record stands for: the agent's current one when there is an agent (it arrives after
// the metrics are made), else the record's own.
template <typename Services>
const agent::Configuration* configurationOf(const Services& services) {
    return services.agent != nullptr ? services.agent->getConfiguration() : services.configuration;
}

}  // namespace util
