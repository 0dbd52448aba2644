/*
 * Drives a log against real temporary directories and checks the names, contents and modes it
 * leaves there, and which old files it deletes. setFile settles the name, creates missing
 * directories and prunes old logs, but the file itself opens with the first entry, so tests call
 * setFile, log something and then look at the disk. A size limit of 1 makes every entry after the
 * first rotate, which lets a test step through the rotation. The fourth argument of setFile puts
 * the process id into the name; the fifth decides whether the given size is used at all.
 */
#include "util/LogFiles.h"

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using util::Log;
using util::String;

// The logs are locals of the tests, so they are gone before TearDown destroys the pool they were
// made from.
class LogFilesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr)); }
    void TearDown() override { apr_pool_destroy(m_pool); }

    // A log that writes every entry to its file only.
    Log* fileOnly(Log& log) {
        // Keeps entries out of the captured stderr. Failures to open a file are still reported
        // there.
        log.setConsoleLevel(Log::kNone);
        log.setFileLevel(Log::kFinest);
        return &log;
    }

    apr_pool_t* m_pool = nullptr;
    const std::string m_pid = std::to_string(getpid());
};

// Looks at the entry itself, not at what a link points to, so a link counts as existing even when
// its target is gone.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

void setModificationTime(const std::string& path, long seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times));
}

// Gives the permission bits with setuid, setgid and sticky, or -1 when the file cannot be
// examined.
int modeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The index runs from 0 to 4 and then wraps to 1, not 0, so the file with the start of the log
// survives. Entries 0 to 4 fill files 0 to 4, entry 5 replaces file 1 and entry 6 replaces file 2.
TEST_F(LogFilesTest, RotationCycleOnDisk) {
    TempDir dir;
    Log log(m_pool);
    fileOnly(log);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_r.log").c_str()), 1, true, true));
    EXPECT_FALSE(log.isFileOpen());
    std::vector<int> indexes;
    for (int i = 0; i < 7; ++i) {
        log.logFormatted(Log::kInfo, "entry %d", i);
        indexes.push_back(log.getRotationIndex());
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 1, 2}), indexes);
    const std::string stem = dir.file("qv_r_" + m_pid);
    const char* expected[] = {"entry 0", "entry 5", "entry 6", "entry 3", "entry 4"};
    for (int index = 0; index < 5; ++index) {
        SCOPED_TRACE(index);
        const std::string content = readFile(stem + "." + std::to_string(index) + ".log");
        EXPECT_NE(std::string::npos, content.find(expected[index]));
        // One line per file shows that a reused file was emptied first, not appended to.
        EXPECT_EQ(1u, std::count(content.begin(), content.end(), '\n'));
    }
    EXPECT_STREQ((stem + ".2.log").c_str(), log.getFileName().c_str());
    // The owner must be able to write and everyone to read, while group and others must not have
    // write permission.
    EXPECT_EQ(0644, modeOf(stem + ".0.log") & 0644);
    EXPECT_EQ(0, modeOf(stem + ".0.log") & 0022);
}

// The reader asks for the stream without any locking of its own while each entry of the main
// thread switches files.
TEST_F(LogFilesTest, FileStreamReadableWhileRotating) {
    TempDir dir;
    Log log(m_pool);
    fileOnly(log);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_w.log").c_str()), 1, false, true));
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (log.getFileStream() != nullptr) {
                seen.fetch_add(1);
            }
        }
    });
    // Goes on past 200 entries until the reader has seen a stream at least once; otherwise a late
    // reader thread could leave the test with no overlap.
    for (int i = 0; i < 200 || seen.load() == 0; ++i) {
        log.logFormatted(Log::kInfo, "entry %d", i);
    }
    done.store(true);
    reader.join();
    EXPECT_NE(nullptr, log.getFileStream());
}

