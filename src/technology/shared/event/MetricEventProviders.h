#pragma once

namespace agent {
class BaseAgent;
namespace communication {
class EventSender;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

// Registers the metric events of the agent as runnables of the sender's "nativeTimer" thread (before the
// sender's threads start; the sender owns what it accepts):
// - the host metric event, unless the agent properties name a mainframe kind ("mainframe.type"; for
//   "zRemoteAgent" an info line says why);
// - the process metric event when processMetricsAlways (the host agent) or when the debug flag
//   debugEnableProcessMetricsNative is set;
// - the OS metric event (the agent's operating-system performance counters) when osMetrics (every agent kind
//   but the host agent), unless the agent properties name a mainframe kind.
// Returns the number of providers the sender accepted.
int registerMetricEventProviders(agent::BaseAgent* agent, agent::communication::EventSender* sender,
                                 bool processMetricsAlways, bool osMetrics = false);

}  // namespace event
}  // namespace shared
}  // namespace technology
