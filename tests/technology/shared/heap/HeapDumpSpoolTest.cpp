/*
 * Checks a spool that holds a byte stream in memory up to one cap and in a file up to another,
 * then gives it back in chunks. The tests write seeded pattern bytes, let drain collect what
 * forEachChunk hands out, and compare the two strings. limitsIn points the file at a temporary
 * folder and sets both caps. Beyond plain order, the cases cover full caps, a budget shared by two
 * spools, a folder that cannot be used, a sink that stops early and a spool used without open.
 */
#include "technology/shared/heap/HeapDumpSpool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support/TestHelpers.h"

using technology::shared::heap::HeapDumpSpool;

namespace {

// n bytes of a pattern that shows any reordering or loss.
std::string pattern(size_t n, uint32_t seed) {
    std::string bytes(n, '\0');
    // The added 1 keeps seed 0 usable: the case with no memory passes 0, and its sequence then
    // starts from 1.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after a few steps,
        // which could hide swapped blocks.
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Everything the spool gives back, and the chunk sizes it used.
std::string drain(HeapDumpSpool& spool, std::vector<int32_t>* chunks = nullptr) {
    std::string out;
    EXPECT_EQ(0, spool.forEachChunk([&](const void* bytes, int32_t length) {
        out.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
        if (chunks != nullptr) {
            chunks->push_back(length);
        }
        // Zero asks for the next chunk; any other value would end the walk and come back from
        // forEachChunk.
        return 0;
    }));
    return out;
}

HeapDumpSpool::Limits limitsIn(const testsupport::TempDir& dir, int64_t memory, int64_t file) {
    HeapDumpSpool::Limits limits;
    limits.m_directory = dir.path();
    limits.m_memoryBytes = memory;
    limits.m_fileBytes = file;
    return limits;
}

TEST(HeapDumpSpoolTest, BytesComeBackInTheirOrderFromMemoryAndThenFromTheFile) {
    testsupport::TempDir dir;
    struct Case {
        int64_t memory;
        int64_t file;
        size_t bytes;
    };
    const std::vector<Case> cases = {
        {1 << 20, 1 << 22, 300000},           // memory only
        {100000, 1 << 23, 3 * (1 << 20) + 7},  // memory, then several file chunks
        {0, 1 << 22, 200000},                  // file only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.memory) + "/" + std::to_string(c.file));
        HeapDumpSpool spool(limitsIn(dir, c.memory, c.file));
        ASSERT_EQ(0, spool.open());
        const std::string bytes = pattern(c.bytes, static_cast<uint32_t>(c.memory));
        // Records of many sizes, through the framing as the channel writes them.
        size_t at = 0;
        // The step grows by 13 from 1 and wraps past 9000: 1, 14, 27 and so on to 9010, then 10 +
        // 13 = 23. Record sizes so fall on both sides of many buffer and chunk borders.
        for (int32_t step = 1; at < bytes.size(); step = step % 9000 + 13) {
            // The last record is cut to what is left, so at ends exactly on bytes.size().
            const int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(step), bytes.size() - at));
            spool.writeBytes(bytes.data() + at, n);
            at += static_cast<size_t>(n);
        }
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), spool.size());
        std::vector<int32_t> chunks;
        EXPECT_EQ(bytes, drain(spool, &chunks));
        EXPECT_FALSE(spool.hasFailed());
        // Memory fills before the file is used: 300000 of 300000 bytes in the first case, 100000
        // of 3145735 in the second, none in the third.
        EXPECT_EQ(std::min<int64_t>(c.memory, static_cast<int64_t>(bytes.size())), spool.getMemoryBytes());
        for (int32_t chunk : chunks) {
            EXPECT_LE(chunk, HeapDumpSpool::kChunkBytes);
        }
        EXPECT_EQ(bytes, drain(spool)) << "the spool can be read again";
    }
}

