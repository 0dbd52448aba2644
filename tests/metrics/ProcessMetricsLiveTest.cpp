// Passes over this host's /proc with child processes in known states. Children are forked or spawned, so this
// binary stays apart from the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "metrics/ProcessMetricsImpl.h"
#include "metrics/ProcessMetricsTestSupport.h"

extern char** environ;

using processmetricstest::pidsOf;
using processmetricstest::textsOf;
using util::ProcessInfo;
using util::ProcessMetrics;
using util::ProcessMetricsImpl;
using util::ProcessState;

namespace {

std::string uniqueMarker(const char* prefix) {
    std::random_device random;
    return std::string(prefix) + std::to_string(getpid()) + "x" + std::to_string(random() % 100000);
}

// A forked child named name (at most 15 bytes) that does what body says and then exits.
pid_t forkNamed(const std::string& name, void (*body)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        body();
        _exit(0);
    }
    return pid;
}

// Kills (when asked) and reaps a child at the end of the scope, so that a failed check leaves none behind.
class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// The state letter of /proc/<pid>/stat (the field after the name's closing parenthesis); 0 when unreadable.
char stateLetter(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits (bounded) until the kernel shows pid in the state letter: a child that has written its greeting may
// still be running on a busy machine before it blocks in its next read.
bool waitForState(pid_t pid, char letter) {
    for (int i = 0; i < 30000; ++i) {
        if (stateLetter(pid) == letter) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// A shell run as `sh -c script name` whose standard input and output are pipes of the test: it says "up"
// (or any three bytes) when it runs and waits on its input. Its end of the pipes is closed at the end of the
// scope, which lets it read the end of its input and exit, and it is killed and reaped then (Child).
class PipedShell {
public:
    PipedShell(const std::string& script, const std::string& name) {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            close(input[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        const char* argv[] = {"sh", "-c", script.c_str(), name.c_str(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
            m_child.reset(new Child(pid));
        }
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        m_input = input[1];
        m_output = output[0];
    }
    ~PipedShell() {
        close(m_input);  // the shell reads the end of its input and exits
        close(m_output);
    }
    PipedShell(const PipedShell&) = delete;
    PipedShell& operator=(const PipedShell&) = delete;

    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    // Waits for the next three bytes the shell writes, then until it sleeps in its next read.
    bool awaitGreeting() {
        char greeting[3] = {0};
        return m_child && read(m_output, greeting, 3) == 3 && waitForState(pid(), 'S');
    }
    // Writes one line to its input.
    bool writeLine() { return write(m_input, "\n", 1) == 1; }

private:
    std::unique_ptr<Child> m_child;
    int m_input = -1;
    int m_output = -1;
};

class ProcessMetricsLiveTest : public processmetricstest::ProcessMetricsFixture {
protected:
    void SetUp() override {
        ProcessMetricsFixture::SetUp();
        m_log->setConsoleLevel(util::Log::kWarning);
    }

    ProcessMetrics::Snapshot collect(const std::string& pattern) {
        ProcessMetricsImpl metrics(services());
        EXPECT_TRUE(metrics.setProcessPattern(pattern.c_str()));
        ProcessMetrics::Snapshot snapshot;
        metrics.collect(snapshot);
        EXPECT_FALSE(snapshot.m_processInfo.isError()) << snapshot.m_processInfo.getError().c_str();
        return snapshot;
    }
};

}  // namespace

TEST_F(ProcessMetricsLiveTest, AChildWithAMarkerArgumentIsMatchedExactly) {
    const std::string marker = uniqueMarker("qvmarker-");
    PipedShell shell("echo up; read line", marker);
    const pid_t child = shell.pid();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(shell.awaitGreeting());  // the shell runs and waits on its input

    const ProcessMetrics::Snapshot snapshot = collect(marker);
    ASSERT_EQ(std::vector<int>{child}, pidsOf(snapshot.m_processInfo.getProcesses()));
    const ProcessInfo& record = *snapshot.m_processInfo.getProcesses().get(child);
    EXPECT_STREQ("sh", record.m_name.c_str());
    EXPECT_EQ("sh -c echo up; read line " + marker, record.m_commandLine.c_str());
    EXPECT_EQ(ProcessState::Sleeping, record.m_state);
    EXPECT_EQ(std::vector<std::string>{marker}, textsOf(record.m_matchedPatterns));
    EXPECT_STREQ(marker.c_str(), snapshot.m_processPatternString.c_str());
}

TEST_F(ProcessMetricsLiveTest, AZombieAndAStoppedChildShowTheirStates) {
    const std::string zombieName = uniqueMarker("qz");
    const std::string stoppedName = uniqueMarker("qs");
    const Child zombieChild(forkNamed(zombieName, [] {}));
    const Child stoppedChild(forkNamed(stoppedName, [] {
        raise(SIGSTOP);
        pause();
    }));
    const pid_t zombie = zombieChild.pid();
    const pid_t stopped = stoppedChild.pid();
    ASSERT_GT(zombie, 0);
    ASSERT_GT(stopped, 0);
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT));
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(stopped), &info, WSTOPPED | WNOWAIT));

    const ProcessMetrics::Snapshot snapshot = collect(zombieName + ";" + stoppedName);
    const util::ProcessTable& table = snapshot.m_processInfo.getProcesses();
    ASSERT_EQ(2u, table.size());
    ASSERT_NE(nullptr, table.get(zombie));
    ASSERT_NE(nullptr, table.get(stopped));
    EXPECT_EQ(ProcessState::Zombied, table.get(zombie)->m_state);
    EXPECT_EQ(zombieName, table.get(zombie)->m_name.c_str());
    EXPECT_TRUE(table.get(zombie)->m_commandLine.isEmpty());  // a zombie has no arguments left
    EXPECT_EQ(std::vector<std::string>{zombieName}, textsOf(table.get(zombie)->m_matchedPatterns));
    EXPECT_EQ(ProcessState::Stopped, table.get(stopped)->m_state);
    EXPECT_EQ(stoppedName, table.get(stopped)->m_name.c_str());
    EXPECT_EQ(std::vector<std::string>{stoppedName}, textsOf(table.get(stopped)->m_matchedPatterns));
}

TEST_F(ProcessMetricsLiveTest, ThisProcessAppearsWithItsOwnArguments) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!arguments.empty() && arguments.back() == '\0') {
        arguments.pop_back();
    }
    for (char& c : arguments) {
        c = c == '\0' ? ' ' : c;
    }
    const ProcessMetrics::Snapshot snapshot = collect("*");
    const ProcessInfo* self = snapshot.m_processInfo.getProcesses().get(getpid());
    ASSERT_NE(nullptr, self);
    // (under an emulator the process's real arguments are the emulator's, followed by this program's)
    EXPECT_NE(std::string::npos, std::string(self->m_commandLine.c_str()).find(arguments))
        << self->m_commandLine.c_str() << " / " << arguments;
    EXPECT_EQ(ProcessState::Running, self->m_state);
    EXPECT_FALSE(self->m_name.isEmpty());
    EXPECT_GT(snapshot.m_processInfo.getProcesses().size(), 1u);
}

