#pragma once

#include <atomic>
#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "util/Runnable.h"

namespace technology {
namespace shared {
namespace event {

// The ping (29): the agent's time and what the event sender skipped since the previous ping. Fields: time
// (int64: the agent's ticks minus the time offset); skipped events and skipped path starts (int32, taken from
// the sender); per path whose end event was lost byte 1, tag id and skipped events (int32, the 9 bytes kept
// in one block); byte 0.
//
// As the "pingTimer" runnable it writes one ping per tick; a ping that finds no block queues itself (once)
// with the sender, which writes it on the pool's thread as soon as a block is freed.
//
// What a ping takes from the sender (the two counts and the lost paths) is given back when its record is
// not completed, so that the next ping reports it.
class PingEventProvider : public agent::communication::event::EventProvider, public util::Runnable {
public:
    static constexpr int32_t kType = 29;
    // One entry of the lost paths list: byte 1, two int32.
    static constexpr uint32_t kEntrySize = 9;
    // At most this many lost paths in one ping; the rest wait for the next one.
    static constexpr int32_t kMaxEntries = 100000;

    explicit PingEventProvider(agent::BaseAgent* agent);

    // ---- EventProvider
    bool write(agent::communication::EventSender& sender, agent::communication::EventBuffer* head,
               int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return kType; }
    // Time offset in seconds; below 1 clears it.
    virtual void setTimeOffset(int32_t seconds);

    // ---- Runnable
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

    bool isQueued() const { return m_queued.load(std::memory_order_relaxed); }
    int64_t getTimeOffset() const { return m_timeOffset.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_queued;
    std::atomic<int64_t> m_timeOffset;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
