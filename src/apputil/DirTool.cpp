/*
 * Answers whether a path exists with one APR stat call; any failure, such as a denied parent
 * folder, also reads as false.
 */
#include "apputil/DirTool.h"

#include <apr_file_info.h>

#include "util/AprPool.h"

namespace apputil {

bool DirTool::exists(const char* path) {
    if (path == nullptr) {
        return false;
    }
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "DirTool::exists_pool");
    apr_finfo_t info;
    return apr_stat(&info, path, APR_FINFO_TYPE, pool.get()) == APR_SUCCESS;
}

}  // namespace apputil
