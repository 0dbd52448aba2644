/*
 * Checks how agent::ConfigFile turns settings text into a tree of ConfigNode objects and how it
 * reports what it refuses. Most tests write text to a temporary file, load it, and compare two
 * results: the warnings captured from standard error and the directives left under the root
 * section. Directives with special treatment are registered before the load, because the reader
 * consults those registrations while it reads. The value tests skip the file and hand single nodes
 * to the static getters, together with a default that must come back when the text is not usable.
 */
#include "agent/ConfigFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "support/TestHelpers.h"
#include "util/AprException.h"
#include "util/Log.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The directives of the root section as "key=value".
std::vector<std::string> directives(agent::ConfigFile& file) {
    std::vector<std::string> out;
    // Walks the direct children only, in file order. Directives nested in a section are left out,
    // which SectionsOfRegisteredDirectives relies on when it compares the root's own entries.
    for (const agent::config::ConfigNode* node = file.getRootSection()->getFirstChild(); node != nullptr;
         node = node->getNextSibling()) {
        out.push_back(std::string(node->getKey().c_str()) + "=" + node->getValue().c_str());
    }
    return out;
}

class ConfigFileTest : public ::testing::Test {
protected:
    // Loads content from a file and returns the warnings.
    std::vector<std::string> load(agent::ConfigFile& file, const std::string& content) {
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so need
        // a void function.
        EXPECT_TRUE(writeFile(m_path, content));
        return configtest::textsAt(configtest::capture([&] { file.load(m_path.c_str(), m_log.get()); }),
                                   "warning");
    }

    // Must stay ahead of m_path: default member initialisers run in declaration order, and m_path
    // asks this directory for its name.
    TempDir m_dir;
    std::string m_path = m_dir.file("qvhostagent.ini");
    std::unique_ptr<util::Log> m_log = configtest::makeLog(util::Log::kInfo);
};

TEST_F(ConfigFileTest, FileSizeLimit) {
    const std::string line = "name = host1\n";
    // The directive takes 13 bytes, so 100000 - 13 - 1 = 99986 '#' characters and the final
    // newline bring the content to exactly the limit. The filler is one long comment line and so
    // adds neither a directive nor a warning.
    std::string content = line + std::string(agent::ConfigFile::kMaxFileSize - line.size() - 1, '#') + "\n";
    ASSERT_EQ(100000u, content.size());
    agent::ConfigFile file;
    EXPECT_TRUE(load(file, content).empty());
    EXPECT_EQ((std::vector<std::string>{"name=host1"}), directives(file));

    agent::ConfigFile larger;
    // One more byte gives 100001. The reader is called directly here, because an exception leaving
    // the fixture's load would skip the step in configtest::capture that ends the capturing of
    // standard error.
    ASSERT_TRUE(writeFile(m_path, content + "x"));
    try {
        larger.load(m_path.c_str(), m_log.get());
        FAIL() << "no exception";
    } catch (const agent::config::ConfigException& e) {
        EXPECT_EQ("Invalid file size of file " + m_path + ": 100001. Allowed maximum size: 100000",
                  std::string(e.what()));
    }
    // A refused file leaves the root section in place but empty, so it can still be walked after
    // the exception.
    EXPECT_TRUE(directives(larger).empty());
}

TEST_F(ConfigFileTest, MissingFileIsAnAprException) {
    agent::ConfigFile file;
    try {
        file.load(m_dir.file("missing.ini").c_str(), m_log.get());
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        // 2 is ENOENT on Linux; APR hands system error numbers on unchanged as its status.
        EXPECT_EQ(2, e.getStatus());
        // A position of 0 means the message starts with this text. What follows it is left open.
        EXPECT_EQ(0u, std::string(e.what()).find("Unable to open file: "));
    }
}

