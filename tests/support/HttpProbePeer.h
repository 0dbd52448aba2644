#pragma once

// HTTP and HTTPS responders for tests of HTTP clients: each connection reads requests with the test
// parser of HttpTunnelPeer and answers every one with what the test's route makes of it, until the client
// closes. The HTTPS form runs the TLS handshake of TlsTestPeer first.

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/HttpTunnelPeer.h"
#include "support/LoopbackServer.h"
#include "support/TlsTestPeer.h"

namespace testsupport {

// The raw response to one request.
using HttpRoute = std::function<std::string(const HttpRequest&)>;

// The requests a responder received, shared between its connection threads and the test.
class HttpRequestLog {
public:
    void add(const HttpRequest& request);
    std::vector<HttpRequest> requests() const;

private:
    mutable std::mutex m_mutex;
    std::vector<HttpRequest> m_requests;
};

// A response without a body for a HEAD request: "HTTP/1.1 <status> <reason>", the extra header lines and
// "Content-Length: 0".
std::string headResponse(int status, const std::vector<std::string>& extra = {});

// Answers every request on the connection with route(request); requests are recorded when log is given.
PeerScript httpResponder(HttpRoute route, std::shared_ptr<HttpRequestLog> log = nullptr);
// The same after a TLS handshake with the context; a failed handshake ends the connection (its error is in
// the TLS recording).
PeerScript httpsResponder(SSL_CTX* context, std::shared_ptr<TlsRecording> recording, HttpRoute route,
                          std::shared_ptr<HttpRequestLog> log = nullptr);

}  // namespace testsupport
