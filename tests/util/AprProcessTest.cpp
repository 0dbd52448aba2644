/*
 * Starts real programs through AprProcess and checks starting, waiting, signalling, pipes and the
 * log lines. create() returns 0 or a failure status; a finished wait() or waitFor() sets the pid
 * back to 0 and leaves the exit code, after which the same object can start another program. A
 * child ended by a signal is reported as 128 plus the signal number. The fixture supplies the log
 * and the pool; tests that check log text capture stderr from before the start until after the
 * end.
 */
#include "util/AprProcess.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using util::AprProcess;
using util::Log;

class AprProcessTest : public testsupport::LogFixture {
protected:
    AprProcessTest() : LogFixture(Log::kFinest) {}

    // Runs "/bin/sh -c script" and waits for it; returns the exit code and the log output in output.
    int32_t runShell(const char* script, std::string& output) {
        AprProcess process(m_log, m_pool);
        const char* const args[] = {"/bin/sh", "-c", script, nullptr};
        // Capturing starts before create() and ends after wait(), so that both the creation line
        // and the termination line land in output.
        testing::internal::CaptureStderr();
        const int32_t status = process.create("/bin/sh", args);
        // The pid has to be read before wait(), which sets it back to 0; the check of the log line
        // needs the number.
        const int32_t pid = process.getPid();
        const int32_t code = process.wait();
        output = testing::internal::GetCapturedStderr();
        // EXPECT is needed here: the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_EQ(0, status);
        EXPECT_NE(std::string::npos,
                  output.find("Process created successfully, pid: " + std::to_string(pid)));
        EXPECT_EQ(0, process.getPid());
        return code;
    }
};

TEST_F(AprProcessTest, MissingProgramIsNotStarted) {
    AprProcess process(m_log, m_pool);
    const char* const args[] = {"/nonexistent/qv-program", nullptr};
    EXPECT_EQ(AprProcess::kNotFound, process.create("/nonexistent/qv-program", args));
    EXPECT_EQ(20014, process.getStatus());
    EXPECT_STREQ("Failed to create new process", process.getErrorMessage().c_str());
    EXPECT_STREQ("Executable not found", process.getErrorDetail().c_str());
    EXPECT_STREQ("/nonexistent/qv-program", process.getProgram().c_str());
    EXPECT_EQ(0, process.getPid());
    // Without a child wait() gives -1, which cannot be mistaken for the exit code of a program
    // that ended with success.
    EXPECT_EQ(-1, process.wait());
    EXPECT_FALSE(process.waitFor(1000));
}

