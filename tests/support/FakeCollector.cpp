/*
 * Plays the Collector's end of the agent's channels on a loopback TCP port, with scripted answers
 * and faults. An accept thread gives each connection a CollectorChannel and a thread, which builds
 * the transport link, runs the handshake and hands the channel to the behaviour registered for its
 * type. Tests watch and steer a channel through its mutex-guarded state, and a CollectorSignal
 * shared by the channels wakes whoever waits for a change. Other threads merely abort a
 * connection; its own thread closes the descriptor. Shutdown ends the accept thread first, then
 * closes the channels and joins their threads.
 */
#include "support/FakeCollector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/HttpTunnelPeer.h"
#include "support/InstrumentationPeer.h"

namespace testsupport {

namespace {

// Reads errno, so it has to run before any further call that may overwrite it.
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Property lists longer than this are malformed agent data.
constexpr int32_t kMaxAgentProperties = 100000;
// How long a closing tunnel waits for the agent to fetch what is still queued for it.
constexpr int kTunnelDrainMs = 5000;
// Step of a tunnel's GET wait between two looks at the connection.
constexpr int kTunnelPollMs = 20;

// The bytes a loopback connection holds in the kernel: the receive queue of the Collector's socket and the
// send queue of the agent's, from the kernel's table of IPv4 TCP sockets (both ends are on this machine).
// The ports of an IPv4 connection (own, peer); zeros for others.
std::pair<unsigned, unsigned> portsOf(int fd) {
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 ||
        local.sin_family != AF_INET) {
        return {0, 0};
    }
    return {ntohs(local.sin_port), ntohs(remote.sin_port)};
}

// Adds up the two table rows of one connection, matched by their ports. With own port 5000 and
// peer port 40000, a row 5000 to 40000 with a receive queue of 0x10 and a row 40000 to 5000 with a
// send queue of 0x20 give 48 bytes. Port 0 stands for an unknown connection and counts as nothing.
size_t bytesInFlight(std::pair<unsigned, unsigned> ports) {
    const unsigned ownPort = ports.first;
    const unsigned peerPort = ports.second;
    if (ownPort == 0) {
        return 0;
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    size_t bytes = 0;
    while (std::getline(table, line)) {
        unsigned slot = 0, localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long sendQueue = 0, receiveQueue = 0;
        // The table prints ports and queue sizes in hexadecimal, and the ports already in host
        // order, so they compare directly with the result of portsOf. Lines that do not yield all
        // eight values are skipped.
        if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %lX:%lX", &slot, &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, &sendQueue, &receiveQueue) != 8) {
            continue;
        }
        if (localPort == ownPort && remotePort == peerPort) {
            bytes += receiveQueue;
        } else if (localPort == peerPort && remotePort == ownPort) {
            bytes += sendQueue;
        }
    }
    return bytes;
}

}  // namespace

// ---- the TCP connection of a channel

// A PeerSocket with a wake descriptor of its own, so that a close from another thread ends a blocked
// operation of the channel's thread; the descriptor is closed only by that thread.
class CollectorTcp {
public:
    explicit CollectorTcp(int fd)
        : m_fd(fd),
          m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_ports(portsOf(fd)),
          m_peer(fd, m_wakeFd, nullptr) {}
    // No other thread may still hold a pointer to this object here; runChannel ensures that by
    // detaching the channel first.
    ~CollectorTcp() {
        close();
        if (m_wakeFd >= 0) {
            ::close(m_wakeFd);
        }
    }
    CollectorTcp(const CollectorTcp&) = delete;
    CollectorTcp& operator=(const CollectorTcp&) = delete;

    PeerSocket& peer() { return m_peer; }

    // Any thread: ends blocked and later operations; the agent sees the connection end.
    void abort() {
        // Holding the lock across the check, the write and the shutdown keeps close() from
        // releasing the descriptor in between, when its number could already belong to another
        // connection.
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_closed) {
            return;
        }
        m_aborted = true;
        uint64_t one = 1;
        // The result can be ignored: an eventfd whose counter is too full to take the write is
        // readable already, so the wake-up is not lost.
        ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
        (void)ignored;
        ::shutdown(m_fd, SHUT_RDWR);
    }

    // The channel's thread: closes the descriptor. After an abort, the bytes the connection still held
    // (unread here, unsent there; the kernel takes the agent's writes until the descriptor is closed), which
    // the close throws away.
    size_t close() {
        std::lock_guard<std::mutex> guard(m_mutex);
        size_t discarded = 0;
        if (!m_closed) {
            // The queues have to be measured before the descriptor is closed, because closing
            // drops what they hold. Without an abort, and on a second call, the result is 0.
            discarded = m_aborted ? bytesInFlight(m_ports) : 0;
            m_closed = true;
            m_peer.close();
        }
        return discarded;
    }

    // The agent closed its end, or the connection was aborted (without reading anything).
    bool hungUp() {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_closed || m_aborted) {
            return true;
        }
        // The zero time-out makes this a look without waiting. Unread data alone sets POLLIN and
        // does not count as a hang-up; POLLRDHUP reports that the agent has shut its sending side.
        pollfd fds = {m_fd, POLLIN | POLLRDHUP, 0};
        return ::poll(&fds, 1, 0) > 0 && (fds.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

private:
    std::mutex m_mutex;
    // The order of declaration matters: m_peer is constructed from m_fd and m_wakeFd, so both have
    // to stay above it.
    const int m_fd;
    const int m_wakeFd;
    // Taken at construction, because getpeername may fail by the time close() needs the ports.
    const std::pair<unsigned, unsigned> m_ports;
    PeerSocket m_peer;
    bool m_closed = false;
    bool m_aborted = false;
};

