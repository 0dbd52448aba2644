#pragma once

#include <cstdint>

#include "agent/CapturedArgument.h"
#include "agent/LinkId.h"
#include "agent/TraceTag.h"
#include "agent/TrellwayId.h"
#include "util/ArrayList.h"
#include "util/String.h"
#include "util/TextRef.h"

namespace technology {
namespace shared {
namespace event {
struct DBStatementResult;
struct DBStatementTimes;
struct ExceptionArguments;
struct StartPathArguments;
}  // namespace event
}  // namespace shared
}  // namespace technology

namespace agent {

class Agent;
class Attachment;

// One transaction path of a host that drives the master agent: it turns the host's calls (method entered
// and left, exception, log, link, start and end of the path) into events of the agent's event sender, each
// with the path's sub-agent id first and with the tag id, hop count and times filled in from the path's own
// trace tag (its agent id is the sub-agent id, the agent's own for -1) and the agent's time provider.
//
// A tick of 0 is replaced by the agent time provider's current tick, a CPU time of 0 by the calling thread's
// CPU time. Operations that need an active path (the event channel ready, the path started and not
// asynchronous) send nothing when it is not.
//
// Threads: a path object is used by one host thread at a time; it has no lock. The event sender is
// thread-safe.
class Trellway {
public:
    typedef util::ArrayList<Attachment*> AttachmentList;
    typedef util::ArrayList<CapturedArgument> CapturedArgumentList;

    // agent (not owned) must outlive the path; id (may be null, not owned) is the path's identity.
    Trellway(Agent* agent, TrellwayId* id, int32_t subAgentId);
    Trellway(const Trellway&) = delete;
    Trellway& operator=(const Trellway&) = delete;
    // Deletes the tag.
    virtual ~Trellway();

    // The event channel is ready, the path started and not asynchronous.
    bool isActive();

    // ---- method events
    // MethodEntry with the path's tag id and next hop count; the serial number, -1 when refused or not sent.
    int32_t enter(int32_t methodId, int32_t serialNo, const AttachmentList* attachments,
                  const CapturedArgumentList* arguments, int64_t tickCount, int64_t cpuTime);
    bool enterRaw(int32_t serialNo, int32_t tagId, int32_t methodId, int32_t hopCount,
                  const AttachmentList* attachments, const CapturedArgumentList* arguments, int64_t tickCount,
                  int64_t cpuTime);
    // MethodExit; false when not active; a negative serial number sends nothing and answers true.
    bool exit(int32_t serialNo, const AttachmentList* attachments, const CapturedArgument* returnValue,
              int64_t tickCount, int64_t cpuTime);
    bool exitRaw(int32_t serialNo, const AttachmentList* attachments, const CapturedArgument* returnValue,
                 int64_t tickCount, int64_t cpuTime, int32_t hopCount);
    // MethodException with the exception text as a one-element text list; hop count -1: the next hop count
    // (and the path must be active).
    bool exitWithException(int32_t serialNo, const AttachmentList* attachments, const util::TextRef* text,
                           int64_t tickCount, int64_t cpuTime, int32_t hopCount);

    // ---- exceptions and logs
    bool exception(int32_t methodId, const util::TextRef* message, const util::TextRef* throwableClass,
                   int64_t tickCount);
    // further: frames of the exception (null: the short form).
    bool exceptionRaw(int32_t methodId, int32_t tagId, const util::TextRef* message,
                      const util::TextRef* throwableClass,
                      const technology::shared::event::ExceptionArguments* further, int64_t tickCount,
                      int32_t hopCount);
    bool exceptionWithErrorType(int32_t methodId, int32_t tagId, const util::TextRef* message,
                                const util::TextRef* throwableClass,
                                const technology::shared::event::ExceptionArguments* further, int64_t tickCount,
                                int32_t hopCount, int32_t errorType);
    // tagId -1: the path's; hopCount -1: the next hop count.
    bool log(int32_t methodId, int32_t level, const util::TextRef* loggerName, const util::TextRef* message,
             int64_t tickCount, int32_t tagId, int32_t hopCount);

