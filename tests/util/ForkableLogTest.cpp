/*
 * Tests a log that several processes share across fork: they write to one numbered file, and when
 * it reaches its maximum size one process rotates and the others follow to the new index. The log
 * is opened before the fork, so that parent and child work on the same index and byte counts.
 * Children report through their exit status, and the parent inspects the files, the shared
 * counters and the captured stderr. Further tests put a link or a FIFO in the way of the next
 * file, destroy the log in a child and read the rotation traces.
 */
#include "util/ForkableLog.h"

#include <apr_pools.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestHelpers.h"
#include "util/AgentLog.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using util::ForkableLog;
using util::Log;
using util::String;

// Creates a new root pool for each test. The logs built on it are locals of the test bodies, so
// they are destroyed before TearDown destroys the pool.
class ForkableLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr)); }
    void TearDown() override { apr_pool_destroy(m_pool); }

    apr_pool_t* m_pool = nullptr;
};

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// stat follows links, so a link whose target is missing counts as not existing.
bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Counts lines, not matches: a line that contains the part twice adds one.
int countContaining(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const auto& line : lines) {
        if (line.find(part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

// The row of dots pads each entry to about 50 characters, so that a handful of entries is enough
// to reach the small size limits of these tests.
void writeEntries(Log& log, const char* who, int phase, int count) {
    for (int i = 0; i < count; ++i) {
        log.logFormatted(Log::kInfo, "%s phase %d entry %d %s", who, phase, i,
                         "..............................");
    }
}

// Tells the other process to go on, then blocks until its byte arrives. The pipe keeps the byte,
// so it does not matter which side gets here first. A failed assertion leaves only this helper,
// not the calling test.
void signalAndWait(int out, int in) {
    char byte = 'x';
    ASSERT_EQ(1, write(out, &byte, 1));
    ASSERT_EQ(1, read(in, &byte, 1));
}

TEST_F(ForkableLogTest, TwoProcessesRotateOnceAndContinueInNewFile) {
    TempDir dir;
    ForkableLog log(m_pool);
    log.setConsoleLevel(Log::kNone);
    log.setFileLevel(Log::kFinest);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_f.log").c_str()), 1000, false, true));
    log.log(Log::kInfo, "opened by the parent");
    ASSERT_TRUE(log.isFileOpen());

    int toChild[2];
    int toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit in every branch. Returning would run the rest of this
    // test, and the tests after it, a second time in the child.
    if (child == 0) {
        writeEntries(log, "child", 1, 6);
        char byte = 'c';
        // Both processes exchange a byte after phase 1, so phase 2 starts only when all 12 entries
        // of phase 1 are written and the rotation is behind them.
        if (write(toParent[1], &byte, 1) != 1 || read(toChild[0], &byte, 1) != 1) {
            _exit(2);
        }
        writeEntries(log, "child", 2, 2);
        _exit(0);
    }
    writeEntries(log, "parent", 1, 6);
    signalAndWait(toChild[1], toParent[0]);
    writeEntries(log, "parent", 2, 2);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // Exit status 2 means that the exchange over the pipes failed in the child.
    ASSERT_EQ(0, WEXITSTATUS(status));

    const auto first = linesOf(dir.file("qv_f.0.log"));
    const auto second = linesOf(dir.file("qv_f.1.log"));
    // The few entries after the rotation do not fill the second file, so an index 2 would mean
    // that both processes had rotated.
    EXPECT_FALSE(exists(dir.file("qv_f.2.log")));
    EXPECT_EQ(1u, log.getSharedCurrentIndex());
    // Nothing lost: every entry of both processes is in one of the two files.
    EXPECT_EQ(6, countContaining(first, "child phase 1") + countContaining(second, "child phase 1"));
    EXPECT_EQ(6, countContaining(first, "parent phase 1") + countContaining(second, "parent phase 1"));
    EXPECT_EQ(1, countContaining(first, "opened by the parent"));
    // Both continue in the new file after the rotation.
    EXPECT_EQ(2, countContaining(second, "child phase 2"));
    EXPECT_EQ(2, countContaining(second, "parent phase 2"));
    // A file is left only after it has reached the limit, so 1000 is its least size, not its
    // greatest.
    EXPECT_GE(readFile(dir.file("qv_f.0.log")).size(), 1000u);
    // The shared count must include what the child wrote, otherwise the processes would disagree
    // about when to rotate.
    EXPECT_EQ(readFile(dir.file("qv_f.1.log")).size(), log.getSharedByteCount(1));
    // The parent's own file name must follow the rotation, whichever process carried it out.
    EXPECT_STREQ(dir.file("qv_f.1.log").c_str(), log.getFileName().c_str());
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) {
        close(fd);
    }
}

// Writes only to the file (at most 1000 bytes each) and has written its first entry.
void openInParent(ForkableLog& log, const std::string& path) {
    log.setConsoleLevel(Log::kNone);
    log.setFileLevel(Log::kFinest);
    ASSERT_EQ(0, log.setFile(false, String(path.c_str()), 1000, false, true));
    log.log(Log::kInfo, "opened by the parent");
}

// Another process sharing the log rotates it to index 1 and fills that file up to the maximum, so that the
// next entry of this process must follow it there (and then rotate).
void fillIndexOneInAChild(ForkableLog& log) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Stops as soon as file 1 is full, because one more entry would rotate to index 2. The
        // bound of 1000 rounds ends the loop if the rotation does not happen.
        for (int i = 0; i < 1000 && !(log.getSharedCurrentIndex() == 1 && log.getSharedByteCount(1) >= 1000);
             ++i) {
            writeEntries(log, "child", i, 1);
        }
        // Status 3 reports that the child did not end at index 1.
        _exit(log.getSharedCurrentIndex() == 1 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    // The child has exited by now, so this also shows that its count is visible in the parent and
    // not only in the child's copy of the memory.
    ASSERT_GE(log.getSharedByteCount(1), 1000u);
}

TEST_F(ForkableLogTest, FailedReopenStopsFileOutput) {
    TempDir dir;
    TempDir other;
    ForkableLog log(m_pool);
    ASSERT_NO_FATAL_FAILURE(openInParent(log, dir.file("qv_x.log")));
    ASSERT_NO_FATAL_FAILURE(fillIndexOneInAChild(log));

    // The file the other process rotated to cannot be reopened here.
    const std::string target = other.file("victim");
    ASSERT_TRUE(testsupport::writeFile(target, "precious\n"));
    // The file at index 1 is swapped for a link to a file outside the log directory. Following the
    // link would append log entries to that file, so its content is compared at the end.
    ASSERT_EQ(0, unlink(dir.file("qv_x.1.log").c_str()));
    ASSERT_EQ(0, symlink(target.c_str(), dir.file("qv_x.1.log").c_str()));
    // The console now shows warnings, so the log's own complaint reaches stderr while the kInfo
    // entries do not.
    log.setConsoleLevel(Log::kWarning);
    testing::internal::CaptureStderr();
    writeEntries(log, "parent", 1, 3);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("Unable to open next log file"));
    EXPECT_FALSE(log.isFileOpen());
    // A process that cannot follow to index 1 must stop writing to files; it must not rotate
    // further and pull the other processes along.
    EXPECT_FALSE(exists(dir.file("qv_x.2.log")));
    EXPECT_EQ(1u, log.getSharedCurrentIndex());
    EXPECT_EQ("precious\n", readFile(target));
}

TEST_F(ForkableLogTest, FifoAtTheFileAnotherProcessRotatedToIsRefused) {
    TempDir dir;
    ForkableLog log(m_pool);
    ASSERT_NO_FATAL_FAILURE(openInParent(log, dir.file("qv_p.log")));
    ASSERT_NO_FATAL_FAILURE(fillIndexOneInAChild(log));

    // A FIFO without a reader at the file this process must follow the others to: opening it for writing
    // would block while the log's lock is held.
    const std::string fifo = dir.file("qv_p.1.log");
    ASSERT_EQ(0, unlink(fifo.c_str()));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    log.setConsoleLevel(Log::kWarning);
    testing::internal::CaptureStderr();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // The entries are written on a second thread, so that the test can give up waiting after 5
    // seconds if the open blocks. The promise is fulfilled only after both entries have returned.
    std::thread writer([&] {
        writeEntries(log, "parent", 1, 2);
        done.set_value();
    });
    const bool returned = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        // A reader lets the blocked open go on, so that the test fails instead of hanging.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        // Join before closing: the blocked open needs the reading end to stay open until it has
        // returned.
        writer.join();
        close(reader);
    } else {
        // The thread is joined on this path too, because destroying a joinable std::thread ends
        // the program.
        writer.join();
    }
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(returned) << "the log blocked on the FIFO";
    EXPECT_NE(std::string::npos, output.find("Cannot open log file '" + fifo + "': not a regular file"));
    EXPECT_NE(std::string::npos, output.find("Unable to open next log file"));
    EXPECT_FALSE(log.isFileOpen());
}

