/*
 * Checks how agent::Configuration combines defaults, QV_ environment variables, argument vectors
 * and comma-separated option text, and what it reports about input it cannot use. The fixture
 * clears the environment and keeps the storage directory inside a temporary one, so a result
 * depends only on what the test supplies. Most tests are tables: a new Configuration with a log of
 * its own is built for each row, the input is parsed, and the getters and captured warnings are
 * compared. Values stay with a Configuration once parsed, so rows must not share one. The last
 * test measures processor time to guard against quadratic work on long option texts.
 */
#include "agent/Configuration.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "agent/AgentOptions.h"
#include "agent/DebugFlags.h"
#include "support/TestHelpers.h"
#include "util/Properties.h"

namespace {

using agent::ConfigFlavour;
using agent::Configuration;
using agent::EndPoint;
using configtest::Entry;
using testsupport::ScopedEnv;

// Supplies the cleared environment, a private storage directory and logs that live until the test
// is over. m_storage is declared before m_env, so the directory goes only after the ScopedEnv
// objects that refer to it.
class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Variables inherited from the calling shell would change the defaults that many tests
        // compare with.
        for (const char* name :
             {"QV_AGENTNAME", "QV_SERVER", "QV_COLLECTOR", "QV_USESSL", "QV_COLLECTORLIST", "QV_LOGLEVELFILE",
              "QV_LOGLEVELCON", "QV_LOGFILE", "QV_LOGFILESIZE", "QV_DEBUGFLAGS", "QV_WAIT", "QV_SOCKTIMEOUT",
              "QV_HIRESTIMER", "QV_TESTRUN_ID", "QV_SSLVERIFY", "QV_SSLCAFILE"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
        // The peer list and the storage directory stay inside a directory of the test's own.
        m_env.push_back(std::make_unique<testsupport::ScopedEnv>("QV_STORAGE", m_storage.path().c_str()));
        m_log = configtest::makeLog(util::Log::kInfo);
    }

    // Parses the arguments on config and returns the warnings.
    std::vector<std::string> parse(Configuration& config, const std::vector<const char*>& arguments,
                                   bool environmentWins = false) {
        // Parsing writes entries of several levels, but only the warnings are handed back. An
        // empty result therefore means that nothing was complained about, not that nothing was
        // logged.
        const auto entries = configtest::capture([&] {
            config.parseArguments(static_cast<int>(arguments.size()), arguments.data(), environmentWins);
        });
        return configtest::textsAt(entries, "warning");
    }

    // A log of its own for each configuration: repeated identical entries would be folded otherwise.
    util::Log* newLog() {
        m_logs.push_back(configtest::makeLog(util::Log::kInfo));
        return m_logs.back().get();
    }

    testsupport::TempDir m_storage;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    std::unique_ptr<util::Log> m_log;
    std::vector<std::unique_ptr<util::Log>> m_logs;
};

TEST_F(ConfigurationTest, Defaults) {
    // No parse takes place, so these are the values the constructor sets, before any option or
    // variable is looked at.
    Configuration config(newLog(), "qvagentcore");
    EXPECT_STREQ("unnamed", config.getAgentName().c_str());
    EXPECT_EQ(EndPoint("localhost", 9998), config.getCollector());
    // Times are held in microseconds, so this is 20 seconds. Options and variables give seconds:
    // QV_WAIT=3 is expected as 3000000 further down.
    EXPECT_EQ(20000000, config.getWait());
    EXPECT_EQ(30000000, config.getSocketTimeout());
    EXPECT_EQ(10000000, config.getConnectTimeout());
    EXPECT_EQ(util::Log::kInfo, config.getFileLogLevel());
    // -1 marks a console level that is not set yet. After a parse without any level it is 4, as
    // the QV_LOGLEVELCON row below expects.
    EXPECT_EQ(-1, config.getConsoleLogLevel());
    // 10 * 1048576, that is 10 MiB. It is also the value used when a smaller size than allowed is
    // asked for.
    EXPECT_EQ(10485760, config.getLogFileSize());
    // The six lowest bits set. The value "cpu" for QV_HIRESTIMER narrows the mask to the single
    // bit 2.
    EXPECT_EQ(63, config.getTimerMask());
    EXPECT_EQ(-1, config.getTimerArgument());
    EXPECT_EQ(100000, config.getEventBufferCount());
    EXPECT_EQ(80, config.getEventBufferParameter1());
    EXPECT_EQ(96, config.getEventBufferParameter2());
    EXPECT_EQ(INT64_MAX, config.getTransformationMaxAvgWait());
    EXPECT_TRUE(config.getDisablePerfCounters());
    EXPECT_TRUE(config.getEnvironmentDetection());
    EXPECT_STREQ("unknown", config.getTestRunId().c_str());
    EXPECT_EQ(-1, config.getHasIdleTimeBug());
    EXPECT_TRUE(config.getSslVerify());
    EXPECT_TRUE(config.getSslCaFile().isEmpty());
    EXPECT_EQ(65536, config.getConnectionBufferSize());
    EXPECT_EQ(10, config.getPingPeriod());
    EXPECT_TRUE(config.getHostMetricsInclusionRules().isEmpty());
    EXPECT_TRUE(config.getProcessMetricsPattern().isEmpty());
    EXPECT_TRUE(config.getDebugFlags()->debugAllowJava8Native);
}

// Option text or argument x QV_ variable (unset, empty, set) x environment-wins.
TEST_F(ConfigurationTest, TlsSettingsFollowTheSslOptions) {
    Configuration defaults(newLog(), "qvagentcore");
    // An empty option text is accepted, and the certificate check stays on unless an option turns
    // it off.
    EXPECT_TRUE(defaults.parseOptionText(""));
    util::TlsSettings settings = defaults.getTlsSettings();
    EXPECT_TRUE(settings.verify);
    EXPECT_STREQ("", settings.caFile.c_str());

    Configuration configured(newLog(), "qvagentcore");
    // "no" counts as false here, so boolean options are not limited to the words true and false.
    EXPECT_TRUE(configured.parseOptionText("sslverify=no,sslcafile=/x"));
    settings = configured.getTlsSettings();
    EXPECT_FALSE(settings.verify);
    EXPECT_STREQ("/x", settings.caFile.c_str());
}

TEST_F(ConfigurationTest, PrecedenceOfTextAndEnvironment) {
    struct Case {
        bool textGiven;
        const char* variable;  // null: unset
        bool environmentWins;
        const char* expectedHost;
    };
    // Twelve rows cover both states of the argument, three of the variable and both settings of
    // the switch. An empty variable acts like an unset one. When argument and variable both have a
    // value, the variable wins only in the last row, where environmentWins is true.
    const std::vector<Case> cases = {
        {false, nullptr, false, "localhost"}, {false, nullptr, true, "localhost"},
        {false, "", false, "localhost"},      {false, "", true, "localhost"},
        {false, "envhost", false, "envhost"}, {false, "envhost", true, "envhost"},
        {true, nullptr, false, "texthost"},   {true, nullptr, true, "texthost"},
        {true, "", false, "texthost"},        {true, "", true, "texthost"},
        {true, "envhost", false, "texthost"}, {true, "envhost", true, "envhost"},
    };
    for (const Case& c : cases) {
        // Has to be in place before the parse below, and it lasts for this row only.
        ScopedEnv variable("QV_SERVER", c.variable);
        std::vector<const char*> arguments;
        if (c.textGiven) {
            arguments.push_back("server=texthost");
        }
        Configuration config(newLog(), "qvagentcore");
        EXPECT_TRUE(parse(config, arguments, c.environmentWins).empty());
        EXPECT_STREQ(c.expectedHost, config.getCollector().m_host.c_str())
            << c.textGiven << " " << (c.variable ? c.variable : "(unset)") << " " << c.environmentWins;

        // The option text never lets the environment win.
        if (!c.environmentWins) {
            // A separate object, because the first already holds the result of its own parse.
            Configuration textConfig(newLog(), "qvagentcore");
            EXPECT_TRUE(textConfig.parseOptionText(c.textGiven ? "server=texthost" : ""));
            EXPECT_STREQ(c.expectedHost, textConfig.getCollector().m_host.c_str());
        }
    }
}

TEST_F(ConfigurationTest, EveryEnvironmentVariableFeedsItsOption) {
    const std::string storage = m_storage.file("envstorage");
    const std::string list = m_storage.file("envlist");
    // The list must exist before the parse, since the QV_COLLECTORLIST row expects its peer to
    // become the current collector.
    ASSERT_TRUE(testsupport::writeFile(list, "peer:83\n"));
    struct Case {
        const char* variable;
        const char* value;
        std::function<std::string(const Configuration&)> read;
        std::string expected;   // what read gives with the variable set
        std::string untouched;  // what read gives without it
    };
    // These helpers turn text, numbers and flags into std::string, so that one table can compare
    // getters of different types.
    auto text = [](const util::String& value) { return std::string(value.c_str()); };
    auto number = [](int64_t value) { return std::to_string(value); };
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    // The last two texts of a row are the results with and without the variable. Some values
    // change on the way: QV_WAIT and QV_SOCKTIMEOUT are multiplied by 1000000, level names become
    // numbers such as severe = 6, and the log file path is normalised.
    const std::vector<Case> cases = {
        {"QV_AGENTNAME", "envagent", [&](const Configuration& c) { return text(c.getAgentName()); },
         "envagent", "unnamed"},
        {"QV_SERVER", "envserver:81",
         [&](const Configuration& c) { return text(c.getCollector().toString()); }, "envserver:81",
         "localhost:9998"},
        {"QV_COLLECTOR", "envcollector:82",
         [&](const Configuration& c) { return text(c.getCollector().toString()); }, "envcollector:82",
         "localhost:9998"},
        {"QV_USESSL", "true", [&](const Configuration& c) { return flag(c.getUseSsl()); }, "true", "false"},
        {"QV_COLLECTORLIST", list.c_str(),
         [&](const Configuration& c) {
             // Path and collector are joined, so the row shows both that the file was chosen and
             // that its content was read.
             return text(c.getCollectorListPath()) + " " + text(c.getCollector().toString());
         },
         list + " peer:83", m_storage.file("agent/conf/collectorlist.unnamed") + " localhost:9998"},
        {"QV_LOGLEVELFILE", "severe", [&](const Configuration& c) { return number(c.getFileLogLevel()); },
         "6", "4"},
        {"QV_LOGLEVELCON", "debug", [&](const Configuration& c) { return number(c.getConsoleLogLevel()); },
         "7", "4"},
        {"QV_LOGFILE", "/tmp/a/../env.log", [&](const Configuration& c) { return text(c.getLogFile()); },
         "/tmp/env.log", ""},
        {"QV_LOGFILESIZE", "1048576", [&](const Configuration& c) { return number(c.getLogFileSize()); },
         "1048576", "10485760"},
        {"QV_DEBUGFLAGS", "debugPingNative=true",
         [&](const Configuration& c) { return flag(c.getDebugFlags()->debugPingNative); }, "true", "false"},
        {"QV_TRANSFORMATIONSAMPLES", "5",
         [&](const Configuration& c) { return number(c.getTransformationSamples()); }, "5", "0"},
        {"QV_TRANSFORMATIONMAXAVGWAIT", "7",
         [&](const Configuration& c) { return number(c.getTransformationMaxAvgWait()); }, "7",
         "9223372036854775807"},
        {"QV_WAIT", "3", [&](const Configuration& c) { return number(c.getWait()); }, "3000000", "20000000"},
        {"QV_SOCKTIMEOUT", "4", [&](const Configuration& c) { return number(c.getSocketTimeout()); },
         "4000000", "30000000"},
        {"QV_DISABLEPERFCOUNTERS", "false",
         [&](const Configuration& c) { return flag(c.getDisablePerfCounters()); }, "false", "true"},
        {"QV_ENABLEPERFCOUNTERTRANSLATION", "true",
         [&](const Configuration& c) { return flag(c.getEnablePerfCounterTranslation()); }, "true", "false"},
        {"QV_PERFCOUNTERINTERVAL", "9",
         [&](const Configuration& c) { return number(c.getPerfCounterInterval()); }, "9", "0"},
        {"QV_SUPPRESSCRASHDUMP", "true",
         [&](const Configuration& c) { return flag(c.getSuppressCrashDump()); }, "true", "false"},
        {"QV_HIRESTIMER", "cpu", [&](const Configuration& c) { return number(c.getTimerMask()); }, "2", "63"},
        {"QV_STORAGE", storage.c_str(), [&](const Configuration& c) { return text(c.getStorageOption()); },
         storage, ""},
        {"QV_NOBOOTSTRAP", "true", [&](const Configuration& c) { return flag(c.getNoBootstrap()); }, "true",
         "false"},
        {"QV_TESTRUN_ID", "run7", [&](const Configuration& c) { return text(c.getTestRunId()); }, "run7",
         "unknown"},
        {"QV_ENFORCE_PCI", "true", [&](const Configuration& c) { return flag(c.getEnforcePci()); }, "true",
         "false"},
        {"QV_SSLVERIFY", "false", [&](const Configuration& c) { return flag(c.getSslVerify()); }, "false",
         "true"},
        {"QV_SSLCAFILE", "/etc/env-ca.pem", [&](const Configuration& c) { return text(c.getSslCaFile()); },
         "/etc/env-ca.pem", ""},
    };
    // None of the variables is set, except the one of the case; the storage stays in the test's directory.
    std::vector<std::unique_ptr<ScopedEnv>> unset;
    // SetUp clears only part of these variables and even sets QV_STORAGE, so every variable of the
    // table is unset again here.
    for (const Case& c : cases) {
        unset.push_back(std::make_unique<ScopedEnv>(c.variable, nullptr));
    }
    // With QV_STORAGE unset, the storage directory is taken from QV_HOME. The peer list path
    // expected without QV_COLLECTORLIST depends on this.
    ScopedEnv home("QV_HOME", m_storage.path().c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        {
            // Checked before the variable is set. If the expected value were already there without
            // it, the second half of the row would prove nothing.
            Configuration config(newLog(), "qvagentcore");
            EXPECT_TRUE(parse(config, {}).empty());
            EXPECT_EQ(c.untouched, c.read(config));
        }
        ScopedEnv variable(c.variable, c.value);
        Configuration config(newLog(), "qvagentcore");
        EXPECT_TRUE(parse(config, {}).empty());
        EXPECT_EQ(c.expected, c.read(config));
    }
}

TEST_F(ConfigurationTest, EmptyValueChangesNothingAndLetsTheVariableIn) {
    {
        Configuration config(newLog(), "qvagentcore");
        // "logfile=" is accepted without a warning and leaves the path empty.
        EXPECT_TRUE(parse(config, {"logfile="}).empty());
        EXPECT_TRUE(config.getLogFile().isEmpty());
    }
    ScopedEnv variable("QV_LOGFILE", "/tmp/x/../agent.log");
    Configuration config(newLog(), "qvagentcore");
    // An option with an empty value counts as not given, so the variable is used although
    // environmentWins is false. The path is normalised on the way, and the configured path has the
    // normalised form too.
    EXPECT_TRUE(parse(config, {"logfile="}).empty());
    EXPECT_STREQ("/tmp/agent.log", config.getLogFile().c_str());
    EXPECT_STREQ("/tmp/agent.log", config.getConfiguredLogFile().c_str());
}

// Keys beginning with "debug" or "option" (with case) belong to the option sets; all others are options.
TEST_F(ConfigurationTest, RoutingOfOptionSetKeys) {
    struct Case {
        std::vector<const char*> arguments;
        std::vector<std::string> warnings;
        bool ping;
        bool ssl;
    };
    // "DebugPingNative" has a capital D and is therefore an ordinary, unknown option, reported in
    // lower case. "debugflags" is an option in any case, and its value is a list of flags. A bad
    // item in that list is reported while the others still take effect. An argument without '='
    // that follows a sensitive name is masked, since it may be that name's value: "hunter2" and
    // "hunter3" become ***, but "usessl", which follows "hunter3", is shown. Unknown options are
    // reported after the missing arguments, and not in the order given.
    const std::vector<Case> cases = {
        {{"debugPingNative=true"}, {}, true, false},
        {{"DebugPingNative=true"}, {"unknown option: 'debugpingnative' - ignoring"}, false, false},
        {{"debugNoSuchFlag=true"}, {"[AgentOptions] Invalid debug flag: debugNoSuchFlag"}, false, false},
        {{"debugflags=debugPingNative=true,debugSSLNative=true"}, {}, true, true},
        {{"DEBUGFLAGS=debugPingNative=true"}, {}, true, false},
        {{"debugflags=debugPingNative"},
         {"missing or invalid debug flag: debugPingNative=<true|false(default)>"},
         false,
         false},
        {{"debugflags=debugPingNative=true,debugSSLNative"},
         {"missing or invalid debug flag: debugSSLNative=<true|false(default)>"},
         true,
         false},
        {{"debugflags=bogus=1,debugSSLNative=TRUE"}, {"invalid option: 'bogus'"}, false, true},
        {{"OPTIONX=1"}, {"unknown option: 'optionx' - ignoring"}, false, false},
        {{"usessl"}, {"missing argument for option 'usessl'"}, false, false},
        {{"proxypassword=", "hunter2", "-token", "hunter3", "usessl"},
         {"missing argument for option '***'", "missing argument for option '-token'",
          "missing argument for option '***'", "missing argument for option 'usessl'",
          "unknown option: 'proxypassword' - ignoring"},
         false,
         false},
        {{"password:hunter2", "--proxyPassword:hunter3", "/token:hunter4", "usessl"},
         {"missing argument for option 'password:***'", "missing argument for option '--proxyPassword:***'",
          "missing argument for option '/token:***'", "missing argument for option 'usessl'"},
         false,
         false},
        {{"password:hunter2=1", "debugflags=token:hunter3=1"},
         {"unknown option: 'password:***' - ignoring", "invalid option: 'token:***'"},
         false,
         false},
        {{"whatever=1", "another=2"},
         {"unknown option: 'another' - ignoring", "unknown option: 'whatever' - ignoring"},
         false,
         false},
    };
    for (const Case& c : cases) {
        Configuration config(newLog(), "qvagentcore");
        // The expected warnings are compared in order and in full, so an extra or a repeated one
        // fails the row.
        EXPECT_EQ(c.warnings, parse(config, c.arguments)) << c.arguments[0];
        EXPECT_EQ(c.ping, static_cast<bool>(config.getDebugFlags()->debugPingNative)) << c.arguments[0];
        EXPECT_EQ(c.ssl, static_cast<bool>(config.getDebugFlags()->debugSSLNative)) << c.arguments[0];
    }

    Configuration config(newLog(), "qvagentcore");
    // Option keys keep their spelling and their value, the blank included, whether they come as an
    // argument or inside debugflags.
    EXPECT_TRUE(parse(config, {"optionAnything=x y", "USESSL=yes", "debugflags=optionK=v"}).empty());
    EXPECT_TRUE(config.getUseSsl());
    util::Properties options;
    config.getAgentOptions()->getOptions(options);
    EXPECT_STREQ("x y", options.getString("optionAnything", "").c_str());
    EXPECT_STREQ("v", options.getString("optionK", "").c_str());
    // The start-up state is saved.
    util::Properties saved;
    config.getAgentOptions()->getSavedOptions(saved);
    // Only the two option keys are saved; USESSL is a setting of the configuration itself and is
    // not counted.
    EXPECT_EQ(2u, saved.size());
}

// Options writing the same field are applied in registration order, whatever the map's order.
TEST_F(ConfigurationTest, SharedFieldsFollowRegistrationOrder) {
    struct Case {
        std::vector<const char*> arguments;
        EndPoint collector;
        int32_t fileLevel;
        int32_t consoleLevel;
    };
    // The first two rows give the same options in opposite order and must agree: the port from
    // serverport replaces the one from server. By the same rule port beats serverport and
    // collector beats server. serverhost changes the host only, so the port 84 of collector
    // remains. In the level rows loglevelfile beats loglevel and loglevelcon beats logstdout.
    // Without a console option the console level comes out equal to the file level, as with 5 and
    // 5.
    const std::vector<Case> cases = {
        {{"server=h1:81", "serverport=82"}, {"h1", 82}, 4, 4},
        {{"serverport=82", "server=h1:81"}, {"h1", 82}, 4, 4},
        {{"port=83", "serverport=82"}, {"localhost", 83}, 4, 4},
        {{"collector=h2:84", "server=h1:81"}, {"h2", 84}, 4, 4},
        {{"serverhost=x", "collector=h2:84"}, {"x", 84}, 4, 4},
        {{"loglevelfile=warning", "loglevel=severe"}, {"localhost", 9998}, 5, 5},
        {{"loglevelcon=fine", "logstdout=severe"}, {"localhost", 9998}, 4, 2},
    };
    for (const Case& c : cases) {
        Configuration config(newLog(), "qvagentcore");
        EXPECT_TRUE(parse(config, c.arguments).empty());
        EXPECT_EQ(c.collector, config.getCollector()) << c.arguments[0];
        EXPECT_EQ(c.fileLevel, config.getFileLogLevel()) << c.arguments[0];
        EXPECT_EQ(c.consoleLevel, config.getConsoleLogLevel()) << c.arguments[0];
        // The level must reach the log object too, not just the configuration, since the log
        // decides what is printed.
        EXPECT_EQ(c.consoleLevel, config.getLog()->getConsoleLevel());
    }
}

TEST_F(ConfigurationTest, AgentNameCleaning) {
    struct Case {
        std::vector<const char*> arguments;
        const char* name;
        const char* configured;
    };
    // Blanks, slashes and square brackets become underscores, while dots, dashes and underscores
    // stay. The environment name is cleaned by itself and then added in brackets, so "e[1]" ends
    // up as "[e_1_]". The configured name is the text before cleaning and without that suffix.
    // agentname is preferred to name.
    const std::vector<Case> cases = {
        {{"environmentname=prod 1"}, "unnamed[prod_1]", "unnamed"},
        {{"agentname=my agent/x"}, "my_agent_x", "my agent/x"},
        {{"name=fromname", "agentname=fromagentname"}, "fromagentname", "fromagentname"},
        {{"name=a b"}, "a_b", "a b"},
        {{"agentname=a.b-c_d", "environmentname=e[1]"}, "a.b-c_d[e_1_]", "a.b-c_d"},
    };
    for (const Case& c : cases) {
        Configuration config(newLog(), "qvagentcore");
        EXPECT_TRUE(parse(config, c.arguments).empty());
        EXPECT_STREQ(c.name, config.getAgentName().c_str());
        EXPECT_STREQ(c.configured, config.getConfiguredAgentName().c_str());
    }
}

TEST_F(ConfigurationTest, LogFileSizeFloor) {
    const char* const kWarning = "logfilesize cannot be smaller than 64KiB - using default '10485760'";
    struct Case {
        const char* argument;
        std::vector<std::string> warnings;
        int64_t size;
    };
    // A plain number counts bytes, and 65536 is the smallest size accepted. One byte less gives
    // the default of 10485760, not the floor, together with the warning. A size of 0 is treated in
    // the same way.
    const std::vector<Case> cases = {
        {"logfilesize=1000", {kWarning}, 10485760},  {"logfilesize=0", {kWarning}, 10485760},
        {"logfilesize=65535", {kWarning}, 10485760}, {"logfilesize=65536", {}, 65536},
        {"logfilesize=2000000", {}, 2000000},
    };
    for (const Case& c : cases) {
        Configuration config(newLog(), "qvagentcore");
        EXPECT_EQ(c.warnings, parse(config, {c.argument})) << c.argument;
        EXPECT_EQ(c.size, config.getLogFileSize());
    }
}

TEST_F(ConfigurationTest, TestRunIdBecomesAgentOptions) {
    {
        Configuration config(newLog(), "qvagentcore");
        // "unknown" is also the default test run id, so it must not create any agent options.
        parse(config, {"testrunid=unknown"});
        util::Properties options;
        config.getAgentOptions()->getOptions(options);
        EXPECT_TRUE(options.isEmpty());
    }
    Configuration config(newLog(), "qvagentcore");
    // A real id is handed on under two keys, one for each kind of agent that reads it, as the two
    // checks below show.
    parse(config, {"testrunid=run42"});
    util::Properties options;
    config.getAgentOptions()->getOptions(options);
    EXPECT_STREQ("run42", options.getString("optionTestRunIdDotnet", "").c_str());
    EXPECT_STREQ("run42", options.getString("optionTestRunIdJava", "").c_str());
}

TEST_F(ConfigurationTest, OptionTextTokenizer) {
    struct Case {
        const char* text;
        std::vector<std::string> warnings;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    // The text ",," holds three empty items: the log writes the first warning and folds the other
    // two into the "repeated 2 times" line. A null text counts as one empty item. Blanks around
    // keys and values are trimmed, and a later k=w replaces k = v. With a second '=', the rest is
    // dropped, so "a=b=c" stores b. The value of myToken is masked in the warning but stored as it
    // is.
    const std::vector<Case> cases = {
        {"a=b=c", {"too many arguments for option 'a=b=c' - using first only"}, {{"a", "b"}}},
        {",,", {"empty option - ignoring", "... last message repeated 2 times ..."}, {}},
        {nullptr, {"empty option - ignoring"}, {}},
        {" k = v , x=1,k=w", {}, {{"k", "w"}, {"x", "1"}}},
        {"=v", {"empty key for option '=v' - ignoring"}, {}},
        {"k", {"missing argument for option 'k' - ignoring"}, {}},
        {"password:hunter2", {"missing argument for option 'password:***' - ignoring"}, {}},
        {"k=", {"empty argument for option 'k' - ignoring"}, {}},
        {"k= ", {"empty argument for option 'k' - ignoring"}, {}},
        {"myToken=a=b",
         {"too many arguments for option 'myToken=***' - using first only"},
         {{"myToken", "a"}}},
    };
    for (const Case& c : cases) {
        Configuration config(newLog(), "qvagentcore");
        util::Properties map;
        const auto entries = configtest::capture([&] {
            config.tokenizeOptionText(c.text, map);
            // The log reports a repetition only when a different entry follows, so this one brings
            // out the folded count. It is written at severe and stays out of the warnings compared
            // below.
            config.getLog()->log(util::Log::kSevere, "end");
        });
        EXPECT_EQ(c.warnings, configtest::textsAt(entries, "warning")) << (c.text ? c.text : "(null)");
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& entry : map) {
            pairs.emplace_back(entry.getKey().c_str(), entry.getValue().c_str());
        }
        // The order in which the map yields its entries is not fixed, so they are sorted before
        // the comparison.
        std::sort(pairs.begin(), pairs.end());
        EXPECT_EQ(c.entries, pairs) << (c.text ? c.text : "(null)");
    }
}

TEST_F(ConfigurationTest, DumpLinesAndLevels) {
    struct Case {
        std::vector<const char*> arguments;
        std::vector<Entry> expected;
    };
    // A timeout left at its default is written at fine, one given as an option at info. That is
    // why the row with usehttp alone, at the console level info, shows no timeouts. A timeout of 0
    // is printed as infinite. With both usessl and usehttp the type is printed as SSL.
    const std::vector<Case> cases = {
        {{"loglevelcon=finest"},
         {{"info", "Agent name .................. unnamed"},
          {"info", "Connection Type ............. plain"},
          {"info", "Server/Collector ............ localhost:9998"},
          {"fine", "Network send/recv timeout ... 30 seconds"},
          {"fine", "Network connection timeout .. 10 seconds"}}},
        {{"loglevelcon=finest", "usessl=true", "usehttp=true", "sotimeout=0", "ctimeout=5", "server=c:1"},
         {{"info", "Agent name .................. unnamed"},
          {"info", "Connection Type ............. SSL"},
          {"info", "Server/Collector ............ c:1"},
          {"info", "Network send/recv timeout ... infinite"},
          {"info", "Network connection timeout .. 5 seconds"}}},
        {{"usehttp=true", "agentname=n"},
         {{"info", "Agent name .................. n"},
          {"info", "Connection Type ............. HTTP"},
          {"info", "Server/Collector ............ localhost:9998"}}},
        // Nothing at all when the log does not take info.
        {{"loglevelcon=warning"}, {}},
    };
    for (const Case& c : cases) {
        // Declared before the configuration that holds a pointer to it, so it is destroyed after
        // it.
        auto log = configtest::makeLog(util::Log::kInfo);
        Configuration config(log.get(), "qvagentcore");
        // The entries of the parse are captured separately and dropped, which leaves only those of
        // dump for the comparison.
        configtest::capture(
            [&] { config.parseArguments(static_cast<int>(c.arguments.size()), c.arguments.data(), false); });
        EXPECT_EQ(c.expected, configtest::capture([&] { config.dump(); })) << c.arguments[0];
    }
}

TEST_F(ConfigurationTest, ConfiguredCollectorFormsTheLastGroup) {
    Configuration config(newLog(), "qvagentcore");
    parse(config, {"server=c1:4000"});
    agent::CollectorGroups groups;
    config.getCollectorGroups(groups);
    // Stops the test when there is no group; otherwise the index size() - 1 below would be -1.
    ASSERT_GE(groups.size(), 1);
    ASSERT_EQ(1, groups.get(groups.size() - 1).size());
    EXPECT_EQ(EndPoint("c1", 4000), groups.get(groups.size() - 1).get(0));
    // The walk begins at the first end point of the first group, whether that is a listed peer or
    // the configured server.
    EXPECT_EQ(groups.get(0).get(0), config.getCollector());
}

TEST_F(ConfigurationTest, LauncherFlavourIsQuietAboutUnknownNames) {
    auto log = configtest::makeLog(util::Log::kInfo);
    // With the launcher flavour, a name the launcher does not know is not a mistake. Neither the
    // unknown option nor the unknown debug flag may raise a warning.
    Configuration config(log.get(), "qvagentcore", ConfigFlavour::kLauncher);
    std::vector<Entry> entries = configtest::capture([&] {
        const char* arguments[] = {"nosuchoption=1", "debugNoSuchFlag=true", "debugBootstrapNative=true"};
        config.parseArguments(3, arguments, false);
    });
    EXPECT_TRUE(configtest::textsAt(entries, "warning").empty());
    std::vector<Entry> optionLines;
    for (const Entry& entry : entries) {
        // rfind with position 0 can match only at the start, so this picks the entries that begin
        // with the tag and does not search the rest of the text.
        if (entry.text.rfind("[AgentOptions]", 0) == 0) {
            optionLines.push_back(entry);
        }
    }
    // The unknown flag is listed just like the known one, and the lines do not follow the order of
    // the arguments, in which debugNoSuchFlag came first.
    EXPECT_EQ((std::vector<Entry>{
                  {"info", "[AgentOptions] bootstrap agent debug option: debugBootstrapNative=true"},
                  {"info", "[AgentOptions] bootstrap agent debug option: debugNoSuchFlag=true"}}),
              optionLines);
    EXPECT_TRUE(config.getDebugFlags()->debugBootstrapNative);
}

TEST_F(ConfigurationTest, CollectorTextsAreSharedCopies) {
    Configuration config(newLog(), "qvagentcore");
    // The first text holds the inclusion rules, the second the exclusion rules. No parse is needed
    // for these values to be readable.
    config.setHostMetricsRules("in", "out");
    config.setProcessMetricsPattern("java*");
    EXPECT_STREQ("in", config.getHostMetricsInclusionRules().c_str());
    EXPECT_STREQ("out", config.getHostMetricsExclusionRules().c_str());
    EXPECT_STREQ("java*", config.getProcessMetricsPattern().c_str());
}

// The processor time this thread spends evaluating an option text of keys keys in descending order (the
// worst case of an insertion sort): half of them agent options, half unknown.
double secondsToEvaluate(int keys) {
    std::string text;
    // Each pass adds two keys, so keys should be even: 10000 means 5000 passes, with numbers
    // running down from 5000 to 1. The agentname added afterwards is one key more.
    for (int i = keys / 2; i > 0; --i) {
        text += "optionK" + std::to_string(i) + "=v,unknown" + std::to_string(i) + "=w,";
    }
    text += "agentname=many";
    // A log that takes nothing keeps the warnings about the unknown keys from being written, so
    // output does not add to the measured time.
    auto log = configtest::makeLog(util::Log::kNone);
    Configuration config(log.get(), "qvagentcore");
    timespec start;
    timespec end;
    // The thread's own clock does not advance while the thread waits, so other load on the machine
    // disturbs the result less than wall time would.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    EXPECT_TRUE(config.parseOptionText(text.c_str()));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    EXPECT_STREQ("many", config.getAgentName().c_str());
    util::Properties options;
    config.getAgentOptions()->getOptions(options);
    // The unknown half must not reach the agent options. This check and the two after it make sure
    // that the measured run really evaluated the whole text.
    EXPECT_EQ(keys / 2, options.size());
    EXPECT_STREQ("v", options.getString("optionK1", "").c_str());
    EXPECT_STREQ("v", options.getString(("optionK" + std::to_string(keys / 2)).c_str(), "").c_str());
    // The nanosecond difference may be negative, and the seconds make up for it: from 1.9 s to 2.1
    // s it is 1 - 0.8 = 0.2 s.
    return static_cast<double>(end.tv_sec - start.tv_sec) +
           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

TEST_F(ConfigurationTest, ManyKeysAreEvaluatedInNLogNTime) {
    // Eight times the keys cost about eight (n log n: ten) times the processor time, whatever the build;
    // pairwise work would cost sixty-four times (and 80,000 keys took minutes).
    const double small = secondsToEvaluate(10000);
    const double large = secondsToEvaluate(80000);
    // The limit of 25 lies well apart from both the roughly tenfold cost expected and the
    // sixty-fourfold cost of pairwise work, so ordinary variation in timing should not decide the
    // result. Comparing two runs of the same build avoids a fixed limit in seconds.
    EXPECT_LT(large, 25 * small) << small << " s for 10,000 keys, " << large << " s for 80,000";
}

}  // namespace
