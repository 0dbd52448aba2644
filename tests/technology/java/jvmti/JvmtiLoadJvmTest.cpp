// The agent core loaded by a real VM: "java -agentpath:<core>=<options>" and "jcmd <pid> JVMTI.agent_load"
// run a small application (testing/AgentHost) in a VM of its own against the fake Collector. The agent's
// Java side is the test classes, served by the Collector as the agent classes (their testing package is on
// the VM's boot class path, so that the classes the agent defines reach the same recorder).
//
// The core built with a sanitizer cannot be loaded into the plain java program, so these tests run in the
// plain build only.

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/JvmProcessFixture.h"
#include "support/SpawnedProcess.h"
#include "support/TestHelpers.h"

namespace {

using testsupport::SpawnedProcess;

constexpr const char* kHostClass = "com.vantorell.diagnostics.agent.testing.AgentHost";
constexpr int kProcessTimeoutMs = 120000;
// Event types of the records the agent sends on its own.
constexpr int kPingEvent = 29;
constexpr int kEndOfStreamEvent = 64;
// The instrumentation channel's log-off request.
constexpr int32_t kLogOffRequest = 5;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The position of the first line of text that contains part at or after from; npos when none.
size_t positionOf(const std::string& text, const std::string& part, size_t from = 0) {
    return text.find(part, from);
}

std::vector<int> setOf(const testsupport::InstrumentationRequest& request) {
    return request.set.setBits;
}

bool has(const std::vector<int>& bits, int bit) {
    return std::find(bits.begin(), bits.end(), bit) != bits.end();
}

// The line of /proc/<pid>/maps that maps the named file; empty when none does.
std::string mappedFile(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (contains(line, name)) {
            return line;
        }
    }
    return "";
}

class JvmtiLoadJvmTest : public testsupport::JvmProcessTest {
protected:
    std::string options(const std::string& more = "") const {
        return "server=127.0.0.1:" + std::to_string(m_collector.port()) + ",storage=" + m_dir.path() +
               ",loglevelcon=fine,loglevelfile=none,debugJavaAgentNative=true,wait=60" +
               (more.empty() ? "" : "," + more);
    }
    // java with the testing package on the boot class path, the agent options (none: no agent), the
    // application and its arguments.
    std::vector<std::string> javaCommand(const std::vector<std::string>& agentOptions,
                                         const std::vector<std::string>& hostArguments,
                                         const char* core = QV_AGENT_CORE_LIBRARY) const {
        std::vector<std::string> command = javaCommandStart();
        for (const std::string& agent : agentOptions) {
            command.push_back(std::string("-agentpath:") + core + "=" + agent);
        }
        command.push_back(kHostClass);
        command.insert(command.end(), hostArguments.begin(), hostArguments.end());
        return command;
    }
    // Runs the command to its end; its output.
    std::string run(const std::vector<std::string>& command,
                    const std::vector<std::string>& environment = {}) {
        SpawnedProcess process(command, m_dir.file("java.out"), environment);
        EXPECT_TRUE(process.started());
        int status = -1;
        EXPECT_TRUE(process.waitForExit(status, kProcessTimeoutMs)) << process.output();
        EXPECT_EQ(0, status) << process.output();
        return process.output();
    }
    // jcmd's output for an agent load into the process.
    std::string attach(pid_t pid, const std::string& agentOptions, const char* core = QV_AGENT_CORE_LIBRARY) {
        // jcmd splits its arguments at blanks and '=': the option text goes quoted.
        SpawnedProcess jcmd(
            {QV_JCMD_PROGRAM, std::to_string(pid), "JVMTI.agent_load", core, "\"" + agentOptions + "\""},
            m_dir.file("jcmd-" + std::to_string(++m_attaches) + ".out"));
        int status = -1;
        EXPECT_TRUE(jcmd.waitForExit(status, kProcessTimeoutMs)) << jcmd.output();
        return jcmd.output();
    }
    std::vector<testsupport::InstrumentationRequest> requests(int32_t code) {
        return m_collector.instrumentation().requests(code);
    }
    // The requests of a code, once count of them arrived.
    std::vector<testsupport::InstrumentationRequest> awaitRequests(int32_t code, size_t count) {
        EXPECT_TRUE(m_collector.instrumentation().waitForRequests(m_collector.collector(), code, count));
        return requests(code);
    }
    std::map<int, size_t> eventTypes() {
        std::map<int, size_t> types;
        for (const testsupport::JournalEvent& event : m_collector.events()) {
            ++types[event.record.type];
        }
        return types;
    }
    // Waits until the agent in the host sent host metrics (at its first timer pass).
    bool awaitHostMetrics() {
        return m_collector.collector().waitFor(
            [this] { return !m_collector.eventsOf(testsupport::kHostMetricEventType).empty(); },
            kProcessTimeoutMs);
    }
    // Lets a host that awaits the file release end; its exit status (-1: it did not end in time).
    int releaseHost(SpawnedProcess& host, const std::string& release) {
        int status = -1;
        if (!testsupport::writeFile(release, "") || !host.waitForExit(status, kProcessTimeoutMs)) {
            return -1;
        }
        return status;
    }

