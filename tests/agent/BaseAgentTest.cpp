/*
 * Tests the base agent through its methods, from its fresh state over log file, TLS context,
 * options, fork hooks and statistics to the startup banner. A shared fixture makes a silent agent
 * and a separate configuration, and the agent knows nothing of that configuration until a test
 * passes it to setConfiguration. Tests of the log file and the TLS settings therefore fill the
 * configuration first, hand it over and then let the agent act on it. Many expected values are
 * read from the running process through uname, sysconf or the libraries instead of being written
 * down. Log output is captured as entries of level and text. The count of OpenSSL users is shared
 * by the whole process, so tests compare it with an earlier reading.
 */
#include "agent/BaseAgent.h"

#include <apr_network_io.h>
#include <apr_thread_proc.h>
#include <apr_version.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestSupport.h"
#include "agent/AgentOptions.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "metrics/ProcessMetrics.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/shared/Environment.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/Properties.h"
#include "util/SSLSocket.h"
#include "util/TimeProvider.h"
#include "util/Version.h"

namespace {

using agent::BaseAgent;
using agent::Configuration;

using testsupport::TestAgent;

// The value of an aligned line "label ..... value"; "<absent>" when no entry has the label.
std::string alignedValue(const std::vector<configtest::Entry>& entries, const std::string& label) {
    for (const configtest::Entry& entry : entries) {
        // The comparison starts at the first character and includes the blank after the label, so
        // "Platform" does not pick up the line "Build platform" and "Log" alone would not be told
        // apart from "Log file".
        if (entry.text.compare(0, label.size() + 1, label + " ") != 0) {
            continue;
        }
        // With "Version ..... 1.2" the search starts at index 8, the first dot, stops at the blank
        // at index 13 and returns the text from index 14, which is "1.2".
        size_t start = label.size() + 1;
        while (start < entry.text.size() && entry.text[start] == '.') {
            ++start;
        }
        // A line that ends with its dots leaves start at the size of the text. The result is then
        // an empty string, whereas substr with a start beyond the size would throw.
        return entry.text.substr(start < entry.text.size() ? start + 1 : start);
    }
    return "<absent>";
}

// Gives a marker for a missing key, so a failed comparison shows whether the property was absent
// or present with an empty value.
std::string property(const BaseAgent& agent, const char* key) {
    util::String value;
    return agent.getAgentProperties()->get(util::String(key), value) ? std::string(value.c_str())
                                                                     : std::string("<absent>");
}

// Open descriptors of this process.
size_t countOpenDescriptors() {
    // Listing the directory takes a descriptor of its own, which is the same for each call.
    // Compare two results with each other and do not read one as an exact number.
    return testsupport::listDir("/proc/self/fd").size();
}

// Holds an agent and a configuration that are not yet connected to each other, so each test
// decides when the agent gets its settings. All files go below a temporary directory.
class BaseAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<TestAgent>();
        // The log is silenced before the configuration is made, because the configuration writes
        // through the same log.
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_config = std::make_unique<Configuration>(m_agent->getLog(), "qvagentcore");
        m_config->setStorageOption(m_storage.path().c_str());
        // openLogFile copies the thresholds of the configuration to the log, so the console must
        // be silent here too or it would open again at that point.
        m_config->setConsoleLogLevel(util::Log::kNone);
    }

    void TearDown() override {
        // The configuration logs through the agent's log: it goes first.
        m_config.reset();
        m_agent.reset();
    }

    // Members are made in the order of declaration and destroyed in reverse. The directory must
    // stay first, as the trust store is built in it and the log files lie below it.
    testsupport::TempDir m_storage;
    testsupport::EmptyTrustStore m_trustStore{m_storage};
    std::unique_ptr<TestAgent> m_agent;
    std::unique_ptr<Configuration> m_config;
};

// Log, pool, clock, metrics, string cache and properties exist from construction on. Whatever
// depends on a configuration or a connection is still null, and the server id is -1.
TEST_F(BaseAgentTest, FreshAgentState) {
    EXPECT_EQ(BaseAgent::kNativeAgent, m_agent->getAgentType());
    EXPECT_NE(nullptr, m_agent->getPool());
    ASSERT_NE(nullptr, m_agent->getLog());
    EXPECT_EQ(util::Log::kSourceNative, m_agent->getLog()->getSource());
    EXPECT_NE(nullptr, m_agent->getTimeProvider());
    EXPECT_NE(nullptr, m_agent->getCpuConsumption());
    ASSERT_NE(nullptr, m_agent->getProcessMetrics());
    EXPECT_FALSE(m_agent->getProcessMetrics()->hasPattern());
    EXPECT_NE(nullptr, m_agent->getStringCache());
    ASSERT_NE(nullptr, m_agent->getAgentProperties());
    EXPECT_NE(nullptr, m_agent->getAgentProperties()->getMutex());
    EXPECT_EQ(nullptr, m_agent->getConfiguration());
    EXPECT_EQ(nullptr, m_agent->getInstrumentorClient());
    EXPECT_EQ(nullptr, m_agent->getEventSender());
    EXPECT_EQ(nullptr, m_agent->getController());
    EXPECT_EQ(nullptr, m_agent->getThread());
    EXPECT_EQ(BaseAgent::kInstrumentationUnknown, m_agent->getInstrumentationState());
    EXPECT_EQ(-1, m_agent->getServerId());
    // The wall clock is in microseconds and the start time in milliseconds, hence the division by
    // 1000. The start may lie up to 60000 ms, one minute, in the past.
    const int64_t now = util::TimeProvider::getWallClockMicros() / 1000;
    EXPECT_LE(m_agent->getStartTime(), now);
    EXPECT_GT(m_agent->getStartTime(), now - 60000);
    // Base behaviour of the hooks.
    EXPECT_EQ(200, m_agent->checkMemoryDumpAllowed());
    EXPECT_FALSE(m_agent->runGarbageCollector());
    // Starts at a value other than 0, so the 0 below proves that the call wrote to it. The
    // parameter is optional, as the call with a null pointer shows.
    int32_t reason = 77;
    EXPECT_FALSE(m_agent->isSuspended(&reason));
    EXPECT_EQ(0, reason);
    EXPECT_FALSE(m_agent->isSuspended(nullptr));
    EXPECT_FALSE(m_agent->canRunWithoutInstrumentation());
    EXPECT_FALSE(m_agent->reconnectToCollector(true, true));
    EXPECT_FALSE(m_agent->disableInstrumentation(5));
}

