// Full heap dumps back to back of a program whose threads keep entering JNI critical regions (short ones,
// long ones, ones that sleep inside, callers that keep scalar-replaced objects alive across the call) while
// others allocate hard: every dump ends, and the program runs on to its own end. A thread inside a critical
// region holds the collector off, and the VM then skips the collection a dump of the reachable objects asks
// for (JDK 17): such a dump holds no garbage (the program's litter) or says that it holds unreachable
// objects. On JDK 17 the program runs with G1, on newer JDKs with the parallel collector (where a collection
// waits for the GC locker), both with -Xcheck:jni. A heap walk through JVMTI's heap functions stops every
// thread for its escape barrier and can wait there for good behind a thread inside a critical region; the
// VM's own dumper has no such barrier.
//
// Dumps of the reachable objects beside a program that calls System.gc() in a loop (its full collections must
// not pass for the dump's own) hold no garbage or say so, and beside threads that stay inside their critical
// regions the VM writes each dump once (no try that could collect no better than the one before).
//
// The core built with a sanitizer cannot be loaded into the plain java program: plain build only.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/DumpStreams.h"
#include "support/JvmProcessFixture.h"
#include "support/SpawnedProcess.h"
#include "support/WireCodec.h"

namespace {

using testsupport::SpawnedProcess;

constexpr int kDumps = 16;
constexpr int kProcessTimeoutMs = 300000;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

constexpr const char* kLitterSignature = "Lcom/vantorell/diagnostics/agent/testing/CriticalStress$Litter;";
constexpr const char* kLinkSignature = "Lcom/vantorell/diagnostics/agent/testing/CriticalStress$Link;";
// The links of chains a dump of the reachable objects holds at most: the last whole chain and the one being
// made.
constexpr long long kReachableLinks = 20000;
constexpr const char* kHoldsUnreachable = "this dump holds unreachable objects";
constexpr const char* kMayHoldUnreachable = "this dump may hold unreachable objects";

// The objects of a class in a dump's summary (every class listed).
long long objectsIn(const std::vector<std::string>& summary, const char* signature) {
    const std::string line = std::string("top class ") + signature + ": ";
    for (const std::string& entry : summary) {
        if (entry.compare(0, line.size(), line) == 0) {
            return std::stoll(entry.substr(line.size()));
        }
    }
    return 0;
}

long long litterIn(const std::vector<std::string>& summary) {
    return objectsIn(summary, kLitterSignature);
}

class JvmtiHeapCriticalJvmTest : public testsupport::JvmProcessTest {
protected:
    // The stress program with the agent, the collector and the program's arguments after the release file
    // (m_release, which ends it), once it registered and is ready; null (a failure) when it is not.
    std::unique_ptr<SpawnedProcess> startStress(const std::string& collector,
                                                const std::vector<std::string>& stressArguments,
                                                const std::vector<std::string>& vmOptions = {}) {
        std::vector<std::string> command = {QV_JAVA_PROGRAM, "-Xmx512m", collector, "-Xcheck:jni"};
        command.insert(command.end(), vmOptions.begin(), vmOptions.end());
        const std::vector<std::string> rest = {
            std::string("-Xbootclasspath/a:") + testsupport::Jvm::testingClassPath(),
            "-cp",
            testsupport::Jvm::testingClassPath(),
            std::string("-agentpath:") + QV_AGENT_CORE_LIBRARY +
                "=server=127.0.0.1:" + std::to_string(m_collector.port()) + ",storage=" + m_dir.path() +
                ",loglevelcon=info,loglevelfile=none,wait=60",
            "com.vantorell.diagnostics.agent.testing.CriticalStress",
            QV_TEST_CRITICAL_LIBRARY,
            m_release};
        command.insert(command.end(), rest.begin(), rest.end());
        command.insert(command.end(), stressArguments.begin(), stressArguments.end());
        const size_t registrations = m_collector.javaRegistrations();
        std::unique_ptr<SpawnedProcess> java(new SpawnedProcess(command, m_release + ".out"));
        if (!java->started() ||
            !m_collector.collector().waitFor([&] { return m_collector.javaRegistrations() > registrations; },
                                             60000) ||
            !java->waitForOutput("stress: ready", 60000)) {
            ADD_FAILURE() << "the stress program did not start\n" << java->output();
            return nullptr;
        }
        return java;
    }
    // The nth dump of the reachable objects (command 22, a collection first, no strings, no field values),
    // summarised with every class.
    std::vector<std::string> liveDump(size_t nth, SpawnedProcess& java) {
        m_collector.sendCommand(testsupport::kCommandCreateExtendedMemoryDump, 1,
                                testsupport::WireWriter().int32(0).int32(0).bytes());
        auto channel =
            m_collector.collector().waitForChannelOfType(testsupport::kHeapDumpChannelType, nth, 120000);
        if (channel == nullptr || !channel->waitForClosed(120000)) {
            ADD_FAILURE() << "dump " << nth << " did not end\n" << java.output();
            return {};
        }
        const std::vector<std::string> summary =
            testsupport::summarizeHeapDump(testsupport::readHeapDump(*channel), 100000);
        EXPECT_FALSE(summary.empty());
        if (!summary.empty()) {
            EXPECT_EQ(0u, summary[0].find("kind 34, ended")) << summary[0];
        }
        return summary;
    }
    // Releases the program and waits for its clean end; the next program has a release file of its own.
    void endStress(SpawnedProcess& java) {
        ASSERT_TRUE(testsupport::writeFile(m_release, ""));
        m_release += "x";
        int status = -1;
        ASSERT_TRUE(java.waitForExit(status, kProcessTimeoutMs)) << java.output();
        EXPECT_EQ(0, status) << java.output();
        EXPECT_TRUE(contains(java.output(), "stress: regions ")) << java.output();
        EXPECT_FALSE(contains(java.output(), "WARNING in native method")) << java.output();
    }

