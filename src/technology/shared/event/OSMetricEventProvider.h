#pragma once

#include <cstdint>
#include <memory>

#include "agent/communication/event/EventProvider.h"
#include "util/Runnable.h"

namespace util {
class Bitset;
class OSPerformanceMetrics;
}  // namespace util

namespace technology {
namespace shared {
namespace event {

// The operating-system counters of the agent's process (49), one event per tick of the "nativeTimer"
// thread. Fields: timestamp (int64, the agent's ticks at the collection), bit count N (int32), the counter
// mask in (N + 7) / 8 bytes (byte k carries counters 8k to 8k + 7, counter c under 1 << (c % 8)), then the
// value of every counter in the mask in ascending order, big-endian in its width.
//
// The provider keeps the values of its last collection between prepare and write, so it serves the timer
// thread alone (both run inside one addEvent there).
class OSMetricEventProvider : public agent::communication::event::EventProvider, public util::Runnable {
public:
    static constexpr int32_t kType = 49;
    static constexpr int32_t kValueBufferSize = 2048;

    // metrics (not owned, may be null: then no event) is the source of the values.
    explicit OSMetricEventProvider(util::OSPerformanceMetrics* metrics);
    ~OSMetricEventProvider() override;

    // ---- EventProvider
    bool write(agent::communication::EventSender& sender, agent::communication::EventBuffer* head,
               int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return kType; }
    // Runs one collection; false (no event) when nothing subscribed was available.
    bool prepare(agent::communication::EventSender& sender, int32_t subAgentId,
                 const agent::communication::event::EventArguments& arguments) override;

    // ---- Runnable
    // Adds one event while the sender's agent has a controller and debugDisableProcessMetricsNative is clear.
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

private:
    uint8_t m_values[kValueBufferSize];
    util::OSPerformanceMetrics* m_metrics;
    int64_t m_timestamp;
    std::unique_ptr<util::Bitset> m_reportedCounters;
    int32_t m_bitCount;
    int32_t m_written;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