TEST_F(BaseAgentTest, OnlyJavaKindsRunWithoutInstrumentation) {
    struct Case {
        int32_t kind;
        bool expected;
    };
    // Kinds 1 and 2 are the ones that may go on without instrumentation. Kind 0 stands for a value
    // outside the kinds that are allowed, and it must be refused like 3 and 4.
    for (const Case& c : {Case{1, true}, Case{2, true}, Case{3, false}, Case{4, false}, Case{0, false}}) {
        // Made from the base class itself, because here the kind has to be passed in. The base
        // answer is independent of any configuration.
        BaseAgent agent(c.kind, nullptr);
        EXPECT_EQ(c.expected, agent.canRunWithoutInstrumentation()) << "kind " << c.kind;
    }
}

// Construction and destruction release OpenSSL, the log and its file every time.
TEST_F(BaseAgentTest, ConstructionAndDestructionReleaseEverything) {
    int32_t sslUsers = 0;
    size_t descriptors = 0;
    // Round 0 only warms the libraries up. Rounds 1 to 7 are measured against the readings taken
    // at the start of round 1, so a leak of one user or one descriptor per round shows in the
    // first measured round.
    for (int i = 0; i < 8; ++i) {
        if (i == 1) {
            // After one round: what the libraries keep open for the process is not the agent's.
            sslUsers = util::getOpenSSLUserCount();
            descriptors = countOpenDescriptors();
        }
        auto agent = std::make_unique<TestAgent>();
        agent->getLog()->setConsoleLevel(util::Log::kNone);
        auto config = std::make_unique<Configuration>(agent->getLog(), "qvagentcore");
        config->setStorageOption(m_storage.path().c_str());
        config->setAgentName(util::String("loop"));
        config->setConsoleLogLevel(util::Log::kNone);
        agent->setConfiguration(config.get());
        ASSERT_EQ(0, agent->openLogFile());
        agent->getLog()->log(util::Log::kInfo, "one line");
        EXPECT_TRUE(agent->getLog()->isFileOpen());
        // A given log is the agent's as well.
        auto withLog = std::make_unique<TestAgent>(new util::Log(nullptr));
        // Each agent starts OpenSSL for its first TLS channel, and its release ends it.
        EXPECT_NE(nullptr, agent->getSslContext());
        EXPECT_NE(nullptr, withLog->getSslContext());
        if (i > 0) {
            // Two agents are alive here and each counts as one OpenSSL user, so the reading is the
            // baseline plus 2.
            EXPECT_EQ(sslUsers + 2, util::getOpenSSLUserCount());
        }
        // All three objects must be gone before the counts are read again. The configuration goes
        // before the agent whose log it uses.
        withLog.reset();
        config.reset();
        agent.reset();
        if (i > 0) {
            EXPECT_EQ(sslUsers, util::getOpenSSLUserCount());
            // The log file was open in this round, so an unchanged number of descriptors shows
            // that the agent's end closed it.
            EXPECT_EQ(descriptors, countOpenDescriptors());
        }
    }
}

TEST_F(BaseAgentTest, LogFileIsNamedAfterTheAgent) {
    struct Case {
        const char* agentName;
        const char* baseName;
    };
    // An opening bracket and a slash each become an underscore and a closing bracket is dropped.
    // So "a[b]c]" gives "a_bc", and "up/../x[y]" gives "up_.._x_y", a single file name that stays
    // inside the log directory.
    for (const Case& c : {Case{"srv[a]", "qv_srv_a"}, Case{"app[2]", "qv_app_2"}, Case{"plain", "qv_plain"},
                          Case{"a[b]c]", "qv_a_bc"}, Case{"up/../x[y]", "qv_up_.._x_y"}}) {
        TestAgent agent;
        agent.getLog()->setConsoleLevel(util::Log::kNone);
        Configuration config(agent.getLog(), "qvagentcore");
        config.setStorageOption(m_storage.path().c_str());
        config.setAgentName(util::String(c.agentName));
        config.setConsoleLogLevel(util::Log::kNone);
        agent.setConfiguration(&config);
        ASSERT_EQ(0, agent.openLogFile()) << c.agentName;
        const std::string logDir = m_storage.path() + "/log";
        EXPECT_EQ(logDir + "/" + c.baseName + ".log", config.getLogFile().c_str()) << c.agentName;
        agent.getLog()->log(util::Log::kInfo, "hello");
        // The configuration keeps the plain name, while the file on disk has the process id and a
        // running number before its suffix. For process 4711 the first case gives
        // "qv_srv_a_4711.0.log".
        const std::string expected = logDir + "/" + c.baseName + "_" + std::to_string(getpid()) + ".0.log";
        EXPECT_EQ(expected, agent.getLog()->getFileName().c_str()) << c.agentName;
        // The file is read while the log still has it open, so a line must have reached the file
        // when the log call returns.
        EXPECT_NE(std::string::npos, testsupport::readFile(expected).find("hello")) << c.agentName;
    }
}

