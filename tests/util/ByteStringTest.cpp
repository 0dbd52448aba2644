/*
 * Checks a growable byte buffer: its contents after each change, and how much storage it holds.
 * The helpers bs() and str() convert from and to std::string, and withCapacity() prepares a buffer
 * with a known amount of slack for the table of capacity rules. New storage gets half the length
 * on top, and shrinking operations give storage back when little of a larger block is in use. The
 * other tests cover sources that point into the buffer itself, position checks, searching,
 * substrings, equality and swapping.
 */
#include "util/ByteString.h"

#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <string>

#include "util/Exceptions.h"
#include "util/String.h"

namespace {

using util::ByteString;

ByteString bs(const std::string& text) {
    return ByteString(text.data(), static_cast<int64_t>(text.size()));
}

// An empty buffer may have no storage at all, and std::string must not be built from a null
// pointer.
std::string str(const ByteString& b) {
    return std::string(b.getData() == nullptr ? "" : b.getData(), b.getLength());
}

// A string of the given length whose storage has exactly the given capacity.
ByteString withCapacity(int32_t length, int32_t capacity) {
    // Storage for n bytes gets n + n / 2, so a capacity of 60 comes from 40 bytes. Use multiples
    // of 3: a capacity of 4 would start from 4 * 2 / 3 = 2 bytes, which get only 3, and the check
    // below would fail.
    ByteString b(std::string(capacity * 2 / 3, 'q').data(), capacity * 2 / 3);
    EXPECT_EQ(b.getCapacity(), capacity);
    b.assign(std::string(length, 'x').data(), length);
    return b;
}

struct CapacityCase {
    const char* name;
    int32_t length;
    int32_t capacity;
    char op;  // 'a' append n bytes, 't' truncate n, 'e' erase [0, n), 'c' clear, 'i' insert n bytes at 0
    // Bytes to add for 'a' and 'i', the new length for 't', the end of the range for 'e'; 'c'
    // ignores it. It must not be negative, because a string of n bytes is built for each case.
    int64_t n;
    int32_t expectLength;
    int32_t expectCapacity;
};

class ByteStringCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(ByteStringCapacityTest, GrowsByHalfAndGivesBack) {
    const CapacityCase& c = GetParam();
    ByteString b = withCapacity(c.length, c.capacity);
    const ByteString extra = bs(std::string(c.n, 'y'));
    switch (c.op) {
        case 'a':
            b.append(extra);
            break;
        case 'i':
            b.insert(0, extra);
            break;
        case 't':
            b.truncate(c.n);
            break;
        case 'e':
            b.erase(0, c.n);
            break;
        case 'c':
            b.clear();
            break;
    }
    EXPECT_EQ(b.getLength(), c.expectLength);
    EXPECT_EQ(b.getCapacity(), c.expectCapacity);
}

// Growing to 21 bytes gives 21 + 10 = 31. Cutting 60 bytes of storage down to 4 in use leaves 4 +
// 2 = 6, but 30 in use out of 60 is still enough to keep the block, and a capacity of 30 is kept
// even for 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Rules, ByteStringCapacityTest,
    ::testing::Values(CapacityCase{"append_beyond_capacity", 10, 15, 'a', 10, 20, 30},
                      CapacityCase{"append_in_place", 10, 15, 'a', 5, 15, 15},
                      CapacityCase{"insert_beyond_capacity", 10, 15, 'i', 11, 21, 31},
                      CapacityCase{"truncate_gives_back", 40, 60, 't', 4, 4, 6},
                      CapacityCase{"truncate_small_capacity_stays", 20, 30, 't', 4, 4, 30},
                      CapacityCase{"truncate_larger_does_nothing", 40, 60, 't', 50, 40, 60},
                      CapacityCase{"truncate_half_in_use_stays", 40, 60, 't', 30, 30, 60},
                      CapacityCase{"erase_gives_back", 40, 60, 'e', 30, 10, 15},
                      CapacityCase{"clear_frees", 40, 60, 'c', 0, 0, 0}),
    [](const ::testing::TestParamInfo<CapacityCase>& info) { return std::string(info.param.name); });

