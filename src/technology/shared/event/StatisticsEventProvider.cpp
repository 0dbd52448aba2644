/*
 * Sends the counters of each sub-agent as a record of its own. run walks the sub-agent map and
 * adds one event per entry with counters, passing just the key; write looks the sub-agent up again
 * by that id, then takes and serialises its counters. write locks the sub-agent map before the
 * counter map, and code that needs both locks has to keep this order.
 */
#include "technology/shared/event/StatisticsEventProvider.h"

#include <utility>
#include <vector>

#include "agent/Agent.h"
#include "agent/SubAgentInfo.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Mutex.h"

namespace technology {
namespace shared {
namespace event {

namespace {

using Guard = util::AutoLock<util::Mutex>;

// A null sub-agent, a null counter map and an empty one all mean that no event is added.
bool hasCounters(const agent::SubAgentInfo* subAgent) {
    if (subAgent == nullptr || subAgent->getCounters() == nullptr) {
        return false;
    }
    return !subAgent->getCounters()->isEmpty();
}

}  // namespace

StatisticsEventProvider::StatisticsEventProvider(agent::Agent* agent)
    : EventProvider(agent), m_kitAgent(agent) {}

int32_t StatisticsEventProvider::run(apr_thread_t*, agent::communication::EventSender* sender) {
    if (sender == nullptr || m_kitAgent == nullptr || m_kitAgent->getSubAgentMap() == nullptr) {
        return 0;
    }
    agent::Agent::SubAgentMap& subAgents = *m_kitAgent->getSubAgentMap();
    Guard guard(subAgents.getMutex());
    for (const auto& entry : subAgents) {
        if (hasCounters(entry.getValue())) {
            // The result can be ignored: counters are reset in write, so an event that is not
            // written leaves them counting for the next tick.
            sender->addEvent(*this, entry.getKey(), agent::communication::event::EventArguments::none());
        }
    }
    return 0;
}

bool StatisticsEventProvider::write(agent::communication::EventSender&,
                                    agent::communication::EventBuffer* head, int32_t subAgentId,
                                    const agent::communication::event::EventArguments&) {
    agent::Agent::SubAgentMap* subAgents = m_kitAgent != nullptr ? m_kitAgent->getSubAgentMap() : nullptr;
    if (subAgents == nullptr) {
        head->putVarInt(0);
        return true;
    }
    Guard subAgentsGuard(subAgents->getMutex());
    agent::SubAgentInfo* subAgent = nullptr;
    // A sub-agent that is unknown or has no counter map still gets a complete record, with a
    // counter count of 0.
    if (!subAgents->get(subAgentId, subAgent) || subAgent == nullptr || subAgent->getCounters() == nullptr) {
        head->putVarInt(0);
        return true;
    }
    agent::SubAgentInfo::CounterMap& counters = *subAgent->getCounters();
    Guard countersGuard(counters.getMutex());
    std::vector<std::pair<util::Counter*, util::Counter::Values>> taken;
    // Reserved before anything is taken, so emplace_back below need not allocate. A failed
    // allocation there would lose the values just taken from a counter.
    taken.reserve(counters.size());
    try {
        head->putVarInt(static_cast<int32_t>(counters.size()));
        for (const auto& entry : counters) {
            util::Counter* counter = entry.getValue();
            const util::Counter::Values values =
                counter != nullptr ? counter->takeValues() : util::Counter::Values();
            if (counter != nullptr) {
                taken.emplace_back(counter, values);
            }
            // A null counter still writes its id and a count of 0, which keeps the number of
            // entries equal to the size sent first. A counter with id 7 and the samples 10 and 30
            // gives 7, 2, 40, 10, 30.
            head->putVarInt(entry.getKey());
            head->putVarLong(values.m_count);
            if (values.m_count > 0) {
                head->putVarLong2(values.m_sum, values.m_minimum);
                head->putVarLong(values.m_maximum);
            }
        }
    } catch (...) {
        // Taking and writing alternate, so the list holds just the counters reached so far. If the
        // third of five fails while being written, three are merged back and two were never
        // touched.
        for (const auto& item : taken) {
            item.first->merge(item.second);
        }
        throw;
    }
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
