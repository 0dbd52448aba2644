// The bootstrap conversation with a fake Collector (its own codec): the Collector versions and answers, the
// digest, hostile file names, malformed frames, the interprocess lock and the stop request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LauncherTestSupport.h"
#include "launcher/Bootstrap.h"
#include "launcher/StopToken.h"
#include "support/BootstrapCollector.h"
#include "support/FakeCollector.h"
#include "support/HttpProbePeer.h"
#include "support/TestHelpers.h"
#include "support/TlsTestPeer.h"
#include "util/ProcessMutex.h"

namespace {

using launcher::Bootstrap;
using launcher::BootstrapTimings;
using launchertest::captureLog;
using launchertest::exists;
using launchertest::TestBootstrap;
using launchertest::TestConfiguration;
using testsupport::BootstrapBehaviour;
using testsupport::BootstrapRecord;
using testsupport::BootstrapScript;
using testsupport::BootstrapStep;
using testsupport::CollectorFault;
using testsupport::readFile;
using testsupport::ScopedEnv;
using testsupport::WireWriter;

// The two contents have the same length and differ only in their last character, so a stored file
// can be told from the other by its bytes but not by its size. The tests compare bytes and never
// load the file, so plain text is enough.
const std::string kLibrary = "the agent library, version 7.2.0.5";
const std::string kOldLibrary = "the agent library, version 7.2.0.4";

// Short pauses and few lock attempts keep a refused or locked bootstrap brief. A test that needs
// patience or a long pause takes this set, changes single fields and calls setTimings again, as
// the two-bootstrap case does with 5000 lock attempts and the stop case with its back-offs.
BootstrapTimings fastTimings() {
    BootstrapTimings timings;
    timings.refusedBackOff = 1000;
    timings.retryBackOff = 1000;
    timings.lockAttempts = 3;
    timings.lockDelay = 1000;
    timings.probeTimeout = 2000000;
    return timings;
}

// Each test gets its own fixture, and with it an empty storage, a Collector and a record count
// that starts at 0. The usual round is to put a script into m_behaviour, build a bootstrap with
// makeBootstrap, call run, and then call lastRecord for what the Collector saw. The script has to
// be set before run, because the conversation takes place inside it. Paths and files show the
// launcher's side of the result, the record shows the Collector's.
class BootstrapProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The guards go into m_env rather than staying local to the loop, so they last for the
        // whole test. Settings from the environment of whoever runs the tests would otherwise mix
        // with the options given in makeBootstrap.
        for (const char* name : {"QV_AGENTNAME", "QV_STORAGE", "QV_HOME", "QVD_HOME", "QV_LOGFILE",
                                 "QV_DEBUGFLAGS", "QV_LOGLEVELFILE", "QV_LOGLEVELCON", "QV_COLLECTORLIST",
                                 "QV_SERVER", "QV_COLLECTOR", "QV_USESSL", "QV_USEHTTP", "QV_WAIT"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
        // The storage and bin folders are the only entries SetUp makes in the root; the test of
        // hostile file names counts on exactly these two. A failed ASSERT here keeps the test body
        // from running.
        m_storagePath = m_root.file("storage");
        ASSERT_EQ(0, mkdir(m_storagePath.c_str(), 0700));
        ASSERT_EQ(0, mkdir(m_root.file("bin").c_str(), 0700));
        // The Collector and the test share one behaviour object, so a test can put in a new script
        // between two runs without registering anything again.
        m_collector.setBehaviour(testsupport::kBootstrapChannelType, m_behaviour);
        m_collector.setReadTimeout(5000);
    }

    // This runs after the body of each test, so a test whose own expectations hold still fails if
    // the Collector noted an error during the conversation.
    void TearDown() override { EXPECT_TRUE(m_collector.errors().empty()); }

    // A bootstrap of the host kind against the fake Collector, with short waits. Its socket time-out is far
    // beyond how long a loaded machine may keep the Collector's threads from answering; the cases of a silent
    // Collector set their own.
    std::unique_ptr<TestBootstrap> makeBootstrap(const std::vector<std::string>& extra = {}) {
        auto bootstrap = std::make_unique<TestBootstrap>();
        auto config = std::make_unique<TestConfiguration>(bootstrap->getLog());
        config->m_agentPath = m_root.file("bin/qvhostagent");
        std::vector<std::string> options = {"storage=" + m_storagePath, "agentname=host", "loglevelfile=none",
                                            "loglevelcon=severe", "sotimeout=60",
                                            "server=127.0.0.1:" + std::to_string(m_collector.port())};
        // The extra options go behind the defaults and rely on the later of two equal keys
        // winning: with "sotimeout=60" first and "sotimeout=1" from a test after it, the time-out
        // is 1. Placing them in front would leave the defaults in force.
        options.insert(options.end(), extra.begin(), extra.end());
        captureLog([&] { config->parse(options); });
        bootstrap->configure(Bootstrap::kTechnologySdk, *config, "qvagentcore", "");
        captureLog([&] {
            EXPECT_EQ(APR_SUCCESS, bootstrap->setupLog());
            EXPECT_EQ(APR_SUCCESS, bootstrap->createStorage());
        });
        // A test may replace these timings on the bootstrap it gets back, since they are set
        // before it is returned and nothing here touches them afterwards.
        bootstrap->setTimings(fastTimings());
        // The bootstrap was configured from a reference to this object and outlives this function,
        // so the fixture takes the configuration over and keeps it until the test has ended.
        m_configs.push_back(std::move(config));
        return bootstrap;
    }

    // Runs one bootstrap; returns the path and keeps the log in m_log.
    std::string run(TestBootstrap& bootstrap, int64_t budget = 2000000) {
        // The budget is in microseconds, so the default is 2 s. Both m_status and m_log are
        // overwritten by each call, so a test must check them before its next run. A bootstrap
        // that finds no library leaves the path empty, and the result is then an empty string.
        util::String path;
        m_log = captureLog([&] { m_status = bootstrap.bootstrap(budget, path); });
        return path.c_str();
    }

    // The Collector's thread may finish its conversation a little after the launcher has returned,
    // so this waits until one more has finished than at the last call. With m_seen at 2 it waits
    // for the third. It therefore has to be called once for each conversation: after a run without
    // it, the next call could be satisfied by the older conversation and return a stale record. If
    // the wait fails, the test is marked as failed and the newest record, or a default one, is
    // returned.
    BootstrapRecord lastRecord() {
        EXPECT_TRUE(m_collector.waitFor([&] { return m_behaviour->finishedConversations() >= m_seen + 1; }));
        m_seen = m_behaviour->finishedConversations();
        std::vector<BootstrapRecord> records = m_behaviour->records();
        return records.empty() ? BootstrapRecord() : records.back();
    }

    std::string platform() const { return launcher::PlatformKinds::ofThisBuild().toString().c_str(); }
    std::string versioned(const std::string& version, const char* subPath = "zelmok/native") const {
        return m_storagePath + "/agent/downloads/" + subPath + "/" + version + "/" + platform() +
               "/libqvagentcore.so";
    }
    // Sets the modes explicitly, so that the file and its folders do not depend on the umask of
    // the test run. The path has to lie below the storage, because the loop finds its end by
    // comparing lengths. A failed ASSERT leaves only this helper; the calling test goes on.
    void putLibrary(const std::string& path, const std::string& content) {
        ASSERT_TRUE(testsupport::writeFileMakingDirs(path, content));
        ASSERT_EQ(0, chmod(path.c_str(), 0600));
        // Cuts one component off per round: the platform folder, the version, native, zelmok,
        // downloads and agent each get 0700. The loop ends when the remainder is no longer than
        // the storage path, whose mode SetUp has already chosen.
        for (std::string folder = path.substr(0, path.rfind('/')); folder.size() > m_storagePath.size();
             folder = folder.substr(0, folder.rfind('/'))) {
            ASSERT_EQ(0, chmod(folder.c_str(), 0700));
        }
    }
    // A library of an earlier run, persisted as the last used one.
    std::string putLastUsed() {
        const std::string path = versioned("7.2.0.4");
        putLibrary(path, kOldLibrary);
        // A bootstrap of its own does the persisting and is gone when this returns. The bootstrap
        // under test is a different object, so it has to find the path through the storage, as
        // after a restart of the launcher.
        auto bootstrap = makeBootstrap();
        captureLog([&] { bootstrap->persistBinaryPath(path.c_str()); });
        return path;
    }
    // Searches the output of the latest run only. A text below the configured console level is not
    // in it, which is why tests that look for warnings raise the level from severe.
    bool logged(const std::string& text) const { return m_log.find(text) != std::string::npos; }

    // Declared first and so destroyed last, after the Collector and the configurations that were
    // given paths or options pointing into it.
    testsupport::TempDir m_root;
    std::string m_storagePath;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    testsupport::FakeCollector m_collector;
    std::shared_ptr<BootstrapBehaviour> m_behaviour = std::make_shared<BootstrapBehaviour>();
    std::vector<std::unique_ptr<TestConfiguration>> m_configs;
    std::string m_log;
    apr_status_t m_status = APR_SUCCESS;
    // The number of finished conversations at the last call of lastRecord; only that method
    // changes it.
    size_t m_seen = 0;
};

TEST_F(BootstrapProtocolTest, HandshakeAndRequestCarryTheLauncherAndItsPlatform) {
    m_behaviour->setScript(BootstrapScript::serving(kLibrary));
    // The warning about a download without TLS, expected at the end, would not appear at the
    // default console level of severe.
    auto bootstrap = makeBootstrap({"loglevelcon=warning"});
    EXPECT_EQ(versioned("7.2.0.5"), run(*bootstrap));
    EXPECT_EQ(APR_SUCCESS, m_status);
    const BootstrapRecord record = lastRecord();
    EXPECT_EQ((std::vector<int32_t>{7, 2, 0, 1697}), record.launcherVersion);
    EXPECT_EQ(testsupport::kCcsidAscii, record.charset.ccsid);
    EXPECT_FALSE(record.charset.bytes.empty());
    EXPECT_EQ("host", record.agentName.bytes);
    // Texts after the CCSID answer carry that CCSID.
    EXPECT_EQ(testsupport::kCcsidUtf8, record.agentName.ccsid);
    EXPECT_EQ(static_cast<int32_t>(getpid()), record.pid);
    EXPECT_TRUE(record.propertiesSent);
    // The values depend on the machine, so the test asks only that each property is there and not
    // empty. The host name is the exception: below, it has to equal the one sent outside the
    // properties.
    for (const char* key : {"runtime.processors", "runtime.logical.processors", "os.arch", "os.name",
                            "runtime.maxmemory", "os.version", "agent.host", "os.distribution", "os.libc",
                            "host.cpu"}) {
        EXPECT_FALSE(record.property(key).empty()) << key;
    }
    EXPECT_EQ(record.hostName.bytes, record.property("agent.host"));
    EXPECT_EQ(2, record.os);
    EXPECT_EQ(1, record.architecture);
    // Derived from the build instead of fixed: a pointer of 8 bytes gives 64, one of 4 bytes gives
    // 32.
    EXPECT_EQ(static_cast<int>(sizeof(void*) * 8), record.bits);
    EXPECT_EQ(4, record.technology);
    EXPECT_EQ("", record.addInfo.bytes);
    EXPECT_EQ(testsupport::kBootstrapDownloadRequest, record.acknowledgement);
    EXPECT_EQ(kLibrary, readFile(versioned("7.2.0.5")));
    EXPECT_EQ("7.2.0.1697", std::string(bootstrap->getCollectorVersion().toString().c_str()));
    EXPECT_EQ(versioned("7.2.0.5"), std::string(bootstrap->getFetchedPath().c_str()));
    // Over plain TCP the download says that only the digest protects it.
    EXPECT_TRUE(logged("downloaded without TLS")) << m_log;
}

// Runs one conversation per row and checks both sides of it: the path, the stored file and the log
// of the launcher, and the acknowledgement, probe report and properties the Collector received.
TEST_F(BootstrapProtocolTest, CollectorVersionsAndAnswers) {
    // A small HTTP server that answers 200 to whatever it is asked, so a URL with its port counts
    // as reachable for the launcher's probe. It has to live as long as the loop over the cases.
    testsupport::LoopbackServer endpoint(testsupport::httpResponder(
        [](const testsupport::HttpRequest&) { return testsupport::headResponse(200); }));
    const std::string reachable = "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/communication";
    struct Case {
        const char* name;
        BootstrapScript script;
        bool lastUsedExists;
        // Expected: path (relative to the storage's downloads, "" none, "last" the last used one), the
        // acknowledgement, the probe report, properties sent, the newer-product flag.
        std::string path;
        // 210 asks the Collector for the library and leads to a download; 200 ends the
        // conversation without one.
        int32_t acknowledgement;
        // -1 means that no report was sent, 0 that no endpoint could be reached, 1 that one could.
        int probeReport;
        bool properties;
        bool brisquel;
        const char* logged;
    };
    // Starts from a script that serves the library, sets the Collector's version and then lets the
    // case change single fields. The change comes last, so it has the final word. Its type is left
    // open because every lambda has a type of its own.
    auto script = [&](std::vector<int32_t> collector, auto change) {
        BootstrapScript s = BootstrapScript::serving(kLibrary);
        s.collectorVersion = std::move(collector);
        change(s);
        return s;
    };
    auto none = [](BootstrapScript&) {};
    // The Collector versions stand on both sides of what the launcher may send. 7.0.0.2200 gets no
    // probe report and 7.0.0.2217 does; 7.1.0.1377 gets no properties and 7.1.0.1378 does. The
    // first decision leads to a probe, but where a report is sent the Collector's final decision
    // picks the folder, whatever the probe found.
    const std::vector<Case> cases = {
        {"before the hand-over (7.0.0.2000): version and digest only", script({7, 0, 0, 2000}, none), false,
         "zelmok/native/7.2.0.5", 210, -1, false, false, nullptr},
        {"a version below 7 goes to native", script({7, 0, 0, 2000}, [](BootstrapScript& s) { s.agentVersion = {6, 5, 0, 1}; }),
         false, "native/6.5.0.1", 210, -1, false, false, nullptr},
        {"7.0.0.2200 with decision 1: probed, not reported", script({7, 0, 0, 2200}, [&](BootstrapScript& s) {
             s.decision = 1;
             s.endpointUrls = {reachable};
         }),
         false, "bris/quel/7.2.0.5", 210, -1, false, true, "Wanting to bootstrap"},
        {"7.0.0.2217 reachable: reported 1, confirmed", script({7, 0, 0, 2217}, [&](BootstrapScript& s) {
             s.decision = 1;
             s.endpointUrls = {reachable};
         }),
         false, "bris/quel/7.2.0.5", 210, 1, false, true, nullptr},
        {"7.0.0.2217 reachable, withdrawn", script({7, 0, 0, 2217}, [&](BootstrapScript& s) {
             s.decision = 1;
             s.endpointUrls = {reachable};
             // The probe succeeds and reports 1, yet the final 0 sends the launcher back to the
             // zelmok/native folder and leaves isBrisquel false.
             s.finalDecision = 0;
         }),
         false, "zelmok/native/7.2.0.5", 210, 1, false, false, nullptr},
        {"nothing reachable: reported 0, forced", script({7, 1, 0, 1377}, [](BootstrapScript& s) {
             s.decision = 1;
             // Port 1 on the loopback address is taken to have no listener, so the probe fails and
             // reports 0. The final decision is not changed to 0 here, so the launcher still goes
             // to bris/quel and logs that nothing was reachable.
             s.endpointUrls = {"http://127.0.0.1:1/communication"};
         }),
         false, "bris/quel/7.2.0.5", 210, 0, false, true, "although no endpoint URL is reachable"},
        {"nothing reachable: classic agent", script({7, 1, 0, 1378}, [](BootstrapScript& s) {
             s.decision = 1;
             s.finalDecision = 0;
         }),
         false, "zelmok/native/7.2.0.5", 210, 0, true, false, "Proceeding to boot a classic agent"},
        {"version 0.0.0.0: the last used one", script({7, 2, 0, 1}, [](BootstrapScript& s) { s.agentVersion = {0, 0, 0, 0}; }),
         true, "last", 200, -1, true, false, "Collector requests to use last used agent version"},
        {"request refused", script({7, 2, 0, 1}, [](BootstrapScript& s) { s.requestStatus = 500; }), true,
         "last", 200, -1, true, false, "Server/Collector is unable to send requested Agent"},
        {"handshake declined", script({7, 2, 0, 1}, [](BootstrapScript& s) { s.handshakeStatus = 401; }), true,
         "last", 200, -1, true, false, "Collector declined service with 401"},
        {"handshake declined, no last used library", script({7, 2, 0, 1}, [](BootstrapScript& s) { s.handshakeStatus = 408; }),
         false, "", 200, -1, true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_storagePath + "/agent");
        const std::string lastUsed = c.lastUsedExists ? putLastUsed() : std::string();
        m_behaviour->setScript(c.script);
        // The finest level and the debug flag let all the texts of the table reach the captured
        // log, whichever level they are written at.
        auto bootstrap = makeBootstrap({"debugflags=debugBootstrapNative=true", "loglevelcon=finest"});
        const std::string path = run(*bootstrap);
        const BootstrapRecord record = lastRecord();
        // "last" stands for the path putLastUsed returned, which is known only at run time; an
        // empty entry means that no library may be returned; anything else is completed to a full
        // path below the downloads folder.
        const std::string expected = c.path == "last" ? lastUsed
                                     : c.path.empty() ? std::string()
                                                      : m_storagePath + "/agent/downloads/" + c.path + "/" +
                                                            platform() + "/libqvagentcore.so";
        EXPECT_EQ(expected, path);
        EXPECT_EQ(c.acknowledgement, record.acknowledgement);
        EXPECT_EQ(c.probeReport, record.probeReport);
        EXPECT_EQ(c.properties, record.propertiesSent);
        EXPECT_EQ(c.brisquel, bootstrap->isBrisquel());
        // Only after a download is the content compared with kLibrary; the last used library holds
        // kOldLibrary.
        if (c.acknowledgement == 210) {
            EXPECT_EQ(kLibrary, readFile(expected));
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged)) << "[" << m_log << "]";
        }
    }
}

