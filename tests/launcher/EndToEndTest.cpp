// The host agent end to end: the launcher program (as qvhostagent, a child process with a private storage,
// installed with the file system probe program beside it) bootstraps the real agent core from the fake
// Collector, checks its digest, loads it and runs it; the core registers, opens its channels and sends its
// metric events, restarts on the Collector's command and stops on SIGTERM. Also the ways a run goes wrong: no
// Collector at start, a Collector that goes away while the agent runs, and a Collector that offers a library
// whose digest does not match. The timer period is shortened through the agent's "timerperiod" option so
// that a tick takes a fraction of a second.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LauncherProcess.h"
#include "LauncherTestSupport.h"
#include "launcher/AgentStorage.h"
#include "support/HostAgentCollector.h"
#include "support/OSMetricRecord.h"
#include "support/SanitizerBuild.h"

using launchertest::LauncherInstallation;
using launchertest::LauncherProcess;
using testsupport::BootstrapRecord;
using testsupport::BootstrapScript;
using testsupport::HostAgentCollector;
using testsupport::JournalEvent;

namespace {

// Generous bounds for sanitizer builds; every wait ends as soon as its condition holds.
constexpr int kWaitMs = 60000;
constexpr int kTimerPeriodMs = 200;
constexpr int32_t kRequestLogOff = 5;
const std::vector<int32_t> kVersion = {7, 2, 0, 5};

size_t countEntries(const std::string& directory) {
    size_t count = 0;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// A value of /proc/meminfo in kB, -1 when absent.
int64_t memInfo(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string name;
    int64_t value = 0;
    std::string unit;
    while (in >> name >> value) {
        std::getline(in, unit);
        if (name == key + ":") {
            return value;
        }
    }
    return -1;
}

// The words of a file at the given (0-based) column of each line.
std::set<std::string> columnOf(const std::string& path, size_t column) {
    std::set<std::string> words;
    std::istringstream lines(testsupport::readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        for (size_t i = 0; i <= column && fields >> field; ++i) {
            if (i == column) {
                words.insert(field);
            }
        }
    }
    return words;
}

// The command line of a process with its NUL separators as blanks.
std::string commandLineOf(pid_t pid) {
    std::string text = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    for (char& c : text) {
        c = c == '\0' ? ' ' : c;
    }
    return text;
}

class EndToEndTest : public ::testing::Test {
protected:
    EndToEndTest()
        : m_installation(launcher::PlatformKinds::ofThisBuild().toString().c_str()),
          m_library(testsupport::readFile(QV_AGENT_CORE_LIBRARY)),
          m_collector(m_library, kVersion, "qvhostagent") {}

    void SetUp() override { ASSERT_FALSE(m_library.empty()) << QV_AGENT_CORE_LIBRARY; }

    std::string stored(const std::string& version = "7.2.0.5") const {
        return m_installation.storage() + "/agent/downloads/zelmok/native/" + version + "/" +
               launcher::PlatformKinds::ofThisBuild().toString().c_str() + "/libqvagentcore.so";
    }

    std::unique_ptr<LauncherProcess> startAgent(std::vector<std::string> extra = {}) {
        const std::string program = m_installation.install("qvhostagent");
        EXPECT_FALSE(program.empty());
        std::vector<std::string> arguments = {"server=127.0.0.1:" + std::to_string(m_collector.port()),
                                              "collectorlist=" + m_installation.root() + "/peers",
                                              "loglevelcon=info",
                                              "timerperiod=" + std::to_string(kTimerPeriodMs),
                                              "ctimeout=1",
                                              "sotimeout=10"};
        // The bootstrap's conversation gets a wait that a loaded machine, which may keep the Collector's
        // threads from answering for many seconds, never uses up, unless the case sets its own.
        bool waitSet = false;
        for (const std::string& argument : extra) {
            waitSet = waitSet || argument.compare(0, 5, "wait=") == 0;
        }
        if (!waitSet) {
            arguments.push_back("wait=30");
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto process = std::make_unique<LauncherProcess>(program, arguments, m_installation.environment());
        EXPECT_TRUE(process->started());
        return process;
    }

    // Waits for condition on the journal while the launcher's output is read on (so that it never blocks on a
    // full pipe); the output is looked at in slices of 20 ms.
    bool waitFor(LauncherProcess& process, const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            process.waitForEvent("\x01", 20);
        }
        return true;
    }

    // The decoded events of a type that arrived on event channels opened after channel `after`.
    std::vector<JournalEvent> eventsAfter(uint8_t type, size_t after) {
        std::vector<JournalEvent> found;
        for (JournalEvent& event : m_collector.eventsOf(type)) {
            if (event.channel > after) {
                found.push_back(std::move(event));
            }
        }
        return found;
    }

    // Waits for n decoded events of the host and process metrics on channels after `after`; the index of the
    // channel of the last host event.
    size_t waitForMetricTicks(LauncherProcess& process, size_t n, size_t after) {
        const bool arrived = waitFor(process, [&] {
            return eventsAfter(testsupport::kHostMetricEventType, after).size() >= n &&
                   eventsAfter(testsupport::kProcessMetricEventType, after).size() >= n;
        });
        EXPECT_TRUE(arrived) << process.err();
        const std::vector<JournalEvent> host = eventsAfter(testsupport::kHostMetricEventType, after);
        return host.empty() ? after : host.back().channel;
    }

    bool waitForBootstraps(LauncherProcess& process, size_t n) {
        return waitFor(process, [&] { return m_collector.bootstrap().finishedConversations() >= n; });
    }

    bool waitForRegistrations(LauncherProcess& process, size_t n) {
        return waitFor(process, [&] { return m_collector.registrations() >= n; });
    }

    void downloadOnce();

    int stop(LauncherProcess& process) {
        process.signal(SIGTERM);
        const int status = process.waitForExit(kWaitMs);
        EXPECT_EQ(0, status) << process.err();
        // The launcher and the core are built with the test's sanitizers: their reports fail the test.
        for (const char* report : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
            EXPECT_EQ(std::string::npos, process.err().find(report)) << process.err();
        }
        return status;
    }

    // The launcher's threads and open descriptors.
    std::pair<size_t, size_t> resources(const LauncherProcess& process) const {
        const std::string proc = "/proc/" + std::to_string(process.pid());
        return {countEntries(proc + "/task"), countEntries(proc + "/fd")};
    }

    // Every decoded metric event is plausible against this host's /proc.
    void checkMetricEvents(const LauncherProcess& process, const std::string& commandLine) {
        const int64_t memTotalKb = memInfo("MemTotal");
        // Interface names as /proc/net/dev lists them ("eth0:"), mount points as /proc/self/mounts does.
        std::set<std::string> interfaces;
        for (const std::string& word : columnOf("/proc/net/dev", 0)) {
            interfaces.insert(word.substr(0, word.find(':')));
        }
        const std::set<std::string> mountPoints = columnOf("/proc/self/mounts", 1);
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        const std::vector<JournalEvent> host = m_collector.eventsOf(testsupport::kHostMetricEventType);
        ASSERT_FALSE(host.empty());
        int64_t previous = 0;
        for (const JournalEvent& event : host) {
            ASSERT_TRUE(event.decoded) << event.line;
            const testsupport::HostMetricRecord& record = event.host;
            EXPECT_GE(record.timestamp, previous) << event.line;
            previous = record.timestamp;
            if (record.cpuUsage.size() == 4) {
                float sum = 0;
                for (float share : record.cpuUsage) {
                    EXPECT_GE(share, 0.0f) << event.line;
                    sum += share;
                }
                EXPECT_NEAR(100.0f, sum, 2.0f) << event.line;
            }
            ASSERT_EQ(3u, record.memory.size()) << record.memoryError;
            EXPECT_EQ(memTotalKb * 1024, record.memory[0]) << event.line;
            EXPECT_LE(record.memory[1], record.memory[0]);
            EXPECT_LE(record.memory[2], record.memory[0]);
            EXPECT_NEAR(static_cast<double>(now), static_cast<double>(record.timestamp / 1000000), 600.0)
                << "a timestamp in microseconds of the epoch: " << event.line;
            EXPECT_TRUE(record.interfacesError.empty()) << record.interfacesError;
            for (const auto& nic : record.interfaces) {
                EXPECT_EQ(1u, interfaces.count(nic.name)) << nic.name << " in " << event.line;
            }
            for (const auto& fs : record.fileSystems) {
                EXPECT_EQ(1u, mountPoints.count(fs.mountPoint)) << fs.mountPoint << " in " << event.line;
            }
        }
        for (const JournalEvent& event : m_collector.eventsOf(testsupport::kProcessMetricEventType)) {
            ASSERT_TRUE(event.decoded) << event.line;
            EXPECT_EQ("qvhostagent", event.process.pattern);
            bool found = false;
            for (const auto& entry : event.process.processes) {
                if (entry.pid == process.pid()) {
                    found = true;
                    EXPECT_EQ(commandLine, entry.commandLine) << event.line;
                }
            }
            EXPECT_TRUE(found) << "the launcher itself matches the pattern: " << event.line;
        }
        // The host agent does not register the OS metric event (the development kit's agent does); when one
        // comes, it must decode.
        for (const JournalEvent& event : m_collector.eventsOf(testsupport::kOSMetricEventType)) {
            EXPECT_NO_THROW(testsupport::decodeOSMetricRecord(event.record)) << event.line;
        }
    }

    // Shows what the collector saw when a test fails.
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : m_collector.lines()) {
                std::fprintf(stderr, "  %s\n", line.c_str());
            }
        }
    }

    LauncherInstallation m_installation;
    const std::string m_library;
    HostAgentCollector m_collector;
};

