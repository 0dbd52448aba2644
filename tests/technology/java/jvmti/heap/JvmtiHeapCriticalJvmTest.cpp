// Heap dumps of programs whose threads keep entering JNI critical regions, under -Xcheck:jni. A thread inside
// a critical region holds the collector off: JDK 17 then skips the collection a dump of the reachable objects
// asks for, and such a dump holds no garbage or says that it holds unreachable objects.
// - Full dumps back to back beside short regions, long ones, ones that sleep inside and callers that keep
//   scalar-replaced objects alive across the call, while others allocate hard: every dump ends, and the
//   program runs on to its own end. On JDK 17 the program runs with G1, on newer JDKs with the parallel
//   collector (where a collection waits for the GC locker). A heap walk through JVMTI's heap functions stops
//   every thread for its escape barrier and can wait there for good behind a thread inside a critical region;
//   the VM's own dumper has no such barrier.
// - Beside a program that calls System.gc() in a loop, whose full collections must not pass for the dump's
// own.
// - Beside threads that keep the collector off nearly all the time, the VM writes each dump once: no try
//   that could collect no better than the one before.
// - Beside threads that never leave their regions, a live dump is written where the VM can write it, and the
//   program's end never waits for the agent.
// - A program's own listener of the VM's notifications of its collections that throws, added first thing in
//   main or later, costs a live dump no wait and no warning; dumps leave nothing behind in the program (no
//   module per dump).
//
// The core built with a sanitizer cannot be loaded into the plain java program: plain build only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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

constexpr int kProcessTimeoutMs = 300000;
constexpr const char* kLitterSignature = "Lcom/vantorell/diagnostics/agent/testing/CriticalStress$Litter;";
constexpr const char* kLinkSignature = "Lcom/vantorell/diagnostics/agent/testing/CriticalStress$Link;";
// The links of chains a dump of the reachable objects holds at most: the last whole chain and the one being
// made.
constexpr long long kReachableLinks = 20000;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// How many dumps said, so far, that they hold or may hold unreachable objects.
size_t saidUnreachable(const std::string& output) {
    return testsupport::occurrences(output, "this dump holds unreachable objects") +
           testsupport::occurrences(output, "this dump may hold unreachable objects");
}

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

