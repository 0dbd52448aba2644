// The launcher program as a child process with a private storage and the test core: signals, the restart
// limit, program names, failures and the whole road from the fake Collector to the running service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LauncherProcess.h"
#include "LauncherTestSupport.h"
#include "launcher/AgentStorage.h"
#include "support/BootstrapCollector.h"
#include "support/FakeCollector.h"
#include "support/LoopbackServer.h"
#include "support/ZHandshakePeer.h"
#include "support/ZLibraryServing.h"

namespace {

using launchertest::LauncherInstallation;
using launchertest::LauncherProcess;
using testsupport::BootstrapBehaviour;
using testsupport::BootstrapRecord;
using testsupport::BootstrapScript;
using testsupport::BootstrapStep;
using testsupport::CollectorFault;

// Generous bounds: sanitizer builds and emulation are slow; every wait ends as soon as its event comes.
constexpr int kEventWaitMs = 60000;
// waitForExit() gives -1 when this bound passes, a value no ended child can give, so a time-out
// never looks like an exit status.
constexpr int kExitWaitMs = 60000;

// GoogleTest builds a new fixture for each test, so every test begins with an empty storage. The
// launchers started within one test share that storage, which is how a later run can find what an
// earlier one stored.
class LauncherProcessTest : public ::testing::Test {
protected:
    // The platform text becomes the folder below bin where installLocalModule() puts a library. It
    // is taken from this build so that it agrees with the launcher built alongside.
    LauncherProcessTest() : m_installation(launcher::PlatformKinds::ofThisBuild().toString().c_str()) {}

    // Can be called repeatedly for one name: install() accepts a program that is already there.
    // The process is held by pointer because it can be neither copied nor moved, and its
    // destructor kills and reaps a child that still runs, so a test that leaves early through an
    // ASSERT leaves no launcher behind.
    std::unique_ptr<LauncherProcess> start(const std::string& name, std::vector<std::string> arguments,
                                           const std::string& mode = "run") {
        // On failure install() returns an empty path. A function with a result cannot use ASSERT,
        // so the failure is recorded here and the start is still tried.
        const std::string program = m_installation.install(name);
        EXPECT_FALSE(program.empty());
        auto process = std::make_unique<LauncherProcess>(program, arguments, m_installation.environment(mode));
        EXPECT_TRUE(process->started());
        return process;
    }

    // Runs the launcher to its end (no signal) and returns its exit status.
    int runToEnd(LauncherProcess& process) {
        // The wait reads until output, error and event pipes have all reached their end and only
        // then reaps the child. After it, err() and events() are complete and can be compared as a
        // whole.
        const int status = process.waitForExit(kExitWaitMs);
        EXPECT_NE(-1, status) << process.err();
        return status;
    }

    // The events of a run of the local module that a stop signal ended: the set-up calls, the factory's line,
    // the service's run and stop, then the release's stop and the unload.
    static std::vector<std::string> stoppedLocalRun(const std::string& module, const std::string& factory) {
        // The factory line comes whole from the caller because it differs by kind. The number in
        // it counts the arguments that follow: "getHostAgentService 2 nobootstrap=true
        // loglevelcon=warning" has two.
        return {"setBootstrapped 7.2.0.1697", "setAgentCorePath " + module, "setWaitConsumed 0", factory, "start",
                "run", "stop", "run-end 0", "stop", "release", "unload"};
    }

