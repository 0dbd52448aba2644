/*
 * Produces pseudo-random bytes from a 64-bit shift register kept in two 32-bit words. Seeding,
 * filling and reading the state all take the same spin lock; nextByte and seedLocked rely on their
 * caller to hold it.
 */
#include "util/RandomGenerator.h"

#include <apr_time.h>
#include <unistd.h>

#include "util/SpinGuard.h"

namespace util {

namespace {

constexpr uint32_t kLowMask = 0x790992bdu;
constexpr uint32_t kHighMask = 0x12358d52u;
constexpr uint32_t kFeedback = 0xd8000000u;

uint64_t nowMicros() {
    return static_cast<uint64_t>(apr_time_now());
}

}  // namespace

void RandomGenerator::seedLocked(uint32_t low, uint32_t high) {
    m_low = low ^ kLowMask;
    m_high = high ^ kHighMask;
}

void RandomGenerator::init(uint32_t low, uint32_t high) {
    SpinGuard guard(&m_lock);
    guard.tryLock(-1);
    seedLocked(low, high);
}

void RandomGenerator::initFromEnvironment() {
    const uint32_t t1 = static_cast<uint32_t>(nowMicros());
    const uint32_t t2 = static_cast<uint32_t>(nowMicros());
    const uint32_t t3 = static_cast<uint32_t>(nowMicros());
    uint32_t high = (t1 << 8) | ((t2 & 0xffffffu) >> 16);
    uint32_t low = (t2 << 16) | (t3 & 0xffffffu);
    const int32_t pid = static_cast<int32_t>(getpid());
    low ^= static_cast<uint32_t>(pid);
    high ^= static_cast<uint32_t>(pid);
    // Clock and process id can cancel each other out to zero. The process id, sign-extended to 64
    // bits, then serves as the seed.
    if (low == 0 && high == 0) {
        low = static_cast<uint32_t>(pid);
        high = pid < 0 ? 0xffffffffu : 0u;
    }
    init(low, high);
}

void RandomGenerator::fill(void* buffer, size_t length) {
    if (buffer == nullptr) {
        return;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    SpinGuard guard(&m_lock);
    guard.tryLock(-1);
    for (size_t n = 0; n < length; ++n) {
        out[n] = nextByte();
    }
}

uint64_t RandomGenerator::getState() {
    SpinGuard guard(&m_lock);
    guard.tryLock(-1);
    return (static_cast<uint64_t>(m_high) << 32) | m_low;
}

uint8_t RandomGenerator::nextByte() {
    // A zero register would stay zero, as shifting it never yields a one bit to feed back. It is
    // reseeded through seedLocked, because init would take the lock the caller already holds.
    if (m_low == 0 && m_high == 0) {
        const uint64_t now = nowMicros();
        seedLocked(static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32));
    }
    const uint8_t result = static_cast<uint8_t>(m_low);
    // Eight steps move the byte just taken out of the register. The low word goes first because it
    // needs the old lowest bit of the high word. From low 1 and high 0, the first step gives low 0
    // and high 0xd8000000.
    for (int n = 0; n < 8; ++n) {
        const uint32_t bit = m_low & 1u;
        // Arithmetic shift of the 64-bit register: the top bit is copied.
        m_low = (m_low >> 1) | (m_high << 31);
        m_high = (m_high >> 1) | (m_high & 0x80000000u);
        if (bit != 0) {
            m_high ^= kFeedback;
        }
    }
    return result;
}

}  // namespace util