// A path set by hand replaces the one derived from the agent's name, but it also gets the process
// id and the number before ".log". The directory "own" is not made by the test, so opening the
// file has to create it.
TEST_F(BaseAgentTest, LogFileHonoursTheConfiguredPathAndLevels) {
    const std::string path = m_storage.file("own/agent.log");
    m_config->setLogFile(util::String(path.c_str()));
    m_config->setFileLogLevel(util::Log::kWarning);
    m_config->setConsoleLogLevel(util::Log::kSevere);
    m_agent->setConfiguration(m_config.get());
    ASSERT_EQ(0, m_agent->openLogFile());
    EXPECT_EQ(util::Log::kWarning, m_agent->getLog()->getFileLevel());
    EXPECT_EQ(util::Log::kSevere, m_agent->getLog()->getConsoleLevel());
    m_agent->getLog()->log(util::Log::kWarning, "kept");
    EXPECT_EQ(m_storage.file("own/agent_" + std::to_string(getpid()) + ".0.log"),
              m_agent->getLog()->getFileName().c_str());
}

// Asking for no file is a valid setting and not an error, so openLogFile returns 0, leaves the
// configured path empty and still passes both thresholds on to the log.
TEST_F(BaseAgentTest, FileLevelNoneOpensNoFileButSetsBothThresholds) {
    m_config->setFileLogLevel(util::Log::kNone);
    m_config->setConsoleLogLevel(util::Log::kFine);
    m_agent->setConfiguration(m_config.get());
    EXPECT_EQ(0, m_agent->openLogFile());
    EXPECT_TRUE(m_config->getLogFile().isEmpty());
    EXPECT_EQ(util::Log::kNone, m_agent->getLog()->getFileLevel());
    EXPECT_EQ(util::Log::kFine, m_agent->getLog()->getConsoleLevel());
    // A severe line passes the console threshold, so it is really logged. It must not cause a file
    // to be opened late.
    configtest::capture([&] { m_agent->getLog()->log(util::Log::kSevere, "nowhere"); });
    EXPECT_FALSE(m_agent->getLog()->isFileOpen());
    EXPECT_TRUE(testsupport::listDir(m_storage.path() + "/log").empty());
}

TEST_F(BaseAgentTest, ProcessMetricsReadTheDebugFlagsOfTheConfiguration) {
    // The metrics object is fetched before the agent has a configuration and is kept throughout.
    // It has to look the flags up through the agent at each question, since a copy taken at
    // construction would miss the later change.
    util::ProcessMetrics* metrics = m_agent->getProcessMetrics();
    EXPECT_FALSE(metrics->isDebugEnabled());
    m_config->getDebugFlags()->debugProcessMetricsNative = true;
    EXPECT_FALSE(metrics->isDebugEnabled());  // not the agent's configuration yet
    m_agent->setConfiguration(m_config.get());
    EXPECT_TRUE(metrics->isDebugEnabled());
    EXPECT_EQ(m_agent->getLog(), metrics->getLog());
}

// The name is worked out again at each call, so a changed override takes effect at once. An empty
// override counts as none and brings the system's name back.
TEST_F(BaseAgentTest, HostNameOverride) {
    m_agent->setConfiguration(m_config.get());
    char expected[256];
    ASSERT_EQ(0, gethostname(expected, sizeof expected));
    EXPECT_STREQ(expected, m_agent->getCurrentHostName().c_str());
    m_config->setOverrideHostName(util::String("override.example"));
    EXPECT_STREQ("override.example", m_agent->getCurrentHostName().c_str());
    m_config->setOverrideHostName(util::String(""));
    EXPECT_STREQ(expected, m_agent->getCurrentHostName().c_str());
}

// Without a configuration there is no override to ask for, and the lookup must cope with the null
// pointer.
TEST_F(BaseAgentTest, HostNameWithoutConfigurationIsTheSystemName) {
    char expected[256];
    ASSERT_EQ(0, gethostname(expected, sizeof expected));
    EXPECT_STREQ(expected, m_agent->getCurrentHostName().c_str());
}

TEST_F(BaseAgentTest, BuildProperties) {
    EXPECT_STREQ(util::getVersionString(), m_agent->getBuildProperty("agent.version").c_str());
    EXPECT_STREQ("Linux", m_agent->getBuildProperty("build.os.name").c_str());
    // A stored property takes precedence over the built-in "Linux", which is only the answer while
    // the key is not set.
    m_agent->getAgentProperties()->put(util::String("build.os.name"), util::String("zOS"));
    EXPECT_STREQ("zOS", m_agent->getBuildProperty("build.os.name").c_str());
    // Only the two exact keys are answered. Another property's key, a shortened key, an empty key
    // and one in capitals give an empty string, and so does a null pointer.
    for (const char* other : {"agent.name", "build.os", "", "AGENT.VERSION"}) {
        EXPECT_TRUE(m_agent->getBuildProperty(other).isEmpty()) << other;
    }
    EXPECT_TRUE(m_agent->getBuildProperty(nullptr).isEmpty());
}

TEST_F(BaseAgentTest, AgentIdIsReadAsHexadecimalOnceKnown) {
    EXPECT_EQ(0u, m_agent->getAgentId());
    util::Properties* properties = m_agent->getAgentProperties();
    // Text that is not hexadecimal reads as 0, which also means "not known yet". It is not cached,
    // so the good value stored next is still picked up, in mixed case as well.
    properties->put(util::String("agent.id"), util::String("nothex"));
    EXPECT_EQ(0u, m_agent->getAgentId());
    properties->put(util::String("agent.id"), util::String("deadBEEF"));
    EXPECT_EQ(0xdeadbeefu, m_agent->getAgentId());
    // Cached once known.
    properties->put(util::String("agent.id"), util::String("12"));
    // A fresh reading of "12" would give 0x12. The id stays as it was first read, so that it
    // cannot change during the agent's life.
    EXPECT_EQ(0xdeadbeefu, m_agent->getAgentId());
}

