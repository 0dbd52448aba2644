#pragma once

#include <cstdint>

#include "util/ProcessMutexBase.h"
#include "util/String.h"

namespace util {

class Log;

// Holder of an inter-process lock on a lock file (a FLockProcessMutex). Destroying the holder unlocks,
// removes the lock file when no other process holds it, and closes it.
class ProcessMutex {
public:
    // Status of lockWithRetries when the holder has no mutex.
    static constexpr int32_t kNoLock = 20009;  // APR_ENOLOCK
    // Status of lockWithRetries when the lock stayed busy.
    static constexpr int32_t kBusy = 70025;  // APR_EBUSY

    explicit ProcessMutex(const String& path);
    ~ProcessMutex();
    ProcessMutex(const ProcessMutex&) = delete;
    ProcessMutex& operator=(const ProcessMutex&) = delete;

    // Up to attempts non-blocking tries, sleeping delayMicros after each busy one, with a debug line of the
    // given log (may be null) for every step. Returns 0 when the holder has the lock; otherwise a nonzero
    // status: kNoLock without a mutex, kBusy when it stayed busy, else the errno of the failure.
    static int32_t lockWithRetries(ProcessMutex* holder, int32_t attempts, uint64_t delayMicros, Log* log);
    int32_t lockWithRetries(int32_t attempts, uint64_t delayMicros, Log* log) {
        return lockWithRetries(this, attempts, delayMicros, log);
    }

    bool isValid() const { return m_valid; }
    // The mutex, null when it could not be created.
    ProcessMutexBase* getMutex() const { return m_mutex; }

    // Forwarded to the mutex; false (and no lock) without one.
    bool lock();
    bool tryLock();
    bool unlock();
    bool isLocked() const { return m_mutex != nullptr && m_mutex->isLocked(); }
    bool isBusy() const { return m_mutex != nullptr && m_mutex->isBusy(); }
    int32_t getLastError() const { return m_mutex != nullptr ? m_mutex->getLastError() : 0; }

private:
    ProcessMutexBase* m_mutex;
    bool m_valid;
};

}  // namespace util
