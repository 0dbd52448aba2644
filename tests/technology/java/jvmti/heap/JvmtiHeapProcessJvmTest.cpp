// Memory dumps and resource exhaustion of the agent core loaded by a whole VM ("java -agentpath:<core>"),
// against the fake Collector: the Collector's commands 22 and 11 dump a program with a known heap through
// the agent's controller (compared with "jmap -histo:live" of that program), and a program that runs out of
// a 16 MiB heap tells the Collector through request 28 subtype 1, which may answer with a dump. The dumps
// suspend no thread of the program.
//
// The core built with a sanitizer cannot be loaded into the plain java program: plain build only.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/AgentJavaClasses.h"
#include "support/DumpStreams.h"
#include "support/HostAgentCollector.h"
#include "support/JvmFixture.h"
#include "support/JvmProcessFixture.h"
#include "support/SanitizerBuild.h"
#include "support/SpawnedProcess.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"

namespace {

using testsupport::SpawnedProcess;

constexpr const char* kHostClass = "com.vantorell.diagnostics.agent.testing.AgentHost";
constexpr const char* kMarkerName = "com.vantorell.diagnostics.agent.testing.KnownHeap$Marker";
constexpr const char* kMarkerSignature = "Lcom/vantorell/diagnostics/agent/testing/KnownHeap$Marker;";
constexpr int kProcessTimeoutMs = 120000;
constexpr int32_t kResourceExhausted = 28;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// "jmap -histo:live" of a process: class name -> "<instances> <bytes>".
std::map<std::string, std::string> liveHistogram(pid_t pid, const std::string& output) {
    SpawnedProcess jmap({QV_JMAP_PROGRAM, "-histo:live", std::to_string(pid)}, output);
    int status = -1;
    EXPECT_TRUE(jmap.waitForExit(status, kProcessTimeoutMs));
    std::map<std::string, std::string> histogram;
    std::istringstream lines(jmap.output());
    for (std::string line; std::getline(lines, line);) {
        long long instances = 0, bytes = 0;
        char name[2048];
        if (std::sscanf(line.c_str(), " %*d: %lld %lld %2047s", &instances, &bytes, name) == 3) {
            histogram[name] = std::to_string(instances) + " " + std::to_string(bytes);
        }
    }
    return histogram;
}

class JvmtiHeapProcessJvmTest : public ::testing::Test {
protected:
    JvmtiHeapProcessJvmTest() : m_collector("", {7, 2, 0, 5}, "") {}

    void SetUp() override {
        if (testsupport::isSanitizerBuild()) {
            GTEST_SKIP() << "a sanitizer build of the core cannot be loaded into the java program";
        }
        testsupport::AgentClassesAnswer answer;
        answer.listA = testsupport::collectAgentJavaClasses(testsupport::Jvm::classPath());
        m_collector.instrumentation().setAgentClasses(answer);
    }

