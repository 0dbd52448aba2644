/*
 * Checks growth, ordering, text forms and copying of util::Map and util::Set through their public
 * calls. The tests fill tables with keys whose bucket can be worked out by hand, then compare
 * bucketCount(), size() or the iteration order with exact numbers. entriesOf() turns a map into a
 * vector so that its order can be compared in one step. Counted, with its hash specialisation in
 * namespace util, turns a leaked or doubly destroyed entry into a wrong live count; that count is
 * static, so the tests that use it expect to start and end at zero.
 */
#include "util/Map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/Set.h"
#include "util/String.h"

namespace {

// Counts live instances so that every construction is matched by exactly one destruction.
struct Counted {
    // Shared by all instances and not reset between tests, so an instance leaked in one test would
    // also upset the counts of a later one.
    static int s_live;
    int m_id;
    explicit Counted(int id = 0) : m_id(id) { ++s_live; }
    // A copy is one more live instance. Declaring this constructor suppresses the implicit move
    // constructor, so moves are counted here too.
    Counted(const Counted& other) : m_id(other.m_id) { ++s_live; }
    // Assignment overwrites an instance that is already counted, so the live count stays as it is.
    Counted& operator=(const Counted& other) = default;
    ~Counted() { --s_live; }
    bool operator==(const Counted& other) const { return m_id == other.m_id; }
    util::String toString() const { return util::String::valueOf(m_id); }
};
int Counted::s_live = 0;

template <typename K, typename V>
std::vector<std::pair<K, V>> entriesOf(const util::Map<K, V>& map) {
    std::vector<std::pair<K, V>> out;
    for (const auto& entry : map) {
        out.emplace_back(entry.m_first, entry.m_second);
    }
    return out;
}

}  // namespace

namespace util {
// Has to stand before the first Map or Set of Counted is instantiated, or the primary template
// would be chosen. The id itself is the hash.
template <>
struct BucketHash<Counted, void> {
    static uint32_t hash(const Counted& key) { return static_cast<uint32_t>(key.m_id); }
};
}  // namespace util

namespace {

// Growth depends on the number stored before the put. With 3 stored in 4 buckets the fourth put
// doubles to 8; with 6 stored in 8 the seventh doubles to 16.
TEST(MapTest, GrowthWithFourBuckets) {
    util::Map<int, int> map(4);
    EXPECT_EQ(4u, map.bucketCount());
    struct Step {
        int stored;
        uint32_t bucketsAfterNextPut;
    };
    // Threshold 3 of 4 buckets, then 6 of 8.
    for (const Step& step :
         {Step{0, 4}, Step{1, 4}, Step{2, 4}, Step{3, 8}, Step{4, 8}, Step{5, 8}, Step{6, 16}}) {
        // Each row puts one new key, so its number serves both as the key and as the size expected
        // before the put.
        ASSERT_EQ(static_cast<uint32_t>(step.stored), map.size());
        map.put(step.stored, step.stored * 10);
        EXPECT_EQ(step.bucketsAfterNextPut, map.bucketCount()) << "put with " << step.stored << " stored";
    }
    // The entries have been redistributed twice by now; all seven must still be found with their
    // values.
    for (int i = 0; i <= 6; ++i) {
        int value = -1;
        EXPECT_TRUE(map.get(i, value));
        EXPECT_EQ(i * 10, value);
    }
}

TEST(MapTest, GrowthWithDefaultSixteenBuckets) {
    util::Map<int, int> map;
    EXPECT_EQ(16u, map.bucketCount());
    // Twelve entries are exactly 16 * 3 / 4. Reaching the threshold does not grow the table, the
    // next put does.
    for (int i = 0; i < 12; ++i) {
        map.put(i, i);
    }
    EXPECT_EQ(16u, map.bucketCount());
    map.put(12, 12);
    EXPECT_EQ(32u, map.bucketCount());
    EXPECT_EQ(13u, map.size());
}

TEST(MapTest, PresentKeyAtThresholdStillGrowsAndReplaces) {
    util::Map<int, int> map;
    for (int i = 0; i < 12; ++i) {
        map.put(i, i);
    }
    // Room is made before it is known whether the key exists: with 12 stored, even replacing key 3
    // doubles the buckets, while the size stays 12.
    map.put(3, 300);
    EXPECT_EQ(32u, map.bucketCount());
    EXPECT_EQ(12u, map.size());
    ASSERT_NE(nullptr, map.get(3));
    EXPECT_EQ(300, *map.get(3));
}

TEST(MapTest, SharedBucketKeepsInsertionOrderAndSplitsOnGrowth) {
    util::Map<int, int> map;
    // 21 & 15 is 5, so both keys share bucket 5 and come out in the order they were put.
    map.put(21, 1);
    map.put(5, 2);
    EXPECT_EQ(5u, map.bucketOf(5));
    EXPECT_EQ(5u, map.bucketOf(21));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{21, 1}, {5, 2}}), entriesOf(map));
    // With 32 buckets, 21 & 31 is 21, so the keys part and key 5 now comes first.
    map.rehash();
    EXPECT_EQ(32u, map.bucketCount());
    EXPECT_EQ(5u, map.bucketOf(5));
    EXPECT_EQ(21u, map.bucketOf(21));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{5, 2}, {21, 1}}), entriesOf(map));
}

