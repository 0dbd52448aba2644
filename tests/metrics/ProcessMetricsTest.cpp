/*
 * Drives the pattern parser, the matcher and the collect() pass of ProcessMetrics with made-up
 * process records instead of a real process list. A typical case sets a pattern, fills
 * ScriptedReader with records or an error text and calls collect(); the pass calls the reader's
 * update(), which hands a copy of each record to addProcess(), and the case then compares the
 * snapshot's table, error and timestamp. With no pattern in force the reader is not run, so
 * setProcessPattern() has to come first. Log output is checked by running the call inside
 * capture() and picking entries by level. One case holds a pass open on a second thread to show
 * how it blocks a pattern change.
 */
#include "metrics/ProcessMetrics.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/ProcessMetricsTestSupport.h"

using configtest::capture;
using configtest::textsAt;
using processmetricstest::pidsOf;
using processmetricstest::ScriptedReader;
using processmetricstest::textsOf;
using util::ProcessInfo;
using util::ProcessMetrics;
using util::ProcessState;
using util::Set;
using util::String;

namespace {

// The matched patterns are left empty, so the ones a test later finds in the table were put there
// by the pass.
ProcessInfo process(int pid, const char* name, const char* commandLine,
                    int32_t state = ProcessState::Sleeping) {
    ProcessInfo record(pid);
    record.m_name = name;
    record.m_commandLine = commandLine;
    record.m_state = state;
    return record;
}

// Also checks that parsing leaves the set with 16 buckets: textsOf() lists a set in bucket order,
// so sets with different bucket counts could list the same texts differently.
std::vector<std::string> patternsOf(const char* text) {
    Set<String> patterns;
    // Shows that parsePattern() replaces what the set held. If this entry survived, parsing ""
    // would return {"stale"} and the checks for an empty result would fail.
    patterns.add("stale");
    ProcessMetrics::parsePattern(text, patterns);
    EXPECT_EQ(16u, patterns.bucketCount());
    return textsOf(patterns);
}

class ProcessMetricsTest : public processmetricstest::ProcessMetricsFixture {};

}  // namespace

// The first text splits into "java", "  tomcat ", "" and "java": trimming gives "tomcat", the
// empty piece is dropped and the second "java" adds nothing, which leaves two patterns. Tabs count
// as blanks too, while a blank inside a pattern, as in "java -jar", is kept.
TEST(ProcessMetricsPattern, ParsingTrimsDropsEmptyPiecesAndDuplicates) {
    // The expected texts go through a Set as well, so that both sides come out in the same
    // iteration order and the test does not depend on how strings hash.
    Set<String> expected;
    expected.add("java");
    expected.add("tomcat");
    EXPECT_EQ(textsOf(expected), patternsOf("java;  tomcat ;;java"));
    EXPECT_TRUE(patternsOf("").empty());
    EXPECT_TRUE(patternsOf(" ; ;\t;").empty());
    EXPECT_EQ(std::vector<std::string>{"java -jar"}, patternsOf(" java -jar "));
    EXPECT_EQ(std::vector<std::string>{"*"}, patternsOf("*;*"));
}

// A pattern may match at any place in the text; "*" stands for any run of characters, even an
// empty one, and "?" for exactly one. So "ap?" fits the end of "/opt/run app" with "?" taking the
// second p, while "app?" fails because no character follows. "java -jar" needs the two words side
// by side, and "java*-jar" bridges the " -Xmx1g " between them.
TEST(ProcessMetricsPattern, MatchingIsCaseSensitiveWildcardAnywhereInside) {
    const struct {
        const char* text;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"anything at all", "*", true},
        {"", "*", true},
        {"x", "?", true},
        {"", "?", false},
        {"java", "Java", false},
        {"/usr/bin/java -jar app.jar", "java -jar", true},
        {"/usr/bin/java -Xmx1g -jar app.jar", "java -jar", false},
        {"/usr/bin/java -Xmx1g -jar app.jar", "java*-jar", true},
        {"/opt/run app", "r?n", true},
        {"/opt/run app", "ap?", true},
        {"/opt/run app", "app?", false},
    };
    for (const auto& c : cases) {
        Set<String> patterns;
        patterns.add(c.pattern);
        Set<String> result;
        // A leftover from an earlier call: matchPatterns() has to empty the result even when it
        // finds no match, or a caller that reuses the set would see patterns of another process.
        result.add("old");
        EXPECT_EQ(c.matches, ProcessMetrics::matchPatterns(c.text, patterns, result))
            << c.text << " ~ " << c.pattern;
        EXPECT_EQ(c.matches ? 1u : 0u, result.size());
        EXPECT_FALSE(result.contains("old"));
    }
}

