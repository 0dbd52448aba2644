// The file system probe through its program: the built program (qvfsprobe) finds what a look in the test's
// own process finds, is kept for the next looks, holds nothing but its socket and runs apart from this
// process (or as its child, where asked); a stand-in program (tests/metrics/fsprobestub) hangs, closes its
// socket and runs on, dies, answers garbage or does not start, and the probe gives up each look or program
// without waiting for it and, after programs that fail in a row or without a program, looks on threads. A
// hung look that waits in the kernel is HostAgentHungMountTest's (a FUSE file system); what a host process
// sees of the probe's processes is FileSystemProbeHostTest's. The agent core's path is process-wide, hence
// this binary of its own.
#include <apr_pools.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/FileSystemLookChecks.h"
#include "metrics/FileSystemProbe.h"
#include "support/FileLog.h"
#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/Version.h"

namespace {

using util::FileSystemLook;
using util::FileSystemProbe;
using Kinship = FileSystemProbe::Kinship;

// The emulator that runs the build's programs on this machine (a cross build's, "|"-separated; empty when
// they run directly): its program, the last part.
std::string emulator() {
    const std::string text = QV_TEST_EMULATOR;
    const size_t bar = text.rfind('|');
    return bar == std::string::npos ? text : text.substr(bar + 1);
}

// Installs the built program at path (mode 0700). Under an emulator path is a script that runs a copy of it
// in the emulator (beside it in "emulated", under the same name, which the stand-in reads).
bool install(const std::string& built, const std::string& path) {
    std::string target = path;
    if (!emulator().empty()) {
        const std::string folder = path.substr(0, path.rfind('/')) + "/emulated";
        mkdir(folder.c_str(), 0700);
        target = folder + path.substr(path.rfind('/'));
        if (!testsupport::writeFile(path, "#!/bin/sh\nexec '" + emulator() + "' -L / '" + target + "'\n") ||
            chmod(path.c_str(), 0700) != 0) {
            return false;
        }
    }
    return testsupport::writeFile(target, testsupport::readFile(built)) && chmod(target.c_str(), 0700) == 0;
}

// Where the probe runs its program in the tests: apart from this process where it can; under an emulator
// (qemu-user), which runs a clone that shares the caller's memory as a fork or refuses it, as a child.
Kinship testKinship() {
    return emulator().empty() ? Kinship::kDefault : Kinship::kChild;
}

// Generous bounds for loaded machines and sanitizer builds; only the stand-in's hung looks wait them out.
constexpr int64_t kLongWait = 30000000;
constexpr int64_t kHangWait = 300000;

// A temporary folder with a log that writes into it.
class ProbeTest : public ::testing::Test {
protected:
    ProbeTest() {
        apr_pool_create(&m_pool, nullptr);
        m_log = std::make_unique<util::Log>(m_pool);
        m_fileLog = std::make_unique<testsupport::FileLog>(m_log.get(), m_dir);
        EXPECT_TRUE(install(QV_FS_PROBE_PROGRAM, m_program));
    }
    ~ProbeTest() override {
        m_fileLog.reset();
        m_log.reset();
        apr_pool_destroy(m_pool);
    }

    FileSystemProbe::Options options(const std::string& program, int64_t lookWait = kLongWait,
                                     Kinship kinship = testKinship()) {
        FileSystemProbe::Options options;
        options.lookWait = lookWait;
        options.passWait = kLongWait;
        options.startWait = kLongWait;
        // A killed stand-in ends at once; a loaded machine may take its time to let it.
        options.killWait = kLongWait;
        options.log = m_log.get();
        options.program = program;
        options.kinship = kinship;
        return options;
    }

    // The stand-in program under the name, in the test's folder.
    std::string stub(const std::string& name) {
        const std::string path = m_dir.file(name);
        EXPECT_TRUE(install(QV_FS_PROBE_STUB_PROGRAM, path));
        return path;
    }
    // A directory of the test's folder named name (its last part tells the stand-in what to do).
    FileSystemProbe::Target target(const std::string& name, const std::string& device = std::string()) {
        return FileSystemProbe::Target{m_dir.file(name), device};
    }
    std::string log() { return m_fileLog->text(); }