// ---- transports

// The byte stream of a channel over its transport.
class CollectorLink {
public:
    virtual ~CollectorLink() = default;
    // At least one byte; empty at the end of the stream. PeerError on time-out (timeoutMs < 0: none) or
    // when the connection was aborted.
    virtual std::string readSome(int timeoutMs) = 0;
    virtual void writeAll(const std::string& bytes) = 0;
    // The channel's thread ends: output still queued goes out (bounded).
    virtual void finish() {}
};

namespace {

class PlainLink : public CollectorLink {
public:
    explicit PlainLink(CollectorTcp& tcp) : m_tcp(tcp) {}
    std::string readSome(int timeoutMs) override { return m_tcp.peer().readSome(timeoutMs); }
    void writeAll(const std::string& bytes) override { m_tcp.peer().writeAll(bytes); }

private:
    // Not owned; the connection has to outlive the link.
    CollectorTcp& m_tcp;
};

// TLS reads wait without a time-out (the session's socket blocks); a close from another thread still ends
// them.
class TlsLink : public CollectorLink {
public:
    TlsLink(CollectorTcp& tcp, SSL_CTX* context, const std::shared_ptr<TlsRecording>& recording)
        : m_tls(tcp.peer(), context, recording, 0) {}
    std::string readSome(int) override { return m_tls.readSome(); }
    void writeAll(const std::string& bytes) override { m_tls.writeAll(bytes); }

private:
    TlsPeer m_tls;
};

// The channel's stream carried in HTTP/1.1 requests, as the agent's tunnelling socket sends them: every POST
// body is data for the Collector, every response body data for the agent. A helper thread answers the
// requests: a POST at once, with whatever output is queued; a GET as soon as output is queued (or the
// channel ends).
class TunnelLink : public CollectorLink {
public:
    explicit TunnelLink(CollectorTcp& tcp) : m_tcp(tcp) {
        // Started in the constructor's body, when the members that run() uses already exist.
        m_thread = std::thread([this] { run(); });
    }
    ~TunnelLink() override { finish(); }

    // Hands over everything the POST bodies have brought so far in one string. Data queued before
    // the tunnel ended is still delivered; the call after that returns the empty string that marks
    // the end of the stream.
    std::string readSome(int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ready = [this] { return !m_in.empty() || m_ended; };
        if (timeoutMs < 0) {
            m_changed.wait(lock, ready);
        } else if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
            throw PeerError("time-out waiting for data");
        }
        std::string out;
        out.swap(m_in);
        return out;
    }

    // Only queues the bytes. They travel in the response to the agent's next request, or to a GET
    // already waiting, so returning from here does not mean that the agent has them.
    void writeAll(const std::string& bytes) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_ended) {
            throw PeerError("tunnel closed");
        }
        m_out += bytes;
        m_changed.notify_all();
    }

    // Runs twice in the normal course, from runChannel and again from the destructor; the joinable
    // check turns the second call into a no-op.
    void finish() override {
        if (!m_thread.joinable()) {
            return;
        }
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Releases a GET that waits for output: with nothing queued, run() leaves its loop
            // instead of answering.
            m_closing = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::milliseconds(kTunnelDrainMs),
                               [this] { return m_out.empty() || m_ended; });
        }
        // The helper thread may be blocked reading the next request without a time-out, and the
        // abort is what ends that read. The join has to happen outside the lock, since run() takes
        // the mutex once more on its way out.
        m_tcp.abort();
        m_thread.join();
    }

private:
    void run() {
        try {
            for (;;) {
                // Waits without a time-out, until a request arrives or the connection ends or is
                // aborted.
                HttpRequest request = readHttpRequest(m_tcp.peer(), -1);
                const bool post = request.method == "POST";
                std::string body;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    if (post) {
                        m_in += request.body;
                    } else {
                        while (m_out.empty() && !m_closing) {
                            // The short step is needed because a vanished agent notifies nobody.
                            // New output and closing do notify and end the wait early.
                            m_changed.wait_for(lock, std::chrono::milliseconds(kTunnelPollMs));
                            if (m_out.empty() && !m_closing && m_tcp.hungUp()) {
                                throw PeerError("agent closed the tunnel");
                            }
                        }
                    }
                    // Takes the whole queue as one response body, for a POST as well as a GET. The
                    // notification that follows serves two waiters: readSome, which waits for
                    // input, and finish, which waits for an empty queue.
                    body.swap(m_out);
                    m_changed.notify_all();
                }
                // A POST is answered even with an empty body. A GET gets here without output only
                // when the channel is closing.
                if (!post && body.empty()) {
                    break;  // the channel ended with nothing left for the agent
                }
                m_tcp.peer().writeAll(httpResponse(body));
            }
        } catch (const std::exception&) {
            // the agent closed the connection, sent a malformed request, or the channel was closed
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        // Reached on both ways out, the break and the exception. Setting the flag under the lock
        // keeps readSome and finish from missing it and sleeping on.
        m_ended = true;
        m_changed.notify_all();
    }

    CollectorTcp& m_tcp;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_in;
    std::string m_out;
    bool m_closing = false;
    bool m_ended = false;
    std::thread m_thread;
};

}  // namespace

