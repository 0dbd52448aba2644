#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>

namespace util {

// What one look at a mounted file system found: statvfs and stat of the mount directory, readlink and stat
// of the device path. The look itself may wait for ever on a file system that does not answer; the
// FileSystemProbe runs it where such a wait holds up nothing of the agent (the probe program qvfsprobe, or a
// thread of the probe).
struct FileSystemLook {
    // One mount to look at: the mount directory and, when the device column is a path, that path (both
    // already below the agent's root); an empty device path is not looked at.
    struct Target {
        std::string directory;
        std::string devicePath;
    };

    // Longest link target kept (bytes; a longer one is cut).
    static constexpr size_t kMaxLinkTarget = 255;

    // The look came back within its bounds; everything below is valid only then.
    bool answered = false;
    bool statvfsDone = false;
    struct statvfs fileSystem {};
    bool statDone = false;
    struct stat directory {};
    // The device path is a symbolic link: its target.
    bool deviceIsLink = false;
    std::string deviceTarget;
    bool deviceStatDone = false;
    struct stat device {};

    // The look itself, on the calling thread (answered stays false: the caller decides whether it came back
    // in time).
    static FileSystemLook of(const Target& target);
};

}  // namespace util
