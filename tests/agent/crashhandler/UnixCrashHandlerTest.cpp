// The crash handler. Signal dispositions are process state: this binary keeps them to itself, and every real
// crash happens in a forked child whose end (exit status or signal) and report (its log file and its output)
// the test checks. The crashing functions are exported (the binary is linked with its symbols exported), so
// that the report's stack trace can name them.

#include "agent/crashhandler/UnixCrashHandler.h"

#include <apr_pools.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../ConfigTestSupport.h"
#include "agent/crashhandler/CrashReportHook.h"
#include "agent/crashhandler/SignalActionPolicy.h"
#include "support/ChildProcess.h"
#include "support/SanitizerBuild.h"
#include "support/TestHelpers.h"
#include "util/Exceptions.h"
#include "util/Log.h"

// ---- the crashing functions (exported, not inlined)

extern "C" __attribute__((noinline, visibility("default"))) void qvCrashBySegmentationFault(
    volatile int* target) {
    *target = 1;
}

// The volatile read keeps the compiler from knowing the divisor, so the division is really carried
// out at run time and traps.
extern "C" __attribute__((noinline, visibility("default"))) int qvCrashByDivisionByZero(
    volatile int* divisor) {
    return 1000 / *divisor;
}

// Reading a mapped page that lies wholly past the end of its file raises SIGBUS; the volatile
// access keeps the read in place.
extern "C" __attribute__((noinline, visibility("default"))) int qvCrashByBusError(
    volatile const char* mapped) {
    return mapped[0];
}

extern "C" __attribute__((noinline, visibility("default"))) void qvCrashByAbort() {
    abort();
}

extern "C" __attribute__((noinline, visibility("default"))) void qvCrashByTermination() {
    // The signal goes to the process itself. When the handler lets the process go on, kill()
    // returns and so does this function, unlike after a real fault.
    kill(getpid(), SIGTERM);
    // Keeps the call from becoming a jump (the function would leave the stack before the signal).
    asm volatile("" ::: "memory");
}

// Recurses until the stack runs out (the limit is out of reach: the compiler sees an end).
extern "C" __attribute__((noinline, visibility("default"))) int qvCrashByStackOverflow(int depth) {
    // The volatile array makes each call use at least 512 bytes of stack, so a stack of 1 MiB is
    // used up within 1048576 / 512 = 2048 calls.
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == -1) {
        return frame[0];
    }
    // Adding to the result after the call keeps this from becoming a tail call, which would reuse
    // the frame and never exhaust the stack.
    return qvCrashByStackOverflow(depth + 1) + frame[0];
}

