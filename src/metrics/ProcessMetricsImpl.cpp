/*
 * Lists the processes of a Linux host from procfs and hands them to addProcess as records. For
 * each directory named by a pid, update reads stat, derives an identity from it and compares that
 * with what the previous pass remembered under the same pid; the command line is read again only
 * when the identity is new, different or incomplete. Name and state are checked in every pass.
 * What a pass learns gathers in m_seen and becomes m_known, sorted by pid, when the pass ends. The
 * read buffer and both vectors are shared by all steps and rely on the mutex that the pass holds.
 */
#include "metrics/ProcessMetricsImpl.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "metrics/KernelFile.h"
#include "metrics/Utf8Text.h"
#include "util/Log.h"
#include "util/RootedPath.h"

namespace util {

namespace {

bool isSpace(char c) {
    // The cast matters: isspace is undefined for negative values, which bytes from 0x80 up become
    // where char is signed.
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// A separator of the fields of a stat line.
bool isFieldSeparator(char c) {
    // Narrower than isSpace: a vertical tab or form feed does not end a field. A word can
    // therefore consist of such characters alone, which is why firstFieldCharacter trims each word
    // again.
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Opens <directory>/<name>/<file> read-only, non-blocking (a FIFO reads as empty instead of stalling the
// pass) and close-on-exec: the descriptor or -1.
int openProcessFile(int directory, const char* name, const char* file) {
    char relative[64];
    const int n = snprintf(relative, sizeof relative, "%s/%s", name, file);
    // snprintf returns the length it would have needed, so a cut path is noticed here. The longest
    // usual one, '2147483647/cmdline', takes 19 bytes with its terminator. errno is set because
    // readCommandLine prints it.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof relative) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd;
    do {
        fd = openat(directory, relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads fd into buffer until the end of the file or until size bytes are there; closes fd. The byte count,
// or -1 when the first read failed (a process that ended makes its open files unreadable).
long readAndClose(int fd, char* buffer, std::size_t size) {
    std::size_t total = 0;
    bool failed = false;
    while (total < size) {
        const long n = KernelFile::readSome(fd, buffer + total, size - total);
        if (n < 0) {
            // An error after some bytes have arrived does not discard them: 4096 bytes followed by
            // a failed read return 4096, and only a failure at the very start returns -1.
            failed = total == 0;
            break;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    close(fd);
    return failed ? -1 : static_cast<long>(total);
}

void trimBounds(const char* bytes, std::size_t& begin, std::size_t& end) {
    while (begin < end && isSpace(bytes[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(bytes[end - 1])) {
        --end;
    }
}

// The text of bytes [begin, end), trimmed, as valid UTF-8 of at most kMaxTextBytes.
String trimmedText(const char* bytes, std::size_t begin, std::size_t end, bool cutTail) {
    trimBounds(bytes, begin, end);
    String text = toValidUtf8(bytes + begin, end - begin, ProcessMetricsImpl::kMaxTextBytes, cutTail);
    if (text.length() > 0 && isSpace(text.c_str()[text.length() - 1])) {
        text.trim();  // the cut ended on a blank
    }
    return text;
}

// Where the word that starts at or after from begins and ends; false when none is left.
bool nextWord(const char* bytes, std::size_t length, std::size_t& from, std::size_t& begin,
              std::size_t& end) {
    // On success from moves to the separator behind the word, ready for the next call; on failure
    // the outputs stay untouched. In ' 12 S' the first call from 0 gives begin 1 and end 3, the
    // second gives 4 and 5, the third returns false.
    std::size_t i = from;
    while (i < length && isFieldSeparator(bytes[i])) {
        ++i;
    }
    if (i == length) {
        return false;
    }
    begin = i;
    while (i < length && !isFieldSeparator(bytes[i])) {
        ++i;
    }
    end = i;
    from = i;
    return true;
}

// The first character of a stat field that is not empty once trimmed (the splitter drops the others).
bool firstFieldCharacter(const char* bytes, std::size_t length, std::size_t from, char& c) {
    std::size_t begin;
    std::size_t end;
    while (nextWord(bytes, length, from, begin, end)) {
        trimBounds(bytes, begin, end);
        if (begin < end) {
            c = bytes[begin];
            return true;
        }
    }
    return false;
}

}  // namespace

ProcessMetricsImpl::ProcessMetricsImpl(const Services& services)
    : ProcessMetrics(services, true), m_buffer() {}

ProcessMetricsImpl::~ProcessMetricsImpl() = default;

void ProcessMetricsImpl::completeProcessInfo(ProcessInfo&) {}

// Letters are case-sensitive, and one without a case here, such as 't' or 'I', becomes Unknown.
int32_t ProcessMetricsImpl::stateOfLetter(char letter) {
    switch (letter) {
        case 'D':
        case 'W':
            return ProcessState::Wait;
        case 'R':
            return ProcessState::Running;
        case 'S':
            return ProcessState::Sleeping;
        case 'T':
            return ProcessState::Stopped;
        case 'X':
            return ProcessState::Terminated;
        case 'Z':
            return ProcessState::Zombied;
        default:
            return ProcessState::Unknown;
    }
}

// The name runs from the first '(' to the last ')' because it may itself contain blanks and
// parentheses: '42 (a) b) S 1' gives the name 'a) b' and the state letter S. The result tells
// whether a state field was there, not whether its letter is known.
bool ProcessMetricsImpl::parseStat(const char* bytes, std::size_t length, ProcessInfo& record) {
    const char* open = static_cast<const char*>(memchr(bytes, '(', length));
    const char* close = static_cast<const char*>(memrchr(bytes, ')', length));
    char letter = '\0';
    bool haveState;
    if (open != nullptr && close != nullptr && open < close) {
        record.m_name = trimmedText(bytes, static_cast<std::size_t>(open - bytes) + 1,
                                    static_cast<std::size_t>(close - bytes), false);
        haveState = firstFieldCharacter(bytes, length, static_cast<std::size_t>(close - bytes) + 1, letter);
    } else {
        // No command name in parentheses: the words are pid, name, state.
        std::size_t from = 0;
        std::size_t begin = 0;
        std::size_t end = 0;
        record.m_name.clear();
        // The first call skips the pid, the second finds the name: '7 init S' gives init and S. A
        // line with fewer than two words leaves the name empty, which update reports on its own.
        if (nextWord(bytes, length, from, begin, end) && nextWord(bytes, length, from, begin, end)) {
            record.m_name = trimmedText(bytes, begin, end, false);
            haveState = firstFieldCharacter(bytes, length, from, letter);
        } else {
            haveState = false;
        }
    }
    record.m_state = haveState ? stateOfLetter(letter) : ProcessState::Unknown;
    return haveState;
}

// Works in place, so the caller's buffer is changed. The kernel ends each argument with a zero
// byte: 'ls', zero, '-l', zero becomes 'ls -l ' and is then trimmed to 'ls -l'.
String ProcessMetricsImpl::commandLineOf(char* bytes, std::size_t length, bool truncated) {
    for (char* p = static_cast<char*>(memchr(bytes, '\0', length)); p != nullptr;
         p = static_cast<char*>(memchr(p + 1, '\0', length - static_cast<std::size_t>(p + 1 - bytes)))) {
        *p = ' ';
    }
    return trimmedText(bytes, 0, length, truncated);
}

// Counting starts behind the last ')', so blanks in the name cannot shift the field numbers.
// Without a ')' identity is left as it was; a line that ends early keeps the defaults for the
// fields it lacks.
bool ProcessMetricsImpl::parseIdentity(const char* bytes, std::size_t length, Identity& identity) {
    const char* close = static_cast<const char*>(memrchr(bytes, ')', length));
    if (close == nullptr) {
        return false;
    }
    identity = Identity();
    bool haveStartTime = false;
    // The state is field 3, the first after the name.
    int field = 3;
    std::size_t from = static_cast<std::size_t>(close - bytes) + 1;
    std::size_t begin;
    std::size_t end;
    while (field <= 49 && nextWord(bytes, length, from, begin, end)) {
        if (field == 9 || field == 22 || field == 48 || field == 49) {
            uint64_t value = 0;
            bool digits = begin < end;
            for (std::size_t i = begin; i < end && digits; ++i) {
                const char c = bytes[i];
                // The bound guarantees that value * 10 + 9 still fits. 18446744073709551615 is
                // refused at its last digit, since the prefix 1844674407370955161 is above the
                // limit of 1844674407370955160. A refused field, like one with a sign or a letter,
                // counts as 0.
                digits = c >= '0' && c <= '9' && value <= (UINT64_MAX - 9) / 10;
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            if (!digits) {
                value = 0;
            }
            switch (field) {
                case 9:
                    identity.m_kernelThread = (value & 0x00200000u) != 0;
                    break;
                case 22:
                    identity.m_startTime = value;
                    // Only a start time that was really read makes the identity usable, because
                    // the pid alone may have passed to another process.
                    haveStartTime = digits;
                    break;
                case 48:
                    identity.m_argumentStart = value;
                    break;
                default:
                    identity.m_argumentEnd = value;
            }
        }
        ++field;
    }
    return haveStartTime;
}

// Needs m_known sorted by pid. The search ends at the first entry not below pid: among 1, 5 and 9,
// a search for 7 stops at 9 and returns null. The pointer is good only until the pass ends and
// m_known is replaced.
ProcessMetricsImpl::Known* ProcessMetricsImpl::findKnown(int32_t pid) {
    std::size_t low = 0;
    std::size_t high = m_known.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (m_known[middle].m_pid < pid) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < m_known.size() && m_known[low].m_pid == pid ? &m_known[low] : nullptr;
}

void ProcessMetricsImpl::readCommandLine(int directory, const char* name, const String& procPath, bool debugging,
                                         Known& known) {
    // Cleared first, so that a process without a readable command line ends up with an empty one.
    // m_buffer must already be allocated, which update does before its loop.
    known.m_commandLine.clear();
    if (known.m_identified && known.m_identity.m_kernelThread) {
        return;  // kernel threads have no command line
    }
    char* buffer = m_buffer.get();
    const int commandLineFd = openProcessFile(directory, name, "cmdline");
    if (commandLineFd < 0) {
        if (debugging) {
            char reason[128];
            debug(Log::kDebug, "Failed to open file '%s/%s/cmdline': %s", procPath.c_str(), name,
                  strerror_r(errno, reason, sizeof reason));
        }
        return;
    }
    const long commandLineLength = readAndClose(commandLineFd, buffer, kMaxReadBytes);
    if (commandLineLength > 0) {
        known.m_commandLine = commandLineOf(buffer, static_cast<std::size_t>(commandLineLength),
                                            static_cast<std::size_t>(commandLineLength) == kMaxReadBytes);
    }
}

bool ProcessMetricsImpl::update(String& errorText) {
    errorText.clear();
    const String procPath = rootedPath(getRoot(), "/proc");
    int directoryFd;
    do {
        directoryFd = open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (directoryFd < 0 && errno == EINTR);
    DIR* directory = directoryFd >= 0 ? fdopendir(directoryFd) : nullptr;
    if (directory == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds; after a failure it still has
        // to be closed here.
        if (directoryFd >= 0) {
            close(directoryFd);
        }
        errorText.format("Failed to access procfs folder '%s'", "/proc");
        return false;
    }
    struct DirectoryCloser {
        DIR* directory;
        ~DirectoryCloser() { closedir(directory); }
    } closer{directory};

    if (!m_buffer) {
        m_buffer.reset(new char[kMaxReadBytes]);
    }
    char* buffer = m_buffer.get();
    // Determined once for the whole pass. It also turns off the shortcut at the end of the loop,
    // so that addProcess gets to log processes that did not match.
    const bool debugging = isDebugEnabled() && getLog() != nullptr && getLog()->isLoggable(Log::kDebug);
    const uint32_t patterns = getPatternGeneration();
    m_seen.clear();
    // This pass's processes are the next pass's knowledge, also when a record throws on the way.
    struct Successor {
        std::vector<Known>& known;
        std::vector<Known>& seen;
        ~Successor() {
            // findKnown depends on ascending pids, so the entries are sorted unless they already
            // came in order. After a pass that was cut short, processes it did not reach are
            // forgotten and read afresh next time.
            bool sorted = true;
            for (std::size_t i = 1; i < seen.size() && sorted; ++i) {
                sorted = seen[i - 1].m_pid < seen[i].m_pid;
            }
            if (!sorted) {
                std::sort(seen.begin(), seen.end(),
                          [](const Known& a, const Known& b) { return a.m_pid < b.m_pid; });
            }
            known.swap(seen);
            seen.clear();
        }
    } successor{m_known, m_seen};
    ProcessInfo record;
    for (struct dirent* entry = readdir(directory); entry != nullptr; entry = readdir(directory)) {
        // Some file systems report no entry type, so DT_UNKNOWN passes and the name and the stat
        // file decide.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        // Process directories are named by the pid; ids above INT32_MAX are not processes of this system.
        int32_t pid;
        if (!String::parseDigits(entry->d_name, entry->d_name + strlen(entry->d_name), pid)) {
            continue;
        }

        const int statFd = openProcessFile(directoryFd, entry->d_name, "stat");
        const long statLength = statFd >= 0 ? readAndClose(statFd, buffer, kMaxReadBytes) : -1;
        if (statLength <= 0) {
            // The process ended between listing and reading: it is not reported.
            if (debugging) {
                debug(Log::kDebug, "Failed to data from /proc/%d/stat!", static_cast<int>(pid));
            }
            continue;
        }
        const std::size_t length = static_cast<std::size_t>(statLength);

        // The same process running the same program as in the last pass keeps what it had.
        Identity identity;
        const bool identified = parseIdentity(buffer, length, identity);
        Known* before = findKnown(pid);
        // A pid can be reused: start time 5000 in the last pass and 9000 now mean another process.
        // A changed argument range points to a new command line under the same pid. A process
        // without a usable identity is never the same, so its command line is read in every pass.
        const bool same = identified && before != nullptr && before->m_identified &&
                          before->m_identity.m_startTime == identity.m_startTime &&
                          before->m_identity.m_argumentStart == identity.m_argumentStart &&
                          before->m_identity.m_argumentEnd == identity.m_argumentEnd &&
                          before->m_identity.m_kernelThread == identity.m_kernelThread;
        m_seen.emplace_back();
        Known& known = m_seen.back();
        if (same) {
            // The old entry is emptied by the move, which is fine because m_known is replaced as a
            // whole when the pass ends.
            known = std::move(*before);
        }
        known.m_pid = pid;
        known.m_identified = identified;
        known.m_identity = identity;

        // The name and the state, every pass; the name as text only when its bytes changed.
        const char* open = static_cast<const char*>(memchr(buffer, '(', length));
        const char* close = static_cast<const char*>(memrchr(buffer, ')', length));
        const bool named = open != nullptr && close != nullptr && open < close;
        bool nameChanged = true;
        const int rawLength = named ? static_cast<int>(close - open - 1) : 0;
        // A process can rename itself while its identity stays the same, so the raw bytes are
        // compared in every pass. Equal bytes save the conversion to valid UTF-8; a line without
        // parentheses is always parsed again.
        if (same && named && known.m_rawName.length() == rawLength &&
            memcmp(known.m_rawName.c_str(), open + 1, static_cast<std::size_t>(rawLength)) == 0) {
            nameChanged = false;
        }
        record.clear();
        record.m_pid = pid;
        if (nameChanged) {
            if (!parseStat(buffer, length, record) && debugging) {
                if (record.m_name.isEmpty()) {
                    debug(Log::kDebug, "Couldn't read process name from /proc/%d/stat: %s",
                          static_cast<int>(pid), "Out of range");
                }
                debug(Log::kDebug, "Couldn't read process state from /proc/%d/stat: %s", static_cast<int>(pid),
                      "Out of range");
            }
            known.m_name = record.m_name;
            known.m_rawName = named ? String(open + 1, rawLength) : String();
        } else {
            char letter = '\0';
            record.m_state = firstFieldCharacter(buffer, length, static_cast<std::size_t>(close - buffer) + 1,
                                                 letter)
                                 ? stateOfLetter(letter)
                                 : ProcessState::Unknown;
        }

        // Has to follow all parsing of stat, because the command line is read into the same buffer
        // and overwrites it.
        if (!same) {
            readCommandLine(directoryFd, entry->d_name, procPath, debugging, known);
        }
        // A process that matched is handed over in every pass, even when unchanged, because each
        // pass starts with an empty process table.
        if (!debugging && same && !nameChanged && known.m_patternGeneration == patterns && !known.m_matched) {
            continue;  // did not match, and nothing it was matched by changed
        }
        record.m_name = known.m_name;
        record.m_commandLine = known.m_commandLine;
        known.m_matched = addProcess(record);
        known.m_patternGeneration = patterns;
    }
    return true;
}

}  // namespace util
