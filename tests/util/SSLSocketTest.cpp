// TLS sockets and contexts against an in-process TLS server on loopback whose CA and certificate are made
// in the test.

#include "util/SSLSocket.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/LoopbackServer.h"
#include "support/TestHelpers.h"
#include "support/TlsTestPeer.h"
#include "support/WireCodec.h"
#include "util/AprPool.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/SocketConnection.h"
#include "util/String.h"

namespace {

using testsupport::LoopbackServer;
using testsupport::TlsRecording;
using util::SocketConnection;
using util::SSLSocket;
using util::TlsSettings;

// Turns milliseconds into the microseconds that APR counts its time-outs in: 200 * kMs is 200,000,
// a fifth of a second.
constexpr int64_t kMs = 1000;

// One TLS context for a test: init on construction, release on destruction.
class Context {
public:
    explicit Context(const TlsSettings& settings = TlsSettings()) {
        // The result is kept and not asserted on, so that a test can look at a failed init as well
        // as a good one.
        m_status = util::initOpenSSL(&m_context, settings, nullptr, &m_error);
    }
    ~Context() { util::releaseOpenSSL(&m_context); }
    // A copy would release the same SSL_CTX a second time and take the library's user count down
    // twice, so copying is barred.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    SSL_CTX* get() const { return m_context; }
    int32_t status() const { return m_status; }
    const util::String& error() const { return m_error; }

private:
    SSL_CTX* m_context = nullptr;
    int32_t m_status = -1;
    util::String m_error;
};

// Verification stays at its default, which is on: the case below with plain TlsSettings() expects
// the certificate to be refused.
TlsSettings trusting(const std::string& caFile) {
    TlsSettings settings;
    settings.caFile = caFile.c_str();
    return settings;
}

// No CA file is needed here, because with verification off the handshake does not depend on who
// signed the certificate.
TlsSettings unverified() {
    TlsSettings settings;
    settings.verify = false;
    return settings;
}

// Gives each test its own CA, temporary directory and server context. gtest builds a new fixture
// object per test, so no certificate or file carries over from one test to the next.
class SSLSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_caFile = m_dir.file("ca.pem");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a CA file
        // that was not written.
        ASSERT_TRUE(m_pki.writeCaFile(m_caFile));
        m_serverContext = m_pki.serverContext({"localhost"});
    }

    // Only builds the object; the caller connects it. The five-second defaults turn a hang into a
    // failed test, while a caller that passes 0 for both, as the close test does, gets no time
    // limit.
    std::unique_ptr<SocketConnection> connection(const LoopbackServer& server, const char* host,
                                                 int64_t soTimeout = 5000 * kMs,
                                                 int64_t connectTimeout = 5000 * kMs) {
        return std::make_unique<SocketConnection>(nullptr, host, server.port(), soTimeout, connectTimeout,
                                                  65536);
    }

    // The code and text of the ConnectionError f raises; code 0 when it raises none.
    static std::pair<int32_t, std::string> errorOf(const std::function<void()>& f) {
        // Only ConnectionError is caught. Another exception type passes through and fails the
        // test, or ends the process if it leaves a thread's function.
        try {
            f();
        } catch (const util::ConnectionError& e) {
            return {e.getCode(), e.what()};
        }
        return {0, ""};
    }

    testsupport::TempDir m_dir;
    testsupport::TestPki m_pki;
    std::string m_caFile;
    SSL_CTX* m_serverContext = nullptr;
};

// Sends an int, a text and a large block, then reads them back in the same order, three times. The
// int and the fill letter change with the round (round 1 uses 0x01020305 and 'b'), so bytes left
// over from an earlier round show up as a mismatch. A TLS record holds at most 16,384 bytes of
// plain text, so the 100,000-byte block takes at least seven records and tests reassembly.
void expectEcho(SocketConnection& conn) {
    for (int32_t round = 0; round < 3; ++round) {
        conn.writeInt(0x01020304 + round);
        conn.writeString("through TLS");
        std::string big(100000, static_cast<char>('a' + round));
        conn.writeBytes(big.data(), static_cast<int32_t>(big.size()));
        // Written data may still sit in the connection's buffer; without the flush the reads below
        // could wait for an echo of bytes that were never sent.
        conn.flush();
        EXPECT_EQ(0x01020304 + round, conn.readInt());
        // The agent's text frame comes back as written: CCSID, int32 length, bytes.
        int16_t ccsid = conn.readShort();
        // Either code set will do, as the text is plain ASCII and has the same 11 bytes in both.
        EXPECT_TRUE(ccsid == testsupport::kCcsidAscii || ccsid == testsupport::kCcsidUtf8) << ccsid;
        int32_t length = conn.readInt();
        // With a wrong length the reads below would lose their place in the stream, so the
        // function ends here. A fatal assertion leaves only this function; the calling test goes
        // on.
        ASSERT_EQ(11, length);
        std::string text(11, '\0');
        conn.receiveExact(&text[0], 11, false);
        EXPECT_EQ("through TLS", text);
        std::string back(big.size(), '\0');
        conn.receiveExact(&back[0], static_cast<int32_t>(back.size()), false);
        EXPECT_EQ(big, back);
    }
}