namespace {

using agent::crashhandler::CrashReportHook;
using agent::crashhandler::SignalActionPolicy;
using agent::crashhandler::UnixCrashHandler;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and that
// has to be the test itself.
#define SKIP_UNDER_SANITIZERS()                                                                      \
    if (testsupport::isSanitizerBuild()) {                                                           \
        GTEST_SKIP()                                                                                 \
            << "the sanitizer's own fault handlers and stack unwinding interfere with real crashes"; \
    }

void writeText(const char* text) {
    // Called from signal handlers, where write() is allowed and buffered stdio is not. The result
    // is taken into a variable because some C libraries warn when it is dropped.
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// The same action code for every signal (or per signal), counting the custom actions.
class TablePolicy : public SignalActionPolicy {
public:
    explicit TablePolicy(int32_t code) {
        for (int32_t& entry : m_codes) {
            entry = code;
        }
    }
    // The signal number indexes the table directly without a check, so it must be below
    // kMaxSignal. Returning the policy allows calls to be chained.
    TablePolicy& set(int32_t signal, int32_t code) {
        m_codes[signal] = code;
        return *this;
    }
    int32_t getSignalAction(int32_t signal) override {
        // The count lets the tests check that the handler asks once for each of its signals when
        // it is built.
        ++m_asked;
        return m_codes[signal];
    }
    void handleCustomAction() override {
        ++m_customActions;
        writeText("custom action\n");
    }

    int32_t m_codes[UnixCrashHandler::kMaxSignal];
    int m_asked = 0;
    // Changed inside a signal handler, so volatile makes the test read it anew after raise().
    volatile int m_customActions = 0;
};

// Adds the working directory to the report, as the crashing thread sees it.
class DirectoryHook : public CrashReportHook {
public:
    void writeReport(util::Log*) override {
        char directory[1024];
        writeText("report hook in ");
        // The directory is read at the time of the report. That shows whether the handler has
        // already changed into the dump directory.
        writeText(getcwd(directory, sizeof directory) != nullptr ? directory : "?");
        writeText("\n");
    }
};

// A hook that crashes itself (after saying so each time it runs).
class CrashingHook : public CrashReportHook {
public:
    void writeReport(util::Log*) override {
        // Written before the crash, so the number of these lines equals the number of times the
        // hook was entered.
        writeText("crashing hook\n");
        // The pointer itself is volatile too: the compiler cannot see that it is null and drop or
        // replace the store.
        static volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
};

std::string currentDirectory() {
    char directory[1024];
    return getcwd(directory, sizeof directory) != nullptr ? directory : "";
}

// The C library adds its return trampoline flag to every disposition it installs.
constexpr int kRestorerFlag = 0x04000000;

bool sameAction(const struct sigaction& a, const struct sigaction& b) {
    // On Linux sa_handler and sa_sigaction share their storage, so comparing one covers both kinds
    // of handler. The signal masks are not compared.
    return a.sa_handler == b.sa_handler && (a.sa_flags & ~kRestorerFlag) == (b.sa_flags & ~kRestorerFlag);
}

struct sigaction currentAction(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    // A null new action makes sigaction() a pure query that leaves the disposition alone.
    sigaction(signal, nullptr, &action);
    return action;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    // The search moves on by one character after a match, so overlapping matches count as well:
    // "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class UnixCrashHandlerTest : public testsupport::LogFixture {
protected:
    UnixCrashHandlerTest() : LogFixture(util::Log::kNone) {}

    // A log (quiet on the console) that writes every level into a file of the temporary directory.
    std::unique_ptr<util::Log> openLog(const std::string& name) {
        std::unique_ptr<util::Log> log(new util::Log(m_pool));
        log->setConsoleLevel(util::Log::kNone);
        log->setFileLevel(util::Log::kFinest);
        EXPECT_EQ(0, log->setFile(false, util::String(m_dir.file(name).c_str()), 0, false, false));
        // Logging a line before the check makes sure that the file is in use. Tests that fork
        // afterwards hand this open log on to the child.
        log->log(util::Log::kInfo, "log opened");
        EXPECT_TRUE(log->isFileOpen());
        return log;
    }

    testsupport::TempDir m_dir;
};

// ---- installation and removal

TEST_F(UnixCrashHandlerTest, LimitsAreFormattedInFull) {
    EXPECT_STREQ("unlimited", UnixCrashHandler::formatLimit(RLIM_INFINITY).c_str());
    EXPECT_STREQ("0", UnixCrashHandler::formatLimit(0).c_str());
    EXPECT_STREQ("1048576", UnixCrashHandler::formatLimit(1048576).c_str());
    // With an rlim_t of 32 bits the value below, 5 * 2^30, would already be cut by the cast.
    if (sizeof(rlim_t) >= 8) {
        // Past 32 bits: printed with %lld, not cut by %d.
        EXPECT_STREQ("5368709120", UnixCrashHandler::formatLimit(static_cast<rlim_t>(5368709120ULL)).c_str());
    }
}

TEST_F(UnixCrashHandlerTest, PolicyOfZeroInstallsNothing) {
    std::vector<struct sigaction> before;
    for (int32_t i = 0; i < UnixCrashHandler::kSignalCount; ++i) {
        before.push_back(currentAction(UnixCrashHandler::kSignals[i]));
    }
    TablePolicy policy(SignalActionPolicy::kActionNone);
    {
        UnixCrashHandler handler(m_log, util::String(), &policy, true, nullptr);
        // The policy is asked about each signal even though its answers lead to no installation.
        EXPECT_EQ(UnixCrashHandler::kSignalCount, policy.m_asked);
        for (int32_t i = 0; i < UnixCrashHandler::kSignalCount; ++i) {
            EXPECT_TRUE(sameAction(before[i], currentAction(UnixCrashHandler::kSignals[i])))
                << UnixCrashHandler::kSignals[i];
            EXPECT_EQ(0, handler.getSignalAction(UnixCrashHandler::kSignals[i]));
        }
    }
    // Checked again after the destructor: removal must leave alone the signals that were never
    // installed.
    for (int32_t i = 0; i < UnixCrashHandler::kSignalCount; ++i) {
        EXPECT_TRUE(sameAction(before[i], currentAction(UnixCrashHandler::kSignals[i])));
    }
}

// Does nothing; its address serves as a previous disposition that cannot be confused with the
// default one.
void previousUsr1Handler(int) {}

TEST_F(UnixCrashHandlerTest, RemovalRestoresThePreviousDispositions) {
    struct sigaction own;
    std::memset(&own, 0, sizeof own);
    own.sa_handler = &previousUsr1Handler;
    sigemptyset(&own.sa_mask);
    struct sigaction original;
    // The disposition found here is kept in original and put back at the end, since the later
    // tests run in the same process.
    ASSERT_EQ(0, sigaction(SIGUSR1, &own, &original));
    const struct sigaction termBefore = currentAction(SIGTERM);
    const struct sigaction busBefore = currentAction(SIGBUS);
    TablePolicy policy(SignalActionPolicy::kActionContinue);
    // One signal gets a different action, so that the flags of a continued and of a dumping signal
    // can be compared below.
    policy.set(SIGTERM, SignalActionPolicy::kActionCoreDump);
    {
        UnixCrashHandler handler(m_log, util::String(), &policy, true, nullptr);
        EXPECT_EQ(UnixCrashHandler::kSignalCount, policy.m_asked);
        const struct sigaction usr1 = currentAction(SIGUSR1);
        EXPECT_EQ(&agent::crashhandler::onCrashSignal, usr1.sa_sigaction);
        EXPECT_NE(0, usr1.sa_flags & SA_SIGINFO);
        EXPECT_EQ(0, usr1.sa_flags & SA_RESETHAND);
        // SA_RESETHAND puts the default disposition back as the handler is entered, so the signal
        // raised again ends the process with a dump. A continued signal must not have it, or its
        // second arrival would end the process.
        EXPECT_NE(0, currentAction(SIGTERM).sa_flags & SA_RESETHAND);
        // Not among the handler's signals.
        EXPECT_TRUE(sameAction(busBefore, currentAction(SIGBUS)));
        // Installing again keeps the disposition from before the first installation.
        handler.installSignal(SIGUSR1);
    }
    // Had the repeated installation saved the disposition it found, this would be onCrashSignal,
    // the handler's own function.
    EXPECT_EQ(&previousUsr1Handler, currentAction(SIGUSR1).sa_handler);
    EXPECT_TRUE(sameAction(termBefore, currentAction(SIGTERM)));
    sigaction(SIGUSR1, &original, nullptr);
}

TEST_F(UnixCrashHandlerTest, OneHandlerPerProcess) {
    TablePolicy policy(SignalActionPolicy::kActionNone);
    {
        UnixCrashHandler first(m_log, util::String(), &policy, true, nullptr);
        // The constructor throws, so no second object exists and no destructor runs that could
        // undo the work of the first handler.
        EXPECT_THROW(UnixCrashHandler(m_log, util::String(), &policy, true, nullptr),
                     util::IllegalStateException);
    }
    // Once the first is gone, another may come.
    UnixCrashHandler next(m_log, util::String(), &policy, true, nullptr);
}

// ---- signals that the process survives

TEST_F(UnixCrashHandlerTest, DroppedSignalChangesNothing) {
    TablePolicy policy(SignalActionPolicy::kActionNone);
    // Under code 1 the handler is installed but drops the signal: no report, no custom action and
    // no end of the process.
    policy.set(SIGUSR1, 1);
    const std::string directory = currentDirectory();
    UnixCrashHandler handler(m_log, util::String(m_dir.path().c_str()), &policy, true, nullptr);
    // Lets log lines of every level through to the console, so that a report would be seen in the
    // captured output.
    m_log->setConsoleLevel(util::Log::kFinest);
    testing::internal::CaptureStderr();
    // raise() returns after the handler has run on this thread, so the capture below holds
    // everything it wrote.
    raise(SIGUSR1);
    const std::string output = testing::internal::GetCapturedStderr();
    m_log->setConsoleLevel(util::Log::kNone);
    EXPECT_EQ("", output);
    // Only the paths that dump core change into the dump directory.
    EXPECT_EQ(directory, currentDirectory());
}

TEST_F(UnixCrashHandlerTest, CustomActionRunsWithoutAReport) {
    TablePolicy policy(SignalActionPolicy::kActionNone);
    policy.set(SIGUSR2, SignalActionPolicy::kActionCustom);
    DirectoryHook hook;
    // The hook is there to be noticed: a report would add its line, and the exact comparison of
    // the output would fail.
    UnixCrashHandler handler(m_log, util::String(m_dir.path().c_str()), &policy, true, &hook);
    m_log->setConsoleLevel(util::Log::kFinest);
    testing::internal::CaptureStderr();
    raise(SIGUSR2);
    const std::string output = testing::internal::GetCapturedStderr();
    m_log->setConsoleLevel(util::Log::kNone);
    EXPECT_EQ(1, policy.m_customActions);
    EXPECT_EQ("custom action\n", output);
}

TEST_F(UnixCrashHandlerTest, ContinuedSignalIsReportedAndTheProcessGoesOn) {
    std::unique_ptr<util::Log> log = openLog("crash.log");
    const std::string file = log->getFileName().c_str();
    TablePolicy policy(SignalActionPolicy::kActionNone);
    policy.set(SIGUSR1, SignalActionPolicy::kActionContinue);
    DirectoryHook hook;
    const std::string directory = currentDirectory();
    UnixCrashHandler handler(log.get(), util::String(m_dir.path().c_str()), &policy, true, &hook);
    testing::internal::CaptureStderr();
    raise(SIGUSR1);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(directory, currentDirectory());
    const std::string text = testsupport::readFile(file);
    const auto entries = configtest::parseEntries(text);
    const std::vector<std::string> expectedOrder = {
        "Caught signal: 10", "=> stack trace for the crashing process", "<end of stack trace>",
        "=> memory map for the crashing process:", "<end of memory map>"};
    size_t next = 0;
    // The expected lines are searched in order and other entries may stand between them. The index
    // moves on only at a match, so it reaches 5 only when all five came in this order, the first
    // as a warning and the rest as severe.
    for (const auto& entry : entries) {
        if (next < expectedOrder.size() && entry.text == expectedOrder[next]) {
            EXPECT_EQ(next == 0 ? "warning" : "severe", entry.level) << entry.text;
            ++next;
        }
    }
    EXPECT_EQ(expectedOrder.size(), next) << text;
    // Linux marks the main thread's stack with this name in the memory map, so it shows that real
    // map lines arrived and not just the heading.
    EXPECT_NE(std::string::npos, text.find("[stack]")) << text;
    // The frames went into the file and to standard error, the hook's part after the report. The handler
    // the system called is among them (the frame of the report's own function may give way to the
    // interrupted instruction, depending on what wraps backtrace).
    EXPECT_NE(std::string::npos, text.find("onCrashSignal")) << text;
    EXPECT_NE(std::string::npos, output.find("onCrashSignal")) << output;
    EXPECT_NE(std::string::npos, output.find("report hook in " + directory)) << output;
}

TEST_F(UnixCrashHandlerTest, WithoutALogOnlyTheFramesAreWritten) {
    TablePolicy policy(SignalActionPolicy::kActionNone);
    policy.set(SIGUSR1, SignalActionPolicy::kActionContinue);
    // A null log is accepted. The frames go to standard error by themselves, while the headings
    // and the signal line need the log.
    UnixCrashHandler handler(nullptr, util::String(), &policy, true, nullptr);
    testing::internal::CaptureStderr();
    raise(SIGUSR1);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("onCrashSignal")) << output;
    EXPECT_EQ(std::string::npos, output.find("Caught signal")) << output;
    EXPECT_EQ(std::string::npos, output.find("stack trace")) << output;
}

// ---- the core file size limit (in children: the limit is process state)

TEST_F(UnixCrashHandlerTest, CoreFileLimitIsRaisedUnlessKept) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "raised");
        const testsupport::ChildResult result = testsupport::runInChild([&] {
            struct rlimit limit = {0, RLIM_INFINITY};
            getrlimit(RLIMIT_CORE, &limit);
            // The soft limit starts at 0 in both cases, so a raised limit can be told from one
            // that was left alone.
            limit.rlim_cur = 0;
            setrlimit(RLIMIT_CORE, &limit);
            m_log->setConsoleLevel(util::Log::kFinest);
            TablePolicy policy(SignalActionPolicy::kActionNone);
            UnixCrashHandler handler(m_log, util::String(), &policy, keep, nullptr);
            getrlimit(RLIMIT_CORE, &limit);
            std::printf("soft limit %s\n", UnixCrashHandler::formatLimit(limit.rlim_cur).c_str());
            // Flushed at once, so that the line reaches the output however the child ends.
            std::fflush(stdout);
            return 0;
        });
        ASSERT_TRUE(result.finished && result.exited && result.exitCode == 0) << result.describe();
        const auto infos = configtest::textsAt(configtest::parseEntries(result.output), "info");
        const auto fines = configtest::textsAt(configtest::parseEntries(result.output), "fine");
        // This line comes with either setting; what differs is the info line about the limit.
        EXPECT_EQ(std::vector<std::string>{"Unix Crash Dump Handler initialized"}, fines);
        if (keep) {
            EXPECT_TRUE(infos.empty()) << result.output;
            EXPECT_NE(std::string::npos, result.output.find("soft limit 0\n")) << result.output;
            continue;
        }
        ASSERT_EQ(1u, infos.size()) << result.output;
        // The result depends on the rights of the user who runs the tests. A process may raise its
        // hard limit only with the privilege for it, so both the success and the refusal count as
        // correct, provided that the log says which one happened.
        if (infos[0].find("Adapted core file size limit to rlim_cur: unlimited, rlim_max: unlimited (as in: "
                          "ulimit -c unlimited) to ensure core dump creation") == 0) {
            EXPECT_NE(std::string::npos, result.output.find("soft limit unlimited\n")) << result.output;
        } else {
            // Without the privilege to raise the hard limit.
            EXPECT_EQ(0u,
                      infos[0].find("Failed to adapt core file size limit, setrlimit failed with error[1]:"))
                << infos[0];
        }
    }
}

