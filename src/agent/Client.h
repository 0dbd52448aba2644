#pragma once

#include <atomic>
#include <cstdint>

#include "agent/AgentLogging.h"
#include "util/AprPool.h"
#include "util/ConnectionError.h"
#include "util/Deadline.h"
#include "util/Mutex.h"
#include "util/SocketConnection.h"
#include "util/String.h"

namespace util {
class Properties;
}  // namespace util

namespace agent {

class BaseAgent;
class Configuration;

// The base of every channel the agent opens to the Collector. A channel is one TCP connection (plain, TLS or
// HTTP tunnelling, as the configuration says) with its own socket mutex and last error. This class owns what
// all channel types share: the connect procedure, the two-part handshake with its answers and the status
// codes they turn into, the property exchange, log-off and the retry flag. Subclasses add their channel
// type, their handshake properties, the final handshake step and their requests.
//
// connect, reconnect and logOff catch util::ConnectionError, keep it as the last error and return its code
// (0 success); requests of the subclasses let it reach their callers. Every length and count the Collector
// sends is checked before it sizes anything: a bad one is a protocol error (22) that closes the connection
// and sets the last error.
//
// Threads: the socket mutex ("SocketMutex", re-entrant) is held across the whole of connect and across every
// request with its answer (lockSocket / unlockSocket). shutdownConnection and stopExchanges may be called
// without it from another thread to end a blocked read. The flags are atomic (the connected test takes no
// lock, so it never waits for a handshake); the last error has a lock of its own.
//
// Every exchange has a deadline over all of it, not only a time-out per read: a handshake and every request
// under a SocketLock end by exchangeDeadline(), the socket time-out from their start, cut short by the
// agent's start-up wait while the agent starts and by the stop's budget once it stops (BaseAgent), so a
// Collector that stays silent, drips bytes or holds an answer back holds no thread beyond that.
class Client : protected AgentLogging {
public:
    // Channel types (the value of getClientType, sent in the handshake).
    static constexpr int32_t kInstrumentation = 101;
    static constexpr int32_t kEventSender = 102;
    static constexpr int32_t kController = 103;
    static constexpr int32_t kHeapDump = 104;
    static constexpr int32_t kThreadDump = 105;
    static constexpr int32_t kOverhead = 106;
    static constexpr int32_t kSpotFinder = 107;
    static constexpr int32_t kMetricBrowser = 108;
    static constexpr int32_t kBootstrap = 109;
    static constexpr int32_t kLoadBalancing = 110;

    // Connect reasons.
    static constexpr int32_t kReasonRegister = 2;
    static constexpr int32_t kReasonReconnect = 8;

    // Answers of the Collector to a handshake part.
    static constexpr int32_t kResponseOk = 200;
    static constexpr int32_t kResponseInvalidRequest = 400;
    static constexpr int32_t kResponseVersionMismatch = 401;
    static constexpr int32_t kResponseLowMemory = 406;
    static constexpr int32_t kResponseAgentLimitReached = 408;
    static constexpr int32_t kResponseError = 500;

    // Status codes of channel operations.
    static constexpr int32_t kStatusOk = 0;
    static constexpr int32_t kStatusNoEndPoint = 11;
    static constexpr int32_t kStatusNoMemory = 12;
    static constexpr int32_t kStatusProtocolError = 22;
    static constexpr int32_t kStatusNotConnected = 88;
    static constexpr int32_t kStatusInstrumentationDown = 111;
    static constexpr int32_t kStatusDeclinedForNow = 70022;
    static constexpr int32_t kStatusDeclined = 70024;
    static constexpr int32_t kStatusBusy = 70025;
    // Code of a failure that is neither a connection error nor a lack of memory.
    static constexpr int32_t kStatusInternalError = util::ConnectionError::kUnspecifiedCode;

    // The first int32 of the handshake.
    static constexpr int32_t kHandshakeStart = 1;
    // A Collector's property list holds at most this many entries.
    static constexpr int32_t kMaxProperties = 999;
    static constexpr int32_t kOutputBufferSize = 65536;
    static constexpr const char* kSocketMutexName = "SocketMutex";
    static constexpr const char* kPoolName = "Client_mpMemoryPool";

