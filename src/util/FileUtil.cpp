/*
 * Replaces files in one step and reads whole files into memory. A replacement is written to a
 * temporary file beside the target, flushed, closed, optionally checked and only then renamed over
 * the target; scope guards close the descriptor and delete the temporary file on any earlier exit.
 * One group of readers opens through a descriptor that is verified to be a regular file, and the
 * other takes the size from APR and reads exactly that many bytes. Apart from the functions that
 * return a status, errors leave as exceptions.
 */
#include "util/FileUtil.h"

#include <apr_errno.h>
#include <apr_file_io.h>
#include <apr_general.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "util/AprException.h"
#include "util/AprFile.h"
#include "util/AprPool.h"

namespace util {

namespace {

// Must equal the number of X characters that createTempFile appends, since randomizeSuffix writes
// this many in place.
constexpr int kTempSuffixLength = 6;
constexpr int kTempAttempts = 100;
// Exclusive limit: the largest accepted size is 2147483647 bytes, which still fits the int that
// String lengths use. The cast comes before the shift because 1 << 31 does not fit an int.
constexpr apr_off_t kMaxReadSize = static_cast<apr_off_t>(1) << 31;
// Largest file readRegularFile reads (one byte less than a String holds).
constexpr std::size_t kMaxRegularFileRead = 0x7ffffffe;

// APR permission bits to a file mode for a file the agent creates: never group- or world-writable, no
// set-id bits. APR's "OS default" means read-write for the owner, read for the others.
mode_t toCreateMode(int32_t permissions) {
    // Tested before the single bits because APR defines this value with all of them set; the tests
    // below would turn it into 0755.
    if (permissions == APR_FPROT_OS_DEFAULT) {
        return 0644;
    }
    // Bits without a test below are dropped: owner read and write plus group read and write gives
    // 0640, not 0660.
    mode_t mode = 0;
    if (permissions & APR_FPROT_UREAD)
        mode |= S_IRUSR;
    if (permissions & APR_FPROT_UWRITE)
        mode |= S_IWUSR;
    if (permissions & APR_FPROT_UEXECUTE)
        mode |= S_IXUSR;
    if (permissions & APR_FPROT_GREAD)
        mode |= S_IRGRP;
    if (permissions & APR_FPROT_GEXECUTE)
        mode |= S_IXGRP;
    if (permissions & APR_FPROT_WREAD)
        mode |= S_IROTH;
    if (permissions & APR_FPROT_WEXECUTE)
        mode |= S_IXOTH;
    return mode;
}

// Removes the temporary file unless disarmed.
class TempFileRemover {
public:
    explicit TempFileRemover(const char* path) : m_path(path), m_armed(true) {}
    ~TempFileRemover() {
        if (m_armed) {
            unlink(m_path);
        }
    }
    TempFileRemover(const TempFileRemover&) = delete;
    TempFileRemover& operator=(const TempFileRemover&) = delete;
    void disarm() { m_armed = false; }

private:
    // Not a copy: the string behind it must outlive this object and stay unchanged.
    const char* m_path;
    bool m_armed;
};

[[noreturn]] void throwErrno() {
    // An errno of 0 becomes EIO, so the exception never carries the success status.
    int error = errno;
    throw AprException(APR_FROM_OS_ERROR(error != 0 ? error : EIO));
}

// Fills the last kTempSuffixLength characters of name with random letters and digits.
void randomizeSuffix(char* suffix) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint32_t> counter(0);
    unsigned char random[kTempSuffixLength];
    if (apr_generate_random_bytes(random, sizeof(random)) != APR_SUCCESS) {
        // Fallback when APR has no random bytes. The shared counter gives calls within the same
        // process and microsecond different seeds, and the shift skips the low bits of the
        // generator, which repeat quickly.
        uint32_t seed = counter.fetch_add(0x9E3779B9u, std::memory_order_relaxed) ^
                        static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(apr_time_now());
        for (int i = 0; i < kTempSuffixLength; ++i) {
            seed = seed * 1103515245u + 12345u;
            random[i] = static_cast<unsigned char>(seed >> 16);
        }
    }
    for (int i = 0; i < kTempSuffixLength; ++i) {
        // The modulus is 62, the characters without the terminating zero: a random byte of 200
        // gives index 14, the letter O.
        suffix[i] = kChars[random[i] % (sizeof(kChars) - 1)];
    }
}

// Creates "<path>XXXXXX" exclusively without following links; the name is left in tempName.
int createTempFile(const char* path, String& tempName) {
    int pathLength = static_cast<int>(std::strlen(path));
    tempName = String(path);
    // The temporary file sits in the target's own directory, so that the later rename stays within
    // one file system.
    tempName.append("XXXXXX");
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        randomizeSuffix(tempName.getBuffer() + pathLength);
        int fd =
            ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            return fd;
        }
        // Only a name that is already taken is worth another suffix; any other error would come
        // back on each attempt.
        if (errno != EEXIST) {
            throwErrno();
        }
    }
    throw AprException(APR_FROM_OS_ERROR(EEXIST));
}