// ---- real crashes, each way, under each action

enum class Crash { kSegmentationFault, kDivisionByZero, kBusError, kAbort, kTermination };

// One way to crash, with the signal it raises and the name to be found in the stack trace. The
// fault flag separates signals that come back when the handler returns, because the instruction
// runs again, from those after which the process can move on.
struct CrashKind {
    Crash crash;
    int signal;
    const char* function;
    // Raised by the processor at an instruction (cannot be continued).
    bool fault;
};

const CrashKind kCrashes[] = {
    {Crash::kSegmentationFault, SIGSEGV, "qvCrashBySegmentationFault", true},
    {Crash::kDivisionByZero, SIGFPE, "qvCrashByDivisionByZero", true},
    {Crash::kBusError, SIGBUS, "qvCrashByBusError", true},
    {Crash::kAbort, SIGABRT, "qvCrashByAbort", false},
    {Crash::kTermination, SIGTERM, "qvCrashByTermination", false},
};

// Runs the crash in the calling (child) process; returns only when the process goes on.
int crash(Crash kind, const std::string& scratch) {
    // As the pointer and the zero are volatile, the compiler cannot foresee the crash and remove
    // the code around it.
    static volatile int* volatile nowhere = nullptr;
    static volatile int zero = 0;
    switch (kind) {
        case Crash::kSegmentationFault:
            qvCrashBySegmentationFault(nowhere);
            break;
        case Crash::kDivisionByZero:
            return qvCrashByDivisionByZero(&zero);
        case Crash::kBusError: {
            // A page of a mapping beyond the end of its (empty) file.
            const int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
            if (mapped == MAP_FAILED) {
                // The value becomes the child's exit code. It differs from 0 and from 128 plus a
                // signal, so a failed mapping is not taken for an expected outcome.
                return 50;
            }
            return qvCrashByBusError(static_cast<volatile const char*>(mapped));
        }
        case Crash::kAbort:
            qvCrashByAbort();
            break;
        case Crash::kTermination:
            qvCrashByTermination();
            break;
    }
    return 0;
}

