#pragma once

#include <cstdint>
#include <ctime>

namespace util {

// A moment on the monotonic clock after which an exchange with a peer gives up, or none. Plain value; the
// clock is CLOCK_MONOTONIC in microseconds, so a change of the wall clock neither ends nor stretches a wait.
class Deadline {
public:
    // No deadline: remaining() is unbounded.
    Deadline() : m_when(kNone) {}

    // Microseconds of the monotonic clock.
    static int64_t now() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    // micros from now (a negative span: now).
    static Deadline in(int64_t micros) { return Deadline(now() + (micros > 0 ? micros : 0)); }
    // At a moment of now()'s clock; 0 or below is none.
    static Deadline at(int64_t when) { return when > 0 ? Deadline(when) : Deadline(); }

    bool isSet() const { return m_when != kNone; }
    // The moment (0 when none).
    int64_t when() const { return isSet() ? m_when : 0; }
    // Microseconds left, 0 once passed; INT64_MAX without a deadline.
    int64_t remaining() const {
        if (!isSet()) {
            return INT64_MAX;
        }
        const int64_t left = m_when - now();
        return left > 0 ? left : 0;
    }
    bool hasPassed() const { return isSet() && now() >= m_when; }
    // The sooner of the two (none only when both are none).
    Deadline earlier(const Deadline& other) const {
        if (!isSet()) {
            return other;
        }
        if (!other.isSet()) {
            return *this;
        }
        return m_when <= other.m_when ? *this : other;
    }

private:
    static constexpr int64_t kNone = INT64_MAX;
    explicit Deadline(int64_t when) : m_when(when) {}

    int64_t m_when;
};

}  // namespace util
