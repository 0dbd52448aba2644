#pragma once

#include <apr_pools.h>
#include <apr_shm.h>

#include <cstdint>

#include "util/AgentLog.h"
#include "util/AprPool.h"
#include "util/InterprocessMutex.h"

namespace util {

// A log that processes created by fork share: all of them write into the same rotating set of files. The
// byte count of each rotation file, the index all processes write to and a process-shared mutex live in
// anonymous shared memory inherited by the children; each process keeps its own appending stream. The first
// file opens when the file is set, so a process forked before the first entry inherits that stream and
// writes into the same file set as its parent.
//
// Lock order: the "LogMutex" of the log, then the shared mutex.
class ForkableLog : public AgentLog {
public:
    // Throws AprException when the shared memory cannot be created.
    explicit ForkableLog(apr_pool_t* parent);
    ~ForkableLog() override;

    ForkableLog(const ForkableLog&) = delete;
    ForkableLog& operator=(const ForkableLog&) = delete;

    // Adds to the shared byte count of this process's rotation index.
    void addBytesWritten(uint32_t n) override;
    // Opens the first file, follows a rotation made by another process, or rotates itself when the file
    // all processes write to is full.
    void prepareFile() override;

    // A second log that receives the rotation traces (level 7); owned. None by default.
    void setTraceLog(Log* traceLog);

    // The shared byte count of a rotation index and the shared current index (for diagnostics).
    uint32_t getSharedByteCount(int32_t index) const;
    uint32_t getSharedCurrentIndex() const;

private:
    struct SharedBlock {
        uint32_t byteCount[kRotationFiles];
        uint32_t currentIndex;
        InterprocessMutex mutex;
    };

    void openNextFile();
    void reopenCurrentFile();
    void makeLineBuffered();
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

    AprPool m_shmPool;
    apr_shm_t* m_shm = nullptr;
    SharedBlock* m_shared = nullptr;
    bool m_rotateWarned = false;
    Log* m_traceLog = nullptr;
    bool m_openFailed = false;
};

}  // namespace util
