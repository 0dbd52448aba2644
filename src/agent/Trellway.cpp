/*
 * Turns a host's calls into events by checking the path's state, filling in missing values and
 * handing the result to the agent's event sender. The Raw methods take tag id, hop count and times
 * from the caller, check only that a sender exists and leave the tag alone; several of the other
 * methods end in them. startRootPath or startPath must set up the tag before method events can
 * flow, and endPath resets it for the next path. A start whose event isn't sent marks the tag
 * asynchronous, which silences the calls that need an active path until the tag is reset.
 */
#include "agent/Trellway.h"

#include <cstring>
#include <memory>

#include "agent/Agent.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/event/MethodEventProviders.h"
#include "technology/shared/event/PathEventProviders.h"
#include "util/TimeProvider.h"

namespace agent {

namespace {

using technology::shared::event::ExceptionArguments;
using technology::shared::event::StartPathArguments;
using technology::shared::event::TextArgument;

// Length -1 marks an absent text, so it stays distinct from a text that is present but has length
// 0.
TextArgument toArgument(const util::TextRef* text) {
    if (text == nullptr) {
        return TextArgument(nullptr, -1, 0);
    }
    return TextArgument(text->getBytes(), text->getLength(), text->getCcsid());
}

// The frames of further under the given method, tick, texts and tag.
ExceptionArguments withHeader(const ExceptionArguments& further, int32_t methodId, int64_t tickCount,
                              const util::TextRef* message, const util::TextRef* throwableClass,
                              int32_t tagId, int32_t hopCount) {
    // The caller's object is const, so a copy is changed. Whatever further held in these six
    // fields is lost, even when message or throwableClass is null: the field then becomes the
    // absent text of toArgument.
    ExceptionArguments arguments(further);
    arguments.m_methodId = methodId;
    arguments.m_tickCount = tickCount;
    arguments.m_message = toArgument(message);
    arguments.m_throwableClass = toArgument(throwableClass);
    arguments.m_tagId = tagId;
    arguments.m_tagHopCount = hopCount;
    return arguments;
}

}  // namespace

uint32_t argumentBitSet(int32_t count) {
    if (count <= 0) {
        return 0;
    }
    // Shifting a 32-bit value by 32 or more is undefined in C++, so these counts must be answered
    // before the shift below.
    if (count >= 32) {
        return 0xffffffffu;
    }
    // For 3 arguments this is 8 - 1 = 7, the three low bits; for 31 it is 0x7fffffff.
    return (uint32_t(1) << count) - 1;
}

// m_tag is declared before m_agent and so is initialized first; it must be built from the
// parameter, as the member isn't set yet at that point.
Trellway::Trellway(Agent* agent, TrellwayId* id, int32_t subAgentId)
    : m_tag(new TraceTag(agent, subAgentId)), m_capturedValues(1), m_agent(agent), m_id(id), m_subAgentId(subAgentId) {}

Trellway::~Trellway() {
    delete m_tag;
}

// A null agent is caught here, while the Raw methods use m_agent directly and need a non-null one.
bool Trellway::isEventChannelReady() const {
    return m_agent != nullptr && m_agent->isEventChannelReady();
}

// The asynchronous test also covers a path whose start event failed, because both start methods
// mark the tag that way.
bool Trellway::isActive() {
    return isEventChannelReady() && isStarted() && !isAsync();
}

// 0 stands for "not given", so a real tick of 0 can't be passed through here. enterRaw, exitRaw
// and exceptionRaw don't call this and hand a 0 on as it is.
int64_t Trellway::tickOr(int64_t tickCount) const {
    return tickCount != 0 ? tickCount : m_agent->getTimeProvider()->getTicks();
}

int64_t Trellway::cpuTimeOr(int64_t cpuTime) const {
    return cpuTime != 0 ? cpuTime : m_agent->getTimeProvider()->getCurrentThreadCpuTime();
}

// ---- method events

int32_t Trellway::enter(int32_t methodId, int32_t serialNo, const AttachmentList* attachments,
                        const CapturedArgumentList* arguments, int64_t tickCount, int64_t cpuTime) {
    // getSerialNo gives -1 while capture is off, so that value can be passed straight in and is
    // refused here before a hop count is used up.
    if (serialNo < 0 || !isActive()) {
        return -1;
    }
    // The number is drawn before the send, so an entry that fails to go out still leaves a gap in
    // the path's hop counts.
    const int32_t hopCount = m_tag->nextSequenceNumber();
    return enterRaw(serialNo, m_tag->getTagId(), methodId, hopCount, attachments, arguments, tickOr(tickCount),
                    cpuTimeOr(cpuTime))
               ? serialNo
               : -1;
}

bool Trellway::enterRaw(int32_t serialNo, int32_t tagId, int32_t methodId, int32_t hopCount,
                        const AttachmentList* attachments, const CapturedArgumentList* arguments, int64_t tickCount,
                        int64_t cpuTime) {
    communication::EventSender* sender = m_agent->getEventSender();
    if (sender == nullptr) {
        return false;
    }
    // The bit set marks every captured argument as present: a list of three gives 7, a null list
    // gives 0.
    const uint32_t bits = arguments != nullptr ? argumentBitSet(static_cast<int32_t>(arguments->size())) : 0;
    return sender->addMethodEntryEvent(m_subAgentId, static_cast<int64_t>(methodId), serialNo, tickCount, cpuTime,
                                       arguments, bits, tagId, hopCount, attachments);
}

bool Trellway::exit(int32_t serialNo, const AttachmentList* attachments, const CapturedArgument* returnValue,
                    int64_t tickCount, int64_t cpuTime) {
    // Activity is tested before the serial number, so a negative serial number on an inactive path
    // answers false, not true.
    if (!isActive()) {
        return false;
    }
    // Matches an enter that answered -1: there is no entry to close, which counts as success and
    // uses no hop count.
    if (serialNo < 0) {
        return true;
    }
    return exitRaw(serialNo, attachments, returnValue, tickOr(tickCount), cpuTimeOr(cpuTime),
                   m_tag->nextSequenceNumber());
}

bool Trellway::exitRaw(int32_t serialNo, const AttachmentList* attachments, const CapturedArgument* returnValue,
                       int64_t tickCount, int64_t cpuTime, int32_t hopCount) {
    communication::EventSender* sender = m_agent->getEventSender();
    if (sender == nullptr) {
        return false;
    }
    // The list is a member shared with exitWithException, so it is emptied before use, and again
    // after the send so that no value stays behind. This shared list is one reason two threads
    // can't use the same path at once.
    m_capturedValues.clear();
    if (returnValue != nullptr) {
        m_capturedValues.add(*returnValue);
    }
    // Without a return value the sender gets a null list rather than an empty one. The result is
    // kept in a variable so that the list can be cleared before returning.
    const bool sent = sender->addMethodExitEvent(m_subAgentId, serialNo, tickCount, cpuTime,
                                                 returnValue != nullptr ? &m_capturedValues : nullptr, hopCount,
                                                 attachments);
    m_capturedValues.clear();
    return sent;
}

bool Trellway::exitWithException(int32_t serialNo, const AttachmentList* attachments, const util::TextRef* text,
                                 int64_t tickCount, int64_t cpuTime, int32_t hopCount) {
    // A caller that brings its own hop count skips the activity test, so the event can go out even
    // on an asynchronous path. Unlike exit, a negative serial number answers false here.
    if (serialNo < 0 || (hopCount == -1 && !isActive())) {
        return false;
    }
    communication::EventSender* sender = m_agent->getEventSender();
    if (sender == nullptr) {
        return false;
    }
    // Drawn only once a sender is known to exist, so a call refused for lack of one leaves the
    // path's counter unchanged.
    if (hopCount == -1) {
        hopCount = m_tag->nextSequenceNumber();
    }
    m_capturedValues.clear();
    if (text != nullptr) {
        m_capturedValues.add(CapturedArgument::ofText(text->getBytes(), text->getLength(), text->getCcsid()));
    }
    const bool sent = sender->sendMethodException(m_subAgentId, serialNo, tickOr(tickCount), cpuTimeOr(cpuTime),
                                                  text != nullptr ? &m_capturedValues : nullptr, hopCount,
                                                  attachments);
    m_capturedValues.clear();
    return sent;
}

// ---- exceptions and logs

bool Trellway::exception(int32_t methodId, const util::TextRef* message, const util::TextRef* throwableClass,
                         int64_t tickCount) {
    if (!isActive()) {
        return false;
    }
    const int32_t hopCount = m_tag->nextSequenceNumber();
    // The null for further selects the short form in exceptionRaw, so this way carries no frames.
    return exceptionRaw(methodId, m_tag->getTagId(), message, throwableClass, nullptr, tickOr(tickCount), hopCount);
}

bool Trellway::exceptionRaw(int32_t methodId, int32_t tagId, const util::TextRef* message,
                            const util::TextRef* throwableClass, const ExceptionArguments* further,
                            int64_t tickCount, int32_t hopCount) {
    communication::EventSender* sender = m_agent->getEventSender();
    if (sender == nullptr) {
        return false;
    }
    // Without frames the texts go to the sender as they came; with frames they are first written
    // into a copy of further by withHeader. In both forms a tick of 0 isn't replaced.
    if (further == nullptr) {
        return sender->sendExceptionShort(m_subAgentId, static_cast<int64_t>(methodId), tickCount, message,
                                          throwableClass, tagId, hopCount);
    }
    return sender->sendException(
        m_subAgentId, withHeader(*further, methodId, tickCount, message, throwableClass, tagId, hopCount));
}

bool Trellway::exceptionWithErrorType(int32_t methodId, int32_t tagId, const util::TextRef* message,
                                      const util::TextRef* throwableClass, const ExceptionArguments* further,
                                      int64_t tickCount, int32_t hopCount, int32_t errorType) {
    // Only the event channel is tested, not the path: tag id, hop count and tick come from the
    // caller, so the path's own tag isn't consulted.
    if (!isEventChannelReady()) {
        return false;
    }
    communication::EventSender* sender = m_agent->getEventSender();
    if (further == nullptr) {
        return sender->sendExceptionWithErrorTypeShort(m_subAgentId, static_cast<int64_t>(methodId), tickCount,
                                                       message, throwableClass, tagId, hopCount, errorType);
    }
    return sender->sendExceptionWithErrorType(
        m_subAgentId, withHeader(*further, methodId, tickCount, message, throwableClass, tagId, hopCount),
        errorType);
}

bool Trellway::log(int32_t methodId, int32_t level, const util::TextRef* loggerName, const util::TextRef* message,
                   int64_t tickCount, int32_t tagId, int32_t hopCount) {
    // Logs don't need an active path, so they can be sent before a start, after an end or on an
    // asynchronous path.
    if (!isEventChannelReady()) {
        return false;
    }
    if (tagId == -1) {
        tagId = m_tag->getTagId();
    }
    // Tag id and hop count are filled in separately: with a tag id given and hop count -1, the
    // number still comes from this path's own tag and advances it.
    if (hopCount == -1) {
        hopCount = m_tag->nextSequenceNumber();
    }
    return m_agent->getEventSender()->sendLogEx(m_subAgentId, static_cast<int64_t>(methodId), tickOr(tickCount),
                                                loggerName, message, level, tagId, hopCount);
}

// ---- links

bool Trellway::insertLink(bool async, int8_t taggingSensorId, const LinkId* linkId, int64_t tickCount) {
    if (!isActive()) {
        return false;
    }
    tickCount = tickOr(tickCount);
    communication::EventSender* sender = m_agent->getEventSender();
    // With no link id the event refers to the path itself at its current hop count, which isn't
    // advanced.
    if (linkId == nullptr) {
        return insertLinkRaw(async, m_tag->getTagId(), m_tag->getSequenceNumber(), taggingSensorId, tickCount);
    }
    if (linkId->getFlag() == LinkId::kTraceTag) {
        // The link's bytes are decoded into a scratch tag, so the path's own tag stays as it is.
        // Bytes that yield no tag id make the call fail without an event.
        TraceTag linked(m_agent, -1);
        if (linkId->getData() != nullptr) {
            linked.parseBinary(linkId->getData(), static_cast<uint32_t>(linkId->getLength()));
        }
        if (!linked.hasTagId()) {
            return false;
        }
        return insertLinkRaw(async, linked.getTagId(), linked.getSequenceNumber(), taggingSensorId, tickCount);
    }
    // A custom link has no tag id or hop count of its own to take over, so the event carries the
    // path's tag id and a fresh hop count. Of the three cases only this one advances the counter.
    const int32_t hopCount = m_tag->nextSequenceNumber();
    return sender->sendInsertCustomLink(m_subAgentId, m_tag->getTagId(), hopCount, taggingSensorId, tickCount,
                                        async ? 1 : 0, linkId->getData(), linkId->getLength());
}

bool Trellway::insertLinkRaw(bool async, int32_t tagId, int32_t entryHopCount, int8_t taggingSensorId,
                             int64_t tickCount) {
    communication::EventSender* sender = m_agent->getEventSender();
    if (sender == nullptr) {
        return false;
    }
    return async ? sender->sendInsertAsyncLinkEx(m_subAgentId, tagId, entryHopCount, -1, taggingSensorId, tickCount)
                 : sender->sendInsertLinkEx(m_subAgentId, tagId, entryHopCount, -1, taggingSensorId, tickCount);
}

LinkId* Trellway::createLinkId() {
    if (!isStarted()) {
        return nullptr;
    }
    uint8_t bytes[TraceTag::kBinarySize];
    const util::String text = m_tag->toString(false);
    // The binary form is made by way of the text form and must fill the buffer exactly; any other
    // length gives null, with the hop count not advanced.
    if (TraceTag::stringToBinary(text.c_str(), bytes, sizeof bytes) != TraceTag::kBinarySize) {
        return nullptr;
    }
    // Comes after the text was taken, so the link holds the earlier state of the tag and later
    // events of this path are numbered past it.
    m_tag->nextSequenceNumber();
    return new LinkId(bytes, TraceTag::kBinarySize, LinkId::kTraceTag, true);
}

// ---- path start and end

int32_t Trellway::startRootPath(int64_t tickCount, int32_t value, const util::TextRef* secondText,
                                const util::TextRef* tagInfo, int8_t byteValue, const int32_t* cross) {
    if (!isEventChannelReady()) {
        return -2;
    }
    // One number serves twice: it goes into the tag as the root node's serial number and is
    // returned to the host for the matching exit.
    const int32_t serialNo = m_agent->nextSerialNo();
    tickCount = tickOr(tickCount);
    m_tag->startRootPath(serialNo, m_id != nullptr ? m_id->getTagId() : -1);
    const bool sent = m_agent->getEventSender()->sendStartRootPath(m_subAgentId, m_tag->getTagId(), tagInfo,
                                                                   byteValue, value, secondText, tickCount, cross,
                                                                   nullptr);
    // The tag is already started here, so it is marked asynchronous instead: enter, exit and
    // exception then send nothing, and endPath still resets the tag but sends no EndPath.
    if (!sent) {
        m_tag->setAsync(true);
        return -2;
    }
    return serialNo;
}

int32_t Trellway::startRootPathDefault(int32_t value, const util::TextRef* secondText, const util::TextRef* tagInfo,
                                       int8_t byteValue, int64_t tickCount) {
    return startRootPath(tickCount, value, secondText, tagInfo, byteValue, nullptr);
}

// Sends the event only: the path's tag isn't started and no serial number is drawn, so isActive
// answers as before.
void Trellway::startRootPathRaw(int32_t tagId, const util::TextRef* tagInfo, int8_t byteValue, int32_t value,
                                const util::TextRef* secondText, int64_t tickCount, const int32_t* cross) {
    communication::EventSender* sender = m_agent->getEventSender();
    if (sender != nullptr) {
        sender->sendStartRootPath(m_subAgentId, tagId, tagInfo, byteValue, value, secondText, tickCount, cross,
                                  nullptr);
    }
}

bool Trellway::continueFromLink(const LinkId& linkId, int32_t requestedTagId) {
    TraceTag linked(m_agent, -1);
    if (linkId.getData() == nullptr) {
        return false;
    }
    linked.parseBinary(linkId.getData(), static_cast<uint32_t>(linkId.getLength()));
    // Checked on the scratch tag, before m_tag is touched, so a refused link leaves the path as it
    // was.
    if (!linked.hasTagId() || linked.isAsync()) {
        return false;
    }
    m_tag->continueFrom(linked, requestedTagId);
    return true;
}

bool Trellway::startPath(int32_t value, const util::TextRef* text, bool linked, int8_t byteValue,
                         const LinkId* linkId, int64_t tickCount) {
    if (!isEventChannelReady() || linkId == nullptr) {
        return false;
    }
    const int32_t requestedTagId = m_id != nullptr ? m_id->getTagId() : -1;
    if (linkId->getFlag() == LinkId::kTraceTag) {
        if (!continueFromLink(*linkId, requestedTagId)) {
            return false;
        }
        m_tag->setLinked(linked);
    } else {
        if (linkId->getData() == nullptr) {
            return false;
        }
        m_tag->continueFromCustomTag(linkId->getData(), linkId->getLength(), requestedTagId);
        m_tag->setLinked(true);
    }
    StartPathArguments arguments;
    // Copied out of the tag now because the linked branch below rewrites the tag after sending;
    // the event must carry the values from before that.
    arguments.m_tagId = m_tag->getTagId();
    arguments.m_previousAgentId = m_tag->getPrevAgentId();
    arguments.m_previousTagId = m_tag->getPrevTagId();
    arguments.m_previousTagHopCount = m_tag->getPrevTagHopCount();
    arguments.m_rootAgentId = m_tag->getRootAgentId();
    arguments.m_rootTagId = m_tag->getRootTagId();
    arguments.m_flags = byteValue;
    arguments.m_value = value;
    arguments.m_text = toArgument(text);
    arguments.m_tickCount = tickOr(tickCount);
    bool sent;
    if (m_tag->isLinked()) {
        arguments.m_customTag = m_tag->getCustomTag();
        arguments.m_customTagLength = m_tag->getCustomTag() != nullptr ? m_tag->getCustomTagLength() : 0;
        // Must come before setCustomTag: the arguments hold the pointer obtained from the tag,
        // which is cleared right after the send.
        sent = startLinkedRootPathRaw(arguments);
        m_tag->setCustomTag(nullptr, 0);
        m_tag->continuePath(m_tag->getPrevAgentId(), m_tag->getPrevTagId(), m_tag->getPrevTagHopCount(),
                            m_tag->getAgentId(), m_tag->getTagId(), m_tag->getFlags(), m_tag->getTagId());
    } else {
        sent = startPathRaw(arguments);
    }
    // The flag applies to this one start, so it is dropped whether or not the event was sent.
    m_tag->setLinked(false);
    // As in startRootPath, the tag stays started but inactive, so the host can still call endPath
    // to reset it.
    if (!sent) {
        m_tag->setAsync(true);
    }
    return sent;
}

bool Trellway::startPathRaw(const StartPathArguments& arguments) {
    communication::EventSender* sender = m_agent->getEventSender();
    return sender != nullptr && sender->sendStartPath(m_subAgentId, arguments);
}

bool Trellway::startLinkedRootPathRaw(const StartPathArguments& arguments) {
    communication::EventSender* sender = m_agent->getEventSender();
    return sender != nullptr && sender->sendStartLinkedRootPath(m_subAgentId, arguments);
}

// The result tells whether a path was started, not whether EndPath went out: a missing sender or
// an asynchronous path still gives true. The tag id and the count of skipped events have to be
// read before reset.
bool Trellway::endPath() {
    if (!isStarted()) {
        return false;
    }
    if (!m_tag->isAsync()) {
        communication::EventSender* sender = m_agent->getEventSender();
        if (sender != nullptr) {
            sender->addEndPathEvent(m_subAgentId, m_tag->getTagId(), m_tag->getSkippedEvents(), 0);
        }
    }
    m_tag->reset();
    return true;
}

// Leaves m_tag alone, so a path started on this object stays started. It reports 0 skipped events
// and, unlike endPath, answers with the sender's result.
bool Trellway::endPathRaw(int32_t tagId) {
    communication::EventSender* sender = m_agent->getEventSender();
    return sender != nullptr && sender->addEndPathEvent(m_subAgentId, tagId, 0, 0);
}

// ---- pass-through events

void Trellway::sendDBStatementAggregate(const char* statement, int32_t c, int32_t d, int32_t timesCount,
                                        const technology::shared::event::DBStatementTimes* times,
                                        int32_t resultsCount,
                                        const technology::shared::event::DBStatementResult* results) {
    communication::EventSender* sender = m_agent->getEventSender();
    if (sender == nullptr) {
        return;
    }
    // A null statement is sent as an empty text. The sender gets the address of this local string,
    // which is valid only until the method returns.
    const util::String text(statement != nullptr ? statement : "");
    // Drawn without testing for an active path, but only after the sender check, so a call without
    // a sender uses no number.
    const int32_t hopCount = m_tag->nextSequenceNumber();
    sender->sendDBStatementAggregate(m_subAgentId, m_tag->getTagId(), hopCount, &text, c, d, timesCount, times,
                                     resultsCount, results);
}

// Uses the caller's sub-agent id, not the path's own, and neither tag id nor hop count, so it
// works the same whether or not a path is started.
bool Trellway::sendConnectionPool(int32_t subAgentId, int32_t poolId, int32_t value, const util::TextRef* text1,
                                  const util::TextRef* text2, const util::TextRef* text3, const util::TextRef* text4,
                                  const util::TextRef* text5, const util::TextRef* text6, int32_t secondValue,
                                  const util::TextRef* text7) {
    communication::EventSender* sender = m_agent->getEventSender();
    return sender != nullptr && sender->sendConnectionPool(subAgentId, poolId, value, text1, text2, text3, text4,
                                                           text5, text6, secondValue, text7);
}

// Also independent of the path; the three times go out as given, with no replacement of 0.
bool Trellway::sendCompilationTime(int32_t subAgentId, int32_t value, int64_t time1, int64_t time2, int64_t time3,
                                   const util::TextRef* text) {
    communication::EventSender* sender = m_agent->getEventSender();
    return sender != nullptr && sender->sendCompilationTime(subAgentId, value, time1, time2, time3, text);
}

// ---- tag queries

int32_t Trellway::getSerialNo() {
    // Comes from the same agent-wide counter as the root node's number in startRootPath. The -1
    // can be handed on to enter, which refuses it, and to exit, which accepts it without sending.
    return m_agent->isInstrumentationEnabled() ? m_agent->nextSerialNo() : -1;
}

int32_t Trellway::getTagAsString(char* buffer, int32_t size) {
    if (!isStarted() || buffer == nullptr) {
        return 0;
    }
    const util::String text = m_tag->toString(false);
    // The negative test must come first: cast to unsigned, -1 would become 4294967295 and pass as
    // a huge buffer. A text of 10 characters needs a size of at least 11, for its NUL.
    if (size < 0 || static_cast<uint32_t>(size) < static_cast<uint32_t>(text.length()) + 1) {
        return 0;
    }
    memcpy(buffer, text.c_str(), static_cast<size_t>(text.length()) + 1);
    // Only a text that was really handed out advances the hop count; the failing returns above
    // leave it unchanged.
    m_tag->nextSequenceNumber();
    return 1;
}

// Unlike getTagAsString, this needs no started path and doesn't advance the hop count, so reading
// the text has no effect on later events.
util::String Trellway::getTagText() const {
    return m_tag != nullptr ? m_tag->toString(false) : util::String();
}

}  // namespace agent
