#pragma once

// A fake Collector for tests of the agent's channels: a TCP server on 127.0.0.1 (ephemeral port) that speaks
// the Collector's side of the protocol with the independent codec of WireCodec.h, never with the agent's own
// encoder or decoder.
//
// Every accepted connection is one channel and runs on a thread of its own. The channel reads the opening
// int32: 1 starts the common two-part handshake, which the Collector side runs with the answers of a
// HandshakeScript; 38 is the load-balancing request (channel type 110, no common handshake); 32 is the
// launcher's bootstrap conversation (type 32, no common handshake). After the
// handshake, or at once for load balancing, the channel is handed to the ChannelBehaviour registered for its
// type. Tests (and later test support) add behaviours per channel type; the default one reads the
// handshake properties, answers with the script's final status and then records whatever the agent sends
// until it closes.
//
// Everything a channel received is recorded (CollectorChannel::received), and tests wait for conditions
// with FakeCollector::waitFor or the channel's wait helpers, never with bare sleeps.
//
// The instrumentation channel (type 101) is served by an InstrumentationBehaviour (InstrumentationPeer.h)
// unless a test sets another behaviour for it.
//
// Faults:
// - in the handshake, through the script: any answer may be any status; at any of the Collector's steps the
//   channel can close, stay silent (read on, never answer), stall (stop reading), send garbage, hold the
//   answer back for a while or drip it and everything after it one byte at a time; a script queued (or set)
//   for one channel type takes over from the step after the type is known (kAnswer2); after the handshake
//   the script can write bytes of its own (HandshakeScript::afterHandshake) and close;
// - at any time from the test thread: CollectorChannel::close, CollectorChannel::stall / resume;
//   FakeCollector::refuseConnections / acceptConnections (the listening socket goes away, connects are
//   refused) and FakeCollector::restart (every channel closed, listening again on the same port);
// - in behaviours (on the channel's own thread): sendGarbage, and any frame a WireWriter can build, such as
//   negative or oversized counts and lengths (WireWriter::shortTextHeader, int32(-1), ...).
// All writes to a channel happen on the channel's own thread.
//
// Transports: plain TCP, TLS (a server context from TestPki, TlsTestPeer.h) or HTTP tunnelling (requests
// parsed with the HTTP tunnel peer's reader, HttpTunnelPeer.h): the same channel code runs over each.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/LoopbackServer.h"
#include "support/ScriptQueue.h"
#include "support/TlsTestPeer.h"
#include "support/WireCodec.h"

namespace testsupport {

class CollectorChannel;
class FakeCollector;

enum class CollectorTransport { kPlain, kTls, kHttpTunnel };

// The opening int32 of the common handshake and of the load-balancing request.
constexpr int32_t kHandshakeOpening = 1;
constexpr int32_t kLoadBalancingRequest = 38;
constexpr int32_t kLoadBalancingChannelType = 110;
// The opening int32 of the launcher's bootstrap conversation; its channels get this type and go to the
// behaviour registered for it (BootstrapBehaviour, BootstrapCollector.h) without the common handshake.
constexpr int32_t kBootstrapOpening = 32;
constexpr int32_t kBootstrapChannelType = 32;
constexpr int32_t kInstrumentationChannelType = 101;

// Handshake answers of the Collector.
constexpr int32_t kResponseOk = 200;
constexpr int32_t kResponseInvalidRequest = 400;
constexpr int32_t kResponseVersionMismatch = 401;
constexpr int32_t kResponseLowMemory = 406;
constexpr int32_t kResponseAgentLimitReached = 408;
constexpr int32_t kResponseError = 500;

// The Collector's writes during the common handshake, in their order.
enum class HandshakeStep {
    kAnswer1,      // int32 status after part 1
    kCcsid,        // int16 CCSID after the charset name
    kAnswer2,      // int32 status after part 2
    kFinalAnswer,  // the last answer, after the handshake properties (written by the behaviour)
};

// What a channel does in place of a scripted write.
enum class CollectorFault {
    kNone,
    kClose,    // closes the channel
    kSilent,   // reads and records on, never answers (the agent's read times out)
    kStall,    // stops reading and answering until CollectorChannel::resume or close
    kGarbage,  // sends HandshakeScript::garbage, then reads on without answering
    kHold,     // holds the answer back for FaultTiming::holdMs, then answers and goes on as scripted
    kDrip,     // answers and goes on as scripted, but every write from here on leaves one byte at a time,
               // FaultTiming::dripIntervalMs apart (a peer whose every read of the agent gets a byte in
               // time, so that only a deadline over the whole exchange ends it)
};

// How long kHold holds an answer back, and how often kDrip lets how many bytes out (one by default; more
// for a peer that sends slowly but steadily).
struct FaultTiming {
    int holdMs = 8000;
    int dripIntervalMs = 1500;
    size_t dripBytes = 1;
};

// The Collector's answers to one channel's handshake.
struct HandshakeScript {
    int32_t answer1 = kResponseOk;
    int16_t ccsid = kCcsidUtf8;
    int32_t answer2 = kResponseOk;
    int32_t finalAnswer = kResponseOk;
    HandshakeStep faultStep = HandshakeStep::kAnswer1;
    CollectorFault fault = CollectorFault::kNone;
    std::string garbage = LoopbackServer::garbageBytes(16, 7);
    FaultTiming timing;
    // Bytes the Collector writes once the handshake is done, before the channel's behaviour serves it (on a
    // channel the agent never reads after its handshake, such as the event channel, they stay unread); with
    // closeAfterHandshake the channel ends right after them.
    std::string afterHandshake;
    bool closeAfterHandshake = false;

