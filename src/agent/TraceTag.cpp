/*
 * Turns a trace tag into its text and binary forms and back, and follows the path node a thread is
 * on. Both forms pass through one Fields value: currentFields fills it for writing, while readText
 * or readBinary fills it for accept, which stores it after the server id check. Paths begin with
 * startRootPath or a continue method, which take their ids through takeNode. A started tag needs
 * reset before a new root path, because startRootPath keeps the ids of a started one. The current
 * tag lives under the agent's thread key.
 */
#include "agent/TraceTag.h"

#include <apr_errno.h>
#include <apr_thread_proc.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/Attachment.h"
#include "agent/BaseAgent.h"
#include "agent/communication/ByteBuffer.h"
#include "util/Log.h"

namespace agent {

namespace {

// The first number is the version, the other seven are the Fields members in order; readText
// expects the same sequence.
constexpr const char* kTextFormat = "FW%d;%d;%d;%d;%d;%d;%d;%d";
constexpr const char* kTextFormatWithTrue = "FW%d;%d;%d;%d;%d;%d;%d;%d;true";
constexpr int32_t kFieldCount = 7;

// Reads one signed decimal int32 at text as the "%d" of a scanf does: white space, an optional sign, then
// digits; a value outside the int32 range is no number. On success end points past the digits.
bool readInt32(const char* text, const char** end, int32_t& value) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    // The sign is stepped over only for this check, since strtoll reports 0 for text without
    // digits. It then parses from text, sign included: "-12;5" gives -12 and leaves end at the
    // ';'.
    const char* digits = text;
    if (*digits == '-' || *digits == '+') {
        ++digits;
    }
    if (*digits < '0' || *digits > '9') {
        return false;
    }
    // strtoll sets errno on a range error but does not clear it on success, so a leftover ERANGE
    // would refuse a good number.
    errno = 0;
    char* stop = nullptr;
    const long long parsed = std::strtoll(text, &stop, 10);
    // ERANGE catches values too large for long long; the comparisons catch those that fit there
    // but not in int32, such as 2147483648.
    if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    *end = stop;
    return true;
}

int32_t readBigEndianInt(const uint8_t* bytes) {
    // The bytes are widened to unsigned before shifting, so a top byte of 0x80 or more does not
    // overflow a signed int. FF FF FF FE becomes -2.
    const uint32_t value = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
    return static_cast<int32_t>(value);
}

void writeBigEndianInt(int32_t value, uint8_t* out) {
    const uint32_t bits = static_cast<uint32_t>(value);
    out[0] = static_cast<uint8_t>(bits >> 24);
    out[1] = static_cast<uint8_t>(bits >> 16);
    out[2] = static_cast<uint8_t>(bits >> 8);
    out[3] = static_cast<uint8_t>(bits);
}

apr_threadkey_t* currentTagKeyOf(BaseAgent* agent) {
    return agent != nullptr ? agent->getCurrentTagKey() : nullptr;
}

}  // namespace

void deleteThreadTraceTag(void* tag) {
    delete static_cast<TraceTag*>(tag);
}

// ---- construction

TraceTag::TraceTag(BaseAgent* agent, int32_t fixedAgentId)
    : m_agent(agent),
      m_agentId(kNone),
      m_tagId(kNone),
      m_sequenceNumber(1),
      m_rootAgentId(kNone),
      m_rootTagId(kNone),
      m_flags(0),
      m_customTag(nullptr),
      m_customTagLength(0),
      m_linked(false),
      m_skippedEvents(0),
      m_started(false),
      m_continued(false),
      m_prevAgentId(kNone),
      m_prevTagId(kNone),
      m_prevHopCount(kNone),
      m_rootSerialNo(kNone),
      m_tagData(nullptr),
      m_attachmentMask(0),
      m_attachments(),
      m_fixedAgentId(fixedAgentId) {
    // reset reads the attachment mask and the tag data pointer, so both must be initialised before
    // this call.
    reset();
}

TraceTag::~TraceTag() {
    delete m_tagData;
}

// ---- the current tag

TraceTag* TraceTag::getCurrent(BaseAgent* agent) {
    apr_threadkey_t* key = currentTagKeyOf(agent);
    void* value = nullptr;
    if (key == nullptr || apr_threadkey_private_get(&value, key) != APR_SUCCESS) {
        return nullptr;
    }
    return static_cast<TraceTag*>(value);
}