TEST_F(ConfigFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
    agent::ConfigFile file;
    // Starts at 0, so a load that returned without an exception would fail the comparison with
    // APR_EINVAL below.
    int32_t status = 0;
    // Opening a FIFO for reading normally blocks until a writer appears. The exception is caught
    // inside the body, so the helper sees an ordinary return and the status is kept for the check
    // after it.
    EXPECT_TRUE(testsupport::returnsDespiteFifo(m_dir.file("fifo.ini"), [&] {
        try {
            file.load(m_dir.file("fifo.ini").c_str(), m_log.get());
        } catch (const util::AprException& e) {
            status = e.getStatus();
        }
    }));
    EXPECT_EQ(APR_EINVAL, status);
    // A link to a settings file is followed.
    ASSERT_TRUE(testsupport::writeFile(m_dir.file("real.ini"), "name=linked\n"));
    ASSERT_EQ(0, symlink(m_dir.file("real.ini").c_str(), m_dir.file("link.ini").c_str()));
    EXPECT_NO_THROW(file.load(m_dir.file("link.ini").c_str(), m_log.get()));
}

TEST_F(ConfigFileTest, LineNumbersInWarnings) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"LF",
         "name a\nbad\n\nother=1\n",
         {"P, line 2: No valid key/value pair. Skipping line 'bad'",
          "P, line 4. Ignoring unknown directive 'other' (line: 'other=1')"}},
        {"CR LF",
         "name a\r\nbad\r\n\r\nother=1\r\n",
         {"P, line 2: No valid key/value pair. Skipping line 'bad'",
          "P, line 4. Ignoring unknown directive 'other' (line: 'other=1')"}},
        {"lone CR",
         "name a\rbad\r\nx\ry\nz",
         {"P, line 1: No valid key/value pair. Skipping line 'bad'",
          "P, line 2: No valid key/value pair. Skipping line 'x'",
          "P, line 2: No valid key/value pair. Skipping line 'y'",
          "P, line 3: No valid key/value pair. Skipping line 'z'"}},
        {"secret value",
         "name a\nproxyPassword = hunter2\nsecret hunter2\n",
         {"P, line 2. Ignoring unknown directive 'proxypassword' (line: 'proxyPassword =***')",
          "P, line 3. Ignoring unknown directive 'secret' (line: 'secret ***')"}},
        {"secret value behind a colon",
         "name a\nproxyPassword:hunter2\ntoken:hunter3 x\nhost:password\n",
         {"P, line 2: No valid key/value pair. Skipping line 'proxyPassword:***'",
          "P, line 3. Ignoring unknown directive 'token:***' (line: 'token:***')",
          "P, line 4: No valid key/value pair. Skipping line 'host:password'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent::ConfigFile file;
        std::vector<std::string> expected;
        for (const std::string& warning : c.warnings) {
            // Replaces the one-character placeholder P with the real path.
            expected.push_back(m_path + warning.substr(1));
        }
        EXPECT_EQ(expected, load(file, c.content));
        // The first line of each case is valid and must survive whatever is skipped after it.
        EXPECT_EQ((std::vector<std::string>{"name=a"}), directives(file));
    }
}

TEST_F(ConfigFileTest, KeyAndValueForms) {
    agent::ConfigFile file;
    // The single warning belongs to "--name x": one leading dash is dropped from a key, two are
    // not. Keys are lower-cased, blanks around the line are trimmed, a tab separates like a blank,
    // "STORAGE =" keeps an empty value, and a '#' inside a value is part of it.
    EXPECT_TRUE(load(file,
                     "# comment\n"
                     "Name = host1\n"
                     "  -name host1  \n"
                     "server=a:1 # not a comment\n"
                     "STORAGE =\n"
                     "loglevel\tinfo\n"
                     "--name x\n")
                    .size() == 1);
    EXPECT_EQ((std::vector<std::string>{"name=host1", "name=host1", "server=a:1 # not a comment",
                                        "storage=", "loglevel=info"}),
              directives(file));
    const agent::config::ConfigNode* first = agent::ConfigFile::findDirective(file.getRootSection(), "name");
    ASSERT_NE(nullptr, first);
    // With two name directives in the section, the search must return the first one, so the node
    // itself is compared and not just its text.
    EXPECT_EQ(file.getRootSection()->getFirstChild(), first);
    EXPECT_EQ(nullptr, agent::ConfigFile::findDirective(file.getRootSection(), "collector"));
}

