/*
 * Filters, formats and writes log entries to stderr and to a file, keeping file text in memory
 * while no file is open. The log calls meet in writeLine(), which stamps time and thread and
 * passes the entry to the current LogHold or to writeFormattedLine(). The latter folds repeats and
 * writes under the log's lock, taken through Guard; levels, flags and default source are atomics
 * read without needing it. Each log also joins a process-wide list, through which the fork
 * handlers take the logs' locks before a fork and release them in parent and child.
 */
#include "util/Log.h"

#include <apr_strings.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "util/LogHold.h"
#include "util/Mutex.h"

namespace util {

namespace {

// Indexed by level, so the order must follow the level constants. The padding to seven characters
// aligns the output; parseLevelName() compares against the same strings, since apr_strnatcasecmp
// skips blanks.
const char* const kLevelNames[] = {"finest ", "finer  ", "fine   ", "config ", "info   ",
                                   "warning", "severe ", "debug  ", "none   "};
const char* const kSourceNames[] = {"", "native", "java  ", "dotnet"};

// The calling thread's id folded to 32 bits.
uint32_t currentThreadId() {
    const uint64_t id =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())));
    // XOR mixes the upper half into the lower one. Two threads could share a result, so it serves
    // as a tag, not as a key.
    return static_cast<uint32_t>(id ^ (id >> 32));
}

