#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/AprPool.h"
#include "util/AtomicReadWriteLock.h"
#include "util/Connection.h"
#include "util/Deadline.h"

// The TLS context of the agent (OpenSSL's SSL_CTX), handed through to TLS sockets.
struct ssl_ctx_st;

namespace util {

class AprSocket;
class Log;
class Socket;
class String;

// The Collector connection over a socket: resolves host and port, creates a plain, TLS or HTTP-tunnelling
// socket, connects with a connect time-out, sets TCP_NODELAY and the I/O time-out, and carries the
// transport operations of Connection.
//
// Every use of the socket runs under an AtomicReadWriteLock: I/O under the read lock, creating and deleting
// the socket under the write lock. `close` from another thread first shuts the socket down (which ends a
// blocked receive or send), then waits for the readers to leave and only then closes and frees it; two
// concurrent closes free it once. Failures are raised through Connection::throwError and, unless said
// otherwise, leave the connection closed.
//
// Besides the time-out of each read or send, an exchange may have a deadline over all of it (setDeadline):
// every connect, read and send then waits at most until the deadline, so a peer that drips a byte now and
// then cannot stretch the exchange, and one that passed the deadline fails with 70007 (time-out). cancel
// ends the connection for good from any thread without a lock of the channel: the socket is shut down and
// every later connect and I/O fails at once (125) until resume.
class SocketConnection : public Connection {
public:
    // Socket kinds.
    static constexpr int32_t kSocketPlain = 0;
    static constexpr int32_t kSocketTls = 1;
    static constexpr int32_t kSocketHttpTunnel = 2;
    // Socket types.
    static constexpr int32_t kStream = SOCK_STREAM;   // 1, TCP
    static constexpr int32_t kDatagram = SOCK_DGRAM;  // 2, UDP
    static constexpr int kHostSize = 256;
    // Status of every connect and I/O of a cancelled connection (ECANCELED).
    static constexpr int32_t kStatusCancelled = 125;

    // Sets a deadline on the connection for a scope (the sooner of the one it finds and the given one) and
    // puts the one it found back at its end. Used by the thread that runs the exchange, which holds the
    // channel's socket mutex.
    class DeadlineScope {
    public:
        DeadlineScope(SocketConnection& connection, const Deadline& deadline)
            : m_connection(connection), m_previous(connection.getDeadline()) {
            connection.setDeadline(m_previous.earlier(deadline));
        }
        ~DeadlineScope() { m_connection.setDeadline(m_previous); }
        DeadlineScope(const DeadlineScope&) = delete;
        DeadlineScope& operator=(const DeadlineScope&) = delete;
        // Gives the exchange a new deadline (for a long exchange made of many short ones).
        void renew(const Deadline& deadline) { m_connection.setDeadline(m_previous.earlier(deadline)); }

    private:
        SocketConnection& m_connection;
        Deadline m_previous;
    };

    // A client connection to host:port (host copied, at most 255 characters). Time-outs in microseconds:
    // soTimeout for I/O after connecting, connectTimeout while connecting; 0 or below blocks.
    SocketConnection(Log* log, const char* host, uint16_t port, int64_t soTimeout, int64_t connectTimeout,
                     int32_t bufferSize);
    // Wraps an accepted socket (taken over with its pool, which is destroyed with this object); host and
    // port become those of the remote end.
    SocketConnection(Log* log, AprSocket* accepted, apr_pool_t* acceptedPool, int64_t soTimeout,
                     int64_t connectTimeout, int32_t bufferSize);
    ~SocketConnection() override;

    // Resolves (once), creates the socket of the kind, connects it and applies the options. Returns 0 at
    // once when already connected; failures raise ConnectionError and leave the connection closed.
    int connect(int32_t kind, ssl_ctx_st* tlsContext = nullptr, int32_t socketType = kStream);

    // ---- Connection transport
    int sendTo(const char* buffer, int32_t* length) override;
    int receiveFrom(char* buffer, int32_t* length) override;
    // A socket is held (no lock taken).
    bool isConnected() override { return m_socket.load(std::memory_order_acquire) != nullptr; }
    int sendExactOnce(const char* data, int32_t* length) override;
    // Receives that hand out nothing without an error (an HTTP tunnel's empty answers) are repeated for at
    // most the I/O time-out, then the read fails with APR_TIMEUP.
    void receiveExact(char* buffer, int32_t length, bool keepOnError) override;
    void close() override;

    // Creates the socket of the kind (nothing when one is held); overridden by the server connection.
    virtual int createSocket(int32_t kind, ssl_ctx_st* tlsContext);

