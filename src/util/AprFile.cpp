#include "util/AprFile.h"

namespace util {

int32_t AprFile::open(const char* path, int32_t flags, int32_t permissions, apr_pool_t* pool) {
    close();
    apr_file_t* file = nullptr;
    apr_status_t status = apr_file_open(&file, path, flags, permissions, pool);
    m_file = status == APR_SUCCESS ? file : nullptr;
    return status;
}

int32_t AprFile::close() {
    if (m_file == nullptr) {
        return APR_SUCCESS;
    }
    apr_file_t* file = m_file;
    m_file = nullptr;
    return apr_file_close(file);
}

}  // namespace util
