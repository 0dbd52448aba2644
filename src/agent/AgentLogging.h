#pragma once

#include <cstdarg>
#include <cstdint>

namespace agent {

class BaseAgent;

// Logging for the objects of one agent that write to their agent's log (channels, the controller, the event
// buffers): a line is written only while the agent and its log exist and the log takes the level.
class AgentLogging {
protected:
    // agent is not owned and may be null (nothing is logged then).
    explicit AgentLogging(BaseAgent* agent) : m_loggingAgent(agent) {}
    ~AgentLogging() = default;

    bool isLoggable(int32_t level) const;
    void logMessage(int32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void logMessageV(int32_t level, const char* format, va_list args) const
        __attribute__((format(printf, 3, 0)));

private:
    BaseAgent* m_loggingAgent;
};

}  // namespace agent