TraceTag* TraceTag::getOrCreateCurrent(BaseAgent* agent, TagDataFactory* factory) {
    apr_threadkey_t* key = currentTagKeyOf(agent);
    void* value = nullptr;
    if (key == nullptr || apr_threadkey_private_get(&value, key) != APR_SUCCESS) {
        return nullptr;
    }
    if (value != nullptr) {
        return static_cast<TraceTag*>(value);
    }
    TraceTag* tag = new TraceTag(agent, kNone);
    if (factory != nullptr) {
        tag->setTagData(factory->createTagData());
    }
    // If the key cannot be written, nothing else would refer to the tag, so it is deleted together
    // with its factory data.
    if (apr_threadkey_private_set(tag, key) != APR_SUCCESS) {
        delete tag;
        return nullptr;
    }
    return tag;
}

void TraceTag::releaseCurrent(BaseAgent* agent) {
    TraceTag* tag = getCurrent(agent);
    if (tag == nullptr) {
        return;
    }
    // The key is cleared before the delete, so neither getCurrent nor the key's destructor at
    // thread end can reach a freed tag.
    apr_threadkey_private_set(nullptr, currentTagKeyOf(agent));
    delete tag;
}

// ---- path operations

void TraceTag::reset() {
    // The agent id is not touched here; takeNode replaces it when the next path starts. Tag data
    // and the fixed agent id outlive the path.
    m_tagId = kNone;
    m_sequenceNumber = 1;
    m_rootAgentId = kNone;
    m_rootTagId = kNone;
    m_flags = 0;
    m_customTag = nullptr;
    m_customTagLength = 0;
    m_linked = false;
    // The count belongs to one path: it is reported with that path's end.
    m_skippedEvents = 0;
    m_started = false;
    m_continued = false;
    m_prevAgentId = kNone;
    m_prevTagId = kNone;
    m_prevHopCount = kNone;
    m_rootSerialNo = kNone;
    if (m_attachmentMask != 0) {
        // The slots are only emptied; the attachments they pointed to are not deleted.
        for (Attachment*& slot : m_attachments) {
            slot = nullptr;
        }
    }
    m_attachmentMask = 0;
    if (m_tagData != nullptr) {
        m_tagData->reset();
    }
}

void TraceTag::takeNode(int32_t tagId) {
    // A given id such as 7 is used as it is, and -1 draws the agent's next id. Without an agent -1
    // stays, so hasTagId is false and nextSequenceNumber does not count.
    m_tagId = tagId != kNone || m_agent == nullptr ? tagId : m_agent->nextTagId();
    if (m_fixedAgentId != kNone || m_agent == nullptr) {
        m_agentId = m_fixedAgentId;
    } else {
        m_agentId = static_cast<int32_t>(m_agent->getAgentId());
    }
}

void TraceTag::startRootPath(int32_t rootSerialNo, int32_t tagId) {
    if (!m_started) {
        takeNode(tagId);
        m_sequenceNumber = 1;
        // The root ids are copies of the node ids, so takeNode has to run before these lines.
        m_rootAgentId = m_agentId;
        m_rootTagId = m_tagId;
        m_flags = 0;
        m_started = true;
        m_continued = false;
    }
    m_rootSerialNo = rootSerialNo;
}

void TraceTag::continueNode(int32_t tagId, int32_t prevAgentId, int32_t prevTagId, int32_t prevHopCount) {
    // Root, flags and sequence number are left alone here: continuePath sets the first two
    // afterwards, while a custom tag path keeps what the tag held.
    takeNode(tagId);
    m_prevAgentId = prevAgentId;
    m_prevTagId = prevTagId;
    m_prevHopCount = prevHopCount;
    m_started = true;
    m_continued = true;
}

void TraceTag::continuePath(int32_t prevAgentId, int32_t prevTagId, int32_t prevHopCount, int32_t rootAgentId,
                            int32_t rootTagId, int32_t flags, int32_t tagId) {
    continueNode(tagId, prevAgentId, prevTagId, prevHopCount);
    m_rootAgentId = rootAgentId;
    m_rootTagId = rootTagId;
    m_flags = flags;
}

void TraceTag::continueFrom(const TraceTag& other, int32_t tagId) {
    // The other tag's current sequence number becomes this tag's previous hop count and does not
    // grow by being read. All values are passed by copy, so they are fixed before this tag
    // changes.
    continuePath(other.m_agentId, other.m_tagId, other.m_sequenceNumber, other.m_rootAgentId, other.m_rootTagId,
                 other.m_flags, tagId);
}

void TraceTag::continueFromCustomTag(const uint8_t* bytes, int32_t length, int32_t tagId) {
    if (bytes == nullptr || length == 0) {
        warn("Could not continue path from customTag: null");
        return;
    }
    // A custom tag brings no numeric ids that are read here, so the previous node is recorded as
    // -1.
    continueNode(tagId, kNone, kNone, kNone);
    m_customTag = bytes;
    m_customTagLength = length;
}

void TraceTag::setTagData(TagData* data) {
    // Setting the pointer already held must not delete it, or the tag would keep freed data.
    if (data != m_tagData) {
        delete m_tagData;
        m_tagData = data;
    }
}