TEST_F(EndToEndTest, TheHostAgentIsDownloadedRegistersSendsMetricsRestartsOnCommandAndStopsCleanly) {
    const auto started = std::chrono::steady_clock::now();
    auto process = startAgent();

    // Download and digest check: the library arrives whole and is stored under its version.
    ASSERT_TRUE(waitForBootstraps(*process, 1)) << process->err();
    const BootstrapRecord first = m_collector.bootstrap().records().at(0);
    EXPECT_EQ("host", first.agentName.bytes);
    EXPECT_EQ(testsupport::kBootstrapDownloadRequest, first.acknowledgement);
    EXPECT_TRUE(first.librarySent);
    ASSERT_TRUE(waitForRegistrations(*process, 1)) << process->err();
    EXPECT_EQ(m_library, testsupport::readFile(stored()));
    EXPECT_NE(std::string::npos, process->err().find("Successfully loaded agent binary " + stored()))
        << process->err();

    // The registration as a host agent.
    const testsupport::InstrumentationHandshake registration = m_collector.instrumentation().handshakes().at(0);
    EXPECT_EQ("host", registration.properties.at("agent.subtechtype"));
    EXPECT_EQ("7.2.0.1697", registration.properties.at("agent.bootstrap"));
    const testsupport::HandshakeInfo info = m_collector.collector().channel(registration.channel)->handshake();
    EXPECT_EQ("host", info.agentName.bytes);
    EXPECT_EQ(process->pid(), info.pid);

    // Two ticks of each metric event, then the launcher's threads and descriptors while the agent runs.
    const size_t firstEvents = waitForMetricTicks(*process, 2, 0);
    // As installed, the probe program beside the launcher looks at the file systems, in a process apart from
    // the launcher's (under an emulator the program, built for it, cannot run there).
    // On a loaded machine the program's greeting may come only some passes later: the line is awaited.
    if (LauncherProcess::emulator().empty()) {
        const std::string announcement = "file systems are looked at by the probe program " +
                                         m_installation.binFolder() + "/qvfsprobe, in a process apart from this one";
        EXPECT_TRUE(waitFor(*process, [&] {
            return (process->out() + process->err()).find(announcement) != std::string::npos;
        })) << process->out() + process->err();
    }
    const std::string output = process->out() + process->err();
    EXPECT_EQ(std::string::npos, output.find("no file system probe program")) << output;
    const std::pair<size_t, size_t> running = resources(*process);
    const std::string commandLine = commandLineOf(process->pid());
    EXPECT_GT(running.first, 1u) << "the agent's threads run";

    // Restart on command: a new bootstrap without a download, a fresh registration, metrics again.
    m_collector.sendCommand(testsupport::kCommandRestartAgent);
    ASSERT_TRUE(waitForBootstraps(*process, 2)) << process->err();
    const BootstrapRecord second = m_collector.bootstrap().records().at(1);
    EXPECT_EQ(testsupport::kResponseOk, second.acknowledgement) << "no second download\n" << process->err();
    EXPECT_FALSE(second.librarySent);
    ASSERT_TRUE(waitForRegistrations(*process, 2)) << process->err();
    EXPECT_EQ(1u, m_collector.instrumentation().requests(kRequestLogOff).size()) << "the first agent logged off";
    waitForMetricTicks(*process, 2, firstEvents);
    // After the unload and the new load the launcher holds as many threads and descriptors as before: the
    // first core left none behind.
    EXPECT_TRUE(waitFor(*process, [&] { return resources(*process) == running; }, 5000))
        << "threads/descriptors before " << running.first << "/" << running.second << ", after "
        << resources(*process).first << "/" << resources(*process).second;

    // SIGTERM: exit 0 after the agent logged off.
    EXPECT_EQ(0, stop(*process));
    EXPECT_EQ(2u, m_collector.instrumentation().requests(kRequestLogOff).size());
    checkMetricEvents(*process, commandLine);
    EXPECT_TRUE(m_collector.collector().errors().empty());
    // No step waited out a time-out of its own (the network's is 30 s): the whole run within 90 s, three times
    // that where a sanitizer or an emulator makes every step several times slower.
    const bool slowed = testsupport::isSanitizerBuild() || !LauncherProcess::emulator().empty();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(slowed ? 270 : 90));
}