TEST_F(BootstrapProtocolTest, TlsAndTunnelTransports) {
    testsupport::TestPki pki;
    ASSERT_TRUE(pki.writeCaFile(m_root.file("ca.pem")));
    struct Case {
        const char* name;
        testsupport::CollectorTransport transport;
        std::vector<std::string> options;
        bool warned;
    };
    const Case cases[] = {
        {"TLS", testsupport::CollectorTransport::kTls, {"usessl=true", "sslcafile=" + m_root.file("ca.pem")}, false},
        {"HTTP tunnel", testsupport::CollectorTransport::kHttpTunnel, {"usehttp=true"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_storagePath + "/agent");
        // The transport is fixed when a Collector is made, so each case makes its own instead of
        // using the fixture's. The certificate is issued for localhost, which is why the option
        // below names the server that way and not as 127.0.0.1.
        testsupport::FakeCollector collector(c.transport, pki.serverContext({"localhost"}));
        auto behaviour = std::make_shared<BootstrapBehaviour>();
        behaviour->setScript(BootstrapScript::serving(kLibrary));
        collector.setBehaviour(testsupport::kBootstrapChannelType, behaviour);
        std::vector<std::string> options = c.options;
        // Overrides the server entry of makeBootstrap, which points at the fixture's Collector.
        options.push_back("server=localhost:" + std::to_string(collector.port()));
        options.push_back("loglevelcon=warning");
        auto bootstrap = makeBootstrap(options);
        // The budget is 30 s instead of the usual 2 s, leaving room for the additional exchanges
        // of TLS and of the tunnel on a loaded machine.
        EXPECT_EQ(versioned("7.2.0.5"), run(*bootstrap, 30000000));
        EXPECT_EQ(kLibrary, readFile(versioned("7.2.0.5")));
        EXPECT_EQ(c.warned, logged("downloaded without TLS")) << m_log;
        // lastRecord watches the fixture's behaviour and not this local one, so the wait is
        // written out. It is an ASSERT because the next line takes the first record without
        // checking that there is one.
        ASSERT_TRUE(collector.waitFor([&] { return behaviour->finishedConversations() == 1; }));
        EXPECT_EQ(210, behaviour->records()[0].acknowledgement);
    }
}

TEST_F(BootstrapProtocolTest, HandOverUrlsArePersistedAndMergedWithTheDefaults) {
    BootstrapScript s = BootstrapScript::serving(kLibrary);
    s.decision = 1;
    // Only the first two URLs may survive. The others have a scheme that is not HTTP, a semicolon
    // or a comma; the semicolon is also what separates the URLs in the persisted file, so a URL
    // containing one would read back as two.
    s.endpointUrls = {"https://a.example:8043/communication", "http://127.0.0.1:8042/communication",
                      "javascript:alert(1)", "http://b.example/x;y", "http://c.example/a,b"};
    // The Collector ends by choosing the classic agent. The URLs it sent are expected to be stored
    // and merged all the same.
    s.finalDecision = 0;
    m_behaviour->setScript(s);
    auto bootstrap = makeBootstrap();
    run(*bootstrap);
    EXPECT_EQ("https://a.example:8043/communication;http://127.0.0.1:8042/communication",
              readFile(m_storagePath + "/agent/conf/endpoints.host"));
    std::vector<std::string> urls;
    for (const util::String& url : bootstrap->getEndpointUrls()) {
        urls.emplace_back(url.c_str());
    }
    // The received URLs first, then the defaults of the configured Collector; a received one that equals a
    // default stands once, at its received place.
    EXPECT_EQ((std::vector<std::string>{"https://a.example:8043/communication", "http://127.0.0.1:8042/communication",
                                        "https://127.0.0.1:8043/communication", "https://127.0.0.1:8041/communication",
                                        "http://127.0.0.1:8040/communication"}),
              urls);
}

// Separates two kinds of failure. A digest that is not 16 bytes long is refused before the
// download, so the answer is 200 and no library is sent. A digest of the right length but the
// wrong value shows only after the download, so the answer is 210 and the received library is
// thrown away.
TEST_F(BootstrapProtocolTest, DigestMustBeSixteenBytesAndMatch) {
    const std::string target = versioned("7.2.0.5");
    struct Case {
        const char* name;
        // When true, the script sends the digest of the library it serves; when false, it sends
        // the bytes in the next field.
        bool digestOfLibrary;
        std::string digest;
        bool fileBefore;
        std::string path;
        int32_t acknowledgement;
    };
    // These are the 16 raw bytes of the digest, not hexadecimal text, so cutting or adding one
    // character gives the lengths 15 and 17.
    const std::string md5 = BootstrapScript::md5(kLibrary);
    const Case cases[] = {
        {"missing", false, "", false, "", 200},
        {"15 bytes", false, md5.substr(0, 15), false, "", 200},
        {"17 bytes", false, md5 + "x", false, "", 200},
        {"missing, file present", false, "", true, "", 200},
        {"wrong", false, BootstrapScript::md5("other bytes"), false, "", 210},
        {"wrong, file present", false, BootstrapScript::md5("other bytes"), true, "", 210},
        {"right, file present with other bytes", true, "", true, target, 210},
        {"right", true, "", false, target, 210},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_storagePath + "/agent");
        if (c.fileBefore) {
            // Puts a different content at the target, so the last check of the loop can tell
            // whether the file was replaced or left alone.
            putLibrary(target, kOldLibrary);
        }
        BootstrapScript s = BootstrapScript::serving(kLibrary);
        s.digestOfLibrary = c.digestOfLibrary;
        s.digest = c.digest;
        m_behaviour->setScript(s);
        auto bootstrap = makeBootstrap();
        EXPECT_EQ(c.path, run(*bootstrap));
        const BootstrapRecord record = lastRecord();
        EXPECT_EQ(c.acknowledgement, record.acknowledgement);
        EXPECT_EQ(c.acknowledgement == 210, record.librarySent);
        // A mismatch is named as one, never by the text APR has for its status.
        EXPECT_FALSE(logged("passwords do not match")) << m_log;
        // The digest was well formed and the library was sent, but nothing was returned: these are
        // the two rows with a wrong digest.
        if (c.acknowledgement == 210 && c.path.empty()) {
            EXPECT_TRUE(logged("Error storing Agent library: downloaded Agent has different hash")) << m_log;
        }
        // A download that does not match never replaces what was there.
        if (c.path.empty()) {
            EXPECT_EQ(c.fileBefore ? kOldLibrary : std::string(), readFile(target));
            EXPECT_TRUE(bootstrap->getFetchedPath().isEmpty());
        } else {
            EXPECT_EQ(kLibrary, readFile(target));
        }
    }
    // The file present with the matching digest: no download.
    BootstrapScript s = BootstrapScript::serving(kLibrary);
    m_behaviour->setScript(s);
    // The last row of the table stored kLibrary at the target and nothing has removed it since, so
    // this run finds a file whose digest matches. A new row added behind that one would have to
    // leave the same state.
    auto bootstrap = makeBootstrap();
    EXPECT_EQ(target, run(*bootstrap));
    EXPECT_EQ(200, lastRecord().acknowledgement);
}

