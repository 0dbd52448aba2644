#include "metrics/FileSystemProbeProcess.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "metrics/FileSystemLookWire.h"

namespace util {

namespace {

// How long a program that closed its socket is given to end, so that the log can say how it ended
// (microseconds; past closing its descriptors an exit takes no time).
constexpr int64_t kEndedExitWait = 200000;

// The program's name in its argument vector.
constexpr const char* kArgumentZero = "qvfsprobe";

}  // namespace

std::unique_ptr<FileSystemProbeProcess> FileSystemProbeProcess::start(const std::string& program,
                                                                      Kinship kinship, int64_t startWait,
                                                                      std::string& reason) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        reason = HelperProcess::describeError("socketpair", errno);
        return nullptr;
    }
    std::unique_ptr<HelperProcess> process;
    try {
        process = HelperProcess::start(program, kArgumentZero, sockets[1], kinship, reason);
    } catch (...) {
        close(sockets[0]);
        close(sockets[1]);
        throw;
    }
    close(sockets[1]);
    if (!process) {
        close(sockets[0]);
        return nullptr;
    }
    try {
        return std::unique_ptr<FileSystemProbeProcess>(
            new FileSystemProbeProcess(std::move(process), sockets[0], startWait));
    } catch (...) {
        // Out of memory: the program goes again at once (the process's destructor kills it).
        close(sockets[0]);
        throw;
    }
}

FileSystemProbeProcess::FileSystemProbeProcess(std::unique_ptr<HelperProcess> process, int socket,
                                               int64_t startWait)
    : m_process(std::move(process)), m_socket(socket), m_since(Deadline::now()), m_bound(startWait) {}

FileSystemProbeProcess::~FileSystemProbeProcess() {
    closeSocket();
}

FileSystemProbeProcess::SendFailure FileSystemProbeProcess::send(const FileSystemLook::Target& target,
                                                                 int64_t lookWait, std::string& reason) {
    std::string request;
    if (!FileSystemLookWire::encodeRequest(m_sequence + 1, target, request)) {
        reason = "a path too long or with a NUL byte";
        return SendFailure::kUnfit;
    }
    if (m_socket < 0 || m_hungUp) {
        reason = "the program has ended";
        return SendFailure::kBroken;
    }
    // Nothing is pending, so the program has read every earlier request: the socket's buffer holds this one
    // whole, and a send that would wait is a broken exchange. No SIGPIPE for the host when the program ended.
    const ssize_t sent = ::send(m_socket, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(request.size())) {
        reason = sent < 0 ? HelperProcess::describeError("send", errno)
                          : std::string("send: the request went out in part");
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
        const int ready = poll(&polled, 1, HelperProcess::pollMillis(due.earlier(deadline).remaining()));
        if (ready < 0 && errno != EINTR) {
            reason = HelperProcess::describeError("poll", errno);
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
        reason = HelperProcess::describeError("recv", errno);
        return false;
    }
    if (got == 0) {
        m_hungUp = true;
        reason = describeEnd();
        return false;
    }
    m_received.append(buffer, static_cast<size_t>(got));
    return true;
}

std::string FileSystemProbeProcess::describeEnd() {
    // Past closing its descriptors an exit takes no time: a program that ended is seen to within the wait.
    if (m_process->awaitEnd(kEndedExitWait)) {
        return m_process->describeEnd();
    }
    return "it closed its socket";
}

void FileSystemProbeProcess::closeSocket() {
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

bool FileSystemProbeProcess::abandon(int64_t bound) {
    closeSocket();
    m_pending = Pending::kNone;
    // A closed socket says nothing of the process: the program may have closed it and run on.
    m_process->kill();
    return m_process->awaitEnd(bound);
}

bool FileSystemProbeProcess::stop(int64_t bound) {
    if (m_socket < 0) {
        return m_process->hasEnded();
    }
    // The program ends when it reads the end of its requests; its side of the socket closes as it exits.
    shutdown(m_socket, SHUT_WR);
    const Deadline deadline = Deadline::in(bound);
    while (!m_hungUp && !deadline.hasPassed()) {
        pollfd polled{m_socket, POLLIN, 0};
        if (poll(&polled, 1, HelperProcess::pollMillis(deadline.remaining())) > 0) {
            char byte;
            const ssize_t got = recv(m_socket, &byte, 1, MSG_DONTWAIT);
            m_hungUp = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
        }
    }
    if (m_hungUp) {
        // Past closing its descriptors the program's exit takes no time: seen to within the bound too.
        m_process->awaitEnd(deadline.remaining());
    }
    return abandon();
}

}  // namespace util