// ---- HandshakeScript

HandshakeScript HandshakeScript::answering(HandshakeStep step, int32_t status) {
    // Starts from the default script and changes the answer of one step, so the other steps run as
    // usual.
    HandshakeScript script;
    switch (step) {
        case HandshakeStep::kAnswer1:
            script.answer1 = status;
            break;
        case HandshakeStep::kCcsid:
            // The answer is 16 bits wide on the wire, so a larger status is narrowed: 70000
            // becomes 4464.
            script.ccsid = static_cast<int16_t>(status);
            break;
        case HandshakeStep::kAnswer2:
            script.answer2 = status;
            break;
        case HandshakeStep::kFinalAnswer:
            script.finalAnswer = status;
            break;
    }
    return script;
}

// The step's fault comes in place of its answer or ahead of it, depending on the kind; see
// applyFault. The bytes for kGarbage are not set here and stay at the script's default.
HandshakeScript HandshakeScript::failing(HandshakeStep step, CollectorFault fault, FaultTiming timing) {
    HandshakeScript script;
    script.faultStep = step;
    script.fault = fault;
    script.timing = timing;
    return script;
}

// With both arguments used, the bytes go out first and the channel closes after them, without its
// behaviour's serve() being run.
HandshakeScript HandshakeScript::sendingAfterHandshake(const std::string& bytes, bool close) {
    HandshakeScript script;
    script.afterHandshake = bytes;
    script.closeAfterHandshake = close;
    return script;
}

// ---- ChannelBehaviour

bool ChannelBehaviour::finishHandshake(CollectorChannel& channel, const HandshakeScript& script) {
    // The agent's properties are read before the final answer or its fault. A result of false
    // tells serveChannel to end the channel without marking the handshake as done.
    channel.setHandshakeProperties(channel.readAgentProperties());
    if (channel.faultAt(script, HandshakeStep::kFinalAnswer)) {
        return false;
    }
    channel.writeInt32(script.finalAnswer);
    return true;
}

void ChannelBehaviour::afterAnswer(CollectorChannel&, HandshakeStep, int32_t) {}

void ChannelBehaviour::serve(CollectorChannel& channel) {
    channel.readUntilClosed();
}

// ---- CollectorSignal

void CollectorSignal::signal() {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Counting changes, rather than setting a flag, lets several waiters each notice the same
    // change by comparing with the number they saw last.
    ++m_generation;
    m_changed.notify_all();
}

// The generation is noted before the condition is checked, so a change in between is not lost: if
// 7 was seen, the condition fails and a signal makes it 8, the wait returns at once and the
// condition is checked again. The condition runs without m_mutex held, so it may take the locks of
// channels or of the collector. It is checked at least once, even with a time-out of 0.
bool CollectorSignal::waitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            seen = m_generation;
        }
        if (condition()) {
            return true;
        }
        // A steady stream of changes (a busy program's events) must not hold the wait past its deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_until(lock, deadline, [&] { return m_generation != seen; })) {
            lock.unlock();
            // One last look after the deadline.
            return condition();
        }
    }
}

// ---- CollectorChannel

CollectorChannel::CollectorChannel(FakeCollector& collector, size_t index,
                                   std::shared_ptr<CollectorSignal> signal)
    : m_collector(collector),
      m_index(index),
      m_signal(std::move(signal)),
      m_tls(collector.transport() == CollectorTransport::kTls ? std::make_shared<TlsRecording>() : nullptr) {}

CollectorChannel::~CollectorChannel() = default;

// The change runs with m_mutex held, so it must not call the getters, which lock the same mutex.
// The signal is sent after unlocking, so that a woken waiter can read the state.
void CollectorChannel::update(const std::function<void()>& change) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        change();
    }
    m_signal->signal();
}

int32_t CollectorChannel::type() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_type;
}

HandshakeInfo CollectorChannel::handshake() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_handshake;
}

bool CollectorChannel::handshakeDone() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_handshakeDone;
}

std::string CollectorChannel::received() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
}

size_t CollectorChannel::receivedSize() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received.size();
}

size_t CollectorChannel::receivedCapacity() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received.capacity();
}

std::string CollectorChannel::receivedAfterHandshake(size_t from) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The offset counts from the end of the handshake. With 120 bytes received and the handshake
    // ending at 100, from 15 returns the last 5 bytes, while from 20 or more returns nothing.
    if (!m_handshakeDone || m_received.size() - m_handshakeEnd <= from) {
        return std::string();
    }
    return m_received.substr(m_handshakeEnd + from);
}

// Meaningful once closed() is true; both are set in the same update.
std::chrono::steady_clock::time_point CollectorChannel::closedAt() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_closedAt;
}

bool CollectorChannel::closed() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_closed;
}

