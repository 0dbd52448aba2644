/*
 * Checks how AppConfig turns option text into named, typed values and hands them back. The
 * fixture's read helper writes the text to a file in a temporary directory and lets the config
 * load it, then storedValues copies the result into plain records that can be compared as one
 * list, order included. Other tests look at the log, which has to be directed to a file before the
 * config writes to it. Size parsing and the text form of a single ConfValue are tested without the
 * fixture, since they need neither file nor log.
 */
#include "apputil/AppConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using apputil::AppConfig;
using apputil::ConfValue;
using testsupport::TempDir;

// Holds copies of a value's parts, so that a whole expected list can be written as a literal and
// compared in one assertion.
struct Stored {
    std::string name;
    std::string value;
    int32_t type;
};

// first and next take no position, so the config itself remembers where the walk stands. Do not
// start a second walk over the same config inside this loop.
std::vector<Stored> storedValues(AppConfig& config) {
    std::vector<Stored> result;
    for (ConfValue* value = config.first(); value != nullptr; value = config.next()) {
        result.push_back({value->getName().c_str(), value->getValue().c_str(), value->getType()});
    }
    return result;
}

// EXPECT_EQ on two vectors compares their elements with this operator, which is found because it
// shares the namespace of Stored.
bool operator==(const Stored& a, const Stored& b) {
    return a.name == b.name && a.value == b.value && a.type == b.type;
}

// GoogleTest finds this by its name and signature and uses it for failure messages; without it a
// mismatch would show the raw bytes of the records.
void PrintTo(const Stored& s, std::ostream* os) {
    *os << "{" << s.name << "=" << s.value << " type " << s.type << "}";
}

class AppConfigTest : public testsupport::LogFixture {
protected:
    AppConfigTest() : testsupport::LogFixture(util::Log::kNone) {}

    // Reads content through a file; the log lines written meanwhile go to m_logText.
    bool read(AppConfig& config, const std::string& content, bool trim = false) {
        // The path is the same for each call in a test, so a text must be read before the next one
        // is written.
        const std::string path = m_dir.file("app.ini");
        // An ASSERT macro would not compile here, because it returns without a value and this
        // function returns bool.
        EXPECT_TRUE(testsupport::writeFile(path, content));
        return config.readFromFile(path.c_str(), trim);
    }

    // Call this before the action whose messages are wanted. The file level goes down to kFinest
    // so that the level filters nothing out.
    void logToFile() {
        m_log->setFileLevel(util::Log::kFinest);
        m_log->setFile(false, util::String(m_dir.file("app.log").c_str()), 10485760, false, false);
    }

    // Flushes first so that lines still held in memory reach the file. The name comes from the log
    // itself, so the helper does not depend on how setFile builds it.
    std::string logText() {
        m_log->flush();
        return testsupport::readFile(m_log->getFileName().c_str());
    }

    TempDir m_dir;
};

