/*
 * Plays the Collector's side of the instrumentation channel: it finishes the handshake, then reads
 * requests one by one, records them and answers them by script. A test sets answers, refusals,
 * delays and closings from its own thread while channel threads serve, so the shared state is
 * guarded by m_mutex. Each request is decoded completely before it is recorded, and recorded
 * before it is answered. The collector is signalled after a change so that the waiting methods
 * look again. The answer classes at the top only turn their fields into wire bytes.
 */
#include "support/InstrumentationPeer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "support/LoopbackServer.h"

namespace testsupport {

namespace {

// Request codes.
constexpr int32_t kLogOff = 5;
constexpr int32_t kPing = 10;
constexpr int32_t kPotentialSet = 12;
constexpr int32_t kActiveSet = 13;
constexpr int32_t kRegisterTransformation = 24;
constexpr int32_t kPseudoMethods = 27;
constexpr int32_t kStatistics = 28;
constexpr int32_t kIdList = 29;
constexpr int32_t kIdPair = 30;
constexpr int32_t kAgentProperties = 31;
constexpr int32_t kRegisterSubAgent = 34;
constexpr int32_t kSubAgentStatus = 39;
constexpr int32_t kExternalCall = 40;
// The Java agent's requests.
constexpr int32_t kTransform = 3;
constexpr int32_t kAgentClasses = 4;
constexpr int32_t kTransformTimed = 6;
constexpr int32_t kUnloadClass = 7;
constexpr int32_t kUntrackedLoad = 14;
constexpr int32_t kUntrackedUnload = 15;
constexpr int32_t kBlacklist = 36;
constexpr int32_t kBlacklisted = 37;
constexpr size_t kDigestSize = 16;
// Bounds the length an agent announces before that many bytes are read.
constexpr int32_t kMaxClassBytes = 256 * 1024 * 1024;

constexpr int32_t kRecoveryInfoStart = 9;
// Stands where the kind of the next set would, so no set can have this kind.
constexpr int kSetsEndMark = 126;
// Bounds of well-formed agent data.
constexpr int kMaxSets = 16;
constexpr int32_t kMaxClasses = 100000;
// Limits both the property pairs and the arguments of a registered transformation.
constexpr int32_t kMaxListEntries = 100000;

// Reads frames from a channel and keeps every byte read, for the request's payload record.
class RequestReader {
public:
    // Holds references to both, so it must not outlive the request it fills.
    RequestReader(CollectorChannel& channel, InstrumentationRequest& request)
        : m_channel(channel), m_request(request) {}

    // Read as unsigned, unlike the wider ints: a byte 0xff is recorded as 255, but an int16 0xffff
    // as -1.
    int64_t int8() {
        const uint8_t value = m_channel.readInt8();
        return number(value, WireWriter().int8(value));
    }
    int64_t int16() {
        const int16_t value = m_channel.readInt16();
        return number(value, WireWriter().int16(value));
    }
    int64_t int32() {
        const int32_t value = m_channel.readInt32();
        return number(value, WireWriter().int32(value));
    }
    int64_t int64() {
        const int64_t value = m_channel.readInt64();
        return number(value, WireWriter().int64(value));
    }
    WireText text() {
        WireText text = m_channel.readText();
        WireWriter frame;
        // A null text and an empty one are different frames, so the null flag is carried into the
        // payload.
        if (text.isNull) {
            frame.nullText(text.ccsid);
        } else {
            frame.text(text.ccsid, text.bytes);
        }
        m_request.payload += frame.bytes();
        m_request.texts.push_back(text);
        return text;
    }
    // The chunks are also kept separately in the order read: for a transform request raws[0] is
    // the class and raws[1] its digest.
    std::string raw(size_t n) {
        std::string bytes = m_channel.readRaw(n);
        m_request.payload += bytes;
        m_request.raws.push_back(bytes);
        return bytes;
    }
    void bitset() {
        // A request holds one set; its bits are found in set, not among the numbers.
        m_request.set = m_channel.readBitset();
        m_request.payload += WireWriter().bitset(m_request.set.bitCount, m_request.set.setBits).bytes();
    }
    // An int32 count of property pairs, then the pairs.
    void properties(int64_t count) {
        // The caller has already read the count through int32(), which put it into the payload and
        // the numbers. Each key and value also appears in texts.
        if (count < 0 || count > kMaxListEntries) {
            throw WireError("property count " + std::to_string(count));
        }
        for (int64_t i = 0; i < count; ++i) {
            WireText key = text();
            WireText value = text();
            m_request.properties.emplace_back(key, value);
        }
    }

private:
    int64_t number(int64_t value, const WireWriter& frame) {
        // The payload is built by encoding the decoded value again; the request code is not part
        // of it.
        m_request.payload += frame.bytes();
        m_request.numbers.push_back(value);
        return value;
    }

