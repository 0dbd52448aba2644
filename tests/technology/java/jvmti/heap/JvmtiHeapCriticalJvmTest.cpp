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
// The core built with a sanitizer cannot be loaded into the plain java program: plain build only.

#include <gtest/gtest.h>

#include <cstdio>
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

// The objects of the litter class in a dump's summary (every class listed).
long long litterIn(const std::vector<std::string>& summary) {
    const std::string line = std::string("top class ") + kLitterSignature + ": ";
    for (const std::string& entry : summary) {
        if (entry.compare(0, line.size(), line) == 0) {
            return std::stoll(entry.substr(line.size()));
        }
    }
    return 0;
}

class JvmtiHeapCriticalJvmTest : public testsupport::JvmProcessTest {};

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