    testsupport::TempDir m_dir;
    // The built probe program, installed in the test's folder.
    const std::string m_program = m_dir.file("qvfsprobe");
    apr_pool_t* m_pool = nullptr;
    std::unique_ptr<util::Log> m_log;
    std::unique_ptr<testsupport::FileLog> m_fileLog;
};

// Waits until the process is a zombie or gone (a child that was killed and not reaped yet).
bool waitUntilEnded(pid_t pid, int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The process id (other than other) the stand-in wrote beside the directory it hangs in (it writes it before
// it waits); 0 when none came.
pid_t hangingProgram(const std::string& directory, pid_t other = 0, int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string text = testsupport::readFile(directory + ".pid");
        const pid_t pid = !text.empty() && text.back() == '\n' ? std::atoi(text.c_str()) : 0;
        if (pid > 0 && pid != other) {
            return pid;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool isReaped(pid_t pid) {
    return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// The parent process of pid (0 when it cannot be read).
pid_t parentOf(pid_t pid) {
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size()) {
        return 0;
    }
    return std::atoi(stat.c_str() + paren + 4);
}

// The two ways the probe runs its program in a test process: apart from it (as in a process the agent is
// loaded into; not under an emulator, see testKinship) and as its child (as in the launcher's, where it
// cannot run apart).
struct KinshipCase {
    Kinship kinship;
    const char* name;
};

std::vector<KinshipCase> kinships() {
    std::vector<KinshipCase> cases;
    if (emulator().empty()) {
        cases.push_back({Kinship::kApart, "apart"});
    }
    cases.push_back({Kinship::kChild, "child"});
    return cases;
}

// How the log tells the end of a program that ended with the status: a child's status is reaped here, that of
// a program apart goes to its reaper.
std::string endedWith(Kinship kinship, int status) {
    return kinship == Kinship::kChild ? "it ended with status " + std::to_string(status) : "it ended";
}

// The stand-in's made-up look.
void expectStubLook(const FileSystemLook& look, bool device) {
    EXPECT_TRUE(look.answered);
    EXPECT_TRUE(look.statvfsDone);
    EXPECT_EQ(4096u, look.fileSystem.f_frsize);
    EXPECT_EQ(1000u, look.fileSystem.f_blocks);
    EXPECT_EQ(400u, look.fileSystem.f_bfree);
    EXPECT_EQ(300u, look.fileSystem.f_bavail);
    EXPECT_TRUE(look.statDone);
    EXPECT_EQ(77u, look.directory.st_dev);
    EXPECT_TRUE(S_ISDIR(look.directory.st_mode));
    EXPECT_EQ(device, look.deviceIsLink);
    EXPECT_EQ(device ? "sda1" : "", look.deviceTarget);
    EXPECT_EQ(device, look.deviceStatDone);
    if (device) {
        EXPECT_TRUE(S_ISBLK(look.device.st_mode));
        EXPECT_EQ(0x801u, look.device.st_rdev);
    }
}

void expectFailedLook(const FileSystemLook& look) {
    EXPECT_TRUE(look.answered);
    EXPECT_FALSE(look.statvfsDone);
    EXPECT_FALSE(look.statDone);
    EXPECT_FALSE(look.deviceIsLink);
    EXPECT_FALSE(look.deviceStatDone);
}

TEST_F(ProbeTest, TheProgramFindsWhatALookInTheProcessFindsForPathsOfAnyBytes) {
    // A folder whose name holds every byte but NUL and '/', a link to /dev/null as its device path, a path
    // at the kernel's limit and one past what the exchange carries.
    std::string odd;
    for (int byte = 1; byte < 256; ++byte) {
        if (byte != '/') {
            odd.push_back(static_cast<char>(byte));
        }
    }
    ASSERT_EQ(0, mkdir(m_dir.file(odd).c_str(), 0700));
    ASSERT_EQ(0, symlink("/dev/null", m_dir.file("device").c_str()));
    const std::vector<FileSystemProbe::Target> targets = {
        {"/", ""},
        {"/proc", "/dev/null"},
        {m_dir.file(odd), m_dir.file("device")},
        {m_dir.file("absent"), m_dir.file("absent-device")},
        {"/" + std::string(4095, 'a'), ""},
        {"/" + std::string(5000, 'a'), ""},
    };
    FileSystemProbe probe(options(m_program));
    std::vector<FileSystemLook> looks;
    probe.look(targets, looks);
    ASSERT_EQ(targets.size(), looks.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i].directory.substr(0, 40));
        EXPECT_TRUE(looks[i].answered);
        metricstest::expectSameLook(FileSystemLook::of(targets[i]), looks[i], false);
    }
    EXPECT_TRUE(looks[2].statDone) << "the folder of odd bytes was found";
    EXPECT_EQ("/dev/null", looks[2].deviceTarget);

    // The program is kept for the next pass.
    const pid_t first = probe.programProcess();
    EXPECT_GT(first, 0);
    probe.look(targets, looks);
    EXPECT_EQ(first, probe.programProcess());
    EXPECT_EQ(1, probe.programsStarted());
    EXPECT_FALSE(probe.looksOnThreads());
    EXPECT_TRUE(m_fileLog->contains("file systems are looked at by the probe program " + m_program)) << log();
}

TEST_F(ProbeTest, TheProgramHoldsOnlyItsSocketAndEndsWithTheProbe) {
    if (!emulator().empty()) {
        GTEST_SKIP() << "the emulator that runs the program holds descriptors of its own";
    }
    // A descriptor of the host without close-on-exec does not reach the program.
    const int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    for (const KinshipCase& kin : kinships()) {
        SCOPED_TRACE(kin.name);
        pid_t pid = 0;
        {
            FileSystemProbe probe(options(m_program, kLongWait, kin.kinship));
            std::vector<FileSystemLook> looks;
            probe.look({{"/", ""}}, looks);
            pid = probe.programProcess();
            ASSERT_GT(pid, 0);
            if (kin.kinship == Kinship::kApart) {
                EXPECT_NE(getpid(), parentOf(pid)) << "the program is no child of this process";
                EXPECT_TRUE(m_fileLog->contains("file systems are looked at by the probe program " +
                                                m_program + ", in a process apart from this one"))
                    << log();
            } else {
                EXPECT_EQ(getpid(), parentOf(pid));
            }
            const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
            std::vector<std::string> held = testsupport::listDir(fds);
            std::sort(held.begin(), held.end());
            EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), held);
            char in[256] = {};
            char out[256] = {};
            char err[256] = {};
            ASSERT_GT(readlink((fds + "/0").c_str(), in, sizeof in - 1), 0);
            ASSERT_GT(readlink((fds + "/1").c_str(), out, sizeof out - 1), 0);
            ASSERT_GT(readlink((fds + "/2").c_str(), err, sizeof err - 1), 0);
            EXPECT_EQ(0, std::string(in).compare(0, 7, "socket:")) << in;
            EXPECT_STREQ(in, out);
            EXPECT_STREQ("/dev/null", err);
            char cwd[256] = {};
            ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
            EXPECT_STREQ("/", cwd);
            EXPECT_EQ("", testsupport::readFile("/proc/" + std::to_string(pid) + "/environ"));
            EXPECT_EQ(pid, getsid(pid)) << "a session of its own";
        }
        // The probe's end closed the program's socket, and the program ended (and a child was reaped).
        EXPECT_TRUE(waitUntilEnded(pid));
        EXPECT_TRUE(isReaped(pid));
    }
    close(inherited);
}

TEST_F(ProbeTest, ALookThatDoesNotComeBackIsGivenUpAndItsProgramKilledAndReplaced) {
    FileSystemProbe probe(options(stub("qvfsprobe"), kHangWait));
    const std::vector<FileSystemProbe::Target> targets = {target("one"), target("hang"),
                                                          target("two", "/dev/x")};
    std::vector<FileSystemLook> looks;
    probe.look(targets, looks);
    ASSERT_EQ(3u, looks.size());
    expectStubLook(looks[0], false);
    EXPECT_FALSE(looks[1].answered) << "the hung look is reported as not answering";
    expectStubLook(looks[2], true);
    EXPECT_EQ(2, probe.programsStarted()) << "a fresh program went on after the hung one";

    // The program left in the look was killed (a program that waits in the kernel would end only once its
    // call returns; this one ends at once); the mount rests for the next pass, then is looked at again, in a
    // program of its own.
    const pid_t hung = hangingProgram(m_dir.file("hang"));
    ASSERT_GT(hung, 0);
    EXPECT_TRUE(waitUntilEnded(hung)) << "the hung program was killed";
    probe.look(targets, looks);
    EXPECT_TRUE(isReaped(hung));
    EXPECT_FALSE(looks[1].answered) << "resting, reported as not answering";
    EXPECT_EQ(2, probe.programsStarted()) << "no program for the resting mount";
    expectStubLook(looks[2], true);
    probe.look(targets, looks);
    EXPECT_LE(probe.stuckLooks(), 1) << "only the new hung look may be left";
    EXPECT_FALSE(looks[1].answered) << "looked at again, and hung again";
    const pid_t again = hangingProgram(m_dir.file("hang"), hung);
    EXPECT_GT(again, 0);
    EXPECT_NE(hung, again);
    EXPECT_EQ(3, probe.programsStarted());
    expectStubLook(looks[2], true);
    EXPECT_FALSE(probe.looksOnThreads());
}

TEST_F(ProbeTest, AProgramThatClosesItsSocketButRunsOnIsKilled) {
    for (const KinshipCase& kin : kinships()) {
        SCOPED_TRACE(kin.name);
        const std::string closer = m_dir.file(std::string("closer-") + kin.name);
        ASSERT_EQ(0, mkdir(closer.c_str(), 0700));
        const std::string program = stub("qvfsprobe");
        FileSystemProbe probe(options(program, kLongWait, kin.kinship));
        const std::vector<FileSystemProbe::Target> targets = {
            target("one"), {closer + "/closer", ""}, target("two")};
        std::vector<FileSystemLook> looks;
        probe.look(targets, looks);
        ASSERT_EQ(3u, looks.size());
        expectStubLook(looks[0], false);
        expectFailedLook(looks[1]);
        expectStubLook(looks[2], false);
        EXPECT_TRUE(m_fileLog->contains("the look at the file system mounted on " + targets[1].directory +
                                        " failed: the probe program " + program + ": it closed its socket"))
            << log();
        // A hang-up is not an end: the program that runs on is killed.
        const pid_t pid = hangingProgram(targets[1].directory);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitUntilEnded(pid)) << "the program that closed its socket still runs";
        EXPECT_EQ(2, probe.programsStarted());
        if (kin.kinship == Kinship::kChild) {
            waitpid(pid, nullptr, 0);
        }
    }
}

