/*
 * Feeds option text to the agent's configuration and its text helpers, and checks the converted
 * value together with the warnings that were logged. A fixture first unsets QV_ environment
 * variables and points the storage variable at a temporary directory. The table-driven tests then
 * hand their cases to one runner, which parses a single argument per case while capturing the log,
 * compares the warnings and calls the case's own check. The later tests call the end point parser
 * and the list, name and masking functions directly, without a configuration object.
 */
#include "agent/OptionConversions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ConfigTestSupport.h"
#include "agent/AgentOptions.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "support/TestHelpers.h"
#include "util/Properties.h"

namespace {

using agent::Configuration;
using agent::EndPoint;
using agent::Option;
using agent::OptionTable;

// Adds options of the kinds the base table does not use, and a secret option.
class TestConfiguration : public Configuration {
public:
    explicit TestConfiguration(util::Log* log) : Configuration(log, "qvagentcore") {
        // This text becomes the option's default, so it has to be in place before arguments are
        // parsed: the warning for a rejected value names 'abc', and the buffer still holds it
        // afterwards.
        std::strcpy(m_buffer, "abc");
    }

    // The base options go in first, so the second 'usessl' below is the later registration and
    // loses. If it won, 'usessl=TRUE' would set m_mixed and getUseSsl() would stay false.
    void registerOptions(OptionTable& table) override {
        Configuration::registerOptions(table);
        // The size passed is 8, with one byte needed for the terminator: '1234567' fits,
        // '12345678' is refused.
        table.add("buffer", Option::charBuffer(nullptr, m_buffer, sizeof(m_buffer)));
        // An alias passes its value on to another name. The three targets are a debug flag, an
        // option read back through getAgentOptions() and a name that nothing accepts; the warning
        // for the last one quotes the target, not 'badalias'.
        table.add("pingalias", Option::alias(nullptr, "debugPingNative"));
        table.add("fooalias", Option::alias(nullptr, "optionFoo"));
        table.add("badalias", Option::alias(nullptr, "somethingElse"));
        // The name contains 'password', so a warning about this option has to show '***' in place
        // of the value.
        table.add("proxypassword", Option::int64(nullptr, &m_secretNumber, 1));
        // Names are compared lower-cased, however they were registered.
        table.add("mixedCaseFlag", Option::flag(nullptr, &m_mixed));
        // A base name cannot be taken over.
        table.add("usessl", Option::flag(nullptr, &m_mixed));
    }

    // Lets a test plant a resolved path in the base class and then see whether changing the option
    // clears it.
    util::String& resolvedStorage() { return m_storagePath; }

    // The options hold pointers to these members, so a table filled by registerOptions() must not
    // be used once this object is gone.
    char m_buffer[8];
    int64_t m_secretNumber = 0;
    bool m_mixed = false;
};

// Every QV_ variable of the table unset for the test.
class ConversionTest : public ::testing::Test {
protected:
    // A QV_SERVER left over in the developer's shell, for example, could replace the defaults that
    // the cases rely on, such as host 'localhost' and port 9998.
    void SetUp() override {
        for (const char* name : {"QV_AGENTNAME",
                                 "QV_SERVER",
                                 "QV_COLLECTOR",
                                 "QV_USESSL",
                                 "QV_COLLECTORLIST",
                                 "QV_LOGLEVELFILE",
                                 "QV_LOGLEVELCON",
                                 "QV_LOGFILE",
                                 "QV_LOGFILESIZE",
                                 "QV_DEBUGFLAGS",
                                 "QV_TRANSFORMATIONSAMPLES",
                                 "QV_TRANSFORMATIONMAXAVGWAIT",
                                 "QV_WAIT",
                                 "QV_SOCKTIMEOUT",
                                 "QV_DISABLEPERFCOUNTERS",
                                 "QV_ENABLEPERFCOUNTERTRANSLATION",
                                 "QV_PERFCOUNTERINTERVAL",
                                 "QV_SUPPRESSCRASHDUMP",
                                 "QV_HIRESTIMER",
                                 "QV_NOBOOTSTRAP",
                                 "QV_TESTRUN_ID",
                                 "QV_ENFORCE_PCI",
                                 "QV_SSLVERIFY",
                                 "QV_SSLCAFILE"}) {
            // A null value means unset. The guards are kept in the vector because a local one
            // would end with this loop pass.
            m_env.push_back(std::make_unique<testsupport::ScopedEnv>(name, nullptr));
        }
        // The peer list and the storage directory stay inside a directory of the test's own.
        m_env.push_back(std::make_unique<testsupport::ScopedEnv>("QV_STORAGE", m_storage.path().c_str()));
    }

