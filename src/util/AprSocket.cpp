#include "util/AprSocket.h"

#include <sys/socket.h>

#include "util/AprException.h"
#include "util/Signal.h"

namespace util {

namespace {

// Input the peer sent that nobody read would make the close a reset, and a reset can take the last bytes
// this side wrote with it before the peer read them (the end of an event stream, a log-off). What has
// arrived is read and dropped first, without waiting and up to a bound.
void discardPendingInput(apr_socket_t* socket) {
    apr_os_sock_t descriptor = -1;
    if (apr_os_sock_get(&descriptor, socket) != APR_SUCCESS || descriptor < 0) {
        return;
    }
    constexpr int kMaxRounds = 256;
    char scratch[4096];
    for (int round = 0; round < kMaxRounds; ++round) {
        if (::recv(descriptor, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
            return;
        }
    }
}

}  // namespace

AprSocket::AprSocket(int family, int type, int protocol, apr_pool_t* pool)
    : m_socket(nullptr), m_closed(false) {
    apr_status_t status = apr_socket_create(&m_socket, family, type, protocol, pool);
    if (status != APR_SUCCESS) {
        throw AprException(status);
    }
}

AprSocket::AprSocket(apr_socket_t* socket) : m_socket(socket), m_closed(socket == nullptr) {}

AprSocket::~AprSocket() {
    if (!m_closed) {
        apr_socket_close(m_socket);
    }
}

apr_status_t AprSocket::bind(apr_sockaddr_t* local) {
    return apr_socket_bind(m_socket, local);
}

apr_status_t AprSocket::close() {
    if (m_closed) {
        return APR_SUCCESS;
    }
    discardPendingInput(m_socket);
    apr_status_t status = apr_socket_close(m_socket);
    if (status == APR_SUCCESS) {
        m_closed = true;
    }
    return status;
}

apr_status_t AprSocket::connect(apr_sockaddr_t* peer) {
    return apr_socket_connect(m_socket, peer);
}

apr_status_t AprSocket::getAddress(apr_sockaddr_t** address, apr_interface_e which) {
    return apr_socket_addr_get(address, which, m_socket);
}

apr_status_t AprSocket::getOption(apr_int32_t option, apr_int32_t* value) {
    return apr_socket_opt_get(m_socket, option, value);
}

apr_status_t AprSocket::recv(char* buffer, apr_size_t* length) {
    return apr_socket_recv(m_socket, buffer, length);
}

apr_status_t AprSocket::recvFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer, apr_size_t* length) {
    return apr_socket_recvfrom(from, m_socket, flags, buffer, length);
}

// A send to a peer that has gone away fails with EPIPE on the calling thread instead of raising SIGPIPE in
// the host process, whichever thread of the agent (or of the application calling into it) sends.
apr_status_t AprSocket::send(const char* data, apr_size_t* length) {
    Signal::AutoBlockSigPipe noSigPipe;
    return apr_socket_send(m_socket, data, length);
}

apr_status_t AprSocket::sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* data,
                               apr_size_t* length) {
    Signal::AutoBlockSigPipe noSigPipe;
    return apr_socket_sendto(m_socket, where, flags, data, length);
}

apr_status_t AprSocket::setOption(apr_int32_t option, apr_int32_t value) {
    return apr_socket_opt_set(m_socket, option, value);
}

apr_status_t AprSocket::setTimeout(apr_interval_time_t timeout) {
    return apr_socket_timeout_set(m_socket, timeout);
}

apr_status_t AprSocket::shutdown(apr_shutdown_how_e how) {
    return apr_socket_shutdown(m_socket, how);
}

apr_status_t AprSocket::getOsSocket(apr_os_sock_t* fd) {
    return apr_os_sock_get(fd, m_socket);
}

}  // namespace util