// How the child should end: value is an exit code when exited is set and the number of the ending
// signal otherwise.
struct Outcome {
    bool exited;
    int value;  // exit code or signal
    bool report;
};

// Works out the end from the signal and the action code. SIGBUS is not among the handler's
// signals, so it behaves as if not installed under each code. SIGTERM under the exit action gives
// exit code 128 + 15 = 143, and SIGFPE gives 128 + 8 = 136.
Outcome expectedOutcome(const CrashKind& kind, int32_t code) {
    if (kind.signal == SIGBUS || code == SignalActionPolicy::kActionNone) {
        // Not installed: the default action.
        return Outcome{false, kind.signal, false};
    }
    // Dropping a signal and the custom action leave no report.
    const bool report = code == SignalActionPolicy::kActionContinue ||
                        code == SignalActionPolicy::kActionExit ||
                        code == SignalActionPolicy::kActionCoreDump;
    if (code == SignalActionPolicy::kActionExit) {
        return Outcome{true, 128 + kind.signal, true};
    }
    if (code == SignalActionPolicy::kActionCoreDump || kind.fault || kind.signal == SIGABRT) {
        // A fault cannot go on; abort ends the process itself when the handler returns.
        return Outcome{false, kind.signal, report};
    }
    // What remains is SIGTERM when dropped, continued or handled by the custom action: crash()
    // returns 0, and that is the child's exit code.
    return Outcome{true, 0, report};
}

