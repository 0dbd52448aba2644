#pragma once

#include <atomic>
#include <cstdint>

#include "util/BackOff.h"
#include "util/Lock.h"

namespace util {

// Read-write lock in one atomic word: bit 0 is the writer bit, bits 1 to 31 count readers in steps of 2.
// Writers have precedence: once the writer bit is set, arriving readers back out and wait, and the writer
// waits for the readers already inside. Not re-entrant, for readers neither.
class AtomicReadWriteLock final : public Lock {
public:
    AtomicReadWriteLock() : Lock("AtomicReadWriteLock"), m_word(0) {}
    ~AtomicReadWriteLock() override = default;

    // Write lock.
    void lock() override {
        int32_t attempt = 0;
        for (;;) {
            uint32_t v = m_word.load(std::memory_order_relaxed);
            if ((v & 1u) == 0 && m_word.compare_exchange_weak(v, v | 1u, std::memory_order_acquire,
                                                              std::memory_order_relaxed)) {
                break;
            }
            backOff(attempt++);
        }
        // New readers cannot enter now; wait for those inside.
        attempt = 0;
        while (m_word.load(std::memory_order_acquire) != 1u) {
            backOff(attempt++);
        }
    }

    // Write unlock: clears the writer bit; readers' counts are untouched.
    void unlock() override { m_word.fetch_and(~1u, std::memory_order_release); }

    void readLock() {
        int32_t attempt = 0;
        for (;;) {
            if ((m_word.load(std::memory_order_relaxed) & 1u) != 0) {
                backOff(attempt++);
                continue;
            }
            uint32_t before = m_word.fetch_add(2u, std::memory_order_acquire);
            if ((before & 1u) == 0) {
                return;
            }
            // A writer came in between: back out and try again.
            m_word.fetch_sub(2u, std::memory_order_relaxed);
        }
    }

    void readUnlock() { m_word.fetch_sub(2u, std::memory_order_release); }

    // Only in a forked child, on its one thread: forgets the holders of the parent's threads, which do not
    // exist in the child and would never leave.
    void resetInForkedChild() { m_word.store(0, std::memory_order_release); }

    // The lock word, for diagnostics (2 x readers, plus 1 while a writer holds or waits).
    uint32_t getState() const { return m_word.load(std::memory_order_acquire); }

private:
    std::atomic<uint32_t> m_word;
};

}  // namespace util