    CollectorChannel& m_channel;
    InstrumentationRequest& m_request;
};

}  // namespace

std::string RecoveryAnswer::bytes() const {
    // Raw bytes replace the fields altogether, which lets a test send an answer that breaks the
    // format.
    if (useRaw) {
        return raw;
    }
    WireWriter frames;
    for (int32_t header : headers) {
        frames.int32(header);
    }
    for (const std::string& blob : blobs) {
        frames.blob(blob);
    }
    return frames.bytes();
}

std::string AgentClassesAnswer::bytes() const {
    WireWriter frames;
    frames.int32(status);
    // Any other status stands alone. With it both lists are always written, an empty one as a
    // count of 0.
    if (status == kResponseOk) {
        for (const std::vector<AgentClassEntry>* list : {&listA, &listB}) {
            frames.int32(static_cast<int32_t>(list->size()));
            for (const AgentClassEntry& entry : *list) {
                frames.shortText(entry.name).int32(static_cast<int32_t>(entry.bytes.size())).raw(entry.bytes);
            }
        }
    }
    return frames.bytes();
}

std::string TransformAnswer::bytes(bool withProcessingTime, bool recovery) const {
    if (useRaw) {
        return raw;
    }
    WireWriter frames;
    frames.int32(status);
    // A refusal is only the status; the agent is sent none of the fields below.
    if (status != kResponseOk) {
        return frames.bytes();
    }
    // Answers to timed transform requests differ by this one field. With nothing else set and no
    // recovery, a timed answer has 4 + 8 + 4 + 2 + 4 = 22 bytes, an untimed one 14.
    if (withProcessingTime) {
        frames.int64(processingMicros);
    }
    frames.int32(static_cast<int32_t>(newBytes.size())).raw(newBytes);
    frames.int16(static_cast<int16_t>(additionalClasses.size()));
    for (const std::string& name : additionalClasses) {
        frames.shortText(name);
    }
    frames.int32(static_cast<int32_t>(extraClass.size())).raw(extraClass);
    if (recovery) {
        frames.blob(recoveryInfo);
        // With recovery enabled the first blob is sent even when empty; the API strings follow
        // only when it has content.
        if (!recoveryInfo.empty()) {
            frames.blob(apiStringData);
        }
    }
    return frames.bytes();
}

// ---- scripting and record

void InstrumentationBehaviour::setScript(const InstrumentationScript& script) {
    // Replaces the script as a whole. A handshake works on copies taken as it runs, but
    // recoveryEnabled reads the current script for each transform answer, so changing that
    // property also affects channels already connected.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_script = script;
}

InstrumentationScript InstrumentationBehaviour::script() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_script;
}

void InstrumentationBehaviour::setRefusedBits(int32_t setKind, const std::vector<int>& bits) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Replaces the bits refused before for this kind; an empty list refuses nothing.
    m_refusedBits[setKind] = bits;
}

void InstrumentationBehaviour::setAnswer(int32_t code, const std::string& bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // An empty string removes the fixed answer and brings back the default. To send nothing at
    // all, use setSilent.
    if (bytes.empty()) {
        m_answers.erase(code);
    } else {
        m_answers[code] = bytes;
    }
}

void InstrumentationBehaviour::setSilent(int32_t code, bool silent) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (silent) {
        // The request is still read, recorded and counted, and queued answers for the code stay in
        // their queue.
        m_silent.insert(code);
    } else {
        m_silent.erase(code);
    }
}