    // Every answer 200.
    static HandshakeScript accept() { return HandshakeScript(); }
    // The answer of one step replaced by status (kCcsid takes the low 16 bits).
    static HandshakeScript answering(HandshakeStep step, int32_t status);
    // A fault in place of the write of one step.
    static HandshakeScript failing(HandshakeStep step, CollectorFault fault,
                                   FaultTiming timing = FaultTiming());
    // Every answer 200, then bytes after the handshake (and the channel closed when close is set).
    static HandshakeScript sendingAfterHandshake(const std::string& bytes, bool close);
};

// What the agent sent in the handshake, as the Collector decoded it.
struct HandshakeInfo {
    int32_t version[4] = {0, 0, 0, 0};
    WireText charset;
    WireText agentName;
    WireText hostName;
    int32_t pid = 0;
    WireText osName;
    WireText architecture;
    int32_t wordSize = 0;
    int agentType = 0;
    int32_t reason = 0;
    int32_t channelType = 0;
    int64_t startTime = 0;
    // The handshake properties as read by the default behaviour (key and value texts).
    std::vector<std::pair<WireText, WireText>> properties;
    // How far the agent got: 0 nothing, 1 part 1, 2 charset name, 3 part 2, 4 handshake properties.
    int partsReceived = 0;
};

// The Collector's side of one channel type. Behaviours are shared by every channel of their type and run on
// the channels' threads (several at a time): state they keep needs a lock, and after changing it they call
// channel.collector().signal() so that waiting tests look again.
class ChannelBehaviour {
public:
    virtual ~ChannelBehaviour() = default;
    // The end of the common handshake, after the Collector answered part 2: reads what the agent sends
    // next and writes the last answer. Returns false when the channel is to end here. The default reads
    // the handshake properties (int32 count, then key and value texts) into the handshake record and
    // writes script.finalAnswer, or applies the script's fault at kFinalAnswer.
    virtual bool finishHandshake(CollectorChannel& channel, const HandshakeScript& script);
    // Called after the Collector wrote the answer of kAnswer1 or kAnswer2 (answers that start an exchange of
    // their own, such as the instrumentation channel's recovery answers); nothing by default.
    virtual void afterAnswer(CollectorChannel& channel, HandshakeStep step, int32_t answer);
    // The channel after the handshake (for load balancing: after the opening word). The default records
    // everything until the agent closes.
    virtual void serve(CollectorChannel& channel);
};

// A behaviour made of a function for serve (the default handshake end).
class ServeBehaviour : public ChannelBehaviour {
public:
    explicit ServeBehaviour(std::function<void(CollectorChannel&)> serve) : m_serve(std::move(serve)) {}
    void serve(CollectorChannel& channel) override { m_serve(channel); }

private:
    std::function<void(CollectorChannel&)> m_serve;
};

class CollectorLink;
class CollectorTcp;

// Wakes tests waiting for a condition; shared by a collector and its channels.
class CollectorSignal {
public:
    void signal();
    bool waitFor(const std::function<bool()>& condition, int timeoutMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_generation = 0;
};

// One channel as the Collector sees it. The record and the fault switches may be used from any thread; the
// read and write operations only on the channel's own thread (in behaviours).
class CollectorChannel {
public:
    CollectorChannel(FakeCollector& collector, size_t index, std::shared_ptr<CollectorSignal> signal);
    ~CollectorChannel();
    CollectorChannel(const CollectorChannel&) = delete;
    CollectorChannel& operator=(const CollectorChannel&) = delete;

