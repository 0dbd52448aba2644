/*
 * Tests reading and splitting of proc files, mostly on a small tree written into a temporary
 * directory whose root is passed to the readers. The readers load a file as one value or hand its
 * text to a splitter function that fills a list, and they report a missing file by returning
 * false. Log output is captured from stderr to check both messages and silence. One test reads the
 * real proc tree, and the last covers the helpers that work on single lines and character buffers.
 */
#include "util/ProcFsReader.h"

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/StringList.h"

namespace {

using util::Log;
using util::ProcFsReader;
using util::String;
using util::StringList;

std::vector<std::string> items(const util::ArrayList<String>& list) {
    std::vector<std::string> result;
    for (const String& s : list) {
        result.emplace_back(s.c_str());
    }
    return result;
}

class ProcFsReaderTest : public testsupport::LogFixture {
protected:
    ProcFsReaderTest() : LogFixture(Log::kDebug) {}
    void write(const std::string& relative, const std::string& content) {
        const std::string path = m_root.file(relative);
        // ASSERT leaves only this helper, not the calling test, which goes on after a failed
        // write.
        ASSERT_TRUE(testsupport::writeFileMakingDirs(path, content));
    }
    const char* root() const { return m_root.path().c_str(); }

    testsupport::TempDir m_root;
};

TEST_F(ProcFsReaderTest, SplitStatLine) {
    // The name runs from the first opening to the last closing parenthesis, since a process name
    // may itself contain both. In "77 (a) (b c) R 5 6" that gives "a) (b c", and the rest is split
    // at blanks. The name is trimmed, an empty one is left out, and without a closing parenthesis
    // the whole line is split at blanks.
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"1234 (java) S 1 2 3\n", {"1234", "java", "S", "1", "2", "3"}},
        {"77 (a) (b c) R 5 6", {"77", "a) (b c", "R", "5", "6"}},
        {"77 (x) ( ) S 9", {"77", "x) (", "S", "9"}},
        {"8 ( spaced name ) Z", {"8", "spaced name", "Z"}},
        {"8 () Z 1", {"8", "Z", "1"}},
        {"no parentheses\there  at all", {"no", "parentheses", "here", "at", "all"}},
        {"9 (open only S 1", {"9", "(open", "only", "S", "1"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        StringList list;
        // A leftover entry proves that the splitter replaces the list's content and does not
        // append to it.
        list.add("stale");
        ProcFsReader::splitStatLine(list, String(c.text));
        EXPECT_EQ(c.expected, items(list)) << c.text;
    }
}

TEST_F(ProcFsReaderTest, SplitWhitespaceAndRemoveEmpty) {
    StringList list;
    ProcFsReader::splitWhitespace(list, String("  a \t b\r\n\nc "));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), items(list));
    list.clear();
    // Empty entries at the front, at the end and two in a row: removing one must not make the loop
    // skip its neighbour.
    for (const char* s : {"", "x", "", "", "y", ""}) {
        list.add(s);
    }
    ProcFsReader::removeEmptyEntries(list);
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), items(list));
}

TEST_F(ProcFsReaderTest, ReadersOverAFixtureTree) {
    write("proc/loadavg", "0.50 0.40 0.30 1/200 12345\n");
    write("proc/self/stat", "4321 (my (prog)) S 1 2\n");
    // The length is given because the text holds NUL bytes, at which a plain C string would end: 4
    // + 1 + 6 + 1 = 12.
    write("proc/77/cmdline", std::string("java\0-Xmx1g\0", 12));
    write("proc/empty", "\n");

    String value;
    EXPECT_TRUE(ProcFsReader::readValue(value, "loadavg", nullptr, false, root()));
    EXPECT_STREQ("0.50 0.40 0.30 1/200 12345", value.c_str());
    // The file exists but holds only a line end, so no value is left and the result is the same as
    // for a failed read.
    EXPECT_FALSE(ProcFsReader::readValue(value, "empty", nullptr, false, root()));
    EXPECT_TRUE(ProcFsReader::readPidValue(value, 77, "cmdline", nullptr, false, root()));
    // The NUL between the arguments became a blank and the one at the end is gone.
    EXPECT_STREQ("java -Xmx1g", value.c_str());

    StringList list;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ProcFsReader::readList(list, "loadavg", &ProcFsReader::splitWhitespace, m_log, true, root()));
    EXPECT_EQ(5, list.size());
    EXPECT_FALSE(
        ProcFsReader::readList(list, "missing", &ProcFsReader::splitWhitespace, m_log, true, root()));
    // A failed read also clears the five entries left by the read before it.
    EXPECT_TRUE(list.isEmpty());
    // Process id 0 stands for the calling process and reads proc/self.
    EXPECT_TRUE(ProcFsReader::readPid(list, 0, "stat", &ProcFsReader::splitStatLine, m_log, true, root()));
    EXPECT_EQ((std::vector<std::string>{"4321", "my (prog)", "S", "1", "2"}), items(list));
    // a process that ended during a scan: false, empty list, no exception
    EXPECT_FALSE(ProcFsReader::readPid(list, 99, "stat", &ProcFsReader::splitStatLine, m_log, true, root()));
    EXPECT_TRUE(list.isEmpty());
    // Without a log the failure is silent; the last check below looks for this path in the output.
    EXPECT_FALSE(
        ProcFsReader::readPid(list, 98, "stat", &ProcFsReader::splitStatLine, nullptr, false, root()));
    const std::string output = testing::internal::GetCapturedStderr();
    // Messages name the path from /proc on, without the temporary root.
    EXPECT_NE(std::string::npos, output.find("read: /proc/loadavg='[ 0.50, 0.40, 0.30, 1/200, 12345 ]'"))
        << output;
    EXPECT_NE(std::string::npos, output.find("read: failed to read data from /proc/missing")) << output;
    EXPECT_NE(std::string::npos, output.find("readPid: /proc/self/stat=[ 4321, my (prog), S, 1, 2 ]"))
        << output;
    EXPECT_NE(std::string::npos, output.find("readPid: failed to read data from /proc/99/stat")) << output;
    EXPECT_EQ(std::string::npos, output.find("/proc/98/stat")) << output;
}

