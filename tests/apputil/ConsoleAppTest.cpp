/*
 * Tests the start-up of a console program: finding its own path, handling the command line,
 * deriving configuration and log paths, and setting the log level. Most tests build a TestApp from
 * arguments that pretend it is installed in a temporary directory, then pass arguments to
 * processCommandLine and look at the result, the exit status and the captured output. The log and
 * the current instance are reached through static functions, so they are shared state and one app
 * has to be gone before the next is built. The path tests at the end call the static helpers
 * directly and change the working directory for a while.
 */
#include "apputil/ConsoleApp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apputil/WindowsService.h"
#include "support/TestHelpers.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace {

using apputil::ConfValue;
using apputil::ConsoleApp;
using testsupport::TempDir;

// Supplies the one method a concrete program needs here. It does no work, as the tests are about
// what happens before run.
class TestApp : public apputil::WindowsService {
public:
    TestApp(const char* title, const std::vector<const char*>& arguments)
        : apputil::WindowsService(title, static_cast<int>(arguments.size()), arguments.data()) {}
    int32_t run() override { return 0; }
};

// A program installed as <dir>/<name>: the frame takes its paths from the "outerlauncher" option.
class ConsoleAppTest : public ::testing::Test {
protected:
    std::string programPath(const char* name) const { return m_dir.file(name); }

    // The returned pointers refer to m_outer and to the literals passed in. A further call
    // rewrites m_outer, so do not use an earlier result after it; the tests build a new list for
    // each use.
    std::vector<const char*> arguments(const char* program, std::vector<const char*> rest) {
        m_outer = "-outerlauncher=" + m_dir.file(program);
        std::vector<const char*> result{program, m_outer.c_str()};
        result.insert(result.end(), rest.begin(), rest.end());
        return result;
    }

    // Runs processCommandLine, returning its result and what it wrote to standard output.
    bool process(ConsoleApp& app, const std::vector<const char*>& args, std::string& output) {
        ::testing::internal::CaptureStdout();
        // If this throws, the line that ends the capture is skipped and the caller has to end it.
        const bool result = app.processCommandLine(static_cast<int>(args.size()), args.data());
        output = ::testing::internal::GetCapturedStdout();
        return result;
    }

    // Reads the first file listed in the program's log folder, or gives an empty text if there is
    // none. The file is found by listing because its name contains the process id.
    std::string logFileText(const char* shortName) {
        ConsoleApp::getLog()->flush();
        const std::string folder = m_dir.file("log/") + shortName;
        const std::vector<std::string> names = testsupport::listDir(folder);
        return names.empty() ? std::string() : testsupport::readFile(folder + "/" + names[0]);
    }

    TempDir m_dir;
    std::string m_outer;
};

TEST_F(ConsoleAppTest, ConstructionTakesPathsFromTheArguments) {
    {
        // Without arguments there is no path to take, so path, name and title are empty. The
        // enclosing block destroys this app before the next one is built, which also lets the test
        // see the instance go back to null.
        TestApp bare(nullptr, {});
        EXPECT_TRUE(bare.getApplicationPath().isEmpty());
        EXPECT_TRUE(bare.getApplicationName().isEmpty());
        EXPECT_STREQ("", bare.getTitle().c_str());
        EXPECT_EQ(&bare, ConsoleApp::getInstance());
        // Succeeds for a name that no file needs to have, because the path can come from the
        // system's link to the running program. It fills path and directory but leaves the
        // application name empty.
        EXPECT_TRUE(bare.resolveApplicationPath("whatever"));
        EXPECT_FALSE(bare.getApplicationPath().isEmpty());
        EXPECT_FALSE(bare.getApplicationDirectory().isEmpty());
        EXPECT_TRUE(bare.getApplicationName().isEmpty());
    }
    EXPECT_EQ(nullptr, ConsoleApp::getInstance());
    TestApp app("Title", arguments("qvtool.exe", {}));
    EXPECT_STREQ(programPath("qvtool.exe").c_str(), app.getApplicationPath().c_str());
    EXPECT_STREQ(m_dir.path().c_str(), app.getApplicationDirectory().c_str());
    EXPECT_STREQ("qvtool", app.getApplicationName().c_str());
}

