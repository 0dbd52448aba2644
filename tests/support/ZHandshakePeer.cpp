/*
 * Plays either end of the z agent handshake over a socket and records what the agent under test
 * sent. A script builds its record locally, reads and writes frames through a FrameStream, and
 * lets the two versions decide which optional fields follow. An exception derived from
 * std::exception becomes the record's failure text. The record is published once, by finish, at
 * the end of the script, so tests call waitDone first and read the record afterwards; before that
 * it holds only defaults.
 */
#include "support/ZHandshakePeer.h"

#include <chrono>

#include "support/FrameStream.h"

namespace testsupport {

namespace {

// Reads of the scripts wait at most this long: the agent's side answers at once or not at all.
constexpr int kReadTimeoutMs = 10000;

ZVersion readZVersion(FrameStream& stream) {
    ZVersion version;
    // Separate statements keep the reads in wire order; as arguments of one call their order would
    // be unspecified.
    version.major = stream.readInt32();
    version.minor = stream.readInt32();
    version.revision = stream.readInt32();
    version.build = stream.readInt32();
    return version;
}

// Reads until the other end closes and returns how many bytes came.
size_t drain(PeerSocket& peer) {
    size_t count = 0;
    try {
        for (;;) {
            const std::string bytes = peer.readSome(kReadTimeoutMs);
            if (bytes.empty()) {
                return count;
            }
            count += bytes.size();
        }
    } catch (const PeerError&) {
        // A PeerError ends the count as a close does: the bytes so far are returned and the caller
        // cannot tell which it was.
        return count;
    }
}

}  // namespace

std::string ZVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision) + "." +
           std::to_string(build);
}

ZVersion ZVersion::of(int32_t major, int32_t minor, int32_t revision, int32_t build) {
    ZVersion version;
    version.major = major;
    version.minor = minor;
    version.revision = revision;
    version.build = build;
    return version;
}

bool zPropertiesFollow(const ZVersion& client, const ZVersion& server) {
    // 6.1 and 7.0 pass, 6.0 and 5.9 do not: the minor number counts only when the major is 6.
    const auto atLeast61 = [](const ZVersion& v) { return v.major > 6 || (v.major == 6 && v.minor >= 1); };
    return atLeast61(client) && atLeast61(server);
}

bool zProcessorCountFollows(const ZVersion& client) {
    const int32_t mine[4] = {client.major, client.minor, client.revision, client.build};
    const int32_t first[4] = {6, 2, 0, 1127};
    for (int i = 0; i < 4; ++i) {
        if (mine[i] != first[i]) {
            return mine[i] > first[i];
        }
    }
    return true;
}

WireWriter& writeZVersion(WireWriter& writer, const ZVersion& version) {
    return writer.int32(version.major).int32(version.minor).int32(version.revision).int32(version.build);
}

WireWriter& writeZText(WireWriter& writer, const std::string& bytes) {
    return writer.text(kCcsidAscii, bytes);
}

template <typename Record>
bool ZPeerState<Record>::waitDone(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a finish that came before the wait as well as spurious wake-ups.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_done; });
}

// waitDone is defined only in this source file, so each record type needs its instantiation here
// or its callers fail to link.
template class ZPeerState<ZClientHello>;
template class ZPeerState<ZServerAnswer>;

// ---- the scripted z remote agent

ZRemoteAgentPeer::ZRemoteAgentPeer(const Script& script)
    : m_script(script), m_state(std::make_shared<ZPeerState<ZClientHello>>()) {}

