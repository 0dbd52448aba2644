/*
 * Checks two kinds of byte buffer with a common base: Bin, which owns storage that grows, and
 * OverlayBin, a window over memory owned by someone else. A table of cases pins how Bin chooses
 * its capacity; the other tests cover sources inside the bin's own storage, lengths near the
 * 32-bit limit, hex text and the hex dump in the log. The overlay tests show where a window
 * differs: it never grows, and filling it narrows it.
 */
#include "util/Bin.h"

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "support/TestHelpers.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/OverlayBin.h"
#include "util/String.h"

namespace {

using util::Bin;
using util::OverlayBin;

// The length is passed along, so zero bytes inside the data are kept and compared as well.
std::string bytesOf(const util::AbstractBin& bin) {
    return std::string(reinterpret_cast<const char*>(bin.getData()), bin.getLength());
}

// Builds a bin with exactly the given capacity and length (bytes 'x').
Bin makeBin(uint32_t capacity, uint32_t length, uint32_t growthStep) {
    Bin bin(capacity, growthStep);
    bin.fill('x', length);
    return bin;
}

// One row of the table: a bin with the given capacity, length and growth step, one operation on
// it, and the capacity and length that must result.
struct CapacityCase {
    const char* name;
    uint32_t capacity;
    uint32_t length;
    uint32_t growthStep;
    char op;  // 'a' append n bytes, 'f' fill n, 'l' setLength n, 's' shrink n, 'r' resizeExact n
    uint32_t n;
    uint32_t expectCapacity;
    uint32_t expectLength;
};

class BinCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(BinCapacityTest, FollowsTheCapacityRule) {
    const CapacityCase& c = GetParam();
    Bin bin(c.capacity, c.growthStep);
    // The starting length has to stay within the capacity, or this call would already grow the bin
    // and the check of the capacity below would stop the case.
    bin.setLength(c.length);
    ASSERT_EQ(bin.getCapacity(), c.capacity == 0 ? 1u : c.capacity);
    const std::string extra(c.n, 'y');
    switch (c.op) {
        case 'a':
            bin.append(extra.data(), c.n);
            break;
        case 'f':
            bin.fill('z', c.n);
            break;
        case 'l':
            bin.setLength(c.n);
            break;
        case 's':
            bin.shrink(c.n);
            break;
        case 'r':
            bin.resizeExact(c.n);
            break;
    }
    EXPECT_EQ(bin.getCapacity(), c.expectCapacity);
    EXPECT_EQ(bin.getLength(), c.expectLength);
}

// Growing through append or fill takes the larger of the needed length and capacity + step.
// Appending 3 to a length of 2 needs 5: step 0 gives 5, step 64 gives 4 + 64 = 68. Appending 10
// with step 1 needs 12, more than 4 + 1, so it becomes 12. setLength ignores the step, shrink cuts
// the length where necessary but keeps at least one byte of storage, and resizeExact sets length
// and capacity alike.
INSTANTIATE_TEST_SUITE_P(
    Rules, BinCapacityTest,
    ::testing::Values(CapacityCase{"append_step0_grows_exactly", 4, 2, 0, 'a', 3, 5, 5},
                      CapacityCase{"append_step64_adds_the_step", 4, 2, 64, 'a', 3, 68, 5},
                      CapacityCase{"append_that_fits_keeps_capacity", 10, 4, 64, 'a', 6, 10, 10},
                      CapacityCase{"append_need_above_step", 4, 2, 1, 'a', 10, 12, 12},
                      CapacityCase{"fill_uses_the_step", 4, 0, 64, 'f', 5, 68, 5},
                      CapacityCase{"setLength_is_exact", 4, 0, 64, 'l', 5, 5, 5},
                      CapacityCase{"setLength_smaller_keeps_capacity", 8, 8, 0, 'l', 2, 8, 2},
                      CapacityCase{"shrink_larger_does_nothing", 4, 2, 0, 's', 8, 4, 2},
                      CapacityCase{"shrink_equal_does_nothing", 4, 2, 0, 's', 4, 4, 2},
                      CapacityCase{"shrink_to_3", 10, 8, 0, 's', 3, 3, 3},
                      CapacityCase{"shrink_zero_keeps_one_byte", 10, 8, 0, 's', 0, 1, 0},
                      CapacityCase{"resizeExact_same_capacity", 10, 2, 0, 'r', 10, 10, 10},
                      CapacityCase{"resizeExact_smaller", 10, 2, 0, 'r', 6, 6, 6},
                      CapacityCase{"initial_capacity_zero_is_one", 0, 0, 0, 'a', 1, 1, 1}),
    [](const ::testing::TestParamInfo<CapacityCase>& info) { return std::string(info.param.name); });

TEST(BinTest, HasRoomComparesWithoutOverflow) {
    Bin bin = makeBin(10, 4, 0);
    EXPECT_TRUE(bin.hasRoom(0));
    EXPECT_TRUE(bin.hasRoom(6));
    EXPECT_FALSE(bin.hasRoom(7));
    // In 32 bits 4 + UINT32_MAX wraps to 3, which would seem to fit into 10; the request has to be
    // compared with the 6 bytes left.
    EXPECT_FALSE(bin.hasRoom(UINT32_MAX));
    EXPECT_FALSE(bin.hasRoom(0x80000000u));
    bin.setLength(10);
    EXPECT_TRUE(bin.hasRoom(0));
    EXPECT_FALSE(bin.hasRoom(1));
    Bin empty;
    EXPECT_TRUE(empty.hasRoom(0));
    EXPECT_FALSE(empty.hasRoom(UINT32_MAX));
}

TEST(BinTest, AtChecksBothEnds) {
    Bin bin("abc", 3);
    EXPECT_EQ(bin.at(0), 'a');
    bin.at(2) = 'z';
    EXPECT_EQ(bytesOf(bin), "abz");
    EXPECT_THROW(bin.at(3), util::OutOfRangeException);
    EXPECT_THROW(bin.at(-1), util::OutOfRangeException);
    try {
        bin.at(3);
    } catch (const util::OutOfRangeException& e) {
        EXPECT_STREQ(e.what(), "Out of range");
    }
    const Bin empty;
    // The const form of at() checks the range too, and in an empty bin even index 0 is outside.
    EXPECT_THROW(empty.at(0), util::OutOfRangeException);
}

TEST(BinTest, EqualityAndEndsWithIgnoreCapacity) {
    Bin a("abc", 3);
    // Same bytes as the first bin but far more capacity and another growth step, neither of which
    // may count in the comparison.
    Bin b(100, 64);
    b.append("abc", 3);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    Bin c("abd", 3);
    EXPECT_TRUE(a != c);
    EXPECT_FALSE(a.equals(Bin("ab", 2)));
    EXPECT_TRUE(a.endsWith(Bin("bc", 2)));
    EXPECT_TRUE(a.endsWith(Bin()));
    EXPECT_FALSE(a.endsWith(Bin("ab", 2)));
    // A suffix longer than the bin must be refused by its length, before bytes ahead of the start
    // would be compared.
    EXPECT_FALSE(Bin("c", 1).endsWith(a));
    EXPECT_TRUE(Bin() == Bin(10, 0));
}

TEST(BinTest, HexText) {
    const uint8_t bytes[] = {0x01, 0xab, 0xff};
    Bin bin(bytes, 3);
    util::String out("old");
    // The old text in out is replaced. The last argument limits the bytes shown: 2 of 3 adds dots,
    // while 0 means no limit and a limit equal to the length adds no dots.
    bin.toHexString(out, ":", 2);
    EXPECT_STREQ(out.c_str(), "01:ab...");
    bin.toHexString(out, ":", 0);
    EXPECT_STREQ(out.c_str(), "01:ab:ff");
    bin.toHexString(out, ":", 3);
    EXPECT_STREQ(out.c_str(), "01:ab:ff");
    bin.toHexString(out, 1);
    EXPECT_STREQ(out.c_str(), "01...");
    Bin().toHexString(out, ":", 0);
    EXPECT_STREQ(out.c_str(), "");
}

TEST(BinTest, CopiesAssignmentAndSelfAppend) {
    Bin a("hello", 5);
    Bin copy(a);
    EXPECT_EQ(bytesOf(copy), "hello");
    EXPECT_NE(copy.getData(), a.getData());
    const util::AbstractBin& base = a;
    // Copying through the base reference uses the bytes alone; the new bin starts with growth step
    // 0.
    Bin fromBase(base);
    EXPECT_EQ(fromBase.getGrowthStep(), 0u);
    EXPECT_EQ(bytesOf(fromBase), "hello");

    Bin target;
    target = a;
    EXPECT_EQ(bytesOf(target), "hello");
    const auto& targetAlias = target;
    target = targetAlias;  // self-assignment
    EXPECT_EQ(bytesOf(target), "hello");

    // Source and target are the same bin. Its length must be taken before it changes, and the old
    // bytes must stay readable until they are copied into larger storage.
    a.append(a);
    EXPECT_EQ(bytesOf(a), "hellohello");
    a.append(a.getData() + 5, 5);  // a source inside the bin's own storage
    EXPECT_EQ(bytesOf(a), "hellohellohello");
    a += Bin("!", 1);
    a.append(static_cast<uint8_t>('?'));
    EXPECT_EQ(bytesOf(a), "hellohellohello!?");
}

TEST(BinTest, ReassignAndClear) {
    Bin bin("abcdef", 6);
    // The source is the part "cde" of the bin's own block, so it has to be copied before that
    // block is given up. The new capacity is exactly the 3 bytes.
    bin.reassign(bin.getData() + 2, 3);  // from its own bytes
    EXPECT_EQ(bytesOf(bin), "cde");
    EXPECT_EQ(bin.getCapacity(), 3u);
    bin.reassign(nullptr, 0);
    EXPECT_EQ(bin.getLength(), 0u);
    // Reassigning nothing drops the storage as well, while clear() below sets just the length to 0
    // and keeps the capacity of 3.
    EXPECT_EQ(bin.getData(), nullptr);
    Bin other("xyz", 3);
    other.clear();
    EXPECT_EQ(other.getLength(), 0u);
    EXPECT_EQ(other.getCapacity(), 3u);
}

// Zeroed storage of the size asked for, which grows like any other; a size of 0 still has storage.
TEST(BinTest, ZeroedHoldsZeroBytesAndGrows) {
    for (uint32_t size : {0u, 1u, 4096u, 1u << 20}) {
        std::unique_ptr<Bin> bin(Bin::zeroed(size));
        EXPECT_EQ(size, bin->getLength());
        EXPECT_EQ(size > 0 ? size : 1u, bin->getCapacity());
        ASSERT_NE(nullptr, bin->getData());
        EXPECT_EQ(std::string(size, '\0'), std::string(reinterpret_cast<const char*>(bin->getData()), size));
        // For size 0 the single byte of storage is too small for two, so this append must grow;
        // for the larger sizes the storage is exactly full and must grow as well.
        bin->append("xy", 2);
        EXPECT_EQ(size + 2, bin->getLength());
        EXPECT_EQ('y', static_cast<char>(bin->getData()[size + 1]));
    }
}

TEST(BinTest, AppendBeyondFourGigabytesIsRefused) {
    Bin bin(8, 0);
    bin.setLength(8);
    // In 32 bits 8 + UINT32_MAX wraps to 7, which would seem to fit into the capacity of 8. The
    // refusal must come before any copying, since the source has only 8 bytes, and it leaves the
    // bin as it was.
    EXPECT_THROW(bin.append(bin.getData(), UINT32_MAX), std::bad_alloc);
    EXPECT_EQ(bin.getLength(), 8u);
    EXPECT_EQ(bin.getCapacity(), 8u);
}

TEST(BinTest, HexDumpToTheLog) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    {
        // The inner block destroys the log before the pool it was built on. Inside it the log goes
        // before the temporary directory, because locals are destroyed in reverse order.
        testsupport::TempDir dir;
        util::Log log(pool);
        log.setConsoleLevel(util::Log::kNone);
        log.setFileLevel(util::Log::kDebug);
        ASSERT_EQ(0, log.setFile(false, util::String(dir.file("qv_hex.log").c_str()), 1000000, false, true));
        Bin bytes;
        // 18 bytes fill one line of 16 and leave two for the next, whose offset is 0010 in hex.
        // The last byte is 0xab to show the letters in lower case.
        for (int i = 0; i < 18; ++i) {
            bytes.append(static_cast<uint8_t>(i == 17 ? 0xab : i));
        }
        bytes.logHexDump(&log);
        Bin().logHexDump(&log);     // empty: nothing
        bytes.logHexDump(nullptr);  // no log: nothing
        log.setFileLevel(util::Log::kNone);
        bytes.logHexDump(&log);  // debug passes no threshold: nothing
        // Flushing first makes sure that lines still held in a buffer are in the file when it is
        // read.
        log.flush();
        const std::string content = testsupport::readFile(log.getFileName().c_str());
        EXPECT_NE(content.find("0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"), std::string::npos)
            << content;
        EXPECT_NE(content.find("0010: 10 ab \n"), std::string::npos) << content;
        // The first and the last match are the same, so the calls with an empty bin, no log or a
        // closed level added no further dump.
        EXPECT_EQ(content.find("0000:"), content.rfind("0000:"));  // written once
    }
    apr_pool_destroy(pool);
}