TEST_F(UnixCrashHandlerTest, EachCrashUnderEachAction) {
    SKIP_UNDER_SANITIZERS();
    const int32_t codes[] = {SignalActionPolicy::kActionNone,     1,
                             SignalActionPolicy::kActionContinue, SignalActionPolicy::kActionExit,
                             SignalActionPolicy::kActionCoreDump, SignalActionPolicy::kActionCustom};
    // A directory of its own, different from the working directory, so the line of the hook tells
    // which of the two the process was in.
    const std::string dumps = m_dir.file("dumps");
    ASSERT_EQ(0, mkdir(dumps.c_str(), 0700));
    int run = 0;
    for (const CrashKind& kind : kCrashes) {
        for (int32_t code : codes) {
            const std::string trace = std::string(kind.function) + " under action " + std::to_string(code);
            SCOPED_TRACE(trace);
            // A new log file for each of the 5 * 6 = 30 runs, so the counts below refer to a
            // single crash.
            std::unique_ptr<util::Log> log = openLog("crash" + std::to_string(++run) + ".log");
            const std::string file = log->getFileName().c_str();
            const std::string scratch = m_dir.file("mapped" + std::to_string(run));
            // The parent opened the log and the child inherits it, so the parent knows the name of
            // the file even when the child dies without a word.
            const testsupport::ChildResult result = testsupport::runInChild([&] {
                // No core files from these crashes.
                struct rlimit none = {0, 0};
                setrlimit(RLIMIT_CORE, &none);
                TablePolicy policy(code);
                DirectoryHook hook;
                UnixCrashHandler handler(log.get(), util::String(dumps.c_str()), &policy, true, &hook);
                return crash(kind.crash, scratch);
            });
            log.reset();
            const Outcome expected = expectedOutcome(kind, code);
            ASSERT_TRUE(result.finished) << result.describe();
            if (expected.exited) {
                EXPECT_TRUE(result.exited && result.exitCode == expected.value) << result.describe();
            } else {
                EXPECT_TRUE(result.signalled && result.termSignal == expected.value) << result.describe();
            }
            const std::string text = testsupport::readFile(file);
            const std::string caught = "Caught signal: " + std::to_string(kind.signal);
            // SIGBUS is left out because its handler is not installed, so nobody can write the
            // message about a fault that cannot go on.
            const bool fault = kind.fault && kind.signal != SIGBUS;
            if (!expected.report) {
                EXPECT_EQ(std::string::npos, text.find("Caught signal")) << text;
                // A dropped or custom-handled fault ends the process all the same.
                EXPECT_EQ(fault && code != SignalActionPolicy::kActionNone ? 1 : 0,
                          countOf(text, "cannot be continued - ending the process"))
                    << text;
                EXPECT_EQ(std::string::npos, result.output.find("report hook")) << result.output;
                // Exactly once: a fault whose handler merely returned would run into the same
                // instruction again and repeat the custom action without end.
                EXPECT_EQ(code == SignalActionPolicy::kActionCustom && kind.signal != SIGBUS ? 1 : 0,
                          countOf(result.output, "custom action\n"))
                    << result.output;
                continue;
            }
            EXPECT_NE(std::string::npos, text.find(caught)) << text;
            // Of the reporting actions only the core dump changes into the dump directory, and it
            // does so before the hook runs. The hook therefore names that directory here and
            // another one under the other actions.
            if (code == SignalActionPolicy::kActionCoreDump) {
                EXPECT_NE(std::string::npos, text.find(caught + ", a core dump should emerge at " + dumps))
                    << text;
                EXPECT_NE(std::string::npos, result.output.find("report hook in " + dumps + "\n"))
                    << result.output;
            } else {
                EXPECT_EQ(std::string::npos, result.output.find("report hook in " + dumps + "\n"))
                    << result.output;
                EXPECT_NE(std::string::npos, result.output.find("report hook in ")) << result.output;
            }
            EXPECT_NE(std::string::npos, text.find("=> stack trace for the crashing process")) << text;
            EXPECT_NE(std::string::npos, text.find(kind.function)) << text;
            EXPECT_NE(std::string::npos, text.find("<end of stack trace>")) << text;
            EXPECT_NE(std::string::npos, text.find("=> memory map for the crashing process:")) << text;
            EXPECT_NE(std::string::npos, text.find("[stack]")) << text;
            EXPECT_NE(std::string::npos, text.find("<end of memory map>")) << text;
            // A continued fault is reported first and then ended with this message. Under the exit
            // and core dump actions the process ends as requested, so the message must be missing.
            const bool endsFault = kind.fault && code == SignalActionPolicy::kActionContinue;
            EXPECT_EQ(endsFault ? 1 : 0, countOf(text, "cannot be continued - ending the process")) << text;
        }
    }
}