    // ---- the record (any thread)
    size_t index() const { return m_index; }
    // The channel type from part 2 of the handshake (110 for load balancing), -1 before.
    int32_t type() const;
    HandshakeInfo handshake() const;
    // The handshake ran to its end on the Collector's side.
    bool handshakeDone() const;
    // Everything the agent sent on the channel so far, and the part after the handshake.
    std::string received() const;
    size_t receivedSize() const;
    // The heap bytes that hold the record (its capacity), for tests that weigh the agent's memory apart from
    // it.
    size_t receivedCapacity() const;
    // From byte `from` of the part after the handshake on (a reader that keeps its place copies only what is
    // new).
    std::string receivedAfterHandshake(size_t from = 0) const;
    // When the connection was accepted (for the order of connections over several collectors).
    std::chrono::steady_clock::time_point acceptedAt() const { return m_acceptedAt; }
    // The channel's thread ended; failure() tells why ("" when the agent closed the channel normally).
    bool closed() const;
    // When the channel's thread saw the channel end (the epoch of the steady clock while it is open).
    std::chrono::steady_clock::time_point closedAt() const;
    std::string failure() const;
    // What the TLS handshake saw (server name, cipher, error); null for other transports.
    std::shared_ptr<TlsRecording> tls() const { return m_tls; }

    // How long the waits below look by default: far beyond what a loaded machine needs, as a wait that holds
    // returns at once.
    static constexpr int kWaitMs = 30000;
    bool waitForHandshake(int timeoutMs = kWaitMs) const;
    bool waitForBytes(size_t n, int timeoutMs = kWaitMs) const;
    bool waitForClosed(int timeoutMs = kWaitMs) const;

    // ---- faults (any thread)
    // Closes the connection now: the agent sees it end, the channel's thread ends.
    void close();
    // The bytes the agent had written that close threw away: still in the kernel (unread by the Collector or
    // not yet delivered to it) or read by the channel's thread as the close came. The agent's writes had
    // succeeded: it could not know.
    size_t discardedAtClose() const;
    // Stops reading and answering; resume goes on.
    void stall();
    // Stalls once the part after the handshake holds at least n bytes (the read that brings them in is
    // kept), so that a test can hold the agent up at a known point of its stream.
    void stallAfter(size_t n);
    void resume();
    bool stalled() const;
    // close was called (by the test or the collector's stop): behaviours that wait for work of their own
    // end when they see it.
    bool closeRequested() const;

    // ---- the Collector's side (the channel's own thread)
    uint8_t readInt8();
    int16_t readInt16();
    int32_t readInt32();
    int64_t readInt64();
    std::string readRaw(size_t n);
    // Waits without a time-out until the agent sends more (true) or closes the channel (false), for
    // behaviours that serve requests until the agent leaves.
    bool waitForData();
    // Agent frames: text (CCSID, int32 length or -1, bytes), blob, bit set.
    WireText readText();
    std::string readBlob();
    WireBitset readBitset();
    // A property list as the agent sends it: int32 count, then key and value texts.
    std::vector<std::pair<WireText, WireText>> readAgentProperties();
    // Keeps the handshake properties in the record (for behaviours that read them themselves).
    void setHandshakeProperties(std::vector<std::pair<WireText, WireText>> properties);
    // Records everything until the agent closes the channel (or the channel is closed).
    void readUntilClosed();