    // Outlives the locals of a test body, so each child process object is gone before the folders
    // it worked in.
    LauncherInstallation m_installation;
};

TEST_F(LauncherProcessTest, StopSignalsEndTheRunningServiceOnce) {
    // With nobootstrap=true no Collector takes part; the library has to be in place before the
    // launcher starts.
    ASSERT_TRUE(m_installation.installLocalModule());
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        auto process = start("qvhostagent", {"nobootstrap=true", "loglevelcon=warning"});
        // The signal must not be sent before the service runs. An earlier one could end the
        // launcher during set-up, and the event list would then be shorter than the expected one.
        ASSERT_TRUE(process->waitForEvent("run", kEventWaitMs)) << process->err();
        // Neither of these stops the launcher.
        process->signal(SIGHUP);
        process->signal(SIGPIPE);
        process->signal(signo);
        // A signal left to its default action would show as 128 plus its number: 129 for SIGHUP,
        // 141 for SIGPIPE, 143 for SIGTERM, 130 for SIGINT. Zero therefore means that the launcher
        // survived the first two and ended by itself on the last.
        EXPECT_EQ(0, process->waitForExit(kExitWaitMs)) << process->err();
        // The lists are compared whole, so an additional "stop" or a second "run" fails the test
        // just as a lacking line does.
        EXPECT_EQ(stoppedLocalRun(m_installation.localModule(),
                                  "getHostAgentService 2 nobootstrap=true loglevelcon=warning"),
                  process->events())
            << process->err();
    }
}

TEST_F(LauncherProcessTest, StopDuringAStalledBootstrapEndsAtOnce) {
    testsupport::FakeCollector collector;
    auto behaviour = std::make_shared<BootstrapBehaviour>();
    behaviour->setScript(BootstrapScript::failing(BootstrapStep::kVersion, CollectorFault::kStall));
    collector.setBehaviour(testsupport::kBootstrapChannelType, behaviour);
    // A usable local library is present on purpose: the empty event list at the end then also
    // shows that the interrupted bootstrap did not fall back to it.
    ASSERT_TRUE(m_installation.installLocalModule());
    auto process = start("qvhostagent", {"server=127.0.0.1:" + std::to_string(collector.port()), "sotimeout=600",
                                         "loglevelcon=severe"});
    // The launcher sent its handshake and waits for the Collector's version, which never comes.
    ASSERT_TRUE(collector.waitFor(
        [&] {
            // The condition is evaluated before any connection has come too, so the list is tested
            // for being empty before its first record is touched.
            const std::vector<BootstrapRecord> records = behaviour->records();
            return !records.empty() && !records[0].launcherVersion.empty();
        },
        kEventWaitMs));
    // Taken before the signal is sent, so the measured time covers the whole reaction. The limit
    // of 30 seconds is tighter than the 60 that waitForExit() grants; an exit after 40 seconds
    // would pass the wait but fail the comparison.
    const auto signalled = std::chrono::steady_clock::now();
    process->signal(SIGTERM);
    EXPECT_EQ(0, process->waitForExit(kExitWaitMs)) << process->err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(30));
    // Nothing was loaded.
    EXPECT_TRUE(process->events().empty()) << process->err();
    // The test closes the Collector's end only after the exit has been checked, so the launcher
    // cannot owe its end to this close.
    collector.channel(0)->close();
}

TEST_F(LauncherProcessTest, RestartsComeFromNewBootstrapsAndAreLimited) {
    testsupport::FakeCollector collector;
    auto behaviour = std::make_shared<BootstrapBehaviour>();
    behaviour->setScript(BootstrapScript::serving(launchertest::testCoreBytes()));
    collector.setBehaviour(testsupport::kBootstrapChannelType, behaviour);
    const std::string name = "qvhostagent";
    auto process = start(name, {"server=127.0.0.1:" + std::to_string(collector.port()), "loglevelcon=severe"},
                         "restart");
    // No signal is sent here: the launcher has to give up by itself, and with a failure status.
    EXPECT_EQ(1, runToEnd(*process));
    // The same path that install() built and the launcher was started with; the message is
    // expected to name the program in full.
    const std::string program = m_installation.binFolder() + "/" + name;
    EXPECT_NE(std::string::npos,
              process->err().find("Too many restart tries during last 30 seconds. Terminating " + program + ".\n"))
        << process->err();
    // The first creation, the first re-creation (never quick) and three quick ones: each a whole bootstrap,
    // each core released and unloaded before the next.
    EXPECT_EQ(5, process->countEvents("start"));
    // countEvents() compares whole lines, so this also fixes the result of each run: one that
    // ended with "run-end 0" would not be counted.
    EXPECT_EQ(5, process->countEvents("run-end 23"));
    EXPECT_EQ(5, process->countEvents("release"));
    EXPECT_EQ(5, process->countEvents("unload"));
    // The launcher's exit does not prove that the fake Collector has finished its side. Waiting
    // for the fifth conversation makes the records complete before they are read, and the
    // assertion guards the access to records[0].
    ASSERT_TRUE(collector.waitFor([&] { return behaviour->finishedConversations() == 5; }));
    const std::vector<BootstrapRecord> records = behaviour->records();
    // The storage is empty at the first bootstrap, so the core is downloaded and acknowledged with
    // 210. The later four find it stored and answer 200.
    EXPECT_EQ(210, records[0].acknowledgement);
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(200, records[i].acknowledgement);
    }
}