int32_t TraceTag::nextSequenceNumber() {
    const int32_t current = m_sequenceNumber;
    if (m_tagId != kNone) {
        // The caller gets the number before the increment: a fresh path returns 1 and then holds
        // 2. Adding as unsigned makes 2147483647 wrap to -2147483648 instead of overflowing a
        // signed int.
        m_sequenceNumber = static_cast<int32_t>(static_cast<uint32_t>(current) + 1u);
    }
    return current;
}

// ---- attachments

void TraceTag::setAttachment(int32_t index, Attachment* attachment) {
    if (index < 0 || index >= kAttachmentSlots) {
        return;
    }
    if (attachment != nullptr) {
        m_attachments[index] = attachment;
        const int32_t type = attachment->getType();
        if (type >= 0 && type < kAttachmentSlots) {
            // A TestNodeAttachment, type 22, sets 0x400000. The unsigned 1 keeps the shift defined
            // for type 31 as well.
            m_attachmentMask |= 1u << type;
        }
    } else {
        m_attachments[index] = nullptr;
        m_attachmentMask &= ~(1u << index);
    }
}

Attachment* TraceTag::getAttachment(int32_t index) const {
    return index >= 0 && index < kAttachmentSlots ? m_attachments[index] : nullptr;
}

// ---- the two forms

int32_t TraceTag::serverIdOfAgent() const {
    return m_agent != nullptr ? m_agent->getServerId() : kNone;
}

TraceTag::Fields TraceTag::currentFields() const {
    return Fields{serverIdOfAgent(), m_agentId, m_tagId, m_sequenceNumber, m_rootAgentId, m_rootTagId, m_flags};
}

int32_t TraceTag::formatText(const Fields& f, bool withTrue, char* out, uint32_t outSize) {
    // snprintf returns the length the full text needs even when it had to cut it, which
    // binaryToString compares with its space.
    return std::snprintf(out, outSize, withTrue ? kTextFormatWithTrue : kTextFormat, kVersion, f.serverId,
                         f.agentId, f.tagId, f.sequenceNumber, f.rootAgentId, f.rootTagId, f.flags);
}

util::String TraceTag::toString(bool withTrue) const {
    // Eight numbers of at most 11 characters, "FW", seven separators and ";true" make 102, so with
    // the NUL the text always fits.
    char text[kMaxTextLength + 1];
    formatText(currentFields(), withTrue, text, sizeof text);
    return util::String(text);
}

TraceTag::TextResult TraceTag::readText(const char* text, int32_t& version, Fields& fields) {
    if (text == nullptr || text[0] != 'F' || text[1] != 'W') {
        return TextResult::kNoTag;
    }
    // "FW%d;" for the version, then ";%d;%d;%d;%d;%d;%d;%d" from the text's first ';', as scanf reads them:
    // white space before a number is skipped and whatever follows the seventh number is not looked at (a
    // line end, ";true", further fields). Numbers outside the int32 range are refused.
    const char* at = text + 2;
    if (!readInt32(at, &at, version)) {
        return TextResult::kNoTag;
    }
    if (version != kVersion) {
        return TextResult::kBadVersion;
    }
    // The search skips whatever stands between the version and the first ';'.
    // "FW1;5;10;20;3;10;20;2" then gives server 5, agent 10, tag 20, sequence number 3, root 10
    // and 20, and flags 2.
    at = std::strchr(text, ';');
    if (at == nullptr) {
        return TextResult::kNoTag;
    }
    int32_t values[kFieldCount];
    for (int32_t& value : values) {
        if (*at != ';' || !readInt32(at + 1, &at, value)) {
            return TextResult::kNoTag;
        }
    }
    // The caller's fields are written only once all seven numbers have been read.
    fields = Fields{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
    return TextResult::kTag;
}

void TraceTag::parseString(const char* text) {
    int32_t version = 0;
    Fields fields{};
    switch (readText(text, version, fields)) {
        case TextResult::kTag:
            accept(fields);
            break;
        case TextResult::kBadVersion:
            warn("Ignoring TraceTag with unsupported version: %d", version);
            break;
        // Text that is no tag at all is passed over without a log entry.
        case TextResult::kNoTag:
            break;
    }
}

TraceTag::Fields TraceTag::readBinary(const uint8_t* bytes) {
    return Fields{readBigEndianInt(bytes + 2),  readBigEndianInt(bytes + 6),  readBigEndianInt(bytes + 10),
                  readBigEndianInt(bytes + 14), readBigEndianInt(bytes + 18), readBigEndianInt(bytes + 22),
                  readBigEndianInt(bytes + 26)};
}

void TraceTag::writeBinaryTo(const Fields& f, uint8_t* out) {
    out[0] = static_cast<uint8_t>(kVersion);
    out[1] = static_cast<uint8_t>(kBinarySize);
    const int32_t values[kFieldCount] = {f.serverId,    f.agentId,   f.tagId, f.sequenceNumber,
                                         f.rootAgentId, f.rootTagId, f.flags};
    for (int32_t i = 0; i < kFieldCount; ++i) {
        // Two header bytes come first, so value i starts at 2 + 4 * i; the last one fills bytes 26
        // to 29 and completes the 30.
        writeBigEndianInt(values[i], out + 2 + 4 * i);
    }
}

communication::ByteBuffer* TraceTag::writeBinary(communication::ByteBuffer* buffer) const {
    if (buffer == nullptr || buffer->remaining() < static_cast<uint32_t>(kBinarySize)) {
        return buffer;
    }
    uint8_t bytes[kBinarySize];
    writeBinaryTo(currentFields(), bytes);
    buffer->put(bytes, sizeof bytes);
    buffer->flip();
    return buffer;
}

communication::ByteBuffer* TraceTag::toBinary() const {
    return writeBinary(new communication::ByteBuffer(kBinarySize));
}

void TraceTag::parseBinary(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr) {
        return;
    }
    // Each header byte is read only after the length shows it exists. Empty input is ignored
    // silently, a wrong version is logged.
    if (length < 1 || bytes[0] != kVersion) {
        if (length >= 1) {
            warn("Ignoring TraceTag with unsupported version: %d", static_cast<int>(bytes[0]));
        }
        return;
    }
    if (length < 2 || bytes[1] != kBinarySize || length < static_cast<uint32_t>(kBinarySize)) {
        // A single byte holds no size to report, so the length is logged instead. Input longer
        // than 30 bytes passes, and the rest is ignored.
        warn("Ignoring TraceTag with invalid size: %d", length < 2 ? static_cast<int>(length)
                                                                   : static_cast<int>(bytes[1]));
        return;
    }
    accept(readBinary(bytes));
}