    void write(const WireWriter& frames) { writeRaw(frames.bytes()); }
    void writeRaw(const std::string& bytes);
    void writeInt16(int16_t value) { write(WireWriter().int16(value)); }
    void writeInt32(int32_t value) { write(WireWriter().int32(value)); }
    // A property list as the Collector sends it: int32 count, then key and value short texts.
    void writeProperties(const std::vector<std::pair<std::string, std::string>>& properties);
    // n pseudo-random bytes (the same for the same seed).
    void sendGarbage(size_t n, uint32_t seed = 1);

    // Applies the script's fault when it is set for step; returns true when the caller is to stop (the fault
    // has run its course: kClose, kSilent and kGarbage until the channel ended). kStall, kHold and kDrip
    // return false once the scripted answer may follow.
    bool faultAt(const HandshakeScript& script, HandshakeStep step);
    // A fault in place of a write of any behaviour, by the same rules (garbage: the given bytes).
    bool applyFault(CollectorFault fault, const FaultTiming& timing,
                    const std::string& garbage = std::string());
    // Waits ms milliseconds unless the channel is closed first (PeerError then).
    void hold(int ms);
    // From now on every write leaves bytes at a time (at least one), intervalMs apart (0: whole again).
    void drip(int intervalMs, size_t bytes = 1) {
        m_dripIntervalMs = intervalMs;
        m_dripBytes = bytes > 0 ? bytes : 1;
    }

    FakeCollector& collector() { return m_collector; }

private:
    friend class FakeCollector;

    // Waits while stalled; PeerError when the channel was closed.
    void waitWhileStalled();
    void checkOpen() const;
    std::string readSome(int timeoutMs);
    // Sets fields of the record under the lock and wakes waiters.
    void update(const std::function<void()>& change);
    void attach(CollectorTcp* tcp, CollectorLink* link);
    void detach();
    // consumed: the bytes of the stream the handshake took.
    void markHandshakeDone(size_t consumed);

    FakeCollector& m_collector;
    const size_t m_index;
    const std::chrono::steady_clock::time_point m_acceptedAt = std::chrono::steady_clock::now();
    std::shared_ptr<CollectorSignal> m_signal;
    std::shared_ptr<TlsRecording> m_tls;
    mutable std::mutex m_mutex;
    std::condition_variable m_stallChanged;
    int32_t m_type = -1;
    HandshakeInfo m_handshake;
    bool m_handshakeDone = false;
    size_t m_handshakeEnd = 0;
    std::string m_received;
    bool m_closed = false;
    std::chrono::steady_clock::time_point m_closedAt;
    bool m_closeRequested = false;
    bool m_stalled = false;
    // stallAfter's mark (0: none).
    size_t m_stallAfter = 0;
    size_t m_discardedAtClose = 0;
    std::string m_failure;
    // Valid while the channel's thread runs (under m_mutex).
    CollectorTcp* m_tcp = nullptr;
    CollectorLink* m_link = nullptr;
    // Used by the channel's own thread only.
    std::string m_pending;
    int m_dripIntervalMs = 0;
    size_t m_dripBytes = 1;
};

class FakeCollector {
public:
    // How long the waits below look by default: far beyond what a loaded machine needs (a wait that holds
    // returns at once).
    static constexpr int kDefaultWaitMs = CollectorChannel::kWaitMs;

    // tlsContext: the server context for kTls (for example TestPki::serverContext({"localhost"})); owned by
    // the caller and valid while the collector runs.
    explicit FakeCollector(CollectorTransport transport = CollectorTransport::kPlain,
                           SSL_CTX* tlsContext = nullptr);
    ~FakeCollector();
    FakeCollector(const FakeCollector&) = delete;
    FakeCollector& operator=(const FakeCollector&) = delete;

    uint16_t port() const { return m_port; }
    CollectorTransport transport() const { return m_transport; }

