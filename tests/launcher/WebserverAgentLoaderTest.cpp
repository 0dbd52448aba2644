/*
 * Runs the real launcher functions in the test process and judges them by three things: the
 * result, the captured log and the lines that the loaded test core writes. The fixture gives a
 * test its own folder with storage and bin, clears the settings variables and opens the pipe. A
 * test then writes the settings file, puts a library in place where it needs one, starts the
 * bootstrap and compares events() with the calls it expects. Since events() hands out a line once,
 * the point at which a test calls it decides which step the lines belong to.
 */
#include "launcher/WebserverAgentLoader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "launcher/LauncherTestSupport.h"
#include "launcher/OptionsStringConsumer.h"
#include "launcher/StopToken.h"
#include "support/BootstrapCollector.h"
#include "support/FakeCollector.h"
#include "support/TestHelpers.h"
#include "util/Version.h"

// The web server bootstrap in this process: its settings file, the local library told the folder it came
// from, the hand-over to the newer product through an option consumer, and the loader pair of the web
// server kind. The test core stands in for the web server agent library; its calls arrive as lines on a
// pipe. The agent path of this process is set once for the binary (process-wide).
namespace {

using launchertest::captureLog;
using testsupport::BootstrapBehaviour;
using testsupport::BootstrapScript;
using testsupport::ScopedEnv;

// A consumer that keeps what it was given.
class RecordingConsumer : public launcher::OptionsStringConsumer {
public:
    // Called by the bootstrap during the hand-over. The text is copied into a std::string so that
    // the test can look at it after the run.
    void consume(const util::String& options, bool, util::Log*) override {
        m_options = options.c_str();
        // Noted inside the call because the section is there only while consume runs; the
        // hand-over test checks that the pointer is null again afterwards.
        m_sectionSeen = getConfigSection() != nullptr;
    }
    util::String getEnvironmentName() const override { return "Test"; }
    std::string m_options;
    bool m_sectionSeen = false;
};

// The environment overrides live in m_env until the fixture is destroyed, which is after TearDown.
// The bootstraps that the tests declare are locals of the test body, so their libraries write
// "unload" while the pipe is still open.
class WebserverAgentLoaderTest : public ::testing::Test {
protected:
    // The order matters: the storage folder must exist before QV_STORAGE points to it, and the
    // pipe must be open before its descriptor number can go into QVTEST_CORE_EVENT_FD.
    void SetUp() override {
        // Settings from the shell that runs the tests would otherwise mix with those of the file.
        // QVTEST_CORE_MODE belongs to the test core, which falls back to "run" without it.
        for (const char* name : {"QV_AGENTNAME", "QV_HOME", "QVD_HOME", "QV_LOGFILE", "QV_DEBUGFLAGS",
                                 "QV_LOGLEVELFILE", "QV_LOGLEVELCON", "QV_COLLECTORLIST", "QV_SERVER",
                                 "QV_NOBOOTSTRAP", "QV_NGINX_OPTIONS", "QVTEST_CORE_MODE"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
        m_storage = m_root.file("storage");
        ASSERT_EQ(0, mkdir(m_storage.c_str(), 0700));
        m_env.push_back(std::make_unique<ScopedEnv>("QV_STORAGE", m_storage.c_str()));
        const std::string bin = m_root.file("bin");
        ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
        // The agent path of the launcher: its executable in bin.
        util::storeAgentCorePath((bin + "/qvwsagent").c_str());
        // Non-blocking, so that events() returns when the pipe is empty instead of waiting for a
        // core that has nothing more to write.
        ASSERT_EQ(0, pipe2(m_events, O_CLOEXEC | O_NONBLOCK));
        m_env.push_back(
            std::make_unique<ScopedEnv>("QVTEST_CORE_EVENT_FD", std::to_string(m_events[1]).c_str()));
    }
    void TearDown() override {
        // The override outlasts a single bootstrap, so a test that sets one must not pass it on to
        // the next.
        launcher::setBootstrapAgentPathOverride("");
        close(m_events[0]);
        close(m_events[1]);
    }

    // The library lies in a folder named after the platform below bin, for example
    // bin/<platform>/libqvwsagent.so. The test core reports this full path in its
    // "setAgentCorePath" line.
    std::string localLibrary(const std::string& file = "libqvwsagent.so") const {
        return m_root.file("bin") + "/" + launcher::PlatformKinds::ofThisBuild().toString().c_str() + "/" +
               file;
    }
    bool writeSettings(const std::string& text) {
        return testsupport::writeFileMakingDirs(m_storage + "/agent/conf/qvwsagent.ini", text);
    }
    // The lines the test core wrote since the last call.
    std::vector<std::string> events() {
        char buffer[4096];
        ssize_t got;
        // On an empty pipe read gives -1, which ends the loop. The write end stays open in this
        // process, so there is no end of file to wait for.
        while ((got = read(m_events[0], buffer, sizeof buffer)) > 0) {
            m_pending.append(buffer, static_cast<size_t>(got));
        }
        std::vector<std::string> lines;
        size_t end;
        // Only whole lines are handed out. With "start\nru" pending, the result is "start", and
        // "ru" stays in m_pending until a later call reads the rest.
        while ((end = m_pending.find('\n')) != std::string::npos) {
            lines.push_back(m_pending.substr(0, end));
            m_pending.erase(0, end + 1);
        }
        return lines;
    }
    // Keeps the log of this run in m_log in place of the previous one, so logged() answers for the
    // latest capture only. A null consumer means a run without a hand-over target.
    bool run(launcher::Bootstrap& bootstrap, launcher::OptionsStringConsumer* consumer = nullptr,
             const char* library = "qvwsagent") {
        bool result = false;
        m_log = captureLog([&] {
            result = launcher::setBootstrapAgentPath("qvwsagent", bootstrap, library, library, consumer);
        });
        return result;
    }
    bool logged(const std::string& text) const { return m_log.find(text) != std::string::npos; }

    testsupport::TempDir m_root;
    std::string m_storage;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    // Read end, then write end; -1 until SetUp has made the pipe.
    int m_events[2] = {-1, -1};
    std::string m_pending;
    std::string m_log;
};

// Two different failures: a file that cannot be read, and one that can be read but holds no usable
// settings.
TEST_F(WebserverAgentLoaderTest, TheSettingsFileMustBeThere) {
    launchertest::TestBootstrap bootstrap;
    EXPECT_FALSE(run(bootstrap));
    EXPECT_TRUE(logged("bootstrap: Input/output error while reading configuration file '" + m_storage +
                       "/agent/conf/qvwsagent.ini'"))
        << m_log;

    // The file now exists but is one run of 200000 '#' characters with no setting in it. The error
    // moves from reading to configuration, and the log shows what was parsed.
    ASSERT_TRUE(writeSettings(std::string(200000, '#')));
    launchertest::TestBootstrap other;
    EXPECT_FALSE(run(other));
    EXPECT_TRUE(logged("bootstrap: Error in configuration:")) << m_log;
    EXPECT_TRUE(logged("bootstrap: Parsed configuration:")) << m_log;
    EXPECT_TRUE(events().empty());
}

// With nobootstrap=true the launcher takes the library from bin and needs no answer from the
// server, whose .invalid name is reserved and never resolves.
TEST_F(WebserverAgentLoaderTest, TheLocalLibraryLearnsTheFolderItCameFrom) {
    ASSERT_TRUE(
        writeSettings("name=web1\nserver=collector.invalid:9998\nnobootstrap=true\nconsoleloglevel=info\n"));
    ASSERT_TRUE(launchertest::putTestCore(localLibrary()));
    {
        launchertest::TestBootstrap bootstrap;
        EXPECT_TRUE(run(bootstrap)) << m_log;
        EXPECT_FALSE(bootstrap.isBrisquel());
        EXPECT_EQ(16, bootstrap.getTechnologyType());
        // The whole list is compared, so the order of the calls counts as well. The folder passed
        // last is bin itself, not the platform folder below it that holds the library.
        const std::vector<std::string> expected = {"setBootstrapped 7.2.0.1697",
                                                   "setAgentCorePath " + localLibrary(), "setWaitConsumed 0",
                                                   "setBootstrapAgentPath " + m_root.file("bin")};
        EXPECT_EQ(expected, events()) << m_log;
    }
    // The bootstrap went out of scope, and with it the library; its destructor function writes
    // this line.
    EXPECT_EQ(std::vector<std::string>{"unload"}, events());

    // The override replaces the folder; one that is too long is refused, never cut.
    EXPECT_FALSE(launcher::setBootstrapAgentPathOverride(std::string(4096, 'o').c_str()));
    EXPECT_TRUE(launcher::setBootstrapAgentPathOverride(("/" + std::string(4094, 'o')).c_str()));
    EXPECT_TRUE(launcher::setBootstrapAgentPathOverride("/opt/override"));
    launchertest::TestBootstrap bootstrap;
    EXPECT_TRUE(run(bootstrap)) << m_log;
    const std::vector<std::string> lines = events();
    ASSERT_FALSE(lines.empty());
    // The folder is the last thing the library is told, and this bootstrap is still alive, so no
    // "unload" can follow yet.
    EXPECT_EQ("setBootstrapAgentPath /opt/override", lines.back());
}

TEST_F(WebserverAgentLoaderTest, AMissingBootstrapAgentPathExportIsAWarning) {
    // A library without the export: a warning, and the bootstrap succeeds.
    ASSERT_TRUE(
        writeSettings("name=web1\nserver=collector.invalid:9998\nnobootstrap=true\nconsoleloglevel=info\n"));
    ASSERT_TRUE(launchertest::putBareTestCore(localLibrary()));
    launchertest::TestBootstrap bootstrap;
    EXPECT_TRUE(run(bootstrap)) << m_log;
    // Only the fixed text around the reason is checked, since the reason itself depends on the
    // loader of the system.
    EXPECT_TRUE(logged("bootstrap: DSO error: setBootstrapAgentPath: ")) << m_log;
    EXPECT_TRUE(logged(" -- ignoring")) << m_log;
}

TEST_F(WebserverAgentLoaderTest, TheHandOverGivesTheOptionTextToTheConsumer) {
    // Declared before the bootstrap and so destroyed after it: the collector is there for as long
    // as the bootstrap may use it.
    testsupport::FakeCollector collector;
    auto behaviour = std::make_shared<BootstrapBehaviour>();
    BootstrapScript script = BootstrapScript::serving(launchertest::testCoreBytes());
    script.collectorVersion = {7, 1, 0, 1377};
    script.decision = 1;
    script.endpointUrls = {"http://127.0.0.1:1/communication"};
    script.fileName = "libqvwsagent.so";
    behaviour->setScript(script);
    collector.setBehaviour(testsupport::kBootstrapChannelType, behaviour);
    // No nobootstrap here, so the launcher asks the fake collector, which serves the library bytes
    // and the endpoint address of the script.
    ASSERT_TRUE(writeSettings("server=127.0.0.1:" + std::to_string(collector.port()) +
                              "\nconsoleloglevel=info\nname=web1\nremovetag=true\nstorage=" + m_storage +
                              "\n"));
    launchertest::TestBootstrap bootstrap;
    launcher::BootstrapTimings timings;
    timings.probeTimeout = 500000;
    bootstrap.setTimings(timings);
    RecordingConsumer consumer;
    EXPECT_TRUE(run(bootstrap, &consumer)) << m_log;
    EXPECT_TRUE(bootstrap.isBrisquel());
    EXPECT_TRUE(consumer.m_sectionSeen);
    EXPECT_EQ(nullptr, consumer.getConfigSection());
    // Position 0 means that the text starts with these options. The environment name comes from
    // the consumer's getEnvironmentName.
    EXPECT_EQ(0u, consumer.m_options.find("name=web1,environmentname=Test,server=")) << consumer.m_options;
    EXPECT_NE(std::string::npos, consumer.m_options.find("http://127.0.0.1:1/communication"))
        << consumer.m_options;
    EXPECT_NE(std::string::npos, consumer.m_options.find(",storage=" + m_storage + ",trellwaytagging=false"))
        << consumer.m_options;
    // The library was loaded, but not told a folder.
    const std::vector<std::string> lines = events();
    ASSERT_FALSE(lines.empty());
    // This is not the version the collector reported, which the script sets to 7.1.0.1377.
    EXPECT_EQ("setBootstrapped 7.2.0.1697", lines[0]);
    for (const std::string& line : lines) {
        EXPECT_EQ(std::string::npos, line.find("setBootstrapAgentPath")) << line;
    }

    // The nginx consumer puts the text into QV_NGINX_OPTIONS.
    launcher::NginxOptionsStringConsumer nginx;
    EXPECT_EQ("Nginx", std::string(nginx.getEnvironmentName().c_str()));
    // The text is taken over as it is, even with an empty server, and no log is needed. SetUp
    // cleared the variable, so the value read next was put there by this call.
    nginx.consume("name=a,server=", false, nullptr);
    EXPECT_STREQ("name=a,server=", getenv("QV_NGINX_OPTIONS"));
}

// Two services share one bootstrap: the library is set up once, but its factory runs for both
// requests.
TEST_F(WebserverAgentLoaderTest, TheWebServerKindCallsTheLoadedFactoryAgain) {
    ASSERT_TRUE(writeSettings(
        "name=web1\nserver=collector.invalid:9998\nnobootstrap=true\nconsoleloglevel=warning\n"));
    ASSERT_TRUE(launchertest::putTestCore(localLibrary()));
    launcher::StopToken stop;
    std::string program = m_root.file("bin") + "/qvwsagent";
    std::string argument = "-instance";
    // The factory takes writable char pointers, so the arguments point into the two strings, which
    // must outlive the calls. The closing null is not counted in the 2.
    char* argv[] = {&program[0], &argument[0], nullptr};
    launcher::ServiceTable* first = nullptr;
    launcher::ServiceTable* second = nullptr;
    m_log = captureLog([&] {
        first = launcher::getWebserverAgentService(2, argv, stop);
        second = launcher::getWebserverAgentService(2, argv, stop);
    });
    ASSERT_NE(nullptr, first) << m_log;
    ASSERT_NE(nullptr, second) << m_log;
    ASSERT_NE(nullptr, launcher::getWebserverAgentBootstrap());
    std::vector<std::string> lines = events();
    const std::string factory = "getWebserverAgentService 2 " + program + " -instance";
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), std::string("setBootstrapped 7.2.0.1697")));
    EXPECT_EQ(2, std::count(lines.begin(), lines.end(), factory));

