#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>

#include "agent/crashhandler/CrashHandler.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {
namespace crashhandler {

class CrashReportHook;
class SignalActionPolicy;

// The process's handler of fatal and terminating signals. For each signal of its table the policy gives an
// action code (SignalActionPolicy); an installed signal writes a crash report into the log - the signal, the
// symbolised stack of the crashing thread and the process's memory map, then the report hook's part - and
// then goes on, ends the process with 128 + the signal, or takes the signal's default action (a core dump
// for the core-dumping signals) in the dump directory. It can raise the core file size limit so that a core
// dump can emerge. One handler per process; a second one while the first lives is refused.
//
// Signal safety: from the signal to the end of the process the handler makes only async-signal-safe calls.
// Report lines are formatted into buffers on the stack and written with write(2) to the descriptor of the
// log's file, opened before the crash, and to standard error, as the log's thresholds say; nothing
// allocates, no stdio stream is used and the log's lock is not taken (the crashing thread may hold it).
// Reports of threads that crash at the same time take turns on a report lock; a crash inside a report on
// the same thread skips the rest of that report, and a turn that does not come within a bound is not waited
// for. The report hook runs under the lock (never while it is another thread's) and at most once per
// signal: a signal the hook itself raises ends the hook's part and the handler goes on with the action of
// the signal it was reporting. The handlers run on the thread's alternate signal stack where it has one; the
// handler gives one to the thread that makes it.
//
// A SIGSEGV, SIGBUS, SIGILL or SIGFPE raised by the processor cannot be continued (the instruction would only
// fault again): for such a signal whose action would go on, the handler ends the process through the
// signal's default action after the report.
class UnixCrashHandler : public CrashHandler {
public:
    // The signals the handler installs, in the order of installation (SIGBUS, SIGTRAP and SIGALRM are not
    // among them).
    static const int32_t kSignals[];
    static const int32_t kSignalCount;
    // Action codes are kept for signals 0 to kMaxSignal - 1.
    static constexpr int32_t kMaxSignal = 64;
    // Frames of a stack trace.
    static constexpr int32_t kMaxFrames = 100;
    // Length of a memory map line piece (and of a report line's text).
    static constexpr int32_t kLineSize = 1024;
    // How long a crashing thread waits for another thread's report, in milliseconds.
    static constexpr int32_t kReportWaitMillis = 2000;
    // The alternate signal stack of the thread that makes the handler.
    static constexpr size_t kAlternateStackSize = 128 * 1024;

    // Installs the handler for every signal of the table whose action code is not 0 and, unless
    // keepCoreFileLimit, raises the core file size limit. log (may be null: nothing is logged, the stack
    // frames still go to standard error), policy and reportHook (may be null) are not owned and must outlive
    // the handler. Throws util::IllegalStateException when another handler exists.
    UnixCrashHandler(util::Log* log, const util::String& dumpDirectory, SignalActionPolicy* policy,
                     bool keepCoreFileLimit, CrashReportHook* reportHook);
    // Puts back the disposition every installed signal had before the handler installed it.
    ~UnixCrashHandler() override;

    // Installs every signal of the table, then (unless keepCoreFileLimit) raises the core file size limit.
    void install(bool keepCoreFileLimit);
    // Asks the policy for the signal's action code and installs the handler for it (code 0: nothing); the
    // first installation of a signal keeps its previous disposition.
    void installSignal(int32_t signal);
    // Sets the soft and the hard core file size limit to unlimited; true when that worked.
    bool raiseCoreFileLimit();
    // "unlimited" for RLIM_INFINITY, else the number ("%lld").
    static util::String formatLimit(rlim_t limit);

    // Carries out the signal's action code (inside the signal handler).
    void handleSignal(int32_t signal, siginfo_t* info, void* userContext);
    // Calls the report hook, when there is one.
    void runReportHook(util::Log* log);

    int32_t getSignalAction(int32_t signal) const;
    const util::String& getDumpDirectory() const { return m_dumpDirectory; }

private:
    // For a signal whose action would go on: a fault raised by the processor ends the process instead.
    void endIfFault(int32_t signal, const siginfo_t* info);
    // Changes into the dump directory (when one is set) before a core dump.
    void enterDumpDirectory();
    // Gives the calling thread an alternate signal stack when it has none, so that a report can be written
    // after its stack ran out (the handlers run with SA_ONSTACK), and takes it back at the end when the
    // same thread ends the handler.
    void installAlternateStack();
    void removeAlternateStack();

    util::Log* m_log;
    util::String m_dumpDirectory;
    SignalActionPolicy* m_policy;
    int32_t m_actions[kMaxSignal];
    CrashReportHook* m_reportHook;
    // The disposition each signal had before the handler first installed it.
    struct sigaction m_savedActions[kMaxSignal];
    bool m_saved[kMaxSignal];
    void* m_alternateStack = nullptr;
    pid_t m_alternateStackThread = 0;
};

// The handler the operating system calls (three-argument form): forwards to the current handler.
void onCrashSignal(int signal, siginfo_t* info, void* userContext);
// The stack trace section of a report (the signal information is not used).
void writeStackTrace(util::Log* log, siginfo_t* info, void* userContext);
// The memory map section of a report.
void writeMemoryMap(util::Log* log);

}  // namespace crashhandler
}  // namespace agent
