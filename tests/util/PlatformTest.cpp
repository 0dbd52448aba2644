/*
 * Checks the allocation wrappers and the APR helpers, which share one rule: running out of memory
 * throws std::bad_alloc instead of returning null. Blocks from the wrappers are released with
 * free(). Pools from createAprPool() carry an abort function that throws, unless the caller
 * supplies another one.
 */
#include "util/Platform.h"

#include <apr_pools.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

TEST(CheckedAllocation, ResultsAreUsableAndFreedWithFree) {
    char* block = static_cast<char*>(util::checkedMalloc(16));
    memset(block, 'x', 16);
    block = static_cast<char*>(util::checkedRealloc(block, 4096));
    // Byte 15 is the last of the original block, so growing it kept the contents.
    EXPECT_EQ('x', block[15]);
    free(block);

    int* zeros = static_cast<int*>(util::checkedCalloc(8, sizeof(int)));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(0, zeros[i]);
    }
    free(zeros);

    char* copy = util::checkedStrdup("text");
    EXPECT_STREQ("text", copy);
    free(copy);
    EXPECT_EQ(nullptr, util::checkedStrdup(nullptr));

    // An allocator may return null for size zero; that must not be mistaken for exhaustion.
    free(util::checkedMalloc(0));
    free(util::checkedCalloc(0, 4));
    free(util::checkedRealloc(nullptr, 0));
}

TEST(CheckedAllocation, ExhaustionThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer allocators abort on impossible sizes";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizer allocators abort on impossible sizes";
#endif
#endif
    // Larger than any address space can supply. In the calloc call, twice this value also
    // overflows size_t.
    size_t huge = SIZE_MAX - 4096;
    EXPECT_THROW(util::checkedMalloc(huge), std::bad_alloc);
    EXPECT_THROW(util::checkedCalloc(huge, 2), std::bad_alloc);
    void* block = util::checkedMalloc(8);
    EXPECT_THROW(util::checkedRealloc(block, huge), std::bad_alloc);
    free(block);  // still the caller's after a failed realloc
}

TEST(AprPools, AbortFunctionTurnsEnomemIntoBadAlloc) {
    EXPECT_THROW(util::onAprPoolAbort(ENOMEM), std::bad_alloc);
    // Only ENOMEM throws here; the other two status values are handed back unchanged.
    EXPECT_EQ(5, util::onAprPoolAbort(5));
    EXPECT_EQ(0, util::onAprPoolAbort(0));

    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, util::createAprPool(&pool));
    EXPECT_EQ(&util::onAprPoolAbort, apr_pool_abort_get(pool));
    apr_pool_t* child = nullptr;
    // The child must carry the throwing function too, although none is passed for it.
    ASSERT_EQ(APR_SUCCESS, util::createAprPool(&child, pool));
    EXPECT_EQ(&util::onAprPoolAbort, apr_pool_abort_get(child));
    EXPECT_NE(nullptr, apr_palloc(child, 100));
    // Destroying a pool destroys its children, so child needs no call of its own and is invalid
    // from here on.
    apr_pool_destroy(pool);

    // A lambda without captures converts to the plain function pointer that APR stores.
    apr_abortfunc_t own = [](int status) { return status; };
    ASSERT_EQ(APR_SUCCESS, util::createAprPool(&pool, nullptr, own));
    EXPECT_EQ(own, apr_pool_abort_get(pool));
    apr_pool_destroy(pool);
}

TEST(AprStartup, CallsNest) {
    // Each start needs its own stop. Both are undone before the pool is created, which works only
    // if terminateApr() leaves the earlier start alone.
    ASSERT_EQ(APR_SUCCESS, util::initializeApr());
    ASSERT_EQ(APR_SUCCESS, util::initializeApr());
    util::terminateApr();
    util::terminateApr();
    apr_pool_t* pool = nullptr;  // the test main's start is still in force
    ASSERT_EQ(APR_SUCCESS, util::createAprPool(&pool));
    apr_pool_destroy(pool);
}

}  // namespace