// A child that runs another program under the same name and pid (exec keeps both, and the start time): the
// next pass of the same metrics reports the new command line, not the one it kept from the first pass.
TEST_F(ProcessMetricsLiveTest, AChildThatRunsAnotherProgramShowsItsNewCommandLine) {
    const std::string first = uniqueMarker("qvfirst-");
    const std::string second = uniqueMarker("qvsecond-") + "-and-longer";
    const std::string script = "echo up; read line; exec /bin/sh -c 'echo on; read line' " + second;
    PipedShell shell(script, first);
    const pid_t child = shell.pid();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(shell.awaitGreeting());

    ProcessMetricsImpl metrics(services());
    ASSERT_TRUE(metrics.setProcessPattern((first + ";" + second).c_str()));
    ProcessMetrics::Snapshot snapshot;
    metrics.collect(snapshot);
    ASSERT_EQ(std::vector<int>{child}, pidsOf(snapshot.m_processInfo.getProcesses()));
    EXPECT_EQ("sh -c " + script + " " + first,
              snapshot.m_processInfo.getProcesses().get(child)->m_commandLine.c_str());

    ASSERT_TRUE(shell.writeLine());  // the shell runs the other program
    ASSERT_TRUE(shell.awaitGreeting());
    metrics.collect(snapshot);
    ASSERT_EQ(std::vector<int>{child}, pidsOf(snapshot.m_processInfo.getProcesses()));
    EXPECT_EQ("/bin/sh -c echo on; read line " + second,
              snapshot.m_processInfo.getProcesses().get(child)->m_commandLine.c_str());
    EXPECT_EQ(std::vector<std::string>{second},
              textsOf(snapshot.m_processInfo.getProcesses().get(child)->m_matchedPatterns));
}
