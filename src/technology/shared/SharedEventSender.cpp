/*
 * Sends the events of the sampling agents by pairing an argument record with the provider for that
 * kind of event. Each send method fills a record on its own stack, passes it with the provider to
 * the base's addEvent and returns that result. Texts, frame arrays and counters go in as bare
 * pointers, so they must stay valid at least until the call returns. The sender owns its
 * providers, from the constructor until the destructor has shut the threads down.
 */
#include "technology/shared/SharedEventSender.h"

#include <memory>

#include "technology/shared/event/MethodEventProviders.h"
#include "technology/shared/event/OnDemandEventProviders.h"
#include "technology/shared/event/SamplingEventProvider.h"

namespace technology {
namespace shared {

SharedEventSender::SharedEventSender(agent::BaseAgent* agent, agent::Configuration* configuration)
    : EventSender(agent, configuration),
      m_methodIdProvider(nullptr),
      m_samplingProvider(nullptr),
      m_ambientSamplingProvider(nullptr),
      m_threadInfoProvider(nullptr),
      m_samplingStatisticsProvider(nullptr) {
    // Local holders own the providers until the last allocation has succeeded. If a later one
    // throws, this class's destructor does not run, and the holders free what was already made.
    std::unique_ptr<event::MethodIdEventProvider> methodId(new event::MethodIdEventProvider(agent));
    std::unique_ptr<event::SamplingEventProvider> sampling(new event::SamplingEventProvider(agent));
    std::unique_ptr<event::AmbientSamplingEventProvider> ambient(
        new event::AmbientSamplingEventProvider(agent));
    std::unique_ptr<event::ThreadInfoEventProvider> threadInfo(new event::ThreadInfoEventProvider(agent));
    // The last allocation can go straight into its member: only release calls follow, and they do
    // not throw.
    m_samplingStatisticsProvider = new event::SamplingStatisticsEventProvider(agent);
    m_threadInfoProvider = threadInfo.release();
    m_methodIdProvider = methodId.release();
    m_samplingProvider = sampling.release();
    m_ambientSamplingProvider = ambient.release();
}

SharedEventSender::~SharedEventSender() {
    // The threads stop first: none of them may use a provider deleted below.
    try {
        // The base's destructor runs after this body, so a stop left to it would come when the
        // providers are already gone.
        shutdown();
    } catch (...) {
        // A destructor never throws; shutdown logs its own failures.
    }
    delete m_samplingStatisticsProvider;
    delete m_threadInfoProvider;
    delete m_ambientSamplingProvider;
    delete m_samplingProvider;
    delete m_methodIdProvider;
}

bool SharedEventSender::sendMethodId(int32_t subAgentId, int32_t methodId, int32_t modifiers,
                                     const char* methodName, const char* methodSignature,
                                     const char* classSignature) {
    event::MethodIdArguments args;
    args.m_methodId = methodId;
    args.m_modifiers = modifiers;
    args.m_methodName = methodName;
    args.m_methodSignature = methodSignature;
    args.m_classSignature = classSignature;
    return addEvent(*m_methodIdProvider, subAgentId, args);
}

bool SharedEventSender::sendSampling(int32_t subAgentId, int32_t id, int8_t threadState, int64_t tickCount,
                                     int16_t unchangedFrames, int16_t newFrameCount,
                                     const int32_t* newFrames) {
    event::SamplingArguments args;
    // m_cpuTime is not set here: only the ambient event, which uses the same argument type, fills
    // it in.
    args.m_id = id;
    args.m_threadState = threadState;
    args.m_tickCount = tickCount;
    // The counts are passed on as given, with no check against newFrames.
    args.m_unchangedFrames = unchangedFrames;
    args.m_newFrameCount = newFrameCount;
    args.m_newFrames = newFrames;
    return addEvent(*m_samplingProvider, subAgentId, args);
}

bool SharedEventSender::sendAmbientSampling(int32_t subAgentId, int32_t threadKey, int8_t threadState,
                                            int64_t tickCount, int16_t unchangedFrames, int16_t newFrameCount,
                                            const int32_t* newFrames, int32_t cpuTime) {
    event::SamplingArguments args;
    // The thread key travels in the field that holds the id of a plain sampling event. The
    // provider passed to addEvent tells the two events apart, not the record.
    args.m_id = threadKey;
    args.m_threadState = threadState;
    args.m_tickCount = tickCount;
    args.m_unchangedFrames = unchangedFrames;
    args.m_newFrameCount = newFrameCount;
    args.m_newFrames = newFrames;
    args.m_cpuTime = cpuTime;
    return addEvent(*m_ambientSamplingProvider, subAgentId, args);
}

bool SharedEventSender::sendThreadInfo(int32_t subAgentId, int32_t threadIndex, const char* threadName,
                                       const char* threadGroupName) {
    event::ThreadInfoArguments args;
    args.m_threadIndex = threadIndex;
    args.m_threadName = threadName;
    args.m_threadGroupName = threadGroupName;
    return addEvent(*m_threadInfoProvider, subAgentId, args);
}

bool SharedEventSender::sendSamplingStatistics(int32_t subAgentId, int64_t cpuTime,
                                               util::Counter* transactionPassTime,
                                               util::Counter* ambientPassTime,
                                               util::Counter* transactionsPerPass, util::Counter* reserved,
                                               util::Counter* captureTime) {
    event::SamplingStatisticsArguments args;
    args.m_cpuTime = cpuTime;
    // Position is the only label a counter has in the record. The five parameters share one type,
    // so two swapped entries would still compile and send values under the wrong meaning. Pointers
    // are passed because writing the event also resets the live counters.
    args.m_counters[0] = transactionPassTime;
    args.m_counters[1] = ambientPassTime;
    args.m_counters[2] = transactionsPerPass;
    args.m_counters[3] = reserved;
    args.m_counters[4] = captureTime;
    return addEvent(*m_samplingStatisticsProvider, subAgentId, args);
}

}  // namespace shared
}  // namespace technology
