// The getpid hook preloaded into processes: a stand-in nginx (a small program run under a chosen name) and
// Debian's nginx unpacked into the build tree, each with a private installation, storage and settings file.
// The stand-in agent library (the test core as libqvnginxagent.so) reports its calls as event lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LauncherProcess.h"
#include "LauncherTestSupport.h"
#include "launcher/AgentStorage.h"
#include "support/BootstrapCollector.h"
#include "support/FakeCollector.h"
#include "support/SanitizerBuild.h"
#include "support/TestHelpers.h"

namespace {

using launchertest::copyFile;
using launchertest::LauncherInstallation;
using launchertest::LauncherProcess;

constexpr int kEventWaitMs = 60000;
constexpr int kExitWaitMs = 60000;
constexpr const char* kHookLibrary = QV_NGINX_HOOK_LIBRARY;
constexpr const char* kNginxStub = QV_NGINX_STUB_PROGRAM;
constexpr const char* kNginxRoot = QV_NGINX_ROOT;

// The answer of an HTTP/1.0 GET of / on 127.0.0.1:port, empty when there is none within timeoutMs.
std::string httpGet(int port, int timeoutMs) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string();
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    const char request[] = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
        pollfd entry{fd, POLLIN, 0};
        char buffer[1024];
        while (poll(&entry, 1, timeoutMs) > 0) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    return answer;
}

// A port of 127.0.0.1 that was free a moment ago.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

class NginxHookTest : public ::testing::Test {
protected:
    NginxHookTest() : m_installation(launcher::PlatformKinds::ofThisBuild().toString().c_str()) {}

    void SetUp() override {
        m_hook = m_installation.binFolder() + "/libqvnginxhook.so";
        ASSERT_TRUE(copyFile(kHookLibrary, m_hook, 0700));
        ASSERT_TRUE(m_installation.installLocalModule("libqvnginxagent.so"));
    }

    bool writeSettings(const std::string& text) {
        return testsupport::writeFileMakingDirs(m_installation.storage() + "/agent/conf/qvwsagent.ini", text);
    }

    // The environment of a process with the hook preloaded (only into the emulated program under an
    // emulator) and the extra entries.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> entries = m_installation.environment();
        const std::string preload = "LD_PRELOAD=" + m_hook;
        entries.push_back(LauncherProcess::emulator().empty() ? preload : "QEMU_SET_ENV=" + preload);
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    }

    // The stand-in nginx under the program name, run to its end.
    std::unique_ptr<LauncherProcess> runStub(const std::string& name) {
        const std::string program = m_installation.binFolder() + "/" + name;
        EXPECT_TRUE(copyFile(kNginxStub, program, 0700));
        auto process = std::make_unique<LauncherProcess>(program, std::vector<std::string>{}, environment());
        EXPECT_EQ(0, process->waitForExit(kExitWaitMs)) << process->out() << process->err();
        return process;
    }

    LauncherInstallation m_installation;
    std::string m_hook;
};

TEST_F(NginxHookTest, TheHookBootstrapsOnceInAnNginxProcess) {
    ASSERT_TRUE(writeSettings(
        "name=web1\nserver=collector.invalid:9998\nnobootstrap=true\nconsoleloglevel=warning\n"));
    auto process = runStub("nginx.worker");
    const std::vector<std::string> expected = {
        "setBootstrapped 7.2.0.1697",
        "setAgentCorePath " + m_installation.localModule("libqvnginxagent.so"),
        "setWaitConsumed 0",
        "setBootstrapAgentPath " + m_installation.binFolder(),
        "getnginxpreload pid 7.2.0.1697",
    };
    std::vector<std::string> events = process->events();
    // The library stays loaded for the life of the process: its destructor runs at the exit, if at all.
    if (!events.empty() && events.back() == "unload") {
        events.pop_back();
    }
    EXPECT_EQ(expected, events) << process->err();
    EXPECT_NE(std::string::npos, process->out().find("options (none)")) << process->out();
    // The bootstrap log (in the private storage) is closed when the bootstrap ends: nginx's workers, which
    // run as another user, must not inherit it.
    ASSERT_TRUE(launchertest::exists(m_installation.storage() + "/log")) << process->err();
    EXPECT_EQ(std::string::npos, process->out().find(" " + m_installation.storage() + "/")) << process->out();
}

TEST_F(NginxHookTest, OtherProgramsAndFailedBootstrapsOnlyForward) {
    // Not an nginx process: nothing happens at all.
    ASSERT_TRUE(writeSettings(
        "name=web1\nserver=collector.invalid:9998\nnobootstrap=true\nconsoleloglevel=warning\n"));
    auto process = runStub("apache2");
    EXPECT_TRUE(process->events().empty());
    EXPECT_TRUE(process->err().empty()) << process->err();

    // No settings file: the bootstrap fails, the process goes on with the real getpid.
    ASSERT_EQ(0, unlink((m_installation.storage() + "/agent/conf/qvwsagent.ini").c_str()));
    process = runStub("nginx");
    EXPECT_TRUE(process->events().empty());
}

