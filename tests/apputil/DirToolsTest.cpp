/*
 * Exercises directory creation, removal, copying and path lookup on real files, with each test
 * building its input in its own temporary directory and then inspecting the disk. Two result
 * conventions meet here: mkdir and the copy calls return an APR status, while removeAll returns
 * true when something could not be removed. The copy tests pass in a CopyContext, whose counters
 * show how much was copied and how deep the walk went. Links lead to a second temporary directory,
 * so a call that followed one would change or copy data outside the tree under test.
 */
#include "apputil/DirTools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apputil/DirTool.h"
#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using apputil::CopyContext;
using apputil::DirTools;
using testsupport::TempDir;
using testsupport::readFile;
using testsupport::writeFile;

// Uses lstat, so a symbolic link to a directory does not count as a directory.
bool isDirectory(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True for an entry of any kind, including a link whose target is gone. Since lstat does not
// follow links, a false result proves that the link itself was removed.
bool existsAsLink(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Takes the names by value and returns the ordered copy, because a directory listing has no
// guaranteed order to compare against.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DirToolsTest, MkdirCreatesParentsAndAcceptsExisting) {
    TempDir dir;
    const std::string deep = dir.file("a/b/c");
    EXPECT_EQ(APR_SUCCESS, DirTools::mkdir(deep.c_str()));
    EXPECT_TRUE(isDirectory(deep));
    EXPECT_EQ(APR_SUCCESS, DirTools::mkdir(deep.c_str()));
    // Empty and null paths count as success with nothing to create.
    EXPECT_EQ(APR_SUCCESS, DirTools::mkdir(""));
    EXPECT_EQ(APR_SUCCESS, DirTools::mkdir(nullptr));
    struct stat info;
    ASSERT_EQ(0, ::stat(deep.c_str(), &info));
    // Neither group nor others may have write permission on the created directory.
    EXPECT_EQ(0u, info.st_mode & (S_IWGRP | S_IWOTH));
}

TEST(DirToolsTest, RemoveAllRemovesTreesAndReportsMissing) {
    TempDir dir;
    ASSERT_TRUE(testsupport::writeFileMakingDirs(dir.file("tree/x/y/file"), "1"));
    ASSERT_TRUE(writeFile(dir.file("tree/.hidden"), "2"));
    // False means that the whole tree is gone, hidden entries included. The second call below
    // finds no such path and so returns true.
    EXPECT_FALSE(DirTools::removeAll(dir.file("tree").c_str()));
    EXPECT_FALSE(existsAsLink(dir.file("tree")));
    EXPECT_TRUE(DirTools::removeAll(dir.file("tree").c_str()));
    ASSERT_TRUE(writeFile(dir.file("single"), "3"));
    EXPECT_FALSE(DirTools::removeAll(dir.file("single").c_str()));
    EXPECT_FALSE(existsAsLink(dir.file("single")));
}

TEST(DirToolsTest, RemoveAllUnlinksSymlinksWithoutFollowingThem) {
    TempDir dir;
    TempDir outside;
    ASSERT_TRUE(writeFile(outside.file("keep"), "precious"));
    ASSERT_TRUE(testsupport::writeFileMakingDirs(dir.file("tree/sub/file"), "1"));
    // Links are tried in three places: to a directory deep in the tree, to a file, and as the path
    // handed to removeAll itself. In each case the link must go and its target must stay.
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), dir.file("tree/sub/link").c_str()));
    ASSERT_EQ(0, ::symlink(outside.file("keep").c_str(), dir.file("tree/filelink").c_str()));
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), dir.file("toplink").c_str()));

    EXPECT_FALSE(DirTools::removeAll(dir.file("tree").c_str()));
    EXPECT_FALSE(existsAsLink(dir.file("tree")));
    EXPECT_FALSE(DirTools::removeAll(dir.file("toplink").c_str()));
    EXPECT_FALSE(existsAsLink(dir.file("toplink")));
    EXPECT_EQ("precious", readFile(outside.file("keep")));
    EXPECT_TRUE(isDirectory(outside.path()));
}

