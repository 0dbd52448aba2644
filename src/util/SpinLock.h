#pragma once

#include <atomic>
#include <cstdint>

#include "util/BackOff.h"
#include "util/Lock.h"

namespace util {

// Non-re-entrant lock in one atomic word, cheap to create and destroy in great numbers; waits by spinning,
// then yielding, then sleeping (backOff).
class SpinLock final : public Lock {
public:
    SpinLock() : Lock("anonymous SpinLock"), m_word(0) {}
    ~SpinLock() override = default;

    void lock() override {
        for (int32_t attempt = 0;; ++attempt) {
            if (m_word.load(std::memory_order_relaxed) == 0) {
                uint32_t expected = 0;
                if (m_word.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    return;
                }
            }
            backOff(attempt);
        }
    }

    void unlock() override { m_word.store(0, std::memory_order_release); }

    bool tryLock() {
        uint32_t expected = 0;
        return m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

private:
    std::atomic<uint32_t> m_word;
};

}  // namespace util