TEST_F(ProbeTest, LooksThatDoNotComeBackFromProgramsThatEndAtOnceFailAndTheirMountRests) {
    // A program that does not answer but ends at once when killed was not held in a file system: it failed.
    // Its mount rests for 1, then 2 passes, so that no pass starts a program for it again and again, and
    // after three such programs in a row the looks run on threads.
    const std::string program = stub("qvfsprobe");
    FileSystemProbe probe(options(program, kHangWait));
    const std::vector<FileSystemProbe::Target> targets = {target("hang")};
    ASSERT_EQ(0, mkdir(targets[0].directory.c_str(), 0700));
    std::vector<FileSystemLook> looks;
    // The passes that start a program: 1, 3 (after a rest of 1) and 6 (after a rest of 2).
    const int kStartsAfterPass[] = {1, 1, 2, 2, 2, 3};
    for (int pass = 1; pass <= 6; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        probe.look(targets, looks);
        ASSERT_EQ(1u, looks.size());
        EXPECT_FALSE(looks[0].answered);
        EXPECT_EQ(kStartsAfterPass[pass - 1], probe.programsStarted());
        EXPECT_EQ(0, probe.stuckLooks()) << "no program is held";
        EXPECT_EQ(pass == 6, probe.looksOnThreads());
    }
    EXPECT_TRUE(m_fileLog->contains("the look at the file system mounted on " + targets[0].directory +
                                    " failed: the probe program " + program + ": no answer in time"))
        << log();
    EXPECT_TRUE(
        m_fileLog->contains("failed 3 times in a row; file systems are looked at on threads of the "
                            "agent from now on"))
        << log();
    // The mount rests on for 4 passes; then a thread looks at it.
    for (int pass = 7; pass <= 11; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        probe.look(targets, looks);
        EXPECT_EQ(pass == 11, looks[0].answered);
    }
    EXPECT_TRUE(looks[0].statvfsDone);
    EXPECT_EQ(3, probe.programsStarted());
}

