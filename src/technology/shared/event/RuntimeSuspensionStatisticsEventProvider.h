#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "util/AprPool.h"
#include "util/Runnable.h"

namespace util {
class Mutex;
}

namespace technology {
namespace shared {

class SharedAgent;

namespace event {

// Runtime suspension statistics (71): per tick, what the interval since the previous report brought:
// time stamp (int64 ticks); garbage-collection suspensions (int32) and their ticks (int64), taken from the
// agent's suspension statistics; new resource-exhaustion notifications (int32 each) with the flags 0x0001
// (out of memory), 0x0002 (Java heap) and 0x0004 (threads).
//
// A report that cannot be written loses nothing: the suspension statistics it took go back to the agent and
// the notification totals it reported stay unreported, so the next report carries both.
//
// Threads: setCurrent runs on the runtime's callback threads; prepare and write on the "nativeTimer" thread.
// The notification totals are shared under the mutex "DeadManSwitch"; the suspension statistics are read and
// reset under the agent's "GCTimeMutex" in one hold.
class RuntimeSuspensionStatisticsEventProvider : public agent::communication::event::EventProvider,
                                                 public util::Runnable {
public:
    static constexpr int32_t kType = 71;
    static constexpr const char* kMutexName = "DeadManSwitch";
    static constexpr const char* kPoolName = "RuntimeSuspensionStatistics_pool";

    // agent (not owned) may be null: nothing is then sent.
    explicit RuntimeSuspensionStatisticsEventProvider(SharedAgent* agent);
    ~RuntimeSuspensionStatisticsEventProvider() override;

    // ---- EventProvider
    bool write(agent::communication::EventSender& sender, agent::communication::EventBuffer* head,
               int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return kType; }
    // The time stamp and the notifications since the last report; false without an agent.
    bool prepare(agent::communication::EventSender& sender, int32_t subAgentId,
                 const agent::communication::event::EventArguments& arguments) override;

    // ---- Runnable
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

    // The running totals of the resource-exhaustion notifications, by flag 0x0001, 0x0002 and 0x0004.
    void setCurrent(int32_t outOfMemory, int32_t heapExhausted, int32_t threadsExhausted);

private:
    static constexpr int kKinds = 3;

    SharedAgent* m_sharedAgent;
    util::AprPool m_pool;
    util::Mutex* m_mutex;
    // Of the event being written (timer thread only).
    int64_t m_timestamp;
    int32_t m_deltas[kKinds];
    int32_t m_preparedTotals[kKinds];
    // Under the mutex.
    int32_t m_reportedTotals[kKinds];
    int32_t m_currentTotals[kKinds];
};

}  // namespace event
}  // namespace shared
}  // namespace technology