    // Declared before m_env and therefore destroyed after it: the guard on QV_STORAGE ends while
    // the directory object still exists.
    testsupport::TempDir m_storage;
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> m_env;
};

// An empty warnings list is an expectation too: it says that the argument is accepted without a
// warning.
struct Case {
    std::string argument;
    std::vector<std::string> warnings;
    std::function<void(const TestConfiguration&)> check;
};

// Each argument on a fresh configuration: exactly the given warnings, then the check.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto log = configtest::makeLog(util::Log::kInfo);
        // A new object per case keeps a value set by one case from passing as the default of the
        // next.
        TestConfiguration config(log.get());
        const char* argv[] = {c.argument.c_str()};
        const auto entries = configtest::capture([&] { config.parseArguments(1, argv, false); });
        // Whole lists are compared, so an extra, missing or reordered warning fails the case just
        // as a wrong text does.
        EXPECT_EQ(c.warnings, configtest::textsAt(entries, "warning")) << c.argument;
        c.check(config);
    }
}

TEST_F(ConversionTest, Flags) {
    // The expected value is copied into the returned lambda, because this parameter no longer
    // exists when runCases() calls the check.
    const auto ssl = [](bool expected) {
        return [expected](const TestConfiguration& c) { EXPECT_EQ(expected, c.getUseSsl()); };
    };
    // The words match regardless of case, while '1' and 'on' are refused and leave the default.
    // Since 'sslverify' defaults to true, a refused word and an accepted 'false' give different
    // results there. In the last case the registered name and the typed name differ in case, so
    // both have to be lower-cased before they can meet.
    runCases({
        {"usessl=TRUE", {}, ssl(true)},
        {"usessl=Yes", {}, ssl(true)},
        {"usessl=no", {}, ssl(false)},
        {"usessl=1", {"invalid argument '1' for option 'usessl' - using default 'false'"}, ssl(false)},
        {"usessl=on", {"invalid argument 'on' for option 'usessl' - using default 'false'"}, ssl(false)},
        {"sslverify=maybe",
         {"invalid argument 'maybe' for option 'sslverify' - using default 'true'"},
         [](const TestConfiguration& c) { EXPECT_TRUE(c.getSslVerify()); }},
        {"sslverify=false", {}, [](const TestConfiguration& c) { EXPECT_FALSE(c.getSslVerify()); }},
        {"MixedCaseFlag=yes", {}, [](const TestConfiguration& c) { EXPECT_TRUE(c.m_mixed); }},
    });
}

TEST_F(ConversionTest, TriState) {
    const auto idle = [](int32_t expected) {
        return [expected](const TestConfiguration& c) { EXPECT_EQ(expected, c.getHasIdleTimeBug()); };
    };
    // The stored value is -1 for 'auto', 1 for yes and 0 for no. A typed 'auto' and a refused word
    // both end at -1, so the warning is what tells them apart.
    runCases({
        {"hasidletimebug=auto", {}, idle(-1)},
        {"hasidletimebug=YES", {}, idle(1)},
        {"hasidletimebug=false", {}, idle(0)},
        {"hasidletimebug=maybe",
         {"invalid argument 'maybe' for option 'hasidletimebug' - using default 'auto'"},
         idle(-1)},
    });
}

