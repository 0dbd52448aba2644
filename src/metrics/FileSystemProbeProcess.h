#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "metrics/FileSystemLook.h"
#include "util/Deadline.h"

namespace util {

// One running file system probe program (qvfsprobe), a child process of the agent's process that takes
// looks one at a time over a stream socket (FileSystemLookWire). The program is started with posix_spawn
// (no allocation or lock between fork and exec, safe in a process of many threads) with nothing but its
// socket (as standard input and output; standard error is /dev/null), an empty environment, the root as its
// working directory, a session of its own, every signal at its default and none blocked.
//
// Nothing here ever waits for the program without a bound: a program left in a look that does not come back
// is killed (SIGKILL) and reaped later without waiting (reap). A process that waits in the kernel for a file
// system ends only once that call returns, but it ends outside the agent's process, which can end at once.
//
// Used by one thread at a time (the probe's caller).
class FileSystemProbeProcess {
public:
    // What a wait for the program's greeting or answer came to: it came (kDone); it did not come within its
    // own bound (kOverdue) or within the caller's deadline (kPassOver: still pending); the program ended,
    // failed or answered something else (kFailed).
    enum class Outcome { kDone, kOverdue, kPassOver, kFailed };

    // Starts program; its greeting is then pending, due within startWait (microseconds). Null with the reason
    // when the program cannot be started.
    static std::unique_ptr<FileSystemProbeProcess> start(const std::string& program, int64_t startWait,
                                                         std::string& reason);
    // Kills a program that is still there (abandon) without waiting for it.
    ~FileSystemProbeProcess();
    FileSystemProbeProcess(const FileSystemProbeProcess&) = delete;
    FileSystemProbeProcess& operator=(const FileSystemProbeProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // A greeting or an answer is awaited.
    bool isPending() const { return m_pending != Pending::kNone; }
    // The pending thing is the greeting.
    bool isGreetingPending() const { return m_pending == Pending::kGreeting; }

    // Asks for the look at target, due within lookWait (microseconds); nothing may be pending. False with the
    // reason when the request cannot go out: kUnfit (a path the exchange cannot carry: too long, or with a
    // NUL byte; the program stays usable) or kBroken (the program is not usable any more).
    enum class SendFailure { kNone, kUnfit, kBroken };
    SendFailure send(const FileSystemLook::Target& target, int64_t lookWait, std::string& reason);
    // Waits for what is pending until it is due or until the deadline, whichever comes first. kDone with the
    // look for an answer (answered stays false).
    Outcome await(const Deadline& deadline, FileSystemLook& look, std::string& reason);

    // Gives the program up without waiting for it: kills it unless it is known to have ended, and closes the
    // socket. The process id to reap later (0 when already reaped).
    pid_t abandon();
    // Ends an idle program: closes the socket and waits at most bound (microseconds) for it to end, then
    // kills it. The process id still to reap (0 when reaped).
    pid_t stop(int64_t bound);

    // Reaps the child without waiting: true when it is gone (reaped here, or by someone else); status gets
    // its wait status when reaped here, else -1.
    static bool reap(pid_t pid, int* status = nullptr);

private:
    enum class Pending { kNone, kGreeting, kAnswer };

    FileSystemProbeProcess(pid_t pid, int socket, int64_t startWait);
    // Reads what the program sent so far (bounded); false with the reason when it ended or failed.
    bool receive(std::string& reason);
    // The reason text for a program that closed its socket (its exit status when it is known).
    std::string describeEnd();
    // Reaps the program, trying again until bound (microseconds) passed; the wait status as reap gives it.
    bool reapWithin(int64_t bound, int* status);
    void closeSocket();

    pid_t m_pid;
    int m_socket;
    bool m_reaped = false;
    bool m_ended = false;
    Pending m_pending = Pending::kGreeting;
    int64_t m_since;
    int64_t m_bound;
    uint32_t m_sequence = 0;
    bool m_askedDevice = false;
    std::string m_received;
};

}  // namespace util
