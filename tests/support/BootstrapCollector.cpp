/*
 * Plays the Collector's side of the bootstrap conversation with a launcher, following one script
 * per conversation. serve() alternates between reading the launcher's frames, noting them in a
 * record and gathering the answer, while interfere() gets a chance before each answer to inject a
 * fault or other bytes. Answers collect in one writer, which has to be sent before the next read
 * or the launcher would wait for them. Tests read the records from other threads, so a mutex
 * guards them, and each change signals the collector.
 */
#include "support/BootstrapCollector.h"

#include <openssl/evp.h>

#include <functional>

namespace testsupport {

namespace {

constexpr int32_t kMaxProperties = 1000;

// Compares part by part, the first difference deciding, and counts missing parts as 0. Against
// 7.0.0.2167, {7, 1} passes at its second part, {7} fails at the last (0 < 2167), and an equal
// version passes.
bool atLeast(const std::vector<int32_t>& version, const std::vector<int32_t>& threshold) {
    for (size_t i = 0; i < threshold.size(); ++i) {
        const int32_t part = i < version.size() ? version[i] : 0;
        if (part != threshold[i]) {
            return part > threshold[i];
        }
    }
    return true;
}

// Writes exactly four numbers: a shorter version is filled up with zeros, and parts after the
// fourth are dropped.
WireWriter versionFrames(const std::vector<int32_t>& version) {
    WireWriter frames;
    for (size_t i = 0; i < 4; ++i) {
        frames.int32(i < version.size() ? version[i] : 0);
    }
    return frames;
}

}  // namespace

BootstrapScript BootstrapScript::serving(const std::string& library, std::vector<int32_t> version) {
    BootstrapScript script;
    script.library = library;
    script.agentVersion = std::move(version);
    return script;
}

BootstrapScript BootstrapScript::failing(BootstrapStep step, CollectorFault fault, FaultTiming timing) {
    BootstrapScript script;
    script.faultStep = step;
    script.fault = fault;
    script.timing = timing;
    return script;
}

// The result is the raw 16-byte digest, not hexadecimal text, so it may contain zero bytes.
std::string BootstrapScript::md5(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Returns the first entry with this key; a missing key and an empty value both give an empty
// string.
std::string BootstrapRecord::property(const std::string& key) const {
    for (const auto& entry : properties) {
        if (entry.first.bytes == key) {
            return entry.second.bytes;
        }
    }
    return std::string();
}

void BootstrapBehaviour::setScript(const BootstrapScript& script) {
    m_scripts.set(script);
}

void BootstrapBehaviour::queueScript(const BootstrapScript& script) {
    m_scripts.queue(script);
}

BootstrapScript BootstrapBehaviour::takeScript() {
    return m_scripts.take();
}

std::vector<BootstrapRecord> BootstrapBehaviour::records() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_records;
}

size_t BootstrapBehaviour::conversations() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_records.size();
}

size_t BootstrapBehaviour::finishedConversations() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t finished = 0;
    for (const BootstrapRecord& record : m_records) {
        finished += record.finished ? 1 : 0;
    }
    return finished;
}

// Records are addressed by index because the vector may grow, and move them, while a conversation
// runs. The change runs under the mutex, so it must not call records() or the counters, which lock
// it too. The signal follows after the unlock, so that a woken test can read the records at once.
void BootstrapBehaviour::update(CollectorChannel& channel, size_t index,
                                const std::function<void(BootstrapRecord&)>& change) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        change(m_records[index]);
    }
    channel.collector().signal();
}

// True means the conversation is over and the caller must return at once. False means it goes on,
// and replaced then tells whether the scripted bytes already stand in for the step's own answer,
// which the caller must leave out.
bool BootstrapBehaviour::interfere(CollectorChannel& channel, const BootstrapScript& script, BootstrapStep step,
                                   WireWriter& out, bool& replaced) {
    replaced = false;
    if (script.fault != CollectorFault::kNone && script.faultStep == step) {
        // What the steps before wrote goes out first.
        send(channel, out);
        switch (script.fault) {
            case CollectorFault::kClose:
                return true;
            case CollectorFault::kSilent:
                // Reading on keeps the connection open without an answer, so the launcher meets
                // silence here and not a closed socket.
                channel.readUntilClosed();
                return true;
            case CollectorFault::kStall:
                // The scripted write below waits until the test resumes or closes the channel.
                channel.stall();
                break;
            case CollectorFault::kGarbage:
                channel.writeRaw(script.garbage);
                channel.readUntilClosed();
                return true;
            case CollectorFault::kHold:
            case CollectorFault::kDrip:
                // The conversation continues after this, so the step's answer is still written, by
                // the caller's next send.
                channel.applyFault(script.fault, script.timing);
                break;
            case CollectorFault::kNone:
                break;
        }
    }
    // This is also reached after a stall, hold or drip, so one step can combine such a fault with
    // replaced bytes. They are only appended here and leave with the caller's next send.
    auto raw = script.replace.find(step);
    if (raw != script.replace.end()) {
        out.raw(raw->second);
        replaced = true;
    }
    return false;
}

