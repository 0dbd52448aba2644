/*
 * Checks what util::Log writes: folding of repeated entries, level names and thresholds, the
 * layout of a line, timestamps, and the text that reaches a log file. A test that needs a log
 * builds its own on the fixture's APR pool, so flags, levels and fold state do not carry over from
 * one test to the next. Console tests capture stderr around the calls, then take the output apart
 * with splitLines and lineTexts. File tests turn the console off, point the log at a temporary
 * directory and read the file back while the log still exists.
 */
#include "util/Log.h"

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestHelpers.h"

namespace {

using util::Log;

class LogTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with a null pool.
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr)); }
    // The logs are locals of the test bodies, so they are destroyed before the pool they were
    // built on goes away.
    void TearDown() override { apr_pool_destroy(m_pool); }

    apr_pool_t* m_pool = nullptr;
};

// The newline that ends the last line adds no empty entry, and empty text gives an empty vector,
// so tests can compare exact line counts.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The text of each line (what follows the source tag).
std::vector<std::string> lineTexts(const std::string& output) {
    std::vector<std::string> texts;
    for (const std::string& line : splitLines(output)) {
        // The search starts at the time, then steps over two closing brackets: the one of the
        // process or thread tag, then the one of the source tag. A line with only the source tag,
        // as flags 0 writes it, has no second bracket and comes back whole, so callers here keep
        // the log's default flags.
        const std::size_t tag = line.find("] ", line.find("UTC"));
        const std::size_t source = line.find("] ", tag + 2);
        texts.push_back(source == std::string::npos ? line : line.substr(source + 2));
    }
    return texts;
}

// Entries are level and text pairs in the order they are logged; expected holds the bare texts,
// without time, level or tags.
struct FoldCase {
    const char* name;
    std::vector<std::pair<int, std::string>> entries;
    std::vector<std::string> expected;
};

TEST_F(LogTest, FoldsRepeatedEntries) {
    // 102 entries show the limit of a fold: the first is written, the next 100 are only counted,
    // and the last makes the log write the count and then the entry itself, so 1 + 100 + 1 come
    // out as three lines.
    std::vector<std::pair<int, std::string>> hundredTwo(102, {Log::kInfo, "same"});
    // Each case ends with an entry that is written itself, so no count is still pending when the
    // capture is read. The last case shows that a debug entry between two equal ones keeps them
    // from being folded.
    const FoldCase cases[] = {
        {"102 identical", hundredTwo, {"same", "... last message repeated 100 times ...", "same"}},
        {"one repeat then another",
         {{4, "a"}, {4, "a"}, {5, "b"}},
         {"a", "... last message repeated 1 time ...", "b"}},
        {"debug never folded", {{7, "d"}, {7, "d"}, {7, "d"}}, {"d", "d", "d"}},
        {"debug breaks a run", {{4, "x"}, {7, "d"}, {4, "x"}}, {"x", "d", "x"}},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each case, as the fold state of the previous one would otherwise decide
        // how the first entry is treated.
        Log log(m_pool);
        log.setConsoleLevel(Log::kFinest);
        log.setFileLevel(Log::kNone);
        testing::internal::CaptureStderr();
        for (const auto& entry : c.entries) {
            log.log(entry.first, entry.second.c_str());
        }
        EXPECT_EQ(c.expected, lineTexts(testing::internal::GetCapturedStderr()));
    }
}

// The count is written only when the differing warning arrives, yet it must carry the severe level
// of the entry it stands for, not the level of the entry that triggered it.
TEST_F(LogTest, SummaryKeepsLevelOfRepeatedEntry) {
    Log log(m_pool);
    log.setConsoleLevel(Log::kWarning);
    log.setFileLevel(Log::kNone);
    testing::internal::CaptureStderr();
    log.log(Log::kSevere, "bad");
    log.log(Log::kSevere, "bad");
    log.log(Log::kWarning, "other");
    const auto lines = splitLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[1].find("severe  [] ... last message repeated 1 time ..."));
}