TEST_F(ConfigFileTest, ValuesWithANulByteAreRefused) {
    agent::ConfigFile file;
    using namespace std::string_literals;
    // The s suffix builds the string from the literal's full length; a conversion from const char*
    // would stop at the first NUL. The character after each \0 must not be an octal digit, or it
    // would become part of the escape.
    const std::string content =
        "name=h\ncollector=evil\0host:81\nproxyPassword:x\0y\nserver b\0c\ncollector=good:82\n"s;
    const std::string prefix = m_path + ", line ";
    EXPECT_EQ(
        (std::vector<std::string>{prefix + "2: NUL byte in directive 'collector'. Skipping line",
                                  prefix + "3: NUL byte in directive 'proxyPassword:***'. Skipping line",
                                  prefix + "4: NUL byte in directive 'server'. Skipping line"}),
        load(file, content));
    EXPECT_EQ((std::vector<std::string>{"name=h", "collector=good:82"}), directives(file));
}

TEST_F(ConfigFileTest, SizeValues) {
    struct Case {
        const char* value;
        int64_t expected;
    };
    // The expected 7 is the default passed below, and no valid entry here yields it. Units are
    // matched without regard to case and may follow a blank: 512 * 1024 = 524288. The last MiB
    // count that fits gives 2^63 - 2^20; one more would give 2^63, which is beyond int64_t, as is
    // the final plain number.
    const Case cases[] = {
        {"512kib", 524288},
        {"2MiB", 2097152},
        {"2 MIB", 2097152},
        {"100", 100},
        {"abc", 7},
        {"kib", 7},
        {"-1", 7},
        {"-1kib", 7},
        {"9007199254740992kib", 7},                 // 2^53 KiB overflows
        {"8796093022207mib", 9223372036853727232},  // the largest MiB count that fits
        {"8796093022208mib", 7},
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        agent::config::ConfigNode node("logfilesize", c.value, nullptr);
        EXPECT_EQ(c.expected, agent::ConfigFile::getSizeValue(&node, 7));
    }
    EXPECT_EQ(7, agent::ConfigFile::getSizeValue(nullptr, 7));
}

