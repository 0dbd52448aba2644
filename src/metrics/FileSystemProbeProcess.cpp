#include "metrics/FileSystemProbeProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "metrics/FileSystemLookWire.h"

namespace util {

namespace {

// How long a program that closed its socket is given to be reaped, so that the log can say how it ended
// (microseconds; past closing its descriptors an exit takes no time).
constexpr int64_t kEndedExitWait = 200000;

// The program's name in its argument vector.
char kArgumentZero[] = "qvfsprobe";

std::string errorText(const char* what, int error) {
    char buffer[128];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return std::string(what) + ": " + text;
}

// Milliseconds for poll from microseconds, rounded up so that a wait never ends before its deadline.
int pollMillis(int64_t micros) {
    const int64_t millis = (micros + 999) / 1000;
    return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

// The spawn's file actions and attributes, released on every path.
struct SpawnSetting {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsMade = false;
    bool attributesMade = false;
    ~SpawnSetting() {
        if (actionsMade) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributesMade) {
            posix_spawnattr_destroy(&attributes);
        }
    }
};

// The settings of the child: the socket as descriptors 0 and 1, /dev/null as 2, no other descriptor (all
// of the agent's are close-on-exec; those of the host process need not be), the root as working directory
// (the program holds no mount of the host's working directory), every signal at its default (an ignored
// SIGPIPE of the host would otherwise stay ignored) and none blocked. 0 or the error number.
int prepareSpawn(SpawnSetting& setting, int childSocket) {
    int error = posix_spawn_file_actions_init(&setting.actions);
    if (error != 0) {
        return error;
    }
    setting.actionsMade = true;
    error = posix_spawnattr_init(&setting.attributes);
    if (error != 0) {
        return error;
    }
    setting.attributesMade = true;
    posix_spawn_file_actions_t* actions = &setting.actions;
    if ((error = posix_spawn_file_actions_adddup2(actions, childSocket, 0)) != 0 ||
        (error = posix_spawn_file_actions_adddup2(actions, childSocket, 1)) != 0 ||
        (error = posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0)) != 0 ||
        (error = posix_spawn_file_actions_addchdir_np(actions, "/")) != 0 ||
        (error = posix_spawn_file_actions_addclosefrom_np(actions, 3)) != 0) {
        return error;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A session of its own: the signals of the host's terminal (^C, ^\ for a Java VM's thread dump, ^Z) do
    // not reach the program, which ends when the agent closes its socket.
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
    if ((error = posix_spawnattr_setsigmask(&setting.attributes, &none)) != 0 ||
        (error = posix_spawnattr_setsigdefault(&setting.attributes, &all)) != 0 ||
        (error = posix_spawnattr_setflags(&setting.attributes, flags)) != 0) {
        return error;
    }
    return 0;
}

}  // namespace

std::unique_ptr<FileSystemProbeProcess> FileSystemProbeProcess::start(const std::string& program,
                                                                      int64_t startWait,
                                                                      std::string& reason) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        reason = errorText("socketpair", errno);
        return nullptr;
    }
    SpawnSetting setting;
    int error = prepareSpawn(setting, sockets[1]);
    pid_t pid = -1;
    if (error == 0) {
        char* arguments[] = {kArgumentZero, nullptr};
        char* environment[] = {nullptr};
        error =
            posix_spawn(&pid, program.c_str(), &setting.actions, &setting.attributes, arguments, environment);
    }
    close(sockets[1]);
    if (error != 0) {
        close(sockets[0]);
        reason = errorText("posix_spawn", error);
        return nullptr;
    }
    std::unique_ptr<FileSystemProbeProcess> process;
    try {
        process.reset(new FileSystemProbeProcess(pid, sockets[0], startWait));
    } catch (...) {
        // Out of memory: the program goes again at once.
        kill(pid, SIGKILL);
        close(sockets[0]);
        reap(pid);
        throw;
    }
    return process;
}

FileSystemProbeProcess::FileSystemProbeProcess(pid_t pid, int socket, int64_t startWait)
    : m_pid(pid), m_socket(socket), m_since(Deadline::now()), m_bound(startWait) {}

FileSystemProbeProcess::~FileSystemProbeProcess() {
    if (m_socket >= 0) {
        abandon();
    }
}

FileSystemProbeProcess::SendFailure FileSystemProbeProcess::send(const FileSystemLook::Target& target,
                                                                 int64_t lookWait, std::string& reason) {
    std::string request;
    if (!FileSystemLookWire::encodeRequest(m_sequence + 1, target, request)) {
        reason = "a path too long or with a NUL byte";
        return SendFailure::kUnfit;
    }
    if (m_socket < 0 || m_ended) {
        reason = "the program has ended";
        return SendFailure::kBroken;
    }
    // Nothing is pending, so the program has read every earlier request: the socket's buffer holds this one
    // whole, and a send that would wait is a broken exchange. No SIGPIPE for the host when the program ended.
    const ssize_t sent = ::send(m_socket, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(request.size())) {
        reason = sent < 0 ? errorText("send", errno) : std::string("send: the request went out in part");
        return SendFailure::kBroken;
    }
    ++m_sequence;
    m_askedDevice = !target.devicePath.empty();
    m_pending = Pending::kAnswer;
    m_since = Deadline::now();
    m_bound = lookWait;
    return SendFailure::kNone;
}