void writeAll(int fd, const void* data, std::size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // write may take fewer bytes than asked, so the loop advances by the count returned and
        // goes on with the rest.
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno();
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Makes the rename durable; a failure here does not undo the replacement.
void syncParentDirectory(const char* path) {
    const char* slash = std::strrchr(path, '/');
    // "name" gives ".", "/name" gives "/" and "/a/b" gives "/a".
    String dir = slash == nullptr
                     ? String(".")
                     : (slash == path ? String("/") : String(path, static_cast<int>(slash - path)));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

// Stats path, opens it and checks its size; leaves the open file in file.
apr_off_t openForWholeRead(const char* path, AprFile& file, apr_pool_t* pool) {
    apr_finfo_t info;
    checkAprStatus(apr_stat(&info, path, APR_FINFO_SIZE, pool));
    checkAprStatus(file.open(path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool));
    if (info.size < 0 || info.size >= kMaxReadSize) {
        throw std::bad_alloc();
    }
    return info.size;
}

}  // namespace

int32_t setFilePermissions(const char* path, int32_t permissions) {
    return apr_file_perms_set(path, permissions);
}

void renameFile(const char* from, const char* to, apr_pool_t* pool) {
    checkAprStatus(apr_file_rename(from, to, pool));
}

std::size_t writeFileAtomically(const char* path, const void* data, std::size_t length, apr_pool_t* pool,
                                int32_t permissions) {
    return writeFileAtomically(path, data, length, pool, permissions, TemporaryFileCheck());
}

std::size_t writeFileAtomically(const char* path, const void* data, std::size_t length, apr_pool_t* pool,
                                int32_t permissions, const TemporaryFileCheck& check) {
    // Checked before any file is created. Null data is accepted with length 0 and produces an
    // empty file.
    if (path == nullptr || *path == '\0' || (data == nullptr && length != 0)) {
        throw AprException(APR_EINVAL);
    }
    String tempName;
    int fd = createTempFile(path, tempName);
    // Declaration order matters: on an exception the closer runs first, then the remover, and
    // tempName, whose buffer the remover points into, goes last.
    TempFileRemover remover(tempName.c_str());
    FdCloser closer(fd);
    if (length != 0) {
        writeAll(fd, data, length);
    }
    // The mode is set before fsync so that it is flushed with the content. The result of close
    // counts too, because some file systems report a failed write only there.
    if (fchmod(fd, toCreateMode(permissions)) != 0 || fsync(fd) != 0 || closer.closeNow() != 0) {
        throwErrno();
    }
    if (check) {
        const int32_t status = check(tempName.c_str());
        if (status != APR_SUCCESS) {
            throw AprException(status);
        }
    }
    renameFile(tempName.c_str(), path, pool);
    // Only after the rename succeeded: until then an exception must still delete the temporary
    // file, afterwards that name no longer belongs to this call.
    remover.disarm();
    syncParentDirectory(path);
    return length;
}

FdCloser::~FdCloser() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int FdCloser::closeNow() {
    const int fd = m_fd;
    // Cleared before closing, even if close fails, so the destructor cannot close a number that
    // has meanwhile been given to another file. A second call would therefore get EBADF.
    m_fd = -1;
    return ::close(fd);
}

apr_status_t openRegularFile(const char* path, int& fd) {
    return openRegularFile(path, fd, false);
}

apr_status_t openRegularFile(const char* path, int& fd, bool followLinks) {
    return openRegularFileAt(AT_FDCWD, path, fd, followLinks);
}

apr_status_t openRegularFileAt(int directory, const char* path, int& fd) {
    return openRegularFileAt(directory, path, fd, false);
}

apr_status_t openRegularFileAt(int directory, const char* path, int& fd, bool followLinks) {
    fd = -1;
    if (path == nullptr) {
        return APR_EINVAL;
    }
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    fd = ::openat(directory, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // A socket at the path gives ENXIO: it is not a regular file either.
        return errno == ENXIO ? APR_EINVAL : APR_FROM_OS_ERROR(errno);
    }
    // The type is checked on the open descriptor, not on the path, so the file examined is the one
    // the caller reads.
    struct stat info;
    apr_status_t status = APR_SUCCESS;
    if (fstat(fd, &info) != 0) {
        status = APR_FROM_OS_ERROR(errno);
    } else if (!S_ISREG(info.st_mode)) {
        status = APR_EINVAL;
    } else {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            status = APR_FROM_OS_ERROR(errno);
        }
    }
    // The status was taken from errno before this point, since close may change errno.
    if (status != APR_SUCCESS) {
        ::close(fd);
        fd = -1;
    }
    return status;
}