// A hook that crashes runs once: the report ends where the hook failed, and the signal's action is carried
// out as if the hook had returned (for a fault of the hook's own kind too).
TEST_F(UnixCrashHandlerTest, AReportHookThatCrashesRunsOnceAndTheActionStillHappens) {
    SKIP_UNDER_SANITIZERS();
    struct Case {
        Crash crash;
        int signal;
        int32_t code;
        bool exited;
        int value;
    };
    // The hook fails with SIGSEGV in each case. The second row is the hard one, since the first
    // signal is SIGSEGV as well and the handler has to tell the failure of the hook from the crash
    // it is reporting. The exit codes are 143, 139 and 134.
    const Case cases[] = {
        {Crash::kTermination, SIGTERM, SignalActionPolicy::kActionExit, true, 128 + SIGTERM},
        {Crash::kSegmentationFault, SIGSEGV, SignalActionPolicy::kActionExit, true, 128 + SIGSEGV},
        {Crash::kAbort, SIGABRT, SignalActionPolicy::kActionExit, true, 128 + SIGABRT},
        {Crash::kTermination, SIGTERM, SignalActionPolicy::kActionContinue, true, 0},
        {Crash::kTermination, SIGTERM, SignalActionPolicy::kActionCoreDump, false, SIGTERM},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + " under action " + std::to_string(c.code));
        std::unique_ptr<util::Log> log = openLog("hook" + std::to_string(++run) + ".log");
        const std::string file = log->getFileName().c_str();
        const testsupport::ChildResult result = testsupport::runInChild([&] {
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            // Every signal the hook may raise is handled with the same action.
            TablePolicy policy(c.code);
            CrashingHook hook;
            UnixCrashHandler handler(log.get(), util::String(), &policy, true, &hook);
            // The path is needed for the bus error alone, which is not among these cases, so no
            // file is created.
            return crash(c.crash, m_dir.file("unused"));
        });
        log.reset();
        ASSERT_TRUE(result.finished) << result.describe();
        if (c.exited) {
            EXPECT_TRUE(result.exited && result.exitCode == c.value) << result.describe() << result.output;
        } else {
            EXPECT_TRUE(result.signalled && result.termSignal == c.value) << result.describe() << result.output;
        }
        // A second line would mean that the failure of the hook started a new report, which would
        // run the hook again.
        EXPECT_EQ(1, countOf(result.output, "crashing hook\n")) << result.output;
        const std::string text = testsupport::readFile(file);
        // Also holds for the SIGSEGV row: the fault inside the hook is not logged as another
        // caught signal.
        EXPECT_EQ(1, countOf(text, "Caught signal: " + std::to_string(c.signal))) << text;
        EXPECT_EQ(1, countOf(text, "The crash report hook failed with signal 11")) << text;
        // The hook runs after the report proper, so its failure does not cost the stack trace or
        // the memory map.
        EXPECT_NE(std::string::npos, text.find("<end of memory map>")) << text;
    }
}

