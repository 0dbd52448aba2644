#pragma once

#include <apr_file_info.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/TypedLinkedList.h"

namespace util {
class Bin;
class Connection;
class Log;
class String;
}  // namespace util

namespace agent {

class ControllerClient;

namespace communication {
class ByteBuffer;
}

// Lets the Collector look at the agent's own log files over the control channel: the listing of the log
// directory (command 80) and one file streamed as a blob (command 81), both written on the connection set with
// setConnection. The virtual operations ask about log files of other agents (remote files); the base has
// none.
//
// A file name in a request comes from outside: only a regular file that is an entry of the log directory
// itself and carries the log's base name, or one of the client's special log files, is served. The name is
// never resolved through a link at its last component, a FIFO or device is never opened for reading, and a
// name with a ".." component is refused; everything else gets the no-file answer and a warning.
//
// Entries of a listing are apr_finfo_t records made by newEntry (name and fname are separately allocated
// copies or null) and freed by freeEntry; lists of them own their entries.
//
// Threads: the operations run on the control thread, one at a time; the remote entries of a subclass have
// their own lock (lockRemoteFiles).
class LogFileRequestHandler {
public:
    static constexpr const char* kPoolName = "LogFileRequestHandler_mp";
    // Longest content streamed for one file.
    static constexpr int32_t kMaxFileSize = 0x7FFFFFFF;
    // Bytes read and written per step while streaming.
    static constexpr int32_t kChunkSize = 15360;
    // The blob frame's parity: length XOR this.
    static constexpr uint32_t kBlobParity = 0xAAAAAAAAu;
    // Bytes of a z/OS file answer read for its header.
    static constexpr uint32_t kZHeaderBytes = 1000;

    typedef util::TypedLinkedList<apr_finfo_t*> EntryList;

    // log is the agent's log (not owned; may be null: then nothing is listed).
    explicit LogFileRequestHandler(util::Log* log);
    virtual ~LogFileRequestHandler();
    LogFileRequestHandler(const LogFileRequestHandler&) = delete;
    LogFileRequestHandler& operator=(const LogFileRequestHandler&) = delete;

    // ---- virtual operations
    // Called with the path of every listed local file.
    virtual void fileListed(const char* path);
    virtual int32_t getRemoteFileCount();
    virtual int32_t getMaxFileSize();
    // Writes the remote entries of a listing (path, status-change time, modification time, size).
    virtual void writeRemoteFiles(util::Connection& connection, EntryList& localEntries);
    // True for a name served by a remote agent rather than from the local files.
    virtual bool isRemoteFileName(const char* name);

    // The connection the next listing or request answers on (not owned).
    void setConnection(util::Connection* connection) { m_connection = connection; }
    util::Connection* getConnection() const { return m_connection; }
    bool isActive() const { return m_active; }

    // Writes the listing of the log directory; allProcesses: every file with the log's base name, not only
    // this process's. client (may be null) decides which files are the agent's and adds its special files.
    void listLogFiles(bool allProcesses, ControllerClient* client);
    // The own-log-file test of entry's name against the log's base name, for this process.
    static bool isAgentLogFile(const apr_finfo_t& entry, const util::String& baseName, bool allProcesses);
    // The same test for a name and a process id.
    static bool isAgentLogFileName(const char* name, const char* baseName, bool allProcesses, int pid);
    // Answers the request of command 81 (payload from its start: a short text); false, with nothing written,
    // when the name is a remote file name. client (may be null) decides as for the listing.
    bool requestLogFile(communication::ByteBuffer& payload, ControllerClient* client);
    // Writes the blob frame of an open file: the length (size capped at getMaxFileSize), its parity and
    // exactly that many bytes, the file's first bytes and zero bytes for what the file no longer has.
    void streamLogFile(int fd, int64_t size);
    // Converts the content of a file answer fetched from a z/OS local agent from EBCDIC to ASCII in place;
    // false when the answer says there is no file.
    bool convertZLocalLogFile(util::Bin& bin);

    // The log's base name (its requested file name without directory and extension) and directory, with
    // '/' as separator.
    util::String getLogBaseName() const;
    util::String getLogDirectory() const;

    // A zeroed entry whose fname is a copy of path (null for null).
    static apr_finfo_t* newEntry(const char* path);
    // Frees name, fname and the entry (null does nothing).
    static void freeEntry(apr_finfo_t* entry);
    // Frees every entry and empties the list.
    static void freeEntries(EntryList& entries);

protected:
    // Held around the count and the writing of the remote entries, so that both see the same entries.
    virtual void lockRemoteFiles();
    virtual void unlockRemoteFiles();

    util::Log* getLog() const { return m_log; }
    void logMessage(int32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    // Scans the directory into entries (regular files the test accepts); false when it cannot be opened.
    bool scanDirectory(const util::String& directory, const util::String& baseName, bool allProcesses,
                       ControllerClient* client, EntryList& entries);
    // Writes one local entry, its times and size refreshed from the open file when it can be opened.
    void writeEntry(const char* path, apr_finfo_t& entry);
    // Opens the requested local file when it may be served: 0 with fd, else a reason for the log. Served are
    // the special files and the own log files of the log directory (no link, no other kind of file), and
    // only a file with one name that belongs to the effective user.
    const char* openRequestedFile(const util::String& name, ControllerClient* client, int& fd);
    bool isSpecialLogFile(const util::String& name, ControllerClient* client);
    // Writes the byte 0 of a missing file.
    void writeNoFile();
    // Writes all of n bytes of zeros (at most kChunkSize per step).
    void writeZeros(int64_t n);

    util::Log* m_log;
    util::AprPool m_pool;
    util::Connection* m_connection;
    bool m_active;
    char m_chunk[kChunkSize];
};

}  // namespace agent