// The name is "java" in each case and counts only when no pattern fits the command line. That is
// why "java;app" on "/opt/run app" yields just "app", although "java" fits the name, and why
// "java" on "/usr/bin/other" still yields "java".
TEST_F(ProcessMetricsTest, MatchedPatternsComeFromTheCommandLineWhenItMatches) {
    const struct {
        const char* patterns;
        const char* commandLine;
        std::vector<std::string> matched;  // in the set's order; empty: not in the table
    } cases[] = {
        {"java;app", "/usr/bin/java -jar app.jar", {"java", "app"}},
        {"java;tomcat-app", "/usr/bin/java -jar app.jar", {"java"}},
        {"java;app", "/opt/run app", {"app"}},
        {"java -jar", "/usr/bin/java -Xmx1g -jar app.jar", {}},
        {"java", "/usr/bin/other", {"java"}},  // by its name only
        {"nothing", "/usr/bin/java", {}},
    };
    for (const auto& c : cases) {
        ScriptedReader metrics(services());
        ASSERT_TRUE(metrics.setProcessPattern(c.patterns));
        metrics.m_records = {process(42, "java", c.commandLine)};
        ProcessMetrics::Snapshot snapshot;
        metrics.collect(snapshot);
        ASSERT_FALSE(snapshot.m_processInfo.isError()) << c.patterns;
        const util::ProcessTable& table = snapshot.m_processInfo.getProcesses();
        // An empty expectation means that the process must be missing from the table, so there is
        // no record 42 for the checks below to read.
        if (c.matched.empty()) {
            EXPECT_EQ(0u, table.size()) << c.patterns << " / " << c.commandLine;
            continue;
        }
        ASSERT_EQ(1u, table.size()) << c.patterns << " / " << c.commandLine;
        // Built as a set because the matched patterns are listed in bucket order, not in the order
        // in which the case names them.
        Set<String> expected;
        for (const std::string& pattern : c.matched) {
            expected.add(pattern.c_str());
        }
        EXPECT_EQ(textsOf(expected), textsOf(table.get(42)->m_matchedPatterns))
            << c.patterns << " / " << c.commandLine;
        EXPECT_STREQ(c.commandLine, table.get(42)->m_commandLine.c_str());
    }
}

// The log line quotes the setting as it was given, with its blanks and duplicates, not the parsed
// patterns. A text that parses to nothing, such as " ; ", is still accepted with true, but it
// switches collecting off and is logged as "not set".
TEST_F(ProcessMetricsTest, PatternSettingsLineAndOnOff) {
    ScriptedReader metrics(services());
    EXPECT_FALSE(metrics.hasPattern());
    auto entries = capture([&] { EXPECT_TRUE(metrics.setProcessPattern("java;  tomcat ;;java")); });
    ASSERT_EQ(1u, textsAt(entries, "info").size());
    EXPECT_EQ("Process metrics pattern ..... 'java;  tomcat ;;java'", textsAt(entries, "info")[0]);
    EXPECT_TRUE(metrics.hasPattern());

    entries = capture([&] { EXPECT_TRUE(metrics.setProcessPattern(" ; ")); });
    ASSERT_EQ(1u, textsAt(entries, "info").size());
    EXPECT_EQ("Process metrics pattern ..... not set", textsAt(entries, "info")[0]);
    EXPECT_FALSE(metrics.hasPattern());
}

// The second constructor argument says that no platform reader is available. The capture spans the
// object's whole life, so the single expected info line also shows that the refused pattern, the
// pass and the direct update() add no info lines of their own.
TEST_F(ProcessMetricsTest, WithoutAReaderNothingIsAppliedOrRead) {
    auto entries = capture([&] {
        ProcessMetrics metrics(services(), false);
        EXPECT_FALSE(metrics.setProcessPattern("*"));
        EXPECT_FALSE(metrics.hasPattern());
        ProcessMetrics::Snapshot snapshot;
        metrics.collect(snapshot);
        EXPECT_STREQ("Process metric 'info' not supported!", snapshot.m_processInfo.getError().c_str());
        EXPECT_EQ(0u, snapshot.m_timestamp);
        String errorText;
        EXPECT_FALSE(metrics.update(errorText));
        EXPECT_STREQ("Process metrics not implemented for current architecture!", errorText.c_str());
    });
    EXPECT_EQ(
        std::vector<std::string>{"ProcessMetrics: Implementation of platform specific process metrics not "
                                 "available!"},
        textsAt(entries, "info"));
}