std::string CollectorChannel::failure() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_failure;
}

bool CollectorChannel::waitForHandshake(int timeoutMs) const {
    return m_signal->waitFor([this] { return handshakeDone(); }, timeoutMs);
}

// Counts from the start of the channel, handshake bytes included.
bool CollectorChannel::waitForBytes(size_t n, int timeoutMs) const {
    return m_signal->waitFor([this, n] { return receivedSize() >= n; }, timeoutMs);
}

bool CollectorChannel::waitForClosed(int timeoutMs) const {
    return m_signal->waitFor([this] { return closed(); }, timeoutMs);
}

// Only requests the end. The abort breaks off a blocked socket operation, the notification ends a
// stall or a hold, and the channel's thread then unwinds by a PeerError and closes the connection.
// If no connection is attached yet, attach() sees the request and aborts it then.
void CollectorChannel::close() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_closeRequested = true;
        if (m_tcp != nullptr) {
            m_tcp->abort();
        }
        m_stallChanged.notify_all();
    }
    m_signal->signal();
}

// Takes effect at the next read or write; a read that is already blocked still finishes and
// records its bytes.
void CollectorChannel::stall() {
    update([this] { m_stalled = true; });
}

// The threshold counts bytes after the handshake. Before the handshake is done it is just
// remembered and readSome applies it later; afterwards it may already be met and stall the channel
// at once. Reads come in chunks, so more than n bytes can have been received when the stall
// begins.
void CollectorChannel::stallAfter(size_t n) {
    update([this, n] {
        m_stallAfter = n;
        if (m_handshakeDone && m_received.size() - m_handshakeEnd >= n) {
            m_stalled = true;
        }
    });
}

void CollectorChannel::resume() {
    update([this] {
        // The received count does not shrink, so a threshold left in place would stall the channel
        // again at the next read.
        m_stallAfter = 0;
        m_stalled = false;
        m_stallChanged.notify_all();
    });
}

bool CollectorChannel::closeRequested() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_closeRequested;
}

size_t CollectorChannel::discardedAtClose() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_discardedAtClose;
}

bool CollectorChannel::stalled() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_stalled;
}

// Called twice by runChannel: first without a link, so that close() can abort the connection while
// the link is still being set up, then with the finished link.
void CollectorChannel::attach(CollectorTcp* tcp, CollectorLink* link) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_tcp = tcp;
    m_link = link;
    // Covers a close() that came before there was a connection to abort.
    if (m_closeRequested && tcp != nullptr) {
        tcp->abort();
    }
}

// Taking the lock waits for a close() that is just using the pointer; later ones find null and
// leave the connection alone. This has to happen before the connection is destroyed.
void CollectorChannel::detach() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_tcp = nullptr;
    m_link = nullptr;
}

void CollectorChannel::checkOpen() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_closeRequested) {
        throw PeerError("channel closed by the test");
    }
}

void CollectorChannel::waitWhileStalled() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A close request ends the wait as well, and the exception then carries the thread out to
    // runChannel.
    m_stallChanged.wait(lock, [this] { return !m_stalled || m_closeRequested; });
    if (m_closeRequested) {
        throw PeerError("channel closed by the test");
    }
}

std::string CollectorChannel::readSome(int timeoutMs) {
    waitWhileStalled();
    // The lock is not held here, so tests can query or close the channel while the read blocks.
    // The link pointer may be used unlocked because it is the channel's own thread that attaches
    // and detaches it.
    std::string bytes = m_link->readSome(timeoutMs);
    {
        // Bytes read as the test closed the channel are thrown away with the connection.
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_closeRequested) {
            m_discardedAtClose += bytes.size();
            throw PeerError("channel closed by the test");
        }
    }
    // An empty result means the end of the stream and is passed on to the caller without recording
    // anything.
    if (!bytes.empty()) {
        update([&] {
            m_received += bytes;
            if (m_stallAfter > 0 && m_handshakeDone && m_received.size() - m_handshakeEnd >= m_stallAfter) {
                m_stalled = true;
            }
        });
    }
    return bytes;
}

// Returns exactly n bytes and keeps any surplus in m_pending for the next call: asked for 4 when a
// read brings 10, it leaves 6. One deadline covers all the reads, so an agent that trickles single
// bytes cannot extend it. When enough bytes are pending already, neither the connection nor the
// clock matters.
std::string CollectorChannel::readRaw(size_t n) {
    const int timeoutMs = m_collector.readTimeout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_pending.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Less than a millisecond rounds down to 0 and counts as a time-out. The check also keeps
        // a negative value from reaching the link, where it would mean waiting without limit.
        if (left.count() <= 0) {
            throw PeerError("time-out after " + std::to_string(m_pending.size()) + " of " +
                            std::to_string(n) + " bytes");
        }
        std::string bytes = readSome(static_cast<int>(left.count()));
        if (bytes.empty()) {
            throw PeerError("agent closed after " + std::to_string(m_pending.size()) + " of " +
                            std::to_string(n) + " bytes");
        }
        m_pending += bytes;
    }
    std::string out = m_pending.substr(0, n);
    m_pending.erase(0, n);
    return out;
}

