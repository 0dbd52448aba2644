/*
 * Works out how many time-stamp counter ticks pass per microsecond by sleeping between two paired
 * readings of the counter and the wall clock. The on/off flag is kept apart from the measurement:
 * calibrate does not read it, so a caller that honours it asks isTscCalibrationEnabled first. The
 * calling thread sleeps through each pass, about one second in all at the default length.
 */
#include "util/TscCalibration.h"

#include <apr_time.h>

#include <atomic>

#include "util/Log.h"
#include "util/TimeProvider.h"

namespace util {

namespace {

std::atomic<bool> g_calibrationEnabled{true};

}  // namespace

void setTscCalibrationEnabled(bool enabled) {
    // Relaxed order is enough because the flag guards no other data.
    g_calibrationEnabled.store(enabled, std::memory_order_relaxed);
}

bool isTscCalibrationEnabled() {
    return g_calibrationEnabled.load(std::memory_order_relaxed);
}

bool TscCalibration::calibrate(TimeProvider* /*provider*/, Log* log, float& mhz, int64_t passMicroseconds) {
    float samples[kPasses];
    for (int32_t pass = 1; pass <= kPasses; ++pass) {
        const int64_t t0 = TimeProvider::getWallClockMicros();
        const uint64_t c0 = readTsc();
        apr_sleep(static_cast<apr_interval_time_t>(passMicroseconds));
        const int64_t t1 = TimeProvider::getWallClockMicros();
        const uint64_t c1 = readTsc();
        // The unsigned difference read as signed turns a counter that ran backwards into a
        // negative value, which the check below refuses, as it does a wall clock set back during
        // the sleep.
        const int64_t ticks = static_cast<int64_t>(c1 - c0);
        const int64_t time = (t1 - t0) * 1000;
        if (ticks <= 0 || time <= 0 || t0 < 0) {
            if (log != nullptr && log->isLoggable(Log::kInfo)) {
                log->logFormatted(
                    Log::kInfo,
                    "Calibration of TSC clock failed in pass %d (ticks: %lld = %lld - %lld, time: "
                    "%lld = %lld - %lld)",
                    pass, static_cast<long long>(ticks), static_cast<long long>(c1),
                    static_cast<long long>(c0), static_cast<long long>(time), static_cast<long long>(t1),
                    static_cast<long long>(t0));
            }
            return false;
        }
        // Ticks per nanosecond times 1000 is MHz: 1,000,000,000 ticks in 333,333,000 ns give about
        // 3000.
        const float sample =
            static_cast<float>(static_cast<double>(ticks) / static_cast<double>(time) * 1000.0);
        samples[pass - 1] = sample;
        if (log != nullptr && log->isLoggable(Log::kFine)) {
            log->logFormatted(Log::kFine, "Calibration sample %d: %.3fs", pass, static_cast<double>(sample));
        }
    }
    float smallest = samples[0];
    for (int32_t i = 1; i < kPasses; ++i) {
        if (samples[i] < smallest) {
            smallest = samples[i];
        }
    }
    if (log != nullptr && log->isLoggable(Log::kInfo)) {
        log->logFormatted(Log::kInfo, "Used %d TSC clock source calibration samples a %.3fs", kPasses,
                          static_cast<double>(static_cast<float>(passMicroseconds) / 1000000.0f));
        log->logFormatted(Log::kInfo, "Final calibrated TSC clock source frequency is %.3fMHz",
                          static_cast<double>(smallest));
    }
    mhz = smallest;
    return true;
}

}  // namespace util
