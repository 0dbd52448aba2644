// The storage directory, the Collector peer list and the settings-file directives of agent::Configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestSupport.h"
#include "agent/ConfigFile.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/StoragePaths.h"
#include "support/TestHelpers.h"
#include "util/AprPool.h"

namespace {

using agent::Configuration;
using agent::EndPoint;
using testsupport::readFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeFile;

// Gives each test a cleared environment, its own directory and logs that outlive the
// configurations using them. Tests feed a Configuration from up to three sources: variables,
// settings text through applySettings, and arguments through parse.
class ConfigurationStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A variable left over from the calling shell would otherwise supply values that the tests
        // expect to be defaults. Tests that need one set it again with a local ScopedEnv.
        for (const char* name : {"QV_AGENTNAME", "QV_SERVER", "QV_COLLECTOR", "QV_COLLECTORLIST",
                                 "QV_LOGLEVELFILE", "QV_LOGLEVELCON", "QV_LOGFILE", "QV_LOGFILESIZE",
                                 "QV_DEBUGFLAGS", "QV_STORAGE", "QV_HOME", "QVD_HOME", "QV_NOBOOTSTRAP"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
    }

    util::Log* newLog() {
        // The vector owns the log, and the caller gets a plain pointer. Growing the vector moves
        // the unique_ptr objects but not the logs, so earlier pointers stay valid. Configurations
        // are locals of the test body and are gone before the fixture's members.
        m_logs.push_back(configtest::makeLog(util::Log::kInfo));
        return m_logs.back().get();
    }

    // Loads settings text into a reader and applies its root section.
    void applySettings(Configuration& config, const std::string& text) {
        ASSERT_TRUE(writeFile(m_dir.file("qvhostagent.ini"), text));
        agent::ConfigFile file;
        file.load(m_dir.file("qvhostagent.ini").c_str(), nullptr);
        // The reader and its nodes are destroyed when this helper returns, while the tests read
        // the configuration afterwards. The configuration must therefore keep its own copies of
        // the values.
        config.applyConfigSection(*file.getRootSection());
    }

    void parse(Configuration& config, const std::vector<const char*>& arguments) {
        // Captured only to keep the output out of the test log; the entries are dropped. The final
        // false means that the environment does not override the arguments.
        configtest::capture(
            [&] { config.parseArguments(static_cast<int>(arguments.size()), arguments.data(), false); });
    }

    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    std::vector<std::unique_ptr<util::Log>> m_logs;
    TempDir m_dir;
    util::AprPool m_pool{nullptr, "ConfigurationStorageTest_pool"};
};

TEST_F(ConfigurationStorageTest, HostAgentOrder) {
    const std::string envStorage = m_dir.file("env");
    const std::string fileStorage = m_dir.file("file");
    const std::string argStorage = m_dir.file("arg");
    // These variables compete with the settings text below. The storage directory, collector, file
    // size and file level are expected to lose to it.
    ScopedEnv storage("QV_STORAGE", envStorage.c_str());
    ScopedEnv server("QV_SERVER", "envhost:1");
    ScopedEnv size("QV_LOGFILESIZE", "300000");
    ScopedEnv console("QV_LOGLEVELCON", "severe");
    ScopedEnv fileLevel("QV_LOGLEVELFILE", "fine");

    struct Case {
        const char* name;
        std::vector<const char*> arguments;
        const char* collector;
        std::string storage;
    };
    const std::string argStorageOption = "storage=" + argStorage;
    // Arguments beat the settings file, which beats the environment. Both rows load the same
    // settings text and differ only in the arguments parsed after it.
    const Case cases[] = {
        {"settings file only", {}, "filehost:2", fileStorage},
        {"argument vector wins", {"collector=arghost:3", argStorageOption.c_str()}, "arghost:3", argStorage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configuration config(newLog(), "qvagentcore");
        // A provisional name; the name directive of the settings text replaces it with hostA.
        config.setAgentName("host");
        // the host agent finds its settings file before the file names a storage directory
        EXPECT_EQ(envStorage, config.getStoragePath(m_pool).c_str());
        applySettings(config, "name=hostA\ncollector=filehost:2\nstorage=" + fileStorage +
                                  "\nlogfilesize=1mib\nloglevel=warning\n");
        // The path was already asked for once with the environment's value, so an answer kept from
        // that first call would be wrong here.
        EXPECT_EQ(fileStorage, config.getStoragePath(m_pool).c_str());
        parse(config, c.arguments);
        EXPECT_STREQ("hostA", config.getAgentName().c_str());
        EXPECT_STREQ(c.collector, config.getCollector().toString().c_str());
        EXPECT_EQ(c.storage, config.getStoragePath(m_pool).c_str());
        EXPECT_EQ(c.storage + "/agent/conf", config.getStorageConfPath(m_pool).c_str());
        EXPECT_EQ(c.storage + "/log", config.getStorageLogPath(m_pool).c_str());
        // 1mib from the settings file is 1048576 bytes; the 300000 of the environment is not used.
        EXPECT_EQ(1048576, config.getLogFileSize());
        EXPECT_EQ(util::Log::kWarning, config.getFileLogLevel());
        // nothing but the environment names the console level
        EXPECT_EQ(util::Log::kSevere, config.getConsoleLogLevel());
    }
}

TEST_F(ConfigurationStorageTest, EnvironmentFillsWhatTheSettingsFileLeftOut) {
    ScopedEnv size("QV_LOGFILESIZE", "300000");
    ScopedEnv storage("QV_STORAGE", m_dir.file("env").c_str());
    Configuration config(newLog(), "qvagentcore");
    // Neither a storage directory nor a log file size is given, so both are open to the
    // environment. The server has no port and gets the default 9998.
    applySettings(config, "name=h\nserver=s\n");
    parse(config, {});
    EXPECT_EQ(300000, config.getLogFileSize());
    EXPECT_EQ(m_dir.file("env"), config.getStoragePath(m_pool).c_str());
    EXPECT_STREQ("s:9998", config.getCollector().toString().c_str());
}

TEST_F(ConfigurationStorageTest, MissingNameAppliesNothing) {
    Configuration config(newLog(), "qvagentcore");
    try {
        // The name is checked before anything is stored. The other directives are valid, yet each
        // value read below must still be its default.
        applySettings(config, "collector=c:5\nstorage=/x\nloglevel=severe\nlogfilesize=1mib\n");
        FAIL() << "no exception";
    } catch (const agent::config::ConfigException& e) {
        EXPECT_STREQ("No name directive in configuration for host configuration ''.", e.what());
    }
    EXPECT_STREQ("unnamed", config.getAgentName().c_str());
    EXPECT_EQ(EndPoint("localhost", 9998), config.getCollector());
    EXPECT_TRUE(config.getStorageOption().isEmpty());
    EXPECT_EQ(util::Log::kInfo, config.getFileLogLevel());
    EXPECT_EQ(Configuration::kDefaultLogFileSize, config.getLogFileSize());
}

TEST_F(ConfigurationStorageTest, MissingCollectorStopsAfterTheName) {
    Configuration config(newLog(), "qvagentcore");
    try {
        // The name is stored first, then the missing collector stops the work, so the new name
        // stays while the log level from the same text is not applied.
        applySettings(config, "name=my host\nloglevel=severe\n");
        FAIL() << "no exception";
    } catch (const agent::config::ConfigException& e) {
        EXPECT_STREQ("No collector directive for configuration 'my_host'", e.what());
    }
    EXPECT_STREQ("my_host", config.getAgentName().c_str());
    // The name as written is kept beside the cleaned one, in which the blank became an underscore.
    EXPECT_STREQ("my host", config.getConfiguredAgentName().c_str());
    EXPECT_EQ(util::Log::kInfo, config.getFileLogLevel());
}

TEST_F(ConfigurationStorageTest, DirectivesOfTheSection) {
    Configuration config(newLog(), "qvagentcore");
    // The first of two name directives counts, and collector is preferred to server even though
    // server comes first. An unreadable logfilesize leaves the default instead of failing the
    // section.
    applySettings(config,
                  "name=h/1\nname=second\nserver=s:1\ncollector=c:2\ndebugbootstrap=TRUE\nnobootstrap=true\n"
                  "logfilesize=bad\nlogfilepath=/var//log/qv/\nconsoleloglevel=fine\noverridehostname=o\n");
    EXPECT_STREQ("h_1", config.getAgentName().c_str());
    EXPECT_STREQ("c:2", config.getCollector().toString().c_str());
    EXPECT_TRUE(config.getDebugFlags()->debugBootstrapNative.get());
    EXPECT_TRUE(config.getNoBootstrap());
    EXPECT_EQ(Configuration::kDefaultLogFileSize, config.getLogFileSize());
    // The directory is normalised, with the double slash and the trailing slash removed, and the
    // file name is built from the cleaned agent name.
    EXPECT_STREQ("/var/log/qv/qv_h_1.log", config.getLogFile().c_str());
    EXPECT_EQ(util::Log::kFine, config.getConsoleLogLevel());
    EXPECT_STREQ("o", config.getOverrideHostName().c_str());
}

TEST_F(ConfigurationStorageTest, EndPointWithDefault) {
    struct Case {
        const char* value;
        const char* expected;
    };
    // The text is split at its last colon, and only if a port from 1 to 65535 follows it: "a:b:82"
    // gives host "a:b" with port 82. Otherwise the whole text is the host and the default port 7
    // is added, so "host:0" becomes "host:0:7". The default's own host, "old", appears in none of
    // the results.
    const Case cases[] = {
        {"host", "host:7"},     {"host:81", "host:81"},       {"host:99999", "host:99999:7"},
        {"host:", "host::7"},   {"host:x", "host:x:7"},       {"a:b:82", "a:b:82"},
        {"host:0", "host:0:7"}, {"host:65535", "host:65535"},
    };
    Configuration config(newLog(), "qvagentcore");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const agent::config::ConfigNode node("collector", c.value, nullptr);
        EXPECT_STREQ(c.expected,
                     config.parseEndPointWithDefault(node, EndPoint("old", 7)).toString().c_str());
    }
}

TEST_F(ConfigurationStorageTest, PeerListAtTheDefaultPlace) {
    const std::string storage = m_dir.file("storage");
    ASSERT_EQ(0, system(("mkdir -p " + storage + "/agent/conf && chmod -R 700 " + storage).c_str()));
    // The suffix is the cleaned form of the agent name "agent 1" parsed below; under another name
    // the list would not be found. The comment and the blank line give no group, and a bar
    // separates the peers within one line.
    ASSERT_TRUE(writeFile(storage + "/agent/conf/collectorlist.agent_1", "# peers\n\na|b:81\n"));
    Configuration config(newLog(), "qvagentcore");
    const std::string storageOption = "storage=" + storage;
    parse(config, {"agentname=agent 1", "server=configured:9000", storageOption.c_str()});
    EXPECT_EQ(storage + "/agent/conf/collectorlist.agent_1", config.getCollectorListPath().c_str());
    agent::CollectorGroups groups;
    config.getCollectorGroups(groups);
    // One group comes from the line in the file, and the configured server forms the second.
    ASSERT_EQ(2, groups.size());
    util::String text;
    config.formatCollectorGroup(groups.get(0), text);
    EXPECT_STREQ("a:9998|b:81", text.c_str());
    EXPECT_STREQ("a:9998", config.getCollector().toString().c_str());
    EXPECT_EQ(3, config.getCollectorCount());
    // The walk starts at a:9998, moves to b:81 within the group, then to configured:9000 in the
    // next group. From the last group, nextCollectorGroup wraps round to the first.
    EXPECT_STREQ("b:81", config.nextCollector(false).toString().c_str());
    EXPECT_STREQ("configured:9000", config.nextCollector(true).toString().c_str());
    EXPECT_STREQ("a:9998", config.nextCollectorGroup().toString().c_str());

    agent::CollectorGroup received;
    // Returns the number of end points read. The 9998 is the port for entries without one, here y.
    EXPECT_EQ(2, config.parseEndPointList("x:1|y", received, 9998));
    agent::CollectorGroups update;
    update.add(received);
    config.storeSevers(update, true, false);
    // The stored list replaces the old file completely, its comment line included. The configured
    // server is not written, and the current collector moves to the head of the new list.
    EXPECT_EQ("x:1|y:9998\n", readFile(storage + "/agent/conf/collectorlist.agent_1"));
    EXPECT_STREQ("x:1", config.getCollector().toString().c_str());
    EXPECT_STREQ("agent/downloads", Configuration::getDownloadsSubPath());
    // the forms the front-ends and the launcher call
    EXPECT_EQ(storage, agent::getStoragePath(config, m_pool, true).c_str());
    EXPECT_EQ(storage + "/agent/conf", agent::getStorageConfPath(config, m_pool).c_str());
    EXPECT_EQ(storage + "/log", agent::getStorageLogPath(config, m_pool).c_str());
    EXPECT_STREQ("agent/downloads", agent::getDownloadsSubPath());
}

TEST_F(ConfigurationStorageTest, PeerListUpdatesRaceTheWalk) {
    // Built without a log, so the threads below do not write entries.
    Configuration config(nullptr, "qvagentcore");
    const std::string storageOption = "storage=" + m_dir.file("race");
    parse(config, {"server=configured:9000", storageOption.c_str()});
    // Turns each text into one group, so an empty list gives no groups at all.
    auto listOf = [&](std::initializer_list<const char*> lines) {
        agent::CollectorGroups groups;
        for (const char* line : lines) {
            agent::CollectorGroup group;
            config.parseEndPointList(line, group, 9998);
            groups.add(group);
        }
        return groups;
    };
    // Built before the threads start and only read by them. The empty list leaves nothing but the
    // configured server, the smallest set the walk can meet.
    const agent::CollectorGroups lists[] = {listOf({"a:1|b:2", "c:3"}), listOf({"d:4"}), listOf({})};
    std::atomic<bool> bad(false);
    std::vector<std::thread> threads;
    // Two threads replace the list. The offset t makes them store different lists at the same
    // step, and t is captured by value because the loop changes it.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                config.storeSevers(lists[(i + t) % 3], i % 2 == 0, false);
            }
        });
    }
    // Three threads walk while the list is being replaced. For t = 0, step 0 moves by group, step
    // 1 calls nextCollector(false) and step 2 calls nextCollector(true).
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                const EndPoint endPoint =
                    (i + t) % 5 == 0 ? config.nextCollectorGroup() : config.nextCollector((i + t) % 2 == 0);
                const EndPoint current = config.getCollector();
                agent::CollectorGroups groups;
                config.getCollectorGroups(groups);
                // The list may change between these calls, so their results are not compared with
                // one another. What is checked must hold for whichever list is current: valid end
                // points and at least one group, since the configured server is always present.
                if (!endPoint.isValid() || !current.isValid() || groups.isEmpty() ||
                    config.getCollectorCount() < 1) {
                    bad = true;
                }
            }
        });
    }
    // Joining comes before anything else, because the threads refer to the locals of this test.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(bad.load());
    agent::CollectorGroups groups;
    config.getCollectorGroups(groups);
    ASSERT_GE(groups.size(), 1);
    // Which update came last is not known, but the configured server closes the list after any of
    // them.
    EXPECT_STREQ("configured:9000", groups.get(groups.size() - 1).get(0).toString().c_str());
}

}  // namespace
