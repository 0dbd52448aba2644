/*
 * Works on path texts first and on the file system second. normalize is the base: it collapses
 * separators, then lets resolveDots walk the components, and resolve, relativize, getFileName and
 * getParent cut or compare its result, so they deal with single '/' only. getParent is the step
 * upwards, by which makeDirectories creates missing ancestors and getNearestExistingPermissions
 * finds one that exists; both have to stop at the root and at a name that is its own parent.
 * Permissions are APR bits throughout, and no state is kept between calls.
 */
#include "util/Path.h"

#include <apr_file_io.h>
#include <apr_strings.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/Exceptions.h"

namespace util {

namespace {

// APR gives user, group and world one hexadecimal digit each, so read, write and execute for all
// is 0x777, not octal 0777.
const apr_fileperms_t kAllPermissions = 0x777;
// 0x022 in APR's bits: makeDirectories turns a requested 0x775 into 0x755.
const apr_fileperms_t kGroupOrWorldWrite = APR_GWRITE | APR_WWRITE;

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Reads text[1] only after a letter at text[0], so an empty text stops at its terminator.
bool hasDrive(const char* text) {
    return std::isalpha(static_cast<unsigned char>(text[0])) != 0 && text[1] == ':';
}

bool isDriveRoot(const String& text) {
    return text.length() == 3 && hasDrive(text.c_str()) && text.c_str()[2] == '/';
}

bool isRootText(const String& text) {
    return std::strcmp(text.c_str(), "/") == 0 || isDriveRoot(text);
}

bool endsWithText(const String& text, const char* suffix) {
    const int n = static_cast<int>(std::strlen(suffix));
    return text.length() >= n && std::memcmp(text.c_str() + text.length() - n, suffix, n) == 0;
}

// The ".." step: h is the resolved head.
String resolveParentStep(const String& h) {
    // The step is appended first and the whole text judged, so that one test on the last '/'
    // recognises a head that is the root.
    String u = h;
    u.append("/..");
    const int i = u.lastIndexOf('/');
    // Nothing lies above the root: an empty head gives "/" and "C:" gives "C:/".
    if (i <= Path::getDrivePrefixLength(u)) {
        return u.substring(0, i + 1);
    }
    // A head ending in "." or ".." has no name to take away, so the step stays in the text: ".."
    // becomes "../..".
    if (std::strcmp(u.c_str(), "./..") == 0 || std::strcmp(u.c_str(), "../..") == 0 ||
        endsWithText(u, "/./..") || endsWithText(u, "/../..")) {
        return u;
    }
    // The head is a single name, which the step cancels: "a/.." becomes ".", and so "a/../b" ends
    // as "./b".
    const int k = h.lastIndexOf('/');
    if (k < 0) {
        return String(".");
    }
    // Drops the last name without its '/': "/a/b" becomes "/a", but "/a" becomes empty and "C:/a"
    // becomes "C:". normalize puts the missing root '/' back at the end.
    return h.substring(0, k);
}

}  // namespace

// A bare "C:" also gives 3, more than its own length; normalize relies on that to see that the '/'
// is missing.
int Path::getRootLength(const String& path) {
    return path.length() >= 2 && hasDrive(path.c_str()) ? 3 : 1;
}

int Path::getDrivePrefixLength(const String& path) {
    return path.length() >= 2 && hasDrive(path.c_str()) ? 2 : 0;
}

bool Path::isAbsolute(const String& path) {
    if (path.isEmpty()) {
        return false;
    }
    return path.c_str()[0] == '/' || (path.length() >= 2 && hasDrive(path.c_str()));
}

String Path::normalize(const String& path) {
    String copy;
    const char* text = path.c_str();
    const int length = path.length();
    int start = 0;
    // Copy runs of plain characters at once, one '/' per run of separators.
    for (int i = 0; i < length;) {
        if (isSeparator(text[i])) {
            if (i > start) {
                copy.append(text + start, i - start);
            }
            copy.append('/');
            while (i < length && isSeparator(text[i])) {
                ++i;
            }
            start = i;
        } else {
            ++i;
        }
    }
    if (length > start) {
        copy.append(text + start, length - start);
    }
    // The length test keeps the '/' of "/" and "C:/", which is the root itself and not a trailing
    // separator.
    if (copy.length() > getRootLength(copy) && copy.c_str()[copy.length() - 1] == '/') {
        copy = copy.substring(0, copy.length() - 1);
    }
    String result = resolveDots(copy);
    // resolveDots can leave a root without its '/': "/a/.." comes back empty and "C:/a/.." as
    // "C:", shorter than their root lengths 1 and 3. An empty path is not absolute and stays
    // empty.
    if (isAbsolute(path) && result.length() < getRootLength(result)) {
        result.append('/');
    }
    return result;
}

// Works component by component from the left: after each step result is the resolution of the text up to
// that component, which is what resolving the head of the next one gives.
String Path::resolveDots(const String& path) {
    if (isRootText(path)) {
        return path;
    }
    const char* text = path.c_str();
    const int length = path.length();
    const char* firstSlash = static_cast<const char*>(std::memchr(text, '/', length));
    if (firstSlash == nullptr) {
        return path;
    }
    int position = static_cast<int>(firstSlash - text);
    // The text before the first '/' is taken unresolved: empty for "/a", the drive for "C:/a", and
    // a leading "." or ".." is kept.
    String result(text, position);
    while (position < length) {
        const int begin = position + 1;
        int end = begin;
        while (end < length && text[end] != '/') {
            ++end;
        }
        const int n = end - begin;
        if (n == 1 && text[begin] == '.') {
            // "." keeps the head
        } else if (n == 2 && text[begin] == '.' && text[begin + 1] == '.') {
            result = resolveParentStep(result);
        } else {
            // After ".." climbed to the root the result already ends with its '/'.
            if (result.isEmpty() || result.c_str()[result.length() - 1] != '/') {
                result.append('/');
            }
            if (n > 0) {
                result.append(text + begin, n);
            }
        }
        position = end;
    }
    return result;
}

String Path::resolve(const String& path, const String& base) {
    String normalized = normalize(path);
    if (isAbsolute(normalized)) {
        return normalized;
    }
    // The relative text may start with "..", so the joined text is normalised again: "../x" on
    // "/a/b" gives "/a/x". An absolute result needs an absolute base.
    String combined = base;
    combined.append('/');
    combined.append(normalized);
    return normalize(combined);
}

String Path::getCurrentDirectory() {
    char buffer[4096];
    // A directory whose text does not fit the buffer with its terminator fails here too, with
    // ERANGE.
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        throw AprException(errno);
    }
    return normalize(String(buffer));
}