TEST_F(BootstrapProtocolTest, HostileFileNamesAreRefused) {
    const std::string lastUsed = putLastUsed();
    // Covers climbing out of the folder, an absolute path, a line break, a space, a missing or
    // foreign ending, nothing between "lib" and ".so", two dots in a row, and a zero byte. That
    // name is built with its length of 8, since a plain literal would end at the zero byte. The
    // long one has 3 + 250 + 3 = 256 characters, while the 206 characters of the long name further
    // down are accepted.
    const std::string hostile[] = {"../../conf/agent_sdk_qvagentcore", "lib/../../x.so", "/etc/ld.so.preload",
                                   "libx.so\n",   "libx.so/..",     "libqv agent.so",
                                   "lib.so",      "libx.dylib",     "libx..so",
                                   "evil",        std::string("lib\0x.so", 8),
                                   "lib" + std::string(250, 'a') + ".so"};
    for (const std::string& name : hostile) {
        // Shown as hexadecimal and cut to 40 bytes, because some names hold control characters and
        // one is very long.
        SCOPED_TRACE(testsupport::hexBytes(name.substr(0, 40)));
        BootstrapScript s = BootstrapScript::serving(kLibrary);
        s.fileName = name;
        m_behaviour->setScript(s);
        auto bootstrap = makeBootstrap();
        // The bad name ends in the last used library and an answer of 200, so nothing is
        // downloaded, not even under the default name.
        EXPECT_EQ(lastUsed, run(*bootstrap));
        EXPECT_EQ(200, lastRecord().acknowledgement);
        EXPECT_TRUE(bootstrap->getReceivedFileName().isEmpty());
        EXPECT_TRUE(logged("not a library name")) << m_log;
    }
    // Names that fit: the library is stored under the name.
    for (const std::string& name : {std::string("libqvagentcore-7.2.0.5_x86.so"), "lib" + std::string(200, 'a') + ".so"}) {
        BootstrapScript s = BootstrapScript::serving(kLibrary);
        s.fileName = name;
        m_behaviour->setScript(s);
        auto bootstrap = makeBootstrap();
        const std::string expected =
            m_storagePath + "/agent/downloads/zelmok/native/7.2.0.5/" + platform() + "/" + name;
        EXPECT_EQ(expected, run(*bootstrap));
        EXPECT_EQ(kLibrary, readFile(expected));
    }
    // The root still holds just the storage and bin folders, so no name led to a file beside them.
    std::vector<std::string> top = testsupport::listDir(m_root.path());
    EXPECT_EQ(2u, top.size());
}

