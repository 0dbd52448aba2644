// What a host process sees of the file system probe in it (tests/metrics/probehost: a program that, like a
// Java VM or an application with the kit, has the probe in its process and waits for all its children): its
// waits for any child get only its own child, never a probe program; a wait until no child is left gets
// there while the probe runs; after a look that hung, no process of the probe is its child (finished or not).
// As any process the host has the probe's programs run apart from it; a host that adopts orphaned processes
// (a child subreaper, or the first process of a process namespace, as in a container) has the looks run on
// threads instead, as the log says, unless it is the launcher's, which has the program as its child and
// reaps it. The probe's programs that the host leaves behind come to this test
// process, a child subreaper, which reaps them: hence this binary of its own.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/SpawnedProcess.h"
#include "support/TestHelpers.h"

namespace {

// The numbers of every output line that starts with "host: <what> ".
std::vector<pid_t> numbersOf(const std::string& output, const std::string& what) {
    std::vector<pid_t> numbers;
    std::istringstream lines(output);
    std::string line;
    const std::string start = "host: " + what + " ";
    while (std::getline(lines, line)) {
        if (line.compare(0, start.size(), start) != 0) {
            continue;
        }
        std::istringstream words(line.substr(start.size()));
        pid_t number = 0;
        while (words >> number) {
            numbers.push_back(number);
        }
    }
    return numbers;
}

bool hasLine(const std::string& output, const std::string& line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

class FileSystemProbeHostTest : public ::testing::Test {
protected:
    // The stand-in probe program (its name makes it greet as the probe program does).
    std::string stub() {
        const std::string path = m_dir.file("qvfsprobe");
        if (!testsupport::writeFile(path, testsupport::readFile(QV_FS_PROBE_STUB_PROGRAM)) ||
            chmod(path.c_str(), 0700) != 0) {
            return std::string();
        }
        return path;
    }
    // Runs the host program as asked (how) with the probe program on a folder of three folders, the middle
    // one "hang"; its exit status (-1: it did not end in time) and its output.
    int runHost(const std::string& program, const std::string& how, std::string& output) {
        const std::string folder = m_dir.file(how);
        if (mkdir(folder.c_str(), 0700) != 0) {
            output = "cannot make " + folder;
            return -1;
        }
        for (const char* name : {"one", "hang", "two"}) {
            if (mkdir((folder + "/" + name).c_str(), 0700) != 0) {
                output = "cannot make " + folder + "/" + name;
                return -1;
            }
        }
        testsupport::SpawnedProcess process({QV_PROBE_HOST_PROGRAM, program, folder, how},
                                            m_dir.file(how + ".out"));
        int status = -1;
        if (!process.started() || !process.waitForExit(status, 120000)) {
            status = -1;
        }
        output = process.output();
        return status;
    }

    testsupport::TempDir m_dir;
};

TEST_F(FileSystemProbeHostTest, AHostThatWaitsForAllItsChildrenGetsNoneOfTheProbe) {
    if (!std::string(QV_TEST_EMULATOR).empty()) {
        GTEST_SKIP()
            << "under qemu-user the host's probe cannot run its program apart from it (the emulator "
               "turns the start's shared-memory clone into a fork), nor can the machine's kernel run the "
               "32-bit program";
    }
    const struct {
        const char* how;
        const char* threadsBecause;
    } kCases[] = {
        {"apart", nullptr},
        {"subreaper",
         "this process is a child subreaper and adopts the orphaned processes of its descendants"},
        {"pid1",
         "this process is the first of its process namespace (as in a container) and adopts every "
         "orphaned process"},
    };
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
    const std::string program = stub();
    ASSERT_FALSE(program.empty());
    for (const auto& host : kCases) {
        SCOPED_TRACE(host.how);
        std::string output;
        const int status = runHost(program, host.how, output);
        if (status == 4) {
            GTEST_SKIP() << "the host cannot run as asked here: " << output;
        }
        ASSERT_EQ(0, status) << output;
        EXPECT_TRUE(hasLine(output, "host: done")) << output;

        // Its waits for any child got its own child once, and then found none left, while the probe ran.
        const std::vector<pid_t> own = numbersOf(output, "own child");
        ASSERT_EQ(1u, own.size()) << output;
        EXPECT_EQ(own, numbersOf(output, "wait got")) << output;
        EXPECT_TRUE(hasLine(output, "host: no children left")) << output;
        // After the looks, the one that hung among them, its only child was its own.
        EXPECT_EQ(own, numbersOf(output, "children")) << output;

        if (host.threadsBecause == nullptr) {
            // The programs ran apart from the host: it never waited for one, and none was its child.
            const std::vector<pid_t> programs = numbersOf(output, "program");
            const std::vector<pid_t> hung = numbersOf(output, "hung program");
            ASSERT_FALSE(programs.empty()) << output;
            ASSERT_EQ(1u, hung.size()) << output;
            EXPECT_GT(hung[0], 0) << output;
            EXPECT_NE(programs[0], hung[0]) << "the hung program was replaced";
            EXPECT_NE(std::string::npos, output.find("file systems are looked at by the probe program " +
                                                     program + ", in a process apart from this one"))
                << output;
            EXPECT_FALSE(hasLine(output, "host: looks on threads")) << output;
        } else {
            EXPECT_TRUE(hasLine(output, "host: looks on threads")) << output;
            EXPECT_NE(std::string::npos,
                      output.find("the file system probe program " + program +
                                  " cannot run apart from this process (" + host.threadsBecause +
                                  "); file systems are looked at on threads of the agent"))
                << output;
            EXPECT_TRUE(numbersOf(output, "program").empty()) << output;
        }
        // The programs the host left behind came to this process (the nearest child subreaper) and end.
        EXPECT_TRUE(testsupport::reapAllChildren(30000)) << "a probe program outlived its host";
    }
}

TEST_F(FileSystemProbeHostTest, ALauncherThatIsTheFirstProcessOfItsNamespaceHasTheProgramAsAChildAndReapsIt) {
    if (!std::string(QV_TEST_EMULATOR).empty()) {
        GTEST_SKIP() << "under qemu-user the machine's kernel cannot run the 32-bit program";
    }
    const std::string program = stub();
    ASSERT_FALSE(program.empty());
    std::string output;
    const int status = runHost(program, "pid1-launcher", output);
    if (status == 4) {
        GTEST_SKIP() << "the host cannot run as asked here: " << output;
    }
    ASSERT_EQ(0, status) << output;
    EXPECT_TRUE(hasLine(output, "host: done")) << output;
    EXPECT_NE(std::string::npos, output.find("file systems are looked at by the probe program " + program +
                                             ", in a child process of this one"))
        << output;
    // The program that hung was killed and reaped by the probe: the only child left is the running program.
    const std::vector<pid_t> programs = numbersOf(output, "program");
    const std::vector<pid_t> hung = numbersOf(output, "hung program");
    ASSERT_FALSE(programs.empty()) << output;
    ASSERT_EQ(1u, hung.size()) << output;
    EXPECT_NE(programs.back(), hung[0]);
    EXPECT_EQ(std::vector<pid_t>{programs.back()}, numbersOf(output, "children")) << output;
}

}  // namespace