// Leading digits are enough, so '12abc' counts as 12, but text without digits is invalid. A
// negative number is reported as overflow. Zero is accepted for 'sotimeout' and reported as
// invalid for 'ctimeout' and 'buffers', which start at 1.
TEST_F(ConversionTest, Numbers) {
    const auto socket = [](int64_t expected) {
        return [expected](const TestConfiguration& c) { EXPECT_EQ(expected, c.getSocketTimeout()); };
    };
    // The count is a 32-bit value stored without a factor, so its limit is 2147483647. One more
    // has to be reported as overflow rather than wrap to a negative count.
    const auto buffers = [](int32_t expected) {
        return [expected](const TestConfiguration& c) { EXPECT_EQ(expected, c.getEventBufferCount()); };
    };
    const auto connect = [](int64_t expected) {
        return [expected](const TestConfiguration& c) { EXPECT_EQ(expected, c.getConnectTimeout()); };
    };
    // 'sotimeout' and 'ctimeout' are stored multiplied by 1000000, and warnings quote the
    // multiplied default. The overflow check has to cover the product: 9223372036854 becomes
    // 9223372036854000000 and fits, while 9223372036855 fits in 64 bits itself but its product
    // exceeds 9223372036854775807. 'transformationmaxavgwait' has no factor and takes the full
    // 64-bit maximum.
    runCases({
        {"sotimeout=45", {}, socket(45000000)},
        {"sotimeout=0", {}, socket(0)},
        {"sotimeout=12abc", {}, socket(12000000)},
        {"sotimeout=9223372036854", {}, socket(9223372036854000000LL)},
        {"sotimeout=9223372036855",
         {"overflow parsing argument '9223372036855' for option 'sotimeout' - using default '30000000'"},
         socket(30000000)},
        {"sotimeout=-1",
         {"overflow parsing argument '-1' for option 'sotimeout' - using default '30000000'"},
         socket(30000000)},
        {"sotimeout=99999999999999999999",
         {"overflow parsing argument '99999999999999999999' for option 'sotimeout' - using default "
          "'30000000'"},
         socket(30000000)},
        {"sotimeout=abc",
         {"invalid argument 'abc' for option 'sotimeout' - using default '30000000'"},
         socket(30000000)},
        {"sotimeout= ",
         {"invalid argument ' ' for option 'sotimeout' - using default '30000000'"},
         socket(30000000)},
        {"ctimeout=0",
         {"invalid argument '0' for option 'ctimeout' - using default '10000000'"},
         connect(10000000)},
        {"ctimeout=1", {}, connect(1000000)},
        {"buffers=2147483647", {}, buffers(2147483647)},
        {"buffers=2147483648",
         {"overflow parsing argument '2147483648' for option 'buffers' - using default '100000'"},
         buffers(100000)},
        {"buffers=-5",
         {"overflow parsing argument '-5' for option 'buffers' - using default '100000'"},
         buffers(100000)},
        {"buffers=0",
         {"invalid argument '0' for option 'buffers' - using default '100000'"},
         buffers(100000)},
        {"buffers=1", {}, buffers(1)},
        {"transformationmaxavgwait=9223372036854775807",
         {},
         [](const TestConfiguration& c) { EXPECT_EQ(INT64_MAX, c.getTransformationMaxAvgWait()); }},
        {"proxypassword=-3",
         {"overflow parsing argument '***' for option 'proxypassword' - using default '0'"},
         [](const TestConfiguration& c) { EXPECT_EQ(0, c.m_secretNumber); }},
    });
}

TEST_F(ConversionTest, EndPoints) {
    // The host is captured as a pointer, which works because the callers pass string literals that
    // live as long as the program.
    const auto server = [](const char* host, int64_t port) {
        return
            [host, port](const TestConfiguration& c) { EXPECT_EQ(EndPoint(host, port), c.getCollector()); };
    };
    // A bad port costs only the port: 'h:70000' and 'h:' keep host 'h' and fall back to 9998. With
    // nothing in front of the colon the text is not split, so ':80' itself becomes the host.
    // 'server' and 'collector' set the same end point, while 'serverport' and 'serverhost' replace
    // one half and leave the default in the other.
    runCases({
        {"server=h", {}, server("h", 9998)},
        {"server=h:81", {}, server("h", 81)},
        {"collector=h:65535", {}, server("h", 65535)},
        {"server=h:70000",
         {"invalid port number in option 'server' - using default '9998'"},
         server("h", 9998)},
        {"server=:80",
         {"invalid port number in option 'server' - using default '9998'"},
         server(":80", 9998)},
        {"server=h:", {"invalid port number in option 'server' - using default '9998'"}, server("h", 9998)},
        {"serverport=1234", {}, server("localhost", 1234)},
        {"serverhost=other", {}, server("other", 9998)},
    });
}