// Waits without a time-out and reports false at the end of the stream. The bytes go to m_pending,
// so the next readRaw still gets them. Checking m_pending first avoids blocking while unread data
// is at hand.
bool CollectorChannel::waitForData() {
    if (!m_pending.empty()) {
        return true;
    }
    std::string bytes = readSome(-1);
    if (bytes.empty()) {
        return false;
    }
    m_pending += bytes;
    return true;
}

uint8_t CollectorChannel::readInt8() {
    return WireReader(readRaw(1)).int8();
}

int16_t CollectorChannel::readInt16() {
    return WireReader(readRaw(2)).int16();
}

int32_t CollectorChannel::readInt32() {
    return WireReader(readRaw(4)).int32();
}

int64_t CollectorChannel::readInt64() {
    return WireReader(readRaw(8)).int64();
}

WireText CollectorChannel::readText() {
    // The fixed part is a 2-byte CCSID and a 4-byte length. A length of -1 is the null text
    // without a body, while 0 is an empty text that is not null.
    WireReader header(readRaw(6));
    WireText text;
    text.ccsid = header.int16();
    const int32_t length = header.int32();
    if (length == -1) {
        text.isNull = true;
        return text;
    }
    if (length < 0) {
        throw WireError("negative text length " + std::to_string(length));
    }
    text.bytes = readRaw(static_cast<size_t>(length));
    return text;
}

std::string CollectorChannel::readBlob() {
    WireReader header(readRaw(8));
    const uint32_t n = header.uint32();
    const uint32_t parity = header.uint32();
    // The second word repeats the length XORed with a mask. Comparing the two before reading the
    // body catches a stream that is out of step, instead of waiting for a meaningless number of
    // bytes.
    if ((n ^ kBlobParityMask) != parity) {
        throw WireError("blob parity mismatch");
    }
    if (static_cast<int32_t>(n) < 0) {
        throw WireError("negative blob length");
    }
    return readRaw(n);
}

WireBitset CollectorChannel::readBitset() {
    std::string head = readRaw(4);
    const int32_t bits = WireReader(head).int32();
    if (bits < 0) {
        throw WireError("negative bit count");
    }
    // Rounds the bits up to whole bytes: 10 bits take (10 + 7) / 8 = 2. The sum is done in 64 bits
    // because adding 7 to a count near the 32-bit maximum would overflow.
    std::string body = readRaw(static_cast<size_t>((static_cast<int64_t>(bits) + 7) / 8));
    return WireReader(head + body).bitset();
}

std::vector<std::pair<WireText, WireText>> CollectorChannel::readAgentProperties() {
    const int32_t count = readInt32();
    // Checked before the loop, so that a misread count does not start a long run of reads.
    if (count < 0 || count > kMaxAgentProperties) {
        throw WireError("property count " + std::to_string(count));
    }
    std::vector<std::pair<WireText, WireText>> properties;
    for (int32_t i = 0; i < count; ++i) {
        WireText key = readText();
        WireText value = readText();
        properties.emplace_back(std::move(key), std::move(value));
    }
    return properties;
}

void CollectorChannel::setHandshakeProperties(std::vector<std::pair<WireText, WireText>> properties) {
    update([&] {
        m_handshake.properties = std::move(properties);
        // Parts 1 to 3 are counted in serveChannel; the properties are the fourth and last.
        m_handshake.partsReceived = 4;
    });
}

void CollectorChannel::readUntilClosed() {
    // Pending bytes can be dropped because readSome has already recorded them in m_received, where
    // tests look for them. When a test closes the channel, this function ends with a PeerError and
    // does not return.
    m_pending.clear();
    while (!readSome(-1).empty()) {
    }
}

void CollectorChannel::writeRaw(const std::string& bytes) {
    waitWhileStalled();
    if (m_dripIntervalMs <= 0) {
        m_link->writeAll(bytes);
        return;
    }
    // Pauses before each piece, the first included: 10 bytes with m_dripBytes 4 go out as 4, 4 and
    // 2. The loop relies on m_dripBytes being above 0 to move on.
    for (size_t at = 0; at < bytes.size(); at += m_dripBytes) {
        hold(m_dripIntervalMs);
        m_link->writeAll(bytes.substr(at, m_dripBytes));
    }
}

// Sleeps on the condition variable used for stalls so that close() can cut the pause short. A
// resume() also notifies it, but the predicate looks at the close request alone, so the pause goes
// on.
void CollectorChannel::hold(int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stallChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_closeRequested; });
    if (m_closeRequested) {
        throw PeerError("channel closed by the test");
    }
}

void CollectorChannel::writeProperties(const std::vector<std::pair<std::string, std::string>>& properties) {
    WireWriter frames;
    frames.int32(static_cast<int32_t>(properties.size()));
    for (const auto& entry : properties) {
        frames.shortText(entry.first).shortText(entry.second);
    }
    write(frames);
}

void CollectorChannel::sendGarbage(size_t n, uint32_t seed) {
    writeRaw(LoopbackServer::garbageBytes(n, seed));
}

// True means that the fault has used up the channel and the caller must return without sending its
// answer. False means that the answer still has to be sent, perhaps later than usual.
bool CollectorChannel::faultAt(const HandshakeScript& script, HandshakeStep step) {
    if (script.fault == CollectorFault::kNone || script.faultStep != step) {
        return false;
    }
    return applyFault(script.fault, script.timing, script.garbage);
}

