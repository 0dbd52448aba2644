/*
 * Tests a lock between processes that is held on a lock file, and the retrying wrapper around it.
 * Competing holders run in forked children, which report through pipes and through their exit
 * code, so that each step happens in a fixed order. The tests cover a busy lock, a lock file
 * replaced while another process waits, removal of the file by its last holder, and paths that are
 * not regular files. The retry tests use a second mutex in the same process and read the log from
 * captured stderr.
 */
#include "util/ProcessMutex.h"

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "support/TestHelpers.h"
#include "util/FLockProcessMutex.h"
#include "util/Log.h"

namespace {

using util::FLockProcessMutex;
using util::ProcessMutex;
using util::String;

// One byte messages between the test and a forked child.
class Channel {
public:
    Channel() { EXPECT_EQ(0, pipe(m_fds)); }
    ~Channel() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    void send(char c) { EXPECT_EQ(1, ::write(m_fds[1], &c, 1)); }
    // Blocks until a byte arrives, which is what makes one process wait for the other. A read cut
    // short by a signal is repeated; end of file or an error gives NUL, which no test sends.
    char receive() {
        char c = 0;
        ssize_t n;
        do {
            n = ::read(m_fds[0], &c, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1 ? c : '\0';
    }

private:
    int m_fds[2];
};

// Runs body in a forked child (which exits with its result) and returns the child's pid.
template <typename Body>
pid_t spawn(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Codes 98 and 99 lie outside the small numbers the bodies return, so an exception in the
        // child can be told from a failed step.
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        // The child must not return into the test runner. _exit also skips exit handlers and the
        // destructors of objects copied from the parent, so the parent's mutex is not torn down a
        // second time.
        _exit(code);
    }
    return pid;
}

int exitCodeOf(pid_t pid) {
    int status = 0;
    // Returns -1 if waiting failed and -2 if a signal ended the child. Neither can be mistaken for
    // an exit code, which is 0 to 255.
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

ino_t inodeOf(const std::string& path) {
    struct stat info;
    // 0 stands for a path that cannot be examined.
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

bool exists(const std::string& path) {
    struct stat info;
    // lstat looks at the entry itself, so a symbolic link without a target counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

// The child's held lock is the file now at path.
bool holdsFileAtPath(const FLockProcessMutex& mutex, const std::string& path) {
    struct stat byFd;
    // A lock can also be held on a file that has since been unlinked, where a process opening the
    // path would not meet it. Comparing inode numbers tells the two apart.
    return mutex.isLocked() && ::fstat(mutex.getFd(), &byFd) == 0 && byFd.st_ino == inodeOf(path);
}

TEST(ProcessMutexTest, SecondProcessIsBusyUntilTheFirstUnlocks) {
    testsupport::TempDir dir;
    const std::string path = dir.file("a.lck");
    FLockProcessMutex first(String(path.c_str()), -1);
    ASSERT_TRUE(first.tryLock());
    EXPECT_TRUE(first.isLocked());
    EXPECT_TRUE(first.tryLock());  // already held

    Channel toParent;
    Channel toChild;
    const pid_t child = spawn([&] {
        FLockProcessMutex second(String(path.c_str()), -1);
        // Busy is not an error: tryLock fails, isBusy is set and the last error stays 0.
        const bool busy = !second.tryLock() && second.isBusy() && second.getLastError() == 0;
        toParent.send(busy ? 'b' : 'x');
        // The second attempt must not start before the parent has unlocked, or it would find the
        // lock busy again.
        toChild.receive();  // the first has unlocked
        return second.tryLock() && !second.isBusy() ? 0 : 1;
    });
    // Unlocking waits for the child's report, so its first attempt surely ran while the lock was
    // held.
    EXPECT_EQ('b', toParent.receive());
    EXPECT_TRUE(first.unlock());
    EXPECT_FALSE(first.isLocked());
    EXPECT_TRUE(first.unlock());  // not locked: nothing to do
    toChild.send('u');
    EXPECT_EQ(0, exitCodeOf(child));
}

TEST(ProcessMutexTest, WaiterTakesOverALockFileReplacedMeanwhile) {
    enum class Replace { kByHand, kByLastHolder };
    for (Replace replace : {Replace::kByHand, Replace::kByLastHolder}) {
        SCOPED_TRACE(replace == Replace::kByHand ? "replaced" : "removed by its last holder");
        testsupport::TempDir dir;
        const std::string path = dir.file("b.lck");
        // Held by pointer so that one variant can destroy the mutex in the middle of the test.
        auto first = std::make_unique<FLockProcessMutex>(String(path.c_str()), -1);
        ASSERT_TRUE(first->lock());
        const ino_t original = inodeOf(path);

        Channel toParent;
        const pid_t child = spawn([&] {
            FLockProcessMutex waiter(String(path.c_str()), -1);
            // Failing here opens the present lock file and shows that it is held. The return
            // values 1 to 4 name the step that failed.
            if (waiter.tryLock() || !waiter.isBusy()) {
                return 1;
            }
            const ino_t opened = inodeOf(path);
            toParent.send('w');  // the old file is open; lock() now waits on it
            if (!waiter.lock()) {
                return 2;
            }
            if (!holdsFileAtPath(waiter, path)) {
                return 3;
            }
            return opened != 0 ? 0 : 4;
        });
        ASSERT_EQ('w', toParent.receive());
        if (replace == Replace::kByHand) {
            // The file is replaced before the unlock. The waiter then gains the lock on the old,
            // unlinked file and has to notice this and lock the new one.
            ASSERT_EQ(0, ::unlink(path.c_str()));
            ASSERT_TRUE(testsupport::writeFile(path, ""));
            // The first mutex still has the old file open, so its inode number cannot be given to
            // the new file.
            EXPECT_NE(original, inodeOf(path));
            EXPECT_TRUE(first->unlock());
        } else {
            first.reset();  // unlocks and, when it gets the lock back, removes the file
        }
        EXPECT_EQ(0, exitCodeOf(child));
        first.reset();
    }
}

TEST(ProcessMutexTest, LastHolderRemovesTheLockFile) {
    testsupport::TempDir dir;
    const std::string path = dir.file("c.lck");
    {
        ProcessMutex holder(String(path.c_str()));
        ASSERT_TRUE(holder.isValid());
        ASSERT_TRUE(holder.lock());
        struct stat info;
        ASSERT_EQ(0, ::lstat(path.c_str(), &info));
        // 022 is the write permission of group and others.
        EXPECT_EQ(0u, info.st_mode & 022u);  // never group- or world-writable
    }
    // Leaving the block destroyed the holder, and with it the lock file.
    EXPECT_FALSE(exists(path));
}

TEST(ProcessMutexTest, SymbolicLinkIsNotFollowed) {
    testsupport::TempDir dir;
    const std::string target = dir.file("target");
    const std::string path = dir.file("d.lck");
    // The link points to nothing. An open that followed it and created the file would make the
    // target, which the last check rules out.
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
    FLockProcessMutex mutex(String(path.c_str()), -1);
    EXPECT_FALSE(mutex.tryLock());
    EXPECT_FALSE(mutex.isBusy());
    EXPECT_EQ(ELOOP, mutex.getLastError());
    EXPECT_FALSE(exists(target));
}

TEST(ProcessMutexTest, FifoAtThePathFailsInsteadOfHanging) {
    testsupport::TempDir dir;
    const std::string path = dir.file("g.lck");
    // Opening a FIFO normally blocks until the other end is opened. ENXIO is what a non-blocking
    // open for writing returns when there is no reader.
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    FLockProcessMutex mutex(String(path.c_str()), -1);
    EXPECT_FALSE(mutex.tryLock());
    EXPECT_FALSE(mutex.isBusy());
    EXPECT_EQ(ENXIO, mutex.getLastError());
}

class LockWithRetriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr));
        m_log = new util::Log(m_pool);
        m_log->setConsoleLevel(util::Log::kDebug);
        // The file level is off; only console output is needed, which the tests capture from
        // stderr.
        m_log->setFileLevel(util::Log::kNone);
    }
    void TearDown() override {
        // The log was made from the pool, so it goes first.
        delete m_log;
        apr_pool_destroy(m_pool);
    }

    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        // Moves on by one character after each hit, so overlapping matches would count too.
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    apr_pool_t* m_pool = nullptr;
    util::Log* m_log = nullptr;
};

TEST_F(LockWithRetriesTest, BusyAfterAllAttemptsIsAFailure) {
    testsupport::TempDir dir;
    const std::string path = dir.file("e.lck");
    // A second open file description conflicts like another process.
    FLockProcessMutex other(String(path.c_str()), -1);
    ASSERT_TRUE(other.lock());
    ProcessMutex holder(String(path.c_str()));
    testing::internal::CaptureStderr();
    // Three attempts give three busy messages and one final failure. The wait of 1000 is logged as
    // 0.001s, so it counts microseconds.
    EXPECT_EQ(ProcessMutex::kBusy, holder.lockWithRetries(3, 1000, m_log));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(holder.isLocked());
    EXPECT_EQ(1, count(output, "Try to acquire interprocess lock for " + path));
    EXPECT_EQ(3, count(output, "Interprocess lock busy ("));
    EXPECT_NE(std::string::npos,
              output.find("Interprocess lock busy (3. try). Try again in 0.001s... (lock: " + path));
    EXPECT_NE(
        std::string::npos,
        output.find("Interprocess lock failed to be acquired 3 times - lock not active! (lock: " + path));

    ASSERT_TRUE(other.unlock());
    testing::internal::CaptureStderr();
    // The static form takes the holder as a pointer, which may be null, and otherwise gives the
    // same results.
    EXPECT_EQ(0, ProcessMutex::lockWithRetries(&holder, 3, 1000, m_log));
    const std::string armed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(holder.isLocked());
    EXPECT_EQ(0, count(armed, "Interprocess lock busy ("));
    EXPECT_NE(std::string::npos, armed.find("Interprocess lock successfully armed. (lock: " + path));
    // Without a log nothing is written, the result is the same.
    EXPECT_EQ(0, holder.lockWithRetries(1, 0, nullptr));
}

TEST_F(LockWithRetriesTest, ErrorsAndMissingHolder) {
    ProcessMutex holder(String("/nonexistent/qv/f.lck"));
    testing::internal::CaptureStderr();
    // The directory does not exist, so trying again is pointless: the error comes back without any
    // busy message although five attempts were allowed.
    EXPECT_EQ(ENOENT, holder.lockWithRetries(5, 1000, m_log));
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, count(output, "Interprocess lock busy ("));
    EXPECT_NE(std::string::npos,
              output.find("Interprocess lock failed with error - lock not active! Error: "));
    EXPECT_NE(std::string::npos, output.find(" (2) (lock: /nonexistent/qv/f.lck, time-stamp: "));

    testing::internal::CaptureStderr();
    // A null holder has its own result and message, and nothing is tried.
    EXPECT_EQ(ProcessMutex::kNoLock, ProcessMutex::lockWithRetries(nullptr, 3, 1000, m_log));
    output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("Interprocess lock failed to be created - lock not active!"));
}

}  // namespace
