/*
 * Passes messages on to the log of the owning agent: logMessage wraps its variable arguments for
 * logMessageV, which asks isLoggable first and drops the line when agent, log or level rule it
 * out.
 */
#include "agent/AgentLogging.h"

#include "agent/BaseAgent.h"
#include "util/Log.h"

namespace agent {

bool AgentLogging::isLoggable(int32_t level) const {
    util::Log* log = m_loggingAgent != nullptr ? m_loggingAgent->getLog() : nullptr;
    return log != nullptr && log->isLoggable(level);
}

void AgentLogging::logMessage(int32_t level, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    logMessageV(level, format, args);
    va_end(args);
}

void AgentLogging::logMessageV(int32_t level, const char* format, va_list args) const {
    if (isLoggable(level)) {
        m_loggingAgent->getLog()->logV(level, format, args);
    }
}

}  // namespace agent
