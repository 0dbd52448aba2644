// The HTTP tunnelling socket against a fake tunnel endpoint on loopback.

#include "util/HttpTunnelingSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/HttpTunnelPeer.h"
#include "support/LoopbackServer.h"
#include "support/WireCodec.h"
#include "util/AprPool.h"
#include "util/ConnectionError.h"
#include "util/SocketConnection.h"
#include "util/String.h"

namespace {

using testsupport::HttpRequest;
using testsupport::httpResponse;
using testsupport::LoopbackServer;
using testsupport::scriptedHttp;
using testsupport::TunnelExchange;
using util::HttpTunnelingSocket;

// APR counts time-outs in microseconds, so 5000 * kMs is 5 s.
constexpr int64_t kMs = 1000;

// What a receive sends when no answer body is left to hand out. Tests compare it byte for byte, so
// the order and spelling of the headers matter.
const char kGet[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// The exact bytes one send must put on the wire: all the data in a single POST. For "hello" the
// head ends with Content-Length: 5.
std::string postOf(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/bin\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A tunnelling socket connected to the server, each wait bounded by 5 s.
class Tunnel {
public:
    // The checks are EXPECT because a fatal ASSERT returns from the function, which gtest does not
    // allow in a constructor.
    explicit Tunnel(const LoopbackServer& server) : m_pool(nullptr, "test") {
        apr_sockaddr_t* address = nullptr;
        EXPECT_EQ(APR_SUCCESS,
                  apr_sockaddr_info_get(&address, "127.0.0.1", APR_INET, server.port(), 0, m_pool));
        m_socket = std::make_unique<HttpTunnelingSocket>(APR_INET, m_pool.get());
        EXPECT_EQ(APR_SUCCESS, m_socket->connect(address));
        EXPECT_EQ(APR_SUCCESS, m_socket->setTimeout(5000 * kMs));
    }

    // On return sent holds the count that the socket stored, on failure too, so a test can check
    // that a failed send reports 0.
    apr_status_t send(const std::string& data, apr_size_t* sent = nullptr) {
        apr_size_t n = data.size();
        apr_status_t status = m_socket->send(data.data(), &n);
        if (sent != nullptr) {
            *sent = n;
        }
        return status;
    }

    // One receive of at most n bytes: status and the bytes.
    std::pair<apr_status_t, std::string> recv(size_t n) {
        std::string buffer(n, '\0');
        // Goes in as the room in the buffer and comes back as the number of bytes received; the
        // resize then cuts off the padding, down to an empty string when nothing came.
        apr_size_t length = n;
        apr_status_t status = m_socket->recv(&buffer[0], &length);
        buffer.resize(length);
        return {status, buffer};
    }

    HttpTunnelingSocket& socket() { return *m_socket; }

private:
    // Declared before the socket so that it is destroyed after it: the socket was given this pool.
    util::AprPool m_pool;
    std::unique_ptr<HttpTunnelingSocket> m_socket;
};

TEST(HttpTunnelingSocketTest, SendWritesOnePostAndReadsTheAnswerHead) {
    LoopbackServer server(scriptedHttp({httpResponse("")}));
    Tunnel tunnel(server);
    apr_size_t sent = 0;
    ASSERT_EQ(APR_SUCCESS, tunnel.send("hello", &sent));
    // Counts the caller's 5 bytes only, not the POST head sent in front of them.
    EXPECT_EQ(5u, sent);
    // Known without any receive, because send waits for the answer and reads its head before it
    // returns.
    EXPECT_EQ(200, tunnel.socket().getLastHttpStatus());
    EXPECT_EQ(postOf("hello"), server.connection(0)->bytes());
}

TEST(HttpTunnelingSocketTest, BodyIsHandedOutAcrossReceivesThenAGetAsksForMore) {
    LoopbackServer server(scriptedHttp({httpResponse("ABCDEFGH"), httpResponse("xy")}));
    Tunnel tunnel(server);
    ASSERT_EQ(APR_SUCCESS, tunnel.send("q"));
    // Two receives of 4 use up the 8-byte body. The server still holds nothing but the POST
    // afterwards, so neither of them sent a request.
    EXPECT_EQ(std::make_pair(APR_SUCCESS, std::string("ABCD")), tunnel.recv(4));
    EXPECT_EQ(std::make_pair(APR_SUCCESS, std::string("EFGH")), tunnel.recv(4));
    EXPECT_EQ(postOf("q"), server.connection(0)->bytes());
    // The body is used up: the next receive asks with a GET, and never reads past the answer's body.
    EXPECT_EQ(std::make_pair(APR_SUCCESS, std::string("xy")), tunnel.recv(100));
    EXPECT_EQ(postOf("q") + kGet, server.connection(0)->bytes());
}

TEST(HttpTunnelingSocketTest, EmptyAnswerGivesNoBytesWithoutReadingAndTheNextReceiveAsksAgain) {
    LoopbackServer server(scriptedHttp({httpResponse(""), httpResponse("z")}));
    Tunnel tunnel(server);
    // With no send before it, the receive opens the exchange with a GET itself. Success with no
    // bytes means that there is no data yet, not that the stream has ended, so a caller has to ask
    // again.
    EXPECT_EQ(std::make_pair(APR_SUCCESS, std::string()), tunnel.recv(10));
    EXPECT_EQ(std::make_pair(APR_SUCCESS, std::string("z")), tunnel.recv(10));
    EXPECT_EQ(std::string(kGet) + kGet, server.connection(0)->bytes());
}

TEST(HttpTunnelingSocketTest, UnreadBodyIsDrainedBeforeTheNextPost) {
    LoopbackServer server(scriptedHttp({httpResponse("123456"), httpResponse("second")}));
    Tunnel tunnel(server);
    ASSERT_EQ(APR_SUCCESS, tunnel.send("one"));
    EXPECT_EQ(std::make_pair(APR_SUCCESS, std::string("12")), tunnel.recv(2));
    // The bytes 3456 of the first answer are still unread and lie ahead of the next one on the
    // connection. If send did not discard them, they would be taken for the start of the next
    // status line.
    ASSERT_EQ(APR_SUCCESS, tunnel.send("two"));
    EXPECT_EQ(std::make_pair(APR_SUCCESS, std::string("second")), tunnel.recv(100));
    EXPECT_EQ(postOf("one") + postOf("two"), server.connection(0)->bytes());
}

TEST(HttpTunnelingSocketTest, ResponseHeadsAreReadLeniently) {
    // Header names match in any case, blanks around a value are optional and the reason may be
    // missing. The 204 answer still yields its two bytes, because the length header decides about
    // the body and not the status.
    const struct {
        const char* name;
        std::string response;
        std::string body;
    } cases[] = {
        {"lower-case name", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", "abc"},
        {"long reason and other headers",
         "HTTP/1.1 200 Connection established\r\nServer: x\r\nContent-Length:3\r\nConnection: "
         "keep-alive\r\n\r\nabc",
         "abc"},
        {"no reason, HTTP/1.0, 204", "HTTP/1.0 204\r\nCONTENT-LENGTH:  2 \r\n\r\nab", "ab"},
        {"identity transfer encoding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nk", "k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and socket for each case, so that no state of one answer reaches the next.
        LoopbackServer server(scriptedHttp({c.response}));
        Tunnel tunnel(server);
        ASSERT_EQ(APR_SUCCESS, tunnel.send("x"));
        EXPECT_EQ(std::make_pair(APR_SUCCESS, c.body), tunnel.recv(100));
    }
}

TEST(HttpTunnelingSocketTest, MalformedOrRefusedAnswersFail) {
    // Three kinds of failure are told apart: 22 for an answer that is malformed or refused, 20022
    // for a line that is too long, and APR_EOF when the peer closes in the middle of the head.
    const struct {
        const char* name;
        std::string response;
        apr_status_t status;
    } cases[] = {
        {"header without colon", "HTTP/1.1 200 OK\r\nContent-Length 3\r\n\r\nabc", 22},
        {"over-long header line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(1100, 'a') + "\r\n\r\n", 20022},
        {"over-long status line", "HTTP/1.1 200 " + std::string(1100, 'o') + "\r\n\r\n", 20022},
        {"not found", httpResponse("error page", 404), 22},
        {"server error", httpResponse("", 500), 22},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 22},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 22},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 22},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 22},
        {"length past 2^31 - 1", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", 22},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 22},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 22},
        {"CR without LF", "HTTP/1.1 200 OK\rX", 22},
        {"closed mid-head", "HTTP/1.1 200 OK\r\nContent-", APR_EOF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&c](testsupport::PeerSocket& peer) {
            testsupport::readHttpRequest(peer);
            peer.writeAll(c.response);
            // Outside the APR_EOF case the peer keeps its end open, so the error must come from
            // the bytes already received and not from a closed connection.
            if (c.status == APR_EOF) {
                peer.close();
            } else {
                peer.waitForEof();
            }
        });
        Tunnel tunnel(server);
        // Starts at a value that send has to overwrite: a bad answer counts as nothing sent,
        // although the request itself reached the server.
        apr_size_t sent = 99;
        EXPECT_EQ(c.status, tunnel.send("x", &sent));
        EXPECT_EQ(0u, sent);
    }
}

TEST(HttpTunnelingSocketTest, TooManyHeaderLinesFail) {
    std::string response = "HTTP/1.1 200 OK\r\n";
    // The bound is inclusive, which makes one header line more than the limit. Each line is short,
    // so it is the number of lines that fails and not their length.
    for (int i = 0; i <= HttpTunnelingSocket::kMaxHeaderLines; ++i) {
        response += "X-H: v\r\n";
    }
    response += "\r\n";
    LoopbackServer server(scriptedHttp({response}));
    Tunnel tunnel(server);
    // Goes through a receive instead of a send, so the answer to a GET is held to the limit as
    // well.
    EXPECT_EQ(22, tunnel.recv(1).first);
}

TEST(HttpTunnelingSocketTest, ZeroLengthsTouchNothing) {
    LoopbackServer server(scriptedHttp({}));
    Tunnel tunnel(server);
    // A length of 0 must return before a request is built; otherwise an empty send would cost a
    // POST and an empty receive a GET. The receive may then even pass a null buffer.
    apr_size_t n = 0;
    EXPECT_EQ(APR_SUCCESS, tunnel.socket().send("", &n));
    EXPECT_EQ(APR_SUCCESS, tunnel.socket().recv(nullptr, &n));
    EXPECT_EQ(0u, n);
    apr_os_sock_t fd = -1;
    EXPECT_EQ(APR_SUCCESS, tunnel.socket().getOsSocket(&fd));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(APR_SUCCESS, tunnel.socket().close());
    // Nothing can arrive after the close, so only now does an empty record prove that no request
    // was sent.
    EXPECT_TRUE(server.connection(0)->waitForClose(5000));
    EXPECT_EQ("", server.connection(0)->bytes());
}

// The Collector side of a tiny request/answer protocol: int32 code and a short text in; int32 code + 1 and
// the text reversed back.
std::string answer(const std::string& postBody, TunnelExchange& state) {
    testsupport::WireReader in(postBody);
    int32_t code = in.int32();
    testsupport::WireText text = in.text();
    std::string reversed(text.bytes.rbegin(), text.bytes.rend());
    // Half of the answer comes with the POST's response, the rest with the answer to the next GET.
    std::string out = testsupport::WireWriter().int32(code + 1).shortText(reversed).bytes();
    // The cut after 3 bytes falls inside the four-byte code, so the reader has to join one integer
    // from two answers.
    state.forGet = out.substr(3);
    return out.substr(0, 3);
}

TEST(HttpTunnelingSocketTest, ConnectionRequestsAndAnswersTravelThroughTheTunnel) {
    LoopbackServer server(testsupport::tunnelEndpoint(answer));
    util::SocketConnection conn(nullptr, "127.0.0.1", server.port(), 5000 * kMs, 5000 * kMs, 65536);
    ASSERT_EQ(0, conn.connect(util::SocketConnection::kSocketHttpTunnel));
    // Repeated on one connection to show that an answer leaves nothing behind that would disturb
    // the next round.
    for (int32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        conn.writeInt(41 + round);
        conn.writeString("tunnel");
        // The integer and the string must leave in one POST, since answer decodes both from a
        // single body.
        conn.flush();
        // The POST's answer brings only 3 of the 4 bytes needed, so this read has to send a GET
        // for the rest.
        EXPECT_EQ(42 + round, conn.readInt());
        util::String text;
        conn.readString(text);
        EXPECT_STREQ("lennut", text.c_str());
    }
    EXPECT_EQ(nullptr, conn.getCipherName());
    conn.close();
    EXPECT_FALSE(conn.isConnected());
    // The record of received bytes is complete once the server has seen the close.
    ASSERT_TRUE(server.connection(0)->waitForClose(5000));
    std::string raw = server.connection(0)->bytes();
    EXPECT_EQ(0u,
              raw.find("POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/bin\r\nContent-Length: "));
    EXPECT_NE(std::string::npos, raw.find(kGet));
}

TEST(HttpTunnelingSocketTest, CloseFromAnotherThreadEndsAReceiveWaitingForTheAnswer) {
    // This server sends no answer, so the read is left waiting until the close below ends it.
    LoopbackServer server(LoopbackServer::silent());
    util::SocketConnection conn(nullptr, "127.0.0.1", server.port(), 0, 0, 65536);
    ASSERT_EQ(0, conn.connect(util::SocketConnection::kSocketHttpTunnel));
    // Keeps the outcomes apart: 0 for a read that returned, a positive value for the code of a
    // ConnectionError, -1 if neither was stored.
    std::atomic<int32_t> code(-1);
    std::thread reader([&] {
        try {
            conn.readInt();
            code = 0;
        } catch (const util::ConnectionError& e) {
            code = e.getCode();
        }
    });
    // The GET has gone out once the server holds it; the reader then waits for the answer.
    ASSERT_TRUE(server.connection(0)->waitForBytes(sizeof kGet - 1, 5000));
    conn.close();
    // After the join the result is stored and the reader no longer uses the connection.
    reader.join();
    EXPECT_GT(code.load(), 0);
    EXPECT_FALSE(conn.isConnected());
    // Exactly one GET: neither the close nor the failing read sends anything more.
    EXPECT_EQ(kGet, server.connection(0)->bytes());
}

TEST(HttpTunnelingSocketTest, ConnectionReportsARefusedAnswerWithItsStatusAndCloses) {
    for (int status : {403, 407, 500}) {
        SCOPED_TRACE(status);
        for (bool reading : {false, true}) {
            SCOPED_TRACE(reading ? "answer to a GET" : "answer to a POST");
            // Built anew for each direction, because the refusal closes the connection.
            LoopbackServer server(scriptedHttp({httpResponse("denied", status)}));
            util::SocketConnection conn(nullptr, "127.0.0.1", server.port(), 5000 * kMs, 5000 * kMs, 65536);
            ASSERT_EQ(0, conn.connect(util::SocketConnection::kSocketHttpTunnel));
            try {
                if (reading) {
                    // With nothing received yet, the read sends a GET and meets the refusal as its
                    // answer; in the other branch flush meets it as the answer to the POST.
                    conn.readInt();
                } else {
                    conn.writeInt(1);
                    conn.flush();
                }
                // FAIL returns from the test and does not throw by default, so the handler below
                // sees only errors of the connection.
                FAIL() << "no error";
            } catch (const util::ConnectionError& e) {
                // Malformed answers give the same code, so only the status in the text tells the
                // user that the server refused.
                EXPECT_EQ(22, e.getCode());
                EXPECT_NE(std::string::npos,
                          std::string(e.what()).find("HTTP status " + std::to_string(status)))
                    << e.what();
            }
            EXPECT_FALSE(conn.isConnected());
        }
    }
}

TEST(HttpTunnelingSocketTest, MalformedAnswerIsReportedWithoutAnHttpStatus) {
    // A 200 exchange first, then an answer the tunnel cannot read: the text names no status.
    LoopbackServer server(scriptedHttp({httpResponse(""), "HTTP/1.1 200 OK\r\nContent-Length 3\r\n\r\nabc"}));
    util::SocketConnection conn(nullptr, "127.0.0.1", server.port(), 5000 * kMs, 5000 * kMs, 65536);
    ASSERT_EQ(0, conn.connect(util::SocketConnection::kSocketHttpTunnel));
    conn.writeInt(1);
    conn.flush();
    try {
        conn.readInt();
        FAIL() << "no error";
    } catch (const util::ConnectionError& e) {
        EXPECT_EQ(22, e.getCode());
        // The 200 of the first exchange is still the last good status at this point; naming it
        // would blame an answer that was fine.
        EXPECT_EQ(std::string::npos, std::string(e.what()).find("HTTP status")) << e.what();
    }
}

TEST(HttpTunnelingSocketTest, EmptyAnswersToEveryGetEndTheReadAtTheSocketTimeOut) {
    // The endpoint answers every GET at once with an empty body: the read asks again and again, but for no
    // longer than the socket time-out (long enough for a loaded machine to make a second round trip in it).
    LoopbackServer server(
        testsupport::tunnelEndpoint([](const std::string&, TunnelExchange&) { return ""; }));
    util::SocketConnection conn(nullptr, "127.0.0.1", server.port(), 2000 * kMs, 5000 * kMs, 65536);
    ASSERT_EQ(0, conn.connect(util::SocketConnection::kSocketHttpTunnel));
    // Lets the test wait for the result with a limit, which a bare join cannot do.
    std::promise<int32_t> result;
    std::future<int32_t> code = result.get_future();
    std::thread reader([&] {
        int32_t value = 0;
        try {
            conn.readInt();
        } catch (const util::ConnectionError& e) {
            value = e.getCode();
        }
        // Set after the try block, so that a read that returns normally also makes the future
        // ready, with 0.
        result.set_value(value);
    });
    // 30 s is far above the 2 s socket time-out, so a slow machine is not mistaken for a read that
    // never ends.
    const bool ended = code.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
        conn.close();  // ends the read, so that the test fails instead of hanging
    }
    // Comes before any check that could leave the test, as destroying a thread that is still
    // joinable terminates the process.
    reader.join();
    EXPECT_TRUE(ended) << "the read did not end";
    EXPECT_EQ(APR_TIMEUP, code.get());
    EXPECT_FALSE(conn.isConnected());
    // More than one GET went out before the time-out ended the read.
    ASSERT_TRUE(server.connection(0)->waitForClose(30000));
    const std::string raw = server.connection(0)->bytes();
    // The first and the last GET lie at different places only if there are at least two; with a
    // single one both searches give the same position.
    EXPECT_NE(raw.find(kGet), raw.rfind(kGet));
}

}  // namespace