TEST(MapTest, TextKeysHashEveryByte) {
    util::Map<util::String, int> map(4);
    // "Aa" and "BB" have the same hash over all bytes; "ab" and "bb" differ in the first byte only.
    EXPECT_EQ(util::String("Aa").hashCode(), util::String("BB").hashCode());
    // Equal hashes put both keys in one bucket, so only comparing the texts can keep them apart.
    EXPECT_EQ(map.bucketOf("Aa"), map.bucketOf("BB"));
    EXPECT_NE(map.bucketOf("ab"), map.bucketOf("bb"));
    map.put("Aa", 1);
    map.put("BB", 2);
    map.put("Aa", 3);
    EXPECT_EQ(2u, map.size());
    EXPECT_EQ(3, *map.get("Aa"));
    EXPECT_EQ(2, *map.get("BB"));
    EXPECT_EQ(nullptr, map.get("aA"));
    // Putting "Aa" again changed its value in place; it still precedes "BB".
    EXPECT_EQ("{ Aa: 3, BB: 2 }", std::string(map.toString().c_str()));
}

TEST(MapTest, TextForms) {
    util::Map<int, int> ints;
    EXPECT_EQ("{  }", std::string(ints.toString().c_str()));
    ints.put(1, 2);
    EXPECT_EQ("{ 1: 2 }", std::string(ints.toString().c_str()));
    // Iteration goes through the buckets in ascending order, so key 1 in bucket 1 precedes this
    // one.
    ints.put(-7, 0);
    EXPECT_EQ("{ 1: 2, -7: 0 }", std::string(ints.toString().c_str()));  // -7 & 15 = 9

    util::Map<util::String, util::Map<util::String, int>> nested;
    util::Map<util::String, int> inner;
    inner.put("x", 4);
    nested.put("n", inner);
    EXPECT_EQ("{ n: { x: 4 } }", std::string(nested.toString().c_str()));
}

TEST(MapTest, GetterForms) {
    util::Map<util::String, int> map;
    // A failed lookup must leave the caller's variable alone, which the 99 shows.
    int out = 99;
    EXPECT_FALSE(map.get("a", out));
    EXPECT_EQ(99, out);
    EXPECT_EQ(nullptr, map.get("a"));
    EXPECT_FALSE(map.containsKey("a"));
    map.put("a", 1);
    EXPECT_TRUE(map.get("a", out));
    EXPECT_EQ(1, out);
    *map.get("a") = 5;
    // Reading 5 here shows that the pointer from get() refers to the stored value and not to a
    // copy.
    const auto& constMap = map;
    EXPECT_EQ(5, *constMap.get("a"));
    EXPECT_TRUE(map.containsKey("a"));
}

