#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "util/Connection.h"

namespace technology {
namespace shared {
namespace heap {

// Holds the records of a heap dump while the heap walk runs, so that the walk never waits for the Collector:
// the walk's callbacks run on the virtual machine's own thread at a safepoint (or with every other thread
// suspended), where a socket write to a slow Collector would stop the whole process. The heap dump channel
// writes its records here (MemDumpClient::setSpool); once the walk is over and the threads run again the
// dump streams the spool to the Collector (forEachChunk).
//
// The bytes go into a memory region first (reserved at open, untouched pages cost nothing), then into a
// temporary file of mode 0600 without a name (O_TMPFILE; where the file system has none, a new name opened
// with O_EXCL | O_NOFOLLOW and unlinked at once), so nothing stays on disk after the process. Both parts
// are capped: the file at its limit and, where the file system has less room, at half of its free space.
// A write beyond the caps, or a failing file write, drops the bytes and marks the spool failed
// (getFailure); the dump then stops with its own abort reason. A write never throws, never blocks on
// anything but the local file and takes no lock: it is safe on the virtual machine's thread inside a heap
// walk.
//
// A dump that keeps several streams apart (to send them one after the other) gives their spools one Budget:
// together they stay within one memory limit and one file limit (the first file's cap).
//
// One thread writes (the walk, whichever thread runs its callbacks, one at a time), and streaming happens
// after the walk on the dump's thread.
class HeapDumpSpool : public util::Connection {
public:
    // Failure statuses: no room left (the caps) and a spool that could not be opened.
    static constexpr int32_t kStatusFull = 28;
    static constexpr int32_t kStatusNotOpen = 9;
    // Bytes per chunk handed to forEachChunk, and the output buffer of the framing.
    static constexpr int32_t kChunkBytes = 1 << 20;
    static constexpr int32_t kBufferBytes = 65536;
    static constexpr const char* kFilePrefix = "qvheapdump.";

    struct Limits {
        // The memory region; 0 spools straight to the file.
        int64_t m_memoryBytes = int64_t{64} << 20;
        // The file; 0 keeps the spool in memory only.
        int64_t m_fileBytes = int64_t{8} << 30;
        // Folder of the file; empty: the system's temporary folder (TMPDIR, else /tmp).
        std::string m_directory;
    };

    // What the spools of one dump may still take together; made from their limits (budgetOf) and shared
    // by them (not owned by any). A file limit of -1 is set by the first spool that opens its file, to that
    // file's cap.
    struct Budget {
        int64_t m_memoryBytes = 0;
        int64_t m_fileBytes = -1;
    };
    static Budget budgetOf(const Limits& limits) {
        Budget budget;
        budget.m_memoryBytes = limits.m_memoryBytes > 0 ? limits.m_memoryBytes : 0;
        return budget;
    }

    // budget: shared with other spools of the same dump, or null for a spool of its own limits.
    explicit HeapDumpSpool(const Limits& limits, Budget* budget = nullptr);
    ~HeapDumpSpool() override;

    // Reserves the memory region and opens the file. 0, or the errno of what failed: without the region
    // nothing can be spooled (kStatusNotOpen is kept as the failure); a file that cannot be opened leaves a
    // spool of the memory region only (the errno is kept for getFileProblem).
    int open();
    // Releases the region and the file; the spool is empty and not open.
    void release();

    // 0 while every byte was kept; else kStatusFull or the errno of a failed file write.
    int32_t getFailure() const { return m_failure; }
    bool hasFailed() const { return m_failure != 0; }
    // The errno of a file that could not be opened (0: none).
    int getFileProblem() const { return m_fileProblem; }
    // Bytes kept so far, buffered output included.
    int64_t size() const { return m_memoryUsed + m_fileUsed + getBufferedLength(); }
    int64_t getMemoryBytes() const { return m_memoryUsed; }
    int64_t getFileBytes() const { return m_fileUsed; }
    // The file's descriptor (-1 without one).
    int getFileDescriptor() const { return m_fd; }
    // The file's cap as decided at open (the limit, or half of the free space when that is less).
    int64_t getFileCap() const { return m_fileCap; }

    // Flushes the buffered output, then hands every byte kept, in order, to sink in chunks of at most
    // kChunkBytes; stops at the first status sink answers that is not 0 and returns it. A failed file read
    // answers its errno.
    int forEachChunk(const std::function<int(const void* bytes, int32_t length)>& sink);

    // ---- the transport of util::Connection: appends to the spool
    int sendTo(const char* buffer, int32_t* length) override;
    int receiveFrom(char* buffer, int32_t* length) override;
    bool isConnected() override { return true; }
    int sendExactOnce(const char* data, int32_t* length) override;
    void receiveExact(char* buffer, int32_t length, bool keepOpen) override;

private:
    // Appends the bytes or marks the spool failed; never throws.
    void append(const char* data, int32_t length);
    int openFile();

    // The memory and file bytes append may still take, the budget's share included.
    int64_t memoryRoom() const;
    int64_t fileRoom() const;

    Limits m_limits;
    Budget* m_budget;
    char* m_memory;
    int64_t m_memoryCap;
    int64_t m_memoryUsed;
    int m_fd;
    int64_t m_fileCap;
    int64_t m_fileUsed;
    int32_t m_failure;
    int m_fileProblem;
};

}  // namespace heap
}  // namespace shared
}  // namespace technology