TEST(DirToolsTest, CopyTreeSkipsHiddenEntriesAndLinks) {
    TempDir dir;
    TempDir outside;
    ASSERT_TRUE(writeFile(outside.file("secret"), "s"));
    ASSERT_TRUE(testsupport::writeFileMakingDirs(dir.file("src/a/b/deep"), "deep"));
    ASSERT_TRUE(writeFile(dir.file("src/top"), "top"));
    ASSERT_TRUE(writeFile(dir.file("src/.hidden"), "h"));
    ASSERT_TRUE(testsupport::writeFileMakingDirs(dir.file("src/.git/config"), "c"));
    // Full permissions on the source make the mode of the copy telling: 0777 has to arrive as
    // 0755, without write permission for group and others.
    ASSERT_EQ(0, ::chmod(dir.file("src/top").c_str(), 0777));
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), dir.file("src/dirlink").c_str()));
    ASSERT_EQ(0, ::symlink(outside.file("secret").c_str(), dir.file("src/filelink").c_str()));

    CopyContext context;
    EXPECT_EQ(APR_SUCCESS, DirTools::copyTree(dir.file("src").c_str(), dir.file("dst").c_str(), context, 0));
    // Of the six entries in src only these two are copied; .hidden, .git and both links are left
    // out.
    EXPECT_EQ((std::vector<std::string>{"a", "top"}), sorted(testsupport::listDir(dir.file("dst"))));
    EXPECT_EQ("deep", readFile(dir.file("dst/a/b/deep")));
    EXPECT_EQ("top", readFile(dir.file("dst/top")));
    // The source root counts as a directory too: src, a and a/b make 3. The files are top and
    // deep, and with src at level 0 the deepest level is that of b, 2.
    EXPECT_EQ(3, context.m_directories);
    EXPECT_EQ(2, context.m_files);
    EXPECT_EQ(2, context.m_deepestLevel);
    struct stat info;
    ASSERT_EQ(0, ::stat(dir.file("dst/top").c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 0777);

    // A link given as the source is refused.
    CopyContext linkContext;
    EXPECT_NE(APR_SUCCESS,
              DirTools::copyTree(dir.file("src/dirlink").c_str(), dir.file("dst2").c_str(), linkContext, 0));
    EXPECT_FALSE(existsAsLink(dir.file("dst2")));
}

TEST(DirToolsTest, CopyTreeOfAFileCopiesTheFile) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("one"), "content"));
    CopyContext context;
    EXPECT_EQ(APR_SUCCESS, DirTools::copyTree(dir.file("one").c_str(), dir.file("two").c_str(), context, 0));
    EXPECT_EQ("content", readFile(dir.file("two")));
    EXPECT_EQ(1, context.m_files);
    EXPECT_NE(APR_SUCCESS, DirTools::copyTree(dir.file("missing").c_str(), dir.file("three").c_str(), context, 0));
}

TEST(DirToolsTest, CopyTreeStopsAtTheDepthLimit) {
    TempDir dir;
    std::string path = dir.file("src");
    // Runs kMaxDepth + 1 times, so the tree goes past the limit. If the limit were 4, there would
    // be five nested d directories at levels 1 to 5, and the copy would fail with 3 as its deepest
    // level.
    for (int i = 0; i <= DirTools::kMaxDepth; ++i) {
        path += "/d";
    }
    ASSERT_EQ(APR_SUCCESS, DirTools::mkdir(path.c_str()));
    CopyContext context;
    EXPECT_NE(APR_SUCCESS, DirTools::copyTree(dir.file("src").c_str(), dir.file("dst").c_str(), context, 0));
    EXPECT_EQ(DirTools::kMaxDepth - 1, context.m_deepestLevel);
    // Removal of a tree past the limit reports the failure and keeps the part it could not reach.
    EXPECT_TRUE(DirTools::removeAll(dir.file("src").c_str()));
    EXPECT_TRUE(isDirectory(dir.file("src")));
}

