/*
 * Checks how Environment splits command lines, gathers facts about the process as properties, logs
 * them, and reads typed values from environment variables. The split tests compare each parameter
 * together with its start offset. The property tests set a command line and the values
 * DetectingEnvironment is to report, then call getProperties, which runs the detection on the way
 * and keeps the result once it succeeds; whatever a test sets has to be in place before that call.
 * Log output is collected with capture and compared by level and text, while ScopedEnv supplies
 * the variables for the getEnv tests.
 */
#include "technology/shared/Environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agent/ConfigTestSupport.h"
#include "support/TestHelpers.h"
#include "util/AprPool.h"
#include "util/Log.h"

using technology::shared::Environment;
using testsupport::ScopedEnv;

namespace {

using ParamList = std::vector<std::pair<std::string, int>>;

// Runs the String overload of splitParams, expects status 0, and turns the list into plain pairs
// of text and start offset that EXPECT_EQ can compare.
ParamList split(const std::string& text) {
    util::ArrayList<Environment::Param> params;
    EXPECT_EQ(0, Environment::splitParams(util::String(text.data(), static_cast<int>(text.size())), params));
    ParamList out;
    for (const Environment::Param& param : params) {
        out.emplace_back(std::string(param.m_text.c_str(), static_cast<size_t>(param.m_text.length())),
                         param.m_start);
    }
    return out;
}

// split() on its own thread; a scan that does not end fails the test instead of hanging the run.
ParamList splitWithTimeout(const std::string& text) {
    // The worker shares ownership of the promise and captures its own copy of the text, so neither
    // depends on this function's frame.
    auto result = std::make_shared<std::promise<ParamList>>();
    std::future<ParamList> future = result->get_future();
    std::thread worker([text, result] { result->set_value(split(text)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "splitParams did not end for a text of %zu bytes\n", text.size());
        // A worker whose scan runs on cannot be joined, and destroying a joinable std::thread
        // calls std::terminate, so the process ends here at once, after the message has gone to
        // stderr.
        std::_Exit(1);
    }
    worker.join();
    return future.get();
}

// Copies the properties into an ordered map, so a test can compare the whole set at once and also
// notices a key that is missing or should not be there.
std::map<std::string, std::string> contents(util::Properties& properties) {
    std::map<std::string, std::string> out;
    for (const auto& entry : properties) {
        out[entry.getKey().c_str()] = entry.getValue().c_str();
    }
    return out;
}

// An environment of a technology that detects an application server.
class DetectingEnvironment : public Environment {
public:
    explicit DetectingEnvironment(util::Log* log) : Environment(log) {}

    // A call counts even when it then throws or fails. The throw comes before the status, and with
    // either of them set the detected fields stay untouched; only status 0 fills them in.
    int32_t detectAppServer() override {
        ++m_calls;
        if (m_throw) {
            throw std::bad_alloc();
        }
        if (m_status != 0) {
            return m_status;
        }
        m_detectedAppServer = m_index;
        m_detectedVersionMajor = m_major;
        m_detectedVersionMinor = m_minor;
        m_detectedCellName = copyText(m_cell);
        m_detectedNodeName = copyText(m_node);
        m_detectedServerName = copyText(m_server);
        m_applicationCommandLine = copyText(m_application);
        return 0;
    }

    int m_calls = 0;
    bool m_throw = false;
    int32_t m_status = 0;
    int32_t m_index = 0;
    int32_t m_major = 0;
    int32_t m_minor = 0;
    const char* m_cell = nullptr;
    const char* m_node = nullptr;
    const char* m_server = nullptr;
    const char* m_application = nullptr;
};

TEST(EnvironmentSplitTest, Parameters) {
    struct Case {
        std::string text;
        ParamList expected;
    };
    // Quotes stay in the parameter and offsets count from the start of the text: in x="1 2"y z the
    // blank at 4 lies inside quotes, so the first parameter runs to 7 and z starts at 9. An
    // unclosed quote reaches to the end. A zero byte ends the scan even inside the given length;
    // those rows pass an explicit length because a plain literal would stop at the zero.
    const std::vector<Case> cases = {
        {"a \"b c\" d", {{"a", 0}, {"\"b c\"", 2}, {"d", 8}}},
        {"   a    b  ", {{"a", 3}, {"b", 8}}},
        {"a \"b c d", {{"a", 0}, {"\"b c d", 2}}},
        {"x=\"1 2\"y z", {{"x=\"1 2\"y", 0}, {"z", 9}}},
        {"", {}},
        {"    ", {}},
        {std::string("a b\0c d", 7), {{"a", 0}, {"b", 2}}},
        {std::string("\0a", 2), {}},
        {std::string("a \0", 3), {{"a", 0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, splitWithTimeout(c.text))
            << "text of " << c.text.size() << " bytes: " << c.text;
    }
}

TEST(EnvironmentSplitTest, LengthBoundsTheScan) {
    // With a length of 4 the scan sees "a bc" and must stop before the d; the missing terminator
    // means that nothing but the length can end it.
    const char text[] = {'a', ' ', 'b', 'c', 'd'};  // not zero-terminated
    util::ArrayList<Environment::Param> params;
    Environment::splitParams(text, 4, params);
    ASSERT_EQ(2, params.size());
    EXPECT_STREQ("bc", params[1].m_text.c_str());
    EXPECT_EQ(2, params[1].m_start);
}

// nextParam returns how many characters the parameter at the start of the text takes, quotes
// included, so "a b" in quotes gives 5. A length of -1 means the text ends at its terminator,
// while 2 cuts "abcdef" to "ab".
TEST(EnvironmentSplitTest, NextParam) {
    util::AprPool pool(nullptr, "test");
    const char* out = nullptr;
    EXPECT_EQ(5, Environment::nextParam(pool, out, "\"a b\" c", -1));
    EXPECT_STREQ("\"a b\"", out);
    EXPECT_EQ(2, Environment::nextParam(pool, out, "abcdef", 2));
    EXPECT_STREQ("ab", out);
    out = nullptr;
    EXPECT_EQ(0, Environment::nextParam(pool, out, "abc", 0));
    // Leading blanks are not skipped: a text that starts with one yields 0, as an empty text does,
    // and out keeps the null set above.
    EXPECT_EQ(0, Environment::nextParam(pool, out, " abc", -1));
    EXPECT_EQ(0, Environment::nextParam(pool, out, "", -1));
    EXPECT_EQ(nullptr, out);
    // Without a pool there is nothing to copy into, so the length is still returned but out stays
    // as it was.
    EXPECT_EQ(3, Environment::nextParam(nullptr, out, "abc", -1));
    EXPECT_EQ(nullptr, out);
}

TEST(EnvironmentTest, AppServerNames) {
    Environment environment(nullptr);
    // The position in this list is the application server index, the same number the tests below
    // put in m_index and read back as detectedAppServer.
    const std::vector<std::string> names = {"Unknown",
                                            "BEA/Oracle WebLogic",
                                            "IBM WebSphere",
                                            "JBoss",
                                            "Apache Tomcat",
                                            "Oracle 10G",
                                            "SAP NetWeaver EE5",
                                            "Borland Application Server",
                                            "Sun Application Server",
                                            "Microsoft .NET Framework",
                                            "Microsoft IIS"};
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        EXPECT_EQ(names[static_cast<size_t>(i)], environment.getAppServerName(i));
    }
    // Valid indexes run from 0 to 10; one past the end and a negative one both fall back to the
    // name of index 0.
    EXPECT_STREQ("Unknown", environment.getAppServerName(11));
    EXPECT_STREQ("Unknown", environment.getAppServerName(-1));
}

TEST(EnvironmentTest, PropertiesWithoutDetection) {
    Environment environment(nullptr);
    util::Properties* properties = environment.getProperties();
    ASSERT_NE(nullptr, properties);
    // The second call returns the same object, so the properties are built once.
    EXPECT_EQ(properties, environment.getProperties());

    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // Something not known appears only as its "has" flag set to false, without a key for the
    // value; comparing the whole map proves that no such key slipped in.
    const std::map<std::string, std::string> expected = {
        {"agent.environment.hasWorkingDirectory", "true"},
        {"agent.environment.workingDirectory", cwd},
        {"agent.environment.hasCommandLine", "false"},
        {"agent.environment.commandLineMayBeTruncated", "false"},
        {"agent.environment.hasDetectedAppServer", "false"},
        {"agent.environment.hasDetectedAppServerVersion", "false"},
        {"agent.environment.hasDetectedNodeName", "false"},
        {"agent.environment.hasDetectedCellName", "false"},
        {"agent.environment.hasDetectedServerName", "false"},
    };
    EXPECT_EQ(expected, contents(*properties));
}

TEST(EnvironmentTest, PropertiesWithEverythingDetected) {
    DetectingEnvironment environment(nullptr);
    environment.setCommandLine("java -Xmx1g Main");
    environment.setCommandLineMayBeTruncated(true);
    environment.m_index = 2;
    environment.m_major = 8;
    environment.m_minor = 5;
    environment.m_cell = "C";
    environment.m_node = "N";
    environment.m_server = "S";
    util::Properties* properties = environment.getProperties();
    ASSERT_NE(nullptr, properties);
    std::map<std::string, std::string> actual = contents(*properties);
    // The directory depends on where the test runs, so its value is left out here and only its
    // flag is compared.
    actual.erase("agent.environment.workingDirectory");
    const std::map<std::string, std::string> expected = {
        {"agent.environment.hasWorkingDirectory", "true"},
        {"agent.environment.hasCommandLine", "true"},
        {"agent.environment.commandLine", "java -Xmx1g Main"},
        {"agent.environment.commandLineMayBeTruncated", "true"},
        {"agent.environment.hasDetectedAppServer", "true"},
        {"agent.environment.detectedAppServer", "2"},
        {"agent.environment.hasDetectedAppServerVersion", "true"},
        {"agent.environment.detectedAppServerMajor", "8"},
        {"agent.environment.detectedAppServerMinor", "5"},
        {"agent.environment.hasDetectedNodeName", "true"},
        {"agent.environment.detectedNodeName", "N"},
        {"agent.environment.hasDetectedCellName", "true"},
        {"agent.environment.detectedCellName", "C"},
        {"agent.environment.hasDetectedServerName", "true"},
        {"agent.environment.detectedServerName", "S"},
    };
    EXPECT_EQ(expected, actual);
    EXPECT_EQ(1, environment.m_calls);
}

TEST(EnvironmentTest, DetectionLog) {
    struct Case {
        int32_t major;
        int32_t minor;
        std::string line;
    };
    // A minor version of 0 is still printed when the major is set (7.0), but 0 for both counts as
    // no version and leaves that part out. The cell and server names stay null and get no line.
    for (const Case& c : {Case{7, 0, "Detected application server: JBoss. Version 7.0"},
                          Case{0, 0, "Detected application server: JBoss"}}) {
        auto log = configtest::makeLog();
        DetectingEnvironment environment(log.get());
        environment.setCommandLine("run");
        environment.m_index = 3;
        environment.m_major = c.major;
        environment.m_minor = c.minor;
        environment.m_application = "app";
        environment.m_node = "N";
        const auto entries = configtest::capture([&] { EXPECT_EQ(0, environment.checkEnvironment()); });
        EXPECT_EQ((std::vector<configtest::Entry>{{"fine", "Command line: run"},
                                                  {"info", c.line},
                                                  {"fine", "Application command line: app"},
                                                  {"fine", "Detected node name: N"}}),
                  entries);
    }
}

TEST(EnvironmentTest, FailedDetectionIsRetried) {
    DetectingEnvironment environment(nullptr);
    environment.m_status = 5;
    EXPECT_EQ(5, environment.checkEnvironment());
    EXPECT_EQ(nullptr, environment.getProperties());
    environment.m_status = 0;
    environment.m_index = 4;
    util::Properties* properties = environment.getProperties();
    ASSERT_NE(nullptr, properties);
    EXPECT_EQ("4", std::string(properties->getString("agent.environment.detectedAppServer", "").c_str()));
    environment.getProperties();
    // The failing checkEnvironment is the first call, the failing getProperties the second because
    // a failure is not remembered, and the successful getProperties the third. The last
    // getProperties uses the kept result and adds none.
    EXPECT_EQ(3, environment.m_calls);
}

TEST(EnvironmentTest, OutOfMemory) {
    auto log = configtest::makeLog();
    DetectingEnvironment environment(log.get());
    environment.m_throw = true;
    // A non-null marker that is never dereferenced: it shows that getProperties really returned
    // null when the detection threw, rather than the variable never having been assigned.
    util::Properties* properties = reinterpret_cast<util::Properties*>(1);
    const auto entries = configtest::capture([&] { properties = environment.getProperties(); });
    EXPECT_EQ(nullptr, properties);
    EXPECT_EQ((std::vector<std::string>{"Environment::checkEnvironment(): Out of memory."}),
              configtest::textsAt(entries, "severe"));
}

TEST(EnvironmentTest, SecretsOnTheCommandLineAreMasked) {
    auto log = configtest::makeLog();
    DetectingEnvironment environment(log.get());
    // Covers a value after an equals sign and one given as the next argument, names in upper case,
    // a key word in the middle of a name, and a quoted value with a blank, which is replaced as a
    // whole. The user property must come through unchanged.
    const char* line = "java -Ddb.password=abc -DPASSWD=x --token t1 -Dapi.secret.key=\"a b\" -Duser=me Main";
    const char* masked =
        "java -Ddb.password=*** -DPASSWD=*** --token *** -Dapi.secret.key=*** -Duser=me Main";
    environment.setCommandLine(line);
    environment.m_application = "Main --password hunter2";
    util::Properties* properties = nullptr;
    const auto entries = configtest::capture([&] { properties = environment.getProperties(); });
    ASSERT_NE(nullptr, properties);
    EXPECT_STREQ(masked, properties->getString("agent.environment.commandLine", "").c_str());
    EXPECT_EQ((std::vector<std::string>{std::string("Command line: ") + masked,
                                        "Application command line: Main --password ***"}),
              configtest::textsAt(entries, "fine"));
    // Masking applies to the property and the log lines; the getter still returns the line as it
    // was set.
    EXPECT_STREQ(line, environment.getCommandLine());
}

TEST(EnvironmentTest, CopyDetectedInfo) {
    struct Case {
        const char* name;
        int32_t index;
        const char* cell;
        const char* node;
        const char* server;
        std::string expected;
    };
    // A given name is kept, while null, an empty one or "unnamed" gives way to the application
    // server's name. Cell, node and server follow in brackets, joined by hyphens with absent ones
    // skipped: "x" with C and S becomes x[C-S]. With index 0 nothing was detected, so the cell is
    // ignored and a null name becomes "unnamed".
    const std::vector<Case> cases = {
        {nullptr, 2, "C", nullptr, "S", "IBM WebSphere[C-S]"},
        {"unnamed", 2, "C", nullptr, "S", "IBM WebSphere[C-S]"},
        {"x", 2, "C", nullptr, "S", "x[C-S]"},
        {"x", 2, "C", "N", "S", "x[C-N-S]"},
        {"x", 2, nullptr, "N", "S", "x[N-S]"},
        {"", 1, nullptr, nullptr, "S", "BEA/Oracle WebLogic[S]"},
        {"x", 4, nullptr, nullptr, nullptr, "x"},
        {"", 4, nullptr, nullptr, nullptr, "Apache Tomcat"},
        {"x", 0, "C", nullptr, nullptr, "x"},
        {nullptr, 0, "C", nullptr, nullptr, "unnamed"},
    };
    for (const Case& c : cases) {
        // Each case needs a new environment, since the properties of the first successful
        // detection would be returned again.
        DetectingEnvironment environment(nullptr);
        environment.m_index = c.index;
        environment.m_cell = c.cell;
        environment.m_node = c.node;
        environment.m_server = c.server;
        util::Properties* properties = environment.getProperties();
        ASSERT_NE(nullptr, properties);
        EXPECT_EQ(c.expected, environment.copyDetectedInfo(c.name, properties).c_str())
            << (c.name ? c.name : "(null)") << " " << c.index;
    }
    Environment environment(nullptr);
    EXPECT_STREQ("x", environment.copyDetectedInfo("x", nullptr).c_str());
}

TEST(EnvironmentTest, ProcessCommandLineFromProcFs) {
    testsupport::TempDir root;
    const std::string dir = root.path() + "/proc/" + std::to_string(getpid());
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    // The length of 20 keeps the embedded zeros: 5 bytes for java, 10 for the option and 5 for
    // Main, each with its zero. Every zero turns into a blank, also the last one, hence the
    // trailing blank expected below.
    ASSERT_TRUE(testsupport::writeFile(dir + "/cmdline", std::string("java\0-Dtoken=t\0Main\0", 20)));
    Environment environment(nullptr);
    EXPECT_EQ(0, environment.readProcessCommandLine(root.path().c_str()));
    // Reading from the proc file sets the flag even though these 20 bytes were read in full.
    EXPECT_TRUE(environment.isCommandLineMayBeTruncated());
    util::Properties* properties = environment.getProperties();
    ASSERT_NE(nullptr, properties);
    EXPECT_STREQ("java -Dtoken=*** Main ",
                 properties->getString("agent.environment.commandLine", "").c_str());
    EXPECT_STREQ("true", properties->getString("agent.environment.commandLineMayBeTruncated", "").c_str());
}

TEST(EnvironmentTest, SetCommandLineIgnoresNull) {
    Environment environment(nullptr);
    environment.setCommandLine("a b");
    environment.setCommandLine(nullptr);
    EXPECT_STREQ("a b", environment.getCommandLine());
}

TEST(EnvironmentVariablesTest, Bool) {
    struct Case {
        const char* value;
        bool defaultValue;
        bool expected;
        bool severe;
    };
    // Words are matched without regard to case. Any other text, 1, 0 and the empty one included,
    // yields the default and a severe message; an unset variable, written as null here, yields the
    // default silently.
    const std::vector<Case> cases = {
        {"TRUE", false, true, false},  {"Yes", false, true, false},  {"No", true, false, false},
        {"false", true, false, false}, {"1", false, false, true},    {"0", true, true, true},
        {"", true, true, true},        {nullptr, true, true, false}, {nullptr, false, false, false},
    };
    auto log = configtest::makeLog();
    for (const Case& c : cases) {
        ScopedEnv env("QV_ENVTEST_BOOL", c.value);
        // Starts as the opposite of what is expected, so a result that was never assigned fails
        // the check.
        bool result = !c.expected;
        const auto entries = configtest::capture(
            [&] { result = Environment::getEnvBool(log.get(), "QV_ENVTEST_BOOL", c.defaultValue); });
        EXPECT_EQ(c.expected, result) << (c.value ? c.value : "(unset)");
        const std::vector<std::string> expected =
            c.severe ? std::vector<
                           std::string>{std::string("Got invalid value '") + c.value +
                                        "' for environment variable 'QV_ENVTEST_BOOL' - set to \"true\" or "
                                        "\"false\""}
                     : std::vector<std::string>{};
        EXPECT_EQ(expected, configtest::textsAt(entries, "severe"));
    }
}

TEST(EnvironmentVariablesTest, SecretValueIsNotLogged) {
    auto log = configtest::makeLog();
    ScopedEnv env("QV_ENVTEST_TOKEN", "s3cr3t");
    const auto entries =
        configtest::capture([&] { Environment::getEnvBool(log.get(), "QV_ENVTEST_TOKEN", false); });
    // The value is no valid boolean, so exactly one message must appear; without this check the
    // search below could pass, or index an empty list, when nothing was logged.
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(std::string::npos, entries[0].text.find("s3cr3t"));
}

TEST(EnvironmentVariablesTest, StringAndInt64) {
    {
        ScopedEnv env = ScopedEnv::unset("QV_ENVTEST_VALUE");
        EXPECT_STREQ("dflt", Environment::getEnvString("QV_ENVTEST_VALUE", "dflt").c_str());
        EXPECT_STREQ("", Environment::getEnvString("QV_ENVTEST_VALUE", nullptr).c_str());
        EXPECT_EQ(77, Environment::getEnvInt64("QV_ENVTEST_VALUE", 77));
    }
    {
        // A variable set to an empty text counts as set: the string default is not used, and the
        // number is 0 rather than 77.
        ScopedEnv env("QV_ENVTEST_VALUE", "");
        EXPECT_STREQ("", Environment::getEnvString("QV_ENVTEST_VALUE", "dflt").c_str());
        EXPECT_EQ(0, Environment::getEnvInt64("QV_ENVTEST_VALUE", 77));
    }
    // Parsing skips leading blanks, takes a sign and stops at the first character that is no
    // decimal digit: "  -17x" gives -17 and "0x10" gives 0. Text without digits gives 0, not the
    // default of 77, and 9000000000 would not fit in 32 bits.
    const std::vector<std::pair<const char*, int64_t>> numbers = {
        {"42", 42}, {"  -17x", -17}, {"+8", 8}, {"abc", 0}, {"9000000000", 9000000000LL}, {"0x10", 0}};
    for (const auto& number : numbers) {
        ScopedEnv env("QV_ENVTEST_VALUE", number.first);
        EXPECT_EQ(number.second, Environment::getEnvInt64("QV_ENVTEST_VALUE", 77)) << number.first;
        EXPECT_STREQ(number.first, Environment::getEnvString("QV_ENVTEST_VALUE", "dflt").c_str());
    }
}

}  // namespace
