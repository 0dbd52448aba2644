/*
 * Keeps a directory tree of class files in step with the bytes handed in. The constructor creates
 * the directory and throws if the trust check fails, so an object exists only for a directory that
 * passed. writeClass then works in a fixed order: name check, creation and check of the package
 * directory, comparison with the file already there, and an atomic write if that comparison fails.
 * m_lastChecked carries the last directory that passed from one call to the next, so a run of
 * classes of one package costs one check.
 */
#include "technology/java/jvmti/BootstrapClassDirectory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "agent/StoragePaths.h"
#include "util/AprException.h"
#include "util/Exceptions.h"
#include "util/FileUtil.h"
#include "util/Path.h"

namespace technology {
namespace java {
namespace jvmti {

namespace {

// Directories: the user's alone. Class files: read-only for everybody.
constexpr apr_fileperms_t kDirectoryPermissions = APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE;
constexpr int32_t kFilePermissions = APR_FPROT_UREAD | APR_FPROT_GREAD | APR_FPROT_WREAD;
// Longest class name accepted (a file name below the directory).
constexpr int kMaxClassNameLength = 4096;

void makeDirectory(const util::String& directory, apr_pool_t* pool) {
    const apr_status_t status = util::Path::makeDirectories(directory, kDirectoryPermissions, pool);
    if (status != APR_SUCCESS) {
        throw util::AprException(status);
    }
}

void checkTrusted(const util::String& directory) {
    util::String reason;
    if (!agent::StoragePaths::isTrustedDirectory(directory, reason)) {
        util::String message;
        message.format("The bootstrap class directory %s is not safe: %s", directory.c_str(), reason.c_str());
        throw util::IllegalStateException(message.c_str());
    }
}

}  // namespace

BootstrapClassDirectory::BootstrapClassDirectory(const util::String& directory, apr_pool_t* pool)
    : m_directory(util::Path::normalize(directory)), m_pool(pool) {
    makeDirectory(m_directory, m_pool);
    checkTrusted(m_directory);
    // Lets a first class without a package pass ensureTrusted without checking the same directory
    // again.
    m_lastChecked = m_directory;
}

bool BootstrapClassDirectory::isSafeClassName(const util::String& name) {
    const int length = name.length();
    if (length == 0 || length > kMaxClassNameLength || name.c_str()[0] == '/') {
        return false;
    }
    int start = 0;
    // Runs one step past the end and takes that position as a '/', so the last component meets the
    // same test as the others. "a/b" is tested at i = 1 and i = 3, each time with size 1; "a/"
    // reaches i = 2 with size 0 and is refused.
    for (int i = 0; i <= length; ++i) {
        const char c = i < length ? name.c_str()[i] : '/';
        if (c == '\\' || c == '\0' || c == '\n') {
            return false;
        }
        if (c != '/') {
            continue;
        }
        const int size = i - start;
        const char* component = name.c_str() + start;
        if (size == 0 || (size == 1 && component[0] == '.') ||
            (size == 2 && component[0] == '.' && component[1] == '.')) {
            return false;
        }
        start = i + 1;
    }
    return true;
}

bool BootstrapClassDirectory::hasContent(const char* path, const uint8_t* bytes, size_t length) {
    int fd = -1;
    if (util::openRegularFile(path, fd) != APR_SUCCESS) {
        return false;
    }
    util::FdCloser closer(fd);
    uint8_t buffer[8192];
    size_t offset = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            return false;
        }
        // A file that holds only the first part of the bytes ends here with offset below length
        // and counts as different.
        if (got == 0) {
            return offset == length;
        }
        const size_t count = static_cast<size_t>(got);
        // offset never passes length, so the subtraction cannot wrap. Testing count first keeps
        // memcmp inside bytes when the file is longer than expected.
        if (count > length - offset || std::memcmp(buffer, bytes + offset, count) != 0) {
            return false;
        }
        offset += count;
    }
}

void BootstrapClassDirectory::ensureTrusted(const util::String& directory) {
    if (directory.equals(m_lastChecked)) {
        return;
    }
    makeDirectory(directory, m_pool);
    checkTrusted(directory);
    // Reached only when both calls above returned; a directory that failed is tried again at the
    // next class.
    m_lastChecked = directory;
}

bool BootstrapClassDirectory::writeClass(const util::String& name, const uint8_t* bytes, size_t length) {
    if (!isSafeClassName(name)) {
        util::String message;
        message.format("Agent class name '%s' cannot name a file of the bootstrap class directory",
                       name.c_str());
        throw util::IllegalStateException(message.c_str());
    }
    const util::String file = m_directory + "/" + name + ".class";
    ensureTrusted(util::Path::getParent(file));
    if (hasContent(file.c_str(), bytes, length)) {
        return false;
    }
    util::writeFileAtomically(file.c_str(), bytes, length, m_pool, kFilePermissions);
    return true;
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
