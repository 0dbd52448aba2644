// The development kit's trace tags, links and server paths of the SDK agent.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "agent/communication/EventSender.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKTagData.h"
#include "technology/shared/event/PathEventProviders.h"
#include "util/Log.h"

namespace technology {
namespace sdk {

namespace {

// The same size gives the length of the local binary buffers, the least buffer getTag accepts and
// the value hasTagHeader expects in a tag's second byte.
constexpr int32_t kTagSize = agent::TraceTag::kBinarySize;
// A text form longer than this is no tag; the application's text is not read further.
constexpr size_t kMaxTagText = 256;

// Compares just the version byte and the size byte, so a match does not mean that the tag names a
// path; callers parse it and ask hasTagId for that. There is no length to check here: a caller
// must pass at least kTagSize readable bytes, because parseBinary is given that size next.
bool hasTagHeader(const uint8_t* tag) {
    return tag != nullptr && tag[0] == agent::TraceTag::kVersion && tag[1] == kTagSize;
}

// The length of an application's tag text, or -1 when it is null or too long to be a tag.
int32_t tagTextLength(const char* text) {
    if (text == nullptr) {
        return -1;
    }
    // strnlen stops after 256 bytes, so text without a terminator is not read beyond that. A text
    // of 255 characters gives 255, one of 256 or more gives -1. Empty text gives 0, which the
    // callers refuse by testing for a length above 0.
    const size_t length = strnlen(text, kMaxTagText);
    return length < kMaxTagText ? static_cast<int32_t>(length) : -1;
}

// Lower-case hex pairs of the first bytes that fit out (200 bytes: 99 bytes of tag).
void hexPairs(const uint8_t* bytes, int32_t count, char (&out)[200]) {
    static const char kDigits[] = "0123456789abcdef";
    size_t at = 0;
    // Each byte needs two digits, and the strict comparison keeps one place for the terminator. At
    // 196 the test is 198 < 200 and a last pair is written; at 198 it fails and the terminator
    // goes to index 198. A count of 0 gives an empty string.
    for (int32_t i = 0; i < count && at + 2 < sizeof out; ++i) {
        out[at++] = kDigits[bytes[i] >> 4];
        out[at++] = kDigits[bytes[i] & 0xf];
    }
    out[at] = '\0';
}

int32_t callingThreadId() {
    // The casts through void* and uintptr_t compile whether pthread_t is a pointer or an integer
    // type. On 64-bit platforms the low 32 bits remain, so the result serves as a number in an
    // event and cannot be turned back into a pthread_t.
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())));
}

// The binary form of a tag (its text form converted); false when it cannot be written.
bool binaryOf(const agent::TraceTag& tag, uint8_t (&out)[kTagSize]) {
    const util::String text = tag.toString(false);
    // Any result other than the full size counts as failure, and callers use out only after true.
    return agent::TraceTag::stringToBinary(text.c_str(), out, kTagSize) == kTagSize;
}

// The calling thread's tag (made when there is none) continued from the caller's tag that parse reads into
// a fresh tag; null when no tag could be made (logged) or the caller's tag holds no path.
template <typename Parse>
agent::TraceTag* continueFromCaller(SDKAgent* agent, Parse parse) {
    // The thread's tag is obtained before the caller's tag is parsed, so a caller's tag without a
    // path still leaves a newly made tag on the thread. Parsing goes into a separate object, which
    // keeps the thread's tag unchanged until hasTagId has accepted the input.
    agent::TraceTag* tag = agent::TraceTag::getOrCreateCurrent(agent, agent);
    if (tag == nullptr) {
        agent->getLog()->log(util::Log::kSevere, "Error during set_tag: failed to create trace tag");
        return nullptr;
    }
    agent::TraceTag parsed(agent, -1);
    parse(parsed);
    if (!parsed.hasTagId()) {
        return nullptr;
    }
    tag->continueFrom(parsed, -1);
    return tag;
}

}  // namespace

