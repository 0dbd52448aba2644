/*
 * Checks how ZConfiguration turns directives and environment variables into settings, corrects
 * them, and reports them. A test builds a configuration with make(), feeds it through parse(),
 * then reads the getters or captures the lines written by dump() and looks them up with
 * reportValue(). Parsing converts units and applies the limits; the warnings about a corrected
 * buffer size or compression boundary come only later, from dump(). The fixture clears the
 * environment variables that would leak in from the machine running the tests, and keeps the logs
 * alive for as long as the configurations use them.
 */
#include "agent/zagent/ZConfiguration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../ConfigTestSupport.h"
#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using agent::ConfigFlavour;
using agent::zagent::ZConfiguration;
using configtest::Entry;
using testsupport::ScopedEnv;

class ZConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A value set on the machine running the tests would otherwise replace a default. With
        // QV_SERVER set, for example, there would be a remote agent and the listener port would be
        // 0 instead of 8898.
        for (const char* name : {"QV_AGENTNAME", "QV_SERVER", "QV_COLLECTOR", "QV_COLLECTORLIST",
                                 "QV_LOGLEVELFILE", "QV_LOGLEVELCON", "QV_LOGFILE", "QV_DEBUGFLAGS"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
        // The peer list and the storage directory stay inside a directory of the test's own.
        m_env.push_back(std::make_unique<ScopedEnv>("QV_STORAGE", m_storage.path().c_str()));
    }

    // A configuration with a log of its own (identical entries of one log would be folded).
    std::unique_ptr<ZConfiguration> make(ConfigFlavour flavour = ConfigFlavour::kAgent) {
        // The configuration is given a plain pointer to the log, so the fixture owns the log.
        // Configurations are locals of the tests and are gone before the fixture destroys m_logs.
        m_logs.push_back(configtest::makeLog(util::Log::kInfo));
        return std::make_unique<ZConfiguration>(m_logs.back().get(), "qvzagent", "qvzagent", flavour);
    }

    // Parses the arguments and returns the log entries written meanwhile.
    std::vector<Entry> parse(ZConfiguration& config, const std::vector<const char*>& arguments) {
        // The list holds directives from its first element on, with no program name in front. An
        // empty list is allowed and runs the evaluation again on the values already configured.
        return configtest::capture(
            [&] { config.parseArguments(static_cast<int>(arguments.size()), arguments.data(), false); });
    }

    // Declared first and therefore destroyed last: the variables in m_env, including the one
    // naming this directory, are put back before the directory goes away.
    testsupport::TempDir m_storage;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    std::vector<std::unique_ptr<util::Log>> m_logs;
};

// The value of the first report line with that label, or "<missing>". The label is cut to three less than
// the value column; the value starts at the column.
std::string reportValue(const std::vector<Entry>& entries, const std::string& label) {
    const size_t column = static_cast<size_t>(ZConfiguration::kReportColumn);
    // The appended space keeps a label from matching a longer word that starts the same way:
    // "configPipe" does not find "configPipeName". Labels that fill the column are compared by
    // their first column - 3 characters.
    const std::string shown = label.substr(0, column - 3) + " ";
    for (const Entry& entry : entries) {
        // Warnings are passed over, as they also start with free text. The size check keeps substr
        // from throwing on a line shorter than the value column; a line that ends right at the
        // column gives an empty value.
        if (entry.level == "info" && entry.text.compare(0, shown.size(), shown) == 0 &&
            entry.text.size() >= column) {
            return entry.text.substr(column);
        }
    }
    return "<missing>";
}

