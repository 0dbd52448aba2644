/*
 * Turns the user and system tick counts that times() reports into nanoseconds. A read fetches both
 * counts before it scales either, so a failed times() leaves the caller's outputs untouched. The
 * tick rate is the only shared state: it is set once under a once_flag and stays constant
 * afterwards.
 */
#include "metrics/ProcessCpuTimes.h"

#include <errno.h>
#include <sys/times.h>
#include <unistd.h>

#include <mutex>

#include "util/TimeProvider.h"

namespace util {

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000u;

// A clock_t count of times() as the unsigned count it is (the 32-bit clock_t is a signed 32-bit word).
uint64_t tickCount(clock_t value) {
    // Widening a negative 32-bit clock_t directly would sign-extend it; through a 32-bit unsigned
    // long, -1 becomes 4294967295.
    return static_cast<uint64_t>(static_cast<unsigned long>(value));
}

}  // namespace

int64_t ProcessCpuTimes::ticksPerSecond() {
    static std::once_flag once;
    static int64_t ticks = 0;
    std::call_once(once, [] {
        const long value = sysconf(_SC_CLK_TCK);
        ticks = value > 0 ? static_cast<int64_t>(value) : 0;
    });
    return ticks;
}

int64_t ProcessCpuTimes::ticksToNanos(uint64_t ticks, int64_t ticksPerSecond) {
    if (ticksPerSecond <= 0) {
        return 0;
    }
    // 250 ticks at 100 per second give 250 * 10^9 / 100 = 2500000000.
    const uint64_t nanos = multiplyDivide(ticks, kNanosPerSecond, static_cast<uint64_t>(ticksPerSecond));
    return nanos > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(nanos);
}

bool ProcessCpuTimes::readTicks(uint64_t& userTicks, uint64_t& systemTicks) {
    struct tms buffer;
    // A stale errno would turn a legal result of -1 into a failure.
    errno = 0;
    if (times(&buffer) == static_cast<clock_t>(-1) && errno != 0) {
        return false;
    }
    userTicks = tickCount(buffer.tms_utime);
    systemTicks = tickCount(buffer.tms_stime);
    return true;
}

bool ProcessCpuTimes::read(int64_t& userNanos, int64_t& systemNanos) {
    uint64_t user = 0;
    uint64_t system = 0;
    if (!readTicks(user, system)) {
        return false;
    }
    const int64_t ticks = ticksPerSecond();
    userNanos = ticksToNanos(user, ticks);
    systemNanos = ticksToNanos(system, ticks);
    return true;
}

}  // namespace util
