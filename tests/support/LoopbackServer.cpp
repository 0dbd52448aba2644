/*
 * An accept thread polls the listening socket and gives each connection it takes on a Recording
 * and a thread that runs the script on a PeerSocket. Received bytes go from recv into the
 * Recording, where tests read them or wait on its condition variable. One eventfd ends the
 * blocking polls: stop() writes to it and nothing reads it, so it stays readable for the accept
 * thread and the scripts alike. The server's mutex guards the recordings, the script errors and
 * the stopped flag, while a Recording has a mutex of its own.
 */
#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace testsupport {

namespace {

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

void Recording::append(const char* bytes, size_t n) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bytes.append(bytes, n);
    m_changed.notify_all();
}

void Recording::markClosed() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_closed = true;
    m_changed.notify_all();
}

std::string Recording::bytes() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bytes;
}

bool Recording::closed() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_closed;
}

bool Recording::waitForBytes(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before the first wait, so bytes that arrived before the call count
    // too, and n = 0 returns true at once.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_bytes.size() >= n; });
}

bool Recording::waitForClose(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_closed; });
}

// The object takes over fd and closes it, whereas wakeFd stays the server's and is only polled
// here.
PeerSocket::PeerSocket(int fd, int wakeFd, std::shared_ptr<Recording> recording)
    : m_fd(fd), m_wakeFd(wakeFd), m_recording(std::move(recording)) {}

PeerSocket::~PeerSocket() {
    close();
}

void PeerSocket::close() {
    // The -1 marks the socket as closed, so the destructor does nothing after a script's own
    // close(). A second ::close could hit a descriptor number that another thread has been given
    // in the meantime.
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_fd = -1;
    }
}

bool PeerSocket::waitReadable(int timeoutMs) {
    if (m_fd < 0) {
        throw PeerError("connection already closed");
    }
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw PeerError(errnoText("poll"));
        }
        // The wake descriptor is looked at first, so a stop wins even when data is waiting on the
        // socket.
        if (fds[1].revents != 0) {
            throw PeerError("server stopping");
        }
        // Zero means the time-out passed. A positive count also covers hang-up and error, which
        // poll reports unasked; the recv that follows tells them apart from data.
        return n > 0;
    }
}

std::string PeerSocket::readSome(int timeoutMs) {
    if (!waitReadable(timeoutMs)) {
        throw PeerError("time-out waiting for data");
    }
    char buf[65536];
    ssize_t n;
    do {
        n = ::recv(m_fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A reset counts as the end of the connection here, like an orderly close, whereas
        // readExact reports it as a PeerError.
        if (errno == ECONNRESET) {
            return std::string();
        }
        throw PeerError(errnoText("recv"));
    }
    if (n > 0 && m_recording) {
        m_recording->append(buf, static_cast<size_t>(n));
    }
    return std::string(buf, static_cast<size_t>(n));
}

std::string PeerSocket::readExact(size_t n, int timeoutMs) {
    std::string result;
    // One deadline covers the whole call, however many pieces the bytes arrive in. A negative
    // time-out switches the deadline off, and n = 0 returns an empty string without touching the
    // socket.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (result.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (timeoutMs >= 0 && left.count() <= 0) {
            throw PeerError("time-out after " + std::to_string(result.size()) + " of " + std::to_string(n) +
                            " bytes");
        }
        // On a time-out the loop goes back to its top, where the expired deadline raises the error
        // that names the bytes received so far.
        if (!waitReadable(timeoutMs < 0 ? -1 : static_cast<int>(left.count()))) {
            continue;
        }
        char buf[65536];
        // Capping the request at what is still missing leaves later bytes in the socket for the
        // next read. For n = 70000 the first recv asks for 65536 bytes, and if it gets them the
        // second asks for 4464.
        size_t want = std::min(sizeof buf, n - result.size());
        ssize_t got;
        do {
            got = ::recv(m_fd, buf, want, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            throw PeerError(errnoText("recv"));
        }
        if (got == 0) {
            throw PeerError("peer closed after " + std::to_string(result.size()) + " of " +
                            std::to_string(n) + " bytes");
        }
        if (m_recording) {
            m_recording->append(buf, static_cast<size_t>(got));
        }
        result.append(buf, static_cast<size_t>(got));
    }
    return result;
}

bool PeerSocket::waitForEof(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    try {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (timeoutMs >= 0 && left.count() <= 0) {
                return false;
            }
            // The data is dropped here, but readSome has already added it to the recording.
            if (readSome(timeoutMs < 0 ? -1 : static_cast<int>(left.count())).empty()) {
                return true;
            }
        }
    } catch (const PeerError&) {
        // Time-out, stop and a failed call all end up here, so false does not tell which of them
        // happened.
        return false;
    }
}

