#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "metrics/FileSystemLook.h"
#include "metrics/HelperProcess.h"
#include "util/Deadline.h"

namespace util {

// One running file system probe program (qvfsprobe), which takes looks one at a time over a stream socket
// (FileSystemLookWire). Its process (HelperProcess) runs apart from the agent's process, or as a child of a
// process of the agent's own (the launcher's) where it cannot run apart.
//
// Nothing here ever waits for the program without a bound: a program given up on is killed (SIGKILL) and
// left behind; its end is noticed later without waiting (hasEnded). A process that waits in the kernel for a
// file system ends only once that call returns, but it ends outside the agent's process, which can end at
// once.
//
// Used by one thread at a time (the probe's caller).
class FileSystemProbeProcess {
public:
    // What a wait for the program's greeting or answer came to: it came (kDone); it did not come within its
    // own bound (kOverdue) or within the caller's deadline (kPassOver: still pending); the program ended,
    // failed or answered something else (kFailed).
    enum class Outcome { kDone, kOverdue, kPassOver, kFailed };

    using Kinship = HelperProcess::Kinship;

    // Starts program; its greeting is then pending, due within startWait (microseconds). Null with the reason
    // when the program cannot be started.
    static std::unique_ptr<FileSystemProbeProcess> start(const std::string& program, Kinship kinship,
                                                         int64_t startWait, std::string& reason);
    // Kills a program that is still there without waiting for it.
    ~FileSystemProbeProcess();
    FileSystemProbeProcess(const FileSystemProbeProcess&) = delete;
    FileSystemProbeProcess& operator=(const FileSystemProbeProcess&) = delete;

    pid_t pid() const { return m_process->pid(); }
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

    // Gives the program up: closes the socket and kills the program unless its process is known to have
    // ended (a program that closed its socket may still run), then waits at most bound (microseconds) for its
    // end. True when it ended.
    bool abandon(int64_t bound = 0);
    // Ends an idle program: closes the socket and waits at most bound (microseconds) for it to end, then
    // kills it. True when it ended.
    bool stop(int64_t bound);
    // The program's process has ended (noticed without waiting).
    bool hasEnded() { return m_process->hasEnded(); }

private:
    enum class Pending { kNone, kGreeting, kAnswer };

    FileSystemProbeProcess(std::unique_ptr<HelperProcess> process, int socket, int64_t startWait);
    // Reads what the program sent so far (bounded); false with the reason when it ended or failed.
    bool receive(std::string& reason);
    // The reason text for a program that closed its socket (how it ended when it ended in time).
    std::string describeEnd();
    void closeSocket();

    std::unique_ptr<HelperProcess> m_process;
    int m_socket;
    // The program closed its side of the socket.
    bool m_hungUp = false;
    Pending m_pending = Pending::kGreeting;
    int64_t m_since;
    int64_t m_bound;
    uint32_t m_sequence = 0;
    bool m_askedDevice = false;
    std::string m_received;
};

}  // namespace util
