/*
 * Checks an object pool that hands out waiting objects last in, first out and asks a factory when
 * none waits. Released objects are stored up to a maximum, beyond which part of the stock is
 * deleted. Static counters of live and constructed objects show where each object went, and a
 * counter passed into the factory shows when the pool disposed of it.
 */
#include "util/Pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/Factory.h"
#include "util/Pair.h"

namespace {

struct Counted {
    static int s_live;
    static int s_made;
    Counted() {
        ++s_live;
        ++s_made;
    }
    ~Counted() { --s_live; }
};
int Counted::s_live = 0;
int Counted::s_made = 0;

class CountingFactory : public util::DefaultFactory<Counted> {
public:
    explicit CountingFactory(int* disposed) : m_disposed(disposed) {}
    void dispose() override {
        ++*m_disposed;
        util::DefaultFactory<Counted>::dispose();
    }

private:
    // The counter belongs to the test, so it can still be read after the pool has disposed of the
    // factory.
    int* m_disposed;
};

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { Counted::s_live = Counted::s_made = 0; }
    // Runs after the pools in the test body are gone, so an object left over here was leaked.
    void TearDown() override { EXPECT_EQ(0, Counted::s_live); }
};

TEST_F(PoolTest, CapacityHundredMaximum128) {
    int disposed = 0;
    {
        util::Pool<Counted> pool(new CountingFactory(&disposed), 100, 128);
        std::vector<Counted*> out;
        // One object more than the maximum of 128, so that the last release meets a full pool.
        for (int i = 0; i < 129; ++i) {
            out.push_back(pool.acquire());  // an empty pool asks the factory
        }
        EXPECT_EQ(129, Counted::s_made);

        for (int i = 0; i < 100; ++i) {
            pool.release(out[i]);
        }
        EXPECT_EQ(100u, pool.getCapacity());
        pool.release(out[100]);  // the 101st release grows to min(128, 200)
        EXPECT_EQ(128u, pool.getCapacity());
        EXPECT_EQ(101, pool.getCount());
        for (int i = 101; i < 128; ++i) {
            pool.release(out[i]);
        }
        EXPECT_EQ(128, pool.getCount());
        EXPECT_EQ(129, Counted::s_live);

        pool.release(out[128]);  // full: drops it and the waiting objects 64..127
        EXPECT_EQ(64, pool.getCount());
        EXPECT_EQ(64, Counted::s_live);
        EXPECT_EQ(128u, pool.getCapacity());

        // A stack: the last released is handed out first.
        Counted* top = pool.acquire();
        EXPECT_EQ(out[63], top);
        EXPECT_EQ(63, pool.getCount());
        // A recycled object goes back on top of the stack, so the next acquire returns it again.
        pool.recycle(top);
        EXPECT_EQ(out[63], pool.acquire());
        pool.release(top);
        // Null is ignored: the count stays at 64, made up of 63 waiting objects and top.
        pool.release(nullptr);
        EXPECT_EQ(64, pool.getCount());
        EXPECT_EQ(129, Counted::s_made);
        EXPECT_EQ(0, disposed);
    }
    EXPECT_EQ(1, disposed);  // the destructor deleted the waiting objects and disposed the factory
}

TEST_F(PoolTest, SmallCapacitiesGrowAndSmallMaximaDrop) {
    int disposed = 0;
    util::Pool<Counted> zero(new CountingFactory(&disposed), 0, 3);
    for (int i = 0; i < 4; ++i) {
        zero.release(new Counted());
    }
    EXPECT_EQ(1, zero.getCount());  // the fourth release found 3 waiting: kept 3 / 2
    EXPECT_EQ(3u, zero.getCapacity());

    util::Pool<Counted> none(new CountingFactory(&disposed), 0, 0);
    // With a maximum of 0 nothing can wait, so the object is deleted at once; TearDown would
    // notice if it were not.
    none.release(new Counted());
    EXPECT_EQ(0, none.getCount());
}

TEST(PoolAttachments, DefaultFactoryMakesEmptyPairs) {
    using Entry = util::KeyValuePair<int, int>;
    util::Pool<Entry> pool(new util::DefaultFactory<Entry>(), 100, 128);
    Entry* entry = pool.acquire();
    EXPECT_EQ(0, entry->m_key);
    entry->m_key = 5;
    pool.release(entry);
    // The pool does not reset what it takes back: the key set before the release is still 5, and
    // the caller has to overwrite it.
    EXPECT_EQ(5, pool.acquire()->m_key);
    pool.release(entry);
}

}  // namespace
