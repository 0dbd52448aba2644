/*
 * Checks how the path of the agent library is found: from the shared object that holds the code,
 * from an -agentpath option on the process's command line, or from environment variables. The
 * lower-level readers of the command line and the executable path are tested on the real process
 * and on a made-up proc tree under a temporary root. Lookups return a status and fill a caller's
 * buffer; on failure the tests expect an empty buffer, never a cut path. Environment, working
 * directory and stderr belong to the whole process, so tests that change them set them up and put
 * them back themselves.
 */
#include "util/AgentLibraryPath.h"

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "support/TestHelpers.h"
#include "util/AprException.h"
#include "util/ProcessCommandLine.h"

namespace {

using testsupport::ScopedEnv;
using util::String;

// Gives each test its own APR pool, which the lookups take as an argument, and builds the library
// files and argument blocks they read.
class AgentLibraryPathTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr)); }
    void TearDown() override { apr_pool_destroy(m_pool); }

    // <dir>/agent/lib/libqvagent.so
    static std::string makeLibrary(const testsupport::TempDir& dir) {
        // The content is a mere placeholder: the lookups need a file that opens, not one that can
        // be loaded. EXPECT is used because the fatal ASSERT macros do not compile in a function
        // that returns a value.
        std::filesystem::create_directories(dir.file("agent/lib"));
        const std::string path = dir.file("agent/lib/libqvagent.so");
        EXPECT_TRUE(testsupport::writeFile(path, "ELF"));
        return path;
    }

    // The arguments as /proc/<pid>/cmdline holds them: each ended by a NUL.
    static std::string arguments(std::initializer_list<std::string> list) {
        std::string text;
        for (const std::string& argument : list) {
            text += argument;
            // Appended as a character, since appending the literal "\0" would add nothing: it
            // reads as an empty C string.
            text.push_back('\0');
        }
        return text;
    }

    apr_pool_t* m_pool = nullptr;
};

// An option counts only if it names the agent library and an equals sign follows the path, even
// with nothing after it. Options for other libraries are passed over, wherever they stand. A path
// with an underscore is returned as it is, although the underscore may stand for a blank in the
// real path.
TEST_F(AgentLibraryPathTest, AgentPathOptionInCommandLineText) {
    struct Case {
        const char* commandLine;
        const char* expected;  // null: none found
    } cases[] = {
        {"java -agentpath:/opt/qv/agent/lib/libqvagent.so=name=x,server=y -jar app.jar",
         "/opt/qv/agent/lib/libqvagent.so"},
        {"java -agentpath:/opt/other/libprof.so=a -agentpath:/opt/qv/agent/lib64/libqvagent.so=name=x Main",
         "/opt/qv/agent/lib64/libqvagent.so"},
        {"java -agentpath:/a/libone.so -agentpath:/b/libtwo.so -agentpath:/c/libqvagent.so=x",
         "/c/libqvagent.so"},
        {"java -agentpath:/opt/qv/agent/lib/libqvagent.so -jar app.jar", nullptr},
        {"java -agentpath:/opt/qv/agent/lib/libqvagent.so", nullptr},
        {"java -agentpath:/opt/other/libprof.so=a Main", nullptr},
        {"java -Dx=libqvagent.so Main", nullptr},
        {"java -jar app.jar", nullptr},
        {"", nullptr},
        {"java -agentpath:/with_blank/libqvagent.so= Main", "/with_blank/libqvagent.so"},
    };
    for (const Case& c : cases) {
        // The marker shows that the output argument is left alone when nothing is found.
        String path("unchanged");
        const bool found = util::findAgentPathInCommandLineText(String(c.commandLine), path);
        EXPECT_EQ(c.expected != nullptr, found) << c.commandLine;
        EXPECT_STREQ(c.expected != nullptr ? c.expected : "unchanged", path.c_str()) << c.commandLine;
    }
}

