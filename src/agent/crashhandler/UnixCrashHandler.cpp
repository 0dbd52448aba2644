#include "agent/crashhandler/UnixCrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/crashhandler/CrashReportHook.h"
#include "agent/crashhandler/SignalActionPolicy.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace agent {
namespace crashhandler {

const int32_t UnixCrashHandler::kSignals[] = {SIGABRT, SIGFPE,  SIGHUP,    SIGILL,  SIGINT,  SIGPIPE,
                                              SIGQUIT, SIGSEGV, SIGTERM,   SIGUSR1, SIGUSR2, SIGIO,
                                              SIGPROF, SIGSYS,  SIGVTALRM, SIGXCPU, SIGXFSZ};
const int32_t UnixCrashHandler::kSignalCount = static_cast<int32_t>(sizeof kSignals / sizeof kSignals[0]);

namespace {

// Everything below runs inside signal handlers unless said otherwise: async-signal-safe calls only.

// The process's one handler; null when there is none.
std::atomic<UnixCrashHandler*> g_current{nullptr};
// The kernel thread id of the thread whose report holds the report lock; 0 when it is free.
std::atomic<pid_t> g_reportOwner{0};
// The thread whose report hook runs, 0 when none does, and where a signal of that thread inside the hook
// returns to (the hook's report turn guards both).
std::atomic<pid_t> g_hookThread{0};
sigjmp_buf g_hookReturn;
// The memory map's line piece and read buffer, used under the report lock only.
char g_mapLine[UnixCrashHandler::kLineSize];
char g_mapRead[4096];

// Text built in a caller's buffer, cut at its end (always terminated).
class SignalSafeText {
public:
    SignalSafeText(char* buffer, size_t size) : m_buffer(buffer), m_size(size) { m_buffer[0] = '\0'; }

    SignalSafeText& add(const char* text) { return add(text, text != nullptr ? std::strlen(text) : 0); }
    SignalSafeText& add(const char* text, size_t length) {
        for (size_t i = 0; i < length && m_length + 1 < m_size; ++i) {
            m_buffer[m_length++] = text[i];
        }
        m_buffer[m_length] = '\0';
        return *this;
    }
    SignalSafeText& addNumber(int64_t value, int width = 0) {
        char digits[24];
        int count = 0;
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0 && count < static_cast<int>(sizeof digits));
        if (value < 0) {
            add("-", 1);
        }
        for (int i = count; i < width; ++i) {
            add("0", 1);
        }
        while (count > 0) {
            add(&digits[--count], 1);
        }
        return *this;
    }