TEST_F(ForkableLogTest, ChildDestroyingItsLogLeavesMutexForParent) {
    TempDir dir;
    // Held by pointer so that the child can destroy its copy of the log explicitly; _exit does not
    // run the destructors of locals.
    std::unique_ptr<ForkableLog> log(new ForkableLog(m_pool));
    log->setConsoleLevel(Log::kNone);
    log->setFileLevel(Log::kFinest);
    // With a limit of 200 bytes, the six entries written after the fork must cause at least one
    // rotation.
    ASSERT_EQ(0, log->setFile(false, String(dir.file("qv_c.log").c_str()), 200, false, true));
    log->log(Log::kInfo, "first");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The destructor in the child must leave the lock usable, since the parent goes on writing
        // and rotating with it.
        log.reset();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    log->setConsoleLevel(Log::kWarning);
    testing::internal::CaptureStderr();
    writeEntries(*log, "parent", 1, 6);
    // At console level kWarning any trouble with the lock or the rotation would show up here.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_GE(log->getSharedCurrentIndex(), 1u);
    EXPECT_TRUE(exists(dir.file("qv_c.1.log")));
}

TEST_F(ForkableLogTest, TracesOnlyWithTraceLog) {
    TempDir dir;
    ForkableLog log(m_pool);
    log.setConsoleLevel(Log::kNone);
    log.setFileLevel(Log::kFinest);
    testing::internal::CaptureStderr();
    // The limit of 1 byte makes a file full after its first entry, so these entries rotate;
    // without a trace log that must stay silent.
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_t.log").c_str()), 1, false, true));
    writeEntries(log, "quiet", 1, 3);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    ForkableLog traced(m_pool);
    traced.setConsoleLevel(Log::kNone);
    traced.setFileLevel(Log::kFinest);
    Log* trace = new Log(m_pool);
    trace->setFileLevel(Log::kNone);
    // The traced log's own console is off, so the lines captured below come from the trace log.
    trace->setConsoleLevel(Log::kDebug);
    traced.setTraceLog(trace);
    // The first file opens when the file is set.
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, traced.setFile(false, String(dir.file("qv_u.log").c_str()), 1, false, true));
    writeEntries(traced, "traced", 1, 6);
    const std::string traces = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, traces.find("QQQ opening first file"));
    EXPECT_NE(std::string::npos, traces.find("QQQ own rotation after"));
    // Six entries go to the indexes 0, 1, 2, 3, 4 and 1: after index 4 the rotation returns to 1,
    // not to 0, which is why the last index is 1.
    EXPECT_NE(std::string::npos, traces.find(":4->1"));
    EXPECT_EQ(1u, traced.getSharedCurrentIndex());
}

TEST_F(ForkableLogTest, AgentLogOwnsItsPool) {
    util::AgentLog log(m_pool);
    EXPECT_NE(nullptr, log.get());
    log.setConsoleLevel(Log::kNone);
    // With the console off, the level of the file output must still make debug entries loggable.
    EXPECT_TRUE(log.isLoggable(Log::kDebug));
}

}  // namespace