String Path::relativize(const String& path, const String& potentialRoot) {
    String root = normalize(potentialRoot);
    if (!isAbsolute(root)) {
        throw IllegalStateException("Path::relativize(): potential_root must be absolute");
    }
    String normalized = normalize(path);
    if (!isAbsolute(normalized)) {
        return normalized;
    }
    // The closing '/' makes the prefix test end at a component: "/a/bc" is not below "/a/b". The
    // root itself is then one character too short to match and comes back as the whole normalised
    // path.
    if (!endsWithText(root, "/")) {
        root.append('/');
    }
    if (normalized.length() >= root.length() &&
        std::memcmp(normalized.c_str(), root.c_str(), root.length()) == 0) {
        return normalized.substring(root.length());
    }
    return normalized;
}

String Path::getFileName(const String& path) {
    String normalized = normalize(path);
    const int slash = normalized.lastIndexOf('/');
    if (normalized.length() > getRootLength(normalized) && slash >= 0) {
        return normalized.substring(slash + 1);
    }
    return normalized;
}

String Path::getParent(const String& path) {
    String normalized = normalize(path);
    const int slash = normalized.lastIndexOf('/');
    if (slash < 0) {
        return normalized;
    }
    // The last '/' belongs to the root and is kept: "/a" gives "/" and "C:/a" gives "C:/".
    if (slash <= getDrivePrefixLength(normalized)) {
        return normalized.substring(0, slash + 1);
    }
    return normalized.substring(0, slash);
}