bool TraceTag::checkServerId(int32_t serverId) const {
    const int32_t own = serverIdOfAgent();
    // This test comes before the comparison because own is -1 when the tag has no agent; a tag
    // carrying -1 would otherwise match.
    if (serverId == kNone) {
        warn("Ignoring TraceTag with invalid serverId: %d, this agent is connected to server with id: %d",
             serverId, own);
        return false;
    }
    if (serverId == own) {
        return true;
    }
    warn("Cross-Server Trellway not supported by this agent, ignoring TraceTag with incompatible serverId: %d, "
         "this agent is connected to server with id: %d",
         serverId, own);
    return false;
}

void TraceTag::accept(const Fields& fields) {
    if (!checkServerId(fields.serverId)) {
        return;
    }
    // Only the node's identity is stored. The started and continued marks and the previous node
    // stay as they were, so reading a tag does not start a path.
    m_agentId = fields.agentId;
    m_tagId = fields.tagId;
    m_sequenceNumber = fields.sequenceNumber;
    m_rootAgentId = fields.rootAgentId;
    m_rootTagId = fields.rootTagId;
    m_flags = fields.flags;
}

int32_t TraceTag::binaryToString(const uint8_t* bytes, uint32_t length, char* out, uint32_t outSize) {
    if (bytes == nullptr || out == nullptr || length < static_cast<uint32_t>(kBinarySize) ||
        bytes[0] != kVersion || bytes[1] != kBinarySize) {
        return -1;
    }
    char text[kMaxTextLength + 1];
    const int32_t textLength = formatText(readBinary(bytes), false, text, sizeof text);
    // The text is built locally first, so out stays untouched on failure. A text of 21 characters
    // needs an outSize of at least 22, because the NUL is copied too.
    if (textLength < 0 || static_cast<uint32_t>(textLength) >= outSize) {
        return -1;
    }
    std::memcpy(out, text, static_cast<size_t>(textLength) + 1);
    return textLength;
}

int32_t TraceTag::stringToBinary(const char* text, uint8_t* out, uint32_t outSize) {
    if (out == nullptr || outSize < static_cast<uint32_t>(kBinarySize)) {
        return -1;
    }
    int32_t version = 0;
    Fields fields{};
    // A null text also ends here, since readText answers it with kNoTag.
    if (readText(text, version, fields) != TextResult::kTag) {
        return -1;
    }
    writeBinaryTo(fields, out);
    return kBinarySize;
}

void TraceTag::warn(const char* format, ...) const {
    util::Log* log = m_agent != nullptr ? m_agent->getLog() : nullptr;
    // Without an agent or a log the message is dropped, and the level is tested before the
    // arguments are touched.
    if (log == nullptr || !log->isLoggable(util::Log::kWarning)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(util::Log::kWarning, format, args);
    va_end(args);
}

}  // namespace agent