    std::string m_release = m_dir.file("stress");
};

TEST_F(JvmtiHeapCriticalJvmTest, DumpsBesideThreadsInCriticalRegionsAllEndAndTheProgramRunsOn) {
    const std::string release = m_dir.file("release");
    const bool newer = testsupport::Jvm::majorVersion() >= 21;
    SpawnedProcess java(
        {QV_JAVA_PROGRAM, "-Xmx512m", newer ? "-XX:+UseParallelGC" : "-XX:+UseG1GC", "-Xcheck:jni",
         std::string("-Xbootclasspath/a:") + testsupport::Jvm::testingClassPath(), "-cp",
         testsupport::Jvm::testingClassPath(),
         std::string("-agentpath:") + QV_AGENT_CORE_LIBRARY +
             "=server=127.0.0.1:" + std::to_string(m_collector.port()) + ",storage=" + m_dir.path() +
             ",loglevelcon=info,loglevelfile=none,wait=60",
         "com.vantorell.diagnostics.agent.testing.CriticalStress", QV_TEST_CRITICAL_LIBRARY, release},
        m_dir.file("java.out"));
    ASSERT_TRUE(java.started());
    ASSERT_TRUE(m_collector.collector().waitFor([&] { return m_collector.javaRegistrations() > 0; }, 60000))
        << java.output();
    ASSERT_TRUE(
        m_collector.collector().waitFor([&] { return contains(java.output(), "stress: ready"); }, 60000))
        << java.output();
    size_t warnings = 0;
    size_t asked = 0;
    size_t retried = 0;
    int kept = 0;
    int skipped = 0;
    for (int i = 0; i < kDumps; ++i) {
        SCOPED_TRACE("dump " + std::to_string(i));
        // Every other dump asks for a collection first, and every other pair for strings and field values.
        const int values = (i / 2) % 2;
        m_collector.sendCommand(testsupport::kCommandCreateExtendedMemoryDump, i % 2 == 0 ? 1 : 0,
                                testsupport::WireWriter().int32(values).int32(values).bytes());
        auto channel = m_collector.collector().waitForChannelOfType(testsupport::kHeapDumpChannelType,
                                                                    static_cast<size_t>(i), 120000);
        ASSERT_NE(nullptr, channel) << java.output();
        ASSERT_TRUE(channel->waitForClosed(120000)) << "a dump did not end\n" << java.output();
        const testsupport::DumpStream stream = testsupport::readHeapDump(*channel);
        const std::vector<std::string> summary = testsupport::summarizeHeapDump(stream, 100000);
        ASSERT_FALSE(summary.empty());
        EXPECT_EQ(0u, summary[0].find("kind 34, ended")) << summary[0];
        // A dump after a collection holds no litter beyond the last one made and the one being made, or says
        // that it holds unreachable objects.
        const std::string output = java.output();
        const size_t warned = testsupport::occurrences(output, "this dump holds unreachable objects");
        if (i % 2 == 0) {
            const long long litter = litterIn(summary);
            EXPECT_TRUE(litter <= 2 || warned > warnings) << litter << " objects of " << kLitterSignature;
            kept += warned > warnings ? 0 : 1;
            skipped += warned > warnings ? 1 : 0;
            retried += testsupport::occurrences(output, "asking again") - asked;
            asked = testsupport::occurrences(output, "asking again");
        }
        warnings = warned;
    }
    std::printf("[ live dumps ] %d without unreachable objects, %d said they hold some; %zu asked again\n",
                kept, skipped, retried);
    ASSERT_TRUE(testsupport::writeFile(release, ""));
    int status = -1;
    ASSERT_TRUE(java.waitForExit(status, kProcessTimeoutMs)) << java.output();
    EXPECT_EQ(0, status) << java.output();
    EXPECT_TRUE(contains(java.output(), "stress: regions ")) << java.output();
    EXPECT_FALSE(contains(java.output(), "WARNING in native method")) << java.output();
    EXPECT_EQ(static_cast<size_t>(kDumps),
              testsupport::occurrences(java.output(), "END_EVENT: Heap dump ended successfully"))
        << java.output();
}

}  // namespace