void PeerSocket::writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the whole test process. send may take only part of the
        // bytes, hence the running offset.
        ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw PeerError(errnoText("send"));
        }
        done += static_cast<size_t>(n);
    }
}

PeerScript LoopbackServer::echo() {
    return [](PeerSocket& peer) {
        for (;;) {
            // The wait has no time limit; a server stop ends it with a PeerError, which runScript
            // swallows.
            std::string data = peer.readSome(-1);
            if (data.empty()) {
                return;
            }
            peer.writeAll(data);
        }
    };
}

PeerScript LoopbackServer::silent() {
    return [](PeerSocket& peer) { peer.waitForEof(-1); };
}

PeerScript LoopbackServer::closeAfter(size_t n) {
    return [n](PeerSocket& peer) {
        // With n = 0 the connection is closed right after it is accepted, without reading.
        if (n > 0) {
            peer.readExact(n, -1);
        }
        peer.close();
    };
}

PeerScript LoopbackServer::garbage(const std::string& bytes) {
    return [bytes](PeerSocket& peer) {
        peer.writeAll(bytes);
        // Reading on keeps the connection open, so the client has to deal with the bytes
        // themselves and not with a close right behind them.
        peer.waitForEof(-1);
    };
}

std::string LoopbackServer::garbageBytes(size_t n, uint32_t seed) {
    std::string bytes(n, '\0');
    // Seed 0 is replaced by 1, so both seeds give the same bytes.
    uint32_t state = seed != 0 ? seed : 1u;
    for (size_t i = 0; i < n; ++i) {
        // The unsigned arithmetic wraps modulo 2^32, which makes the sequence the same on every
        // run. The top byte is used because the low bits of such a generator repeat after short
        // periods. Seed 1 gives the state 1015568748, whose top byte is 60.
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

PeerScript LoopbackServer::garbage(size_t n, uint32_t seed) {
    return garbage(garbageBytes(n, seed));
}

LoopbackServer::LoopbackServer(PeerScript script) : m_script(std::move(script)) {
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        throw PeerError(errnoText("eventfd"));
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        // The destructor does not run when a constructor throws, so the failure paths close the
        // descriptors themselves. errno is kept because ::close may overwrite it before the
        // message is built.
        int saved = errno;
        ::close(m_wakeFd);
        errno = saved;
        throw PeerError(errnoText("socket"));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname then reads back which one it
    // chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::string text = errnoText("bind/listen");
        ::close(m_listenFd);
        ::close(m_wakeFd);
        throw PeerError(text);
    }
    m_port = ntohs(addr.sin_port);
    // The thread starts last, when the socket is listening and the members it uses are
    // initialised.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    stop();
}

void LoopbackServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || fds[1].revents != 0) {
            return;
        }
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        auto recording = std::make_shared<Recording>();
        std::lock_guard<std::mutex> guard(m_mutex);
        // stop() may have set the flag between accept4 and the lock. Such a late connection is
        // closed at once and gets neither a recording nor a thread.
        if (m_stopped) {
            ::close(fd);
            return;
        }
        m_recordings.push_back(recording);
        m_threads.emplace_back([this, fd, recording] { runScript(fd, recording); });
        m_changed.notify_all();
    }
}

void LoopbackServer::runScript(int fd, std::shared_ptr<Recording> recording) {
    {
        // The inner block destroys the socket before markClosed(), so a test woken by waitForClose
        // finds the server's end already closed.
        PeerSocket peer(fd, m_wakeFd, recording);
        // PeerError is itself a std::exception, so its handler has to come first, or normal
        // endings would be listed as script errors.
        try {
            // The connection threads share this one function object, so state captured by a script
            // is used by several threads at a time.
            m_script(peer);
        } catch (const PeerError&) {
            // the client went away or the server stops: the script simply ends
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_errors.push_back(e.what());
        }
    }
    recording->markClosed();
}

size_t LoopbackServer::acceptedCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_recordings.size();
}

bool LoopbackServer::waitForAccepted(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_recordings.size() >= n; });
}

std::shared_ptr<Recording> LoopbackServer::connection(size_t i, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_recordings.size() > i; })) {
        throw PeerError("connection " + std::to_string(i) + " was not accepted in time");
    }
    return m_recordings[i];
}

std::vector<std::string> LoopbackServer::scriptErrors() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_errors;
}

void LoopbackServer::stop() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // A repeated call returns here, which lets a test stop the server itself before the
        // destructor does.
        if (m_stopped) {
            return;
        }
        m_stopped = true;
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    (void)ignored;
    // The joins run without the mutex, since the accept loop and failing scripts need it to
    // finish. The accept thread goes first because it is the one that adds to m_threads; the
    // descriptors are closed last because the threads poll them.
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    for (std::thread& t : m_threads) {
        t.join();
    }
    ::close(m_listenFd);
    ::close(m_wakeFd);
}

}  // namespace testsupport
