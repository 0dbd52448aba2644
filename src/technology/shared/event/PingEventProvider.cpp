/*
 * Sends pings that carry the current time, shifted back by an optional offset, and the counts of
 * skipped events. run tries to add a ping at once and otherwise queues one; write takes the
 * sender's skipped counts and puts them back if encoding fails.
 */
#include "technology/shared/event/PingEventProvider.h"

#include "agent/BaseAgent.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/SkippedEventsBuffer.h"
#include "util/TimeProvider.h"

namespace technology {
namespace shared {
namespace event {

PingEventProvider::PingEventProvider(agent::BaseAgent* agent)
    : EventProvider(agent), m_queued(false), m_timeOffset(0) {}

void PingEventProvider::setTimeOffset(int32_t seconds) {
    agent::BaseAgent* agent = getAgent();
    // Without a positive offset or a time provider, pings carry the unshifted time.
    if (seconds < 1 || agent == nullptr || agent->getTimeProvider() == nullptr) {
        m_timeOffset.store(0, std::memory_order_relaxed);
        return;
    }
    m_timeOffset.store(static_cast<int64_t>(seconds) * agent->getTimeProvider()->getFrequency(),
                       std::memory_order_relaxed);
}

bool PingEventProvider::write(agent::communication::EventSender& sender,
                              agent::communication::EventBuffer* head, int32_t,
                              const agent::communication::event::EventArguments&) {
    // Cleared first, so a later failed run can queue another ping.
    m_queued.store(false, std::memory_order_relaxed);
    head->putLong(currentTicks() - m_timeOffset.load(std::memory_order_relaxed));
    // Taken only after the time is written: a failure before this point has nothing to restore.
    const int32_t skippedEvents = sender.takeSkippedEventCount();
    const int32_t skippedPathStarts = sender.takeSkippedPathStartCount();
    agent::communication::SkippedEventsBuffer::List paths = sender.getSkippedEvents();
    const int32_t entries = paths.size() < kMaxEntries ? paths.size() : kMaxEntries;
    try {
        head->putInt2(skippedEvents, skippedPathStarts);
        for (int32_t i = 0; i < entries; ++i) {
            // The extra byte keeps room for the closing 0 after the entry.
            if (head->remaining() < kEntrySize + 1) {
                head->nextBuffer();
            }
            const agent::communication::TrellwaySkippedEvents& path = paths.get(i);
            head->put(1);
            head->putInt2(path.m_tagId, path.m_skippedEvents);
        }
        head->put(0);
    } catch (...) {
        sender.restoreSkippedCounts(skippedEvents, skippedPathStarts);
        sender.addSkippedEvents(paths, 0);
        throw;
    }
    // Entries beyond kMaxEntries go back to the sender for a later ping.
    if (entries < paths.size()) {
        sender.addSkippedEvents(paths, entries);
    }
    return true;
}

int32_t PingEventProvider::run(apr_thread_t*, agent::communication::EventSender* sender) {
    if (sender == nullptr) {
        return 0;
    }
    // The exchange runs only if adding failed, and only the caller that finds false queues, so
    // repeated failures do not pile up pings.
    if (!sender->addEvent(*this, -1, agent::communication::event::EventArguments::none()) &&
        !m_queued.exchange(true, std::memory_order_relaxed)) {
        sender->queueEvent(this, -1);
    }
    return 0;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
