/*
 * Lays out the thread sample records and the record about the sampling engine itself. The two
 * sample providers write just the arguments they are given, the ambient one by extending the plain
 * one. The statistics provider also starts its own event: run looks up the engine and passes
 * pointers to its live counters to the sender, and writeFields empties those counters when the
 * record is written.
 */
#include "technology/shared/event/SamplingEventProvider.h"

#include "agent/BaseAgent.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/SharedAgent.h"
#include "technology/shared/thread/Sampling.h"
#include "util/Counter.h"

namespace technology {
namespace shared {
namespace event {

bool SamplingEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                        const SamplingArguments& args) {
    // One normalised value serves both the count field and the loop, so they agree. A count of 3
    // with a null frame pointer becomes 0, and so does a count of -2.
    const int16_t frames = args.m_newFrames != nullptr && args.m_newFrameCount > 0 ? args.m_newFrameCount : 0;
    head->putInt(args.m_id);
    head->put(static_cast<uint8_t>(args.m_threadState));
    head->putLong(args.m_tickCount);
    head->putShort(args.m_unchangedFrames);
    head->putShort(frames);
    for (int16_t i = 0; i < frames; ++i) {
        head->putVarInt(args.m_newFrames[i]);
    }
    return true;
}

bool AmbientSamplingEventProvider::writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                                               const SamplingArguments& args) {
    // The record begins with exactly the fields of the plain sample, so a change to that layout
    // changes this record too. The CPU time has to stay behind the variable number of frames.
    SamplingEventProvider::writeFields(sender, head, subAgentId, args);
    head->putVarInt(args.m_cpuTime);
    return true;
}

SamplingStatisticsEventProvider::SamplingStatisticsEventProvider(agent::BaseAgent* agent)
    : TypedEventProvider(agent) {}

SamplingStatisticsEventProvider::~SamplingStatisticsEventProvider() = default;

thread::Sampling* SamplingStatisticsEventProvider::getSampling() const {
    // The cast gives null both for a missing agent and for an agent of another type, so one check
    // covers both.
    const SharedAgent* shared = dynamic_cast<const SharedAgent*>(getAgent());
    return shared != nullptr ? shared->getSampling() : nullptr;
}

int32_t SamplingStatisticsEventProvider::run(apr_thread_t*, EventSender* sender) {
    thread::Sampling* sampling = getSampling();
    if (sampling == nullptr || !sampling->isRunning() || sender == nullptr) {
        return 0;
    }
    // The counters go in the order in which SamplingStatisticsArguments lists them; the record
    // carries no names, so a swap here would mislabel the figures. Nothing is reset at this point.
    sender->sendSamplingStatistics(-1, sampling->getSamplingThreadCpuTime(),
                                   &sampling->getTransactionPassTime(), &sampling->getAmbientPassTime(),
                                   &sampling->getTransactionsPerPass(), &sampling->getReservedCounter(),
                                   &sampling->getCaptureTime());
    return 0;
}

bool SamplingStatisticsEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                                  const SamplingStatisticsArguments& args) {
    // Each counter is taken (copied and reset in one step) before anything is written; a record that cannot
    // be completed gives back what it took, so that the next report carries it.
    util::Counter::Values taken[SamplingStatisticsArguments::kCounters];
    // A null counter leaves its entry at the default values. All taking is finished before the try
    // block, so the handler need not know how far the writing got.
    for (int32_t i = 0; i < SamplingStatisticsArguments::kCounters; ++i) {
        if (args.m_counters[i] != nullptr) {
            taken[i] = args.m_counters[i]->takeValues();
        }
    }
    try {
        head->putVarLong(args.m_cpuTime);
        // Null counters are written too, so the record has a fixed 21 numbers: the CPU time and 5
        // times 4 values.
        for (const util::Counter::Values& values : taken) {
            head->putVarLong(values.m_count);
            head->putVarLong(values.m_minimum);
            head->putVarLong(values.m_maximum);
            head->putVarLong(values.m_sum);
        }
    } catch (...) {
        // The values are merged, not assigned, because the engine may have added samples since
        // they were taken.
        for (int32_t i = 0; i < SamplingStatisticsArguments::kCounters; ++i) {
            if (args.m_counters[i] != nullptr) {
                args.m_counters[i]->merge(taken[i]);
            }
        }
        throw;
    }
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