    // ---- scripting
    // The script of every channel without a queued one.
    void setHandshake(const HandshakeScript& script);
    // A script for the next channel that opens with the handshake (first queued, first used).
    void queueHandshake(const HandshakeScript& script);
    // A script for the next channel of one type: it replaces the channel's script once part 2 told the type,
    // so it decides the steps from kAnswer2 on (first queued, first used per type).
    void queueHandshakeFor(int32_t channelType, const HandshakeScript& script);
    // The same for every channel of the type that finds no queued one.
    void setHandshakeFor(int32_t channelType, const HandshakeScript& script);
    // The behaviour of one channel type, replacing the default for it.
    void setBehaviour(int32_t channelType, std::shared_ptr<ChannelBehaviour> behaviour);
    // The behaviour of types without one of their own.
    void setDefaultBehaviour(std::shared_ptr<ChannelBehaviour> behaviour);
    // Bound on each read of a handshake or behaviour (milliseconds); 10 s by default.
    void setReadTimeout(int timeoutMs) { m_readTimeoutMs.store(timeoutMs); }
    int readTimeout() const { return m_readTimeoutMs.load(); }

    // ---- the record
    size_t channelCount() const;
    // The channel accepted index-th (0 first), or null.
    std::shared_ptr<CollectorChannel> channel(size_t index) const;
    std::vector<std::shared_ptr<CollectorChannel>> channels() const;
    // Waits until the channel exists; null on time-out.
    std::shared_ptr<CollectorChannel> waitForChannel(size_t index, int timeoutMs = kDefaultWaitMs) const;
    // Waits for the nth channel (0 first) whose type is known to be type; null on time-out.
    std::shared_ptr<CollectorChannel> waitForChannelOfType(int32_t type, size_t nth = 0,
                                                           int timeoutMs = kDefaultWaitMs) const;
    // Waits until condition holds; it is evaluated again whenever a channel or behaviour signals.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = kDefaultWaitMs) const;
    // Wakes waiting tests (for behaviours that changed their own state).
    void signal() { m_signal->signal(); }
    // Unexpected failures of channels: malformed agent data (WireError) and exceptions of behaviours.
    std::vector<std::string> errors() const;

    // ---- faults
    // Closes the listening socket: new connects are refused; open channels go on.
    void refuseConnections();
    // Listens again on the same port.
    void acceptConnections();
    // Closes every channel and the listening socket, then listens again on the same port.
    void restart();
    // The receive buffer (SO_RCVBUF, a positive size) of connections accepted from now on: a small one keeps
    // what the agent writes in the agent's socket while a channel stalls.
    void setReceiveBuffer(int bytes);
    // Closes every channel, stops listening and joins every thread (the destructor does it).
    void stop();

    // For channels and behaviours.
    HandshakeScript takeScript();
    // The first script queued for channelType (removed), else the one set for it; false when there is none.
    bool takeScriptFor(int32_t channelType, HandshakeScript& script);
    std::shared_ptr<ChannelBehaviour> behaviourFor(int32_t channelType) const;
    void addError(const std::string& text);

private:
    void listen();
    void stopListening();
    void acceptLoop(int listenFd, int wakeFd);
    void runChannel(std::shared_ptr<CollectorChannel> channel, int fd);
    void serveChannel(CollectorChannel& channel);
    void closeChannelsAndJoin();

    const CollectorTransport m_transport;
    SSL_CTX* const m_tlsContext;
    std::shared_ptr<CollectorSignal> m_signal;
    std::atomic<int> m_readTimeoutMs;
    uint16_t m_port = 0;
    int m_receiveBuffer = 0;  // under m_mutex

    mutable std::mutex m_mutex;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::thread m_acceptThread;
    std::vector<std::thread> m_threads;
    std::vector<std::shared_ptr<CollectorChannel>> m_channels;
    std::vector<std::string> m_errors;
    ScriptQueue<HandshakeScript> m_scripts;
    std::map<int32_t, std::deque<HandshakeScript>> m_typedScripts;
    std::map<int32_t, HandshakeScript> m_standingScripts;
    std::map<int32_t, std::shared_ptr<ChannelBehaviour>> m_behaviours;
    std::shared_ptr<ChannelBehaviour> m_defaultBehaviour;
};

}  // namespace testsupport
