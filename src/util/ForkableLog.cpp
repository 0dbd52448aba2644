/*
 * Lets forked processes append to one rotating set of log files. Each process has its own stream
 * and its own rotation index, while the byte counts and the current index sit in shared memory.
 * Before writing, a process compares its index with the shared one: it either carries on, switches
 * to the file another process moved to, or rotates under the shared mutex. Without the shared
 * block, counting and file preparation fall back to the base log.
 */
#include "util/ForkableLog.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/String.h"

namespace util {

namespace {

uint32_t loadShared(const uint32_t* word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

void storeShared(uint32_t* word, uint32_t value) {
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}

}  // namespace

ForkableLog::ForkableLog(apr_pool_t* parent) : AgentLog(parent), m_shmPool(nullptr, String("AprShm")) {
    m_openAtSetFile = true;
    checkAprStatus(apr_shm_create(&m_shm, sizeof(SharedBlock), nullptr, m_shmPool.get()));
    m_shared = static_cast<SharedBlock*>(apr_shm_baseaddr_get(m_shm));
    if (m_shared != nullptr) {
        std::memset(m_shared->byteCount, 0, sizeof m_shared->byteCount);
        m_shared->currentIndex = 0;
        try {
            // Built in place because the mutex has to live in the shared block. The handler below
            // releases the memory itself, since the destructor does not run for an object whose
            // constructor throws.
            new (&m_shared->mutex) InterprocessMutex();
        } catch (...) {
            apr_shm_destroy(m_shm);
            m_shm = nullptr;
            m_shared = nullptr;
            throw;
        }
    }
}

ForkableLog::~ForkableLog() {
    // The mutex goes before the memory that holds it.
    delete m_traceLog;
    m_traceLog = nullptr;
    if (m_shared != nullptr) {
        // Destroys the POSIX mutex only in the process that created it.
        m_shared->mutex.~InterprocessMutex();
        m_shared = nullptr;
    }
    if (m_shm != nullptr) {
        apr_shm_destroy(m_shm);
        m_shm = nullptr;
    }
}

void ForkableLog::setTraceLog(Log* traceLog) {
    Log* replaced = nullptr;
    {
        Guard guard(this);
        // Setting the log already in use changes nothing; otherwise it would be deleted while
        // still referenced.
        if (traceLog != m_traceLog) {
            replaced = m_traceLog;
            m_traceLog = traceLog;
        }
    }
    // Deleted outside this log's lock: no log is destroyed while a log's lock is held.
    delete replaced;
}

uint32_t ForkableLog::getSharedByteCount(int32_t index) const {
    if (m_shared == nullptr || index < 0 || index >= kRotationFiles) {
        return 0;
    }
    return loadShared(&m_shared->byteCount[index]);
}

uint32_t ForkableLog::getSharedCurrentIndex() const {
    return m_shared != nullptr ? loadShared(&m_shared->currentIndex) : 0;
}

void ForkableLog::addBytesWritten(uint32_t n) {
    if (m_shared == nullptr) {
        Log::addBytesWritten(n);
        return;
    }
    if (m_rotationIndex >= 0 && m_rotationIndex < kRotationFiles) {
        // Counts for the file this process has open, even if others have moved on. The add is
        // atomic because writers do not take the shared mutex here.
        __atomic_fetch_add(&m_shared->byteCount[m_rotationIndex], n, __ATOMIC_SEQ_CST);
    }
}

void ForkableLog::trace(const char* format, ...) {
    if (m_traceLog == nullptr || !m_traceLog->isLoggable(kDebug)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_traceLog->logV(kDebug, format, args);
    va_end(args);
}

void ForkableLog::makeLineBuffered() {
    // Must come before any other operation on the stream. Each newline flushes, so finished lines
    // do not linger in a buffer that a fork would duplicate.
    std::setvbuf(m_file, nullptr, _IOLBF, 8192);
}

void ForkableLog::openNextFile() {
    closeFile();
    if (openFile("w+") == 0 && m_file != nullptr) {
        makeLineBuffered();
        const int fd = fileno(m_file);
        // "w+" empties the file but does not append. O_APPEND sends each write to the current end;
        // otherwise processes would overwrite each other's lines at their own offsets.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) {
            fcntl(fd, F_SETFL, flags | O_APPEND);
        }
    } else {
        // Set before the warning, so that a prepareFile call made while logging it returns early.
        m_openFailed = true;
        logFormatted(kWarning, "Unable to open next log file");
    }
}

void ForkableLog::reopenCurrentFile() {
    closeFile();
    // "a" keeps what other processes have already written to this file, and it appends without the
    // extra flag.
    if (openFile("a") == 0 && m_file != nullptr) {
        makeLineBuffered();
    } else {
        m_openFailed = true;
        logFormatted(kWarning, "Unable to open next log file");
    }
}

void ForkableLog::prepareFile() {
    if (m_shared == nullptr) {
        Log::prepareFile();
        return;
    }
    if (m_baseName.isEmpty() || m_openFailed) {
        return;
    }
    try {
        int32_t index = m_rotationIndex;
        if (m_file == nullptr) {
            openNextFile();
            trace("QQQ opening first file");
            if (m_file == nullptr) {
                return;
            }
        }
        // Usual path, without the mutex: the index is current and the file still has room.
        if (static_cast<uint32_t>(index) == loadShared(&m_shared->currentIndex) &&
            static_cast<int64_t>(loadShared(&m_shared->byteCount[index])) < m_maxFileSize) {
            return;
        }
        AutoLock<InterprocessMutex> sharedLock(&m_shared->mutex);
        // Read again under the mutex, since another process may have rotated while this one
        // waited.
        const uint32_t current = loadShared(&m_shared->currentIndex);
        if (static_cast<uint32_t>(index) != current) {
            if (current >= static_cast<uint32_t>(kRotationFiles)) {
                return;  // never trust an index outside the rotation set
            }
            trace("QQQ extern rotation: %d->%d", index, static_cast<int>(current));
            index = static_cast<int32_t>(current);
            m_rotationIndex = index;
            reopenCurrentFile();
            if (m_openFailed) {
                return;  // no more files for this process, and no rotation of the others' file either
            }
        }
        // The count of the file now followed: if another process has just rotated, it is low again
        // and no second rotation happens.
        const uint32_t count = loadShared(&m_shared->byteCount[index]);
        if (static_cast<int64_t>(count) >= m_maxFileSize) {
            // After the last file the cycle restarts at 1, so file 0 keeps the earliest entries.
            // With five files the order is 0, 1, 2, 3, 4, 1.
            const int32_t next = index >= kRotationFiles - 1 ? 1 : index + 1;
            trace("QQQ own rotation after %u B:%d->%d", count, index, next);
            m_rotationIndex = next;
            openNextFile();
            storeShared(&m_shared->byteCount[next], 0);
            // Published last, so a process that sees the new index also sees the reset count, not
            // the full one from the previous round.
            storeShared(&m_shared->currentIndex, static_cast<uint32_t>(next));
        }
    } catch (const std::exception& e) {
        // The shared mutex is already released here, as its guard lived inside the try block.
        if (!m_rotateWarned) {
            m_rotateWarned = true;
            logFormatted(kWarning, "Unable to rotate log file: %s (suppressing this warning)", e.what());
        }
    }
}

}  // namespace util