TEST_F(ZConfigurationTest, Defaults) {
    auto config = make();
    EXPECT_STREQ("qvzagent", config->getAgentName().c_str());
    EXPECT_STREQ("qvzagent", config->getName().c_str());
    // These getters are read before any parsing, so the defaults are already in converted units:
    // 32768 bytes for 32K, and 60000000 for a heartbeat of 60 seconds, which is in microseconds.
    EXPECT_EQ(60, config->getTransactionTimeout());
    EXPECT_EQ(8898, config->getListenerPort());
    EXPECT_EQ(1000000, config->getAgentQueueSize());
    EXPECT_EQ(32768, config->getBufferSize());
    EXPECT_EQ(32768, config->getCompressBoundary());
    EXPECT_EQ(10, config->getLatencyTimeout());
    EXPECT_EQ(60000000, config->getHeartbeatInterval());
    EXPECT_FALSE(config->hasRemoteAgent());
    EXPECT_EQ(8898, config->getRemoteAgent().m_port);
    EXPECT_TRUE(config->getQueuedMessageFactory());
    EXPECT_FALSE(config->getQueuedPooledMessageFactory());
    EXPECT_TRUE(config->getAutoImsDisable());
    EXPECT_EQ(0, config->getConfigPipeOpenMode());

    // Parsing nothing keeps every default and converts the units.
    parse(*config, {});
    // The same numbers as before parsing. Had the conversion started from the converted values,
    // 32768 would have been multiplied by 1024 once more and then lowered to 262144.
    EXPECT_STREQ("qvzagent", config->getAgentName().c_str());
    EXPECT_EQ(8898, config->getListenerPort());
    EXPECT_EQ(32768, config->getBufferSize());
    EXPECT_EQ(32768, config->getCompressBoundary());
    EXPECT_EQ(60000000, config->getHeartbeatInterval());
}

