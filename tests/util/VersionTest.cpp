/*
 * Covers parsing, validating and ordering four-part version numbers, the facts compiled into the
 * build, and values a launcher stores for the whole process. Parsing reads integers from left to
 * right and stops at the first part it cannot read. The launcher test depends on its order: it
 * first sees the unset state, then stores each value and reads it back.
 */
#include "util/Version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/String.h"

namespace {

using util::Version;

TEST(VersionTest, ParsingValidityAndOrder) {
    const struct {
        const char* text;
        const char* parsed;
        int validParts;  // the largest minimum for which isValid holds (0: not even 1)
    } parses[] = {
        {"1.2.3.4", "1.2.3.4", 4},
        {"7.2", "7.2.0.0", 2},
        {"10", "10.0.0.0", 1},
        {"abc", "0.0.0.0", 0},
        {"", "0.0.0.0", 0},
        {"1.2.x.4", "1.2.0.0", 2},
        {" 3.4", "3.4.0.0", 2},
        {"-1.5.0.0", "-1.5.0.0", 4},
        {"2.0.0.7 beta", "2.0.0.7", 4},
        // Numbers outside the int range end the parse instead of storing an undefined value.
        {"3000000000.1", "0.0.0.0", 0},
        {"1.2147483647", "1.2147483647.0.0", 2},
        {"1.2147483648.3", "1.0.0.0", 1},
        {"   ", "0.0.0.0", 0},
    };
    for (const auto& c : parses) {
        EXPECT_STREQ(Version(c.text).toString().c_str(), c.parsed) << c.text;
        // For "7.2" the minimums 1 and 2 must pass and 3 and 4 must fail.
        for (int minimum = 1; minimum <= 4; ++minimum) {
            EXPECT_EQ(Version::isValid(c.text, minimum), minimum <= c.validParts) << c.text << " " << minimum;
        }
    }
    EXPECT_FALSE(Version::isValid(nullptr, 1));
    EXPECT_STREQ(Version(nullptr).toString().c_str(), "0.0.0.0");

    const struct {
        const char* a;
        const char* b;
        int expected;
    } orders[] = {
        {"1.2.0.5", "1.10.0.0", -1}, {"1.10.0.0", "1.2.0.5", 1},  {"1.2.3.4", "1.2.3.4", 0},
        {"2", "1.99.99.99", 1},      {"1.2", "1.2.0.0", 0},       {"1.2.3.4", "1.2.3.5", -1},
        {"1.2.4.0", "1.2.3.9", 1},   {"-1.0.0.0", "0.0.0.0", -1}, {"abc", "0.0.0.0", 0},
    };
    for (const auto& c : orders) {
        EXPECT_EQ(Version(c.a).compare(Version(c.b)), c.expected) << c.a << " vs " << c.b;
    }
    EXPECT_TRUE(Version("1.2.0.5") < Version("1.10.0.0"));
    EXPECT_TRUE(Version(1, 2, 3, 4) == Version("1.2.3.4"));
}

TEST(VersionTest, ParseKeepsPartsItCannotRead) {
    // On an existing object, parse overwrites just the parts it reads; 7 and 8 survive "9.1".
    Version v(5, 6, 7, 8);
    v.parse("9.1");
    EXPECT_STREQ(v.toString().c_str(), "9.1.7.8");
    EXPECT_EQ(v.getMajor(), 9);
    EXPECT_EQ(v.getBuild(), 8);
}

TEST(VersionTest, BuildInformationComesFromTheBuild) {
    EXPECT_EQ(util::getBuildBits(), static_cast<int32_t>(sizeof(void*) * 8));
#if defined(__x86_64__)
    EXPECT_EQ(util::getBuildBits(), 64);
    EXPECT_STREQ(util::getBuildArchName(), "x86_64");
    EXPECT_STREQ(util::getBuildPlatformString(), "linux-x86-64");
#else
    EXPECT_EQ(util::getBuildBits(), 32);
    EXPECT_STREQ(util::getBuildArchName(), "x86");
    EXPECT_STREQ(util::getBuildPlatformString(), "linux-x86-32");
#endif
    EXPECT_STREQ(util::getBuildOsName(), "Linux");
    EXPECT_STREQ(util::getVendorName(), "Vantorell");
    // Parsing the version string must give the same four numbers as the separate getters, which
    // keeps both in step.
    const Version own(util::getVersionString());
    EXPECT_EQ(own, Version(util::getVersionMajor(), util::getVersionMinor(), util::getVersionRevision(),
                           util::getVersionBuild()));
    EXPECT_TRUE(Version::isValid(util::getVersionString(), 4));
    EXPECT_EQ(std::strlen(util::getBuildDate()), 11u);  // "Mmm dd yyyy"
    EXPECT_EQ(std::strlen(util::getBuildTime()), 8u);   // "hh:mm:ss"
    EXPECT_EQ(std::strlen(util::getVersionDate()), 10u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(util::getVendorUrl()).rfind("https://", 0), 0u);
}

// One test for the process-wide launcher values: they are set once and never reset.
TEST(VersionTest, LauncherValues) {
    // Starting at -1 shows that the getter writes zeros while nothing is set; untouched variables
    // would add up to -4.
    int32_t a = -1, b = -1, c = -1, d = -1;
    // Holds only while nothing in the process has stored these values, so another test that sets
    // them, or a repeated run in one process, would break it.
    EXPECT_FALSE(util::isBootstrapped());
    util::getBootstrapVersion(a, b, c, d);
    EXPECT_EQ(a + b + c + d, 0);
    EXPECT_STREQ(util::getBootstrapVersionString().c_str(), "0.0.0.0");
    EXPECT_FALSE(util::isWaitConsumedSet());
    EXPECT_FALSE(util::isAgentCorePathSet());
    EXPECT_STREQ(util::getAgentCorePath().c_str(), "");

    util::setBootstrapVersion(7, 1, 2, 300);
    EXPECT_TRUE(util::isBootstrapped());
    util::getBootstrapVersion(a, b, c, d);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(d, 300);
    EXPECT_STREQ(util::getBootstrapVersionString().c_str(), "7.1.2.300");

    util::storeWaitConsumed(1500000);
    EXPECT_TRUE(util::isWaitConsumedSet());
    EXPECT_EQ(util::getWaitConsumed(), 1500000);

    // A writable array, so that the caller's buffer can be changed after the call.
    char path[] = "/opt/agent/lib/libqvagentcore.so";
    util::storeAgentCorePath(path);
    path[0] = 'X';  // the value is a copy
    EXPECT_TRUE(util::isAgentCorePathSet());
    EXPECT_STREQ(util::getAgentCorePath().c_str(), "/opt/agent/lib/libqvagentcore.so");
}

}  // namespace
