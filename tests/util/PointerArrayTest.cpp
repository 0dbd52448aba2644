/*
 * Exercises the helpers for a null-terminated array of pointers: appending, measuring and
 * bounds-checked reading. A null array pointer stands for the empty array, and appending may
 * replace the caller's pointer because a full block is moved to a larger one. The blocks come from
 * the fixture's pool, so the tests free none of them singly.
 */
#include "util/PointerArray.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

#include "util/Exceptions.h"

namespace {

class PointerArrayTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr)); }
    void TearDown() override { apr_pool_destroy(m_pool); }
    apr_pool_t* m_pool = nullptr;
};

TEST_F(PointerArrayTest, NullArrayIsEmpty) {
    EXPECT_EQ(0, util::ptrArrayLength(nullptr));
    EXPECT_EQ(nullptr, util::ptrArrayGet(nullptr, 0));
    EXPECT_EQ(nullptr, util::ptrArrayGet(nullptr, 5));
    EXPECT_THROW(util::ptrArrayGet(nullptr, -1), util::OutOfRangeException);
}

TEST_F(PointerArrayTest, AppendMovesTheArrayFromTheFourthEntryOn) {
    int items[40];
    void** array = nullptr;
    // blocks[n] is the array's address after n appends, so comparing two slots shows whether an
    // append in between moved it.
    void** blocks[41] = {};
    for (int i = 0; i < 40; ++i) {
        util::ptrArrayAppend(array, m_pool, &items[i]);
        blocks[i + 1] = array;
        ASSERT_EQ(i + 1, util::ptrArrayLength(array));
    }
    EXPECT_EQ(blocks[1], blocks[3]);  // three entries fit the first block
    EXPECT_NE(blocks[3], blocks[4]);  // the fourth moved it
    EXPECT_NE(blocks[4], blocks[5]);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(&items[i], util::ptrArrayGet(array, i));
    }
    EXPECT_EQ(nullptr, util::ptrArrayGet(array, 40));  // the terminator
    EXPECT_EQ(nullptr, util::ptrArrayGet(array, 41));  // past it: never read
    EXPECT_EQ(nullptr, util::ptrArrayGet(array, 1000000));
    EXPECT_THROW(util::ptrArrayGet(array, -1), util::OutOfRangeException);
    EXPECT_EQ(&items[0], util::ptrArrayGet(blocks[3], 0));  // old blocks stay valid in the pool
}

TEST_F(PointerArrayTest, SmallArraysAndNullItems) {
    int a = 0;
    void** array = nullptr;
    // A null item could not be told from the terminator, so appending it changes nothing and no
    // block is made.
    util::ptrArrayAppend(array, m_pool, nullptr);
    EXPECT_EQ(nullptr, array);
    util::ptrArrayAppend(array, m_pool, &a);
    EXPECT_EQ(1, util::ptrArrayLength(array));
    EXPECT_EQ(nullptr, util::ptrArrayGet(array, 1));
    EXPECT_EQ(nullptr, util::ptrArrayGet(array, 3));  // inside the block, behind the terminator
    // One entry is stored and the first block holds three, yet a null pool throws even though this
    // append needs no new block.
    EXPECT_THROW(util::ptrArrayAppend(array, nullptr, &a), util::NullPointerException);
}

}  // namespace