FileSystemProbeProcess::Outcome FileSystemProbeProcess::await(const Deadline& deadline, FileSystemLook& look,
                                                              std::string& reason) {
    if (m_pending == Pending::kNone) {
        reason = "nothing was asked";
        return Outcome::kFailed;
    }
    const Deadline due = Deadline::at(m_since + m_bound);
    for (;;) {
        if (!m_received.empty()) {
            size_t consumed = 0;
            const FileSystemLookWire::Parse parsed =
                m_pending == Pending::kGreeting
                    ? FileSystemLookWire::parseGreeting(m_received.data(), m_received.size())
                    : FileSystemLookWire::parseAnswer(m_received.data(), m_received.size(), m_sequence,
                                                      m_askedDevice, look, consumed);
            if (parsed == FileSystemLookWire::Parse::kInvalid) {
                reason = m_pending == Pending::kGreeting ? "it does not greet as the probe program does"
                                                         : "it answered something other than a look";
                return Outcome::kFailed;
            }
            if (parsed == FileSystemLookWire::Parse::kComplete) {
                if (m_pending == Pending::kGreeting) {
                    consumed = FileSystemLookWire::kGreetingSize;
                }
                m_received.erase(0, consumed);
                // The program speaks only when asked: more bytes than the answer are something else.
                if (!m_received.empty()) {
                    reason = "it sent more than it was asked for";
                    return Outcome::kFailed;
                }
                m_pending = Pending::kNone;
                return Outcome::kDone;
            }
        }
        if (due.hasPassed()) {
            reason = "no answer in time";
            return Outcome::kOverdue;
        }
        if (deadline.hasPassed()) {
            return Outcome::kPassOver;
        }
        pollfd polled{m_socket, POLLIN, 0};
        const int ready = poll(&polled, 1, pollMillis(due.earlier(deadline).remaining()));
        if (ready < 0 && errno != EINTR) {
            reason = errorText("poll", errno);
            return Outcome::kFailed;
        }
        if (ready > 0 && !receive(reason)) {
            return Outcome::kFailed;
        }
    }
}

bool FileSystemProbeProcess::receive(std::string& reason) {
    // Never more than the longest answer (or the greeting) and one byte: anything beyond is invalid anyway.
    char buffer[FileSystemLookWire::kMaxAnswerBytes + 1];
    const size_t room = sizeof buffer - m_received.size();
    if (room == 0) {
        reason = "it answered something other than a look";
        return false;
    }
    const ssize_t got = recv(m_socket, buffer, room, MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        reason = errorText("recv", errno);
        return false;
    }
    if (got == 0) {
        m_ended = true;
        reason = describeEnd();
        return false;
    }
    m_received.append(buffer, static_cast<size_t>(got));
    return true;
}

std::string FileSystemProbeProcess::describeEnd() {
    int status = -1;
    if (reapWithin(kEndedExitWait, &status) && status != -1) {
        if (WIFEXITED(status)) {
            return "it ended with status " + std::to_string(WEXITSTATUS(status));
        }
        if (WIFSIGNALED(status)) {
            return "it ended on signal " + std::to_string(WTERMSIG(status));
        }
    }
    return "it closed its socket";
}

bool FileSystemProbeProcess::reapWithin(int64_t bound, int* status) {
    const Deadline deadline = Deadline::in(bound);
    while (!m_reaped) {
        m_reaped = reap(m_pid, status);
        if (m_reaped || deadline.hasPassed()) {
            break;
        }
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return m_reaped;
}

void FileSystemProbeProcess::closeSocket() {
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

pid_t FileSystemProbeProcess::abandon() {
    if (!m_reaped && !m_ended && m_socket >= 0) {
        // The socket is still open at the other end, so the program has not ended and its process id cannot
        // have been reaped and reused: the signal reaches the program.
        pollfd polled{m_socket, POLLIN | POLLRDHUP, 0};
        const bool hungUp = poll(&polled, 1, 0) > 0 && (polled.revents & (POLLHUP | POLLRDHUP)) != 0;
        if (!hungUp) {
            kill(m_pid, SIGKILL);
        }
    }
    closeSocket();
    m_pending = Pending::kNone;
    if (!m_reaped && reap(m_pid)) {
        m_reaped = true;
    }
    return m_reaped ? 0 : m_pid;
}

pid_t FileSystemProbeProcess::stop(int64_t bound) {
    if (m_socket < 0) {
        return m_reaped ? 0 : m_pid;
    }
    // The program ends when it reads the end of its requests; its side of the socket closes as it exits.
    shutdown(m_socket, SHUT_WR);
    const Deadline deadline = Deadline::in(bound);
    while (!m_ended && !deadline.hasPassed()) {
        pollfd polled{m_socket, POLLIN, 0};
        if (poll(&polled, 1, pollMillis(deadline.remaining())) > 0) {
            char byte;
            const ssize_t got = recv(m_socket, &byte, 1, MSG_DONTWAIT);
            m_ended = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
        }
    }
    if (m_ended) {
        // Past closing its descriptors the program's exit takes no time: reaped within the bound too.
        reapWithin(deadline.remaining(), nullptr);
    }
    return abandon();
}

bool FileSystemProbeProcess::reap(pid_t pid, int* status) {
    int got = 0;
    const pid_t reaped = waitpid(pid, &got, WNOHANG);
    if (status != nullptr) {
        *status = reaped == pid ? got : -1;
    }
    // ECHILD: reaped by someone else (a host that reaps every child, or SIGCHLD ignored).
    return reaped == pid || (reaped < 0 && errno == ECHILD);
}

}  // namespace util
