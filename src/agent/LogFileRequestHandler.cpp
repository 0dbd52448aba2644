/*
 * Answers two requests on the connection set beforehand: a listing of the agent's log files and
 * the content of one of them. A listing scans the log directory, lets the client append its
 * special files, then writes a count followed by that many entries. A file request passes its name
 * through openRequestedFile, which yields either an open descriptor or a refusal, and
 * streamLogFile sends the content from that descriptor. Both paths use the same name test. Once a
 * count or length is written, the code keeps to it even if files change meanwhile.
 * convertZLocalLogFile instead rewrites a complete answer already held in memory.
 */
#include "agent/LogFileRequestHandler.h"

#include <apr_file_info.h>
#include <apr_strings.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "agent/ControllerClient.h"
#include "agent/communication/ByteBuffer.h"
#include "util/AprException.h"
#include "util/Bin.h"
#include "util/Connection.h"
#include "util/FileUtil.h"
#include "util/Log.h"
#include "util/Platform.h"
#include "util/String.h"

namespace agent {

namespace {

const char kLogSuffix[] = ".log";
const size_t kLogSuffixLength = sizeof(kLogSuffix) - 1;

// Tests the half-open range from..to. An empty range fails, so "()" or a lone trailing "." doesn't
// pass as a rotation part.
bool allDigits(const std::string& text, size_t from, size_t to) {
    if (from >= to) {
        return false;
    }
    for (size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// What follows the process id in the name of one of a log's files: nothing, or the rotation part the log
// adds, "[(<n>)].<index>".
bool isRotationSuffix(const std::string& text, size_t from) {
    if (from == text.size()) {
        return true;
    }
    // For "12(3).4" with from at 2, close is 4 and from moves to 5, where ".4" passes the last
    // test.
    if (text[from] == '(') {
        const size_t close = text.find(')', from);
        if (close == std::string::npos || !allDigits(text, from + 1, close)) {
            return false;
        }
        from = close + 1;
    }
    // The index is required even after a bracketed number: "12(3)" fails because nothing is left.
    return from < text.size() && text[from] == '.' && allDigits(text, from + 1, text.size());
}

// Drops the part below a millisecond: 5 s and 1999999 ns give 5001.
int64_t millis(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// Turns backslashes into slashes, so that callers need to look for one separator only.
std::string slashed(const util::String& path) {
    std::string text(path.c_str(), static_cast<size_t>(path.length()));
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

// The directory with every link and "." resolved, or empty when it does not exist.
std::string canonicalDirectory(const std::string& directory) {
    // With a null buffer realpath allocates the result with malloc, hence the free below.
    char* resolved = realpath(directory.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    std::string text(resolved);
    std::free(resolved);
    return text;
}

// Returns a string by value, so the text lives until the logging call it is passed to has
// finished.
std::string aprText(apr_status_t status) {
    return std::string(util::getAprErrorText(status).c_str());
}

}  // namespace

LogFileRequestHandler::LogFileRequestHandler(util::Log* log)
    : m_log(log), m_pool(nullptr, kPoolName), m_connection(nullptr), m_active(true), m_chunk() {}

LogFileRequestHandler::~LogFileRequestHandler() = default;

void LogFileRequestHandler::fileListed(const char*) {}

int32_t LogFileRequestHandler::getRemoteFileCount() {
    return 0;
}

int32_t LogFileRequestHandler::getMaxFileSize() {
    return kMaxFileSize;
}

void LogFileRequestHandler::writeRemoteFiles(util::Connection&, EntryList&) {}

bool LogFileRequestHandler::isRemoteFileName(const char*) {
    return false;
}

void LogFileRequestHandler::lockRemoteFiles() {}

void LogFileRequestHandler::unlockRemoteFiles() {}

// Does nothing without a log. The level is tested first, so a suppressed message is not formatted.
void LogFileRequestHandler::logMessage(int32_t level, const char* format, ...) const {
    if (m_log == nullptr || !m_log->isLoggable(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(level, format, args);
    va_end(args);
}

// ---- entries

apr_finfo_t* LogFileRequestHandler::newEntry(const char* path) {
    // The parentheses zero the record, so name and fname start as null and freeEntry can take the
    // entry at any stage.
    apr_finfo_t* entry = new apr_finfo_t();
    if (path != nullptr) {
        try {
            entry->fname = util::checkedStrdup(path);
        } catch (...) {
            delete entry;
            throw;
        }
    }
    return entry;
}

// Both strings go to free, so an entry handed in here must hold its own heap copies, not pointers
// into a pool or a string object.
void LogFileRequestHandler::freeEntry(apr_finfo_t* entry) {
    if (entry == nullptr) {
        return;
    }
    std::free(const_cast<char*>(entry->name));
    std::free(const_cast<char*>(entry->fname));
    delete entry;
}

void LogFileRequestHandler::freeEntries(EntryList& entries) {
    for (apr_finfo_t* entry : entries) {
        freeEntry(entry);
    }
    // Without this the list would keep pointers to freed entries, and a second call would free
    // them again.
    entries.clear();
}

// ---- names

util::String LogFileRequestHandler::getLogBaseName() const {
    if (m_log == nullptr) {
        return util::String();
    }
    // Only the last extension goes: "C:\logs\agent.1.log" becomes "C:/logs/agent.1.log", then
    // "agent.1.log", then "agent.1".
    std::string name = slashed(m_log->getRequestedFileName());
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.erase(dot);
    }
    return util::String(name.c_str());
}

util::String LogFileRequestHandler::getLogDirectory() const {
    if (m_log == nullptr) {
        return util::String();
    }
    return util::String(slashed(m_log->getDirectory()).c_str());
}

bool LogFileRequestHandler::isAgentLogFile(const apr_finfo_t& entry, const util::String& baseName,
                                           bool allProcesses) {
    return entry.name != nullptr &&
           isAgentLogFileName(entry.name, baseName.c_str(), allProcesses, static_cast<int>(getpid()));
}

// Strips the base name, the ".log" ending and one optional middle part, then compares what is left
// with the process id. With base "agent" and id 42, "agent_42.3.log" leaves "42.3" and
// "agent_host_42.log" leaves "42"; both are accepted.
bool LogFileRequestHandler::isAgentLogFileName(const char* name, const char* baseName, bool allProcesses,
                                               int pid) {
    const std::string text(name);
    const std::string prefix = std::string(baseName) + "_";
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    std::string rest = text;
    // The size test must come first: for a name shorter than ".log" the subtraction in compare's
    // position would wrap around and compare would throw.
    if (text.size() >= prefix.size() + kLogSuffixLength &&
        text.compare(text.size() - kLogSuffixLength, kLogSuffixLength, kLogSuffix) == 0) {
        rest = text.substr(prefix.size(), text.size() - prefix.size() - kLogSuffixLength);
    }
    const size_t underscore = rest.find('_');
    if (underscore != 0) {
        rest = underscore == std::string::npos ? rest : rest.substr(underscore + 1);
    }
    // For all processes the prefix alone decides; neither the ending nor the id is looked at.
    if (allProcesses) {
        return true;
    }
    // The log's files carry the rotation part behind the process id: base_<pid>.<index>.log.
    const std::string pidText = std::to_string(pid);
    // Matching the leading digits isn't enough: for id 42 the rest "421" begins with "42", and
    // only the rotation test turns it down.
    return rest.compare(0, pidText.size(), pidText) == 0 && isRotationSuffix(rest, pidText.size());
}

// ---- listing

bool LogFileRequestHandler::scanDirectory(const util::String& directory, const util::String& baseName,
                                          bool allProcesses, ControllerClient* client, EntryList& entries) {
    // The directory handle lives in this pool and goes with it when the scan returns, so nothing
    // put into entries may point into it.
    util::AprPool scratch(m_pool, "LogFileRequestHandler_scan");
    apr_dir_t* dir = nullptr;
    apr_status_t status = apr_dir_open(&dir, directory.c_str(), scratch.get());
    if (status != APR_SUCCESS) {
        logMessage(util::Log::kWarning, "Unable to list directory %s: %s", directory.c_str(), aprText(status).c_str());
        return false;
    }
    const apr_int32_t wanted = APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_CTIME | APR_FINFO_MTIME;
    try {
        // m_active is tested before each read, so a scan can end early with the entries found so
        // far.
        while (m_active) {
            apr_finfo_t info;
            status = apr_dir_read(&info, wanted, dir);
            if (APR_STATUS_IS_ENOENT(status)) {
                break;
            }
            // Some of the wanted fields couldn't be obtained for this one entry; it is skipped and
            // the scan goes on.
            if (status == APR_INCOMPLETE) {
                logMessage(util::Log::kWarning, "Unable to read directory[%s]: (%i:%s) ", directory.c_str(),
                           static_cast<int>(status), aprText(status).c_str());
                continue;
            }
            // Any other error ends the scan but not the listing: the entries collected so far are
            // kept and the result is still true.
            if (status != APR_SUCCESS) {
                logMessage(util::Log::kFine, "Log file fetch terminated, unable to read directory[%s]: (%i:%s) ",
                           directory.c_str(), static_cast<int>(status), aprText(status).c_str());
                break;
            }
            // apr_dir_read does not follow links: a link is APR_LNK and never collected.
            if (info.filetype != APR_REG || info.name == nullptr) {
                continue;
            }
            logMessage(util::Log::kFine, "Checking whether to collect %s", info.name);
            // With a client its own test replaces the one here. openRequestedFile makes the same
            // choice, so listing and serving agree on which names belong to the agent.
            const bool accepted = client != nullptr ? client->isAgentLogFile(info, baseName, allProcesses)
                                                    : isAgentLogFile(info, baseName, allProcesses);
            if (!accepted) {
                continue;
            }
            apr_finfo_t* entry = newEntry(nullptr);
            *entry = info;
            // The copied record brought along pointers that belong to the directory scan. They are
            // cleared before anything can throw, because freeEntry would otherwise free memory the
            // entry doesn't own.
            entry->pool = nullptr;
            entry->fname = nullptr;
            entry->name = nullptr;
            try {
                entry->name = util::checkedStrdup(info.name);
                // From here on the list owns the entry. If the copy or the add throws, the entry
                // is in no list yet and has to be freed here.
                entries.add(entry);
            } catch (...) {
                freeEntry(entry);
                throw;
            }
        }
    } catch (...) {
        apr_dir_close(dir);
        throw;
    }
    apr_dir_close(dir);
    return true;
}

void LogFileRequestHandler::writeEntry(const char* path, apr_finfo_t& entry) {
    int fd = -1;
    // AT_FDCWD resolves a relative path against the working directory. When the open or the fstat
    // fails, the entry is still written with the values it came with, since the count has already
    // been sent.
    const apr_status_t status = util::openRegularFileAt(AT_FDCWD, path, fd);
    if (status != APR_SUCCESS) {
        logMessage(util::Log::kWarning, "Could not open file %s: %s", path, aprText(status).c_str());
    } else {
        util::FdCloser closer(fd);
        struct stat info;
        if (fstat(fd, &info) != 0) {
            const int error = errno;
            logMessage(util::Log::kWarning, "Could not get file information for %s: %s", path,
                       aprText(APR_FROM_OS_ERROR(error)).c_str());
        } else {
            // APR times are microseconds: 5 s and 1999999 ns become 5001999, which the division by
            // 1000 below sends as 5001 ms, the same value millis gives in a file answer.
            entry.ctime = static_cast<apr_time_t>(info.st_ctim.tv_sec) * APR_USEC_PER_SEC + info.st_ctim.tv_nsec / 1000;
            entry.mtime = static_cast<apr_time_t>(info.st_mtim.tv_sec) * APR_USEC_PER_SEC + info.st_mtim.tv_nsec / 1000;
            entry.size = static_cast<apr_off_t>(info.st_size);
        }
    }
    fileListed(path);
    logMessage(util::Log::kFine, "writeOS, fname=%s", path);
    m_connection->writeString(path);
    m_connection->writeLong(static_cast<int64_t>(entry.ctime / 1000));
    m_connection->writeLong(static_cast<int64_t>(entry.mtime / 1000));
    m_connection->writeLong(static_cast<int64_t>(entry.size));
}

void LogFileRequestHandler::listLogFiles(bool allProcesses, ControllerClient* client) {
    if (m_connection == nullptr) {
        return;
    }
    if (m_log == nullptr) {
        // Nothing to list; the answer still keeps the channel in step.
        m_connection->writeInt(0);
        return;
    }
    const util::String directory = getLogDirectory();
    const util::String baseName = getLogBaseName();
    EntryList entries;
    try {
        // A directory that can't be opened is answered with a count of 0, so the reader still gets
        // a complete listing.
        if (!scanDirectory(directory, baseName, allProcesses, client, entries)) {
            m_connection->writeInt(0);
            return;
        }
        // Marks the border between two kinds of entries: scanned ones have a bare name, those of
        // the client a path in fname. With 3 scanned and 2 special files, indexes 0 to 2 are
        // joined with the directory and 3 and 4 use fname. This relies on listSpecialLogFiles
        // appending to the end.
        const int scanned = entries.size();
        if (client != nullptr) {
            client->listSpecialLogFiles(entries);
        }
        // The remote entries stay as counted until they are written.
        struct RemoteGuard {
            explicit RemoteGuard(LogFileRequestHandler* handler) : m_handler(handler) { m_handler->lockRemoteFiles(); }
            ~RemoteGuard() { m_handler->unlockRemoteFiles(); }
            LogFileRequestHandler* m_handler;
        } guard(this);
        // The remote count and the writing of the remote entries both happen under the guard. With
        // 5 local and 2 remote files 7 is sent, then the remote entries, then the local ones.
        m_connection->writeInt(entries.size() + getRemoteFileCount());
        writeRemoteFiles(*m_connection, entries);
        // Every counted entry is written, so the count never lies.
        int index = 0;
        for (apr_finfo_t* entry : entries) {
            if (index++ < scanned) {
                const std::string path = std::string(directory.c_str()) + "/" + entry->name;
                writeEntry(path.c_str(), *entry);
            } else {
                // An entry without a path is sent with an empty one, because leaving it out would
                // break the count.
                writeEntry(entry->fname != nullptr ? entry->fname : "", *entry);
            }
        }
    } catch (...) {
        // The guard has already released the remote lock by the time this handler runs.
        freeEntries(entries);
        throw;
    }
    freeEntries(entries);
}

// ---- request

void LogFileRequestHandler::writeNoFile() {
    m_connection->writeByte(0);
}

// Asks the client for a fresh list on each call and compares whole paths byte for byte, so another
// spelling of the same path doesn't match.
bool LogFileRequestHandler::isSpecialLogFile(const util::String& name, ControllerClient* client) {
    if (client == nullptr) {
        return false;
    }
    EntryList special;
    bool found = false;
    try {
        client->listSpecialLogFiles(special);
        for (apr_finfo_t* entry : special) {
            found = found || (entry->fname != nullptr && std::strcmp(entry->fname, name.c_str()) == 0);
        }
    } catch (...) {
        freeEntries(special);
        throw;
    }
    freeEntries(special);
    return found;
}

const char* LogFileRequestHandler::openRequestedFile(const util::String& name, ControllerClient* client, int& fd) {
    fd = -1;
    const std::string text(name.c_str());
    if (text.empty()) {
        return "empty name";
    }
    // text ends at the first NUL while name.length() counts all bytes: "a.log", a NUL and "xyz"
    // give 5 against 9. Otherwise the checks would see a different name from the one received.
    if (text.size() != static_cast<size_t>(name.length())) {
        return "the name holds a NUL byte";
    }
    size_t start = 0;
    // Walks the components between slashes. The bound includes text.size(), so the empty part
    // after a final slash is visited too. "x/.." is refused at its second component, while "a..b"
    // passes because only a whole component counts.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        end = end == std::string::npos ? text.size() : end;
        if (text.compare(start, end - start, "..") == 0) {
            return "the name leaves its directory";
        }
        start = end + 1;
    }
    const size_t slash = text.rfind('/');
    const std::string leaf = slash == std::string::npos ? text : text.substr(slash + 1);
    if (leaf.empty() || leaf == ".") {
        return "not a file name";
    }
    apr_status_t status = APR_SUCCESS;
    // A special file may lie outside the log directory, so it skips the directory and name tests
    // and is opened by the path given. The checks on the open descriptor further down still apply.
    if (isSpecialLogFile(name, client)) {
        status = util::openRegularFile(text.c_str(), fd);
    } else {
        // The three cases: "a.log" gives ".", "/a.log" gives "/", and "/var/log/a.log" gives
        // "/var/log".
        const std::string directory =
            slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : text.substr(0, slash);
        const std::string logDirectory = canonicalDirectory(getLogDirectory().c_str());
        // Both sides are resolved, so a directory reached through a link still compares equal. The
        // test for empty is needed because two directories that can't be resolved would otherwise
        // match each other.
        if (logDirectory.empty() || canonicalDirectory(directory) != logDirectory) {
            return "not in the log directory";
        }
        // A record made up just for the name test. Its name is borrowed from leaf, so it must not
        // reach freeEntry.
        apr_finfo_t entry = apr_finfo_t();
        entry.name = leaf.c_str();
        entry.filetype = APR_REG;
        const util::String baseName = getLogBaseName();
        // Tested for all processes, so files left by other process ids can be fetched as well.
        const bool own = client != nullptr ? client->isAgentLogFile(entry, baseName, true)
                                           : isAgentLogFile(entry, baseName, true);
        if (!own) {
            return "not a log file of this agent";
        }
        // The leaf is opened as an entry of the log directory itself, whatever happens to the path meanwhile.
        const int directoryFd = ::open(logDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directoryFd < 0) {
            status = APR_FROM_OS_ERROR(errno);
        } else {
            // Closes only the directory's descriptor; the file's own descriptor in fd stays open
            // for the caller.
            util::FdCloser closer(directoryFd);
            status = util::openRegularFileAt(directoryFd, leaf.c_str(), fd);
        }
    }
    if (status == APR_FROM_OS_ERROR(ELOOP)) {
        return "a symbolic link";
    }
    if (status == APR_EINVAL) {
        return "not a regular file";
    }
    if (status != APR_SUCCESS) {
        logMessage(util::Log::kWarning, "Could not open file %s: %s", text.c_str(), aprText(status).c_str());
        // The cause has just been logged with its error text. The empty reason is still a refusal,
        // but tells requestLogFile not to log a second time.
        return "";
    }
    // A name of the log directory may still lead to a file of somewhere else: a hard link placed there, or
    // a file another user made. Only the agent's own files with their one name are served.
    struct stat info;
    const char* refusal = nullptr;
    if (fstat(fd, &info) == 0) {
        if (info.st_nlink > 1) {
            refusal = "a file with more than one link";
        } else if (info.st_uid != geteuid()) {
            refusal = "a file of another user";
        }
    }
    if (refusal != nullptr) {
        ::close(fd);
        // The caller must not be left with the number of a closed descriptor, which the system may
        // hand out again.
        fd = -1;
    }
    return refusal;
}

bool LogFileRequestHandler::requestLogFile(communication::ByteBuffer& payload, ControllerClient* client) {
    util::String name;
    payload.getString16(name);
    // Comes before the connection test, so that a remote name is reported with false whether or
    // not a connection is set.
    if (isRemoteFileName(name.c_str())) {
        logMessage(util::Log::kFine, "isRemoteFileName=true: %s", name.c_str());
        return false;
    }
    if (m_connection == nullptr) {
        return true;
    }
    logMessage(util::Log::kFine, "retrieving log file: %s", name.c_str());
    int fd = -1;
    const char* refusal = openRequestedFile(name, client, fd);
    if (refusal != nullptr) {
        if (*refusal != '\0') {
            logMessage(util::Log::kWarning, "Refusing the request for log file %s: %s", name.c_str(), refusal);
        }
        // Every refused name still gets an answer, so the other side isn't left waiting and the
        // next answer isn't misread.
        writeNoFile();
        return true;
    }
    // From here on each return, and an exception from a write, closes the descriptor.
    util::FdCloser closer(fd);
    struct stat info;
    // Done before the first byte goes out: once the byte 1 is written, the answer can no longer
    // become the no-file one.
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        logMessage(util::Log::kWarning, "Could not get file information for %s: %s", name.c_str(),
                   aprText(APR_FROM_OS_ERROR(error)).c_str());
        writeNoFile();
        return true;
    }
    m_connection->writeByte(1);
    m_connection->writeString(name.c_str());
    m_connection->writeLong(millis(info.st_ctim));
    m_connection->writeLong(millis(info.st_mtim));
    m_connection->writeLong(static_cast<int64_t>(info.st_size));
    streamLogFile(fd, static_cast<int64_t>(info.st_size));
    return true;
}

// ---- streaming

void LogFileRequestHandler::writeZeros(int64_t n) {
    // The buffer still holds the last bytes read from the file, which would be sent again as
    // filler without this.
    std::memset(m_chunk, 0, sizeof m_chunk);
    // Once per file: the rest may be many chunks.
    logMessage(util::Log::kInfo, "writeFully2, size=%i", static_cast<int>(n));
    while (n > 0) {
        // 40000 bytes go out as 15360, 15360 and 9280.
        const int32_t step = n < kChunkSize ? static_cast<int32_t>(n) : kChunkSize;
        m_connection->writeBytes(m_chunk, step);
        n -= step;
    }
}

void LogFileRequestHandler::streamLogFile(int fd, int64_t size) {
    const int32_t limit = getMaxFileSize();
    // The limit is an int32, so after this cut the size fits the frame's 32-bit length.
    if (size > limit) {
        logMessage(util::Log::kWarning, "File larger than %i bytes, truncating", static_cast<int>(limit));
        size = limit;
    }
    if (size < 0) {
        size = 0;
    }
    // The length goes out first; whatever the file does from here on, exactly that many bytes follow.
    const int32_t length = static_cast<int32_t>(size);
    m_connection->writeInt(length);
    // Lets the reader check the length: 1 goes out with the parity 0xAAAAAAAB.
    m_connection->writeInt(static_cast<int32_t>(static_cast<uint32_t>(length) ^ kBlobParity));
    int64_t remaining = length;
    // If m_active is cleared only the reading stops; the bytes still owed are made up with zeros
    // below.
    while (remaining > 0 && m_active) {
        // Asks for no more than is still owed, so a file that grows meanwhile is cut at the
        // announced length.
        const size_t ask = remaining < kChunkSize ? static_cast<size_t>(remaining) : sizeof m_chunk;
        const ssize_t got = ::read(fd, m_chunk, ask);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // End of the file, or a failed read, which ends the reading the same way.
            break;
        }
        m_connection->writeBytes(m_chunk, static_cast<int32_t>(got));
        remaining -= got;
    }
    // If 20000 bytes were announced and the file has shrunk to 18000, the reads give 15360, 2640
    // and 0, and the last 2000 bytes are zeros.
    if (remaining > 0) {
        logMessage(util::Log::kWarning, "Unable to read file completely, %lld bytes remaining",
                   static_cast<long long>(remaining));
        writeZeros(remaining);
    }
}

// ---- z/OS answers

bool LogFileRequestHandler::convertZLocalLogFile(util::Bin& bin) {
    static const char kCorrupt[] = "A zLocalAgent logFile was retrieved, but the header is corrupt.";
    // Only this much is parsed. The fixed fields take 39 bytes, so a path of up to 961 bytes fits;
    // a longer one counts as a corrupt header.
    const uint32_t headerLength = bin.getLength() < kZHeaderBytes ? bin.getLength() : kZHeaderBytes;
    uint32_t contentStart = 0;
    int32_t length = 0;
    try {
        // Asks for at least one byte of capacity, so an empty answer doesn't create a buffer of
        // size zero.
        communication::ByteBuffer header(headerLength > 0 ? headerLength : 1);
        header.put(bin.getData(), headerLength);
        header.flip();
        if (header.get() == 0) {
            logMessage(util::Log::kSevere, kCorrupt);
            return false;
        }
        // The path's text frame (CCSID, length, bytes), the two times and the size.
        header.getShort();
        const int32_t pathLength = header.getInt();
        if (pathLength > 0) {
            header.skip(static_cast<uint32_t>(pathLength));
        }
        // The times and the size are read only to move past them; the content's length comes from
        // the blob frame that follows.
        header.getLong();
        header.getLong();
        header.getLong();
        length = header.getInt();
        header.getInt();
        // For a path of 20 bytes this is 1 + 2 + 4 + 20 + 24 + 8 = 59, with the length and parity
        // in the 8 bytes before it.
        contentStart = header.position();
    } catch (const std::exception&) {
        // A header cut short or with a path longer than the answer.
        logMessage(util::Log::kSevere, kCorrupt);
        return false;
    }
    const int64_t present = static_cast<int64_t>(bin.getLength()) - contentStart;
    // Takes the smaller of announced and present: 100 announced with 80 present keeps 80, with 120
    // present keeps 100. A negative length counts as 0.
    int64_t kept = length < 0 ? 0 : length;
    if (present < kept) {
        logMessage(util::Log::kWarning, "File is being truncated from %lld to %lld", static_cast<long long>(kept),
                   static_cast<long long>(present));
        kept = present;
    }
    util::Bin content(bin.getData() + contentStart, static_cast<uint32_t>(kept));
    // A failed conversion is only logged; the content goes into the answer as the conversion left
    // it.
    if (!util::String::ebcdicToAscii(reinterpret_cast<char*>(content.getData()), kept)) {
        logMessage(util::Log::kSevere,
                   "A zLocalAgent logFile was retrieved, but contains characters that can't be displayed as ASCII.");
    }
    // Cuts the answer back to its header before the converted content is added, which also drops
    // bytes beyond the announced length.
    bin.setLength(contentStart);
    bin.append(content);
    // A cut content gets the blob frame of its own length, so that the frame's length stays true.
    if (kept != length) {
        const uint32_t n = static_cast<uint32_t>(kept);
        const uint32_t parity = n ^ kBlobParity;
        // Taken after the append, so that it points into the final bytes. Both numbers are written
        // with the highest byte first: 80 kept bytes give 00 00 00 50 and AA AA AA FA.
        uint8_t* frame = bin.getData() + contentStart - 8;
        for (int i = 0; i < 4; ++i) {
            frame[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
            frame[4 + i] = static_cast<uint8_t>(parity >> (24 - 8 * i));
        }
    }
    return true;
}

}  // namespace agent