// Replaces one answer of an otherwise good conversation with raw bytes. The point of failure
// decides the result: before the launcher has answered, it falls back to the last used library and
// the recorded acknowledgement stays 0; once it has asked for the library with 210, a bad frame
// leaves it with none.
TEST_F(BootstrapProtocolTest, MalformedFramesAreProtocolErrors) {
    const std::string lastUsed = putLastUsed();
    const std::string target = versioned("7.2.0.5");
    const std::string md5 = BootstrapScript::md5(kLibrary);
    struct Case {
        const char* name;
        BootstrapStep step;
        std::string raw;
        std::vector<int32_t> collector;
        // Expected: the path and the acknowledgement.
        std::string path;
        int32_t acknowledgement;
    };
    const std::vector<int32_t> current = {7, 2, 0, 1697};
    // A blob's length is followed by that length XORed with 0xAAAAAAAA. For 16 the right check
    // value is 0xAAAAAABA, so a header that repeats 16 has a wrong parity. The rows with a bad
    // length carry the right check value, 0x55555555 for -1, so it is the length itself that has
    // to be refused. The last row differs from the rest: a file name of negative length counts as
    // no name, and the download goes on under the default one.
    const Case cases[] = {
        {"digest parity", BootstrapStep::kDigest, WireWriter().blobHeader(16, 16).raw(md5).bytes(), current,
         lastUsed, 0},
        {"digest of 100000 bytes", BootstrapStep::kDigest, WireWriter().blobHeader(100000, 100000 ^ 0xAAAAAAAAu).bytes(),
         current, lastUsed, 0},
        {"digest of negative length", BootstrapStep::kDigest, WireWriter().blobHeader(-1, 0xFFFFFFFFu ^ 0xAAAAAAAAu).bytes(),
         current, lastUsed, 0},
        {"library parity", BootstrapStep::kLibrary, WireWriter().blobHeader(5, 5).raw("abcde").bytes(), current,
         "", 210},
        {"library of 300 MiB", BootstrapStep::kLibrary,
         WireWriter().blobHeader(300 << 20, static_cast<uint32_t>(300 << 20) ^ 0xAAAAAAAAu).bytes(), current, "", 210},
        {"negative Collector version", BootstrapStep::kVersion, WireWriter().int32(7).int32(-1).int32(0).int32(1).bytes(),
         current, lastUsed, 0},
        {"negative agent version", BootstrapStep::kAgentVersion,
         WireWriter().int32(7).int32(2).int32(-5).int32(1).bytes(), current, lastUsed, 0},
        {"CCSID 1201", BootstrapStep::kCcsid, WireWriter().int16(1201).bytes(), current, lastUsed, 0},
        {"CCSID 37", BootstrapStep::kCcsid, WireWriter().int16(37).bytes(), current, lastUsed, 0},
        {"negative URL count", BootstrapStep::kEndpointUrls, WireWriter().int16(-1).bytes(), {7, 0, 0, 2200},
         lastUsed, 0},
        {"65 URLs", BootstrapStep::kEndpointUrls, WireWriter().int16(65).bytes(), {7, 0, 0, 2200}, lastUsed, 0},
        {"file name of negative length", BootstrapStep::kFileName, WireWriter().shortTextHeader(-3).bytes(), current,
         target, 210},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes just the newer version's folder; deleting the whole agent folder would take the
        // last used library along.
        std::filesystem::remove_all(m_storagePath + "/agent/downloads/zelmok/native/7.2.0.5");
        BootstrapScript s = BootstrapScript::serving(kLibrary);
        s.collectorVersion = c.collector;
        // The Collector has endpoint URLs to send only when its decision is 1, so the replaced
        // step would otherwise not be reached.
        s.decision = c.step == BootstrapStep::kEndpointUrls ? 1 : 0;
        s.replace[c.step] = c.raw;
        m_behaviour->setScript(s);
        auto bootstrap = makeBootstrap();
        EXPECT_EQ(c.path, run(*bootstrap));
        EXPECT_EQ(c.acknowledgement, lastRecord().acknowledgement);
        if (c.path != target) {
            EXPECT_FALSE(exists(target));
        }
        EXPECT_FALSE(bootstrap->isBrisquel());
    }
}

