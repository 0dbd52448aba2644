/*
 * Checks the detector in two ways: its parser alone, on answers held in memory, and the whole
 * probe, against a scripted server on 127.0.0.1. Each probe test starts a LoopbackServer, builds
 * an endpoint from its port, and then compares the returned status with isConnected(), which tells
 * a bad answer from a connection that never came about. The peer scripts read the request before
 * they write, and differ in how they split, slow down or end the answer. Other tests check that
 * addresses outside loopback are refused, and that the detector run on a thread has its result
 * ready when it reports that it has finished.
 */
#include "metrics/EC2Detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpTunnelPeer.h"
#include "support/LoopbackServer.h"
#include "util/AprThread.h"

using testsupport::LoopbackServer;
using testsupport::PeerSocket;
using util::EC2Detector;

namespace {

// A peer that reads the request and answers with the pieces, one write each.
testsupport::PeerScript answering(const std::vector<std::string>& pieces) {
    // The pieces are captured by copy because callers pass a temporary vector that is gone by the
    // time the script runs. After the last piece the script waits for the other side to close, so
    // the probe has to find the end of the answer from Content-Length and not from the end of the
    // connection.
    return [pieces](PeerSocket& socket) {
        testsupport::readHttpRequest(socket);
        for (const std::string& piece : pieces) {
            socket.writeAll(piece);
        }
        socket.waitForEof(2000);
    };
}

// Both time-outs are 2,000,000 microseconds, that is 2 s. The host header differs from the address
// on purpose, so a test can see which of the two ends up in the request.
EC2Detector::Endpoint loopback(uint16_t port) {
    EC2Detector::Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port;
    endpoint.hostHeader = "metadata.test";
    endpoint.socketTimeoutMicros = 2000000;
    endpoint.connectTimeoutMicros = 2000000;
    return endpoint;
}

// The body is exactly the 19 bytes announced (2 for "i-", 17 for the rest), so dropping even the
// last byte makes the answer incomplete.
const std::string kOkAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\ni-0123456789abcdef0";

// An array, not a pointer, so that sizeof still counts the bytes behind the embedded NUL; the user
// subtracts 1 for the terminator.
const char kWithNul[] = "HTTP/1.1 200 OK\r\nX: \0\r\nContent-Length: 2\r\n\r\nid";

struct ParseCase {
    const char* name;
    std::string answer;
    apr_status_t status;
};

TEST(EC2DetectorTest, AnswersAreParsedByTheirLength) {
    // Status 2000 starts with 200, so comparing a prefix is not enough, and a 200 behind the first
    // line feed must not count as the status. A missing blank line has a status of its own,
    // APR_EINCOMPLETE, while the other failures give APR_EGENERAL.
    const std::vector<ParseCase> cases = {
        {"complete", kOkAnswer, APR_SUCCESS},
        {"bare line feeds in the status line", "HTTP/1.0 200 OK\nContent-Length: 2\r\n\r\nid", APR_SUCCESS},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", APR_SUCCESS},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", APR_EGENERAL},
        {"status 2000", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", APR_EGENERAL},
        {"status outside the line", std::string("HTTP/1.1 \n200 OK\r\nContent-Length: 0\r\n\r\n"),
         APR_EGENERAL},
        {"short status line", "HTTP/1.1 20\r\nContent-Length: 0\r\n\r\n", APR_EGENERAL},
        {"not HTTP", "SMTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", APR_EGENERAL},
        {"no line feed", "HTTP/1.1 200 OK", APR_EGENERAL},
        {"no content length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nid", APR_EGENERAL},
        {"content length without digits", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", APR_EGENERAL},
        {"content length too large", "HTTP/1.1 200 OK\r\nContent-Length: 64536\r\n\r\n", APR_EGENERAL},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nid", APR_EINCOMPLETE},
        {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nid", APR_EGENERAL},
        // A NUL inside the answer does not end it.
        {"NUL in a header", std::string(kWithNul, sizeof kWithNul - 1), APR_SUCCESS},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(c.status, EC2Detector::parseAnswer(c.answer.data(), c.answer.size())) << c.name;
    }
    // Only what was received counts: the same answer cut anywhere before its end is not complete.
    for (size_t cut = 0; cut < kOkAnswer.size(); ++cut) {
        // The copy holds nothing but the cut bytes. Had the parser been given kOkAnswer with a
        // smaller size, reading too far would still have found the rest of a good answer.
        std::vector<char> bytes(kOkAnswer.begin(), kOkAnswer.begin() + static_cast<long>(cut));
        EXPECT_NE(APR_SUCCESS, EC2Detector::parseAnswer(bytes.data(), bytes.size())) << cut;
    }
}

TEST(EC2DetectorTest, ALoopbackPeerAnswering200IsAnInstance) {
    LoopbackServer peer(answering({kOkAnswer}));
    EC2Detector detector(loopback(peer.port()));
    EXPECT_EQ(APR_SUCCESS, detector.probe());
    EXPECT_TRUE(detector.isConnected());
    // The request is compared whole, so a header added to or reordered in the probe fails here.
    const std::string request = peer.connection(0)->bytes();
    EXPECT_EQ("GET /latest/meta-data/instance-id HTTP/1.1\r\nHost: metadata.test\r\n\r\n", request);
}

TEST(EC2DetectorTest, AnAnswerInSeveralPiecesIsReadWhole) {
    // The body is split 12 + 7 bytes to make up the 19 announced. TCP may still join some writes,
    // so the probe must not rely on where one read ends.
    LoopbackServer peer(
        answering({"HTTP/1.1 200 OK\r\n", "Content-Length: 19\r\n", "\r\n", "i-0123456789", "abcdef0"}));
    EC2Detector detector(loopback(peer.port()));
    EXPECT_EQ(APR_SUCCESS, detector.probe());
}

TEST(EC2DetectorTest, FailedAnswers) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"404", {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"}},
        {"no content length", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ni-0123"}},
        {"no blank line", {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\ni-0123"}},
        {"nothing", {}},
        // The body ends beyond the 1024 bytes the probe reads.
        {"more than 1024 bytes",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x')}},
    };
    for (const Case& c : cases) {
        // Unlike answering(), this script returns without waiting for the other side.
        LoopbackServer peer([&c](PeerSocket& socket) {
            testsupport::readHttpRequest(socket);
            for (const std::string& piece : c.pieces) {
                socket.writeAll(piece);
            }
            // The peer ends the connection: the probe stops reading at once.
        });
        EC2Detector detector(loopback(peer.port()));
        EXPECT_NE(APR_SUCCESS, detector.probe()) << c.name;
        // A rejected answer does not reset isConnected(): it reports that the connection was made,
        // not that the answer was good.
        EXPECT_TRUE(detector.isConnected()) << c.name;
    }
}

TEST(EC2DetectorTest, APeerDrippingItsAnswerCannotHoldTheProbe) {
    LoopbackServer peer([](PeerSocket& socket) {
        testsupport::readHttpRequest(socket);
        socket.writeAll("HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n");
        // One byte at a time, each well within the probe's socket time-out, until the probe hangs up.
        for (int i = 0; i < 900; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            socket.writeAll("x");
        }
    });
    EC2Detector::Endpoint endpoint = loopback(peer.port());
    // 50 ms is ten times the 5 ms between bytes, so a limit on single reads would not fire; a
    // limit on the whole probe must. The full answer is 940 bytes, so the 1024-byte limit cannot
    // end the probe either.
    endpoint.socketTimeoutMicros = 50000;
    EC2Detector detector(endpoint);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(APR_SUCCESS, detector.probe());
    // 900 bytes at 5 ms would take 4.5 s; the probe gives up after about twice its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(EC2DetectorTest, ARefusedConnectionFailsWithoutConnecting) {
    uint16_t port = 0;
    {
        // The server is opened just to obtain a port number; the block ends it before the probe
        // starts, so that nobody listens there.
        LoopbackServer closed(LoopbackServer::silent());
        port = closed.port();
    }
    EC2Detector detector(loopback(port));
    EXPECT_NE(APR_SUCCESS, detector.probe());
    EXPECT_FALSE(detector.isConnected());
}

TEST(EC2DetectorTest, TestProgramsProbeNoAddressButLoopback) {
    // An ASSERT, because without this restriction the loop below would try to reach the real
    // addresses.
    ASSERT_TRUE(EC2Detector::isLoopbackOnly());
    for (const char* host :
         {EC2Detector::kMetadataHost, "10.0.0.1", "example.invalid", "::2", "", "128.0.0.1"}) {
        EXPECT_FALSE(EC2Detector::isLoopbackHost(host)) << host;
        EC2Detector::Endpoint endpoint;
        endpoint.host = host;
        EC2Detector detector(endpoint);
        // The exact status matters: APR_EACCES shows a refusal by the detector, where a mere
        // failure could also come from the network.
        EXPECT_EQ(APR_EACCES, detector.probe()) << host;
        EXPECT_FALSE(detector.isConnected()) << host;
    }
    for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
        EXPECT_TRUE(EC2Detector::isLoopbackHost(host)) << host;
    }
}

TEST(EC2DetectorTest, TheThreadSetsTheResultBeforeItSaysFinished) {
    LoopbackServer peer(answering({kOkAnswer}));
    EC2Detector detector(loopback(peer.port()));
    EXPECT_FALSE(detector.isFinished());
    EXPECT_FALSE(detector.getResult());
    std::unique_ptr<util::AprThread> thread(util::AprThread::spawn(&detector, nullptr, nullptr));
    ASSERT_TRUE(detector.waitFinished(10000000));
    // Read before join(), since joining first would hide a result that is set only after the
    // finish is announced.
    EXPECT_TRUE(detector.getResult());
    thread->join();
}

}  // namespace
