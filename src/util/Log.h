#pragma once

#include <apr_pools.h>
#include <apr_time.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/AprPool.h"
#include "util/String.h"

namespace util {

class Mutex;

// The log of one agent. Every entry becomes one line
//   "<UTC time stamp><thread part><level name> [<source>] <text>\n"
// written to standard error when it reaches the console threshold and to the log file when it reaches the
// file threshold. Runs of identical entries are folded into one summary line; lines formatted before the
// file exists are kept (at most kMaxPending characters) and written at the head of the file when it opens.
//
// Thresholds, the default source, the flags and the enabled switch are atomics read without the lock, so
// the loggability test costs no lock and no formatting. Everything else happens under the re-entrant
// "LogMutex".
//
// Fork: every log takes part in fork handling itself. Before a fork the forking thread takes the lock of
// every live log, and parent and child release them after it, so a child never starts with a log locked
// by a thread it does not have. The log's lock is the innermost lock of the system (any code may log while
// holding its own locks), so fork handlers of other parts that take their own locks must be registered
// after the log's (installForkHandlers): later registrations prepare first. Constructing or destroying a
// log while holding a log's lock is not allowed (the fork handling orders the list of logs before them).
class Log {
public:
    // Levels. Debug ranks above severe: it passes every threshold except kNone.
    static constexpr int32_t kFinest = 0;
    static constexpr int32_t kFiner = 1;
    static constexpr int32_t kFine = 2;
    static constexpr int32_t kConfig = 3;
    static constexpr int32_t kInfo = 4;
    static constexpr int32_t kWarning = 5;
    static constexpr int32_t kSevere = 6;
    static constexpr int32_t kDebug = 7;
    static constexpr int32_t kNone = 8;

    // Source tags; kSourceDefault in an entry means the log's default source.
    static constexpr int32_t kSourceDefault = 0;
    static constexpr int32_t kSourceNative = 1;
    static constexpr int32_t kSourceJava = 2;
    static constexpr int32_t kSourceDotnet = 3;

    // Flags (only the low four bits are used).
    static constexpr int64_t kFlagMilliseconds = 1;
    static constexpr int64_t kFlagMicroseconds = 2;  // wins over kFlagMilliseconds
    static constexpr int64_t kFlagProcessId = 4;
    static constexpr int64_t kFlagThreadId = 8;
    static constexpr int64_t kDefaultFlags = kFlagThreadId;

    static constexpr int64_t kDefaultMaxFileSize = 10485760;  // 10 MiB
    static constexpr int64_t kMaxFileSizeLimit = 1073741824;  // 1 GiB
    static constexpr int32_t kMaxPending = 10240;             // characters kept before a file exists
    static constexpr std::size_t kFormatBufferSize = 16384;   // longer formatted texts are cut
    static constexpr int32_t kMaxRepeats = 100;               // folded repeats before a summary
    static constexpr int32_t kRotationFiles = 5;              // indexes 0 (first file), then 1..4

    // Ageing of the log directory.
    static constexpr int64_t kMaxAgeSeconds = 1209600;  // 14 days
    static constexpr int32_t kMaxDeletionsPerRun = 50;
    static constexpr int32_t kMaxRemainingLogs = 1000;
    static constexpr int64_t kMaxRemainingBytes = 1073741824;  // 1 GiB

    explicit Log(apr_pool_t* parent);
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Counts bytes written to the current file; a log shared between processes counts them elsewhere.
    virtual void addBytesWritten(uint32_t n);
    // Called under the lock before every file write: opens the pending file and rotates a full one.
    virtual void prepareFile();
    virtual ~Log();

    // Empty hook the agent calls right after construction.
    void init() {}

    // Registers the log's fork handlers for the process, once (every constructor calls it). Parts that
    // register fork handlers of their own call it first, so that their locks are taken before the logs'.
    static void installForkHandlers();

    // True when the log is enabled and the level reaches the console or the file threshold.
    bool isLoggable(int32_t level) const {
        return m_enabled.load(std::memory_order_relaxed) &&
               (level >= m_fileLevel.load(std::memory_order_relaxed) ||
                level >= m_consoleLevel.load(std::memory_order_relaxed));
    }