TEST_F(AgentLibraryPathTest, EnvironmentFallbacks) {
    testsupport::TempDir home;
    testsupport::TempDir devHome;
    testsupport::TempDir other;
    const std::string homeLibrary = makeLibrary(home);
    const std::string devLibrary = makeLibrary(devHome);
    const std::string direct = other.file("libqvagent-custom.so");
    ASSERT_TRUE(testsupport::writeFile(direct, "ELF"));
    // The rows fix the precedence: QV_HOME, then QVD_HOME, then QV_AGENTLIBRARY. The first two
    // name a base directory to which agent/lib and the library name are added, the third names the
    // file itself. A null entry means the variable is not set. A home without the library gives
    // APR_ENOENT, while no variable at all gives 70015, each with its own message.
    struct Case {
        const char* name;
        const char* qvHome;
        const char* qvdHome;
        const char* library;
        int32_t status;
        std::string expected;
        const char* message;
    } cases[] = {
        {"QV_HOME", home.path().c_str(), devHome.path().c_str(), direct.c_str(), 0, homeLibrary,
         "WARNING: Using environment variable QV_HOME="},
        {"QVD_HOME only without QV_HOME", nullptr, devHome.path().c_str(), direct.c_str(), 0, devLibrary,
         "WARNING: Using environment variable QVD_HOME="},
        {"QV_AGENTLIBRARY last", nullptr, nullptr, direct.c_str(), 0, direct,
         "WARNING: Using environment variable QV_AGENTLIBRARY="},
        {"QV_HOME without the library", other.path().c_str(), nullptr, nullptr, APR_ENOENT, "",
         "ERROR: Failed to open vantOrell Agent library \""},
        {"nothing set", nullptr, nullptr, nullptr, 70015, "",
         "ERROR: Detection of vantOrell Agent library path failed:\nEither set the library path to "
         "\"<vantOrell base directory>/agent/lib\"\nor set the environment variable QV_HOME to specify the "
         "base "
         "directory explicitly\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three variables are fixed for each row, so that the environment the tests are
        // started in cannot decide the result.
        ScopedEnv a("QV_HOME", c.qvHome);
        ScopedEnv b("QVD_HOME", c.qvdHome);
        ScopedEnv d("QV_AGENTLIBRARY", c.library);
        // Filled beforehand so that the failing rows prove the buffer is emptied rather than left
        // as it was.
        char buffer[4096] = "stale";
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.status, util::findAgentLibraryFromEnvironment(buffer, sizeof(buffer), "so", m_pool));
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.expected, buffer);
        EXPECT_NE(std::string::npos, output.find(c.message)) << output;
    }
}

TEST_F(AgentLibraryPathTest, RelativeEnvironmentPathIsResolvedAndTooLongIsRefused) {
    testsupport::TempDir dir;
    const std::string library = dir.file("libqvagent.so");
    ASSERT_TRUE(testsupport::writeFile(library, "ELF"));
    // The working directory is shared by the whole process, so it is saved here and set back at
    // the end. The block in between uses only EXPECT, which lets a failed check still reach the
    // second chdir.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    {
        ScopedEnv a = ScopedEnv::unset("QV_HOME");
        ScopedEnv b = ScopedEnv::unset("QVD_HOME");
        ScopedEnv d("QV_AGENTLIBRARY", "./libqvagent.so");
        char buffer[4096];
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, util::findAgentLibraryFromEnvironment(buffer, sizeof(buffer), "so", m_pool));
        // Compared with the canonical path because the temporary directory may itself be reached
        // through a symbolic link.
        EXPECT_STREQ(std::filesystem::canonical(library).c_str(), buffer);
        // Eight bytes cannot hold the resolved path, so the lookup must report 20014 and leave an
        // empty string instead of a cut one.
        char small[8];
        EXPECT_EQ(20014, util::findAgentLibraryFromEnvironment(small, sizeof(small), "so", m_pool));
        EXPECT_STREQ("", small);
        testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(AgentLibraryPathTest, OwnCommandLineAndExecutable) {
    char* text = nullptr;
    int32_t length = 0;
    bool truncated = false;
    ASSERT_EQ(0, util::getProcessCommandLine(text, length, truncated));
    EXPECT_TRUE(truncated);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(static_cast<int32_t>(strlen(text)), length);
    // Copied first because the caller owns the returned block and has to free it. The checks below
    // rely on the test binary keeping util_AgentLibraryPathTest in its name.
    const std::string commandLine(text);
    free(text);
    EXPECT_NE(std::string::npos, commandLine.find("util_AgentLibraryPathTest")) << commandLine;
    // Each argument is followed by a blank, the last one included.
    EXPECT_EQ(' ', commandLine.back());

    char* exe = nullptr;
    ASSERT_EQ(0, util::getExecutablePath(exe, length));
    ASSERT_NE(nullptr, exe);
    EXPECT_EQ(static_cast<int32_t>(strlen(exe)), length);
    EXPECT_NE(std::string::npos, std::string(exe).find("util_AgentLibraryPathTest")) << exe;
    free(exe);
}

