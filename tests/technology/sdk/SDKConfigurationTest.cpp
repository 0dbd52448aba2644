/*
 * Checks the SDK agent's configuration from three sides: its built-in defaults next to those of a
 * plain agent::Configuration, the values that parsed arguments put in their place, and the agent
 * name read from a link under a proc directory. Each configuration is built on a log with console
 * and file output switched off. Where arguments are parsed, collectorlist points into a fresh
 * temporary directory in which no such file was written.
 */
#include "technology/sdk/SDKConfiguration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/TestHelpers.h"
#include "util/Log.h"

using technology::sdk::SDKConfiguration;

namespace {

TEST(SDKConfigurationTest, DefaultsDifferFromTheBaseInTheTransformationCheckAndTheAgentName) {
    util::Log log(nullptr);
    log.setConsoleLevel(util::Log::kNone);
    log.setFileLevel(util::Log::kNone);
    SDKConfiguration configuration(&log, "qvagentcore");
    // Built from the same log and library name, so a getter that differs between the two objects
    // shows a default of the SDK class.
    agent::Configuration base(&log, "qvagentcore");
    EXPECT_EQ(30, configuration.getTransformationSamples());
    EXPECT_EQ(10, configuration.getTransformationMaxAvgWait());
    EXPECT_EQ(0, base.getTransformationSamples());
    EXPECT_STREQ("technology_sdk_SDKConfigurationTest", configuration.getAgentName().c_str())
        << "the running executable's file name";
    EXPECT_STREQ("qvagentcore", configuration.getLibraryName().c_str());
    EXPECT_EQ(base.getWait(), configuration.getWait());
    EXPECT_EQ(base.getSocketTimeout(), configuration.getSocketTimeout());
    EXPECT_EQ(10000000, configuration.getTimerPeriod()) << "the designed ten-second tick";
}

TEST(SDKConfigurationTest, TheTimerPeriodComesInMillisecondsAndIsAtLeastOne) {
    util::Log log(nullptr);
    log.setConsoleLevel(util::Log::kNone);
    log.setFileLevel(util::Log::kNone);
    testsupport::TempDir dir;
    const std::string peers = "collectorlist=" + dir.file("peers");
    // Periods are kept in microseconds: 250 becomes 250 * 1000 = 250000, and 1 is accepted as
    // 1000. Zero, a negative number and plain text give the ten-second default; they are not
    // raised to 1 ms.
    const struct {
        const char* argument;
        int64_t period;
    } cases[] = {{"timerperiod=250", 250000}, {"timerperiod=1", 1000}, {"timerperiod=0", 10000000},
                 {"timerperiod=-5", 10000000}, {"timerperiod=soon", 10000000}};
    for (const auto& c : cases) {
        // A new object for each row, so that the 1000 of the second row can't carry over and the
        // last three rows really show the default.
        SDKConfiguration configuration(&log, "qvagentcore");
        const char* argv[] = {c.argument, peers.c_str()};
        configuration.parseArguments(2, argv, false);
        EXPECT_EQ(c.period, configuration.getTimerPeriod()) << c.argument;
    }
}

TEST(SDKConfigurationTest, ArgumentsOverrideTheDefaults) {
    util::Log log(nullptr);
    log.setConsoleLevel(util::Log::kNone);
    log.setFileLevel(util::Log::kNone);
    testsupport::TempDir dir;
    SDKConfiguration configuration(&log, "qvagentcore");
    const std::string peers = "collectorlist=" + dir.file("peers");
    // The array holds arguments from index 0 on, with no program name in front, and the count
    // passed below includes the collectorlist entry.
    const char* argv[] = {"agentname=billing", "transformationsamples=5", "transformationmaxavgwait=2",
                          peers.c_str()};
    configuration.parseArguments(4, argv, false);
    EXPECT_STREQ("billing", configuration.getAgentName().c_str());
    EXPECT_EQ(5, configuration.getTransformationSamples());
    EXPECT_EQ(2, configuration.getTransformationMaxAvgWait());
}

TEST(SDKConfigurationTest, TheExecutableNameIsTheLinksLastPart) {
    testsupport::TempDir dir;
    // Creates proc/self without an exe link, so the first call finds the directory but no link.
    // The symlink call below needs the directory too, as it makes no parents.
    ASSERT_TRUE(testsupport::writeFileMakingDirs(dir.file("proc/self/status"), ""));
    EXPECT_EQ("", std::string(SDKConfiguration::getExecutableName(dir.path().c_str()).c_str()))
        << "no link, no name";
    // The target doesn't have to exist: the name is what follows the last slash of the link's
    // text.
    ASSERT_EQ(0, symlink("/opt/app/bin/order-service", dir.file("proc/self/exe").c_str()));
    EXPECT_EQ("order-service", std::string(SDKConfiguration::getExecutableName(dir.path().c_str()).c_str()));
}

}  // namespace
