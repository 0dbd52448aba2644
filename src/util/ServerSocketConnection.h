#pragma once

#include <apr_poll.h>

#include <atomic>
#include <cstdint>

#include "util/SocketConnection.h"

namespace util {

class AprServerSocket;

// A listening socket connection: binds to host:port (host names the interface; empty for all), listens,
// accepts and polls. Only plain sockets can listen.
class ServerSocketConnection : public SocketConnection {
public:
    ServerSocketConnection(Log* log, const char* host, uint16_t port, int64_t soTimeout,
                           int64_t connectTimeout, int32_t bufferSize)
        : SocketConnection(log, host, port, soTimeout, connectTimeout, bufferSize), m_pollset(nullptr) {}
    ~ServerSocketConnection() override;

    // Creates, binds and (for stream sockets) listens with backlog 128; 0 at once when a socket is held.
    // kind must be plain: TLS and HTTP kinds raise ConnectionError before anything is created.
    int listen(int32_t socketType, bool reuseAddress, int32_t kind = kSocketPlain);
    // Accepts a connection into *newSocket, created in pool (null: the connection's socket pool).
    int accept(apr_socket_t** newSocket, apr_pool_t* pool = nullptr);
    // A pollset of size 1 watching the socket for input.
    int createPollset();
    // Waits at most timeout microseconds (-1 without limit) on the pollset.
    int poll(int64_t timeout, int32_t* count, const apr_pollfd_t** descriptors);

protected:
    Socket* newSocket(int32_t kind, ssl_ctx_st* tlsContext, int family, int type, int protocol,
                      apr_pool_t* pool) override;
    void socketReleased() override { m_pollset.store(nullptr, std::memory_order_release); }

private:
    // The held socket as a server socket, or null.
    AprServerSocket* serverSocket() const;

    // Set by createPollset and read by poll, both under the read lock, which several threads may hold.
    std::atomic<apr_pollset_t*> m_pollset;
};

}  // namespace util
