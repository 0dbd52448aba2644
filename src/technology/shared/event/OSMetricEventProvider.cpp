/*
 * Sends one event with operating-system counters per timer tick. run asks the sender to add the
 * event; within that call prepare collects values, mask and time stamp into members, and write
 * copies them into the record. write depends on the members the preceding prepare left behind, so
 * the two must run in that order and on one thread.
 */
#include "technology/shared/event/OSMetricEventProvider.h"

#include <exception>

#include "agent/BaseAgent.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "metrics/OSPerformanceMetrics.h"
#include "technology/shared/event/MetricEventSupport.h"
#include "util/Bitset.h"
#include "util/Log.h"

namespace technology {
namespace shared {
namespace event {

// The base class gets no agent, which is why run takes it from the sender.
OSMetricEventProvider::OSMetricEventProvider(util::OSPerformanceMetrics* metrics)
    : EventProvider(nullptr),
      m_values(),
      m_metrics(metrics),
      m_timestamp(-1),
      m_reportedCounters(),
      m_bitCount(0),
      m_written(0) {}

// Defined here because deleting the Bitset behind the unique_ptr needs its complete type, and the
// header only forward-declares it.
OSMetricEventProvider::~OSMetricEventProvider() = default;

bool OSMetricEventProvider::prepare(agent::communication::EventSender&, int32_t,
                                    const agent::communication::event::EventArguments&) {
    if (m_metrics == nullptr) {
        return false;
    }
    // The collection receives the buffer's capacity along with the members that hold its results.
    m_metrics->OSPerformanceMetricsCommon(m_timestamp, m_values, kValueBufferSize, m_written,
                                          m_reportedCounters);
    // write uses the mask without a null check, so a missing mask has to stop the event here.
    if (m_written == 0 || m_reportedCounters == nullptr) {
        return false;
    }
    m_bitCount = m_reportedCounters->size();
    return true;
}

bool OSMetricEventProvider::write(agent::communication::EventSender&, agent::communication::EventBuffer* head,
                                  int32_t, const agent::communication::event::EventArguments&) {
    head->putLong(m_timestamp);
    head->putInt(m_bitCount);
    // Every bit of the mask travels, also those of a last byte that is not full.
    const int32_t maskBytes = m_bitCount / 8 + (m_bitCount % 8 != 0 ? 1 : 0);
    // With 20 counters this sends 20 / 8 = 2 full bytes plus one partial byte, 3 in all; with 16
    // it sends 2.
    for (int32_t i = 0; i < maskBytes; ++i) {
        head->put(m_reportedCounters->getByte(i));
    }
    // The collected bytes are copied unchanged, so their layout is settled before they reach this
    // point.
    if (m_written > 0) {
        head->putBytes(m_values, static_cast<uint32_t>(m_written));
    }
    return true;
}

int32_t OSMetricEventProvider::run(apr_thread_t*, agent::communication::EventSender* sender) {
    if (sender == nullptr) {
        return 0;
    }
    // Fetched outside the try block so that the handler can still reach the agent's log.
    agent::BaseAgent* agent = sender->getAgent();
    try {
        if (isMetricEventDue(sender, &agent::DebugFlags::debugDisableProcessMetricsNative)) {
            sender->addEvent(*this, -1, agent::communication::event::EventArguments::none());
        }
    } catch (const std::exception& e) {
        // A timer task never lets an exception out; this tick's event is lost.
        util::Log* log = agent != nullptr ? agent->getLog() : nullptr;
        if (log != nullptr && log->isLoggable(util::Log::kWarning)) {
            log->logFormatted(util::Log::kWarning, "OSMetricEventProvider: collection failed: %s", e.what());
        }
    }
    return 0;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