TEST_F(SSLSocketTest, FramesRoundTripOverAVerifiedSession) {
    auto recording = std::make_shared<TlsRecording>();
    LoopbackServer server(testsupport::tlsEcho(m_serverContext, recording));
    Context context(trusting(m_caFile));
    ASSERT_EQ(0, context.status()) << context.error().c_str();
    auto conn = connection(server, "localhost");
    ASSERT_EQ(0, conn->connect(SocketConnection::kSocketTls, context.get()));
    expectEcho(*conn);
    // The server's side recorded the name and the cipher, so the client's view is compared with
    // what its peer saw and not with itself.
    EXPECT_EQ("localhost", recording->serverName());
    // Must be fatal: the next line compares the name as a string, which a null pointer would not
    // survive.
    ASSERT_NE(nullptr, conn->getCipherName());
    EXPECT_EQ(recording->cipher(), conn->getCipherName());
    conn->close();
    // Waiting for the server to see the close also means that its errors are read after the
    // connection has ended.
    EXPECT_TRUE(server.connection(0)->waitForClose(5000));
    EXPECT_TRUE(server.scriptErrors().empty());
}

TEST_F(SSLSocketTest, UntrustedOrMisnamedServersAreRefusedUnlessVerificationIsOff) {
    // The cases vary trust and name separately. The first two fail on trust, the third on the name
    // alone, and the last two repeat both kinds with verification off. A wrong name gives the same
    // reason text as a wrong CA because the name is checked as part of the verification inside the
    // handshake.
    const struct {
        const char* name;
        TlsSettings settings;
        const char* host;
        const char* reason;  // "" when the session must come up
    } cases[] = {
        {"system store does not know the test CA", TlsSettings(), "localhost", "certificate verify failed"},
        {"another CA", trusting(m_dir.file("other.pem")), "localhost", "certificate verify failed"},
        {"address not in the certificate", trusting(m_caFile), "127.0.0.1", "certificate verify failed"},
        {"verification off, untrusted", unverified(), "localhost", ""},
        {"verification off, misnamed", unverified(), "127.0.0.1", ""},
    };
    // The table above already holds the path of other.pem, but the file need only exist once the
    // loop builds a context from it. It is a valid CA file that did not sign the server's
    // certificate.
    testsupport::TestPki other("other CA");
    ASSERT_TRUE(other.writeCaFile(m_dir.file("other.pem")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recording = std::make_shared<TlsRecording>();
        LoopbackServer server(testsupport::tlsEcho(m_serverContext, recording));
        Context context(c.settings);
        // The context must come up in the refused cases too: the refusal belongs to the handshake,
        // not to the loading of the CA file.
        ASSERT_EQ(0, context.status()) << context.error().c_str();
        auto conn = connection(server, c.host);
        auto error = errorOf([&] { conn->connect(SocketConnection::kSocketTls, context.get()); });
        if (c.reason[0] == '\0') {
            EXPECT_EQ(0, error.first) << error.second;
            expectEcho(*conn);
        } else {
            EXPECT_EQ(20014, error.first);
            // A find result of 0 means that the text starts with the prefix; a missing prefix
            // would give npos.
            EXPECT_EQ(0u, error.second.find("SSL_connect failed: ")) << error.second;
            EXPECT_NE(std::string::npos, error.second.find(c.reason)) << error.second;
            // TCP was already up when the handshake failed, so this checks that the connection is
            // not left half open.
            EXPECT_FALSE(conn->isConnected());
        }
    }
}

TEST_F(SSLSocketTest, VerificationOffIsWarnedAboutOnce) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    {
        // The log is built on the pool, so this block ends its life before the pool is destroyed.
        util::Log log(pool);
        log.setConsoleLevel(util::Log::kWarning);
        log.setFileLevel(util::Log::kNone);
        // Capture has to start before the first init, since that is the call expected to write the
        // warning.
        testing::internal::CaptureStderr();
        SSL_CTX* first = nullptr;
        SSL_CTX* second = nullptr;
        EXPECT_EQ(0, util::initOpenSSL(&first, unverified(), &log));
        EXPECT_EQ(0, util::initOpenSSL(&second, unverified(), &log));
        util::releaseOpenSSL(&first);
        util::releaseOpenSSL(&second);
        std::string output = testing::internal::GetCapturedStderr();
        // Contexts made without a log (the other tests) do not use the warning up.
        const std::string warning = "TLS certificate verification is off (sslverify=no)";
        // The second search starts just behind the first hit, so a repeat anywhere later is found.
        // The warning has 50 characters: with a first hit at 20, the search goes on from 70.
        size_t at = output.find(warning);
        ASSERT_NE(std::string::npos, at) << output;
        EXPECT_EQ(std::string::npos, output.find(warning, at + warning.size())) << output;
    }
    apr_pool_destroy(pool);
}

