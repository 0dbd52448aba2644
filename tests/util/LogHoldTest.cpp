#include "util/LogHold.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using util::Log;
using util::LogHold;

class LogHoldTest : public testsupport::LogFixture {
protected:
    LogHoldTest() : testsupport::LogFixture(Log::kInfo) {}
};

// Lines of a thread with a hold installed are kept (none reaches the console), with the moment and thread
// they were logged at; another thread's lines are written at once; write() writes the kept ones in their
// order, and the log's folding of repeats applies to them as to any.
TEST_F(LogHoldTest, KeepsTheInstalledThreadsLinesUntilWritten) {
    LogHold hold;
    std::string whileHeld;
    std::string kept;
    const std::string console = testsupport::consoleOutput(*m_log, Log::kInfo, [&] {
        {
            LogHold::Scope scope(&hold);
            m_log->logFormatted(Log::kInfo, "first %d", 1);
            m_log->log(Log::kWarning, "second");
            m_log->log(Log::kWarning, "second");
            m_log->log(Log::kFine, "below the thresholds");
            std::thread other([&] { m_log->log(Log::kInfo, "other thread"); });
            other.join();
            EXPECT_EQ(&hold, LogHold::current());
        }
        EXPECT_EQ(nullptr, LogHold::current());
        m_log->log(Log::kInfo, "after the scope");
        EXPECT_EQ(3u, hold.size());
    });
    EXPECT_EQ(std::string::npos, console.find("first 1")) << console;
    EXPECT_NE(std::string::npos, console.find("other thread")) << console;
    EXPECT_NE(std::string::npos, console.find("after the scope")) << console;
    kept = testsupport::consoleOutput(*m_log, Log::kInfo, [&] { EXPECT_EQ(3u, hold.write()); });
    const size_t first = kept.find("info    [] first 1");
    const size_t second = kept.find("warning [] second");
    ASSERT_NE(std::string::npos, first) << kept;
    ASSERT_NE(std::string::npos, second) << kept;
    EXPECT_LT(first, second);
    EXPECT_EQ(1u, testsupport::occurrences(kept, "second")) << "the repeat is folded\n" << kept;
    EXPECT_EQ(0u, hold.size());
    EXPECT_EQ("", testsupport::consoleOutput(*m_log, Log::kInfo, [&] { EXPECT_EQ(0u, hold.write()); }));
}

// The log file is held back alike: nothing of a held line reaches the file (nor opens it) before write().
TEST_F(LogHoldTest, TheLogFileGetsNothingUntilWritten) {
    testsupport::TempDir dir;
    m_log->setConsoleLevel(Log::kNone);
    m_log->setFileLevel(Log::kInfo);
    ASSERT_EQ(0, m_log->setFile(false, util::String(dir.file("qv_hold.log").c_str()), 1, false, true));
    m_log->log(Log::kInfo, "before the hold");
    LogHold hold;
    {
        LogHold::Scope scope(&hold);
        m_log->log(Log::kWarning, "held for the file");
    }
    // Whatever the log named its file in the directory.
    const auto files = [&] {
        m_log->flush();
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            all += testsupport::readFile(entry.path().string());
        }
        return all;
    };
    EXPECT_EQ(std::string::npos, files().find("held for the file"));
    hold.write();
    const std::string after = files();
    EXPECT_NE(std::string::npos, after.find("before the hold")) << after;
    EXPECT_NE(std::string::npos, after.find("held for the file")) << after;
}

// Scopes nest: the inner one's end installs the outer hold again; end() ends a scope early, once.
TEST_F(LogHoldTest, ScopesNestAndEndOnce) {
    LogHold outer;
    LogHold inner;
    LogHold::Scope a(&outer);
    {
        LogHold::Scope b(&inner);
        m_log->log(Log::kInfo, "inner");
        b.end();
        EXPECT_EQ(&outer, LogHold::current());
        m_log->log(Log::kInfo, "outer");
    }
    EXPECT_EQ(&outer, LogHold::current());
    a.end();
    a.end();
    EXPECT_EQ(nullptr, LogHold::current());
    EXPECT_EQ(1u, inner.size());
    EXPECT_EQ(1u, outer.size());
}

// What does not fit is counted, never kept, and write() says how many lines were dropped.
TEST_F(LogHoldTest, LinesBeyondTheCapAreCountedAndTold) {
    LogHold hold;
    const std::string big(64 * 1024, 'x');
    {
        LogHold::Scope scope(&hold);
        for (int i = 0; i < 20; ++i) {
            m_log->log(Log::kInfo, big.c_str());
            m_log->logFormatted(Log::kInfo, "line %d", i);
        }
    }
    EXPECT_LT(hold.size(), 40u);
    const std::string written = testsupport::consoleOutput(*m_log, Log::kInfo, [&] { hold.write(); });
    EXPECT_LE(written.size(), LogHold::kMaxBytes + 64 * 1024);
    EXPECT_NE(std::string::npos, written.find("log lines held back while threads stood still were dropped"))
        << written.substr(written.size() - 300);
}

}  // namespace
