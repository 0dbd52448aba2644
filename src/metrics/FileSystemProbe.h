#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/FileSystemLook.h"
#include "metrics/FileSystemProbeProcess.h"
#include "util/Deadline.h"

namespace util {

class Log;

// Looks at mounted file systems (FileSystemLook) so that a mount that does not answer - a hard NFS mount
// whose server went away, a FUSE file system whose daemon hangs - holds neither the caller (the timer
// thread), nor any lock of the agent, nor the end of the agent's process. The caller waits at most a look's
// bound for each look and the pass's bound for all of them.
//
// The looks run in the probe program (qvfsprobe, FileSystemProbeProcess), a child process kept for the next
// looks. A look that does not come back within its bound is left to its process, which is killed and reaped
// later without waiting (a process that waits in the kernel for a file system ends only once that call
// returns, outside the agent's process); the mount is reported as not answering, and it is not looked at
// again until that process ended. A fresh process goes on with the other mounts; at most kMaxStuckLooks
// processes are ever left waiting, after which the mounts not looked at yet are reported as not answering.
// A program that ends or answers something else than a look fails that look (the mount is left out of the
// pass, as when its calls fail) and is replaced; after kMaxFailedPrograms such programs in a row, or when no
// program is found (findProgram), the looks run on threads of the probe instead, each line logged.
//
// On threads, a look that does not come back is left to its thread in the same way (no second thread waits
// on the mount until that look returned). What such a thread shares with the probe is reference counted, and
// the first thread left behind pins the agent core (util::pinCoreLibrary), so that it never returns into
// unmapped code. A thread left in a look keeps the process from ending until the look returns.
//
// Threads: look and the destructor are called by one thread at a time (the host metrics' collector).
class FileSystemProbe {
public:
    // Bounds (microseconds): one look, all looks of one pass, the start of the program (its greeting).
    static constexpr int64_t kLookWait = 1000000;
    static constexpr int64_t kPassWait = 3000000;
    static constexpr int64_t kStartWait = 5000000;
    // How long the end of the probe waits for an idle program to end (microseconds).
    static constexpr int64_t kStopWait = 500000;
    static constexpr int kMaxStuckLooks = 8;
    static constexpr int kMaxFailedPrograms = 3;
    // The probe program's file name, beside the agent core or the running program.
    static constexpr const char* kProgramName = "qvfsprobe";

    using Target = FileSystemLook::Target;
    using Look = FileSystemLook;

    struct Options {
        int64_t lookWait = kLookWait;
        int64_t passWait = kPassWait;
        int64_t startWait = kStartWait;
        int64_t stopWait = kStopWait;
        // Where the probe says which way it looks and what failed (null: nowhere).
        Log* log = nullptr;
        // The probe program; empty: findProgram's.
        std::string program;
        // No program: the looks run on threads.
        bool threadsOnly = false;
    };

    FileSystemProbe();
    explicit FileSystemProbe(const Options& options);
    // Ends an idle program (within kStopWait) and the probe's thread; a program or thread left in a look is
    // not waited for.
    ~FileSystemProbe();
    FileSystemProbe(const FileSystemProbe&) = delete;
    FileSystemProbe& operator=(const FileSystemProbe&) = delete;

    // Looks at every target; looks[i] for targets[i].
    void look(const std::vector<Target>& targets, std::vector<Look>& looks);
    // Looks given up and not come back yet.
    int stuckLooks() const;
    // The probe program's running process (0 when none) and the number of programs started: for tests.
    pid_t programProcess() const;
    int programsStarted() const { return m_programsStarted; }
    // The looks run on threads (no program found, or it failed too often).
    bool looksOnThreads() const { return m_mode == Mode::kThreads; }

    // The probe program (kProgramName) beside the agent core, else beside the running program (the launcher
    // of a host agent, whose core may have been downloaded elsewhere), that the trust rules accept: a regular
    // file of the effective user or root that neither group nor others may write, in a directory that
    // StoragePaths::isTrustedDirectory accepts. Empty when there is none; a refused one is logged.
    static std::string findProgram(Log* log);
    // Whether program may be run as the probe program (the rules of findProgram); false with the reason.
    static bool isTrustedProgram(const std::string& program, std::string& reason);

private:
    struct Shared;
    struct Batch;
    struct Worker;
    // A program given up on and not reaped yet, with the mount its look waits for (empty: none).
    struct LeftProcess {
        pid_t pid;
        std::string directory;
    };
    enum class Mode { kUndecided, kProgram, kThreads };

    // Decides at the first look whether a program takes the looks.
    void chooseMode();
    // The looks of the batch through the program, until all are done, the pass's deadline or the program
    // failing too often (the mode is then kThreads and the rest goes to the threads).
    void lookThroughProgram(Batch& batch, const Deadline& passDeadline);
    // Starts a program (counted as failed when it cannot start); false when none started.
    bool startProgram();
    // Ends the program's pending greeting (greeting) or look with its outcome.
    void concludePending(Batch& batch, bool greeting, FileSystemProbeProcess::Outcome outcome,
                         const Look& look, const std::string& reason);
    // Gives the program up (killed, reaped later), its pending look's mount stuck when stuck.
    void leaveProgram(bool stuck);
    // Reaps the programs left behind that ended; their mounts may be looked at again.
    void reapLeftProcesses();

    // The looks of the batch not done yet, on threads.
    void lookOnThreads(const std::shared_ptr<Batch>& batch, const Deadline& passDeadline);
    // Makes the thread that takes the looks (under the shared mutex); false when there is none.
    bool startWorker();

    const Options m_options;
    Mode m_mode = Mode::kUndecided;
    std::string m_program;
    std::unique_ptr<FileSystemProbeProcess> m_process;
    // The pending look of the program: its pass, its index in that pass and its mount.
    uint64_t m_pendingPass = 0;
    size_t m_pendingIndex = 0;
    std::string m_pendingDirectory;
    uint64_t m_pass = 0;
    int m_failedPrograms = 0;
    int m_programsStarted = 0;
    bool m_programAnnounced = false;
    std::vector<LeftProcess> m_left;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace util
