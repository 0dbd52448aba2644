#pragma once

// The Collector's side of the instrumentation channel (type 101) for the fake Collector, with its own codec
// (WireCodec.h): the end of the handshake (handshake properties, timer values, the agent's ticks, the final
// answer, the Collector's property list, request 31), the recovery exchanges of answers 402 and 403 after any
// handshake answer, and every request the agent sends afterwards, decoded and answered.
//
// Every FakeCollector serves type 101 with one of these unless a test sets another behaviour; reach it with
// instrumentationOf(collector). Answers are scriptable per request code (raw bytes, so malformed answers are
// easy), a code can be left unanswered (the agent's read times out), and the recovery data and the property
// list are scriptable per behaviour.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/FakeCollector.h"
#include "support/WireCodec.h"

namespace testsupport {

// Handshake answers of the instrumentation channel.
constexpr int32_t kResponseNeedRecoveryInfo = 402;
constexpr int32_t kResponseRecovery = 403;
constexpr int32_t kResponseNoRecovery = 404;
constexpr int32_t kResponseNoProfileMatch = 407;

// What the Collector sends after answer 403.
struct RecoveryAnswer {
    int32_t headers[4] = {0, 0, 0, 0};
    // AgentPeer, AgentConfigData, Instrumentation, ClassRuleCache, MethodRuleCache, Sensors,
    // DelegationGroupCache, MethodRuleRealtimeCache.
    std::vector<std::string> blobs = std::vector<std::string>(8);
    // When set, these bytes are sent in place of the frames above (malformed answers).
    bool useRaw = false;
    std::string raw;

    // The frames of the answer.
    std::string bytes() const;
};

// One ClassInfo record of the recovery information.
struct ClassInfoRecord {
    int32_t classLoaderId = 0;
    WireText name;
    std::string key;  // 16 bytes
    std::vector<WireText> interfaces;
    WireText superName;
    int16_t accessFlags = 0;
    std::string bytes;
};

// The recovery information an agent sent after answer 402, decoded.
struct RecoveryInfo {
    int32_t opening = 0;  // 9
    int32_t headers[4] = {0, 0, 0, 0};
    std::string agentPeer;
    std::vector<std::pair<int, WireBitset>> sets;
    // AgentConfigData, ApiStringData, Instrumentation, ClassRuleCache, MethodRuleCache, Sensors,
    // DelegationGroupCache, MethodRuleRealtimeCache.
    std::vector<std::string> blobs;
    int32_t classesAdded = 0;
    int32_t classCount = 0;
    std::vector<ClassInfoRecord> classes;
    int32_t endMarker = 0;
};

// One instrumentation handshake as the Collector saw it.
struct InstrumentationHandshake {
    size_t channel = 0;
    int32_t reason = 0;
    // The handshake properties by key (the last value of a key).
    std::map<std::string, std::string> properties;
    int64_t frequency = 0;
    int64_t ticks = 0;
    // The recovery information received and the recovery answers sent (after any answer).
    std::vector<RecoveryInfo> recoveryInfos;
    int recoveryAnswersSent = 0;
    // Request 31 at the end of the handshake, by key.
    std::map<std::string, std::string> agentProperties;
    bool completed = false;
};

// One agent class of the Collector's answer to request 4.
struct AgentClassEntry {
    std::string name;   // as the Collector sends it (dotted)
    std::string bytes;  // empty: size 0, no bytes
};

// The Collector's answer to request 4 (the agent's own Java classes).
struct AgentClassesAnswer {
    int32_t status = kResponseOk;
    std::vector<AgentClassEntry> listA;  // defined at once
    std::vector<AgentClassEntry> listB;  // kept for later
    // The frames: int32 status; with 200 each list as int32 count, then short name, int32 size, the bytes.
    std::string bytes() const;
};

// The Collector's answer to a class transformation (request 3, or 6 with the processing time).
struct TransformAnswer {
    int32_t status = kResponseOk;
    int64_t processingMicros = 0;  // request 6 only
    std::string newBytes;          // empty: no new bytes (the class stays as it is)
    std::vector<std::string> additionalClasses;
    std::string extraClass;
    // Sent only while the channel has recovery on (the script's "agent.recoveryenabled"): the first blob,
    // and the second one only when the first is not empty.
    std::string recoveryInfo;
    std::string apiStringData;
    // When set, these bytes are sent in place of the frames below (malformed or cut answers).
    bool useRaw = false;
    std::string raw;

