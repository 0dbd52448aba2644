#include <apr_pools.h>
#include <gtest/gtest.h>

#include "util/AgentLibraryPath.h"
#include "util/Version.h"

namespace {

// A launcher-set core path wins over every other source, without a check that the file exists. The path is
// process-wide state, hence this binary of its own.
TEST(AgentCorePathTest, LauncherPathWins) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    util::storeAgentCorePath("/nonexistent/launcher/libqvagent.so");
    char buffer[4096];
    EXPECT_EQ(0, util::findAgentLibraryPath(pool, buffer, sizeof(buffer)));
    EXPECT_STREQ("/nonexistent/launcher/libqvagent.so", buffer);
    EXPECT_STREQ("/nonexistent/launcher/libqvagent.so", util::getAbsoluteAgentLibraryPath(pool).c_str());
    char small[10];
    EXPECT_EQ(20014, util::findAgentLibraryPath(pool, small, sizeof(small)));
    apr_pool_destroy(pool);
}

// A launcher that hands in no path (null or empty) leaves the core path unknown: the other sources decide.
TEST(AgentCorePathTest, NullOrEmptyPathCountsAsNotFound) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(path == nullptr ? "null" : "empty");
        util::storeAgentCorePath("/nonexistent/earlier/libqvagent.so");
        util::storeAgentCorePath(path);
        EXPECT_FALSE(util::isAgentCorePathSet());
        EXPECT_STREQ("", util::getAgentCorePath().c_str());
        char buffer[4096];
        EXPECT_EQ(0, util::findAgentLibraryPath(pool, buffer, sizeof(buffer)));
        EXPECT_NE('\0', buffer[0]);
        EXPECT_STRNE("/nonexistent/earlier/libqvagent.so", buffer);
    }
    apr_pool_destroy(pool);
}

}  // namespace