    int m_attaches = 0;
};

// The whole way: registered as a Java agent, the capabilities and events negotiated, the agent classes
// defined and the agent started on the main thread's ThreadStart, its threads (the controller, the metrics
// timer) calling the Java side from the thread group "vantorell", pings and the first timer pass's events at
// the Collector; at VMDeath the agent shuts down (end of the event stream) and the VM exits with 0. On this
// Java 17 VM instrumentation stays off (state 17): no class is offered to the Collector.
TEST_F(JvmtiLoadJvmTest, AVmLoadsTheAgentWhichStartsAndShutsDownWithIt) {
    const std::string release = m_dir.file("release");
    SpawnedProcess host(javaCommand({options()}, {"--agent-calls", "1", "--await", release}),
                        m_dir.file("java.out"));
    // The timer providers send their first events at the first timer pass.
    EXPECT_TRUE(awaitHostMetrics()) << host.output();
    EXPECT_EQ(0, releaseHost(host, release)) << host.output();
    const std::string output = host.output();

    EXPECT_TRUE(contains(output, "host: agent call ")) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("host: agent call .* @ qv[a-z]+ in vantorell")))
        << output;
    EXPECT_TRUE(contains(output, "host: done"));
    // The callbacks in their order, on the VM's threads.
    const size_t vmStart = positionOf(output, "] VMStart");
    const size_t vmInit = positionOf(output, "] VMInit (0x", vmStart);
    const size_t threadStart = positionOf(output, "] ThreadStart (0x", vmInit);
    const size_t started = positionOf(output, "host: started", threadStart);
    const size_t vmDeath = positionOf(output, "] VMDeath", started);
    const size_t shutDown = positionOf(output, "Shutdown successful", vmDeath);
    const size_t unload = positionOf(output, "] Agent_OnUnload", shutDown);
    EXPECT_NE(std::string::npos, unload) << output;

    EXPECT_EQ(1u, m_collector.registrations());
    const std::vector<std::string> lines = m_collector.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return contains(line, "registration #1:") && contains(line, "agent type 1 (Java)");
    }));
    // Offered: what the VM can give at load; reported: what the environment holds and what is enabled.
    const auto offers = awaitRequests(testsupport::kRequestPotentialSet, 2);
    ASSERT_EQ(2u, offers.size());
    EXPECT_EQ(1, offers[0].numbers[0]);
    EXPECT_TRUE(has(setOf(offers[0]), 0) && has(setOf(offers[0]), 9));
    EXPECT_EQ(3, offers[1].numbers[0]);
    const auto reports = awaitRequests(testsupport::kRequestActiveSet, 2);
    ASSERT_EQ(2u, reports.size());
    // Instrumentation is off on Java 9 and later: no redefinition, no garbage collection events; the data
    // dump signal and resource exhaustion are reported.
    EXPECT_TRUE(has(setOf(reports[0]), 0) && has(setOf(reports[0]), 22));
    EXPECT_FALSE(has(setOf(reports[0]), 9));
    EXPECT_EQ((std::vector<int>{50, 51, 52, 53, 57, 71, 80}), setOf(reports[1]));
    EXPECT_EQ(1u, requests(testsupport::kRequestAgentClasses).size());
    EXPECT_TRUE(contains(output, "Java 9 is not supported by this Agent!"));
    EXPECT_TRUE(requests(testsupport::kRequestTransform).empty());
    EXPECT_TRUE(requests(testsupport::kRequestTransformTimed).empty());

    const std::map<int, size_t> types = eventTypes();
    EXPECT_GT(types.count(kPingEvent), 0u);
    EXPECT_GT(types.count(testsupport::kHostMetricEventType), 0u);
    EXPECT_GT(types.count(kEndOfStreamEvent), 0u);
}

