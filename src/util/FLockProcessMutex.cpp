/*
 * Implements a mutex between processes with flock on a lock file that is opened when the lock is
 * first wanted. Blocking and non-blocking locking share one loop, which takes the lock and then
 * checks that the path still names the locked file, because another process may have removed it in
 * between. Unlocking keeps the descriptor open for the next round, and the destructor removes the
 * file when it can get the lock at once.
 */
#include "util/FLockProcessMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace util {

FLockProcessMutex::FLockProcessMutex(const String& path, int32_t mode)
    : ProcessMutexBase(path, mode), m_fd(-1) {}

FLockProcessMutex::~FLockProcessMutex() {
    if (m_opened) {
        unlock();
        // Nobody else holds or waits for the lock: the file goes, so that no stale lock files remain.
        if (flockExclusiveNonBlocking()) {
            // Without this check the unlink could remove a newer lock file that other processes
            // are using. It runs while the lock is held, so a process that gets the lock
            // afterwards finds the file gone and starts over.
            if (isSameFile()) {
                ::unlink(m_path.c_str());
            }
            flockUnlock();
        }
        closeDescriptor();
    }
    ProcessMutexBase::close();
}

void FLockProcessMutex::closeDescriptor() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // Prevents a second close from hitting a descriptor number that the system has given out
        // again.
        m_fd = -1;
    }
}

void FLockProcessMutex::close() {
    closeDescriptor();
    ProcessMutexBase::close();
}

// A signal only repeats the call; for other failures errno is left for the caller to read.
bool FLockProcessMutex::flockExclusive() {
    int result;
    do {
        result = ::flock(m_fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool FLockProcessMutex::flockExclusiveNonBlocking() {
    int result;
    do {
        result = ::flock(m_fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool FLockProcessMutex::flockUnlock() {
    int result;
    do {
        result = ::flock(m_fd, LOCK_UN);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool FLockProcessMutex::wouldBlock(int error) const {
    return error == EAGAIN || error == EWOULDBLOCK;
}

void FLockProcessMutex::openLockFile() {
    if (m_path.isEmpty()) {
        m_lastError = EINVAL;
        return;
    }
    closeDescriptor();
    reset();
    const char* path = m_path.c_str();
    // Creating exclusively first means the mode applies only to a file made here. O_NOFOLLOW
    // refuses a symbolic link at the path, and O_CLOEXEC keeps the descriptor, and the lock with
    // it, from passing to a program started by exec.
    m_fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, getCreationMode());
    if (m_fd < 0 && errno == EEXIST) {
        // Non-blocking, so that a FIFO put at the path fails the open instead of waiting for a reader.
        m_fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (m_fd < 0 && errno == EACCES) {
            // flock needs no write access: a lock file of another user is locked through a read descriptor.
            m_fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        }
    }
    m_opened = m_fd >= 0;
    if (!m_opened) {
        m_lastError = errno;
    }
}

bool FLockProcessMutex::isSameFile() const {
    const int saved = errno;
    struct stat byDescriptor;
    struct stat byPath;
    // Inode numbers are unique only within one file system, so the device is compared too. lstat
    // looks at a link itself and not at its target.
    const bool same = m_fd >= 0 && ::fstat(m_fd, &byDescriptor) == 0 &&
                      ::lstat(m_path.c_str(), &byPath) == 0 && byDescriptor.st_ino == byPath.st_ino &&
                      byDescriptor.st_dev == byPath.st_dev;
    errno = saved;
    return same;
}

bool FLockProcessMutex::acquire(bool blocking) {
    // Locking again is not counted: one unlock releases the lock however often it was taken.
    if (m_locked) {
        return true;
    }
    if (!m_opened) {
        openLockFile();
    }
    int error = m_opened ? 0 : m_lastError;
    for (int32_t reopens = 0; m_opened;) {
        const bool acquired = blocking ? flockExclusive() : flockExclusiveNonBlocking();
        error = acquired ? 0 : errno;
        // Interruptions are already retried, so a blocking failure is a real error and ends the
        // loop.
        if (!acquired && blocking) {
            break;
        }
        // A busy lock is checked as well, since a lock on a removed file says nothing about the
        // file now at the path.
        if (isSameFile()) {
            reset();
            m_locked = acquired;
            if (acquired) {
                return true;
            }
            if (wouldBlock(error)) {
                m_busy = true;
                return false;
            }
            break;
        }
        // Another process removed or replaced the lock file meanwhile: start over with the file now there.
        if (acquired) {
            flockUnlock();
        }
        // Bounds the loop when the file keeps being replaced: after kMaxReopens reopenings the
        // next mismatch gives ESTALE.
        if (++reopens > kMaxReopens) {
            error = ESTALE;
            break;
        }
        openLockFile();
        error = m_opened ? 0 : m_lastError;
    }
    m_lastError = error;
    return m_locked;
}

bool FLockProcessMutex::tryLock() {
    return acquire(false);
}

bool FLockProcessMutex::lock() {
    return acquire(true);
}

bool FLockProcessMutex::unlock() {
    if (!m_locked) {
        return true;
    }
    if (!m_opened) {
        m_lastError = EPERM;
        return false;
    }
    const bool released = flockUnlock();
    // Saved before reset, so that the error of the flock call is the one reported. When the
    // release fails, m_locked stays true and unlock can be tried again.
    const int error = errno;
    reset();
    m_locked = !released;
    if (!released) {
        m_lastError = error;
    }
    return released;
}

}  // namespace util
