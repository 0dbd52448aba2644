#include "technology/java/HeapDumpFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "support/TestHelpers.h"

namespace {

using technology::java::HeapDumpFiles;

mode_t modeOf(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

TEST(HeapDumpFilesTest, TheDirectoryIsTheUsersAloneOrRefused) {
    testsupport::TempDir dir;
    std::string problem;
    const std::string made = HeapDumpFiles::directory(dir.path(), problem);
    EXPECT_EQ(dir.path() + "/heapdump", made) << problem;
    EXPECT_EQ(0700u, modeOf(made));
    EXPECT_EQ(made, HeapDumpFiles::directory(dir.path() + "/", problem));
    const std::string first = HeapDumpFiles::nextFile(made);
    const std::string second = HeapDumpFiles::nextFile(made);
    EXPECT_NE(first, second);
    EXPECT_EQ(0u, first.find(made + "/qvheapdump_" + std::to_string(::getpid()) + "_"));
    // The process namespace's mark follows the process id, so that a process of another namespace with the
    // same id names its files apart.
    EXPECT_EQ(0u, first.find(made + "/qvheapdump_" + std::to_string(::getpid()) + "_" +
                             HeapDumpFiles::namespaceMark() + "_"))
        << first;
    EXPECT_NE("0", HeapDumpFiles::namespaceMark());
    EXPECT_EQ(first.size() - 6, first.rfind(".hprof"));
    EXPECT_GT(HeapDumpFiles::freeBytes(made), 0);
    EXPECT_EQ(-1, HeapDumpFiles::freeBytes(dir.path() + "/missing/nowhere"));

    // What others could read or write, a link and a file are not taken.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arrange;
    };
    testsupport::TempDir elsewhere;
    const std::vector<Case> cases = {
        {"group and others may enter", [](const std::string& path) { ::mkdir(path.c_str(), 0755); }},
        {"a symbolic link to a private directory",
         [&](const std::string& path) { ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), path.c_str())); }},
        {"a file", [](const std::string& path) { ASSERT_TRUE(testsupport::writeFile(path, "x")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir storage;
        c.arrange(storage.path() + "/heapdump");
        problem.clear();
        EXPECT_EQ("", HeapDumpFiles::directory(storage.path(), problem));
        EXPECT_NE("", problem);
    }
    EXPECT_EQ("", HeapDumpFiles::directory("", problem));
}

TEST(HeapDumpFilesTest, LeftoversOfProcessesThatEndedGoAtTheNextStart) {
    testsupport::TempDir storage;
    std::string problem;
    const std::string directory = HeapDumpFiles::directory(storage.path(), problem);
    ASSERT_NE("", directory) << problem;
    // A process that has ended.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    const std::string mark = "_" + HeapDumpFiles::namespaceMark() + "_";
    const std::string own = "qvheapdump_" + std::to_string(::getpid()) + mark + "1.hprof";
    const std::string ended = "qvheapdump_" + std::to_string(child) + mark + "2.hprof";
    const std::string running = "qvheapdump_1" + mark + "3.hprof";
    // Files of another process namespace (the same storage in another container): its own agents' concern,
    // even with this process's id or one that runs nowhere here.
    const std::string otherOwn = "qvheapdump_" + std::to_string(::getpid()) + "_1" + mark + "4.hprof";
    const std::string otherEnded = "qvheapdump_" + std::to_string(child) + "_ffff_5.hprof";
    const std::vector<std::string> names{own,
                                         ended,
                                         running,
                                         otherOwn,
                                         otherEnded,
                                         "other.hprof",
                                         "qvheapdump_x_1.hprof",
                                         "qvheapdump_5_1.txt",
                                         "qvheapdump_" + std::to_string(child) + "_2.hprof"};
    for (const std::string& name : names) {
        ASSERT_TRUE(testsupport::writeFile(directory + "/" + name, "dump"));
    }
    EXPECT_EQ(2, HeapDumpFiles::removeLeftovers(storage.path(), nullptr));
    std::set<std::string> left;
    for (const std::string& name : names) {
        if (::access((directory + "/" + name).c_str(), F_OK) == 0) {
            left.insert(name);
        }
    }
    EXPECT_EQ(
        (std::set<std::string>{running, otherOwn, otherEnded, "other.hprof", "qvheapdump_x_1.hprof",
                               "qvheapdump_5_1.txt", "qvheapdump_" + std::to_string(child) + "_2.hprof"}),
        left);
    // No directory: nothing to do.
    testsupport::TempDir empty;
    EXPECT_EQ(0, HeapDumpFiles::removeLeftovers(empty.path(), nullptr));
}

}  // namespace
