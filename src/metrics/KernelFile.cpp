/*
 * Reads small text files with plain system calls in two ways. An object takes chunks into m_chunk
 * through fill and hands them out line by line through readLine; the static first-line readers
 * open, read and close a file within one call. The bytes from m_begin up to m_end are read but not
 * yet handed out, and once m_atEnd is set no further read is tried.
 */
#include "metrics/KernelFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace util {

KernelFile::KernelFile(const char* path)
    : m_fd(openForReading(path)), m_begin(0), m_end(0), m_total(0), m_atEnd(false) {}

KernelFile::~KernelFile() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

int KernelFile::openForReading(const char* path) {
    if (path == nullptr) {
        return -1;
    }
    int fd;
    do {
        // O_NOCTTY keeps a terminal at the path from becoming the controlling terminal of the
        // process.
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

long KernelFile::readSome(int fd, char* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// Overwrites m_chunk from its start, so it may be called only when m_begin has reached m_end;
// otherwise unread bytes would be lost.
bool KernelFile::fill() {
    if (m_atEnd || m_fd < 0) {
        return false;
    }
    if (m_total >= kMaxBytes) {
        m_atEnd = true;
        return false;
    }
    const long n = readSome(m_fd, m_chunk, sizeof m_chunk);
    if (n <= 0) {
        m_atEnd = true;
        return false;
    }
    m_begin = 0;
    m_end = static_cast<std::size_t>(n);
    m_total += static_cast<uint64_t>(n);
    return true;
}

bool KernelFile::readLine(char* line, std::size_t size) {
    if (line == nullptr || size == 0) {
        return false;
    }
    std::size_t length = 0;
    // One byte stays reserved for the terminator, so a size of 1 gives an empty text and false.
    while (length + 1 < size) {
        if (m_begin == m_end && !fill()) {
            break;
        }
        const char c = m_chunk[m_begin++];
        line[length++] = c;
        if (c == '\n') {
            break;
        }
    }
    line[length] = '\0';
    return length > 0;
}

bool KernelFile::readFirstLine(const char* path, char* buffer, std::size_t size) {
    return readFirstLine(path, buffer, size, false);
}

bool KernelFile::readRegularFirstLine(const char* path, char* buffer, std::size_t size) {
    return readFirstLine(path, buffer, size, true);
}

bool KernelFile::readFirstLine(const char* path, char* buffer, std::size_t size, bool regularOnly) {
    if (buffer == nullptr || size == 0) {
        return false;
    }
    const int fd = openForReading(path);
    if (fd < 0) {
        return false;
    }
    struct stat status;
    // Checks the open descriptor, not the path, so that the file tested is the one that is read.
    if (regularOnly && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(fd);
        return false;
    }
    std::size_t length = 0;
    while (length + 1 < size) {
        const long n = readSome(fd, buffer + length, size - 1 - length);
        if (n <= 0) {
            break;
        }
        const char* newline =
            static_cast<const char*>(std::memchr(buffer + length, '\n', static_cast<std::size_t>(n)));
        if (newline != nullptr) {
            // Bytes read past the newline are cut off by the terminator: "12\n34\n" gives a length
            // of 3 and the text "12\n".
            length = static_cast<std::size_t>(newline - buffer) + 1;
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    close(fd);
    buffer[length] = '\0';
    return length > 0;
}

bool KernelFile::readLineWithPrefix(const char* path, const char* prefix, char* buffer, std::size_t size) {
    KernelFile file(path);
    if (!file.isOpen() || prefix == nullptr) {
        return false;
    }
    const std::size_t prefixLength = std::strlen(prefix);
    // Stops at the first match with the whole line in buffer, prefix included. After false, buffer
    // may still hold a line that did not match.
    while (file.readLine(buffer, size)) {
        if (std::strncmp(buffer, prefix, prefixLength) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace util