void BootstrapBehaviour::send(CollectorChannel& channel, WireWriter& out) {
    // The frames of one answer leave in one write (no small writes for Nagle to hold back).
    if (out.size() != 0) {
        channel.write(out);
        // Without clearing, the next send would repeat these frames.
        out.clear();
    }
}

// Ends a conversation after a refusal or after the digest: it sends what is pending, reads the
// launcher's acknowledgement and waits for the launcher to close. The library goes out only when
// serveLibrary is set and the launcher asks for it. A refusal passes false, so even a download
// request then gets nothing.
void BootstrapBehaviour::finish(CollectorChannel& channel, size_t index, const BootstrapScript& script,
                                WireWriter& out, bool serveLibrary) {
    try {
        send(channel, out);
        const int32_t acknowledgement = channel.readInt32();
        update(channel, index, [&](BootstrapRecord& record) { record.acknowledgement = acknowledgement; });
        if (acknowledgement == kBootstrapDownloadRequest && serveLibrary) {
            bool replaced = false;
            if (interfere(channel, script, BootstrapStep::kLibrary, out, replaced)) {
                return;
            }
            if (!replaced) {
                out.blob(script.library);
            }
            send(channel, out);
            update(channel, index, [](BootstrapRecord& record) { record.librarySent = true; });
        }
        // Waiting here leaves the closing to the launcher, which can still read everything that
        // was sent.
        channel.readUntilClosed();
    } catch (const PeerError&) {
        // the launcher closed the connection
    }
}