    // Holds a channel's socket mutex (lockSocket / unlockSocket) for one exchange with the Collector and
    // gives the exchange its deadline (exchangeDeadline; a nested lock keeps the outer deadline when that is
    // sooner). release gives both up early, for instance before a handler runs.
    class SocketLock {
    public:
        explicit SocketLock(Client& client) : m_client(client) {
            m_client.lockSocket();
            m_held = true;
            bound();
        }
        // Waits for the mutex no longer than wait, which also bounds the exchange; held() tells whether it
        // was taken.
        SocketLock(Client& client, const util::Deadline& wait) : m_client(client) {
            m_held = m_client.tryLockSocket(wait.remaining());
            if (m_held) {
                bound(wait);
            }
        }
        ~SocketLock() { release(); }
        SocketLock(const SocketLock&) = delete;
        SocketLock& operator=(const SocketLock&) = delete;
        bool held() const { return m_held; }
        void release() {
            if (m_held) {
                m_client.getConnection().setDeadline(m_previous);
                m_held = false;
                m_client.unlockSocket();
            }
        }
        // A fresh deadline for the next exchange under the same hold.
        void renew() {
            if (m_held) {
                m_client.getConnection().setDeadline(m_previous.earlier(m_client.exchangeDeadline()));
            }
        }

    private:
        void bound(const util::Deadline& limit = util::Deadline()) {
            m_previous = m_client.getConnection().getDeadline();
            m_client.getConnection().setDeadline(
                m_previous.earlier(m_client.exchangeDeadline()).earlier(limit));
        }

        Client& m_client;
        bool m_held = false;
        // The deadline the connection had before (an outer lock's), put back at the release.
        util::Deadline m_previous;
    };

    // A connection to the configuration's Collector with the configured socket time-out (`sotimeout`),
    // connect time-out (`ctimeout`) and a 65536-byte output buffer. Neither argument is owned; both outlive
    // the channel.
    Client(BaseAgent* agent, Configuration* configuration);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // ---- virtual operations, in slot order

    // The handshake properties after part 2; the base sends int32 0 (none).
    virtual void sendHandshakeProperties(int32_t reason);
    // The last handshake step; the base reads the int32 answer to the properties and hands it to
    // handleHandshakeResponse. Returns the status connect returns.
    virtual int finishHandshake(int32_t reason);
    // Turns an answer into the channel's reaction: 200, 406 and 408 go on; 400 raises 70022; 401 raises
    // 70024; 500 clears the retry flag and raises 70024; anything else raises 70024.
    virtual void handleHandshakeResponse(int32_t status);
    // Deletes the connection without a log-off.
    virtual ~Client();
    // The agent's type code, sent as one byte in the handshake.
    virtual int32_t getAgentType();
    virtual int32_t getClientType() = 0;
    // Connects to the configuration's current Collector endpoint and runs the handshake. Returns 0, 111
    // when this is not the instrumentation channel and that channel is down (nothing tried), 12 without
    // memory, or the code of the connection error (kept as the last error).
    virtual int connect(int32_t reason);
    // connect with reason 8.
    virtual int reconnect();
    virtual void lockSocket();
    virtual void unlockSocket();
    // Closes the connection unless keepOpen; returns 0 or the code of an error while closing.
    virtual int logOff(bool keepOpen);
    // The connection holds a socket and the handshake completed (no lock taken).
    virtual bool isConnected();
    // The same test: it takes no lock either, so that a caller never waits for a handshake in progress.
    virtual bool isConnectedLocked();
    // lockSocket within timeoutMicros (0: only when free now); true when the mutex is now held.
    virtual bool tryLockSocket(int64_t timeoutMicros);
    // Only in a forked child, on its one thread: the socket mutex was held by a thread of the parent at the
    // fork (the fork does not wait for exchanges), so it never comes free here; from now on lockSocket and
    // unlockSocket leave it alone (the child's one thread needs no exclusion on the connection it lets go
    // of).
    void abandonSocketLockInForkedChild() { m_socketLockAbandoned.store(true, std::memory_order_relaxed); }

    // ---- non-virtual operations