// The cap is 1073741824 bytes, 1 GiB. Five times that, a negative size and any size given with the
// limit off all end at the cap, while 100 and 0 stay as asked.
TEST_F(LogFilesTest, MaximumSizeIsCapped) {
    const struct {
        int64_t requested;
        bool limit;
        int64_t expected;
    } cases[] = {
        {5LL * 1073741824LL, true, 1073741824LL},
        {-1, true, 1073741824LL},
        {100, false, 1073741824LL},
        {100, true, 100},
        {0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        TempDir dir;
        Log log(m_pool);
        ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_m.log").c_str()), c.requested, false, c.limit));
        EXPECT_EQ(c.expected, log.getMaxFileSize());
    }
}

TEST_F(LogFilesTest, TakenNameGetsCounter) {
    TempDir dir;
    const std::string taken = dir.file("qv_a_" + m_pid + ".0.log");
    ASSERT_TRUE(writeFile(taken, "older process\n"));
    Log log(m_pool);
    fileOnly(log);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_a.log").c_str()), 1, true, true));
    log.log(Log::kInfo, "first");
    // The counter goes between the process id and the index and belongs to the whole set: the next
    // file is (1).1, although the plain .1 name is free.
    EXPECT_STREQ(dir.file("qv_a_" + m_pid + "(1).0.log").c_str(), log.getFileName().c_str());
    log.log(Log::kInfo, "second");
    EXPECT_STREQ(dir.file("qv_a_" + m_pid + "(1).1.log").c_str(), log.getFileName().c_str());
    EXPECT_EQ("older process\n", readFile(taken));
    EXPECT_STREQ(dir.file("qv_a.log").c_str(), log.getRequestedFileName().c_str());
}

// With no extension to put the index in front of, it goes at the end of the name.
TEST_F(LogFilesTest, NameWithoutExtension) {
    TempDir dir;
    Log log(m_pool);
    fileOnly(log);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("agent").c_str()), 1, false, true));
    log.log(Log::kInfo, "one");
    log.log(Log::kInfo, "two");
    EXPECT_TRUE(exists(dir.file("agent.0")));
    EXPECT_TRUE(exists(dir.file("agent.1")));
}

// The two links meet different rules. At the first file's name a link counts as taken and the log
// moves on to a counter; at a rotation name, where an old file would be overwritten, the open is
// refused.
TEST_F(LogFilesTest, SymbolicLinksAreNotFollowed) {
    TempDir dir;
    TempDir other;
    const std::string target = other.file("victim");
    ASSERT_TRUE(writeFile(target, "precious\n"));
    ASSERT_EQ(0, symlink(target.c_str(), dir.file("qv_s.0.log").c_str()));
    // The first link pushes the log to the (1) set, so this is the name its first rotation will
    // want.
    ASSERT_EQ(0, symlink(target.c_str(), dir.file("qv_s(1).1.log").c_str()));
    Log log(m_pool);
    fileOnly(log);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_s.log").c_str()), 1, false, true));
    log.log(Log::kInfo, "first");
    EXPECT_STREQ(dir.file("qv_s(1).0.log").c_str(), log.getFileName().c_str());
    testing::internal::CaptureStderr();
    log.log(Log::kInfo, "second");  // rotation onto the link fails
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, error.find("Cannot open log file '" + dir.file("qv_s(1).1.log") + "'"));
    EXPECT_FALSE(log.isFileOpen());
    EXPECT_EQ("precious\n", readFile(target));
}

// Opening a FIFO for writing can block until somebody reads it, so a log that accepted one could
// hang its process.
TEST_F(LogFilesTest, NonRegularFileAtALogNameIsRefused) {
    TempDir dir;
    // A FIFO at the rotation name and, later, at the name of the first file.
    ASSERT_EQ(0, mkfifo(dir.file("qv_p.1.log").c_str(), 0600));
    Log log(m_pool);
    fileOnly(log);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_p.log").c_str()), 1, false, true));
    log.log(Log::kInfo, "first");
    ASSERT_TRUE(log.isFileOpen());
    testing::internal::CaptureStderr();
    log.log(Log::kInfo, "second");  // rotation onto the FIFO fails
    std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              error.find("Cannot open log file '" + dir.file("qv_p.1.log") + "': not a regular file\n"));
    EXPECT_FALSE(log.isFileOpen());

    ASSERT_EQ(0, unlink(dir.file("qv_p.0.log").c_str()));
    ASSERT_EQ(0, mkfifo(dir.file("qv_p.0.log").c_str(), 0600));
    Log second(m_pool);
    fileOnly(second);
    // The limit of 1000 keeps this log on its first file, so that only the reopen below meets the
    // next FIFO.
    ASSERT_EQ(0, second.setFile(false, String(dir.file("qv_p.log").c_str()), 1000, false, true));
    second.log(Log::kInfo, "first");  // the taken name gets a counter
    EXPECT_STREQ(dir.file("qv_p(1).0.log").c_str(), second.getFileName().c_str());
    second.closeFile();
    ASSERT_EQ(0, unlink(dir.file("qv_p(1).0.log").c_str()));
    ASSERT_EQ(0, mkfifo(dir.file("qv_p(1).0.log").c_str(), 0600));
    testing::internal::CaptureStderr();
    // The name was a regular file when the log opened it, so the type has to be checked again on
    // reopening.
    second.reopenForAppend();
    error = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              error.find("Cannot open log file '" + dir.file("qv_p(1).0.log") + "': not a regular file\n"));
    EXPECT_FALSE(second.isFileOpen());
}