TEST_F(ConversionTest, LogLevels) {
    // A bad console level falls back to the file level, which is info here, and not to a fixed
    // level of its own. The file level can be set as 'loglevel' or 'loglevelfile', and 'logstdout'
    // sets the console level. Level names ignore case.
    runCases({
        {"loglevelcon=verbose",
         {"invalid log level 'verbose' in option 'loglevelcon' - using default '<same as file loglevel>'"},
         [](const TestConfiguration& c) { EXPECT_EQ(util::Log::kInfo, c.getConsoleLogLevel()); }},
        {"loglevel=verbose",
         {"invalid log level 'verbose' in option 'loglevel' - using default 'info'"},
         [](const TestConfiguration& c) { EXPECT_EQ(util::Log::kInfo, c.getFileLogLevel()); }},
        {"loglevelfile=SEVERE", {}, [](const TestConfiguration& c) { EXPECT_EQ(6, c.getFileLogLevel()); }},
        {"logstdout=warning", {}, [](const TestConfiguration& c) { EXPECT_EQ(5, c.getConsoleLogLevel()); }},
    });
}

TEST_F(ConversionTest, TextsBuffersAndAliases) {
    // A text that is too long for the buffer is refused as a whole, not cut to fit.
    runCases({
        {"buffer=1234567", {}, [](const TestConfiguration& c) { EXPECT_STREQ("1234567", c.m_buffer); }},
        {"buffer=12345678",
         {"argument '12345678' for option 'buffer' is longer than 7 bytes - using default 'abc'"},
         [](const TestConfiguration& c) { EXPECT_STREQ("abc", c.m_buffer); }},
        {"pingalias=true",
         {},
         [](const TestConfiguration& c) { EXPECT_TRUE(c.getDebugFlags()->debugPingNative); }},
        {"fooalias=bar",
         {},
         [](const TestConfiguration& c) {
             // The value has to be found under the alias's target name, not under 'fooalias'.
             util::String value;
             EXPECT_TRUE(c.getAgentOptions()->getOption("optionFoo", value));
             EXPECT_STREQ("bar", value.c_str());
         }},
        {"badalias=1", {"invalid option: 'somethingElse'"}, [](const TestConfiguration&) {}},
        {"sslcafile=/etc/ca.pem",
         {},
         [](const TestConfiguration& c) { EXPECT_STREQ("/etc/ca.pem", c.getSslCaFile().c_str()); }},
        {"exclude=1:a;2:b",
         {},
         [](const TestConfiguration& c) {
             // A failed ASSERT leaves the lambda here, so the reads of entry 1 below cannot go
             // past the end of a short list.
             ASSERT_EQ(2, c.getExclusionList().size());
             EXPECT_STREQ("2", c.getExclusionList().get(1).m_key.c_str());
             EXPECT_STREQ("b", c.getExclusionList().get(1).m_value.c_str());
         }},
    });
}