class JvmtiHeapCriticalJvmTest : public testsupport::JvmProcessTest {
protected:
    // testing/CriticalStress with the agent, the collector and the program's arguments after its release file
    // (m_release), once it registered and is ready; null (a failure) when it is not.
    // storage: the agent's storage (the test's directory when empty).
    std::unique_ptr<SpawnedProcess> startStress(const std::string& collector,
                                                const std::vector<std::string>& stressArguments,
                                                const std::vector<std::string>& vmOptions = {},
                                                const std::string& storage = "") {
        std::vector<std::string> command = {QV_JAVA_PROGRAM, "-Xmx512m", collector, "-Xcheck:jni"};
        command.insert(command.end(), vmOptions.begin(), vmOptions.end());
        const std::vector<std::string> rest = {
            std::string("-Xbootclasspath/a:") + testsupport::Jvm::testingClassPath(),
            "-cp",
            testsupport::Jvm::testingClassPath(),
            testsupport::agentPathOption(m_collector.port(), storage.empty() ? m_dir.path() : storage),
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
    // The nth full dump (command 22; live: a collection first, values: strings and field values), summarised
    // with every class; empty (a failure) when it did not end.
    std::vector<std::string> dump(size_t nth, SpawnedProcess& java, bool live = true, bool values = false,
                                  int waitMs = 120000) {
        askForDump(live, values);
        auto channel =
            m_collector.collector().waitForChannelOfType(testsupport::kHeapDumpChannelType, nth, waitMs);
        if (channel == nullptr || !channel->waitForClosed(waitMs)) {
            ADD_FAILURE() << "dump " << nth << " did not end\n" << java.output();
            return {};
        }
        const std::vector<std::string> summary =
            testsupport::summarizeHeapDump(testsupport::readHeapDump(*channel), 100000);
        if (summary.empty() || summary[0].find("kind 34, ended") != 0) {
            ADD_FAILURE() << "dump " << nth << " is not whole: " << (summary.empty() ? "" : summary[0]);
            return {};
        }
        return summary;
    }
    void askForDump(bool live = true, bool values = false) {
        m_collector.sendCommand(
            testsupport::kCommandCreateExtendedMemoryDump, live ? 1 : 0,
            testsupport::WireWriter().int32(values ? 1 : 0).int32(values ? 1 : 0).bytes());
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
    constexpr int kDumps = 16;
    const bool newer = testsupport::Jvm::majorVersion() >= 21;
    std::unique_ptr<SpawnedProcess> java = startStress(newer ? "-XX:+UseParallelGC" : "-XX:+UseG1GC", {});
    ASSERT_NE(nullptr, java);
    size_t warnings = 0;
    int kept = 0;
    int said = 0;
    for (int i = 0; i < kDumps; ++i) {
        SCOPED_TRACE("dump " + std::to_string(i));
        // Every other dump asks for a collection first, and every other pair for strings and field values.
        const bool live = i % 2 == 0;
        const std::vector<std::string> summary = dump(static_cast<size_t>(i), *java, live, (i / 2) % 2 == 1);
        ASSERT_FALSE(summary.empty());
        // A dump after a collection holds no litter beyond the last one made and the one being made, or says
        // that it holds unreachable objects.
        const size_t warned = saidUnreachable(java->output());
        if (live) {
            const long long litter = objectsIn(summary, kLitterSignature);
            EXPECT_TRUE(litter <= 2 || warned > warnings) << litter << " objects of " << kLitterSignature;
            kept += warned > warnings ? 0 : 1;
            said += warned > warnings ? 1 : 0;
        }
        warnings = warned;
    }
    std::printf("[ live dumps ] %d without unreachable objects, %d said they hold some; %zu asked again\n",
                kept, said, testsupport::occurrences(java->output(), "asking again"));
    endStress(*java);
    EXPECT_EQ(static_cast<size_t>(kDumps),
              testsupport::occurrences(java->output(), "END_EVENT: Heap dump ended successfully"))
        << java->output();
}

// Dumps of the reachable objects of a program that calls System.gc() in a loop beside two threads that are
// inside critical regions about half of the time, while a third makes chains of objects of which only the
// last is kept: every dump holds no more links than are reachable, or says that it holds unreachable objects.
// On JDK 17 the VM skips many of the dumps' collections while System.gc()'s full collections get through
// between the regions; a full collection that is not the dump's own must not pass for it. From JDK 22 on G1
// pins the regions instead of skipping the collection: there every dump is clean and none says that the VM
// skipped it (one may say that it cannot tell, where the VM's notifications fall behind its collections).
TEST_F(JvmtiHeapCriticalJvmTest, LiveDumpsOfAProgramThatCollectsItselfHoldNoGarbageOrSaySo) {
    constexpr int kLiveDumps = 8;
    const bool pinned = testsupport::Jvm::majorVersion() >= 22;
    std::unique_ptr<SpawnedProcess> java =
        startStress("-XX:+UseG1GC", {"--regions", "2", "--collect", "--chains"});
    ASSERT_NE(nullptr, java);
    int clean = 0;
    int said = 0;
    size_t warnings = 0;
    for (int i = 0; i < kLiveDumps; ++i) {
        SCOPED_TRACE("dump " + std::to_string(i));
        const std::vector<std::string> summary = dump(static_cast<size_t>(i), *java);
        ASSERT_FALSE(summary.empty());
        const size_t warned = saidUnreachable(java->output());
        const long long links = objectsIn(summary, kLinkSignature);
        EXPECT_TRUE(links <= kReachableLinks || (warned > warnings && !pinned))
            << links << " objects of " << kLinkSignature << ", warned: " << (warned > warnings);
        clean += warned > warnings ? 0 : 1;
        said += warned > warnings ? 1 : 0;
        warnings = warned;
    }
    std::printf("[ live dumps ] %d without unreachable objects, %d said they hold some; %zu asked again\n",
                clean, said, testsupport::occurrences(java->output(), "asking again"));
    if (pinned) {
        EXPECT_EQ(0u, testsupport::occurrences(java->output(), "this dump holds unreachable objects"))
            << java->output();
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
        SCOPED_TRACE(c.collector);
        const bool collects = testsupport::Jvm::majorVersion() >= c.collectsFrom;
        const std::string safepoints = m_dir.file("safepoint" + std::to_string(dumps) + ".log");
        std::unique_ptr<SpawnedProcess> java = startStress(c.collector, {"--regions", "0", "--hold", "4"},
                                                           {"-Xlog:safepoint=info:file=" + safepoints});
        ASSERT_NE(nullptr, java);
        for (int i = 0; i < kLiveDumps; ++i) {
            ASSERT_FALSE(dump(dumps++, *java).empty());
        }
        const size_t writes = testsupport::occurrences(testsupport::readFile(safepoints), "\"HeapDumper\"");
        std::printf("[ long regions, %s ] %d dumps, %zu writes of the heap\n", c.collector.c_str(),
                    kLiveDumps, writes);
        EXPECT_EQ(static_cast<size_t>(kLiveDumps), writes) << testsupport::readFile(safepoints);
        EXPECT_EQ(collects ? 0u : static_cast<size_t>(kLiveDumps),
                  testsupport::occurrences(java->output(), "this dump holds unreachable objects"))
            << java->output();
        endStress(*java);
    }
}

// Two threads that enter critical regions and never leave them hold every collection off for good. A dump of
// the reachable objects is written all the same (the VM skips its collection and the dump says that it holds
// unreachable objects): nothing the agent asks of the VM leaves a collection pending, which would make the
// dumper's conversion of its file name wait for the regions on JDK 17. Once main returns the VM ends within
// 10 s. (JDK 24 and later with the parallel collector are not asked: there every collection waits for the
// regions to end, jcmd's dump too, holding the heap's lock, and the VM cannot end while one waits.) The
// storages' paths hold blanks, quotes of both kinds and a percent sign.
TEST_F(JvmtiHeapCriticalJvmTest, ALiveDumpBesideRegionsThatNeverEndIsWrittenAndTheProgramEnds) {
    const int version = testsupport::Jvm::majorVersion();
    struct Case {
        std::string collector;
        std::string storage;
        std::vector<std::string> arguments;
        bool written;
        // The VM's collection runs beside the regions (G1 pins them from JDK 22 on).
        bool collects;
    };
    const std::vector<std::string> stuck = {"--regions", "0", "--stuck", "2"};
    size_t dumps = 0;
    for (const Case& c : {Case{"-XX:+UseG1GC", "a store with blanks", stuck, true, version >= 22},
                          Case{"-XX:+UseParallelGC", "the agent's store", stuck, version < 24, false},
                          Case{"-XX:+UseG1GC", "it's a \"store\" at 100%p", stuck, true, version >= 22}}) {
        SCOPED_TRACE(c.collector + " in " + c.storage);
        if (!c.written) {
            std::printf("[ stuck regions, %s ] not asked on JDK %d\n", c.collector.c_str(), version);
            continue;
        }
        const std::string storage = m_dir.path() + "/" + c.storage;
        ASSERT_EQ(0, ::mkdir(storage.c_str(), 0700));
        std::unique_ptr<SpawnedProcess> java = startStress(c.collector, c.arguments, {}, storage);
        ASSERT_NE(nullptr, java);
        // The end is looked at also when the dump did not come.
        EXPECT_FALSE(dump(dumps++, *java, true, false, 60000).empty());
        EXPECT_EQ(c.collects ? 0u : 1u, saidUnreachable(java->output())) << java->output();
        ASSERT_TRUE(testsupport::writeFile(m_release, ""));
        m_release += "x";
        ASSERT_TRUE(java->waitForOutput("stress: regions ", 60000)) << java->output();
        const auto returned = std::chrono::steady_clock::now();
        int status = -1;
        const bool ended = java->waitForExit(status, 10000);
        const long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - returned)
                                     .count();
        std::printf("[ stuck regions, %s ] the VM ended %lld ms after main returned%s\n", c.collector.c_str(),
                    tookMs, ended ? "" : " (or did not)");
        EXPECT_TRUE(ended) << "the VM still runs 10 s after main returned\n" << java->output();
        EXPECT_EQ(0, status) << java->output();
        EXPECT_FALSE(contains(java->output(), "WARNING in native method")) << java->output();
    }
}

// A program's own listener of its collectors' notifications that throws stops the beans' emitter for every
// listener after it, whenever the program adds it: as main's first statements, or later, after a dump. Live
// dumps then still tell that their collection ran, with no wait for a notification and no warning. Each row's
// dumps are timed for the log.
TEST_F(JvmtiHeapCriticalJvmTest, AProgramsListenerThatThrowsCostsALiveDumpNoWaitAndNoWarning) {
    constexpr int kLiveDumps = 2;
    struct Case {
        std::string collector;
        // The program adds its listener first thing in main; else after a dump, once asked to.
        bool first;
    };
    size_t dumps = 0;
    for (const Case& c : {Case{"-XX:+UseG1GC", true}, Case{"-XX:+UseParallelGC", true},
                          Case{"-XX:+UseSerialGC", false}, Case{"-XX:+UseG1GC", false}}) {
        SCOPED_TRACE(c.collector + (c.first ? ", the program's listener first in main" : ", after a dump"));
        std::unique_ptr<SpawnedProcess> java =
            startStress(c.collector, {"--regions", "0", c.first ? "--listener-first" : "--listener"});
        ASSERT_NE(nullptr, java);
        if (!c.first) {
            ASSERT_FALSE(dump(dumps++, *java).empty());
            ASSERT_TRUE(testsupport::writeFile(m_release + ".listen", ""));
        }
        ASSERT_TRUE(java->waitForOutput("stress: listening ", 60000)) << java->output();
        std::string took;
        for (int i = 0; i < kLiveDumps; ++i) {
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_FALSE(dump(dumps++, *java).empty());
            took += (i > 0 ? ", " : "") +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - asked)
                                       .count()) +
                    " ms";
        }
        std::printf("[ a listener that throws, %s, %s ] live dumps took %s\n", c.collector.c_str(),
                    c.first ? "first in main" : "after a dump", took.c_str());
        EXPECT_EQ(0u, saidUnreachable(java->output())) << java->output();
        EXPECT_EQ(0u, testsupport::occurrences(java->output(), "cannot be told")) << java->output();
        endStress(*java);
    }
}

