#pragma once

#include <apr_thread_proc.h>
#include <apr_time.h>

#include <cstdint>

namespace util {

// Pause hint for busy-wait loops (keeps a spinning hyper-thread from starving its sibling).
inline void cpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// One waiting step of the word locks, given the number of the current attempt (each waiting phase counts
// from 0): attempts 0 to 3 return at once (pure spinning), 4 to 31 yield the processor, from 32 on sleep
// 1000 microseconds.
inline void backOff(int32_t attempt) {
    if (attempt < 4) {
        cpuRelax();
    } else if (attempt < 32) {
        apr_thread_yield();
    } else {
        apr_sleep(1000);
    }
}

}  // namespace util
