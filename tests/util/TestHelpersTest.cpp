/*
 * Checks that the temporary directory and the environment guard undo their effects when their
 * scopes end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/TestHelpers.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(TestHelpers, TempDirIsRemovedWithItsContent) {
    std::string path;
    {
        TempDir dir;
        // The path is copied out because dir no longer exists when stat looks for it.
        path = dir.path();
        ASSERT_TRUE(testsupport::writeFile(dir.file("a.txt"), "abc"));
        EXPECT_EQ("abc", testsupport::readFile(dir.file("a.txt")));
    }
    struct stat st;
    EXPECT_NE(0, stat(path.c_str(), &st));
}

TEST(TestHelpers, ScopedEnvRestoresPreviousState) {
    // An inherited value is cleared first, so that unset is the state the outer guard has to
    // restore.
    unsetenv("QV_TEST_HELPER_VAR");
    {
        ScopedEnv env("QV_TEST_HELPER_VAR", "1");
        EXPECT_STREQ("1", getenv("QV_TEST_HELPER_VAR"));
        {
            auto gone = ScopedEnv::unset("QV_TEST_HELPER_VAR");
            EXPECT_EQ(nullptr, getenv("QV_TEST_HELPER_VAR"));
        }
        EXPECT_STREQ("1", getenv("QV_TEST_HELPER_VAR"));
    }
    EXPECT_EQ(nullptr, getenv("QV_TEST_HELPER_VAR"));
}
