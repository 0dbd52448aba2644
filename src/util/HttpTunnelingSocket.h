#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <cstdint>

#include "util/Socket.h"

namespace util {

class AprSocket;

// Carries a Collector channel's byte stream in HTTP/1.1 requests on one persistent TCP connection. Every
// send is one POST whose body is the data, answered by a response whose body (if any) is data for the
// agent; a receive with no response body pending sends a GET and hands out the body of its answer.
//
// Responses are checked: the status line must be HTTP/1.x with a 2xx code, header names are compared
// without regard to case, Content-Length must be a decimal number from 0 to 2^31 - 1, and a transfer
// encoding other than identity (chunked) is refused. A body the agent did not read is drained before the
// next POST. Not thread-safe: the connection serialises requests; only close and shutdown may come from
// another thread.
class HttpTunnelingSocket : public Socket {
public:
    // Lines longer than this (with CR LF) fail with kLineTooLong.
    static constexpr int32_t kMaxLineLength = 1024;
    // More header lines than this in one response fail with kProtocolError.
    static constexpr int32_t kMaxHeaderLines = 100;
    static constexpr apr_status_t kLineTooLong = 20022;
    static constexpr apr_status_t kProtocolError = 22;

    // A TCP socket of the family in the pool; failure throws AprException.
    HttpTunnelingSocket(int family, apr_pool_t* pool);
    ~HttpTunnelingSocket() override;

    apr_status_t bind(apr_sockaddr_t* local) override;
    apr_status_t close() override;
    apr_status_t connect(apr_sockaddr_t* peer) override;
    apr_status_t getAddress(apr_sockaddr_t** address, apr_interface_e which) override;
    apr_status_t getOption(apr_int32_t option, apr_int32_t* value) override;
    bool isSame(apr_socket_t* socket) const override;
    // Hands out bytes of the pending response body, asking with a GET when none is pending. An answer with
    // an empty body gives 0 bytes with status 0 (the caller asks again).
    apr_status_t recv(char* buffer, apr_size_t* length) override;
    apr_status_t recvFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer, apr_size_t* length) override;
    // One POST of all *length bytes; returns once the response head was read (its body waits for recv).
    apr_status_t send(const char* data, apr_size_t* length) override;
    apr_status_t sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* data,
                        apr_size_t* length) override;
    apr_status_t setOption(apr_int32_t option, apr_int32_t value) override;
    apr_status_t setTimeout(apr_interval_time_t timeout) override;
    // Every wait inside send and recv ends by the deadline: a peer that drips its response head cannot
    // stretch an operation.
    void setDeadline(int64_t when) override { m_deadline = when; }
    apr_status_t shutdown(apr_shutdown_how_e how) override;
    apr_status_t getOsSocket(apr_os_sock_t* fd) override;

    // The status code of the last response head read (0 before the first).
    int32_t getLastHttpStatus() const { return m_lastHttpStatus; }
    // The status code (not 2xx) of the answer that made the last send or receive fail, 0 when that ended
    // otherwise. Read by the thread that made the call.
    int32_t getRefusedHttpStatus() const { return m_refusedHttpStatus; }

private:
    apr_status_t sendAll(const char* data, apr_size_t* length);
    // One line up to CR LF into m_lineBuffer (without them); *length its length.
    apr_status_t readLine(int32_t* length);
    // Status line and headers; sets m_remainingBody.
    apr_status_t readResponseHead();
    // Reads the head of a sent request if still unread and drops what is left of its body.
    apr_status_t finishPendingResponse();

    // One wait of the TCP socket, bounded by the time-out and the deadline.
    apr_status_t innerRecv(char* buffer, apr_size_t* length);
    apr_status_t innerSend(const char* data, apr_size_t* length);
    // Puts the time-out left before the deadline on the TCP socket (APR_TIMEUP once it passed).
    apr_status_t boundWait();

    AprSocket* m_socket;
    // The time-out set (-1: blocking), the deadline (0: none) and the time-out the TCP socket has now.
    int64_t m_timeout = -1;
    int64_t m_deadline = 0;
    int64_t m_appliedTimeout = -1;
    char m_requestBuffer[1024];
    char m_lineBuffer[kMaxLineLength];
    int32_t m_remainingBody;
    bool m_requestPending;
    bool m_headPending;
    int32_t m_lastHttpStatus;
    int32_t m_refusedHttpStatus;
};

}  // namespace util
