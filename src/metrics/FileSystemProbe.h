#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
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
// The looks run in the probe program (qvfsprobe, FileSystemProbeProcess), a process kept for the next looks.
// It runs apart from the agent's process (never a child of the process the agent is loaded into, a Java VM
// or an application through the kit; see HelperProcess), or, where it cannot run apart, as a child of a
// process of the agent's own (the launcher's, markOwnProcess); anywhere else the looks run on threads.
//
// A look that does not come back within its bound is given up: its program is killed. A program that then
// ends at once was not held in a file system: it counts as a failed program, and its look as failed. One
// that does not is left to its process, which ends later, outside the agent's process, once the file system
// answers; the mount is not looked at again until then. Either way the mount is reported as not answering and
// rests: it is not looked at for the next pass, then for 2, 4, ... up to kMaxRestPasses passes after each
// look in a row that does not come back, so that no pass starts a program for it again and again. A fresh
// process goes on with the other mounts; at most kMaxStuckLooks processes are ever left waiting, after which
// the mounts not looked at yet are reported as not answering. A program that ends, closes its socket or
// answers something else than a look fails that look (the mount is left out of the pass, as when its calls
// fail) and is killed and replaced; after kMaxFailedPrograms such programs in a row, or when no program is
// found (findProgram), the looks run on threads of the probe instead, each line logged.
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
    // How long a program killed for a look that did not come back is given to end, before its look counts
    // as held in the file system (microseconds).
    static constexpr int64_t kKillWait = 200000;
    static constexpr int kMaxStuckLooks = 8;
    static constexpr int kMaxFailedPrograms = 3;
    static constexpr uint64_t kMaxRestPasses = 64;
    // The probe program's file name, beside the agent core or the running program.
    static constexpr const char* kProgramName = "qvfsprobe";

    using Target = FileSystemLook::Target;
    using Look = FileSystemLook;

    // Where the probe program runs: apart from this process where it can, else as its child in a process of
    // the agent's own (kDefault); apart or not at all (kApart); as a child (kChild, for tests).
    enum class Kinship { kDefault, kApart, kChild };

    struct Options {
        int64_t lookWait = kLookWait;
        int64_t passWait = kPassWait;
        int64_t startWait = kStartWait;
        int64_t stopWait = kStopWait;
        int64_t killWait = kKillWait;
        Kinship kinship = Kinship::kDefault;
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
    // The looks run on threads (no program found, it cannot run here, or it failed too often).
    bool looksOnThreads() const { return m_mode == Mode::kThreads; }

    // This process is the agent's own (the launcher's, which runs the host agent service): a probe program
    // that cannot run apart may be its child. Never for a process the agent is loaded into.
    static void markOwnProcess();
    static bool isOwnProcess();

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
    // A program given up on whose process has not ended yet, with the mount its look waits for (empty:
    // none).
    struct LeftProcess {
        std::unique_ptr<FileSystemProbeProcess> process;
        std::string directory;
    };
    // A mount that rests after looks that did not come back: not looked at before the pass until, and for
    // twice passes after the next such look.
    struct Rest {
        uint64_t until;
        uint64_t passes;
    };
    enum class Mode { kUndecided, kProgram, kThreads };

    // Decides at the first look whether a program takes the looks, and where it runs.
    void chooseMode();
    // Where the program can run here (false: nowhere, the looks run on threads; logged).
    bool chooseKinship();
    // The looks of the batch through the program, until all are done, the pass's deadline or the program
    // failing too often (the mode is then kThreads and the rest goes to the threads).
    void lookThroughProgram(Batch& batch, const Deadline& passDeadline);
    // Starts a program (counted as failed when it cannot start); false when none started.
    bool startProgram();
    // Ends the program's pending greeting (greeting) or look with its outcome, within the pass's deadline.
    void concludePending(Batch& batch, bool greeting, FileSystemProbeProcess::Outcome outcome,
                         const Look& look, const std::string& reason, const Deadline& passDeadline);
    // Gives the program up (killed); overdue: its pending look did not come back. True when its process
    // ended (when overdue: within the kill wait, and the pass's deadline); else it is left behind, its
    // pending look's mount stuck when overdue.
    bool leaveProgram(bool overdue, const Deadline& passDeadline = Deadline());
    // Forgets the programs left behind that ended; their mounts may be looked at again.
    void reapLeftProcesses();
    // The mount rests after a look that did not come back; an answer ends its rest.
    void rest(const std::string& directory);

    // The looks of the batch not done yet, on threads.
    void lookOnThreads(const std::shared_ptr<Batch>& batch, const Deadline& passDeadline);
    // Makes the thread that takes the looks (under the shared mutex); false when there is none.
    bool startWorker();

    const Options m_options;
    Mode m_mode = Mode::kUndecided;
    std::string m_program;
    FileSystemProbeProcess::Kinship m_kinship = FileSystemProbeProcess::Kinship::kApart;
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
    std::map<std::string, Rest> m_resting;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace util
