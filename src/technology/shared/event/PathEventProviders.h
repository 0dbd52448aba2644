#pragma once

// The providers of the events that start, link and end transaction paths, and of the two events without
// fields (end of stream, end of a sub-agent).

#include <cstdint>

#include "agent/communication/event/EventProvider.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::EventSender;
using agent::communication::event::EventArguments;
using agent::communication::event::EventProvider;
using agent::communication::event::TypedEventProvider;

// A text as bytes (not owned), byte length and CCSID.
struct TextArgument {
    const void* m_bytes = nullptr;
    int32_t m_length = 0;
    int16_t m_ccsid = 0;

    TextArgument() = default;
    TextArgument(const void* bytes, int32_t length, int16_t ccsid)
        : m_bytes(bytes), m_length(length), m_ccsid(ccsid) {}
};

// InsertLink (36), InsertAsyncLink (37) and InsertCustomLink (72).
struct InsertLinkArguments : EventArguments {
    int32_t m_tagId = 0;
    int32_t m_entryTagHopCount = 0;
    int32_t m_exitTagHopCount = -1;
    int8_t m_taggingSensorId = 0;
    int64_t m_tickCount = 0;  // 0: the agent's current tick count
    // InsertCustomLink only.
    int32_t m_linkType = 0;
    const uint8_t* m_customTag = nullptr;
    int32_t m_customTagLength = 0;
};

// Fields: tag id, entry and exit tag hop count (int32 each), tagging sensor id (byte), tick count (int64).
class InsertLinkEventProvider : public TypedEventProvider<InsertLinkArguments> {
public:
    static constexpr int32_t kType = 36;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const InsertLinkArguments& args) override;
    // The fields every link event starts with; returns the tick count written.
    int64_t writeLinkFields(EventBuffer* head, const InsertLinkArguments& args) const;
};

class InsertAsyncLinkEventProvider : public InsertLinkEventProvider {
public:
    static constexpr int32_t kType = 37;
    using InsertLinkEventProvider::InsertLinkEventProvider;
    int32_t getEventType() const override { return kType; }
};

// The link fields, then int32 link type, int32 custom tag length n and the n bytes (a negative length, or
// missing bytes, is sent as 0 bytes).
class InsertCustomLinkEventProvider : public InsertLinkEventProvider {
public:
    static constexpr int32_t kType = 72;
    using InsertLinkEventProvider::InsertLinkEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const InsertLinkArguments& args) override;
};

// StartRootPath (38).
struct StartRootPathArguments : EventArguments {
    static constexpr int32_t kNoCustomTag = 0;
    int32_t m_tagId = 0;
    TextArgument m_tagInfo;
    int8_t m_flags = 0;
    int32_t m_value = 0;
    TextArgument m_secondText;
    int64_t m_tickCount = 0;  // 0: the agent's current tick count
    int32_t m_cross[4] = {-1, -1, -1, -1};
    // Length 0: none; a CCSID (low 16 bits) other than 0: a text tag; otherwise binary.
    TextArgument m_customTag;
};

// Fields: flags (byte); tag id and value (int32); tag info and second text (texts); tick count (int64); the
// first cross value (int32), the other three only when it is not -1; the custom tag: byte 0, or byte 1 and a
// text, or byte 2, int32 length and the bytes.
class StartRootPathEventProvider : public TypedEventProvider<StartRootPathArguments> {
public:
    static constexpr int32_t kType = 38;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const StartRootPathArguments& args) override;
};

// StartPath (39) and StartLinkedRootPath (42).
struct StartPathArguments : EventArguments {
    int32_t m_tagId = 0;
    int32_t m_previousAgentId = 0;
    int32_t m_previousTagId = 0;
    int32_t m_previousTagHopCount = 0;
    int32_t m_rootAgentId = 0;
    int32_t m_rootTagId = 0;
    int8_t m_flags = 0;
    int32_t m_value = 0;
    const uint8_t* m_customTag = nullptr;
    int32_t m_customTagLength = 0;
    TextArgument m_text;
    int64_t m_tickCount = 0;  // 0: the agent's current tick count
};

// Fields: tag id, previous agent id, previous tag id, previous tag hop count, root agent id, root tag id
// (int32 each); flags (byte); value (int32); text; tick count (int64); custom tag length n (int32) and the n
// bytes.
class StartPathEventProvider : public TypedEventProvider<StartPathArguments> {
public:
    static constexpr int32_t kType = 39;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const StartPathArguments& args) override;
};

class StartLinkedRootPathEventProvider : public StartPathEventProvider {
public:
    static constexpr int32_t kType = 42;
    using StartPathEventProvider::StartPathEventProvider;
    int32_t getEventType() const override { return kType; }
};

// EndPath (40).
struct EndPathArguments : EventArguments {
    int32_t m_tagId = 0;
    int32_t m_skippedEvents = 0;
    int32_t m_flags = 0;
};

// Fields: tag id, skipped events, flags (int32 each).
class EndPathEventProvider : public TypedEventProvider<EndPathArguments> {
public:
    static constexpr int32_t kType = 40;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const EndPathArguments& args) override;
};

// EventSenderEOF (64): no fields; ends the event stream before the channel closes.
class EventSenderEOFEventProvider : public EventProvider {
public:
    static constexpr int32_t kType = 64;
    using EventProvider::EventProvider;
    int32_t getEventType() const override { return kType; }
    bool write(EventSender&, EventBuffer*, int32_t, const EventArguments&) override { return true; }
};

// UnregisterSubAgent (77): no fields (the sub-agent id in the head says which).
class UnregisterSubAgentEventProvider : public EventProvider {
public:
    static constexpr int32_t kType = 77;
    using EventProvider::EventProvider;
    int32_t getEventType() const override { return kType; }
    bool write(EventSender&, EventBuffer*, int32_t, const EventArguments&) override { return true; }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