TEST_F(BaseAgentTest, ReEnablingInstrumentationIsRefused) {
    m_agent->getLog()->setConsoleLevel(util::Log::kFinest);
    m_agent->setInstrumentationState(4);
    EXPECT_EQ(4, m_agent->getInstrumentationState());
    // Going from state 4 back to 0 through the setter is refused with a severe line, and the old
    // state stays.
    const auto entries = configtest::capture([&] { m_agent->setInstrumentationState(0); });
    EXPECT_EQ(4, m_agent->getInstrumentationState());
    EXPECT_EQ(std::vector<std::string>{"re-enabling instrumentation is not supported"},
              configtest::textsAt(entries, "severe"));
    // This method stores the value without the check of the setter, so the way back to 0 is open
    // here. Callers must know which of the two they need.
    m_agent->storeInstrumentationState(0);
    EXPECT_EQ(0, m_agent->getInstrumentationState());
}

TEST_F(BaseAgentTest, ConnectValuesAndThreadSupportAreStored) {
    m_agent->setConnectTickCount(123456789012345LL);
    m_agent->setConnectTimeStamp(-5);
    EXPECT_EQ(123456789012345LL, m_agent->getConnectTickCount());
    EXPECT_EQ(-5, m_agent->getConnectTimeStamp());
    // An address that is not null and is easy to recognise. The test only stores and compares it
    // and does not use it as a thread.
    auto* fake = reinterpret_cast<agent::thread::Thread*>(this);
    m_agent->setThread(fake);
    EXPECT_EQ(fake, m_agent->getThread());
}

using SensorValues = util::TypedLinkedList<agent::CustomSensorProperty>;

// Collects what a callback was given. The address of the list is kept, not its content, since the
// test wants to see the very same object arrive.
struct CallRecord {
    std::vector<std::string> names;
    const SensorValues* values = nullptr;
};

// Gets its record through the user data pointer given at registration. The return values 42 here
// and 7 in otherCall tell which of the two callbacks ran.
int32_t recordCall(const util::String& name, const SensorValues& values, void* userData) {
    CallRecord* record = static_cast<CallRecord*>(userData);
    record->names.push_back(name.c_str());
    record->values = &values;
    return 42;
}

int32_t otherCall(const util::String&, const SensorValues&, void*) {
    return 7;
}

TEST_F(BaseAgentTest, PropertyCallbacksFirstRegistrationWins) {
    // The agent only hands the caller's list through to the callback; a stand-in object of suitable size
    // and alignment serves, as the value type belongs to the control channel's readers.
    alignas(std::max_align_t) static unsigned char storage[256] = {};
    const SensorValues& values = *reinterpret_cast<const SensorValues*>(storage);
    CallRecord record;
    // A name nobody registered gives 0, the same answer as a name registered with a null callback
    // below.
    EXPECT_EQ(0, m_agent->invokePropertyCallback(util::String("sensor"), values));
    m_agent->registerPropertyCallback(util::String("sensor"), &recordCall, &record);
    // This second registration for the same name must change nothing. If it replaced the first,
    // the call below would return 7 and the record would stay empty.
    m_agent->registerPropertyCallback(util::String("sensor"), &otherCall, nullptr);
    m_agent->registerPropertyCallback(util::String("empty"), nullptr, nullptr);
    EXPECT_EQ(42, m_agent->invokePropertyCallback(util::String("sensor"), values));
    EXPECT_EQ(0, m_agent->invokePropertyCallback(util::String("empty"), values));
    EXPECT_EQ(0, m_agent->invokePropertyCallback(util::String("other"), values));
    // One entry shows that recordCall ran exactly once, so the calls for "empty" and "other" did
    // not end up in it.
    EXPECT_EQ(std::vector<std::string>{"sensor"}, record.names);
    EXPECT_EQ(&values, record.values);
}

