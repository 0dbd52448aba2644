#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent {

class Attachment;
class BaseAgent;
namespace communication {
class ByteBuffer;
}

// Per-thread data that an agent kind keeps with a trace tag; cleared for every new path.
class TagData {
public:
    virtual ~TagData() = default;
    virtual void reset() = 0;
};

// Makes the tag data of a new current tag.
class TagDataFactory {
public:
    virtual ~TagDataFactory() = default;
    virtual TagData* createTagData() = 0;
};

// The identity of one node of a transaction path: the agent and tag id that started the path (the root), the
// agent and tag id of this node, the number of hops behind it and whether it was reached synchronously or
// asynchronously. Tags travel between agents inside the application's own messages in two forms, fixed for
// the whole system:
//
// - text: "FW<version>;<server id>;<agent id>;<tag id>;<sequence number>;<root agent id>;<root tag id>;
//   <flags>", all signed decimal int32, version 1, optionally followed by ";true";
// - binary, 30 bytes, integers big-endian: byte version (1), byte total size (30), then int32 server id,
//   agent id, tag id, sequence number, root agent id, root tag id, flags.
//
// The server id written is the one of the Server the writing agent is connected to; a tag read from either
// form is accepted only when its server id is the reading agent's (never -1). Reading checks the whole input
// first: a malformed or foreign tag is refused and the tag keeps every value it had.
//
// Threads: a tag belongs to one thread (its current tag) or to one transaction path object; it has no lock.
// The agent's tag id counter is atomic, so tags of different threads draw distinct ids.
class TraceTag {
public:
    static constexpr int32_t kVersion = 1;
    static constexpr int32_t kBinarySize = 30;
    static constexpr int32_t kAttachmentSlots = 32;
    static constexpr int32_t kSyncFlag = 2;
    static constexpr int32_t kAsyncFlag = 4;
    static constexpr int32_t kNone = -1;
    // The longest text form ("FW" + version, seven int32 and ";true"), without the terminating NUL.
    static constexpr int32_t kMaxTextLength = 2 + 11 * 8 + 7 + 5;

    // A reset tag of the agent (not owned). fixedAgentId -1 uses the agent's id in every node the tag makes;
    // any other value replaces it.
    TraceTag(BaseAgent* agent, int32_t fixedAgentId);
    // Deletes the tag data.
    virtual ~TraceTag();
    TraceTag(const TraceTag&) = delete;
    TraceTag& operator=(const TraceTag&) = delete;

    // ---- the calling thread's current tag (kept in the agent's current-tag key)

    // Null when there is none or the key cannot be read.
    static TraceTag* getCurrent(BaseAgent* agent);
    // The current tag; when there is none a new tag (agent, -1) with tag data from the factory (when given)
    // becomes current. Null when the key cannot be read or written.
    static TraceTag* getOrCreateCurrent(BaseAgent* agent, TagDataFactory* factory);
    // Deletes the current tag and clears the key; nothing when there is none.
    static void releaseCurrent(BaseAgent* agent);

    // ---- path operations

    // Every member to its reset value: no tag id, sequence number 1, no root, flags 0, no custom tag, not
    // started, continued or linked, no previous node, no root serial number, no attachments; the tag data
    // (kept) is reset.
    void reset();
    // On a tag not yet started: the tag id (the agent's next one when -1), this agent as node and root,
    // sequence number 1, flags 0, started. In every case the root serial number becomes the given one.
    void startRootPath(int32_t rootSerialNo, int32_t tagId);
    // Continues the path of a calling node: tag id and agent id as startRootPath sets them, the previous
    // node, root and flags from the arguments, started and continued. The sequence number stays.
    void continuePath(int32_t prevAgentId, int32_t prevTagId, int32_t prevHopCount, int32_t rootAgentId,
                      int32_t rootTagId, int32_t flags, int32_t tagId);
    // continuePath from another tag's node.
    void continueFrom(const TraceTag& other, int32_t tagId);
    // Continues a path that came as a caller's custom tag (not copied, not owned: it must outlive its use).
    // Without bytes a warning is logged and nothing changes.
    void continueFromCustomTag(const uint8_t* bytes, int32_t length, int32_t tagId);

    void setCustomTag(const uint8_t* bytes, int32_t length) {
        m_customTag = bytes;
        m_customTagLength = length;
    }
    void setLinked(bool linked) { m_linked = linked; }
    // Flags kAsyncFlag when true, else kSyncFlag.
    void setAsync(bool async) { m_flags = async ? kAsyncFlag : kSyncFlag; }
    void setRootSerialNo(int32_t serialNo) { m_rootSerialNo = serialNo; }
    void setRoot(int32_t rootAgentId, int32_t rootTagId) {
        m_rootAgentId = rootAgentId;
        m_rootTagId = rootTagId;
    }
    // Takes ownership; deletes the data held before.
    void setTagData(TagData* data);

    // The current sequence number; on a tag with a tag id the number then grows by one.
    int32_t nextSequenceNumber();
    TraceTag* incrementSkippedEvents() {
        ++m_skippedEvents;
        return this;
    }
    int32_t getSkippedEvents() const { return m_skippedEvents; }

    // ---- getters