// Each directive reaches its own field.
TEST_F(ZConfigurationTest, EveryDirectiveReachesItsField) {
    struct Case {
        const char* argument;
        // Brings the getters to one type so that a single table can hold them. The bool getters
        // are widened to int64_t, so true is compared as 1.
        std::function<int64_t(const ZConfiguration&)> field;
        int64_t expected;
    };
    // The expected value has to differ from the default, or a directive that did nothing would
    // pass. That is why autoimsdisable and zagentqueuedmessagefactory, both true by default, are
    // set to false. The two spellings of zlareconnimmediate show that upper and lower case are
    // treated alike, and "yes" counts as true.
    const Case cases[] = {
        {"transactiontimeout=90", [](const ZConfiguration& c) { return c.getTransactionTimeout(); }, 90},
        {"zdclistenerport=2000", [](const ZConfiguration& c) { return c.getListenerPort(); }, 2000},
        {"configpipefd=7", [](const ZConfiguration& c) { return c.getConfigPipeFd(); }, 7},
        {"datapipefd=8", [](const ZConfiguration& c) { return c.getDataPipeFd(); }, 8},
        {"usememobject=true", [](const ZConfiguration& c) { return int64_t{c.getUseMemoryObject()}; }, 1},
        {"usetransactionbuffers=yes",
         [](const ZConfiguration& c) { return int64_t{c.getUseTransactionBuffers()}; }, 1},
        {"agentqueuesize=5", [](const ZConfiguration& c) { return c.getAgentQueueSize(); }, 5},
        {"zlalatencytimeout=3", [](const ZConfiguration& c) { return c.getLatencyTimeout(); }, 3},
        {"zlaReconnImmediate=true",
         [](const ZConfiguration& c) { return int64_t{c.getReconnectImmediately()}; }, 1},
        {"zlareconnimmediate=true",
         [](const ZConfiguration& c) { return int64_t{c.getReconnectImmediately()}; }, 1},
        {"testmode=true", [](const ZConfiguration& c) { return int64_t{c.getTestMode()}; }, 1},
        {"enableziip=true", [](const ZConfiguration& c) { return int64_t{c.getZiipEnabled()}; }, 1},
        {"playbackmode=true", [](const ZConfiguration& c) { return int64_t{c.getPlaybackMode()}; }, 1},
        {"zlasimmode=true", [](const ZConfiguration& c) { return int64_t{c.getSimulationMode()}; }, 1},
        {"testsimulator=4", [](const ZConfiguration& c) { return c.getTestSimulator(); }, 4},
        {"commandport=4000", [](const ZConfiguration& c) { return c.getCommandPort(); }, 4000},
        {"zagentqueuedmessagefactory=false",
         [](const ZConfiguration& c) { return int64_t{c.getQueuedMessageFactory()}; }, 0},
        {"zagentqueuedpooledmessagefactory=true",
         [](const ZConfiguration& c) { return int64_t{c.getQueuedPooledMessageFactory()}; }, 1},
        {"zagentnumberofworkerthreads=6", [](const ZConfiguration& c) { return c.getWorkerThreadCount(); },
         6},
        {"zagentplaybackloops=9", [](const ZConfiguration& c) { return c.getPlaybackLoops(); }, 9},
        {"testdb2agg=true", [](const ZConfiguration& c) { return int64_t{c.getDb2AggregationTest()}; }, 1},
        {"testdliagg=true", [](const ZConfiguration& c) { return int64_t{c.getDliAggregationTest()}; }, 1},
        {"autoimsdisable=false", [](const ZConfiguration& c) { return int64_t{c.getAutoImsDisable()}; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // A new configuration for each case, so no value is left over from the case before.
        auto config = make();
        const auto entries = parse(*config, {c.argument});
        // A misspelt directive would show here first, as an agent configuration warns about
        // options it does not know.
        EXPECT_TRUE(configtest::textsAt(entries, "warning").empty());
        EXPECT_EQ(c.expected, c.field(*config));
    }

    auto config = make();
    // The text directives do not fit the numeric table and are parsed together. The open modes are
    // not directives of their own but are derived from the flags.
    parse(*config,
          {"configpipename=/tmp/cfg", "configpipeflags=r+", "datapipename=/tmp/data", "datapipeflags=wb"});
    EXPECT_STREQ("/tmp/cfg", config->getConfigPipeName().c_str());
    EXPECT_STREQ("r+", config->getConfigPipeFlags().c_str());
    EXPECT_EQ(3, config->getConfigPipeOpenMode());
    EXPECT_STREQ("/tmp/data", config->getDataPipeName().c_str());
    EXPECT_STREQ("wb", config->getDataPipeFlags().c_str());
    // "wb" is 22 for the 'w' plus 32 for the 'b', which makes 54.
    EXPECT_EQ(54, config->getDataPipeOpenMode());
}

// The conversions and corrections of one evaluation.
TEST_F(ZConfigurationTest, Corrections) {
    struct Case {
        std::vector<const char*> arguments;
        // In bytes. The directive is in K, is multiplied by 1024, and is then kept within 8192 to
        // 262144. So 64 gives 65536, 4 gives 4096 and is raised to 8192, and 257 gives 263168 and
        // is lowered to 262144, while 8 and 256 are the limits themselves and pass unchanged.
        int64_t bufferSize;
        // In bytes. A boundary above the corrected buffer size becomes half of that size; an equal
        // one stays. The default of 32768 fits a buffer of 65536, but with a buffer of 8192 it
        // becomes 4096. A boundary of 0 is kept.
        int64_t compressBoundary;
        // Seconds times 1000000. The largest number accepted is 9223372036854, since one more
        // would give 9223372036855000000, beyond the int64_t maximum of 9223372036854775807. That
        // larger one is refused with a warning and the default of 60 seconds stays.
        int64_t heartbeat;
        // Ports from 1024 to 65535 are kept, both ends included. Others become 0 with a severe
        // message, except for 0 itself, which is accepted silently. A remote agent also sets the
        // port to 0 without a message, even when a valid port was given.
        int64_t listenerPort;
        std::vector<Entry> messages;  // warnings and severe lines (a piece of each text)
    };
    const std::string portMessage = "Invalid value for the proxy listening port specified: ";
    // The two huge buffer sizes tell saturation from wrapping. 9007199254740993 is 2^53 + 1, and
    // times 1024 it passes 2^63; wrapped around it would be negative and end up raised to 8192,
    // not lowered to 262144. The empty message lists also show that parsing itself is silent about
    // corrected sizes.
    const Case cases[] = {
        {{"zlabuffersize=1000"}, 262144, 32768, 60000000, 8898, {}},
        {{"zlabuffersize=256"}, 262144, 32768, 60000000, 8898, {}},
        {{"zlabuffersize=257"}, 262144, 32768, 60000000, 8898, {}},
        {{"zlabuffersize=64"}, 65536, 32768, 60000000, 8898, {}},
        {{"zlabuffersize=8"}, 8192, 4096, 60000000, 8898, {}},
        {{"zlabuffersize=4"}, 8192, 4096, 60000000, 8898, {}},
        {{"zlabuffersize=0"}, 8192, 4096, 60000000, 8898, {}},
        // Multiplied by 1024 without overflowing, then corrected.
        {{"zlabuffersize=9223372036854775807"}, 262144, 32768, 60000000, 8898, {}},
        {{"zlabuffersize=9007199254740993"}, 262144, 32768, 60000000, 8898, {}},
        {{"zlacompressboundary=300", "zlabuffersize=256"}, 262144, 131072, 60000000, 8898, {}},
        {{"zlacompressboundary=256", "zlabuffersize=256"}, 262144, 262144, 60000000, 8898, {}},
        {{"zlacompressboundary=0"}, 32768, 0, 60000000, 8898, {}},
        {{"zlacompressboundary=9223372036854775807"}, 32768, 16384, 60000000, 8898, {}},
        // Negative numbers are refused by the option table and keep the default.
        {{"zlabuffersize=-5"},
         32768,
         32768,
         60000000,
         8898,
         {{"warning", "'zlabuffersize' - using default '32'"}}},
        {{"zdcheartbeatinterval=5"}, 32768, 32768, 5000000, 8898, {}},
        {{"zdcheartbeatinterval=0"}, 32768, 32768, 0, 8898, {}},
        {{"zdcheartbeatinterval=9223372036854"}, 32768, 32768, 9223372036854000000LL, 8898, {}},
        {{"zdcheartbeatinterval=9223372036855"},
         32768,
         32768,
         60000000,
         8898,
         {{"warning",
           "invalid argument '9223372036855' for option 'zdcheartbeatinterval' - using default '60'"}}},
        {{"zdcheartbeatinterval=-1"},
         32768,
         32768,
         60000000,
         8898,
         {{"warning", "'zdcheartbeatinterval' - using default '60'"}}},
        {{"zdclistenerport=80"}, 32768, 32768, 60000000, 0, {{"severe", portMessage + "80"}}},
        {{"zdclistenerport=1023"}, 32768, 32768, 60000000, 0, {{"severe", portMessage + "1023"}}},
        {{"zdclistenerport=70000"}, 32768, 32768, 60000000, 0, {{"severe", portMessage + "70000"}}},
        {{"zdclistenerport=0"}, 32768, 32768, 60000000, 0, {}},
        {{"zdclistenerport=1024"}, 32768, 32768, 60000000, 1024, {}},
        {{"zdclistenerport=65535"}, 32768, 32768, 60000000, 65535, {}},
        // With a z remote agent nothing listens.
        {{"zremoteagent=zhost:9000"}, 32768, 32768, 60000000, 0, {}},
        {{"zremoteagent=zhost", "zdclistenerport=2000"}, 32768, 32768, 60000000, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            ::testing::PrintToString(std::vector<std::string>(c.arguments.begin(), c.arguments.end())));
        auto config = make();
        const auto entries = parse(*config, c.arguments);
        EXPECT_EQ(c.bufferSize, config->getBufferSize());
        EXPECT_EQ(c.compressBoundary, config->getCompressBoundary());
        EXPECT_EQ(c.heartbeat, config->getHeartbeatInterval());
        EXPECT_EQ(c.listenerPort, config->getListenerPort());
        std::vector<Entry> messages;
        for (const Entry& entry : entries) {
            if (entry.level == "warning" || entry.level == "severe") {
                messages.push_back(entry);
            }
        }
        // An assertion, not an expectation, because the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(c.messages.size(), messages.size()) << ::testing::PrintToString(messages);
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(c.messages[i].level, messages[i].level);
            // Only a piece of the text is looked for, so the table can leave out the parts of a
            // message it does not care about.
            EXPECT_NE(std::string::npos, messages[i].text.find(c.messages[i].text)) << messages[i].text;
        }

        // A second evaluation converts from the configured values again, never twice.
        parse(*config, {});
        // The directives of the first call are still in force here. For "zlabuffersize=64" a
        // conversion starting from the earlier result would multiply 65536 again and end at
        // 262144.
        EXPECT_EQ(c.bufferSize, config->getBufferSize());
        EXPECT_EQ(c.compressBoundary, config->getCompressBoundary());
        EXPECT_EQ(c.heartbeat, config->getHeartbeatInterval());
        EXPECT_EQ(c.listenerPort, config->getListenerPort());
    }
}

TEST_F(ZConfigurationTest, CorrectionsDoNotDependOnTheReport) {
    // A log that takes no info lines: the report writes nothing, the values are corrected all the same.
    util::Log quiet(nullptr);
    quiet.setConsoleLevel(util::Log::kNone);
    quiet.setFileLevel(util::Log::kNone);
    ZConfiguration config(&quiet, "qvzagent", "qvzagent");
    const std::vector<const char*> arguments = {"zremoteagent=zhost", "zlabuffersize=1000",
                                                "zlacompressboundary=300", "loglevelcon=off"};
    config.parseArguments(static_cast<int>(arguments.size()), arguments.data(), false);
    config.dump();
    EXPECT_EQ(0, config.getListenerPort());
    EXPECT_EQ(262144, config.getBufferSize());
    EXPECT_EQ(131072, config.getCompressBoundary());
    // The configuration remembers which correction it made, and dump() can name it later although
    // the getters by then return only the corrected values.
    EXPECT_EQ(ZConfiguration::kBufferSizeLowered, config.getBufferSizeCorrection());
    EXPECT_TRUE(config.isCompressBoundaryCorrected());
    // The configured values are kept beside the corrected ones, converted but not limited: 1000 *
    // 1024 = 1024000 and 300 * 1024 = 307200. Evaluating again can start from them.
    EXPECT_EQ(1024000, config.getConfiguredBufferSize());
    EXPECT_EQ(307200, config.getConfiguredCompressBoundary());
}

TEST_F(ZConfigurationTest, OpenModeFromFlags) {
    // Each letter contributes bits that are combined, whatever the order: "rw" is 1 | 22 = 23,
    // "ra" is 1 | 28 = 29, and "+bw" equals "wb+". A plus completes the letter it goes with,
    // turning 1 into 3, 22 into 23 and 28 into 30. Unknown letters add nothing, so "xyz" is 0 like
    // the empty text.
    const std::pair<const char*, int32_t> cases[] = {
        {"", 0},   {"r", 1},   {"r+", 3},  {"w", 22}, {"w+", 23}, {"wb+", 55}, {"+bw", 55},
        {"a", 28}, {"a+", 30}, {"ab", 60}, {"b", 32}, {"rw", 23}, {"xyz", 0},  {"ra", 29},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, ZConfiguration::openModeFromFlags(c.first)) << "'" << c.first << "'";
    }
}

