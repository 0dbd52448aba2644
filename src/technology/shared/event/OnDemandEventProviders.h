#pragma once

// The providers of the events that other parts of the agent raise on demand, one send operation of the event
// sender each: runtime suspensions, connection pools, sampled threads, agent errors, web server metrics,
// database statement aggregates, compilation times, cloud detection, sub-agent registration and metrics.
//
// They keep nothing between events (the sub-agent id comes with every write), so one object serves every
// thread at once. A text whose length the caller gives is refused before its first byte when it is longer
// than a whole record; any refusal or encoder failure fails the one event (the sender reverts and counts it).

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "util/Hash.h"
#include "util/HashMap.h"

namespace util {
class Properties;
class String;
class TextRef;
}  // namespace util

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::EventSender;
using agent::communication::event::EventArguments;
using agent::communication::event::TypedEventProvider;

// RuntimeSuspension (55).
struct RuntimeSuspensionArguments : EventArguments {
    int64_t m_start = 0;
    int64_t m_end = 0;
    int8_t m_reason = 0;
};

// Fields: start and end (int64 ticks), reason (byte).
class RuntimeSuspensionEventProvider : public TypedEventProvider<RuntimeSuspensionArguments> {
public:
    static constexpr int32_t kType = 55;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const RuntimeSuspensionArguments& args) override;
};

// ConnectionPool (68). Null texts are sent as null texts.
struct ConnectionPoolArguments : EventArguments {
    static constexpr int32_t kTexts = 6;
    int32_t m_poolId = 0;
    int32_t m_value = 0;
    const util::TextRef* m_texts[kTexts] = {};
    int32_t m_secondValue = 0;
    const util::TextRef* m_lastText = nullptr;
};

// Fields: int32 0, pool id and value (one group of three int32); the six texts; the second value (int32); the
// last text.
class ConnectionPoolEventProvider : public TypedEventProvider<ConnectionPoolArguments> {
public:
    static constexpr int32_t kType = 68;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const ConnectionPoolArguments& args) override;
};

// ThreadInfo (69). Names are NUL-terminated UTF-8 (null: a null text).
struct ThreadInfoArguments : EventArguments {
    int32_t m_threadIndex = 0;
    const char* m_threadName = nullptr;
    const char* m_threadGroupName = nullptr;
};

// Fields: thread index (int32); thread name and thread group name (UTF-8 texts, at most 2048 characters
// each).
class ThreadInfoEventProvider : public TypedEventProvider<ThreadInfoArguments> {
public:
    static constexpr int32_t kType = 69;
    static constexpr int32_t kMaxNameCharacters = 2048;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const ThreadInfoArguments& args) override;
};

// AgentError (76). The message is reached through a pointer to the caller's text pointer (either null: a
// null text).
struct AgentErrorArguments : EventArguments {
    int32_t m_first = 0;
    int32_t m_second = 0;
    const char* const* m_message = nullptr;
};

// Fields: the two values (int32); the message as ASCII text of at most 32767 bytes, bytes above 0x7F sent as
// '?'.
class AgentErrorEventProvider : public TypedEventProvider<AgentErrorArguments> {
public:
    static constexpr int32_t kType = 76;
    static constexpr int32_t kMaxMessageLength = 32767;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const AgentErrorArguments& args) override;
};

// WebserverMetrics (80): the front-end's values, whose meaning the front-end and the Collector agree on.
struct WebserverMetricsArguments : EventArguments {
    int64_t m_first[4] = {};
    int32_t m_second[5] = {};
    int64_t m_third[2] = {};
    int32_t m_fourth[7] = {};
};

// Fields: four int64, five int32, two int64, seven int32, in argument order.
class WebserverMetricsEventProvider : public TypedEventProvider<WebserverMetricsArguments> {
public:
    static constexpr int32_t kType = 80;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const WebserverMetricsArguments& args) override;
};

// One entry of the first list of a DB statement aggregate.
struct DBStatementTimes {
    int32_t m_count = 0;
    int64_t m_values[3] = {};
};