// snprintf's result clamped to what actually landed in the buffer.
std::size_t clampLength(int n, std::size_t size) {
    if (n < 0 || size == 0) {
        return 0;
    }
    // snprintf returns the length it wanted: 40 for a buffer of 32 means that 31 characters and
    // the terminator were stored.
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

// A time in seconds since the epoch as UTC calendar fields.
struct UtcTime {
    long long year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// Computed here (the civil-from-days algorithm of the proleptic Gregorian calendar) rather than with gmtime_r
// or strftime: those take the C library's time-zone lock, and a child forked while another thread held it
// would hang in its first log entry.
UtcTime toUtc(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates towards zero, so times before 1970 need a floor: -1 gives day 0 and rest
    // -1, corrected to day -1 and 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    UtcTime utc;
    utc.hour = static_cast<int>(rest / 3600);
    utc.minute = static_cast<int>(rest % 3600 / 60);
    utc.second = static_cast<int>(rest % 60);
    days += 719468;  // from 1970-01-01 to 0000-03-01
    // An era is 400 years or 146097 days. Subtracting 146096 from a negative day number first
    // makes the division round down.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // Removes the leap days before dividing by 365. For 1970-01-01, days is 719468, era 4,
    // dayOfEra 135080, yearOfEra 369 and dayOfYear 306; monthFromMarch 10 then gives day 1, month
    // 1 and year 369 + 1600 + 1.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Counted from March, month lengths repeat in blocks of 153 days per five months, and the leap
    // day falls at the end of the year. January and February therefore belong to the next calendar
    // year, hence the + 1 below.
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    utc.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    utc.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    utc.year = static_cast<long long>(yearOfEra + era * 400 + (utc.month <= 2 ? 1 : 0));
    return utc;
}

// Parses a level name; recognised tells whether the name was "off" or a level name.
int32_t parseLevelName(const char* name, bool& recognised) {
    recognised = false;
    if (name == nullptr) {
        return Log::kInfo;
    }
    // The prefix is matched in upper case and may occur repeatedly; the blanks around the name are
    // skipped afterwards.
    while (std::strncmp(name, "LOG_", 4) == 0) {
        name += 4;
    }
    while (*name != '\0' && std::isspace(static_cast<unsigned char>(*name))) {
        ++name;
    }
    std::size_t length = std::strlen(name);
    while (length > 0 && std::isspace(static_cast<unsigned char>(name[length - 1]))) {
        --length;
    }
    // The first eight characters, lower-cased and padded with blanks, decide. "LOG_INFO" becomes
    // "info    " and matches index 4.
    char word[9];
    for (std::size_t i = 0; i < 8; ++i) {
        const char c = i < length ? name[i] : ' ';
        word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    word[8] = '\0';
    // The blank in the comparison keeps words such as "offline" from counting as "off".
    if (std::strncmp(word, "off ", 4) == 0) {
        recognised = true;
        return Log::kNone;
    }
    for (int32_t level = 0; level <= Log::kNone; ++level) {
        if (apr_strnatcasecmp(word, kLevelNames[level]) == 0) {
            recognised = true;
            return level;
        }
    }
    return Log::kInfo;
}

// Every live log of the process, first constructed first, so that a fork finds their locks. Changed and
// walked under g_logsLock, which a fork holds from its prepare handler until parent and child release it.
pthread_mutex_t g_logsLock = PTHREAD_MUTEX_INITIALIZER;
Log* g_firstLog = nullptr;
Log* g_lastLog = nullptr;
pthread_once_t g_forkHandlersOnce = PTHREAD_ONCE_INIT;

// Takes a log's lock for a fork, waiting for it or only trying; false when it is not held now.
bool lockForFork(Mutex* mutex, bool wait) {
    // An exception must not escape into fork(), so it counts as a lock not held;
    // unlockAllForFork() then leaves that log alone.
    try {
        if (wait) {
            mutex->lock();
            return true;
        }
        return mutex->tryLock(0) == Mutex::kAcquired;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

Log::Log(apr_pool_t* parent)
    : m_pool(parent, String("Log_mpMemoryPool")), m_mutexPool(nullptr, String("Log_mpMutexMemoryPool")) {
    // The mutex comes first and the list last: once registered, the log can be reached by a fork
    // in another thread, which reads m_mutex.
    initMutex();
    installForkHandlers();
    registerLog();
}

void Log::installForkHandlers() {
    // pthread_atfork adds a further set of handlers on each call, and a second prepareFork() would
    // block on g_logsLock, already held by the first.
    pthread_once(&g_forkHandlersOnce, &Log::registerForkHandlers);
}

void Log::registerForkHandlers() {
    if (pthread_atfork(&Log::prepareFork, &Log::releaseAfterFork, &Log::releaseAfterFork) != 0) {
        std::fputs("Cannot register the fork handlers of the log\n", stderr);
    }
}

void Log::registerLog() {
    pthread_mutex_lock(&g_logsLock);
    m_previousLog = g_lastLog;
    m_nextLog = nullptr;
    if (g_lastLog != nullptr) {
        g_lastLog->m_nextLog = this;
    } else {
        g_firstLog = this;
    }
    g_lastLog = this;
    pthread_mutex_unlock(&g_logsLock);
}

void Log::unregisterLog() {
    pthread_mutex_lock(&g_logsLock);
    // A log without neighbours that is neither first nor last changes nothing here, so a repeated
    // call has no effect once the links are reset below.
    if (m_previousLog != nullptr) {
        m_previousLog->m_nextLog = m_nextLog;
    } else if (g_firstLog == this) {
        g_firstLog = m_nextLog;
    }
    if (m_nextLog != nullptr) {
        m_nextLog->m_previousLog = m_previousLog;
    } else if (g_lastLog == this) {
        g_lastLog = m_previousLog;
    }
    m_previousLog = nullptr;
    m_nextLog = nullptr;
    pthread_mutex_unlock(&g_logsLock);
}

// Takes the lock of every log without a fixed order among them: it waits for one lock only while it holds
// no other, tries the rest, and when one is busy releases all and starts over by waiting for that one. So a
// thread that holds one log's lock and logs into another (a trace log) cannot deadlock with the fork.
void Log::lockAllForFork() {
    Log* first = nullptr;
    for (;;) {
        if (first != nullptr) {
            // With logs A and B and B busy, A is locked, the attempt on B fails and A is released;
            // the next round waits here for B and then tries A.
            first->m_lockedForFork = lockForFork(first->m_mutex, true);
        }
        Log* busy = nullptr;
        for (Log* log = g_firstLog; log != nullptr && busy == nullptr; log = log->m_nextLog) {
            // first has had its turn above, and a log whose mutex could not be created has nothing
            // to lock.
            if (log == first || log->m_mutex == nullptr) {
                continue;
            }
            log->m_lockedForFork = lockForFork(log->m_mutex, false);
            if (!log->m_lockedForFork) {
                busy = log;
            }
        }
        if (busy == nullptr) {
            return;
        }
        unlockAllForFork();
        first = busy;
    }
}

void Log::unlockAllForFork() {
    for (Log* log = g_firstLog; log != nullptr; log = log->m_nextLog) {
        // The flag marks exactly the locks this fork took, so a lock held by another thread is
        // never released here.
        if (log->m_lockedForFork) {
            log->m_lockedForFork = false;
            try {
                log->m_mutex->unlock();
            } catch (const std::exception&) {
            }
        }
    }
}

void Log::prepareFork() {
    // Taken before the logs' locks and kept across the fork: the list cannot change, and threads
    // creating or destroying a log wait.
    pthread_mutex_lock(&g_logsLock);
    lockAllForFork();
}

// Parent and child alike: the forking thread took the locks, and in the child it is that same thread (the
// same pthread_t) that releases them.
void Log::releaseAfterFork() {
    unlockAllForFork();
    pthread_mutex_unlock(&g_logsLock);
}

void Log::initMutex() {
    try {
        m_mutex = new Mutex(m_mutexPool.get(), "LogMutex");
    } catch (const std::exception& e) {
        // Must be null before printError() runs, as that builds a Guard from it. The log stays
        // usable without locking, because Guard and the fork code test for null.
        m_mutex = nullptr;
        printError("Fatal Error in util::Log::Log()! Creation of mutex failed!\nSystem Error Message: %s \n",
                   e.what());
        std::fflush(stderr);
    }
}

Log::~Log() {
    // Comes first so that no fork handler can find this log once its mutex is deleted.
    unregisterLog();
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    delete m_mutex;
    m_mutex = nullptr;
}

Log::Guard::Guard(const Log* log) : m_mutex(log->m_mutex) {
    if (m_mutex != nullptr) {
        m_mutex->lock();
    }
}

Log::Guard::~Guard() {
    if (m_mutex != nullptr) {
        // Destructors are noexcept by default, so an escaping exception would end the process.
        try {
            m_mutex->unlock();
        } catch (const std::exception&) {
        }
    }
}

apr_pool_t* Log::getPool() const {
    return m_pool.get();
}

void Log::addBytesWritten(uint32_t n) {
    m_bytesWritten += n;
}

void Log::logFormatted(int32_t level, const char* format, ...) {
    if (!isLoggable(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    logV(level, format, args);
    va_end(args);
}

void Log::logTo(Log* log, int32_t level, const char* format, ...) {
    if (log == nullptr || !log->isLoggable(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(level, format, args);
    va_end(args);
}

void Log::logV(int32_t level, const char* format, va_list args) {
    if (!isLoggable(level) || format == nullptr) {
        return;
    }
    char buffer[kFormatBufferSize];
    // vsnprintf leaves the list it reads in an indeterminate state; the copy keeps the caller's
    // args usable. Text beyond the buffer is cut off.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n < 0) {
        buffer[0] = '\0';
    }
    writeLine(buffer, level, kSourceDefault);
}

void Log::log(int32_t level, const char* text, int32_t source) {
    if (isLoggable(level)) {
        writeLine(text, level, source);
    }
}

void Log::log(int32_t level, const String& text, int32_t source) {
    if (isLoggable(level)) {
        writeLine(text.c_str(), level, source);
    }
}

void Log::log(int32_t level, const char* text, const char* sourceName) {
    if (!isLoggable(level)) {
        return;
    }
    int32_t source = kSourceDefault;
    // "java" is accepted bare or padded with two blanks as in kSourceNames. A null or unknown name
    // keeps the default, which writeFormattedLine() replaces by m_source.
    if (sourceName != nullptr) {
        if (std::strcmp(sourceName, "native") == 0) {
            source = kSourceNative;
        } else if (std::strncmp(sourceName, "java", 4) == 0 &&
                   (sourceName[4] == '\0' || std::strcmp(sourceName + 4, "  ") == 0)) {
            source = kSourceJava;
        } else if (std::strcmp(sourceName, "dotnet") == 0) {
            source = kSourceDotnet;
        }
    }
    writeLine(text, level, source);
}

void Log::logAligned(int32_t level, int32_t column, const char* label, const char* format, ...) {
    if (!isLoggable(level) || format == nullptr) {
        return;
    }
    // The lower bound leaves room for a blank, a dot and a blank; the upper one matches the extra
    // 1024 bytes of the buffer.
    if (column < 3) {
        column = 3;
    } else if (column > 1024) {
        column = 1024;
    }
    char buffer[kFormatBufferSize + 1024];
    // Longer labels are cut to column - 3, so at least one dot remains. Column 10 with label "abc"
    // gives "abc ..... " and the formatted text starts at index 10.
    const std::size_t labelMax = static_cast<std::size_t>(column - 3);
    std::size_t labelLength = label != nullptr ? std::strlen(label) : 0;
    if (labelLength > labelMax) {
        labelLength = labelMax;
    }
    if (labelLength > 0) {
        std::memcpy(buffer, label, labelLength);
    }
    buffer[labelLength] = ' ';
    for (std::size_t i = labelLength + 1; i <= static_cast<std::size_t>(column - 2); ++i) {
        buffer[i] = '.';
    }
    buffer[column - 1] = ' ';
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer + column, kFormatBufferSize, format, args);
    va_end(args);
    if (n < 0) {
        buffer[column] = '\0';
    }
    log(level, buffer, kSourceDefault);
}

void Log::writeLine(const char* text, int32_t level, int32_t source) {
    try {
        if (text == nullptr) {
            text = "";
        }
        char stamp[64];
        // Time and thread are taken before any waiting or holding, so they describe the moment and
        // the caller of the log call.
        formatTimestamp(stamp, sizeof stamp, 0);
        char thread[32];
        formatThreadTag(thread, sizeof thread);
        if (LogHold* hold = LogHold::current()) {
            hold->keep(this, level, source, stamp, thread, text);
            return;
        }
        writeFormattedLine(stamp, thread, text, level, source);
    } catch (const std::exception&) {
        // A log entry never takes its caller down.
    }
}

void Log::writeFormattedLine(const char* stamp, const char* thread, const char* text, int32_t level,
                             int32_t source) {
    try {
        if (text == nullptr) {
            text = "";
        }
        const char* levelName = getLevelName(level);
        const int32_t resolved = source != kSourceDefault ? source : m_source.load(std::memory_order_relaxed);
        const char* sourceName = getSourceName(resolved);
        const std::size_t textLength = std::strlen(text);

        Guard guard(this);
        // Runs of identical entries are folded (compared byte for byte); debug entries never are.
        if (level != kDebug && m_repeatCount < kMaxRepeats && m_lastMessage.length() > 0 &&
            static_cast<std::size_t>(m_lastMessage.length()) == textLength &&
            std::memcmp(m_lastMessage.c_str(), text, textLength) == 0) {
            ++m_repeatCount;
            return;
        }
        if (m_repeatCount > 0) {
            char summary[200];
            std::snprintf(summary, sizeof summary, "... last message repeated %d time%s ...", m_repeatCount,
                          m_repeatCount < 2 ? "" : "s");
            // Reset before the nested call, which would otherwise find the count still set and
            // write the summary again without end.
            m_repeatCount = 0;
            char summaryStamp[64];
            formatTimestamp(summaryStamp, sizeof summaryStamp, 0);
            char summaryThread[32];
            formatThreadTag(summaryThread, sizeof summaryThread);
            // The nested call takes this log's lock a second time on the same thread, so Mutex has
            // to be recursive. It uses the level and source of the folded entry and overwrites
            // m_lastMessage, which is set again below.
            writeFormattedLine(summaryStamp, summaryThread, summary, m_lastLevel, m_lastSource);
        }
        if (level == kDebug) {
            // With the last message gone, an entry equal to the one before the debug entry is
            // written in full.
            m_lastMessage.clear();
        } else {
            m_lastMessage = String(text);
            m_lastLevel = level;
            m_lastSource = source;
        }

        if (level >= m_consoleLevel.load(std::memory_order_relaxed)) {
            std::fprintf(stderr, "%s%s%s [%s] %s\n", stamp, thread, levelName, sourceName, text);
            std::fflush(stderr);
        }
        if (level >= m_fileLevel.load(std::memory_order_relaxed)) {
            prepareFile();
            if (m_file != nullptr) {
                // Older text goes first to keep the entries in order. When fputs fails, it stays
                // in m_pending for the next entry to retry.
                if (m_pending.length() > 0) {
                    if (std::fputs(m_pending.c_str(), m_file) >= 0) {
                        addBytesWritten(static_cast<uint32_t>(m_pending.length()));
                        m_pending.clear();
                    }
                }
                const int n =
                    std::fprintf(m_file, "%s%s%s [%s] %s\n", stamp, thread, levelName, sourceName, text);
                if (n > 0) {
                    addBytesWritten(static_cast<uint32_t>(n));
                }
                // Hands the entry to the system at once, so it survives a crash of the process and
                // a forked child has no buffered copy to write again.
                std::fflush(m_file);
            } else {
                // Builds the same layout as the fprintf above; the two must change together.
                m_pending.append(stamp);
                m_pending.append(thread);
                m_pending.append(levelName);
                m_pending.append(" [");
                m_pending.append(sourceName);
                m_pending.append("] ");
                m_pending.append(text);
                m_pending.append('\n');
                const int32_t length = m_pending.length();
                if (length > kMaxPending) {
                    // Drops whole lines from the front. With 100 characters too many, the search
                    // starts at index 100 and the text after the newline found is kept, so no
                    // partial line remains at the start.
                    const int32_t newline = m_pending.indexOf('\n', length - kMaxPending);
                    if (newline < 0) {
                        m_pending.clear();
                    } else {
                        m_pending = m_pending.substring(newline + 1);
                    }
                }
            }
        }
    } catch (const std::exception&) {
        // A log entry never takes its caller down.
    }
}

// Goes to stderr whatever the levels are and is kept for getLastError(). A failure to lock or
// store the text does not stop the output.
void Log::printError(const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    char buffer[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = '\0';
    }
    try {
        Guard guard(this);
        m_lastError = String(buffer);
    } catch (const std::exception&) {
    }
    std::fputs(buffer, stderr);
}

String Log::getLastError() const {
    // The returned String is built before the guard is released, so another thread's printError()
    // cannot change it midway.
    Guard guard(this);
    return m_lastError;
}

std::size_t Log::formatTimestamp(char* buffer, std::size_t size, apr_time_t time) const {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    buffer[0] = '\0';
    // Zero stands for now, so the epoch itself cannot be formatted.
    if (time == 0) {
        time = apr_time_now();
    }
    // Rounds down for times before 1970: -1 microsecond gives second -1 here and 999999
    // microseconds below.
    const UtcTime utc = toUtc(apr_time_sec(time) - (time % APR_USEC_PER_SEC < 0 ? 1 : 0));
    const int n = std::snprintf(buffer, size, "%04lld-%02d-%02d %02d:%02d:%02d UTC", utc.year, utc.month,
                                utc.day, utc.hour, utc.minute, utc.second);
    std::size_t length = 0;
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        buffer[0] = '\0';  // what does not fit is not written
    } else {
        length = static_cast<std::size_t>(n);
    }
    const int64_t flags = m_flags.load(std::memory_order_relaxed);
    int64_t micros = time % 1000000;
    if (micros < 0) {
        micros += 1000000;
    }
    // Microseconds win when both flags are set; milliseconds are truncated, so 123999 gives
    // ".123".
    if ((flags & kFlagMicroseconds) != 0) {
        length += clampLength(
            std::snprintf(buffer + length, size - length, ".%06d", static_cast<int>(micros)), size - length);
    } else if ((flags & kFlagMilliseconds) != 0) {
        length += clampLength(
            std::snprintf(buffer + length, size - length, ".%03d", static_cast<int>(micros / 1000)),
            size - length);
    }
    return length;
}

String Log::getTimestamp(apr_time_t time) const {
    char buffer[64];
    formatTimestamp(buffer, sizeof buffer, time);
    return String(buffer);
}

std::size_t Log::formatThreadTag(char* buffer, std::size_t size) const {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    const int64_t flags = m_flags.load(std::memory_order_relaxed);
    const bool pid = (flags & kFlagProcessId) != 0;
    const bool tid = (flags & kFlagThreadId) != 0;
    int n;
    if (pid && tid) {
        n = std::snprintf(buffer, size, " [%d/%08x] ", static_cast<int>(getpid()), currentThreadId());
    } else if (pid) {
        n = std::snprintf(buffer, size, " [%d] ", static_cast<int>(getpid()));
    } else if (tid) {
        n = std::snprintf(buffer, size, " [%08x] ", currentThreadId());
    } else {
        // Without either flag the tag is a single blank, which still separates the time from the
        // level name.
        n = std::snprintf(buffer, size, " ");
    }
    return clampLength(n, size);
}

const char* Log::getLevelName(int32_t level) {
    return isValidLevel(level) ? kLevelNames[level] : "unknown";
}

const char* Log::getSourceName(int32_t source) {
    return source >= 0 && source <= kSourceDotnet ? kSourceNames[source] : "";
}

int32_t Log::parseLevel(const char* name) {
    // The flag is dropped here: an unknown name gives kInfo, and isLevelName() tells it from a
    // real "info".
    bool recognised;
    return parseLevelName(name, recognised);
}

bool Log::isLevelName(const char* name) {
    bool recognised;
    parseLevelName(name, recognised);
    return recognised;
}

void Log::flush() {
    Guard guard(this);
    // Pushes out the stdio buffer of an open file only; text in m_pending and a running repeat
    // count stay as they are.
    if (m_file != nullptr) {
        std::fflush(m_file);
    }
}

}  // namespace util