void SDKAgent::logTag(const char* name, const uint8_t* binaryTag, const agent::TraceTag* tag) {
    // Leaving here first spares the text conversion when nothing would be logged. Below, the
    // binary form wins over the tag as source of the text, and the tag adds its id; with neither,
    // the text stays empty.
    if (!isTaggingDebug() || !getLog()->isLoggable(util::Log::kInfo)) {
        return;
    }
    char text[256] = "";
    if (binaryTag != nullptr) {
        agent::TraceTag::binaryToString(binaryTag, kTagSize, text, sizeof text);
    } else if (tag != nullptr) {
        const util::String form = tag->toString(false);
        snprintf(text, sizeof text, "%s", form.c_str());
    }
    if (tag != nullptr) {
        kitDebug(true, "ziz.%s: tag_id=%d, tag=%s", name, tag->getTagId(), text);
    } else {
        kitDebug(true, "ziz.%s: tag=%s", name, text);
    }
}

int32_t SDKAgent::getTag(uint8_t* buffer, int32_t size) {
    if (!isActive()) {
        return -1;
    }
    // The size is checked before the tag is touched, so a refused call uses up no sequence number.
    if (buffer == nullptr || size < kTagSize) {
        kitDebug(isTaggingDebug(), "ziz.get_tag: buffer size too small, size=%d, required=%d", size,
                 kTagSize);
        return -1;
    }
    uint8_t binary[kTagSize];
    agent::TraceTag* tag = agent::TraceTag::getCurrent(this);
    if (tag != nullptr) {
        if (!binaryOf(*tag, binary)) {
            return -1;
        }
        // The bytes were taken before this call, so the tag handed out carries the sequence number
        // that was current until now. The number moves on after a successful conversion, ready for
        // the next tag given out.
        tag->nextSequenceNumber();
        logTag("get_tag", binary, tag);
    } else {
        // A thread without a tag is no failure: the application receives the binary form of a
        // temporary tag and the usual kTagSize as result.
        agent::TraceTag fresh(this, -1);
        if (!binaryOf(fresh, binary)) {
            return -1;
        }
        logTag("get_tag (tag=<null>)", binary, nullptr);
    }
    // The application's buffer is written in this one place, so every -1 above leaves it as it
    // was.
    memcpy(buffer, binary, kTagSize);
    return kTagSize;
}

int32_t SDKAgent::getTagAsString(char* buffer, int32_t size) {
    if (!isActive() || buffer == nullptr || size <= 0) {
        return -1;
    }
    agent::TraceTag* tag = agent::TraceTag::getCurrent(this);
    util::String text;
    if (tag != nullptr) {
        text = tag->toString(false);
        kitDebug(isTaggingDebug(), "ziz.get_tag_as_string: tag_id=%d, tag=%s", tag->getTagId(), text.c_str());
    } else {
        agent::TraceTag fresh(this, -1);
        text = fresh.toString(false);
        kitDebug(isTaggingDebug(), "ziz.get_tag_as_string (tag == null): %s", text.c_str());
    }
    // The terminator counts, both in the check and in the result. A text of 50 characters needs
    // size 51 and returns 51; with size 50 the call returns -1.
    const int32_t required = text.length() + 1;
    if (size < required) {
        kitDebug(isTaggingDebug(), "ziz.get_tag_as_string: buffer size too small, size=%d, required=%d", size,
                 required);
        return -1;
    }
    memcpy(buffer, text.c_str(), static_cast<size_t>(required));
    // Advancing waits until the copy is done. After a refusal for a small buffer, the application
    // can call again with a larger one and get the same sequence number.
    if (tag != nullptr) {
        tag->nextSequenceNumber();
    }
    return required;
}

int32_t SDKAgent::setTag(const uint8_t* bytes) {
    if (!isActive()) {
        return -1;
    }
    // Testing the header before continueFromCaller means that null or foreign bytes do not create
    // a tag for the thread.
    if (!hasTagHeader(bytes)) {
        kitDebug(isTaggingDebug(), "ziz.set_tag: %s", "tag not started or not valid");
        return -1;
    }
    agent::TraceTag* tag =
        continueFromCaller(this, [&](agent::TraceTag& parsed) { parsed.parseBinary(bytes, kTagSize); });
    if (tag == nullptr) {
        return -1;
    }
    logTag("set_tag", bytes, tag);
    return 0;
}