String readRegularFile(const char* path, std::size_t maxBytes) {
    if (path == nullptr || *path == '\0') {
        throw AprException(APR_EINVAL);
    }
    int fd = -1;
    checkAprStatus(openRegularFile(path, fd));
    FdCloser closer(fd);
    struct stat info;
    if (fstat(fd, &info) != 0) {
        throwErrno();
    }
    const std::size_t allowed = maxBytes < kMaxRegularFileRead ? maxBytes : kMaxRegularFileRead;
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > allowed) {
        throw AprException(APR_FROM_OS_ERROR(EFBIG));
    }
    // Reads up to one byte more than allowed, so that a file that grew since fstat is refused too.
    const std::size_t limit = allowed + 1;
    String result;
    // One byte more than the file reports, so an unchanged file reaches its end without the buffer
    // growing.
    result.setLength(static_cast<int>(info.st_size) + 1);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n =
            ::read(fd, result.getBuffer() + total, static_cast<std::size_t>(result.length()) - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throwErrno();
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
        // A full buffer must grow before the next read, because a read of 0 bytes returns 0 and
        // would look like the end of the file. With maxBytes 10 and a 4-byte file that grows to 20
        // while being read, the buffer goes 5, 10, 11, and the eleventh byte raises EFBIG.
        if (total == static_cast<std::size_t>(result.length())) {
            if (total >= limit) {
                throw AprException(APR_FROM_OS_ERROR(EFBIG));
            }
            result.setLength(static_cast<int>(total * 2 < limit ? total * 2 : limit));
        }
    }
    result.setLength(static_cast<int>(total));
    return result;
}

Bin readFileToBin(const char* path) {
    AprPool pool(static_cast<apr_pool_t*>(nullptr), "");
    AprFile file;
    apr_off_t size = openForWholeRead(path, file, pool.get());
    Bin result(static_cast<uint32_t>(size), 0);
    if (size > 0) {
        result.setLength(static_cast<uint32_t>(size));
        // A file that became shorter since the size was taken gives APR_EOF here and so an
        // exception, not a partly filled result.
        checkAprStatus(
            apr_file_read_full(file.get(), result.getData(), static_cast<apr_size_t>(size), nullptr));
    }
    file.close();
    return result;
}

String readFileToString(const char* path) {
    AprPool pool(static_cast<apr_pool_t*>(nullptr), "");
    AprFile file;
    apr_off_t size = openForWholeRead(path, file, pool.get());
    String result;
    // A file that reports size 0 gives an empty string without a read.
    if (size > 0) {
        result.setLength(static_cast<int>(size));
        checkAprStatus(
            apr_file_read_full(file.get(), result.getBuffer(), static_cast<apr_size_t>(size), nullptr));
    }
    file.close();
    return result;
}

}  // namespace util
