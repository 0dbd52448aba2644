#include "util/LogHold.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "util/Log.h"

namespace util {

namespace {

// The hold of the calling thread: a plain pointer, so that threads that never install one (any thread may
// log) register nothing at their start or end.
thread_local LogHold* t_hold = nullptr;

}  // namespace

LogHold::Scope::Scope(LogHold* hold) : m_previous(t_hold), m_ended(false) {
    t_hold = hold;
}

LogHold::Scope::~Scope() {
    end();
}

void LogHold::Scope::end() {
    if (!m_ended) {
        m_ended = true;
        t_hold = m_previous;
    }
}

LogHold* LogHold::current() {
    return t_hold;
}

void LogHold::keep(Log* log, int32_t level, int32_t source, const char* stamp, const char* thread,
                   const char* text) {
    if (log == nullptr) {
        return;
    }
    try {
        const std::size_t bytes = std::strlen(stamp) + std::strlen(thread) + std::strlen(text);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bytes + bytes > kMaxBytes) {
            ++m_dropped;
            m_droppedLog = log;
            m_droppedLevel = level > m_droppedLevel ? level : m_droppedLevel;
            return;
        }
        m_lines.push_back(Line{log, level, source, stamp, thread, text});
        m_bytes += bytes;
    } catch (const std::exception&) {
        // Out of memory: the line is lost, never the caller.
    }
}

std::size_t LogHold::write() {
    std::vector<Line> lines;
    uint64_t dropped = 0;
    Log* droppedLog = nullptr;
    int32_t droppedLevel = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lines.swap(m_lines);
        m_bytes = 0;
        dropped = m_dropped;
        droppedLog = m_droppedLog;
        droppedLevel = m_droppedLevel;
        m_dropped = 0;
        m_droppedLog = nullptr;
        m_droppedLevel = 0;
    }
    for (const Line& line : lines) {
        line.m_log->writeFormattedLine(line.m_stamp.c_str(), line.m_thread.c_str(), line.m_text.c_str(),
                                       line.m_level, line.m_source);
    }
    if (dropped > 0 && droppedLog != nullptr) {
        char text[160];
        std::snprintf(text, sizeof text, "%llu log lines held back while threads stood still were dropped",
                      static_cast<unsigned long long>(dropped));
        char stamp[64];
        droppedLog->formatTimestamp(stamp, sizeof stamp, 0);
        char thread[32];
        droppedLog->formatThreadTag(thread, sizeof thread);
        droppedLog->writeFormattedLine(stamp, thread, text, droppedLevel < Log::kWarning ? Log::kWarning : droppedLevel,
                                       Log::kSourceDefault);
    }
    return lines.size();
}

std::size_t LogHold::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
}

}  // namespace util
