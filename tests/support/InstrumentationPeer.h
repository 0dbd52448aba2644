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
    // The code is read but not answered (the agent's read times out).
    void setSilent(int32_t code, bool silent);

    // ---- the record
    std::vector<InstrumentationHandshake> handshakes() const;
    std::vector<InstrumentationRequest> requests() const;
    // The requests of one code.
    std::vector<InstrumentationRequest> requests(int32_t code) const;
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
    bool answerFor(const InstrumentationRequest& request, std::string& bytes) const;
    void update(CollectorChannel& channel, const std::function<void(InstrumentationHandshake&)>& change);

    mutable std::mutex m_mutex;
    InstrumentationScript m_script;
    std::map<int32_t, std::string> m_answers;
    std::set<int32_t> m_silent;
    // By channel index, and the order in which they started.
    std::map<size_t, InstrumentationHandshake> m_handshakes;
    std::vector<size_t> m_order;
    std::vector<InstrumentationRequest> m_requests;
};

// The instrumentation behaviour of a collector (the one every FakeCollector starts with).
InstrumentationBehaviour& instrumentationOf(FakeCollector& collector);

// The texts of a decoded text list.
std::vector<std::string> textBytes(const std::vector<WireText>& texts);
// The pairs of a decoded property list, by key.
std::map<std::string, std::string> propertyMap(const std::vector<std::pair<WireText, WireText>>& properties);

}  // namespace testsupport