    // Both handshake parts and the handshake properties; raises util::ConnectionError.
    void performHandshake(int32_t reason);
    // Applies a socket time-out (microseconds) to the connected socket; 88 when not connected.
    int setHandshakeTimeout(int64_t micros);
    // After a registration attempt that failed on a protocol error: logs the last error's text at warning
    // level unless it is the text in logged, which then holds it. A later attempt that fails otherwise (one
    // that runs into the registration's deadline) would replace the only account of why the Collector's
    // answers were refused.
    void logRegistrationProtocolError(int status, util::String& logged);
    // What made the last connect fail, for a log line: "The Collector declined the <type> channel with code
    // <answer>" after a declining handshake answer, "The instrumentation channel is not connected" when
    // nothing was tried for that reason, else the last error's text. The agent's own status codes are no
    // platform errors: their platform texts would mislead.
    util::String describeConnectFailure();
    // A copy of the last error (code 22, "An unknown error occurred." at first).
    util::ConnectionError getLastError() const;
    void setLastError(const util::ConnectionError& error);
    bool isRetryAllowed() const { return m_retryAllowed.load(std::memory_order_relaxed); }
    void setRetryAllowed(bool allowed) { m_retryAllowed.store(allowed, std::memory_order_relaxed); }
    // The CCSID the Collector answered in the handshake.
    int16_t getCharset() const;
    void flush();
    // Shuts the socket down and closes it; for another thread to end a blocked read.
    void shutdownConnection();
    // The agent stops (any thread, no socket mutex): a channel that is not connected (a handshake may be
    // running) is cancelled for good, one whose socket mutex another thread holds (an exchange in flight)
    // has its socket shut down, and an idle connected one is left for its log-off.
    void stopExchanges();
    // The deadline of an exchange starting now: the socket time-out away (none for a blocking socket), cut
    // short by the agent's start-up or stop.
    util::Deadline exchangeDeadline() const;
    // Two texts in the connection's charset; a null value is sent as an empty text.
    void writeProperty(const char* key, const char* value);
    // Each entry as writeProperty, in the map's order (no count: the caller writes it); null writes nothing.
    void sendProperties(const util::Properties* properties);
    // Reads a Collector property list (int32 count of at most 999, then key and value short texts) into
    // properties, replacing values of existing keys; an empty text is read as empty. A count above 999 or
    // below 0, or a negative text length, is a protocol error: the connection closes, the last error is
    // set, nothing is stored and util::ConnectionError 22 is raised. Returns 0.
    int readProperties(util::Properties& properties);

    // The socket time-out (microseconds) applied for the handshake; settable before connecting.
    int64_t getSocketTimeout() const { return m_socketTimeout; }
    void setSocketTimeout(int64_t micros) { m_socketTimeout = micros; }
    util::SocketConnection& getConnection() const { return *m_connection; }
    BaseAgent* getAgent() const { return m_agent; }
    Configuration* getConfiguration() const { return m_configuration; }

    // The name of a channel type in log lines ("unknown" for others).
    static const char* getClientTypeName(int32_t type);

protected:
    // Gives the connection the configuration's current Collector endpoint and connects it with the socket
    // kind the configuration asks for: TLS for `usessl`, else HTTP tunnelling for `usehttp`, else plain.
    // Returns the connect status; raises util::ConnectionError. The caller holds the socket mutex.
    int connectToCollector();
    // A Collector short text (int16 length, bytes): length 0 reads as empty, a negative length is a
    // protocol error (see readProperties).
    void readShortText(util::String& out);
    // Closes the connection, keeps the error as the last error and raises it.
    [[noreturn]] void raiseProtocolError(const char* text);

    // The debug flag debugHandshakeNative is on and the log takes debug lines.
    bool isHandshakeDebug() const;
    // A connect attempt starts: what made the one before fail no longer describes it.
    void forgetConnectFailure();
    // describeConnectFailure for an attempt that failed with error (not yet the last error).
    util::String describeFailure(const util::ConnectionError& error);

private:
    // Whether connect may go on: this is the instrumentation channel, or that channel is connected.
    bool isInstrumentationUp();
    // The rest of the handler of connect for a connection error (the connection is closed already).
    int connectFailed(const util::ConnectionError& error, const util::String& host, int32_t reason);

    util::Mutex* m_socketMutex;
    std::atomic<bool> m_socketLockAbandoned;
    std::atomic<bool> m_retryAllowed;
    std::atomic<bool> m_connected;
    util::SocketConnection* m_connection;
    util::AprPool m_pool;
    int64_t m_socketTimeout;
    // Guarded by m_lastErrorMutex: the last error, and what describeConnectFailure says beside it.
    util::ConnectionError m_lastError;
    bool m_declined = false;
    int32_t m_declinedAnswer = 0;
    bool m_instrumentationDown = false;
    mutable util::Mutex* m_lastErrorMutex;
    BaseAgent* m_agent;
    Configuration* m_configuration;
};

}  // namespace agent
