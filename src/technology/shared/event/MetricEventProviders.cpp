/*
 * Creates the agent's metric providers and hands each one to the sender as a timer runnable,
 * counting those it accepts. The mainframe property is read once and decides on both the host and
 * the OS provider, while the process provider depends only on the caller's argument or a debug
 * flag.
 */
#include "technology/shared/event/MetricEventProviders.h"

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/event/HostMetricEventProvider.h"
#include "technology/shared/event/OSMetricEventProvider.h"
#include "technology/shared/event/ProcessMetricEventProvider.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/String.h"

namespace technology {
namespace shared {
namespace event {

namespace {

constexpr const char* kMainframeTypeProperty = "mainframe.type";
constexpr const char* kZRemoteAgent = "zRemoteAgent";

}  // namespace

int registerMetricEventProviders(agent::BaseAgent* agent, agent::communication::EventSender* sender,
                                 bool processMetricsAlways, bool osMetrics) {
    if (agent == nullptr || sender == nullptr) {
        return 0;
    }
    int accepted = 0;
    util::Properties* properties = agent->getAgentProperties();
    // Without agent properties the string is empty, which counts as not being a mainframe.
    const util::String mainframe = properties != nullptr
                                       ? properties->getString(util::String(kMainframeTypeProperty), nullptr)
                                       : util::String();
    if (mainframe.isEmpty()) {
        if (sender->addTimerRunnable(new HostMetricEventProvider(agent, agent->getHostMetrics()))) {
            // A provider the sender turns down is simply not counted; the later registrations
            // still go ahead.
            ++accepted;
        }
    } else if (mainframe.equals(util::String(kZRemoteAgent))) {
        // This one message also covers the OS provider skipped further down. Other non-empty
        // property values skip both without a log line.
        util::Log* log = agent->getLog();
        if (log != nullptr && log->isLoggable(util::Log::kInfo)) {
            log->logFormatted(
                util::Log::kInfo,
                "Disabling OSPerformance Metrics and Host Metrics. They are not supported for the %s.",
                kZRemoteAgent);
        }
    }
    const agent::Configuration* configuration = agent->getConfiguration();
    // A missing configuration or missing flags count as the flag being off. The flag is read only
    // at registration, so setting it later does not add the provider.
    const agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    if (processMetricsAlways || (flags != nullptr && flags->debugEnableProcessMetricsNative.get())) {
        if (sender->addTimerRunnable(new ProcessMetricEventProvider(agent, agent->getProcessMetrics()))) {
            ++accepted;
        }
    }
    if (osMetrics && mainframe.isEmpty()) {
        if (sender->addTimerRunnable(new OSMetricEventProvider(agent->getOSPerformanceMetrics()))) {
            ++accepted;
        }
    }
    return accepted;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