TEST(ByteStringTest, ConstructionAndAssignment) {
    const ByteString ten = bs("0123456789");
    EXPECT_EQ(ten.getCapacity(), 15);
    const ByteString copy(ten);
    EXPECT_EQ(copy.getCapacity(), 15);
    EXPECT_TRUE(copy == ten);
    EXPECT_NE(copy.getData(), ten.getData());
    EXPECT_EQ(str(ByteString(util::String("text"))), "text");
    EXPECT_EQ(ByteString().getData(), nullptr);

    ByteString big = withCapacity(40, 60);
    big = bs("ab");  // assignment ends in compact
    EXPECT_EQ(str(big), "ab");
    EXPECT_EQ(big.getCapacity(), 3);
    const auto& bigAlias = big;
    big = bigAlias;  // self-assignment
    EXPECT_EQ(str(big), "ab");

    // The source has one character, so the length must be refused before anything is read from it.
    // The 64-bit parameter lets INT32_MAX + 1 arrive without wrapping.
    EXPECT_THROW(ByteString("x", int64_t(INT32_MAX) + 1), std::bad_alloc);
    EXPECT_THROW(ByteString("x", -1), std::bad_alloc);
}

TEST(ByteStringTest, AssignFromOwnBytes) {
    ByteString b = bs("abcdef");
    b.assign(b.getData() + 2, 3);  // shrinking, overlapping move
    EXPECT_EQ(str(b), "cde");
    ByteString small = bs("abcd");  // capacity 6
    const ByteString source = bs("0123456789");
    // Ten bytes do not fit into a capacity of 6, so this assignment has to grow the storage.
    small.assign(source.getData(), 10);
    EXPECT_EQ(str(small), "0123456789");
    // Growing from its own bytes: the new storage is filled before the old one is freed.
    ByteString self = bs("xyz");
    self.append(self);
    EXPECT_EQ(str(self), "xyzxyz");
    self.insert(3, self);
    EXPECT_EQ(str(self), "xyzxyzxyzxyz");
    ByteString roomy = withCapacity(2, 30);
    // 2 + 2 bytes fit into 30, so no new storage separates source and target: opening the gap
    // shifts part of the bytes that are still to be copied.
    roomy.insert(1, roomy);  // in place, from itself
    EXPECT_EQ(str(roomy), "xxxx");
}

TEST(ByteStringTest, InsertAndEraseCheckPositions) {
    ByteString b = bs("abc");
    b.insert(1, bs("XY"));
    EXPECT_EQ(str(b), "aXYbc");
    // A position equal to the length is valid and appends; one further throws, as checked below.
    b.insert(5, bs("!"));
    EXPECT_EQ(str(b), "aXYbc!");
    // The end is exclusive, so this removes positions 1 and 2. An end past the length, like the
    // 100 below, is cut to the length.
    b.erase(1, 3);
    EXPECT_EQ(str(b), "abc!");
    b.erase(2, 100);
    EXPECT_EQ(str(b), "ab");
    b.erase(2, 2);
    EXPECT_EQ(str(b), "ab");
    // With "ab" in the buffer these are a negative start, a start past the length, and an end
    // before the start.
    const struct {
        int64_t pos;
        int64_t end;
    } badErase[] = {{-1, 1}, {3, 4}, {1, 0}};
    for (const auto& c : badErase) {
        EXPECT_THROW(b.erase(c.pos, c.end), util::OutOfRangeException) << c.pos << "," << c.end;
    }
    EXPECT_THROW(b.insert(-1, bs("z")), util::OutOfRangeException);
    EXPECT_THROW(b.insert(3, bs("z")), util::OutOfRangeException);
    EXPECT_THROW(b.truncate(-1), util::OutOfRangeException);
    // The check above already demands the exception; this block only compares its text.
    try {
        b.insert(3, bs("z"));
    } catch (const util::OutOfRangeException& e) {
        EXPECT_STREQ(e.what(), "Out of range");
    }
    EXPECT_EQ(str(b), "ab");
    EXPECT_EQ(str(bs("ab") + bs("cd")), "abcd");
}

