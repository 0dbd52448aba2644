/*
 * Holds what the event providers share: default answers, debug logging and tick counts, all
 * reached through the agent. The agent and the services it hands out may be null, and each helper
 * then falls back to false, 0 or no output.
 */
#include "agent/communication/event/EventProvider.h"

#include <cstdarg>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace agent {
namespace communication {
namespace event {

const EventArguments& EventArguments::none() {
    static const EventArguments kNone;
    return kNone;
}

bool EventProvider::prepare(EventSender&, int32_t, const EventArguments&) {
    return true;
}

bool EventProvider::isEventDebug() const {
    return isDebug(&DebugFlags::debugEventsNative);
}

// The flag is a pointer to a DebugFlags member, so one test serves every flag. It is read before
// the log level, and both must allow the line.
bool EventProvider::isDebug(DebugFlag DebugFlags::*flag) const {
    if (m_agent == nullptr) {
        return false;
    }
    Configuration* configuration = m_agent->getConfiguration();
    if (configuration == nullptr || configuration->getDebugFlags() == nullptr ||
        !(configuration->getDebugFlags()->*flag).get()) {
        return false;
    }
    util::Log* log = m_agent->getLog();
    return log != nullptr && log->isLoggable(util::Log::kDebug);
}

void EventProvider::logDebug(const char* format, ...) const {
    util::Log* log = m_agent != nullptr ? m_agent->getLog() : nullptr;
    if (log == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    log->logV(util::Log::kDebug, format, arguments);
    va_end(arguments);
}

// 0 stands for "not given": ticksOrNow(0) reads the clock, while ticksOrNow(500) returns 500.
int64_t EventProvider::ticksOrNow(int64_t ticks) const {
    return ticks != 0 ? ticks : currentTicks();
}

int64_t EventProvider::currentTicks() const {
    if (m_agent == nullptr || m_agent->getTimeProvider() == nullptr) {
        return 0;
    }
    return m_agent->getTimeProvider()->getTicks();
}

}  // namespace event
}  // namespace communication
}  // namespace agent
