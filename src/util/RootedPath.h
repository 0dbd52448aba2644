#pragma once

#include "util/String.h"

namespace util {

// The absolute path as seen below root: rootedPath("/", "/proc/stat") is "/proc/stat",
// rootedPath("/tmp/fixture/", "/proc/stat") is "/tmp/fixture/proc/stat". Readers of /proc, /sys and /etc take
// such a root (default "/") so that they can be pointed at a fixture tree. A null or empty root is "/".
inline String rootedPath(const char* root, const char* absolutePath) {
    String path;
    if (root != nullptr) {
        path.append(root);
    }
    while (path.length() > 0 && path.charAt(path.length() - 1) == '/') {
        path.setLength(path.length() - 1);
    }
    if (absolutePath == nullptr || absolutePath[0] != '/') {
        path.append('/');
    }
    if (absolutePath != nullptr) {
        path.append(absolutePath);
    }
    return path;
}

inline String rootedPath(const String& root, const char* absolutePath) {
    return rootedPath(root.c_str(), absolutePath);
}

}  // namespace util
