#pragma once

// The Collector's reading of the sampling events on the event channel, from the record layouts alone (no
// agent code): Sampling (65), MethodId (66), SamplingStatistics (67), ThreadInfo (69) and AmbientSampling
// (70). SamplingReplay plays a record stream as the Collector keeps it: the method index table (a MethodId
// with index -1 empties it), the ThreadInfo announcements, and the last stack of every transaction and
// thread rebuilt from the unchanged frames of the previous one and the new frames.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/EventStream.h"

namespace testsupport {

struct SamplingEvent {
    bool ambient = false;
    int32_t id = 0;  // tag id, or thread key for ambient events
    uint8_t state = 0;
    int64_t tick = 0;
    int16_t unchangedFrames = 0;
    std::vector<int32_t> newFrames;
    int32_t cpuTime = 0;  // ambient only
};

struct MethodIdEvent {
    int32_t index = 0;
    int32_t modifiers = 0;
    std::string name;
    std::string signature;
    std::string classSignature;
};

struct ThreadInfoEvent {
    int32_t threadKey = 0;
    WireText name;
    WireText group;
};

struct CounterGroup {
    int64_t count = 0;
    int64_t minimum = 0;
    int64_t maximum = 0;
    int64_t total = 0;
};

struct SamplingStatisticsEvent {
    int64_t cpuTime = 0;
    CounterGroup counters[5];
};

// Each reader throws WireError when the record is of another type or its fields do not fill it exactly.
SamplingEvent readSamplingEvent(const EventRecord& record);
MethodIdEvent readMethodIdEvent(const EventRecord& record);
ThreadInfoEvent readThreadInfoEvent(const EventRecord& record);
SamplingStatisticsEvent readSamplingStatisticsEvent(const EventRecord& record);

class SamplingReplay {
public:
    // Plays the sampling records of records (others are skipped). Every fault a Collector would meet is
    // collected in errors(): an index used before its announcement, unchanged frames beyond the last stack,
    // an ambient event of a thread never announced.
    void play(const std::vector<EventRecord>& records);

    // The last stack of a transaction (ambient false) or thread, as method names "<class>.<name>", root
    // first.
    std::vector<std::string> stack(bool ambient, int32_t id) const;
    // Transactions and threads that sent at least one event, in order of their first event.
    const std::vector<int32_t>& transactions() const { return m_transactionOrder; }
    const std::vector<int32_t>& threads() const { return m_threadOrder; }
    const std::vector<std::string>& errors() const { return m_errors; }
    const std::vector<SamplingEvent>& events() const { return m_events; }
    const std::vector<ThreadInfoEvent>& threadInfos() const { return m_threadInfos; }
    const std::vector<MethodIdEvent>& methodIds() const { return m_methodIds; }
    int32_t resets() const { return m_resets; }
    int32_t ambientStopped() const { return m_ambientStopped; }

private:
    void apply(const SamplingEvent& event);

    std::map<int32_t, std::string> m_methods;
    std::map<int32_t, std::vector<int32_t>> m_transactionStacks;
    std::map<int32_t, std::vector<int32_t>> m_threadStacks;
    std::map<std::pair<bool, int32_t>, std::vector<std::string>> m_namedStacks;
    std::set<int32_t> m_announcedThreads;
    std::vector<int32_t> m_transactionOrder;
    std::vector<int32_t> m_threadOrder;
    std::vector<std::string> m_errors;
    std::vector<SamplingEvent> m_events;
    std::vector<ThreadInfoEvent> m_threadInfos;
    std::vector<MethodIdEvent> m_methodIds;
    int32_t m_resets = 0;
    int32_t m_ambientStopped = 0;
};

}  // namespace testsupport
