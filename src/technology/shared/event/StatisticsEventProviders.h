#pragma once

// The periodic statistics of the agent's own work: the event buffer pool's usage (61) and the class
// transformation and development-kit call timings (62). Each is a "nativeTimer" runnable that reports, per
// tick, what its counters gathered since the previous report: the counters are read and reset in one hold of
// their lock, and a report that cannot be written gives what it took back to them, so the next one carries
// it.

#include <atomic>
#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "util/Counter.h"
#include "util/Runnable.h"

namespace technology {
namespace shared {
namespace event {

// Buffer statistics (61): the pool's samples of blocks in use (one every 50 ms): sample count, sum, minimum,
// maximum (int64 each; 0, 0, INT64_MAX, INT64_MIN without a sample). A report that finds no block queues
// itself (once) with the sender, like the ping.
class BufferStatisticsEventProvider : public agent::communication::event::EventProvider,
                                      public util::Runnable {
public:
    static constexpr int32_t kType = 61;

    explicit BufferStatisticsEventProvider(agent::BaseAgent* agent);

    bool write(agent::communication::EventSender& sender, agent::communication::EventBuffer* head,
               int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return kType; }
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

    bool isQueued() const { return m_queued.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_queued;
};

// Transformation statistics (62): for the class transformations, then for the timed development-kit calls,
// the sample count (int32, its low 32 bits) and, only for a count above 0, sum, minimum and maximum (int64
// ticks each).
class TransformationStatisticsEventProvider : public agent::communication::event::EventProvider,
                                              public util::Runnable {
public:
    static constexpr int32_t kType = 62;

    explicit TransformationStatisticsEventProvider(agent::BaseAgent* agent);

    // Nothing without an agent.
    bool prepare(agent::communication::EventSender& sender, int32_t subAgentId,
                 const agent::communication::event::EventArguments& arguments) override;
    bool write(agent::communication::EventSender& sender, agent::communication::EventBuffer* head,
               int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return kType; }
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