TEST(HeapDumpSpoolTest, TheFileIsPrivateAndHasNoNameInTheFolder) {
    testsupport::TempDir dir;
    // With 16 bytes of memory, 4984 of the 5000 bytes written below must go to the file.
    HeapDumpSpool spool(limitsIn(dir, 16, 1 << 20));
    ASSERT_EQ(0, spool.open());
    spool.writeBytes(pattern(5000, 3).data(), 5000);
    // Without the flush, fstat could see a file that is still short of buffered bytes.
    spool.flush();
    ASSERT_GE(spool.getFileDescriptor(), 0);
    struct stat info;
    ASSERT_EQ(0, fstat(spool.getFileDescriptor(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 0777u);
    // An unlinked file stays readable through its descriptor, and the system frees its space once
    // the last descriptor is closed.
    EXPECT_EQ(0u, info.st_nlink) << "no name links to it";
    EXPECT_EQ(getuid(), info.st_uid);
    EXPECT_EQ(5000 - 16, info.st_size);
    EXPECT_TRUE(testsupport::listDir(dir.path()).empty());
    spool.release();
    EXPECT_EQ(-1, spool.getFileDescriptor());
}

TEST(HeapDumpSpoolTest, BytesBeyondTheCapsAreDroppedAndMarkTheSpoolFull) {
    testsupport::TempDir dir;
    struct Case {
        int64_t memory;
        int64_t file;
    };
    // The three cases are memory alone, both parts, and file alone, so the cap is hit once in each
    // kind of storage.
    for (const Case& c : std::vector<Case>{{1000, 0}, {1000, 4000}, {0, 4000}}) {
        SCOPED_TRACE(std::to_string(c.memory) + "/" + std::to_string(c.file));
        HeapDumpSpool spool(limitsIn(dir, c.memory, c.file));
        ASSERT_EQ(0, spool.open());
        // As many bytes as both caps together, 5000 in the second case, so that the next single
        // byte is the first one too many.
        const std::string bytes = pattern(static_cast<size_t>(c.memory + c.file), 9);
        spool.writeBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
        spool.flush();
        EXPECT_FALSE(spool.hasFailed()) << "exactly full";
        spool.writeByte(1);
        spool.flush();
        EXPECT_EQ(HeapDumpSpool::kStatusFull, spool.getFailure());
        // Writing on after the spool is full must neither add bytes nor disturb the kept ones.
        spool.writeBytes("more", 4);
        spool.flush();
        EXPECT_EQ(bytes, drain(spool)) << "what was kept stays whole";
    }
}

TEST(HeapDumpSpoolTest, SpoolsOfOneBudgetShareItsMemoryAndFileBytes) {
    testsupport::TempDir dir;
    const HeapDumpSpool::Limits limits = limitsIn(dir, 1000, 4000);
    // Both spools draw on this object through a pointer. It is declared before them and so
    // destroyed after them.
    HeapDumpSpool::Budget budget = HeapDumpSpool::budgetOf(limits);
    HeapDumpSpool first(limits, &budget);
    HeapDumpSpool second(limits, &budget);
    ASSERT_EQ(0, first.open());
    ASSERT_EQ(0, second.open());
    // Turn by turn, 5000 bytes in all: exactly the budget, in memory first, then in the two files.
    const std::string a = pattern(2600, 1);
    const std::string b = pattern(2400, 2);
    // first gets 26 turns and second 24. A round takes 200 bytes, so the 1000 bytes of memory are
    // used up after five rounds and the rest goes to the files.
    for (size_t at = 0; at < 2600; at += 100) {
        first.writeBytes(a.data() + at, 100);
        // Flushing after each 100 bytes makes the two spools really take turns at the budget
        // instead of holding bytes back in a buffer.
        first.flush();
        if (at < 2400) {
            second.writeBytes(b.data() + at, 100);
            second.flush();
        }
    }
    EXPECT_FALSE(first.hasFailed());
    EXPECT_FALSE(second.hasFailed());
    // Only the sums are checked; how the two spools divide the budget is left open.
    EXPECT_EQ(1000, first.getMemoryBytes() + second.getMemoryBytes());
    EXPECT_EQ(4000, first.getFileBytes() + second.getFileBytes());
    // The budget counts down what remains, so zero means that it is used up.
    EXPECT_EQ(0, budget.m_memoryBytes);
    EXPECT_EQ(0, budget.m_fileBytes);
    second.writeByte(0);
    second.flush();
    EXPECT_EQ(HeapDumpSpool::kStatusFull, second.getFailure());
    EXPECT_EQ(a, drain(first)) << "each stream whole and in its order";
    EXPECT_EQ(b, drain(second));
}

TEST(HeapDumpSpoolTest, AFolderThatCannotHoldTheFileLeavesTheMemoryPart) {
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::writeFile(dir.file("plain"), "x"));
    HeapDumpSpool::Limits limits = limitsIn(dir, 4096, 1 << 20);
    // A regular file stands where the folder should be, which the system reports as ENOTDIR.
    limits.m_directory = dir.file("plain");
    HeapDumpSpool memoryOnly(limits);
    // open still succeeds, since the memory part can take bytes; the reason for the missing file
    // is kept for getFileProblem.
    ASSERT_EQ(0, memoryOnly.open());
    EXPECT_EQ(ENOTDIR, memoryOnly.getFileProblem());
    memoryOnly.writeBytes(pattern(4096, 1).data(), 4096);
    memoryOnly.flush();
    EXPECT_FALSE(memoryOnly.hasFailed());
    // Byte 4097 is refused although the file cap is untouched, because there is no file to take
    // it.
    memoryOnly.writeByte(0);
    memoryOnly.flush();
    EXPECT_EQ(HeapDumpSpool::kStatusFull, memoryOnly.getFailure());

    // With no memory either, nothing can be kept, so open itself returns the error.
    limits.m_memoryBytes = 0;
    HeapDumpSpool nothing(limits);
    EXPECT_EQ(ENOTDIR, nothing.open());
    EXPECT_TRUE(nothing.hasFailed());
}

TEST(HeapDumpSpoolTest, AFailingSinkEndsTheStreamWithItsStatus) {
    testsupport::TempDir dir;
    HeapDumpSpool spool(limitsIn(dir, 10, 1 << 22));
    ASSERT_EQ(0, spool.open());
    // Chunks hold at most kChunkBytes, so this length needs at least three and the sink's stop at
    // the second comes before the end.
    const std::string bytes = pattern(3 * HeapDumpSpool::kChunkBytes, 5);
    spool.writeBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    int calls = 0;
    EXPECT_EQ(103, spool.forEachChunk([&](const void*, int32_t) { return ++calls == 2 ? 103 : 0; }));
    EXPECT_EQ(2, calls);
}

TEST(HeapDumpSpoolTest, ASpoolThatWasNeverOpenedKeepsNothing) {
    HeapDumpSpool spool(HeapDumpSpool::Limits{});
    spool.writeBytes("abc", 3);
    spool.flush();
    EXPECT_EQ(HeapDumpSpool::kStatusNotOpen, spool.getFailure());
    // drain also expects status 0 here: reading an unopened spool is an empty stream, not an
    // error.
    EXPECT_EQ("", drain(spool));
}

}  // namespace