// AT_EACCESS tests with the effective user and group, as opening the file would; plain faccessat
// uses the real ones. An existing but unreadable file therefore gives false.
bool Path::exists(const String& path, apr_pool_t* pool) {
    (void)pool;
    if (path.isEmpty()) {
        return false;
    }
    // A readable file or directory, asked of the file system without opening it: opening a FIFO would wait
    // for a writer.
    return faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

bool Path::exists(const String& path) {
    AprPool pool(nullptr, String("Path_existsPool"));
    return exists(path, pool.get());
}

apr_status_t Path::acceptDirectory(const String&) {
    return APR_SUCCESS;
}

apr_status_t Path::makeDirectories(const String& path, apr_fileperms_t permissions, apr_pool_t* pool,
                                   DirectoryCallback callback, bool useCallbackResult) {
    if (path.isEmpty()) {
        return EEXIST;
    }
    // Directories the agent creates are never writable by group or others.
    permissions &= ~kGroupOrWorldWrite;
    apr_status_t status = apr_dir_make(path.c_str(), permissions, pool);
    // An ancestor is missing. For "/a/b/c" with only "/a" present, the recursion creates "/a/b"
    // and then "c" is tried again, so the callback sees parents before children.
    if (status == ENOENT) {
        String parent = getParent(path);
        // Creating parents cannot help when the parent is the root.
        if (isRootText(parent)) {
            return ENOENT;
        }
        // A bare name is its own parent; without this test the recursion would not end.
        if (std::strcmp(parent.c_str(), path.c_str()) == 0) {
            return EINVAL;
        }
        const apr_status_t parentStatus =
            makeDirectories(parent, permissions, pool, callback, useCallbackResult);
        if (parentStatus != APR_SUCCESS) {
            return parentStatus;
        }
        status = apr_dir_make(path.c_str(), permissions, pool);
    }
    // Also covers a directory that another process made in the meantime. It keeps its permissions
    // and the callback is not called for it.
    if (status == EEXIST) {
        return APR_SUCCESS;
    }
    if (status != APR_SUCCESS) {
        return status;
    }
    // mkdir reduces the requested bits by the process umask; setting them again gives the
    // directory the bits asked for.
    apr_file_perms_set(path.c_str(), permissions);
    if (callback != nullptr) {
        const apr_status_t result = callback(path);
        // With useCallbackResult, a failing callback on a parent ends the whole call before its
        // child is created; directories already made remain.
        return useCallbackResult ? result : APR_SUCCESS;
    }
    return APR_SUCCESS;
}

bool Path::getPermissions(const String& path, apr_fileperms_t& permissions, apr_pool_t* pool) {
    if (path.isEmpty()) {
        return false;
    }
    if (pool == nullptr) {
        AprPool temporary(nullptr, String("Path_permissionsPool"));
        return getPermissions(path, permissions, temporary.get());
    }
    apr_finfo_t info;
    std::memset(&info, 0, sizeof info);
    const apr_status_t status = apr_stat(&info, path.c_str(), APR_FINFO_PROT, pool);
    // APR_INCOMPLETE only says that some field could not be filled in; the result still counts
    // when the protection bits are marked valid. On false, permissions is left untouched.
    if (status != APR_SUCCESS && !(status == APR_INCOMPLETE && (info.valid & APR_FINFO_PROT) != 0)) {
        return false;
    }
    permissions = info.protection;
    return true;
}

apr_fileperms_t Path::getNearestExistingPermissions(const String& path, apr_pool_t* pool) {
    String current;
    try {
        // The working directory is read even for an absolute path. When that fails, an absolute
        // path loses nothing, since resolve would return the same normalised text; a relative one
        // is walked only up to its first component.
        current = resolve(path, getCurrentDirectory());
    } catch (const AprException&) {
        current = normalize(path);
    }
    // Walks up to the root without recursion; a name that is its own parent ends the walk.
    while (!current.isEmpty()) {
        apr_fileperms_t permissions = 0;
        if (getPermissions(current, permissions, pool)) {
            return permissions;
        }
        if (isRootText(current)) {
            return kAllPermissions;
        }
        String parent = getParent(current);
        if (std::strcmp(parent.c_str(), current.c_str()) == 0) {
            return kAllPermissions;
        }
        current = parent;
    }
    return kAllPermissions;
}

// A directory needs execute to be entered, so 0x644 becomes 0x755 and 0x640 becomes 0x750. For a
// file, 0x755 taken from its directory becomes 0x644.
apr_fileperms_t Path::getInheritedPermissions(const String& path, apr_pool_t* pool, bool isDirectory) {
    apr_fileperms_t permissions = getNearestExistingPermissions(path, pool);
    if (isDirectory) {
        if ((permissions & APR_UREAD) != 0) {
            permissions |= APR_UEXECUTE;
        }
        if ((permissions & APR_GREAD) != 0) {
            permissions |= APR_GEXECUTE;
        }
        if ((permissions & APR_WREAD) != 0) {
            permissions |= APR_WEXECUTE;
        }
    } else {
        permissions &= ~(APR_UEXECUTE | APR_GEXECUTE | APR_WEXECUTE);
    }
    return permissions;
}

apr_fileperms_t Path::getInheritedPermissions(const String& path, bool isDirectory) {
    AprPool pool(nullptr, String("Path_inheritedPermissionsPool"));
    return getInheritedPermissions(path, pool.get(), isDirectory);
}

}  // namespace util