int32_t SDKAgent::setTagFromString(const char* text) {
    if (!isActive()) {
        return -1;
    }
    const int32_t length = tagTextLength(text);
    // Null and overlong text (-1) and empty text (0) end here, before the thread's tag is looked
    // up or made.
    if (length <= 0) {
        kitDebug(isTaggingDebug(), "ziz.set_tag_from_string: %.*s, tag=<null>", length > 0 ? length : 0,
                 text != nullptr ? text : "");
        return -1;
    }
    agent::TraceTag* tag =
        continueFromCaller(this, [&](agent::TraceTag& parsed) { parsed.parseString(text); });
    if (tag == nullptr) {
        return -1;
    }
    kitDebug(isTaggingDebug(), "ziz.set_tag_from_string: tag_id=%d, tag=%s", tag->getTagId(), text);
    return 0;
}

int32_t SDKAgent::setCustomTag(const uint8_t* bytes, int32_t count) {
    if (!isActive()) {
        return -1;
    }
    if (bytes == nullptr || count <= 0) {
        kitDebug(isTaggingDebug(), "ziz.set_customtag: %s", "no custom tag specified");
        return -1;
    }
    // Longer custom tags are cut, not refused. The shortened count is what gets copied, passed on
    // and returned, so a result below the count passed in tells the application that bytes were
    // dropped.
    if (count > SDKMethodRegistry::kMaxTextLength) {
        count = SDKMethodRegistry::kMaxTextLength;
    }
    agent::TraceTag* tag = agent::TraceTag::getOrCreateCurrent(this, this);
    // The cast is unchecked: it relies on tags made for this agent carrying SDKTagData. Missing
    // tag and missing data share the failure below.
    SDKTagData* data = tag != nullptr ? static_cast<SDKTagData*>(tag->getTagData()) : nullptr;
    if (data == nullptr) {
        getLog()->log(util::Log::kSevere, "Error during set_tag: failed to create trace tag");
        return -1;
    }
    // The tag keeps the copy until the server path's start has sent it.
    const uint8_t* copy = data->copyCustomTag(bytes, count);
    tag->continueFromCustomTag(copy, count, -1);
    // This mark makes startServerTrellway send a linked root path instead of a plain one; that
    // method clears it again.
    tag->setLinked(true);
    if (isTaggingDebug()) {
        char hex[200];
        hexPairs(copy, count, hex);
        kitDebug(true, "ziz.set_customtag: tag_id=%d, customTag=%s", tag->getTagId(), hex);
    }
    return count;
}

// Answers 1 or 0, unlike the set calls with their 0 and -1. It works on a temporary tag, does not
// ask isActive and leaves the thread's tag alone, so it can be called before setTag to test the
// input.
int32_t SDKAgent::isTagValid(const uint8_t* bytes) {
    const bool debug = isTaggingDebug();
    if (bytes == nullptr) {
        kitDebug(debug, "ziz.is_tag_valid: %s", "tag is invalid (tag=<null>)");
        return 0;
    }
    if (!hasTagHeader(bytes)) {
        kitDebug(debug, "ziz.is_tag_valid: %s", "tag is invalid (corrupted buffer content)");
        return 0;
    }
    agent::TraceTag parsed(this, -1);
    parsed.parseBinary(bytes, kTagSize);
    if (!parsed.hasTagId()) {
        kitDebug(debug, "ziz.is_tag_valid: %s", "tag is invalid (tag_id=-1)");
        return 0;
    }
    if (debug) {
        const util::String text = parsed.toString(false);
        kitDebug(true, "ziz.is_tag_valid: tag is valid (tag_id=%d, tag=%s)", parsed.getTagId(), text.c_str());
    }
    return 1;
}