TEST_F(ZConfigurationTest, RemoteAgentEndpointFromTheDirectiveOrTheEnvironment) {
    {
        auto config = make();
        parse(*config, {"zremoteagent=zhost:9000"});
        EXPECT_STREQ("zhost", config->getRemoteAgent().m_host.c_str());
        EXPECT_EQ(9000, config->getRemoteAgent().m_port);
    }
    {
        auto config = make();
        // Without a port the endpoint takes 8898, the same number as the default listener port.
        parse(*config, {"zremoteagent=zhost"});
        EXPECT_STREQ("zhost", config->getRemoteAgent().m_host.c_str());
        EXPECT_EQ(8898, config->getRemoteAgent().m_port);
    }
    {
        // Overrides the cleared variable for this block only, so the last block of the test runs
        // without a server again.
        ScopedEnv server("QV_SERVER", "envhost:7000");
        auto config = make();
        parse(*config, {});
        EXPECT_TRUE(config->hasRemoteAgent());
        EXPECT_STREQ("envhost", config->getRemoteAgent().m_host.c_str());
        EXPECT_EQ(7000, config->getRemoteAgent().m_port);
        // An endpoint from the environment turns the listener off just as one from the directive
        // does.
        EXPECT_EQ(0, config->getListenerPort());
        // The directive wins over the variable.
        auto other = make();
        parse(*other, {"zremoteagent=zhost:9000"});
        EXPECT_STREQ("zhost", other->getRemoteAgent().m_host.c_str());
    }
    {
        auto config = make();
        parse(*config, {});
        EXPECT_FALSE(config->hasRemoteAgent());
    }
}

