#pragma once

// A TCP server on 127.0.0.1 with an ephemeral port, for tests of the agent's connections. Each accepted
// connection runs a script on a thread of its own, so several channels may talk to one server at a time
// (the fake Collector of the channel tests is built on it). The server records what every connection
// received and lets tests wait for conditions instead of sleeping.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Raised by PeerSocket when the peer closed, the server stops, a wait timed out or a call failed.
class PeerError : public std::runtime_error {
public:
    explicit PeerError(const std::string& what) : std::runtime_error(what) {}
};

// What one accepted connection received so far, shared between its script thread and the test.
class Recording {
public:
    void append(const char* bytes, size_t n);
    void markClosed();
    std::string bytes() const;
    bool closed() const;
    // Waits until at least n bytes arrived; false on time-out.
    bool waitForBytes(size_t n, int timeoutMs) const;
    // Waits until the client end closed (or the script ended); false on time-out.
    bool waitForClose(int timeoutMs) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_bytes;
    bool m_closed = false;
};

// The server end of one accepted connection: blocking reads and writes that end when the server stops.
class PeerSocket {
public:
    PeerSocket(int fd, int wakeFd, std::shared_ptr<Recording> recording);
    ~PeerSocket();
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    // Exactly n bytes; PeerError when the peer closes first, on time-out or when the server stops.
    std::string readExact(size_t n, int timeoutMs = 10000);
    // What is there (at least one byte); empty when the peer closed. PeerError on time-out or stop.
    std::string readSome(int timeoutMs = 10000);
    // Reads until the peer closes; returns false on time-out or stop.
    bool waitForEof(int timeoutMs = 30000);
    void writeAll(const std::string& bytes);
    // Closes the connection (both directions) at once.
    void close();
    int fd() const { return m_fd; }

private:
    // Waits until the socket is readable; false on time-out, PeerError on stop.
    bool waitReadable(int timeoutMs);

    int m_fd;
    int m_wakeFd;
    std::shared_ptr<Recording> m_recording;
};

// The script one connection runs; it returns when it is done with the connection, which is then closed.
using PeerScript = std::function<void(PeerSocket&)>;

class LoopbackServer {
public:
    // Echo: sends back whatever arrives, until the client closes.
    static PeerScript echo();
    // Silent: reads and records everything, never answers.
    static PeerScript silent();
    // Reads n bytes, then closes the connection.
    static PeerScript closeAfter(size_t n);
    // Sends the given bytes at once, then reads silently until the client closes.
    static PeerScript garbage(const std::string& bytes);
    // The same with n pseudo-random bytes (the same bytes for the same seed).
    static PeerScript garbage(size_t n, uint32_t seed);
    static std::string garbageBytes(size_t n, uint32_t seed);

    explicit LoopbackServer(PeerScript script);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return m_port; }
    // Connections accepted so far.
    size_t acceptedCount() const;
    // Waits until n connections were accepted; false on time-out.
    bool waitForAccepted(size_t n, int timeoutMs = 30000) const;
    // The recording of the i-th accepted connection (0 first); waits up to timeoutMs for it to exist.
    std::shared_ptr<Recording> connection(size_t i, int timeoutMs = 30000) const;
    // Exceptions escaping scripts (other than PeerError), as texts; tests check it is empty.
    std::vector<std::string> scriptErrors() const;
    // Stops accepting, wakes every script and joins all threads. Called by the destructor.
    void stop();

private:
    void acceptLoop();
    void runScript(int fd, std::shared_ptr<Recording> recording);

    PeerScript m_script;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    uint16_t m_port = 0;
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::thread> m_threads;
    std::vector<std::shared_ptr<Recording>> m_recordings;
    std::vector<std::string> m_errors;
    bool m_stopped = false;
};

}  // namespace testsupport
