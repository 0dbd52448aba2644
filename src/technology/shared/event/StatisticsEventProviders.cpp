/*
 * Writes two periodic records, one on the sender's buffer pool and one on transformation and call
 * timings. Both take and reset their figures in write and put them back if the buffer throws. They
 * differ when a tick's event cannot be added: the buffer statistics queue themselves with the
 * sender, while the timings wait for the next tick.
 */
#include "technology/shared/event/StatisticsEventProviders.h"

#include "agent/BaseAgent.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/FixedSizeBufferManager.h"

namespace technology {
namespace shared {
namespace event {

namespace {

using agent::communication::event::EventArguments;

// The int32 count and, for a count above 0, sum, minimum and maximum.
void putTimings(agent::communication::EventBuffer* head, const util::Counter::Values& values) {
    // The narrowed count is both sent and tested, so the reader can decide from the field itself
    // whether three longs follow. A count of 3 takes 4 + 24 bytes, a count of 0 just 4.
    head->putInt(static_cast<int32_t>(values.m_count));
    if (static_cast<int32_t>(values.m_count) > 0) {
        head->putLong3(values.m_sum, values.m_minimum, values.m_maximum);
    }
}

}  // namespace

// ---- buffer statistics

BufferStatisticsEventProvider::BufferStatisticsEventProvider(agent::BaseAgent* agent)
    : EventProvider(agent), m_queued(false) {}

bool BufferStatisticsEventProvider::write(agent::communication::EventSender& sender,
                                          agent::communication::EventBuffer* head, int32_t,
                                          const EventArguments&) {
    // Cleared before the first put, so that a record that fails with an exception does not leave
    // the flag set and keep later ticks from queueing.
    m_queued.store(false, std::memory_order_relaxed);
    technology::shared::FixedSizeBufferManager* pool = sender.getBufferManager();
    const util::Counter::Values values = pool != nullptr ? pool->takeStatistics() : util::Counter::Values();
    try {
        // All four values are sent even for a count of 0 or without a pool, in the order count,
        // sum, minimum, maximum.
        head->putLong2(values.m_count, values.m_sum);
        head->putLong2(values.m_minimum, values.m_maximum);
    } catch (...) {
        if (pool != nullptr) {
            pool->restoreStatistics(values);
        }
        throw;
    }
    return true;
}

int32_t BufferStatisticsEventProvider::run(apr_thread_t*, agent::communication::EventSender* sender) {
    if (sender == nullptr) {
        return 0;
    }
    // The exchange runs only after addEvent has failed, and its old value tells whether a request
    // is already waiting. Three failing ticks in a row thus queue the event once, unless a write
    // clears the flag in between. Relaxed order is enough because the flag guards no other data.
    if (!sender->addEvent(*this, -1, EventArguments::none()) &&
        !m_queued.exchange(true, std::memory_order_relaxed)) {
        sender->queueEvent(this, -1);
    }
    return 0;
}

// ---- transformation statistics

TransformationStatisticsEventProvider::TransformationStatisticsEventProvider(agent::BaseAgent* agent)
    : EventProvider(agent) {}

bool TransformationStatisticsEventProvider::prepare(agent::communication::EventSender&, int32_t,
                                                    const EventArguments&) {
    // This check is what lets write use getAgent() without testing it.
    return getAgent() != nullptr;
}

bool TransformationStatisticsEventProvider::write(agent::communication::EventSender&,
                                                  agent::communication::EventBuffer* head, int32_t,
                                                  const EventArguments&) {
    util::Counter& transformations = getAgent()->getTransformationStatistics();
    util::Counter& calls = getAgent()->getCallStatistics();
    // Both counters are taken before the first put, so the handler can give both back wherever the
    // writing stopped. If the second block fails, the first goes back too, since the record is
    // lost as a whole.
    const util::Counter::Values transformationValues = transformations.takeValues();
    const util::Counter::Values callValues = calls.takeValues();
    try {
        putTimings(head, transformationValues);
        putTimings(head, callValues);
    } catch (...) {
        transformations.merge(transformationValues);
        calls.merge(callValues);
        throw;
    }
    return true;
}

int32_t TransformationStatisticsEventProvider::run(apr_thread_t*, agent::communication::EventSender* sender) {
    if (sender != nullptr) {
        // A failed add needs no handling here: the counters are reset in write, so they keep their
        // figures for the next tick.
        sender->addEvent(*this, -1, EventArguments::none());
    }
    return 0;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
