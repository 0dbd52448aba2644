// The HTTP(S) probe against loopback responders: statuses, redirects, silent peers, certificates, the TLS
// floor and the limits of a probe.
#include "util/UrlAvailability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/HttpProbePeer.h"
#include "support/LoopbackServer.h"
#include "support/TestHelpers.h"
#include "support/TlsTestPeer.h"
#include "util/CurlException.h"
#include "util/Log.h"

namespace {

using testsupport::headResponse;
using testsupport::HttpRequest;
using testsupport::LoopbackServer;
using util::UrlAvailability;

// Time-outs are in microseconds, so this is 5 seconds: a generous limit for tests that do not
// measure the time-out itself.
constexpr int64_t kTimeoutMicros = 5000000;
// TLS transfers load trust stores, which takes long in sanitizer builds on a busy machine.
constexpr int64_t kTlsTimeoutMicros = 30000000;

// A loopback port with nothing listening on it.
uint16_t closedPort() {
    // The port in the zeroed address is 0, so bind picks a free one and getsockname reads it back.
    // Once the socket is closed, connections to that port are refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string url(const char* scheme, const char* host, uint16_t port, const std::string& path) {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

// Keeps order and duplicates, so a test can pass the same URL twice.
util::ArrayList<util::String> listOf(const std::vector<std::string>& urls) {
    util::ArrayList<util::String> list;
    for (const std::string& text : urls) {
        list.add(util::String(text.c_str()));
    }
    return list;
}

// Gives absent for a URL without an entry, which keeps a missing result apart from an UNAVAILABLE
// one.
const char* statusOf(const UrlAvailability::ResultMap& results, const std::string& key) {
    UrlAvailability::Status status;
    if (!results.get(util::String(key.c_str()), status)) {
        return "absent";
    }
    return UrlAvailability::getStatusName(status);
}

class UrlAvailabilityTest : public testsupport::LogFixture {
protected:
    UrlAvailabilityTest() : LogFixture(util::Log::kNone) {}

    void SetUp() override {
        LogFixture::SetUp();
        // libcurl is set up after the base fixture and cleaned up before it, in reverse order.
        util::curlGlobalInit();
    }
    void TearDown() override {
        util::curlGlobalCleanup();
        LogFixture::TearDown();
    }

    // Answers /200, /204, /404 and /500 with their status and the redirects with 302 to their target.
    std::string route(const HttpRequest& request) {
        const std::string& target = request.target;
        if (target == "/redirect") {
            return headResponse(302, {"Location: /200"});
        }
        if (target == "/redirect-dead") {
            return headResponse(301, {"Location: " + url("http", "127.0.0.1", m_deadPort, "/200")});
        }
        if (target == "/redirect-file") {
            // A redirect that leaves HTTP for a local file, which the probe must not follow.
            return headResponse(302, {"Location: file:///etc/passwd"});
        }
        // Each loop target leads to another one: /loop has 5 characters and redirects to /loop5,
        // which has 6 and redirects to /loop6, which then points to itself.
        if (target.compare(0, 5, "/loop") == 0) {
            return headResponse(302, {"Location: /loop" + std::to_string(target.size())});
        }
        // Any other target must be a slash and a number, such as /404; std::stoi throws on
        // anything else.
        return headResponse(std::stoi(target.substr(1)));
    }

    testsupport::HttpRoute router() {
        // The route uses the fixture through this pointer, so a server must not outlive the
        // fixture. The tests keep their servers as local variables.
        return [this](const HttpRequest& request) { return route(request); };
    }

    uint16_t m_deadPort = closedPort();
};

TEST_F(UrlAvailabilityTest, StatusesOfPlainHttpAnswers) {
    auto requests = std::make_shared<testsupport::HttpRequestLog>();
    LoopbackServer server(testsupport::httpResponder(router(), requests));
    const uint16_t port = server.port();
    struct Case {
        std::string url;
        const char* status;
    };
    // A final status from 200 to 299 counts as OK, also when a redirect led there. Everything else
    // is UNAVAILABLE: other statuses, a 302 without a Location, a refused connection, another
    // scheme and text that is no complete URL.
    const Case cases[] = {
        {url("http", "127.0.0.1", port, "/200"), "OK"},
        {url("http", "127.0.0.1", port, "/204"), "OK"},
        {url("http", "127.0.0.1", port, "/299"), "OK"},
        {url("http", "127.0.0.1", port, "/redirect"), "OK"},
        {url("http", "127.0.0.1", port, "/redirect-dead"), "UNAVAILABLE"},
        {url("http", "127.0.0.1", port, "/redirect-file"), "UNAVAILABLE"},
        {url("http", "127.0.0.1", port, "/loop"), "UNAVAILABLE"},
        {url("http", "127.0.0.1", port, "/404"), "UNAVAILABLE"},
        {url("http", "127.0.0.1", port, "/500"), "UNAVAILABLE"},
        {url("http", "127.0.0.1", port, "/302"), "UNAVAILABLE"},
        {url("http", "127.0.0.1", m_deadPort, "/200"), "UNAVAILABLE"},
        {"ftp://127.0.0.1:" + std::to_string(port) + "/200", "UNAVAILABLE"},
        {"file:///etc/passwd", "UNAVAILABLE"},
        {"http://", "UNAVAILABLE"},
        {"", "UNAVAILABLE"},
    };
    std::vector<std::string> urls;
    for (const Case& c : cases) {
        urls.push_back(c.url);
    }
    urls.push_back(cases[0].url);  // listed twice: one entry

    UrlAvailability probe("", "", nullptr, m_log);
    const UrlAvailability::ResultMap results = probe.check(listOf(urls), kTimeoutMicros);

    // The list has one URL more than there are cases, and the repeated one must not add an entry.
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), results.size());
    for (const Case& c : cases) {
        EXPECT_STREQ(c.status, statusOf(results, c.url)) << c.url;
    }
    // Only HEAD requests reached the server, and the redirect loop stopped after five redirects.
    int loopRequests = 0;
    for (const HttpRequest& request : requests->requests()) {
        EXPECT_EQ("HEAD", request.method) << request.target;
        loopRequests += request.target.compare(0, 5, "/loop") == 0 ? 1 : 0;
    }
    // The first request plus one for each permitted redirect: 1 + 5 = 6.
    EXPECT_EQ(1 + UrlAvailability::kMaxRedirects, loopRequests);
    EXPECT_TRUE(server.scriptErrors().empty());
}

