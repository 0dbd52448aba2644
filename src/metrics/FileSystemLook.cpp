/*
 * Gathers the figures of one mount by separate system calls, each with its own flag, so one
 * failure does not stop the others.
 */
#include "metrics/FileSystemLook.h"

#include <unistd.h>

namespace util {

FileSystemLook FileSystemLook::of(const Target& target) {
    FileSystemLook look;
    look.statvfsDone = statvfs(target.directory.c_str(), &look.fileSystem) == 0;
    look.statDone = stat(target.directory.c_str(), &look.directory) == 0;
    if (!target.devicePath.empty()) {
        // readlink adds no NUL; the extra zeroed byte ends the text.
        char link[kMaxLinkTarget + 1] = {};
        if (readlink(target.devicePath.c_str(), link, kMaxLinkTarget) > 0) {
            look.deviceIsLink = true;
            look.deviceTarget = link;
        }
        look.deviceStatDone = stat(target.devicePath.c_str(), &look.device) == 0;
    }
    return look;
}

}  // namespace util
