#pragma once

#include <atomic>
#include <cstdint>

namespace util {

// A wake-up for a thread that sleeps until there is something to do, without a lock on either side. ring()
// advances a 32-bit sequence and wakes every thread waiting on it (a Linux futex); wait(seen, ...) sleeps
// only while the sequence still holds the value the waiter read before it looked at its own condition, so a
// ring that falls between that look and the wait makes the wait return at once and no wake-up is lost:
//
//     waiter:  const uint32_t seen = bell.sequence();
//              if (!workIsReady()) bell.wait(seen, bound);
//     waker:   makeWorkReady(); bell.ring();
//
// ring() is one atomic add and one system call: it takes no lock, so a producer may ring on its hot path,
// and it is async-signal-safe, so a signal handler may ring.
class Doorbell {
public:
    // A wait without a time limit.
    static constexpr int64_t kForever = -1;

    constexpr Doorbell() : m_sequence(0) {}
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // The sequence to hand to wait; read it before looking at the condition the wait is for.
    uint32_t sequence() const { return m_sequence.load(std::memory_order_seq_cst); }
    // Advances the sequence and wakes every waiter.
    void ring();
    // Sleeps while the sequence equals seen, for at most timeoutMicros (kForever or any negative value: no
    // limit). True when the sequence moved on, false when the time ran out. Signals and spurious wake-ups
    // do not end the wait early.
    bool wait(uint32_t seen, int64_t timeoutMicros);

private:
    // 32 bits, the width of a futex word.
    std::atomic<uint32_t> m_sequence;
};

}  // namespace util
