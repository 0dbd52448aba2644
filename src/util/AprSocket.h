#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include "util/Socket.h"

namespace util {

// A plain socket: each operation is the APR call of the same name on the held socket.
class AprSocket : public Socket {
public:
    // A new socket in the pool; a non-zero status throws AprException.
    AprSocket(int family, int type, int protocol, apr_pool_t* pool);
    // Takes ownership of an existing socket (an accepted connection).
    explicit AprSocket(apr_socket_t* socket);
    // Closes the socket unless it is closed.
    ~AprSocket() override;

    apr_status_t bind(apr_sockaddr_t* local) override;
    // Already closed: 0 and nothing else. Otherwise apr_socket_close; closed when it succeeded.
    apr_status_t close() override;
    apr_status_t connect(apr_sockaddr_t* peer) override;
    apr_status_t getAddress(apr_sockaddr_t** address, apr_interface_e which) override;
    apr_status_t getOption(apr_int32_t option, apr_int32_t* value) override;
    bool isSame(apr_socket_t* socket) const override { return socket != nullptr && socket == m_socket; }
    apr_status_t recv(char* buffer, apr_size_t* length) override;
    apr_status_t recvFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer, apr_size_t* length) override;
    apr_status_t send(const char* data, apr_size_t* length) override;
    apr_status_t sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* data,
                        apr_size_t* length) override;
    apr_status_t setOption(apr_int32_t option, apr_int32_t value) override;
    apr_status_t setTimeout(apr_interval_time_t timeout) override;
    apr_status_t shutdown(apr_shutdown_how_e how) override;
    apr_status_t getOsSocket(apr_os_sock_t* fd) override;

    apr_socket_t* getAprSocket() const { return m_socket; }
    bool isClosed() const { return m_closed; }

protected:
    apr_socket_t* m_socket;
    bool m_closed;
};

}  // namespace util
