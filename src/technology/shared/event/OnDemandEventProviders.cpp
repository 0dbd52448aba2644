/*
 * Serializes a mixed set of agent events, from suspensions and connection pools to sub-agent
 * registration and metric maps, each into the buffer it is handed. Small helpers compare a text's
 * length with the largest record before writing it and throw when it cannot fit, so a writer can
 * end by exception as well as by returning true. The two writers that walk a map hold its mutex
 * from reading the size to the last entry, because the count is sent ahead of the entries.
 */
#include "technology/shared/event/OnDemandEventProviders.h"

#include <cstring>

#include "agent/communication/Buffer.h"
#include "agent/communication/EventBuffer.h"
#include "util/AutoLock.h"
#include "util/Mutex.h"
#include "util/Properties.h"
#include "util/String.h"
#include "util/TextRef.h"

namespace technology {
namespace shared {
namespace event {

namespace {

// A text longer than a whole record can never be sent: the event fails before its first byte of the text.
void checkFitsRecord(int64_t length) {
    // A text of exactly kMaxRecordLength passes. The check looks at this one text, not at what the
    // record already holds.
    if (length > static_cast<int64_t>(EventBuffer::kMaxRecordLength)) {
        throw agent::communication::Buffer::IndexOutOfBoundsException("text longer than an event record");
    }
}

// A counted text of the caller's bytes, length and CCSID (null bytes: length -1).
void putCheckedText(EventBuffer* head, const void* bytes, int32_t length, int16_t ccsid) {
    // With null bytes the length describes no data, so it is passed on unchecked.
    if (bytes != nullptr) {
        checkFitsRecord(length);
    }
    head->putText(bytes, length, ccsid);
}

// A counted text of a util::TextRef with its own CCSID (null: a null text).
void putCheckedText(EventBuffer* head, const util::TextRef* text) {
    // A null reference and a reference without bytes both skip the check and are left to
    // putString.
    if (text != nullptr && text->getBytes() != nullptr) {
        checkFitsRecord(text->getLength());
    }
    head->putString(text);
}

// A counted text of a property key or value with the event's CCSID.
void putPropertyText(EventBuffer* head, const util::String& text, int16_t ccsid) {
    checkFitsRecord(text.length());
    head->putText(text.c_str(), text.length(), ccsid);
}

}  // namespace

bool RuntimeSuspensionEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                                 const RuntimeSuspensionArguments& args) {
    head->putLong2(args.m_start, args.m_end);
    // The reason travels as a single byte, so only its low eight bits are kept.
    head->put(static_cast<uint8_t>(args.m_reason));
    return true;
}

bool ConnectionPoolEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                              const ConnectionPoolArguments& args) {
    head->putInt3(0, args.m_poolId, args.m_value);
    // The number of texts is not sent, so kTexts is part of the record format and changing it
    // moves the fields after the loop.
    for (int32_t i = 0; i < ConnectionPoolArguments::kTexts; ++i) {
        putCheckedText(head, args.m_texts[i]);
    }
    head->putInt(args.m_secondValue);
    putCheckedText(head, args.m_lastText);
    return true;
}

bool ThreadInfoEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                          const ThreadInfoArguments& args) {
    head->putInt(args.m_threadIndex);
    head->putUTF8(args.m_threadName, kMaxNameCharacters);
    head->putUTF8(args.m_threadGroupName, kMaxNameCharacters);
    return true;
}

bool AgentErrorEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                          const AgentErrorArguments& args) {
    head->putInt2(args.m_first, args.m_second);
    // m_message is dereferenced once to reach the text; a null m_message is passed on as a null
    // text.
    head->putAscii(args.m_message != nullptr ? *args.m_message : nullptr, kMaxMessageLength);
    return true;
}

bool WebserverMetricsEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                                const WebserverMetricsArguments& args) {
    // The four groups go out in a fixed order without any counts, so the array sizes are part of
    // the format.
    for (int64_t value : args.m_first) {
        head->putLong(value);
    }
    for (int32_t value : args.m_second) {
        head->putInt(value);
    }
    head->putLong2(args.m_third[0], args.m_third[1]);
    for (int32_t value : args.m_fourth) {
        head->putInt(value);
    }
    return true;
}

