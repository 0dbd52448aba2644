/*
 * Puts a connection into the listening role: listen resolves the address, creates the socket,
 * binds it and, for streams, starts listening. After that accept can take connections, while poll
 * also needs a successful createPollset first. Each of these looks the held socket up under the
 * read lock and reports kStatusNotConnected when there is none, so a socket released in the
 * meantime shows up as a status.
 */
#include "util/ServerSocketConnection.h"

#include <apr_errno.h>

#include "util/AprServerSocket.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace util {

namespace {

using ReadGuard = AutoReadLock<AtomicReadWriteLock>;
constexpr apr_int32_t kBacklog = 128;

}  // namespace

// Closing in this body means virtual calls still reach this class's overrides, such as
// socketReleased; in the base destructor they no longer would.
ServerSocketConnection::~ServerSocketConnection() {
    try {
        close();
    } catch (...) {
        // a destructor never throws
    }
}

// Picks the socket class by kind. The TLS and tunnel kinds throw with the same text they log, any
// other unknown kind gives null, and a plain one a newly allocated socket.
Socket* ServerSocketConnection::newSocket(int32_t kind, ssl_ctx_st* tlsContext, int family, int type,
                                          int protocol, apr_pool_t* pool) {
    (void)tlsContext;
    if (kind == kSocketTls) {
        const char* text =
            "util::SocketConnection::createSocket() ... cannot create a server socket using ssl.";
        logMessage(Log::kFine, "%s", text);
        throw ConnectionError(text);
    }
    if (kind == kSocketHttpTunnel) {
        const char* text =
            "util::SocketConnection::createSocket() ... cannot create a server socket using http.";
        logMessage(Log::kFine, "%s", text);
        throw ConnectionError(text);
    }
    if (kind != kSocketPlain) {
        return nullptr;
    }
    return new AprServerSocket(family, type, protocol, pool);
}

// Null both when nothing is held and when the held socket is of another class, so callers need one
// test only. They keep the read lock for as long as they use the pointer.
AprServerSocket* ServerSocketConnection::serverSocket() const {
    return dynamic_cast<AprServerSocket*>(heldSocket());
}

int ServerSocketConnection::listen(int32_t socketType, bool reuseAddress, int32_t kind) {
    if (isConnected()) {
        return 0;
    }
    logMessage(Log::kFine, "util::SocketConnection::listen() - listening on port %d",
               static_cast<int>(getPort()));
    resolveAddress(socketType);
    createSocket(kind, nullptr);
    postCreateSocket();
    // Address reuse only influences a later bind, so it has to be set before that step.
    if (reuseAddress) {
        setSocketOption(APR_SO_REUSEADDR, 1);
    }
    // Stays in place if the socket is gone by the time the lock is taken, which then raises the
    // bind error.
    apr_status_t status = kStatusNotConnected;
    {
        ReadGuard guard(&getLock());
        AprServerSocket* socket = serverSocket();
        if (socket != nullptr) {
            status = socket->bind(getPeerAddress());
        }
    }
    if (status != APR_SUCCESS) {
        throwError(status, "util::SocketConnection::listen() - binding socket failed", true);
    }
    // Other socket types have no listen step and are ready once bound.
    if (socketType == kStream) {
        status = kStatusNotConnected;
        {
            ReadGuard guard(&getLock());
            AprServerSocket* socket = serverSocket();
            if (socket != nullptr) {
                status = socket->listen(kBacklog);
            }
        }
        if (status != APR_SUCCESS) {
            throwError(status, "util::SocketConnection::listen() - openeing listening socket failed", true);
        }
    }
    return 0;
}

int ServerSocketConnection::accept(apr_socket_t** newSocket, apr_pool_t* pool) {
    ReadGuard guard(&getLock());
    AprServerSocket* socket = serverSocket();
    if (socket == nullptr) {
        return kStatusNotConnected;
    }
    return socket->accept(newSocket, pool != nullptr ? pool : getSubPool());
}

int ServerSocketConnection::createPollset() {
    ReadGuard guard(&getLock());
    AprServerSocket* socket = serverSocket();
    if (socket == nullptr) {
        return kStatusNotConnected;
    }
    apr_pollset_t* pollset = nullptr;
    apr_status_t status = apr_pollset_create(&pollset, 1, getSubPool(), 0);
    if (status != APR_SUCCESS) {
        return status;
    }
    apr_pollfd_t descriptor{};
    descriptor.p = getSubPool();
    descriptor.reqevents = APR_POLLIN;
    status = socket->addToPollset(pollset, &descriptor);
    if (status == APR_SUCCESS) {
        // Published only once the descriptor is in, so poll cannot pick up a pollset that watches
        // nothing. The release store pairs with the acquire load in poll.
        m_pollset.store(pollset, std::memory_order_release);
    }
    return status;
}

int ServerSocketConnection::poll(int64_t timeout, int32_t* count, const apr_pollfd_t** descriptors) {
    ReadGuard guard(&getLock());
    AprServerSocket* socket = serverSocket();
    apr_pollset_t* pollset = m_pollset.load(std::memory_order_acquire);
    // On this return *count and *descriptors are left untouched; past it *count is written
    // whatever the status.
    if (socket == nullptr || pollset == nullptr) {
        return kStatusNotConnected;
    }
    apr_int32_t n = 0;
    apr_status_t status = socket->poll(pollset, timeout, &n, descriptors);
    *count = n;
    return status;
}

}  // namespace util