// One reader and one snapshot go through all the stages, so each stage starts from what the
// previous one left behind and the order of the blocks matters.
TEST_F(ProcessMetricsTest, PassesFillResetAndReportFailures) {
    ScriptedReader metrics(services());
    ProcessMetrics::Snapshot snapshot;
    metrics.collect(snapshot);  // off: the reader does not run
    EXPECT_EQ(0, metrics.m_passes);
    EXPECT_STREQ("Metric value not set!", snapshot.m_processInfo.toString().c_str());
    EXPECT_EQ(0u, snapshot.m_timestamp);

    ASSERT_TRUE(metrics.setProcessPattern("java"));
    // Just one of the three gets into the table: 8 fits "java" neither by command line nor by
    // name, and -3 fits but is dropped because its pid is not valid.
    metrics.m_records = {process(7, "java", "/usr/bin/java -jar a.jar"), process(8, "sh", "/bin/sh"),
                         process(-3, "java", "java")};
    metrics.collect(snapshot);
    EXPECT_EQ(1, metrics.m_passes);
    EXPECT_STREQ("java", snapshot.m_processPatternString.c_str());
    EXPECT_NE(0u, snapshot.m_timestamp);
    EXPECT_EQ(std::vector<int>{7}, pidsOf(snapshot.m_processInfo.getProcesses()));
    const uint64_t firstTimestamp = snapshot.m_timestamp;

    // A non-empty text makes update() return false. The snapshot must then carry the error with an
    // empty table, not pid 7 from the pass before, and it still gets a timestamp.
    metrics.m_error = "Failed to access procfs folder '/proc'";
    auto entries = capture([&] { metrics.collect(snapshot); });
    EXPECT_TRUE(snapshot.m_processInfo.isError());
    EXPECT_STREQ("Failed to access procfs folder '/proc'", snapshot.m_processInfo.getError().c_str());
    EXPECT_EQ(0u, snapshot.m_processInfo.getProcesses().size());
    // Not strictly greater, since two passes can fall into the same tick of the clock.
    EXPECT_GE(snapshot.m_timestamp, firstTimestamp);
    EXPECT_EQ(std::vector<std::string>{"ProcessMetrics: Error in collecting process count metric: 'Failed to "
                                       "access procfs folder '/proc''"},
              textsAt(entries, "warning"));

    // The records were not touched, so pid 7 comes back as soon as the reader succeeds: an error
    // does not outlast its pass.
    metrics.m_error.clear();
    metrics.collect(snapshot);
    EXPECT_FALSE(snapshot.m_processInfo.isError());
    EXPECT_EQ(std::vector<int>{7}, pidsOf(snapshot.m_processInfo.getProcesses()));

    // what a pass handed out stays as it was through later passes into other snapshots and into itself
    metrics.m_records = {process(9, "java", "")};
    ProcessMetrics::Snapshot other;
    metrics.collect(other);
    metrics.collect(other);
    // If snapshots shared one table with the metrics object, the passes that found pid 9 would
    // show up here in place of 7.
    EXPECT_EQ(std::vector<int>{7}, pidsOf(snapshot.m_processInfo.getProcesses()));
    EXPECT_EQ(std::vector<int>{9}, pidsOf(other.m_processInfo.getProcesses()));
    metrics.collect(snapshot);
    EXPECT_EQ(std::vector<int>{9}, pidsOf(snapshot.m_processInfo.getProcesses()));

    // The patterns switched off between the caller's check and the pass: "not set", the last timestamp.
    const uint64_t lastTimestamp = snapshot.m_timestamp;
    ASSERT_TRUE(metrics.setProcessPattern(""));
    metrics.collect(snapshot);
    EXPECT_STREQ("Metric value not set!", snapshot.m_processInfo.toString().c_str());
    EXPECT_EQ(lastTimestamp, snapshot.m_timestamp);
    EXPECT_STREQ("", snapshot.m_processPatternString.c_str());
}

TEST_F(ProcessMetricsTest, SnapshotTextForm) {
    ProcessMetrics::Snapshot snapshot;
    EXPECT_STREQ(
        "{ Timestamp: 0, ProcessPatternString: , ProcessInfo: Process metric 'info' not supported! }",
        snapshot.toString().c_str());
    // The largest 64-bit value has to print in full; a signed conversion on the way would turn it
    // into -1.
    snapshot.m_timestamp = 18446744073709551615ull;
    snapshot.m_processPatternString = "a;b";
    util::ProcessTable table;
    // A calculated but empty table counts as a value and prints as "{  }", unlike the unset state
    // above.
    snapshot.m_processInfo.calculate(table);
    EXPECT_STREQ("{ Timestamp: 18446744073709551615, ProcessPatternString: a;b, ProcessInfo: {  } }",
                 snapshot.toString().c_str());
    // The copy has its own state: the error set on the original afterwards must not appear in it.
    ProcessMetrics::Snapshot copy(snapshot);
    snapshot.m_processInfo.setError("x");
    EXPECT_FALSE(copy.m_processInfo.isError());
}