TEST_F(AprProcessTest, AFailedStartOrSignalDoesNotSpoilTheNextStart) {
    AprProcess process(nullptr, m_pool);
    const char* const missing[] = {"/nonexistent/qv-program", nullptr};
    ASSERT_EQ(AprProcess::kNotFound, process.create("/nonexistent/qv-program", missing));
    const char* const args[] = {"/bin/sh", "-c", "exit 3", nullptr};
    ASSERT_EQ(0, process.create("/bin/sh", args));
    // Exit code 3 differs from 0 and from -1, so a default or failure value cannot pass for the
    // child's result.
    EXPECT_EQ(3, process.wait());
    // A signal number the system refuses leaves its status, not a broken object.
    const char* const sleeper[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(0, process.create("/bin/sleep", sleeper));
    // The refused signal must leave the child running, because the SIGKILL after it has to find a
    // process to end.
    EXPECT_NE(0, process.signal(9999));
    EXPECT_EQ(0, process.signal(SIGKILL));
    EXPECT_EQ(128 + SIGKILL, process.wait());
    ASSERT_EQ(0, process.create("/bin/sh", args));
    // A time-out at the top of the range waits without end (no overflow of the deadline).
    EXPECT_TRUE(process.waitFor(INT64_MAX));
    EXPECT_EQ(3, process.getExitCode());
}

// The file exists but is not executable, unlike the missing program above. The exact status and
// detail text are left open; they only have to be present.
TEST_F(AprProcessTest, ProgramThatIsNoExecutableFails) {
    AprProcess process(m_log, m_pool);
    const char* const args[] = {"/etc/passwd", nullptr};
    const int32_t status = process.create("/etc/passwd", args);
    EXPECT_NE(0, status);
    EXPECT_STREQ("Failed to create new process", process.getErrorMessage().c_str());
    EXPECT_FALSE(process.getErrorDetail().isEmpty());
    EXPECT_EQ(0, process.getPid());
}

TEST_F(AprProcessTest, ExitByStatusAndBySignalAreLoggedInTheirForms) {
    struct Case {
        const char* script;
        int32_t code;
        const char* line;  // after "Process <pid> terminated, "
    };
    // The signal suffix depends on the code alone: 137 gives 137 - 128 = 9 although the shell
    // exited normally, while 128 would mean signal 0 and gets no suffix. In the last case $$ is
    // the shell's own pid, so it ends itself with SIGTERM: 128 + 15 = 143.
    const Case cases[] = {
        {"exit 1", 1, "exitcode: 1\n"},
        {"exit 0", 0, "exitcode: 0\n"},
        {"exit 128", 128, "exitcode: 128\n"},
        {"exit 137", 137, "exitcode: 137 (signal: 9)\n"},
        {"kill -TERM $$", 128 + SIGTERM, "exitcode: 143 (signal: 15)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::string output;
        EXPECT_EQ(c.code, runShell(c.script, output));
        // The newline at the end of each expected line matters: without it "exitcode: 1" would
        // also match "exitcode: 128", and an unwanted signal suffix would go unnoticed.
        EXPECT_NE(std::string::npos, output.find(std::string(" terminated, ") + c.line)) << output;
    }
}

TEST_F(AprProcessTest, WaitForRunningChildAndSignal) {
    AprProcess process(m_log, m_pool);
    const char* const args[] = {"/bin/sleep", "30", nullptr};
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, process.create("/bin/sleep", args));
    const int32_t pid = process.getPid();
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(process.waitFor(0));
    EXPECT_FALSE(process.waitFor(150));
    // Both waits timed out, and a time-out must neither reap the child nor drop its pid.
    EXPECT_EQ(pid, process.getPid());
    EXPECT_EQ(0, process.signal(SIGKILL));
    EXPECT_TRUE(process.waitFor(30000));
    EXPECT_EQ(0, process.getPid());
    EXPECT_EQ(128 + SIGKILL, process.getExitCode());
    // The reason is a set of flag bits, so the signal bit is masked out; a core dump flag may be
    // set next to it.
    EXPECT_EQ(APR_PROC_SIGNAL, process.getExitWhy() & APR_PROC_SIGNAL);
    // No child any more: nothing is sent.
    EXPECT_EQ(0, process.signal(SIGKILL));
    const std::string output = testing::internal::GetCapturedStderr();
    const std::string prefix = "Process " + std::to_string(pid);
    EXPECT_NE(std::string::npos, output.find("Signal 9 sent to process " + std::to_string(pid)));
    EXPECT_NE(std::string::npos, output.find(prefix + " terminated, exitcode: 137 (signal: 9)")) << output;
}

TEST_F(AprProcessTest, OneThreadWaitsWhileAnotherSignals) {
    AprProcess process(nullptr, m_pool);
    const char* const args[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(0, process.create("/bin/sleep", args));
    int32_t code = 0;
    std::thread waiter([&process, &code] { code = process.wait(); });
    // The signal may arrive before or after the waiter has entered wait(); the result must be the
    // same. The variable code is read only after join(), which orders the two threads' accesses.
    EXPECT_EQ(0, process.signal(SIGTERM));
    waiter.join();
    EXPECT_EQ(128 + SIGTERM, code);
    EXPECT_EQ(0, process.getPid());
}

TEST_F(AprProcessTest, SignalToAProcessThatIsGone) {
    AprProcess process(nullptr, m_pool);
    const char* const args[] = {"/bin/true", nullptr};
    ASSERT_EQ(0, process.create("/bin/true", args));
    const int32_t pid = process.getPid();
    ASSERT_EQ(0, process.wait());
    // The pid of a reaped child (set back by hand) no longer exists: reported as 0.
    process.setPid(pid);
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(0, process.signal(0));
    process.clearPid();
    EXPECT_EQ(0, process.getPid());
}

TEST_F(AprProcessTest, WorkingDirectoryAndPipes) {
    AprProcess process(nullptr, m_pool);
    EXPECT_STREQ("", process.getWorkingDirectory().c_str());
    EXPECT_EQ(0, process.setWorkingDirectory("/"));
    EXPECT_STREQ("/", process.getWorkingDirectory().c_str());
    // Only the child's stdout gets a pipe. It is a blocking one, so the read below waits until pwd
    // has written its line.
    process.setPipes(APR_NO_PIPE, APR_FULL_BLOCK, APR_NO_PIPE);
    const char* const args[] = {"/bin/pwd", nullptr};
    ASSERT_EQ(0, process.create("/bin/pwd", args));
    ASSERT_NE(nullptr, process.getStdout());
    EXPECT_EQ(nullptr, process.getStdin());
    char buffer[16] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string
    // after a full read.
    apr_size_t length = sizeof(buffer) - 1;
    apr_file_read(process.getStdout(), buffer, &length);
    EXPECT_STREQ("/\n", buffer);
    EXPECT_EQ(0, process.wait());
    process.closeStdout();
    EXPECT_EQ(nullptr, process.getStdout());
}

}  // namespace
