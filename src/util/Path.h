#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>

#include "util/String.h"

namespace util {

// Static functions on path texts. Both separators and drive prefixes (a letter and ':') are accepted;
// normalised texts use '/'.
class Path {
public:
    // Called for every directory makeDirectories created; returns an APR status.
    typedef apr_status_t (*DirectoryCallback)(const String& path);

    // Not empty and starting with '/' or with a drive ("C:").
    static bool isAbsolute(const String& path);
    // Separators turned into '/', runs collapsed, a trailing one dropped (the root kept), "." and ".."
    // resolved; a leading chain of ".." that cannot be resolved stays.
    static String normalize(const String& path);
    // Resolves the "." and ".." components of a text that uses '/' only.
    static String resolveDots(const String& path);
    // normalize(path) when absolute, else normalize(base + "/" + normalize(path)).
    static String resolve(const String& path, const String& base);
    // The normalised working directory; throws AprException with errno when it cannot be read.
    static String getCurrentDirectory();
    // The part of path below potentialRoot, or the normalised path when it is not below it. Throws
    // IllegalStateException when the root is not absolute.
    static String relativize(const String& path, const String& potentialRoot);
    // The last component of the normalised path (the root stays the root).
    static String getFileName(const String& path);
    // The normalised path up to its last '/' (the root for a component of the root; a bare name is its
    // own parent).
    static String getParent(const String& path);
    // True when the path names something this process may read (a file or a directory), found out without
    // opening it, so a FIFO at the path never blocks the caller. The pool is not used.
    static bool exists(const String& path, apr_pool_t* pool);
    static bool exists(const String& path);
    // Creates the directory and its missing parents with the given APR permission bits (never with group
    // or world write). An existing directory is success. Returns an APR status.
    static apr_status_t makeDirectories(const String& path, apr_fileperms_t permissions, apr_pool_t* pool,
                                        DirectoryCallback callback = nullptr, bool useCallbackResult = false);
    // A callback for makeDirectories that does nothing.
    static apr_status_t acceptDirectory(const String& path);
    // The protection bits of an existing path; false for an empty path or a failed stat.
    static bool getPermissions(const String& path, apr_fileperms_t& permissions, apr_pool_t* pool = nullptr);
    // The permission bits of the path or of its nearest existing ancestor (0x777 when none exists).
    static apr_fileperms_t getNearestExistingPermissions(const String& path, apr_pool_t* pool = nullptr);
    // The nearest existing permissions; for a directory every read bit adds its execute bit, for a file
    // the execute bits are cleared.
    static apr_fileperms_t getInheritedPermissions(const String& path, bool isDirectory);
    static apr_fileperms_t getInheritedPermissions(const String& path, apr_pool_t* pool, bool isDirectory);

    // 3 for "C:/"-style texts, else 1.
    static int getRootLength(const String& path);
    // 2 when the text starts with a drive, else 0.
    static int getDrivePrefixLength(const String& path);
};

}  // namespace util