TEST_F(ConversionTest, TimerChoices) {
    const auto timer = [](int32_t mask, int32_t argument) {
        return [mask, argument](const TestConfiguration& c) {
            EXPECT_EQ(mask, c.getTimerMask());
            EXPECT_EQ(argument, c.getTimerArgument());
        };
    };
    // A named timer selects one bit, and 'auto' gives 63, the six lowest bits together. The
    // argument is -1 except for 'pmc0x', where the hexadecimal digits behind the prefix are used:
    // '1f' gives 31 and no digits give 0. Unlike flag words, timer names are case-sensitive, so
    // 'CPU' is refused and the 'auto' mask stays.
    runCases({
        {"hirestimer=pmc0x1f", {}, timer(16, 31)},
        {"hirestimer=pmc0x", {}, timer(16, 0)},
        {"hirestimer=cpu", {}, timer(2, -1)},
        {"hirestimer=os", {}, timer(4, -1)},
        {"hirestimer=runtime", {}, timer(1, -1)},
        {"hirestimer=posix", {}, timer(32, -1)},
        {"hirestimer=auto", {}, timer(63, -1)},
        {"hirestimer=CPU",
         {"invalid timer 'CPU': hirestimer=<pmc0x<counter>|cpu|os|runtime|posix|auto(default)>"},
         timer(63, -1)},
    });
    // The same list of choices appears inside the warning above, so the two texts have to change
    // together.
    auto log = configtest::makeLog(util::Log::kNone);
    Configuration config(log.get(), "qvagentcore");
    EXPECT_STREQ("pmc0x<counter>|cpu|os|runtime|posix|auto(default)", config.getTimerListText().c_str());
}

// A new storage option drops the storage path resolved for the old one.
TEST_F(ConversionTest, StorageOptionDropsResolvedPath) {
    auto log = configtest::makeLog(util::Log::kNone);
    TestConfiguration config(log.get());
    // The planted path plays the part of an earlier lookup, so no directory has to exist for this
    // test.
    config.resolvedStorage() = "/resolved/before";
    OptionTable table;
    config.registerOptions(table);
    // The upper-case name shows that setOption() itself folds the case.
    config.setOption(table, "STORAGE", "/new/storage");
    EXPECT_STREQ("/new/storage", config.getStorageOption().c_str());
    EXPECT_TRUE(config.resolvedStorage().isEmpty());
    // Planted again because setStorageOption() is a second way to change the option. If it kept
    // the resolved path, the old directory would stay in use.
    config.resolvedStorage() = "/resolved/again";
    config.setStorageOption("/other");
    EXPECT_TRUE(config.resolvedStorage().isEmpty());
    // Unknown names change nothing.
    config.setOption(table, "nosuchoption", "1");
}

TEST(OptionConversionsTest, ParseEndPoint) {
    struct EndPointCase {
        const char* text;
        int64_t defaultPort;
        EndPoint expected;
    };
    // The split is at the last colon, so 'a:b:90' gives host 'a:b'. Ports from 1 to 65535 count;
    // 0, 65536, 'x' and -5 keep the host and take the default passed in. The 65536 case passes 0
    // as its default, which shows that the default is returned without a range check.
    const std::vector<EndPointCase> cases = {
        {"host", 7, {"host", 7}},    {"host:80", 7, {"host", 80}},
        {"host:0", 7, {"host", 7}},  {"host:65536", 0, {"host", 0}},
        {"host:x", 7, {"host", 7}},  {":80", 7, {":80", 7}},
        {"a:b:90", 7, {"a:b", 90}},  {"", 7, {"", 7}},
        {"host:-5", 7, {"host", 7}},
    };
    for (const EndPointCase& c : cases) {
        EXPECT_EQ(c.expected, Configuration::parseEndPoint(c.text, c.defaultPort)) << c.text;
    }
    EXPECT_STREQ("h:81", EndPoint("h", 81).toString().c_str());
}