    std::vector<std::string> javaCommand(const char* heap, const std::vector<std::string>& hostArguments,
                                         const char* collector = "-XX:+UseSerialGC") const {
        std::vector<std::string> command = {
            QV_JAVA_PROGRAM,
            heap,
            "-XX:+UnlockExperimentalVMOptions",
            collector,
            std::string("-Xbootclasspath/a:") + testsupport::Jvm::testingClassPath(),
            "-cp",
            testsupport::Jvm::testingClassPath(),
            testsupport::agentPathOption(m_collector.port(), m_dir.path()),
            kHostClass};
        command.insert(command.end(), hostArguments.begin(), hostArguments.end());
        return command;
    }
    // The nth heap dump channel of the collector, once it closed, decoded.
    testsupport::DumpStream heapDump(size_t nth) {
        auto channel =
            m_collector.collector().waitForChannelOfType(testsupport::kHeapDumpChannelType, nth, 60000);
        if (channel == nullptr || !channel->waitForClosed(120000)) {
            ADD_FAILURE() << "no heap dump #" << nth;
            return testsupport::DumpStream();
        }
        return testsupport::readHeapDump(*channel);
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::HostAgentCollector m_collector;
};

// The Collector's commands through the agent's controller: the full dump (22) and the class statistics
// (11) of a running program agree with jmap on the program's own classes.
TEST_F(JvmtiHeapProcessJvmTest, TheCollectorsDumpCommandsDumpTheRunningProgram) {
    const std::string release = m_dir.file("release");
    // A heap dump a writer that is gone left behind (its lock free), which the agent's start removes.
    ASSERT_EQ(0, ::mkdir(m_dir.file("heapdump").c_str(), 0700));
    const std::string leftover = m_dir.file("heapdump/qvheapdump_" + std::string(32, '7'));
    for (const char* suffix : {".hprof", ".hprof.p0", ".lock"}) {
        ASSERT_TRUE(testsupport::writeFile(leftover + suffix, "JAVA PROFILE 1.0.2"));
    }
    SpawnedProcess java(javaCommand("-Xmx64m", {"--known-heap", "1", "--await", release}),
                        m_dir.file("java.out"));
    ASSERT_TRUE(java.started());
    ASSERT_TRUE(m_collector.collector().waitFor([&] { return m_collector.javaRegistrations() > 0; }, 60000))
        << java.output();
    ASSERT_TRUE(
        m_collector.collector().waitFor([&] { return contains(java.output(), "host: waiting"); }, 60000));
    // Full dump: garbage collection first, primitive field values, no strings.
    m_collector.sendCommand(testsupport::kCommandCreateExtendedMemoryDump, 1,
                            testsupport::WireWriter().int32(0).int32(1).bytes());
    const testsupport::DumpStream full = heapDump(0);
    m_collector.sendCommand(testsupport::kCommandCreateMemoryDump, 1);
    const testsupport::DumpStream statistics = heapDump(1);
    const auto histogram = liveHistogram(java.pid(), m_dir.file("jmap.out"));
    ASSERT_EQ(1u, histogram.count(kMarkerName)) << java.output();
    EXPECT_EQ("12345 296280", histogram.at(kMarkerName));

    const std::vector<std::string> summary = testsupport::summarizeHeapDump(full, 1000);
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(0u, summary[0].find("kind 34, ended")) << summary[0];
    EXPECT_NE(summary.end(),
              std::find(summary.begin(), summary.end(),
                        std::string("top class ") + kMarkerSignature + ": 12345 objects, 296280 bytes"));
    EXPECT_GE(full.count(34), 12345u) << "the markers' field values";
    const std::vector<std::string> lines = statistics.lines();
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(),
                        std::string("histogram signature=") + kMarkerSignature + " size=296280 count=12345"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines.back().find("end time="));