TEST(OverlayBinTest, WindowOverStackMemory) {
    uint8_t buffer[16];
    std::memset(buffer, 0, sizeof(buffer));
    OverlayBin overlay(buffer, 10);
    EXPECT_EQ(overlay.getLength(), 10u);
    EXPECT_EQ(overlay.getCapacity(), 10u);
    // The window is already full by its length, yet there is room for 10: the request is compared
    // with the capacity alone, unlike in Bin.
    EXPECT_TRUE(overlay.hasRoom(10));  // the length does not count
    EXPECT_FALSE(overlay.hasRoom(11));

    // A window ignores clear, setLength and shrink; its length stays 10.
    overlay.clear();
    overlay.setLength(3);
    overlay.shrink(1);
    EXPECT_EQ(overlay.getLength(), 10u);

    EXPECT_THROW(overlay.fill(0x55, 11), util::OutOfRangeException);
    // The fill that was too long must be refused before the first byte is written.
    EXPECT_EQ(buffer[0], 0);
    overlay.fill(0x55, 4);
    // A fill narrows the window to the filled part, so both length and capacity drop to 4. Bytes 4
    // to 9 still exist in the buffer but can no longer be reached through this window.
    EXPECT_EQ(overlay.getLength(), 4u);
    EXPECT_EQ(overlay.getCapacity(), 4u);
    EXPECT_EQ(buffer[3], 0x55);
    EXPECT_EQ(buffer[4], 0);
    EXPECT_THROW(overlay.at(4), util::OutOfRangeException);
    overlay.at(0) = 7;
    EXPECT_EQ(buffer[0], 7);

    OverlayBin copy(overlay);
    // Copies of a window point to the same memory, so the buffer must outlive each of them.
    EXPECT_EQ(copy.getData(), buffer);
    OverlayBin assigned;
    assigned = overlay;
    EXPECT_EQ(assigned.getLength(), 4u);
    const auto& assignedAlias = assigned;
    assigned = assignedAlias;  // self-assignment
    EXPECT_EQ(assigned.getData(), buffer);

    // Building a Bin from the window copies the bytes into storage of its own, which no longer
    // depends on the buffer.
    Bin owned(overlay);
    EXPECT_TRUE(owned == overlay);
    EXPECT_NE(owned.getData(), buffer);
}

TEST(OverlayBinTest, EmptyWindow) {
    OverlayBin overlay;
    EXPECT_EQ(overlay.getData(), nullptr);
    EXPECT_TRUE(overlay.hasRoom(0));
    EXPECT_FALSE(overlay.hasRoom(1));
    // Filling zero bytes is allowed even with a null data pointer; a single byte already exceeds
    // the window.
    overlay.fill(1, 0);
    EXPECT_EQ(overlay.getLength(), 0u);
    EXPECT_THROW(overlay.fill(1, 1), util::OutOfRangeException);
}

}  // namespace