TEST(OptionConversionsTest, ParseKeyValueList) {
    struct ListCase {
        const char* text;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // A key runs up to the next ':' and its value from there to the next ';'. After 'a:b;' the key
    // in 'x;c:d' is therefore 'x;c', and in 'a:b:c' the value is 'b:c'. Blanks are kept. An empty
    // value or a later empty key is accepted, as 'a:;:b' shows, but a text that starts with ':'
    // gives no pair.
    const std::vector<ListCase> cases = {
        {"a:b", {{"a", "b"}}},
        {"a:b;c:d", {{"a", "b"}, {"c", "d"}}},
        {"a:b;x;c:d", {{"a", "b"}, {"x;c", "d"}}},
        {"a:b;", {{"a", "b"}}},
        {"a:b:c", {{"a", "b:c"}}},
        {" a : b ", {{" a ", " b "}}},
        {"nothing", {}},
        {":b", {}},
        {"", {}},
        {"a:;:b", {{"a", ""}, {"", "b"}}},
    };
    for (const ListCase& c : cases) {
        agent::ExclusionList list;
        // A pair that is already present shows that parsing appends to the list and does not clear
        // it.
        list.add(util::KeyValuePair<util::String, util::String>("kept", "pair"));
        agent::parseKeyValueList(c.text, list);
        std::vector<std::pair<std::string, std::string>> pairs;
        // Starts at 1 to leave out the pair added beforehand.
        for (int i = 1; i < list.size(); ++i) {
            pairs.emplace_back(list.get(i).m_key.c_str(), list.get(i).m_value.c_str());
        }
        EXPECT_EQ(c.expected, pairs) << c.text;
        EXPECT_STREQ("kept", list.get(0).m_key.c_str());
    }
}

TEST(OptionConversionsTest, NameCleaningAndMasking) {
    // Letters, digits, '_', '-' and '.' stay; other bytes become '_'. Replacement goes byte by
    // byte, so the two-byte UTF-8 character in the third case gives two underscores.
    const std::vector<std::pair<std::string, std::string>> names = {{"my agent/1", "my_agent_1"},
                                                                    {"a_b-c.d", "a_b-c.d"},
                                                                    {"\xc3\xa4x", "__x"},
                                                                    {"", ""},
                                                                    {"a,b=c", "a_b_c"}};
    for (const auto& c : names) {
        util::String text(c.first.c_str());
        agent::cleanName(text);
        EXPECT_EQ(c.second, text.c_str());
    }
    util::String text("a+b c");
    // The second argument names further characters to keep, so '+' survives and the blank is
    // replaced.
    agent::replaceDisallowedChars(text, "+");
    EXPECT_STREQ("a+b_c", text.c_str());

    // The telling word may stand anywhere in the name and in either case, as in 'dbPassword' and
    // 'PASSWD'.
    for (const char* secret : {"password", "dbPassword", "PASSWD", "clientSecret", "apiToken"}) {
        EXPECT_TRUE(agent::isSecretOptionName(secret)) << secret;
        EXPECT_STREQ("***", agent::maskOptionValue(secret, "x").c_str());
    }
    // 'pass' and 'toke' are just short of the words looked for, so a check for shorter fragments
    // would fail here.
    for (const char* plain : {"server", "testrunid", "pass", "toke"}) {
        EXPECT_FALSE(agent::isSecretOptionName(plain)) << plain;
    }
    // A name may end at '=' or at ':', and the mask then covers the rest of the item, further '='
    // included. In 'server:token=x=y' the name in front of ':' is harmless, but the text up to '='
    // contains 'token', so the value behind '=' is hidden.
    EXPECT_STREQ("myToken=***", agent::maskOptionItem("myToken=a=b").c_str());
    EXPECT_STREQ("server=a=b", agent::maskOptionItem("server=a=b").c_str());
    EXPECT_STREQ("password:***", agent::maskOptionItem("password:hunter2").c_str());
    EXPECT_STREQ("server:token=***", agent::maskOptionItem("server:token=x=y").c_str());
    EXPECT_STREQ("server:a=b", agent::maskOptionItem("server:a=b").c_str());
    // Items are separated by commas and masked one by one. Empty items keep their commas, and a
    // bare 'token' has no value to hide and stays.
    const std::pair<const char*, const char*> texts[] = {
        {"password=hunter2,token,server=h:1", "password=***,token,server=h:1"},
        {",,apiToken=a=b,,secret:x,", ",,apiToken=***,,secret:***,"},
        {"server=h:1,wait=0", "server=h:1,wait=0"},
        {"", ""},
    };
    for (const auto& c : texts) {
        EXPECT_STREQ(c.second, agent::maskOptionText(c.first).c_str()) << c.first;
    }
}

}  // namespace
