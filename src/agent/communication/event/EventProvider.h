#pragma once

#include <cstdint>

namespace agent {
class BaseAgent;
class DebugFlag;
class DebugFlags;
namespace communication {
class EventBuffer;
class EventSender;
namespace event {

// The base of the argument records handed from the event sender's send operations to their providers. Each
// provider defines the record it reads (a struct derived from this one, holding the fields in the order of
// the record) and is only ever given that record by the sender; providers without arguments read nothing.
struct EventArguments {
    // The record of the providers without arguments.
    static const EventArguments& none();
};

// Knows the field layout of one event type and writes an event's fields into an event record. One provider
// object serves every producing thread at once: write and prepare keep their state in locals, never in a
// member that another thread's event could overwrite.
//
// The record head (length and type, and the sub-agent id in sub-agent mode) is written by the event sender;
// write appends the fields after it. The encoder raises agent::communication::Buffer exceptions when the
// pool has no block to chain or a text is malformed; the sender then reverts the whole record.
class EventProvider {
public:
    // agent (not owned, may be null) gives the time provider, the debug flags and the log.
    explicit EventProvider(BaseAgent* agent = nullptr) : m_agent(agent) {}
    EventProvider(const EventProvider&) = delete;
    EventProvider& operator=(const EventProvider&) = delete;

    // ---- virtual operations, in slot order

    // Appends the event's fields taken from arguments (the record this provider's send operation passes);
    // true when the event is complete. sender is the sender writing the record; subAgentId the id in the
    // head (for debug lines).
    virtual bool write(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                       const EventArguments& arguments) = 0;
    virtual ~EventProvider() = default;
    virtual int32_t getEventType() const = 0;
    // Asked before a block is taken: false means the event is not to be sent. The base answers true.
    virtual bool prepare(EventSender& sender, int32_t subAgentId, const EventArguments& arguments);

    BaseAgent* getAgent() const { return m_agent; }

protected:
    // The debug flag debugEventsNative is on and the log takes debug lines.
    bool isEventDebug() const;
    // The agent's debug flag (a member of DebugFlags) is on and the log takes debug lines.
    bool isDebug(DebugFlag DebugFlags::*flag) const;
    void logDebug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // ticks, or the agent's current tick count when ticks is 0.
    int64_t ticksOrNow(int64_t ticks) const;
    // The agent's current tick count (0 without an agent).
    int64_t currentTicks() const;

private:
    BaseAgent* m_agent;
};

// A provider that reads the argument record Args.
template <typename Args>
class TypedEventProvider : public EventProvider {
public:
    using EventProvider::EventProvider;
    bool write(EventSender& sender, EventBuffer* head, int32_t subAgentId,
               const EventArguments& arguments) override {
        return writeFields(sender, head, subAgentId, static_cast<const Args&>(arguments));
    }

protected:
    virtual bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                             const Args& args) = 0;
};

}  // namespace event
}  // namespace communication
}  // namespace agent
