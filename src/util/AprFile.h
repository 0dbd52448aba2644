#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>

#include <cstdint>

namespace util {

// An owned APR file handle; the destructor closes it (ignoring the status).
class AprFile {
public:
    AprFile() : m_file(nullptr) {}
    virtual ~AprFile() { close(); }

    AprFile(const AprFile&) = delete;
    AprFile& operator=(const AprFile&) = delete;

    // apr_file_open into this object (closing a file held before); returns the APR status.
    int32_t open(const char* path, int32_t flags, int32_t permissions, apr_pool_t* pool);
    // Opens a regular file for reading (flags may add APR_FOPEN_BUFFERED) as util::openRegularFile does,
    // links followed: a FIFO, device or socket gives APR_EINVAL at once instead of blocking the caller.
    int32_t openRegular(const char* path, int32_t flags, apr_pool_t* pool);
    // Closes the file when one is held and returns the APR status; 0 when none is held.
    int32_t close();

    apr_file_t* get() const { return m_file; }
    bool isOpen() const { return m_file != nullptr; }

private:
    apr_file_t* m_file;
};

}  // namespace util
