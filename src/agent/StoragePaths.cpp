/*
 * Finds a directory for the agent's files by trying candidates in a fixed order and keeping the
 * first usable one. getStoragePath runs this search under a mutex and caches the result together
 * with the option it was made for. validateStoragePath creates what is missing, checks owner, mode
 * and links, and proves with a test file that the downloads folder is writable. It reports a
 * refusal as an empty string, which sends resolve on to the next candidate. Path, option and mutex
 * are reached through pointers, which lead either to the object's own state or to fields of an
 * owner.
 */
#include "agent/StoragePaths.h"

#include <apr_env.h>
#include <apr_file_io.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Path.h"

namespace agent {

namespace {

const char kGetStoragePath[] = "getStoragePath";
const char kValidateStoragePath[] = "validateStoragePath";
const char kGetStorageFromAgentPath[] = "getStorageFromAgentPath";

// The non-standard deployment warning is written once per process.
std::atomic<bool> g_nonStandardWarned(false);
// Makes the names of write test files unique within the process.
std::atomic<unsigned> g_writeTestCounter(0);

// The value of an environment variable read through APR; empty when unset.
util::String getEnvironment(const char* name, apr_pool_t* pool) {
    char* value = nullptr;
    // A variable that is set but empty gives the same result as an unset one, and resolve skips
    // both.
    if (apr_env_get(&value, name, pool) != APR_SUCCESS || value == nullptr) {
        return util::String();
    }
    return util::String(value);
}

}  // namespace

util::String StorageContext::getTemporaryDirectory(apr_pool_t* pool) {
    const char* directory = nullptr;
    if (apr_temp_dir_get(&directory, pool) != APR_SUCCESS || directory == nullptr) {
        return util::String();
    }
    return util::String(directory);
}

// The mutex is created from the pool, so the pool must be declared first; destruction then runs in
// reverse and ends the mutex before its pool.
struct StoragePaths::OwnState {
    OwnState() : m_pool(nullptr, "StoragePaths_pool"), m_mutex(m_pool.get(), "StorageMutex") {}