// An unknown name parses to info (4), so isLevelName is what tells a real "info" from the
// fallback. Case, surrounding blanks and repeated "LOG_" prefixes are ignored, but the rest must
// match in full: "offline" is not "off".
TEST_F(LogTest, ParseLevel) {
    const struct {
        const char* name;
        int level;
        bool recognised;
    } cases[] = {
        {"LOG_WARNING", 5, true}, {"warning", 5, true}, {" Warning ", 5, true}, {"off", 8, true},
        {"none", 8, true},        {"OFF", 8, true},     {"verbose", 4, false},  {"LOG_LOG_fine", 2, true},
        {"", 4, false},           {"finest", 0, true},  {"FINER", 1, true},     {"config", 3, true},
        {"info", 4, true},        {"severe", 6, true},  {"debug", 7, true},     {"offline", 4, false},
        {"warningx", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.level, Log::parseLevel(c.name));
        EXPECT_EQ(c.recognised, Log::isLevelName(c.name));
    }
    // Null is treated like an unknown name: info, and not recognised.
    EXPECT_EQ(4, Log::parseLevel(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(Log::isLevelName(static_cast<const char*>(nullptr)));
}

TEST_F(LogTest, LevelNames) {
    // Indexed by level. Each name is padded to seven characters, which keeps the columns after it
    // aligned.
    const char* names[] = {"finest ", "finer  ", "fine   ", "config ", "info   ",
                           "warning", "severe ", "debug  ", "none   "};
    for (int level = 0; level <= 8; ++level) {
        EXPECT_STREQ(names[level], Log::getLevelName(level));
        EXPECT_TRUE(Log::isValidLevel(level));
    }
    EXPECT_FALSE(Log::isValidLevel(9));
    EXPECT_FALSE(Log::isValidLevel(-1));
    EXPECT_STREQ("unknown", Log::getLevelName(-1));
}

// The flags are bits: 1 adds milliseconds, 2 microseconds, 4 the process id and 8 eight hex
// digits. Microseconds win when both fractions are set (3), and 4 with 8 share one bracket, split
// by a slash. So 13 = 1 + 4 + 8 gives milliseconds and the joint tag.
TEST_F(LogTest, LineFormatForEachFlagCombination) {
    const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)";
    const std::string pid = std::to_string(getpid());
    const struct {
        int64_t flags;
        int source;
        std::string pattern;
    } cases[] = {
        {0, 1, date + R"( info    \[native\] hello)"},
        {8, 1, date + R"( \[[0-9a-f]{8}\] info    \[native\] hello)"},
        {4, 2, date + " \\[" + pid + R"(\] info    \[java  \] hello)"},
        {12, 3, date + " \\[" + pid + R"(/[0-9a-f]{8}\] info    \[dotnet\] hello)"},
        {1, 0, date + R"(\.\d{3} info    \[\] hello)"},
        {2, 0, date + R"(\.\d{6} info    \[\] hello)"},
        {3, 0, date + R"(\.\d{6} info    \[\] hello)"},
        {13, 1, date + R"(\.\d{3} \[)" + pid + R"(/[0-9a-f]{8}\] info    \[native\] hello)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        Log log(m_pool);
        log.setFlags(c.flags);
        log.setSource(c.source);
        log.setFileLevel(Log::kNone);
        testing::internal::CaptureStderr();
        log.logFormatted(Log::kInfo, "%s", "hello");
        const std::string output = testing::internal::GetCapturedStderr();
        // regex_match must cover the whole output, so an extra line or a missing newline fails
        // too.
        EXPECT_TRUE(std::regex_match(output, std::regex(c.pattern + "\n"))) << output;
    }
}

// An entry's own source, given as a number or a name, wins over the log's; a null name falls back
// to the one set with setSource.
TEST_F(LogTest, EntrySourceOverridesDefault) {
    Log log(m_pool);
    log.setSource(Log::kSourceNative);
    log.setFileLevel(Log::kNone);
    testing::internal::CaptureStderr();
    log.log(Log::kInfo, "a", Log::kSourceDotnet);
    log.log(Log::kInfo, "b", "java");
    log.log(Log::kInfo, "c", static_cast<const char*>(nullptr));
    const auto lines = splitLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("[dotnet] a"));
    EXPECT_NE(std::string::npos, lines[1].find("[java  ] b"));
    EXPECT_NE(std::string::npos, lines[2].find("[native] c"));
}

// An entry is loggable when its level reaches either the console or the file threshold, and the
// enabled switch overrules both. Debug is 7, so it passes the info threshold that config does not;
// only none (8) shuts it out.
TEST_F(LogTest, ThresholdsAndEnabledSwitch) {
    Log log(m_pool);
    EXPECT_FALSE(log.isLoggable(Log::kConfig));
    EXPECT_TRUE(log.isLoggable(Log::kInfo));
    EXPECT_TRUE(log.isLoggable(Log::kDebug));
    log.setConsoleLevel(Log::kNone);
    log.setFileLevel(Log::kNone);
    EXPECT_FALSE(log.isLoggable(Log::kDebug));
    log.setFileLevel(Log::kFinest);
    EXPECT_TRUE(log.isLoggable(Log::kFinest));
    log.setEnabled(false);
    EXPECT_FALSE(log.isLoggable(Log::kSevere));

    // The same rules seen through the output of a log with its default levels.
    Log quiet(m_pool);
    testing::internal::CaptureStderr();
    quiet.logFormatted(Log::kConfig, "%s", "hidden");
    quiet.logFormatted(Log::kDebug, "%s", "shown");
    quiet.setEnabled(false);
    quiet.logFormatted(Log::kSevere, "%s", "off");
    EXPECT_EQ(std::vector<std::string>{"shown"}, lineTexts(testing::internal::GetCapturedStderr()));
}

// The width covers label, dots and the blank before the value: "name" + blank + six dots + blank =
// 12. A label that is too long is cut to leave room for blank, dot and blank, so width 8 keeps
// five characters, "avery".
TEST_F(LogTest, LogAlignedLaysOutTwoColumns) {
    Log log(m_pool);
    log.setFileLevel(Log::kNone);
    log.setSource(1);
    testing::internal::CaptureStderr();
    log.logAligned(Log::kInfo, 12, "name", "%d", 42);
    log.logAligned(Log::kInfo, 8, "averylonglabel", "%s", "v");
    const auto texts = lineTexts(testing::internal::GetCapturedStderr());
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ("name ...... 42", texts[0]);
    EXPECT_EQ("avery . v", texts[1]);
}

TEST_F(LogTest, LongFormattedTextIsCut) {
    Log log(m_pool);
    log.setFileLevel(Log::kNone);
    const std::string big(20000, 'x');
    testing::internal::CaptureStderr();
    log.logFormatted(Log::kInfo, "%s", big.c_str());
    const auto texts = lineTexts(testing::internal::GetCapturedStderr());
    ASSERT_EQ(1u, texts.size());
    // The buffer's last byte holds the terminating null, hence one character less than its size.
    EXPECT_EQ(Log::kFormatBufferSize - 1, texts[0].size());
}

TEST_F(LogTest, TimestampFractions) {
    Log log(m_pool);
    // apr_time_t counts microseconds, so the 42123 added here is .042 in milliseconds and .042123
    // in full.
    const apr_time_t time = apr_time_from_sec(1714979289) + 42123;  // 2024-05-06 07:08:09 UTC
    log.setFlags(0);
    EXPECT_STREQ("2024-05-06 07:08:09 UTC", log.getTimestamp(time).c_str());
    log.setFlags(1);
    EXPECT_STREQ("2024-05-06 07:08:09 UTC.042", log.getTimestamp(time).c_str());
    log.setFlags(3);
    EXPECT_STREQ("2024-05-06 07:08:09 UTC.042123", log.getTimestamp(time).c_str());
}

TEST_F(LogTest, TimestampsMatchTheCalendar) {
    // Against the C library's own conversion: epoch, leap days, century years, year ends, before 1970.
    const int64_t seconds[] = {
        0,          -1,         951782400,  951868799,      4107542400LL,  4107456000LL,
        1709164800, 1735689599, 1735689600, 253402300799LL, -2208988800LL, 68169600};
    Log log(m_pool);
    log.setFlags(0);
    for (int64_t second : seconds) {
        SCOPED_TRACE(second);
        const time_t t = static_cast<time_t>(second);
        if (static_cast<int64_t>(t) != second) {
            continue;  // beyond a 32-bit time_t
        }
        struct tm utc;
        ASSERT_NE(nullptr, gmtime_r(&t, &utc));
        char expected[64];
        strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S UTC", &utc);
        // The quarter second must not change the result. For second -1 the time is -750000
        // microseconds, which has to round down to 23:59:59 of 1969-12-31; rounding towards zero
        // would give the epoch.
        EXPECT_STREQ(expected, log.getTimestamp(apr_time_from_sec(second) + 250000).c_str());
    }
    // A full timestamp has 23 characters, so it cannot fit; the result must be length 0 and an
    // empty string, not a cut-off date.
    char small[10];
    EXPECT_EQ(0u, log.formatTimestamp(small, sizeof small, apr_time_from_sec(0) + 1));
    EXPECT_STREQ("", small);
}

// The text goes to stderr without time or tags, and the kept copy includes its newline.
TEST_F(LogTest, PrintErrorKeepsLastError) {
    Log log(m_pool);
    EXPECT_TRUE(log.getLastError().isEmpty());
    testing::internal::CaptureStderr();
    log.printError("Cannot %s %d\n", "do", 7);
    EXPECT_EQ("Cannot do 7\n", testing::internal::GetCapturedStderr());
    EXPECT_STREQ("Cannot do 7\n", log.getLastError().c_str());
}

// Entries logged before a file is set wait in memory. The 300 texts of 69 characters come to more
// than 20000, well past kMaxPending, so the oldest must be gone and the newest kept.
TEST_F(LogTest, PendingLinesTrimmedBeforeFileIsSet) {
    testsupport::TempDir dir;
    Log log(m_pool);
    log.setConsoleLevel(Log::kNone);
    log.setFileLevel(Log::kFinest);
    for (int i = 0; i < 300; ++i) {
        char text[128];
        std::snprintf(text, sizeof text, "line %03d %s", i, std::string(60, 'p').c_str());
        log.log(Log::kInfo, text);
    }
    ASSERT_EQ(0, log.setFile(false, util::String(dir.file("qv_p.log").c_str()), 1000000, true, true));
    log.log(Log::kInfo, "after");
    // With the fourth argument of setFile true, the process id goes into the name before the ".0";
    // the concurrency test passes false and gets plain "qv_t.0.log".
    const std::string expectedName = dir.file("qv_p_" + std::to_string(getpid()) + ".0.log");
    EXPECT_STREQ(expectedName.c_str(), log.getFileName().c_str());
    const std::string content = testsupport::readFile(expectedName);
    const auto lines = splitLines(content);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.back().find("after"));
    EXPECT_NE(std::string::npos, lines[lines.size() - 2].find("line 299"));
    EXPECT_EQ(std::string::npos, content.find("line 000"));
    // Whole lines only, at most 10240 characters before the new line.
    EXPECT_LE(content.size() - lines.back().size() - 1, static_cast<std::size_t>(Log::kMaxPending));
    // The lower bound shows that trimming drops no more than it must: what is left stays within
    // 200 characters of the limit.
    EXPECT_GT(content.size() - lines.back().size() - 1, static_cast<std::size_t>(Log::kMaxPending - 200));
    // The first line starts with the year, so the cut fell between lines and not inside one.
    EXPECT_EQ(0u, lines.front().find("20"));
}

// Four threads write 200 entries each while flags change under them. Thread and entry number make
// each text unique, so nothing is folded and exactly 800 lines must arrive.
TEST_F(LogTest, ConcurrentEntriesAreWholeLines) {
    testsupport::TempDir dir;
    Log log(m_pool);
    log.setConsoleLevel(Log::kNone);
    log.setFileLevel(Log::kFinest);
    ASSERT_EQ(0, log.setFile(false, util::String(dir.file("qv_t.log").c_str()), 100000000, false, true));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) {
                log.logFormatted(Log::kInfo, "thread %d entry %d", t, i);
                if (i % 50 == 0) {
                    log.setFlags(i % 2 == 0 ? 8 : 12);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = splitLines(testsupport::readFile(dir.file("qv_t.0.log")));
    EXPECT_EQ(800u, lines.size());
    for (const auto& line : lines) {
        EXPECT_NE(std::string::npos, line.find(" entry "));
    }
}

}  // namespace
