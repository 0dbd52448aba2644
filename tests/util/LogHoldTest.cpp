#include "util/LogHold.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/TestHelpers.h"
#include "util/Log.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZED_HEAP 1
#endif
#if defined(QV_SANITIZED_HEAP)
// The sanitizers' runtime (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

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

// Bytes of the heap in use: what the allocator handed out and has not taken back, with its own overhead (the
// sanitizers' allocators tell the bytes asked for).
size_t heapInUse() {
#if defined(QV_SANITIZED_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The number of the line in a written text ("#0000123"), -1 when it has none.
long lineNumber(const std::string& line) {
    const size_t at = line.find('#');
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + 1, nullptr, 10);
}

// The count a written "N log lines held back ... were dropped" tells, 0 when there is no such line.
unsigned long long droppedCount(const std::string& written) {
    const std::string tail = " log lines held back while threads stood still were dropped";
    const size_t at = written.find(tail);
    if (at == std::string::npos) {
        return 0;
    }
    size_t begin = at;
    while (begin > 0 && written[begin - 1] >= '0' && written[begin - 1] <= '9') {
        --begin;
    }
    return std::strtoull(written.c_str() + begin, nullptr, 10);
}

// A hold filled past its cap keeps every line above fine and the lines that close a stand-still: the held
// fine lines go first (the oldest first), then a new fine line that finds the hold full; only where lines
// above fine alone fill it do the oldest of them go. The written lines keep the order they were logged in,
// and the count of the dropped ones is told.
TEST_F(LogHoldTest, FineLinesGoFirstAndTheClosingLinesStay) {
    struct Run {
        int32_t level;
        int count;
        const char* text;
        // Whether the run's last line must be written.
        bool stays;
    };
    struct Case {
        const char* name;
        std::vector<Run> runs;
    };
    const std::string padding(80, 'p');
    const std::vector<Case> cases = {
        {"fine lines past the cap around the suspension's lines and a give-up",
         {{Log::kFine, 12000, "Thread 'worker' will be suspended.", false},
          {Log::kInfo, 1, "7000 threads are suspended", true},
          {Log::kFiner, 12000, "Sending ThreadInfo of worker", false},
          {Log::kWarning, 1, "Thread 'worker' could not be resumed", true},
          {Log::kSevere, 1, "the dump was given up", true},
          {Log::kFinest, 100, "finest", false},
          {Log::kInfo, 1, "All threads resumed", true}}},
        {"warnings alone past the cap, then the closing line",
         {{Log::kInfo, 1, "7000 threads are suspended", false},
          {Log::kWarning, 12000, "Error while suspending thread 'worker'", true},
          {Log::kFine, 10, "Thread 'worker' successfully resumed.", false},
          {Log::kInfo, 1, "All threads resumed", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->setConsoleLevel(Log::kFinest);
        LogHold hold;
        long logged = 0;
        std::vector<long> lastOfRun;
        {
            LogHold::Scope scope(&hold);
            for (const Run& run : c.runs) {
                for (int i = 0; i < run.count; ++i) {
                    m_log->logFormatted(run.level, "%s %s #%07ld", run.text,
                                        run.count > 1 ? padding.c_str() : "", logged++);
                }
                lastOfRun.push_back(logged - 1);
            }
        }
        size_t written = 0;
        const std::string out =
            testsupport::consoleOutput(*m_log, Log::kFinest, [&] { written = hold.write(); });
        for (size_t r = 0; r < c.runs.size(); ++r) {
            if (c.runs[r].stays) {
                char number[16];
                std::snprintf(number, sizeof number, "#%07ld", lastOfRun[r]);
                const size_t at = out.find(number);
                ASSERT_NE(std::string::npos, at) << c.runs[r].text;
                const size_t line = out.rfind('\n', at);
                const size_t begin = line == std::string::npos ? 0 : line + 1;
                EXPECT_NE(std::string::npos, out.substr(begin, at - begin).find(c.runs[r].text))
                    << c.runs[r].text;
            }
        }
        long previous = -1;
        size_t lines = 0;
        for (size_t begin = 0; begin < out.size();) {
            size_t end = out.find('\n', begin);
            end = end == std::string::npos ? out.size() : end;
            const long number = lineNumber(out.substr(begin, end - begin));
            if (number >= 0) {
                EXPECT_GT(number, previous) << "in the order they were logged";
                previous = number;
                ++lines;
            }
            begin = end + 1;
        }
        EXPECT_EQ(written, lines);
        EXPECT_LT(lines, static_cast<size_t>(logged)) << "the cap was reached";
        EXPECT_EQ(static_cast<unsigned long long>(logged) - lines, droppedCount(out));
    }
}

// The cap bounds the memory a hold takes, not only its text: lines of every length, past the cap, take at
// most a little more than the cap of the heap, and all of it comes back once they are written.
TEST_F(LogHoldTest, AFullHoldTakesAboutItsCapOfMemory) {
    struct Case {
        const char* name;
        size_t textLength;
    };
    const Case cases[] = {{"short lines", 8}, {"lines of a hundred bytes", 100}, {"long lines", 4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text(c.textLength, 't');
        m_log->setConsoleLevel(Log::kFinest);
        LogHold hold;
        const size_t lines = 4 * LogHold::kMaxBytes / (c.textLength + 16);
        const size_t before = heapInUse();
        {
            LogHold::Scope scope(&hold);
            for (size_t i = 0; i < lines; ++i) {
                m_log->logFormatted(Log::kFine, "%zu%s", i, text.c_str());
            }
        }
        const size_t filled = heapInUse() - before;
        EXPECT_LE(filled, LogHold::kMaxBytes + LogHold::kMaxBytes / 4) << hold.size() << " lines kept";
        EXPECT_GE(filled, LogHold::kMaxBytes / 2) << "the hold is full";
        m_log->setConsoleLevel(Log::kNone);
        hold.write();
        const size_t after = heapInUse();
        EXPECT_LE(after, before + 64 * 1024);
    }
}

}  // namespace
