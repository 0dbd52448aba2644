/*
 * Forwards the server side calls to APR and returns its status unchanged; a stream socket needs
 * bind() and listen() before accept().
 */
#include "util/AprServerSocket.h"

namespace util {

apr_status_t AprServerSocket::accept(apr_socket_t** newSocket, apr_pool_t* pool) {
    return apr_socket_accept(newSocket, m_socket, pool);
}

apr_status_t AprServerSocket::listen(apr_int32_t backlog) {
    return apr_socket_listen(m_socket, backlog);
}

apr_status_t AprServerSocket::addToPollset(apr_pollset_t* pollset, apr_pollfd_t* descriptor) {
    // The type tells APR which member of the desc union to read, so the two are set together.
    descriptor->desc_type = APR_POLL_SOCKET;
    descriptor->desc.s = m_socket;
    return apr_pollset_add(pollset, descriptor);
}

// Works on the given pollset alone, so the result can include other descriptors added to it.
apr_status_t AprServerSocket::poll(apr_pollset_t* pollset, apr_interval_time_t timeout, apr_int32_t* count,
                                   const apr_pollfd_t** descriptors) {
    return apr_pollset_poll(pollset, timeout, count, descriptors);
}

}  // namespace util