void BootstrapBehaviour::serve(CollectorChannel& channel) {
    const BootstrapScript script = takeScript();
    // The slot's index is taken under the same lock that adds the record, so conversations running
    // at once cannot share a slot.
    size_t index;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        index = m_records.size();
        m_records.emplace_back();
        m_records.back().channel = channel.index();
    }
    // The destructor marks the record finished on every way out of serve(), including the early
    // returns and exceptions from reads, so a test waiting for the end is not left hanging.
    struct Finished {
        BootstrapBehaviour& behaviour;
        CollectorChannel& channel;
        size_t index;
        ~Finished() {
            behaviour.update(channel, index, [](BootstrapRecord& record) { record.finished = true; });
        }
    } finished{*this, channel, index};
    const std::vector<int32_t>& version = script.collectorVersion;
    // The version the script claims decides which parts of the protocol are spoken: 7.0.0.2167
    // brings the decision and the file name, 7.0.0.2217 the probe report, 7.1.0.1378 the
    // launcher's properties.
    const bool handOver = atLeast(version, {7, 0, 0, 2167});
    const bool probeReport = atLeast(version, {7, 0, 0, 2217});
    const bool properties = atLeast(version, {7, 1, 0, 1378});
    bool replaced = false;
    WireWriter out;

    std::vector<int32_t> launcherVersion;
    for (int i = 0; i < 4; ++i) {
        launcherVersion.push_back(channel.readInt32());
    }
    update(channel, index, [&](BootstrapRecord& record) { record.launcherVersion = launcherVersion; });
    if (interfere(channel, script, BootstrapStep::kVersion, out, replaced)) {
        return;
    }
    if (!replaced) {
        out.raw(versionFrames(version).bytes());
    }
    send(channel, out);

    const WireText charset = channel.readText();
    update(channel, index, [&](BootstrapRecord& record) { record.charset = charset; });
    if (interfere(channel, script, BootstrapStep::kCcsid, out, replaced)) {
        return;
    }
    if (!replaced) {
        out.int16(script.ccsid);
    }
    send(channel, out);

    const WireText agentName = channel.readText();
    const WireText hostName = channel.readText();
    const int32_t pid = channel.readInt32();
    std::vector<std::pair<WireText, WireText>> sent;
    if (properties) {
        const int32_t count = channel.readInt32();
        // The count is checked before the loop so that a misread frame cannot start a huge read.
        // 1000 still passes; -1 or 1001 ends the conversation before the names and process id are
        // recorded.
        if (count < 0 || count > kMaxProperties) {
            throw WireError("bootstrap property count " + std::to_string(count));
        }
        for (int32_t i = 0; i < count; ++i) {
            WireText key = channel.readText();
            WireText value = channel.readText();
            sent.emplace_back(std::move(key), std::move(value));
        }
    }
    update(channel, index, [&](BootstrapRecord& record) {
        record.agentName = agentName;
        record.hostName = hostName;
        record.pid = pid;
        record.propertiesSent = properties;
        record.properties = sent;
    });
    if (interfere(channel, script, BootstrapStep::kHandshakeStatus, out, replaced)) {
        return;
    }
    if (!replaced) {
        out.int32(script.handshakeStatus);
    }
    // With replaced bytes the scripted status was never sent, so it does not end the conversation,
    // which goes on as after an accepted handshake.
    if (script.handshakeStatus != kResponseOk && !replaced) {
        finish(channel, index, script, out, false);
        return;
    }
    send(channel, out);

    const int os = channel.readInt8();
    const int architecture = channel.readInt8();
    const int bits = channel.readInt8();
    const int technology = channel.readInt8();
    const WireText addInfo = channel.readText();
    update(channel, index, [&](BootstrapRecord& record) {
        record.os = os;
        record.architecture = architecture;
        record.bits = bits;
        record.technology = technology;
        record.addInfo = addInfo;
        record.requestReceived = true;
    });
    if (interfere(channel, script, BootstrapStep::kRequestStatus, out, replaced)) {
        return;
    }
    if (!replaced) {
        out.int32(script.requestStatus);
    }
    if (script.requestStatus != kResponseOk && !replaced) {
        finish(channel, index, script, out, false);
        return;
    }

    // The request status is still unsent here. It leaves together with the following answers, up
    // to the next send, which comes before the probe report or in finish().
    if (handOver) {
        if (interfere(channel, script, BootstrapStep::kDecision, out, replaced)) {
            return;
        }
        if (!replaced) {
            out.int8(script.decision);
        }
        // A decision of 0 skips the endpoint addresses, the probe report and the final decision,
        // and the agent version follows directly.
        if (script.decision != 0) {
            if (interfere(channel, script, BootstrapStep::kEndpointUrls, out, replaced)) {
                return;
            }
            if (!replaced) {
                out.int16(static_cast<int16_t>(script.endpointUrls.size()));
                for (const std::string& url : script.endpointUrls) {
                    out.shortText(url);
                }
            }
            if (probeReport) {
                // The launcher needs the addresses before it can report on them, so they must
                // leave before this read.
                send(channel, out);
                const int report = channel.readInt8();
                update(channel, index, [&](BootstrapRecord& record) { record.probeReport = report; });
                if (interfere(channel, script, BootstrapStep::kFinalDecision, out, replaced)) {
                    return;
                }
                if (!replaced) {
                    // A negative final decision repeats the first one: decision 1 with final
                    // decision -1 sends 1 again.
                    out.int8(script.finalDecision < 0 ? script.decision : script.finalDecision);
                }
            }
        }
    }
    if (interfere(channel, script, BootstrapStep::kAgentVersion, out, replaced)) {
        return;
    }
    if (!replaced) {
        out.raw(versionFrames(script.agentVersion).bytes());
    }
    if (handOver) {
        if (interfere(channel, script, BootstrapStep::kFileName, out, replaced)) {
            return;
        }
        if (!replaced) {
            out.shortText(script.fileName);
        }
    }
    if (interfere(channel, script, BootstrapStep::kDigest, out, replaced)) {
        return;
    }
    if (!replaced) {
        // By default-style scripts with digestOfLibrary set, the digest matches the library served
        // later; otherwise the scripted digest goes out as it is, which lets a test send one that
        // does not match.
        out.blob(script.digestOfLibrary ? BootstrapScript::md5(script.library) : script.digest);
    }
    finish(channel, index, script, out, true);
}

}  // namespace testsupport