TEST_F(ProbeTest, AProgramThatDiesOrAnswersSomethingElseFailsThatLookOnly) {
    const struct {
        const char* name;
        const char* reason;
    } kCases[] = {
        {"die", nullptr},
        {"garbage", "it answered something other than a look"},
        {"long-link", "it answered something other than a look"},
        {"chatter", "it sent more than it was asked for"},
    };
    const std::string program = stub("qvfsprobe");
    for (const KinshipCase& kin : kinships()) {
        for (const auto& failure : kCases) {
            SCOPED_TRACE(std::string(kin.name) + " " + failure.name);
            FileSystemProbe probe(options(program, kLongWait, kin.kinship));
            const std::vector<FileSystemProbe::Target> targets = {
                target("one"), target(failure.name, "/dev/x"), target("two")};
            std::vector<FileSystemLook> looks;
            probe.look(targets, looks);
            ASSERT_EQ(3u, looks.size());
            expectStubLook(looks[0], false);
            expectFailedLook(looks[1]);
            expectStubLook(looks[2], false);
            EXPECT_EQ(0, probe.stuckLooks());
            EXPECT_EQ(2, probe.programsStarted());
            EXPECT_FALSE(probe.looksOnThreads());
            const std::string reason = failure.reason != nullptr ? failure.reason : endedWith(kin.kinship, 3);
            EXPECT_TRUE(m_fileLog->contains("the look at the file system mounted on " + targets[1].directory +
                                            " failed: the probe program " + program + ": " + reason))
                << log();
        }
    }
}