// The file system probe program beside the core, which the host metrics look through from the first timer
// pass on, runs apart from the VM: the program's own view of its children and descendants never lists it.
TEST_F(JvmtiLoadJvmTest, TheFileSystemProbeProgramIsNoChildOfTheVm) {
    const std::string release = m_dir.file("release");
    SpawnedProcess host(javaCommand({options()}, {"--await", release, "--children", "1"}),
                        m_dir.file("java.out"));
    EXPECT_TRUE(awaitHostMetrics()) << host.output();
    const std::string core = QV_AGENT_CORE_LIBRARY;
    EXPECT_TRUE(contains(host.output(), "file systems are looked at by the probe program " +
                                            core.substr(0, core.rfind('/')) +
                                            "/qvfsprobe, in a process apart from this one"))
        << host.output();
    EXPECT_EQ(0, releaseHost(host, release)) << host.output();
    // No child, no descendant.
    const std::string output = host.output();
    EXPECT_TRUE(contains(output, "\nhost: children:\n")) << output;
    EXPECT_TRUE(contains(output, "\nhost: descendants:\n")) << output;
}

// The agent classes the Collector serves include one named outside the basic plane
// (com.vantorell.diagnostics.agent.Glyphs$U+1D49CHolder), its name in standard UTF-8 as every Collector text:
// the agent defines it under the VM's form of the name with the others, and its Java side starts.
TEST_F(JvmtiLoadJvmTest, AnAgentClassNamedOutsideTheBasicPlaneIsDefinedAndTheJavaSideStarts) {
    const std::string glyphClass = "com.vantorell.diagnostics.agent.Glyphs$\xf0\x9d\x92\x9cHolder";
    std::vector<testsupport::AgentClassEntry> served =
        testsupport::collectAgentJavaClasses(testsupport::Jvm::classPath());
    ASSERT_TRUE(std::any_of(served.begin(), served.end(), [&](const testsupport::AgentClassEntry& entry) {
        return entry.name == glyphClass;
    }));
    const std::string output = run(javaCommand({options()}, {"--agent-calls", "1", "--glyphs", "1"}));
    EXPECT_TRUE(contains(output, "Agent classes defined successfully")) << output;
    EXPECT_FALSE(contains(output, "cannot be defined")) << output;
    EXPECT_FALSE(contains(output, "There have been errors while defining the agent classes")) << output;
    EXPECT_TRUE(contains(output, "host: bootstrap has Glyphs$\\uD835\\uDC9CHolder = true")) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("host: agent call .* @ qv[a-z]+ in vantorell")))
        << output;
}

// An agent whose Java side cannot start (the agent classes the Collector serves lack the classes of the
// natives: "Could not start agent! ... NoClassDefFoundError") opens no control or event channel; it logs off
// from the Collector (request 5, reason 1) and says why, its instrumentation channel's monitor ends with it,
// and a Collector that restarts sees no second registration. The program runs on to its own end.
TEST_F(JvmtiLoadJvmTest, AnAgentThatCouldNotStartLogsOffAndNeverRegistersAgain) {
    testsupport::AgentClassesAnswer answer;
    for (const testsupport::AgentClassEntry& entry :
         testsupport::collectAgentJavaClasses(testsupport::Jvm::classPath())) {
        if (entry.name != "com.vantorell.diagnostics.agent.EventSenderNative" &&
            entry.name != "com.vantorell.diagnostics.agent.AgentNative") {
            answer.listA.push_back(entry);
        }
    }
    m_collector.instrumentation().setAgentClasses(answer);
    const std::string release = m_dir.file("release");
    SpawnedProcess host(javaCommand({options()}, {"--await", release}), m_dir.file("java.out"));
    ASSERT_TRUE(host.waitForOutput("host: waiting", kProcessTimeoutMs)) << host.output();
    EXPECT_TRUE(m_collector.instrumentation().waitForRequests(m_collector.collector(), kLogOffRequest, 1,
                                                              kProcessTimeoutMs))
        << host.output();
    const std::vector<testsupport::InstrumentationRequest> logOffs = requests(kLogOffRequest);
    ASSERT_EQ(1u, logOffs.size());
    EXPECT_EQ((std::vector<int64_t>{1}), logOffs[0].numbers) << "reason 1: the agent shuts down";
    // The monitor ended before the log-off: nothing is left that could register again.
    m_collector.collector().restart();
    EXPECT_EQ(0, releaseHost(host, release)) << host.output();
    const std::string output = host.output();
    EXPECT_TRUE(contains(output, "Could not start agent! ")) << output;
    EXPECT_TRUE(contains(output, "NoClassDefFoundError")) << output;
    EXPECT_TRUE(
        contains(output, "The agent could not start: it logs off from the Collector and stays inactive."))
        << output;
    EXPECT_TRUE(contains(output, "Background monitoring of instrumentation channel stopped")) << output;
    EXPECT_FALSE(contains(output, "Control channel connected successfully")) << output;
    EXPECT_FALSE(contains(output, "Eventsender channel connected successfully")) << output;
    EXPECT_TRUE(contains(output, "host: done")) << output;
    EXPECT_EQ(1u, m_collector.registrations());
}

