/*
 * Feeds option texts to the Java agent's configuration and checks the values it ends up with, the
 * messages it logs and the calls it makes to the Java side. A recording publisher stands in for
 * that side, so no virtual machine is needed. Options and debug flags meant for Java are held back
 * after parsing; publishAll() sends them over, and from then on an update forwards its Java
 * options at once. The fixture shields the tests from the surrounding environment and gives each
 * configuration its own log, but all configurations of a test share one publisher, so its record
 * has to be cleared between rounds.
 */
#include "technology/java/JavaConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/AgentOptions.h"
#include "agent/ConfigTestSupport.h"
#include "agent/DebugFlags.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgentOptions.h"
#include "technology/java/JavaDebugFlags.h"
#include "technology/java/JavaOptionPublisher.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"

namespace {

using configtest::Entry;
using technology::java::JavaConfiguration;
using technology::java::JavaOptionPublisher;
using testsupport::ScopedEnv;

// The agent's Java side as the option sets see it: records what reaches it, in order.
class RecordingPublisher : public JavaOptionPublisher {
public:
    struct Call {
        std::string what;  // "option" or "systemProperties"
        std::string name;
        std::string value;
        // The tests expect 0 for calls from the agent options and 1 for calls from the debug
        // flags; -1 marks the system properties call, which has no kind.
        int32_t kind;
        // Compared but never dereferenced here, so tests may pass made-up values.
        JNIEnv* env;
        bool operator==(const Call& other) const {
            return std::tie(what, name, value, kind, env) ==
                   std::tie(other.what, other.name, other.value, other.kind, other.env);
        }
    };

    bool publishAgentOption(JNIEnv* env, const util::String& name, const util::String& value,
                            int32_t kind) override {
        // Runs before the mutex is taken, so a hook may itself read or clear the record without
        // deadlocking on this non-recursive mutex.
        if (m_duringPublish) {
            m_duringPublish();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(Call{"option", name.c_str(), value.c_str(), kind, env});
        // The call is recorded even when it is refused, so a test can see the attempt as well as
        // its effect.
        return m_accept;
    }
    void initAgentOptionsWithDeprecatedSystemProperties(JNIEnv* env) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(Call{"systemProperties", "", "", -1, env});
    }

    // Returns a copy made under the lock, so the caller can go through it while further calls
    // arrive.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