TEST_F(ZConfigurationTest, ReportWithRemoteAgent) {
    auto config = make();
    parse(*config, {"zremoteagent=zhost:9000", "zlabuffersize=1000", "zlacompressboundary=300",
                    "configpipename=cfg", "configpipefd=3", "configpipeflags=r", "datapipefd=4",
                    "datapipeflags=w", "zdcheartbeatinterval=5", "transactiontimeout=90"});
    // Captured separately from the parsing, so the entries hold the report and its warnings only.
    const auto entries = configtest::capture([&] { config->dump(); });
    EXPECT_EQ("qvzagent", reportValue(entries, "Agent name"));
    EXPECT_EQ("zhost:9000", reportValue(entries, "vantOrell z Remote Agent"));
    EXPECT_EQ("cfg", reportValue(entries, "configPipeName"));
    EXPECT_EQ("3", reportValue(entries, "configPipeFD"));
    EXPECT_EQ("r", reportValue(entries, "configPipeFlags"));
    EXPECT_EQ("4", reportValue(entries, "dataPipeFD"));
    EXPECT_EQ("w", reportValue(entries, "dataPipeFlags"));
    EXPECT_EQ("false", reportValue(entries, "Use Memory Object"));
    EXPECT_EQ("false", reportValue(entries, "Use Transaction Buffers"));
    EXPECT_EQ("5 secopnds", reportValue(entries, "zDC HeartBeat Interval"));
    EXPECT_EQ("false", reportValue(entries, "isEnabledZIIP"));
    // The report shows the corrected sizes in K: 1000 was lowered to 256, and the boundary of 300
    // did not fit into that and became half of it, 128.
    EXPECT_EQ("256K", reportValue(entries, "zLocal Agent Buffer Size"));
    EXPECT_EQ("128K", reportValue(entries, "zLocal Agent Buffer Compression Boundary"));
    // The remote agent has set the port to 0, and a port of 0 gets no line.
    EXPECT_EQ("<missing>", reportValue(entries, "zDCListener port"));
    EXPECT_EQ("90 seconds", reportValue(entries, "Transaction timeout"));
    EXPECT_EQ("true", reportValue(entries, "zAgentQueuedMessageFactory"));
    EXPECT_EQ("<missing>", reportValue(entries, "testMode"));
    EXPECT_EQ((std::vector<std::string>{
                  "Invalid value for the zLocal Agent buffer size. Setting to max value of 256K",
                  "Invalid value for the zLocal Agent compression boundary.. Setting to half of the buffer "
                  "size[256]=128"}),
              configtest::textsAt(entries, "warning"));
    EXPECT_EQ(0, config->getListenerPort());
}

