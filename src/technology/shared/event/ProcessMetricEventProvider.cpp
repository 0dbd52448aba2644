/*
 * Sends one record of matching processes for each timer tick on which the event is due. run hands
 * the event to the sender, prepare fills m_snapshot with one collection pass, and write serialises
 * that same snapshot without collecting anything itself, so prepare has to come first. The
 * sender's answer then goes to reportDrop, which turns a run of lost events into a single warning.
 */
#include "technology/shared/event/ProcessMetricEventProvider.h"

#include <stdarg.h>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/event/MetricEventSupport.h"
#include "util/Log.h"
#include "util/SimpleStringCacheWriter.h"

namespace technology {
namespace shared {
namespace event {

ProcessMetricEventProvider::ProcessMetricEventProvider(agent::BaseAgent* agent,
                                                       util::ProcessMetrics* processMetrics)
    : EventProvider(agent), m_processMetrics(processMetrics), m_snapshot() {}

int32_t ProcessMetricEventProvider::run(apr_thread_t*, agent::communication::EventSender* sender) {
    if (isMetricEventDue(sender, &agent::DebugFlags::debugDisableProcessMetricsNative)) {
        const bool sent = sender->addEvent(*this, -1, agent::communication::event::EventArguments::none());
        reportDrop(!sent);
    }
    return 0;
}

// Compares this result with the previous one to find the start of a run. For the results sent,
// dropped, dropped, sent, dropped it warns at the second and at the fifth.
void ProcessMetricEventProvider::reportDrop(bool dropped) {
    // Once when the events start to be dropped, not every period: until one went out again.
    const bool first = dropped && !m_dropping;
    // Updated before the early return, so the state stays right even without a log. A run that
    // began while warnings were off is therefore not reported later in the same run.
    m_dropping = dropped;
    agent::BaseAgent* owner = getAgent();
    util::Log* log = owner != nullptr ? owner->getLog() : nullptr;
    if (!first || log == nullptr || !log->isLoggable(util::Log::kWarning)) {
        return;
    }
    const agent::Configuration* configuration = owner->getConfiguration();
    // The figures describe the snapshot as the last prepare left it. A failed pass has no process
    // table to count, so the message then shows 0.
    const util::ProcessMetricInfo& info = m_snapshot.m_processInfo;
    log->logFormatted(util::Log::kWarning,
                      "Process metrics of %d processes dropped: the event does not fit into the event buffers; "
                      "raise the agent option buffers (now %d) or narrow the process pattern '%s'",
                      info.isError() ? 0 : static_cast<int>(info.getProcesses().size()),
                      configuration != nullptr ? static_cast<int>(configuration->getEventBufferCount()) : 0,
                      m_snapshot.m_processPatternString.c_str());
}

bool ProcessMetricEventProvider::prepare(agent::communication::EventSender&, int32_t,
                                         const agent::communication::event::EventArguments&) {
    // Leaving here keeps the snapshot untouched, so getSnapshot goes on returning the previous
    // pass.
    if (m_processMetrics == nullptr || !m_processMetrics->hasPattern()) {
        return false;
    }
    m_processMetrics->collect(m_snapshot);
    return true;
}

// Needs a non-null m_processMetrics; write makes sure of that before its first call to debug.
bool ProcessMetricEventProvider::isDebug() const {
    util::Log* log = m_processMetrics->getLog();
    return log != nullptr && m_processMetrics->isDebugEnabled() && log->isLoggable(util::Log::kDebug);
}

void ProcessMetricEventProvider::debug(const char* format, ...) const {
    if (!isDebug()) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_processMetrics->getLog()->logV(util::Log::kDebug, format, args);
    va_end(args);
}

void ProcessMetricEventProvider::writeText(agent::communication::EventBuffer* head,
                                           const util::String& text) {
    m_processMetrics->getStringCache().putString(head, text.c_str());
}

bool ProcessMetricEventProvider::write(agent::communication::EventSender&,
                                       agent::communication::EventBuffer* head, int32_t,
                                       const agent::communication::event::EventArguments&) {
    if (m_processMetrics == nullptr) {
        return false;
    }
    head->putLong(static_cast<int64_t>(m_snapshot.m_timestamp));
    writeText(head, m_snapshot.m_processPatternString);
    debug("ProcessMetricEventProvider: Sending process infos matching '%s'",
          m_snapshot.m_processPatternString.c_str());

    const util::ProcessMetricInfo& info = m_snapshot.m_processInfo;
    if (info.isError()) {
        // The -1 stands where the process count would be, so a reader can tell a failed pass from
        // a pass with 0 matches. The record is complete with the error text, hence the true
        // result.
        head->putInt(-1);
        writeText(head, info.getError());
        debug("ProcessMetricEventProvider: Error getting matching processes - %s", info.getError().c_str());
        return true;
    }
    const util::ProcessTable& processes = info.getProcesses();
    head->putInt(static_cast<int32_t>(processes.size()));
    debug("ProcessMetricEventProvider:   %d matching processes found", static_cast<int>(processes.size()));
    // Asked once for the whole table, so that toString is not run for each process when nobody
    // logs it. debug asks again, so switching the level off during the loop merely drops the
    // remaining lines.
    const bool debugging = isDebug();
    for (const auto& entry : processes) {
        const util::ProcessInfo& process = entry.m_second;
        head->putInt(entry.m_first);
        // The count and the texts that follow it always agree, however many patterns matched.
        const uint32_t matched = process.m_matchedPatterns.size();
        // Capped before the cast: 40000 matches are sent as 32767, while a plain cast to int16
        // would give -25536 and the reader would lose its place in the record.
        const int16_t count = static_cast<int16_t>(matched < kMaxPatterns ? matched : kMaxPatterns);
        head->putShort(count);
        int16_t written = 0;
        // Bounded by count instead of end(): count is never above the number of matches, so the
        // iterator stays in range and exactly count texts follow.
        for (auto it = process.m_matchedPatterns.begin(); written < count; ++it, ++written) {
            writeText(head, *it);
        }
        writeText(head, process.m_name);
        writeText(head, process.m_commandLine);
        head->put(static_cast<uint8_t>(process.m_state));
        if (debugging) {
            const util::String text = process.toString();
            debug("ProcessMetricEventProvider: %s", text.c_str());
        }
    }
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