TEST_F(ProbeTest, AfterProgramsThatFailInARowTheLooksRunOnThreads) {
    const struct {
        const char* name;
        const char* reason;
    } kCases[] = {
        {"quitter", nullptr},
        {"stranger", "failed at its start: it does not greet as the probe program does"},
        {"mute", "failed at its start: no answer in time"},
    };
    for (const KinshipCase& kin : kinships()) {
        for (const auto& failure : kCases) {
            SCOPED_TRACE(std::string(kin.name) + " " + failure.name);
            const std::string program = stub(failure.name);
            FileSystemProbe::Options settings = options(program, kLongWait, kin.kinship);
            settings.startWait = kHangWait;
            FileSystemProbe probe(settings);
            std::vector<FileSystemLook> looks;
            probe.look({{"/", ""}}, looks);
            ASSERT_EQ(1u, looks.size());
            EXPECT_TRUE(probe.looksOnThreads());
            EXPECT_EQ(FileSystemProbe::kMaxFailedPrograms, probe.programsStarted());
            EXPECT_TRUE(looks[0].answered);
            EXPECT_TRUE(looks[0].statvfsDone) << "the thread looked at the root";
            const std::string reason = failure.reason != nullptr
                                           ? failure.reason
                                           : "failed at its start: " + endedWith(kin.kinship, 0);
            EXPECT_TRUE(m_fileLog->contains("the file system probe program " + program + " " + reason))
                << log();
            EXPECT_TRUE(m_fileLog->contains("the file system probe program " + program +
                                            " failed 3 times in a row; " +
                                            "file systems are looked at on threads of the agent from now on"))
                << log();
        }
    }
}

TEST_F(ProbeTest, AProgramThatIsMissingOrUntrustedIsNotRunAndTheLooksRunOnThreads) {
    const std::string writable = stub("writable");
    ASSERT_EQ(0, chmod(writable.c_str(), 0770));
    const std::string linked = m_dir.file("linked");
    ASSERT_EQ(0, symlink(m_program.c_str(), linked.c_str()));
    const struct {
        std::string program;
        const char* reason;
    } kCases[] = {
        {m_dir.file("absent"), "No such file or directory"},
        {writable, "writable by group (mode 0770)"},
        {linked, "not a regular file"},
        {m_dir.path(), "not a regular file"},
    };
    for (const auto& refused : kCases) {
        SCOPED_TRACE(refused.program);
        FileSystemProbe probe(options(refused.program));
        std::vector<FileSystemLook> looks;
        probe.look({{"/", ""}}, looks);
        EXPECT_TRUE(probe.looksOnThreads());
        EXPECT_EQ(0, probe.programsStarted());
        ASSERT_EQ(1u, looks.size());
        EXPECT_TRUE(looks[0].statvfsDone);
        EXPECT_TRUE(m_fileLog->contains("refusing the file system probe program " + refused.program + ": " +
                                        refused.reason))
            << log();
        EXPECT_TRUE(
            m_fileLog->contains("no file system probe program (qvfsprobe beside the agent core or the "
                                "program); file systems are looked at on threads of the agent"))
            << log();
    }
}