TEST_F(ZConfigurationTest, ReportWarnsAboutEachCorrectionThatWasMade) {
    struct Case {
        std::vector<const char*> arguments;
        std::vector<std::string> warnings;
    };
    // The first case gives no boundary, yet is warned about it: the default of 32K exceeds the
    // raised buffer of 8K and becomes 4K. The second changes nothing and must stay silent. In the
    // third, 500K is below the configured 1000K but above the lowered 256K, so comparing with the
    // configured size would miss it.
    const Case cases[] = {
        {{"zlabuffersize=4"},
         {"Invalid value for the zLocal Agent buffer size. Setting to min value of 8K",
          "Invalid value for the zLocal Agent compression boundary.. Setting to half of the buffer "
          "size[8]=4"}},
        {{"zlabuffersize=64"}, {}},
        // The boundary fits the configured size but not the corrected one: it was corrected, so it is named.
        {{"zlabuffersize=1000", "zlacompressboundary=500"},
         {"Invalid value for the zLocal Agent buffer size. Setting to max value of 256K",
          "Invalid value for the zLocal Agent compression boundary.. Setting to half of the buffer "
          "size[256]=128"}},
    };
    for (const Case& c : cases) {
        auto config = make();
        // Copied because the table is constant and the remote agent directive is added to each
        // case.
        std::vector<const char*> arguments = c.arguments;
        arguments.push_back("zremoteagent=zhost");
        parse(*config, arguments);
        const auto entries = configtest::capture([&] { config->dump(); });
        EXPECT_EQ(c.warnings, configtest::textsAt(entries, "warning"));
    }
}

