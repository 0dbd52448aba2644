/*
 * Finds out whether the machine is an EC2 instance by sending one HTTP GET and judging the bytes
 * that come back. The thread body calls the probe and turns its status into two atomic flags; the
 * probe connects, sends, and gathers the answer in a stack buffer that is parsed again from its
 * start after each receive. Parsing splits off the status line, then checks the headers and the
 * body length in what follows. Other threads learn the outcome through the finished flag and its
 * condition variable, so the outcome must be stored before that flag.
 */
#include "metrics/EC2Detector.h"

#include <apr_time.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <exception>

#include "util/ConnectionError.h"
#include "util/SocketConnection.h"

namespace util {

namespace {

std::atomic<bool> g_loopbackOnly(false);

constexpr char kContentLength[] = "Content-Length: ";
constexpr char kHeaderEnd[] = "\r\n\r\n";

// The first occurrence of the NUL-terminated needle inside bytes[0, length), or null.
const char* findBytes(const char* bytes, size_t length, const char* needle) {
    // The answer buffer has no terminating NUL, so a string search such as strstr would run past
    // the received bytes; only the needle may be measured with strlen.
    const size_t needleLength = std::strlen(needle);
    if (needleLength == 0 || length < needleLength) {
        return nullptr;
    }
    // The bound keeps memcmp inside the range: with 5 bytes and a needle of 4, only the offsets 0
    // and 1 are tried.
    for (size_t i = 0; i + needleLength <= length; ++i) {
        if (bytes[i] == needle[0] && std::memcmp(bytes + i, needle, needleLength) == 0) {
            return bytes + i;
        }
    }
    return nullptr;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

EC2Detector::EC2Detector(const Endpoint& endpoint)
    : m_endpoint(endpoint), m_connected(false), m_succeeded(false), m_finished(false) {}

EC2Detector::~EC2Detector() = default;

void EC2Detector::setLoopbackOnly(bool loopbackOnly) {
    g_loopbackOnly.store(loopbackOnly, std::memory_order_release);
}

bool EC2Detector::isLoopbackOnly() {
    return g_loopbackOnly.load(std::memory_order_acquire);
}

bool EC2Detector::isLoopbackHost(const char* host) {
    if (host == nullptr) {
        return false;
    }
    if (std::strcmp(host, "localhost") == 0) {
        return true;
    }
    // Sixteen bytes hold either form, 4 for IPv4 and 16 for IPv6.
    unsigned char address[16];
    if (inet_pton(AF_INET, host, address) == 1) {
        return address[0] == 127;
    }
    if (inet_pton(AF_INET6, host, address) == 1) {
        static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(address, kLoopback6, sizeof address) == 0;
    }
    // Names are not resolved here: any host name other than "localhost" counts as not loopback.
    return false;
}

int32_t EC2Detector::run(apr_thread_t*, agent::communication::EventSender*) {
    bool succeeded = false;
    try {
        succeeded = probe() == 0;
    } catch (...) {
        // A thread body never lets anything out; the probe failed.
    }
    m_succeeded.store(succeeded, std::memory_order_release);
    {
        // The flag changes under the mutex although it is atomic. Otherwise it could be set
        // between a waiter's check and its sleep, and the notification would be lost until the
        // time-out.
        std::lock_guard<std::mutex> lock(m_waitLock);
        m_finished.store(true, std::memory_order_release);
    }
    m_finishedSignal.notify_all();
    return 0;
}

bool EC2Detector::waitFinished(int64_t micros) {
    std::unique_lock<std::mutex> lock(m_waitLock);
    // The predicate covers spurious wake-ups and a probe that finished before the call. A zero or
    // negative time only checks the flag, without waiting.
    return m_finishedSignal.wait_for(lock, std::chrono::microseconds(micros > 0 ? micros : 0),
                                     [this] { return isFinished(); });
}

apr_status_t EC2Detector::probe() {
    // The refusal comes before the connection object exists, so a forbidden host is never
    // contacted.
    if (isLoopbackOnly() && !isLoopbackHost(m_endpoint.host.c_str())) {
        return APR_EACCES;
    }
    SocketConnection connection(nullptr, m_endpoint.host.c_str(), m_endpoint.port,
                                m_endpoint.socketTimeoutMicros, m_endpoint.connectTimeoutMicros,
                                kOutputBufferSize);
    try {
        connection.connect(SocketConnection::kSocketPlain);
    } catch (const ConnectionError& e) {
        // An error carrying code 0 must not be returned as it is, because run takes 0 for success.
        return e.getCode() != 0 ? e.getCode() : APR_EGENERAL;
    }
    m_connected.store(true, std::memory_order_release);

    String request("GET ");
    request.append(kRequestPath);
    request.append(" HTTP/1.1\r\nHost: ");
    request.append(m_endpoint.hostHeader.c_str());
    request.append("\r\n\r\n");
    const char* next = request.c_str();
    int32_t left = request.length();
    while (left > 0) {
        // The count goes in as the bytes to send and comes back as the bytes sent. After 60 of 100
        // bytes, next moves on by 60 and 40 are left for another round.
        int32_t sent = left;
        const apr_status_t status = connection.sendTo(next, &sent);
        if (status != APR_SUCCESS) {
            connection.close();
            return status;
        }
        next += sent;
        left -= sent;
    }

    // The answer may come in pieces: read until it is complete, ends, fills the buffer or the socket time-out
    // has passed since the first read (a peer dripping bytes cannot hold the probe much longer).
    char answer[kMaxAnswer];
    size_t received = 0;
    apr_status_t status = APR_SUCCESS;
    const apr_time_t readStart = apr_time_now();
    while (received < sizeof answer) {
        int32_t n = static_cast<int32_t>(sizeof answer - received);
        status = connection.receiveFrom(answer + received, &n);
        // Bytes are counted before the status is looked at, so data delivered together with an
        // error or the end of the stream still takes part in the final parse.
        if (n > 0) {
            received += static_cast<size_t>(n);
        }
        // A nonzero parse result does not end the loop, since a body that is still short gives the
        // same APR_EGENERAL as a malformed answer.
        if (status != APR_SUCCESS || parseAnswer(answer, received) == 0 ||
            apr_time_now() - readStart >= m_endpoint.socketTimeoutMicros) {
            break;
        }
    }
    connection.close();
    // With nothing received, a successful status is replaced, so that silence never counts as a
    // positive answer.
    if (received == 0) {
        return status != APR_SUCCESS ? status : APR_EGENERAL;
    }
    return parseAnswer(answer, received);
}

apr_status_t EC2Detector::parseAnswer(const char* bytes, size_t length) {
    const char* lineFeed =
        bytes != nullptr ? static_cast<const char*>(std::memchr(bytes, '\n', length)) : nullptr;
    if (lineFeed == nullptr) {
        return APR_EGENERAL;
    }
    // For "HTTP/1.1 200 OK" with CR LF the line feed is at offset 16; the line is 16 bytes, or 15
    // without the CR. The rest starts at 17, counted from the line feed and not from the shortened
    // line.
    size_t lineLength = static_cast<size_t>(lineFeed - bytes);
    if (lineLength > 0 && bytes[lineLength - 1] == '\r') {
        --lineLength;
    }
    const apr_status_t status = parseStatusLine(bytes, lineLength);
    if (status != APR_SUCCESS) {
        return status;
    }
    const size_t afterLine = static_cast<size_t>(lineFeed - bytes) + 1;
    return parseBody(bytes + afterLine, length - afterLine);
}

apr_status_t EC2Detector::parseStatusLine(const char* line, size_t length) {
    static constexpr char kPrefix[] = "HTTP/1.";
    static constexpr size_t kStatusOffset = 9;
    if (line == nullptr || length <= 10 || std::memcmp(line, kPrefix, sizeof kPrefix - 1) != 0) {
        return APR_EGENERAL;
    }
    int32_t code = 0;
    size_t i = kStatusOffset;
    // Stopping once the code exceeds 999 keeps a long run of digits from overflowing; "2000" ends
    // as 2000 and is refused.
    for (; i < length && isDigit(line[i]) && code <= 999; ++i) {
        code = code * 10 + (line[i] - '0');
    }
    if (i == kStatusOffset || code != 200) {
        return APR_EGENERAL;
    }
    return APR_SUCCESS;
}

apr_status_t EC2Detector::parseBody(const char* bytes, size_t length) {
    const char* field = bytes != nullptr ? findBytes(bytes, length, kContentLength) : nullptr;
    if (field == nullptr) {
        return APR_EGENERAL;
    }
    const char* end = bytes + length;
    const char* digit = field + sizeof kContentLength - 1;
    int64_t contentLength = 0;
    const char* p = digit;
    for (; p < end && isDigit(*p); ++p) {
        contentLength = contentLength * 10 + (*p - '0');
        // Checked after each digit, so the value never gets beyond ten times the limit plus 9 and
        // cannot overflow.
        if (contentLength > kMaxContentLength) {
            return APR_EGENERAL;
        }
    }
    if (p == digit) {
        return APR_EGENERAL;
    }
    // The search starts at the field, so the blank line found is the one that closes the headers
    // containing it.
    const char* headerEnd = findBytes(field, static_cast<size_t>(end - field), kHeaderEnd);
    if (headerEnd == nullptr) {
        return APR_EINCOMPLETE;
    }
    const char* body = headerEnd + sizeof kHeaderEnd - 1;
    // Bytes beyond the announced length are accepted; a length of 19 needs at least 19 bytes after
    // the blank line.
    if (contentLength > end - body) {
        return APR_EGENERAL;
    }
    return APR_SUCCESS;
}

}  // namespace util
