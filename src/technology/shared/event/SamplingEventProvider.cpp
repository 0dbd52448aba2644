#include "technology/shared/event/SamplingEventProvider.h"

#include "agent/communication/EventBuffer.h"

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

}  // namespace event
}  // namespace shared
}  // namespace technology
