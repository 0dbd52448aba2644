/*
 * Turns method entry, method exit, exception, log and method id events into records by appending
 * their fields to the buffer each writer is handed. Everything sent comes from the argument struct
 * of the call, so the writers keep nothing between events. Fields carry no names or tags, which
 * makes the order of the put calls the record format itself. The exit writer borrows the entry
 * provider's static helpers for captured values and attachments, and the exception variants
 * declared in the header inherit their writers, so a change here alters several event types at
 * once.
 */
#include "technology/shared/event/MethodEventProviders.h"

#include <cstring>

#include "agent/Attachment.h"
#include "agent/CapturedArgument.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventBufferBridge.h"

namespace technology {
namespace shared {
namespace event {

namespace {

void putText(EventBuffer* head, const TextArgument& text) {
    head->putText(text.m_bytes, text.m_length, text.m_ccsid);
}

// Counts the set bits, for example 3 for 0x0b. The entry writer compares this with the number of
// captured arguments.
uint32_t bitCount(uint32_t bits) {
    return static_cast<uint32_t>(__builtin_popcount(bits));
}

}  // namespace

// ---- method entry

void MethodEntryEventProvider::putCapturedArgument(EventBuffer* head,
                                                   const agent::CapturedArgument& argument) {
    const agent::CapturedArgument::Value& value = argument.m_value;
    // The kind byte goes out without its top bit, while the switch below tests the kind unmasked.
    head->put(static_cast<uint8_t>(argument.m_kind & 0x7f));
    switch (argument.m_kind) {
        // The three one-byte kinds share one value member; only the kind byte already written
        // tells them apart.
        case agent::CapturedArgument::kBoolean:
        case agent::CapturedArgument::kByte:
        case agent::CapturedArgument::kSingleByte:
            head->put(static_cast<uint8_t>(value.m_byte));
            break;
        case agent::CapturedArgument::kShort:
        case agent::CapturedArgument::kChar:
            head->putShort(value.m_short);
            break;
        case agent::CapturedArgument::kDouble:
            head->putDouble(value.m_double);
            break;
        case agent::CapturedArgument::kFloat:
            head->putFloat(value.m_float);
            break;
        case agent::CapturedArgument::kInt:
            head->putInt(value.m_int);
            break;
        case agent::CapturedArgument::kLong:
            head->putLong(value.m_long);
            break;
        case agent::CapturedArgument::kText:
            // The CCSID of a text is kept in the argument itself, beside the value and not inside
            // its text member.
            head->putText(value.m_text.m_bytes, value.m_text.m_length, argument.m_ccsid);
            break;
        // A kind without a case here sends its kind byte alone, with no value after it.
        default:
            break;
    }
}

uint64_t MethodEntryEventProvider::attachmentMask(const AttachmentList* attachments) {
    uint64_t mask = 0;
    if (attachments == nullptr) {
        return mask;
    }
    for (agent::Attachment* attachment : *attachments) {
        if (attachment == nullptr) {
            continue;
        }
        // Only the low six bits of the type count, which keeps the shift below within 0 to 63.
        const uint32_t type = static_cast<uint32_t>(attachment->getType()) & 0x3f;
        // The low five bits pick the position within a 32-bit half and bit 0x20 picks the half.
        // Type 0x25 gives 5 + 32, so bit 37 is set.
        mask |= uint64_t(1) << ((type & 0x1f) + ((type & 0x20) != 0 ? 32 : 0));
    }
    return mask;
}

void MethodEntryEventProvider::putAttachments(EventBuffer* head, const AttachmentList* attachments) {
    const uint64_t mask = attachmentMask(attachments);
    const uint32_t low = static_cast<uint32_t>(mask);
    const uint32_t high = static_cast<uint32_t>(mask >> 32);
    // Bit 31 of the first word announces a second one, so a low word that uses that bit itself
    // cannot travel alone. Types 3 and 37 give low 0x8 and high 0x20 and are sent as 0x80000008,
    // 0x20; type 3 alone is sent as 0x8.
    if (high != 0 || (low & 0x80000000u) != 0) {
        head->putInt2(static_cast<int32_t>(low | 0x80000000u), static_cast<int32_t>(high));
    } else {
        head->putInt(static_cast<int32_t>(low));
    }
    // Each non-null attachment sets a bit, so a zero mask means a null list or one with nothing to
    // write. Returning here also keeps the loop below from dereferencing a null list.
    if (mask == 0) {
        return;
    }
    agent::communication::EventBufferBridge bridge(head);
    // Attachments are written in list order, not in the order of their mask bits, and null entries
    // are skipped just as they were for the mask.
    for (agent::Attachment* attachment : *attachments) {
        if (attachment != nullptr) {
            attachment->write(bridge);
        }
    }
}

bool MethodEntryEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t subAgentId,
                                           const MethodEntryArguments& args) {
    head->putLong(args.m_methodId);
    head->putInt(args.m_serialNo);
    head->putLong2(args.m_tickCount, args.m_cpuTime);
    const CapturedArgumentList* arguments = args.m_arguments;
    // No separate argument count is sent, so the bit set has to agree with the list. Bit set 0x5
    // with two captured arguments is sent as it is; with three, a 0 goes out and the arguments are
    // dropped. The null test must come first because the later terms use the list.
    const bool withArguments = arguments != nullptr && !arguments->isEmpty() &&
                               bitCount(args.m_argumentBitSet) == static_cast<uint32_t>(arguments->size());
    head->putVarUInt(withArguments ? args.m_argumentBitSet : 0);
    if (withArguments) {
        for (const agent::CapturedArgument& argument : *arguments) {
            putCapturedArgument(head, argument);
        }
    }
    head->putInt2(args.m_tagId, args.m_tagHopCount);
    putAttachments(head, args.m_attachments);
    // The log line shows the caller's bit set, even when the record received 0 because the counts
    // differed.
    if (isEventDebug()) {
        logDebug(
            "add MethodEntry event: subAgentId = 0x%08x, serialNo = %d, tagId =%d, tagHopCount = %d, "
            "tickCount = "
            "%lld, cpuTime = %lld, argumentsBitSet = 0x%08x",
            static_cast<unsigned>(subAgentId), args.m_serialNo, args.m_tagId, args.m_tagHopCount,
            static_cast<long long>(args.m_tickCount), static_cast<long long>(args.m_cpuTime),
            static_cast<unsigned>(args.m_argumentBitSet));
    }
    return true;
}

// ---- method exit

bool MethodExitEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t subAgentId,
                                          const MethodExitArguments& args) {
    // Unlike the entry record, this one carries neither a method id nor a tag id.
    head->putInt(args.m_serialNo);
    head->putLong2(args.m_tickCount, args.m_cpuTime);
    // Only the first element is used; further ones are ignored.
    if (args.m_returnValue != nullptr && !args.m_returnValue->isEmpty()) {
        MethodEntryEventProvider::putCapturedArgument(head, args.m_returnValue->get(0));
    } else {
        // This zero takes the place of the kind byte, so a reader finds one byte here in either
        // case.
        head->put(0);
    }
    head->putInt(args.m_tagHopCount);
    MethodEntryEventProvider::putAttachments(head, args.m_attachments);
    // getEventType() is virtual, so the exception exit provider, which inherits this writer, logs
    // under its own name.
    if (isEventDebug()) {
        logDebug(
            "add %s event: subAgentId = 0x%08x, serialNo = %d, tagHopCount = %d, tickCount = %lld, cpuTime = "
            "%lld",
            getEventType() == MethodExceptionEventProvider::kType ? "MethodException" : "MethodExit",
            static_cast<unsigned>(subAgentId), args.m_serialNo, args.m_tagHopCount,
            static_cast<long long>(args.m_tickCount), static_cast<long long>(args.m_cpuTime));
    }
    return true;
}

// ---- log

bool LogEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t, const LogArguments& args) {
    head->putLong2(args.m_methodId, args.m_tickCount);
    // The zero before each text is a fixed part of the layout; leaving it out would shift every
    // later field by four bytes.
    head->putInt(0);
    putText(head, args.m_loggerName);
    head->putInt(0);
    putText(head, args.m_message);
    head->putInt(args.m_level);
    head->putInt2(args.m_tagId, args.m_tagHopCount);
    return true;
}

