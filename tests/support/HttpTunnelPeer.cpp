/*
 * Parses HTTP requests from a byte source and builds the endpoints that answer them. The parser
 * takes the head one byte at a time, splits it into request line and headers, and then reads as
 * much body as Content-Length says. The tunnel endpoint computes its answers from POST bodies and
 * keeps state per connection, while the scripted one plays back a fixed list.
 */
#include "support/HttpTunnelPeer.h"

#include <strings.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

std::string HttpRequest::header(const std::string& name) const {
    for (const auto& entry : headers) {
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) {
            return entry.second;
        }
    }
    return std::string();
}

HttpRequest readHttpRequest(PeerSocket& peer, int timeoutMs) {
    // The time-out applies to each read, so to each single byte of the head, not to the request as
    // a whole.
    return readHttpRequest([&peer, timeoutMs](size_t n) { return peer.readExact(n, timeoutMs); });
}

HttpRequest readHttpRequest(const std::function<std::string(size_t)>& readExact) {
    HttpRequest request;
    std::string head;
    // Reading byte by byte leaves the body and the next request in the source. The size test comes
    // first because head.size() - 4 would wrap around on a shorter head.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        head += readExact(1);
        if (head.size() > 65536) {
            throw std::runtime_error("request head too long");
        }
    }
    request.raw = head;
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t first = requestLine.find(' ');
    // In "GET / HTTP/1.1" the blanks are at 3 and 5, so the target is the one character at 4.
    // Without any blank, first + 1 wraps to 0 and this search fails too.
    size_t second = requestLine.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        throw std::runtime_error("malformed request line: " + requestLine);
    }
    request.method = requestLine.substr(0, first);
    request.target = requestLine.substr(first + 1, second - first - 1);
    request.version = requestLine.substr(second + 1);
    size_t pos = lineEnd + 2;
    // The last two bytes are the empty line. A head of 24 bytes with one header line "A: b" starts
    // that line at 16, moves on to 22 and stops there.
    while (pos < head.size() - 2) {
        size_t end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            throw std::runtime_error("malformed header line: " + line);
        }
        size_t value = line.find_first_not_of(' ', colon + 1);
        request.headers.emplace_back(line.substr(0, colon),
                                     value == std::string::npos ? std::string() : line.substr(value));
        pos = end + 2;
    }
    std::string length = request.header("Content-Length");
    // Without the header no body is read; a value that does not start with a number counts as 0.
    if (!length.empty()) {
        size_t n = std::strtoul(length.c_str(), nullptr, 10);
        request.body = readExact(n);
        request.raw += request.body;
    }
    return request;
}

std::string httpResponse(const std::string& body, int status, const std::vector<std::string>& extra) {
    std::string response =
        "HTTP/1.1 " + std::to_string(status) + (status / 100 == 2 ? " OK" : " Error") + "\r\n";
    for (const std::string& line : extra) {
        response += line + "\r\n";
    }
    response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return response;
}

PeerScript tunnelEndpoint(TunnelHandler handler) {
    return [handler](PeerSocket& peer) {
        TunnelExchange state;
        for (;;) {
            HttpRequest request;
            try {
                request = readHttpRequest(peer);
            } catch (const PeerError&) {
                return;  // the client closed
            }
            std::string body;
            if (request.method == "POST") {
                body = handler(request.body, state);
            } else {
                // The swap leaves forGet empty, so queued bytes are sent once. Every method other
                // than POST is answered this way.
                body.swap(state.forGet);
            }
            peer.writeAll(httpResponse(body));
        }
    };
}

PeerScript scriptedHttp(std::vector<std::string> responses) {
    return [responses](PeerSocket& peer) {
        for (const std::string& response : responses) {
            readHttpRequest(peer);
            peer.writeAll(response);
        }
        // Further requests get no answer; the script only waits for the client to close.
        peer.waitForEof();
    };
}

}  // namespace testsupport
