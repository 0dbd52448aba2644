#pragma once

#include <apr_errno.h>

#include <cstddef>
#include <cstdint>

#include "util/String.h"

namespace util {
class Log;
}

namespace apputil {

// The counters of one tree copy.
struct CopyContext {
    int32_t m_directories = 0;
    int32_t m_files = 0;
    int32_t m_deepestLevel = 0;
};

// File-system helpers of the console application frame: directory creation, removal and copying of trees,
// current and home directory, library file names. Trees are walked without following symbolic links:
// a link is removed as a link and is not copied.
class DirTools {
public:
    // Deepest folder level that removeAll and copyTree descend to.
    static constexpr int kMaxDepth = 128;

    // Creates the folder and every missing parent (rwxr-xr-x less the umask); 0 or the APR status. A null
    // or empty path gives 0.
    static apr_status_t mkdir(const char* path);
    static bool chdir(const char* path);
    // Removes a file or link, or a folder with everything below it; true when any removal failed.
    static bool removeAll(const char* path);
    // HOME into the buffer (cut at size - 1); false when unset or size is not above 0.
    static bool getHome(char* buffer, int size);
    static bool getcwd(char* buffer, std::size_t size);
    static void getCurrentDirectory(util::String& directory);
    // Copies one regular file (permissions kept, less group and world write); counts it on success.
    static apr_status_t copyFile(const char* source, const char* target, CopyContext& context);
    // Copies a folder with its entries (names starting with '.' and links skipped), or a file; stops at the
    // first failure and returns its status.
    static apr_status_t copyTree(const char* source, const char* target, CopyContext& context, int depth);
    // copyTree with a fresh context, logging the paths and the counters at level 0.
    static apr_status_t copy(const char* source, const char* target, util::Log* log);
    // Creates the target's folder, then copies the file.
    static apr_status_t copyFileTo(const char* source, const char* target);
    static util::String getLibraryFileName(const util::String& name) { return "lib" + name + ".so"; }
    static void getRootDirectory(util::String& directory) { directory = "/"; }
};

}  // namespace apputil
