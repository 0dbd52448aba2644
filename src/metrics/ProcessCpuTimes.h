#pragma once

#include <cstdint>

namespace util {

// The CPU time of the whole process as times() reports it, in nanoseconds. Shared by the agent's CPU
// consumption report and the operating-system performance counters.
class ProcessCpuTimes {
public:
    // User and system time of the process; false when times() failed (told by errno: its result (clock_t)-1
    // is a legal elapsed-time value on 32-bit systems), the outputs then stay as they were.
    static bool read(int64_t& userNanos, int64_t& systemNanos);
    // The same in clock ticks.
    static bool readTicks(uint64_t& userTicks, uint64_t& systemTicks);
    // sysconf(_SC_CLK_TCK), read once per process; 0 when the system does not tell.
    static int64_t ticksPerSecond();
    // ticks * 10^9 / ticksPerSecond with an exact intermediate product, the quotient truncated; 0 when
    // ticksPerSecond is not positive, INT64_MAX when the quotient does not fit.
    static int64_t ticksToNanos(uint64_t ticks, int64_t ticksPerSecond);
};

}  // namespace util
