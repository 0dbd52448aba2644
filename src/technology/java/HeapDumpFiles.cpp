#include "technology/java/HeapDumpFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/Log.h"

namespace technology {
namespace java {

namespace {

// Names passed over because a file holds them before a claim gives up; names lost to starts that cleaned up
// meanwhile count apart (HeapDumpFiles::claim).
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

// The descriptor locked (exclusive, at once): 0, or the error that kept the lock.
int lockNow(const HeapDumpFiles::LockCall& lock, int fd) {
    int error = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if ((lock ? lock(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB)) == 0) {
            return 0;
        }
        error = errno;
        if (error != EINTR) {
            break;
        }
    }
    return error;
}

// An error by its name and text ("ENOLCK (No locks available)"): the name tells which of a lock's errors it
// was, whatever the text's language.
std::string describeError(int error) {
    static const struct {
        int code;
        const char* name;
    } kNames[] = {{EWOULDBLOCK, "EWOULDBLOCK"}, {ENOLCK, "ENOLCK"},
                  {EOPNOTSUPP, "EOPNOTSUPP"},   {EBADF, "EBADF"},
                  {EINVAL, "EINVAL"},           {EINTR, "EINTR"},
                  {ENOSYS, "ENOSYS"},           {EIO, "EIO"},
                  {EACCES, "EACCES"},           {EPERM, "EPERM"},
                  {ENOMEM, "ENOMEM"},           {EDEADLK, "EDEADLK"},
                  {ESTALE, "ESTALE"},           {ETIMEDOUT, "ETIMEDOUT"}};
    std::string text = "error " + std::to_string(error);
    for (const auto& known : kNames) {
        if (known.code == error) {
            text = known.name;
            break;
        }
    }
    return text + " (" + std::strerror(error) + ")";
}

// Whether name in the directory is the file open as fd: 1 it is, 0 the name is missing, -1 another file (or
// it cannot be told) stands there.
int names(int directory, const std::string& name, int fd) {
    struct stat own;
    struct stat named;
    if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    return ::fstat(fd, &own) == 0 && own.st_dev == named.st_dev && own.st_ino == named.st_ino ? 1 : -1;
}

enum class Writer { kAlive, kGone, kUnknown };

// What became of the writer of token's files, looked at now.
// - Gone: its lock file is missing, or a regular file that no one holds locked. That lock file is removed
//   here, while this start holds its lock: a writer that made it but locks it only now finds its name gone
//   and claims another name, so nothing of the token's that the start removes afterwards is a living
//   writer's.
// - Alive: the lock is held, or what stands there is no regular file (not a dump's lock, and never waited
// on).
// - Unknown: the lock cannot be taken for another reason (error): the file system does not lock.
// The lock file (the agent's own, 0600) is opened for writing: on a network file system flock is carried as
// a byte-range lock, and an exclusive one needs a descriptor that may write.
Writer settle(int directory, const std::string& token, const HeapDumpFiles::LockCall& lock, bool& lockRemoved,
              int& error) {
    lockRemoved = false;
    const std::string name = lockName(token);
    const int fd = ::openat(directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? Writer::kGone : Writer::kAlive;
    }
    Writer writer = Writer::kAlive;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        error = lockNow(lock, fd);
        if (error == 0) {
            // A name that another file holds by now is not this lock's, and is left alone.
            const int named = names(directory, name, fd);
            writer = named >= 0 ? Writer::kGone : Writer::kAlive;
            lockRemoved = named == 1 && ::unlinkat(directory, name.c_str(), 0) == 0;
        } else if (error != EWOULDBLOCK) {
            writer = Writer::kUnknown;
        }
    }
    ::close(fd);
    return writer;
}

// The most a promise may say, whatever a lock file holds.
constexpr int64_t kMostPromised = INT64_MAX / 4;

int callLock(const HeapDumpFiles::LockCall& lock, int fd, int operation) {
    return lock ? lock(fd, operation) : ::flock(fd, operation);
}

// The promise written in a lock file: decimal digits, a line end after them. Nothing (a writer that has yet
// to promise) or anything else: none.
int64_t promiseIn(int fd) {
    char text[24];
    const ssize_t length = ::pread(fd, text, sizeof text, 0);
    if (length <= 0) {
        return 0;
    }
    int64_t value = 0;
    for (ssize_t i = 0; i < length && text[i] != '\n'; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        value = std::min(kMostPromised, value * 10 + (text[i] - '0'));
    }
    return value;
}

// The bytes a name of the directory takes on disk (its blocks); 0 when it is gone or no regular file.
int64_t diskBytes(int directory, const std::string& name) {
    struct stat status;
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
        return 0;
    }
    return static_cast<int64_t>(status.st_blocks) * 512;
}