PeerScript ZRemoteAgentPeer::script() const {
    // The closure captures copies and the shared state, not this, so it may outlive the peer
    // object.
    const Script script = m_script;
    std::shared_ptr<ZPeerState<ZClientHello>> state = m_state;
    return [script, state](PeerSocket& peer) {
        ZClientHello hello;
        FrameStream stream(peer, kReadTimeoutMs);
        try {
            hello.version = readZVersion(stream);
            hello.channelType = stream.readInt32();
            hello.name = stream.readText();
            hello.processId = stream.readInt32();
            hello.tickCount = stream.readInt64();
            hello.secondTimeValue = stream.readInt64();

            WireWriter answer;
            writeZVersion(answer, script.version);
            answer.int32(script.answerType == kEchoType ? hello.channelType : script.answerType);
            if (script.answerBytes >= 0) {
                // With answerBytes 6 the agent gets the major version and half of the minor. A
                // value of 20 or more sends everything but still ends here as "answer cut".
                peer.writeAll(answer.bytes().substr(0, static_cast<size_t>(script.answerBytes)));
                if (script.closeAfterAnswer) {
                    peer.close();
                } else {
                    hello.trailingBytes = drain(peer);
                }
                hello.failure = "answer cut";
                state->finish(hello);
                return;
            }
            stream.write(answer);

            if (zPropertiesFollow(hello.version, script.version)) {
                // Set before the reads: it says that the versions promise properties, while the
                // vector shows how many arrived.
                hello.hasProperties = true;
                for (int i = 0; i < 5; ++i) {
                    hello.properties.push_back(stream.readText());
                }
                if (zProcessorCountFollows(hello.version)) {
                    hello.hasProcessorCount = true;
                    hello.processorCount = stream.readInt16();
                }
            }
            // Set before the hook runs, so an exception from the hook leaves complete true beside
            // a failure text.
            hello.complete = true;
            if (script.afterHandshake) {
                script.afterHandshake(peer);
            }
            hello.trailingBytes = drain(peer);
        } catch (const std::exception& e) {
            hello.failure = e.what();
        }
        state->finish(hello);
    };
}

// ---- the scripted zLocal agent

std::string ZLocalAgentPeer::nameFrame(const std::string& name) {
    WireWriter writer;
    return writeZText(writer, name).bytes();
}

std::string ZLocalAgentPeer::nameFrame(int32_t length, const std::string& bytes) {
    // The length is not checked against the bytes: 100 with "abc" announces 97 bytes more than the
    // frame holds.
    return WireWriter().int16(kCcsidAscii).int32(length).raw(bytes).bytes();
}

ZLocalAgentPeer::ZLocalAgentPeer(const Script& script)
    : m_script(script), m_state(std::make_shared<ZPeerState<ZServerAnswer>>()) {}

PeerScript ZLocalAgentPeer::script() const {
    const Script script = m_script;
    std::shared_ptr<ZPeerState<ZServerAnswer>> state = m_state;
    return [script, state](PeerSocket& peer) {
        ZServerAnswer answer;
        FrameStream stream(peer, kReadTimeoutMs);
        try {
            WireWriter first;
            writeZVersion(first, script.version);
            first.int32(script.channelType);
            // An empty nameFrame stands for a valid frame of an empty text, six bytes long, not
            // for a missing frame.
            first.raw(script.nameFrame.empty() ? nameFrame(std::string()) : script.nameFrame);
            first.int32(script.processId).int64(script.tickCount).int64(script.secondTimeValue);
            if (script.firstPartBytes >= 0) {
                peer.writeAll(first.bytes().substr(0, static_cast<size_t>(script.firstPartBytes)));
                if (script.closeAfterCut) {
                    peer.close();
                } else {
                    drain(peer);
                }
                answer.failure = "first part cut";
                state->finish(answer);
                return;
            }
            stream.write(first);

            answer.version = readZVersion(stream);
            answer.channelType = stream.readInt32();
            // Reached only after all five integers were read; a failure at the channel type leaves
            // the version filled but answered false.
            answer.answered = true;
            // The script is the client here, so its version goes first, the reverse of
            // ZRemoteAgentPeer.
            if (zPropertiesFollow(script.version, answer.version)) {
                WireWriter rest;
                for (const std::string& property : script.properties) {
                    writeZText(rest, property);
                }
                if (zProcessorCountFollows(script.version)) {
                    rest.int16(script.processorCount);
                }
                stream.write(rest);
            }
            // Keeps the connection open until the server side closes or a read fails; waitDone
            // therefore waits for that too.
            drain(peer);
        } catch (const std::exception& e) {
            answer.failure = e.what();
        }
        state->finish(answer);
    };
}

}  // namespace testsupport
