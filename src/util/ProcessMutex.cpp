/*
 * Wraps a file-based lock between processes and adds a bounded retry loop. The plain operations go
 * straight to the mutex, while lockWithRetries polls it without blocking and then reads its
 * locked, error and busy state to choose the status it returns. The holder owns the mutex and
 * deletes it.
 */
#include "util/ProcessMutex.h"

#include <apr_time.h>

#include <cstring>
#include <new>

#include "util/FLockProcessMutex.h"
#include "util/Log.h"

namespace util {

namespace {

unsigned long timeStamp() {
    return static_cast<unsigned long>(static_cast<uint32_t>(apr_time_now()));
}

}  // namespace

ProcessMutex::ProcessMutex(const String& path) : m_mutex(nullptr), m_valid(false) {
    // The nothrow form turns a failed allocation into a null mutex, which the forwarding methods
    // and lockWithRetries handle as "no lock". The mode -1 selects the default permission bits for
    // the lock file.
    m_mutex = new (std::nothrow) FLockProcessMutex(path, -1);
    m_valid = m_mutex != nullptr;
}

ProcessMutex::~ProcessMutex() {
    delete m_mutex;
}

bool ProcessMutex::lock() {
    return m_mutex != nullptr && m_mutex->lock();
}

bool ProcessMutex::tryLock() {
    return m_mutex != nullptr && m_mutex->tryLock();
}

bool ProcessMutex::unlock() {
    return m_mutex != nullptr && m_mutex->unlock();
}

int32_t ProcessMutex::lockWithRetries(ProcessMutex* holder, int32_t attempts, uint64_t delayMicros,
                                      Log* log) {
    const bool debug = log != nullptr && log->isLoggable(Log::kDebug);
    const bool valid = holder != nullptr && holder->isValid();
    const char* lockPath = valid ? holder->m_mutex->getPath().c_str() : "";
    if (debug) {
        log->logFormatted(Log::kDebug, "Try to acquire interprocess lock for %s", lockPath);
    }
    unsigned long stamp = timeStamp();
    for (int32_t attempt = 1; attempt <= attempts && valid; ++attempt) {
        stamp = timeStamp();
        // Only a busy lock is worth another try. Success ends the loop, and so does any other
        // failure, because waiting for the holder to let go would not cure it.
        if (holder->m_mutex->tryLock() || !holder->m_mutex->isBusy()) {
            break;
        }
        if (debug) {
            log->logFormatted(
                Log::kDebug,
                "Interprocess lock busy (%d. try). Try again in %.3fs... (lock: %s, time-stamp: %lu)",
                static_cast<int>(attempt), static_cast<double>(delayMicros) / 1e6, lockPath, stamp);
        }
        // The sleep follows the last busy try as well: 3 attempts with a delay of 100000 keep the
        // caller for about 0.3 s before kBusy is returned.
        apr_sleep(static_cast<apr_interval_time_t>(delayMicros));
    }
    if (!valid) {
        if (debug) {
            log->logFormatted(
                Log::kDebug,
                "Interprocess lock failed to be created - lock not active! (lock: %s, time-stamp: %lu)",
                lockPath, stamp);
        }
        return kNoLock;
    }
    ProcessMutexBase* mutex = holder->m_mutex;
    // The state of the mutex decides, not the way the loop ended. With attempts of 0 nothing is
    // tried, yet a lock that this holder already has still gives 0. The error is looked at next,
    // so kBusy is left for a mutex with neither lock nor error.
    if (mutex->isLocked()) {
        if (debug) {
            log->logFormatted(Log::kDebug,
                              "Interprocess lock successfully armed. (lock: %s, time-stamp: %lu)", lockPath,
                              stamp);
        }
        return 0;
    }
    if (mutex->getLastError() != 0) {
        if (debug) {
            log->logFormatted(
                Log::kDebug,
                "Interprocess lock failed with error - lock not active! Error: %s (%d) (lock: %s, "
                "time-stamp: %lu)",
                std::strerror(mutex->getLastError()), static_cast<int>(mutex->getLastError()), lockPath,
                stamp);
        }
        return mutex->getLastError();
    }
    if (debug) {
        log->logFormatted(Log::kDebug,
                          "Interprocess lock failed to be acquired %d times - lock not active! (lock: %s, "
                          "time-stamp: %lu)",
                          static_cast<int>(attempts), lockPath, stamp);
    }
    return kBusy;
}

}  // namespace util