TEST_F(NginxHookTest, AHandOverLeavesTheOptionsInTheEnvironment) {
    testsupport::FakeCollector collector;
    auto behaviour = std::make_shared<testsupport::BootstrapBehaviour>();
    testsupport::BootstrapScript script =
        testsupport::BootstrapScript::serving(launchertest::testCoreBytes());
    script.collectorVersion = {7, 1, 0, 1377};
    script.decision = 1;
    script.endpointUrls = {"http://127.0.0.1:1/communication"};
    script.fileName = "libqvnginxagent.so";
    behaviour->setScript(script);
    collector.setBehaviour(testsupport::kBootstrapChannelType, behaviour);
    ASSERT_TRUE(writeSettings("server=127.0.0.1:" + std::to_string(collector.port()) +
                              "\nname=web1\nconsoleloglevel=warning\nlogfilepath=/var/log/qv\n"));
    auto process = runStub("nginx");
    EXPECT_NE(std::string::npos,
              process->out().find(
                  "options name=web1,environmentname=Nginx,server=http://127.0.0.1:1/communication"))
        << process->out() << process->err();
    EXPECT_NE(std::string::npos, process->out().find(",logfile=/var/log/qv/qv_web1[Nginx].log"))
        << process->out();
    // Loaded, but not started: the options carry the configuration.
    EXPECT_EQ(1, process->countEvents("setBootstrapped 7.2.0.1697")) << process->err();
    EXPECT_EQ(-1, process->indexOf("getnginxpreload", true));
    EXPECT_EQ(-1, process->indexOf("setBootstrapAgentPath", true));
}

// Debian's nginx, unpacked into the build tree, with a private prefix and configuration on a free port of
// 127.0.0.1.
class DebianNginxTest : public NginxHookTest {
protected:
    void SetUp() override {
        if (testsupport::isSanitizerBuild()) {
            GTEST_SKIP() << "nginx is not built with the sanitizers the hook needs";
        }
        if (access((std::string(kNginxRoot) + "/usr/sbin/nginx").c_str(), X_OK) != 0) {
            GTEST_SKIP() << "Debian's nginx is not unpacked in the build tree (scripts/nginx-root.sh)";
        }
        NginxHookTest::SetUp();
        m_prefix = m_installation.root() + "/nginx";
        ASSERT_EQ(0, mkdir(m_prefix.c_str(), 0755));
        m_port = freePort();
        ASSERT_NE(0, m_port);
        const std::string conf =
            "daemon off;\nmaster_process on;\nworker_processes 1;\npid " + m_prefix +
            "/nginx.pid;\nerror_log " + m_prefix + "/error.log;\nevents {\n worker_connections 16;\n}\n" +
            "http {\n access_log off;\n client_body_temp_path " + m_prefix + "/body;\n proxy_temp_path " +
            m_prefix + "/proxy;\n fastcgi_temp_path " + m_prefix + "/fastcgi;\n uwsgi_temp_path " + m_prefix +
            "/uwsgi;\n scgi_temp_path " + m_prefix +
            "/scgi;\n server {\n  listen 127.0.0.1:" + std::to_string(m_port) +
            ";\n  location / {\n   return 200 \"served\\n\";\n  }\n }\n}\n";
        ASSERT_TRUE(testsupport::writeFile(m_prefix + "/nginx.conf", conf));
    }

