/*
 * Keeps a byte stream in an anonymous memory mapping and then in a file, and plays it back in the
 * order written. Buffered output arrives through the transport overrides at append, which fills
 * memory before the file and records the first loss in m_failure. From then on append takes
 * nothing, so what is kept is a prefix of the stream without gaps. open has to succeed first,
 * because m_failure starts as kStatusNotOpen; forEachChunk flushes and replays both parts.
 */
#include "technology/shared/heap/HeapDumpSpool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>

#include "util/ConnectionError.h"

namespace technology {
namespace shared {
namespace heap {

namespace {

// Bounds the search for a free file name in openFile.
constexpr int kNameAttempts = 100;

// The folder of the file: the limits' own, else TMPDIR, else /tmp.
std::string spoolDirectory(const std::string& configured) {
    if (!configured.empty()) {
        return configured;
    }
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] != '\0' ? std::string(tmp) : std::string("/tmp");
}

}  // namespace

HeapDumpSpool::HeapDumpSpool(const Limits& limits, Budget* budget)
    : util::Connection(nullptr, kBufferBytes),
      m_limits(limits),
      m_budget(budget),
      m_memory(nullptr),
      m_memoryCap(0),
      m_memoryUsed(0),
      m_fd(-1),
      m_fileCap(0),
      m_fileUsed(0),
      m_failure(kStatusNotOpen),
      m_fileProblem(0) {}

HeapDumpSpool::~HeapDumpSpool() {
    release();
}

int HeapDumpSpool::open() {
    // Reopening starts from an empty spool, and an early return below leaves m_failure at
    // kStatusNotOpen.
    release();
    const int64_t memoryBytes = std::max<int64_t>(0, m_limits.m_memoryBytes);
    if (memoryBytes > 0) {
        // Keeps the cast to size_t from cutting the length where size_t has only 32 bits.
        if (static_cast<uint64_t>(memoryBytes) > SIZE_MAX / 2) {
            return ENOMEM;
        }
        // Reserved, not committed: a page costs memory only once a record reached it.
        void* region = ::mmap(nullptr, static_cast<size_t>(memoryBytes), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region == MAP_FAILED) {
            return errno;
        }
        m_memory = static_cast<char*>(region);
        m_memoryCap = memoryBytes;
    }
    if (m_limits.m_fileBytes > 0) {
        // A file problem is only noted here; it becomes the result of open below only if there is
        // no memory region either.
        m_fileProblem = openFile();
    }
    if (m_memory == nullptr && m_fd < 0) {
        return m_fileProblem != 0 ? m_fileProblem : kStatusNotOpen;
    }
    // Comes last: from here on append accepts bytes.
    m_failure = 0;
    return 0;
}

int HeapDumpSpool::openFile() {
    const std::string directory = spoolDirectory(m_limits.m_directory);
    // A file without a name: nobody can open it, and it goes with its last descriptor.
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // These errors are how open reports that the kernel or the file system does not support
    // O_TMPFILE. Others, such as a missing folder, go straight to the failure return.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A new name that nobody else made (and that is no link), unlinked at once.
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, "%s%016llx", kFilePrefix,
                          static_cast<unsigned long long>(random()));
            const std::string path = directory + "/" + name;
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
            if (fd >= 0) {
                ::unlink(path.c_str());
            } else if (errno != EEXIST) {
                // Only a name already taken is worth another draw; any other error would meet the
                // next name as well.
                break;
            }
        }
    }
    if (fd < 0) {
        return errno != 0 ? errno : EIO;
    }
    struct stat info;
    // The mask covers the bits of group and others: mode 0600 passes, 0640 leaves 040 and is
    // refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0) {
        const int problem = errno != 0 ? errno : EPERM;
        ::close(fd);
        return problem;
    }
    m_fd = fd;
    m_fileCap = m_limits.m_fileBytes;
    struct statvfs fs;
    if (::fstatvfs(fd, &fs) == 0) {
        const uint64_t freeBytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
        // With a limit of 8 GiB and 10 GiB free the cap becomes 5 GiB. If the free space cannot be
        // read, the limit stands.
        const uint64_t half = freeBytes / 2;
        if (half < static_cast<uint64_t>(m_fileCap)) {
            m_fileCap = static_cast<int64_t>(half);
        }
    }
    // Only the first file opened under the budget sets the shared limit; later spools find it no
    // longer negative and draw on what is left.
    if (m_budget != nullptr && m_budget->m_fileBytes < 0) {
        m_budget->m_fileBytes = m_fileCap;
    }
    return 0;
}