    // The frames: int32 status; with 200: [int64 micros], int32 n, n bytes, int16 m, m short names, int32 k,
    // k bytes, [blob, [blob]].
    std::string bytes(bool withProcessingTime, bool recovery) const;
};

// One request after the handshake, decoded.
struct InstrumentationRequest {
    size_t channel = 0;
    int32_t code = 0;
    // Request 28: the subtype; -1 for other codes.
    int32_t subtype = -1;
    // Every integer of the payload in order (bytes, int16, int32 and int64 fields alike).
    std::vector<int64_t> numbers;
    // Every text of the payload in order.
    std::vector<WireText> texts;
    // Property pairs (requests 31 and 34).
    std::vector<std::pair<WireText, WireText>> properties;
    // The bit set of requests 12 and 13.
    WireBitset set;
    // Fields of raw bytes in order (the class bytes and digests of the Java requests).
    std::vector<std::string> raws;
    // The payload's bytes after the code.
    std::string payload;
};

// The Collector's scripted values for the handshake of later channels.
struct InstrumentationScript {
    int32_t timerType = 1;  // the standard timer: quick to select
    int32_t timerCounter = 0;
    // The property list after the final answer.
    std::vector<std::pair<std::string, std::string>> properties;
    // When set, these bytes are sent in place of the property list (malformed lists).
    bool useRawProperties = false;
    std::string rawProperties;
    // The answer to the agent's recovery information.
    int32_t recoveryInfoAnswer = kResponseOk;
    RecoveryAnswer recovery;
};

class InstrumentationBehaviour : public ChannelBehaviour {
public:
    bool finishHandshake(CollectorChannel& channel, const HandshakeScript& script) override;
    void afterAnswer(CollectorChannel& channel, HandshakeStep step, int32_t answer) override;
    void serve(CollectorChannel& channel) override;

    // ---- scripting (any thread; applies to what comes next)
    void setScript(const InstrumentationScript& script);
    InstrumentationScript script() const;
    // The answer bytes of a request code, replacing its default. Defaults: 5, 10, 24, 29, 30, 34, 39, 40:
    // int32 200; 12: the set received; 27: int32 200, int32 0; 28 (subtype 1): four zero bytes; 13, 28
    // (subtype 0) and 31: nothing. Empty bytes bring the default back.
    void setAnswer(int32_t code, const std::string& bytes);
    // The answer bytes of the next request of the code only (first queued, first used), before setAnswer's.
    void queueAnswer(int32_t code, const std::string& bytes);
    // The default answer to request 12 for that set kind (1 capabilities, 3 events) leaves these bits out of
    // the set received; an empty list allows everything again.
    void setRefusedBits(int32_t setKind, const std::vector<int>& bits);
    // The code is read but not answered (the agent's read times out).
    void setSilent(int32_t code, bool silent);
    // The channel closes right after the answer to the code (with a cut answer from setAnswer: a close in
    // the middle of an answer).
    void setCloseAfterAnswer(int32_t code, bool close);
    // Whether requests are kept in the record (on by default; off for long runs).
    void setKeepRequests(bool keep);

