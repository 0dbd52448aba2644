#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <atomic>
#include <cstdint>

#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/PollSet.h"
#include "util/Socket.h"
#include "util/String.h"

// OpenSSL's context and connection types (SSL_CTX, SSL).
struct ssl_ctx_st;
struct ssl_st;

namespace util {

class AprSocket;
class Log;
struct OpenSsl;

// How the agent's TLS context checks the Collector. The agent layer fills it from its configuration.
struct TlsSettings {
    // Verify the peer's certificate chain and host name (the safe default).
    bool verify = true;
    // A PEM bundle of trusted certificates; empty: the system trust store.
    String caFile;
};

// Starts OpenSSL for one more user and makes that user's client context: TLS 1.2 at least, the peer's
// certificate verified against the trust store of the settings unless verification is off (which logs a
// warning once per process). Returns 0 with *context set, or a non-zero status with *context null; the
// reason is logged as severe and, when error is given, stored there. Every call counts a user, whatever
// its outcome, and is paired with one releaseOpenSSL. Not to be called concurrently with releaseOpenSSL.
int32_t initOpenSSL(ssl_ctx_st** context, const TlsSettings& settings = TlsSettings(), Log* log = nullptr,
                    String* error = nullptr);
// Frees the context of the slot (and empties the slot) and ends one user.
void releaseOpenSSL(ssl_ctx_st** context);
// Users started and not yet released.
int32_t getOpenSSLUserCount();
// The cipher names the context offers, joined with ", "; "" without a context.
String getOpenSSLCipherList(ssl_ctx_st* context);

// A TLS client socket over a plain TCP socket. After the TCP connect the descriptor is non-blocking and
// every wait for the peer runs on a wakeable pollset, bounded by the socket's time-out (70007 when it
// expires), so that a silent peer cannot hold a thread and `shutdown` or `close` from another thread ends
// a blocked operation at once (status 4). The SSL object is never used by two threads at the same time:
// calls into it are serialised by a mutex that is not held while waiting; one receive and one send may
// wait at the same time. `close` sends the TLS close notification once the operations have left and then
// closes the TCP socket; the SSL object is freed by the destructor.
class SSLSocket : public Socket {
public:
    // Status of recvFrom and sendTo, which TLS does not offer.
    static constexpr apr_status_t kNotImplemented = APR_ENOTIMPL;  // 70023
    // A failed TLS call.
    static constexpr apr_status_t kTlsError = 20014;
    // A failure to set the SSL object up.
    static constexpr apr_status_t kSetupError = 70022;

    // A TCP socket of the family in the pool and an SSL object of the context that sends host as the
    // server name and checks the certificate against it (an IP address text is checked as an address).
    // Failures throw AprException (the socket) or ConnectionError (the SSL object).
    SSLSocket(ssl_ctx_st* context, const char* host, int family, apr_pool_t* pool);
    ~SSLSocket() override;

    apr_status_t bind(apr_sockaddr_t* local) override;
    // Ends waits of other threads, waits for their operations to leave, sends the close notification when
    // the session is sound, and closes the TCP socket.
    apr_status_t close() override;
    // TCP connect within the current time-out, then the handshake within it. A refused handshake throws
    // ConnectionError "SSL_connect failed: <OpenSSL text> (<error>)" with code 20014; other failures are
    // returned as statuses.
    apr_status_t connect(apr_sockaddr_t* peer) override;
    apr_status_t getAddress(apr_sockaddr_t** address, apr_interface_e which) override;
    apr_status_t getOption(apr_int32_t option, apr_int32_t* value) override;
    bool isSame(apr_socket_t* socket) const override;
    // 0 with at least one byte, APR_EOF when the peer ended the session, 70007 on time-out, 4 after a
    // close from another thread, 88 when closed, 20014 on a TLS failure; *length is 0 on failure.
    apr_status_t recv(char* buffer, apr_size_t* length) override;
    apr_status_t recvFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer, apr_size_t* length) override;
    apr_status_t send(const char* data, apr_size_t* length) override;
    apr_status_t sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* data,
                        apr_size_t* length) override;
    // Before the connect passed to the TCP socket; afterwards the descriptor stays non-blocking and the
    // non-blocking option is left alone.
    apr_status_t setOption(apr_int32_t option, apr_int32_t value) override;
    // The time-out of every later wait (microseconds, -1 without limit); before the connect also the TCP
    // socket's, which bounds the TCP connect.
    apr_status_t setTimeout(apr_interval_time_t timeout) override;
    // Wakes the operations of other threads (they fail with 4) and marks the socket closing; the TCP
    // connection itself is left to close, so that the session can still be ended cleanly.
    apr_status_t shutdown(apr_shutdown_how_e how) override;
    apr_status_t getOsSocket(apr_os_sock_t* fd) override;

    // The name of the negotiated cipher, "(NONE)" before the handshake.
    const char* getCipherName();

private:
    enum Direction { kRead, kWrite };

    // One TLS call with its waits: op performs the call under the SSL mutex and returns its result.
    template <typename Op>
    apr_status_t runTls(Direction direction, Op op, int* result);
    // Waits on the direction's pollset for what sslError asks (want read / want write) until the deadline
    // (microseconds of apr_time_now, negative: none). 0: try the call again.
    apr_status_t waitFor(Direction direction, int sslError, int64_t deadline);
    void wakeWaiters();

    AprPool m_pool;
    // The libraries' functions (loaded: the socket has a context).
    const OpenSsl* m_openSsl;
    AprSocket* m_socket;
    ssl_st* m_ssl;
    Mutex m_sslMutex;
    Mutex m_readMutex;
    Mutex m_writeMutex;
    apr_pollfd_t m_readDescriptor;
    apr_pollfd_t m_writeDescriptor;
    PollSet* m_readPollSet;
    PollSet* m_writePollSet;
    std::atomic<int64_t> m_timeout;
    std::atomic<bool> m_closed;
    std::atomic<bool> m_closing;
    std::atomic<bool> m_connected;
    std::atomic<bool> m_handshakeDone;
    bool m_failed;
};

}  // namespace util