TEST_F(BootstrapProtocolTest, FaultsAtEveryStepFallBackToTheLastUsedLibrary) {
    const std::string lastUsed = putLastUsed();
    // The steps at which the Collector breaks off, each of them once with a closed connection. The
    // garbage added below is limited to the two blobs.
    const BootstrapStep steps[] = {BootstrapStep::kVersion,       BootstrapStep::kCcsid,
                                   BootstrapStep::kHandshakeStatus, BootstrapStep::kRequestStatus,
                                   BootstrapStep::kDecision,      BootstrapStep::kAgentVersion,
                                   BootstrapStep::kFileName,      BootstrapStep::kDigest,
                                   BootstrapStep::kLibrary};
    struct Fault {
        BootstrapStep step;
        CollectorFault fault;
    };
    std::vector<Fault> faults;
    for (BootstrapStep step : steps) {
        faults.push_back({step, CollectorFault::kClose});
    }
    // Garbage in place of a blob fails its parity at once.
    faults.push_back({BootstrapStep::kDigest, CollectorFault::kGarbage});
    faults.push_back({BootstrapStep::kLibrary, CollectorFault::kGarbage});
    for (const Fault& f : faults) {
        SCOPED_TRACE(std::to_string(static_cast<int>(f.step)) + "/" + std::to_string(static_cast<int>(f.fault)));
        BootstrapScript s = BootstrapScript::failing(f.step, f.fault);
        // A failing script is made without a library, so the content is set here for the steps
        // that follow the digest.
        s.library = kLibrary;
        m_behaviour->setScript(s);
        auto bootstrap = makeBootstrap();
        const std::string path = run(*bootstrap);
        // Broken before the response is complete: the last used library; broken download: none.
        EXPECT_EQ(f.step == BootstrapStep::kLibrary ? std::string() : lastUsed, path) << m_log;
        // The record itself is not used. The call waits for the broken conversation to end before
        // the next script is put in, and keeps m_seen in step.
        lastRecord();
    }
    // A Collector that stays silent is bounded by the socket time-out.
    BootstrapScript silent = BootstrapScript::failing(BootstrapStep::kRequestStatus, CollectorFault::kSilent);
    m_behaviour->setScript(silent);
    // The time-out of 1 s is shorter than the budget of 2 s that run gives by default, so the
    // time-out is the limit reached first.
    auto bootstrap = makeBootstrap({"sotimeout=1"});
    EXPECT_EQ(lastUsed, run(*bootstrap));
}