TEST_F(ProbeTest, TheProgramIsFoundBesideTheAgentCore) {
    // Beside the core's file, as the launcher names it; a library folder without the program has none (nor
    // has the folder of this test program).
    const std::string folder = m_dir.file("lib");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    util::storeAgentCorePath((folder + "/libqvagentcore.so").c_str());
    EXPECT_EQ("", FileSystemProbe::findProgram(m_log.get()));
    ASSERT_TRUE(install(QV_FS_PROBE_PROGRAM, folder + "/qvfsprobe"));
    EXPECT_EQ(folder + "/qvfsprobe", FileSystemProbe::findProgram(m_log.get()));

    // The probe that finds it looks through it.
    FileSystemProbe::Options settings = options("");
    FileSystemProbe probe(settings);
    std::vector<FileSystemLook> looks;
    probe.look({{"/", ""}}, looks);
    EXPECT_EQ(1, probe.programsStarted());
    EXPECT_TRUE(looks[0].statvfsDone);

    // A program there that others may write is refused with a warning.
    ASSERT_EQ(0, chmod((folder + "/qvfsprobe").c_str(), 0702));
    EXPECT_EQ("", FileSystemProbe::findProgram(m_log.get()));
    EXPECT_TRUE(m_fileLog->contains("refusing the file system probe program " + folder +
                                    "/qvfsprobe: writable by others (mode 0702)"))
        << log();
}

TEST_F(ProbeTest, TheProbesEndWaitsForNoProgramInALook) {
    // A look still under way when the pass's time is up stays with the program; the probe's end kills it.
    FileSystemProbe::Options settings = options(stub("qvfsprobe"));
    settings.passWait = kHangWait;
    pid_t pid = 0;
    {
        FileSystemProbe probe(settings);
        std::vector<FileSystemLook> looks;
        probe.look({target("hang")}, looks);
        EXPECT_FALSE(looks[0].answered);
        EXPECT_EQ(0, probe.stuckLooks()) << "not given up yet: its own bound has not passed";
        pid = probe.programProcess();
        ASSERT_GT(pid, 0);
    }
    EXPECT_TRUE(waitUntilEnded(pid)) << "the program was killed";
    waitpid(pid, nullptr, 0);
}

TEST_F(ProbeTest, WhereTheProgramCannotRunApartOnlyTheAgentsOwnProcessHasItAsAChild) {
    if (!emulator().empty()) {
        GTEST_SKIP() << "qemu-user neither runs the program apart nor makes a child subreaper";
    }
    // A process that adopts orphaned processes (here: a child subreaper) would get the program back as its
    // child: the looks run on threads, unless the process is the agent's own (the launcher's).
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
    struct NoSubreaper {
        ~NoSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
    } noSubreaper;
    std::vector<FileSystemLook> looks;
    {
        FileSystemProbe probe(options(m_program));
        probe.look({{"/", ""}}, looks);
        EXPECT_TRUE(probe.looksOnThreads());
        EXPECT_EQ(0, probe.programsStarted());
        EXPECT_TRUE(looks[0].statvfsDone);
        EXPECT_TRUE(m_fileLog->contains(
            "the file system probe program " + m_program +
            " cannot run apart from this process (this process is a child subreaper and adopts the orphaned "
            "processes of its descendants); file systems are looked at on threads of the agent"))
            << log();
    }
    FileSystemProbe::markOwnProcess();
    pid_t pid = 0;
    {
        FileSystemProbe probe(options(m_program));
        probe.look({{"/", ""}}, looks);
        EXPECT_FALSE(probe.looksOnThreads());
        pid = probe.programProcess();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(getpid(), parentOf(pid));
        EXPECT_TRUE(m_fileLog->contains("file systems are looked at by the probe program " + m_program +
                                        ", in a child process of this one"))
            << log();
    }
    EXPECT_TRUE(isReaped(pid));
}

}  // namespace
