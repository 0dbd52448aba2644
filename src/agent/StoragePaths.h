#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>

#include "util/Mutex.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

class Configuration;

// What the storage directory resolution asks of the configuration that owns it.
class StorageContext {
public:
    // The `storage` option (empty when not set).
    virtual util::String getStorageOption() const = 0;
    // The absolute path of the agent library; may throw util::AprException when it cannot be found.
    virtual util::String getAgentPath(apr_pool_t* pool) = 0;
    // Whether the "[%s] ..." debug lines of the resolution are written (debug flag debugBootstrapNative).
    virtual bool isStorageDebugEnabled() const = 0;
    // APR's temporary directory, empty when unknown.
    virtual util::String getTemporaryDirectory(apr_pool_t* pool);

protected:
    ~StorageContext() = default;
};

// The storage directory of an agent (downloaded libraries, settings files, peer list, logs) and the fixed
// places inside it. The directory is resolved on first use from the `storage` option, QV_STORAGE, QV_HOME,
// QVD_HOME, the agent library's location, the temporary directory and finally ".", and cached until the
// `storage` option changes. A candidate is used only when it is a directory of the process's user (or root)
// that neither group nor others can write, like the agent folders inside it, and whose downloads folder is
// writable. Thread-safe.
class StoragePaths {
public:
    static constexpr const char* kDownloadsSubPath = "agent/downloads";
    static constexpr const char* kConfSubPath = "/agent/conf";
    static constexpr const char* kLogSubPath = "/log";
    static constexpr const char* kTemporaryStorageName = "/vantOrell";

    // Keeps the resolved path itself. The context must outlive this object; the log may be null.
    StoragePaths(StorageContext& context, util::Log* log);
    // Keeps the resolved path, and the storage option it was resolved for, in an owner's fields, guarded by
    // the owner's mutex; all of them must outlive this object.
    StoragePaths(StorageContext& context, util::Log* log, util::Mutex& mutex, util::String& storagePath,
                 util::String& resolvedForOption);
    ~StoragePaths();
    StoragePaths(const StoragePaths&) = delete;
    StoragePaths& operator=(const StoragePaths&) = delete;

    void setLog(util::Log* log) { m_log = log; }

    // The resolved storage path; resolved on the first call and again after the storage option changed.
    util::String getStoragePath(apr_pool_t* pool);
    // The normalised candidate when usable (created with its downloads folder when missing), else empty.
    util::String validateStoragePath(apr_pool_t* pool, const util::String& candidate);
    // The storage directory derived from the agent library's path, or empty.
    util::String getStorageFromAgentPath(apr_pool_t* pool);
    util::String getStorageLogPath(apr_pool_t* pool) { return getStoragePath(pool) + kLogSubPath; }
    util::String getStorageConfPath(apr_pool_t* pool) { return getStoragePath(pool) + kConfSubPath; }
    static const char* getDownloadsSubPath() { return kDownloadsSubPath; }

    // Forgets the resolved path (the next getStoragePath resolves again).
    void resetStoragePath();

    // Permission bits for a directory or file the agent creates below path: owner read and write (and
    // execute for a directory), group read (and execute) when the nearest existing ancestor grants group
    // read; never anything for others, never group write.
    static apr_fileperms_t getPrivatePermissions(const util::String& path, apr_pool_t* pool,
                                                 bool isDirectory);
    // True when path is a directory owned by the process's effective user or by root that neither group
    // nor others may write, reached only through symbolic links of that user or root and lying below no
    // directory that others may write without the sticky bit; otherwise false with the reason in reason.
    static bool isTrustedDirectory(const util::String& path, util::String& reason);
    // True when an entry of that owner and mode (st_uid, st_mode) belongs to the process's effective user or
    // to root and neither group nor others may write it; otherwise false with the reason in reason.
    static bool isTrustedOwnerAndMode(unsigned long owner, unsigned long mode, util::String& reason);
    // True (with the reason) when a directory above path (relative paths taken from the working directory)
    // may be written by others and lacks the sticky bit.
    static bool hasUnsafeAncestor(const util::String& path, util::String& reason);

private:
    bool debugEnabled() const;
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void warning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Creates the directory when missing; false (with the warning of createMessage) when that failed.
    bool ensureDirectory(apr_pool_t* pool, const util::String& path, const char* createMessage,
                         const char* createdMessage, const char* existsMessage);
    // Refuses (with a warning) a directory that exists and is not trusted.
    bool checkTrusted(const util::String& path, bool mustExist);
    bool testWritable(const util::String& directory);
    util::String resolve(apr_pool_t* pool, const util::String& storageOption);

    struct OwnState;

    StorageContext& m_context;
    util::Log* m_log;
    OwnState* m_own;  // null when the state lives in an owner's fields
    util::Mutex* m_mutex;
    util::String* m_storagePath;
    util::String* m_resolvedForOption;
};

// The storage paths of a configuration in the form the front-ends and the launcher call them. With verbose
// the resolution writes its debug lines also when the debug flag debugBootstrapNative is off.
util::String getStoragePath(Configuration& configuration, apr_pool_t* pool, bool verbose = false);
util::String getStorageFromAgentPath(Configuration& configuration, apr_pool_t* pool);
util::String getStorageConfPath(Configuration& configuration, apr_pool_t* pool);
util::String getStorageLogPath(Configuration& configuration, apr_pool_t* pool);
inline const char* getDownloadsSubPath() {
    return StoragePaths::kDownloadsSubPath;
}

}  // namespace agent
