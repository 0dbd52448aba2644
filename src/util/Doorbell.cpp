#include "util/Doorbell.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace util {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the sequence is a plain futex word");

namespace {

int64_t monotonicMicros() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The futex call that takes this build's timespec (a 32-bit build with a 64-bit time_t needs the newer one).
#if defined(__i386__) && defined(SYS_futex_time64)
const long kFutexCall = sizeof(time_t) == 8 ? SYS_futex_time64 : SYS_futex;
#else
const long kFutexCall = SYS_futex;
#endif

uint32_t* word(std::atomic<uint32_t>& sequence) {
    return reinterpret_cast<uint32_t*>(&sequence);
}

}  // namespace

void Doorbell::ring() {
    m_sequence.fetch_add(1, std::memory_order_seq_cst);
    // Only errno is touched: a signal handler that rings keeps the errno of the code it interrupted.
    const int saved = errno;
    syscall(kFutexCall, word(m_sequence), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    errno = saved;
}

bool Doorbell::wait(uint32_t seen, int64_t timeoutMicros) {
    const bool forever = timeoutMicros < 0;
    const int64_t deadline = forever ? 0 : monotonicMicros() + timeoutMicros;
    for (;;) {
        if (m_sequence.load(std::memory_order_seq_cst) != seen) {
            return true;
        }
        timespec left;
        timespec* bound = nullptr;
        if (!forever) {
            const int64_t micros = deadline - monotonicMicros();
            if (micros <= 0) {
                return false;
            }
            left.tv_sec = static_cast<time_t>(micros / 1000000);
            left.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
            bound = &left;
        }
        // Returns at once when the word no longer holds seen (EAGAIN), on a wake, on a signal (EINTR) or at
        // the time-out (ETIMEDOUT); the loop looks at the sequence and the clock again in every case.
        syscall(kFutexCall, word(m_sequence), FUTEX_WAIT_PRIVATE, seen, bound, nullptr, 0);
    }
}

}  // namespace util
