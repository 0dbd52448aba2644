#pragma once

#include <cstdint>

#include "util/ProcessMutexBase.h"
#include "util/String.h"

namespace util {

// Process mutex over flock on a lock file. The lock belongs to the open file, so it ends when the holding
// process dies. The last process that lets go removes the lock file; a process that finds the file at the
// path replaced under its descriptor starts over with the new file.
class FLockProcessMutex : public ProcessMutexBase {
public:
    // Upper bound of reopenings of a lock file that keeps being replaced during one acquire.
    static constexpr int32_t kMaxReopens = 100;

    FLockProcessMutex(const String& path, int32_t mode);
    // When opened: unlocks, and removes the lock file when no other process holds it; closes the descriptor.
    ~FLockProcessMutex() override;

    bool lock() override;
    bool tryLock() override;
    bool unlock() override;
    // Also closes the descriptor.
    void close() override;

    int32_t getFd() const { return m_fd; }

protected:
    // flock calls, repeated while interrupted (EINTR); true on success, errno tells the failure.
    virtual bool flockExclusive();
    virtual bool flockExclusiveNonBlocking();
    virtual bool flockUnlock();
    // The failure errno means that another process holds the lock.
    virtual bool wouldBlock(int error) const;

private:
    // Opens (creating when missing) the lock file without following a symbolic link.
    void openLockFile();
    // The descriptor still denotes the file at the path; errno is preserved.
    bool isSameFile() const;
    bool acquire(bool blocking);
    void closeDescriptor();

    int32_t m_fd;
};

}  // namespace util
