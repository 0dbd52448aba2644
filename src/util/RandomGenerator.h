#pragma once

#include <cstddef>
#include <cstdint>

namespace util {

// Small pseudo-random byte generator (a 64-bit shift register with feedback) with its own spin lock. Not for
// secrets: use a cryptographic source for keys and tokens.
class RandomGenerator {
public:
    // Not seeded: the first byte seeds the register from the clock.
    RandomGenerator() = default;
    RandomGenerator(const RandomGenerator&) = delete;
    RandomGenerator& operator=(const RandomGenerator&) = delete;

    // Seeds the register with low XOR 0x790992bd and high XOR 0x12358d52 (so those two values give the
    // unseeded register).
    void init(uint32_t low, uint32_t high);
    // Seeds with a value built from three readings of the clock and the process id.
    void initFromEnvironment();
    // Fills length bytes under the lock.
    void fill(void* buffer, size_t length);
    // The register (high word first), read under the lock; 0 means not seeded.
    uint64_t getState();

protected:
    // The next byte; the caller holds the lock.
    uint8_t nextByte();

private:
    void seedLocked(uint32_t low, uint32_t high);

    uint32_t m_lock = 0;  // spin lock word, 0 free
    uint32_t m_low = 0;   // register, low word
    uint32_t m_high = 0;  // register, high word
};

}  // namespace util