bool CollectorChannel::applyFault(CollectorFault fault, const FaultTiming& timing,
                                  const std::string& garbage) {
    switch (fault) {
        case CollectorFault::kClose:
            return true;
        case CollectorFault::kSilent:
            // Keeps reading so that the agent's writes go through while it gets no answer.
            readUntilClosed();
            return true;
        case CollectorFault::kStall:
            stall();
            // Blocks until a test calls resume(); a close() instead ends it with an exception.
            waitWhileStalled();
            return false;  // resumed: the scripted answer follows late
        case CollectorFault::kGarbage:
            // The garbage takes the place of the answer, and the connection then stays open until
            // the agent closes it.
            writeRaw(garbage);
            readUntilClosed();
            return true;
        case CollectorFault::kHold:
            hold(timing.holdMs);
            return false;
        case CollectorFault::kDrip:
            // The answer itself is still written by the caller.
            drip(timing.dripIntervalMs, timing.dripBytes);
            return false;
        case CollectorFault::kNone:
            break;
    }
    return false;
}

void CollectorChannel::markHandshakeDone(size_t consumed) {
    update([&] {
        m_handshakeDone = true;
        m_handshakeEnd = consumed;
    });
}

// ---- FakeCollector

FakeCollector::FakeCollector(CollectorTransport transport, SSL_CTX* tlsContext)
    : m_transport(transport),
      m_tlsContext(tlsContext),
      m_signal(std::make_shared<CollectorSignal>()),
      m_readTimeoutMs(kDefaultWaitMs),
      m_defaultBehaviour(std::make_shared<ChannelBehaviour>()) {
    if (transport == CollectorTransport::kTls && tlsContext == nullptr) {
        throw PeerError("a TLS collector needs a server context");
    }
    m_behaviours[kInstrumentationChannelType] = std::make_shared<InstrumentationBehaviour>();
    // The last step, because the accept thread uses the members set up above. The TLS check comes
    // before it, so a constructor that throws there leaves no thread or socket behind.
    listen();
}

FakeCollector::~FakeCollector() {
    // The accept and channel threads use this object, so they have to be joined before its members
    // are destroyed.
    stop();
}

void FakeCollector::setHandshake(const HandshakeScript& script) {
    m_scripts.set(script);
}

void FakeCollector::queueHandshake(const HandshakeScript& script) {
    m_scripts.queue(script);
}

HandshakeScript FakeCollector::takeScript() {
    return m_scripts.take();
}

void FakeCollector::queueHandshakeFor(int32_t channelType, const HandshakeScript& script) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_typedScripts[channelType].push_back(script);
}

void FakeCollector::setHandshakeFor(int32_t channelType, const HandshakeScript& script) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_standingScripts[channelType] = script;
}

// Scripts queued for the type come first, each used once; when none is left the standing script of
// the type applies, as often as it is asked for. If there is neither, script is left unchanged,
// and serveChannel relies on that to go on with its general script.
bool FakeCollector::takeScriptFor(int32_t channelType, HandshakeScript& script) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_typedScripts.find(channelType);
    if (it == m_typedScripts.end() || it->second.empty()) {
        auto standing = m_standingScripts.find(channelType);
        if (standing == m_standingScripts.end()) {
            return false;
        }
        script = standing->second;
        return true;
    }
    script = it->second.front();
    it->second.pop_front();
    return true;
}

void FakeCollector::setBehaviour(int32_t channelType, std::shared_ptr<ChannelBehaviour> behaviour) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_behaviours[channelType] = std::move(behaviour);
}

void FakeCollector::setDefaultBehaviour(std::shared_ptr<ChannelBehaviour> behaviour) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_defaultBehaviour = std::move(behaviour);
}

// Returns a shared pointer, so a behaviour that is replaced while a channel is being served lives
// on until that channel is done with it.
std::shared_ptr<ChannelBehaviour> FakeCollector::behaviourFor(int32_t channelType) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_behaviours.find(channelType);
    return it != m_behaviours.end() ? it->second : m_defaultBehaviour;
}

size_t FakeCollector::channelCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_channels.size();
}

std::shared_ptr<CollectorChannel> FakeCollector::channel(size_t index) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return index < m_channels.size() ? m_channels[index] : nullptr;
}

std::vector<std::shared_ptr<CollectorChannel>> FakeCollector::channels() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_channels;
}

std::shared_ptr<CollectorChannel> FakeCollector::waitForChannel(size_t index, int timeoutMs) const {
    // The result is not needed: after a time-out, channel() returns null for an index that does
    // not exist yet.
    waitFor([&] { return channelCount() > index; }, timeoutMs);
    return channel(index);
}

