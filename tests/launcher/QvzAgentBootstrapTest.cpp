/*
 * Drives the z agent library bootstrap against a scripted peer on a loopback port and checks what
 * it returns, stores, sends and logs. Each test builds a peer script and hands it to run(), which
 * sets up a fresh bootstrap and configuration, performs the bootstrap and returns the library
 * path. The status, the log text and the peer's view of the handshake are left in fixture members,
 * so they describe the latest run only. The storage folder and the request buffer outlive a run
 * and are shared by the runs of one test.
 */
#include "launcher/QvzAgentBootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/zagent/ZConfiguration.h"
#include "launcher/LauncherTestSupport.h"
#include "support/BootstrapCollector.h"
#include "support/LoopbackServer.h"
#include "support/TestHelpers.h"
#include "support/ZHandshakePeer.h"
#include "support/ZLibraryServing.h"

// The bootstrap of the z agent library from a scripted z remote agent: the handshake of the bootstrap channel,
// the 81-byte request, the digest and library blobs and the storage of the library.
namespace {

using launcher::QvzAgentBootstrap;
using launchertest::captureLog;
using testsupport::ScopedEnv;
using testsupport::ZRemoteAgentPeer;
using testsupport::ZVersion;

// Plain text, not a shared object: the tests expect success with these bytes, so the bootstrap
// must store the library without needing to load it.
const std::string kLibrary = "the z agent library, version 7.2.0.5";

// Returns the agent path a test sets. Unlike TestConfiguration, an empty m_agentPath yields an
// empty path, not an exception.
class TestZConfiguration : public agent::zagent::ZConfiguration {
public:
    explicit TestZConfiguration(util::Log* log) : agent::zagent::ZConfiguration(log, "qvzagent", "qvzagent") {}
    util::String getAgentPath(apr_pool_t*) override { return util::String(m_agentPath.c_str()); }
    void parse(const std::vector<std::string>& arguments) {
        std::vector<const char*> vector;
        for (const std::string& argument : arguments) {
            vector.push_back(argument.c_str());
        }
        // The pointers borrow from the strings in arguments, which outlive this call. The false
        // keeps the environment's options out.
        parseArguments(static_cast<int>(vector.size()), vector.data(), false);
    }
    std::string m_agentPath;
};

class TestZBootstrap : public QvzAgentBootstrap {
public:
    // Messages must reach standard error, because captureLog reads them there.
    TestZBootstrap() {
        m_log->setFileLevel(util::Log::kNone);
        m_log->setConsoleLevel(util::Log::kInfo);
    }
};

class QvzAgentBootstrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The overrides are kept in m_env so that they last as long as the fixture; settings of
        // the machine running the tests must not mix with the arguments given in run().
        for (const char* name : {"QV_AGENTNAME", "QV_STORAGE", "QV_HOME", "QVD_HOME", "QV_LOGFILE", "QV_DEBUGFLAGS",
                                 "QV_LOGLEVELFILE", "QV_LOGLEVELCON", "QV_COLLECTORLIST", "QV_SERVER"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
        m_storagePath = m_root.file("storage");
        ASSERT_EQ(0, mkdir(m_storagePath.c_str(), 0700));
        ASSERT_EQ(0, mkdir(m_root.file("bin").c_str(), 0700));
    }

    // A z remote agent of version 7.2.0.5 that answers the request with the digest and the library blobs.
    ZRemoteAgentPeer::Script serving(const std::string& digest, const std::string& library) {
        return testsupport::servingZLibrary(ZVersion::of(7, 2, 0, 5), digest, library, m_request);
    }

    // The order of the locals matters: the server takes its script from the peer and the
    // configuration uses the bootstrap's log, so each is declared after what it depends on and
    // destroyed before it.
    std::string run(const ZRemoteAgentPeer::Script& script) {
        ZRemoteAgentPeer peer(script);
        testsupport::LoopbackServer server(peer.script());
        TestZBootstrap bootstrap;
        TestZConfiguration config(bootstrap.getLog());
        config.m_agentPath = m_root.file("bin/qvzagent");
        // What parsing logs is captured and dropped, so m_log holds only the bootstrap's own
        // steps. The server argument is just the name expected in the hello; the connection goes
        // to the zremoteagent address, whose port is known once the server exists.
        captureLog([&] {
            config.parse({"storage=" + m_storagePath, "agentname=qvzagent", "loglevelfile=none",
                          "loglevelcon=severe", "sotimeout=60", "server=collector.example:9998",
                          "zremoteagent=127.0.0.1:" + std::to_string(server.port())});
        });
        bootstrap.configure(launcher::Bootstrap::kTechnologySdk, config, "qvzagent", "zagent");
        util::String path;
        m_log = captureLog([&] {
            EXPECT_EQ(APR_SUCCESS, bootstrap.setupLog());
            EXPECT_EQ(APR_SUCCESS, bootstrap.createStorage());
            m_status = bootstrap.bootstrap(0, path);
        });
        // The peer must have finished before its hello is copied, or the copy could be incomplete.
        EXPECT_TRUE(peer.waitDone());
        m_hello = peer.hello();
        return path.c_str();
    }

    std::string versioned(const std::string& version) const {
        return m_storagePath + "/agent/downloads/zelmok/native/" + version + "/" +
               launcher::PlatformKinds::ofThisBuild().toString().c_str() + "/libqvzagent.so";
    }
    bool logged(const std::string& text) const { return m_log.find(text) != std::string::npos; }

    testsupport::TempDir m_root;
    std::string m_storagePath;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    // Shared with the script made by serving(), so the request can still be read after run() has
    // destroyed the peer.
    std::shared_ptr<std::string> m_request = std::make_shared<std::string>();
    std::string m_log;
    apr_status_t m_status = APR_SUCCESS;
    testsupport::ZClientHello m_hello;
};

TEST_F(QvzAgentBootstrapTest, FetchesTheLibraryOfTheRemoteAgentsVersion) {
    const std::string path = run(serving(testsupport::BootstrapScript::md5(kLibrary), kLibrary));
    EXPECT_EQ(APR_SUCCESS, m_status) << m_log;
    EXPECT_EQ(versioned("7.2.0.5"), path);
    EXPECT_EQ(kLibrary, testsupport::readFile(path));
    EXPECT_EQ(4, m_hello.channelType);
    EXPECT_EQ("collector.example", m_hello.name.bytes);
    ASSERT_EQ(81u, m_request->size());
    // The explicit length 9 is needed because the literal starts with a zero byte; without it the
    // expected string would be empty.
    EXPECT_EQ(std::string("\x00\x00\x00\x4C\x00\x00\x00\x00\x4C", 9), m_request->substr(0, 9));
    EXPECT_EQ(std::string("\xF0\xF6\x4B\xF0\xF2\x4B\xF0\xF0"), m_request->substr(25, 8));
    EXPECT_EQ(std::string("\xF7\xF2"), m_request->substr(69, 2));
}

TEST_F(QvzAgentBootstrapTest, TrustedLibraryAlreadyPresentIsUsedWithoutARequest) {
    const std::string existing = versioned("7.2.0.5");
    ASSERT_TRUE(testsupport::writeFileMakingDirs(existing, kLibrary));
    ASSERT_EQ(0, chmod(existing.c_str(), 0600));
    // Walks up from the library's folder and stops before the storage folder, which SetUp already
    // made with mode 0700. Setting the modes explicitly makes them independent of the umask.
    for (std::string folder = existing.substr(0, existing.rfind('/')); folder.size() > m_storagePath.size();
         folder = folder.substr(0, folder.rfind('/'))) {
        ASSERT_EQ(0, chmod(folder.c_str(), 0700));
    }
    // The script carries a version but no digest or library, so the path has to come from the file
    // stored above.
    ZRemoteAgentPeer::Script script;
    script.version = ZVersion::of(7, 2, 0, 5);
    EXPECT_EQ(existing, run(script));
    EXPECT_EQ(APR_SUCCESS, m_status);
    // No request was sent: the peer saw only the handshake and the close.
    EXPECT_TRUE(m_request->empty());
    EXPECT_TRUE(m_hello.complete);
    EXPECT_EQ(0u, m_hello.trailingBytes);
}

TEST_F(QvzAgentBootstrapTest, FailuresEmptyThePath) {
    struct Case {
        const char* label;
        std::string digest;
        std::string library;
        const char* line;
    };
    // The first digest has the right length, 16 bytes, and fails only when compared with the
    // library's; the others fail on their length, hence the different log line. The cases share
    // one storage folder, so a library left behind by one could be found by the next.
    const std::vector<Case> cases = {
        {"digest of another library", testsupport::BootstrapScript::md5("other"), kLibrary,
         "Error fetching agent binary"},
        {"digest too short", std::string(15, 'd'), kLibrary, "the digest is not 16 bytes long"},
        {"no digest", "", kLibrary, "the digest is not 16 bytes long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ("", run(serving(c.digest, c.library)));
        EXPECT_NE(APR_SUCCESS, m_status);
        EXPECT_TRUE(logged(c.line)) << m_log;
    }
}

TEST_F(QvzAgentBootstrapTest, RefusedChannelTypeAndBrokenHandshakeFail) {
    ZRemoteAgentPeer::Script refused;
    // The client asks for channel type 4, as the first test checks, so an answer of 3 is a
    // refusal.
    refused.answerType = 3;
    EXPECT_EQ("", run(refused));
    EXPECT_EQ(QvzAgentBootstrap::kFailed, m_status);
    EXPECT_TRUE(logged("The bootstrap channel handshake connection to the zRemoteAgent failed.")) << m_log;

    ZRemoteAgentPeer::Script cut;
    // Here the answer breaks off after 7 bytes. The expected line lacks the word "connection", so
    // neither message contains the other and the two failures stay distinguishable.
    cut.answerBytes = 7;
    EXPECT_EQ("", run(cut));
    EXPECT_EQ(QvzAgentBootstrap::kFailed, m_status);
    EXPECT_TRUE(logged("The bootstrap channel handshake to the zRemoteAgent failed.")) << m_log;
}

}  // namespace