    // The entry points of the whole system.
    void logFormatted(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logV(int32_t level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
    // logFormatted on a log that may be absent (null logs nothing).
    static void logTo(Log* log, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void log(int32_t level, const char* text, int32_t source = kSourceDefault);
    void log(int32_t level, const String& text, int32_t source = kSourceDefault);
    // The source given by its name ("native", "java", "dotnet"); null or an unknown name is the default.
    void log(int32_t level, const char* text, const char* sourceName);
    // One entry laid out in two columns: the label (cut to column - 3 characters), a blank, dots up to
    // column - 2, a blank, and the formatted value from the column on.
    void logAligned(int32_t level, int32_t column, const char* label, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    // The core: folding, console, file and pending lines. On a thread with a LogHold installed the entry is
    // kept there instead, with its time stamp and thread part.
    void writeLine(const char* text, int32_t level, int32_t source);
    // writeLine of an entry formatted before (its time stamp and thread part given), never kept by a hold:
    // what a LogHold writes.
    void writeFormattedLine(const char* stamp, const char* thread, const char* text, int32_t level,
                            int32_t source);

    // Formats into the last error and writes it unchanged to standard error.
    void printError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    String getLastError() const;

    // Time stamp "%Y-%m-%d %H:%M:%S UTC" with the fraction the flags ask for; time 0 is now.
    std::size_t formatTimestamp(char* buffer, std::size_t size, apr_time_t time) const;
    String getTimestamp(apr_time_t time) const;
    // Thread part " [pid/tid] ", " [pid] ", " [tid] " or " " as the flags ask.
    std::size_t formatThreadTag(char* buffer, std::size_t size) const;

    // The 7-character level name; "unknown" for an invalid level.
    static const char* getLevelName(int32_t level);
    static bool isValidLevel(int32_t level) { return static_cast<uint32_t>(level) < 9u; }
    // The source tag text ("" for 0 and unknown tags).
    static const char* getSourceName(int32_t source);
    // "LOG_" prefixes dropped, case and blanks ignored; "off" gives 8; an unknown name gives 4 (info).
    static int32_t parseLevel(const char* name);
    static int32_t parseLevel(const String& name) { return parseLevel(name.c_str()); }
    // True for "off" and the level names that parseLevel recognises.
    static bool isLevelName(const char* name);
    static bool isLevelName(const String& name) { return isLevelName(name.c_str()); }

    void setConsoleLevel(int32_t level) { m_consoleLevel.store(level, std::memory_order_relaxed); }
    int32_t getConsoleLevel() const { return m_consoleLevel.load(std::memory_order_relaxed); }
    void setFileLevel(int32_t level) { m_fileLevel.store(level, std::memory_order_relaxed); }
    int32_t getFileLevel() const { return m_fileLevel.load(std::memory_order_relaxed); }
    void setSource(int32_t source) { m_source.store(source, std::memory_order_relaxed); }
    int32_t getSource() const { return m_source.load(std::memory_order_relaxed); }
    void setFlags(int64_t flags) { m_flags.store(flags, std::memory_order_relaxed); }
    int64_t getFlags() const { return m_flags.load(std::memory_order_relaxed); }
    // A disabled log is not loggable at any level.
    void setEnabled(bool enabled) { m_enabled.store(enabled, std::memory_order_relaxed); }
    bool isEnabled() const { return m_enabled.load(std::memory_order_relaxed); }

    // fflush of the file when one is open.
    void flush();

    // ---- Log files (naming, rotation, ageing) ----

    // Names the log file once per log: inserts the process id when asked, caps the size (1 GiB when
    // above, negative or not limited), creates the directory and ages old agent logs (their debug lines
    // only when verbose). The file itself opens at the first entry that reaches the file threshold (at once
    // for a log that processes share).
    // Returns 0 or the APR status of the directory creation.
    int32_t setFile(bool verbose, const String& path, int64_t maxSize, bool insertPid, bool limitSize);
    // name = "<part before the extension>_<pid><extension>".
    static void insertPid(String& name);
    // Opens the current rotation file; mode is an fopen mode ("w+", "a", "a+"). Returns 0 or 20014.
    int32_t openFile(const char* mode);
    // True when something (a file, a link, a directory) exists at the path.
    static bool fileExists(const char* path);
    void openPendingFile();
    void rotateIfFull();
    void rotate();
    // Reopens the current file for appending (after a process was started).
    void reopenForAppend();
    void closeFile();
    String getFileName() const;
    String getRequestedFileName() const;
    String getDirectory() const;
    bool isFileOpen() const;
    // The open file stream or null. Reads no lock (a crash handler may call it), so the stream may be
    // closed by a rotation right after.
    FILE* getFileStream() const { return m_file.load(std::memory_order_acquire); }
    int64_t getMaxFileSize() const;
    int32_t getRotationIndex() const;
    // True for names this kind of log produces: "<prefix>[_<pid>][(<n>)].<index><suffix>", or
    // "qv_<name>_<pid>[(<n>)].<index>.log" of any agent writing into the same directory; each number as a
    // log writes it (no leading zero): the index within the rotation (0 to 4), n from 1, pid a possible
    // process id. Other files in the directory (syslog.2024, qv_backup_2023.12.log) are not the log's.
    static bool isAgentLogFile(const String& name, const String& prefix, const String& suffix);
    // Deletes old agent logs of the directory: every one of 14 days or more, then the oldest while more
    // than 1000 remain or they take more than 1 GiB; at most 50 per run. now 0 is the current time.
    void ageLogFiles(bool verbose, apr_time_t now = 0);

protected:
    // Holds the "LogMutex" (when it exists) for a scope.
    class Guard {
    public:
        explicit Guard(const Log* log);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Mutex* m_mutex;
    };

    apr_pool_t* getPool() const;
    // Splits baseName into stem and extension (extension from the last '.' after the last '/', not at 0).
    void splitBaseName(String& stem, String& extension) const;
    // Opens path with an fopen mode without following a symbolic link at the last component. Anything but a
    // regular file (a FIFO, a device, a socket) is refused without blocking: null, with notRegular set.
    static FILE* openNoFollow(const char* path, const char* mode, bool& notRegular);

    std::atomic<int32_t> m_source{kSourceDefault};
    int64_t m_maxFileSize = kDefaultMaxFileSize;
    int64_t m_bytesWritten = 0;
    std::atomic<int64_t> m_flags{kDefaultFlags};
    String m_directory;
    String m_requestedName;
    String m_baseName;
    String m_currentPath;
    String m_lastError;
    String m_pending;
    String m_lastMessage;
    int32_t m_repeatCount = 0;
    int32_t m_lastLevel = 0;
    int32_t m_lastSource = 0;
    // Changed under the lock; atomic because getFileStream reads it without the lock.
    std::atomic<FILE*> m_file{nullptr};
    AprPool m_pool;
    Mutex* m_mutex = nullptr;
    AprPool m_mutexPool;
    std::atomic<int32_t> m_consoleLevel{kInfo};
    std::atomic<int32_t> m_fileLevel{kInfo};
    int32_t m_rotationIndex = 0;
    bool m_fileSet = false;
    bool m_openPending = true;
    // A log that processes share opens its first file when the file is set rather than at the first
    // entry, so that processes forked in between continue in that file set instead of opening their own.
    bool m_openAtSetFile = false;
    std::atomic<bool> m_enabled{true};

private:
    // The fork handlers, and the lock of every live log taken and released around a fork.
    static void registerForkHandlers();
    static void prepareFork();
    static void releaseAfterFork();
    static void lockAllForFork();
    static void unlockAllForFork();
    void registerLog();
    void unregisterLog();

    void initMutex();
    void writeToFile(const char* line, std::size_t length);
    void appendPending(const char* line, std::size_t length);

    // Links of the process's list of live logs, and whether the fork in progress holds this log's lock;
    // changed under the list's lock.
    Log* m_previousLog = nullptr;
    Log* m_nextLog = nullptr;
    bool m_lockedForFork = false;
};

}  // namespace util