TEST_F(BaseAgentTest, EnvironmentIsMadeOnceEvenWhenThreadsRace) {
    std::vector<technology::shared::Environment*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes to its own element of a vector that does not grow, so the results
        // need no lock. They are read only after all threads are joined.
        threads.emplace_back([this, &seen, i] { seen[i] = m_agent->getEnvironment(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_NE(nullptr, seen[0]);
    for (technology::shared::Environment* environment : seen) {
        EXPECT_EQ(seen[0], environment);
    }
    EXPECT_EQ(seen[0], m_agent->getEnvironment());
}

// Loading a trust store takes a while: an agent makes its TLS context when a TLS channel first asks for it, with
// the settings of the configuration it has then, and never when no channel uses TLS.
TEST_F(BaseAgentTest, TheTlsContextIsMadeWhenTheFirstTlsChannelAsks) {
    const int32_t users = util::getOpenSSLUserCount();
    // Asking this way must not create the context, so it is how the test looks without changing
    // what it looks at. The unchanged user count below confirms it.
    EXPECT_EQ(nullptr, m_agent->getSslContextIfMade());
    const char* arguments[] = {"sslverify=false"};
    m_config->parseArguments(1, arguments, false);
    // Handing over TLS settings alone loads nothing either. The context made later has to follow
    // them, which the verify mode shows.
    m_agent->setConfiguration(m_config.get());
    EXPECT_EQ(nullptr, m_agent->getSslContextIfMade());
    EXPECT_EQ(users, util::getOpenSSLUserCount());
    ssl_ctx_st* context = m_agent->getSslContext();
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_verify_mode(context));
    EXPECT_EQ(users + 1, util::getOpenSSLUserCount());
    EXPECT_EQ(context, m_agent->getSslContext());
    // The second request returned the same context, so there is still one user more than at the
    // start and not two.
    EXPECT_EQ(users + 1, util::getOpenSSLUserCount());
}

TEST_F(BaseAgentTest, ConfigurationGivesTheTlsSettings) {
    ssl_ctx_st* initial = m_agent->getSslContext();
    ASSERT_NE(nullptr, initial);
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(initial));
    // Read after the first context exists, so this agent is already counted. If a replaced context
    // kept its user, the later readings would be higher than this one.
    const int32_t users = util::getOpenSSLUserCount();
    // The default settings keep the context of the construction.
    Configuration defaults(m_agent->getLog(), "qvagentcore");
    m_agent->setConfiguration(&defaults);
    EXPECT_EQ(initial, m_agent->getSslContext());
    // This setting differs from the one the context was made with, so the agent has to replace its
    // context. Verification is on by default and has to be switched off explicitly.
    const char* arguments[] = {"sslverify=false"};
    m_config->parseArguments(1, arguments, false);
    ASSERT_FALSE(m_config->getSslVerify());
    m_agent->setConfiguration(m_config.get());
    ASSERT_NE(nullptr, m_agent->getSslContext());
    EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_verify_mode(m_agent->getSslContext()));
    EXPECT_EQ(users, util::getOpenSSLUserCount());
    // Giving the same configuration again must not add a user.
    m_agent->setConfiguration(m_config.get());
    EXPECT_EQ(users, util::getOpenSSLUserCount());
}

TEST_F(BaseAgentTest, UnusableTlsSettingsKeepTheVerifyingContext) {
    // The file is never created, so a context with this setting cannot be built.
    const std::string missing = m_storage.file("missing-ca.pem");
    const std::string option = "sslcafile=" + missing;
    const char* arguments[] = {option.c_str()};
    m_config->parseArguments(1, arguments, false);
    ASSERT_STREQ(missing.c_str(), m_config->getSslCaFile().c_str());
    // The context must exist before the bad settings arrive. Only then can the test see that a
    // failed replacement leaves the working one, which verifies its peer, in place.
    ssl_ctx_st* initial = m_agent->getSslContext();
    const int32_t users = util::getOpenSSLUserCount();
    m_agent->getLog()->setConsoleLevel(util::Log::kSevere);
    const auto entries = configtest::capture([&] { m_agent->setConfiguration(m_config.get()); });
    EXPECT_EQ(initial, m_agent->getSslContext());
    EXPECT_EQ(users, util::getOpenSSLUserCount());
    // The failure is reported once and names the path, so whoever reads the log can find the wrong
    // setting.
    ASSERT_EQ(1u, configtest::textsAt(entries, "severe").size());
    EXPECT_NE(std::string::npos, configtest::textsAt(entries, "severe")[0].find(missing));
}

TEST_F(BaseAgentTest, AgentOptionsReachOptionsAndDebugFlags) {
    m_agent->setConfiguration(m_config.get());
    agent::DebugFlags* flags = m_config->getDebugFlags();
    flags->setOption(util::String("debugSSLNative"), util::String("false"));
    // Saving makes "false" the start-up value to which the flag returns when a later map no longer
    // names it.
    flags->saveOptions();
    util::Properties options(false);
    options.put(util::String("debugSSLNative"), util::String("true"));
    options.put(util::String("optionTestValue"), util::String("x"));
    // One map carries both kinds of settings. The prefix decides where an entry goes: "debug"
    // names to the flags and "option" names to the agent options.
    m_agent->applyAgentOptions(options);
    EXPECT_TRUE(flags->debugSSLNative.get());
    util::String value;
    EXPECT_TRUE(m_config->getAgentOptions()->getOption(util::String("optionTestValue"), value));
    EXPECT_STREQ("x", value.c_str());
    // A map without them puts both sets back to their start-up state.
    util::Properties none(false);
    m_agent->applyAgentOptions(none);
    EXPECT_FALSE(flags->debugSSLNative.get());
    // This option was not part of a saved start-up state, so it disappears. The flag above had a
    // saved value and falls back to it.
    EXPECT_FALSE(m_config->getAgentOptions()->getOption(util::String("optionTestValue"), value));
}

TEST_F(BaseAgentTest, AgentInfoLinesFollowTheDebugFlags) {
    m_config->setOverrideHostName(util::String("info-host"));
    m_agent->setConfiguration(m_config.get());
    m_agent->getLog()->setConsoleLevel(util::Log::kFinest);
    // The plain banner is captured first as the measure for the next call, since logAgentInfo
    // writes the same lines and adds its own at the end.
    const auto banner = configtest::capture([&] { agent::logStartupBanner(m_agent->getLog(), "Test"); });
    auto entries = configtest::capture([&] { m_agent->logAgentInfo("Test"); });
    // The banner, then the agent host.
    ASSERT_EQ(banner.size() + 1, entries.size());
    for (size_t i = 0; i < banner.size(); ++i) {
        // The line with the command line is left out of the comparison. All others must be equal
        // in level and text.
        if (banner[i].text.find("Command line") == std::string::npos) {
            EXPECT_EQ(banner[i], entries[i]);
        }
    }
    EXPECT_EQ("info", entries.back().level);
    EXPECT_NE(std::string::npos, entries.back().text.find("Agent host"));
    EXPECT_NE(std::string::npos, entries.back().text.find(" info-host"));

    // The two debug lines need this flag and the changed property. The flag brings the list of
    // ciphers, and the property, which no longer matches the platform, brings the line about the
    // overridden system.
    m_config->getDebugFlags()->debugSSLNative = true;
    m_agent->getAgentProperties()->put(util::String("build.os.name"), util::String("zOS"));
    entries = configtest::capture([&] { m_agent->logAgentInfo("Test"); });
    const std::vector<std::string> debug = configtest::textsAt(entries, "debug");
    ASSERT_EQ(2u, debug.size());
    // Position 0 means that the line starts with this text. The check for "TLS_" relies on the way
    // OpenSSL names its TLS 1.3 suites.
    EXPECT_EQ(0u, debug[0].find("OpenSSL ciphers ..."));
    EXPECT_NE(std::string::npos, debug[0].find("TLS_"));
    EXPECT_EQ("Overriding OS, using: ....... zOS", debug[1]);
}

