/*
 * Runs TLS over a TCP socket and manages the OpenSSL context it needs. A context from initOpenSSL
 * is passed to each SSLSocket, which ties an SSL object to the descriptor of its own AprSocket.
 * Connect, recv and send go through runTls, which tries the operation and calls waitFor while
 * OpenSSL needs the descriptor to become ready. One mutex per direction serialises whole
 * operations and a third guards the SSL object during single calls. Shutdown and close raise
 * m_closing and wake the waiters, so that blocked threads leave.
 */
#include "util/SSLSocket.h"

#include <apr_errno.h>
#include <apr_time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "util/AprException.h"
#include "util/AprSocket.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/OpenSsl.h"
#include "util/Signal.h"

namespace util {

namespace {

using Guard = AutoLock<Mutex>;

std::atomic<int32_t> g_openSSLUsers(0);
std::atomic<bool> g_verifyOffWarned(false);

constexpr apr_status_t kClosedStatus = 88;

// The text of the oldest queued OpenSSL error (or "unknown error"); the queue is cleared.
void takeOpenSSLError(const OpenSsl& ssl, char* buffer, size_t size) {
    unsigned long code = ssl.ERR_get_error();
    if (code == 0) {
        std::snprintf(buffer, size, "unknown error");
    } else {
        ssl.ERR_error_string_n(code, buffer, size);
    }
    // OpenSSL keeps its errors in a queue per thread; entries left here would be blamed on a later
    // call.
    ssl.ERR_clear_error();
}

int32_t failInit(int32_t status, Log* log, String* error, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Logs the formatted reason as severe, stores it in *error when given, and returns status.
int32_t failInit(int32_t status, Log* log, String* error, const char* format, ...) {
    String text;
    va_list args;
    va_start(args, format);
    text.vformat(format, args);
    va_end(args);
    if (log != nullptr) {
        log->log(Log::kSevere, text);
    }
    if (error != nullptr) {
        *error = text;
    }
    return status;
}

// True when the text is an IPv4 or IPv6 address rather than a host name.
bool isIpAddress(const OpenSsl& ssl, const char* host) {
    // The parsed address serves only as a yes or no, but it is an allocation of OpenSSL and has to
    // be freed.
    ASN1_OCTET_STRING* ip = ssl.a2i_IPADDRESS(host);
    if (ip == nullptr) {
        return false;
    }
    ssl.ASN1_OCTET_STRING_free(ip);
    return true;
}

}  // namespace

// ---- the library and the context

int32_t initOpenSSL(ssl_ctx_st** context, const TlsSettings& settings, Log* log, String* error) {
    *context = nullptr;
    // Counted before anything can fail, so a failed call has counted too. releaseOpenSSL balances
    // it even when the context is null.
    g_openSSLUsers.fetch_add(1, std::memory_order_acq_rel);
    // The libraries are loaded by the first TLS channel.
    String missing;
    const OpenSsl* loaded = OpenSsl::get(&missing);
    if (loaded == nullptr) {
        return failInit(SSLSocket::kTlsError, log, error, "TLS start-up failed: %s", missing.c_str());
    }
    const OpenSsl& ssl = *loaded;
    // OpenSSL 3 initialises itself once per process and cleans up at exit; this starts it explicitly so
    // that a failure shows here rather than at the first connect.
    if (ssl.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        char text[256];
        takeOpenSSLError(ssl, text, sizeof text);
        return failInit(SSLSocket::kTlsError, log, error, "TLS start-up failed: %s", text);
    }
    // The generator seeds itself from the operating system; without entropy there is no TLS.
    if (ssl.RAND_status() != 1) {
        char text[256];
        takeOpenSSLError(ssl, text, sizeof text);
        return failInit(SSLSocket::kTlsError, log, error,
                        "TLS start-up failed: the random generator has no entropy (%s)", text);
    }
    SSL_CTX* ctx = ssl.SSL_CTX_new(ssl.TLS_client_method());
    if (ctx == nullptr) {
        char text[256];
        takeOpenSSLError(ssl, text, sizeof text);
        return failInit(SSLSocket::kTlsError, log, error,
                        "TLS start-up failed: cannot create the context: %s", text);
    }
    // From here on ctx belongs to this function: a failure has to free it before returning, and
    // the caller's pointer is set only once the setup is complete.
    ssl.SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    // SSL_CTX_set_min_proto_version.
    if (ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
        char text[256];
        takeOpenSSLError(ssl, text, sizeof text);
        ssl.SSL_CTX_free(ctx);
        return failInit(SSLSocket::kTlsError, log, error, "TLS start-up failed: cannot require TLS 1.2: %s",
                        text);
    }
    if (settings.verify) {
        // A given file is used in place of the system trust store, not in addition to it.
        int loaded = settings.caFile.isEmpty()
                         ? ssl.SSL_CTX_set_default_verify_paths(ctx)
                         : ssl.SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr);
        if (loaded != 1) {
            char text[256];
            takeOpenSSLError(ssl, text, sizeof text);
            ssl.SSL_CTX_free(ctx);
            return failInit(SSLSocket::kTlsError, log, error,
                            "TLS start-up failed: cannot load the trusted certificates from %s: %s",
                            settings.caFile.isEmpty() ? "the system trust store" : settings.caFile.c_str(),
                            text);
        }
        ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // exchange returns the old value, so the warning is written once per process however many
        // contexts are made. Without a log the flag is left unset, and a later call that has one
        // can still warn.
        if (log != nullptr && !g_verifyOffWarned.exchange(true)) {
            log->log(Log::kWarning,
                     "TLS certificate verification is off (sslverify=no): the Collector's identity is not "
                     "checked");
        }
    }
    *context = ctx;
    return 0;
}

void releaseOpenSSL(ssl_ctx_st** context) {
    if (context != nullptr && *context != nullptr) {
        // A context was made: the libraries are loaded.
        OpenSsl::get()->SSL_CTX_free(*context);
        *context = nullptr;
    }
    // Lowers the count but never below 0: a failed exchange reloads users and the test runs again.
    // From 1 it goes to 0, and a further call leaves it there.
    int32_t users = g_openSSLUsers.load(std::memory_order_acquire);
    while (users > 0 && !g_openSSLUsers.compare_exchange_weak(users, users - 1, std::memory_order_acq_rel)) {
    }
}

int32_t getOpenSSLUserCount() {
    return g_openSSLUsers.load(std::memory_order_acquire);
}

String getOpenSSLCipherList(ssl_ctx_st* context) {
    String result;
    if (context == nullptr) {
        return result;
    }
    const OpenSsl& functions = *OpenSsl::get();
    // The list is read from an SSL object, so a temporary one is made from the context and freed
    // afterwards. SSL_get_cipher_list returns null behind the last entry, which ends the loop.
    SSL* ssl = functions.SSL_new(context);
    if (ssl == nullptr) {
        functions.ERR_clear_error();
        return result;
    }
    for (int i = 0;; ++i) {
        const char* name = functions.SSL_get_cipher_list(ssl, i);
        if (name == nullptr) {
            break;
        }
        if (i > 0) {
            result.append(", ");
        }
        result.append(name);
    }
    functions.SSL_free(ssl);
    return result;
}

// ---- the socket

SSLSocket::SSLSocket(ssl_ctx_st* context, const char* host, int family, apr_pool_t* pool)
    : m_pool(pool, "SSLSocket"),
      m_openSsl(context != nullptr ? OpenSsl::get() : nullptr),
      m_socket(nullptr),
      m_ssl(nullptr),
      m_sslMutex(m_pool.get(), "SSLMutex"),
      m_readMutex(m_pool.get(), "SSLReadMutex"),
      m_writeMutex(m_pool.get(), "SSLWriteMutex"),
      m_readPollSet(nullptr),
      m_writePollSet(nullptr),
      m_timeout(-1),
      m_closed(true),
      m_closing(false),
      m_connected(false),
      m_handshakeDone(false),
      m_failed(false) {
    std::memset(&m_readDescriptor, 0, sizeof m_readDescriptor);
    std::memset(&m_writeDescriptor, 0, sizeof m_writeDescriptor);
    try {
        m_socket = new AprSocket(family, SOCK_STREAM, APR_PROTO_TCP, m_pool.get());
        m_readPollSet = new PollSet(1, m_pool.get());
        m_writePollSet = new PollSet(1, m_pool.get());
        // A context was made only where the libraries were loaded.
        m_ssl = m_openSsl != nullptr ? m_openSsl->SSL_new(context) : nullptr;
        if (m_ssl == nullptr) {
            if (m_openSsl != nullptr) {
                m_openSsl->ERR_clear_error();
            }
            throw ConnectionError("failed to create SSL", kSetupError);
        }
        apr_os_sock_t fd = -1;
        apr_status_t status = m_socket->getOsSocket(&fd);
        if (status != APR_SUCCESS) {
            throw ConnectionError("failed to get socket fd", status);
        }
        if (m_openSsl->SSL_set_fd(m_ssl, fd) != 1) {
            m_openSsl->ERR_clear_error();
            throw ConnectionError("failed to set socket fd", kSetupError);
        }
        if (host == nullptr || host[0] == '\0') {
            // Without a name the certificate of any server the trust store vouches for would pass.
            if ((m_openSsl->SSL_get_verify_mode(m_ssl) & SSL_VERIFY_PEER) != 0) {
                throw ConnectionError("failed to set the server name", kSetupError);
            }
        } else {
            bool ok;
            // An address is matched against the addresses in the certificate. A host name is used
            // twice: it is sent to the server in the handshake, so that a server with several
            // names can pick its certificate, and it is set as the name the certificate must
            // carry.
            if (isIpAddress(*m_openSsl, host)) {
                ok = m_openSsl->X509_VERIFY_PARAM_set1_ip_asc(m_openSsl->SSL_get0_param(m_ssl), host) == 1;
            } else {
                // SSL_set_tlsext_host_name.
                ok = m_openSsl->SSL_ctrl(m_ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                         const_cast<char*>(host)) == 1 &&
                     m_openSsl->SSL_set1_host(m_ssl, host) == 1;
            }
            if (!ok) {
                m_openSsl->ERR_clear_error();
                throw ConnectionError("failed to set the server name", kSetupError);
            }
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the raw pointers
        // are released here. Those not yet created are still null. The pool and mutexes are
        // members and clean up by themselves.
        if (m_ssl != nullptr) {
            m_openSsl->SSL_free(m_ssl);
        }
        delete m_writePollSet;
        delete m_readPollSet;
        delete m_socket;
        throw;
    }
    for (apr_pollfd_t* descriptor : {&m_readDescriptor, &m_writeDescriptor}) {
        descriptor->p = m_pool.get();
        descriptor->desc_type = APR_POLL_SOCKET;
        descriptor->desc.s = m_socket->getAprSocket();
    }
}

SSLSocket::~SSLSocket() {
    if (!m_closed.load()) {
        close();
    }
    // Freeing the SSL object does not close a descriptor given by SSL_set_fd; the AprSocket owns
    // it. The objects using m_pool are deleted here, before the pool goes as a member.
    m_openSsl->SSL_free(m_ssl);
    delete m_socket;
    delete m_writePollSet;
    delete m_readPollSet;
}

void SSLSocket::wakeWaiters() {
    for (PollSet* pollSet : {m_readPollSet, m_writePollSet}) {
        try {
            pollSet->interrupt();
        } catch (const std::exception&) {
            // the waiter still ends at its time-out
        }
    }
}

// The direction selects the poll set, so a reader and a writer can wait at the same time. The
// events come from sslError instead, because a TLS read may have to send protocol data first and a
// write may have to receive some.
apr_status_t SSLSocket::waitFor(Direction direction, int sslError, int64_t deadline) {
    apr_int16_t events;
    if (sslError == SSL_ERROR_WANT_READ) {
        events = APR_POLLIN;
    } else if (sslError == SSL_ERROR_WANT_WRITE) {
        events = APR_POLLOUT;
    } else {
        return 22;
    }
    if (m_closing.load() || m_closed.load()) {
        return m_closing.load() ? APR_EINTR : kClosedStatus;
    }
    int64_t timeout = -1;
    if (deadline >= 0) {
        // The remaining time is worked out anew for each wait. With a limit of 5 s, a first wait
        // of 2 s leaves at most 3 s for the next, so repeated waits cannot stretch an operation.
        timeout = deadline - apr_time_now();
        if (timeout <= 0) {
            return APR_TIMEUP;
        }
    }
    PollSet* pollSet = direction == kRead ? m_readPollSet : m_writePollSet;
    apr_pollfd_t& descriptor = direction == kRead ? m_readDescriptor : m_writeDescriptor;
    try {
        // The awaited events can differ from the last wait, and a poll set takes them over when a
        // descriptor is added, so the descriptor is removed and added again.
        pollSet->remove(descriptor);
        descriptor.reqevents = events;
        descriptor.rtnevents = 0;
        pollSet->add(descriptor);
        pollSet->poll(timeout);
        return m_closing.load() ? APR_EINTR : APR_SUCCESS;
    } catch (const InterruptedException&) {
        // A wake-up without m_closing counts as success: runTls then repeats the operation, which
        // waits again if it still cannot proceed.
        return m_closing.load() ? APR_EINTR : APR_SUCCESS;
    } catch (const AprException& e) {
        return e.getStatus();
    } catch (const std::exception&) {
        return kTlsError;
    }
}

template <typename Op>
apr_status_t SSLSocket::runTls(Direction direction, Op op, int* result) {
    int64_t timeout = m_timeout.load();
    int64_t deadline = timeout >= 0 ? apr_time_now() + timeout : -1;
    for (;;) {
        if (m_closed.load()) {
            return kClosedStatus;
        }
        if (m_closing.load()) {
            return APR_EINTR;
        }
        int error;
        {
            // An SSL object must not be used by two threads at once. The guard ends before
            // waitFor, so a reader waiting for data does not keep a writer out.
            Guard guard(m_sslMutex);
            Signal::AutoBlockSigPipe noSigPipe;
            // SSL_get_error also looks at this thread's error queue, so old entries would make a
            // mere "want read" look like a failure.
            m_openSsl->ERR_clear_error();
            *result = op();
            if (*result > 0) {
                return APR_SUCCESS;
            }
            error = m_openSsl->SSL_get_error(m_ssl, *result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                // A close notification from the peer is an orderly end and gives APR_EOF. Other
                // errors reaching this line mark the session as failed, and close then sends no
                // notification of its own.
                m_failed = error != SSL_ERROR_ZERO_RETURN;
                return error == SSL_ERROR_ZERO_RETURN ? APR_EOF : kTlsError;
            }
        }
        apr_status_t status = waitFor(direction, error, deadline);
        if (status != APR_SUCCESS) {
            return status;
        }
    }
}

apr_status_t SSLSocket::connect(apr_sockaddr_t* peer) {
    // Held for the whole connect: a close from another thread waits until the descriptor is no longer
    // in use (the TCP connect is bounded by the socket's time-out) and a closed socket is not reopened.
    Guard serial(m_readMutex);
    if (m_closing.load()) {
        return m_closed.load() ? kClosedStatus : APR_EINTR;
    }
    apr_status_t status = m_socket->connect(peer);
    if (status != APR_SUCCESS) {
        return status;
    }
    // From here on the waits are ours: the descriptor stays non-blocking.
    status = m_socket->setTimeout(0);
    if (status != APR_SUCCESS) {
        return status;
    }
    // Set before the handshake: m_closed starts as true and runTls would return kClosedStatus at
    // once. It also makes the destructor close a socket whose handshake failed.
    m_connected = true;
    m_closed.store(false);
    int result = 0;
    status = runTls(
        kRead, [this] { return m_openSsl->SSL_connect(m_ssl); }, &result);
    if (status == kTlsError) {
        char text[256];
        int error;
        {
            Guard guard(m_sslMutex);
            error = m_openSsl->SSL_get_error(m_ssl, result);
            takeOpenSSLError(*m_openSsl, text, sizeof text);
            long verify = m_openSsl->SSL_get_verify_result(m_ssl);
            // A failed check of the certificate has a more exact reason than the queued text, so
            // it is appended in parentheses, within the space left in the buffer.
            if (verify != X509_V_OK && std::strstr(text, "certificate verify failed") != nullptr) {
                size_t used = std::strlen(text);
                std::snprintf(text + used, sizeof text - used, " (%s)",
                              m_openSsl->X509_verify_cert_error_string(verify));
            }
        }
        // TLS failures are thrown, whereas a time-out, a closing socket or a failed TCP connect
        // comes back as a status; callers have to handle both.
        throw ConnectionError(kTlsError, "%s: %s (%i)", "SSL_connect failed", text, error);
    }
    if (status == APR_SUCCESS) {
        m_handshakeDone = true;
    }
    return status;
}

apr_status_t SSLSocket::recv(char* buffer, apr_size_t* length) {
    // A request for no bytes ends here, since runTls takes a result of 0 for a failure.
    if (*length == 0) {
        return APR_SUCCESS;
    }
    // SSL_read takes an int, so longer requests are capped. The caller finds the count actually
    // read in length and asks again for more.
    int n = *length > 0x7fffffff ? 0x7fffffff : static_cast<int>(*length);
    Guard serial(m_readMutex);
    int result = 0;
    apr_status_t status = runTls(
        kRead, [this, buffer, n] { return m_openSsl->SSL_read(m_ssl, buffer, n); }, &result);
    *length = status == APR_SUCCESS ? static_cast<apr_size_t>(result) : 0;
    return status;
}

apr_status_t SSLSocket::send(const char* data, apr_size_t* length) {
    if (*length == 0) {
        return APR_SUCCESS;
    }
    int n = *length > 0x7fffffff ? 0x7fffffff : static_cast<int>(*length);
    // OpenSSL requires an interrupted SSL_write to be repeated with the same data. runTls repeats
    // the same call, and this mutex keeps another thread's send from slipping in between.
    Guard serial(m_writeMutex);
    int result = 0;
    apr_status_t status = runTls(
        kWrite, [this, data, n] { return m_openSsl->SSL_write(m_ssl, data, n); }, &result);
    *length = status == APR_SUCCESS ? static_cast<apr_size_t>(result) : 0;
    return status;
}

apr_status_t SSLSocket::shutdown(apr_shutdown_how_e how) {
    (void)how;
    // Set before the wake-up, so that a thread returning from its poll finds it and leaves with
    // APR_EINTR. The descriptor stays open until close, whatever direction was asked for.
    m_closing.store(true);
    wakeWaiters();
    return APR_SUCCESS;
}

apr_status_t SSLSocket::close() {
    m_closing.store(true);
    wakeWaiters();
    // The operations of other threads (a connect included) have left once both mutexes are ours; the
    // socket is open or closed only under them, so the descriptor is never closed under an operation.
    Guard reader(m_readMutex);
    // The read mutex comes first, then the write mutex, and m_sslMutex last. The operations also
    // take m_sslMutex after their own mutex, so the threads cannot block each other.
    Guard writer(m_writeMutex);
    // The exchange lets only the first close after a connect send the notification.
    bool wasOpen = !m_closed.exchange(true);
    if (wasOpen) {
        Guard guard(m_sslMutex);
        if (m_handshakeDone && !m_failed) {
            // One attempt to send the close notification; the descriptor does not block.
            Signal::AutoBlockSigPipe noSigPipe;
            m_openSsl->SSL_shutdown(m_ssl);
            m_openSsl->ERR_clear_error();
        }
    }
    return m_socket->close();
}

apr_status_t SSLSocket::bind(apr_sockaddr_t* local) {
    return m_socket->bind(local);
}

apr_status_t SSLSocket::getAddress(apr_sockaddr_t** address, apr_interface_e which) {
    return m_socket->getAddress(address, which);
}

apr_status_t SSLSocket::getOption(apr_int32_t option, apr_int32_t* value) {
    return m_socket->getOption(option, value);
}

bool SSLSocket::isSame(apr_socket_t* socket) const {
    return m_socket->isSame(socket);
}

apr_status_t SSLSocket::recvFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer, apr_size_t* length) {
    (void)from;
    (void)flags;
    (void)buffer;
    *length = 0;
    return kNotImplemented;
}

apr_status_t SSLSocket::sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* data,
                               apr_size_t* length) {
    (void)where;
    (void)flags;
    (void)data;
    *length = 0;
    return kNotImplemented;
}

apr_status_t SSLSocket::setOption(apr_int32_t option, apr_int32_t value) {
    // Once connected, runTls depends on a descriptor that does not block, so a request to change
    // that is accepted without effect.
    if (m_connected && option == APR_SO_NONBLOCK) {
        return APR_SUCCESS;
    }
    return m_socket->setOption(option, value);
}

apr_status_t SSLSocket::setTimeout(apr_interval_time_t timeout) {
    // Negative values are stored as -1, meaning no deadline. Before the connection the value also
    // goes to the TCP socket, where it limits the connect; afterwards that socket must keep its
    // time-out of 0. An operation already running keeps its deadline.
    m_timeout.store(timeout < 0 ? -1 : timeout);
    return m_connected ? APR_SUCCESS : m_socket->setTimeout(timeout);
}

apr_status_t SSLSocket::getOsSocket(apr_os_sock_t* fd) {
    return m_socket->getOsSocket(fd);
}

const char* SSLSocket::getCipherName() {
    Guard guard(m_sslMutex);
    // Before the handshake there is no current cipher, and OpenSSL gives "(NONE)" as its name.
    return m_openSsl->SSL_CIPHER_get_name(m_openSsl->SSL_get_current_cipher(m_ssl));
}

}  // namespace util