// A new directory takes its parent's permissions without write for group and others: 01777 gives
// 0755 and 0750 stays 0750.
TEST_F(LogFilesTest, DirectoriesNeverGroupOrWorldWritable) {
    TempDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
    // Set separately because the process's umask applies to mkdir but not to chmod.
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));  // like /tmp
    Log log(m_pool);
    fileOnly(log);
    // No entry is logged, so both missing levels come from setFile alone.
    ASSERT_EQ(0, log.setFile(false, String((shared + "/a/b/qv_d.log").c_str()), 1000, false, true));
    EXPECT_EQ(0755, modeOf(shared + "/a") & 0777);
    EXPECT_EQ(0755, modeOf(shared + "/a/b") & 0777);
    EXPECT_STREQ((shared + "/a/b").c_str(), log.getDirectory().c_str());

    const std::string restricted = dir.file("restricted");
    ASSERT_EQ(0, mkdir(restricted.c_str(), 0700));
    ASSERT_EQ(0, chmod(restricted.c_str(), 0750));
    Log second(m_pool);
    ASSERT_EQ(0, second.setFile(false, String((restricted + "/logs/qv_d.log").c_str()), 1000, false, true));
    EXPECT_EQ(0750, modeOf(restricted + "/logs") & 0777);
}

// A failed setFile leaves the log free to be set again, while the first success is final: the
// later call for qv_g returns 0 too, but entries still go to qv_f.
TEST_F(LogFilesTest, SetFileOnceAndRetryAfterFailure) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("plain"), "x"));
    Log log(m_pool);
    fileOnly(log);
    testing::internal::CaptureStderr();
    EXPECT_EQ(APR_EINVAL, log.setFile(false, String(""), 1000, false, true));
    // Here "plain" is a regular file, so no directory can be made below it.
    EXPECT_NE(0, log.setFile(false, String(dir.file("plain/sub/qv_f.log").c_str()), 1000, false, true));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Cannot create directory"));
    // An entry between the failure and the retry must not keep the retried file from opening.
    testing::internal::CaptureStderr();
    // There is no file to take this entry yet. It is kept and must appear in qv_f.0.log once that
    // opens.
    log.log(Log::kInfo, "between");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, log.setFile(false, String(dir.file("qv_f.log").c_str()), 1000, false, true));
    EXPECT_EQ(0, log.setFile(false, String(dir.file("qv_g.log").c_str()), 1000, false, true));
    log.log(Log::kInfo, "x");
    EXPECT_TRUE(log.isFileOpen());
    EXPECT_STREQ(dir.file("qv_f.0.log").c_str(), log.getFileName().c_str());
    const std::string content = readFile(dir.file("qv_f.0.log"));
    EXPECT_NE(std::string::npos, content.find("] between\n"));
    EXPECT_NE(std::string::npos, content.find("] x\n"));
}

// The working directory belongs to the whole process, so it is put back for the tests that follow.
// The log ends in the inner scope, while its relative name still resolves to the temporary
// directory.
TEST_F(LogFilesTest, BareNameLivesInWorkingDirectory) {
    TempDir dir;
    char saved[4096];
    ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    {
        Log log(m_pool);
        fileOnly(log);
        EXPECT_EQ(0, log.setFile(false, String("qv_bare.log"), 1000, false, true));
        log.log(Log::kInfo, "here");
        EXPECT_STREQ(".", log.getDirectory().c_str());
    }
    ASSERT_EQ(0, chdir(saved));
    struct stat info;
    ASSERT_EQ(0, stat(dir.file("qv_bare.0.log").c_str(), &info));
    // The name as requested, without an index, is not created.
    EXPECT_NE(0, lstat(dir.file("qv_bare.log").c_str(), &info));
}

TEST_F(LogFilesTest, ReopenForAppendContinues) {
    TempDir dir;
    Log log(m_pool);
    fileOnly(log);
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_o.log").c_str()), 100000, false, true));
    log.log(Log::kInfo, "before");
    log.closeFile();
    // Has to continue the same file with its contents kept; emptying it would lose "before".
    log.reopenForAppend();
    EXPECT_TRUE(log.isFileOpen());
    log.log(Log::kInfo, "after");
    const std::string content = readFile(dir.file("qv_o.0.log"));
    EXPECT_NE(std::string::npos, content.find("before"));
    EXPECT_NE(std::string::npos, content.find("after"));
}