TEST_F(LauncherProcessTest, TheProgramNameSelectsTheKind) {
    // A null err or out means that this stream is not checked for the case.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* err;
        const char* out;
    };
    // Only the last suffix is cut from the name: "qvhostagent.sh.old" becomes "qvhostagent.sh",
    // which is still unknown. "QVHostAgent.bin" becomes a known name once its suffix is dropped
    // and its case ignored, and its arguments lead to the usage text with status 0.
    const Case cases[] = {
        {"qvagentlauncher", {}, 1, "qvagentlauncher is an unknown Agent Launcher\n", nullptr},
        {"qvhostagent.sh.old", {}, 1, "qvhostagent.sh is an unknown Agent Launcher\n", nullptr},
        {"QVHostAgent.bin", {"server=nowhere.invalid", "-instance", "x"}, 0, nullptr, "Usage: qvhostagent [options]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = start(c.name, c.arguments);
        EXPECT_EQ(c.status, runToEnd(*process)) << process->err();
        if (c.err != nullptr) {
            EXPECT_NE(std::string::npos, process->err().find(c.err)) << process->err();
        }
        if (c.out != nullptr) {
            // Position 0 demands that the output begins with the usage text, while the error text
            // above may stand anywhere in its stream.
            EXPECT_EQ(0u, process->out().find(c.out)) << process->out();
        }
        EXPECT_TRUE(process->events().empty());
    }
}

TEST_F(LauncherProcessTest, FailuresAreReportedAsFailures) {
    // No library at all.
    auto process = start("qvhostagent", {"nobootstrap=true", "loglevelcon=severe"});
    // This part has to come before installLocalModule(), because the installation is shared by all
    // three parts and a library once installed stays there.
    EXPECT_EQ(1, runToEnd(*process));
    EXPECT_NE(std::string::npos, process->err().find("No valid agent binary found!")) << process->err();

    // A core that hands out no service.
    ASSERT_TRUE(m_installation.installLocalModule());
    process = start("qvhostagent", {"nobootstrap=true", "loglevelcon=none"}, "notable");
    EXPECT_EQ(1, runToEnd(*process));
    // The library was loaded although it gave no service, so it has to be unloaded again on this
    // path as well.
    EXPECT_EQ(1, process->countEvents("unload"));

    // A start that fails while a thread of the core runs: the core is stopped and released but stays loaded
    // until the process ends (its exit hook runs before its unload).
    process = start("qvhostagent", {"nobootstrap=true", "loglevelcon=none"}, "failstart");
    EXPECT_EQ(1, runToEnd(*process)) << process->err();
    // The comparisons below form one chain: start, stop, release, exit, unload. In an ordinary
    // stopped run "unload" follows "release" directly, with no "exit" between them.
    const int release = process->indexOf("release");
    const int exitHook = process->indexOf("exit");
    const int unload = process->indexOf("unload");
    EXPECT_LT(process->indexOf("start"), process->indexOf("stop"));
    EXPECT_LT(process->indexOf("stop"), release);
    EXPECT_LT(release, exitHook);
    EXPECT_LT(exitHook, unload);
}

