/*
 * Creates, removes and copies folders and files with POSIX calls, leaving recursive folder
 * creation to APR. Removal walks relative to open folder descriptors and carries on after a
 * failure, while copying builds full paths and stops at the first one. A tree copy hands whatever
 * does not open as a folder to the single-file copy, and both add to the one CopyContext passed
 * down. Small owner types close descriptors and directory streams on early returns.
 */
#include "apputil/DirTools.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/AprPool.h"
#include "util/Log.h"

namespace apputil {

namespace {

constexpr apr_fileperms_t kFolderPermissions = APR_UREAD | APR_UWRITE | APR_UEXECUTE | APR_GREAD |
                                               APR_GEXECUTE | APR_WREAD | APR_WEXECUTE;

// Closes its descriptor at scope end; copying is barred because two owners would close the same
// number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// closedir also closes the descriptor given to fdopendir, so a descriptor is closed by hand only
// when no stream took it over.
struct DirCloser {
    DIR* m_dir;
    ~DirCloser() {
        if (m_dir != nullptr) {
            ::closedir(m_dir);
        }
    }
};

bool isDotEntry(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Removes name inside the folder parent: a folder (never a link to one) with its entries, else the entry
// itself. True when anything failed.
bool removeAt(int parent, const char* name, int depth) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Files and links land here, as does a folder that cannot be opened; unlinkat without
    // AT_REMOVEDIR refuses a folder, so that case counts as failed.
    if (fd < 0) {
        return ::unlinkat(parent, name, 0) != 0;
    }
    // Each level keeps its stream open during the recursion, so the limit also bounds the
    // descriptors in use. A folder at depth 128 stays, and its parents then fail as not empty.
    if (depth >= DirTools::kMaxDepth) {
        ::close(fd);
        return true;
    }
    DirCloser dir{::fdopendir(fd)};
    if (dir.m_dir == nullptr) {
        ::close(fd);
        return true;
    }
    bool failed = false;
    while (const struct dirent* entry = ::readdir(dir.m_dir)) {
        if (!isDotEntry(entry->d_name)) {
            // The recursive call stands first so that an earlier failure does not short-circuit it
            // and the remaining entries are still tried.
            failed = removeAt(::dirfd(dir.m_dir), entry->d_name, depth + 1) || failed;
        }
    }
    ::closedir(dir.m_dir);
    // Cleared so that DirCloser does not close the stream a second time.
    dir.m_dir = nullptr;
    return ::unlinkat(parent, name, AT_REMOVEDIR) != 0 || failed;
}

// Never gives APR_SUCCESS: with errno 0 it falls back to APR_EGENERAL. The copy functions clear
// errno first, so a stale value is not reported.
apr_status_t lastStatus() {
    return errno != 0 ? APR_FROM_OS_ERROR(errno) : APR_EGENERAL;
}

// write may take only part: if 40000 of 65536 bytes go out, the loop continues with the remaining
// 25536.
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

apr_status_t DirTools::mkdir(const char* path) {
    if (path == nullptr || *path == '\0') {
        return APR_SUCCESS;
    }
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "DirTools::mkdir_pool");
    return apr_dir_make_recursive(path, kFolderPermissions, pool.get());
}

bool DirTools::chdir(const char* path) {
    return path != nullptr && ::chdir(path) == 0;
}

// A missing path also gives true, since its unlinkat fails. AT_FDCWD makes a relative path start
// at the current directory.
bool DirTools::removeAll(const char* path) {
    if (path == nullptr || *path == '\0') {
        return true;
    }
    return removeAt(AT_FDCWD, path, 0);
}

bool DirTools::getHome(char* buffer, int size) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || buffer == nullptr || size <= 0) {
        return false;
    }
    // strncpy adds no terminator when HOME fills the space, hence the explicit one: size 5 turns
    // "/home/x" into "/hom".
    std::strncpy(buffer, home, static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
    return true;
}

bool DirTools::getcwd(char* buffer, std::size_t size) {
    return buffer != nullptr && size > 0 && ::getcwd(buffer, size) != nullptr;
}

void DirTools::getCurrentDirectory(util::String& directory) {
    char buffer[4096];
    directory = getcwd(buffer, sizeof buffer) ? buffer : "";
}