// Types appear as plain numbers: 1 for the section a file starts in, 2 after -vmargs and 5 after
// -Deof. The -vmargs line leaves no value behind, while -Deof is stored itself, still with the
// type of the section it ends.
TEST_F(AppConfigTest, ReadsOptionsSectionsAndLineEnds) {
    struct Case {
        const char* label;
        std::string content;
        std::vector<Stored> expected;
    };
    // An option without '=' stays pending. In "-a\n-b\nvalue" the arrival of -b closes a with an
    // empty value, and the next line, having no minus, becomes the value of b. When editing the
    // 0x15 case, keep a character that is no hex digit right after \x15, or the compiler takes it
    // into the escape.
    const std::vector<Case> cases = {
        {"last line without line end", "-a=1\n-b=2", {{"a", "1", 1}, {"b", "2", 1}}},
        {"crlf, double lf and 0x15 give no empty values",
         "-a=1\r\n\n\n-b=2\x15-c=3\r\r\n",
         {{"a", "1", 1}, {"b", "2", 1}, {"c", "3", 1}}},
        {"comments and blank lines are skipped", "# comment\n\n-a=1\n#-b=2\n", {{"a", "1", 1}}},
        {"vm arguments", "-a=1\n-vmargs\n-Xmx512m\n", {{"a", "1", 1}, {"Xmx512m", "", 2}}},
        {"option followed by its value line", "-server\nhost1\n", {{"server", "host1", 1}}},
        {"two options without '=' in a row", "-a\n-b\nvalue\n", {{"a", "", 1}, {"b", "value", 1}}},
        {"a value without a pending option has an empty name", "loose\n", {{"", "loose", 1}}},
        {"the name is trimmed, the value is not", "- name = value \n", {{"name", " value ", 1}}},
        {"values after the end marker are of type 5", "-a=1\n-Deof=x\n-b=2\nrest\n",
         {{"a", "1", 1}, {"Deof", "x", 1}, {"b", "2", 5}, {"", "rest", 5}}},
        {"an option line of a lone minus", "-\nvalue\n", {{"", "value", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AppConfig config;
        ASSERT_TRUE(read(config, c.content));
        EXPECT_EQ(c.expected, storedValues(config));
    }
}

// Names are stored without their minus, and toString puts it back for VM arguments. Xmx512m has an
// empty value and so is written without '='.
TEST_F(AppConfigTest, VmArgumentIsWrittenBackWithItsPrefix) {
    AppConfig config;
    ASSERT_TRUE(read(config, "-vmargs\n-Xmx512m\n-Dx=1\n"));
    EXPECT_STREQ("-Xmx512m", config.getValue("Xmx512m")->toString().c_str());
    EXPECT_STREQ("-Dx=1", config.getValue("Dx")->toString().c_str());
    EXPECT_EQ(2, config.countByType(ConfValue::kVmArgument));
}

// Both lines get the empty name, which is not a multi-value name here, so the second takes the
// place of the first.
TEST_F(AppConfigTest, UnnamedValuesReplaceEachOther) {
    AppConfig config;
    ASSERT_TRUE(read(config, "first\nsecond\n"));
    EXPECT_EQ((std::vector<Stored>{{"", "second", 1}}), storedValues(config));
}

// With the flag set "  x  " becomes "x"; without it the blanks around a value stay, as the table
// above shows with " value ".
TEST_F(AppConfigTest, TrimFlagTrimsStoredValues) {
    AppConfig config;
    ASSERT_TRUE(read(config, "-a=  x  \n", true));
    EXPECT_STREQ("x", config.getString("a").c_str());
}

// The first line stores 1, the second changes it to 2 and logs that, and the third brings the same
// 2 again and logs nothing.
TEST_F(AppConfigTest, OverrideReplacesAndLogsOnlyAChange) {
    logToFile();
    AppConfig config(m_log);
    ASSERT_TRUE(read(config, "-a=1\n-a=2\n-a=2\n"));
    EXPECT_EQ((std::vector<Stored>{{"a", "2", 1}}), storedValues(config));
    const std::string text = logText();
    EXPECT_NE(std::string::npos, text.find("Overriding existing configuration setting a = 2 (old value: 1)"));
    // Equal first and last positions mean a single occurrence. The check before it is needed, as
    // both searches would also agree if the word were missing.
    EXPECT_EQ(text.find("Overriding"), text.rfind("Overriding"));
}

// Registering a name twice does no harm, and it covers the "no:" form too. The two forms remain
// separate names in the list, while the unregistered name keeps just its last value.
TEST_F(AppConfigTest, MultiValueNamesRepeat) {
    AppConfig config;
    config.addMultiValueName("include");
    config.addMultiValueName("include");
    EXPECT_TRUE(config.isMultiValue("include"));
    EXPECT_TRUE(config.isMultiValue("no:include"));
    EXPECT_FALSE(config.isMultiValue("other"));
    ASSERT_TRUE(read(config, "-include=a\n-include=b\n-no:include=c\n-no:include=d\n-other=1\n-other=2\n"));
    EXPECT_EQ((std::vector<Stored>{{"include", "a", 1},
                                   {"include", "b", 1},
                                   {"no:include", "c", 1},
                                   {"no:include", "d", 1},
                                   {"other", "2", 1}}),
              storedValues(config));
}

TEST_F(AppConfigTest, MissingIgnoredAndNonRegularFiles) {
    AppConfig config;
    EXPECT_FALSE(config.readFromFile(m_dir.file("missing.ini").c_str(), false));
    // The name "ignore" counts as a successful read that stores nothing, although the test creates
    // no such file.
    EXPECT_TRUE(config.readFromFile("ignore", false));
    EXPECT_FALSE(config.readFromFile(m_dir.path().c_str(), false));
    // A FIFO nobody writes to is refused at once instead of blocking the reader.
    const std::string fifo = m_dir.file("fifo.ini");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    EXPECT_FALSE(config.readFromFile(fifo.c_str(), false));
    EXPECT_EQ(0, config.size());
}

TEST_F(AppConfigTest, TooLongLineFailsTheReadKeepingEarlierValues) {
    AppConfig config;
    std::string content = "-a=1\n";
    // With its "-b=" prefix this line is three characters over kMaxLineLength. The read stops
    // there, so -c=3 after it is not stored.
    content += "-b=" + std::string(AppConfig::kMaxLineLength, 'x') + "\n-c=3\n";
    EXPECT_FALSE(read(config, content));
    EXPECT_EQ((std::vector<Stored>{{"a", "1", 1}}), storedValues(config));

    // Just below the limit a long line still reads.
    AppConfig fits;
    ASSERT_TRUE(read(fits, "-b=" + std::string(AppConfig::kMaxLineLength - 5000, 'y') + "\n-c=3"));
    EXPECT_EQ(AppConfig::kMaxLineLength - 5000, fits.getString("b").length());
    EXPECT_STREQ("3", fits.getString("c").c_str());
}

// The names all differ, so none replaces another and the size must equal the number of lines. The
// text comes to 188,890 bytes, so a line lost or split while reading would show in the counts.
TEST_F(AppConfigTest, ManyShortLinesReadInOnePass) {
    AppConfig config;
    std::string content;
    for (int i = 0; i < 20000; ++i) {
        content += "-k" + std::to_string(i) + "=v\n";
    }
    ASSERT_TRUE(read(config, content));
    EXPECT_EQ(20000, config.size());
    EXPECT_EQ(20000, config.countByType(ConfValue::kApplicationArgument));
}

// The section decides the type, not the look of the option: -b=2 stands after -vmargs and is
// therefore found among the values of type 2.
TEST_F(AppConfigTest, LookupsAndIterationByType) {
    AppConfig config;
    ASSERT_TRUE(read(config, "-a=1\n-vmargs\n-Xa\n-b=2\n-Xb\n"));
    EXPECT_EQ(nullptr, config.getValue("none"));
    EXPECT_FALSE(config.hasValue("none"));
    // Unlike getValue, this lookup never gives null for an unknown name here but a value whose
    // name is empty.
    EXPECT_TRUE(config.getValueOrEmpty("none").getName().isEmpty());
    EXPECT_TRUE(config.getString("none").isEmpty());
    std::vector<std::string> vm;
    for (ConfValue* v = config.firstOfType(2); v != nullptr; v = config.nextOfType(2)) {
        vm.push_back(v->getName().c_str());
    }
    EXPECT_EQ((std::vector<std::string>{"Xa", "b", "Xb"}), vm);
    EXPECT_EQ(nullptr, config.firstOfType(3));
    config.clear();
    EXPECT_EQ(nullptr, config.first());
}

// Digits are read up to the first other character, and one k, m or g in either case scales the
// result; what follows is ignored, so "12k34" is 12 * 1024. Null, empty text and text without
// leading digits give 0, and overflow gives -1. The last two rows sit on either side of the limit:
// 8589934592 * 2^30 is exactly 2^63, one too many, while 8589934591 * 2^30 still fits.
TEST(AppConfigSizeTest, ParsesSizes) {
    struct Case {
        const char* text;
        int64_t expected;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"123", 123},
        {"1k", 1024},
        {"2K", 2048},
        {"3m", 3 * 1048576LL},
        {"4G", 4 * 1073741824LL},
        {"5x", 5},
        {"12k34", 12 * 1024},
        {"abc", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", -1},
        {"99999999999999999999999", -1},
        {"8589934592g", -1},
        {"8589934591g", 8589934591LL * 1073741824LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(c.expected, AppConfig::parseSize(c.text));
    }
}

// A prefix or separator of 0 leaves the choice to the type: 2 and 3 write "-n=v", 5 writes "-n:
// v", the others "n=v". A nonzero character replaces that part alone, so type 1 with a blank
// separator gives "n v". An empty value drops the separator as well.
TEST(ConfValueTest, WritesItselfBackByType) {
    struct Case {
        int32_t type;
        char prefix;
        char separator;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, 0, "v", "n=v"},   {1, 0, 0, "v", "n=v"},    {2, 0, 0, "v", "-n=v"},
        {3, 0, 0, "v", "-n=v"},  {4, 0, 0, "v", "n=v"},    {5, 0, 0, "v", "-n: v"},
        {2, 0, 0, "", "-n"},     {1, '/', ':', "v", "/n:v"}, {1, 0, ' ', "v", "n v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ConfValue value("n", c.value, c.type, c.prefix, c.separator);
        EXPECT_STREQ(c.expected, value.toString().c_str());
    }
}

// -Deof=1 is read while the VM section is open and so is listed there. -hidden=2 comes after it,
// gets type 5 and must not appear under any heading. The heading for Java application arguments is
// printed although it has no values.
TEST_F(AppConfigTest, DumpListsGroupsAtLevelZero) {
    logToFile();
    AppConfig config;
    ASSERT_TRUE(read(config, "-app=1\n-vmargs\n-Xmx1m\n-Deof=1\n-hidden=2\n"));
    ConfValue internal("setting", "x", ConfValue::kInternal);
    config.setValue(internal, false);
    config.dump(m_log);
    const std::string text = logText();
    const char* expected[] = {"  Application Arguments:", "    app=1", "  Java VM Arguments:", "    -Xmx1m",
                              "    -Deof=1", "  Java Application Arguments:", "  Internal Settings:",
                              "    setting=x"};
    // Each search starts at the previous match, which checks the order as well as the presence.
    // The leading blanks matter: with two of them, "  Application Arguments:" cannot match inside
    // "Java Application Arguments:".
    size_t position = 0;
    for (const char* line : expected) {
        const size_t found = text.find(line, position);
        ASSERT_NE(std::string::npos, found) << line;
        position = found;
    }
    EXPECT_EQ(std::string::npos, text.find("hidden"));

    // With the file level raised to 1 and the console off, dump has nowhere to write. The text is
    // taken after the level change, so the comparison covers the dump alone.
    m_log->setFileLevel(1);
    m_log->setConsoleLevel(util::Log::kNone);
    const std::string before = logText();
    config.dump(m_log);
    EXPECT_EQ(before, logText());
}

}  // namespace
