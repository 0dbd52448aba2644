/*
 * Checks a bit set that counts its size in bits and keeps them in whole bytes, lowest bit first.
 * Tables of cases drive the bounds and layout tests, where whatOf() turns a thrown exception into
 * a text to compare. The other tests cover ranges, the empty set, equality, sets of unequal size,
 * sizes that leave spare bits in the last byte, and copying. Queries outside the set answer false
 * or 0, while changes outside it throw.
 */
#include "util/Bitset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "util/Exceptions.h"
#include "util/String.h"

namespace {

using util::Bitset;

// An action that does not throw yields a marker text, so a missing exception fails the comparison.
// Exceptions of another type pass through and fail the test.
std::string whatOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const util::OutOfRangeException& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(BitsetTest, BoundsWithExactTexts) {
    struct Case {
        int size;
        int bit;
        bool unset;
        const char* text;
    };
    const Case cases[] = {
        {64, 64, false, "Bitset::set(): Tried to set bit No: 64 in a Bitset of size 64"},
        {64, -1, false, "Bitset::set(): Tried to set bit No: -1 in a Bitset of size 64"},
        {64, 64, true, "Bitset::unset(): Tried to unset bit No: 64 in a Bitset of size 64"},
        {0, 0, false, "Bitset::set(): Tried to set bit No: 0 in a Bitset of size 0"},
        {8, 100, true, "Bitset::unset(): Tried to unset bit No: 100 in a Bitset of size 8"},
    };
    for (const Case& c : cases) {
        Bitset bits(c.size);
        const std::string text = whatOf([&] { c.unset ? bits.unset(c.bit) : bits.set(c.bit); });
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(bits.count(), 0);
    }
    Bitset bits(64);
    bits.set(63);
    EXPECT_TRUE(bits.isSet(63));
    EXPECT_FALSE(bits.isSet(64));
    EXPECT_FALSE(bits.isSet(-1));
    // 64 bits fill bytes 0 to 7, so 8 is the first index past the end: reading it gives 0, writing
    // it throws.
    EXPECT_EQ(bits.getByte(8), 0);
    EXPECT_EQ(bits.getByte(-1), 0);
    EXPECT_EQ(whatOf([&] { bits.setByte(8, 1); }), "Out of range");
    EXPECT_EQ(whatOf([&] { bits.setByte(-1, 1); }), "Out of range");
    EXPECT_EQ(whatOf([] { Bitset negative(-8); }), "Out of range");
}

TEST(BitsetTest, ByteLayout) {
    struct Case {
        int bit;
        int byteIndex;
        uint8_t value;
    };
    // Bit 13 lies in byte 13 / 8 = 1 at position 13 % 8 = 5, hence the value 1 << 5 = 0x20.
    for (const Case& c : {Case{0, 0, 0x01}, Case{7, 0, 0x80}, Case{8, 1, 0x01}, Case{13, 1, 0x20}}) {
        Bitset bits(16);
        bits.set(c.bit);
        EXPECT_EQ(bits.getByte(c.byteIndex), c.value) << c.bit;
        EXPECT_EQ(bits.getByte(1 - c.byteIndex), 0) << c.bit;
        bits.unset(c.bit);
        EXPECT_EQ(bits.count(), 0);
    }
    // 0x22 holds bits 1 and 5, and the lowest bit of the second byte is bit 8.
    const uint8_t bytes[] = {0x22, 0x01};
    Bitset fromBytes(16, bytes);
    EXPECT_STREQ(fromBytes.toString().c_str(), "{ 1 5 8}");
    EXPECT_EQ(fromBytes.count(), 3);
    fromBytes.setByte(0, 0xff);
    EXPECT_EQ(fromBytes.count(), 9);
    fromBytes.clear();
    EXPECT_EQ(fromBytes.count(), 0);
    EXPECT_STREQ(fromBytes.toString().c_str(), "{}");
}

TEST(BitsetTest, PartialSetRange) {
    Bitset bits(64);
    // Both ends belong to the range: 1 to 61 are 61 bits, and clearing 10 to 19 below takes away
    // ten of them.
    bits.setRange(1, 61, true);
    EXPECT_FALSE(bits.isSet(0));
    EXPECT_TRUE(bits.isSet(1));
    EXPECT_TRUE(bits.isSet(61));
    EXPECT_FALSE(bits.isSet(62));
    EXPECT_FALSE(bits.isSet(63));
    EXPECT_EQ(bits.count(), 61);
    bits.setRange(10, 19, false);
    EXPECT_EQ(bits.count(), 51);
    // The first bad bit throws; the bits before it stay changed.
    Bitset small(8);
    EXPECT_THROW(small.setRange(6, 9, true), util::OutOfRangeException);
    // Bits 6 and 7 were set before bit 8 threw: 0x40 + 0x80 = 0xc0.
    EXPECT_EQ(small.getByte(0), 0xc0);
}

TEST(BitsetTest, ZeroBitSet) {
    Bitset empty(0);
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.getData(), nullptr);
    EXPECT_EQ(empty.count(), 0);
    EXPECT_STREQ(empty.toString().c_str(), "{}");
    EXPECT_TRUE(empty == Bitset(0));
    Bitset copy(empty);
    EXPECT_EQ(copy.getData(), nullptr);
}