// Safe to repeat, as each resource is cleared once freed. What this spool took from a shared
// budget is not given back.
void HeapDumpSpool::release() {
    resetOutputBuffer();
    if (m_memory != nullptr) {
        ::munmap(m_memory, static_cast<size_t>(m_memoryCap));
        m_memory = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_memoryCap = 0;
    m_memoryUsed = 0;
    m_fileCap = 0;
    m_fileUsed = 0;
    m_failure = kStatusNotOpen;
    m_fileProblem = 0;
}

int64_t HeapDumpSpool::memoryRoom() const {
    const int64_t own = m_memory != nullptr ? m_memoryCap - m_memoryUsed : 0;
    return m_budget != nullptr ? std::min(own, m_budget->m_memoryBytes) : own;
}

int64_t HeapDumpSpool::fileRoom() const {
    const int64_t own = m_fd >= 0 ? m_fileCap - m_fileUsed : 0;
    // A budget still at -1, before a file has set it, counts as no room instead of a negative
    // amount.
    return m_budget != nullptr ? std::min(own, std::max<int64_t>(0, m_budget->m_fileBytes)) : own;
}

// Splits the bytes between memory and file. For 100 bytes with 30 left in memory and 50 in the
// file, 30 are copied, the remaining 70 exceed 50, and the spool fails with kStatusFull.
void HeapDumpSpool::append(const char* data, int32_t length) {
    if (m_failure != 0 || length <= 0) {
        return;
    }
    int64_t left = length;
    const int64_t memory = memoryRoom();
    if (memory > 0) {
        const int64_t n = std::min(left, memory);
        std::memcpy(m_memory + m_memoryUsed, data, static_cast<size_t>(n));
        m_memoryUsed += n;
        if (m_budget != nullptr) {
            m_budget->m_memoryBytes -= n;
        }
        data += n;
        left -= n;
    }
    // Bytes are left over only when the memory room is used up, and neither the region nor the
    // budget regains room while the spool is open. So no later byte lands in memory behind one
    // already in the file.
    if (left == 0) {
        return;
    }
    if (left > fileRoom()) {
        m_failure = kStatusFull;
        return;
    }
    while (left > 0) {
        // A write may take fewer bytes than asked, so the loop goes on with the rest, and an
        // interrupted call is repeated.
        const ssize_t written = ::write(m_fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A full disk gives the same status as a reached cap.
            m_failure = errno == ENOSPC ? kStatusFull : errno;
            return;
        }
        m_fileUsed += written;
        if (m_budget != nullptr) {
            m_budget->m_fileBytes -= written;
        }
        data += written;
        left -= written;
    }
}

int HeapDumpSpool::sendExactOnce(const char* data, int32_t* length) {
    // Everything counts as taken: what does not fit is dropped and marks the spool failed.
    append(data, *length);
    // The length is left as it was, so the sender sees all bytes as taken and does not try again.
    return 0;
}

int HeapDumpSpool::sendTo(const char* buffer, int32_t* length) {
    return sendExactOnce(buffer, length);
}

int HeapDumpSpool::receiveFrom(char*, int32_t* length) {
    *length = 0;
    return kStatusNotConnected;
}

void HeapDumpSpool::receiveExact(char*, int32_t length, bool) {
    // A read of zero bytes is allowed and does nothing.
    if (length > 0) {
        throw util::ConnectionError("A heap dump spool is never read from.", kStatusNotConnected);
    }
}

// The result tells only how the replay went; whether bytes were dropped earlier is known from
// getFailure.
int HeapDumpSpool::forEachChunk(const std::function<int(const void* bytes, int32_t length)>& sink) {
    // Without the flush the last records, still in the output buffer, would be missing from the
    // replay.
    flush();
    for (int64_t at = 0; at < m_memoryUsed;) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(kChunkBytes, m_memoryUsed - at));
        // Memory chunks are handed over in place, without a copy, so sink may use the pointer only
        // until the spool is released.
        const int status = sink(m_memory + at, n);
        if (status != 0) {
            return status;
        }
        at += n;
    }
    if (m_fileUsed == 0) {
        return 0;
    }
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[kChunkBytes]);
    if (!chunk) {
        return ENOMEM;
    }
    for (int64_t at = 0; at < m_fileUsed;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kChunkBytes, m_fileUsed - at));
        // pread leaves the file position alone, so reading does not move the place where append
        // writes.
        const ssize_t got = ::pread(m_fd, chunk.get(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // An end of file before m_fileUsed bytes means the file is shorter than what was written,
        // and is reported as EIO.
        if (got <= 0) {
            return got < 0 ? errno : EIO;
        }
        const int status = sink(chunk.get(), static_cast<int32_t>(got));
        if (status != 0) {
            return status;
        }
        at += got;
    }
    return 0;
}

}  // namespace heap
}  // namespace shared
}  // namespace technology