// A thread whose stack ran out still gets its report: the handler runs on an alternate stack.
TEST_F(UnixCrashHandlerTest, AStackOverflowIsReported) {
    SKIP_UNDER_SANITIZERS();
    std::unique_ptr<util::Log> log = openLog("overflow.log");
    const std::string file = log->getFileName().c_str();
    const testsupport::ChildResult result = testsupport::runInChild(
        [&] {
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            // A small stack runs out quickly.
            struct rlimit stack = {1024 * 1024, 1024 * 1024};
            // Linux checks the main thread's stack against the limit as it grows, so lowering the
            // limit works in a process that is already running. It is done in the child because
            // the hard limit cannot be raised again without privilege.
            setrlimit(RLIMIT_STACK, &stack);
            TablePolicy policy(SignalActionPolicy::kActionExit);
            DirectoryHook hook;
            UnixCrashHandler handler(log.get(), util::String(), &policy, true, &hook);
            return qvCrashByStackOverflow(0);
        },
        60000);
    log.reset();
    ASSERT_TRUE(result.finished) << result.describe();
    // Running out of stack arrives as SIGSEGV, so the exit action ends the child with 128 + 11 =
    // 139.
    EXPECT_TRUE(result.exited && result.exitCode == 128 + SIGSEGV) << result.describe();
    const std::string text = testsupport::readFile(file);
    EXPECT_NE(std::string::npos, text.find("Caught signal: 11")) << text;
    EXPECT_NE(std::string::npos, text.find("qvCrashByStackOverflow")) << text;
    EXPECT_NE(std::string::npos, text.find("<end of memory map>")) << text;
    EXPECT_NE(std::string::npos, result.output.find("report hook in ")) << result.output;
}