// Processing returns false for these flags although nothing went wrong, so the exit status of 0 is
// what tells this stop from an error. Neither -a=1 before the flag nor -b=2 after it is left in
// the command line. -v shows the same banner without counting as help, and only "---?" among these
// flags also asks for hidden help.
TEST_F(ConsoleAppTest, HelpAndVersionShowTheBannerAndStop) {
    for (const char* flag : {"-?", "/?", "-h", "--help", "---?", "-v"}) {
        SCOPED_TRACE(flag);
        TestApp app("Tool", arguments("qvtool", {"-a=1", flag, "-b=2"}));
        std::string output;
        EXPECT_FALSE(process(app, arguments("qvtool", {"-a=1", flag, "-b=2"}), output));
        EXPECT_EQ(std::string("Tool\nVersion: ") + ConsoleApp::getVersion() + " - built 2018.10.04\n" +
                      app.getCopyright() + "\n",
                  output);
        EXPECT_EQ(0, app.getCommandLine().size());
        EXPECT_EQ(std::string(flag) != "-v", app.isHelp());
        EXPECT_EQ(std::string(flag) == "---?", app.isHiddenHelp());
        EXPECT_EQ(0, app.getExitStatus());
    }
}

// The extension goes, whatever its case, and then the leading "qv": QVTool.EXE gives the folder
// "tool" and the log name "Tool", while its ini file keeps the spelling QVTool. An -ini value that
// starts with '/' or a drive letter is used as it stands, "conf/x.ini" is placed under the
// program's directory, and "ab" leaves the default name in force. The test creates none of these
// ini files, and start-up succeeds all the same.
TEST_F(ConsoleAppTest, StartUpDerivesConfigurationAndLogPaths) {
    struct Case {
        const char* program;
        const char* ini;
        std::string configuration;
        const char* logName;
        const char* shortName;
    };
    const std::vector<Case> cases = {
        {"qvhostagent", nullptr, m_dir.file("qvhostagent.ini"), "Hostagent", "hostagent"},
        {"QVTool.EXE", nullptr, m_dir.file("QVTool.ini"), "Tool", "tool"},
        {"qvtool", "-ini=ab", m_dir.file("qvtool.ini"), "Tool", "tool"},
        {"qvtool", "-ini=/etc/x.ini", "/etc/x.ini", "Tool", "tool"},
        {"qvtool", "-ini=c:x.ini", "c:x.ini", "Tool", "tool"},
        {"qvtool", "-ini=conf/x.ini", m_dir.file("conf/x.ini"), "Tool", "tool"},
        {"qvtool", "-ini=ignore", "ignore", "Tool", "tool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // The constructor does not get the -ini option, so the configuration path must come from
        // the arguments given to processCommandLine.
        TestApp app("Tool", arguments(c.program, {}));
        std::vector<const char*> rest;
        if (c.ini != nullptr) {
            rest.push_back(c.ini);
        }
        std::string output;
        ASSERT_TRUE(process(app, arguments(c.program, rest), output));
        EXPECT_TRUE(app.isInitialized());
        EXPECT_EQ(std::string(app.getBanner()) + "\n", output);
        EXPECT_EQ(c.configuration, app.getConfigurationFilePath().c_str());
        EXPECT_STREQ(c.logName, app.getLogName().c_str());
        // This is the path without the process id; the file on disk carries the id in its name.
        EXPECT_EQ(m_dir.file("log/") + c.shortName + "/" + c.logName + ".log", app.getLogFilePath().c_str());
    }
}

// Taking ".exe" and "qv" away from "qv.exe" leaves nothing to name the log folder with, so
// start-up fails with status 1.
TEST_F(ConsoleAppTest, EmptyShortNameIsAnInitializationError) {
    TestApp app("Tool", arguments("qv.exe", {}));
    std::string output;
    EXPECT_FALSE(process(app, arguments("qv.exe", {}), output));
    EXPECT_EQ(1, app.getExitStatus());
    EXPECT_FALSE(app.isInitialized());
}

// Numbers are accepted up to 8, and names such as fine, finest and debug stand for 2, 0 and 7. An
// empty value is accepted and leaves the default of 4. A refused value also leaves 4, but stops
// start-up with help switched on and status 1, unlike a plain help request, which ends with 0.
TEST_F(ConsoleAppTest, LogLevelOptions) {
    struct Case {
        const char* option;
        bool accepted;
        int32_t level;
    };
    const Case cases[] = {
        {"-loglevel=9", false, 4},      {"-loglevel=8", true, 8},      {"-loglevel=INFO", false, 4},
        {"-loglevel=", true, 4},        {"-l=fine", true, 2},          {"-loglevel=finest", true, 0},
        {"-loglevel=debug", true, 7},   {"-loglevel=99999999999", false, 4}, {"-loglevel=x1", false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        TestApp app("Tool", arguments("qvtool", {}));
        std::string output;
        EXPECT_EQ(c.accepted, process(app, arguments("qvtool", {c.option}), output));
        EXPECT_EQ(c.level, app.getLogLevel());
        EXPECT_EQ(c.accepted ? 0 : 1, app.getExitStatus());
        EXPECT_EQ(!c.accepted, app.isHelp());
    }
}

TEST_F(ConsoleAppTest, LaterCallsOnlyReapplyTheLogLevel) {
    TestApp app("Tool", arguments("qvtool", {}));
    std::string output;
    ASSERT_TRUE(process(app, arguments("qvtool", {"-loglevel=warning"}), output));
    EXPECT_EQ(5, app.getLogLevel());
    // The app is already initialized, so from this list only the log level takes effect; -other=1
    // is not added to the command line.
    const char* again[] = {"qvtool", "-loglevel=fine", "-other=1"};
    EXPECT_TRUE(app.processCommandLine(3, again));
    EXPECT_EQ(2, app.getLogLevel());
    EXPECT_FALSE(app.getCommandLine().hasValue("other"));
}

// -q silences the console but not the file: the title line, the launcher version and later
// messages must still be found there. The repeated -x is there to produce a warning during
// start-up.
TEST_F(ConsoleAppTest, QuietWritesNoBannerButTheFileLog) {
    TestApp app("Tool", arguments("qvtool", {}));
    std::string output;
    ASSERT_TRUE(process(app, arguments("qvtool", {"-q", "-x=1", "-x=2"}), output));
    EXPECT_EQ("", output);
    EXPECT_EQ(util::Log::kNone, ConsoleApp::getLog()->getConsoleLevel());
    app.log(util::Log::kInfo, "after start %d", 7);
    const std::string text = logFileText("tool");
    EXPECT_STREQ("Command line parameter -x specified twice, new value '2' overwrites '1'",
                 app.getCommandLine().getWarning().c_str());
    EXPECT_NE(std::string::npos, text.find(std::string(" Tool, ") + app.getCopyright()));
    EXPECT_NE(std::string::npos, text.find("Native Launcher version: "));
    EXPECT_NE(std::string::npos, text.find("after start 7"));
    // Checked again after a message has been logged, to show that logging does not turn the
    // console back on.
    EXPECT_EQ(util::Log::kNone, ConsoleApp::getLog()->getConsoleLevel());
    // The log file name carries the process id.
    const std::vector<std::string> names = testsupport::listDir(m_dir.file("log/tool"));
    ASSERT_EQ(1u, names.size());
    EXPECT_NE(std::string::npos, names[0].find(std::to_string(::getpid())));
}

TEST_F(ConsoleAppTest, UnwritableLogFolderDisablesFileLogging) {
    // A plain file named "log" makes it impossible to create the folder log/tool below it.
    ASSERT_TRUE(testsupport::writeFile(m_dir.file("log"), "a file where the folder should be"));
    TestApp app("Tool", arguments("qvtool", {}));
    std::string output;
    ASSERT_TRUE(process(app, arguments("qvtool", {"-q"}), output));
    // Logging a message first makes sure that the log has tried to use its file before the level
    // is checked. Start-up itself must not fail because of the log.
    app.warn("%s", "something");
    EXPECT_EQ(util::Log::kNone, ConsoleApp::getLog()->getFileLevel());
}

TEST_F(ConsoleAppTest, BlankArgumentThrowsOutOfProcessing) {
    TestApp app("Tool", arguments("qvtool", {}));
    std::string output;
    // The exception leaves process before it can end its capture, so the test ends it afterwards.
    // GoogleTest allows one capture of standard output at a time, and a later test could not start
    // its own otherwise.
    EXPECT_THROW(process(app, arguments("qvtool", {"   "}), output), util::OutOfRangeException);
    ::testing::internal::GetCapturedStdout();
}

// The command line comes first, then the configuration, then the given default. Whichever supplies
// the value, the requested type and characters are applied to it.
TEST_F(ConsoleAppTest, DefaultValuesComeFromCommandLineConfigurationOrDefault) {
    TestApp app("Tool", arguments("qvtool", {}));
    std::string output;
    ASSERT_TRUE(process(app, arguments("qvtool", {"-q", "-given=cmd"}), output));
    apputil::AppConfig& config = app.getConfig();
    // Set directly, in place of a value read from a configuration file.
    config.setValue(ConfValue("configured", "file", ConfValue::kApplicationArgument), false);

    // The value "cmd" is copied into the configuration, and the new type is set both there and in
    // the command line.
    EXPECT_EQ(1, app.setDefaultValue("given", ConfValue::kVmArgument, "default", 0, 0));
    EXPECT_STREQ("cmd", config.getString("given").c_str());
    EXPECT_EQ(ConfValue::kVmArgument, config.getValue("given")->getType());
    EXPECT_EQ(ConfValue::kVmArgument, app.getCommandLine().getValue("given")->getType());

    // The value stays "file", but the prefix '/' and separator ':' are taken over, which gives
    // "/configured:file".
    EXPECT_EQ(1, app.setDefaultValue("configured", ConfValue::kVmArgument, "default", '/', ':'));
    EXPECT_STREQ("/configured:file", config.getValue("configured")->toString().c_str());

    EXPECT_EQ(1, app.setDefaultValue("fresh", ConfValue::kInternal, "default", 0, 0));
    EXPECT_STREQ("fresh=default", config.getValue("fresh")->toString().c_str());
    // With no value anywhere and a null default, nothing is stored, yet the call still returns 1.
    EXPECT_EQ(1, app.setDefaultValue("none", ConfValue::kInternal, nullptr, 0, 0));
    EXPECT_FALSE(config.hasValue("none"));
}

// Passing a self link that does not exist forces the search by name. With the default link the
// running program is found whatever name is given, as the "ignored" call near the end shows.
TEST(ConsoleAppPathTest, FindsExecutablesWithoutTheSelfLink) {
    TempDir dir;
    ASSERT_TRUE(testsupport::writeFileMakingDirs(dir.file("bin/tool"), "x"));
    ASSERT_TRUE(testsupport::writeFileMakingDirs(dir.file("other/tool2"), "x"));
    char original[4096];
    ASSERT_NE(nullptr, ::getcwd(original, sizeof original));
    ASSERT_EQ(0, ::chdir(dir.path().c_str()));
    char current[4096];
    // The directory is read back from the system because getcwd returns a path with symbolic links
    // resolved, which may differ from the name of the temporary directory.
    ASSERT_NE(nullptr, ::getcwd(current, sizeof current));
    const std::string here(current);
    const char* noLink = "/nonexistent/self";
    util::String path;
    {
        // "other" comes first in PATH but holds just tool2, so the search has to pass over it and
        // go on to "bin".
        testsupport::ScopedEnv pathVariable("PATH", (dir.file("other") + ":" + dir.file("bin")).c_str());
        EXPECT_TRUE(ConsoleApp::findExecutable("tool", path, noLink));
        EXPECT_EQ(dir.file("bin/tool"), path.c_str());
        EXPECT_FALSE(ConsoleApp::findExecutable("absent", path, noLink));
        // After a failed search the output holds the name that was asked for.
        EXPECT_STREQ("absent", path.c_str());
    }
    {
        // A "." entry stands for the working directory and must come out as an absolute path,
        // hence the move into bin. The move back is needed for the relative paths below.
        testsupport::ScopedEnv pathVariable("PATH", ".:/nonexistent");
        ASSERT_EQ(0, ::chdir("bin"));
        EXPECT_TRUE(ConsoleApp::findExecutable("tool", path, noLink));
        EXPECT_EQ(here + "/bin/tool", path.c_str());
        ASSERT_EQ(0, ::chdir(".."));
    }
    EXPECT_TRUE(ConsoleApp::findExecutable("./bin/tool", path, noLink));
    EXPECT_EQ(here + "/bin/tool", path.c_str());
    EXPECT_TRUE(ConsoleApp::findExecutable("bin/../bin/tool", path, noLink));
    // A relative path is put behind the working directory as it is; ".." is not resolved.
    EXPECT_EQ(here + "/bin/../bin/tool", path.c_str());
    EXPECT_TRUE(ConsoleApp::findExecutable(dir.file("bin/tool").c_str(), path, noLink));
    // The path exists but is a directory, and that does not count as an executable.
    EXPECT_FALSE(ConsoleApp::findExecutable(dir.file("bin").c_str(), path, noLink));
    EXPECT_TRUE(ConsoleApp::findExecutable("ignored", path));
    // The working directory belongs to the whole process, so it is restored for later tests and
    // before the temporary directory goes away.
    ASSERT_EQ(0, ::chdir(original));
}

// The second field is what the directory string holds before the call. A path with no slash keeps
// that content and gets a slash added, so "name" with "dir" gives "dir/", and with an empty string
// "./". Where a parent is found, it replaces the content and has no trailing slash.
TEST(ConsoleAppPathTest, ParentDirectoriesAndNumbers) {
    struct Case {
        const char* path;
        const char* before;
        const char* expected;
    };
    const Case cases[] = {
        {"/a/b/c", "", "/a/b"}, {"a/b", "", "a"}, {"name", "", "./"}, {"/name", "", "./"}, {"name", "dir", "dir/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        util::String directory(c.before);
        ConsoleApp::getParentDirectory(c.path, directory);
        EXPECT_STREQ(c.expected, directory.c_str());
    }
    EXPECT_TRUE(ConsoleApp::isNumber("0123"));
    // Empty text counts as a number, so a caller that needs digits must check for emptiness
    // separately.
    EXPECT_TRUE(ConsoleApp::isNumber(""));
    EXPECT_FALSE(ConsoleApp::isNumber("1a"));
}

}  // namespace
