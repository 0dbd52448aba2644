#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

namespace util {

// Process-shared, robust POSIX mutex, constructed in place in memory shared by forked processes; the only
// lock that may live in shared memory. When a holder dies, the next lock() takes the mutex over and marks
// it consistent again. Only the process that constructed it destroys it: a forked child that runs the
// destructor on its copy leaves it alone.
class InterprocessMutex {
public:
    // Throws ErrnoException ("<function> failed: <error>") when a set-up step fails.
    InterprocessMutex();
    ~InterprocessMutex();

    InterprocessMutex(const InterprocessMutex&) = delete;
    InterprocessMutex& operator=(const InterprocessMutex&) = delete;

    // Throws ErrnoException naming "pthread_mutex_lock" on failure.
    void lock();
    // Returns the result of pthread_mutex_unlock (0 on success); never throws.
    int32_t unlock();

    // True when the last lock() took the mutex over from a holder that died while holding it; the data the
    // mutex guards may then be half-written. Read it while holding the mutex.
    bool wasOwnerDead() const { return m_ownerDied; }

private:
    int32_t m_ownerPid;
    bool m_ownerDied;
    pthread_mutex_t m_mutex;
};

}  // namespace util