    ASSERT_TRUE(testsupport::writeFile(release, ""));
    int status = -1;
    EXPECT_TRUE(java.waitForExit(status, kProcessTimeoutMs)) << java.output();
    EXPECT_EQ(0, status) << java.output();
    // The leftover went at the start, and both dumps took their files with them.
    for (const char* suffix : {".hprof", ".hprof.p0"}) {
        EXPECT_TRUE(
            contains(java.output(), "Removed the heap dump file " + leftover + suffix + " left behind"))
            << java.output();
    }
    EXPECT_EQ(std::vector<std::string>{}, testsupport::listDir(m_dir.file("heapdump")));
    struct stat directory;
    ASSERT_EQ(0, ::stat(m_dir.file("heapdump").c_str(), &directory));
    EXPECT_EQ(0700u, directory.st_mode & 07777);
    // The dump of the reachable objects knew its collection for its own.
    EXPECT_FALSE(contains(java.output(), "unreachable objects")) << java.output();
    // Neither dump suspended a thread of the program.
    EXPECT_EQ(0u, testsupport::occurrences(java.output(), " threads are suspended")) << java.output();
    EXPECT_EQ(0u, testsupport::occurrences(java.output(), "All threads resumed")) << java.output();
    EXPECT_EQ(2u, testsupport::occurrences(java.output(), "END_EVENT: Heap dump ended successfully"))
        << java.output();
    const auto commands = m_collector.commands();
    EXPECT_EQ(2, std::count_if(commands.begin(), commands.end(), [](const testsupport::JournalCommand& c) {
                  return c.code == 22 || c.code == 11;
              }));
}

// A dump of the reachable objects with each collector: the serial and parallel collectors' dumps know their
// collection (on JDK 17 from the VM's last cause, on later JDKs from the collection's start), ZGC's and
// Shenandoah's meet reachable objects only, and a collector that tells nothing of its collections (Epsilon's,
// which never collects) or a VM that keeps no performance counters, and so tells no causes, makes the agent
// say that the dump may hold unreachable objects. Every dump ends whole.
TEST_F(JvmtiHeapProcessJvmTest, ADumpSaysWhenItsCollectorLeavesUnreachableObjectsUntold) {
    struct Case {
        const char* collector;
        // A further option of the VM (empty: none).
        std::string option;
        bool untold;
    };
    size_t dumps = 0;
    for (const Case& c : {Case{"-XX:+UseSerialGC", "", false}, Case{"-XX:+UseParallelGC", "", false},
                          Case{"-XX:+UseG1GC", "-XX:-UsePerfData", true}, Case{"-XX:+UseEpsilonGC", "", true},
                          Case{"-XX:+UseZGC", "", false}, Case{"-XX:+UseShenandoahGC", "", false}}) {
        SCOPED_TRACE(std::string(c.collector) + " " + c.option);
        const std::string release = m_dir.file(std::string("release") + std::to_string(dumps));
        std::vector<std::string> command =
            javaCommand("-Xmx256m", {"--known-heap", "1", "--await", release}, c.collector);
        if (!c.option.empty()) {
            command.insert(command.begin() + 1, c.option);
        }
        SpawnedProcess java(command, m_dir.file("java-" + std::to_string(dumps) + ".out"));
        ASSERT_TRUE(java.started());
        ASSERT_TRUE(java.waitForOutput("host: waiting", 60000)) << java.output();
        m_collector.sendCommand(testsupport::kCommandCreateExtendedMemoryDump, 1,
                                testsupport::WireWriter().int32(0).int32(0).bytes());
        const std::vector<std::string> summary = testsupport::summarizeHeapDump(heapDump(dumps++), 1);
        ASSERT_FALSE(summary.empty());
        EXPECT_EQ(0u, summary[0].find("kind 34, ended")) << summary[0];
        ASSERT_TRUE(testsupport::writeFile(release, ""));
        int status = -1;
        EXPECT_TRUE(java.waitForExit(status, kProcessTimeoutMs)) << java.output();
        EXPECT_EQ(0, status) << java.output();
        EXPECT_EQ(c.untold, contains(java.output(), "this dump may hold unreachable objects"))
            << java.output();
        EXPECT_FALSE(contains(java.output(), "this dump holds unreachable objects")) << java.output();
    }
}

// A program that exhausts its 16 MiB heap: the agent tells the Collector (request 28, subtype 1: the flags
// of a heap exhaustion and the VM's description), which answers with a dump request; the dump arrives whole
// and the program goes on to its end.
TEST_F(JvmtiHeapProcessJvmTest, AnOutOfMemoryErrorReachesTheCollectorWhichMayAskForADump) {
    m_collector.instrumentation().setAnswer(
        kResourceExhausted, testsupport::WireWriter().int8(1).int8(1).int8(0).int8(0).bytes());
    SpawnedProcess java(javaCommand("-Xmx16m", {"--exhaust-heap", "1"}), m_dir.file("java.out"));
    ASSERT_TRUE(java.started());
    int status = -1;
    ASSERT_TRUE(java.waitForExit(status, kProcessTimeoutMs)) << java.output();
    EXPECT_EQ(0, status) << java.output();
    EXPECT_TRUE(contains(java.output(), "host: out of memory")) << java.output();
    const auto requests = m_collector.instrumentation().requests(kResourceExhausted);
    ASSERT_FALSE(requests.empty()) << java.output();
    const testsupport::InstrumentationRequest& first = requests.front();
    EXPECT_EQ(1, first.subtype);
    ASSERT_EQ(5u, first.numbers.size());
    EXPECT_NE(0, first.numbers[2] & 2) << "a Java heap exhaustion";
    EXPECT_EQ(0, first.numbers[3]) << "no earlier heap exhaustion";
    EXPECT_EQ(-1, first.numbers[4]);
    ASSERT_EQ(1u, first.texts.size());
    EXPECT_EQ("Java heap space", first.texts[0].bytes);
    EXPECT_TRUE(
        contains(java.output(), "Creating Memory Dump upon ResourceExhausted Notification: Java heap space"))
        << java.output();
    const std::vector<std::string> summary = testsupport::summarizeHeapDump(heapDump(0), 3);
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(0u, summary[0].find("kind 34, ended")) << summary[0];
}

}  // namespace