TEST_F(ZConfigurationTest, ReportWithoutRemoteAgent) {
    auto config = make();
    parse(*config,
          {"enableziip=true", "testmode=true", "playbackmode=true", "zlasimmode=true", "testsimulator=2",
           "commandport=4000", "zagentqueuedmessagefactory=false", "zagentqueuedpooledmessagefactory=true",
           "zagentnumberofworkerthreads=3", "zagentplaybackloops=7"});
    const auto entries = configtest::capture([&] { config->dump(); });
    // No remote agent is given, so the listener keeps its default port and gets its line, while
    // the line for the remote agent is left out.
    EXPECT_EQ("8898", reportValue(entries, "zDCListener port"));
    EXPECT_EQ("10 seconds", reportValue(entries, "zLocal Agent Latency Timeout"));
    EXPECT_EQ("<missing>", reportValue(entries, "vantOrell z Remote Agent"));
    EXPECT_EQ("<missing>", reportValue(entries, "configPipeName"));
    EXPECT_EQ("60 seconds", reportValue(entries, "Transaction timeout"));
    EXPECT_EQ("true", reportValue(entries, "testMode"));
    EXPECT_EQ("true", reportValue(entries, "playbackMode"));
    EXPECT_EQ("true", reportValue(entries, "zlaSimMode"));
    EXPECT_EQ("2", reportValue(entries, "testSimulator"));
    EXPECT_EQ("4000", reportValue(entries, "commandPort"));
    EXPECT_EQ("<missing>", reportValue(entries, "zAgentQueuedMessageFactory"));
    EXPECT_EQ("true", reportValue(entries, "zAgentQueuedPooledMessageFactory"));
    EXPECT_EQ("3", reportValue(entries, "zAgentNumberOfWorkerThreads"));
    EXPECT_EQ("7", reportValue(entries, "zAgentPlaybackLoops"));
    EXPECT_TRUE(configtest::textsAt(entries, "warning").empty());

    // A port of 0 leaves the listener lines out; zIIP hides the transaction buffers line.
    auto other = make();
    // This configuration has a remote agent too, so its listener port would be 0 even without the
    // first directive.
    parse(*other, {"zdclistenerport=0", "enableziip=true", "zremoteagent=zhost"});
    const auto otherEntries = configtest::capture([&] { other->dump(); });
    EXPECT_EQ("<missing>", reportValue(otherEntries, "zDCListener port"));
    EXPECT_EQ("<missing>", reportValue(otherEntries, "Use Transaction Buffers"));
    EXPECT_EQ("true", reportValue(otherEntries, "isEnabledZIIP"));
}

TEST_F(ZConfigurationTest, LauncherFlavourDropsUnknownOptionsSilently) {
    auto launcher = make(ConfigFlavour::kLauncher);
    EXPECT_TRUE(
        configtest::textsAt(parse(*launcher, {"nosuchoption=1", "zlabuffersize=64"}), "warning").empty());
    // The option after the unknown one still took effect, 64 * 1024, so an unknown option is
    // skipped and does not end the parsing.
    EXPECT_EQ(65536, launcher->getBufferSize());
    auto agent = make();
    // The agent flavour, which make() uses by default, ignores the option as well but says so.
    EXPECT_EQ(std::vector<std::string>{"unknown option: 'nosuchoption' - ignoring"},
              configtest::textsAt(parse(*agent, {"nosuchoption=1"}), "warning"));
}

}  // namespace
