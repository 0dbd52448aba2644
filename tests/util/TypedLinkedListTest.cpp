/*
 * Checks the linked list and its sorted variant: order of elements, removal, range errors, copying
 * and ownership. The helpers keys and ints walk a list with its iterators and return a vector, so
 * the iteration itself is checked with each comparison. Small records from the pair header serve
 * as elements.
 */
#include "util/TypedLinkedList.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/Exceptions.h"
#include "util/Pair.h"
#include "util/SortedLinkedList.h"

namespace {

// Works for either list type as long as its elements have an m_first member.
template <typename List>
std::vector<int> keys(const List& list) {
    std::vector<int> out;
    for (const auto& pair : list) {
        out.push_back(pair.m_first);
    }
    return out;
}

std::vector<int> ints(const util::TypedLinkedList<int>& list) {
    std::vector<int> out;
    for (int v : list) {
        out.push_back(v);
    }
    return out;
}

TEST(TypedLinkedList, AddGetRemoveInInsertionOrder) {
    util::TypedLinkedList<int> list;
    EXPECT_EQ(0, list.size());
    // Head and tail are nodes that exist even in an empty list and then point at each other.
    EXPECT_EQ(list.getTail(), list.getHead()->m_next);
    EXPECT_EQ(list.getHead(), list.getTail()->m_prev);
    for (int v : {1, 2, 3, 2, 4}) {
        list.add(v);
    }
    EXPECT_EQ(5, list.size());
    EXPECT_EQ(3, list.get(2));
    EXPECT_EQ(4, list.get(4));

    EXPECT_TRUE(list.remove(2));  // the first equal element only
    EXPECT_EQ((std::vector<int>{1, 3, 2, 4}), ints(list));
    EXPECT_FALSE(list.remove(7));
    EXPECT_EQ(4, list.size());

    for (auto it = list.begin(); it != list.end();) {
        // erase returns the position after the removed element, so the loop steps forward itself
        // only if nothing was removed. From 1, 3, 2, 4 this leaves 1, 3.
        it = (*it % 2 == 0) ? list.erase(it) : ++it;
    }
    EXPECT_EQ((std::vector<int>{1, 3}), ints(list));
    // The end position holds no element, so erasing it must throw instead of unlinking the tail
    // node.
    EXPECT_THROW(list.erase(list.end()), util::OutOfRangeException);

    list.clear();
    EXPECT_EQ(0, list.size());
    EXPECT_EQ(list.end(), list.begin());
}

TEST(TypedLinkedList, GetOutOfRange) {
    util::TypedLinkedList<int> list;
    list.add(1);
    list.add(2);
    // With two elements 2 is the first index too high; the negative values must be caught as well.
    for (int index : {-1, 2, 100, INT32_MIN}) {
        try {
            list.get(index);
            ADD_FAILURE() << index;
        } catch (const util::OutOfRangeException& e) {
            EXPECT_STREQ("Out of range", e.what());
        }
    }
    EXPECT_EQ(2, list.size());
}

// The null pointer is dropped without an error, so the second address ends up at index 1. The
// pointees are local variables, and a list that deleted them would corrupt memory.
TEST(TypedLinkedList, NullPointersAreIgnoredAndPointeesNotOwned) {
    int a = 1;
    int b = 2;
    util::TypedLinkedList<int*> list;
    list.add(&a);
    list.add(nullptr);
    list.add(&b);
    EXPECT_EQ(2, list.size());
    EXPECT_EQ(&b, list.get(1));
    EXPECT_TRUE(list.remove(&a));
    EXPECT_EQ(&b, list.get(0));
}

TEST(TypedLinkedList, CopiesAreDeep) {
    util::TypedLinkedList<util::Pair<int, int>> list;
    list.add(util::Pair<int, int>(1, 10));
    list.add(util::Pair<int, int>(2, 20));
    util::TypedLinkedList<util::Pair<int, int>> copy(list);
    // Changing and extending the copy must not show in the original, which fails if the two share
    // nodes.
    copy.get(0).m_second = 11;
    copy.add(util::Pair<int, int>(3, 30));
    EXPECT_EQ(10, list.get(0).m_second);
    EXPECT_EQ((std::vector<int>{1, 2}), keys(list));
    list = copy;
    EXPECT_EQ((std::vector<int>{1, 2, 3}), keys(list));
    EXPECT_EQ(11, list.get(0).m_second);
    util::TypedLinkedList<util::Pair<int, int>>& alias = list;
    list = alias;
    EXPECT_EQ(3, list.size());
}

struct ByFirst {
    bool operator()(const util::Pair<int, int>& a, const util::Pair<int, int>& b) const {
        return a.m_first < b.m_first;
    }
};

TEST(SortedLinkedList, OrdersByLessAndKeepsEqualsInArrivalOrder) {
    util::SortedLinkedList<util::Pair<int, int>, ByFirst> list;
    int arrival = 0;
    // The second member records the arrival: the two keys 5 carry 0 and 2, which makes their order
    // visible.
    for (int key : {5, 3, 5, 1}) {
        list.add(util::Pair<int, int>(key, arrival++));
    }
    EXPECT_EQ((std::vector<int>{1, 3, 5, 5}), keys(list));
    EXPECT_EQ(0, list.get(2).m_second);  // the first 5
    EXPECT_EQ(2, list.get(3).m_second);  // the second 5

    util::TypedLinkedList<util::Pair<int, int>>& base = list;
    // Even through the base class the element goes to its sorted place, here between 3 and 5, not
    // to the end.
    base.add(util::Pair<int, int>(4, 9));  // add is virtual
    EXPECT_EQ((std::vector<int>{1, 3, 4, 5, 5}), keys(list));
    base.add(util::Pair<int, int>(9, 9));
    EXPECT_EQ(9, list.get(5).m_first);
}

TEST(Pair, PlainRecords) {
    util::KeyValuePair<int, int> kv(1, 2);
    util::KeyValuePair<int, int> copy = kv;
    copy.m_value = 3;
    EXPECT_EQ(2, kv.getValue());
    EXPECT_EQ(1, copy.getKey());
    EXPECT_NE(kv, copy);
    using IntPair = util::Pair<int, int>;
    EXPECT_EQ(IntPair(1, 2), IntPair(1, 2));
    // A default-constructed pair has zeroed members rather than indeterminate ones.
    EXPECT_EQ(0, IntPair().getFirst());
}

}  // namespace