    util::AprPool m_pool;
    util::Mutex m_mutex;
    util::String m_storagePath;
    util::String m_resolvedForOption;
};

// The last three members point into m_own, so m_own has to stay declared before them in the class.
StoragePaths::StoragePaths(StorageContext& context, util::Log* log)
    : m_context(context),
      m_log(log),
      m_own(new OwnState()),
      m_mutex(&m_own->m_mutex),
      m_storagePath(&m_own->m_storagePath),
      m_resolvedForOption(&m_own->m_resolvedForOption) {}

// With m_own null the destructor deletes nothing, and the owner's fields keep the cached path
// after this object is gone.
StoragePaths::StoragePaths(StorageContext& context, util::Log* log, util::Mutex& mutex,
                           util::String& storagePath, util::String& resolvedForOption)
    : m_context(context),
      m_log(log),
      m_own(nullptr),
      m_mutex(&mutex),
      m_storagePath(&storagePath),
      m_resolvedForOption(&resolvedForOption) {}

StoragePaths::~StoragePaths() {
    delete m_own;
}

bool StoragePaths::debugEnabled() const {
    return m_log != nullptr && m_context.isStorageDebugEnabled() && m_log->isLoggable(util::Log::kDebug);
}

void StoragePaths::debug(const char* format, ...) const {
    if (!debugEnabled()) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(util::Log::kDebug, format, args);
    va_end(args);
}

// Unlike debug(), this does not ask the context's debug flag, so refusals are logged whenever the
// log accepts warnings.
void StoragePaths::warning(const char* format, ...) const {
    if (m_log == nullptr || !m_log->isLoggable(util::Log::kWarning)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(util::Log::kWarning, format, args);
    va_end(args);
}

void StoragePaths::resetStoragePath() {
    util::AutoLock<util::Mutex> lock(m_mutex);
    m_storagePath->clear();
    m_resolvedForOption->clear();
}

// The search runs with the mutex held, so other callers wait for its result, and the context's
// getAgentPath and getTemporaryDirectory are called under that lock.
util::String StoragePaths::getStoragePath(apr_pool_t* pool) {
    const util::String option = m_context.getStorageOption();
    util::AutoLock<util::Mutex> lock(m_mutex);
    // Only the option is compared. A changed environment variable goes unnoticed until
    // resetStoragePath() is called or the option changes.
    if (!m_storagePath->isEmpty() && option.equals(*m_resolvedForOption)) {
        return *m_storagePath;
    }
    *m_storagePath = resolve(pool, option);
    *m_resolvedForOption = option;
    return *m_storagePath;
}

util::String StoragePaths::resolve(apr_pool_t* pool, const util::String& storageOption) {
    // Temporary allocations of the search go to this scratch pool instead of the caller's pool,
    // which may live much longer.
    util::AprPool scratch(pool, "StoragePaths_scratchPool");
    util::String path;
    if (!storageOption.isEmpty()) {
        debug("[%s] Trying to use 'storage' configuration option as storage path", kGetStoragePath);
        path = validateStoragePath(scratch, storageOption);
    }
    static const char* const kVariables[] = {"QV_STORAGE", "QV_HOME", "QVD_HOME"};
    // The first usable value wins: if QV_STORAGE is refused and QV_HOME is accepted, QVD_HOME is
    // not read.
    for (const char* variable : kVariables) {
        if (!path.isEmpty()) {
            break;
        }
        const util::String value = getEnvironment(variable, scratch);
        if (!value.isEmpty()) {
            debug("[%s] Trying to use %s as storage path", kGetStoragePath, variable);
            path = validateStoragePath(scratch, value);
        }
    }
    if (path.isEmpty()) {
        debug("[%s] Trying to determine storage path from agent path", kGetStoragePath);
        // An empty result from getStorageFromAgentPath is handed back as empty by
        // validateStoragePath, so no separate check is needed here.
        path = validateStoragePath(scratch, getStorageFromAgentPath(scratch));
    }
    if (path.isEmpty()) {
        const util::String temporary = m_context.getTemporaryDirectory(scratch);
        if (!temporary.isEmpty()) {
            debug("[%s] Trying to use temporary directory as storage path", kGetStoragePath);
            // The name begins with a slash, so "/tmp" gives "/tmp/vantOrell". A subdirectory is
            // needed because a shared temporary directory is itself writable by others and would
            // fail the mode check, while its sticky bit lets it pass as an ancestor.
            path = validateStoragePath(scratch, temporary + kTemporaryStorageName);
        }
    }
    if (path.isEmpty()) {
        debug("[%s] Trying to use current directory as storage path", kGetStoragePath);
        // The last resort is taken as it is, so the result is never empty and there is always a
        // path to cache.
        path = ".";
    }
    debug("[%s] Storage path determined: %s", kGetStoragePath, path.c_str());
    return path;
}

// Only the group read bit is taken over from the inherited permissions. With it a directory gets
// 0750 and a file 0640, without it 0700 and 0600.
apr_fileperms_t StoragePaths::getPrivatePermissions(const util::String& path, apr_pool_t* pool,
                                                    bool isDirectory) {
    const apr_fileperms_t inherited = util::Path::getInheritedPermissions(path, pool, isDirectory);
    apr_fileperms_t permissions = APR_UREAD | APR_UWRITE;
    if ((inherited & APR_GREAD) != 0) {
        permissions |= APR_GREAD;
    }
    if (isDirectory) {
        permissions |= APR_UEXECUTE;
        // Group members need the execute bit to enter a directory, so it goes together with group
        // read.
        if ((inherited & APR_GREAD) != 0) {
            permissions |= APR_GEXECUTE;
        }
    }
    return permissions;
}

namespace {

// Symbolic links followed at most in a chain, as the kernel's own limit for one path component.
const int kMaxLinkHops = 8;

// The absolute form of a normalised path (relative paths are taken from the working directory); empty when
// the working directory cannot be read.
util::String makeAbsolute(const util::String& path) {
    if (util::Path::isAbsolute(path)) {
        return path;
    }
    try {
        return util::Path::resolve(path, util::Path::getCurrentDirectory());
    } catch (const std::exception&) {
        return util::String();
    }
}

// Whether anything (a dangling link too) is at the path; never opens it, so a FIFO there cannot block.
bool isPresent(const util::String& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// Climbs from the parent of path up to the root, which is recognised by being its own parent. The
// path itself is not judged here: for "/var/lib/x" the directories looked at are "/var/lib",
// "/var" and "/".
bool StoragePaths::hasUnsafeAncestor(const util::String& path, util::String& reason) {
    const util::String absolute = makeAbsolute(util::Path::normalize(path));
    if (absolute.isEmpty()) {
        reason = "the working directory cannot be read";
        return true;
    }
    // Anyone who can write a directory without the sticky bit can rename or replace whatever lies in it.
    util::String ancestor = absolute;
    for (;;) {
        const util::String parent = util::Path::getParent(ancestor);
        if (parent.equals(ancestor)) {
            return false;
        }
        ancestor = parent;
        struct stat info;
        // stat follows links, so the mode is that of the directory really used. Mode 0777 is
        // refused and 1777 passes; an ancestor that cannot be examined, such as one not created
        // yet, is passed over.
        if (::stat(ancestor.c_str(), &info) == 0 && (info.st_mode & S_IWOTH) != 0 &&
            (info.st_mode & S_ISVTX) == 0) {
            reason.format("below '%s', which others can write without the sticky bit (mode %04o)",
                          ancestor.c_str(), static_cast<unsigned>(info.st_mode & 07777));
            return true;
        }
    }
}

bool StoragePaths::isTrustedDirectory(const util::String& path, util::String& reason) {
    // Every link on the way is checked itself (its owner; its own mode means nothing), never only what it
    // points to: a link of another user may be turned to another directory at any time.
    if (hasUnsafeAncestor(path, reason)) {
        return false;
    }
    util::String target = util::Path::normalize(path);
    // Follows the links at the end of the path one by one. Hops 0 to 7 may each follow a link, so
    // a chain of eight is accepted and a ninth link is refused, which also ends a loop of links.
    for (int hop = 0;; ++hop) {
        struct stat linkInfo;
        if (::lstat(target.c_str(), &linkInfo) != 0) {
            reason = util::describeAprStatus(errno);
            return false;
        }
        if (!S_ISLNK(linkInfo.st_mode)) {
            break;
        }
        if (linkInfo.st_uid != ::geteuid() && linkInfo.st_uid != 0) {
            reason.format("a symbolic link owned by user %lu, not by user %lu",
                          static_cast<unsigned long>(linkInfo.st_uid),
                          static_cast<unsigned long>(::geteuid()));
            return false;
        }
        if (hop == kMaxLinkHops) {
            reason = "too many levels of symbolic links";
            return false;
        }
        char buffer[4096];
        // readlink adds no terminator, so one byte of the buffer is held back for the one set
        // below.
        const ssize_t length = ::readlink(target.c_str(), buffer, sizeof buffer - 1);
        if (length < 0) {
            reason = util::describeAprStatus(errno);
            return false;
        }
        buffer[length] = '\0';
        // A relative link target counts from the directory that holds the link, not from the
        // working directory: "/data/store" pointing to "disk1" leads to "/data/disk1".
        target = util::Path::resolve(util::String(buffer), util::Path::getParent(target));
    }
    // A followed link may lead to a different part of the tree, whose ancestors the first check
    // has not seen.
    if (!target.equals(util::Path::normalize(path)) && hasUnsafeAncestor(target, reason)) {
        return false;
    }
    // The owner and mode are read from the opened directory itself, never from a name that may have been
    // replaced in between; the path must lead to that very directory.
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        reason = errno == ENOTDIR ? util::String("not a directory") : util::describeAprStatus(errno);
        return false;
    }
    struct stat info;
    struct stat viaPath;
    // Device and inode number together identify a directory, so this compares the opened one with
    // the one the original path reaches now. The descriptor is closed before either outcome
    // returns.
    const bool same = ::fstat(fd, &info) == 0 && ::stat(path.c_str(), &viaPath) == 0 &&
                      info.st_dev == viaPath.st_dev && info.st_ino == viaPath.st_ino;
    ::close(fd);
    if (!same) {
        reason = "the path does not lead to the directory its links name";
        return false;
    }
    return isTrustedOwnerAndMode(info.st_uid, info.st_mode, reason);
}

// The mode is tested before the owner, so an entry failing both is reported for its mode. Mode
// 0755 passes, 0775 is reported as writable by group and 0777 as writable by others.
bool StoragePaths::isTrustedOwnerAndMode(unsigned long owner, unsigned long mode, util::String& reason) {
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason.format("writable by %s (mode %04o)", (mode & S_IWOTH) != 0 ? "others" : "group",
                      static_cast<unsigned>(mode & 07777));
        return false;
    }
    const unsigned long self = ::geteuid();
    if (owner != self && owner != 0) {
        reason.format("owned by user %lu, not by user %lu", owner, self);
        return false;
    }
    return true;
}

bool StoragePaths::checkTrusted(const util::String& path, bool mustExist) {
    // With mustExist false an absent entry passes, as it may be created later. With mustExist true
    // it goes on to isTrustedDirectory, where lstat fails and the path is refused.
    if (!mustExist && !isPresent(path)) {
        return true;
    }
    util::String reason;
    if (isTrustedDirectory(path, reason)) {
        return true;
    }
    warning("Refusing storage directory '%s': %s", path.c_str(), reason.c_str());
    return false;
}

// The three message formats arrive as variables, so the compiler cannot check them at the calls
// below. Each must take exactly two strings: path and error text for createMessage, function name
// and path for the other two.
bool StoragePaths::ensureDirectory(apr_pool_t* pool, const util::String& path, const char* createMessage,
                                   const char* createdMessage, const char* existsMessage) {
    // Presence is enough here, even of a file or a dangling link; validateStoragePath calls
    // checkTrusted afterwards to judge what the entry is.
    if (isPresent(path)) {
        debug(existsMessage, kValidateStoragePath, path.c_str());
        return true;
    }
    const apr_status_t status =
        util::Path::makeDirectories(path, getPrivatePermissions(path, pool, true), pool);
    if (status != APR_SUCCESS) {
        warning(createMessage, path.c_str(), util::describeAprStatus(status).c_str());
        return false;
    }
    debug(createdMessage, kValidateStoragePath, path.c_str());
    return true;
}

bool StoragePaths::testWritable(const util::String& directory) {
    // A fresh name, created exclusively and never through a link, so that nothing already there is touched.
    int error = EEXIST;
    // Starting with EEXIST lets the loop begin. Only a name collision, for instance with a file
    // left by an earlier process of the same id, leads to another attempt; a different error ends
    // the loop and is reported.
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
        util::String name;
        // Relaxed order is enough, since the counter only has to give each caller a different
        // number.
        name.format("%s/%i.%u", directory.c_str(), static_cast<int>(::getpid()),
                    g_writeTestCounter.fetch_add(1, std::memory_order_relaxed));
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(name.c_str());
            return true;
        }
        error = errno;
    }
    warning("Agent download directory '%s' not writable: %s", directory.c_str(),
            util::describeAprStatus(error).c_str());
    return false;
}

