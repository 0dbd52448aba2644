#pragma once

#include <apr_network_io.h>
#include <apr_poll.h>

#include "util/AprSocket.h"

namespace util {

// A plain socket that also accepts, listens and polls.
class AprServerSocket : public AprSocket {
public:
    // A new socket in the pool; a non-zero status throws AprException.
    AprServerSocket(int family, int type, int protocol, apr_pool_t* pool)
        : AprSocket(family, type, protocol, pool) {}

    // apr_socket_accept: the new socket is created in pool.
    virtual apr_status_t accept(apr_socket_t** newSocket, apr_pool_t* pool);
    virtual apr_status_t listen(apr_int32_t backlog);
    // Points the descriptor at this socket, then apr_pollset_add.
    virtual apr_status_t addToPollset(apr_pollset_t* pollset, apr_pollfd_t* descriptor);
    // apr_pollset_poll; timeout in microseconds (-1 without limit).
    virtual apr_status_t poll(apr_pollset_t* pollset, apr_interval_time_t timeout, apr_int32_t* count,
                              const apr_pollfd_t** descriptors);
};

}  // namespace util