// Reports a link for an outgoing call, taken from the inbound tag when one is given and otherwise
// from the thread's tag. An inbound tag must have the same id as the thread's tag, if there is
// one.
void SDKAgent::linkClientTrellway(bool synchronous, const uint8_t* inbound) {
    if (!isActive()) {
        return;
    }
    const char* mode = synchronous ? "synchronous" : "asynchronous";
    agent::TraceTag* current = agent::TraceTag::getCurrent(this);
    char inboundText[200] = "";
    if (hasTagHeader(inbound)) {
        agent::TraceTag::binaryToString(inbound, kTagSize, inboundText, sizeof inboundText);
    }
    int32_t linkTagId;
    int32_t linkSequence;
    int32_t linkFlags;
    // A null inbound with no current tag comes this way too, so that hasTagId ends the call with a
    // log entry. In the other branch current is therefore never null.
    if (inbound != nullptr || current == nullptr) {
        agent::TraceTag parsed(this, -1);
        if (hasTagHeader(inbound)) {
            parsed.parseBinary(inbound, kTagSize);
        }
        if (!parsed.hasTagId()) {
            getLog()->logFormatted(util::Log::kSevere,
                                   "link_client_trellway: inbound tag (tag=%s) not valid in this context",
                                   inboundText);
            return;
        }
        // With inbound id 7 and thread id 9 the call logs both and sends nothing. Without a thread
        // tag there is nothing to compare, and the condition before the send stops the link later.
        if (current != nullptr && current->getTagId() != parsed.getTagId()) {
            const util::String localText = current->toString(false);
            getLog()->logFormatted(
                util::Log::kSevere,
                "link_client_trellway: inbound tag id (tag_id=%d, tag=%s) does not match local "
                "tag id (tag_id=%d, tag=%s)",
                parsed.getTagId(), inboundText, current->getTagId(), localText.c_str());
            return;
        }
        linkTagId = parsed.getTagId();
        // The sequence number comes from the inbound tag because the thread's tag may have moved
        // on since getTag handed this one out. The link has to name the number that travelled with
        // the tag.
        linkSequence = parsed.getSequenceNumber();
        linkFlags = parsed.getFlags();
    } else {
        linkTagId = current->getTagId();
        linkSequence = current->getSequenceNumber();
        linkFlags = current->getFlags();
    }
    agent::communication::EventSender* sender = getEventSender();
    if (current != nullptr && sender != nullptr && linkTagId >= 0 &&
        (linkFlags & agent::TraceTag::kAsyncFlag) == 0) {
        const bool queued = synchronous ? sender->sendInsertLink(-1, linkTagId, linkSequence, 102, 0)
                                        : sender->sendInsertAsyncLink(-1, linkTagId, linkSequence, 102, 0);
        if (!queued) {
            // endServerTrellway reports this count in the end event, so a link that could not be
            // queued still shows up there.
            current->incrementSkippedEvents();
        }
        kitDebug(isTaggingDebug(), "ziz.link_client_trellway: %s path, tag_id=%d, tag=%s", mode, linkTagId,
                 inboundText);
    } else {
        kitDebug(isTaggingDebug(), "ziz.link_client_trellway: %s path, tag not started", mode);
    }
}

void SDKAgent::linkClientTrellwayFromString(bool synchronous, const char* text) {
    if (!isActive()) {
        return;
    }
    const int32_t length = tagTextLength(text);
    agent::TraceTag parsed(this, -1);
    if (length > 0) {
        parsed.parseString(text);
    }
    uint8_t binary[kTagSize];
    // binaryOf runs only for a tag with an id, and a failure of either leaves the method, so
    // binary is filled before it is passed on.
    if (!parsed.hasTagId() || !binaryOf(parsed, binary)) {
        getLog()->logFormatted(util::Log::kWarning,
                               "Could not link client trellway from invalid trace tag: %.*s",
                               text != nullptr ? static_cast<int>(strnlen(text, kMaxTagText)) : 4,
                               text != nullptr ? text : "null");
        return;
    }
    // Going through the binary form gives text tags the same checks as binary ones, including the
    // comparison with the thread's tag id.
    linkClientTrellway(synchronous, binary);
}

void SDKAgent::linkClientTrellwayByCustomTag(bool synchronous, const uint8_t* bytes, int32_t count) {
    if (!isActive()) {
        return;
    }
    if (bytes == nullptr || count <= 0) {
        kitDebug(isTaggingDebug(), "ziz.link_client_trellway_by_customtag: %s", "no custom tag specified");
        return;
    }
    if (count > SDKMethodRegistry::kMaxTextLength) {
        count = SDKMethodRegistry::kMaxTextLength;
    }
    agent::TraceTag* tag = agent::TraceTag::getOrCreateCurrent(this, this);
    if (tag == nullptr) {
        getLog()->log(util::Log::kSevere, "Error on creating new TraceTag");
        return;
    }
    // The number is taken before the sender is looked up, so it is used up even when there is no
    // sender.
    const int32_t sequence = tag->nextSequenceNumber();
    agent::communication::EventSender* sender = getEventSender();
    if (sender != nullptr) {
        // The event is written before the call returns: the bytes need no copy.
        sender->sendInsertCustomLink(-1, tag->getTagId(), sequence, 102, 0, synchronous ? 0 : 1, bytes,
                                     count);
    }
    if (isTaggingDebug()) {
        char hex[200];
        hexPairs(bytes, count, hex);
        kitDebug(true, "ziz.link_client_trellway_by_customtag: %s path, tag_id=%d, customTag=%s",
                 synchronous ? "synchronous" : "asynchronous", tag->getTagId(), hex);
    }
}