util::String StoragePaths::validateStoragePath(apr_pool_t* pool, const util::String& candidate) {
    if (candidate.isEmpty()) {
        return util::String();
    }
    const util::String path = util::Path::normalize(candidate);
    debug("[%s] Checking directory '%s' for usability", kValidateStoragePath, path.c_str());
    util::String reason;
    // This comes before anything is created, so a refused location is left untouched.
    if (hasUnsafeAncestor(path, reason)) {
        warning("Refusing storage directory '%s': %s", path.c_str(), reason.c_str());
        return util::String();
    }
    if (!ensureDirectory(pool, path, "Unable to create storage directory '%s': %s",
                         "[%s] Creating storage directory '%s' succeeded",
                         "[%s] Storage directory '%s' already exists")) {
        return util::String();
    }
    // An existing agent folder is checked before the downloads folder is created, because that
    // creation would otherwise go through a folder nobody has checked.
    if (!checkTrusted(path, true) || !checkTrusted(path + "/agent", false)) {
        return util::String();
    }
    const util::String downloads = path + "/" + kDownloadsSubPath;
    if (!ensureDirectory(pool, downloads, "Unable to create agent download directory '%s': %s",
                         "[%s] Creating agent download directory '%s' succeeded",
                         "[%s] Agent download directory '%s' already exists")) {
        return util::String();
    }
    // After the creation both folders must exist and are checked again. The conf folder is not
    // created here, so it is judged only if it is present.
    if (!checkTrusted(path + "/agent", true) || !checkTrusted(downloads, true) ||
        !checkTrusted(path + kConfSubPath, false)) {
        return util::String();
    }
    // Passing the owner and mode checks does not mean this process can write: a root-owned folder
    // with mode 0755 passes them but refuses an ordinary user's file.
    if (!testWritable(downloads)) {
        return util::String();
    }
    debug("[%s] Agent download directory '%s' is writable", kValidateStoragePath, downloads.c_str());
    return path;
}

