#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "metrics/ProcessMetrics.h"
#include "util/Runnable.h"

namespace technology {
namespace shared {
namespace event {

// The process metric event (50): while a process pattern is in force, one record per "nativeTimer" tick with
// the processes that matched it. prepare runs one collection pass into the provider's own snapshot; write
// sends it. Every text goes through the process metrics' own text cache.
//
// Fields: int64 time stamp of the pass; the pattern text; int32 count (-1 when the pass failed, followed by
// the error text); per process int32 pid, int16 number of matched patterns and their texts, name, command
// line and one byte of state.
//
// Threads: run, prepare and write run on the "nativeTimer" thread only.
class ProcessMetricEventProvider : public agent::communication::event::EventProvider, public util::Runnable {
public:
    static constexpr int32_t kType = 50;
    // The int16 pattern count carries at most this many texts.
    static constexpr int32_t kMaxPatterns = 0x7FFF;

    // processMetrics (not owned, may be null: no events) are the agent's.
    ProcessMetricEventProvider(agent::BaseAgent* agent, util::ProcessMetrics* processMetrics);

    // ---- EventProvider
    bool write(agent::communication::EventSender& sender, agent::communication::EventBuffer* head,
               int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return kType; }
    // False without process metrics or without a pattern; otherwise one pass into the snapshot.
    bool prepare(agent::communication::EventSender& sender, int32_t subAgentId,
                 const agent::communication::event::EventArguments& arguments) override;

    // ---- Runnable: one event, when the agent has a controller and debugDisableProcessMetricsNative is off.
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

    const util::ProcessMetrics::Snapshot& getSnapshot() const { return m_snapshot; }

private:
    bool isDebug() const;
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void writeText(agent::communication::EventBuffer* head, const util::String& text);
    // After each event: the first of a run of dropped events is a warning naming what helps.
    void reportDrop(bool dropped);

    util::ProcessMetrics* m_processMetrics;
    util::ProcessMetrics::Snapshot m_snapshot;
    // The last event was dropped (nativeTimer thread only).
    bool m_dropping = false;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
