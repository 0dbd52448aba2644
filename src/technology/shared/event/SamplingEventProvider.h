#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "technology/shared/event/PathEventProviders.h"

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

}  // namespace event
}  // namespace shared
}  // namespace technology