TEST_F(LauncherProcessTest, TheCoreComesFromTheCollector) {
    testsupport::FakeCollector collector;
    auto behaviour = std::make_shared<BootstrapBehaviour>();
    behaviour->setScript(BootstrapScript::serving(launchertest::testCoreBytes()));
    collector.setBehaviour(testsupport::kBootstrapChannelType, behaviour);
    // The version folder is the one serving() announces when it is given no version of its own.
    const std::string stored = m_installation.storage() + "/agent/downloads/zelmok/native/7.2.0.5/" +
                               launcher::PlatformKinds::ofThisBuild().toString().c_str() + "/libqvagentcore.so";
    // Both runs use the same storage and the same Collector; the second differs only in what the
    // first left on disk.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto process = start("qvhostagent", {"server=127.0.0.1:" + std::to_string(collector.port()),
                                             "loglevelcon=warning"});
        ASSERT_TRUE(process->waitForEvent("run", kEventWaitMs)) << process->err();
        process->signal(SIGTERM);
        EXPECT_EQ(0, process->waitForExit(kExitWaitMs)) << process->err();
        // Index 0 is left to the "setBootstrapped" line. The next two checks compare prefixes
        // only, as the waiting time and the Collector's port differ from run to run.
        EXPECT_EQ(1, process->indexOf("setAgentCorePath " + stored)) << process->err();
        EXPECT_EQ(2, process->indexOf("setWaitConsumed ", true));
        EXPECT_EQ(3, process->indexOf("getHostAgentService 2 server=", true));
        // Run 0 waits for one finished conversation and run 1 for two, so the record at index run
        // exists and is complete when it is read.
        ASSERT_TRUE(collector.waitFor([&] { return behaviour->finishedConversations() == static_cast<size_t>(run + 1); }));
        const BootstrapRecord record = behaviour->records()[static_cast<size_t>(run)];
        // Downloaded the first time (with the warning of a plain connection), found the second.
        EXPECT_EQ(run == 0 ? 210 : 200, record.acknowledgement);
        // Compares two truth values: the first run must print the warning and the second must not.
        EXPECT_EQ(run == 0, process->err().find("downloaded without TLS") != std::string::npos) << process->err();
        EXPECT_EQ("host", record.agentName.bytes);
        EXPECT_EQ(launchertest::testCoreBytes(), testsupport::readFile(stored));
    }
}

TEST_F(LauncherProcessTest, ATruncatedCoreWhoseDigestMatchesIsRefusedAndNeverRemembered) {
    // The Collector sends a part of the core with the digest of that part: the digest check passes.
    const std::string part = launchertest::truncatedTestCore();
    // An empty part would test an empty download instead of a library that is cut short.
    ASSERT_FALSE(part.empty());
    testsupport::FakeCollector collector;
    auto behaviour = std::make_shared<BootstrapBehaviour>();
    behaviour->setScript(BootstrapScript::serving(part, {7, 2, 0, 6}));
    collector.setBehaviour(testsupport::kBootstrapChannelType, behaviour);
    const std::string platform = launcher::PlatformKinds::ofThisBuild().toString().c_str();
    // The file where the launcher would keep the path of an accepted core for this platform and
    // agent kind. It must be absent after both runs.
    const std::string binaryPathFile =
        m_installation.storage() + "/agent/conf/agent_sdk_qvagentcore_" + platform + ".host";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The second start finds the stored half with its matching digest and must refuse it again.
        auto process = start("qvhostagent", {"server=127.0.0.1:" + std::to_string(collector.port()),
                                             "loglevelcon=severe"});
        EXPECT_EQ(1, runToEnd(*process)) << process->err();
        EXPECT_NE(std::string::npos, process->err().find("is not a complete ELF object")) << process->err();
        // No event at all means that the refusal came before any code of the core reported a call.
        EXPECT_TRUE(process->events().empty()) << process->err();
        EXPECT_FALSE(launchertest::exists(binaryPathFile));
        ASSERT_TRUE(collector.waitFor([&] { return behaviour->finishedConversations() == static_cast<size_t>(run + 1); }));
    }
}

