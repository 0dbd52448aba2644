/*
 * Holds at most one APR file handle: both ways of opening close the held one first, and a failed
 * opening leaves the object empty.
 */
#include "util/AprFile.h"

#include <apr_portable.h>
#include <unistd.h>

#include "util/FileUtil.h"

namespace util {

int32_t AprFile::open(const char* path, int32_t flags, int32_t permissions, apr_pool_t* pool) {
    close();
    apr_file_t* file = nullptr;
    apr_status_t status = apr_file_open(&file, path, flags, permissions, pool);
    m_file = status == APR_SUCCESS ? file : nullptr;
    return status;
}

int32_t AprFile::openRegular(const char* path, int32_t flags, apr_pool_t* pool) {
    close();
    int fd = -1;
    apr_status_t status = openRegularFile(path, fd, true);
    if (status != APR_SUCCESS) {
        return status;
    }
    apr_os_file_t osFile = fd;
    apr_file_t* file = nullptr;
    status = apr_os_file_put(&file, &osFile, flags | APR_FOPEN_READ, pool);
    // Until APR has wrapped the descriptor nothing else owns it, so this path closes it directly.
    if (status != APR_SUCCESS) {
        ::close(fd);
        return status;
    }
    m_file = file;
    return APR_SUCCESS;
}

int32_t AprFile::close() {
    if (m_file == nullptr) {
        return APR_SUCCESS;
    }
    apr_file_t* file = m_file;
    // Cleared before closing, so a failed close is not tried again by the destructor.
    m_file = nullptr;
    return apr_file_close(file);
}

}  // namespace util
