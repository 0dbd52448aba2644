// Logs across fork: the log's own fork handlers (process-wide state, hence this binary of its own).

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/TestHelpers.h"
#include "util/ForkableLog.h"
#include "util/Log.h"

namespace {

using testsupport::listDir;
using testsupport::readFile;
using testsupport::TempDir;
using util::ForkableLog;
using util::Log;
using util::String;

// A child that hangs is ended by this alarm, so a hang shows as a failed test, not a stuck one. Generous:
// a forked child of a sanitizer build on a busy machine may take seconds.
constexpr unsigned kChildAlarmSeconds = 30;

class LogForkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr)); }
    void TearDown() override { apr_pool_destroy(m_pool); }

    apr_pool_t* m_pool = nullptr;
};

// Ends a child at once, like _exit but past the sanitizers' exit checks: a thread of the parent that had
// finished but was not joined yet at the fork would count as a leak of the child.
[[noreturn]] void exitChild(int code) {
    syscall(SYS_exit_group, code);
    _exit(code);
}

// The child's exit code, or minus the signal that ended it.
int waitChild(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        return -1000;
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1001;
}

// A log whose next file write stops inside the log's lock until the test lets it go, or until the bound
// passes (with the log's fork handlers a fork waits for the lock, so the test cannot let it go before).
template <typename Base>
class HoldingLog : public Base {
public:
    explicit HoldingLog(apr_pool_t* pool) : Base(pool) {}

    void holdNextWrite(std::chrono::milliseconds bound) {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        m_holdNext = true;
        m_bound = bound;
    }
    bool waitUntilHolding() {
        std::unique_lock<std::mutex> lock(m_holdMutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_holding; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        m_released = true;
        m_changed.notify_all();
    }

    void prepareFile() override {
        {
            std::unique_lock<std::mutex> lock(m_holdMutex);
            if (m_holdNext) {
                m_holdNext = false;
                m_holding = true;
                m_changed.notify_all();
                m_changed.wait_for(lock, m_bound, [this] { return m_released; });
            }
        }
        Base::prepareFile();
    }

private:
    std::mutex m_holdMutex;
    std::condition_variable m_changed;
    std::chrono::milliseconds m_bound{0};
    bool m_holdNext = false;
    bool m_holding = false;
    bool m_released = false;
};

template <typename Base>
void forkWhileAnotherThreadHoldsTheLock(apr_pool_t* pool, const TempDir& dir) {
    HoldingLog<Base> log(pool);
    log.setConsoleLevel(Log::kNone);
    log.setFileLevel(Log::kFinest);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_h.log").c_str()), 1000000, false, true));
    log.holdNextWrite(std::chrono::milliseconds(300));
    std::thread writer([&log] { log.log(Log::kInfo, "written while a fork happens"); });
    ASSERT_TRUE(log.waitUntilHolding());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(kChildAlarmSeconds);
        log.log(Log::kInfo, "from the child");
        log.flush();
        exitChild(0);
    }
    log.release();
    writer.join();
    EXPECT_EQ(0, waitChild(child)) << "the child hung on the log's lock";
    log.log(Log::kInfo, "from the parent");
    log.flush();
    const std::string content = readFile(dir.file("qv_h.0.log"));
    EXPECT_NE(std::string::npos, content.find("] written while a fork happens\n"));
    EXPECT_NE(std::string::npos, content.find("] from the child\n"));
    EXPECT_NE(std::string::npos, content.find("] from the parent\n"));
}

TEST_F(LogForkTest, ChildForkedWhileAnotherThreadHoldsTheLockCanLog) {
    TempDir dir;
    forkWhileAnotherThreadHoldsTheLock<Log>(m_pool, dir);
}

TEST_F(LogForkTest, ChildForkedWhileAnotherThreadHoldsTheForkableLogsLockCanLog) {
    TempDir dir;
    forkWhileAnotherThreadHoldsTheLock<ForkableLog>(m_pool, dir);
}