namespace {

// Dumps of the reachable objects of a program that calls System.gc() in a loop beside two threads that are
// inside critical regions about half of the time, while a third makes chains of objects of which only the
// last is kept: every dump holds no more links than are reachable, or says that it holds unreachable objects.
// On JDK 17 the VM skips many of the dumps' collections while System.gc()'s full collections get through
// between the regions; a full collection that is not the dump's own must not pass for it. From JDK 22 on G1
// pins the regions instead of skipping the collection: there every dump is clean and says nothing.
TEST_F(JvmtiHeapCriticalJvmTest, LiveDumpsOfAProgramThatCollectsItselfHoldNoGarbageOrSaySo) {
    constexpr int kLiveDumps = 6;
    std::unique_ptr<SpawnedProcess> java =
        startStress("-XX:+UseG1GC", {"--regions", "2", "--collect", "--chains"});
    ASSERT_NE(nullptr, java);
    int clean = 0;
    int warned = 0;
    size_t warnings = 0;
    for (int i = 0; i < kLiveDumps; ++i) {
        SCOPED_TRACE("dump " + std::to_string(i));
        const std::vector<std::string> summary = liveDump(static_cast<size_t>(i), *java);
        ASSERT_FALSE(summary.empty());
        const std::string output = java->output();
        const size_t said = testsupport::occurrences(output, kHoldsUnreachable) +
                            testsupport::occurrences(output, kMayHoldUnreachable);
        const long long links = objectsIn(summary, kLinkSignature);
        EXPECT_TRUE(links <= kReachableLinks || said > warnings)
            << links << " objects of " << kLinkSignature << " and no warning";
        clean += said > warnings ? 0 : 1;
        warned += said > warnings ? 1 : 0;
        warnings = said;
    }
    std::printf("[ live dumps ] %d without unreachable objects, %d said they hold some; %zu asked again\n",
                clean, warned, testsupport::occurrences(java->output(), "asking again"));
    if (testsupport::Jvm::majorVersion() >= 22) {
        EXPECT_EQ(0, warned) << java->output();
    }
    endStress(*java);
}

// Threads that keep entering long critical regions (one of them is nearly always inside) hold every
// collection off: a dump of the reachable objects whose collection the VM skipped is not written again, since
// no try after it could collect, so that the program stands still for one write of the heap per dump (one
// "HeapDumper" operation of the VM each). On JDK 17 with G1 and with the parallel collector each such dump
// says that it holds unreachable objects; JDK 22 and later with G1 pin the regions instead, and JDK 24 and
// later with the parallel collector wait for the regions to end before the dump: those dumps are clean and
// say nothing.
TEST_F(JvmtiHeapCriticalJvmTest, ADumpBesideLongCriticalRegionsStopsTheProgramForOneWrite) {
    constexpr int kLiveDumps = 2;
    struct Case {
        std::string collector;
        // The first JDK whose dumps collect beside the regions.
        int collectsFrom;
    };
    size_t dumps = 0;
    for (const Case& c : {Case{"-XX:+UseG1GC", 22}, Case{"-XX:+UseParallelGC", 24}}) {
        const std::string& collector = c.collector;
        const bool collects = testsupport::Jvm::majorVersion() >= c.collectsFrom;
        SCOPED_TRACE(collector);
        const std::string safepoints = m_dir.file("safepoint" + std::to_string(dumps) + ".log");
        std::unique_ptr<SpawnedProcess> java = startStress(collector, {"--regions", "0", "--hold", "4"},
                                                           {"-Xlog:safepoint=info:file=" + safepoints});
        ASSERT_NE(nullptr, java);
        const size_t before = testsupport::occurrences(java->output(), kHoldsUnreachable);
        for (int i = 0; i < kLiveDumps; ++i) {
            ASSERT_FALSE(liveDump(dumps++, *java).empty());
        }
        const size_t writes = testsupport::occurrences(testsupport::readFile(safepoints), "\"HeapDumper\"");
        std::printf("[ long regions, %s ] %d dumps, %zu writes of the heap\n", collector.c_str(), kLiveDumps,
                    writes);
        EXPECT_EQ(static_cast<size_t>(kLiveDumps), writes) << testsupport::readFile(safepoints);
        EXPECT_EQ(collects ? 0u : static_cast<size_t>(kLiveDumps),
                  testsupport::occurrences(java->output(), kHoldsUnreachable) - before)
            << java->output();
        endStress(*java);
    }
}

}  // namespace