TEST(BitsetTest, DifferentSizesNeverEqual) {
    // Both sets are all clear, so the size alone makes them differ.
    EXPECT_FALSE(Bitset(64).equals(Bitset(128)));
    EXPECT_TRUE(Bitset(64) != Bitset(0));
    EXPECT_TRUE(Bitset(64) == Bitset(64));
    Bitset a(64), b(64);
    b.set(5);
    EXPECT_FALSE(a == b);
}

TEST(BitsetTest, OrAndOverDifferentSizes) {
    Bitset big(16);
    big.set(1);
    big.set(9);
    Bitset small(8);
    small.set(1);
    small.set(2);

    Bitset orred(big);
    orred.orWith(small);
    EXPECT_STREQ(orred.toString().c_str(), "{ 1 2 9}");
    Bitset anded(big);
    anded.andWith(small);
    EXPECT_STREQ(anded.toString().c_str(), "{ 1}");  // bit 9 has no partner in the smaller set

    Bitset smallOr(small);
    // The target keeps its size of 8, so bit 9 of the bigger set is dropped.
    smallOr.orWith(big);
    EXPECT_STREQ(smallOr.toString().c_str(), "{ 1 2}");
    Bitset smallAnd(small);
    smallAnd.andWith(big);
    EXPECT_STREQ(smallAnd.toString().c_str(), "{ 1}");
}

TEST(BitsetTest, SizeNotAMultipleOfEight) {
    const uint8_t bytes[] = {0xff, 0xff};
    Bitset bits(12, bytes);
    EXPECT_EQ(bits.byteCount(), 2);
    EXPECT_EQ(bits.count(), 12);  // the four bits past the size stay clear
    EXPECT_TRUE(bits.isSet(11));
    EXPECT_FALSE(bits.isSet(12));
    EXPECT_THROW(bits.set(12), util::OutOfRangeException);
    // Bits 12 to 15 lie past the size and are masked away, so 0xff is stored as 0x0f.
    bits.setByte(1, 0xff);
    EXPECT_EQ(bits.getByte(1), 0x0f);
    Bitset wide(16, bytes);
    bits.clear();
    bits.orWith(wide);
    EXPECT_EQ(bits.count(), 12);
}

TEST(BitsetTest, LargestSizeCountsItsBytesWithoutOverflow) {
    Bitset bits(INT32_MAX);
    // 2147483647 bits round up to 2^28 bytes; adding 7 in 32 bits before dividing would overflow.
    EXPECT_EQ(bits.byteCount(), 268435456);
    bits.set(INT32_MAX - 1);
    EXPECT_TRUE(bits.isSet(INT32_MAX - 1));
    // Bit 2147483646 is 268435455 * 8 + 6, so it appears as 1 << 6 = 0x40 in the last byte.
    EXPECT_EQ(bits.getByte(268435455), 0x40);
    EXPECT_THROW(bits.set(INT32_MAX), util::OutOfRangeException);
}

TEST(BitsetTest, CopiesAreIndependent) {
    Bitset a(64);
    a.set(3);
    Bitset b(a);
    b.set(4);
    EXPECT_FALSE(a.isSet(4));
    Bitset c(8);
    c = b;
    EXPECT_EQ(c.size(), 64);
    EXPECT_TRUE(c == b);
    EXPECT_NE(c.getData(), b.getData());
    const auto& cAlias = c;
    c = cAlias;  // self-assignment
    EXPECT_TRUE(c == b);
    c = Bitset(0);
    EXPECT_EQ(c.size(), 0);
}

}  // namespace