// Forks `forks` times while step() runs over and over on a thread of its own, each fork after ten more steps;
// every child writes "child <i> entry" into the log it inherited. True when no child hung (the first hung
// one ends the forking), and every child's entry is in file then.
bool forksBeside(Log& log, const std::function<void()>& step, int forks, const std::string& file) {
    std::atomic<bool> stop{false};
    std::atomic<long> steps{0};
    std::thread busy([&] {
        while (!stop.load()) {
            step();
            steps.fetch_add(1);
        }
    });
    int hung = 0;
    for (int i = 0; i < forks && hung == 0; ++i) {
        const long before = steps.load();
        while (steps.load() < before + 10) {
            std::this_thread::yield();
        }
        const pid_t child = fork();
        if (child == 0) {
            alarm(kChildAlarmSeconds);
            log.logFormatted(Log::kInfo, "child %d entry", i);
            exitChild(0);
        }
        hung += child < 0 || waitChild(child) != 0 ? 1 : 0;
    }
    stop.store(true);
    busy.join();
    EXPECT_EQ(0, hung) << "a child hung in its first log entry";
    const std::string content = readFile(file);
    for (int i = 0; i < forks && hung == 0; ++i) {
        EXPECT_NE(std::string::npos, content.find("] child " + std::to_string(i) + " entry\n")) << i;
    }
    return hung == 0;
}

TEST_F(LogForkTest, ForksBesideALoggingThreadNeverHang) {
    TempDir dir;
    Log log(m_pool);
    log.setConsoleLevel(Log::kNone);
    log.setFileLevel(Log::kFinest);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_l.log").c_str()), 100000000, false, true));
    int written = 0;
    forksBeside(
        log, [&] { log.logFormatted(Log::kInfo, "logger entry %d", written++); }, 8, dir.file("qv_l.0.log"));
}

TEST_F(LogForkTest, ChildLogsWhileAnotherThreadConvertsTimes) {
    // The host converts times on a thread of its own (the C library does that under a lock of its own) while
    // it forks: the child's first log entry must not need that lock.
    TempDir dir;
    Log log(m_pool);
    log.setConsoleLevel(Log::kNone);
    log.setFileLevel(Log::kFinest);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_t.log").c_str()), 1000000, false, true));
    log.log(Log::kInfo, "opened by the parent");  // the children write into the file they inherit
    char text[64];
    forksBeside(
        log,
        [&] {
            const time_t now = time(nullptr);
            struct tm local;
            localtime_r(&now, &local);
            strftime(text, sizeof text, "%c %Z", &local);
        },
        16, dir.file("qv_t.0.log"));
}

void writeEntries(Log& log, const char* who, int count) {
    for (int i = 0; i < count; ++i) {
        log.logFormatted(Log::kInfo, "%s entry %d %s", who, i, "..........................................");
    }
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(LogForkTest, ForkableLogForkedBeforeItsFirstEntryKeepsOneFileSet) {
    TempDir dir;
    ForkableLog log(m_pool);
    log.setConsoleLevel(Log::kNone);
    log.setFileLevel(Log::kFinest);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_f.log").c_str()), 1000, false, true));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(kChildAlarmSeconds);
        writeEntries(log, "child", 6);
        exitChild(0);
    }
    ASSERT_EQ(0, waitChild(child));
    writeEntries(log, "parent", 6);

    // Parent and child wrote into the same set of files and rotated it once between them.
    const std::string first = readFile(dir.file("qv_f.0.log"));
    const std::string second = readFile(dir.file("qv_f.1.log"));
    EXPECT_EQ(2u, listDir(dir.path()).size());
    EXPECT_EQ(6, countOf(first, "] child entry"));
    EXPECT_EQ(6, countOf(first + second, "] parent entry"));
    EXPECT_GT(countOf(second, "] parent entry"), 0);
    EXPECT_EQ(1u, log.getSharedCurrentIndex());
    EXPECT_EQ(second.size(), log.getSharedByteCount(1));
}

}  // namespace
