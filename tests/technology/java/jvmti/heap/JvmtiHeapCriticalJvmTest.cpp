// Full heap dumps back to back of a program whose threads keep entering JNI critical regions (short ones,
// long ones, ones that sleep inside, callers that keep scalar-replaced objects alive across the call) while
// others allocate hard: every dump ends, and the program runs on to its own end. On JDK 17 the program runs
// with G1, on newer JDKs with the parallel collector (where a collection waits for the GC locker), both with
// -Xcheck:jni. A heap walk through JVMTI's heap functions stops every thread for its escape barrier and can
// wait there for good behind a thread inside a critical region; the VM's own dumper has no such barrier.
//
// The core built with a sanitizer cannot be loaded into the plain java program: plain build only.

#include <gtest/gtest.h>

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
        const std::vector<std::string> summary = testsupport::summarizeHeapDump(stream, 1);
        ASSERT_FALSE(summary.empty());
        EXPECT_EQ(0u, summary[0].find("kind 34, ended")) << summary[0];
    }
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