// A first run that downloads and stores the library, registers and stops.
void EndToEndTest::downloadOnce() {
    auto process = startAgent();
    ASSERT_TRUE(waitForRegistrations(*process, m_collector.registrations() + 1)) << process->err();
    ASSERT_EQ(0, stop(*process));
    ASSERT_EQ(m_library, testsupport::readFile(stored()));
}

TEST_F(EndToEndTest, WithoutACollectorAtStartTheStoredLibraryRunsAfterTheWait) {
    ASSERT_NO_FATAL_FAILURE(downloadOnce());
    const size_t conversations = m_collector.bootstrap().conversations();
    m_collector.collector().refuseConnections();
    auto process = startAgent({"wait=1"});
    // The launcher gives up the bootstrap after its wait and loads the stored library; the core keeps
    // trying to register until the Collector is back.
    ASSERT_TRUE(waitFor(*process, [&] {
        return process->err().find("Successfully loaded agent binary " + stored()) != std::string::npos;
    })) << process->err();
    const size_t registered = m_collector.registrations();
    const size_t channels = m_collector.collector().channelCount();
    m_collector.collector().acceptConnections();
    ASSERT_TRUE(waitForRegistrations(*process, registered + 1)) << process->err();
    waitForMetricTicks(*process, 2, channels - 1);
    EXPECT_EQ(conversations, m_collector.bootstrap().conversations()) << "no bootstrap reached the Collector";
    EXPECT_EQ(0, stop(*process));
}