// This check decides which files ageing may delete, so a near miss must be refused. An index is 0
// to 4, a process id 1 to 4194304 and a counter 1 to 100000, none with leading zeros. The log's
// own prefix may come without a process id, as in qv_a.1.log. Other names starting with qv_ are
// accepted with one, as in qv_other_12.4.log.
TEST_F(LogFilesTest, AgentLogNames) {
    const struct {
        const char* name;
        const char* prefix;
        const char* suffix;
        bool expected;
    } cases[] = {
        {"qv_a_4711.0.log", "qv_a", ".log", true},
        {"qv_a_4711(2).3.log", "qv_a", ".log", true},
        {"qv_a.1.log", "qv_a", ".log", true},
        {"qv_a(1).1.log", "qv_a", ".log", true},
        {"qv_a.log", "qv_a", ".log", false},
        {"qv_other_12.4.log", "qv_a", ".log", true},
        {"qv_other.log", "qv_a", ".log", false},
        {"qv_readme.log", "qv_a", ".log", false},
        {"qv_a_x.0.log", "qv_a", ".log", false},
        {"agent.0", "agent", "", true},
        {"agent_1(1).2", "agent", "", true},
        {"agentfoo.0", "agent", "", false},
        {"agent", "agent", "", false},
        {"agent.", "agent", "", false},
        {"agent.0.bak", "agent", "", false},
        {"readme.txt", "qv_a", ".log", false},
        {"qv_a_1.0.log.gz", "qv_a", ".log", false},
        {"qv_a_4194304(100000).4.log", "qv_a", ".log", true},
        {"qv_other_4194304(100000).4.log", "qv_a", ".log", true},
        // Only what a log writes: an index within the rotation, a pid that can be one, a counter from 1.
        {"qv_backup_2023.12.log", "qv_a", ".log", false},
        {"syslog.2024", "syslog", "", false},
        {"syslog.5", "syslog", "", false},
        {"qv_a.5.log", "qv_a", ".log", false},
        {"qv_a.00.log", "qv_a", ".log", false},
        {"qv_a_4711.01.log", "qv_a", ".log", false},
        {"qv_other_12.7.log", "qv_a", ".log", false},
        {"qv_other_0.1.log", "qv_a", ".log", false},
        {"qv_other_0123.1.log", "qv_a", ".log", false},
        {"qv_other_4194305.1.log", "qv_a", ".log", false},
        {"qv_other_99999999999999999999.1.log", "qv_a", ".log", false},
        {"qv_a_0.1.log", "qv_a", ".log", false},
        {"qv_a_4711(0).1.log", "qv_a", ".log", false},
        {"qv_a_4711(01).1.log", "qv_a", ".log", false},
        {"qv_a_4711(100001).1.log", "qv_a", ".log", false},
        {"qv_a(0).1.log", "qv_a", ".log", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on the name alone, so no file has to exist.
        EXPECT_EQ(c.expected, Log::isAgentLogFile(String(c.name), String(c.prefix), String(c.suffix)));
    }
}

// The limit is 14 days of 86400 seconds, 1209600 in all. A file of exactly that age goes, and one
// a second younger stays. A modification time in the future, the age of -500, keeps the file.
TEST_F(LogFilesTest, AgesAtFourteenDayBoundary) {
    TempDir dir;
    Log log(m_pool);
    // Gives the log its directory, prefix and suffix. It comes before the files are written
    // because setFile prunes the directory itself, by the real clock.
    ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_age.log").c_str()), 1000, true, true));
    // A fixed time handed to ageLogFiles makes the ages exact, however long the test takes.
    const long now = 1800000000L;
    const struct {
        const char* name;
        long age;
        bool kept;
    } files[] = {
        {"qv_age_1.0.log", 1209600, false},   {"qv_age_2.0.log", 1209599, true},
        {"qv_other_3.1.log", 2000000, false}, {"qv_age_4.0.log", -500, true},
        {"readme.txt", 9000000, true},        {"qv_agefoo.0.log", 9000000, true},
        {"qv_age_backup.log", 9000000, true}, {"qv_age_5.0.log.old", 9000000, true},
        {"notes.log", 9000000, true},         {"qv_backup_2023.12.log", 9000000, true},
        {"qv_age.2024.log", 9000000, true},
    };
    for (const auto& f : files) {
        ASSERT_TRUE(writeFile(dir.file(f.name), "x"));
        setModificationTime(dir.file(f.name), now - f.age);
    }
    // The link has an agent log's name, yet must survive, and so must the file it points to.
    ASSERT_EQ(0, symlink(dir.file("readme.txt").c_str(), dir.file("qv_link_9.0.log").c_str()));
    log.setConsoleLevel(Log::kFinest);
    log.setFileLevel(Log::kNone);
    testing::internal::CaptureStderr();
    log.ageLogFiles(true, apr_time_from_sec(now));
    const std::string debug = testing::internal::GetCapturedStderr();
    for (const auto& f : files) {
        EXPECT_EQ(f.kept, exists(dir.file(f.name))) << f.name;
    }
    EXPECT_TRUE(exists(dir.file("qv_link_9.0.log")));
    EXPECT_NE(std::string::npos,
              debug.find("deleting " + dir.file("qv_age_1.0.log") + " due to age 1209600s"));
    EXPECT_NE(std::string::npos,
              debug.find("NOT deleting " + dir.file("qv_age_2.0.log") + " due to age 1209599s"));
    EXPECT_NE(std::string::npos,
              debug.find("NOT deleting " + dir.file("readme.txt") + " as it doesn't look like an agent log"));
    // The two left are qv_age_2 and qv_age_4, one byte each; neither the link nor the foreign
    // files are counted.
    EXPECT_NE(std::string::npos, debug.find("2 agent logs remaining with a total size of 2b"));

    log.setConsoleLevel(Log::kNone);
    testing::internal::CaptureStderr();
    log.ageLogFiles(false, apr_time_from_sec(now));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// The oldest file is about 28 hours old, far below the age limit, so it is the number of logs that
// causes the deletions. Each setFile removes the 50 oldest: files 0 to 49 in the first run and 50
// to 99 in the second.
TEST_F(LogFilesTest, ManyYoungLogsLoseFiftyOldestPerRun) {
    TempDir dir;
    // The pruning inside setFile is given no time by the test, so the files are dated from the
    // real clock.
    const long now = static_cast<long>(time(nullptr));
    auto name = [&dir](int i) { return dir.file("qv_many_" + std::to_string(100000 + i) + ".0.log"); };
    for (int i = 0; i < 1200; ++i) {
        ASSERT_TRUE(writeFile(name(i), ""));
        setModificationTime(name(i), now - 100000 + i);
    }
    ASSERT_TRUE(writeFile(dir.file("readme.txt"), "keep"));
    // Older than all the logs, so it would be the first to go if foreign files were taken as
    // candidates.
    setModificationTime(dir.file("readme.txt"), now - 100000 - 5);
    {
        // Nothing is logged, so the log adds no file of its own to the count.
        Log log(m_pool);
        ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_many.log").c_str()), 1000, true, true));
    }
    for (int i = 0; i < 1200; ++i) {
        ASSERT_EQ(i >= 50, exists(name(i))) << i;
    }
    {
        Log log(m_pool);
        ASSERT_EQ(0, log.setFile(false, String(dir.file("qv_many.log").c_str()), 1000, true, true));
    }
    for (int i = 0; i < 1200; ++i) {
        ASSERT_EQ(i >= 100, exists(name(i))) << i;
    }
    EXPECT_TRUE(exists(dir.file("readme.txt")));
}

// Each entry is named after its insertion order. The times 5, 3, 9, 3, 1 sort to the names 4, 1,
// 3, 0, 2, oldest first.
TEST_F(LogFilesTest, CandidateListKeepsOldestInOrder) {
    util::MyFinfoList list;
    const int64_t times[] = {5, 3, 9, 3, 1};
    for (int i = 0; i < 5; ++i) {
        util::MyFinfo info;
        info.name = String(std::to_string(i).c_str());
        info.time = times[i];
        list.insert(info);
    }
    ASSERT_EQ(5, list.size());
    EXPECT_STREQ("4", list.at(0).name.c_str());
    EXPECT_STREQ("1", list.at(1).name.c_str());  // equal times keep insertion order
    EXPECT_STREQ("3", list.at(2).name.c_str());
    EXPECT_STREQ("2", list.at(4).name.c_str());
    // Drops the tail, the entry with time 9, so name 0 with time 5 becomes the last.
    list.removeNewest();
    EXPECT_EQ(4, list.size());
    EXPECT_STREQ("0", list.at(3).name.c_str());
}

}  // namespace