    // ---- links
    bool insertLink(bool async, int8_t taggingSensorId, const LinkId* linkId, int64_t tickCount);
    bool insertLinkRaw(bool async, int32_t tagId, int32_t entryHopCount, int8_t taggingSensorId,
                       int64_t tickCount);
    // A new link id of kind 1 carrying the tag's binary form (the hop count advanced once); null when the
    // path was never started. Owned by the caller.
    LinkId* createLinkId();

    // ---- path start and end
    // The serial number of the root node, -2 on failure. cross holds four int32 (null: four -1).
    int32_t startRootPath(int64_t tickCount, int32_t value, const util::TextRef* secondText,
                          const util::TextRef* tagInfo, int8_t byteValue, const int32_t* cross);
    int32_t startRootPathDefault(int32_t value, const util::TextRef* secondText, const util::TextRef* tagInfo,
                                 int8_t byteValue, int64_t tickCount);
    void startRootPathRaw(int32_t tagId, const util::TextRef* tagInfo, int8_t byteValue, int32_t value,
                          const util::TextRef* secondText, int64_t tickCount, const int32_t* cross);
    // Continues the path from linkId (required); linked decides between StartLinkedRootPath and StartPath
    // for a trace tag (a custom tag always links).
    bool startPath(int32_t value, const util::TextRef* text, bool linked, int8_t byteValue, const LinkId* linkId,
                   int64_t tickCount);
    bool startPathRaw(const technology::shared::event::StartPathArguments& arguments);
    bool startLinkedRootPathRaw(const technology::shared::event::StartPathArguments& arguments);
    // EndPath when started and synchronous; a started tag is reset in every case. True when it was started.
    bool endPath();
    bool endPathRaw(int32_t tagId);

    // ---- pass-through events
    void sendDBStatementAggregate(const char* statement, int32_t c, int32_t d, int32_t timesCount,
                                  const technology::shared::event::DBStatementTimes* times, int32_t resultsCount,
                                  const technology::shared::event::DBStatementResult* results);
    bool sendConnectionPool(int32_t subAgentId, int32_t poolId, int32_t value, const util::TextRef* text1,
                            const util::TextRef* text2, const util::TextRef* text3, const util::TextRef* text4,
                            const util::TextRef* text5, const util::TextRef* text6, int32_t secondValue,
                            const util::TextRef* text7);
    bool sendCompilationTime(int32_t subAgentId, int32_t value, int64_t time1, int64_t time2, int64_t time3,
                             const util::TextRef* text);

    // ---- tag queries
    // The agent's next serial number while capture is on, else -1.
    int32_t getSerialNo();
    // The tag's text form into buffer (with its NUL) when it fits; the hop count is then advanced once and
    // the result is 1, else 0 and nothing is written (also for a path not started).
    int32_t getTagAsString(char* buffer, int32_t size);
    util::String getTagText() const;
    int32_t getTagId() const { return m_tag != nullptr ? m_tag->getTagId() : -1; }
    TrellwayId* getId() const { return m_id; }
    int32_t getSubAgentId() const { return m_subAgentId; }
    TraceTag* getTag() const { return m_tag; }
    static int32_t binaryToString(const uint8_t* bytes, uint32_t length, char* out, uint32_t outSize) {
        return TraceTag::binaryToString(bytes, length, out, outSize);
    }
    static int32_t stringToBinary(const char* text, uint8_t* out, uint32_t outSize) {
        return TraceTag::stringToBinary(text, out, outSize);
    }

private:
    bool isStarted() const { return m_tag != nullptr && m_tag->isStarted(); }
    bool isAsync() const { return m_tag == nullptr || m_tag->isAsync(); }
    int64_t tickOr(int64_t tickCount) const;
    int64_t cpuTimeOr(int64_t cpuTime) const;
    bool isEventChannelReady() const;
    // The path's tag continues from a trace tag's binary form; false (nothing changed) when it does not
    // parse, has no tag id or is asynchronous.
    bool continueFromLink(const LinkId& linkId, int32_t requestedTagId);

    TraceTag* m_tag;
    // The one value an exit sends (its return value or exception text), kept for reuse.
    CapturedArgumentList m_capturedValues;
    Agent* m_agent;
    TrellwayId* m_id;
    int32_t m_subAgentId;
};

// The argument bit set of n captured arguments: the low n bits set, all 32 for 32 or more, 0 for none.
uint32_t argumentBitSet(int32_t count);

}  // namespace agent
