#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace util {

// One process of a helper program of the agent (the file system probe program, qvfsprobe), which talks to
// the agent over a stream socket: the socket is its standard input and output, /dev/null its standard error,
// it gets no other descriptor, an empty environment, the root as working directory, a session of its own,
// every signal at its default and none blocked.
//
// The process never becomes what the process the agent is loaded into could mistake for its own:
//
// - Apart (Kinship::kApart, wherever canRunApart allows it): the program is never a child of this process.
//   A short-lived intermediate process starts it and ends before start returns, so that the program is
//   reparented at once to the nearest child subreaper or to the first process of the process namespace,
//   which reaps it when it ends. The intermediate shares the caller's memory and descriptor table (as
//   posix_spawn's own child does), sends no SIGCHLD and is invisible to the host's wait(), waitpid(-1) and
//   wait-for-all loops (only a wait with __WALL sees it); this class reaps it through its process descriptor
//   before start returns. The program is signalled and watched through a process descriptor (pidfd, Linux
//   5.4 and later), never by its process id, and never waited for.
// - As a child (Kinship::kChild): posix_spawn makes it a child of this process. Only for a process of the
//   agent's own (the launcher's), where the program cannot run apart; it is reaped here, through a process
//   descriptor where the system has them, else by its id (a child not yet reaped keeps its id).
//
// Used by one thread at a time.
class HelperProcess {
public:
    enum class Kinship { kApart, kChild };

    // Starts program (argument zero argZero) with socket as its standard input and output. Null with the
    // reason when it cannot be started. Apart only where canRunApart said yes.
    static std::unique_ptr<HelperProcess> start(const std::string& program, const char* argZero, int socket,
                                                Kinship kinship, std::string& reason);
    // Whether a program can run apart from this process here; false with the reason when not: this process
    // adopts orphaned processes (the first process of a process namespace, as in a container, or a child
    // subreaper), so that the program would come back to it as its child, or the system lacks process
    // descriptors.
    static bool canRunApart(std::string& reason);

    // Kills a process that has not ended and lets go of its descriptor. A child not reaped by then stays a
    // finished child of this process until it is reaped or the process ends; a process apart goes to its
    // reaper.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return m_pid; }
    Kinship kinship() const { return m_kinship; }

    // SIGKILL, unless the process is known to have ended.
    void kill();
    // Whether the process has ended (a child: and was reaped here or by someone else), without waiting.
    bool hasEnded();
    // Waits at most bound (microseconds) for the end of the process; true when it ended.
    bool awaitEnd(int64_t bound);
    // How the process ended, for the log: "it ended with status N", "it ended on signal N", or "it ended"
    // where its status is not known here (a process apart, whose reaper takes it); empty while it runs.
    std::string describeEnd() const;

    // "<what>: <the error's text>", for the log.
    static std::string describeError(const char* what, int error);
    // Milliseconds for poll from microseconds, rounded up so that a wait never ends before its bound.
    static int pollMillis(int64_t micros);

private:
    HelperProcess(pid_t pid, int descriptor, Kinship kinship);

    pid_t m_pid;
    // The process descriptor (-1: none, a child on a system without them).
    int m_descriptor;
    Kinship m_kinship;
    bool m_ended = false;
    // A child's end as waitid reports it (si_code, si_status); code 0 when not known.
    int m_endCode = 0;
    int m_endStatus = 0;
};

}  // namespace util