bool DBStatementAggregateEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                                    const DBStatementAggregateArguments& args) {
    // Checked before the first field is written, so a missing list leaves no partial record. A
    // null list is fine when its count is 0 or less, since its loop then never runs.
    if ((args.m_timesCount > 0 && args.m_times == nullptr) ||
        (args.m_resultsCount > 0 && args.m_results == nullptr)) {
        throw agent::communication::Buffer::IndexOutOfBoundsException("statement aggregate list missing");
    }
    head->putInt3(args.m_a, args.m_b, 0);
    if (args.m_statement != nullptr) {
        checkFitsRecord(args.m_statement->length());
        // The text's own length serves as the limit.
        head->putUTF8(args.m_statement->c_str(), args.m_statement->length());
    } else {
        head->putUTF8(nullptr, 0);
    }
    head->putInt(args.m_c);
    head->put2(static_cast<uint8_t>(args.m_d), 0);
    for (int32_t i = 0; i < args.m_timesCount; ++i) {
        // The count tells the reader how many values follow: none for 0, one int64 for 1, and
        // three for 2 or more. An entry with count 5 therefore takes 4 + 24 bytes, one with count
        // 1 only 4 + 8.
        const DBStatementTimes& entry = args.m_times[i];
        head->putInt(entry.m_count);
        if (entry.m_count == 1) {
            head->putLong(entry.m_values[0]);
        } else if (entry.m_count >= 2) {
            head->putLong3(entry.m_values[0], entry.m_values[1], entry.m_values[2]);
        }
    }
    for (int32_t i = 0; i < args.m_resultsCount; ++i) {
        // The value and its two int32 follow only a positive count; otherwise the count stands
        // alone.
        const DBStatementResult& entry = args.m_results[i];
        head->putInt(entry.m_count);
        if (entry.m_count > 0) {
            head->putLong(entry.m_value);
            head->putInt2(entry.m_first, entry.m_second);
        }
    }
    return true;
}

bool CompilationTimeEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                               const CompilationTimeArguments& args) {
    head->putInt(args.m_value);
    head->putLong3(args.m_times[0], args.m_times[1], args.m_times[2]);
    putCheckedText(head, args.m_text);
    return true;
}

bool CloudDetectedEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                             const CloudDetectedArguments& args) {
    // This text is the whole record.
    putCheckedText(head, args.m_bytes, args.m_length, args.m_ccsid);
    return true;
}

bool RegisterSubAgentEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t subAgentId,
                                                const RegisterSubAgentArguments& args) {
    const util::String agentTypeKey(kAgentTypeKey);
    const util::String subAgentType(kSubAgentType);
    // Without properties, or for sub-agent id -1, the record is exactly one pair, the agent type
    // key and its default value.
    if (args.m_properties == nullptr || subAgentId == -1) {
        head->putInt(1);
        putPropertyText(head, agentTypeKey, args.m_ccsid);
        putPropertyText(head, subAgentType, args.m_ccsid);
        return true;
    }
    const util::Properties& properties = *args.m_properties;
    // Taken before the size is read and held to the end, since a property added or removed in
    // between would make the announced count wrong.
    util::AutoLock<util::Mutex> lock(properties.getMutex());
    // Four properties without the type key are announced as 5, with the default pair sent first.
    // If the key is present, 4 is announced and the map's own value is used. An empty map still
    // yields one pair.
    const bool typed = properties.containsKey(agentTypeKey);
    head->putInt(static_cast<int32_t>(properties.size()) + (typed ? 0 : 1));
    if (!typed) {
        putPropertyText(head, agentTypeKey, args.m_ccsid);
        putPropertyText(head, subAgentType, args.m_ccsid);
    }
    for (const auto& entry : properties) {
        putPropertyText(head, entry.getKey(), args.m_ccsid);
        putPropertyText(head, entry.getValue(), args.m_ccsid);
    }
    return true;
}

bool MetricsEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                       const MetricsArguments& args) {
    head->put(static_cast<uint8_t>(args.m_kind));
    // A null map gives the same record as an empty one: the kind and a count of 0.
    if (args.m_metrics == nullptr) {
        head->putInt(0);
        return true;
    }
    const MetricMap& metrics = *args.m_metrics;
    // Keeps the map unchanged between the count and the last entry.
    util::AutoLock<util::Mutex> lock(metrics.getMutex());
    head->putInt(static_cast<int32_t>(metrics.size()));
    for (const auto& entry : metrics) {
        const MetricEntry* metric = entry.getValue();
        if (metric != nullptr) {
            head->putInt(metric->m_id);
            head->putLong(metric->m_value);
        } else {
            // The entry was already included in the count, so a null value must still fill its
            // slot, with -1 for both fields.
            head->putInt(-1);
            head->putLong(-1);
        }
    }
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