TEST_F(ProcFsReaderTest, OwnProcessOnTheRealHost) {
    StringList list;
    // No root is passed here, so the host's own proc tree is read.
    ASSERT_TRUE(ProcFsReader::readPid(list, static_cast<int32_t>(getpid()), "stat",
                                      &ProcFsReader::splitStatLine, nullptr, false));
    ASSERT_GT(list.size(), 20);
    EXPECT_STREQ(std::to_string(getpid()).c_str(), list.get(0).c_str());
    ASSERT_TRUE(ProcFsReader::readPid(list, 0, "stat", &ProcFsReader::splitStatLine, nullptr, false));
    EXPECT_STREQ(std::to_string(getpid()).c_str(), list.get(0).c_str());
}

TEST_F(ProcFsReaderTest, LineHelpers) {
    write("vmstat", "nr_free_pages 100\npgmajfault 42\npgmajfault_x 1\n");
    write("empty", "");
    char buffer[64];
    const std::string vmstat = m_root.file("vmstat");
    EXPECT_TRUE(ProcFsReader::readFirstLine(vmstat.c_str(), buffer, sizeof(buffer)));
    // The line end stays in the buffer.
    EXPECT_STREQ("nr_free_pages 100\n", buffer);
    // An empty file has no first line and gives false, just like a missing one.
    EXPECT_FALSE(ProcFsReader::readFirstLine(m_root.file("empty").c_str(), buffer, sizeof(buffer)));
    EXPECT_FALSE(ProcFsReader::readFirstLine(m_root.file("missing").c_str(), buffer, sizeof(buffer)));
    // The blank belongs to the prefix; without it the prefix would also fit the pgmajfault_x line.
    EXPECT_TRUE(ProcFsReader::readLineWithPrefix(vmstat.c_str(), "pgmajfault ", buffer, sizeof(buffer)));
    EXPECT_STREQ("pgmajfault 42\n", buffer);
    EXPECT_FALSE(ProcFsReader::readLineWithPrefix(vmstat.c_str(), "nothing", buffer, sizeof(buffer)));
    EXPECT_FALSE(
        ProcFsReader::readLineWithPrefix(m_root.file("missing").c_str(), "x", buffer, sizeof(buffer)));

    // Only the ends are trimmed: the two blanks inside the value stay.
    char text[] = " \t value with  blanks \t\n";
    EXPECT_STREQ("value with  blanks", ProcFsReader::trimBlanks(text));
    EXPECT_EQ(nullptr, ProcFsReader::trimBlanks(nullptr));

    EXPECT_EQ(1024, ProcFsReader::getUnitFactor("kB"));
    // Only the exact spelling "kB" counts as 1024. Other case, a trailing blank or another unit
    // falls back to 1.
    for (const char* unit : {"kb", "KB", "kB ", "", "MB"}) {
        EXPECT_EQ(1, ProcFsReader::getUnitFactor(unit)) << unit;
    }

    char line[] = "MemTotal:   16384 kB";
    util::ArrayList<char*> tokens;
    // Each character of the second argument separates, and a run counts once: the colon and three
    // blanks after MemTotal leave no empty token.
    ProcFsReader::tokenizeInto(line, " :", tokens);
    ASSERT_EQ(3, tokens.size());
    EXPECT_STREQ("MemTotal", tokens.get(0));
    EXPECT_STREQ("16384", tokens.get(1));
    EXPECT_STREQ("kB", tokens.get(2));
}

}  // namespace