    BaseAgent* getAgent() const { return m_agent; }
    int32_t getAgentId() const { return m_agentId; }
    int32_t getTagId() const { return m_tagId; }
    int32_t getSequenceNumber() const { return m_sequenceNumber; }
    int32_t getRootAgentId() const { return m_rootAgentId; }
    int32_t getRootTagId() const { return m_rootTagId; }
    int32_t getFlags() const { return m_flags; }
    int32_t getPrevAgentId() const { return m_prevAgentId; }
    int32_t getPrevTagId() const { return m_prevTagId; }
    int32_t getPrevTagHopCount() const { return m_prevHopCount; }
    int32_t getRootSerialNo() const { return m_rootSerialNo; }
    TagData* getTagData() const { return m_tagData; }
    const uint8_t* getCustomTag() const { return m_customTag; }
    int32_t getCustomTagLength() const { return m_customTagLength; }
    int32_t getFixedAgentId() const { return m_fixedAgentId; }
    bool isStarted() const { return m_started; }
    bool isContinued() const { return m_continued; }
    bool isLinked() const { return m_linked; }
    bool isAsync() const { return (m_flags & kAsyncFlag) != 0; }
    bool hasTagId() const { return m_tagId >= 0; }

    // ---- attachments

    // With an attachment: stored in slot index, and the mask bit of its type set. With null: slot index and
    // mask bit index cleared. An index outside 0..31 changes nothing, nor does a type outside 0..31 set a bit.
    void setAttachment(int32_t index, Attachment* attachment);
    // Null for an empty slot or an index outside 0..31.
    Attachment* getAttachment(int32_t index) const;
    uint32_t getAttachmentMask() const { return m_attachmentMask; }

    // ---- the two forms

    // The text form with the agent's server id; withTrue appends ";true".
    util::String toString(bool withTrue) const;
    // Reads the text form as "FW%d;" and, from the text's first ';', ";%d;%d;%d;%d;%d;%d;%d" as scanf
    // reads them (white space before a number skipped, whatever follows the flags ignored, every number in
    // the int32 range). Accepted only with a known version and the agent's server id; then agent id, tag
    // id, sequence number, root and flags are stored. Anything else leaves the tag as it was (version and
    // server id mismatches are logged).
    void parseString(const char* text);
    // Writes the binary form at the buffer's position and flips the buffer. A null buffer, or one with less
    // than 30 bytes remaining, is returned unchanged.
    communication::ByteBuffer* writeBinary(communication::ByteBuffer* buffer) const;
    // A new buffer of capacity 30 holding the binary form; owned by the caller.
    communication::ByteBuffer* toBinary() const;
    // Reads the binary form from length bytes: fewer than 30 are refused; otherwise as parseString.
    void parseBinary(const uint8_t* bytes, uint32_t length);
    // True for the agent's server id; -1 and other Servers' ids are refused with a warning.
    bool checkServerId(int32_t serverId) const;

    // Conversions without a tag object and without a server id check; they log nothing.
    // The text form of length bytes of binary form into out: its length, or -1 when the input is not a tag
    // (null, fewer than 30 bytes, wrong version or size) or the text and its NUL do not fit (out unchanged).
    static int32_t binaryToString(const uint8_t* bytes, uint32_t length, char* out, uint32_t outSize);
    // The binary form of a text form into out: 30, or -1 when the text is not a tag or out holds fewer than
    // 30 bytes (out unchanged).
    static int32_t stringToBinary(const char* text, uint8_t* out, uint32_t outSize);

private:
    // The seven values of both forms, in wire order.
    struct Fields {
        int32_t serverId;
        int32_t agentId;
        int32_t tagId;
        int32_t sequenceNumber;
        int32_t rootAgentId;
        int32_t rootTagId;
        int32_t flags;
    };
    enum class TextResult { kTag, kNoTag, kBadVersion };

    // Reads a text form (as parseString says); the version is set whenever one could be read.
    static TextResult readText(const char* text, int32_t& version, Fields& fields);
    // Reads a binary form (length at least 30, version and size already checked).
    static Fields readBinary(const uint8_t* bytes);
    static void writeBinaryTo(const Fields& fields, uint8_t* out);
    static int32_t formatText(const Fields& fields, bool withTrue, char* out, uint32_t outSize);

    Fields currentFields() const;
    // The server id check, then the stored values; the server id itself is not stored.
    void accept(const Fields& fields);
    // Tag id (the agent's next one when -1) and agent id (the fixed one, else the agent's) of a new node.
    void takeNode(int32_t tagId);
    // A new node continuing a path: takeNode, the previous node, started and continued.
    void continueNode(int32_t tagId, int32_t prevAgentId, int32_t prevTagId, int32_t prevHopCount);
    int32_t serverIdOfAgent() const;
    void warn(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    BaseAgent* m_agent;
    int32_t m_agentId;
    int32_t m_tagId;
    int32_t m_sequenceNumber;
    int32_t m_rootAgentId;
    int32_t m_rootTagId;
    int32_t m_flags;
    const uint8_t* m_customTag;
    int32_t m_customTagLength;
    bool m_linked;
    int32_t m_skippedEvents;
    bool m_started;
    bool m_continued;
    int32_t m_prevAgentId;
    int32_t m_prevTagId;
    int32_t m_prevHopCount;
    int32_t m_rootSerialNo;
    TagData* m_tagData;
    uint32_t m_attachmentMask;
    Attachment* m_attachments[kAttachmentSlots];
    int32_t m_fixedAgentId;
};

// The destructor of the agent's current-tag key: deletes a thread's tag when the thread ends.
void deleteThreadTraceTag(void* tag);

}  // namespace agent
