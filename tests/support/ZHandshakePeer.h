#pragma once

// Scripted peers of the z remote agent handshake, for loopback tests of both of its sides. They speak the
// exchange with the independent codec of WireCodec.h and share no code with the agent:
//   client: version (4 x int32), channel type (int32), name (int16 charset, int32 length, bytes),
//           process id (int32), tick count (int64), second time value (int64)
//   server: version (4 x int32), channel type (int32)
//   client, when both versions are at least 6.1: five texts (OS name, machine, OS version, build
//           description, platform), then, when the client's version is at least 6.2.0.1127, the processor
//           count (int16)
// Each peer records what it read and lets the test wait until its script has ended.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"
#include "support/WireCodec.h"

namespace testsupport {

struct ZVersion {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t revision = 0;
    int32_t build = 0;

    static ZVersion of(int32_t major, int32_t minor, int32_t revision, int32_t build);

    std::string text() const;
    bool operator==(const ZVersion& other) const {
        return major == other.major && minor == other.minor && revision == other.revision &&
               build == other.build;
    }
};

// The version rules of the exchange, as a peer applies them.
// The properties follow when both versions are at least 6.1.
bool zPropertiesFollow(const ZVersion& client, const ZVersion& server);
// The processor count follows the properties when the client's version is at least 6.2.0.1127.
bool zProcessorCountFollows(const ZVersion& client);

WireWriter& writeZVersion(WireWriter& writer, const ZVersion& version);
// A text of the exchange: charset 367, int32 length, the bytes.
WireWriter& writeZText(WireWriter& writer, const std::string& bytes);

// What a scripted server read from the agent's client side.
struct ZClientHello {
    ZVersion version;
    int32_t channelType = 0;
    WireText name;
    int32_t processId = 0;
    int64_t tickCount = 0;
    int64_t secondTimeValue = 0;
    bool hasProperties = false;
    std::vector<WireText> properties;  // OS name, machine, OS version, build description, platform
    bool hasProcessorCount = false;
    int16_t processorCount = 0;
    // The script read everything the versions promised.
    bool complete = false;
    // Bytes that arrived after that, until the agent closed the connection.
    size_t trailingBytes = 0;
    // Why the script stopped early (empty when complete).
    std::string failure;
};

// What a scripted client read from the agent's server side.
struct ZServerAnswer {
    ZVersion version;
    int32_t channelType = 0;
    bool answered = false;
    std::string failure;
};

// Common state of a scripted peer: its record and the end of its script.
template <typename Record>
class ZPeerState {
public:
    void finish(const Record& record) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_record = record;
        m_done = true;
        m_changed.notify_all();
    }
    // Waits until the script has ended; false on time-out.
    bool waitDone(int timeoutMs) const;
    Record record() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_record;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Record m_record;
    bool m_done = false;
};

// A scripted z remote agent: reads the client's first part, answers with its version and a channel type,
// then reads what the versions promise and waits for the client to close.
class ZRemoteAgentPeer {
public:
    static constexpr int32_t kEchoType = INT32_MIN;

    struct Script {
        ZVersion version = ZVersion::of(7, 2, 0, 1697);
        // The channel type answered; kEchoType answers the type the client asked for.
        int32_t answerType = kEchoType;
        // Only the first answerBytes bytes of the 20-byte answer are sent (-1: all), then the peer closes
        // (closeAfterAnswer) or stalls until the client closes.
        int answerBytes = -1;
        bool closeAfterAnswer = true;
        // Runs after a completed handshake, before the peer waits for the client to close (e.g. a bootstrap
        // request and its answer).
        std::function<void(PeerSocket&)> afterHandshake;
    };

    explicit ZRemoteAgentPeer(const Script& script);
    ZRemoteAgentPeer() : ZRemoteAgentPeer(Script()) {}

    // The script to run on a LoopbackServer (one connection).
    PeerScript script() const;
    bool waitDone(int timeoutMs = 30000) const { return m_state->waitDone(timeoutMs); }
    ZClientHello hello() const { return m_state->record(); }

private:
    Script m_script;
    std::shared_ptr<ZPeerState<ZClientHello>> m_state;
};

// A scripted zLocal agent: sends the first part, reads the server's answer and then sends what the versions
// promise.
class ZLocalAgentPeer {
public:
    struct Script {
        ZVersion version = ZVersion::of(7, 2, 0, 1697);
        int32_t channelType = 4;
        // The whole name frame (charset, length, bytes) as sent; see nameFrame().
        std::string nameFrame;
        int32_t processId = 4711;
        int64_t tickCount = 0x0102030405060708LL;
        int64_t secondTimeValue = -2;
        // OS name, machine, OS version, build description, platform: each sent as a text.
        std::vector<std::string> properties = {"z/OS", "3906", "02.05.00", "z/OS s390 64-bit", "z/OS"};
        int16_t processorCount = 12;
        // Only the first firstPartBytes bytes of the first part are sent (-1: all); then the peer closes
        // (closeAfterCut) or stalls until the server side closes.
        int firstPartBytes = -1;
        bool closeAfterCut = true;
    };

    // A name frame of the given text.
    static std::string nameFrame(const std::string& name);
    // A name frame header with any length and the given bytes behind it.
    static std::string nameFrame(int32_t length, const std::string& bytes);

    explicit ZLocalAgentPeer(const Script& script);

    PeerScript script() const;
    bool waitDone(int timeoutMs = 30000) const { return m_state->waitDone(timeoutMs); }
    ZServerAnswer answer() const { return m_state->record(); }

private:
    Script m_script;
    std::shared_ptr<ZPeerState<ZServerAnswer>> m_state;
};

}  // namespace testsupport
