/*
 * Creates a pthread mutex with the process-shared and robust attributes and turns failing pthread
 * return codes into ErrnoException. The constructor notes its own pid, which the destructor
 * compares with the running process. lock() also records whether the previous holder died, so the
 * flag changes only under the mutex.
 */
#include "util/InterprocessMutex.h"

#include <errno.h>
#include <unistd.h>

#include "util/ErrnoException.h"

namespace util {

namespace {

// Destroys the attribute when the scope ends.
class MutexAttr {
public:
    MutexAttr() {
        int rc = pthread_mutexattr_init(&m_attr);
        if (rc != 0) {
            throw ErrnoException("pthread_mutexattr_init", rc);
        }
    }
    ~MutexAttr() { pthread_mutexattr_destroy(&m_attr); }
    MutexAttr(const MutexAttr&) = delete;
    MutexAttr& operator=(const MutexAttr&) = delete;

    pthread_mutexattr_t* get() { return &m_attr; }

private:
    pthread_mutexattr_t m_attr;
};

}  // namespace

InterprocessMutex::InterprocessMutex()
    : m_ownerPid(static_cast<int32_t>(getpid())), m_ownerDied(false), m_mutex() {
    // Needed until pthread_mutex_init returns; when a step below throws, unwinding destroys it.
    MutexAttr attr;
    int rc = pthread_mutexattr_setpshared(attr.get(), PTHREAD_PROCESS_SHARED);
    if (rc != 0) {
        throw ErrnoException("pthread_mutexattr_setpshared", rc);
    }
    rc = pthread_mutexattr_setrobust(attr.get(), PTHREAD_MUTEX_ROBUST);
    if (rc != 0) {
        throw ErrnoException("pthread_mutexattr_setrobust", rc);
    }
    rc = pthread_mutex_init(&m_mutex, attr.get());
    if (rc != 0) {
        throw ErrnoException("pthread_mutex_init", rc);
    }
}

InterprocessMutex::~InterprocessMutex() {
    if (static_cast<int32_t>(getpid()) == m_ownerPid) {
        pthread_mutex_destroy(&m_mutex);
    }
}

void InterprocessMutex::lock() {
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc == EOWNERDEAD) {
        // The previous holder died inside; take the mutex over so that it stays usable.
        rc = pthread_mutex_consistent(&m_mutex);
        if (rc != 0) {
            // Unlocking without a successful pthread_mutex_consistent makes the mutex permanently
            // unusable: later lock attempts get ENOTRECOVERABLE, which lock() throws.
            pthread_mutex_unlock(&m_mutex);
            throw ErrnoException("pthread_mutex_consistent", rc);
        }
        m_ownerDied = true;
        return;
    }
    if (rc != 0) {
        throw ErrnoException("pthread_mutex_lock", rc);
    }
    // Cleared only once the mutex is held, so the flag describes the current holder's own lock()
    // call.
    m_ownerDied = false;
}

int32_t InterprocessMutex::unlock() {
    return pthread_mutex_unlock(&m_mutex);
}

}  // namespace util
