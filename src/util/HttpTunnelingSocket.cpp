/*
 * Turns send and receive calls into HTTP exchanges over one inner TCP socket. A send first
 * finishes the previous exchange, then writes a POST and reads the head of its answer; a receive
 * hands out that answer's body, or sends a GET when no exchange is open. m_requestPending,
 * m_headPending and m_remainingBody record how far the current exchange has come, and both
 * directions depend on them. The reads and writes of an exchange go through innerRecv and
 * innerSend, which apply the time-out and deadline before each wait.
 */
#include "util/HttpTunnelingSocket.h"

#include <apr_errno.h>

#include <strings.h>
#include <cstdio>
#include <cstring>

#include "util/AprSocket.h"
#include "util/Deadline.h"

namespace util {

namespace {

const char kGetRequest[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// [begin, end) without leading and trailing blanks.
void trimBlanks(const char*& begin, const char*& end) {
    while (begin < end && isBlank(*begin)) {
        ++begin;
    }
    // The comparison with begin comes first, so an all-blank range, already emptied by the loop
    // above, never reads end[-1].
    while (end > begin && isBlank(end[-1])) {
        --end;
    }
}

bool equalsIgnoreCase(const char* begin, const char* end, const char* name) {
    size_t n = static_cast<size_t>(end - begin);
    // The lengths must agree before the texts are compared; otherwise a mere prefix such as
    // "Content" would match "Content-Length".
    return std::strlen(name) == n && strncasecmp(begin, name, n) == 0;
}

// A decimal number from 0 to 2^31 - 1 with nothing else; false otherwise.
bool parseLength(const char* begin, const char* end, int32_t* value) {
    // Without this test an empty header value would pass as the number 0.
    if (begin == end) {
        return false;
    }
    int64_t result = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        result = result * 10 + (*p - '0');
        // Tested after each digit, so the 64-bit result cannot overflow however many digits
        // follow: 2147483647 passes, 2147483648 is refused.
        if (result > 0x7fffffff) {
            return false;
        }
    }
    *value = static_cast<int32_t>(result);
    return true;
}

}  // namespace

HttpTunnelingSocket::HttpTunnelingSocket(int family, apr_pool_t* pool)
    : m_socket(new AprSocket(family, SOCK_STREAM, APR_PROTO_TCP, pool)),
      m_remainingBody(0),
      m_requestPending(false),
      m_headPending(false),
      m_lastHttpStatus(0),
      m_refusedHttpStatus(0) {
    m_requestBuffer[0] = '\0';
    m_lineBuffer[0] = '\0';
}

HttpTunnelingSocket::~HttpTunnelingSocket() {
    delete m_socket;
}

// Repeats partial writes until all bytes are out or one fails. On return *length is the number of
// bytes really written, also after a failure.
apr_status_t HttpTunnelingSocket::sendAll(const char* data, apr_size_t* length) {
    apr_size_t sent = 0;
    apr_status_t status = APR_SUCCESS;
    while (sent < *length) {
        apr_size_t n = *length - sent;
        status = innerSend(data + sent, &n);
        sent += n;
        if (status != APR_SUCCESS) {
            break;
        }
    }
    *length = sent;
    return status;
}

// Reads one byte per call on purpose: whatever follows the CR LF stays in the TCP socket, so body
// bytes are left for recv() and need no buffer of their own. *length stays 0 unless a whole line
// was read.
apr_status_t HttpTunnelingSocket::readLine(int32_t* length) {
    *length = 0;
    int32_t used = 0;
    for (;;) {
        char c = 0;
        apr_size_t n = 1;
        apr_status_t status = innerRecv(&c, &n);
        if (status != APR_SUCCESS) {
            return status;
        }
        if (n == 0) {
            return APR_EOF;
        }
        if (c == '\r') {
            break;
        }
        // The line with its CR LF must fit the buffer.
        if (used + 2 >= kMaxLineLength) {
            // Up to 1022 characters are stored: the last goes in with used at 1021, and one more
            // would make 1022 + 2 reach 1024. The closing NUL therefore always has room.
            return kLineTooLong;
        }
        m_lineBuffer[used++] = c;
    }
    char lf = 0;
    apr_size_t n = 1;
    apr_status_t status = innerRecv(&lf, &n);
    if (status != APR_SUCCESS) {
        return status;
    }
    if (n == 0) {
        return APR_EOF;
    }
    if (lf != '\n') {
        return kProtocolError;
    }
    m_lineBuffer[used] = '\0';
    *length = used;
    return APR_SUCCESS;
}

// m_remainingBody and m_headPending change only after the closing blank line, so a head that fails
// part-way still counts as unread.
apr_status_t HttpTunnelingSocket::readResponseHead() {
    int32_t length = 0;
    apr_status_t status = readLine(&length);
    if (status != APR_SUCCESS) {
        return status;
    }
    // "HTTP/1.x NNN reason"
    const char* line = m_lineBuffer;
    // The length test must come first, as it makes indexes 8 to 11 valid. "HTTP/1.1 200" has
    // exactly 12 characters and passes without a reason text; "HTTP/1.1 2000" fails because index
    // 12 is not a blank.
    if (length < 12 || std::strncmp(line, "HTTP/1.", 7) != 0 || line[8] != ' ' || line[9] < '0' ||
        line[9] > '9' || line[10] < '0' || line[10] > '9' || line[11] < '0' || line[11] > '9' ||
        (length > 12 && line[12] != ' ')) {
        return kProtocolError;
    }
    m_lastHttpStatus = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (m_lastHttpStatus < 200 || m_lastHttpStatus > 299) {
        // A refused code and a malformed head both return kProtocolError; this field lets the
        // caller tell them apart.
        m_refusedHttpStatus = m_lastHttpStatus;
        return kProtocolError;
    }
    // A response without Content-Length is taken to have no body.
    int32_t bodyLength = 0;
    bool lengthSeen = false;
    for (int32_t lines = 0;; ++lines) {
        status = readLine(&length);
        if (status != APR_SUCCESS) {
            return status;
        }
        if (length == 0) {
            break;
        }
        // Checked after the blank-line test, so exactly 100 header lines and the closing blank
        // line pass, while a 101st header line fails.
        if (lines >= kMaxHeaderLines) {
            return kProtocolError;
        }
        const char* colon =
            static_cast<const char*>(std::memchr(m_lineBuffer, ':', static_cast<size_t>(length)));
        if (colon == nullptr) {
            return kProtocolError;
        }
        const char* nameBegin = m_lineBuffer;
        const char* nameEnd = colon;
        const char* valueBegin = colon + 1;
        const char* valueEnd = m_lineBuffer + length;
        trimBlanks(nameBegin, nameEnd);
        trimBlanks(valueBegin, valueEnd);
        if (equalsIgnoreCase(nameBegin, nameEnd, "Content-Length")) {
            int32_t value = 0;
            // A repeated Content-Length is accepted when the numbers agree: 5 and 5 pass, 5 and 6
            // fail, since the end of the body would be ambiguous.
            if (!parseLength(valueBegin, valueEnd, &value) || (lengthSeen && value != bodyLength)) {
                return kProtocolError;
            }
            bodyLength = value;
            lengthSeen = true;
        } else if (equalsIgnoreCase(nameBegin, nameEnd, "Transfer-Encoding") &&
                   !equalsIgnoreCase(valueBegin, valueEnd, "identity")) {
            // Chunked bodies are not part of the tunnel protocol.
            return kProtocolError;
        }
    }
    m_remainingBody = bodyLength;
    m_headPending = false;
    return APR_SUCCESS;
}

// Brings the connection to the start of the next response. Without it, the head read after a new
// POST would begin inside the old answer. The unread body bytes are discarded, not kept for a
// later recv().
apr_status_t HttpTunnelingSocket::finishPendingResponse() {
    if (!m_requestPending) {
        return APR_SUCCESS;
    }
    if (m_headPending) {
        apr_status_t status = readResponseHead();
        if (status != APR_SUCCESS) {
            return status;
        }
    }
    char scratch[512];
    while (m_remainingBody > 0) {
        apr_size_t n = static_cast<apr_size_t>(m_remainingBody) < sizeof scratch
                           ? static_cast<apr_size_t>(m_remainingBody)
                           : sizeof scratch;
        apr_status_t status = innerRecv(scratch, &n);
        // Subtracted before the status is checked, so that bytes delivered together with an error
        // are still accounted for.
        m_remainingBody -= static_cast<int32_t>(n);
        if (status != APR_SUCCESS) {
            return status;
        }
    }
    m_requestPending = false;
    return APR_SUCCESS;
}

// *length is 0 on failure, except when writing the body fails: then it is the number of body bytes
// written. A failure while reading the answer reports 0 although the whole body went out.
apr_status_t HttpTunnelingSocket::send(const char* data, apr_size_t* length) {
    apr_size_t total = *length;
    *length = 0;
    // Cleared before any return, so the field describes this call. finishPendingResponse() may set
    // it again when the answer to an earlier request is refused.
    m_refusedHttpStatus = 0;
    if (total == 0) {
        return APR_SUCCESS;
    }
    apr_status_t status = finishPendingResponse();
    if (status != APR_SUCCESS) {
        return status;
    }
    // The text stays below 100 characters even with a 20-digit length, so it is not truncated and
    // headerLength is the real size.
    int headerLength = std::snprintf(m_requestBuffer, sizeof m_requestBuffer,
                                     "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/bin\r\n"
                                     "Content-Length: %llu\r\n\r\n",
                                     static_cast<unsigned long long>(total));
    apr_size_t n = static_cast<apr_size_t>(headerLength);
    // Set before the first byte is written: a request that fails half-way leaves the exchange open
    // instead of looking finished.
    m_requestPending = true;
    m_headPending = true;
    m_remainingBody = 0;
    status = sendAll(m_requestBuffer, &n);
    if (status != APR_SUCCESS) {
        return status;
    }
    n = total;
    status = sendAll(data, &n);
    if (status != APR_SUCCESS) {
        *length = n;
        return status;
    }
    // The POST is answered before the next request may go out.
    status = readResponseHead();
    if (status != APR_SUCCESS) {
        return status;
    }
    // With no body the exchange is over, and the next recv() sends a GET. Otherwise it stays open
    // and recv() hands out the body first.
    if (m_remainingBody == 0) {
        m_requestPending = false;
    }
    *length = total;
    return APR_SUCCESS;
}

// Does at most one read of body data, so it may return fewer bytes than wanted even when more of
// the body is still to come.
apr_status_t HttpTunnelingSocket::recv(char* buffer, apr_size_t* length) {
    apr_size_t wanted = *length;
    *length = 0;
    m_refusedHttpStatus = 0;
    if (wanted == 0) {
        return APR_SUCCESS;
    }
    if (!m_requestPending) {
        // sizeof counts the terminating NUL, which must not go on the wire.
        apr_size_t n = sizeof kGetRequest - 1;
        m_requestPending = true;
        m_headPending = true;
        m_remainingBody = 0;
        apr_status_t status = sendAll(kGetRequest, &n);
        if (status != APR_SUCCESS) {
            return status;
        }
    }
    if (m_headPending) {
        apr_status_t status = readResponseHead();
        if (status != APR_SUCCESS) {
            return status;
        }
    }
    if (m_remainingBody == 0) {
        // An empty answer: nothing to read; the next receive asks again.
        m_requestPending = false;
        return APR_SUCCESS;
    }
    // Limited to the current body so that bytes of a following response are never handed out as
    // data: with 10 bytes left and 64 wanted, 10 are requested.
    apr_size_t n =
        static_cast<apr_size_t>(m_remainingBody) < wanted ? static_cast<apr_size_t>(m_remainingBody) : wanted;
    apr_status_t status = innerRecv(buffer, &n);
    m_remainingBody -= static_cast<int32_t>(n);
    if (m_remainingBody == 0) {
        m_requestPending = false;
    }
    *length = n;
    // The status is returned along with the bytes, so *length can be above 0 even when the read
    // reports an error.
    return status;
}

apr_status_t HttpTunnelingSocket::bind(apr_sockaddr_t* local) {
    return m_socket->bind(local);
}

apr_status_t HttpTunnelingSocket::close() {
    return m_socket->close();
}

// Forgets the exchange of an earlier connection. Otherwise the first send() would wait for a
// response that the new peer was never asked for. Time-out and deadline are kept.
apr_status_t HttpTunnelingSocket::connect(apr_sockaddr_t* peer) {
    m_remainingBody = 0;
    m_requestPending = false;
    m_headPending = false;
    return m_socket->connect(peer);
}

apr_status_t HttpTunnelingSocket::getAddress(apr_sockaddr_t** address, apr_interface_e which) {
    return m_socket->getAddress(address, which);
}

apr_status_t HttpTunnelingSocket::getOption(apr_int32_t option, apr_int32_t* value) {
    return m_socket->getOption(option, value);
}

bool HttpTunnelingSocket::isSame(apr_socket_t* socket) const {
    return m_socket->isSame(socket);
}

// Goes straight to the TCP socket, as sendTo() does: no HTTP framing, no change to the exchange
// state and no deadline.
apr_status_t HttpTunnelingSocket::recvFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer,
                                           apr_size_t* length) {
    return m_socket->recvFrom(from, flags, buffer, length);
}

