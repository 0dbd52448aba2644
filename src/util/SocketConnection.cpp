/*
 * Opens, uses and closes one network connection over a replaceable Socket object: plain, TLS or
 * HTTP tunnelling. connect goes through address lookup, socket creation, options and the connect
 * itself; sendExactOnce and receiveExact then move the bytes, checking cancellation and deadline
 * before each socket call. I/O holds the read lock, while creating and closing a socket take the
 * write lock, so close first shuts the socket down to wake blocked threads and only then waits for
 * the write lock. A generation number tells close whether the socket it shut down is still the one
 * held.
 */
#include "util/SocketConnection.h"

#include <apr_errno.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "util/AprException.h"
#include "util/AprSocket.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/HttpTunnelingSocket.h"
#include "util/Log.h"
#include "util/SSLSocket.h"
#include "util/Socket.h"
#include "util/String.h"

namespace util {

namespace {

using ReadGuard = AutoReadLock<AtomicReadWriteLock>;
using WriteGuard = AutoLock<AtomicReadWriteLock>;

// Also the starting value of status in the methods below, so finding no socket reports it without
// a branch of its own.
constexpr apr_status_t kNotConnected = Connection::kStatusNotConnected;

}  // namespace

// Only stores the settings: the host is looked up and the socket made in connect.
SocketConnection::SocketConnection(Log* log, const char* host, uint16_t port, int64_t soTimeout,
                                   int64_t connectTimeout, int32_t bufferSize)
    : Connection(log, bufferSize),
      m_sockAddrPool(nullptr, "SocketConnection_sockAddrPool"),
      m_soTimeout(soTimeout),
      m_connectTimeout(connectTimeout),
      m_acceptedPool(nullptr),
      m_subPool(nullptr, "SocketConnection_mpMemorySubPool"),
      m_port(port),
      m_peerAddress(nullptr),
      m_socketType(kStream),
      m_osSocket(-1),
      m_socket(nullptr),
      m_detachedSocket(nullptr),
      m_socketGeneration(0),
      m_deadline(0),
      m_boundTimeout(0),
      m_cancelled(false) {
    copyHost(host);
}

// Takes over an accepted socket together with the pool it lives in. The peer's address becomes
// host and port; when accepted is null or its address cannot be read, the host stays empty and the
// port 0.
SocketConnection::SocketConnection(Log* log, AprSocket* accepted, apr_pool_t* acceptedPool, int64_t soTimeout,
                                   int64_t connectTimeout, int32_t bufferSize)
    : Connection(log, bufferSize),
      m_sockAddrPool(nullptr, "SocketConnection_sockAddrPool"),
      m_soTimeout(soTimeout),
      m_connectTimeout(connectTimeout),
      m_acceptedPool(acceptedPool),
      m_subPool(nullptr, "SocketConnection_mpMemorySubPool"),
      m_port(0),
      m_peerAddress(nullptr),
      m_socketType(kStream),
      m_osSocket(-1),
      m_socket(accepted),
      m_detachedSocket(nullptr),
      m_socketGeneration(0),
      m_deadline(0),
      m_boundTimeout(0),
      m_cancelled(false) {
    // Should the rest throw, the destructor does not run: the socket is freed here, then the accepted pool by
    // its member.
    struct SocketGuard {
        // A reference to the member, not a copy of the pointer, so the guard frees what the member
        // holds at that moment and leaves null behind.
        std::atomic<Socket*>& socket;
        bool armed;
        ~SocketGuard() {
            if (armed) {
                delete socket.exchange(nullptr);
            }
        }
    } guard{m_socket, true};
    m_host[0] = '\0';
    apr_sockaddr_t* remote = nullptr;
    if (accepted != nullptr && accepted->getAddress(&remote, APR_REMOTE) == APR_SUCCESS &&
        remote != nullptr) {
        char* ip = nullptr;
        if (apr_sockaddr_ip_get(&ip, remote) == APR_SUCCESS) {
            copyHost(ip);
        }
        // The port goes in before the lookup, which reads both m_host and m_port. Resolving the
        // numeric address again puts m_peerAddress into this object's own address pool, so it does
        // not depend on the accepted socket's pool.
        m_port = remote->port;
        resolveAddress(kStream);
    }
    // Nothing after this can throw; from here the destructor frees the socket.
    guard.armed = false;
}

SocketConnection::~SocketConnection() {
    try {
        close();
    } catch (...) {
        // a destructor never throws
    }
    WriteGuard guard(&m_lock);
    // Normally null after close; this frees a socket that stayed behind because close raised
    // before reaching its own delete.
    delete m_socket.exchange(nullptr);
    // Its descriptor is /dev/null by now: a close reaches no peer.
    delete m_detachedSocket;
    // The accepted socket lived in this pool: destroyed after it.
    m_acceptedPool.reset();
}

// Stores at most kHostSize - 1 characters and cuts off the rest; null is stored as the empty host.
void SocketConnection::copyHost(const char* host) {
    if (host == nullptr) {
        host = "";
    }
    std::strncpy(m_host, host, kHostSize - 1);
    // strncpy writes no terminator when the source fills the whole count, so the last byte is set
    // by hand.
    m_host[kHostSize - 1] = '\0';
}

const char* SocketConnection::describeAddress(apr_sockaddr_t* address, char* buffer, size_t size) {
    char ip[64] = "";
    if (address == nullptr || apr_sockaddr_ip_getbuf(ip, sizeof ip, address) != APR_SUCCESS) {
        std::snprintf(buffer, size, "(none)");
    } else if (address->family == APR_INET6) {
        std::snprintf(buffer, size, "[%s]:%u", ip, static_cast<unsigned>(address->port));
    } else {
        std::snprintf(buffer, size, "%s:%u", ip, static_cast<unsigned>(address->port));
    }
    return buffer;
}

// ---- connecting

int SocketConnection::connect(int32_t kind, ssl_ctx_st* tlsContext, int32_t socketType) {
    // Failures of any step are raised, so a return is always 0. Both checks come before the lock
    // and the lookup, so a cancelled or late connect changes nothing about the socket held.
    if (m_cancelled.load()) {
        throwError(kStatusCancelled, "connect() ... cancelled", true);
    }
    if (getDeadline().hasPassed()) {
        throwError(APR_TIMEUP, "connect() ... deadline passed", true);
    }
    {
        // Under the write lock: a close still running on another thread is done with the socket first.
        WriteGuard guard(&m_lock);
        // A connection that already holds a socket is left as it is, its unsent output included.
        if (heldSocket() != nullptr) {
            return 0;
        }
        // Unsent output of an earlier connection is dropped.
        resetOutputBuffer();
    }
    logMessage(Log::kFine, "util::SocketConnection::connect() ... start");
    // The order matters: the lookup gives the address family the socket is made with, and the
    // options and the connect time-out must be on the socket before the connect that they limit.
    // The lock is not held between the steps, so each one looks the socket up again.
    resolveAddress(socketType);
    createSocket(kind, tlsContext);
    postCreateSocket();
    connectSocket();
    return 0;
}

void SocketConnection::resolveAddress(int32_t socketType) {
    // Set before the early return, so a new socket type takes effect even when the address is
    // already known.
    m_socketType = socketType;
    // The address is looked up once and kept over reconnects until setHost or setPort drops it.
    if (m_peerAddress != nullptr) {
        return;
    }
    apr_sockaddr_t* address = nullptr;
    // With this flag APR asks for IPv4 addresses first and for IPv6 ones only when that fails.
    apr_status_t status = apr_sockaddr_info_get(&address, m_host[0] != '\0' ? m_host : nullptr, APR_UNSPEC,
                                                m_port, APR_IPV4_ADDR_OK, m_sockAddrPool.get());
    if (status != APR_SUCCESS || address == nullptr) {
        logMessage(Log::kFine, "util::SocketConnection::connect() ... Cannot get socket address for %s:%d",
                   m_host, static_cast<int>(m_port));
        throwError(status != APR_SUCCESS ? status : APR_EGENERAL, "connect()/apr_sockaddr_info_get()", true);
        return;
    }
    m_peerAddress = address;
    if (isLoggable(Log::kFine)) {
        char text[128];
        logMessage(Log::kFine, "SockAddr of Peer Service: %s", describeAddress(address, text, sizeof text));
    }
    // Only the first address is ever tried; the others are not a fallback when its connect fails.
    if (address->next != nullptr && isLoggable(Log::kWarning)) {
        char ip[64] = "";
        apr_sockaddr_ip_getbuf(ip, sizeof ip, address);
        logMessage(
            Log::kWarning,
            "Connection::connect(): Address resolution for '%s' returned multiple addresses. Using first "
            "returned: %s",
            m_host, ip);
    }
}

// Makes the socket object for kind in pool. The constructors may raise, which createSocket turns
// into a status while it holds the lock.
Socket* SocketConnection::newSocket(int32_t kind, ssl_ctx_st* tlsContext, int family, int type, int protocol,
                                    apr_pool_t* pool) {
    switch (kind) {
        case kSocketPlain:
            return new AprSocket(family, type, protocol, pool);
        case kSocketTls:
            // The host is the name the server's certificate must carry.
            return new SSLSocket(tlsContext, m_host, family, pool);
        case kSocketHttpTunnel:
            return new HttpTunnelingSocket(family, pool);
        default:
            // No socket: the connect then fails with 88.
            return nullptr;
    }
}

// Puts a new socket into m_socket unless one is there already. Exceptions are reduced to a status
// and a copied message inside the lock, then logged and raised once the lock is free.
int SocketConnection::createSocket(int32_t kind, ssl_ctx_st* tlsContext) {
    apr_status_t status = APR_SUCCESS;
    char message[512] = "";
    {
        WriteGuard guard(&m_lock);
        // Looked at again, since connect gave up the lock for the address lookup and another
        // thread may have made a socket meanwhile.
        if (heldSocket() != nullptr) {
            return 0;
        }
        int family = m_peerAddress != nullptr ? m_peerAddress->family : APR_INET;
        int protocol = m_socketType == kStream ? APR_PROTO_TCP : APR_PROTO_UDP;
        try {
            // Read under the write lock: a cancel either finds the socket made here or is seen here.
            if (m_cancelled.load()) {
                status = kStatusCancelled;
                std::snprintf(message, sizeof message, "cancelled");
            } else {
                Socket* socket = newSocket(kind, tlsContext, family, m_socketType, protocol, m_subPool.get());
                // Only a real socket advances the generation. For an unknown kind null is stored,
                // and postCreateSocket then raises kNotConnected.
                if (socket != nullptr) {
                    ++m_socketGeneration;
                }
                // A new socket has had no deadline time-out set on it. With the old value kept,
                // boundByDeadline could find its result equal to it and skip the setTimeout this
                // socket needs.
                m_boundTimeout.store(0, std::memory_order_relaxed);
                m_socket.store(socket, std::memory_order_release);
            }
        } catch (const AprException& e) {
            status = e.getStatus();
            std::snprintf(message, sizeof message, "%s", e.what());
        } catch (const std::bad_alloc&) {
            status = kStatusNoMemory;
            std::snprintf(message, sizeof message, "out of memory");
        }
    }
    if (status != APR_SUCCESS) {
        logMessage(Log::kFine, "util::SocketConnection::createSocket() ... cannot create socket, msg=%s",
                   message);
        throwError(status, "createSocket()/apr_socket_create()", true);
    }
    return 0;
}

// Notes the new socket's descriptor and sets the options that must be in place before connecting.
void SocketConnection::postCreateSocket() {
    apr_status_t status = kNotConnected;
    {
        ReadGuard guard(&m_lock);
        Socket* socket = heldSocket();
        if (socket != nullptr) {
            apr_os_sock_t fd = -1;
            status = socket->getOsSocket(&fd);
            m_osSocket.store(static_cast<int32_t>(fd), std::memory_order_relaxed);
        }
    }
    if (status == kNotConnected) {
        throwError(kNotConnected, "postCreateSocket()", true);
    }
    logMessage(Log::kFine, "util::SocketConnection::postCreateSocket(), socketFD=%i", getOsSocket());
    // TCP_NODELAY exists for TCP only, so datagram sockets skip it. It sends small writes at once
    // instead of holding them back to be merged.
    if (m_socketType == kStream) {
        status = setSocketOption(APR_TCP_NODELAY, 1);
        if (status != APR_SUCCESS) {
            logMessage(Log::kFine, "util::SocketConnection::postCreateSocket() ... cannot set TCP_NODELAY");
            throwError(status, "createSocket()/apr_socket_opt_set()", true);
        }
    }
    const int64_t connectTimeout = connectTimeoutWithinDeadline();
    // Neither a connect time-out nor a deadline: the socket keeps the time-out it was made with.
    if (connectTimeout > 0) {
        status = applyTimeout(connectTimeout);
        if (status != APR_SUCCESS) {
            logMessage(Log::kFine, "util::SocketConnection::connect() ... cannot set connection timeout");
            throwError(status, "connect()/setSoTimeout()", true);
        }
        logMessage(Log::kFine,
                   "util::SocketConnection::connect() ... set socket timeout to %lld microseconds ",
                   static_cast<long long>(connectTimeout));
    }
}

// The smaller of the configured connect time-out and the time left to the deadline. With 5000000
// configured and 2000000 left it gives 2000000; with 0 configured (no limit) it gives the time
// left.
int64_t SocketConnection::connectTimeoutWithinDeadline() const {
    const Deadline deadline = getDeadline();
    if (!deadline.isSet()) {
        return m_connectTimeout;
    }
    // At least a microsecond: 0 would mean blocking.
    int64_t left = deadline.remaining();
    if (left < 1) {
        left = 1;
    }
    return m_connectTimeout > 0 && m_connectTimeout < left ? m_connectTimeout : left;
}

// Run under the read lock before each send and recv of the byte stream. It refuses the call when
// the connection is cancelled or the deadline has passed, and otherwise sets the socket's time-out
// so that one wait cannot outlast the deadline. m_boundTimeout remembers the time-out set here; 0
// means the configured one is in force.
apr_status_t SocketConnection::boundByDeadline(Socket* socket) {
    if (m_cancelled.load()) {
        return kStatusCancelled;
    }
    const Deadline deadline = getDeadline();
    // A socket that waits many times in one operation bounds each of those waits itself.
    socket->setDeadline(deadline.when());
    const int64_t bound = m_boundTimeout.load(std::memory_order_relaxed);
    if (!deadline.isSet()) {
        // Without a deadline, now or at the last call, the socket's time-out was not touched and
        // needs no restoring.
        if (bound == 0) {
            return APR_SUCCESS;
        }
        // The deadline went: the configured time-out is back (-1 blocks).
        m_boundTimeout.store(0, std::memory_order_relaxed);
        return socket->setTimeout(m_soTimeout > 0 ? m_soTimeout : -1);
    }
    const int64_t left = deadline.remaining();
    // Caught here because a time-out of 0 or less would not mean "already late" to the socket.
    if (left <= 0) {
        return APR_TIMEUP;
    }
    // With a socket time-out of 30000000 and 40000000 left, 30000000 is set; a call with 35000000
    // left gets the same value and skips setTimeout; with 10000000 left the time-out drops to
    // 10000000.
    const int64_t timeout = m_soTimeout > 0 && m_soTimeout < left ? m_soTimeout : left;
    if (timeout == bound) {
        return APR_SUCCESS;
    }
    m_boundTimeout.store(timeout, std::memory_order_relaxed);
    return socket->setTimeout(timeout);
}

// Connects the held socket to the resolved address, then swaps the connect time-out for the one
// that governs I/O.
void SocketConnection::connectSocket() {
    // Datagram sockets are not connected: sendTo passes the peer address with each packet.
    if (m_socketType == kDatagram) {
        return;
    }
    apr_status_t status = kNotConnected;
    apr_sockaddr_t* local = nullptr;
    bool raised = false;
    // Holds a copy of a raised error so that it can be thrown again after the read guard is gone.
    ConnectionError error("");
    {
        ReadGuard guard(&m_lock);
        Socket* socket = heldSocket();
        if (socket != nullptr) {
            try {
                status = socket->connect(m_peerAddress);
            } catch (const ConnectionError& e) {
                // A socket that raises its own error (a refused TLS handshake): closed like any failure.
                raised = true;
                error = e;
            }
            // The local address serves only the log line below, so failing to get it does not fail
            // the connect.
            if (status == APR_SUCCESS && socket->getAddress(&local, APR_LOCAL) != APR_SUCCESS) {
                local = nullptr;
            }
        }
    }
    // Must come after the guard's scope: close waits for the write lock until every reader has
    // left, and this thread would be one of them.
    if (raised) {
        close();
        throw error;
    }
    if (status != APR_SUCCESS) {
        throwError(status, "connect()/apr_socket_connect()", true);
    }
    if (isLoggable(Log::kFine)) {
        char peer[128];
        logMessage(Log::kFine, "Successfully connected to %s (from local port %u)",
                   describeAddress(m_peerAddress, peer, sizeof peer),
                   local != nullptr ? static_cast<unsigned>(local->port) : 0u);
    }
    if (m_soTimeout > 0) {
        status = setSoTimeout(m_soTimeout);
        if (status != APR_SUCCESS) {
            logMessage(Log::kFine, "util::SocketConnection::connect() ... cannot set timeout");
            throwError(status, "connect()/setSoTimeout()", true);
        }
        logMessage(Log::kFine,
                   "util::SocketConnection::connect() ... set socket timeout to %lld microseconds ",
                   static_cast<long long>(m_soTimeout));
    }
}

// ---- time-outs and options

int SocketConnection::applyTimeout(int64_t timeout) {
    // Callers give 0 for "no limit", which the socket expects as -1. Any other value needs the
    // non-blocking option first; if that fails, the socket's time-out stays as it was.
    ReadGuard guard(&m_lock);
    Socket* socket = heldSocket();
    if (socket == nullptr) {
        return kNotConnected;
    }
    if (timeout == 0) {
        return socket->setTimeout(-1);
    }
    apr_status_t status = socket->setOption(APR_SO_NONBLOCK, 1);
    if (status != APR_SUCCESS) {
        return status;
    }
    return socket->setTimeout(timeout);
}

int SocketConnection::setSoTimeout(int64_t timeout) {
    apr_status_t status = applyTimeout(timeout);
    if (status == APR_SUCCESS) {
        // Remembered only once the socket has accepted it, so a failed call leaves the old
        // setting. 0 is kept as -1; both fail the "> 0" tests that ask whether a limit exists.
        m_soTimeout = timeout != 0 ? timeout : -1;
    }
    return status;
}

// Without a socket this returns kNotConnected rather than raising, as do getSocketOption and
// getLocalAddress.
int SocketConnection::setSocketOption(apr_int32_t option, apr_int32_t value) {
    ReadGuard guard(&m_lock);
    Socket* socket = heldSocket();
    return socket != nullptr ? socket->setOption(option, value) : kNotConnected;
}

int SocketConnection::getSocketOption(apr_int32_t option, apr_int32_t* value) {
    ReadGuard guard(&m_lock);
    Socket* socket = heldSocket();
    return socket != nullptr ? socket->getOption(option, value) : kNotConnected;
}

// Asks the kernel without waiting or consuming data. False also comes back when there is no socket
// or no descriptor, so it does not prove that a connection exists.
bool SocketConnection::hasPeerClosed() {
    ReadGuard guard(&m_lock);
    Socket* socket = heldSocket();
    apr_os_sock_t fd = -1;
    if (socket == nullptr || socket->getOsSocket(&fd) != APR_SUCCESS || fd < 0) {
        return false;
    }
    struct pollfd look;
    look.fd = fd;
    // Only the peer's end of sending has to be requested; poll reports POLLHUP and POLLERR
    // unasked.
    look.events = POLLRDHUP;
    look.revents = 0;
    return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Returns a status, not the descriptor: that is refreshed in m_osSocket, and only when the socket
// could supply it. Raises when there is no socket.
int SocketConnection::getOsSocketFD() {
    apr_status_t status = kNotConnected;
    {
        ReadGuard guard(&m_lock);
        Socket* socket = heldSocket();
        if (socket != nullptr) {
            apr_os_sock_t fd = -1;
            status = socket->getOsSocket(&fd);
            if (status == APR_SUCCESS) {
                m_osSocket.store(static_cast<int32_t>(fd), std::memory_order_relaxed);
            }
        }
    }
    if (status == kNotConnected) {
        throwError(kNotConnected, "getOsSocketFD()", true);
    }
    return status;
}

// Writes the local IP without the port; out is untouched unless the status is success.
int SocketConnection::getLocalAddress(String& out) {
    ReadGuard guard(&m_lock);
    Socket* socket = heldSocket();
    if (socket == nullptr) {
        return kNotConnected;
    }
    apr_sockaddr_t* local = nullptr;
    apr_status_t status = socket->getAddress(&local, APR_LOCAL);
    if (status != APR_SUCCESS) {
        return status;
    }
    char ip[64] = "";
    status = apr_sockaddr_ip_getbuf(ip, sizeof ip, local);
    if (status == APR_SUCCESS) {
        out = ip;
    }
    return status;
}

// 0 stands for every failure: no socket, or no address to be had from it.
uint16_t SocketConnection::getLocalPort() {
    ReadGuard guard(&m_lock);
    Socket* socket = heldSocket();
    apr_sockaddr_t* local = nullptr;
    if (socket == nullptr || socket->getAddress(&local, APR_LOCAL) != APR_SUCCESS || local == nullptr) {
        return 0;
    }
    return local->port;
}

const char* SocketConnection::getCipherName() {
    // Only TLS sockets have a cipher; the others answer none.
    ReadGuard guard(&m_lock);
    // A cast of null gives null, so a missing socket needs no check of its own.
    SSLSocket* tls = dynamic_cast<SSLSocket*>(heldSocket());
    return tls != nullptr ? tls->getCipherName() : nullptr;
}

bool SocketConnection::usesSocket(apr_socket_t* socket) {
    ReadGuard guard(&m_lock);
    Socket* held = heldSocket();
    return held != nullptr && held->isSame(socket);
}

// Takes effect at the next connect; a socket already held stays with its old peer. No lock is
// taken here, so the caller must keep this apart from calls that use m_peerAddress.
void SocketConnection::setHost(const char* host) {
    copyHost(host);
    // Points into the pool cleared next, so it is dropped first; null also makes resolveAddress
    // look the host up again. setPort does the same.
    m_peerAddress = nullptr;
    apr_pool_clear(m_sockAddrPool.get());
}

void SocketConnection::setPort(uint16_t port) {
    m_port = port;
    m_peerAddress = nullptr;
    apr_pool_clear(m_sockAddrPool.get());
}

// ---- transport

const char* SocketConnection::describeFailure(const Socket* socket, const char* context, char* buffer,
                                              size_t size) {
    // A tunnel the HTTP peer refused: the HTTP status (407 from a proxy, say) is what tells why.
    const HttpTunnelingSocket* tunnel = dynamic_cast<const HttpTunnelingSocket*>(socket);
    // Any other socket, or a tunnel that was not refused, keeps the caller's text unchanged.
    if (tunnel == nullptr || tunnel->getRefusedHttpStatus() == 0) {
        return context;
    }
    std::snprintf(buffer, size, "%s ... HTTP status %d", context,
                  static_cast<int>(tunnel->getRefusedHttpStatus()));
    return buffer;
}

// Makes a single send, which may take only part of the data: of 1000 bytes it may send 400, and
// *length then says 400. *length is written before an error is raised, so it holds the count in
// that case too.
int SocketConnection::sendExactOnce(const char* data, int32_t* length) {
    // A negative length is treated as 0; cast directly it would become a huge unsigned count.
    apr_size_t n = *length > 0 ? static_cast<apr_size_t>(*length) : 0;
    apr_status_t status = kNotConnected;
    const char* context = "sendExactOnce()";
    // Declared outside the guard's scope because context may point into it until throwError has
    // used it.
    char failure[128];
    {
        ReadGuard guard(&m_lock);
        Socket* socket = heldSocket();
        if (socket != nullptr) {
            status = boundByDeadline(socket);
            if (status == APR_SUCCESS) {
                status = socket->send(data, &n);
                if (status != APR_SUCCESS) {
                    context = describeFailure(socket, context, failure, sizeof failure);
                }
            } else {
                // send was not called, so n still holds the requested count and would report
                // everything as sent.
                n = 0;
            }
        } else {
            n = 0;
        }
    }
    *length = static_cast<int32_t>(n);
    if (status != APR_SUCCESS) {
        // Returns only for "try again": the caller's loop sends the rest.
        throwError(status, context, true);
    }
    return 0;
}

// Returns only when all length bytes are in buffer: of 100 bytes, 60 may come first and 40 in the
// next round. The lock is taken anew for each recv, which lets a close on another thread in
// between rounds. On an error the bytes already received stay in buffer, but their number is not
// reported.
void SocketConnection::receiveExact(char* buffer, int32_t length, bool keepOnError) {
    if (length <= 0) {
        return;
    }
    char* p = buffer;
    apr_size_t remaining = static_cast<apr_size_t>(length);
    // Since when receives hand out nothing without an error (0: they do not).
    apr_time_t emptySince = 0;
    while (remaining > 0) {
        apr_size_t n = remaining;
        // Set afresh in each round, since the socket may have been closed after the previous one.
        apr_status_t status = kNotConnected;
        bool held = false;
        const char* context = "receiveExact() ... error reading";
        char failure[128];
        {
            ReadGuard guard(&m_lock);
            Socket* socket = heldSocket();
            if (socket != nullptr) {
                held = true;
                status = boundByDeadline(socket);
                if (status == APR_SUCCESS) {
                    status = socket->recv(p, &n);
                    if (status != APR_SUCCESS) {
                        context = describeFailure(socket, context, failure, sizeof failure);
                    }
                } else {
                    n = 0;
                }
            }
        }
        // Tells a missing socket apart from a status that the socket itself returned, and gives it
        // its own message.
        if (!held) {
            throwError(kNotConnected, "receiveExact() ... not connected", !keepOnError);
        }
        // Keeps remaining, which is unsigned, from wrapping round below zero if a socket reports
        // more than was asked for.
        if (n > remaining) {
            n = remaining;
        }
        // Counted before the status is looked at, so bytes that arrive together with "try again"
        // are not lost.
        p += n;
        remaining -= n;
        if (status != APR_SUCCESS) {
            // Returns only for "try again": the loop reads on.
            throwError(status, context, !keepOnError);
        } else if (n > 0) {
            // Any data ends the empty spell, so only an unbroken run of empty receives can time
            // out.
            emptySince = 0;
        } else if (m_soTimeout > 0) {
            // A socket may hand out nothing without an error, for example an HTTP tunnel whose peer answers
            // a GET with an empty body; asking again is right, but not for longer than the socket time-out.
            const apr_time_t now = apr_time_now();
            // The first empty receive starts the clock. With m_soTimeout at 30000000, an empty
            // receive 30 seconds or more after it raises APR_TIMEUP, provided no byte came in
            // between.
            if (emptySince == 0) {
                emptySince = now;
            } else if (now - emptySince >= m_soTimeout) {
                throwError(APR_TIMEUP, context, !keepOnError);
            }
        }
    }
}

// Sends one packet to the resolved peer. Unlike sendExactOnce it hands each failure back as a
// status and does not consult the deadline.
int SocketConnection::sendTo(const char* buffer, int32_t* length) {
    apr_size_t n = *length > 0 ? static_cast<apr_size_t>(*length) : 0;
    apr_status_t status = kNotConnected;
    {
        ReadGuard guard(&m_lock);
        Socket* socket = heldSocket();
        if (socket != nullptr) {
            status = socket->sendTo(m_peerAddress, 0, buffer, &n);
        } else {
            n = 0;
        }
    }
    *length = static_cast<int32_t>(n);
    return status;
}

// Receives one packet of at most *length bytes; *length becomes its size, or 0 without a socket.
// Failures come back as a status.
int SocketConnection::receiveFrom(char* buffer, int32_t* length) {
    apr_size_t n = *length > 0 ? static_cast<apr_size_t>(*length) : 0;
    apr_status_t status = kNotConnected;
    {
        ReadGuard guard(&m_lock);
        Socket* socket = heldSocket();
        if (socket != nullptr) {
            // The sender's address ends here: the caller does not learn who sent the packet.
            apr_sockaddr_t from;
            std::memset(&from, 0, sizeof from);
            status = socket->recvFrom(&from, 0, buffer, &n);
        } else {
            n = 0;
        }
    }
    *length = static_cast<int32_t>(n);
    return status;
}

// ---- closing

void SocketConnection::close() {
    // Works in two steps. Taking the write lock straight away would wait for a thread blocked in
    // recv, which holds the read lock until data or a time-out arrives; the shutdown under the
    // read lock wakes it first.
    uint64_t generation = 0;
    {
        ReadGuard guard(&m_lock);
        Socket* socket = heldSocket();
        if (socket == nullptr) {
            return;
        }
        // Read under the same lock as the shutdown, so the number belongs to exactly the socket
        // that was shut down.
        generation = m_socketGeneration;
        // Ends I/O that other threads are blocked in on this socket; they leave the read lock with an error.
        socket->shutdown(APR_SHUTDOWN_READWRITE);
    }
    // Waits until no reader is inside; of two concurrent closes only the first finds the socket. A socket
    // created since (the woken owner closed and connected again) is not this close's to free. The output
    // buffer is only marked dropped (Connection::close): the owner, which may be writing into it on another
    // thread, drops it itself.
    WriteGuard guard(&m_lock);
    // If the shutdown hit generation 3 and the owner has since connected again, the number is 4
    // and the new socket is left alone.
    if (m_socketGeneration != generation) {
        return;
    }
    // Null when another close got here first: it leaves the generation unchanged, so this exchange
    // is what decides who frees the socket.
    Socket* doomed = m_socket.exchange(nullptr, std::memory_order_acq_rel);
    if (doomed != nullptr) {
        doomed->close();
        delete doomed;
        socketReleased();
        // A socket a forked child let go of lives in the same pool: it goes first.
        delete m_detachedSocket;
        m_detachedSocket = nullptr;
        // Clears the memory the sockets were made in, so it must follow both deletes.
        apr_pool_clear(m_subPool.get());
        Connection::close();
    }
}

void SocketConnection::shutdown() {
    close();
}

void SocketConnection::cancel() {
    // Set before the socket is looked at: a socket made after this is refused (createSocket reads the mark
    // under the write lock).
    m_cancelled.store(true);
    // The mark stops what comes next (connect, createSocket, boundByDeadline); this wakes what is
    // already blocked.
    abortIo();
}

void SocketConnection::abortIo() {
    // The read lock is enough and does not wait for the blocked I/O, which holds a read lock too.
    // The socket is only shut down here; freeing it is left to close.
    ReadGuard guard(&m_lock);
    Socket* socket = heldSocket();
    if (socket != nullptr) {
        socket->shutdown(APR_SHUTDOWN_READWRITE);
    }
}

bool SocketConnection::detachInForkedChild() {
    // A fork copies only the calling thread, so a lock held by another thread at that moment would
    // never be released in the child.
    m_lock.resetInForkedChild();
    Socket* socket = m_socket.exchange(nullptr, std::memory_order_acq_rel);
    if (socket == nullptr) {
        return false;
    }
    apr_os_sock_t fd = -1;
    bool replaced = false;
    if (socket->getOsSocket(&fd) == APR_SUCCESS && fd >= 0) {
        int stand = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (stand < 0) {
            // Without /dev/null (a bare chroot) an unconnected local socket stands in.
            stand = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        if (stand >= 0 && stand != fd) {
            replaced = ::dup3(stand, fd, O_CLOEXEC) == fd;
            ::close(stand);
        }
    }
    m_osSocket.store(-1, std::memory_order_relaxed);
    // Kept unclosed for the destructor (see the header); of two detached sockets the older one is left. One
    // whose descriptor could not be replaced (no descriptor left for a stand-in) is never freed: its
    // descriptor is still the parent's connection, which its close would end (a TLS close writes to it).
    if (replaced && m_detachedSocket == nullptr) {
        m_detachedSocket = socket;
    }
    Connection::close();
    // True says that a socket was held and let go, whether or not its descriptor could be
    // replaced.
    return true;
}

// ---- free ports

uint16_t SocketConnection::findPort(uint16_t first, uint16_t last) {
    // Returns the first port from first to last that can be bound on localhost, or 0 when there is
    // none or the range is reversed.
    if (first > last) {
        return 0;
    }
    AprPool pool(nullptr, "SocketConnection::findPort_localPool");
    // Wider than the port type on purpose: with last at 65535 a 16-bit counter would wrap to 0 and
    // the loop would not end.
    for (uint32_t port = first; port <= last; ++port) {
        // Frees what the previous port's attempt allocated, so a long range does not pile up
        // memory.
        apr_pool_clear(pool.get());
        apr_sockaddr_t* address = nullptr;
        if (apr_sockaddr_info_get(&address, "localhost", APR_UNSPEC, static_cast<apr_port_t>(port),
                                  APR_IPV4_ADDR_OK, pool.get()) != APR_SUCCESS) {
            continue;
        }
        apr_socket_t* socket = nullptr;
        if (apr_socket_create(&socket, address->family, SOCK_STREAM, APR_PROTO_TCP, pool.get()) !=
            APR_SUCCESS) {
            continue;
        }
        // With address reuse on, a port still lingering from an earlier connection could pass as
        // free.
        apr_socket_opt_set(socket, APR_SO_REUSEADDR, 0);
        apr_status_t status = apr_socket_bind(socket, address);
        // Closed before the answer is returned, so the port is not reserved: another process may
        // take it before the caller binds, and the caller must be ready for that bind to fail.
        apr_socket_close(socket);
        if (status == APR_SUCCESS) {
            return static_cast<uint16_t>(port);
        }
    }
    return 0;
}

}  // namespace util
