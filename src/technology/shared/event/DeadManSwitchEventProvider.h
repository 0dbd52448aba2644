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
namespace event {

// The dead man's switch (51): tells the Collector when the monitored runtime stops showing signs of life and
// when they come back. The runtime's own periodic task calls signalAlive; as a "nativeTimer" runnable the
// switch looks every tick at the time since the last sign of life:
// - more than 58 s: a stuck event (count 1), then one more every further 60 s (118 s: count 2, ...);
// - signs of life after stuck events: one recovery event (the count once more), and the count starts at 0;
// - a suspended runtime (garbage collection, a dump) starts no stuck series; once one has started it goes on.
// Fields: time stamp of the look (int64 ticks); recovery (byte 1, stuck 0); ticks since the last sign of life
// (int64); count of stuck events including this one (int32).
//
// A stuck or recovery event that cannot be written changes nothing: the next tick looks again.
//
// Threads: signalAlive (the runtime's task thread) and the tick share the mutex "DeadManSwitch".
class DeadManSwitchEventProvider : public agent::communication::event::EventProvider, public util::Runnable {
public:
    static constexpr int32_t kType = 51;
    static constexpr const char* kMutexName = "DeadManSwitch";
    static constexpr const char* kPoolName = "DeadManSwitch_pool";
    static constexpr double kStuckSeconds = 58.0;
    static constexpr double kRepeatSeconds = 60.0;

    // The clock of the switch: the agent's time provider by default; tests inject their own.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual int64_t ticks() = 0;
        // Ticks per second.
        virtual int64_t frequency() = 0;
    };

    // The last sign of life is now. agent may be null: the switch then never sends.
    explicit DeadManSwitchEventProvider(agent::BaseAgent* agent, Clock* clock = nullptr);
    ~DeadManSwitchEventProvider() override;

    // ---- EventProvider
    bool write(agent::communication::EventSender& sender, agent::communication::EventBuffer* head,
               int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return kType; }
    // Whether a stuck or recovery event is due now.
    bool prepare(agent::communication::EventSender& sender, int32_t subAgentId,
                 const agent::communication::event::EventArguments& arguments) override;

    // ---- Runnable
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

    // A sign of life: the last activity is now.
    void signalAlive();

    int32_t getSubsequentStuckEventsSent() const;

private:
    int64_t ticks();
    int64_t frequency();
    bool isDebug() const;

    util::AprPool m_pool;
    util::Mutex* m_mutex;
    Clock* m_clock;
    int64_t m_lastActivityTimeStamp;
    int64_t m_currentTimeStamp;
    int64_t m_lastActivityPeriod;
    double m_lastActivitySeconds;
    int32_t m_subsequentStuckEventsSent;
    int32_t m_suspensionReason;
    bool m_suspended;
    bool m_isRecovery;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
