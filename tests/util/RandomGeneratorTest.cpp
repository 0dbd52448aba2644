#include "util/RandomGenerator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(RandomGeneratorTest, SameSeedSameBytes) {
    util::RandomGenerator a;
    util::RandomGenerator b;
    a.init(1234, 5678);
    b.init(1234, 5678);
    uint8_t first[64];
    uint8_t second[64];
    a.fill(first, sizeof first);
    b.fill(second, sizeof second);
    EXPECT_EQ(0, memcmp(first, second, sizeof first));
    b.init(1235, 5678);
    b.fill(second, sizeof second);
    EXPECT_NE(0, memcmp(first, second, sizeof first));
}

TEST(RandomGeneratorTest, SeedValuesOfTheMaskLeaveItUnseededAndTheFirstByteReseeds) {
    util::RandomGenerator generator;
    generator.init(0x790992bdu, 0x12358d52u);
    EXPECT_EQ(0u, generator.getState());
    uint8_t byte = 0;
    generator.fill(&byte, 1);
    EXPECT_NE(0u, generator.getState());
}

TEST(RandomGeneratorTest, ShiftCopiesTheSignBit) {
    util::RandomGenerator generator;
    // Register with only its top bit set: the first byte is its low byte (0), then eight arithmetic shifts
    // without feedback (the low bits shifted out are all 0).
    generator.init(0x790992bdu, 0x12358d52u ^ 0x80000000u);
    EXPECT_EQ(0x8000000000000000ull, generator.getState());
    uint8_t byte = 0xff;
    generator.fill(&byte, 1);
    EXPECT_EQ(0, byte);
    EXPECT_EQ(0xff80000000000000ull, generator.getState());
}

TEST(RandomGeneratorTest, FeedbackOnALowOneBit) {
    util::RandomGenerator generator;
    generator.init(0x790992bdu ^ 1u, 0x12358d52u);  // R = 1
    uint8_t byte = 0;
    generator.fill(&byte, 1);
    EXPECT_EQ(1, byte);
    // Step 1: bit 1 shifted out, R = 0 then high ^= 0xd8000000; steps 2..8 shift that down by 7 with the
    // sign copied and further feedback from the bits leaving the low end (none: the low word stays 0).
    uint64_t r = 1;
    for (int n = 0; n < 8; ++n) {
        const bool bit = (r & 1) != 0;
        r = (r >> 1) | (r & 0x8000000000000000ull);
        if (bit) {
            r ^= 0xd800000000000000ull;
        }
    }
    EXPECT_EQ(r, generator.getState());
}

TEST(RandomGeneratorTest, EnvironmentSeedAndConcurrentFills) {
    util::RandomGenerator generator;
    generator.initFromEnvironment();
    EXPECT_NE(0u, generator.getState());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&generator] {
            uint8_t buffer[256];
            for (int n = 0; n < 100; ++n) {
                generator.fill(buffer, sizeof buffer);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_NE(0u, generator.getState());
}

}  // namespace
