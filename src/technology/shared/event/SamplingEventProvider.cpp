#include "technology/shared/event/SamplingEventProvider.h"

#include "agent/BaseAgent.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/thread/Sampling.h"
#include "util/Counter.h"

namespace technology {
namespace shared {
namespace event {

bool SamplingEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                        const SamplingArguments& args) {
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
    SamplingEventProvider::writeFields(sender, head, subAgentId, args);
    head->putVarInt(args.m_cpuTime);
    return true;
}

SamplingStatisticsEventProvider::SamplingStatisticsEventProvider(agent::BaseAgent* agent)
    : TypedEventProvider(agent), m_sampling(nullptr), m_scratch(new util::Counter(agent->getPool())) {}

SamplingStatisticsEventProvider::~SamplingStatisticsEventProvider() = default;

int32_t SamplingStatisticsEventProvider::run(apr_thread_t*, EventSender* sender) {
    thread::Sampling* sampling = getSampling();
    if (sampling == nullptr || !sampling->isRunning() || sender == nullptr) {
        return 0;
    }
    sender->sendSamplingStatistics(-1, sampling->getSamplingThreadCpuTime(),
                                   &sampling->getTransactionPassTime(), &sampling->getAmbientPassTime(),
                                   &sampling->getTransactionsPerPass(), &sampling->getReservedCounter(),
                                   &sampling->getCaptureTime());
    return 0;
}

bool SamplingStatisticsEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                                  const SamplingStatisticsArguments& args) {
    head->putVarLong(args.m_cpuTime);
    for (util::Counter* counter : args.m_counters) {
        writeCounter(head, counter);
    }
    return true;
}

void SamplingStatisticsEventProvider::writeCounter(EventBuffer* head, util::Counter* counter) {
    std::lock_guard<std::mutex> lock(m_scratchMutex);
    if (counter != nullptr) {
        counter->copyAndReset(*m_scratch);
    } else {
        m_scratch->reset();
    }
    head->putVarLong(m_scratch->getCount());
    head->putVarLong(m_scratch->getMinimum());
    head->putVarLong(m_scratch->getMaximum());
    head->putVarLong(m_scratch->getSum());
}

}  // namespace event
}  // namespace shared
}  // namespace technology