TEST_F(BaseAgentTest, ShutdownClosesTheLogFile) {
    m_agent->setConfiguration(m_config.get());
    ASSERT_EQ(0, m_agent->openLogFile());
    m_agent->getLog()->log(util::Log::kInfo, "before");
    ASSERT_TRUE(m_agent->getLog()->isFileOpen());
    // The name is remembered before the shutdown, because the file is closed afterwards. The
    // closing message must be written before the file goes, or it would be missing from the text
    // read below.
    const std::string file = m_agent->getLog()->getFileName().c_str();
    m_agent->shutdown(false);
    EXPECT_FALSE(m_agent->getLog()->isFileOpen());
    EXPECT_NE(std::string::npos, testsupport::readFile(file).find("Agent shutdown finished."));
}

TEST_F(BaseAgentTest, ForkedChildShutsDownWithoutItsChannels) {
    m_config->setFileLogLevel(util::Log::kFinest);
    m_agent->setConfiguration(m_config.get());
    ASSERT_EQ(0, m_agent->openLogFile());
    // The three hooks are called by hand in a single process and no fork takes place. After
    // prepare and parent the log must work as before, which the next line uses.
    m_agent->atForkPrepare();
    m_agent->atForkParent();
    m_agent->getLog()->log(util::Log::kInfo, "before");
    const std::string file = m_agent->getLog()->getFileName().c_str();
    // The child's hook writes its message and then closes the file. As nothing was forked, the
    // process id in the message is the test's own.
    m_agent->atForkChild();
    EXPECT_FALSE(m_agent->getLog()->isFileOpen());
    const std::string text = testsupport::readFile(file);
    EXPECT_NE(std::string::npos, text.find("New child (pid " + std::to_string(getpid()) + ") was forked"))
        << text;
    // A child ends its copy by a shorter way than shutdown, so the closing message of the regular
    // one must not appear.
    EXPECT_EQ(std::string::npos, text.find("Agent shutdown finished.")) << text;
}

TEST_F(BaseAgentTest, SelectTimerInitialisesTheTimeProvider) {
    // The false returned here is no sign of failure, as the provider does run on the standard
    // timer afterwards.
    EXPECT_FALSE(m_agent->selectTimer(util::TimeProvider::kStandardTimer, -1));
    EXPECT_EQ(util::TimeProvider::kStandardTimer, m_agent->getTimeProvider()->getTimer());
    EXPECT_EQ(1000000, m_agent->getTimeProvider()->getFrequency());
}

TEST_F(BaseAgentTest, BrowseMetricsOnlyLogs) {
    m_agent->getLog()->setConsoleLevel(util::Log::kInfo);
    const auto entries = configtest::capture([&] {
        m_agent->browseMetrics(3);
        m_agent->cancelBrowseMetrics();
    });
    // Two calls and one line: the request to browse is logged at info level, while the cancelling
    // call leaves nothing there.
    EXPECT_EQ(std::vector<std::string>{"BaseAgent::browseMetrics()."}, configtest::textsAt(entries, "info"));
}

// The fixture makes a new agent for each test, so the first number is 1 whatever ran before.
TEST_F(BaseAgentTest, SerialNumbersCountFromOne) {
    EXPECT_EQ(1, m_agent->nextSerialNo());
    EXPECT_EQ(2, m_agent->nextSerialNo());
    EXPECT_EQ(3, m_agent->nextSerialNo());
}