    const char* text() const { return m_buffer; }
    size_t length() const { return m_length; }

private:
    char* m_buffer;
    size_t m_size;
    size_t m_length = 0;
};

void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// The descriptor of the log's open file, -1 when none is open. The stream was opened before the crash;
// fileno reads its descriptor without a lock.
int logDescriptor(util::Log* log) {
    FILE* file = log != nullptr ? log->getFileStream() : nullptr;
    return file != nullptr ? fileno(file) : -1;
}

// "YYYY-MM-DD HH:MM:SS UTC" of now (the civil date computed from the day count, without the C library's
// time zone code, which takes a lock).
void addUtcTime(SignalSafeText& text) {
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t seconds = static_cast<int64_t>(now.tv_sec);
    int64_t days = seconds / 86400;
    int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    text.addNumber(year, 4).add("-").addNumber(month, 2).add("-").addNumber(day, 2).add(" ");
    text.addNumber(secondOfDay / 3600, 2).add(":").addNumber(secondOfDay / 60 % 60, 2).add(":");
    text.addNumber(secondOfDay % 60, 2).add(" UTC");
}

// One report line in the log's line layout: into the log's file when the level reaches its file threshold,
// to standard error when it reaches the console threshold. Without a log nothing is written.
void writeLine(util::Log* log, int32_t level, const char* message, size_t messageLength) {
    if (log == nullptr || !log->isEnabled()) {
        return;
    }
    const int fileDescriptor = logDescriptor(log);
    const bool toFile = fileDescriptor >= 0 && level >= log->getFileLevel();
    const bool toConsole = level >= log->getConsoleLevel();
    if (!toFile && !toConsole) {
        return;
    }
    char buffer[UnixCrashHandler::kLineSize + 128];
    SignalSafeText line(buffer, sizeof buffer);
    addUtcTime(line);
    line.add(" ")
        .add(util::Log::getLevelName(level))
        .add(" [")
        .add(util::Log::getSourceName(log->getSource()));
    line.add("] ").add(message, messageLength).add("\n");
    if (toFile) {
        writeAll(fileDescriptor, line.text(), line.length());
    }
    if (toConsole && fileDescriptor != STDERR_FILENO) {
        writeAll(STDERR_FILENO, line.text(), line.length());
    }
}

void writeLine(util::Log* log, int32_t level, const char* message) {
    writeLine(log, level, message, std::strlen(message));
}

// A line of a fixed text followed by the description of an error number.
void writeErrorLine(util::Log* log, const char* prefix, int error) {
    char buffer[256];
    SignalSafeText text(buffer, sizeof buffer);
    const char* description = strerrordesc_np(error);
    text.add(prefix).add(description != nullptr ? description : "Unknown error");
    writeLine(log, util::Log::kSevere, text.text(), text.length());
}

// The report lock: reports of threads that crash at the same time take turns. A thread that crashes again
// inside its own report does not wait for itself, and a turn that does not come within the bound is not
// waited for (the report then goes out without the lock).
enum class ReportTurn { kTaken, kNested, kNotWaited };

pid_t currentThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

ReportTurn takeReportTurn() {
    const pid_t self = currentThreadId();
    for (int32_t waited = 0;; ++waited) {
        pid_t owner = 0;
        if (g_reportOwner.compare_exchange_strong(owner, self, std::memory_order_acquire)) {
            return ReportTurn::kTaken;
        }
        if (owner == self) {
            return ReportTurn::kNested;
        }
        if (waited >= UnixCrashHandler::kReportWaitMillis) {
            return ReportTurn::kNotWaited;
        }
        struct timespec step = {0, 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

void releaseReportTurn(ReportTurn turn) {
    if (turn == ReportTurn::kTaken) {
        g_reportOwner.store(0, std::memory_order_release);
    }
}

// Holds a turn for a scope.
class ReportSection {
public:
    ReportSection() : m_turn(takeReportTurn()) {}
    ~ReportSection() { releaseReportTurn(m_turn); }
    ReportSection(const ReportSection&) = delete;
    ReportSection& operator=(const ReportSection&) = delete;
    // False for a crash inside this thread's own report: the section is skipped.
    bool mayWrite() const { return m_turn != ReportTurn::kNested; }
    // The report lock is this section's.
    bool holdsLock() const { return m_turn == ReportTurn::kTaken; }

private:
    ReportTurn m_turn;
};

uintptr_t instructionPointer(const ucontext_t* context) {
#if defined(__x86_64__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_EIP]);
#else
    (void)context;
    return 0;
#endif
}

// A fault the processor raised at an instruction: returning from the handler would run it again.
bool isProcessorFault(int32_t signal, const siginfo_t* info) {
    if (signal != SIGSEGV && signal != SIGBUS && signal != SIGILL && signal != SIGFPE) {
        return false;
    }
    // Signals sent by kill, tgkill or sigqueue carry a code of 0 or below.
    return info == nullptr || info->si_code > 0;
}

void restoreDefaultAction(int32_t signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void writeSignalLine(util::Log* log, int32_t level, int32_t signal, const char* dumpDirectory) {
    char buffer[UnixCrashHandler::kLineSize];
    SignalSafeText text(buffer, sizeof buffer);
    text.add("Caught signal: ").addNumber(signal);
    if (dumpDirectory != nullptr) {
        text.add(", a core dump should emerge at ").add(dumpDirectory);
    }
    writeLine(log, level, text.text(), text.length());
}

}  // namespace

// ---- outside signal handlers

UnixCrashHandler::UnixCrashHandler(util::Log* log, const util::String& dumpDirectory,
                                   SignalActionPolicy* policy, bool keepCoreFileLimit,
                                   CrashReportHook* reportHook)
    : m_log(log), m_dumpDirectory(dumpDirectory), m_policy(policy), m_reportHook(reportHook) {
    for (int32_t i = 0; i < kMaxSignal; ++i) {
        m_actions[i] = SignalActionPolicy::kActionNone;
        m_saved[i] = false;
        std::memset(&m_savedActions[i], 0, sizeof m_savedActions[i]);
    }
    UnixCrashHandler* none = nullptr;
    if (!g_current.compare_exchange_strong(none, this, std::memory_order_acq_rel)) {
        throw util::IllegalStateException("A crash handler is installed already");
    }
    // The first backtrace loads the unwinder (which allocates); it must not happen inside a handler.
    void* frames[2];
    backtrace(frames, 2);
    try {
        installAlternateStack();
        install(keepCoreFileLimit);
    } catch (...) {
        removeAlternateStack();
        for (int32_t signal = 1; signal < kMaxSignal; ++signal) {
            if (m_saved[signal]) {
                sigaction(signal, &m_savedActions[signal], nullptr);
            }
        }
        g_current.store(nullptr, std::memory_order_release);
        throw;
    }
}

UnixCrashHandler::~UnixCrashHandler() {
    for (int32_t signal = 1; signal < kMaxSignal; ++signal) {
        if (m_saved[signal]) {
            sigaction(signal, &m_savedActions[signal], nullptr);
            m_saved[signal] = false;
        }
    }
    removeAlternateStack();
    UnixCrashHandler* self = this;
    g_current.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void UnixCrashHandler::installAlternateStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;  // the thread has one already (or it cannot be asked)
    }
    void* memory = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAlternateStackSize);
        return;
    }
    m_alternateStack = memory;
    m_alternateStackThread = currentThreadId();
}

void UnixCrashHandler::removeAlternateStack() {
    if (m_alternateStack == nullptr) {
        return;
    }
    // Only the thread that installed it can take it back; for another thread it stays (it may still be
    // used there).
    stack_t current;
    if (m_alternateStackThread == currentThreadId() && sigaltstack(nullptr, &current) == 0 &&
        current.ss_sp == m_alternateStack && (current.ss_flags & SS_ONSTACK) == 0) {
        stack_t disabled;
        std::memset(&disabled, 0, sizeof disabled);
        disabled.ss_flags = SS_DISABLE;
        if (sigaltstack(&disabled, nullptr) == 0) {
            munmap(m_alternateStack, kAlternateStackSize);
        }
    }
    m_alternateStack = nullptr;
}

void UnixCrashHandler::install(bool keepCoreFileLimit) {
    for (int32_t i = 0; i < kSignalCount; ++i) {
        installSignal(kSignals[i]);
    }
    if (!keepCoreFileLimit) {
        raiseCoreFileLimit();
    }
    if (m_log != nullptr && m_log->isLoggable(util::Log::kFine)) {
        m_log->log(util::Log::kFine, "Unix Crash Dump Handler initialized");
    }
}

void UnixCrashHandler::installSignal(int32_t signal) {
    if (signal <= 0 || signal >= kMaxSignal) {
        return;
    }
    const int32_t code =
        m_policy != nullptr ? m_policy->getSignalAction(signal) : SignalActionPolicy::kActionNone;
    m_actions[signal] = code;
    if (code == SignalActionPolicy::kActionNone) {
        return;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = &onCrashSignal;
    sigemptyset(&action.sa_mask);
    // On the thread's alternate stack where it has one: a thread whose stack ran out is reported too.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (code == SignalActionPolicy::kActionCoreDump) {
        action.sa_flags |= SA_RESETHAND;
    }
    if (!m_saved[signal]) {
        sigaction(signal, &action, &m_savedActions[signal]);
        m_saved[signal] = true;
    } else {
        sigaction(signal, &action, nullptr);
    }
}

bool UnixCrashHandler::raiseCoreFileLimit() {
    struct rlimit limit;
    limit.rlim_cur = RLIM_INFINITY;
    limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &limit) != 0) {
        const int error = errno;
        if (m_log != nullptr && m_log->isLoggable(util::Log::kInfo)) {
            m_log->logFormatted(util::Log::kInfo,
                                "Failed to adapt core file size limit, setrlimit failed with error[%d]:%s",
                                error, std::strerror(error));
        }
        return false;
    }
    getrlimit(RLIMIT_CORE, &limit);
    if (m_log != nullptr && m_log->isLoggable(util::Log::kInfo)) {
        const util::String current = formatLimit(limit.rlim_cur);
        const util::String maximum = formatLimit(limit.rlim_max);
        m_log->logFormatted(util::Log::kInfo,
                            "Adapted core file size limit to rlim_cur: %s, rlim_max: %s (as in: ulimit -c "
                            "unlimited) to ensure core dump creation",
                            current.c_str(), maximum.c_str());
    }
    return true;
}

