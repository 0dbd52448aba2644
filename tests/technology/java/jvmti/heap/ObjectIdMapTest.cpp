#include "technology/java/jvmti/heap/ObjectIdMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace {

using technology::java::jvmti::heap::ObjectIdMap;

TEST(ObjectIdMapTest, AddressesInAnyOrderAreFoundAfterTheSeal) {
    ObjectIdMap map;
    ASSERT_TRUE(map.reserve(200000));
    std::mt19937_64 random(7);
    std::map<uint64_t, uint32_t> expected;
    for (uint32_t i = 1; i <= 100000; ++i) {
        // Addresses above 4 GiB too, none twice.
        uint64_t address = 0;
        do {
            address = (random() & 0xffffffffffull) << 3;
        } while (address == 0 || expected.count(address) != 0);
        expected[address] = i;
        ASSERT_TRUE(map.append(address, i));
    }
    // Values can be rewritten in the order of appending, before the seal.
    EXPECT_EQ(1u, map.valueAt(0));
    map.setValueAt(0, 99);
    expected[map.addressAt(0)] = 99;
    map.seal();
    EXPECT_EQ(100000u, map.size());
    EXPECT_EQ(1200000u, map.bytes());
    for (const auto& entry : expected) {
        ASSERT_EQ(entry.second, map.find(entry.first)) << entry.first;
        EXPECT_EQ(0u, map.find(entry.first + 1));
    }
    EXPECT_EQ(0u, map.find(0));
    EXPECT_EQ(0u, map.find(UINT64_MAX));
    // Look-ups in address order through a cursor, with misses in between, answer as the plain look-up.
    uint64_t cursor = 0;
    for (const auto& entry : expected) {
        ASSERT_EQ(entry.second, map.findNext(entry.first, cursor));
        EXPECT_EQ(0u, map.findNext(entry.first + 1, cursor));
    }
    cursor = 12345678;
    EXPECT_EQ(expected.begin()->second, map.findNext(expected.begin()->first, cursor));
}

TEST(ObjectIdMapTest, AFullMapRefusesMoreAndAReleasedOneIsEmpty) {
    ObjectIdMap map;
    ASSERT_TRUE(map.reserve(2));
    EXPECT_TRUE(map.append(0x10, 1));
    EXPECT_TRUE(map.append(0x20, 2));
    EXPECT_FALSE(map.append(0x30, 3));
    map.seal();
    EXPECT_EQ(2u, map.find(0x20));
    map.release();
    EXPECT_EQ(0u, map.size());
    EXPECT_EQ(0u, map.find(0x20));
    EXPECT_FALSE(map.append(0x40, 4));
    // More than the address space can hold is refused, not attempted.
    EXPECT_FALSE(map.reserve(UINT64_MAX / 8));
}

}  // namespace