void InstrumentationBehaviour::setCloseAfterAnswer(int32_t code, bool close) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (close) {
        // The channel also closes after a request of this code that gets no answer.
        m_closeAfter.insert(code);
    } else {
        m_closeAfter.erase(code);
    }
}

void InstrumentationBehaviour::setKeepRequests(bool keep) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // When off, servedCount still rises, but requests() and waitForRequests see no new ones.
    m_keepRequests = keep;
}

void InstrumentationBehaviour::setBlacklist(const std::vector<std::pair<std::string, std::string>>& entries) {
    WireWriter frames;
    frames.int32(static_cast<int32_t>(entries.size()));
    for (const auto& entry : entries) {
        // The digest goes out without a length, so another size would shift all entries after it.
        // The check throws before m_blacklist is touched, which keeps the former list.
        if (entry.second.size() != kDigestSize) {
            throw WireError("a blacklist digest has 16 bytes");
        }
        frames.shortText(entry.first).raw(entry.second);
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_blacklist = frames.bytes();
}

void InstrumentationBehaviour::setAgentClasses(const AgentClassesAnswer& answer) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_agentClasses = answer;
}

void InstrumentationBehaviour::setTransformAnswer(const TransformAnswer& answer) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Used only when no transform answer is queued and no transformer is set.
    m_transform = answer;
}

void InstrumentationBehaviour::setTransformer(
    std::function<TransformAnswer(const InstrumentationRequest&)> transformer) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The function is called with m_mutex held, so it must not call methods of this object that
    // lock, or the channel's thread deadlocks. An empty function switches it off.
    m_transformer = std::move(transformer);
}

void InstrumentationBehaviour::queueAnswer(int32_t code, const std::string& bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Queued answers are used once each, in order, ahead of the one from setAnswer; whichever
    // channel asks first takes the next.
    m_queuedAnswers[code].push_back(bytes);
}

void InstrumentationBehaviour::queueTransformAnswer(const TransformAnswer& answer) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // An answer queued or set by code for the same request wins over this queue.
    m_transformQueue.push_back(answer);
}

void InstrumentationBehaviour::holdNext(int32_t code, int ms) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Each call delays one answer. A request that gets no answer does not use up a hold.
    m_holds[code].push_back(ms);
}

void InstrumentationBehaviour::setDelay(std::function<int(const InstrumentationRequest&)> delay) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Called with m_mutex held, like the transformer, and only when no hold is queued for the
    // request's code.
    m_delay = std::move(delay);
}

size_t InstrumentationBehaviour::heldAnswers() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Counts all answers held so far and does not fall when a hold ends.
    return m_held;
}

std::vector<InstrumentationHandshake> InstrumentationBehaviour::handshakes() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<InstrumentationHandshake> out;
    // In the order the channels first reported something, including handshakes that never
    // completed.
    for (size_t index : m_order) {
        out.push_back(m_handshakes.at(index));
    }
    return out;
}

std::vector<InstrumentationRequest> InstrumentationBehaviour::requests() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

uint64_t InstrumentationBehaviour::servedCount(int32_t code) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_served.find(code);
    return found != m_served.end() ? found->second : 0;
}

std::vector<InstrumentationRequest> InstrumentationBehaviour::requests(int32_t code) const {
    std::vector<InstrumentationRequest> out;
    // requests() takes the lock itself; locking here as well would deadlock.
    for (const InstrumentationRequest& request : requests()) {
        if (request.code == code) {
            out.push_back(request);
        }
    }
    return out;
}

bool InstrumentationBehaviour::waitForHandshakes(FakeCollector& collector, size_t n, int timeoutMs) const {
    return collector.waitFor(
        [&] {
            size_t completed = 0;
            for (const InstrumentationHandshake& handshake : handshakes()) {
                // Handshakes that failed or are still under way have a record too, but do not
                // count.
                completed += handshake.completed ? 1 : 0;
            }
            return completed >= n;
        },
        timeoutMs);
}

