#pragma once

// The Collector's side of the launcher's bootstrap conversation, as a behaviour of the FakeCollector
// (register it for kBootstrapChannelType). It speaks with the independent codec of WireCodec.h, never with
// the launcher's code, and follows the Collector's version: from 7.0.0.2167 the agent response carries the
// hand-over decision, the endpoint URLs (only when the decision is set) and the file name; from 7.0.0.2217
// the launcher reports its probe and gets a final decision; from 7.1.0.1378 the handshake carries the
// property list.
//
// The conversation, Collector (C) and launcher (L):
//   L int32 32, int32 x4 version             C int32 x4 Collector version        (kVersion)
//   L text charset (CCSID 367)                C int16 CCSID                       (kCcsid)
//   L text agent name, text host, int32 pid, [int32 n + n key/value texts]
//                                             C int32 status                      (kHandshakeStatus)
//   L int8 os, int8 arch, int8 bits, int8 technology, text add-info
//                                             C int32 status                      (kRequestStatus)
//                                             C int8 decision                     (kDecision)
//                                             C int16 n, n short texts            (kEndpointUrls)
//   L int8 probe report                       C int8 final decision               (kFinalDecision)
//                                             C int32 x4 agent version            (kAgentVersion)
//                                             C short text file name              (kFileName)
//                                             C blob digest                       (kDigest)
//   L int32 200 (done) or 210 (send it)       C blob library (after 210)          (kLibrary)
//
// Every conversation takes the next queued script (or the default one) and fills one BootstrapRecord,
// updated step by step; tests wait with FakeCollector::waitFor on records(). Any step of the Collector can
// be replaced by raw bytes (malformed frames: negative counts, bad parity, oversized lengths) or by a fault
// (close, silent, stall until CollectorChannel::resume, garbage, a held answer, a drip).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/FakeCollector.h"
#include "support/ScriptQueue.h"
#include "support/WireCodec.h"

namespace testsupport {

constexpr int32_t kBootstrapDownloadRequest = 210;

enum class BootstrapStep {
    kVersion,
    kCcsid,
    kHandshakeStatus,
    kRequestStatus,
    kDecision,
    kEndpointUrls,
    kFinalDecision,
    kAgentVersion,
    kFileName,
    kDigest,
    kLibrary,
};

struct BootstrapScript {
    std::vector<int32_t> collectorVersion = {7, 2, 0, 1697};
    int16_t ccsid = kCcsidUtf8;
    int32_t handshakeStatus = kResponseOk;
    int32_t requestStatus = kResponseOk;
    int decision = 0;
    std::vector<std::string> endpointUrls;
    // The answer to the probe report; -1 repeats the decision.
    int finalDecision = -1;
    std::vector<int32_t> agentVersion = {7, 2, 0, 5};
    std::string fileName = "libqvagentcore.so";
    // Sent after request 210.
    std::string library;
    // The digest blob: the MD5 of the library (computed with OpenSSL) unless an explicit digest of any
    // length is given.
    bool digestOfLibrary = true;
    std::string digest;
    // Raw bytes written in place of a step's frames.
    std::map<BootstrapStep, std::string> replace;
    // A fault in place of the write of one step.
    BootstrapStep faultStep = BootstrapStep::kVersion;
    CollectorFault fault = CollectorFault::kNone;
    std::string garbage = LoopbackServer::garbageBytes(16, 7);
    FaultTiming timing;

    // A script that serves the library (version, file name and its digest).
    static BootstrapScript serving(const std::string& library, std::vector<int32_t> version = {7, 2, 0, 5});
    static BootstrapScript failing(BootstrapStep step, CollectorFault fault, FaultTiming timing = FaultTiming());
    static std::string md5(const std::string& bytes);
};

// What the launcher sent in one conversation (fields stay at their defaults until received).
struct BootstrapRecord {
    size_t channel = 0;
    std::vector<int32_t> launcherVersion;
    WireText charset;
    WireText agentName;
    WireText hostName;
    int32_t pid = 0;
    bool propertiesSent = false;
    std::vector<std::pair<WireText, WireText>> properties;
    int os = -1;
    int architecture = -1;
    int bits = -1;
    int technology = -1;
    WireText addInfo;
    bool requestReceived = false;
    // The int8 probe report; -1 when none came.
    int probeReport = -1;
    // The int32 after the response (200 or 210); 0 when none came.
    int32_t acknowledgement = 0;
    bool librarySent = false;
    // The conversation ended (the launcher closed, or a fault ended it).
    bool finished = false;

    // The value of a handshake property, "" when absent.
    std::string property(const std::string& key) const;
};

class BootstrapBehaviour : public ChannelBehaviour {
public:
    BootstrapBehaviour() = default;
    // The script of conversations without a queued one.
    void setScript(const BootstrapScript& script);
    // A script for the next conversation (first queued, first used).
    void queueScript(const BootstrapScript& script);
    std::vector<BootstrapRecord> records() const;
    size_t conversations() const;
    // Records of finished conversations.
    size_t finishedConversations() const;

    void serve(CollectorChannel& channel) override;

private:
    BootstrapScript takeScript();
    // Applies the step's replacement or fault; true when the conversation ends here.
    // The answer frames of a step go into out; send writes them in one piece before the next read.
    bool interfere(CollectorChannel& channel, const BootstrapScript& script, BootstrapStep step, WireWriter& out,
                   bool& replaced);
    static void send(CollectorChannel& channel, WireWriter& out);
    void update(CollectorChannel& channel, size_t index, const std::function<void(BootstrapRecord&)>& change);
    // Reads the acknowledgement (when one comes) and then everything until the launcher closes.
    void finish(CollectorChannel& channel, size_t index, const BootstrapScript& script, WireWriter& out,
                bool serveLibrary);

    mutable std::mutex m_mutex;
    ScriptQueue<BootstrapScript> m_scripts;
    std::vector<BootstrapRecord> m_records;
};

}  // namespace testsupport