// Without a Collector and a wait of 0 the VM starts at once and runs its application as without the agent.
// A second -agentpath of the same core finds the agent loaded and does nothing. The agent's threads start on
// the starter thread beside the program, and the VM's death still shuts them down. OpenSSL is not loaded
// for the banner: its line names the version the agent was built with.
TEST_F(JvmtiLoadJvmTest, WithoutACollectorTheApplicationRunsAndASecondLoadDoesNothing) {
    m_collector.collector().stop();
    const std::string closed = "server=127.0.0.1:" + std::to_string(m_collector.port()) +
                               ",storage=" + m_dir.path() +
                               ",loglevelcon=info,loglevelfile=none,debugJavaAgentNative=true,wait=0";
    const std::string release = m_dir.file("release");
    SpawnedProcess host(javaCommand({closed, closed}, {"--await", release}), m_dir.file("java.out"));
    ASSERT_TRUE(host.waitForOutput("host: waiting", kProcessTimeoutMs)) << host.output();
    EXPECT_TRUE(host.waitForOutput("running qvagentstarter thread", kProcessTimeoutMs)) << host.output();
    EXPECT_EQ("", mappedFile(host.pid(), "libcrypto.so")) << "nothing of the agent's loaded OpenSSL";
    EXPECT_EQ(0, releaseHost(host, release)) << host.output();
    const std::string output = host.output();
    EXPECT_TRUE(contains(output, "host: started"));
    EXPECT_TRUE(contains(output, "host: done"));
    EXPECT_TRUE(contains(output, "CONTINUING WITHOUT INSTRUMENTATION."));
    EXPECT_TRUE(contains(output, std::string("OpenSSL version ............. ") + OPENSSL_VERSION_TEXT)) << output;
    EXPECT_EQ(1u, testsupport::occurrences(output, "] Agent_OnLoad"));
    EXPECT_EQ(1u, testsupport::occurrences(output, "Shutting down Controller")) << output;
    EXPECT_EQ(1u, testsupport::occurrences(output, "Shutdown successful"));
}