bool InstrumentationBehaviour::waitForRequests(FakeCollector& collector, int32_t code, size_t n,
                                               int timeoutMs) const {
    // Needs requests to be kept; with setKeepRequests(false) only those recorded earlier are
    // found.
    return collector.waitFor([&] { return requests(code).size() >= n; }, timeoutMs);
}

void InstrumentationBehaviour::update(CollectorChannel& channel,
                                      const std::function<void(InstrumentationHandshake&)>& change) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_handshakes.find(channel.index());
        // The first update of a channel creates its record and fixes its place in the order.
        if (found == m_handshakes.end()) {
            InstrumentationHandshake fresh;
            fresh.channel = channel.index();
            found = m_handshakes.emplace(channel.index(), fresh).first;
            m_order.push_back(channel.index());
        }
        // Runs under the lock, so the change may only touch the record it is given.
        change(found->second);
    }
    // Signalled after the lock is released, because the waiting conditions take m_mutex
    // themselves.
    channel.collector().signal();
}

// ---- handshake

void InstrumentationBehaviour::afterAnswer(CollectorChannel& channel, HandshakeStep, int32_t answer) {
    // Only these two answers bring a further exchange at this point, and both let the handshake go
    // on, so the result can be ignored.
    if (answer == kResponseNeedRecoveryInfo || answer == kResponseRecovery) {
        exchangeAfter(channel, answer);
    }
}

RecoveryInfo InstrumentationBehaviour::readRecoveryInfo(CollectorChannel& channel) {
    // The fields have to be read in exactly this order. Counts are checked before they drive a
    // loop, so damaged data ends in a WireError rather than in a long read.
    RecoveryInfo info;
    info.opening = channel.readInt32();
    if (info.opening != kRecoveryInfoStart) {
        throw WireError("recovery information opens with " + std::to_string(info.opening));
    }
    for (int32_t& header : info.headers) {
        header = channel.readInt32();
    }
    info.agentPeer = channel.readBlob();
    for (;;) {
        const int kind = channel.readInt8();
        if (kind == kSetsEndMark) {
            break;
        }
        // Sixteen sets followed by the end mark pass; a seventeenth kind is refused before its
        // bits are read.
        if (info.sets.size() >= static_cast<size_t>(kMaxSets)) {
            throw WireError("too many sets in the recovery information");
        }
        info.sets.emplace_back(kind, channel.readBitset());
    }
    for (int i = 0; i < 8; ++i) {
        info.blobs.push_back(channel.readBlob());
    }
    info.classesAdded = channel.readInt32();
    info.classCount = channel.readInt32();
    if (info.classCount < 0 || info.classCount > kMaxClasses) {
        throw WireError("class count " + std::to_string(info.classCount));
    }
    for (int32_t i = 0; i < info.classCount; ++i) {
        ClassInfoRecord record;
        record.classLoaderId = channel.readInt32();
        record.name = channel.readText();
        // The key has a fixed size and no length in front of it.
        record.key = channel.readRaw(16);
        const int16_t interfaces = channel.readInt16();
        if (interfaces < 0) {
            throw WireError("negative interface count");
        }
        for (int16_t j = 0; j < interfaces; ++j) {
            record.interfaces.push_back(channel.readText());
        }
        record.superName = channel.readText();
        record.accessFlags = channel.readInt16();
        record.bytes = channel.readBlob();
        info.classes.push_back(record);
    }
    // Kept as received and not checked here, so that a test can compare it.
    info.endMarker = channel.readInt32();
    return info;
}

bool InstrumentationBehaviour::exchangeAfter(CollectorChannel& channel, int32_t answer) {
    // One copy of the script serves the whole exchange, even if the test replaces it meanwhile.
    // The result tells whether the handshake goes on.
    const InstrumentationScript current = script();
    switch (answer) {
        case kResponseNeedRecoveryInfo: {
            RecoveryInfo info = readRecoveryInfo(channel);
            // Recorded before the answer goes out, so the record exists by the time the agent
            // continues.
            update(channel,
                   [&](InstrumentationHandshake& handshake) { handshake.recoveryInfos.push_back(info); });
            channel.writeInt32(current.recoveryInfoAnswer);
            return true;
        }
        case kResponseRecovery:
            channel.writeRaw(current.recovery.bytes());
            // Counted after the write, so an answer that could not be written is not counted.
            update(channel, [](InstrumentationHandshake& handshake) { ++handshake.recoveryAnswersSent; });
            return true;
        case kResponseOk:
        case kResponseNoRecovery:
        case kResponseLowMemory:
        case kResponseNoProfileMatch:
        case kResponseAgentLimitReached:
            return true;
        default:
            // The agent refuses the channel after this answer.
            channel.readUntilClosed();
            return false;
    }
}