    // Set to false, it makes each option look as if the Java side had refused it.
    bool m_accept = true;
    // Called at the start of each option publish if set. The mutex does not guard it, so change it
    // only while no publish is running.
    std::function<void()> m_duringPublish;

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// Makes failed comparisons readable. The env is left out, so two calls that differ in nothing else
// print alike although they compare unequal.
std::ostream& operator<<(std::ostream& out, const RecordingPublisher::Call& call) {
    return out << call.what << "(" << call.name << "=" << call.value << ", kind " << call.kind << ")";
}

// Copies the options into a sorted map, so that expectations do not depend on the order in which
// the set hands them out.
std::map<std::string, std::string> optionsOf(const agent::BaseAgentOptions& set) {
    util::Properties copy;
    set.getOptions(copy);
    std::map<std::string, std::string> map;
    for (const auto& entry : copy) {
        map[entry.getKey().c_str()] = entry.getValue().c_str();
    }
    return map;
}

// Turns a number into a recognisable pointer that must only be passed on and compared, since there
// is no environment behind it.
JNIEnv* fakeEnv(uintptr_t value) {
    return reinterpret_cast<JNIEnv*>(value);
}

class JavaConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Values set on the machine that runs the tests could mix with the option texts and change
        // the results, so these variables are neutralised until the guards in m_env are destroyed.
        for (const char* name :
             {"QV_AGENTNAME", "QV_SERVER", "QV_COLLECTOR", "QV_LOGFILE", "QV_DEBUGFLAGS", "QV_HIRESTIMER",
              "QV_TRANSFORMATIONSAMPLES", "QV_TRANSFORMATIONMAXAVGWAIT", "QV_DISABLEPERFCOUNTERS",
              "QV_LOGLEVELFILE", "QV_LOGLEVELCON", "QV_COLLECTORLIST", "QV_TESTRUN_ID"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
        // The peer list and the storage log directory stay inside a directory of the test's own.
        m_env.push_back(std::make_unique<ScopedEnv>("QV_STORAGE", m_storage.path().c_str()));
    }

    // A configuration with a log of its own (identical entries of one log would be folded).
    JavaConfiguration& make() {
        m_logs.push_back(configtest::makeLog(util::Log::kInfo));
        // The configuration is given plain pointers to its log and the publisher, so both have to
        // outlive it.
        m_configurations.push_back(
            std::make_unique<JavaConfiguration>(m_logs.back().get(), "qvagentcore", &m_publisher));
        // The vector holds pointers, so this reference stays valid when later calls make the
        // vector grow.
        return *m_configurations.back();
    }

    // Parses the option text and returns what was logged.
    static std::vector<Entry> parse(JavaConfiguration& config, const char* text, bool* result = nullptr) {
        return configtest::capture([&] {
            const bool parsed = config.parseOptionText(text);
            if (result != nullptr) {
                *result = parsed;
            }
            // Ends a run of folded repeats, so that their summary is written.
            config.getLog()->log(util::Log::kSevere, "end");
        });
    }

    static std::vector<std::string> warnings(JavaConfiguration& config, const char* text) {
        // The closing entry written by parse() is severe, so it does not turn up among the
        // warnings.
        return configtest::textsAt(parse(config, text), "warning");
    }

    testsupport::TempDir m_storage;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    std::vector<std::unique_ptr<util::Log>> m_logs;
    RecordingPublisher m_publisher;
    // Declared after the logs and the publisher and therefore destroyed before them, as the
    // configurations point to both.
    std::vector<std::unique_ptr<JavaConfiguration>> m_configurations;
};

TEST_F(JavaConfigurationTest, DefaultsOfTheJavaAgent) {
    JavaConfiguration& config = make();
    bool result = false;
    // A null text counts as one empty option: it brings a warning, but parsing still succeeds and
    // the defaults stay in place.
    const auto entries = parse(config, nullptr, &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(std::vector<std::string>{"empty option - ignoring"}, configtest::textsAt(entries, "warning"));
    EXPECT_EQ(1333, config.getTransformationSamples());
    EXPECT_EQ(60, config.getTransformationMaxAvgWait());
    EXPECT_TRUE(config.getDisablePerfCounters());
    EXPECT_STREQ("", config.getLogPath());
    EXPECT_TRUE(config.getExcludeClasses());
    EXPECT_FALSE(config.getAgentDefinedCheck());
    EXPECT_FALSE(config.getDisableCpuTimeWorkaround());
    // The three-state options use -1 for auto, 0 for no and 1 for yes, so a setting left alone can
    // be told from one switched off.
    EXPECT_EQ(-1, config.getThreadDumpSuspendThreads());
    EXPECT_EQ(-1, config.getGcTimes());
    EXPECT_EQ(-1, config.getClassUnloading());
    EXPECT_EQ(0, config.getTransformationTimeout());
    EXPECT_EQ(0, config.getRoundTripTimeout());
    EXPECT_FALSE(config.getPreallocateHeap());
    EXPECT_FALSE(config.getDefineAgentOnLoad());
    EXPECT_FALSE(config.getForceEnablePpng());
    EXPECT_FALSE(config.getUseBootstrapLoader());
    EXPECT_FALSE(config.getGuardMethods());
    EXPECT_FALSE(config.getEnableJvmpi());
    EXPECT_TRUE(config.getTrackExcludedClasses());
    EXPECT_FALSE(config.isHotSensorPlacementAvailable());
    EXPECT_TRUE(config.getLogFile().isEmpty()) << "without logpath and logfile the agent names its log";
    // Checks that the configuration creates the Java variants of the option sets; the static_cast
    // in a later test relies on it.
    EXPECT_NE(nullptr, dynamic_cast<technology::java::JavaDebugFlags*>(config.getDebugFlags()));
    EXPECT_NE(nullptr, dynamic_cast<technology::java::JavaAgentOptions*>(config.getAgentOptions()));
    // On without being asked for, which is why the later check for unset flags has to leave it
    // out.
    EXPECT_TRUE(config.getDebugFlags()->debugAllowJava8Native);
    EXPECT_TRUE(m_publisher.calls().empty());
}

TEST_F(JavaConfigurationTest, TheJavaTimerIsOneOfTheTimerValues) {
    JavaConfiguration& config = make();
    EXPECT_TRUE(warnings(config, "hirestimer=java").empty());
    EXPECT_EQ(util::TimeProvider::kJavaTimer, config.getTimerMask());
    EXPECT_STREQ("pmc0x<counter>|cpu|os|runtime|posix|auto(default)|java", config.getTimerListText().c_str());
    // A second configuration shows that the shared timer values still work next to the Java one.
    JavaConfiguration& other = make();
    EXPECT_TRUE(warnings(other, "hirestimer=posix").empty());
    EXPECT_EQ(util::TimeProvider::kPosixTimer, other.getTimerMask());
}

// Each option text and what it leaves in the configuration.
TEST_F(JavaConfigurationTest, OptionTexts) {
    using Check = std::function<void(const JavaConfiguration&)>;
    struct Case {
        const char* text;
        std::vector<std::string> warnings;
        // May be null where the warnings alone are of interest.
        Check check;
    };
    // The longest path that fits has kLogPathSize - 1 bytes. With the limit of 4095 named in the
    // warning, this one has 4096 bytes and is refused, while the next one has 4095 and is taken.
    const std::string longPath = "/" + std::string(JavaConfiguration::kLogPathSize - 1, 'p');
    const std::string fittingPath = "/" + std::string(JavaConfiguration::kLogPathSize - 2, 'p');
    // Kept in named strings because a case stores just the character pointer; a temporary would be
    // gone before the loop reads it.
    const std::string overlong = "logpath=" + longPath;
    const std::string fitting = "logpath=" + fittingPath;
    const std::string overlongWarning =
        "argument '" + longPath + "' for option 'logpath' is longer than 4095 bytes - using default ''";
    const std::vector<Case> cases = {
        {"excludeclasses=false,agentdefinedcheck=yes,disablecputimeworkaround=true,preallocateheap=true,"
         "defineagentonload=yes,forceenableppng=true,usebootstraploader=true,guardmethods=yes,"
         "enablejvmpi=true,trackexcludedclasses=no",
         {},
         [](const JavaConfiguration& c) {
             // Each of the ten switches is set to the opposite of its default, so an option that
             // was ignored would show. The text mixes true/false with yes/no, as both spellings
             // are accepted.
             EXPECT_FALSE(c.getExcludeClasses());
             EXPECT_TRUE(c.getAgentDefinedCheck());
             EXPECT_TRUE(c.getDisableCpuTimeWorkaround());
             EXPECT_TRUE(c.getPreallocateHeap());
             EXPECT_TRUE(c.getDefineAgentOnLoad());
             EXPECT_TRUE(c.getForceEnablePpng());
             EXPECT_TRUE(c.getUseBootstrapLoader());
             EXPECT_TRUE(c.getGuardMethods());
             EXPECT_TRUE(c.getEnableJvmpi());
             EXPECT_FALSE(c.getTrackExcludedClasses());
         }},
        {"threaddumpsuspendthreads=yes,gctimes=no,classunloading=auto",
         {},
         [](const JavaConfiguration& c) {
             // Covers all three states in one text: yes gives 1, no gives 0 and auto gives -1.
             EXPECT_EQ(1, c.getThreadDumpSuspendThreads());
             EXPECT_EQ(0, c.getGcTimes());
             EXPECT_EQ(-1, c.getClassUnloading());
         }},
        {"classunloading=no", {}, [](const JavaConfiguration& c) { EXPECT_EQ(0, c.getClassUnloading()); }},
        {"trackclassunloading=no",
         {},
         [](const JavaConfiguration& c) { EXPECT_EQ(0, c.getClassUnloading()); }},
        {"trackclassunloading=yes",
         {},
         [](const JavaConfiguration& c) { EXPECT_EQ(1, c.getClassUnloading()); }},
        {"tmtimeout=250,rttimeout=7",
         {},
         [](const JavaConfiguration& c) {
             // Given in milliseconds and kept in microseconds: 250 * 1000 = 250000 and 7 * 1000 =
             // 7000. The largest signed 64-bit value is 9223372036854775807, so 9223372036854775
             // ms still fits as 9223372036854775000, while one millisecond more would give
             // 9223372036854776000 and is refused.
             EXPECT_EQ(250000, c.getTransformationTimeout());
             EXPECT_EQ(7000, c.getRoundTripTimeout());
         }},
        // The product in microseconds must fit into 64 bits.
        {"tmtimeout=9223372036854775",
         {},
         [](const JavaConfiguration& c) { EXPECT_EQ(9223372036854775000, c.getTransformationTimeout()); }},
        {"tmtimeout=9223372036854776",
         {"overflow parsing argument '9223372036854776' for option 'tmtimeout' - using default '0'"},
         [](const JavaConfiguration& c) { EXPECT_EQ(0, c.getTransformationTimeout()); }},
        {"rttimeout=99999999999999999999",
         {"overflow parsing argument '99999999999999999999' for option 'rttimeout' - using default '0'"},
         [](const JavaConfiguration& c) { EXPECT_EQ(0, c.getRoundTripTimeout()); }},
        {"rttimeout=-5",
         {"overflow parsing argument '-5' for option 'rttimeout' - using default '0'"},
         [](const JavaConfiguration& c) { EXPECT_EQ(0, c.getRoundTripTimeout()); }},
        {"gctimes=maybe,excludeclasses=1",
         {"invalid argument '1' for option 'excludeclasses' - using default 'true'",
          "invalid argument 'maybe' for option 'gctimes' - using default 'auto'"},
         [](const JavaConfiguration& c) {
             // Neither "maybe" nor "1" is accepted, and both options keep their defaults. The
             // warning for excludeclasses comes first although gctimes stands first in the text,
             // so the order of these warnings does not follow the text.
             EXPECT_EQ(-1, c.getGcTimes());
             EXPECT_TRUE(c.getExcludeClasses());
         }},
        // Keys are not case-sensitive; blanks around keys and values go.
        {" server = host:1 , ExcludeClasses = FALSE ",
         {},
         [](const JavaConfiguration& c) {
             EXPECT_STREQ("host", c.getCollector().m_host.c_str());
             EXPECT_EQ(1, c.getCollector().m_port);
             // The value's case does not matter either: FALSE works like false.
             EXPECT_FALSE(c.getExcludeClasses());
         }},
        {"agentname=a,agentname=b",
         {},
         [](const JavaConfiguration& c) { EXPECT_STREQ("b", c.getAgentName().c_str()); }},
        {"nosuchoption=1,agentname=x",
         {"unknown option: 'nosuchoption' - ignoring"},
         [](const JavaConfiguration& c) { EXPECT_STREQ("x", c.getAgentName().c_str()); }},
        {"a=1,,b=2",
         {"empty option - ignoring", "unknown option: 'a' - ignoring", "unknown option: 'b' - ignoring"},
         nullptr},
        {"agentname=x,", {"empty option - ignoring"}, nullptr},
        {"agentname=a=b",
         {"too many arguments for option 'agentname=a=b' - using first only"},
         [](const JavaConfiguration& c) { EXPECT_STREQ("a", c.getAgentName().c_str()); }},
        {"=x", {"empty key for option '=x' - ignoring"}, nullptr},
        {"agentname", {"missing argument for option 'agentname' - ignoring"}, nullptr},
        {"agentname=", {"empty argument for option 'agentname' - ignoring"}, nullptr},
        {"agentname= ", {"empty argument for option 'agentname' - ignoring"}, nullptr},
        // Quotes are no quoting: the comma splits, and the quote stays in the value.
        {"agentname=\"a,b\"",
         {"missing argument for option 'b\"' - ignoring"},
         [](const JavaConfiguration& c) {
             // The comma leaves the two options agentname="a and b", the second without an equals
             // sign. In the cleaned name the quote becomes an underscore, while the configured
             // name keeps it.
             EXPECT_STREQ("_a", c.getAgentName().c_str());
             EXPECT_STREQ("\"a", c.getConfiguredAgentName().c_str());
         }},
        {"agentname='x=y'",
         {"too many arguments for option 'agentname='x=y'' - using first only"},
         [](const JavaConfiguration& c) { EXPECT_STREQ("_x", c.getAgentName().c_str()); }},
        // A secret never reaches the log in clear.
        {"proxypassword=hunter2=x",
         {"too many arguments for option 'proxypassword=***' - using first only",
          "unknown option: 'proxypassword' - ignoring"},
         nullptr},
        {overlong.c_str(),
         {overlongWarning},
         [](const JavaConfiguration& c) { EXPECT_STREQ("", c.getLogPath()); }},
        {fitting.c_str(),
         {},
         [fittingPath](const JavaConfiguration& c) { EXPECT_EQ(fittingPath, c.getLogPath()); }},
    };
    for (const Case& c : cases) {
        // A new configuration for each case, so that no value or folded log entry carries over
        // from the one before.
        JavaConfiguration& config = make();
        bool result = false;
        const auto entries = parse(config, c.text, &result);
        // Keeps failure messages short, as the path cases run to thousands of characters.
        const std::string shown = std::string(c.text).substr(0, 80);
        // Parsing reports success for rejected options too: a bad option costs a warning and its
        // value, not the whole parse.
        EXPECT_TRUE(result) << shown;
        EXPECT_EQ(c.warnings, configtest::textsAt(entries, "warning")) << shown;
        // An empty std::function must not be called, as that would throw.
        if (c.check) {
            c.check(config);
        }
    }
}

TEST_F(JavaConfigurationTest, TheTimeoutsAndSwitchesShowInTheStartUpReport) {
    JavaConfiguration& quiet = make();
    parse(quiet, "agentname=x");
    EXPECT_TRUE(configtest::capture([&] { quiet.logJavaSettings(); }).empty()) << "defaults show nothing";

    JavaConfiguration& config = make();
    parse(config,
          "tmtimeout=250,rttimeout=1500,excludeclasses=no,classunloading=no,threaddumpsuspendthreads=no");
    const auto entries = configtest::capture([&] { config.logJavaSettings(); });
    // The report has its own order: the timeouts come first in the option text but last here. They
    // are shown in milliseconds again although they are kept in microseconds.
    EXPECT_EQ((std::vector<Entry>{{"info", "Exclude classes ............. disabled"},
                                  {"info", "Class unload tracking ....... disabled"},
                                  {"info", "Thread dump suspend threads . disabled"},
                                  {"info", "Transformation total warn ... 250 ms"},
                                  {"info", "Transformation roundtrip wa . 1500 ms"}}),
              entries);
}

TEST_F(JavaConfigurationTest, TheLogFileLiesInTheLogPathOrTheStorageLogDirectory) {
    // The fixture points QV_STORAGE at its own directory, so a log file given without a log path
    // lands in the log directory below it.
    const std::string storageLog = m_storage.path() + "/log";
    struct Case {
        const char* text;
        std::string logFile;
    };
    // With a log path and no file name, the name is built as qv_<agent>.log, with the environment
    // in brackets if there is one and "unnamed" if no agent name was given. Without either option
    // the result stays empty. The path is normalised: "/var//log/./y/../x/" becomes "/var/log/x".
    // In an agent name slashes turn into underscores while dots stay, so "../../etc/x" becomes
    // ".._.._etc_x", a single path component.
    const std::vector<Case> cases = {
        {"agentname=shop", ""},
        {"agentname=shop,logpath=/var/log/x", "/var/log/x/qv_shop.log"},
        {"logpath=/var/log/x", "/var/log/x/qv_unnamed.log"},
        {"agentname=shop,logfile=a.log", storageLog + "/a.log"},
        {"agentname=shop,logpath=/var//log/./y/../x/,logfile=a.log", "/var/log/x/a.log"},
        {"agentname=shop,environmentname=prod,logpath=/l", "/l/qv_shop[prod].log"},
        // The agent name is cleaned before it names the file: it cannot leave the directory.
        {"agentname=../../etc/x,logpath=/var/log/x", "/var/log/x/qv_.._.._etc_x.log"},
        {"agentname=/abs,logpath=/var/log/x", "/var/log/x/qv__abs.log"},
        {"agentname=../x", ""},
    };
    for (const Case& c : cases) {
        JavaConfiguration& config = make();
        // This expectation also does the parsing, so it has to stay ahead of the check of the log
        // file. It shows that cleaning an agent name raises no warning.
        EXPECT_TRUE(warnings(config, c.text).empty()) << c.text;
        EXPECT_EQ(c.logFile, config.getLogFile().c_str()) << c.text;
    }
}

TEST_F(JavaConfigurationTest, AliasesBecomeAgentOptionsOfTheJavaSide) {
    JavaConfiguration& config = make();
    const auto entries = parse(config, "browsemaxitems=5,browsemaxdata=600,disableorbinterceptor=true");
    EXPECT_TRUE(configtest::textsAt(entries, "warning").empty());
    const auto infos = configtest::textsAt(entries, "info");
    EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(),
                                     "[AgentOptions] agent debug option: optionBrowseMaxItemsJava=5"));
    // The short names are stored under their long option names, with the values kept as text. The
    // map compares in sorted order, whatever the order in the option text.
    EXPECT_EQ((std::map<std::string, std::string>{{"optionBrowseMaxDataJava", "600"},
                                                  {"optionBrowseMaxItemsJava", "5"},
                                                  {"optionDisableOrbInterceptorJava", "true"}}),
              optionsOf(*config.getAgentOptions()));
    EXPECT_TRUE(m_publisher.calls().empty()) << "nothing reaches the Java side before it runs";
}

TEST_F(JavaConfigurationTest, JavaOptionsReachTheJavaSideOncePublished) {
    JavaConfiguration& config = make();
    // One alias, one native option, one Java flag and one native flag: two of the four belong to
    // the Java side and must be the only ones to reach the publisher.
    parse(config, "browsemaxitems=5,optionPlainNative=x,debugTraceJava=true,debugPingNative=true");
    auto* options = config.getAgentOptions();
    auto* flags = config.getDebugFlags();
    // A native flag takes effect while parsing and does not wait for publishAll().
    EXPECT_TRUE(flags->debugPingNative);
    EXPECT_TRUE(m_publisher.calls().empty());

    JNIEnv* env = fakeEnv(0x1000);
    // Options go before flags, and the expected list below has the same order.
    options->publishAll(env);
    flags->publishAll(env);
    using Call = RecordingPublisher::Call;
    const auto calls = m_publisher.calls();
    // Has to stop the test on failure, because front() and begin() + 1 below are undefined for an
    // empty vector.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ((Call{"systemProperties", "", "", -1, env}), calls.front())
        << "the system properties come first";
    std::vector<Call> rest(calls.begin() + 1, calls.end());
    EXPECT_EQ((std::vector<Call>{{"option", "optionBrowseMaxItemsJava", "5", 0, env},
                                 {"option", "debugTraceJava", "true", 1, env}}),
              rest)
        << "only the options of the Java side, each to its class";

    // From now on each Java option goes over as it comes, with the slot the caller had (none here).
    m_publisher.clear();
    util::Properties update;
    // Replaces the 5 from the option text. The native option in the same update must not be
    // forwarded.
    update.put("optionBrowseMaxItemsJava", "9");
    update.put("optionOtherNative", "1");
    options->update(update);
    EXPECT_EQ((std::vector<Call>{{"option", "optionBrowseMaxItemsJava", "9", 0, nullptr}}),
              m_publisher.calls());
    EXPECT_EQ("9", optionsOf(*options)["optionBrowseMaxItemsJava"]);

    // A forwarding that fails is not recorded as the current value.
    m_publisher.m_accept = false;
    // Overwrites the 9 in the update. The publisher now refuses the option, so the set must go on
    // showing 9 and not 11.
    update.put("optionBrowseMaxItemsJava", "11");
    options->update(update);
    EXPECT_EQ("9", optionsOf(*options)["optionBrowseMaxItemsJava"]);
}

// The word true counts in any mix of upper and lower case, but yes does not, unlike for the yes/no
// switches of the option text.
TEST_F(JavaConfigurationTest, DoNotGetSystemPropertiesSkipsTheImport) {
    const struct {
        const char* value;
        bool skips;
    } cases[] = {{"TRUE", true}, {"true", true}, {"tRuE", true}, {"yes", false}, {"false", false}};
    for (const auto& c : cases) {
        // All rounds share one publisher, so calls left from the previous round would distort the
        // check of the first call.
        m_publisher.clear();
        JavaConfiguration& config = make();
        const std::string text = std::string("optionDoNotGetSystemPropertiesJava=") + c.value;
        parse(config, text.c_str());
        auto* options = static_cast<technology::java::JavaAgentOptions*>(config.getAgentOptions());
        EXPECT_EQ(c.skips, options->isDoNotGetSystemProperties()) << c.value;
        const auto entries = configtest::capture([&] { options->publishAll(nullptr); });
        const auto calls = m_publisher.calls();
        // If the import happens it is the first call, so looking at the front is enough.
        const bool imported = !calls.empty() && calls.front().what == "systemProperties";
        EXPECT_EQ(!c.skips, imported) << c.value;
        const auto infos = configtest::textsAt(entries, "info");
        // The message must appear exactly when the import is skipped, so its absence is checked in
        // the other cases too.
        EXPECT_EQ(
            c.skips,
            std::find(infos.begin(), infos.end(),
                      "[AgentOptions] optionDoNotGetSystemPropertiesJava is true, not getting any system "
                      "properties.") != infos.end())
            << c.value;
        // The option itself reaches the Java side as every Java option does.
        ASSERT_FALSE(calls.empty());
        // The last call in both situations: it follows the import, or stands alone when the import
        // is skipped.
        EXPECT_EQ("optionDoNotGetSystemPropertiesJava", calls.back().name);
    }
}

TEST_F(JavaConfigurationTest, DebugFlagsOfTheJavaSideHaveNoNativeEffect) {
    JavaConfiguration& config = make();
    // Three kinds of flag: one for the Java side, which is kept without a warning; an unknown
    // native one, which is warned about and dropped; and a known native one, which sets its field.
    const auto entries = parse(config, "debugSomethingJava=true,debugNoSuchNative=true,debugSSLNative=true");
    EXPECT_EQ((std::vector<std::string>{"[AgentOptions] Invalid debug flag: debugNoSuchNative"}),
              configtest::textsAt(entries, "warning"))
        << "a flag of the Java side is no invalid flag";
    auto* flags = config.getDebugFlags();
    EXPECT_TRUE(flags->debugSSLNative);
    // A flag of the Java side has no native field, so the lookup by name finds nothing.
    EXPECT_EQ(nullptr, flags->findFlag("debugSomethingJava"));
    int count = 0;
    const agent::DebugFlagName* names = agent::DebugFlags::getNames(count);
    // Walks the table of flag names and reads each field through its member pointer, to show that
    // the Java flag switched on no native one by mistake. The two left out are the flag set above
    // and the one that is on by default.
    for (int i = 0; i < count; ++i) {
        if (names[i].m_flag != &agent::DebugFlags::debugSSLNative &&
            names[i].m_flag != &agent::DebugFlags::debugAllowJava8Native) {
            EXPECT_FALSE(flags->*names[i].m_flag) << names[i].m_name;
        }
    }
    EXPECT_EQ(
        (std::map<std::string, std::string>{{"debugSSLNative", "true"}, {"debugSomethingJava", "true"}}),
        optionsOf(*flags));
}

// The Java side may take its time or call back into the agent: readers of the options never wait for it.
TEST_F(JavaConfigurationTest, ReadersDoNotWaitForTheJavaSide) {
    JavaConfiguration& config = make();
    parse(config, "browsemaxitems=5");
    auto* options = config.getAgentOptions();
    // Needed first, because an update is not forwarded until the set has been published. The hook
    // is installed afterwards, so it runs for the update alone; a second run would assign to a
    // thread still joinable and end the process.
    options->publishAll(nullptr);
    std::map<std::string, std::string> seen;
    std::thread reader;
    m_publisher.m_duringPublish = [&] {
        // The hook starts a reader in the middle of the publish and waits for it. If the set held
        // its lock while calling the Java side, the reader could not finish until the hook
        // returned.
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        reader = std::thread([&, promise = std::move(done)]() mutable {
            seen = optionsOf(*options);
            promise.set_value();
        });
        // The wait is bounded so that a blocked reader fails the test instead of hanging it: after
        // 30 seconds the hook returns, the update can complete and the reader can still be joined.
        EXPECT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(30)))
            << "a reader waited for the Java side";
    };
    util::Properties update;
    update.put("optionBrowseMaxItemsJava", "6");
    options->update(update);
    // The hook refers to local variables of this test, while the publisher belongs to the fixture
    // and outlives them.
    m_publisher.m_duringPublish = nullptr;
    // If the hook never ran there is no thread, and join() would throw.
    ASSERT_TRUE(reader.joinable());
    reader.join();
    // Read after the join, so no lock is needed. The reader ran before the publisher had accepted
    // 6, and a value becomes current only after that, so it must have seen 5.
    EXPECT_EQ("5", seen["optionBrowseMaxItemsJava"]) << "the old state while the new one is applied";
    EXPECT_EQ("6", optionsOf(*options)["optionBrowseMaxItemsJava"]);
}

}  // namespace
