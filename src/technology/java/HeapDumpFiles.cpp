#include "technology/java/HeapDumpFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "util/Log.h"

namespace technology {
namespace java {

namespace {

// Names passed over (taken, or lost to a start that cleaned up meanwhile) before a claim gives up.
constexpr int kClaimAttempts = 16;

enum class Kind { kNone, kDump, kPart, kLock };

bool isToken(const std::string& token) {
    if (token.size() != HeapDumpFiles::kTokenDigits) {
        return false;
    }
    for (char c : token) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The token and kind of a name of the directory: "qvheapdump_<token>" followed by ".hprof",
// ".hprof.p<digits>" or ".lock"; kNone for any other name.
Kind kindOf(const char* name, std::string& token) {
    const size_t prefix = std::strlen(HeapDumpFiles::kPrefix);
    const size_t length = std::strlen(name);
    if (length < prefix + HeapDumpFiles::kTokenDigits ||
        std::strncmp(name, HeapDumpFiles::kPrefix, prefix) != 0) {
        return Kind::kNone;
    }
    token.assign(name + prefix, HeapDumpFiles::kTokenDigits);
    if (!isToken(token)) {
        return Kind::kNone;
    }
    const char* rest = name + prefix + HeapDumpFiles::kTokenDigits;
    if (std::strcmp(rest, HeapDumpFiles::kLockSuffix) == 0) {
        return Kind::kLock;
    }
    const size_t suffix = std::strlen(HeapDumpFiles::kSuffix);
    if (std::strncmp(rest, HeapDumpFiles::kSuffix, suffix) != 0) {
        return Kind::kNone;
    }
    rest += suffix;
    if (*rest == '\0') {
        return Kind::kDump;
    }
    if (rest[0] != '.' || rest[1] != 'p' || rest[2] == '\0') {
        return Kind::kNone;
    }
    for (const char* digit = rest + 2; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return Kind::kNone;
        }
    }
    return Kind::kPart;
}

std::string dumpName(const std::string& token) {
    return std::string(HeapDumpFiles::kPrefix) + token + HeapDumpFiles::kSuffix;
}

std::string lockName(const std::string& token) {
    return std::string(HeapDumpFiles::kPrefix) + token + HeapDumpFiles::kLockSuffix;
}

std::string randomToken() {
    unsigned char bytes[HeapDumpFiles::kTokenDigits / 2];
    size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n > 0) {
            have += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (have < sizeof bytes) {
        // No random numbers from the system: the time, the process and a count still make a name that no
        // other writer of this process takes, and a taken name is passed over anyway.
        static std::atomic<uint64_t> count{0};
        const uint64_t parts[2] = {
            static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
            (static_cast<uint64_t>(::getpid()) << 32) ^ count.fetch_add(1)};
        std::memcpy(bytes, parts, sizeof bytes);
    }
    std::string token;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 15];
    }
    return token;
}

bool exists(int directory, const std::string& name) {
    struct stat status;
    return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Calls visit(name, kind, token) for each name of the directory that is a dump's (kindOf); false when the
// directory cannot be listed. The names are listed first and visited after, so that visit may remove them.
template <typename Visit>
bool forEachDumpName(int directory, Visit&& visit) {
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR* entries = ::fdopendir(fd);
    if (entries == nullptr) {
        ::close(fd);
        return false;
    }
    struct Listed {
        std::string name;
        Kind kind;
        std::string token;
    };
    std::vector<Listed> names;
    std::string token;
    while (struct dirent* entry = ::readdir(entries)) {
        const Kind kind = kindOf(entry->d_name, token);
        if (kind != Kind::kNone) {
            names.push_back({entry->d_name, kind, token});
        }
    }
    ::closedir(entries);
    for (const Listed& listed : names) {
        visit(listed.name, listed.kind, listed.token);
    }
    return true;
}

int lockNow(const HeapDumpFiles::LockCall& lock, int fd) {
    return lock ? lock(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB);
}

// Whether the writer of token's files is gone: its lock file is missing, or a regular file no one holds
// locked (looked at now). A lock that is no regular file is not a dump's, and is never waited on.
bool writerGone(int directory, const std::string& token, const HeapDumpFiles::LockCall& lock, bool& lockStands) {
    const int fd =
        ::openat(directory, lockName(token).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    lockStands = fd >= 0;
    if (fd < 0) {
        return errno == ENOENT;
    }
    struct stat status;
    const bool gone =
        ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && lockNow(lock, fd) == 0;
    ::close(fd);
    return gone;
}

}  // namespace

// ---- Claim

HeapDumpFiles::Claim::Claim(int directory, const std::string& directoryPath, const std::string& token,
                            int lock)
    : m_directory(directory), m_token(token), m_path(directoryPath + "/" + dumpName(token)), m_lock(lock) {}

HeapDumpFiles::Claim::~Claim() {
    release();
}

void HeapDumpFiles::Claim::removeFiles() {
    if (m_lock < 0) {
        return;
    }
    ::unlinkat(m_directory, dumpName(m_token).c_str(), 0);
    forEachDumpName(m_directory, [&](const std::string& name, Kind kind, const std::string& token) {
        if (kind == Kind::kPart && token == m_token) {
            ::unlinkat(m_directory, name.c_str(), 0);
        }
    });
}

void HeapDumpFiles::Claim::release() {
    if (m_lock < 0) {
        return;
    }
    removeFiles();
    // The lock file goes last and is unlocked only then: whoever finds it free finds nothing else left.
    ::unlinkat(m_directory, lockName(m_token).c_str(), 0);
    ::close(m_lock);
    ::close(m_directory);
    m_lock = -1;
    m_directory = -1;
}

// ---- HeapDumpFiles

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

std::unique_ptr<HeapDumpFiles::Claim> HeapDumpFiles::claim(const std::string& directory, std::string& problem,
                                                           const TokenSource& tokens, const LockCall& lockCall) {
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        problem = std::string("cannot open ") + directory + ": " + std::strerror(errno);
        return nullptr;
    }
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        const std::string token = tokens ? tokens() : randomToken();
        if (!isToken(token) || exists(dir, dumpName(token))) {
            continue;
        }
        const std::string lock = lockName(token);
        const int fd = ::openat(dir, lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            problem = std::string("cannot make ") + directory + "/" + lock + ": " + std::strerror(errno);
            ::close(dir);
            return nullptr;
        }
        // Locked, and still under its name: a start that cleaned up between the making and the locking (it
        // found the lock free) has removed the name, and this one is given up.
        struct stat own;
        struct stat named;
        if (lockNow(lockCall, fd) != 0 || ::fstat(fd, &own) != 0 ||
            ::fstatat(dir, lock.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || own.st_dev != named.st_dev ||
            own.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        return std::unique_ptr<Claim>(new Claim(dir, directory, token, fd));
    }
    problem = std::string("no free name for a heap dump in ") + directory;
    ::close(dir);
    return nullptr;
}

int64_t HeapDumpFiles::freeBytes(const std::string& path) {
    struct statvfs status;
    if (::statvfs(path.c_str(), &status) != 0) {
        return -1;
    }
    return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}

int64_t HeapDumpFiles::totalBytes(const std::string& path) {
    struct statvfs status;
    if (::statvfs(path.c_str(), &status) != 0) {
        return -1;
    }
    return static_cast<int64_t>(status.f_blocks) * static_cast<int64_t>(status.f_frsize);
}

int HeapDumpFiles::removeLeftovers(const std::string& storage, util::Log* log, const LockCall& lock) {
    if (storage.empty()) {
        return 0;
    }
    const std::string path = storage + (storage.back() == '/' ? "" : "/") + kDirectory;
    const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        return 0;
    }
    // Every dump the directory shows a file of.
    std::set<std::string> tokens;
    if (!forEachDumpName(directory,
                         [&](const std::string&, Kind, const std::string& token) { tokens.insert(token); })) {
        ::close(directory);
        return 0;
    }
    // Which of them ended is decided by its lock, looked at now (not as the listing saw it): a writer holds
    // its lock before any of its files exists and lets it go only after they are all removed. By token,
    // whether its lock file stands.
    std::map<std::string, bool> gone;
    for (const std::string& token : tokens) {
        bool lockStands = false;
        if (writerGone(directory, token, lock, lockStands)) {
            gone.emplace(token, lockStands);
        }
    }
    // Their files as they stand now (a writer that ended after the first listing may have made more), then
    // their locks. Two listings in all, however many dumps were left.
    int removed = 0;
    forEachDumpName(directory, [&](const std::string& name, Kind kind, const std::string& token) {
        if (kind == Kind::kLock || gone.count(token) == 0 || ::unlinkat(directory, name.c_str(), 0) != 0) {
            return;
        }
        ++removed;
        if (log != nullptr) {
            log->logFormatted(util::Log::kInfo, "Removed the heap dump file %s/%s left behind", path.c_str(),
                              name.c_str());
        }
    });
    for (const auto& dump : gone) {
        removed += dump.second && ::unlinkat(directory, lockName(dump.first).c_str(), 0) == 0 ? 1 : 0;
    }
    ::close(directory);
    return removed;
}

}  // namespace java
}  // namespace technology
