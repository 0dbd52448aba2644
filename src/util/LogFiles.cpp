// The file side of util::Log: naming, lazy opening, rotation, reopening and ageing of log files.
#include "util/LogFiles.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/Path.h"

namespace util {

namespace {

// openFile returns this both for a file it cannot open and for one whose position it cannot read;
// the two differ only in the text passed to printError.
const apr_status_t kOpenFailed = 20014;
// setFile masks these bits out of the permissions inherited from the ancestor directory: rwxrwxr-x
// becomes rwxr-xr-x.
const apr_fileperms_t kGroupOrWorldWrite = APR_GWRITE | APR_WWRITE;
// Shared by openFile, which counts up to it when looking for an unused name, and
// matchRotationTail, which accepts counters up to it. Both must use the same limit, or ageing
// would not recognise names that openFile produces.
const uint32_t kMaxNameCounter = 100000;

// The attribute sits on a separate declaration because GCC does not accept it after the declarator
// of a function definition. It lets the compiler check the arguments of every call against the
// format.
String formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats into a stack buffer first and goes to the heap only when the text does not fit: 1023
// characters still fit beside the terminator, 1024 do not. A format error or a failed allocation
// gives an empty String.
String formatText(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    va_list copy;
    // vsnprintf consumes the list it is given, so each pass works on its own copy and args stays
    // usable for the second one.
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    String result;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        result = String(buffer, n);
    } else if (n > 0) {
        char* large = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
        if (large != nullptr) {
            va_copy(copy, args);
            std::vsnprintf(large, static_cast<std::size_t>(n) + 1, format, copy);
            va_end(copy);
            result = String(large, n);
            std::free(large);
        }
    }
    va_end(args);
    return result;
}

// This relies on the GNU strerror_r, which returns the text and may leave the buffer untouched.
// Callers must use the returned pointer, which can point into their buffer and is then valid only
// as long as that is.
const char* errnoText(int error, char* buffer, std::size_t size) {
    return strerror_r(error, buffer, size);
}

// The highest process id Linux hands out (PID_MAX_LIMIT of 64-bit kernels); logs of 32-bit and 64-bit
// processes share directories.
const uint32_t kMaxProcessId = 4194304;

// [begin, end) is a decimal number from min to max written as printf writes it (no sign, no leading zero).
bool isNumberIn(const char* begin, const char* end, uint32_t min, uint32_t max) {
    // The limit of ten digits keeps the 64-bit value below from overflowing. A single "0" passes
    // here and is left to the range check, while "00" and "07" are refused.
    if (begin >= end || end - begin > 10 || (*begin == '0' && end - begin > 1)) {
        return false;
    }
    uint64_t value = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return value >= min && value <= max;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Parses "[_<pid>][(<n>)].<index>" at the end of [begin, end), each number as a log writes it: the index
// within the rotation, the counter from 1 up to kMaxNameCounter, the pid a possible process id. Returns
// where the optional pid part starts (or would start), null when the tail does not match.
const char* matchRotationTail(const char* begin, const char* end, bool& hasPid) {
    hasPid = false;
    const char* dot = end;
    while (dot > begin && dot[-1] != '.') {
        --dot;
    }
    // The scan stops just behind the last '.', so reaching begin means that there is none.
    if (dot == begin || !isNumberIn(dot, end, 0, static_cast<uint32_t>(Log::kRotationFiles - 1))) {
        return nullptr;
    }
    const char* rest = dot - 1;  // the '.'
    if (rest > begin && rest[-1] == ')') {
        const char* open = rest - 1;
        while (open > begin && open[-1] != '(') {
            --open;
        }
        if (open == begin || !isNumberIn(open, rest - 1, 1, kMaxNameCounter)) {
            return nullptr;
        }
        rest = open - 1;  // the '('
    }
    const char* digits = rest;
    while (digits > begin && isDigit(digits[-1])) {
        --digits;
    }
    // Digits count as a pid only behind a '_'; otherwise they stay part of the name and the tail
    // starts after them. Digits behind a '_' that cannot be a process id, such as "_0", reject the
    // whole name.
    if (digits < rest && digits > begin && digits[-1] == '_') {
        if (!isNumberIn(digits, rest, 1, kMaxProcessId)) {
            return nullptr;
        }
        hasPid = true;
        return digits - 1;
    }
    return rest;
}

bool hasSuffix(const char* name, std::size_t length, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return length >= n && std::memcmp(name + length - n, suffix, n) == 0;
}

}  // namespace

// Keeps the entries sorted by time, oldest first, by shifting newer ones up one place. Entries
// with equal times stay in the order of their insertion.
void MyFinfoList::insert(const MyFinfo& info) {
    if (m_size == kCapacity) {
        // In a full list an entry at least as new as the newest one is dropped; an older one
        // pushes the newest out.
        if (info.time >= m_items[m_size - 1].time) {
            return;
        }
        removeNewest();
    }
    int32_t position = m_size;
    while (position > 0 && info.time < m_items[position - 1].time) {
        m_items[position] = m_items[position - 1];
        --position;
    }
    m_items[position] = info;
    ++m_size;
}

void MyFinfoList::removeNewest() {
    if (m_size > 0) {
        --m_size;
        // Overwriting the slot lets go of the name it held, which would otherwise stay in the
        // array behind the last valid entry.
        m_items[m_size] = MyFinfo();
    }
}

// Tries the names built from the given prefix and suffix first, then the general "qv_" form. With
// prefix "agent" and suffix ".log", "agent_12(1).2.log" matches and "agent-old.0.log" does not. A
// null prefix or suffix skips the first form only.
bool isProducedLogName(const char* name, const char* prefix, const char* suffix) {
    if (name == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(name);
    bool hasPid = false;
    if (prefix != nullptr && suffix != nullptr) {
        const std::size_t prefixLength = std::strlen(prefix);
        const std::size_t suffixLength = std::strlen(suffix);
        // The length test leaves at least one character between prefix and suffix, so the two
        // cannot overlap in a short name.
        if (length > prefixLength + suffixLength && std::strncmp(name, prefix, prefixLength) == 0 &&
            hasSuffix(name, length, suffix)) {
            const char* begin = name + prefixLength;
            const char* end = name + length - suffixLength;
            // The tail has to start right behind the prefix; a later start means that other text
            // stands in between. A null result never equals begin.
            if (matchRotationTail(begin, end, hasPid) == begin) {
                return true;
            }
        }
    }
    // Logs of any agent writing into the same directory: qv_<name>_<pid>[(<n>)].<index>.log
    if (length > 3 + 4 && std::strncmp(name, "qv_", 3) == 0 && hasSuffix(name, length, ".log")) {
        const char* begin = name + 3;
        const char* tail = matchRotationTail(begin, name + length - 4, hasPid);
        // Here the pid is required and the name before it must not be empty: "qv_a_12.0.log"
        // passes, "qv_a.0.log" and "qv__12.0.log" do not.
        return tail != nullptr && hasPid && tail > begin;
    }
    return false;
}

bool Log::isAgentLogFile(const String& name, const String& prefix, const String& suffix) {
    return isProducedLogName(name.c_str(), prefix.c_str(), suffix.c_str());
}

void Log::insertPid(String& name) {
    const int slash = name.lastIndexOf('/');
    const int dot = name.lastIndexOf('.');
    String stem = name;
    String extension;
    // A dot before the last slash belongs to a directory. With process id 4711, "/logs/a.log"
    // becomes "/logs/a_4711.log" and "/logs.d/a" becomes "/logs.d/a_4711".
    if (dot >= 0 && dot > slash) {
        stem = name.substring(0, dot);
        extension = name.substring(dot);
    }
    name = formatText("%s_%d%s", stem.c_str(), static_cast<int>(getpid()), extension.c_str());
}

void Log::splitBaseName(String& stem, String& extension) const {
    const int slash = m_baseName.lastIndexOf('/');
    const int dot = m_baseName.lastIndexOf('.');
    if (dot > 0 && dot > slash) {
        stem = m_baseName.substring(0, dot);
        extension = m_baseName.substring(dot);
    } else {
        stem = m_baseName;
        extension = String();
    }
}

bool Log::fileExists(const char* path) {
    struct stat info;
    // lstat does not follow links, so a dangling link also counts as existing. openFile then moves
    // on to another name instead of failing on the link, which openNoFollow refuses to open.
    return path != nullptr && lstat(path, &info) == 0;
}

// Translates the fopen mode into open flags, because fopen has no standard way to refuse links.
// The caller owns the returned stream. On null, errno describes the failure unless notRegular is
// set.
FILE* Log::openNoFollow(const char* path, const char* mode, bool& notRegular) {
    notRegular = false;
    int flags;
    const bool plus = std::strchr(mode, '+') != nullptr;
    if (mode[0] == 'w') {
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    } else if (mode[0] == 'a') {
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    } else {
        flags = plus ? O_RDWR : O_RDONLY;
    }
    // Non-blocking while it is not known to be a regular file: opening a FIFO for writing would wait for a
    // reader, with the log's lock held. ENXIO is what a FIFO without a reader (or a device without a driver)
    // answers then.
    const int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        notRegular = errno == ENXIO;
        return nullptr;
    }
    struct stat info;
    // The type is checked on the open descriptor rather than on the path, so the answer concerns
    // exactly the file that will be written.
    int status = fstat(fd, &info);
    if (status == 0 && !S_ISREG(info.st_mode)) {
        notRegular = true;
        status = -1;
    }
    if (status == 0) {
        // The file is known to be regular now, so the descriptor goes back to blocking mode before
        // a stream is built on it.
        const int descriptorFlags = fcntl(fd, F_GETFL);
        status = descriptorFlags < 0 ? -1 : fcntl(fd, F_SETFL, descriptorFlags & ~O_NONBLOCK);
    }
    if (status != 0) {
        // close may change errno, which openFile still needs for its message.
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    // From here the stream owns the descriptor, and fclose closes both. fdopen does not truncate;
    // O_TRUNC did that at the open.
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

// Builds the path from the base name and the rotation index, opens it and sets the byte count. On
// failure m_file stays null.
int32_t Log::openFile(const char* mode) {
    Guard guard(this);
    String stem;
    String extension;
    splitBaseName(stem, extension);
    // Only the first file of a new set looks for an unused name. Rotated files reuse theirs and
    // are truncated, and append modes must find the existing file again.
    if (std::strchr(mode, 'w') != nullptr && m_rotationIndex == 0) {
        String candidate = formatText("%s.%i%s", stem.c_str(), 0, extension.c_str());
        unsigned n = 0;
        while (fileExists(candidate.c_str()) && n < kMaxNameCounter) {
            ++n;
            candidate = formatText("%s(%u).%i%s", stem.c_str(), n, 0, extension.c_str());
        }
        // The counter becomes part of the base name, so the whole set keeps it. If "agent.0.log"
        // exists, the log opens "agent(1).0.log" and later rotates to "agent(1).1.log".
        if (n > 0) {
            stem = formatText("%s(%u)", stem.c_str(), n);
            m_baseName = stem;
            m_baseName.append(extension);
        }
    }
    m_currentPath = formatText("%s.%i%s", stem.c_str(), m_rotationIndex, extension.c_str());
    bool notRegular = false;
    m_file = openNoFollow(m_currentPath.c_str(), mode, notRegular);
    char errorText[256];
    if (m_file == nullptr) {
        printError("Cannot open log file '%s': %s\n", m_currentPath.c_str(),
                   notRegular ? "not a regular file" : errnoText(errno, errorText, sizeof errorText));
        return kOpenFailed;
    }
    // The stream is moved to the end so that ftell gives the file size. A reopened file then
    // counts its existing content towards the size limit, and a truncated one starts at 0.
    if (std::fseek(m_file, 0, SEEK_END) != 0 || std::ftell(m_file) < 0) {
        printError("Cannot get position in file '%s': %s\n", m_currentPath.c_str(),
                   errnoText(errno, errorText, sizeof errorText));
        std::fclose(m_file);
        m_file = nullptr;
        return kOpenFailed;
    }
    m_bytesWritten = static_cast<int64_t>(std::ftell(m_file));
    return 0;
}

int32_t Log::setFile(bool verbose, const String& path, int64_t maxSize, bool insertPidFlag, bool limitSize) {
    try {
        Guard guard(this);
        // After a successful call, later names are ignored and still return 0. A failed call
        // leaves the flag unset, so another name can be tried.
        if (m_fileSet) {
            return 0;
        }
        if (path.isEmpty()) {
            // No name: nothing to open, and no directory whose files could be aged.
            printError("Cannot set log file: empty path\n");
            return APR_EINVAL;
        }
        // An earlier call that failed at the directory has already set a base name, so an entry
        // written since may have opened a file under it.
        closeFile();
        // The named file opens at the next entry, also when an entry after a failed earlier call already
        // tried (and failed) to open the file of that call.
        m_openPending = true;
        m_requestedName = path;
        m_baseName = path;
        if (insertPidFlag) {
            insertPid(m_baseName);
        }
        // Until the file is opened, getFileName returns this name, which has no rotation index
        // yet.
        m_currentPath = m_baseName;
        // With limitSize set, 5 MiB stays 5 MiB, while 2 GiB and -1 both become 1 GiB. Without it,
        // any size becomes 1 GiB.
        m_maxFileSize =
            (maxSize > kMaxFileSizeLimit || maxSize < 0 || !limitSize) ? kMaxFileSizeLimit : maxSize;
        m_rotationIndex = 0;
        // A bare file name lives in the working directory (it is not a directory of its own).
        m_directory = m_baseName.indexOf('/') < 0 ? String(".") : Path::getParent(m_baseName);

        // The directory inherits the permissions of its nearest existing ancestor, but never group or
        // world write (a log directory below /tmp must not be writable by others).
        const apr_fileperms_t permissions =
            Path::getInheritedPermissions(m_directory, m_pool.get(), true) & ~kGroupOrWorldWrite;
        const apr_status_t status = Path::makeDirectories(m_directory, permissions, m_pool.get());
        if (status != APR_SUCCESS) {
            printError("Cannot create directory %s: %s\n", m_directory.c_str(),
                       getAprErrorText(status).c_str());
            return status;
        }
        // Ageing reads m_directory and m_requestedName, so it runs only after both are set and the
        // directory exists.
        ageLogFiles(verbose);
        m_fileSet = true;
        if (m_openAtSetFile) {
            prepareFile();
        }
        return 0;
    } catch (const std::exception& e) {
        printError("Cannot set log file %s: %s\n", path.c_str(), e.what());
        return APR_EGENERAL;
    }
}

// Takes no lock of its own; the caller must hold it.
void Log::openPendingFile() {
    if (m_openPending && m_file == nullptr && !m_baseName.isEmpty()) {
        // Cleared before the attempt, so a file that cannot be opened is tried once and not again
        // at every entry.
        m_openPending = false;
        openFile("w+");
    }
}

void Log::prepareFile() {
    openPendingFile();
    rotateIfFull();
}

void Log::rotateIfFull() {
    // The check comes before a write, so a file may exceed the limit by its last entry. With a
    // limit of 1000 bytes, a 50-byte line written at 990 brings the file to 1040, and the next
    // entry rotates it.
    if (m_file != nullptr && m_bytesWritten >= m_maxFileSize) {
        rotate();
    }
}

void Log::rotate() {
    Guard guard(this);
    if (m_file == nullptr) {
        return;
    }
    closeFile();
    ++m_rotationIndex;
    // The indexes run 0, 1, 2, 3, 4, 1, 2 and so on. File 0 is never reused, so the beginning of
    // the log survives while the later files are overwritten in turn.
    if (m_rotationIndex >= kRotationFiles) {
        m_rotationIndex = 1;
    }
    openFile("w+");
}

void Log::reopenForAppend() {
    Guard guard(this);
    // Does nothing while a file is open, so the caller has to close it first. The rotation index
    // is kept, and "a+" continues the same file without a search for a new name.
    if (!m_baseName.isEmpty() && m_file == nullptr) {
        openFile("a+");
    }
}

void Log::closeFile() {
    Guard guard(this);
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

String Log::getFileName() const {
    Guard guard(this);
    return m_currentPath;
}

String Log::getRequestedFileName() const {
    Guard guard(this);
    return m_requestedName;
}

String Log::getDirectory() const {
    Guard guard(this);
    return m_directory;
}

bool Log::isFileOpen() const {
    Guard guard(this);
    return m_file != nullptr;
}

int64_t Log::getMaxFileSize() const {
    Guard guard(this);
    return m_maxFileSize;
}

int32_t Log::getRotationIndex() const {
    Guard guard(this);
    return m_rotationIndex;
}

// Works in two passes that share one budget of deletions. The first reads the directory, deletes
// files that are too old and collects the oldest of the rest; the second deletes from that
// collection while the count or size limit is exceeded. The lock is held throughout, and the log
// calls inside rely on it being re-entrant.
void Log::ageLogFiles(bool verbose, apr_time_t now) {
    Guard guard(this);
    const bool debug = verbose && isLoggable(kDebug);
    AprPool pool(m_pool.get(), String("Log_ageingPool"));
    apr_dir_t* dir = nullptr;
    apr_status_t status = apr_dir_open(&dir, m_directory.c_str(), pool.get());
    if (status != APR_SUCCESS) {
        logFormatted(kWarning, "Unable to age log directory %s: %s", m_directory.c_str(),
                     getAprErrorText(status).c_str());
        return;
    }

    // Prefix and suffix of the names this log produces, from the requested file name.
    String fileName = m_requestedName.substring(m_requestedName.lastIndexOf('/') + 1);
    String prefix = fileName;
    String suffix;
    const int dot = fileName.lastIndexOf('.');
    if (dot >= 0) {
        prefix = fileName.substring(0, dot);
        suffix = fileName.substring(dot);
    }

    const int64_t nowSeconds = apr_time_sec(now != 0 ? now : apr_time_now());
    int32_t remaining = kMaxDeletionsPerRun;
    uint32_t count = 0;
    int64_t total = 0;
    MyFinfoList candidates;

    apr_finfo_t info;
    const apr_int32_t wanted = APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME |
                               APR_FINFO_CTIME | APR_FINFO_ATIME;
    // If the age limit alone uses up the budget, reading stops early. The counts are then
    // incomplete, but the second pass does not run either.
    while (remaining > 0) {
        std::memset(&info, 0, sizeof info);
        status = apr_dir_read(&info, wanted, dir);
        // APR_INCOMPLETE still delivers an entry, with some of the wanted fields missing;
        // info.valid tells which ones are usable.
        if (status != APR_SUCCESS && status != APR_INCOMPLETE) {
            break;
        }
        if ((info.valid & APR_FINFO_NAME) == 0 || (info.valid & APR_FINFO_TYPE) == 0 ||
            info.name == nullptr || info.filetype != APR_REG) {
            continue;
        }
        String filePath = m_directory;
        filePath.append('/');
        filePath.append(info.name);
        if (!isAgentLogFile(String(info.name), prefix, suffix)) {
            if (debug) {
                logFormatted(kDebug, "NOT deleting %s as it doesn't look like an agent log",
                             filePath.c_str());
            }
            continue;
        }
        apr_time_t time = (info.valid & APR_FINFO_MTIME) != 0 ? info.mtime : 0;
        if (time == 0 && (info.valid & APR_FINFO_CTIME) != 0) {
            time = info.ctime;
        }
        // Without a modification or change time the age is unknown, so the file is neither deleted
        // nor counted.
        if (time == 0) {
            continue;
        }
        const long long age = static_cast<long long>(nowSeconds - apr_time_sec(time));
        if (age >= kMaxAgeSeconds) {
            if (debug) {
                logFormatted(kDebug, "deleting %s due to age %llds", filePath.c_str(), age);
            }
            // A file that cannot be removed does not use up the budget. It is also left out of the
            // count and the total size.
            if (apr_file_remove(filePath.c_str(), pool.get()) == APR_SUCCESS) {
                --remaining;
            }
            continue;
        }
        if (debug) {
            logFormatted(kDebug, "NOT deleting %s due to age %llds", filePath.c_str(), age);
        }
        MyFinfo candidate;
        candidate.name = String(info.name);
        candidate.size = (info.valid & APR_FINFO_SIZE) != 0 ? static_cast<int64_t>(info.size) : 0;
        candidate.time = time;
        total += candidate.size;
        candidates.insert(candidate);
        ++count;
        // Deletion starts with the oldest file and is bounded by the budget, so the newest
        // candidates can be given up. Files dropped from the list still count in count and total.
        if (count > static_cast<uint32_t>(remaining)) {
            candidates.removeNewest();
        }
    }
    if (debug) {
        logFormatted(kDebug, "%u agent logs remaining with a total size of %lldb", count,
                     static_cast<long long>(total));
    }
    for (int32_t i = 0; i < candidates.size() && remaining > 0; ++i) {
        // Tested again before each deletion, so the pass stops as soon as both limits are met.
        // With 1003 small files, the three oldest go and 1000 remain.
        if (total <= kMaxRemainingBytes && count <= static_cast<uint32_t>(kMaxRemainingLogs)) {
            break;
        }
        const MyFinfo& candidate = candidates.at(i);
        String filePath = m_directory;
        filePath.append('/');
        filePath.append(candidate.name);
        if (debug) {
            logFormatted(kDebug, "deleting %s due to either size and/or count limit", filePath.c_str());
        }
        if (apr_file_remove(filePath.c_str(), pool.get()) == APR_SUCCESS) {
            --remaining;
            --count;
            total -= candidate.size;
        }
    }
    apr_dir_close(dir);
}

}  // namespace util
