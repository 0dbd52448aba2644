/*
 * Turns a route function into a connection script that reads a request, logs it, answers it and
 * starts again. The plain and the TLS form share one loop and differ only in the connection it
 * reads from and writes to.
 */
#include "support/HttpProbePeer.h"

namespace testsupport {

namespace {

// Answers requests read through readExact until the client ends the connection.
template <typename Connection>
void answerRequests(Connection& connection, const std::function<std::string(size_t)>& readExact,
                    const HttpRoute& route, const std::shared_ptr<HttpRequestLog>& log) {
    for (;;) {
        HttpRequest request;
        try {
            request = readHttpRequest(readExact);
        } catch (const PeerError&) {
            // Only PeerError ends the loop quietly; the std::runtime_error of a malformed head
            // goes on to the caller.
            return;  // the client closed
        }
        if (log) {
            // Logged before the answer is written, so a client that has its response finds its
            // request in the log.
            log->add(request);
        }
        connection.writeAll(route(request));
    }
}

}  // namespace

void HttpRequestLog::add(const HttpRequest& request) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_requests.push_back(request);
}

std::vector<HttpRequest> HttpRequestLog::requests() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

std::string headResponse(int status, const std::vector<std::string>& extra) {
    return httpResponse(std::string(), status, extra);
}

PeerScript httpResponder(HttpRoute route, std::shared_ptr<HttpRequestLog> log) {
    return [route, log](PeerSocket& peer) {
        answerRequests(
            peer, [&peer](size_t n) { return peer.readExact(n); }, route, log);
    };
}

PeerScript httpsResponder(SSL_CTX* context, std::shared_ptr<TlsRecording> recording, HttpRoute route,
                          std::shared_ptr<HttpRequestLog> log) {
    // The shared pointers are copied into the script, but the context is a bare pointer that must
    // stay valid while connections are served.
    return [context, recording, route, log](PeerSocket& peer) {
        TlsPeer tls(peer, context, recording);
        answerRequests(
            tls, [&tls](size_t n) { return tls.readExact(n); }, route, log);
    };
}

}  // namespace testsupport
