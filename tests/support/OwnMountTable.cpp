#include "support/OwnMountTable.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

namespace {

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// The mount table's escapes (\040 for a blank, \011, \012, \134) undone.
std::string unescape(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                             (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// One line of /proc/self/mountinfo: the mount point and whether the mount propagates to a peer group.
struct Mount {
    std::string point;
    bool shared;
};

std::vector<Mount> readMounts() {
    std::vector<Mount> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, optional;
        if (!(fields >> id >> parent >> device >> root >> point >> options)) {
            continue;
        }
        bool shared = false;
        while (fields >> optional && optional != "-") {
            shared = shared || optional.compare(0, 7, "shared:") == 0;
        }
        mounts.push_back(Mount{unescape(point), shared});
    }
    return mounts;
}

// path is directory or lies below it.
bool isWithin(const std::string& path, const std::string& directory) {
    if (directory == "/") {
        return true;
    }
    return path.compare(0, directory.size(), directory) == 0 &&
           (path.size() == directory.size() || path[directory.size()] == '/');
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return !path.empty() && realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The paths the tests use (see the header).
std::vector<std::string> neededPaths() {
    std::vector<std::string> paths = {"/usr",  "/etc", "/lib", "/lib32", "/lib64",      "/libx32",    "/bin",
                                      "/sbin", "/opt", "/var", "/run",   QV_SOURCE_DIR, QV_BINARY_DIR};
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0) {
        paths.emplace_back(buffer, static_cast<size_t>(length));
    }
    if (getcwd(buffer, sizeof buffer) != nullptr) {
        paths.emplace_back(buffer);
    }
    const char* temporary = getenv("TMPDIR");
    paths.emplace_back(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp");
    for (std::string& path : paths) {
        path = realPath(path);
    }
    return paths;
}

std::string namespaceOf(const std::string& process) {
    char target[128];
    const ssize_t length = readlink(("/proc/" + process + "/ns/mnt").c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Detaches every mount but those kept (see the header); outer ones first, and nothing below one detached
// (it went with it), so that no path is looked up inside a mount that may not answer.
void detachMachineMounts() {
    const std::vector<std::string> needed = neededPaths();
    std::vector<std::string> detach;
    for (const Mount& mount : readMounts()) {
        const std::string& point = mount.point;
        const bool kernel = isWithin(point, "/proc") || isWithin(point, "/sys") || isWithin(point, "/dev");
        const bool onTheWay = std::any_of(needed.begin(), needed.end(),
                                          [&](const std::string& path) { return isWithin(path, point); });
        if (point != "/" && !kernel && !onTheWay) {
            detach.push_back(point);
        }
    }
    std::sort(detach.begin(), detach.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<std::string> detached;
    for (const std::string& point : detach) {
        // A point mounted twice is detached twice (the upper mount, then the one below it).
        const bool gone = std::any_of(detached.begin(), detached.end(), [&](const std::string& outer) {
            return outer != point && isWithin(point, outer);
        });
        if (!gone && umount2(point.c_str(), MNT_DETACH) == 0) {
            detached.push_back(point);
        }
    }
}

std::string enter() {
    if (unshare(CLONE_NEWNS) == 0) {
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making the mounts private: ") + std::strerror(errno);
        }
    } else {
        const std::string why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        const std::string own = namespaceOf("self");
        if (own.empty() || own == namespaceOf(std::to_string(getppid()))) {
            return why;
        }
    }
    // Whatever made the namespace: a mount that still propagates would carry a detach to the machine.
    const std::vector<Mount> mounts = readMounts();
    if (mounts.empty() ||
        std::any_of(mounts.begin(), mounts.end(), [](const Mount& mount) { return mount.shared; })) {
        return "the mount namespace's mounts are not private";
    }
    detachMachineMounts();
    return std::string();
}

}  // namespace

std::string enterOwnMountTable() {
    return enter();
}

}  // namespace testsupport