std::shared_ptr<CollectorChannel> FakeCollector::waitForChannelOfType(int32_t type, size_t nth,
                                                                      int timeoutMs) const {
    std::shared_ptr<CollectorChannel> found;
    waitFor(
        [&] {
            size_t seen = 0;
            for (const auto& channel : channels()) {
                // Counts matching channels in the order they were accepted, starting at 0; seen
                // goes up only when the type matches. With channel types 1, 2, 1, asking for type
                // 1 and nth 1 finds the third channel.
                if (channel->type() == type && seen++ == nth) {
                    found = channel;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

bool FakeCollector::waitFor(const std::function<bool()>& condition, int timeoutMs) const {
    return m_signal->waitFor(condition, timeoutMs);
}

std::vector<std::string> FakeCollector::errors() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_errors;
}

void FakeCollector::addError(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_errors.push_back(text);
    }
    // Sent after unlocking, because a waiter's condition may call errors(), which takes the same
    // mutex.
    signal();
}

void FakeCollector::listen() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw PeerError(errnoText("socket"));
    }
    // Address reuse lets a restarted collector bind its port while old connections still linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in use is stored below, so listening again after stopListening() brings the
    // collector back on the same port.
    address.sin_port = htons(m_port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The text is built before the close, which may change errno.
        std::string text = errnoText("bind/listen");
        ::close(fd);
        throw PeerError(text);
    }
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        std::string text = errnoText("eventfd");
        ::close(fd);
        throw PeerError(text);
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    // Each call opens a new socket, so a buffer size chosen earlier has to be applied again.
    if (m_receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
    }
    m_port = ntohs(address.sin_port);
    m_listenFd = fd;
    m_wakeFd = wakeFd;
    // The thread gets the descriptors by value, because stopListening() resets the members while
    // the loop is still running.
    m_acceptThread = std::thread([this, fd, wakeFd] { acceptLoop(fd, wakeFd); });
}

void FakeCollector::stopListening() {
    int listenFd;
    int wakeFd;
    std::thread acceptThread;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_listenFd < 0) {
            return;
        }
        // Takes the descriptors and the thread out under the lock, so that a second call finds
        // nothing to do. The join comes later without the lock, since acceptLoop needs the mutex
        // to register a channel.
        listenFd = m_listenFd;
        wakeFd = m_wakeFd;
        m_listenFd = -1;
        m_wakeFd = -1;
        acceptThread.swap(m_acceptThread);
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;
    // The descriptors are closed after the join, when the loop can no longer poll or accept on
    // them.
    acceptThread.join();
    ::close(listenFd);
    ::close(wakeFd);
}

void FakeCollector::acceptLoop(int listenFd, int wakeFd) {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Looking at the wake descriptor before accepting lets a request to stop win over a
        // connection that arrived at the same time.
        if (n < 0 || fds[1].revents != 0) {
            return;
        }
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        {
            // The channel and its thread are registered under one lock, so closeChannelsAndJoin()
            // sees both or neither. The list's size at this moment becomes the channel's index.
            std::lock_guard<std::mutex> guard(m_mutex);
            auto channel = std::make_shared<CollectorChannel>(*this, m_channels.size(), m_signal);
            m_channels.push_back(channel);
            m_threads.emplace_back([this, channel, fd] { runChannel(channel, fd); });
        }
        signal();
    }
}

// The life of one connection: attach, build the link, serve, then take everything down. A
// PeerError, which covers time-outs and closed connections, is kept as the channel's failure text
// alone, while malformed data and other exceptions also go to the collector's error list.
void FakeCollector::runChannel(std::shared_ptr<CollectorChannel> channel, int fd) {
    // Declared before the link, and so destroyed after it, because the link refers to it.
    CollectorTcp tcp(fd);
    std::unique_ptr<CollectorLink> link;
    std::string failure;
    try {
        channel->attach(&tcp, nullptr);
        switch (m_transport) {
            case CollectorTransport::kPlain:
                link.reset(new PlainLink(tcp));
                break;
            case CollectorTransport::kTls:
                link.reset(new TlsLink(tcp, m_tlsContext, channel->tls()));
                break;
            case CollectorTransport::kHttpTunnel:
                link.reset(new TunnelLink(tcp));
                break;
        }
        channel->attach(&tcp, link.get());
        serveChannel(*channel);
    } catch (const PeerError& e) {
        failure = e.what();
    } catch (const WireError& e) {
        failure = e.what();
        addError("channel " + std::to_string(channel->index()) +
                 ": malformed data from the agent: " + e.what());
    } catch (const std::exception& e) {
        failure = e.what();
        addError("channel " + std::to_string(channel->index()) + ": " + e.what());
    }
    if (link) {
        // Comes before detach(), so that a test's close() can still abort the connection while a
        // tunnel drains its queue.
        link->finish();
    }
    channel->detach();
    link.reset();
    const size_t discarded = tcp.close();
    // Published in one update after the socket is closed, so whoever sees closed() also finds the
    // final failure text, time and discarded count.
    channel->update([&] {
        channel->m_discardedAtClose += discarded;
        channel->m_closed = true;
        channel->m_closedAt = std::chrono::steady_clock::now();
        channel->m_failure = failure;
    });
}