util::String UnixCrashHandler::formatLimit(rlim_t limit) {
    if (limit == RLIM_INFINITY) {
        return util::String("unlimited");
    }
    util::String text;
    text.format("%lld", static_cast<long long>(limit));
    return text;
}

int32_t UnixCrashHandler::getSignalAction(int32_t signal) const {
    return signal > 0 && signal < kMaxSignal ? m_actions[signal] : SignalActionPolicy::kActionNone;
}

// ---- inside signal handlers

void onCrashSignal(int signal, siginfo_t* info, void* userContext) {
    const int savedErrno = errno;
    UnixCrashHandler* handler = g_current.load(std::memory_order_acquire);
    if (handler != nullptr) {
        handler->handleSignal(signal, info, userContext);
    } else if (isProcessorFault(signal, info)) {
        // No handler (any more): the fault takes its default action.
        restoreDefaultAction(signal);
    }
    errno = savedErrno;
}

void UnixCrashHandler::handleSignal(int32_t signal, siginfo_t* info, void* userContext) {
    if (g_hookThread.load(std::memory_order_acquire) == currentThreadId()) {
        // The report hook itself crashed: its part of the report ends here, and the signal it interrupted
        // is carried out as if the hook had returned. The hook never runs a second time.
        char buffer[128];
        SignalSafeText text(buffer, sizeof buffer);
        text.add("The crash report hook failed with signal ").addNumber(signal);
        writeLine(m_log, util::Log::kSevere, text.text(), text.length());
        siglongjmp(g_hookReturn, 1);
    }
    switch (getSignalAction(signal)) {
        case SignalActionPolicy::kActionContinue:
            writeSignalLine(m_log, util::Log::kWarning, signal, nullptr);
            writeStackTrace(m_log, info, userContext);
            writeMemoryMap(m_log);
            runReportHook(m_log);
            endIfFault(signal, info);
            return;
        case SignalActionPolicy::kActionExit:
            writeSignalLine(m_log, util::Log::kSevere, signal, nullptr);
            writeStackTrace(m_log, info, userContext);
            writeMemoryMap(m_log);
            runReportHook(m_log);
            _exit(128 + signal);
        case SignalActionPolicy::kActionCoreDump:
            enterDumpDirectory();
            writeSignalLine(m_log, util::Log::kWarning, signal, m_dumpDirectory.c_str());
            writeStackTrace(m_log, info, userContext);
            writeMemoryMap(m_log);
            runReportHook(m_log);
            // The disposition went back to the default on delivery. A fault the processor raised recurs at
            // its instruction when the handler returns and then takes the default action; any other signal
            // is sent again, stays blocked until the handler returns and then takes its default action.
            if (!isProcessorFault(signal, info)) {
                kill(getpid(), signal);
            }
            return;
        case SignalActionPolicy::kActionCustom:
            if (m_policy != nullptr) {
                m_policy->handleCustomAction();
            }
            endIfFault(signal, info);
            return;
        default:
            endIfFault(signal, info);
            return;
    }
}