TEST_F(ConfigFileTest, LevelBoolAndIntValues) {
    struct Case {
        const char* value;
        int32_t expected;
    };
    // Numbers 0 to 8 are levels, and names match in any case. Anything else, the empty text
    // included, gives the default 3.
    const Case cases[] = {
        {"6", 6},       {"0", 0},      {"8", 8},    {"9", 3},     {"-1", 3},   {"warning", 5},
        {"WARNING", 5}, {"Finest", 0}, {"none", 8}, {"debug", 7}, {"loud", 3}, {"", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        agent::config::ConfigNode node("loglevel", c.value, nullptr);
        EXPECT_EQ(c.expected, agent::ConfigFile::getLevelValue(&node, 3));
    }
    agent::config::ConfigNode yes("x", "TRUE", nullptr);
    agent::config::ConfigNode no("x", "false", nullptr);
    agent::config::ConfigNode other("x", "yes", nullptr);
    // The default is the opposite of the expected result here and in the next check, so falling
    // back to it would show.
    EXPECT_TRUE(agent::ConfigFile::getBoolValue(&yes, false));
    EXPECT_FALSE(agent::ConfigFile::getBoolValue(&no, true));
    EXPECT_TRUE(agent::ConfigFile::getBoolValue(&other, true));
    agent::config::ConfigNode number("x", "42", nullptr);
    agent::config::ConfigNode tooLarge("x", "99999999999", nullptr);
    EXPECT_EQ(42, agent::ConfigFile::getIntValue(&number, 1));
    // 99999999999 exceeds the int32_t maximum of 2147483647, so the default 1 is returned rather
    // than a truncated number.
    EXPECT_EQ(1, agent::ConfigFile::getIntValue(&tooLarge, 1));
}

TEST_F(ConfigFileTest, DumpWritesOneLinePerDirective) {
    agent::ConfigFile file;
    // Must come before the load, since a name that is neither built in nor registered is skipped
    // with a warning. The file spells it in lower case, so the match ignores case.
    file.registerDirective("proxyToken", true, false);
    load(file, "name=h\ncollector=c:1\nproxytoken=hunter2\n");
    const auto entries = configtest::capture(
        [&] { agent::ConfigFile::dump(file.getRootSection(), m_log.get(), util::Log::kSevere, 0); });
    EXPECT_EQ(
        (std::vector<std::string>{"C:      name = h", "C:      collector = c:1", "C:      proxytoken = ***"}),
        configtest::textsAt(entries, "severe"));
}

TEST_F(ConfigFileTest, SectionsOfRegisteredDirectives) {
    agent::ConfigFile file;
    file.registerDirective("Host", false, true);
    file.registerDirective("port", false, false);
    // "host a" opens a section and port=1 lands in it. logfilesize goes back to the root although
    // the section is open. "host b" then becomes a child of a, not its sibling, and "port 2"
    // belongs to b.
    load(file, "collector=c\nhost a\nport=1\nlogfilesize=1\nhost b\nport 2\n");
    EXPECT_EQ((std::vector<std::string>{"collector=c", "host=a", "logfilesize=1"}), directives(file));
    const agent::config::ConfigNode* a = agent::ConfigFile::findDirective(file.getRootSection(), "host");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, agent::ConfigFile::findDirective(a, "port"));
    EXPECT_STREQ("1", agent::ConfigFile::findDirective(a, "port")->getValue().c_str());
    const agent::config::ConfigNode* b = agent::ConfigFile::findDirective(a, "host");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(a, b->getParent());
    const auto entries = configtest::capture(
        [&] { agent::ConfigFile::dump(file.getRootSection(), m_log.get(), util::Log::kSevere, 0); });
    // Each level of nesting indents the line by five more blanks, and a section's children follow
    // directly after it.
    EXPECT_EQ((std::vector<std::string>{"C:      collector = c", "C:      host = a", "C:           port = 1",
                                        "C:           host = b", "C:                port = 2",
                                        "C:      logfilesize = 1"}),
              configtest::textsAt(entries, "severe"));
}

TEST_F(ConfigFileTest, DeeplyNestedSectionsAreFreedWithoutRecursion) {
    agent::ConfigFile file;
    file.registerDirective("s", false, true);
    std::string content;
    // Each line is 4 bytes and opens a section inside the previous one, so the 100000 bytes
    // allowed give a chain 25000 nodes deep.
    while (content.size() + 4 <= agent::ConfigFile::kMaxFileSize) {
        content += "s 1\n";
    }
    load(file, content);
    int depth = 0;
    // Descends by first child instead of by sibling, because each section holds just the next one.
    // The whole chain is destroyed when file leaves scope at the end of the test, so that step is
    // exercised too.
    for (const agent::config::ConfigNode* node = file.getRootSection()->getFirstChild(); node != nullptr;
         node = node->getFirstChild()) {
        ++depth;
    }
    EXPECT_EQ(25000, depth);
}

TEST_F(ConfigFileTest, ExceptionTextIsCut) {
    const std::string longText(600, 'x');
    const agent::config::ConfigException e(longText.c_str());
    // 600 characters go in and 511 remain. The copy below must carry the same shortened text,
    // since exceptions may be copied when thrown.
    EXPECT_EQ(511u, std::string(e.what()).size());
    const agent::config::ConfigException copy(e);
    EXPECT_STREQ(e.what(), copy.what());
}

}  // namespace