// What token's writer was promised, while it holds its lock; 0 when its lock is free (a writer that is gone,
// or one that has yet to lock and so to promise anything) or its lock file is gone. A lock that cannot be
// looked at for another reason keeps its promise.
int64_t livingPromise(int directory, const std::string& token, const HeapDumpFiles::LockCall& lock) {
    const int fd = ::openat(directory, lockName(token).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    int64_t promised = 0;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        int error = 0;
        do {
            error = callLock(lock, fd, LOCK_SH | LOCK_NB) == 0 ? 0 : errno;
        } while (error == EINTR);
        if (error != 0) {
            promised = promiseIn(fd);
        }
    }
    // Closing lets a shared lock taken here go.
    ::close(fd);
    return promised;
}

// What a file of the mode is, for a line that says what stands where a regular file belongs.
const char* kindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return S_ISREG(mode) ? "a regular file" : "of an unknown kind";
}

// Whether the room file's name holds what is no regular file: false, with what it is in problem.
bool roomNameIsFree(int directory, const std::string& path, std::string& problem) {
    struct stat status;
    if (::fstatat(directory, HeapDumpFiles::kRoomName, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(status.st_mode)) {
        problem = path + " is not a regular file (" + kindOfFile(status.st_mode) + ")";
        return false;
    }
    return true;
}

// The directory's room file locked (exclusive) under its name: its descriptor, or -1 with the reason. A file
// that its holder removed before letting it go is locked in vain and passed over for the name's new one.
// What stands there and is no regular file is never opened for good nor waited on: it is reported (a start
// takes it away, removeLeftovers).
int lockRoom(int directory, const std::string& directoryPath, const HeapDumpFiles::LockCall& lock,
             std::string& problem) {
    const std::string path = directoryPath + "/" + HeapDumpFiles::kRoomName;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(HeapDumpFiles::kRoomLockWaitMs);
    for (;;) {
        if (!roomNameIsFree(directory, path, problem)) {
            return -1;
        }
        const int fd = ::openat(directory, HeapDumpFiles::kRoomName,
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            if (roomNameIsFree(directory, path, problem)) {
                problem = "cannot open " + path + ": " + std::strerror(error);
            }
            return -1;
        }
        struct stat status;
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            problem = path + " is not a regular file (" + kindOfFile(status.st_mode) + ")";
            ::close(fd);
            return -1;
        }
        if (status.st_uid != ::geteuid()) {
            problem = path + " is not a file of the process's user";
            ::close(fd);
            return -1;
        }
        const int error = lockNow(lock, fd);
        if (error == 0 && names(directory, HeapDumpFiles::kRoomName, fd) == 1) {
            return fd;
        }
        ::close(fd);
        if (error != 0 && error != EWOULDBLOCK) {
            problem = "cannot lock " + path + ": " + describeError(error);
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            problem = "the lock of " + path + " was held by others for " +
                      std::to_string(HeapDumpFiles::kRoomLockWaitMs) + " ms";
            return -1;
        }
        if (error != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// What stands in place of the directory's room file and is no regular file (every dump's check would refuse
// it for good) is taken away when it is the agent's to remove: of the process's user, in the agent's own
// directory, and holding nothing (an empty directory; a link, which is not followed; a FIFO, which is not
// opened). Otherwise it stays, with a warning. True when it was removed.
bool removeStrangeRoom(int directory, const std::string& path, util::Log* log) {
    struct stat status;
    if (::fstatat(directory, HeapDumpFiles::kRoomName, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISREG(status.st_mode)) {
        return false;
    }
    const std::string room = path + "/" + HeapDumpFiles::kRoomName;
    const char* kind = kindOfFile(status.st_mode);
    std::string why;
    if (status.st_uid != ::geteuid()) {
        why = "it is not the process's user's";
    } else if (::unlinkat(directory, HeapDumpFiles::kRoomName, S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) ==
               0) {
        if (log != nullptr) {
            log->logFormatted(util::Log::kInfo, "Removed %s %s that stood in place of the room file", kind,
                              room.c_str());
        }
        return true;
    } else {
        why = errno == ENOTEMPTY || errno == EEXIST ? "it holds files" : std::strerror(errno);
    }
    if (log != nullptr) {
        log->logFormatted(util::Log::kWarning,
                          "%s is not a regular file (%s) and stays (%s): no heap dump on this storage can check "
                          "its room until it is gone",
                          room.c_str(), kind, why.c_str());
    }
    return false;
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

bool HeapDumpFiles::Claim::promiseRoom(const std::function<int64_t(int64_t promisedToOthers)>& decide,
                                       std::string& problem, const LockCall& lock) {
    if (m_lock < 0) {
        problem = "the dump's claim was let go";
        return false;
    }
    const std::string directoryPath = m_path.substr(0, m_path.rfind('/'));
    const int room = lockRoom(m_directory, directoryPath, lock, problem);
    if (room < 0) {
        return false;
    }
    // The other dumps' files as they stand now, then what their living writers were promised: a file that
    // grows after it was looked at takes from the free bytes decide reads after this.
    std::map<std::string, int64_t> written;
    std::set<std::string> locks;
    forEachDumpName(m_directory, [&](const std::string& name, Kind kind, const std::string& token) {
        if (token == m_token) {
            return;
        }
        if (kind == Kind::kLock) {
            locks.insert(token);
        } else {
            written[token] += diskBytes(m_directory, name);
        }
    });
    int64_t others = 0;
    for (const std::string& token : locks) {
        const int64_t left = livingPromise(m_directory, token, lock) - written[token];
        others = std::min(kMostPromised, others + std::max<int64_t>(0, left));
    }
    const int64_t promise = std::min(decide(others), kMostPromised);
    bool kept = true;
    if (promise >= 0) {
        const std::string text = std::to_string(promise) + "\n";
        kept = ::pwrite(m_lock, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
               ::ftruncate(m_lock, static_cast<off_t>(text.size())) == 0;
        if (!kept) {
            problem = "cannot write the dump's promise into " + directoryPath + "/" + lockName(m_token) +
                      ": " + std::strerror(errno);
            // A promise cut short says less than was asked for: none stands.
            if (::ftruncate(m_lock, 0) != 0) {
                problem += " (nor empty it)";
            }
        }
    }
    ::unlinkat(m_directory, kRoomName, 0);
    ::close(room);
    return kept;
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
                                                           const TokenSource& tokens,
                                                           const LockCall& lockCall, int lostNamesMs) {
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        problem = std::string("cannot open ") + directory + ": " + std::strerror(errno);
        return nullptr;
    }
    // Taken names are counted; lost ones are bounded by time from the claim's start, and by a count as well,
    // so that a claim that the machine's load holds up still tries a few.
    const auto lostUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(lostNamesMs);
    int taken = 0;
    int lost = 0;
    while (taken < kClaimAttempts &&
           (lost < kClaimAttempts || std::chrono::steady_clock::now() < lostUntil)) {
        const std::string token = tokens ? tokens() : randomToken();
        if (!isToken(token) || exists(dir, dumpName(token))) {
            ++taken;
            continue;
        }
        const std::string lock = lockName(token);
        const int fd = ::openat(dir, lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                ++taken;
                continue;
            }
            problem = std::string("cannot make ") + directory + "/" + lock + ": " + std::strerror(errno);
            ::close(dir);
            return nullptr;
        }
        // Locked, still under its name, and the dump's name still free: a start that cleaned up between the
        // making and the locking has removed the name (a start removes a lock file only while it holds it),
        // and the name is given up for another. A lock file that is not had is removed while it is this
        // claim's.
        const int error = lockNow(lockCall, fd);
        const int named = names(dir, lock, fd);
        const bool dumpExists = exists(dir, dumpName(token));
        if (error != 0 || named != 1 || dumpExists) {
            if (named == 1) {
                ::unlinkat(dir, lock.c_str(), 0);
            }
            ::close(fd);
            if (error == 0 || error == EWOULDBLOCK) {
                // A dump file that appeared under the name is another file's; a lock held or a lock file gone
                // is a start's doing.
                ++(error == 0 && named == 1 && dumpExists ? taken : lost);
                continue;
            }
            // The file system cannot lock: no name will do.
            problem = std::string("cannot lock ") + directory + "/" + lock + ": " + describeError(error);
            ::close(dir);
            return nullptr;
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
    // its lock before any of its files exists and lets it go only after they are all removed. The lock files
    // of those that ended go at once (settle).
    std::set<std::string> gone;
    int removed = 0;
    int unknown = 0;
    int unknownError = 0;
    for (const std::string& token : tokens) {
        bool lockRemoved = false;
        int error = 0;
        switch (settle(directory, token, lock, lockRemoved, error)) {
            case Writer::kGone:
                gone.insert(token);
                removed += lockRemoved ? 1 : 0;
                break;
            case Writer::kUnknown:
                unknownError = unknown++ == 0 ? error : unknownError;
                break;
            case Writer::kAlive:
                break;
        }
    }
    // Their files as they stand now (a writer that ended after the first listing may have made more). Two
    // listings in all, however many dumps were left.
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
    if (unknown > 0 && log != nullptr) {
        log->logFormatted(
            util::Log::kWarning,
            "The files of %d heap dumps in %s stay: their locks cannot be taken, so whether their "
            "writers ended is not known: %s",
            unknown, path.c_str(), describeError(unknownError).c_str());
    }
    removed += removeStrangeRoom(directory, path, log) ? 1 : 0;
    ::close(directory);
    return removed;
}

}  // namespace java
}  // namespace technology