util::String StoragePaths::getStorageFromAgentPath(apr_pool_t* pool) {
    try {
        const util::String agentPath = util::Path::normalize(m_context.getAgentPath(pool));
        debug("[%s] Current agent path: %s", kGetStorageFromAgentPath, agentPath.c_str());
        // Everything before the last "/agent/" is the storage directory:
        // "/opt/qv/agent/downloads/lib.so" gives "/opt/qv".
        const int position = agentPath.lastIndexOf(util::String("/agent/"));
        if (position >= 0) {
            return agentPath.substring(0, position);
        }
        util::String storage = agentPath;
        // Without an agent folder in the path, the library is taken to lie two directories below
        // the storage: "/opt/qv/lib/linux/lib.so" gives "/opt/qv".
        for (int i = 0; i < 3; ++i) {
            storage = util::Path::getParent(storage);
        }
        // exchange returns the previous value, so just one of several concurrent threads sees
        // false and writes the warning.
        if (!g_nonStandardWarned.exchange(true)) {
            warning("Non-standard deployment detected - assuming '%s' as storage", storage.c_str());
        }
        return storage;
    } catch (const util::AprException& e) {
        debug("[%s] Current agent path failed to be determined: %s", kGetStorageFromAgentPath, e.what());
    } catch (const std::exception& e) {
        debug("[%s] Calculating storage path failed: %s", kGetStorageFromAgentPath, e.what());
    }
    // Reached only after an exception; the empty path lets resolve continue with the temporary
    // directory.
    return util::String();
}

}  // namespace agent