apr_status_t HttpTunnelingSocket::sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* data,
                                         apr_size_t* length) {
    return m_socket->sendTo(where, flags, data, length);
}

apr_status_t HttpTunnelingSocket::setOption(apr_int32_t option, apr_int32_t value) {
    return m_socket->setOption(option, value);
}

apr_status_t HttpTunnelingSocket::setTimeout(apr_interval_time_t timeout) {
    // Negative values all become -1, so that boundWait() can compare time-outs by equality.
    m_timeout = timeout < 0 ? -1 : timeout;
    m_appliedTimeout = m_timeout;
    return m_socket->setTimeout(timeout);
}

// Picks the shorter of the time-out and the time left: 30 with a deadline 5 ahead gives 5, and
// with one 60 ahead it stays 30. m_timeout itself is not changed, so the full time-out returns
// once the deadline is removed.
apr_status_t HttpTunnelingSocket::boundWait() {
    int64_t timeout = m_timeout;
    if (m_deadline != 0) {
        const int64_t left = m_deadline - Deadline::now();
        if (left <= 0) {
            return APR_TIMEUP;
        }
        // A negative time-out means waiting without limit, so any deadline is shorter, although -1
        // is the smaller number.
        if (timeout < 0 || timeout > left) {
            timeout = left;
        }
    }
    // readLine() comes through here for each byte; this skips setting the socket again when
    // nothing changed. With a deadline in force the value usually shrinks from call to call.
    if (timeout == m_appliedTimeout) {
        return APR_SUCCESS;
    }
    m_appliedTimeout = timeout;
    return m_socket->setTimeout(timeout);
}

apr_status_t HttpTunnelingSocket::innerRecv(char* buffer, apr_size_t* length) {
    // Asked before every read, so a line arriving byte by byte uses up one shared deadline. On
    // failure *length is set to 0, because callers add or subtract it before they look at the
    // status.
    const apr_status_t status = boundWait();
    if (status != APR_SUCCESS) {
        *length = 0;
        return status;
    }
    return m_socket->recv(buffer, length);
}

apr_status_t HttpTunnelingSocket::innerSend(const char* data, apr_size_t* length) {
    const apr_status_t status = boundWait();
    if (status != APR_SUCCESS) {
        *length = 0;
        return status;
    }
    return m_socket->send(data, length);
}

apr_status_t HttpTunnelingSocket::shutdown(apr_shutdown_how_e how) {
    return m_socket->shutdown(how);
}

apr_status_t HttpTunnelingSocket::getOsSocket(apr_os_sock_t* fd) {
    return m_socket->getOsSocket(fd);
}

}  // namespace util
