#pragma once

// A fake HTTP tunnel endpoint of the Collector for tests of the tunnelling socket: it reads HTTP/1.1
// requests from a LoopbackServer connection with a parser of its own and answers them with scripted or
// computed responses.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/LoopbackServer.h"

namespace testsupport {

// One request as it arrived.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The request's bytes exactly as received (head and body).
    std::string raw;

    // The first header of the name (compared without regard to case), or "".
    std::string header(const std::string& name) const;
};

// Reads one request: the head up to the empty line, then Content-Length bytes of body. PeerError when the
// peer closes or the time-out passes; std::runtime_error on a malformed head.
HttpRequest readHttpRequest(PeerSocket& peer, int timeoutMs = 10000);
// The same over any byte source: readExact(n) returns exactly n bytes or throws PeerError.
HttpRequest readHttpRequest(const std::function<std::string(size_t)>& readExact);

// "HTTP/1.1 <status> <reason>\r\nContent-Length: <n>\r\n\r\n<body>" (with the extra header lines, each
// without its CR LF, before the Content-Length line).
std::string httpResponse(const std::string& body, int status = 200,
                         const std::vector<std::string>& extra = {});

// A tunnel endpoint: every POST body goes to the handler, whose result is the body of the POST's response;
// what the handler puts into `forGet` is the body of the answer to the next GET (an empty body when
// nothing is queued). Runs until the client closes.
struct TunnelExchange {
    std::string forGet;
};
using TunnelHandler = std::function<std::string(const std::string& postBody, TunnelExchange& state)>;
PeerScript tunnelEndpoint(TunnelHandler handler);

// Answers each request in turn with the next of the given raw responses, then reads until the client
// closes.
PeerScript scriptedHttp(std::vector<std::string> responses);

}  // namespace testsupport