    // Shuts the socket down for reading and writing, then closes.
    void shutdown();
    // Any thread: makes I/O blocked on the socket (and all later I/O) fail, without closing the socket or
    // touching the output buffer, so it cannot race the owner's writes; the owner closes the connection when
    // its operation failed.
    void abortIo();
    // Any thread, no lock of the channel: shuts the socket down and makes every later connect, read and send
    // fail with kStatusCancelled (the owner closes the connection when its operation failed). Sticky until
    // resume.
    void cancel();
    void resume() { m_cancelled.store(false); }
    bool isCancelled() const { return m_cancelled.load(); }
    // The deadline of every later connect, read and send (none: only the time-outs bound them).
    void setDeadline(const Deadline& deadline) { m_deadline.store(deadline.when(), std::memory_order_relaxed); }
    Deadline getDeadline() const { return Deadline::at(m_deadline.load(std::memory_order_relaxed)); }
    // Only in a forked child, on its one thread: lets go of the socket inherited from the parent without
    // touching the parent's connection. A shutdown or a close would end the connection for the parent too
    // (and a TLS close would write to it), so the descriptor is turned into one of /dev/null (dup3): the
    // child no longer holds the parent's socket, and the descriptor number stays taken until the socket's
    // pool closes it. The socket object is kept unclosed until the connection closes its next socket or is
    // destroyed (its close could
    // wait for a lock a thread of the parent held at the fork); the connection's lock forgets such holders.
    // Afterwards the connection holds no socket and drops its output. Takes no lock; true when a socket was
    // let go.
    bool detachInForkedChild();
    // New host or port: the next connect resolves again.
    void setHost(const char* host);
    void setPort(uint16_t port);
    // Applies an I/O time-out to the connected socket (0 blocks) and stores it (-1 for 0).
    int setSoTimeout(int64_t timeout);
    // Store values for the next connect without applying them.
    void setSoTimeoutValue(int64_t timeout) { m_soTimeout = timeout; }
    void setConnectTimeoutValue(int64_t timeout) { m_connectTimeout = timeout; }
    int64_t getSoTimeout() const { return m_soTimeout; }
    int64_t getConnectTimeout() const { return m_connectTimeout; }
    // Socket options (APR option numbers); 88 without a socket. Never throw.
    int setSocketOption(apr_int32_t option, apr_int32_t value);
    int getSocketOption(apr_int32_t option, apr_int32_t* value);
    // Whether the peer ended its side of the connection (a hang-up or an error on the socket), without
    // reading; false without a socket. For a channel that only writes: a write the kernel would still
    // take goes nowhere then.
    bool hasPeerClosed();
    // Caches the operating system descriptor; raises 88 when not connected.
    int getOsSocketFD();
    int32_t getOsSocket() const { return m_osSocket.load(std::memory_order_relaxed); }
    // The local end's IP text; 88 without a socket.
    int getLocalAddress(String& out);
    // The TLS cipher in use, or null for sockets other than TLS.
    const char* getCipherName();
    // Whether the held socket wraps the given APR socket.
    bool usesSocket(apr_socket_t* socket);
    const char* getHost() const { return m_host; }
    uint16_t getPort() const { return m_port; }
    int32_t getSocketType() const { return m_socketType; }
    // The local end's port, 0 without a socket (for a listener bound to port 0).
    uint16_t getLocalPort();

    // The first local port from first to last (inclusive) that can be bound on "localhost", or 0.
    static uint16_t findPort(uint16_t first, uint16_t last);

protected:
    // Resolves host and port into the peer address (once until setHost or setPort).
    void resolveAddress(int32_t socketType);
    // Caches the descriptor, sets TCP_NODELAY and applies the connect time-out.
    void postCreateSocket();
    // Connects (stream sockets only) and applies the I/O time-out.
    void connectSocket();
    // Applies a time-out under the read lock: t != 0 sets non-blocking and the time-out, 0 blocks.
    int applyTimeout(int64_t timeout);
    // Before one read or send on socket (read lock held): kStatusCancelled for a cancelled connection,
    // APR_TIMEUP once the deadline passed, else 0 with the socket's time-out cut to what is left of the
    // deadline (or the configured time-out again when the deadline went).
    apr_status_t boundByDeadline(Socket* socket);
    // The connect time-out, cut to what is left of the deadline.
    int64_t connectTimeoutWithinDeadline() const;
    // Makes the socket of a kind; called under the write lock. Kinds without an implementation give null
    // (the connect then fails with 88). This is where the TLS and HTTP-tunnelling sockets plug in.
    virtual Socket* newSocket(int32_t kind, ssl_ctx_st* tlsContext, int family, int type, int protocol,
                              apr_pool_t* pool);
    // Called under the write lock after the socket was deleted and before the socket pool is cleared.
    virtual void socketReleased() {}

    apr_pool_t* getSubPool() const { return m_subPool.get(); }
    apr_sockaddr_t* getPeerAddress() const { return m_peerAddress; }
    // The socket under the read lock held by the caller.
    Socket* heldSocket() const { return m_socket.load(std::memory_order_acquire); }
    AtomicReadWriteLock& getLock() { return m_lock; }

private:
    void copyHost(const char* host);
    // The context text of a failed socket operation: context itself, or in buffer context with the HTTP
    // status of a refused tunnel.
    static const char* describeFailure(const Socket* socket, const char* context, char* buffer, size_t size);
    // Formats "ip:port" of an address into buffer.
    static const char* describeAddress(apr_sockaddr_t* address, char* buffer, size_t size);

    char m_host[kHostSize];
    AprPool m_sockAddrPool;
    int64_t m_soTimeout;
    int64_t m_connectTimeout;
    struct PoolDestroyer {
        void operator()(apr_pool_t* pool) const { apr_pool_destroy(pool); }
    };
    // The pool of an accepted socket, owned from the constructor on (also when that throws).
    std::unique_ptr<apr_pool_t, PoolDestroyer> m_acceptedPool;
    AprPool m_subPool;
    uint16_t m_port;
    apr_sockaddr_t* m_peerAddress;
    int32_t m_socketType;
    // Written under the read lock, which several threads may hold at once.
    std::atomic<int32_t> m_osSocket;
    std::atomic<Socket*> m_socket;
    // The socket a forked child let go of (detachInForkedChild), freed with the connection.
    Socket* m_detachedSocket;
    // Counts the sockets created (changed under the write lock), so that a close frees only the socket it
    // shut down.
    uint64_t m_socketGeneration;
    // The deadline's moment on Deadline's clock (0: none), the time-out boundByDeadline last put on the
    // socket (0: the configured one is on it), and the cancel mark.
    std::atomic<int64_t> m_deadline;
    std::atomic<int64_t> m_boundTimeout;
    std::atomic<bool> m_cancelled;
    AtomicReadWriteLock m_lock;
};

}  // namespace util