TEST_F(SSLSocketTest, AMissingCaFileFailsStartUpWithAClearError) {
    Context context(trusting(m_dir.file("missing.pem")));
    // A CA file that cannot be read must stop the init; falling back to another trust store would
    // hide the wrong setting. The context stays null and the error names the file.
    EXPECT_NE(0, context.status());
    EXPECT_EQ(nullptr, context.get());
    EXPECT_NE(nullptr, std::strstr(context.error().c_str(), "missing.pem")) << context.error().c_str();
}

TEST_F(SSLSocketTest, APlainTcpPeerFailsTheHandshakeWithItsText) {
    // The first byte, 'H', is 0x48, which is no TLS record type, so the client can tell from the
    // start of the answer that its peer does not speak TLS.
    LoopbackServer server(LoopbackServer::garbage("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
    Context context(trusting(m_caFile));
    auto conn = connection(server, "localhost");
    auto error = errorOf([&] { conn->connect(SocketConnection::kSocketTls, context.get()); });
    EXPECT_EQ(20014, error.first);
    // OpenSSL's own error strings begin with "error:", so this shows that the library's reason
    // reaches the caller behind the prefix.
    EXPECT_EQ(0u, error.second.find("SSL_connect failed: error:")) << error.second;
    EXPECT_FALSE(conn->isConnected());
}

TEST_F(SSLSocketTest, ASilentPeerTimesOut) {
    Context context(trusting(m_caFile));
    {
        // The handshake is bounded by the connect time-out.
        LoopbackServer server(LoopbackServer::silent());
        // The I/O time-out is kept long at five seconds and the connect time-out short at 200 ms.
        // The peer accepts TCP but never answers the handshake, which ends with 70007, APR_TIMEUP.
        auto conn = connection(server, "localhost", 5000 * kMs, 200 * kMs);
        EXPECT_EQ(70007, errorOf([&] { conn->connect(SocketConnection::kSocketTls, context.get()); }).first);
        EXPECT_FALSE(conn->isConnected());
    }
    {
        // Reads are bounded by the I/O time-out.
        LoopbackServer server(testsupport::tlsSilent(m_serverContext, nullptr));
        // The values are swapped: the handshake now has five seconds and completes, and the later
        // read has only 200 ms.
        auto conn = connection(server, "localhost", 200 * kMs, 5000 * kMs);
        ASSERT_EQ(0, conn->connect(SocketConnection::kSocketTls, context.get()));
        EXPECT_EQ(70007, errorOf([&] { conn->readInt(); }).first);
        // A read that timed out takes the connection down, so a caller has to connect again and
        // cannot just repeat the read.
        EXPECT_FALSE(conn->isConnected());
    }
}

// The scheduler state of a thread of this process ('S' while it sleeps in a blocking call).
char threadState(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line reads "tid (name) state ...", and the name may itself hold spaces or brackets, so
    // the last ')' is the one that counts. In "1234 (a b)) S" it is at index 10, and the state is
    // two further on, at 12.
    size_t paren = stat.rfind(')');
    // The answer is '?' when the file cannot be read, for instance because the thread has ended;
    // the waiting loop below then runs on to its deadline.
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

TEST_F(SSLSocketTest, CloseFromAnotherThreadEndsABlockedReceive) {
    LoopbackServer server(testsupport::tlsSilent(m_serverContext, nullptr));
    Context context(trusting(m_caFile));
    // No time-outs at all: only the close can end the receive.
    auto conn = connection(server, "localhost", 0, 0);
    ASSERT_EQ(0, conn->connect(SocketConnection::kSocketTls, context.get()));
    // 0 stands for a reader that has not started yet, as no thread has that id. The code starts at
    // -1 to differ from the 0 that errorOf gives for no error.
    std::atomic<long> readerTid(0);
    std::atomic<int32_t> code(-1);
    std::thread reader([&] {
        // The files under /proc are named by the kernel's thread id, which std::thread does not
        // give.
        readerTid = static_cast<long>(::syscall(SYS_gettid));
        // errorOf also keeps the exception inside the thread; one that left the thread's function
        // would end the whole process.
        code = errorOf([&] { conn->readInt(); }).first;
    });
    // Wait until the reader sleeps in its wait for data.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((readerTid == 0 || threadState(readerTid) != 'S') && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // The close must come while the reader waits. A receive that starts after a close ends with 88
    // and not with APR_EINTR, as the owner's close test below shows.
    conn->close();
    reader.join();
    EXPECT_EQ(APR_EINTR, code.load());
    EXPECT_FALSE(conn->isConnected());
    EXPECT_TRUE(server.connection(0)->waitForClose(5000));
}

TEST_F(SSLSocketTest, OneThreadReceivesWhileAnotherSends) {
    LoopbackServer server(testsupport::tlsEcho(m_serverContext, nullptr));
    Context context(trusting(m_caFile));
    auto conn = connection(server, "localhost");
    ASSERT_EQ(0, conn->connect(SocketConnection::kSocketTls, context.get()));
    constexpr int32_t kChunks = 200;
    constexpr int32_t kChunkSize = 3000;
    std::atomic<int32_t> mismatches(0);
    // The reader starts before the first send, so the echo is drained while more data goes out:
    // 200 chunks of 3,000 bytes, 600,000 in each direction.
    std::thread reader([&] {
        std::string chunk(kChunkSize, '\0');
        for (int32_t i = 0; i < kChunks; ++i) {
            conn->receiveExact(&chunk[0], kChunkSize, false);
            // The letter follows the chunk number, so chunk 27 is all 'B'. A lost, doubled or
            // mixed chunk gives the wrong letter.
            if (chunk != std::string(kChunkSize, static_cast<char>('A' + i % 26))) {
                ++mismatches;
            }
        }
    });
    for (int32_t i = 0; i < kChunks; ++i) {
        std::string chunk(kChunkSize, static_cast<char>('A' + i % 26));
        conn->sendExact(chunk.data(), kChunkSize);
    }
    reader.join();
    EXPECT_EQ(0, mismatches.load());
    EXPECT_TRUE(conn->isConnected());
}

TEST_F(SSLSocketTest, SocketRefusesDatagramsAndIgnoresEmptyReads) {
    Context context(trusting(m_caFile));
    util::AprPool pool(nullptr, "test");
    SSLSocket socket(context.get(), "localhost", APR_INET, pool.get());
    char buffer[4];
    apr_size_t n = 4;
    // 70023 is APR_ENOTIMPL. The length must also come back as 0, so that a caller does not take
    // the untouched buffer for data.
    EXPECT_EQ(70023, socket.recvFrom(nullptr, 0, buffer, &n));
    EXPECT_EQ(0u, n);
    n = 4;
    EXPECT_EQ(70023, socket.sendTo(nullptr, 0, buffer, &n));
    n = 0;
    // An empty read succeeds even on this unconnected socket, so the length is looked at before
    // the state; the same call with 4 bytes fails below.
    EXPECT_EQ(APR_SUCCESS, socket.recv(buffer, &n));
    n = 4;
    // Not connected: the socket counts as closed.
    EXPECT_EQ(88, socket.recv(buffer, &n));
    EXPECT_EQ(0u, n);
    EXPECT_STREQ("(NONE)", socket.getCipherName());
}

TEST_F(SSLSocketTest, SocketsThatCouldNotBeCheckedAreNotMade) {
    Context verifying(trusting(m_caFile));
    Context unchecked(unverified());
    const struct {
        const char* name;
        SSL_CTX* context;
        const char* host;
        const char* error;  // "" when the socket is made
    } cases[] = {
        {"no context", nullptr, "localhost", "failed to create SSL"},
        // Without a host name any certificate the trust store vouches for would pass.
        {"verifying, empty host", verifying.get(), "", "failed to set the server name"},
        {"verifying, no host", verifying.get(), nullptr, "failed to set the server name"},
        {"not verifying, empty host", unchecked.get(), "", ""},
    };
    util::AprPool pool(nullptr, "test");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both outcomes are checked. If the constructor returns, the expected text must be empty,
        // so a case that should have thrown fails there; if it throws, the code must be 70022,
        // APR_EINIT, and the text must match in full.
        try {
            SSLSocket socket(c.context, c.host, APR_INET, pool.get());
            EXPECT_STREQ("", c.error);
        } catch (const util::ConnectionError& e) {
            EXPECT_EQ(70022, e.getCode());
            EXPECT_STREQ(c.error, e.what());
        }
    }
}

TEST_F(SSLSocketTest, ASocketClosedByItsOwnerStaysClosed) {
    LoopbackServer server(testsupport::tlsEcho(m_serverContext, nullptr));
    Context context(trusting(m_caFile));
    util::AprPool pool(nullptr, "test");
    apr_sockaddr_t* address = nullptr;
    ASSERT_EQ(APR_SUCCESS,
              apr_sockaddr_info_get(&address, "127.0.0.1", APR_INET, server.port(), 0, pool.get()));
    char buffer[4] = {'a', 'b', 'c', 'd'};
    {
        SSLSocket socket(context.get(), "localhost", APR_INET, pool.get());
        ASSERT_EQ(APR_SUCCESS, socket.setTimeout(5000 * kMs));
        ASSERT_EQ(APR_SUCCESS, socket.connect(address));
        // The length goes in as the size wanted and comes out as the size moved, so it is set
        // again before each call.
        apr_size_t n = 4;
        ASSERT_EQ(APR_SUCCESS, socket.send(buffer, &n));
        EXPECT_EQ(APR_SUCCESS, socket.close());
        // Calls after the close find the socket closed (88); only a wait cut short by it ends with 4.
        n = 4;
        EXPECT_EQ(88, socket.recv(buffer, &n));
        EXPECT_EQ(0u, n);
        n = 4;
        EXPECT_EQ(88, socket.send(buffer, &n));
        // A closed socket is not opened again.
        EXPECT_NE(APR_SUCCESS, socket.connect(address));
        n = 4;
        EXPECT_EQ(88, socket.recv(buffer, &n));
    }
    {
        // Closed before its connect.
        SSLSocket socket(context.get(), "localhost", APR_INET, pool.get());
        // The close has to be remembered although there was no connection to end; otherwise the
        // connect below would open the socket.
        EXPECT_EQ(APR_SUCCESS, socket.close());
        EXPECT_NE(APR_SUCCESS, socket.connect(address));
        apr_size_t n = 4;
        EXPECT_EQ(88, socket.recv(buffer, &n));
    }
}

TEST(OpenSSLTest, TwoUsersKeepTheLibraryUpUntilTheSecondRelease) {
    const int32_t before = util::getOpenSSLUserCount();
    // Contexts made in earlier tests are released when those tests end, so one that was left alive
    // shows up here.
    ASSERT_EQ(0, before);
    SSL_CTX* first = nullptr;
    SSL_CTX* second = nullptr;
    ASSERT_EQ(0, util::initOpenSSL(&first));
    ASSERT_EQ(0, util::initOpenSSL(&second));
    // Only the library's user count is shared; each user has a context of its own.
    EXPECT_NE(first, second);
    EXPECT_EQ(before + 2, util::getOpenSSLUserCount());
    util::releaseOpenSSL(&first);
    EXPECT_EQ(nullptr, first);
    EXPECT_EQ(before + 1, util::getOpenSSLUserCount());
    // The second user's context still works.
    util::String ciphers = util::getOpenSSLCipherList(second);
    EXPECT_NE(-1, ciphers.indexOf(util::String("TLS_AES_256_GCM_SHA384"))) << ciphers.c_str();
    EXPECT_NE(-1, ciphers.indexOf(util::String(", ")));
    // These are the defaults when no settings are passed: the peer is verified and nothing older
    // than TLS 1.2 is accepted.
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(second));
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(second));
    util::releaseOpenSSL(&second);
    EXPECT_EQ(before, util::getOpenSSLUserCount());
    // An extra release does not take the count below zero.
    util::releaseOpenSSL(&second);
    EXPECT_EQ(0, util::getOpenSSLUserCount());
    // Without a context the list is an empty string, not a null pointer.
    EXPECT_STREQ("", util::getOpenSSLCipherList(nullptr).c_str());
}

}  // namespace