TEST(MapTest, CopyAssignmentAndPutAll) {
    util::Map<int, util::String> map(4);
    // The multiples of 4 from 0 to 36 all collide in the first four buckets. After growth to 16
    // buckets they still use only buckets 0, 4, 8 and 12, so copying has to handle chains.
    for (int i = 0; i < 10; ++i) {
        map.put(i * 4, util::String::valueOf(i));
    }
    util::Map<int, util::String> copy(map);
    EXPECT_EQ(map.bucketCount(), copy.bucketCount());
    EXPECT_EQ(entriesOf(map).size(), entriesOf(copy).size());
    EXPECT_EQ(std::string(map.toString().c_str()), std::string(copy.toString().c_str()));
    copy.put(0, "changed");
    EXPECT_EQ("0", std::string(map.get(0)->c_str()));

    util::Map<int, util::String> assigned;
    assigned = map;
    auto& assignedAlias = assigned;  // self-assignment through an alias
    assigned = assignedAlias;
    EXPECT_EQ(std::string(map.toString().c_str()), std::string(assigned.toString().c_str()));

    util::Map<int, util::String> merged(4);
    // Key 1000 is not among the keys 0 to 36, so the merge gives 10 + 1 = 11 entries.
    merged.put(1000, "x");
    merged.putAll(map);
    EXPECT_EQ(11u, merged.size());
    EXPECT_EQ("x", std::string(merged.get(1000)->c_str()));
}

TEST(MapTest, EveryEntryDestroyedOnce) {
    {
        util::Map<Counted, Counted> map(4);
        for (int i = 0; i < 20; ++i) {
            map.put(Counted(i), Counted(i));
        }
        // A key and a value for each of 20 entries; the temporaries given to put() are gone at the
        // end of each statement.
        EXPECT_EQ(40, Counted::s_live);
        map.put(Counted(3), Counted(33));  // replace
        EXPECT_EQ(40, Counted::s_live);
        EXPECT_EQ(33, map.get(Counted(3))->m_id);
        util::Map<Counted, Counted> copy(map);
        EXPECT_EQ(80, Counted::s_live);
        copy.clear();
        EXPECT_EQ(40, Counted::s_live);
        EXPECT_EQ(0u, copy.size());
        // Gives the assignment below an old entry to release. The total is 80 only if that entry's
        // two instances are destroyed.
        copy.put(Counted(1), Counted(1));
        copy = map;
        EXPECT_EQ(80, Counted::s_live);
    }
    EXPECT_EQ(0, Counted::s_live);
}

TEST(SetTest, AddGrowOrderAndCopy) {
    util::Set<int> set;
    EXPECT_EQ(16u, set.bucketCount());
    EXPECT_TRUE(set.add(21));
    EXPECT_TRUE(set.add(5));
    EXPECT_FALSE(set.add(21));
    EXPECT_EQ(2u, set.size());
    std::vector<int> order;
    for (int value : set) {
        order.push_back(value);
    }
    EXPECT_EQ((std::vector<int>{21, 5}), order);
    // Ten more elements make 12, which is at the threshold but not yet beyond it.
    for (int i = 100; i < 110; ++i) {
        set.add(i);
    }
    EXPECT_EQ(16u, set.bucketCount());
    set.add(110);  // 12 elements reached 16 * 3 / 4
    EXPECT_EQ(32u, set.bucketCount());
    EXPECT_TRUE(set.contains(5));
    EXPECT_TRUE(set.contains(21));
    // 37 & 31 is 5, so the search meets element 5 in the same bucket and has to reject it by
    // comparison.
    EXPECT_FALSE(set.contains(37));

    util::Set<int> copy(set);
    auto& copyAlias = copy;  // self-assignment through an alias
    copy = copyAlias;
    EXPECT_EQ(set.size(), copy.size());
    EXPECT_EQ(std::string(set.toString().c_str()), std::string(copy.toString().c_str()));
}

TEST(SetTest, TextElementsAndCounting) {
    util::Set<util::String> names(4);
    EXPECT_TRUE(names.add("Aa"));
    EXPECT_TRUE(names.add("BB"));
    EXPECT_FALSE(names.add(util::String("Aa")));
    EXPECT_EQ("{ Aa, BB }", std::string(names.toString().c_str()));
    {
        // Starting with two buckets forces several growths, so the count also covers elements
        // being redistributed.
        util::Set<Counted> set(2);
        for (int i = 0; i < 10; ++i) {
            set.add(Counted(i));
        }
        // A repeated element is not stored, so the count stays at one instance per element.
        set.add(Counted(4));
        EXPECT_EQ(10, Counted::s_live);
        util::Set<Counted> copy(set);
        EXPECT_EQ(20, Counted::s_live);
        copy.clear();
        EXPECT_EQ(10, Counted::s_live);
    }
    EXPECT_EQ(0, Counted::s_live);
}

}  // namespace