    std::unique_ptr<LauncherProcess> startNginx(const std::vector<std::string>& more = {}) {
        std::vector<std::string> extra;
        const std::string libraries =
            std::string(kNginxRoot) + "/usr/lib/i386-linux-gnu:" + kNginxRoot + "/lib/i386-linux-gnu";
        if (!LauncherProcess::emulator().empty()) {
            extra.push_back("QEMU_SET_ENV=LD_PRELOAD=" + m_hook + ",LD_LIBRARY_PATH=" + libraries);
        }
        std::vector<std::string> entries = environment();
        if (!extra.empty()) {
            entries.erase(
                std::remove_if(entries.begin(), entries.end(),
                               [](const std::string& e) { return e.rfind("QEMU_SET_ENV=", 0) == 0; }),
                entries.end());
            entries.insert(entries.end(), extra.begin(), extra.end());
        }
        std::vector<std::string> arguments{"-p", m_prefix, "-c", m_prefix + "/nginx.conf", "-e",
                                           m_prefix + "/error.log"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return std::make_unique<LauncherProcess>(std::string(kNginxRoot) + "/usr/sbin/nginx", arguments, entries);
    }

    // Waits until nginx answers, then stops it.
    void serveAndStop(LauncherProcess& process) {
        std::string answer;
        EXPECT_TRUE(launchertest::waitUntil(
            [&] {
                answer = httpGet(m_port, 1000);
                return answer.find("served") != std::string::npos;
            },
            kEventWaitMs))
            << process.err() << testsupport::readFile(m_prefix + "/error.log");
        EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
        process.signal(SIGQUIT);
        EXPECT_EQ(0, process.waitForExit(kExitWaitMs)) << process.err();
    }

    std::string m_prefix;
    int m_port = 0;
};

TEST_F(DebianNginxTest, TheHookRunsOnceInNginx) {
    ASSERT_TRUE(writeSettings(
        "name=web1\nserver=collector.invalid:9998\nnobootstrap=true\nconsoleloglevel=warning\n"));
    auto process = startNginx();
    ASSERT_TRUE(process->started());
    ASSERT_TRUE(process->waitForEvent("getnginxpreload pid 7.2.0.1697", kEventWaitMs)) << process->err();
    serveAndStop(*process);
    EXPECT_EQ(1, process->countEvents("setBootstrapped 7.2.0.1697")) << process->err();
    EXPECT_EQ(1, process->countEvents("setBootstrapAgentPath " + m_installation.binFolder()));
    EXPECT_EQ(1, process->countEvents("getnginxpreload pid 7.2.0.1697"));
}

// A Collector that accepts the bootstrap's connection and never answers, with every time-out of the
// bootstrap at its default: each nginx process that bootstraps (the configuration check, the server's master,
// the process that tells the master to quit) holds its connection no longer than the bootstrap's wait of 5
// seconds, as the Collector times it from the accept to the close. What each process takes from its start to
// its end adds the start and the exit of a process, which a loaded machine stretches without a bound: that
// is bounded only loosely, to tell a process that hangs on the Collector.
TEST_F(DebianNginxTest, ASilentCollectorHoldsNginxNoLongerThanTheBootstrapWait) {
    testsupport::FakeCollector collector;
    collector.setReadTimeout(120000);
    auto behaviour = std::make_shared<testsupport::BootstrapBehaviour>();
    behaviour->setScript(
        testsupport::BootstrapScript::failing(testsupport::BootstrapStep::kVersion, testsupport::CollectorFault::kSilent));
    collector.setBehaviour(testsupport::kBootstrapChannelType, behaviour);
    ASSERT_TRUE(writeSettings("name=web1\nserver=127.0.0.1:" + std::to_string(collector.port()) +
                              "\nconsoleloglevel=warning\n"));
    // The bootstrap's wait and what the closing of a connection may take beyond it.
    constexpr double kConnectionBound = 5.0 + 1.0;
    // Far less than the Collector's silence (its read time-out), far more than any start and exit.
    constexpr double kHangBound = 40.0;
    using testsupport::secondsSince;

    auto start = std::chrono::steady_clock::now();
    auto check = startNginx({"-t"});
    ASSERT_TRUE(check->started());
    EXPECT_EQ(0, check->waitForExit(kExitWaitMs)) << check->err();
    EXPECT_LT(secondsSince(start), kHangBound) << "nginx -t waited for the Collector";

    start = std::chrono::steady_clock::now();
    auto process = startNginx();
    ASSERT_TRUE(process->started());
    EXPECT_TRUE(launchertest::waitUntil([&] { return httpGet(m_port, 1000).find("served") != std::string::npos; },
                                        kEventWaitMs))
        << process->err();
    EXPECT_LT(secondsSince(start), kHangBound) << "nginx served only after waiting for the Collector";

    start = std::chrono::steady_clock::now();
    auto quit = startNginx({"-s", "quit"});
    ASSERT_TRUE(quit->started());
    EXPECT_EQ(0, quit->waitForExit(kExitWaitMs)) << quit->err();
    EXPECT_EQ(0, process->waitForExit(kExitWaitMs)) << process->err();
    EXPECT_LT(secondsSince(start), kHangBound) << "nginx -s quit waited for the Collector";
    EXPECT_GE(behaviour->conversations(), 3u) << "each process asked the Collector";

    // Every conversation, timed by the Collector.
    size_t timed = 0;
    for (const auto& channel : collector.channels()) {
        if (channel->type() != testsupport::kBootstrapChannelType) {
            continue;
        }
        ASSERT_TRUE(channel->waitForClosed(kExitWaitMs)) << "conversation " << channel->index();
        const double held =
            std::chrono::duration<double>(channel->closedAt() - channel->acceptedAt()).count();
        std::printf("conversation %zu held its connection %.2f s\n", channel->index(), held);
        EXPECT_LT(held, kConnectionBound) << "conversation " << channel->index() << " held its connection";
        ++timed;
    }
    EXPECT_GE(timed, 3u);
}

TEST_F(DebianNginxTest, NginxKeepsServingWhenTheBootstrapFails) {
    // No settings file.
    auto process = startNginx();
    ASSERT_TRUE(process->started());
    serveAndStop(*process);
    EXPECT_EQ(-1, process->indexOf("setBootstrapped", true)) << process->err();
}

}  // namespace
