#pragma once

#include <cstdint>

namespace util {

// Spin guard over a bare 32-bit lock word owned elsewhere (0 free, 1 held). Takes nothing when made;
// releases what it holds when it goes away.
class SpinGuard {
public:
    explicit SpinGuard(uint32_t* word) : m_word(word), m_held(false) {}
    ~SpinGuard() { unlock(); }

    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

    // Up to attempts compare-and-swaps 0 -> 1, spinning without back-off (-1: until it succeeds). Attempts
    // of 0 or below other than -1 return false without touching the word.
    bool tryLock(int32_t attempts) {
        if (attempts <= 0 && attempts != -1) {
            return false;
        }
        for (int32_t count = 0;;) {
            uint32_t expected = 0;
            if (__atomic_compare_exchange_n(m_word, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED)) {
                m_held = true;
                return true;
            }
            if (attempts != -1 && ++count >= attempts) {
                return false;
            }
        }
    }

    // Stores 1 without testing the word and counts it as held (an exchange whose old value is ignored, so
    // that it acquires like a successful tryLock).
    void forceLock() {
        (void)__atomic_exchange_n(m_word, 1u, __ATOMIC_ACQUIRE);
        m_held = true;
    }

    void unlock() {
        if (m_held) {
            __atomic_store_n(m_word, 0u, __ATOMIC_RELEASE);
            m_held = false;
        }
    }

    bool isHeld() const { return m_held; }

private:
    uint32_t* m_word;
    bool m_held;
};

}  // namespace util