// The first word decides the course. Load-balancing and bootstrap channels go straight to their
// behaviour; a handshake opening is followed by four parts from the agent, with an answer or a
// scripted fault after each one. Returning from here at any point ends the channel, as runChannel
// then closes it.
void FakeCollector::serveChannel(CollectorChannel& channel) {
    const int32_t opening = channel.readInt32();
    if (opening == kLoadBalancingRequest) {
        // The type is set before serving, so that waitForChannelOfType can find the channel while
        // it is in use.
        channel.update([&] { channel.m_type = kLoadBalancingChannelType; });
        behaviourFor(kLoadBalancingChannelType)->serve(channel);
        return;
    }
    if (opening == kBootstrapOpening) {
        channel.update([&] { channel.m_type = kBootstrapChannelType; });
        behaviourFor(kBootstrapChannelType)->serve(channel);
        return;
    }
    if (opening != kHandshakeOpening) {
        throw WireError("unexpected opening word " + std::to_string(opening));
    }
    // Taken after the opening word is recognised, so load-balancing and bootstrap channels do not
    // use up a queued script.
    HandshakeScript script = takeScript();

    int32_t version[4];
    for (int32_t& part : version) {
        part = channel.readInt32();
    }
    channel.update([&] {
        std::memcpy(channel.m_handshake.version, version, sizeof version);
        channel.m_handshake.partsReceived = 1;
    });
    if (channel.faultAt(script, HandshakeStep::kAnswer1)) {
        return;
    }
    channel.writeInt32(script.answer1);
    // The channel type is not known before part 2: the instrumentation channel's behaviour (the only channel
    // with an exchange of its own at this point) sees the first answer.
    behaviourFor(kInstrumentationChannelType)->afterAnswer(channel, HandshakeStep::kAnswer1, script.answer1);

    WireText charset = channel.readText();
    channel.update([&] {
        channel.m_handshake.charset = charset;
        channel.m_handshake.partsReceived = 2;
    });
    if (channel.faultAt(script, HandshakeStep::kCcsid)) {
        return;
    }
    channel.writeInt16(script.ccsid);

    // Read into a local in wire order and published in one update, so a test does not see a
    // half-filled part. The fields are copied one by one because assigning the whole struct would
    // wipe the version and charset stored earlier.
    HandshakeInfo part2;
    part2.agentName = channel.readText();
    part2.hostName = channel.readText();
    part2.pid = channel.readInt32();
    part2.osName = channel.readText();
    part2.architecture = channel.readText();
    part2.wordSize = channel.readInt32();
    part2.agentType = channel.readInt8();
    part2.reason = channel.readInt32();
    part2.channelType = channel.readInt32();
    part2.startTime = channel.readInt64();
    channel.update([&] {
        HandshakeInfo& info = channel.m_handshake;
        info.agentName = part2.agentName;
        info.hostName = part2.hostName;
        info.pid = part2.pid;
        info.osName = part2.osName;
        info.architecture = part2.architecture;
        info.wordSize = part2.wordSize;
        info.agentType = part2.agentType;
        info.reason = part2.reason;
        info.channelType = part2.channelType;
        info.startTime = part2.startTime;
        info.partsReceived = 3;
        channel.m_type = part2.channelType;
    });
    // From here on a script for the channel's type replaces the general one. Its settings for the
    // first two steps have no effect, because those answers went out before the type was known.
    takeScriptFor(part2.channelType, script);
    if (channel.faultAt(script, HandshakeStep::kAnswer2)) {
        return;
    }
    channel.writeInt32(script.answer2);

    // Looked up once, so the same behaviour finishes the handshake and serves the channel even if
    // a test replaces it meanwhile.
    std::shared_ptr<ChannelBehaviour> behaviour = behaviourFor(part2.channelType);
    behaviour->afterAnswer(channel, HandshakeStep::kAnswer2, script.answer2);
    if (!behaviour->finishHandshake(channel, script)) {
        return;
    }
    // Bytes still pending were sent behind the handshake and belong to the channel's data: with
    // 130 received and 10 pending, the handshake ends at 120.
    channel.markHandshakeDone(channel.receivedSize() - channel.m_pending.size());
    if (!script.afterHandshake.empty()) {
        channel.writeRaw(script.afterHandshake);
    }
    if (script.closeAfterHandshake) {
        return;
    }
    behaviour->serve(channel);
}

// Has to run after stopListening(), or a new channel thread could be added after the list was
// taken. The channels stay in m_channels, so tests can still inspect them.
void FakeCollector::closeChannelsAndJoin() {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<CollectorChannel>> open;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        threads.swap(m_threads);
        open = m_channels;
    }
    // Closing every channel before the first join lets them wind down side by side. The joins run
    // without the lock because channel threads take it, for instance in behaviourFor().
    for (const auto& channel : open) {
        channel->close();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Connections that are already open carry on.
void FakeCollector::refuseConnections() {
    stopListening();
}

void FakeCollector::acceptConnections() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_listenFd >= 0) {
            return;
        }
    }
    listen();
}

// Old channels stay in the list and indexes continue: after three channels, the next connection
// has index 3.
void FakeCollector::restart() {
    stopListening();
    closeChannelsAndJoin();
    listen();
}

void FakeCollector::setReceiveBuffer(int bytes) {
    // Accepted connections take the listening socket's receive buffer.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_receiveBuffer = bytes;
    // A value of 0 or less is stored but leaves the current socket as it is.
    if (m_listenFd >= 0 && bytes > 0) {
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

void FakeCollector::stop() {
    stopListening();
    closeChannelsAndJoin();
}

}  // namespace testsupport
