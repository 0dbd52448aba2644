#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

// An inter-process lock on a lock file. It serialises processes, not threads: one object must not be used by
// two threads at once.
class ProcessMutexBase {
public:
    // path: the lock file; mode: permission bits for a lock file this object creates (-1: 0644). Group and
    // world write permission are never given.
    ProcessMutexBase(const String& path, int32_t mode);
    virtual ~ProcessMutexBase();
    ProcessMutexBase(const ProcessMutexBase&) = delete;
    ProcessMutexBase& operator=(const ProcessMutexBase&) = delete;

    // Blocking acquire: true when this object holds the lock.
    virtual bool lock() = 0;
    // Non-blocking acquire: true when this object holds the lock; false with isBusy when another process
    // holds it, false with getLastError for any other failure.
    virtual bool tryLock() = 0;
    virtual bool unlock() = 0;
    // Clears locked, busy and the last error.
    virtual void reset();
    // Clears opened, then reset.
    virtual void close();

    const String& getPath() const { return m_path; }
    bool isLocked() const { return m_locked; }
    bool isBusy() const { return m_busy; }
    // errno of the last failure, 0 for none.
    int32_t getLastError() const { return m_lastError; }
    bool isOpened() const { return m_opened; }
    int32_t getMode() const { return m_mode; }
    // The permission bits a new lock file gets.
    uint32_t getCreationMode() const;

protected:
    String m_path;
    bool m_locked;
    bool m_busy;
    int32_t m_lastError;
    bool m_opened;
    int32_t m_mode;
};

}  // namespace util
