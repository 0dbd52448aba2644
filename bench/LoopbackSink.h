#pragma once

// A loopback reader for the benchmarks that stream to the Collector: its thread accepts one connection on
// 127.0.0.1 and reads it to the end, counting the bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace benchsupport {

// A listening socket on 127.0.0.1 at an ephemeral port (stored into port); aborts when it cannot be made.
inline int listenLoopback(int backlog, uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("loopback listener");
        std::abort();
    }
    port = ntohs(addr.sin_port);
    return listener;
}

// A loopback listener whose thread accepts one connection and reads it to the end.
class Sink {
public:
    Sink() {
        m_listener = listenLoopback(1, m_port);
        m_thread = std::thread([this] {
            int fd = ::accept(m_listener, nullptr, nullptr);
            std::unique_ptr<char[]> buffer(new char[1 << 18]);
            for (;;) {
                ssize_t n = ::recv(fd, buffer.get(), 1 << 18, 0);
                if (n <= 0) {
                    break;
                }
                m_received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            }
            ::close(fd);
        });
    }
    ~Sink() {
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }
    uint64_t received() const { return m_received.load(std::memory_order_relaxed); }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<uint64_t> m_received{0};
};

}  // namespace benchsupport