// ---- exceptions

bool ExceptionEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                         const ExceptionArguments& args) {
    head->putLong2(args.m_methodId, args.m_tickCount);
    putText(head, args.m_message);
    putText(head, args.m_throwableClass);
    // A negative frame count is sent as 0, so the count never disagrees with the frames that
    // follow.
    const int32_t frames = args.m_frameCount > 0 ? args.m_frameCount : 0;
    head->putInt(frames);
    // Whether the arrays are usable is decided once for all frames. One missing array out of the
    // ten turns every frame into a placeholder, so real and empty frames are never mixed.
    bool complete = args.m_frameNumbers != nullptr;
    for (int j = 0; j < 3; ++j) {
        complete = complete && args.m_frameTexts[j] != nullptr && args.m_frameTextLengths[j] != nullptr &&
                   args.m_frameTextCcsids[j] != nullptr;
    }
    // The count is already in the record, so exactly that many frames must follow, even when their
    // data is missing.
    for (int32_t i = 0; i < frames; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (complete) {
                head->putText(args.m_frameTexts[j][i], args.m_frameTextLengths[j][i],
                              args.m_frameTextCcsids[j][i]);
            } else {
                head->putText("", 0, agent::communication::Buffer::kCcsidUtf8);
            }
        }
        head->putInt(complete ? args.m_frameNumbers[i] : 0);
    }
    head->putInt2(args.m_tagId, args.m_tagHopCount);
    // The flag in the arguments decides this, not getEventType(). The caller must set it to suit
    // the provider it uses, because nothing in the fields before it shows whether an error type
    // follows.
    if (args.m_hasErrorType) {
        head->putInt(args.m_errorType);
    }
    return true;
}

// ---- method id

bool MethodIdEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t,
                                        const MethodIdArguments& args) {
    // The method id is 32 bits wide here, whereas the entry, log and exception records send 64
    // bits.
    head->putInt2(args.m_methodId, args.m_modifiers);
    head->putUTF8(args.m_methodName, kMaxCharacters);
    head->putUTF8(args.m_methodSignature, kMaxCharacters);
    head->putUTF8(args.m_classSignature, kMaxCharacters);
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