bool InstrumentationBehaviour::finishHandshake(CollectorChannel& channel, const HandshakeScript& script) {
    // The steps follow the agent's order of writing and reading; moving one would leave both sides
    // waiting for each other or reading the wrong bytes.
    const std::vector<std::pair<WireText, WireText>> properties = channel.readAgentProperties();
    channel.setHandshakeProperties(properties);
    const int32_t reason = channel.handshake().reason;
    // Results are stored step by step, so a handshake that breaks off still shows what had
    // arrived.
    update(channel, [&](InstrumentationHandshake& handshake) {
        handshake.reason = reason;
        handshake.properties = propertyMap(properties);
    });
    const InstrumentationScript current = this->script();
    // Only an agent that connects for reason 2 is sent the timer values; for any other reason it
    // next sends its clock values.
    if (reason == 2) {
        channel.write(WireWriter().int32(current.timerType).int32(current.timerCounter));
    }
    const int64_t frequency = channel.readInt64();
    const int64_t ticks = channel.readInt64();
    update(channel, [&](InstrumentationHandshake& handshake) {
        handshake.frequency = frequency;
        handshake.ticks = ticks;
    });
    if (channel.faultAt(script, HandshakeStep::kFinalAnswer)) {
        return false;
    }
    channel.writeInt32(script.finalAnswer);
    // A final answer the agent does not accept ends here, before any properties are sent.
    if (!exchangeAfter(channel, script.finalAnswer)) {
        return false;
    }
    if (current.useRawProperties) {
        channel.writeRaw(current.rawProperties);
    } else {
        channel.writeProperties(current.properties);
    }
    const int32_t code = channel.readInt32();
    // The first request must be this one. It is consumed as part of the handshake and so appears
    // neither in requests() nor in servedCount.
    if (code != kAgentProperties) {
        throw WireError("request 31 expected after the handshake, got " + std::to_string(code));
    }
    const std::vector<std::pair<WireText, WireText>> merged = channel.readAgentProperties();
    update(channel, [&](InstrumentationHandshake& handshake) {
        handshake.agentProperties = propertyMap(merged);
        // Set last, so waitForHandshakes counts only channels whose merged properties have
        // arrived.
        handshake.completed = true;
    });
    return true;
}

// ---- requests