TEST_F(LauncherProcessTest, TheSettingsFileComesBeforeTheArguments) {
    testsupport::FakeCollector collector;
    auto behaviour = std::make_shared<BootstrapBehaviour>();
    behaviour->setScript(BootstrapScript::serving(launchertest::testCoreBytes()));
    collector.setBehaviour(testsupport::kBootstrapChannelType, behaviour);
    const std::string settings = m_installation.storage() + "/agent/conf/qvhostagent.ini";
    const std::string server = "127.0.0.1:" + std::to_string(collector.port());
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> arguments;
        const char* agentName;
        const char* warning;
    };
    // The third file yields no usable setting, so the Collector has to come from the arguments and
    // the agent keeps its default name "host". The launcher must still reach "run" despite the
    // error.
    const Case cases[] = {
        {"name and Collector from the file", "name=fromfile\nserver=" + server + "\n", {}, "fromfile", nullptr},
        {"the arguments win", "name=fromfile\nserver=" + server + "\n", {"agentname=fromargs"}, "fromargs", nullptr},
        {"a broken file is a warning", std::string(200000, '#'), {"server=" + server}, "host",
         "getHostAgentService: Error in configuration:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the file of the case before, and has to happen before the start that reads it.
        ASSERT_TRUE(testsupport::writeFileMakingDirs(settings, c.content));
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("loglevelcon=warning");
        auto process = start("qvhostagent", arguments);
        ASSERT_TRUE(process->waitForEvent("run", kEventWaitMs)) << process->err();
        process->signal(SIGTERM);
        EXPECT_EQ(0, process->waitForExit(kExitWaitMs)) << process->err();
        // Read after the launcher's exit, when it can open no further conversation. Waiting until
        // as many have finished makes the last record the one of this case, whatever the number of
        // cases before it.
        const size_t conversations = behaviour->conversations();
        ASSERT_TRUE(collector.waitFor([&] { return behaviour->finishedConversations() == conversations; }));
        EXPECT_EQ(c.agentName, behaviour->records().back().agentName.bytes);
        if (c.warning != nullptr) {
            EXPECT_NE(std::string::npos, process->err().find(c.warning)) << process->err();
        }
    }
}

TEST_F(LauncherProcessTest, TheZAgentLibraryGetsTheProgramName) {
    // The local library, without any bootstrap.
    ASSERT_TRUE(m_installation.installLocalModule("libqvzagent.so"));
    // Called for the path alone; start() installs the same name again and finds it there.
    const std::string program = m_installation.install("qvzagent");
    auto process = start("qvzagent", {"nobootstrap=true", "loglevelcon=warning"});
    ASSERT_TRUE(process->waitForEvent("run", kEventWaitMs)) << process->err();
    process->signal(SIGTERM);
    EXPECT_EQ(0, process->waitForExit(kExitWaitMs)) << process->err();
    // The count is 3 for two arguments because the program path is passed as the first one, unlike
    // with the host agent's factory.
    EXPECT_EQ(stoppedLocalRun(m_installation.localModule("libqvzagent.so"),
                              "getZAgentService 3 " + program + " nobootstrap=true loglevelcon=warning"),
              process->events())
        << process->err();
}

