#pragma once

#include <apr_errno.h>
#include <apr_file_info.h>
#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/Bin.h"
#include "util/String.h"

namespace util {

// apr_file_perms_set; returns the APR status.
int32_t setFilePermissions(const char* path, int32_t permissions);

// Renames from to to, replacing a file at to; throws AprException on failure.
void renameFile(const char* from, const char* to, apr_pool_t* pool);

// Replaces the file at path with length bytes of data so that readers see either the old or the whole new
// content: the bytes go to a new temporary file "<path>XXXXXX" (created exclusively, never through a link),
// are flushed to the disk, get the APR permission bits (group and world write, set-user-id and set-group-id
// are never granted) and the file is renamed over path. On failure the temporary file is removed, path is
// left as it was and AprException is thrown with the status. Returns the number of bytes written.
std::size_t writeFileAtomically(const char* path, const void* data, std::size_t length, apr_pool_t* pool,
                                int32_t permissions);

// Called with the path of the temporary file of writeFileAtomically once it is written, flushed and closed,
// before it replaces the target; returns an APR status, nonzero to stop the replacement.
typedef std::function<int32_t(const char* temporaryPath)> TemporaryFileCheck;

// writeFileAtomically whose temporary file must pass check before the rename: a nonzero status removes the
// temporary file, leaves path as it was and throws AprException with that status.
std::size_t writeFileAtomically(const char* path, const void* data, std::size_t length, apr_pool_t* pool,
                                int32_t permissions, const TemporaryFileCheck& check);

// Closes a file descriptor when the scope ends, unless it was closed before.
class FdCloser {
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser();
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    // Closes now and returns the result of close.
    int closeNow();

private:
    int m_fd;
};

// Opens path read-only when it is a regular file, never through a link at its last component and never
// blocking on a FIFO. 0 with the descriptor in fd (the caller closes it); otherwise fd -1 and the APR status
// (ELOOP for a link, APR_EINVAL for anything but a regular file).
apr_status_t openRegularFile(const char* path, int& fd);
// The same for a path relative to the open directory directory (AT_FDCWD: the working directory); a name
// without '/' opens only an entry of that directory itself.
apr_status_t openRegularFileAt(int directory, const char* path, int& fd);

// The same, following a link at the last component when followLinks is set (settings files that users link
// into place); a FIFO, device or socket is still refused with APR_EINVAL without waiting for a peer. The
// descriptor is blocking again once it is known to be a regular file.
apr_status_t openRegularFile(const char* path, int& fd, bool followLinks);
apr_status_t openRegularFileAt(int directory, const char* path, int& fd, bool followLinks);

// The whole content of a regular file of at most maxBytes bytes, opened without following a link at its last
// component and without blocking on a FIFO. AprException with the status when it cannot be read (a missing
// file gives the not-found status, a link ELOOP, anything but a regular file EINVAL, a larger file EFBIG).
String readRegularFile(const char* path, std::size_t maxBytes);

// The whole file. AprException with the APR status when it cannot be read (a missing file gives the
// not-found status); std::bad_alloc for a file of 2 GiB or more.
Bin readFileToBin(const char* path);
String readFileToString(const char* path);

}  // namespace util