TEST_F(EndToEndTest, AfterTheCollectorWasKilledAndRestartedTheAgentReconnectsAndMetricsResume) {
    auto process = startAgent();
    ASSERT_TRUE(waitForRegistrations(*process, 1)) << process->err();
    waitForMetricTicks(*process, 2, 0);
    const size_t channels = m_collector.collector().channelCount();
    // Every channel closes and the Collector listens again on the same port.
    m_collector.collector().restart();
    ASSERT_TRUE(waitForRegistrations(*process, 2)) << process->err();
    waitForMetricTicks(*process, 2, channels - 1);
    EXPECT_EQ(1u, m_collector.bootstrap().conversations()) << "the agent reconnected without a restart";
    EXPECT_EQ(0, stop(*process));
}

TEST_F(EndToEndTest, ALibraryWhoseDigestDoesNotMatchIsRefusedAndTheStoredOneRuns) {
    ASSERT_NO_FATAL_FAILURE(downloadOnce());
    // A newer version whose bytes are not the ones its digest describes.
    BootstrapScript wrong = BootstrapScript::serving(m_library, {7, 2, 0, 6});
    wrong.library = m_library.substr(0, m_library.size() / 2) + std::string(16, '\x5a');
    wrong.digestOfLibrary = false;
    wrong.digest = BootstrapScript::md5(m_library);
    m_collector.serve(wrong);
    const size_t registered = m_collector.registrations();
    auto process = startAgent();
    ASSERT_TRUE(waitForBootstraps(*process, 2)) << process->err();
    const BootstrapRecord record = m_collector.bootstrap().records().at(1);
    EXPECT_EQ(testsupport::kBootstrapDownloadRequest, record.acknowledgement);
    EXPECT_TRUE(record.librarySent);
    ASSERT_TRUE(waitForRegistrations(*process, registered + 1)) << process->err();
    EXPECT_NE(std::string::npos, process->err().find("Successfully loaded agent binary " + stored()))
        << process->err();
    EXPECT_NE(0, access(stored("7.2.0.6").c_str(), F_OK)) << "the refused library was not stored";
    EXPECT_EQ(m_library, testsupport::readFile(stored()));
    EXPECT_EQ(0, stop(*process));
}

}  // namespace
