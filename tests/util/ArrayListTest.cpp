/*
 * Checks that ArrayList constructs and destroys its elements in balance, grows by a fixed rule,
 * rejects indexes outside its size and copies deeply. Most of this rests on Tracked, an element
 * type that counts its own life in static counters and can make a chosen copy throw. The fixture
 * resets the counters before each of its tests and compares them afterwards, when the lists of the
 * test body are gone. The tests with plain int elements need no fixture.
 */
#include "util/ArrayList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "util/Exceptions.h"

namespace {

// Counts constructions and destructions; a copy throws when the countdown reaches zero.
struct Tracked {
    static int s_live;
    static int s_constructed;
    static int s_destroyed;
    static int s_copiesUntilThrow;  // < 0: never throw

    int value;
    int* guard;  // heap word, so that ASan sees any use of a destroyed or freed element

    static void reset() {
        s_live = s_constructed = s_destroyed = 0;
        s_copiesUntilThrow = -1;
    }

    explicit Tracked(int v = 0) : value(v), guard(new int(v)) { onConstruct(); }
    // The throw comes before the allocation and before the counters move. An object whose
    // constructor throws is never destroyed, so anything done earlier would leak or upset the
    // balance.
    Tracked(const Tracked& other) : value(other.value), guard(nullptr) {
        if (s_copiesUntilThrow == 0) {
            throw std::runtime_error("copy failed");
        }
        // A countdown of n lets n copies succeed and makes the next one throw. It then stays at 0,
        // so later copies throw too until a test sets it back to -1.
        if (s_copiesUntilThrow > 0) {
            --s_copiesUntilThrow;
        }
        guard = new int(*other.guard);
        onConstruct();
    }
    // Assignment creates no object and leaves the counters alone; it writes into the heap word
    // that the target already owns.
    Tracked& operator=(const Tracked& other) {
        value = other.value;
        *guard = *other.guard;
        return *this;
    }
    ~Tracked() {
        delete guard;
        ++s_destroyed;
        --s_live;
    }

private:
    static void onConstruct() {
        ++s_constructed;
        ++s_live;
    }
};
int Tracked::s_live = 0;
int Tracked::s_constructed = 0;
int Tracked::s_destroyed = 0;
int Tracked::s_copiesUntilThrow = -1;

class ArrayListTest : public ::testing::Test {
protected:
    void SetUp() override { Tracked::reset(); }
    // A leaked element leaves s_live above 0, and one destroyed twice brings it below 0.
    void TearDown() override {
        EXPECT_EQ(0, Tracked::s_live);
        EXPECT_EQ(Tracked::s_constructed, Tracked::s_destroyed);
    }
};

// Reads the heap word of each element as well, so that a stale element shows up even where its
// value still looks right.
std::vector<int> values(const util::ArrayList<Tracked>& list) {
    std::vector<int> out;
    for (const Tracked& t : list) {
        EXPECT_EQ(t.value, *t.guard);
        out.push_back(t.value);
    }
    return out;
}

TEST_F(ArrayListTest, EveryElementIsConstructedAndDestroyedOnce) {
    {
        util::ArrayList<Tracked> list;
        for (int i = 0; i < 40; ++i) {  // grows 16 -> 25 -> 38 -> 58
            list.add(Tracked(i));
        }
        EXPECT_EQ(40, list.size());
        EXPECT_EQ(58u, list.capacity());

        // The list holds 0 to 39. Dropping index 0 leaves 1 to 39, dropping index 38 removes the
        // 39 at the end, and dropping index 10 removes 11. So index 10 now holds 12, and the last
        // index, 36, holds 38.
        list.removeAt(0);
        list.removeAt(38);
        list.removeAt(10);
        EXPECT_EQ(37, list.size());
        EXPECT_EQ(1, list.get(0).value);
        EXPECT_EQ(12, list.get(10).value);
        EXPECT_EQ(38, list.get(36).value);

        util::ArrayList<Tracked> copy(list);
        EXPECT_EQ(values(list), values(copy));

        util::ArrayList<Tracked> assigned(4);
        assigned.add(Tracked(100));
        assigned = list;
        EXPECT_EQ(values(list), values(assigned));
        util::ArrayList<Tracked>& alias = assigned;
        // Assigning through the alias is a self-assignment, and the 37 elements must survive it.
        assigned = alias;
        EXPECT_EQ(37, assigned.size());

        copy.clear();
        EXPECT_EQ(0, copy.size());
        EXPECT_EQ(38u, copy.capacity());  // a copy starts from 16 and grows: 25, 38
        copy.add(Tracked(7));
        EXPECT_EQ(std::vector<int>{7}, values(copy));

        util::ArrayList<Tracked> moved(std::move(assigned));
        EXPECT_EQ(37, moved.size());
        EXPECT_EQ(0, assigned.size());
        assigned.add(Tracked(5));
        // A list that was moved from has no storage left, so its first add grows the capacity from
        // 0 to 1.
        EXPECT_EQ(1u, assigned.capacity());
        // The target still holds the 5 added above; the balance in TearDown shows whether that
        // element was destroyed.
        assigned = std::move(moved);
        EXPECT_EQ(37, assigned.size());
    }
}

TEST_F(ArrayListTest, AddOfOwnElementWhileGrowing) {
    util::ArrayList<Tracked> list;
    // Exactly 16 elements fill the default capacity, so the next add has to grow.
    for (int i = 0; i < 16; ++i) {
        list.add(Tracked(i));
    }
    ASSERT_EQ(16u, list.capacity());
    list.add(list.get(3));  // the source lives in the block that growing frees
    EXPECT_EQ(25u, list.capacity());
    EXPECT_EQ(3, list.get(16).value);
    EXPECT_EQ(3, *list.get(16).guard);

    int* none = nullptr;  // pointer elements are only dropped, never deleted
    util::ArrayList<int*> pointers(1);
    pointers.add(none);
    // The capacity of 1 is used up, so this add also grows while its source lies in the old block.
    pointers.add(pointers.get(0));
    EXPECT_EQ(2, pointers.size());
}

TEST_F(ArrayListTest, ThrowingCopyWhileGrowingLeavesListUnchanged) {
    for (int failAt : {0, 1, 8, 16}) {  // 0: the new element itself, else one of the moved ones
        SCOPED_TRACE(failAt);
        util::ArrayList<Tracked> list;
        for (int i = 0; i < 16; ++i) {
            list.add(Tracked(i));
        }
        int liveBefore = Tracked::s_live;
        Tracked extra(99);
        // Growing makes 17 copies, first the new element and then the 16 old ones, so 16 lets all
        // but the very last copy succeed.
        Tracked::s_copiesUntilThrow = failAt;
        EXPECT_THROW(list.add(extra), std::runtime_error);
        Tracked::s_copiesUntilThrow = -1;
        // The one additional live object is extra itself; the copies made before the throw must be
        // gone.
        EXPECT_EQ(liveBefore + 1, Tracked::s_live);
        EXPECT_EQ(16, list.size());
        EXPECT_EQ(16u, list.capacity());
        std::vector<int> expected;
        for (int i = 0; i < 16; ++i) {
            expected.push_back(i);
        }
        EXPECT_EQ(expected, values(list));

        util::ArrayList<Tracked> target(2);
        target.add(Tracked(50));
        // Assignment copies just the 16 elements, so a countdown of 16 would never throw; the
        // remainder turns it into 0.
        Tracked::s_copiesUntilThrow = failAt % 16;
        EXPECT_THROW(target = list, std::runtime_error);
        Tracked::s_copiesUntilThrow = -1;
        // The old content and capacity survive, so the list may give them up only after all copies
        // have succeeded.
        EXPECT_EQ(std::vector<int>{50}, values(target));
        EXPECT_EQ(2u, target.capacity());
    }
}

TEST_F(ArrayListTest, ThrowingCopyWithoutGrowthAddsNothing) {
    util::ArrayList<Tracked> list;
    list.add(Tracked(1));
    Tracked extra(2);
    Tracked::s_copiesUntilThrow = 0;
    EXPECT_THROW(list.add(extra), std::runtime_error);
    Tracked::s_copiesUntilThrow = -1;
    // There is room, so no block is replaced; the size may only go up once the new element has
    // been constructed.
    EXPECT_EQ(std::vector<int>{1}, values(list));
}

// A full list grows to capacity * 3 / 2 + 1 in whole numbers: from 0 the steps are 1, 2, 4, 7, 11
// and 17, for example 7 * 3 / 2 = 10, plus 1 is 11. From 16 they are 25, 38 and 58.
TEST(ArrayListGrowth, CapacitySequence) {
    struct Case {
        uint32_t initial;
        int adds;
        uint32_t capacity;
    } cases[] = {
        {0, 0, 0},   {0, 1, 1},    {0, 2, 2},    {0, 3, 4},    {0, 5, 7},    {0, 8, 11},
        {0, 12, 17}, {16, 16, 16}, {16, 17, 25}, {16, 26, 38}, {16, 39, 58}, {4, 5, 7},
    };
    for (const Case& c : cases) {
        util::ArrayList<int> list(c.initial);
        for (int i = 0; i < c.adds; ++i) {
            list.add(i);
        }
        EXPECT_EQ(c.capacity, list.capacity()) << c.initial << " + " << c.adds;
        EXPECT_EQ(c.adds, list.size());
    }
    EXPECT_EQ(16u, util::ArrayList<int>().capacity());
}

TEST(ArrayListIndex, OutOfRangeIndexesThrowAndChangeNothing) {
    util::ArrayList<int> list;
    list.add(10);
    list.add(20);
    // Indexes 2 and 3 lie inside the capacity of 16 but beyond the size of 2, so the check has to
    // use the size.
    for (int index : {-1, 2, 3, INT32_MIN}) {
        SCOPED_TRACE(index);
        try {
            list.get(index);
            ADD_FAILURE() << "no exception";
        } catch (const util::OutOfRangeException& e) {
            EXPECT_STREQ("Out of range", e.what());
        }
        EXPECT_THROW(list[index], util::OutOfRangeException);
        EXPECT_THROW(list.removeAt(index), util::OutOfRangeException);
        const util::ArrayList<int>& constList = list;
        EXPECT_THROW(constList.get(index), util::OutOfRangeException);
    }
    EXPECT_EQ(2, list.size());
    list[1] = 21;
    EXPECT_EQ(21, list.get(1));
    list.removeAt(0);
    EXPECT_EQ(21, list.get(0));
    EXPECT_THROW(list.get(1), util::OutOfRangeException);
}

TEST(ArrayListNested, ListsOfListsCopyDeeply) {
    // Starting at capacity 0 makes the outer list grow several times while it already holds inner
    // lists.
    util::ArrayList<util::ArrayList<int>> groups(0);
    for (int g = 0; g < 5; ++g) {
        util::ArrayList<int> group;
        for (int i = 0; i <= g; ++i) {
            // Group g holds g + 1 numbers starting at g * 10, so the last one of group 4 is 44.
            group.add(g * 10 + i);
        }
        groups.add(group);
    }
    groups.add(groups.get(0));
    util::ArrayList<util::ArrayList<int>> copy = groups;
    copy.get(0).add(99);
    EXPECT_EQ(1, groups.get(0).size());
    EXPECT_EQ(2, copy.get(0).size());
    EXPECT_EQ(44, copy.get(4).get(4));
    // Index 5 was copied from group 0 before 99 was added, and it shares no storage with that
    // group.
    EXPECT_EQ(0, copy.get(5).get(0));
}

}  // namespace