// Every sample lands in exactly one copy, also while the copies race with the updates.
TEST_F(BaseAgentTest, StatisticsCopyAndResetUnderConcurrentUpdates) {
    constexpr int kWriters = 4;
    constexpr int kSamples = 20000;
    for (bool transformation : {false, true}) {
        // Both counters go through the same steps, as each has its own method for copying and
        // resetting.
        util::Counter& counter =
            transformation ? m_agent->getTransformationStatistics() : m_agent->getCallStatistics();
        std::atomic<int> running(kWriters);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&counter, &running, w] {
                for (int i = 1; i <= kSamples; ++i) {
                    // The writers cover 1 to 80000 without gap or overlap: writer 0 adds 1 to
                    // 20000 and writer 3 adds 60001 to 80000. A lost or doubled sample therefore
                    // changes the sum as well as the count.
                    counter.add(static_cast<int64_t>(w) * kSamples + i);
                }
                running.fetch_sub(1);
            });
        }
        util::Counter copy(m_agent->getPool());
        int64_t count = 0;
        int64_t sum = 0;
        // Both start at the far end of the range, as an empty counter does. A copy that caught no
        // samples thus leaves the minimum and maximum unchanged.
        int64_t minimum = INT64_MAX;
        int64_t maximum = INT64_MIN;
        // Takes one copy, which also resets the agent's counter, and adds it to the totals. If
        // copy and reset were two separate steps, samples that arrived in between would be lost.
        auto take = [&] {
            if (transformation) {
                m_agent->copyTransformationStatistics(copy);
            } else {
                m_agent->copyCallStatistics(copy);
            }
            count += copy.getCount();
            sum += copy.getSum();
            minimum = std::min(minimum, copy.getMinimum());
            maximum = std::max(maximum, copy.getMaximum());
        };
        // Copies as fast as it can while at least one writer is active, so that copies and updates
        // really meet.
        while (running.load() > 0) {
            take();
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        // Samples added after the last copy of the loop are still in the agent's counter. This
        // copy fetches them and may only come after the writers are joined.
        take();
        const int64_t n = static_cast<int64_t>(kWriters) * kSamples;
        EXPECT_EQ(n, count);
        // The sum of 1 to n. For n = 80000 it is 3200040000, more than 32 bits with a sign can
        // hold, so the calculation is done in 64 bits.
        EXPECT_EQ(n * (n + 1) / 2, sum);
        EXPECT_EQ(1, minimum);
        EXPECT_EQ(n, maximum);
        // The agent's counter is back at its start state.
        take();
        EXPECT_EQ(0, copy.getCount());
        EXPECT_EQ(0, copy.getSum());
        EXPECT_EQ(INT64_MAX, copy.getMinimum());
        EXPECT_EQ(INT64_MIN, copy.getMaximum());
    }
}

}  // namespace