// A Collector that stays silent, drips its answers a byte every 1.5 s or holds an answer back for 40 s, at
// the handshake or at the answer to the request, with the socket time-out at its default of 30 s: the
// conversation ends with the bootstrap's budget (a drip, whose every read gets a byte in time, included) and
// the last used library is taken. Every fault outlasts the socket time-out, so a conversation that waited for
// the Collector would take 30 s at least; the bound allows a loaded machine many seconds over the budget.
TEST_F(BootstrapProtocolTest, TheConversationEndsWithTheBudgetWhateverTheCollectorDoes) {
    const std::string lastUsed = putLastUsed();
    // The Collector's own read limit is raised far above the times measured here, so that it is
    // not the side that ends the conversation.
    m_collector.setReadTimeout(120000);
    constexpr int64_t kBudget = 2000000;
    testsupport::FaultTiming timing;
    timing.holdMs = 40000;
    for (BootstrapStep step : {BootstrapStep::kVersion, BootstrapStep::kRequestStatus}) {
        for (CollectorFault fault : {CollectorFault::kSilent, CollectorFault::kDrip, CollectorFault::kHold}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(step)) + "/" + std::to_string(static_cast<int>(fault)));
            BootstrapScript script = BootstrapScript::failing(step, fault, timing);
            script.library = kLibrary;
            m_behaviour->setScript(script);
            auto bootstrap = makeBootstrap({"sotimeout=30"});
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(lastUsed, run(*bootstrap, kBudget)) << m_log;
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // 2 s of budget and 18 s of slack make 20 s, which stays clearly below the 30 s that
            // waiting for the socket time-out would take.
            EXPECT_LT(seconds, kBudget / 1e6 + 18.0) << "the conversation outlasted its budget";
            // The newest connection belongs to this round. Closing it ends a fault that is still
            // going on at the Collector, so that lastRecord does not have to sit it out.
            m_collector.channel(m_collector.channelCount() - 1)->close();
            lastRecord();
        }
    }
}

