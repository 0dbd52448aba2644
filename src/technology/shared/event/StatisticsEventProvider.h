#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "util/Runnable.h"

namespace agent {
class Agent;
}

namespace technology {
namespace shared {
namespace event {

// The sub-agent counters (79): per tick, one record for each sub-agent of the kit agent that has counters,
// with the sub-agent's id in the record head. Fields: the number of counters (varint); per counter its id
// (varint), its sample count since the previous record (varlong) and, for a count above 0, sum, minimum and
// maximum (varlongs).
//
// The sub-agent map is held across the whole tick and each counter map across its record, so the count
// written always matches the counters that follow; each counter is read and reset in one hold of its lock,
// and a record that cannot be completed gives every value it took back to its counter.
class StatisticsEventProvider : public agent::communication::event::EventProvider, public util::Runnable {
public:
    static constexpr int32_t kType = 79;

    // agent (not owned) may be null: nothing is sent then.
    explicit StatisticsEventProvider(agent::Agent* agent);

    bool write(agent::communication::EventSender& sender, agent::communication::EventBuffer* head,
               int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return kType; }
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

private:
    agent::Agent* m_kitAgent;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
