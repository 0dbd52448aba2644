/*
 * Checks util::Path in two groups. The first puts path spellings through the text functions and
 * compares the exact results; the second creates directories and files below a temporary directory
 * and compares what Path reports or creates with known modes. Permissions given to and returned by
 * Path use APR's layout with one hex digit per group, so 0x750 there corresponds to octal 0750 in
 * chmod() and stat(). The fixture supplies an APR pool, and several functions are called both with
 * and without it.
 */
#include "util/Path.h"

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestHelpers.h"
#include "util/AprException.h"
#include "util/Exceptions.h"

namespace {

using util::Path;
using util::String;

class PathTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no body runs without a pool.
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr)); }
    void TearDown() override { apr_pool_destroy(m_pool); }

    apr_pool_t* m_pool = nullptr;
};

// Returns the nine permission bits, or -1 when stat() fails. No real mode equals -1, so a missing
// path fails the comparison.
int modeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

// Separators are unified and collapsed, and ".." removes the name before it. A relative path that
// climbs above its start keeps the "..": in "x/../../y" the first ".." leaves ".", the second
// gives "./..", and the result is "./../y". An absolute path stops at its root, so "/a/../../b"
// becomes "/b".
TEST_F(PathTest, Normalize) {
    const std::pair<const char*, const char*> cases[] = {
        {"a//b\\c/", "a/b/c"},
        {"/", "/"},
        {"C:\\", "C:/"},
        {"a/./b", "a/b"},
        {"a/b/../..", "."},
        {"/a/..", "/"},
        {"/..", "/"},
        {"../x", "../x"},
        {"./..", "./.."},
        {"x/../../y", "./../y"},
        {"", ""},
        {"a", "a"},
        {".", "."},
        {"..", ".."},
        {"../..", "../.."},
        {"/a/b/../c", "/a/c"},
        {"C:/..", "C:/"},
        {"C:/a/../..", "C:/"},
        {"//a///b//", "/a/b"},
        {"a/b/./../c/.", "a/c"},
        {"/a/./b/..", "/a"},
        {"a/..", "."},
        {"../../a/..", "../.."},
        {"/../x", "/x"},
        {"C:/../x", "C:/x"},
        {"/a/../../b", "/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_STREQ(c.second, Path::normalize(String(c.first)).c_str());
    }
}

TEST_F(PathTest, IsAbsolute) {
    EXPECT_TRUE(Path::isAbsolute(String("/a")));
    // A letter and a colon are enough, even with no separator after them; a digit and a colon are
    // not.
    EXPECT_TRUE(Path::isAbsolute(String("c:x")));
    EXPECT_FALSE(Path::isAbsolute(String("a/b")));
    EXPECT_FALSE(Path::isAbsolute(String("")));
    EXPECT_FALSE(Path::isAbsolute(String("1:")));
}

// The root must match whole names, so "/opt/agentx" is not below "/opt/agent". Paths are
// normalised first: "/opt/agent/../other/f" becomes "/opt/other/f" and then "other/f". A path that
// is relative, outside the root or equal to it comes back normalised but not shortened.
TEST_F(PathTest, Relativize) {
    const struct {
        const char* path;
        const char* root;
        const char* expected;
    } cases[] = {
        {"/opt/agent/log", "/opt/agent", "log"},
        {"/opt/agentx", "/opt/agent", "/opt/agentx"},
        {"/opt/agent/log/x/", "/opt/agent/", "log/x"},
        {"a//b/./c", "/opt", "a/b/c"},
        {"/opt/agent/../other/f", "/opt", "other/f"},
        {"/opt/agent", "/opt/agent", "/opt/agent"},
        {"/x/y", "/", "x/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(c.expected, Path::relativize(String(c.path), String(c.root)).c_str());
    }
    try {
        Path::relativize(String("/a"), String("relative"));
        // Reached only if nothing was thrown, so a quiet return cannot pass as success.
        FAIL() << "expected IllegalStateException";
    } catch (const util::IllegalStateException& e) {
        EXPECT_STREQ("Path::relativize(): potential_root must be absolute", e.what());
    }
}

// Both answers come from the normalised path. Where nothing can be split off, as with "a", "/",
// "C:/" and the empty text, both functions return the whole path.
TEST_F(PathTest, ParentAndFileName) {
    const struct {
        const char* path;
        const char* parent;
        const char* fileName;
    } cases[] = {
        {"a", "a", "a"},        {"/a", "/", "a"},         {"/", "/", "/"},
        {"/a/b/", "/a", "b"},   {"a/b\\c", "a/b", "c"},   {"C:/x", "C:/", "x"},
        {"C:\\", "C:/", "C:/"}, {"/a/b/../c", "/a", "c"}, {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(c.parent, Path::getParent(String(c.path)).c_str());
        EXPECT_STREQ(c.fileName, Path::getFileName(String(c.path)).c_str());
    }
}

TEST_F(PathTest, ResolveAgainstBase) {
    // An absolute path ignores the base. A relative one is joined to it before normalising, so
    // "../../x" under "/base" stops at the root and gives "/x".
    EXPECT_STREQ("/abs/x", Path::resolve(String("/abs//x"), String("/base")).c_str());
    EXPECT_STREQ("/base/x", Path::resolve(String("sub/../x"), String("/base/")).c_str());
    EXPECT_STREQ("/x", Path::resolve(String("../../x"), String("/base")).c_str());
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_STREQ(cwd, Path::getCurrentDirectory().c_str());
}

TEST_F(PathTest, MakeDirectoriesOnDeepMissingChain) {
    testsupport::TempDir dir;
    const std::string deep = dir.file("a/b/c/d");
    // The callback captures nothing, so the list must be static for it to reach. Clearing it
    // removes what an earlier run in the same process left behind.
    static std::vector<std::string> created;
    created.clear();
    auto callback = [](const String& path) -> apr_status_t {
        created.push_back(path.c_str());
        return 77;
    };
    // With false as the last argument the callback's 77 is ignored and the call reports success.
    EXPECT_EQ(APR_SUCCESS, Path::makeDirectories(String(deep.c_str()), 0x750, m_pool, callback, false));
    for (const char* level : {"a", "a/b", "a/b/c", "a/b/c/d"}) {
        SCOPED_TRACE(level);
        // Every level that was created has the requested mode, not just the deepest one.
        EXPECT_EQ(0750, modeOf(dir.file(level)));
    }
    // The callback runs once per new directory, parents before children.
    EXPECT_EQ((std::vector<std::string>{dir.file("a"), dir.file("a/b"), dir.file("a/b/c"), deep}), created);

    // An existing directory: success, no callback.
    created.clear();
    EXPECT_EQ(APR_SUCCESS, Path::makeDirectories(String(deep.c_str()), 0x750, m_pool, callback, true));
    EXPECT_TRUE(created.empty());

    // The callback's result when asked for.
    EXPECT_EQ(77, Path::makeDirectories(String(dir.file("e").c_str()), 0x700, m_pool, callback, true));
    // Group and world write are never granted.
    EXPECT_EQ(APR_SUCCESS, Path::makeDirectories(String(dir.file("f/g").c_str()), 0x777, m_pool));
    EXPECT_EQ(0755, modeOf(dir.file("f")));
    EXPECT_EQ(0755, modeOf(dir.file("f/g")));
}

TEST_F(PathTest, MakeDirectoriesFailures) {
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::writeFile(dir.file("file"), "x"));
    EXPECT_EQ(EEXIST, Path::makeDirectories(String(""), 0x700, m_pool));
    // A regular file stands where a parent directory is needed, so nothing can be created below
    // it.
    EXPECT_EQ(ENOTDIR, Path::makeDirectories(String(dir.file("file/sub").c_str()), 0x700, m_pool));
    EXPECT_EQ(APR_SUCCESS, Path::acceptDirectory(String("x")));
}

TEST_F(PathTest, ExistsAndPermissions) {
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::writeFile(dir.file("f"), "x"));
    // chmod() is not subject to the umask, so the expected bits below are exact.
    ASSERT_EQ(0, chmod(dir.file("f").c_str(), 0640));
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0750));
    EXPECT_TRUE(Path::exists(String(dir.file("f").c_str()), m_pool));
    EXPECT_TRUE(Path::exists(String(dir.path().c_str())));
    EXPECT_FALSE(Path::exists(String(dir.file("missing").c_str())));
    EXPECT_FALSE(Path::exists(String("")));
    // A FIFO is there and readable; asking must not wait for a writer.
    bool fifoExists = false;
    EXPECT_TRUE(testsupport::returnsDespiteFifo(dir.file("fifo"),
                                                [&] { fifoExists = Path::exists(String(dir.file("fifo").c_str())); }));
    EXPECT_TRUE(fifoExists);

    apr_fileperms_t bits = 0;
    EXPECT_TRUE(Path::getPermissions(String(dir.file("f").c_str()), bits));
    // Octal 0640 reads back as 0x640; the mask leaves only the read, write and execute bits of the
    // three groups.
    EXPECT_EQ(0x640, bits & 0x777);
    EXPECT_FALSE(Path::getPermissions(String(""), bits));
    EXPECT_FALSE(Path::getPermissions(String(dir.file("missing").c_str()), bits, m_pool));

    // None of x, x/y and x/y/z exists, so the search climbs to the temporary directory and finds
    // its 0750.
    EXPECT_EQ(0x750, Path::getNearestExistingPermissions(String(dir.file("x/y/z").c_str())) & 0x777);
    EXPECT_EQ(0x640, Path::getNearestExistingPermissions(String(dir.file("f").c_str()), m_pool) & 0x777);
    EXPECT_EQ(0x750, Path::getInheritedPermissions(String(dir.file("x/y").c_str()), true) & 0x777);
    // The file exists, so its own bits are returned, not those of its parent.
    EXPECT_EQ(0x640, Path::getInheritedPermissions(String(dir.file("f").c_str()), m_pool, false) & 0x777);
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    // A new file takes the parent's 0755 without the execute bits, which gives 0644. With true,
    // for a directory, the execute bits stay.
    EXPECT_EQ(0x644, Path::getInheritedPermissions(String(dir.file("new").c_str()), false) & 0x777);
    EXPECT_EQ(0x755, Path::getInheritedPermissions(String(dir.file("new").c_str()), true) & 0x777);
}

}  // namespace