InstrumentationRequest InstrumentationBehaviour::readRequest(CollectorChannel& channel, int32_t code) {
    // Requests carry no total length. Each case must consume exactly its own fields, or the next
    // request code is read from the middle of this one.
    InstrumentationRequest request;
    request.channel = channel.index();
    request.code = code;
    RequestReader read(channel, request);
    switch (code) {
        case kLogOff:
            read.int8();
            break;
        case kPing:
            break;
        case kPotentialSet:
        case kActiveSet:
            read.int8();
            read.bitset();
            break;
        case kRegisterTransformation: {
            read.int32();
            read.text();
            read.text();
            read.int32();
            // The count becomes numbers[2], and the arguments follow the first two texts from
            // texts[2] on.
            const int64_t n = read.int32();
            if (n < 0 || n > kMaxListEntries) {
                throw WireError("argument count " + std::to_string(n));
            }
            for (int64_t i = 0; i < n; ++i) {
                read.text();
            }
            break;
        }
        case kPseudoMethods:
            read.int32();
            break;
        case kStatistics: {
            // The subtype selects the layout and is also kept as numbers[0]. An unknown one has no
            // known length, so reading cannot go on.
            request.subtype = static_cast<int32_t>(read.int16());
            read.int16();
            if (request.subtype == 0) {
                read.int64();
                read.int64();
                read.int64();
            } else if (request.subtype == 1) {
                read.int32();
                read.text();
                read.int32();
                read.int32();
            } else {
                throw WireError("request 28 subtype " + std::to_string(request.subtype));
            }
            break;
        }
        case kIdList: {
            read.int32();
            const int64_t n = read.int16();
            if (n < 0) {
                throw WireError("negative id list count");
            }
            for (int64_t i = 0; i < n; ++i) {
                read.int8();
            }
            break;
        }
        case kIdPair:
            read.int32();
            read.int8();
            break;
        case kAgentProperties:
            read.properties(read.int32());
            break;
        case kRegisterSubAgent:
            read.int32();
            read.properties(read.int32());
            break;
        case kSubAgentStatus:
            read.int32();
            read.int32();
            break;
        case kExternalCall:
            read.int32();
            read.text();
            break;
        case kBlacklist:
        case kAgentClasses:
        case kUntrackedLoad:
        case kUntrackedUnload:
            break;
        case kTransform:
        case kTransformTimed: {
            // For a class of 100 bytes the payload is 4 + 100 + 4 + 16 = 124 bytes, and numbers[0]
            // is the class length.
            const int64_t length = read.int32();
            if (length < 0 || length > kMaxClassBytes) {
                throw WireError("class length " + std::to_string(length));
            }
            read.raw(static_cast<size_t>(length));
            read.int32();
            read.raw(kDigestSize);
            break;
        }
        case kBlacklisted:
            read.text();
            read.int32();
            read.raw(kDigestSize);
            break;
        case kUnloadClass:
            read.text();
            read.int32();
            read.raw(kDigestSize);
            read.int64();
            break;
        default:
            throw WireError("unknown instrumentation request " + std::to_string(code));
    }
    return request;
}

bool InstrumentationBehaviour::answerFor(const InstrumentationRequest& request, std::string& bytes) {
    // Looks for an answer in a fixed order: silence, codes that have none, the queue for the code,
    // the answer set for it, then the default below. False means that nothing is written.
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_silent.count(request.code) != 0) {
        return false;
    }
    // Tested before the queue and the set answers, so setAnswer and queueAnswer have no effect for
    // these requests.
    const bool noAnswer = request.code == kActiveSet || request.code == kAgentProperties ||
                          (request.code == kStatistics && request.subtype == 0) ||
                          request.code == kBlacklisted || request.code == kUnloadClass ||
                          request.code == kUntrackedLoad || request.code == kUntrackedUnload;
    if (noAnswer) {
        return false;
    }
    auto queued = m_queuedAnswers.find(request.code);
    if (queued != m_queuedAnswers.end() && !queued->second.empty()) {
        bytes = queued->second.front();
        queued->second.pop_front();
        return true;
    }
    auto found = m_answers.find(request.code);
    if (found != m_answers.end()) {
        bytes = found->second;
        return true;
    }
    switch (request.code) {
        case kPotentialSet: {
            std::vector<int> allowed;
            // numbers[0] is the int8 in front of the set, the kind that setRefusedBits was given.
            const auto refused = request.numbers.empty()
                                     ? m_refusedBits.end()
                                     : m_refusedBits.find(static_cast<int32_t>(request.numbers[0]));
            for (int bit : request.set.setBits) {
                if (refused == m_refusedBits.end() ||
                    std::find(refused->second.begin(), refused->second.end(), bit) == refused->second.end()) {
                    allowed.push_back(bit);
                }
            }
            // The bit count stays that of the request: with bits 1, 4 and 7 asked for and 4
            // refused, the answer holds 1 and 7.
            bytes = WireWriter().bitset(request.set.bitCount, allowed).bytes();
            return true;
        }
        case kPseudoMethods:
            bytes = WireWriter().int32(kResponseOk).int32(0).bytes();
            return true;
        case kStatistics:
            // Only subtype 1 gets here; subtype 0 has left above without an answer.
            bytes = std::string(4, '\0');
            return true;
        case kBlacklist:
            bytes = m_blacklist.empty() ? WireWriter().int32(0).bytes() : m_blacklist;
            return true;
        case kAgentClasses:
            bytes = m_agentClasses.bytes();
            return true;
        case kTransform:
        case kTransformTimed: {
            TransformAnswer answer = m_transform;
            // The queue comes first, then the transformer, then the answer from
            // setTransformAnswer.
            if (!m_transformQueue.empty()) {
                answer = m_transformQueue.front();
                m_transformQueue.pop_front();
            } else if (m_transformer) {
                answer = m_transformer(request);
            }
            bytes = answer.bytes(request.code == kTransformTimed, recoveryEnabled());
            return true;
        }
        default:
            bytes = WireWriter().int32(kResponseOk).bytes();
            return true;
    }
}