    // ---- the Java agent's requests
    // The answer to request 36: the names (dotted) and 16-byte digests of the blacklist.
    void setBlacklist(const std::vector<std::pair<std::string, std::string>>& entries);
    // The answer to request 4 (default: 200 and two empty lists).
    void setAgentClasses(const AgentClassesAnswer& answer);
    // The answer to every transformation without a queued one (default: 200, no new bytes).
    void setTransformAnswer(const TransformAnswer& answer);
    // The answer to the next transformation (first queued, first used).
    void queueTransformAnswer(const TransformAnswer& answer);
    // Answers every transformation without a queued answer by this function of the request (on the
    // channel's thread); an empty function brings setTransformAnswer's answer back.
    void setTransformer(std::function<TransformAnswer(const InstrumentationRequest&)> transformer);
    // The next request of the code is answered only after ms milliseconds (each call holds one more).
    void holdNext(int32_t code, int ms);
    // Every request for which delay answers more than 0 is answered only after that many milliseconds
    // (evaluated on the channel's thread, quickly: the behaviour's lock is held); an empty function holds
    // nothing.
    void setDelay(std::function<int(const InstrumentationRequest&)> delay);
    // Answers held back so far (counted when the hold begins).
    size_t heldAnswers() const;

    // ---- the record
    std::vector<InstrumentationHandshake> handshakes() const;
    std::vector<InstrumentationRequest> requests() const;
    // The requests of one code.
    std::vector<InstrumentationRequest> requests(int32_t code) const;
    // Requests of the code read so far, kept in the record or not.
    uint64_t servedCount(int32_t code) const;
    // Waits until at least n handshakes completed / n requests of the code arrived.
    bool waitForHandshakes(FakeCollector& collector, size_t n,
                           int timeoutMs = FakeCollector::kDefaultWaitMs) const;
    bool waitForRequests(FakeCollector& collector, int32_t code, size_t n,
                         int timeoutMs = FakeCollector::kDefaultWaitMs) const;

private:
    // Runs the exchange an answer starts (402, 403); false when the answer ends the channel.
    bool exchangeAfter(CollectorChannel& channel, int32_t answer);
    RecoveryInfo readRecoveryInfo(CollectorChannel& channel);
    InstrumentationRequest readRequest(CollectorChannel& channel, int32_t code);
    // The answer of a request, or false when the code is silent or has no answer.
    bool answerFor(const InstrumentationRequest& request, std::string& bytes);
    // The script's property list turns recovery on (under m_mutex).
    bool recoveryEnabled() const;
    void update(CollectorChannel& channel, const std::function<void(InstrumentationHandshake&)>& change);

    mutable std::mutex m_mutex;
    InstrumentationScript m_script;
    std::map<int32_t, std::string> m_answers;
    std::map<int32_t, std::deque<std::string>> m_queuedAnswers;
    std::map<int32_t, std::vector<int>> m_refusedBits;
    std::set<int32_t> m_silent;
    std::set<int32_t> m_closeAfter;
    bool m_keepRequests = true;
    std::map<int32_t, uint64_t> m_served;
    std::string m_blacklist;
    AgentClassesAnswer m_agentClasses;
    TransformAnswer m_transform;
    std::deque<TransformAnswer> m_transformQueue;
    std::function<TransformAnswer(const InstrumentationRequest&)> m_transformer;
    std::map<int32_t, std::vector<int>> m_holds;
    std::function<int(const InstrumentationRequest&)> m_delay;
    size_t m_held = 0;
    // By channel index, and the order in which they started.
    std::map<size_t, InstrumentationHandshake> m_handshakes;
    std::vector<size_t> m_order;
    std::vector<InstrumentationRequest> m_requests;
};

// The MD5 digest (16 bytes) of bytes, computed with OpenSSL: the Collector's own view of a class key.
std::string md5Digest(const std::string& bytes);

// The instrumentation behaviour of a collector (the one every FakeCollector starts with).
InstrumentationBehaviour& instrumentationOf(FakeCollector& collector);

// The texts of a decoded text list.
std::vector<std::string> textBytes(const std::vector<WireText>& texts);
// The pairs of a decoded property list, by key.
std::map<std::string, std::string> propertyMap(const std::vector<std::pair<WireText, WireText>>& properties);

}  // namespace testsupport
