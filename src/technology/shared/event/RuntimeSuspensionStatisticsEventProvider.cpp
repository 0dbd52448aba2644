/*
 * Reports, per tick, the agent's suspension figures together with the growth of three running
 * totals. The totals move through three arrays: setCurrent stores them as current, prepare copies
 * them as prepared and computes the deltas, and write makes the prepared ones the reported ones
 * once all fields are in the buffer. write depends on prepare having succeeded just before it.
 */
#include "technology/shared/event/RuntimeSuspensionStatisticsEventProvider.h"

#include "agent/DebugFlags.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/SharedAgent.h"
#include "util/AutoLock.h"
#include "util/Mutex.h"

namespace technology {
namespace shared {
namespace event {

namespace {

using Guard = util::AutoLock<util::Mutex>;

}  // namespace

RuntimeSuspensionStatisticsEventProvider::RuntimeSuspensionStatisticsEventProvider(SharedAgent* agent)
    : EventProvider(agent),
      m_sharedAgent(agent),
      m_pool(agent != nullptr ? agent->getPool() : nullptr, util::String(kPoolName)),
      m_mutex(new util::Mutex(m_pool.get(), kMutexName)),
      m_timestamp(0),
      m_deltas{},
      m_preparedTotals{},
      m_reportedTotals{},
      m_currentTotals{} {}

RuntimeSuspensionStatisticsEventProvider::~RuntimeSuspensionStatisticsEventProvider() {
    // Deleted in the destructor body, while m_pool, from which the mutex was created, still
    // exists; members are destroyed afterwards.
    delete m_mutex;
}

// Takes absolute totals, not increments. With 4 already reported, calls with 5 and then 7 lead to
// a delta of 3.
void RuntimeSuspensionStatisticsEventProvider::setCurrent(int32_t outOfMemory, int32_t heapExhausted,
                                                          int32_t threadsExhausted) {
    Guard guard(m_mutex);
    m_currentTotals[0] = outOfMemory;
    m_currentTotals[1] = heapExhausted;
    m_currentTotals[2] = threadsExhausted;
}

bool RuntimeSuspensionStatisticsEventProvider::prepare(agent::communication::EventSender&, int32_t,
                                                       const agent::communication::event::EventArguments&) {
    if (m_sharedAgent == nullptr) {
        return false;
    }
    m_timestamp = currentTicks();
    {
        // One hold for the whole loop, so the three totals come from the same setCurrent call.
        Guard guard(m_mutex);
        for (int i = 0; i < kKinds; ++i) {
            m_preparedTotals[i] = m_currentTotals[i];
            // The totals only grow; the difference is taken without overflow.
            m_deltas[i] = static_cast<int32_t>(static_cast<uint32_t>(m_currentTotals[i]) -
                                               static_cast<uint32_t>(m_reportedTotals[i]));
        }
    }
    if (isDebug(&agent::DebugFlags::debugSuspensionAndExhaustionNative)) {
        // The line labelled current shows the deltas of this report; the one labelled total shows
        // the running totals behind them.
        logDebug("RuntimeSuspensionStatisticsEventProvider: current = (%d, %d, %d)", m_deltas[0], m_deltas[1],
                 m_deltas[2]);
        logDebug("RuntimeSuspensionStatisticsEventProvider: total = (%d, %d, %d)", m_preparedTotals[0],
                 m_preparedTotals[1], m_preparedTotals[2]);
    }
    return true;
}

bool RuntimeSuspensionStatisticsEventProvider::write(agent::communication::EventSender&,
                                                     agent::communication::EventBuffer* head, int32_t,
                                                     const agent::communication::event::EventArguments&) {
    // Taken here rather than in prepare: an event that gets no block is never written, and what it took
    // would be lost.
    int32_t count = 0;
    int64_t ticks = 0;
    // Used without a null check because prepare returns false when there is no agent.
    m_sharedAgent->takeSuspensionStatistics(count, ticks);
    try {
        head->putLong(m_timestamp);
        head->putInt(count);
        head->putLong(ticks);
        head->putInt3(m_deltas[0], m_deltas[1], m_deltas[2]);
    } catch (...) {
        // The exception also skips the update of the reported totals below, so the next prepare
        // computes its deltas from the old base.
        m_sharedAgent->restoreSuspensionStatistics(count, ticks);
        throw;
    }
    Guard guard(m_mutex);
    for (int i = 0; i < kKinds; ++i) {
        // Copies the prepared totals, not the current ones, because setCurrent may have run since
        // prepare. If 7 was prepared and the total is now 9, 7 becomes the reported value and the
        // next delta is 2.
        m_reportedTotals[i] = m_preparedTotals[i];
    }
    return true;
}

int32_t RuntimeSuspensionStatisticsEventProvider::run(apr_thread_t*, agent::communication::EventSender* sender) {
    if (sender != nullptr) {
        sender->addEvent(*this, -1, agent::communication::event::EventArguments::none());
    }
    return 0;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