// Each record gets a debug line, matched or not. Pid 7 is matched by its name, as its command line
// is just "j"; pid 8 shows an empty pattern list; -2 is reported as ignored. The pid is padded to
// eight characters.
TEST_F(ProcessMetricsTest, DebugLinesNameEveryProcessAndTheSentSnapshot) {
    enableDebug();
    ScriptedReader metrics(services());
    ASSERT_TRUE(metrics.setProcessPattern("java"));
    metrics.m_records = {process(7, "java", "j"), process(8, "sh", "/bin/sh"), process(-2, "x", "y")};
    ProcessMetrics::Snapshot snapshot;
    const auto entries = capture([&] { metrics.collect(snapshot); });
    const std::vector<std::string> debugLines = textsAt(entries, "debug");
    EXPECT_EQ(
        (std::vector<std::string>{"Process found: { [       7], [ java ], java, Sleeping, j }",
                                  "Process found: { [       8], [  ], sh, Sleeping, /bin/sh }",
                                  "Process ignored - invalid PID: { [      -2], [  ], x, Sleeping, y }"}),
        debugLines);
    ASSERT_EQ(1u, textsAt(entries, "fine").size());
    // Just the beginning is compared because the timestamp that follows differs from run to run.
    EXPECT_EQ(0u, textsAt(entries, "fine")[0].find("Sending ProcessMetrics: { Timestamp: "));
}

TEST_F(ProcessMetricsTest, AnExceptionOfTheReaderLeavesThePassUnlocked) {
    ScriptedReader metrics(services());
    ASSERT_TRUE(metrics.setProcessPattern("java"));
    metrics.m_throw = true;
    ProcessMetrics::Snapshot snapshot;
    EXPECT_THROW(metrics.collect(snapshot), std::runtime_error);
    // the mutex is free again: a new pattern does not wait
    EXPECT_TRUE(metrics.setProcessPattern("sh"));
    metrics.m_throw = false;
    metrics.m_records = {process(8, "sh", "/bin/sh")};
    metrics.collect(snapshot);
    EXPECT_EQ(std::vector<int>{8}, pidsOf(snapshot.m_processInfo.getProcesses()));
}

TEST_F(ProcessMetricsTest, APatternArrivingDuringALongPassIsRefusedAfterTheWait) {
    util::ProcessMetrics::Services s = services();
    // 20 ms, so that the refused call below gives up quickly.
    s.patternLockWaitMicros = 20000;
    ScriptedReader metrics(s);
    ASSERT_TRUE(metrics.setProcessPattern("java"));
    metrics.m_records = {process(7, "java", "j"), process(8, "sh", "/bin/sh")};
    // Must come before the thread starts, otherwise the pass could run through before the new
    // pattern is tried.
    metrics.hold();
    ProcessMetrics::Snapshot passSnapshot;
    std::thread pass([&] { metrics.collect(passSnapshot); });
    // Returns once the pass is inside update() and so holds the mutex. Without this wait,
    // setProcessPattern() could get the mutex first and succeed.
    metrics.waitInside();
    std::vector<configtest::Entry> entries = capture([&] { EXPECT_FALSE(metrics.setProcessPattern("sh")); });
    metrics.release();
    // The snapshot belongs to the other thread until the join; reading it earlier would be a data
    // race.
    pass.join();
    EXPECT_EQ(
        std::vector<std::string>{"ProcessMetrics: Unable to acquire mutex - applying new pattern is ignored! "
                                 "(Collecting process metrics took too long or  is blocked?)"},
        textsAt(entries, "warning"));
    EXPECT_EQ(std::vector<int>{7}, pidsOf(passSnapshot.m_processInfo.getProcesses()));

    // the old pattern stays in force
    ProcessMetrics::Snapshot snapshot;
    metrics.collect(snapshot);
    EXPECT_STREQ("java", snapshot.m_processPatternString.c_str());
    EXPECT_EQ(std::vector<int>{7}, pidsOf(snapshot.m_processInfo.getProcesses()));
}

TEST_F(ProcessMetricsTest, TheTableKeepsEveryMatchingProcessInBucketOrder) {
    ScriptedReader metrics(services());
    ASSERT_TRUE(metrics.setProcessPattern("*"));
    // This order tells the layouts apart: sorted pids would give 5, 21, 37, 100 and plain
    // insertion order 21, 5, 100, 37, and neither equals the expected list.
    for (int pid : {21, 5, 100, 37}) {
        metrics.m_records.push_back(process(pid, "p", ""));
    }
    ProcessMetrics::Snapshot snapshot;
    metrics.collect(snapshot);
    // 16 buckets: 100 & 15 = 4, 5 and 21 and 37 share bucket 5 in insertion order
    EXPECT_EQ((std::vector<int>{100, 21, 5, 37}), pidsOf(snapshot.m_processInfo.getProcesses()));
}