TEST_F(UrlAvailabilityTest, HandleSetFreesItsHandles) {
    // Under the address sanitizer a handle that is not cleaned up is a leak.
    UrlAvailability::HandleSet handles;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(nullptr, handles.addEasyHandle());
    }
    EXPECT_NE(nullptr, handles.getMultiHandle());
}

TEST_F(UrlAvailabilityTest, EmptyListGivesEmptyMap) {
    UrlAvailability probe("", "", nullptr, m_log);
    EXPECT_TRUE(probe.check(util::ArrayList<util::String>(), kTimeoutMicros).isEmpty());
}

// Ten peers that accept but never answer, and one that does, are probed in a single call. The call
// may last about as long as one time-out, and the answering peer must still be reported as OK.
TEST_F(UrlAvailabilityTest, SilentPeersCostOneTimeoutTogether) {
    LoopbackServer silent(LoopbackServer::silent());
    LoopbackServer answering(testsupport::httpResponder(router()));
    constexpr int kSilent = 10;
    // 300 ms. One after another the ten silent peers would take 3000 ms; the test accepts between
    // 250 ms and 6/10 of that sum, 1800 ms.
    constexpr int64_t kTimeout = 300000;
    std::vector<std::string> urls;
    for (int i = 0; i < kSilent; ++i) {
        // The paths differ so that the ten URLs are separate entries in the result map.
        urls.push_back(url("http", "127.0.0.1", silent.port(), "/" + std::to_string(i)));
    }
    urls.push_back(url("http", "127.0.0.1", answering.port(), "/200"));

    UrlAvailability probe("", "", nullptr, m_log);
    const auto start = std::chrono::steady_clock::now();
    const UrlAvailability::ResultMap results = probe.check(listOf(urls), kTimeout);
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();

    for (int i = 0; i < kSilent; ++i) {
        EXPECT_STREQ("UNAVAILABLE", statusOf(results, urls[i]));
    }
    EXPECT_STREQ("OK", statusOf(results, urls.back()));
    // A much shorter run would mean that the silent peers were given up before their time-out; 50
    // ms are allowed for timer inaccuracy.
    EXPECT_GE(elapsedMs, kTimeout / 1000 - 50);
    // All transfers ran at once: far below the sum of the time-outs.
    EXPECT_LT(elapsedMs, kSilent * kTimeout / 1000 * 6 / 10);
}