void InstrumentationBehaviour::serve(CollectorChannel& channel) {
    // The request is read without the lock, so an idle channel holds up neither the test nor other
    // channels.
    while (channel.waitForData()) {
        const int32_t code = channel.readInt32();
        InstrumentationRequest request = readRequest(channel, code);
        bool closeAfter = false;
        {
            // Recorded and counted before the answer, so a test that sees the agent react also
            // finds the request. The block ends before answerFor, which takes the same lock.
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_keepRequests) {
                m_requests.push_back(request);
            }
            ++m_served[code];
            // Decided before the answer is prepared; a change made during a hold applies from the
            // next request on.
            closeAfter = m_closeAfter.count(code) != 0;
        }
        channel.collector().signal();
        std::string answer;
        // The answer is fixed before any delay, so a later setAnswer does not change one that is
        // being held.
        if (answerFor(request, answer)) {
            int holdMs = 0;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                std::vector<int>& holds = m_holds[code];
                // A queued hold goes before the delay function and counts as held even with 0 ms;
                // a delay counts only above 0.
                if (!holds.empty()) {
                    holdMs = holds.front();
                    holds.erase(holds.begin());
                    ++m_held;
                } else if (m_delay) {
                    holdMs = m_delay(request);
                    m_held += holdMs > 0 ? 1 : 0;
                }
            }
            if (holdMs > 0) {
                channel.collector().signal();
                // Held outside the lock, so other channels are served meanwhile, and signalled
                // first, so a test can wait for heldAnswers() to rise while the answer is still
                // pending.
                channel.hold(holdMs);
            }
            channel.writeRaw(answer);
        }
        if (closeAfter) {
            channel.close();
            return;
        }
    }
}

bool InstrumentationBehaviour::recoveryEnabled() const {
    // The caller must hold m_mutex; script() cannot be used here because it would lock again. The
    // first entry of the name decides, and only the exact value "true" enables recovery. Raw
    // properties are not consulted, so a script that sends them must keep this list in step.
    for (const auto& property : m_script.properties) {
        if (property.first == "agent.recoveryenabled") {
            return property.second == "true";
        }
    }
    return false;
}

// ---- helpers

std::string md5Digest(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success. The result is the 16 raw bytes, not hex text, and may
    // contain zero bytes, hence the string built with a length.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
        length != kDigestSize) {
        throw WireError("MD5 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

InstrumentationBehaviour& instrumentationOf(FakeCollector& collector) {
    auto behaviour = std::dynamic_pointer_cast<InstrumentationBehaviour>(
        collector.behaviourFor(kInstrumentationChannelType));
    if (!behaviour) {
        throw PeerError("the collector's instrumentation channel has another behaviour");
    }
    // The local shared pointer ends here, so the reference is valid only while another owner keeps
    // the behaviour alive.
    return *behaviour;
}

std::vector<std::string> textBytes(const std::vector<WireText>& texts) {
    std::vector<std::string> out;
    for (const WireText& text : texts) {
        // Drops the code page and the null flag, so a null text can no longer be told from an
        // empty one by these alone.
        out.push_back(text.bytes);
    }
    return out;
}

std::map<std::string, std::string> propertyMap(const std::vector<std::pair<WireText, WireText>>& properties) {
    std::map<std::string, std::string> out;
    for (const auto& entry : properties) {
        // Bytes are used as they arrived, without conversion. When a key occurs twice, the later
        // value wins.
        out[entry.first.bytes] = entry.second.bytes;
    }
    return out;
}

}  // namespace testsupport