TEST(ByteStringTest, Searches) {
    // The text has 12 bytes, so 11 is the last valid start. An empty pattern matches at any valid
    // start, but from 12 on, or from a negative start, nothing is found.
    const ByteString b = bs("Hello, hello");
    const struct {
        const char* pattern;
        int64_t from;
        bool ignoreCase;
        int64_t expected;
    } cases[] = {
        {"hello", 0, false, 7},
        {"Hello", 0, false, 0},
        {"Hello", 1, false, -1},
        {"HELLO", 1, true, 7},
        {"hello", 0, true, 0},
        {"", 0, false, 0},
        {"", 11, false, 11},
        {"o", 12, false, -1},
        {"o", -1, false, -1},
        {"lo", 11, false, -1},
        {"Hello, hello!", 0, false, -1},
        {"Hello, hello", 0, false, 0},
    };
    for (const auto& c : cases) {
        const util::String pattern(c.pattern);
        const int64_t got = c.ignoreCase ? b.indexOfIgnoreCase(pattern, c.from) : b.indexOf(pattern, c.from);
        EXPECT_EQ(got, c.expected) << c.pattern << " from " << c.from;
    }
    // Position 0 does not exist in an empty buffer, so even the empty pattern is not found,
    // although startsWith() accepts it below.
    EXPECT_EQ(ByteString().indexOf(util::String(""), 0), -1);
    EXPECT_EQ(b.indexOf(',', 0), 5);
    EXPECT_EQ(b.indexOf('h', 1), 7);
    EXPECT_EQ(b.indexOf('z', 0), -1);
    EXPECT_EQ(b.indexOf('H', 12), -1);
    EXPECT_EQ(b.indexOf('H', -3), -1);
    EXPECT_TRUE(b.startsWith(util::String("Hell")));
    EXPECT_TRUE(b.startsWith(util::String("")));
    EXPECT_FALSE(b.startsWith(util::String("hell")));
    EXPECT_TRUE(ByteString().startsWith(util::String("")));
    EXPECT_FALSE(bs("ab").startsWith(util::String("abc")));
}

TEST(ByteStringTest, SubstringsAndLeft) {
    // Bad ranges give an empty result instead of throwing: an end of 100 is cut to 3, while a
    // negative start is not moved to 0 but yields nothing.
    const ByteString abc = bs("abc");
    const struct {
        int64_t from;
        int64_t to;  // -2: substring (from) only
        const char* expected;
    } cases[] = {{2, 1, ""}, {1, 100, "bc"}, {0, 3, "abc"}, {1, 2, "b"}, {3, 3, ""},
                 {4, 5, ""}, {-1, 2, ""},    {1, -2, "bc"}, {3, -2, ""}, {4, -2, ""}};
    for (const auto& c : cases) {
        const ByteString got = c.to == -2 ? abc.substring(c.from) : abc.substring(c.from, c.to);
        EXPECT_EQ(str(got), c.expected) << c.from << "," << c.to;
    }
    EXPECT_EQ(str(abc.left(5)), "abc");
    EXPECT_EQ(str(abc.left(2)), "ab");
    EXPECT_EQ(str(abc.left(0)), "");
    EXPECT_EQ(str(abc.left(-1)), "");
}

TEST(ByteStringTest, EqualityAndSwap) {
    ByteString a = bs("abc");
    ByteString b = withCapacity(3, 30);
    b.assign("abc", 3);
    // Equality looks at length and bytes, not at capacity, which is 4 here for a and 30 for b.
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a != bs("abd"));
    EXPECT_TRUE(ByteString() == bs(""));
    a.swap(b);
    EXPECT_EQ(a.getCapacity(), 30);
    EXPECT_EQ(b.getCapacity(), 4);
    EXPECT_EQ(str(a), "abc");
}

}  // namespace