TEST_F(AgentLibraryPathTest, CommandLineAndExecutableFromFixtures) {
    testsupport::TempDir root;
    // The reader looks for the command line under the numeric process id but for the executable
    // under proc/self, so the made-up root needs both directories.
    const std::string dir = root.file("proc/" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(root.file("proc/self"));
    // The explicit length keeps the embedded NULs, at which the string would otherwise end: 5 + 11
    // + 5 + 8 = 29 bytes.
    ASSERT_TRUE(
        testsupport::writeFile(dir + "/cmdline", std::string("java\0-Dname=a b\0-jar\0app.jar\0", 29)));
    // Only the link's text is read, so its target need not exist.
    std::filesystem::create_symlink("/opt/some where/java", root.file("proc/self/exe"));

    char* text = nullptr;
    int32_t length = 0;
    bool truncated = false;
    ASSERT_EQ(0, util::getProcessCommandLine(text, length, truncated, root.path().c_str()));
    // Each NUL becomes a blank, and a blank inside an argument becomes an underscore, so blanks
    // separate arguments only. Both are one-for-one replacements, hence the length stays 29.
    EXPECT_STREQ("java -Dname=a_b -jar app.jar ", text);
    EXPECT_EQ(29, length);
    free(text);

    char* exe = nullptr;
    ASSERT_EQ(0, util::getExecutablePath(exe, length, root.path().c_str()));
    // Unlike the command line, the executable path keeps its blank.
    EXPECT_STREQ("/opt/some where/java", exe);
    EXPECT_EQ(20, length);
    free(exe);

    testsupport::TempDir empty;
    // The two readers fail differently. A missing command line gives 20014 and sets the pointer to
    // null, which also overwrites the pointer freed above. A missing executable link gives status
    // 0 with an empty string and length -1, and that string still has to be freed.
    EXPECT_EQ(20014, util::getProcessCommandLine(text, length, truncated, empty.path().c_str()));
    EXPECT_EQ(nullptr, text);
    ASSERT_EQ(0, util::getExecutablePath(exe, length, empty.path().c_str()));
    EXPECT_STREQ("", exe);
    EXPECT_EQ(-1, length);
    free(exe);
}

// The test binaries take the project's code from the test code library: the shared object that holds the
// foundation is that library, not the executable.
TEST_F(AgentLibraryPathTest, FoundPathIsTheObjectHoldingTheCode) {
    char buffer[4096];
    ASSERT_EQ(0, util::findAgentLibraryPath(m_pool, buffer, sizeof(buffer)));
    // Both sides are made canonical, so links or relative parts in either path do not matter.
    const std::filesystem::path holder = std::filesystem::canonical(QV_TEST_CODE_LIBRARY);
    EXPECT_EQ(holder, std::filesystem::canonical(buffer));
    const String absolute = util::getAbsoluteAgentLibraryPath(m_pool);
    EXPECT_EQ(holder, std::filesystem::canonical(absolute.c_str()));
    EXPECT_EQ('/', absolute.charAt(0));
    // a buffer too small for the path falls through to the other sources instead of cutting the path
    ScopedEnv a = ScopedEnv::unset("QV_HOME");
    // With the environment cleared and no -agentpath option on the test's own command line, no
    // later source can answer, so the two-byte buffer ends in 70015, the status for no variable
    // set.
    ScopedEnv b = ScopedEnv::unset("QVD_HOME");
    ScopedEnv d = ScopedEnv::unset("QV_AGENTLIBRARY");
    char tiny[2];
    testing::internal::CaptureStderr();
    EXPECT_EQ(70015, util::findAgentLibraryPath(m_pool, tiny, sizeof(tiny)));
    testing::internal::GetCapturedStderr();
}

TEST_F(AgentLibraryPathTest, AgentPathFromTheCommandLineFile) {
    testsupport::TempDir home;
    const std::string library = makeLibrary(home);
    // Only an option with an equals sign leads to an attempt to open the file. A missing file
    // therefore gives APR_ENOENT, whereas an option without one counts as no option and gives
    // 20014, as an empty command line does.
    struct Case {
        const char* name;
        std::string arguments;  // NUL-separated
        int32_t status;
        std::string expected;
    } cases[] = {
        {"the agent library with options", arguments({"java", "-agentpath:" + library + "=name=x", "Main"}),
         0, library},
        {"a library that does not open",
         arguments({"java", "-agentpath:" + home.file("gone/libqvagent.so") + "=n"}), APR_ENOENT, ""},
        {"without options", arguments({"java", "-agentpath:" + library, "Main"}), 20014, ""},
        {"an empty command line", "", 20014, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row, so that no command line file is left over from the row before.
        testsupport::TempDir root;
        const std::string dir = root.file("proc/" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(testsupport::writeFile(dir + "/cmdline", c.arguments));
        char buffer[4096] = "stale";
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.status,
                  util::findAgentLibraryInCommandLine(buffer, sizeof(buffer), m_pool, root.path().c_str()));
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.expected, buffer);
        // The message must appear exactly when a path was found but did not open; the other
        // failures are silent about it.
        EXPECT_EQ(c.status == APR_ENOENT,
                  output.find("ERROR: Failed to open vantOrell Agent library \"") != std::string::npos)
            << output;
        // Repeats the successful lookup with too little room: the path exists and opens, yet the
        // result is 20014.
        if (c.status == 0) {
            char small[8];
            EXPECT_EQ(20014,
                      util::findAgentLibraryInCommandLine(small, sizeof(small), m_pool, root.path().c_str()));
        }
    }
}

// Reads the real command line of the test process, which must not be started with an -agentpath
// option for the agent library. The buffer is left uninitialised, so the empty string has to come
// from the lookup.
TEST_F(AgentLibraryPathTest, CommandLineWithoutAgentPathFails) {
    char buffer[4096];
    EXPECT_EQ(20014, util::findAgentLibraryInCommandLine(buffer, sizeof(buffer), m_pool));
    EXPECT_STREQ("", buffer);
}

}  // namespace