// One entry of the second list of a DB statement aggregate.
struct DBStatementResult {
    int32_t m_count = 0;
    int64_t m_value = 0;
    int32_t m_first = 0;
    int32_t m_second = 0;
};

// DBStatementAggregate (82). A list with a count above 0 needs its entries (a null list then fails the
// event); a count of 0 or below sends nothing of that list.
struct DBStatementAggregateArguments : EventArguments {
    int32_t m_a = 0;
    int32_t m_b = 0;
    const util::String* m_statement = nullptr;
    int32_t m_c = 0;
    int8_t m_d = 0;
    int16_t m_timesCount = 0;
    const DBStatementTimes* m_times = nullptr;
    int16_t m_resultsCount = 0;
    const DBStatementResult* m_results = nullptr;
};

// Fields: a, b and 0 (three int32); the statement (UTF-8 text of at most its length in characters; null: a
// null text); c (int32); d and 0 (two bytes); per entry of the first list int32 n and, for n 1, its first
// int64, for n 2 or more its three int64; per entry of the second list int32 n and, for n above 0, the int64
// and the two int32. The lists' lengths are not on the wire.
class DBStatementAggregateEventProvider : public TypedEventProvider<DBStatementAggregateArguments> {
public:
    static constexpr int32_t kType = 82;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const DBStatementAggregateArguments& args) override;
};

// CompilationTime (83).
struct CompilationTimeArguments : EventArguments {
    int32_t m_value = 0;
    int64_t m_times[3] = {};
    const util::TextRef* m_text = nullptr;
};

// Fields: the value (int32), three int64, the text (counted text; null: a null text).
class CompilationTimeEventProvider : public TypedEventProvider<CompilationTimeArguments> {
public:
    static constexpr int32_t kType = 83;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const CompilationTimeArguments& args) override;
};

// CloudDetected (84).
struct CloudDetectedArguments : EventArguments {
    const void* m_bytes = nullptr;
    int32_t m_length = 0;
    int16_t m_ccsid = 0;
};

// Fields: the detection text (int16 CCSID, int32 length, -1 without bytes, the bytes).
class CloudDetectedEventProvider : public TypedEventProvider<CloudDetectedArguments> {
public:
    static constexpr int32_t kType = 84;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const CloudDetectedArguments& args) override;
};

// RegisterSubAgent (87).
struct RegisterSubAgentArguments : EventArguments {
    const util::Properties* m_properties = nullptr;
    int16_t m_ccsid = 0;
};

// Fields: int32 pair count, then per pair key and value as counted texts with the given CCSID. Without
// properties, or for sub-agent id -1, the single pair "agent.type" = "sub"; otherwise every property, read in
// one hold of the map's lock, after "agent.type" = "sub" when the map has no "agent.type".
class RegisterSubAgentEventProvider : public TypedEventProvider<RegisterSubAgentArguments> {
public:
    static constexpr int32_t kType = 87;
    static constexpr const char* kAgentTypeKey = "agent.type";
    static constexpr const char* kSubAgentType = "sub";
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const RegisterSubAgentArguments& args) override;
};

// One metric of a Metrics event.
struct MetricEntry {
    int32_t m_id = 0;
    int64_t m_value = 0;
};

// The metrics of one Metrics event: entries by id (a null entry is an empty slot). Shared maps carry their
// lock; the provider reads the map in one hold of it.
typedef util::HashMap<int, MetricEntry*, &util::intHashFunc> MetricMap;

// Metrics (94).
struct MetricsArguments : EventArguments {
    int8_t m_kind = 0;
    const MetricMap* m_metrics = nullptr;
};

// Fields: kind (byte); entry count (int32, 0 without a map); per entry int32 and int64 (-1 and -1 for an
// empty slot), in the map's order.
class MetricsEventProvider : public TypedEventProvider<MetricsArguments> {
public:
    static constexpr int32_t kType = 94;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const MetricsArguments& args) override;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
