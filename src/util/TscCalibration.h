#pragma once

#include <cstdint>

namespace util {

class Log;
class TimeProvider;

// The processor's time-stamp counter (RDTSC).
inline uint64_t readTsc() {
    uint32_t low;
    uint32_t high;
    __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
    return (static_cast<uint64_t>(high) << 32) | low;
}

// Whether the TSC frequency is calibrated against the wall clock (on at load; the agent turns it off for its
// debug flag debugDisableTscCalibrationNative).
void setTscCalibrationEnabled(bool enabled);
bool isTscCalibrationEnabled();

// Measures the TSC frequency against the wall clock.
class TscCalibration {
public:
    static constexpr int32_t kPasses = 3;
    static constexpr int64_t kPassMicroseconds = 333333;

    // Three passes of passMicroseconds each; mhz becomes the smallest sample. False (mhz unchanged) when a
    // pass measured no ticks or no time. provider is not used by the measurement itself.
    static bool calibrate(TimeProvider* provider, Log* log, float& mhz,
                          int64_t passMicroseconds = kPassMicroseconds);
};

}  // namespace util