void UnixCrashHandler::endIfFault(int32_t signal, const siginfo_t* info) {
    if (!isProcessorFault(signal, info)) {
        return;
    }
    char buffer[128];
    SignalSafeText text(buffer, sizeof buffer);
    text.add("Signal ").addNumber(signal).add(" cannot be continued - ending the process");
    writeLine(m_log, util::Log::kSevere, text.text(), text.length());
    enterDumpDirectory();
    // The instruction runs again when the handler returns and faults with the default action in place.
    restoreDefaultAction(signal);
}

void UnixCrashHandler::enterDumpDirectory() {
    if (!m_dumpDirectory.isEmpty()) {
        if (chdir(m_dumpDirectory.c_str()) != 0) {
            // Nothing to report from here; the dump lands in the working directory.
        }
    }
}

void UnixCrashHandler::runReportHook(util::Log* log) {
    if (m_reportHook == nullptr) {
        return;
    }
    // Hooks take turns with the reports of other threads, and never run inside this thread's own report.
    ReportSection section;
    if (!section.holdsLock()) {
        return;
    }
    // A fault inside the hook reaches the handler (also one of the kind being handled, which is blocked
    // here) and returns to this point.
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    sigaddset(&faults, SIGILL);
    sigaddset(&faults, SIGFPE);
    sigaddset(&faults, SIGABRT);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, nullptr, &saved);
    if (sigsetjmp(g_hookReturn, 1) == 0) {
        g_hookThread.store(currentThreadId(), std::memory_order_release);
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
        m_reportHook->writeReport(log);
    }
    g_hookThread.store(0, std::memory_order_release);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void writeStackTrace(util::Log* log, siginfo_t*, void* userContext) {
    ReportSection section;
    if (!section.mayWrite()) {
        return;
    }
    writeLine(log, util::Log::kSevere, "=> stack trace for the crashing process");
    ucontext_t current;
    const ucontext_t* context = static_cast<const ucontext_t*>(userContext);
    if (context == nullptr) {
        if (getcontext(&current) != 0) {
            writeErrorLine(log, "Could not get current context. Error: ", errno);
            return;
        }
        context = &current;
    }
    void* frames[UnixCrashHandler::kMaxFrames];
    const int count = backtrace(frames, UnixCrashHandler::kMaxFrames);
    // The frames hold return addresses, which lie behind their calls: one byte back names the calling
    // function also where its call is its last instruction (a call of abort or of another function that
    // does not return).
    for (int i = 0; i < count; ++i) {
        frames[i] = static_cast<char*>(frames[i]) - 1;
    }
    const uintptr_t interrupted = instructionPointer(context);
    if (interrupted != 0 && count > 1) {
        frames[1] = reinterpret_cast<void*>(interrupted);
    }
    if (count < 2) {
        writeErrorLine(log, "Could not backtrace. Error: ", errno);
        return;
    }
    // The frames bypass the log's layout and thresholds: into the log's file and to standard error.
    const int fileDescriptor = logDescriptor(log);
    if (fileDescriptor > 0) {
        backtrace_symbols_fd(frames, count, fileDescriptor);
    }
    if (fileDescriptor != STDERR_FILENO) {
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
    }
    writeLine(log, util::Log::kSevere, "<end of stack trace>");
}

void writeMemoryMap(util::Log* log) {
    ReportSection section;
    if (!section.mayWrite()) {
        return;
    }
    writeLine(log, util::Log::kSevere, "=> memory map for the crashing process:");
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        writeLine(log, util::Log::kSevere, "Unable to open /proc/self/maps");
        return;
    }
    // Lines in pieces of at most kLineSize - 1 characters, each without its newline.
    size_t pieceLength = 0;
    for (;;) {
        const ssize_t n = read(maps, g_mapRead, sizeof g_mapRead);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = g_mapRead[i];
            if (c == '\n') {
                writeLine(log, util::Log::kSevere, g_mapLine, pieceLength);
                pieceLength = 0;
                continue;
            }
            g_mapLine[pieceLength++] = c;
            if (pieceLength == UnixCrashHandler::kLineSize - 1) {
                writeLine(log, util::Log::kSevere, g_mapLine, pieceLength);
                pieceLength = 0;
            }
        }
    }
    if (pieceLength > 0) {
        writeLine(log, util::Log::kSevere, g_mapLine, pieceLength);
    }
    close(maps);
    writeLine(log, util::Log::kSevere, "<end of memory map>");
}

}  // namespace crashhandler
}  // namespace agent
