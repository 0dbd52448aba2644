/*
 * Encodes the fields of link, path start and path end events into the event buffer, in a fixed
 * order that is the wire layout. Each writeFields puts its fields through the head buffer and
 * returns true, since missing or negative-length binary tags are written as empty rather than
 * refused. The tick count is resolved once into a local, so the field and the debug line show the
 * same value. Debug text is built only when event debugging is on and puts nothing into the
 * buffer.
 */
#include "technology/shared/event/PathEventProviders.h"

#include <string>

#include "agent/communication/EventBuffer.h"

namespace technology {
namespace shared {
namespace event {

namespace {

// Debug text of a custom tag: two upper-case hexadecimal digits per byte (debug lines only).
std::string hexText(const uint8_t* bytes, int32_t length) {
    // The high half of each byte comes first: 0xA7 gives index 10, 'A', then index 7, '7'. Null
    // bytes or a length of 0 or below give an empty text, so the result can go straight to a %s.
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (bytes == nullptr || length <= 0) {
        return text;
    }
    // Widened before doubling, so that a large length cannot overflow int32.
    text.reserve(static_cast<size_t>(length) * 2);
    for (int32_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

void putText(EventBuffer* head, const TextArgument& text) {
    head->putText(text.m_bytes, text.m_length, text.m_ccsid);
}

// A custom tag of raw bytes: int32 length and the bytes; a negative length or missing bytes send none.
int32_t putCustomTagBytes(EventBuffer* head, const uint8_t* bytes, int32_t length) {
    // The length written must equal the number of bytes that follow, so both come from n: length 5
    // with null bytes writes int32 0 and nothing else. Callers log the returned n, which keeps
    // hexText within the bytes sent.
    const int32_t n = bytes != nullptr && length > 0 ? length : 0;
    head->putInt(n);
    if (n > 0) {
        head->putBytes(bytes, static_cast<uint32_t>(n));
    }
    return n;
}

}  // namespace

// ---- links

int64_t InsertLinkEventProvider::writeLinkFields(EventBuffer* head, const InsertLinkArguments& args) const {
    // A tick count of 0 is replaced here; the resolved value is returned because args still holds
    // the 0.
    const int64_t ticks = ticksOrNow(args.m_tickCount);
    head->putInt3(args.m_tagId, args.m_entryTagHopCount, args.m_exitTagHopCount);
    head->put(static_cast<uint8_t>(args.m_taggingSensorId));
    head->putLong(ticks);
    return ticks;
}

// Also serves InsertAsyncLinkEventProvider, which overrides only the event type.
bool InsertLinkEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t subAgentId,
                                          const InsertLinkArguments& args) {
    const int64_t ticks = writeLinkFields(head, args);
    if (isEventDebug()) {
        logDebug(
            "add InsertLink event: subAgentId = 0x%08x, tagId = %d, entryTagHopCount = %d, exitTagHopCount = "
            "%d, taggingSensorId = %d, tickCount = %lld",
            static_cast<unsigned>(subAgentId), args.m_tagId, args.m_entryTagHopCount, args.m_exitTagHopCount,
            args.m_taggingSensorId, static_cast<long long>(ticks));
    }
    return true;
}

bool InsertCustomLinkEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t subAgentId,
                                                const InsertLinkArguments& args) {
    // The shared link fields must come first; link type and tag are appended to them.
    const int64_t ticks = writeLinkFields(head, args);
    head->putInt(args.m_linkType);
    const int32_t n = putCustomTagBytes(head, args.m_customTag, args.m_customTagLength);
    if (isEventDebug()) {
        logDebug(
            "add InsertCustomLink event: subAgentId = 0x%08x, tagId = %d, entryTagHopCount = %d, "
            "exitTagHopCount = %d, taggingSensorId = %d, tickCount = %lld, linkType = %d, customTag=%s, "
            "tagSize=%d",
            static_cast<unsigned>(subAgentId), args.m_tagId, args.m_entryTagHopCount, args.m_exitTagHopCount,
            args.m_taggingSensorId, static_cast<long long>(ticks), args.m_linkType,
            hexText(args.m_customTag, n).c_str(), n);
    }
    return true;
}

// ---- path starts and ends

bool StartRootPathEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t subAgentId,
                                             const StartRootPathArguments& args) {
    const int64_t ticks = ticksOrNow(args.m_tickCount);
    head->put(static_cast<uint8_t>(args.m_flags));
    head->putInt2(args.m_tagId, args.m_value);
    putText(head, args.m_tagInfo);
    putText(head, args.m_secondText);
    head->putLong(ticks);
    // The first cross value doubles as a presence marker: -1 ends the group after 4 bytes, while
    // any other value is followed by three more int32, 16 bytes in all. The debug line prints all
    // four values in both cases.
    head->putInt(args.m_cross[0]);
    if (args.m_cross[0] != -1) {
        head->putInt3(args.m_cross[1], args.m_cross[2], args.m_cross[3]);
    }
    const TextArgument& tag = args.m_customTag;
    // The byte put first tells which form of tag follows. Length 0, or a positive length without
    // bytes, gives 0 and nothing more; 8 bytes with a nonzero CCSID give 1 and a text; 8 bytes
    // with CCSID 0 give 2, int32 8 and the bytes.
    if (tag.m_length == 0 || (tag.m_bytes == nullptr && tag.m_length > 0)) {
        head->put(0);
    } else if (static_cast<uint16_t>(tag.m_ccsid) != 0) {
        head->put(1);
        putText(head, tag);
    } else {
        head->put(2);
        putCustomTagBytes(head, static_cast<const uint8_t*>(tag.m_bytes), tag.m_length);
    }
    if (isEventDebug()) {
        // The tag info is given by length and need not end in NUL, so it is copied into a string
        // before being printed with %s. The copy is skipped for null bytes or a length of 0 or
        // below.
        const std::string info = args.m_tagInfo.m_bytes != nullptr && args.m_tagInfo.m_length > 0
                                     ? std::string(static_cast<const char*>(args.m_tagInfo.m_bytes),
                                                   static_cast<size_t>(args.m_tagInfo.m_length))
                                     : std::string();
        logDebug(
            "add StartRootPath event: subAgentId = 0x%08x, tagId = %d, tagInfo = \"%s\", tickCount = %lld, "
            "cross=[%d %d %d %d]",
            static_cast<unsigned>(subAgentId), args.m_tagId, info.c_str(), static_cast<long long>(ticks),
            args.m_cross[0], args.m_cross[1], args.m_cross[2], args.m_cross[3]);
    }
    return true;
}

bool StartPathEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t subAgentId,
                                         const StartPathArguments& args) {
    const int64_t ticks = ticksOrNow(args.m_tickCount);
    // The pairs only group the puts; on the wire these are six consecutive int32 in the order tag,
    // previous agent, previous tag, previous hop count, root agent, root tag.
    head->putInt2(args.m_tagId, args.m_previousAgentId);
    head->putInt2(args.m_previousTagId, args.m_previousTagHopCount);
    head->putInt2(args.m_rootAgentId, args.m_rootTagId);
    head->put(static_cast<uint8_t>(args.m_flags));
    head->putInt(args.m_value);
    putText(head, args.m_text);
    head->putLong(ticks);
    const int32_t n = putCustomTagBytes(head, args.m_customTag, args.m_customTagLength);
    if (isEventDebug()) {
        logDebug(
            "add %s event: subAgentId = 0x%08x, tagId = %d, prevAgentId = 0x%08x, prevTagId = %d, "
            "prevTagHopCount = %d, rootAgentId = 0x%08x, rootTagId = %d, tickCount = %lld, customTag=%s, "
            "tagSize=%d",
            getEventType() == kType ? "StartPath" : "StartLinkedRootPath", static_cast<unsigned>(subAgentId),
            args.m_tagId, static_cast<unsigned>(args.m_previousAgentId), args.m_previousTagId,
            args.m_previousTagHopCount, static_cast<unsigned>(args.m_rootAgentId), args.m_rootTagId,
            static_cast<long long>(ticks), hexText(args.m_customTag, n).c_str(), n);
    }
    return true;
}

bool EndPathEventProvider::writeFields(EventSender&, EventBuffer* head, int32_t subAgentId,
                                       const EndPathArguments& args) {
    // Three int32 in a row; unlike the path starts, the end carries no tick count.
    head->putInt2(args.m_tagId, args.m_skippedEvents);
    head->putInt(args.m_flags);
    if (isEventDebug()) {
        logDebug("add EndPath event: subAgentId = 0x%08x, tagId = %d, skipped events = %d, flags = 0x%08x",
                 static_cast<unsigned>(subAgentId), args.m_tagId, args.m_skippedEvents,
                 static_cast<unsigned>(args.m_flags));
    }
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
