#pragma once

// The providers of method events (entry, exit, exception exit), exceptions, log messages and method ids.

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "technology/shared/event/PathEventProviders.h"
#include "util/ArrayList.h"

namespace agent {
class Attachment;
struct CapturedArgument;
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

typedef util::ArrayList<agent::CapturedArgument> CapturedArgumentList;
typedef util::ArrayList<agent::Attachment*> AttachmentList;

// MethodEntry (1).
struct MethodEntryArguments : EventArguments {
    int64_t m_methodId = 0;
    int32_t m_serialNo = 0;
    int64_t m_tickCount = 0;
    int64_t m_cpuTime = 0;
    const CapturedArgumentList* m_arguments = nullptr;  // may be null
    uint32_t m_argumentBitSet = 0;
    int32_t m_tagId = 0;
    int32_t m_tagHopCount = 0;
    const AttachmentList* m_attachments = nullptr;  // may be null
};

// Fields: method id (int64), serial number (int32), tick count and CPU time (int64), the argument bit set
// (unsigned varint; 0 and no arguments unless it has one set bit per captured argument), the captured
// arguments, tag id and tag hop count (int32), the attachment mask and the attachments.
class MethodEntryEventProvider : public TypedEventProvider<MethodEntryArguments> {
public:
    static constexpr int32_t kType = 1;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

    // One captured argument: the kind's low seven bits, then its value by kind.
    static void putCapturedArgument(EventBuffer* head, const agent::CapturedArgument& argument);
    // The attachment mask (int32, or int32 | 0x80000000 and the high word when the high word is used or bit
    // 31 of the low word is set), then each attachment's own fields.
    static void putAttachments(EventBuffer* head, const AttachmentList* attachments);
    // The 64-bit mask of the attachments' types.
    static uint64_t attachmentMask(const AttachmentList* attachments);

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const MethodEntryArguments& args) override;
};

// MethodExit (2) and MethodException (3).
struct MethodExitArguments : EventArguments {
    int32_t m_serialNo = 0;
    int64_t m_tickCount = 0;
    int64_t m_cpuTime = 0;
    const CapturedArgumentList* m_returnValue = nullptr;  // its first element; may be null or empty
    int32_t m_tagHopCount = 0;
    const AttachmentList* m_attachments = nullptr;
};

// Fields: serial number (int32), tick count and CPU time (int64), the return value (a captured argument, or
// the byte 0), tag hop count (int32), the attachment mask and the attachments.
class MethodExitEventProvider : public TypedEventProvider<MethodExitArguments> {
public:
    static constexpr int32_t kType = 2;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const MethodExitArguments& args) override;
};

class MethodExceptionEventProvider : public MethodExitEventProvider {
public:
    static constexpr int32_t kType = 3;
    using MethodExitEventProvider::MethodExitEventProvider;
    int32_t getEventType() const override { return kType; }
};

// Log (20).
struct LogArguments : EventArguments {
    int64_t m_methodId = 0;
    int64_t m_tickCount = 0;
    TextArgument m_loggerName;
    TextArgument m_message;
    int32_t m_level = 0;
    int32_t m_tagId = 0;
    int32_t m_tagHopCount = 0;
};

// Fields: method id, tick count (int64); logger name and message (each int32 0, then the text); level, tag
// id, tag hop count (int32).
class LogEventProvider : public TypedEventProvider<LogArguments> {
public:
    static constexpr int32_t kType = 20;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const LogArguments& args) override;
};

// Exception (27) and ExceptionWithErrorType (28). A frame is three texts and an int32, taken from ten
// parallel arrays of frame-count elements.
struct ExceptionArguments : EventArguments {
    int64_t m_methodId = 0;
    int64_t m_tickCount = 0;
    TextArgument m_message;
    TextArgument m_throwableClass;
    int32_t m_frameCount = 0;
    // Per text of a frame (0 to 2): bytes, lengths and CCSIDs; then the int32 of each frame. When any array
    // is missing, every frame is sent as three empty UTF-8 texts and 0.
    const char* const* m_frameTexts[3] = {nullptr, nullptr, nullptr};
    const int32_t* m_frameTextLengths[3] = {nullptr, nullptr, nullptr};
    const int16_t* m_frameTextCcsids[3] = {nullptr, nullptr, nullptr};
    const int32_t* m_frameNumbers = nullptr;
    int32_t m_tagId = 0;
    int32_t m_tagHopCount = 0;
    bool m_hasErrorType = false;
    int32_t m_errorType = 0;
};

// Fields: method id, tick count (int64); message and throwable class (texts); frame count n (int32); n
// frames; tag id, tag hop count (int32); the error type (int32) only for an event with error type.
class ExceptionEventProvider : public TypedEventProvider<ExceptionArguments> {
public:
    static constexpr int32_t kType = 27;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const ExceptionArguments& args) override;
};

class ExceptionEventProviderWithErrorType : public ExceptionEventProvider {
public:
    static constexpr int32_t kType = 28;
    using ExceptionEventProvider::ExceptionEventProvider;
    int32_t getEventType() const override { return kType; }
};

// MethodId (66).
struct MethodIdArguments : EventArguments {
    int32_t m_methodId = 0;
    int32_t m_modifiers = 0;
    const char* m_methodName = nullptr;  // NUL-terminated UTF-8
    const char* m_methodSignature = nullptr;
    const char* m_classSignature = nullptr;
};

// Fields: method id, modifiers (int32); method name, method signature, class signature (UTF-8 texts of at
// most 0x4000 characters each).
class MethodIdEventProvider : public TypedEventProvider<MethodIdArguments> {
public:
    static constexpr int32_t kType = 66;
    static constexpr int32_t kMaxCharacters = 0x4000;
    using TypedEventProvider::TypedEventProvider;
    int32_t getEventType() const override { return kType; }

protected:
    bool writeFields(EventSender& sender, EventBuffer* head, int32_t subAgentId,
                     const MethodIdArguments& args) override;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