TEST(DirToolsTest, CopyFileToCreatesTheFolderAndNeverWritesThroughALink) {
    TempDir dir;
    TempDir outside;
    ASSERT_TRUE(writeFile(dir.file("source"), "new"));
    EXPECT_EQ(APR_SUCCESS, DirTools::copyFileTo(dir.file("source").c_str(), dir.file("x/y/target").c_str()));
    EXPECT_EQ("new", readFile(dir.file("x/y/target")));

    ASSERT_TRUE(writeFile(outside.file("victim"), "old"));
    ASSERT_EQ(0, ::symlink(outside.file("victim").c_str(), dir.file("x/y/link").c_str()));
    // The copy has to fail when the target name is a link; succeeding by writing through it would
    // replace "old" in the other directory.
    EXPECT_NE(APR_SUCCESS, DirTools::copyFileTo(dir.file("source").c_str(), dir.file("x/y/link").c_str()));
    EXPECT_EQ("old", readFile(outside.file("victim")));

    const std::string fifo = dir.file("fifo");
    // Nothing ever writes to this FIFO, so a copy that opened it with a plain blocking open would
    // hang the test instead of returning an error.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    CopyContext context;
    EXPECT_NE(APR_SUCCESS, DirTools::copyFile(fifo.c_str(), dir.file("fromfifo").c_str(), context));
}

TEST(DirToolsTest, CopyLogsPathsAndCounters) {
    TempDir dir;
    ASSERT_TRUE(testsupport::writeFileMakingDirs(dir.file("src/a/f"), "f"));
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    std::string text;
    {
        // The log uses the pool, so the inner block ends the log's life before the pool is
        // destroyed.
        util::Log log(pool);
        log.setConsoleLevel(util::Log::kNone);
        // The finest level lets messages of every level reach the file, while the console stays
        // silent.
        log.setFileLevel(util::Log::kFinest);
        log.setFile(false, util::String(dir.file("copy.log").c_str()), 10485760, false, false);
        EXPECT_EQ(APR_SUCCESS, DirTools::copy(dir.file("src").c_str(), dir.file("dst").c_str(), &log));
        // Flushed before reading, as the log is still open and may hold buffered lines. The name
        // is asked of the log instead of assuming that the file is called exactly copy.log.
        log.flush();
        text = readFile(log.getFileName().c_str());
    }
    apr_pool_destroy(pool);
    EXPECT_NE(std::string::npos, text.find("  Copy from: \"" + dir.file("src") + "\""));
    EXPECT_NE(std::string::npos, text.find("  Copy to:   \"" + dir.file("dst") + "\""));
    // The two directories are src and a, the one file is f.
    EXPECT_NE(std::string::npos, text.find("  Copied: 2 directories, 1 files"));
}

TEST(DirToolsTest, HomeCurrentDirectoryAndNames) {
    char buffer[8];
    {
        testsupport::ScopedEnv home("HOME", "/home/someone");
        EXPECT_TRUE(DirTools::getHome(buffer, sizeof buffer));
        // Eight bytes hold seven characters and the terminator, so "/home/someone" is cut to
        // "/home/s" and the call still returns true. A size of 0 leaves no room even for the
        // terminator and fails.
        EXPECT_STREQ("/home/s", buffer);
        EXPECT_FALSE(DirTools::getHome(buffer, 0));
    }
    {
        auto noHome = testsupport::ScopedEnv::unset("HOME");
        EXPECT_FALSE(DirTools::getHome(buffer, sizeof buffer));
    }
    TempDir dir;
    char original[4096];
    // The working directory belongs to the whole process, so it is saved here and restored below
    // for the tests that follow.
    ASSERT_TRUE(DirTools::getcwd(original, sizeof original));
    ASSERT_TRUE(DirTools::chdir(dir.path().c_str()));
    util::String current;
    DirTools::getCurrentDirectory(current);
    char resolved[4096];
    // The temporary path may itself contain links, while the system reports the working directory
    // with links resolved; only the resolved form can be compared.
    ASSERT_NE(nullptr, ::realpath(dir.path().c_str(), resolved));
    EXPECT_STREQ(resolved, current.c_str());
    EXPECT_TRUE(DirTools::chdir(original));
    EXPECT_FALSE(DirTools::chdir(dir.file("missing").c_str()));
    EXPECT_STREQ("libqvagentcore.so", DirTools::getLibraryFileName("qvagentcore").c_str());
    util::String root;
    DirTools::getRootDirectory(root);
    EXPECT_STREQ("/", root.c_str());
    EXPECT_TRUE(apputil::DirTool::exists(dir.path().c_str()));
    EXPECT_FALSE(apputil::DirTool::exists(dir.file("missing").c_str()));
}

}  // namespace
