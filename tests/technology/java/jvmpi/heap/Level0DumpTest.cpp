/*
 * Checks how level-0 heap dump records are counted, read, sorted and searched, and how type codes
 * map to sizes and signature letters, with no VM involved. Most dumps start as packed bytes from
 * the record helper, while one is built straight from id and type pairs. A dump is sorted before
 * it is searched, and a search answers with a position counted from 1, or -1 for a miss.
 */
#include "technology/java/jvmpi/heap/Level0Dump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "technology/java/jvmpi/JvmpiInterface.h"
#include "technology/java/jvmpi/heap/JvmpiHeap.h"

using technology::java::jvmpi::heap::JvmpiHeap;
using technology::java::jvmpi::heap::Level0Dump;

namespace {

// Level-0 records as the VM writes them: type byte, pointer-sized id in machine order.
std::vector<char> level0(const std::vector<std::pair<uint8_t, uintptr_t>>& records) {
    // Records are packed without padding, so each takes 1 + sizeof(uintptr_t) bytes (9 with 8-byte
    // pointers) and the ids are usually unaligned.
    std::vector<char> bytes;
    for (const auto& record : records) {
        bytes.push_back(static_cast<char>(record.first));
        const char* id = reinterpret_cast<const char*>(&record.second);
        bytes.insert(bytes.end(), id, id + sizeof(uintptr_t));
    }
    return bytes;
}

TEST(Level0DumpTest, TheSortedCopyIsSearchedByBisectionAndTheBufferStaysAsItWas) {
    const std::vector<char> bytes = level0({{0, 12}, {2, 5}, {8, 9}});
    const std::vector<char> before = bytes;
    Level0Dump dump(bytes.data(), bytes.data() + bytes.size());
    dump.sort();
    ASSERT_EQ(3, dump.getCount());
    EXPECT_EQ(5u, dump.get(0).m_id);
    EXPECT_EQ(2, dump.get(0).m_type);
    EXPECT_EQ(12u, dump.get(2).m_id);
    EXPECT_EQ(0, dump.get(2).m_type);
    // get() counts from 0 but search() from 1: the sorted ids are 5, 9, 12, so id 5 is get(0) and
    // search(5) is 1.
    EXPECT_EQ(1, dump.search(5));
    EXPECT_EQ(2, dump.search(9));
    EXPECT_EQ(3, dump.search(12));
    // Misses below the first id, between two ids and past the last one, so the bisection has to
    // end at either edge.
    for (uintptr_t missing : {uintptr_t{0}, uintptr_t{4}, uintptr_t{10}, uintptr_t{13}, UINTPTR_MAX}) {
        EXPECT_EQ(-1, dump.search(missing)) << missing;
    }
    EXPECT_EQ(before, bytes);
    EXPECT_EQ(-1, Level0Dump().search(5));
}

TEST(Level0DumpTest, IdsAreComparedAsUnsignedNumbersOfTheirFullWidth) {
    const uintptr_t high = UINTPTR_MAX - 1;
    // With 8-byte pointers the low 32 bits of this id are 2, so a comparison cut to 32 bits would
    // wrongly find 2 below. A signed comparison would sort the high id first.
    const uintptr_t wide = sizeof(uintptr_t) == 8 ? static_cast<uintptr_t>(0x0000000100000002ULL) : 0x80000002u;
    // The pairs here are id first, then type, the reverse of level0().
    Level0Dump dump({{high, 0}, {1, 0}, {wide, 0}});
    dump.sort();
    EXPECT_EQ(1, dump.search(1));
    EXPECT_EQ(2, dump.search(wide));
    EXPECT_EQ(3, dump.search(high));
    EXPECT_EQ(-1, dump.search(2));
}

TEST(Level0DumpTest, OnlyWholeRecordsCountAndTheRestIsReported) {
    std::vector<char> bytes = level0({{0, 7}, {5, 8}});
    // One stray byte after two whole records: it is reported as trailing and adds no record.
    bytes.push_back('\x01');
    int64_t trailing = -1;
    EXPECT_EQ(2, Level0Dump::countRecords(bytes.data(), bytes.data() + bytes.size(), &trailing));
    EXPECT_EQ(1, trailing);
    EXPECT_EQ(8u, Level0Dump::readRecord(bytes.data(), bytes.data() + bytes.size(), 1).m_id);
    EXPECT_EQ(5, Level0Dump::readRecord(bytes.data(), bytes.data() + bytes.size(), 1).m_type);
    EXPECT_EQ(0, Level0Dump::countRecords(bytes.data(), bytes.data(), &trailing));
    EXPECT_EQ(0, trailing);
    // An end before the start counts as empty, and the trailing output may be null.
    EXPECT_EQ(0, Level0Dump::countRecords(bytes.data() + 1, bytes.data(), &trailing));
    EXPECT_EQ(0, Level0Dump::countRecords(nullptr, nullptr, nullptr));
    Level0Dump copy(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(2, copy.getCount());
}

TEST(Level0DumpTest, TheTypeTablesKnowTheBasicTypesAndAnswerZeroForOthers) {
    struct Case {
        uint32_t type;
        int32_t size;
        char letter;
    };
    const int32_t id = static_cast<int32_t>(sizeof(void*));
    const Case cases[] = {
        {JVMPI_NORMAL_OBJECT, id, 0}, {JVMPI_CLASS, id, 'L'}, {JVMPI_BOOLEAN, 1, 'Z'}, {JVMPI_CHAR, 2, 'C'},
        {JVMPI_FLOAT, 4, 'F'},        {JVMPI_DOUBLE, 8, 'D'}, {JVMPI_BYTE, 1, 'B'},    {JVMPI_SHORT, 2, 'S'},
        {JVMPI_INT, 4, 'I'},          {JVMPI_LONG, 8, 'J'},   {1, 0, 0},               {3, 0, 0},
        {12, 0, 0},                   {255, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.size, JvmpiHeap::getTypeSize(nullptr, c.type)) << c.type;
        EXPECT_EQ(c.letter, JvmpiHeap::typeToSig(nullptr, c.type)) << c.type;
    }
    // Both 'L' and '[' lead to JVMPI_CLASS, so this direction is not one to one; typeToSig()
    // answers 'L' for it.
    const char* const letters = "BCDFIJLSZ[";
    const int32_t types[] = {JVMPI_BYTE, JVMPI_CHAR, JVMPI_DOUBLE, JVMPI_FLOAT, JVMPI_INT,
                             JVMPI_LONG, JVMPI_CLASS, JVMPI_SHORT, JVMPI_BOOLEAN, JVMPI_CLASS};
    for (size_t i = 0; i < std::strlen(letters); ++i) {
        EXPECT_EQ(types[i], JvmpiHeap::sigToTyp(nullptr, letters[i])) << letters[i];
    }
    for (int other : {0, int{'V'}, int{'l'}, int{'('}, 200}) {
        EXPECT_EQ(0, JvmpiHeap::sigToTyp(nullptr, other)) << other;
    }
}

}  // namespace