// Starts the path on the server side, after setTag, setTagFromString or setCustomTag has continued
// the thread's tag. With no tag on the thread a new one is made; an existing tag must be started,
// continued and not asynchronous.
void SDKAgent::startServerTrellway() {
    if (!isActive()) {
        return;
    }
    agent::TraceTag* tag = agent::TraceTag::getCurrent(this);
    if (tag == nullptr) {
        tag = agent::TraceTag::getOrCreateCurrent(this, this);
        if (tag == nullptr) {
            getLog()->log(util::Log::kSevere, "ziz.start_server_trellway: failed to create trace tag");
            return;
        }
    } else if (!tag->isStarted() || !tag->isContinued() || tag->isAsync()) {
        kitDebug(isTaggingDebug(), "ziz.start_server_trellway: %s", "tag not started");
        return;
    }
    agent::communication::EventSender* sender = getEventSender();
    if (sender == nullptr) {
        return;
    }
    technology::shared::event::StartPathArguments arguments;
    arguments.m_tagId = tag->getTagId();
    arguments.m_previousAgentId = tag->getPrevAgentId();
    arguments.m_previousTagId = tag->getPrevTagId();
    arguments.m_previousTagHopCount = tag->getPrevTagHopCount();
    arguments.m_rootAgentId = tag->getRootAgentId();
    arguments.m_rootTagId = tag->getRootTagId();
    arguments.m_flags = 102;
    arguments.m_value = callingThreadId();
    arguments.m_customTag = tag->getCustomTag();
    arguments.m_customTagLength = tag->getCustomTagLength();
    arguments.m_text = technology::shared::event::TextArgument(nullptr, 0, 367);
    // Read before setLinked(false) below, since it selects both the kind of event and the change
    // of root.
    const bool linked = tag->isLinked();
    const bool queued =
        linked ? sender->sendStartLinkedRootPath(-1, arguments) : sender->sendStartPath(-1, arguments);
    if (!queued) {
        // Marking the tag asynchronous makes endServerTrellway turn it away, so no end event
        // follows a start that was not queued.
        tag->setAsync(true);
    } else if (linked) {
        // After a linked root path the tag is its own root. The event was filled earlier and holds
        // the root values from before this change.
        tag->setRoot(tag->getAgentId(), tag->getTagId());
    }
    // Cleared whether or not the event was queued, so the mark from setCustomTag counts for one
    // start.
    tag->setLinked(false);
    if (isTaggingDebug()) {
        const util::String text = tag->toString(false);
        kitDebug(true, "ziz.start_server_trellway: tag_id=%d, tag=%s", tag->getTagId(), text.c_str());
    }
}

void SDKAgent::endServerTrellway() {
    if (!isActive()) {
        return;
    }
    agent::TraceTag* tag = agent::TraceTag::getCurrent(this);
    agent::communication::EventSender* sender = getEventSender();
    // The same state that startServerTrellway asks of an existing tag, apart from isStarted.
    // Nothing is reset on this way out.
    if (tag == nullptr || !tag->isContinued() || tag->isAsync() || sender == nullptr) {
        kitDebug(isTaggingDebug(), "ziz.end_server_trellway: %s", "tag not started");
        return;
    }
    sender->addEndPathEvent(-1, tag->getTagId(), tag->getSkippedEvents(), 0);
    if (isTaggingDebug()) {
        const util::String text = tag->toString(false);
        kitDebug(true, "ziz.end_server_trellway: tag_id=%d, tag=%s", tag->getTagId(), text.c_str());
    }
    // Reset comes last because the end event and the log line still read the id, the skipped count
    // and the text from the tag.
    tag->reset();
}

}  // namespace sdk
}  // namespace technology