// Live dumps leave no module behind in the program: the agent's listener of the VM's collections is made
// once for the VM's life (on newer JDKs each one made defines a hidden class in a module of its own). The
// first dump's count of java.lang.Module objects is that of the twenty-first.
TEST_F(JvmtiHeapCriticalJvmTest, TwentyLiveDumpsAddNoModuleToTheProgram) {
    constexpr int kMoreDumps = 20;
    constexpr const char* kModuleSignature = "Ljava/lang/Module;";
    std::unique_ptr<SpawnedProcess> java = startStress("-XX:+UseG1GC", {"--regions", "0"});
    ASSERT_NE(nullptr, java);
    size_t dumps = 0;
    const std::vector<std::string> first = dump(dumps++, *java);
    ASSERT_FALSE(first.empty());
    const long long before = objectsIn(first, kModuleSignature);
    long long after = before;
    for (int i = 0; i < kMoreDumps; ++i) {
        const std::vector<std::string> summary = dump(dumps++, *java);
        ASSERT_FALSE(summary.empty());
        after = objectsIn(summary, kModuleSignature);
    }
    std::printf("[ modules ] %lld after the first live dump, %lld after %d more\n", before, after, kMoreDumps);
    EXPECT_GT(before, 0);
    EXPECT_EQ(before, after);
    EXPECT_EQ(0u, saidUnreachable(java->output())) << java->output();
    endStress(*java);
}

}  // namespace