namespace {

TEST_F(BaseAgentTest, BannerShowsTheFactsOfThisProcessAndBuild) {
    util::Log* log = m_agent->getLog();
    // The lowest threshold lets lines of every level through, so the number checked below covers
    // the whole banner.
    log->setConsoleLevel(util::Log::kFinest);
    const auto entries = configtest::capture([&] { agent::logStartupBanner(log, "Test"); });
    ASSERT_EQ(18u, entries.size());
    const std::string banner = std::string(util::getVendorName()) + " Agent for Test " +
                               util::getVendorNotice() + " " + util::getVendorName() + ", " +
                               util::getVendorUrl();
    // The rules above and below the banner are as long as its text, so they follow a change of
    // vendor name or notice.
    EXPECT_EQ(std::string(banner.size(), '-'), entries[0].text);
    EXPECT_EQ(banner, entries[1].text);
    EXPECT_EQ(std::string(banner.size(), '-'), entries[2].text);
    // Position 0 means that the value starts with the version. What follows the build date and the
    // revision label differs from build to build and is not compared.
    EXPECT_EQ(0u,
              alignedValue(entries, "Version").find(std::string(util::getVersionString()) + ", build date "));
    EXPECT_NE(std::string::npos, alignedValue(entries, "Version").find(", svn rev. "));
    // The build's own pointer width and the versions of the libraries this process runs with.
    EXPECT_EQ(
        std::string("Linux ") + util::getBuildArchName() + " " + std::to_string(sizeof(void*) * 8) + "-bit",
        alignedValue(entries, "Build platform"));
    EXPECT_EQ(apr_version_string(), alignedValue(entries, "APR version"));
    EXPECT_EQ(OpenSSL_version(OPENSSL_VERSION), alignedValue(entries, "OpenSSL version"));
    struct utsname names;
    ASSERT_EQ(0, uname(&names));
    EXPECT_EQ(std::string(names.sysname) + " " + names.release + " " + names.machine,
              alignedValue(entries, "Platform"));
    EXPECT_EQ(util::PlatformInfo::getUserName().c_str(), alignedValue(entries, "User name"));
    EXPECT_EQ(util::PlatformInfo::getLibcVersion().c_str(), alignedValue(entries, "libc version"));
    // The thresholds shown are those in force in the log, so the console has the level set above.
    // No file was opened, hence the word "disabled" for it.
    EXPECT_EQ(util::Log::getLevelName(util::Log::kFinest), alignedValue(entries, "Log level console"));
    EXPECT_EQ(util::Log::getLevelName(util::Log::kInfo), alignedValue(entries, "Log level file"));
    EXPECT_EQ("disabled", alignedValue(entries, "Log file"));
    // This binary was not loaded by the launcher.
    const auto warnings = configtest::textsAt(entries, "warning");
    // The bootstrap line must be the only warning. It is wrapped in an entry again so that
    // alignedValue can take its value out.
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("not bootstrapped",
              alignedValue({configtest::Entry{"warning", warnings[0]}}, "Bootstrap version"));
}

TEST_F(BaseAgentTest, BannerNamesTheOpenLogFile) {
    m_config->setFileLogLevel(util::Log::kFine);
    m_agent->setConfiguration(m_config.get());
    // The file has to be open before the banner is written, as the banner can only name a file
    // that exists by then.
    ASSERT_EQ(0, m_agent->openLogFile());
    agent::logStartupBanner(m_agent->getLog(), "Test");
    ASSERT_TRUE(m_agent->getLog()->isFileOpen());
    const std::string file = m_agent->getLog()->getFileName().c_str();
    const std::string text = testsupport::readFile(file);
    EXPECT_NE(std::string::npos, text.find("Log file ")) << text;
    // The blank before and the line end after the path make sure that the complete path is shown
    // and that nothing follows it.
    EXPECT_NE(std::string::npos, text.find(" " + file + "\n")) << text;
    EXPECT_NE(std::string::npos, text.find(std::string("fine   \n"))) << text;
}

TEST_F(BaseAgentTest, BannerNeedsInfo) {
    util::Log* log = m_agent->getLog();
    log->setConsoleLevel(util::Log::kWarning);
    // Both outputs must be above info to silence the banner, as one that accepts info would be
    // enough for it to be written. A null log is accepted too and writes nothing.
    log->setFileLevel(util::Log::kWarning);
    // Not even the bootstrap warning is written.
    EXPECT_TRUE(configtest::capture([&] { agent::logStartupBanner(log, "Test"); }).empty());
    EXPECT_TRUE(configtest::capture([&] { agent::logStartupBanner(nullptr, "Test"); }).empty());
}

TEST_F(BaseAgentTest, CommandLineShowsNoSecrets) {
    // The process's command line as /proc gives it (arguments ended by NUL bytes), below a fixture root.
    std::string cmdline;
    // Covers the forms a secret can take: after an equals sign in the same argument, as the
    // argument after "-token", in a property name with a prefix, and among the comma-separated
    // options of an agent library.
    for (const char* argument : {"java", "--password=hunter2", "-token", "tok-value", "-Dapp.secret=sesame",
                                 "-agentpath:lib.so=name=a,secret=x", "name=plain"}) {
        cmdline += argument;
        // The NUL follows each argument, the last one too. Each of them becomes a blank in the
        // output, which is why the expected text ends with one.
        cmdline += '\0';
    }
    // The root passed to the function takes the place of "/", so the file must lie below "proc"
    // and the id of this process.
    ASSERT_TRUE(testsupport::writeFileMakingDirs(
        m_storage.file("proc/" + std::to_string(getpid()) + "/cmdline"), cmdline));
    const std::string shown = agent::getMaskedCommandLine(m_storage.path().c_str()).c_str();
    EXPECT_EQ(
        "java --password=*** -token *** -Dapp.secret=*** -agentpath:lib.so=name=a,secret=*** name=plain ",
        shown);
    // The last secret is a single letter, so it is searched together with its equals sign to leave
    // no doubt about what was found.
    for (const char* secret : {"hunter2", "tok-value", "sesame", "=x"}) {
        EXPECT_EQ(std::string::npos, shown.find(secret)) << shown;
    }
    // There is no such root, so the file cannot be read and the function returns a fixed word
    // instead of an empty text.
    EXPECT_STREQ("unknown", agent::getMaskedCommandLine(m_storage.file("nothing").c_str()).c_str());
    // The banner shows the process's own command line that way.
    m_agent->getLog()->setConsoleLevel(util::Log::kFinest);
    const auto entries = configtest::capture([&] { agent::logStartupBanner(m_agent->getLog(), "Test"); });
    const std::string expected = std::string("Command line is ") + agent::getMaskedCommandLine().c_str();
    // Exactly one line of the banner must equal the masked text, which is worked out by the same
    // function for the real process.
    EXPECT_EQ(1, std::count_if(entries.begin(), entries.end(),
                               [&](const configtest::Entry& entry) { return entry.text == expected; }));
}

TEST_F(BaseAgentTest, RuntimePropertiesDescribeThisHost) {
    m_config->setOverrideHostName(util::String("props-host"));
    m_agent->setConfiguration(m_config.get());
    // An old value is stored on purpose. The check of "os.name" below shows that
    // initRuntimeProperties overwrites what is there and does not only fill gaps.
    m_agent->getAgentProperties()->put(util::String("os.name"), util::String("stale"));
    m_agent->initRuntimeProperties();
    struct utsname names;
    ASSERT_EQ(0, uname(&names));
    // Counts the configured processors, which can be more than those online, and both processor
    // properties must use this number.
    const std::string processors = std::to_string(sysconf(_SC_NPROCESSORS_CONF));
    EXPECT_EQ(processors, property(*m_agent, "runtime.processors"));
    EXPECT_EQ(processors, property(*m_agent, "runtime.logical.processors"));
    EXPECT_EQ(names.machine, property(*m_agent, "os.arch"));
    EXPECT_EQ(names.sysname, property(*m_agent, "os.name"));
    EXPECT_EQ(names.release, property(*m_agent, "os.version"));
    // Number of pages times page size gives the memory in bytes: 4194304 pages of 4096 bytes are
    // 17179869184. The cast keeps the product in 64 bits.
    EXPECT_EQ(std::to_string(static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE)),
              property(*m_agent, "runtime.maxmemory"));
    const std::string ticks = property(*m_agent, "agent.start.tickcount");
    EXPECT_FALSE(ticks.empty());
    // The tick count differs on each run, so the test only asks for a text of decimal digits that
    // is not empty.
    EXPECT_EQ(std::string::npos, ticks.find_first_not_of("0123456789")) << ticks;
    EXPECT_EQ(std::to_string(m_agent->getStartTime()), property(*m_agent, "agent.start.date"));
    // The property follows the override from the configuration and not the system's name, so the
    // configuration must be set before the properties are initialised.
    EXPECT_EQ("props-host", property(*m_agent, "agent.host"));
    EXPECT_EQ(util::PlatformInfo::getOsDistribution().c_str(), property(*m_agent, "os.distribution"));
    EXPECT_EQ(util::PlatformInfo::getLibcVersion().c_str(), property(*m_agent, "os.libc"));
    EXPECT_EQ(util::PlatformInfo::getCpuModel().c_str(), property(*m_agent, "host.cpu"));
    EXPECT_EQ(util::PlatformInfo::detectContainer().c_str(), property(*m_agent, "container.type"));
    EXPECT_EQ(util::PlatformInfo::getRunlevelTime().c_str(), property(*m_agent, "os.startuptime"));
    EXPECT_EQ(util::PlatformInfo::getUserName().c_str(), property(*m_agent, "os.user"));
}

}  // namespace
