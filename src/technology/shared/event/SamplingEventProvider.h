#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "technology/shared/event/PathEventProviders.h"
#include "util/Runnable.h"

namespace util {
class Counter;
}

namespace technology {
namespace shared {
namespace thread {
class Sampling;
}
}  // namespace shared
}  // namespace technology

namespace technology {
namespace shared {
namespace event {

// Sampling (65) and AmbientSampling (70).
struct SamplingArguments : EventArguments {
    int32_t m_id = 0;          // tag id (thread key for ambient samples)
    int8_t m_threadState = 0;  // -1 is sent as 0xFF
    int64_t m_tickCount = 0;
    int16_t m_unchangedFrames = 0;
    int16_t m_newFrameCount = 0;           // n
    const int32_t* m_newFrames = nullptr;  // n method indices, root side first
    int32_t m_cpuTime = 0;                 // AmbientSampling only (milliseconds)
};

// Fields: id (int32), thread state (byte), tick (int64), unchanged frames and new frame count n (int16), then
// n ZigZag varints (none for n <= 0 or missing frames: the count is then sent as 0).
class SamplingEventProvider : public TypedEventProvider<SamplingArguments> {
public:
    static constexpr int32_t kType = 65;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const SamplingArguments& args) override;
};

// The Sampling fields, then the CPU time as one more ZigZag varint.
class AmbientSamplingEventProvider : public SamplingEventProvider {
public:
    static constexpr int32_t kType = 70;
    using SamplingEventProvider::SamplingEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const SamplingArguments& args) override;
};

// SamplingStatistics (67): the sampling thread's CPU time and five statistics counters of the engine.
struct SamplingStatisticsArguments : EventArguments {
    static constexpr int32_t kCounters = 5;
    int64_t m_cpuTime = 0;
    // In this order: transaction pass time, ambient pass time, transactions per pass, reserved, capture time.
    // Each is copied and reset in one step when the event is written, and given back when the record cannot
    // be completed; a null counter reads as a reset one.
    util::Counter* m_counters[kCounters] = {};
};

// Fields: CPU time (ZigZag varint, 64 bits), then per counter count, minimum, maximum and total (four ZigZag
// varints, 64 bits) as the copy taken when the counter was reset. As a periodic task it sends one event for
// the agent's sampling engine (SharedAgent::getSampling) while that engine runs.
class SamplingStatisticsEventProvider : public TypedEventProvider<SamplingStatisticsArguments>,
                                        public util::Runnable {
public:
    static constexpr int32_t kType = 67;
    explicit SamplingStatisticsEventProvider(agent::BaseAgent* agent);
    ~SamplingStatisticsEventProvider() override;
    int32_t getEventType() const override { return kType; }

    // The engine whose statistics run sends: the agent's, when it is a shared agent that has one; else null.
    thread::Sampling* getSampling() const;

    // ---- Runnable: one event with sub-agent id -1 while the engine runs; 0.
    int32_t run(apr_thread_t* thread, EventSender* sender) override;

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const SamplingStatisticsArguments& args) override;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
