#pragma once

#include <cstddef>
#include <cstdint>

namespace util {

// One of the small text files of /proc, /sys and /etc that the host metrics read, opened and read with plain
// system calls (no stdio buffer, no allocation). Files open non-blocking, so that a FIFO at one of these
// paths reads as empty instead of stalling the timer thread, and no reader takes more than kMaxBytes of one
// file. Belongs to one thread.
class KernelFile {
public:
    // Bytes of the line buffers of the line-oriented sources.
    static constexpr std::size_t kLineSize = 1024;
    // No file is read beyond this many bytes.
    static constexpr uint64_t kMaxBytes = 64u * 1024u * 1024u;

    explicit KernelFile(const char* path);
    ~KernelFile();
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int getDescriptor() const { return m_fd; }

    // The next line as fgets gives it: at most size - 1 bytes up to and including the newline,
    // NUL-terminated; a longer line comes in pieces. False at the end of the file, on a read error and when
    // not open.
    bool readLine(char* line, std::size_t size);

    // One read(2) that is retried on EINTR: the byte count, 0 at the end, -1 on an error.
    static long readSome(int fd, char* buffer, std::size_t size);
    // Opens path read-only, non-blocking and close-on-exec: the descriptor or -1.
    static int openForReading(const char* path);
    // The first line of the file (fgets semantics) into buffer: false when the file does not open or is
    // empty.
    static bool readFirstLine(const char* path, char* buffer, std::size_t size);
    // The same, only from a regular file: a FIFO, device, socket or directory at path reads as unreadable.
    static bool readRegularFirstLine(const char* path, char* buffer, std::size_t size);
    // The first line that begins with prefix; false when the file does not open or no line matches.
    static bool readLineWithPrefix(const char* path, const char* prefix, char* buffer, std::size_t size);

private:
    static bool readFirstLine(const char* path, char* buffer, std::size_t size, bool regularOnly);
    bool fill();

    int m_fd;
    std::size_t m_begin;
    std::size_t m_end;
    uint64_t m_total;
    bool m_atEnd;
    char m_chunk[4096];
};

}  // namespace util