// A log file on descriptor 2 gets the frames once; a long memory map line arrives in pieces of 1023.
TEST_F(UnixCrashHandlerTest, LogOnStandardErrorAndLongMapLines) {
    SKIP_UNDER_SANITIZERS();
    // A mapped file whose path makes its memory map line longer than 1500 characters.
    std::string path = m_dir.path();
    // The path grows by 201 characters at a time, since a single name may usually have no more
    // than 255. It ends between 1500 and 1700 characters, and the file name adds 16.
    while (path.size() < 1500) {
        path += "/" + std::string(200, 'd');
        ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path.size();
    }
    path += "/mapped-file-end";
    ASSERT_TRUE(testsupport::writeFile(path, std::string(4096, 'm')));
    const testsupport::ChildResult result = testsupport::runInChild([&] {
        const int fd = open(path.c_str(), O_RDONLY);
        // The mapping stays in place until the child ends, because the memory map is read while
        // SIGUSR1 is being handled.
        void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            return 50;
        }
        // A newly opened file gets the lowest free descriptor. With 0 and 1 in use, the log file
        // opened next therefore becomes descriptor 2.
        close(STDERR_FILENO);
        m_log->setFileLevel(util::Log::kFinest);
        m_log->setFile(false, util::String(m_dir.file("on-stderr.log").c_str()), 0, false, false);
        m_log->log(util::Log::kInfo, "log on descriptor 2");
        // Confirms that the log really took over descriptor 2; otherwise the test would pass
        // without having tried the case. Exit code 51 tells this failure from a failed mapping,
        // which gives 50.
        if (m_log->getFileStream() == nullptr || fileno(m_log->getFileStream()) != STDERR_FILENO) {
            return 51;
        }
        // The name travels to the parent on standard output, as standard error is now the log file
        // itself.
        std::printf("log file %s\n", m_log->getFileName().c_str());
        std::fflush(stdout);
        TablePolicy policy(SignalActionPolicy::kActionNone);
        policy.set(SIGUSR1, SignalActionPolicy::kActionContinue);
        UnixCrashHandler handler(m_log, util::String(), &policy, true, nullptr);
        raise(SIGUSR1);
        return 0;
    });
    ASSERT_TRUE(result.finished && result.exited && result.exitCode == 0) << result.describe();
    const size_t named = result.output.find("log file ");
    ASSERT_NE(std::string::npos, named) << result.output;
    // The name starts after the 9 characters of "log file " and ends at the line break.
    const std::string file = result.output.substr(named + 9, result.output.find('\n', named) - named - 9);
    const std::string text = testsupport::readFile(file);
    EXPECT_EQ(1, countOf(text, "<end of stack trace>")) << text;
    // Each frame once.
    EXPECT_EQ(1, countOf(text, "writeStackTrace")) << text;
    const auto entries = configtest::parseEntries(text);
    // The number of entries stands for "not found", which makes the ASSERT after the loop fail.
    size_t piece = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        // The first piece of the split line is full, 1023 characters, and holds at least one of
        // the long directory names.
        if (entries[i].text.size() == 1023 &&
            entries[i].text.find(std::string(200, 'd')) != std::string::npos) {
            piece = i;
            break;
        }
    }
    ASSERT_LT(piece + 1, entries.size()) << text;
    const std::string whole = entries[piece].text + entries[piece + 1].text;
    // A memory map line ends with its path, so in the joined text the path must begin exactly its
    // own length before the end. A character lost or added at the cut would break the match. Two
    // pieces are enough: they hold up to 2046 characters, and the path has at most 1716.
    EXPECT_EQ(whole.size() - path.size(), whole.find(path)) << whole;
}

}  // namespace
