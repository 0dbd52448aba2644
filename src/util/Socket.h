#pragma once

#include <apr_network_io.h>
#include <apr_portable.h>

namespace util {

// The socket under a Collector connection: plain (AprSocket), TLS or HTTP tunnelling. Every operation
// returns an APR status (0 success); lengths are in/out byte counts. A socket object takes no lock:
// SocketConnection serialises its lifetime and lets I/O run concurrently under its read lock, so
// `shutdown` may be called while another thread is blocked in `recv` or `send` and must wake it.
class Socket {
public:
    virtual ~Socket() = default;

    virtual apr_status_t bind(apr_sockaddr_t* local) = 0;
    virtual apr_status_t close() = 0;
    virtual apr_status_t connect(apr_sockaddr_t* peer) = 0;
    // The address of one end: APR_LOCAL or APR_REMOTE.
    virtual apr_status_t getAddress(apr_sockaddr_t** address, apr_interface_e which) = 0;
    virtual apr_status_t getOption(apr_int32_t option, apr_int32_t* value) = 0;
    // True when this socket wraps the given APR socket.
    virtual bool isSame(apr_socket_t* socket) const = 0;
    // Receives what is available, at most *length bytes.
    virtual apr_status_t recv(char* buffer, apr_size_t* length) = 0;
    virtual apr_status_t recvFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer,
                                  apr_size_t* length) = 0;
    // Sends, possibly fewer than *length bytes.
    virtual apr_status_t send(const char* data, apr_size_t* length) = 0;
    virtual apr_status_t sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* data,
                                apr_size_t* length) = 0;
    virtual apr_status_t setOption(apr_int32_t option, apr_int32_t value) = 0;
    // I/O time-out in microseconds; -1 blocks without limit.
    virtual apr_status_t setTimeout(apr_interval_time_t timeout) = 0;
    virtual apr_status_t shutdown(apr_shutdown_how_e how) = 0;
    virtual apr_status_t getOsSocket(apr_os_sock_t* fd) = 0;
    // The moment (util::Deadline's clock; 0: none) by which every later operation ends (APR_TIMEUP once it
    // passed). A socket whose one operation waits only once needs nothing (the connection cuts its time-out
    // to the deadline); one that waits many times in one operation (the HTTP tunnel reads a response head a
    // byte at a time) bounds each of those waits by it.
    virtual void setDeadline(int64_t when) { (void)when; }

protected:
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

}  // namespace util