// The library comes after the answer and may be large while the link is slow: a Collector that sends it
// steadily but slower than the whole of it fits into one socket time-out still delivers it (each piece of it
// has the time-out), while one that drips it a byte at a time is given up within about the time-out.
TEST_F(BootstrapProtocolTest, ASlowSteadyDownloadCompletesADrippedOneEndsWithTheSocketTimeOut) {
    // The returned path is not needed, but the library has to be there: the dripping case shows
    // that a broken download gives an empty path even when a last used library exists.
    putLastUsed();
    m_collector.setReadTimeout(120000);
    std::string large(6 * 1024 * 1024, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        // The bytes vary with their position, so a piece that is lost, repeated or out of place
        // changes the content. With equal bytes, swapped pieces would go unnoticed.
        large[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    struct Case {
        const char* name;
        std::string library;
        testsupport::FaultTiming timing;
        bool delivered;
    };
    // The steady case sends 6 MiB in 192 pieces of 32 KiB, 40 ms apart, which takes about 7.7 s
    // against a time-out of 5 s. The dripping one would need some 20 minutes for its 4096 bytes,
    // so it can end in time only if the launcher gives up.
    const Case cases[] = {
        // 32 KiB every 40 ms: a 64 KiB piece in a sixtieth of the socket time-out of 5 s, all of it in about
        // one and a half times that time-out.
        {"steady", large, testsupport::FaultTiming{8000, 40, 32 * 1024}, true},
        // A byte every 300 ms.
        {"dripping", std::string(4096, 'x'), testsupport::FaultTiming{8000, 300, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_storagePath + "/agent/downloads/zelmok/native/7.2.0.5");
        // Both cases use the same fault and differ only in the size and spacing of the pieces.
        BootstrapScript script = BootstrapScript::failing(BootstrapStep::kLibrary, CollectorFault::kDrip, c.timing);
        script.library = c.library;
        m_behaviour->setScript(script);
        auto bootstrap = makeBootstrap({"sotimeout=5"});
        const auto start = std::chrono::steady_clock::now();
        // The conversation before the download has all the time it needs.
        const std::string path = run(*bootstrap, 60000000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (c.delivered) {
            EXPECT_EQ(versioned("7.2.0.5"), path) << m_log;
            const std::string stored = testsupport::readFile(versioned("7.2.0.5"));
            // Compared with a plain == so that a failure prints the two sizes and not 6 MiB of
            // content.
            EXPECT_TRUE(stored == c.library) << stored.size() << " bytes stored of " << c.library.size();
        } else {
            // A broken download leaves no library.
            EXPECT_EQ(std::string(), path) << m_log;
            EXPECT_TRUE(logged("Error fetching agent binary")) << m_log;
            // 5 s for the time-out and 10 s for a loaded machine.
            EXPECT_LT(seconds, 5.0 + 10.0) << "the dripped download outlasted its time-out";
        }
        m_collector.channel(m_collector.channelCount() - 1)->close();
        lastRecord();
    }
}

// A socket time-out of 0 is none: the acknowledgement and the download after the answer wait as long as
// they need.
TEST_F(BootstrapProtocolTest, WithoutASocketTimeOutTheDownloadIsNotCutShort) {
    m_behaviour->setScript(BootstrapScript::serving(kLibrary));
    auto bootstrap = makeBootstrap({"sotimeout=0"});
    EXPECT_EQ(versioned("7.2.0.5"), run(*bootstrap)) << m_log;
    EXPECT_EQ(kLibrary, testsupport::readFile(versioned("7.2.0.5")));
    EXPECT_EQ(testsupport::kBootstrapDownloadRequest, lastRecord().acknowledgement);
}

// The launcher's check of a library it has already, a digest over the whole file, is no exchange with the
// Collector: a check that takes longer than the socket time-out (1 GiB here, a few seconds) still answers the
// Collector that the launcher has the version, and the library is used without a download.
TEST_F(BootstrapProtocolTest, AStoredLibraryWhoseCheckOutlastsTheSocketTimeOutIsStillAnswered) {
    if (sizeof(void*) < 8) {
        GTEST_SKIP() << "the emulated 32-bit build would take minutes to hash the large library";
    }
    constexpr off_t kLargeLibraryBytes = off_t{1} << 30;
    // The MD5 digest of 1 GiB of zero bytes (the sparse file below reads as such).
    constexpr unsigned char kLargeLibraryDigest[] = {0xcd, 0x57, 0x3c, 0xfa, 0xac, 0xe0, 0x7e, 0x79,
                                                     0x49, 0xbc, 0x0c, 0x46, 0x02, 0x89, 0x04, 0xff};
    const std::string stored = versioned("7.2.0.5");
    // putLibrary makes the folders and an empty file with the right modes. Growing it with
    // truncate then gives 1 GiB that reads as zeros, without writing the data.
    putLibrary(stored, std::string());
    ASSERT_EQ(0, truncate(stored.c_str(), kLargeLibraryBytes));
    BootstrapScript script = BootstrapScript::serving(kLibrary);
    // The Collector has to announce the digest of the stored file and not that of the small
    // library it serves. If the launcher took the file for a mismatch, the record would show a
    // download.
    script.digestOfLibrary = false;
    // The array has no terminating zero, so the length has to be given.
    script.digest.assign(reinterpret_cast<const char*>(kLargeLibraryDigest), sizeof kLargeLibraryDigest);
    m_behaviour->setScript(script);
    // The Collector waits for the answer as long as the check may take on a loaded machine.
    m_collector.setReadTimeout(300000);
    auto bootstrap = makeBootstrap({"sotimeout=1"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stored, run(*bootstrap, 60000000)) << m_log;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const BootstrapRecord record = lastRecord();
    EXPECT_EQ(testsupport::kResponseOk, record.acknowledgement) << "after " << seconds << " s\n" << m_log;
    EXPECT_FALSE(record.librarySent);
    // The time is printed and not checked, because it depends on the machine. It shows whether the
    // check did take longer than the 1 s time-out.
    std::printf("[ check      ] the conversation with the check of 1 GiB took %.1f s (socket time-out 1 s)\n",
                seconds);
}

TEST_F(BootstrapProtocolTest, LockHeldByASecondBootstrap) {
    const std::string target = versioned("7.2.0.5");
    // The lock file stands beside the library with .lck added to its name. Its folder does not
    // exist before the first download, so it is created here for the mutex to open.
    ASSERT_TRUE(testsupport::writeFileMakingDirs(target + ".lck", ""));
    m_behaviour->setScript(BootstrapScript::serving(kLibrary));
    {
        // Held for the whole inner block, so the launcher uses up its three attempts. It then
        // answers 200, because it will not store anything, and returns an empty path, as no last
        // used library has been put here.
        util::ProcessMutex held((target + ".lck").c_str());
        ASSERT_TRUE(held.lock());
        auto bootstrap = makeBootstrap({"loglevelcon=warning"});
        EXPECT_EQ("", run(*bootstrap));
        EXPECT_EQ(200, lastRecord().acknowledgement);
        EXPECT_TRUE(logged("Could not acquire interprocess lock")) << m_log;
        EXPECT_FALSE(exists(target));
    }
    // Two bootstraps at once: one downloads, the other uses its file.
    auto first = makeBootstrap();
    auto second = makeBootstrap();
    BootstrapTimings patient = fastTimings();
    // With only three attempts, the bootstrap that comes second could give up while the first is
    // still downloading. This many let it wait and then find the finished file.
    patient.lockAttempts = 5000;
    first->setTimings(patient);
    second->setTimings(patient);
    util::String firstPath;
    util::String secondPath;
    captureLog([&] {
        std::thread other([&] { second->bootstrap(2000000, secondPath); });
        first->bootstrap(2000000, firstPath);
        other.join();
    });
    EXPECT_EQ(target, std::string(firstPath.c_str()));
    EXPECT_EQ(target, std::string(secondPath.c_str()));
    // One conversation comes from the locked case above and two from the pair, so the records at 1
    // and 2 belong to the pair.
    ASSERT_TRUE(m_collector.waitFor([&] { return m_behaviour->finishedConversations() == 3; }));
    const std::vector<BootstrapRecord> records = m_behaviour->records();
    // Either of the two may win the lock, so the test adds up the comparisons: exactly one asked
    // for the library and exactly one did without.
    EXPECT_EQ(1, (records[1].acknowledgement == 210) + (records[2].acknowledgement == 210));
    EXPECT_EQ(1, (records[1].acknowledgement == 200) + (records[2].acknowledgement == 200));
    EXPECT_EQ(kLibrary, readFile(target));
}

TEST_F(BootstrapProtocolTest, StopCutsTheConnectBackOffShort) {
    // No Collector listens: every round is refused and followed by a long pause.
    m_collector.refuseConnections();
    // The test has to read the log while the bootstrap is still running, and captureLog hands its
    // text over only at the end. A file can be read at any time.
    const std::string logFile = m_root.file("bootstrap.log");
    auto bootstrap = makeBootstrap();
    BootstrapTimings slow = fastTimings();
    // Each pause is meant to be longer than the 30 s allowed below, and the budget is 120 s, so
    // only the stop request can end the run in time.
    slow.refusedBackOff = 60000000;
    slow.retryBackOff = 60000000;
    bootstrap->setTimings(slow);
    bootstrap->getLog()->setConsoleLevel(util::Log::kNone);
    bootstrap->getLog()->setFileLevel(util::Log::kInfo);
    ASSERT_EQ(APR_SUCCESS, bootstrap->getLog()->setFile(false, logFile.c_str(), 1 << 20, false, false));
    launcher::StopToken token;
    bootstrap->setStopToken(&token);
    // Declared after the token and the bootstrap and so destroyed before both, which ends the
    // attachment while the two still exist.
    launcher::StopToken::Attachment attachment(&token, *bootstrap);
    util::String path;
    apr_status_t status = APR_SUCCESS;
    const auto start = std::chrono::steady_clock::now();
    // The worker writes status and path without a lock, so they may be read only after the join
    // below.
    std::thread worker([&] { status = bootstrap->bootstrap(120000000, path); });
    // (The log file's name gets a rotation number.)
    EXPECT_TRUE(launchertest::waitUntil([&] {
        for (const std::string& name : testsupport::listDir(m_root.path())) {
            // "Error connecting" in the log shows that a round has been refused and the pause
            // follows. Stopping earlier could end the run before it ever came to a back-off.
            if (name.find("bootstrap") == 0 && readFile(m_root.file(name)).find("Error connecting") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    token.requestStop();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(APR_SUCCESS, status);
    EXPECT_TRUE(path.isEmpty());
    EXPECT_TRUE(bootstrap->isStopRequested());
    // The launcher's own stop is no failure: it is said as such, not as the platform's EINTR at severe.
    std::string log;
    // Read again after the worker has ended, over all files with the prefix, so that the closing
    // messages are included whatever number the file name got.
    for (const std::string& name : testsupport::listDir(m_root.path())) {
        if (name.find("bootstrap") == 0) {
            log += readFile(m_root.file(name));
        }
    }
    EXPECT_NE(std::string::npos, log.find("Stopped while connecting to Server/Collector")) << log;
    EXPECT_EQ(std::string::npos, log.find("Unable to connect to Server/Collector")) << log;
}

TEST_F(BootstrapProtocolTest, StopEndsAReadBlockedOnASilentCollector) {
    m_behaviour->setScript(BootstrapScript::failing(BootstrapStep::kRequestStatus, CollectorFault::kStall));
    auto bootstrap = makeBootstrap({"sotimeout=60"});
    launcher::StopToken token;
    bootstrap->setStopToken(&token);
    launcher::StopToken::Attachment attachment(&token, *bootstrap);
    util::String path;
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] { captureLog([&] { bootstrap->bootstrap(2000000, path); }); });
    // Waits until the Collector has the launcher's request. From then on the launcher waits for an
    // answer that does not come, and that read is what the stop has to interrupt.
    ASSERT_TRUE(m_collector.waitFor([&] {
        const std::vector<BootstrapRecord> records = m_behaviour->records();
        return !records.empty() && records.back().requestReceived;
    }));
    token.requestStop();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // No last used library was stored in this test, and a stopped bootstrap returns no path.
    EXPECT_TRUE(path.isEmpty());
    // The only connection of this test; closing it lets go of the stalled conversation on the
    // Collector's side.
    m_collector.channel(0)->close();
}

}  // namespace
