#pragma once

#include <cstdint>

#include "agent/communication/EventSender.h"

namespace technology {
namespace shared {
namespace event {
class AmbientSamplingEventProvider;
class MethodIdEventProvider;
class SamplingEventProvider;
class SamplingStatisticsEventProvider;
class ThreadInfoEventProvider;
}  // namespace event

// The event sender of the agents that sample threads: adds the method id, sampling, ambient sampling, thread
// info and sampling statistics events to the plain sender's.
class SharedEventSender : public agent::communication::EventSender {
public:
    // A plain sender with the non-blocking send strategy, and the five providers.
    SharedEventSender(agent::BaseAgent* agent, agent::Configuration* configuration);
    ~SharedEventSender() override;

    // Method name and signatures as NUL-terminated UTF-8 texts (at most 0x4000 characters each are sent).
    bool sendMethodId(int32_t subAgentId, int32_t methodId, int32_t modifiers, const char* methodName,
                      const char* methodSignature, const char* classSignature) override;
    bool sendSampling(int32_t subAgentId, int32_t id, int8_t threadState, int64_t tickCount,
                      int16_t unchangedFrames, int16_t newFrameCount, const int32_t* newFrames) override;
    bool sendAmbientSampling(int32_t subAgentId, int32_t threadKey, int8_t threadState, int64_t tickCount,
                             int16_t unchangedFrames, int16_t newFrameCount, const int32_t* newFrames,
                             int32_t cpuTime) override;
    // Names as NUL-terminated UTF-8 texts (at most 2048 characters each are sent; a null group name is sent
    // as a null text).
    bool sendThreadInfo(int32_t subAgentId, int32_t threadIndex, const char* threadName,
                        const char* threadGroupName) override;
    // Each counter is copied and reset as the event is written.
    bool sendSamplingStatistics(int32_t subAgentId, int64_t cpuTime, util::Counter* transactionPassTime,
                                util::Counter* ambientPassTime, util::Counter* transactionsPerPass,
                                util::Counter* reserved, util::Counter* captureTime) override;

    // The statistics task: give it the sampling engine, and register it as a timer runnable to send the
    // statistics periodically.
    event::SamplingStatisticsEventProvider& getSamplingStatisticsProvider() {
        return *m_samplingStatisticsProvider;
    }

private:
    event::MethodIdEventProvider* m_methodIdProvider;
    event::SamplingEventProvider* m_samplingProvider;
    event::AmbientSamplingEventProvider* m_ambientSamplingProvider;
    event::ThreadInfoEventProvider* m_threadInfoProvider;
    event::SamplingStatisticsEventProvider* m_samplingStatisticsProvider;
};

}  // namespace shared
}  // namespace technology