// Every channel names the environment's character set in its handshake, the instrumentation channel that
// registers inside Agent_OnLoad (before the VM called setlocale) as much as the channels that connect later.
TEST_F(JvmtiLoadJvmTest, EveryChannelNamesTheEnvironmentsCharacterSet) {
    const struct {
        const char* lang;
        const char* codeset;
    } cases[] = {{"LANG=C.UTF-8", "UTF-8"}, {"LANG=C", "ANSI_X3.4-1968"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        // The channels of this run only.
        const size_t before = m_collector.collector().channels().size();
        const std::string output = run(javaCommand({options()}, {}), {"LC_ALL=", "LC_CTYPE=", c.lang});
        EXPECT_TRUE(contains(output, "host: done")) << output;
        const auto channels = m_collector.collector().channels();
        std::map<int32_t, size_t> named;
        for (size_t i = before; i < channels.size(); ++i) {
            const auto& channel = channels[i];
            const testsupport::HandshakeInfo handshake = channel->handshake();
            if (handshake.partsReceived >= 2) {
                EXPECT_EQ(c.codeset, handshake.charset.bytes) << "channel type " << channel->type();
                ++named[channel->type()];
            }
        }
        EXPECT_EQ(1u, named.count(testsupport::kInstrumentationChannelType));
        EXPECT_GE(named.size(), 3u);
    }
}

// An attach into a running VM: the VM's early events replayed on the attaching thread in order, the
// capabilities reduced to what the VM can give in its live phase; a second attach answers -1.
TEST_F(JvmtiLoadJvmTest, AnAttachReplaysTheEarlyEventsAndASecondAttachIsRefused) {
    const std::string release = m_dir.file("release");
    SpawnedProcess host(javaCommand({}, {"--await", release}), m_dir.file("java.out"));
    ASSERT_TRUE(host.waitForOutput("host: waiting")) << host.output();

    EXPECT_TRUE(contains(attach(host.pid(), options()), "return code: 0"));
    ASSERT_TRUE(host.waitForOutput("] ThreadStart (0x")) << host.output();
    const std::string output = host.output();
    const size_t vmStart = positionOf(output, "] VMStart");
    const size_t vmInit = positionOf(output, "] VMInit (0x", vmStart);
    EXPECT_NE(std::string::npos, positionOf(output, "] ThreadStart (0x", vmInit)) << output;

    const auto reports = awaitRequests(testsupport::kRequestActiveSet, 2);
    ASSERT_EQ(2u, reports.size());
    // In the live phase the VM cannot give owned monitor information, contended monitors or local variables.
    EXPECT_TRUE(has(setOf(reports[0]), 0));
    EXPECT_FALSE(has(setOf(reports[0]), 5));
    EXPECT_FALSE(has(setOf(reports[0]), 6));
    EXPECT_FALSE(has(setOf(reports[0]), 14));
    EXPECT_TRUE(contains(output, "Capability can_get_owned_monitor_info not available."));
    EXPECT_EQ(1u, testsupport::occurrences(
                      output,
                      "Capability can_access_local_variables not available. Thread dumps will not show the "
                      "monitor a thread waits on in Object.wait."))
        << output;
    EXPECT_FALSE(contains(output, "Could not set capabilities."));

    EXPECT_TRUE(contains(attach(host.pid(), options()), "return code: -1"));
    EXPECT_EQ(0, releaseHost(host, release)) << host.output();
    EXPECT_TRUE(contains(host.output(), "Shutdown successful"));
}

// An attach that fails after the agent started (a switch of the core built for tests) makes the VM unload
// the library: the core keeps itself mapped, its threads go on, and the VM runs to a clean exit.
TEST_F(JvmtiLoadJvmTest, TheCoreStaysMappedWhenTheVmUnloadsItAfterAFailedAttach) {
    const std::string release = m_dir.file("release");
    SpawnedProcess host(javaCommand({}, {"--await", release}), m_dir.file("java.out"),
                        {"QV_TEST_FAIL_ATTACH=1"});
    ASSERT_TRUE(host.waitForOutput("host: waiting")) << host.output();

    EXPECT_TRUE(contains(attach(host.pid(), options(), QV_TESTING_CORE_LIBRARY), "return code: -1"));
    EXPECT_TRUE(host.waitForOutput("the attach fails as the test asked")) << host.output();
    EXPECT_NE("", mappedFile(host.pid(), QV_TESTING_CORE_LIBRARY));
    // The agent's threads go on inside the unloaded library: the event channel still sends.
    const size_t before = m_collector.events().size();
    ASSERT_TRUE(m_collector.collector().waitFor([&] { return m_collector.events().size() > before; },
                                                kProcessTimeoutMs));

    EXPECT_EQ(0, releaseHost(host, release)) << host.output();
}

// The core built for tests can report another JVMTI version: with JVMTI 1.2 this VM is not one of Java 9 or
// later, so instrumentation stays on and the capabilities it needs are asked for and held.
TEST_F(JvmtiLoadJvmTest, WithAnOlderReportedVersionInstrumentationStaysOn) {
    const std::string output =
        run(javaCommand({options()}, {}, QV_TESTING_CORE_LIBRARY), {"QV_TEST_JVMTI_VERSION=0x30010200"});
    EXPECT_FALSE(contains(output, "Java 9 is not supported by this Agent!"));
    EXPECT_TRUE(contains(output, "Interface type .............. JVMTI 1.2.0"));
    const auto reports = awaitRequests(testsupport::kRequestActiveSet, 2);
    ASSERT_EQ(2u, reports.size());
    EXPECT_TRUE(has(setOf(reports[0]), 9));
    EXPECT_TRUE(has(setOf(reports[0]), 31));
    EXPECT_TRUE(has(setOf(reports[0]), 32));
}

}  // namespace