apr_status_t DirTools::copyFile(const char* source, const char* target, CopyContext& context) {
    if (source == nullptr || target == nullptr) {
        return APR_EINVAL;
    }
    errno = 0;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type is then checked
    // on the open descriptor, so it belongs to the very file that is read.
    Descriptor in(::open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) {
        return lastStatus();
    }
    struct stat info;
    if (::fstat(in.get(), &info) != 0) {
        return lastStatus();
    }
    if (!S_ISREG(info.st_mode)) {
        return APR_EINVAL;
    }
    // 0666 becomes 0644, and 04755 becomes 0755.
    const mode_t mode = info.st_mode & 0755;
    Descriptor out(::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (out.get() < 0) {
        return lastStatus();
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lastStatus();
        }
        if (!writeAll(out.get(), buffer, static_cast<size_t>(n))) {
            return lastStatus();
        }
    }
    // open applies the umask, and ignores the mode for a target that already exists, so the bits
    // are set again here.
    if (::fchmod(out.get(), mode) != 0) {
        return lastStatus();
    }
    // Closed by hand because close can report a late write error, which the destructor would drop;
    // the file is counted only after that.
    if (::close(out.release()) != 0) {
        return lastStatus();
    }
    ++context.m_files;
    return APR_SUCCESS;
}

apr_status_t DirTools::copyTree(const char* source, const char* target, CopyContext& context, int depth) {
    if (source == nullptr || target == nullptr) {
        return APR_EINVAL;
    }
    struct stat link;
    if (::lstat(source, &link) == 0 && S_ISLNK(link.st_mode)) {
        // A link is neither followed nor copied; only a link given as the source itself is an error.
        return depth == 0 ? APR_FROM_OS_ERROR(ELOOP) : APR_SUCCESS;
    }
    errno = 0;
    const int fd = ::open(source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE) {
            return APR_FROM_OS_ERROR(EMFILE);
        }
        return copyFile(source, target, context);
    }
    DirCloser dir{::fdopendir(fd)};
    if (dir.m_dir == nullptr) {
        ::close(fd);
        return lastStatus();
    }
    // Tested before mkdir, so a folder at level 128 ends the copy without being created in the
    // target.
    if (depth >= kMaxDepth) {
        return APR_FROM_OS_ERROR(ELOOP);
    }
    if (mkdir(target) != APR_SUCCESS) {
        return APR_ENODIR;
    }
    ++context.m_directories;
    if (depth > context.m_deepestLevel) {
        context.m_deepestLevel = depth;
    }
    apr_status_t result = APR_SUCCESS;
    const util::String sourceFolder(source);
    const util::String targetFolder(target);
    while (const struct dirent* entry = ::readdir(dir.m_dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const util::String from = sourceFolder + "/" + entry->d_name;
        const util::String to = targetFolder + "/" + entry->d_name;
        result = copyTree(from.c_str(), to.c_str(), context, depth + 1);
        if (result != APR_SUCCESS) {
            break;
        }
    }
    return result;
}

apr_status_t DirTools::copy(const char* source, const char* target, util::Log* log) {
    const bool logging = log != nullptr && log->isLoggable(0);
    if (logging) {
        log->logFormatted(0, "  Copy from: \"%s\"", source != nullptr ? source : "");
        log->logFormatted(0, "  Copy to:   \"%s\"", target != nullptr ? target : "");
    }
    CopyContext context;
    const apr_status_t result = copyTree(source, target, context, 0);
    // Logged after a failure too; the counters then show what was done before it.
    if (logging) {
        log->logFormatted(0, "  Copied: %d directories, %d files", context.m_directories, context.m_files);
    }
    return result;
}

apr_status_t DirTools::copyFileTo(const char* source, const char* target) {
    if (target == nullptr) {
        return APR_EINVAL;
    }
    const util::String path(target);
    const int slash = path.lastIndexOf('/');
    if (slash >= 0) {
        // The slash is kept, so "/x" asks for "/" rather than an empty path, and "a/b.txt" asks
        // for "a/".
        const apr_status_t status = mkdir(path.substring(0, slash + 1).c_str());
        if (status != APR_SUCCESS) {
            return status;
        }
    }
    CopyContext context;
    return copyFile(source, target, context);
}

}  // namespace apputil
