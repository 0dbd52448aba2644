/*
 * Measures the time since the last signalAlive and reports when the runtime falls silent and when
 * it comes back. On each tick run offers the event to the sender; prepare takes one look at the
 * clock and the suspension state and leaves the outcome in members, and write puts out those
 * stored values, so it depends on a prepare before it. The count of stuck events carries a series
 * from tick to tick, and after construction only write changes it.
 */
#include "technology/shared/event/DeadManSwitchEventProvider.h"

#include "agent/BaseAgent.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "util/AutoLock.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology {
namespace shared {
namespace event {

namespace {

using Guard = util::AutoLock<util::Mutex>;

}  // namespace

// Members are initialised in the order of their declaration, so the pool exists when the mutex is
// made from it, and the clock is set before the body calls ticks.
DeadManSwitchEventProvider::DeadManSwitchEventProvider(agent::BaseAgent* agent, Clock* clock)
    : EventProvider(agent),
      m_pool(agent != nullptr ? agent->getPool() : nullptr, util::String(kPoolName)),
      m_mutex(new util::Mutex(m_pool.get(), kMutexName)),
      m_clock(clock),
      m_lastActivityTimeStamp(0),
      m_currentTimeStamp(0),
      m_lastActivityPeriod(0),
      m_lastActivitySeconds(0.0),
      m_subsequentStuckEventsSent(0),
      m_suspensionReason(0),
      m_suspended(false),
      m_isRecovery(false) {
    // Starting at the present time gives a new runtime the full 58 s before its silence counts as
    // stuck.
    m_lastActivityTimeStamp = ticks();
}

DeadManSwitchEventProvider::~DeadManSwitchEventProvider() {
    // The pool is destroyed after this body, so it still exists when the mutex made from it goes.
    delete m_mutex;
}

int64_t DeadManSwitchEventProvider::ticks() {
    return m_clock != nullptr ? m_clock->ticks() : currentTicks();
}

int64_t DeadManSwitchEventProvider::frequency() {
    if (m_clock != nullptr) {
        return m_clock->frequency();
    }
    // A result of 0 means that the frequency is unknown; prepare then takes the silence as 0 s.
    agent::BaseAgent* agent = getAgent();
    return agent != nullptr && agent->getTimeProvider() != nullptr ? agent->getTimeProvider()->getFrequency()
                                                                   : 0;
}

bool DeadManSwitchEventProvider::isDebug() const {
    return EventProvider::isDebug(&agent::DebugFlags::debugDeadManSwitchNative);
}

void DeadManSwitchEventProvider::signalAlive() {
    const int64_t now = ticks();
    {
        Guard guard(m_mutex);
        m_lastActivityTimeStamp = now;
    }
    if (isDebug()) {
        logDebug("DeadManSwitchEventProvider: *JVM alive* (timeStamp=%lld)", static_cast<long long>(now));
    }
}

int32_t DeadManSwitchEventProvider::getSubsequentStuckEventsSent() const {
    Guard guard(m_mutex);
    return m_subsequentStuckEventsSent;
}

bool DeadManSwitchEventProvider::prepare(agent::communication::EventSender&, int32_t,
                                         const agent::communication::event::EventArguments&) {
    agent::BaseAgent* agent = getAgent();
    if (agent == nullptr) {
        return false;
    }
    // Clock, frequency and suspension are read before the lock is taken, so the mutex is not held
    // across these calls.
    const int64_t now = ticks();
    const int64_t perSecond = frequency();
    int32_t reason = 0;
    const bool suspended = agent->isSuspended(&reason);

    Guard guard(m_mutex);
    m_currentTimeStamp = now;
    m_suspended = suspended;
    m_suspensionReason = reason;
    m_lastActivityPeriod = now - m_lastActivityTimeStamp;
    // Without a known frequency no period can be judged: nothing is stuck.
    m_lastActivitySeconds =
        perSecond > 0 ? static_cast<double>(m_lastActivityPeriod) / static_cast<double>(perSecond) : 0.0;
    bool stuck = m_lastActivitySeconds > kStuckSeconds;
    // A recovery needs at least one stuck event sent before it, so ordinary signs of life send
    // nothing.
    m_isRecovery = !stuck && m_subsequentStuckEventsSent > 0;
    // The silence keeps growing during a suspension. If the suspension ends after 70 s without a
    // sign of life, the next look finds 70 > 58 and starts the series.
    if (m_subsequentStuckEventsSent == 0 && suspended) {
        stuck = false;
    }
    if (isDebug()) {
        logDebug(
            "DeadManSwitchEventProvider: *JVM %s* (currentTimeStamp=%lld, lastActivityTimeStamp=%lld, "
            "lastActivityPeriod=%lld(%.3fs), subsequentStuckEventsSent = %d, suspended=%s, "
            "suspensionReason=%d)",
            m_isRecovery ? "recovered"
            : stuck      ? "dead"
                         : "info",
            static_cast<long long>(now), static_cast<long long>(m_lastActivityTimeStamp),
            static_cast<long long>(m_lastActivityPeriod), m_lastActivitySeconds, m_subsequentStuckEventsSent,
            suspended ? "true" : "false", reason);
    }
    // Each event sent raises the limit by 60 s: 58 s at count 0, 118 s at count 1, 178 s at count
    // 2. One look yields at most one event, so a silence of 200 s first noticed at count 0 is
    // caught up over three looks; count 3 then waits for more than 238 s.
    return m_isRecovery ||
           (stuck && m_lastActivitySeconds > m_subsequentStuckEventsSent * kRepeatSeconds + kStuckSeconds);
}

bool DeadManSwitchEventProvider::write(agent::communication::EventSender&,
                                       agent::communication::EventBuffer* head, int32_t,
                                       const agent::communication::event::EventArguments&) {
    // The lock was free since prepare, so a signalAlive may have come in between. The period is
    // not computed again here, which keeps time stamp, flag and period from the same look.
    Guard guard(m_mutex);
    // A recovery also takes the next number: after stuck events 1 and 2 it carries 3, and the
    // count then returns to 0.
    const int32_t count = m_subsequentStuckEventsSent + 1;
    head->putLong(m_currentTimeStamp);
    head->put(m_isRecovery ? 1 : 0);
    head->putLong(m_lastActivityPeriod);
    head->putInt(count);
    // Counted only once the whole record is written: a failed event is looked at again on the next tick.
    m_subsequentStuckEventsSent = m_isRecovery ? 0 : count;
    if (isDebug()) {
        logDebug(
            "DeadManSwitchEventProvider: sent EVENT_TYPE_JVM_STUCK (timeStamp=%lld, isRecovery=%d, "
            "jvmStuckPeriod=%lld(%.3fs), subsequentStuckEventCount=%d)",
            static_cast<long long>(m_currentTimeStamp), m_isRecovery ? 1 : 0,
            static_cast<long long>(m_lastActivityPeriod), m_lastActivitySeconds, count);
    }
    return true;
}

int32_t DeadManSwitchEventProvider::run(apr_thread_t*, agent::communication::EventSender* sender) {
    if (sender != nullptr) {
        // The event takes its values from the members, so no arguments are needed. The result is
        // not used, as the next tick looks again in either case.
        sender->addEvent(*this, -1, agent::communication::event::EventArguments::none());
    }
    return 0;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