    // The release hands each table back without a stop; the last one unloads the library.
    launcher::releaseWebserverAgentService(second, launcher::ReleaseMode::kUnload);
    EXPECT_NE(nullptr, launcher::getWebserverAgentBootstrap());
    EXPECT_EQ(std::vector<std::string>{"release"}, events());
    launcher::releaseWebserverAgentService(first, launcher::ReleaseMode::kUnload);
    EXPECT_EQ(nullptr, launcher::getWebserverAgentBootstrap());
    EXPECT_EQ((std::vector<std::string>{"release", "unload"}), events());
    // A null table is accepted and leads to no call into the library.
    launcher::releaseWebserverAgentService(nullptr, launcher::ReleaseMode::kUnload);
    EXPECT_TRUE(events().empty());
}

// The first attempt fails for want of a settings file, the second after the library was found. In
// both cases the caller gets null and no bootstrap stays behind, so a later attempt can start
// afresh.
TEST_F(WebserverAgentLoaderTest, AFailedWebServerBootstrapLeavesNothingBehind) {
    launcher::StopToken stop;
    std::string program = m_root.file("bin") + "/qvwsagent";
    char* argv[] = {&program[0], nullptr};
    launcher::ServiceTable* table = nullptr;
    m_log = captureLog([&] { table = launcher::getWebserverAgentService(1, argv, stop); });
    EXPECT_EQ(nullptr, table);
    EXPECT_EQ(nullptr, launcher::getWebserverAgentBootstrap());

    // A library without the factory.
    ASSERT_TRUE(writeSettings(
        "name=web1\nserver=collector.invalid:9998\nnobootstrap=true\nconsoleloglevel=severe\n"));
    ASSERT_TRUE(launchertest::putBareTestCore(localLibrary()));
    m_log = captureLog([&] { table = launcher::getWebserverAgentService(1, argv, stop); });
    EXPECT_EQ(nullptr, table);
    // This message must appear even though the settings ask for severe messages only.
    EXPECT_TRUE(logged("bootstrap: DSO error: getWebserverAgentService: ")) << m_log;
    EXPECT_EQ(nullptr, launcher::getWebserverAgentBootstrap());
}

}  // namespace