TEST_F(LauncherProcessTest, TheZAgentLibraryComesFromTheZRemoteAgent) {
    const std::string library = launchertest::testCoreBytes();
    // Shared with the peer's script, which fills it while serving; it is read only after
    // waitDone().
    auto request = std::make_shared<std::string>();
    testsupport::ZRemoteAgentPeer peer(testsupport::servingZLibrary(
        testsupport::ZVersion::of(7, 2, 0, 5), testsupport::BootstrapScript::md5(library), library, request));
    testsupport::LoopbackServer server(peer.script());
    const std::string remote = "zremoteagent=127.0.0.1:" + std::to_string(server.port());
    auto process = start("qvzagent", {remote, "server=collector.example:9998", "loglevelcon=warning"});
    ASSERT_TRUE(process->waitForEvent("run", kEventWaitMs)) << process->err();
    process->signal(SIGTERM);
    EXPECT_EQ(0, process->waitForExit(kExitWaitMs)) << process->err();
    ASSERT_TRUE(peer.waitDone());
    const std::string stored = m_installation.storage() + "/agent/downloads/zelmok/native/7.2.0.5/" +
                               launcher::PlatformKinds::ofThisBuild().toString().c_str() + "/libqvzagent.so";
    EXPECT_EQ(1, process->indexOf("setAgentCorePath " + stored)) << process->err();
    // Four arguments: the program path and the three given to start(), in their order.
    EXPECT_EQ(3, process->indexOf("getZAgentService 4 " + m_installation.binFolder() + "/qvzagent " + remote +
                                  " server=collector.example:9998 loglevelcon=warning"))
        << process->err();
    EXPECT_EQ(1, process->countEvents("release"));
    EXPECT_EQ(library, testsupport::readFile(stored));
    EXPECT_EQ(4, peer.hello().channelType);
    // The host part of the server argument, without its port, is what the launcher presents as the
    // name.
    EXPECT_EQ("collector.example", peer.hello().name.bytes);
    // Stops the test on a wrong length before the bytes are looked at.
    ASSERT_EQ(testsupport::kZBootstrapRequestLength, request->size());
    // The length 9 is needed: the text begins with a zero byte, and without a length the string
    // would be empty.
    EXPECT_EQ(std::string("\x00\x00\x00\x4C\x00\x00\x00\x00\x4C", 9), request->substr(0, 9));
}

TEST_F(LauncherProcessTest, AFailedZBootstrapIsAFailure) {
    testsupport::ZRemoteAgentPeer::Script refusing;
    refusing.answerType = 3;
    testsupport::ZRemoteAgentPeer peer(refusing);
    testsupport::LoopbackServer server(peer.script());
    auto process = start("qvzagent", {"zremoteagent=127.0.0.1:" + std::to_string(server.port()),
                                      "loglevelcon=severe"});
    // No local library is installed in this test, so the refused bootstrap leaves nothing to load
    // and both messages below are expected.
    EXPECT_EQ(1, runToEnd(*process));
    EXPECT_TRUE(peer.waitDone());
    EXPECT_NE(std::string::npos,
              process->err().find("The bootstrap channel handshake connection to the zRemoteAgent failed."))
        << process->err();
    EXPECT_NE(std::string::npos, process->err().find("No valid agent binary found!")) << process->err();
    EXPECT_TRUE(process->events().empty());
}

TEST_F(LauncherProcessTest, TheWebServerKindReadsItsSettingsFile) {
    // Without its settings file the web server kind fails.
    auto process = start("qvwsagent", {});
    EXPECT_EQ(1, runToEnd(*process));
    EXPECT_TRUE(process->events().empty());

    // nobootstrap=true comes from the file here and not from the arguments, so reaching "run" with
    // the local library also shows that the file was read. The Collector name in it never has to
    // resolve.
    ASSERT_TRUE(testsupport::writeFileMakingDirs(m_installation.storage() + "/agent/conf/qvwsagent.ini",
                                                 "name=web1\nserver=collector.invalid:9998\nnobootstrap=true\n"));
    ASSERT_TRUE(m_installation.installLocalModule("libqvwsagent.so"));
    const std::string program = m_installation.install("qvwsagent");
    process = start("qvwsagent", {"extra=one", "-x"});
    ASSERT_TRUE(process->waitForEvent("run", kEventWaitMs)) << process->err();
    process->signal(SIGTERM);
    EXPECT_EQ(0, process->waitForExit(kExitWaitMs)) << process->err();
    // The library learns the launcher's folder and gets all the arguments; its release does not stop again.
    const std::vector<std::string> expected = {
        "setBootstrapped 7.2.0.1697",
        "setAgentCorePath " + m_installation.localModule("libqvwsagent.so"),
        "setWaitConsumed 0",
        "setBootstrapAgentPath " + m_installation.binFolder(),
        "getWebserverAgentService 3 " + program + " extra=one -x",
        "start",
        "run",
        "stop",
        "run-end 0",
        "release",
        "unload",
    };
    // None of the file's settings appear in the factory line: its count of 3 covers the program
    // path, "extra=one" and "-x".
    EXPECT_EQ(expected, process->events()) << process->err();
}

}  // namespace
