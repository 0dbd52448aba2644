#include "technology/java/HeapDumpFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/Log.h"

namespace technology {
namespace java {

namespace {

std::atomic<uint32_t> g_sequence{0};

// The process id of a leftover's name when it carries mark (qvheapdump_<pid>_<mark>_<n>.hprof), else 0.
long processOf(const char* name, const std::string& mark) {
    const size_t prefix = std::strlen(HeapDumpFiles::kPrefix);
    const size_t suffix = std::strlen(HeapDumpFiles::kSuffix);
    const size_t length = std::strlen(name);
    if (length <= prefix + suffix || std::strncmp(name, HeapDumpFiles::kPrefix, prefix) != 0 ||
        std::strcmp(name + length - suffix, HeapDumpFiles::kSuffix) != 0) {
        return 0;
    }
    char* end = nullptr;
    const long pid = std::strtol(name + prefix, &end, 10);
    if (end == name + prefix || *end != '_' || pid <= 0) {
        return 0;
    }
    const char* own = end + 1;
    return std::strncmp(own, mark.c_str(), mark.size()) == 0 && own[mark.size()] == '_' ? pid : 0;
}

}  // namespace

std::string HeapDumpFiles::directory(const std::string& storage, std::string& problem) {
    if (storage.empty()) {
        problem = "no storage directory";
        return std::string();
    }
    std::string path = storage;
    if (path.back() != '/') {
        path += '/';
    }
    path += kDirectory;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = std::string("cannot make ") + path + ": " + std::strerror(errno);
        return std::string();
    }
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        problem = std::string("cannot look at ") + path + ": " + std::strerror(errno);
        return std::string();
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        problem = path + " is not a directory of the process's user closed to everyone else";
        return std::string();
    }
    return path;
}

const std::string& HeapDumpFiles::namespaceMark() {
    static const std::string mark = [] {
        struct stat status;
        char text[24];
        std::snprintf(text, sizeof text, "%llx",
                      ::stat("/proc/self/ns/pid", &status) == 0
                          ? static_cast<unsigned long long>(status.st_ino)
                          : 0ULL);
        return std::string(text);
    }();
    return mark;
}

std::string HeapDumpFiles::nextFile(const std::string& directory) {
    return directory + "/" + kPrefix + std::to_string(static_cast<long>(::getpid())) + "_" + namespaceMark() +
           "_" + std::to_string(g_sequence.fetch_add(1) + 1) + kSuffix;
}

int64_t HeapDumpFiles::freeBytes(const std::string& path) {
    struct statvfs status;
    if (::statvfs(path.c_str(), &status) != 0) {
        return -1;
    }
    return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}

int HeapDumpFiles::removeLeftovers(const std::string& storage, util::Log* log) {
    if (storage.empty()) {
        return 0;
    }
    const std::string path = storage + (storage.back() == '/' ? "" : "/") + kDirectory;
    const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        return 0;
    }
    DIR* entries = ::fdopendir(directory);
    if (entries == nullptr) {
        ::close(directory);
        return 0;
    }
    int removed = 0;
    const long self = static_cast<long>(::getpid());
    while (struct dirent* entry = ::readdir(entries)) {
        const long pid = processOf(entry->d_name, namespaceMark());
        if (pid == 0) {
            continue;
        }
        // A dump of another process that still runs is its own.
        if (pid != self && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
            continue;
        }
        if (::unlinkat(directory, entry->d_name, 0) == 0) {
            ++removed;
            if (log != nullptr) {
                log->logFormatted(util::Log::kInfo, "Removed the heap dump file %s/%s left behind",
                                  path.c_str(), entry->d_name);
            }
        }
    }
    ::closedir(entries);
    return removed;
}

}  // namespace java
}  // namespace technology