// libcurl takes a time-out of 0 ms as no limit at all, so a value that rounds down to 0, or a
// negative one, must not be passed on as it is. Against a silent peer such a probe would not end.
TEST_F(UrlAvailabilityTest, TimeoutBelowOneMillisecondStillEnds) {
    LoopbackServer silent(LoopbackServer::silent());
    UrlAvailability probe("", "", nullptr, m_log);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UrlAvailability::kUnavailable,
              probe.checkUrl(url("http", "127.0.0.1", silent.port(), "/").c_str(), 0));
    EXPECT_EQ(UrlAvailability::kUnavailable,
              probe.checkUrl(url("http", "127.0.0.1", silent.port(), "/").c_str(), -5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(UrlAvailabilityTest, ProxyOfTheEnvironmentIsNotUsed) {
    LoopbackServer server(testsupport::httpResponder(router()));
    // Nothing listens on the proxy's port, so the probe can succeed only by connecting directly.
    const std::string proxy = url("http", "127.0.0.1", m_deadPort, "");
    // libcurl reads http_proxy in lower case only, while it accepts the other two in upper case as
    // well.
    testsupport::ScopedEnv httpProxy("http_proxy", proxy.c_str());
    testsupport::ScopedEnv httpsProxy("HTTPS_PROXY", proxy.c_str());
    testsupport::ScopedEnv allProxy("ALL_PROXY", proxy.c_str());
    UrlAvailability probe("", "", nullptr, m_log);
    EXPECT_EQ(UrlAvailability::kOk,
              probe.checkUrl(url("http", "127.0.0.1", server.port(), "/200").c_str(), kTimeoutMicros));
}

TEST_F(UrlAvailabilityTest, ProbesAtMostTheCapOfUrls) {
    std::vector<std::string> urls;
    // 64 + 6 = 70 URLs, all different, so a smaller result can only come from the cap. The closed
    // port refuses at once, which keeps the test short.
    for (int i = 0; i < UrlAvailability::kMaxUrls + 6; ++i) {
        urls.push_back(url("http", "127.0.0.1", m_deadPort, "/" + std::to_string(i)));
    }
    // The fixture keeps the console silent, so the level is raised to let the expected warning
    // through.
    m_log->setConsoleLevel(util::Log::kWarning);
    testing::internal::CaptureStderr();
    UrlAvailability probe("", "", nullptr, m_log);
    const UrlAvailability::ResultMap results = probe.check(listOf(urls), kTimeoutMicros);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<uint32_t>(UrlAvailability::kMaxUrls), results.size());
    // The list is cut at its end: the first 64 URLs are probed, and the last one gets no entry
    // instead of a failure status.
    EXPECT_STREQ("absent", statusOf(results, urls.back()));
    EXPECT_NE(std::string::npos, output.find("Probing only the first 64 of 70 URLs")) << output;
}

TEST_F(UrlAvailabilityTest, VerboseFlagSendsLibcurlOutputToTheLog) {
    LoopbackServer server(testsupport::httpResponder(router()));
    // The debug level applies to both rounds, so only the flag decides whether libcurl's output
    // appears.
    m_log->setConsoleLevel(util::Log::kDebug);
    for (bool verbose : {false, true}) {
        testing::internal::CaptureStderr();
        // The probe gets a pointer to the flag, and the loop variable outlives it. Other tests
        // pass null for no verbose output.
        UrlAvailability probe("", "", &verbose, m_log);
        probe.checkUrl(url("http", "127.0.0.1", server.port(), "/204").c_str(), kTimeoutMicros);
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(verbose, output.find("[cURL/") != std::string::npos) << output;
        // libcurl marks what it sends with > and what it receives with <, so these two lines show
        // that both directions reach the log.
        EXPECT_EQ(verbose, output.find("] > HEAD /204 HTTP/1.1") != std::string::npos) << output;
        EXPECT_EQ(verbose, output.find("] < HTTP/1.1 204 OK") != std::string::npos) << output;
    }
}

TEST(UrlAvailabilityNames, StatusNamesAndUrlValidity) {
    EXPECT_STREQ("OK", UrlAvailability::getStatusName(0));
    EXPECT_STREQ("UNAVAILABLE", UrlAvailability::getStatusName(1));
    EXPECT_STREQ("CERT_CHK_FAILED", UrlAvailability::getStatusName(2));
    // Numbers outside 0 to 2, negative ones included, have a name of their own rather than null.
    EXPECT_STREQ("INVALID", UrlAvailability::getStatusName(3));
    EXPECT_STREQ("INVALID", UrlAvailability::getStatusName(-1));

    struct Case {
        std::string url;
        bool valid;
    };
    // A valid URL has the scheme http or https in either letter case and a host that is not empty,
    // even after a user name or before a port. Spaces, control characters, the byte 0x7f,
    // semicolons and commas are refused anywhere. The longest permitted text is tested from both
    // sides: the scheme part has 7 characters, so kMaxUrlLength - 7 more reach the limit exactly
    // and one more exceeds it.
    const Case cases[] = {
        {"https://collector:8043/communication", true},
        {"HTTP://Collector/", true},
        {"http://h", true},
        {"http://", false},
        {"https:///path", false},
        {"http://?query", false},
        {"ftp://collector/", false},
        {"file:///etc/passwd", false},
        {"collector:8043", false},
        {"http://col lector/", false},
        {"http://collector/\n", false},
        {"http://collector/\x7f", false},
        {"http://collector/a;b", false},
        {"http://collector/a,b", false},
        {"http://:8042/communication", false},
        {"http://user@/x", false},
        {"http://user@collector:8042/x", true},
        {"http://[::1]:8042/communication", true},
        {std::string("http://collector/\0x", 20), false},
        {"http://" + std::string(UrlAvailability::kMaxUrlLength - 7, 'a'), true},
        {"http://" + std::string(UrlAvailability::kMaxUrlLength - 6, 'a'), false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The length is passed explicitly because one case contains a null byte; as a C string it
        // would end there and look like a valid URL.
        EXPECT_EQ(c.valid,
                  UrlAvailability::isValidUrl(util::String(c.url.data(), static_cast<int>(c.url.size()))))
            << c.url;
    }
}

// ---- HTTPS

class UrlAvailabilityTlsTest : public UrlAvailabilityTest {
protected:
    // The CA file has to exist before a test gives its path to a probe. If it cannot be written,
    // the test stops here instead of failing later with misleading certificate errors.
    void SetUp() override {
        UrlAvailabilityTest::SetUp();
        ASSERT_TRUE(m_pki.writeCaFile(m_dir.file("ca.pem")));
    }

    std::string caFile() const { return m_dir.file("ca.pem"); }

    testsupport::TempDir m_dir;
    // A CA made for this test alone, which no trust store of the system knows.
    testsupport::TestPki m_pki;
};

TEST_F(UrlAvailabilityTlsTest, CertificateAndHostNameDecide) {
    // A second CA that the probes are never told about; it signs for the right host name, so only
    // the issuer is wrong.
    testsupport::TestPki stranger("stranger CA");
    auto recording = std::make_shared<testsupport::TlsRecording>();
    LoopbackServer trusted(
        testsupport::httpsResponder(m_pki.serverContext({"localhost"}), recording, router()));
    LoopbackServer untrusted(
        testsupport::httpsResponder(stranger.serverContext({"localhost"}), nullptr, router()));
    // Here the issuer is right and only the name in the certificate differs from the host in the
    // URL.
    LoopbackServer otherName(
        testsupport::httpsResponder(m_pki.serverContext({"elsewhere.test"}), nullptr, router()));
    const std::string trustedUrl = url("https", "localhost", trusted.port(), "/200");
    const std::string trustedNotFound = url("https", "localhost", trusted.port(), "/404");
    const std::string untrustedUrl = url("https", "localhost", untrusted.port(), "/200");
    const std::string otherNameUrl = url("https", "localhost", otherName.port(), "/200");
    const std::vector<std::string> urls = {trustedUrl, trustedNotFound, untrustedUrl, otherNameUrl};

    struct Case {
        const char* name;
        std::string caFile;
        bool verify;
        std::vector<const char*> statuses;  // of the first URLs above
    };
    // With the CA file, both a foreign issuer and a wrong name give CERT_CHK_FAILED, while a 404
    // behind a good certificate is merely UNAVAILABLE. Without verification the two certificate
    // failures turn into OK, but the 404 stays UNAVAILABLE.
    const Case cases[] = {
        {"CA file", caFile(), true, {"OK", "UNAVAILABLE", "CERT_CHK_FAILED", "CERT_CHK_FAILED"}},
        // The system's trust store (slow to load) knows nothing of the test's CA.
        {"default trust store", "", true, {"CERT_CHK_FAILED"}},
        {"verification off", "", false, {"OK", "UNAVAILABLE", "OK", "OK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only as many URLs are probed as the case has statuses, so a case must not list more than
        // the four URLs above.
        const std::vector<std::string> probed(urls.begin(), urls.begin() + c.statuses.size());
        UrlAvailability probe("", c.caFile.c_str(), nullptr, m_log, c.verify);
        const UrlAvailability::ResultMap results = probe.check(listOf(probed), kTlsTimeoutMicros);
        EXPECT_EQ(probed.size(), results.size());
        for (size_t i = 0; i < probed.size(); ++i) {
            EXPECT_STREQ(c.statuses[i], statusOf(results, probed[i])) << probed[i];
        }
    }
    // The client must name the host in the handshake, since a server with several certificates
    // chooses by that name.
    EXPECT_EQ("localhost", recording->serverName());
}

// Handshakes with the server at port as a TLS 1.0 client; returns the negotiated version or 0.
int handshakeAsTls10Client(uint16_t port) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(context, 0);
    // Minimum and maximum are the same, so the handshake succeeds with TLS 1.0 or not at all.
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_VERSION);
    SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int version = 0;
    SSL* ssl = nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        // Only 1 means a completed handshake; on 0 or a negative result the version stays 0.
        if (SSL_connect(ssl) == 1) {
            version = SSL_version(ssl);
            SSL_shutdown(ssl);
        }
        // SSL_set_fd does not hand over the socket, so freeing the SSL object leaves it open and
        // it is closed separately below.
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(context);
    return version;
}

TEST_F(UrlAvailabilityTlsTest, ServerOfferingOnlyTls10IsUnavailable) {
    SSL_CTX* context = m_pki.serverContext({"localhost"});
    // OpenSSL 3 serves TLS 1.0 only at security level 0; this server is meant to be weak.
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    // Checked because a library built without TLS 1.0 refuses this setting, and the test would
    // then prove nothing.
    ASSERT_EQ(1, SSL_CTX_set_min_proto_version(context, TLS1_VERSION));
    ASSERT_EQ(1, SSL_CTX_set_max_proto_version(context, TLS1_VERSION));
    auto recording = std::make_shared<testsupport::TlsRecording>();
    LoopbackServer server(testsupport::httpsResponder(context, recording, router()));
    // The server really speaks TLS 1.0 to a client that accepts it.
    ASSERT_EQ(TLS1_VERSION, handshakeAsTls10Client(server.port()));

    // The lowest accepted version must not depend on certificate verification, so turning that off
    // must not let the old protocol through. The result is UNAVAILABLE and not CERT_CHK_FAILED.
    for (bool verify : {true, false}) {
        UrlAvailability probe("", caFile().c_str(), nullptr, m_log, verify);
        EXPECT_EQ(UrlAvailability::kUnavailable,
                  probe.checkUrl(url("https", "localhost", server.port(), "/200").c_str(), kTlsTimeoutMicros))
            << verify;
    }
    // The server saw the handshake fail, so the probe was not turned down for some later reason
    // such as an HTTP status.
    EXPECT_FALSE(recording->handshakeError().empty());
}

}  // namespace
