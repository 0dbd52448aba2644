#pragma once

// The peer of the event road in its benchmark: an in-process user-space tracer of the usual design, written
// here for the comparison. Every producer thread has a ring of its own (no state shared between producers);
// a tracepoint reserves room for its record at the ring's write offset, which only its thread moves, writes
// an event header (int32 event id, int64 monotonic timestamp) and the payload, and publishes the new offset
// with a release store. When the consumer has not yet freed enough room, the record is discarded and counted
// (the tracer's discard mode). A consumer thread (the session's reader) takes what was published from every
// ring and writes it to a loopback reader, as a live session streams to its viewer.

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace benchsupport {

class TracerPeer {
public:
    static constexpr uint32_t kHeaderSize = 12;

    // rings: the largest number of producer threads; ringBytes: each ring's size (a power of two).
    TracerPeer(int socketFd, size_t rings, uint32_t ringBytes) : m_fd(socketFd), m_mask(ringBytes - 1) {
        for (size_t i = 0; i < rings; ++i) {
            m_rings.emplace_back(new Ring(ringBytes));
        }
        m_consumer = std::thread([this] { consume(); });
    }
    ~TracerPeer() {
        m_stop.store(true, std::memory_order_release);
        m_consumer.join();
    }
    TracerPeer(const TracerPeer&) = delete;
    TracerPeer& operator=(const TracerPeer&) = delete;

    // The tracepoint: one record of id and payload into the ring of producer `ring` (one thread per ring).
    // False when the ring had no room (discarded and counted).
    bool trace(size_t ring, uint32_t id, const uint8_t* payload, uint32_t size) {
        Ring& r = *m_rings[ring];
        const uint64_t write = r.m_write.load(std::memory_order_relaxed);
        const uint32_t length = kHeaderSize + size;
        if (write + length - r.m_read.load(std::memory_order_acquire) > m_mask + 1) {
            ++r.m_discarded;
            return false;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t stamp = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        uint8_t header[kHeaderSize];
        std::memcpy(header, &id, 4);
        std::memcpy(header + 4, &stamp, 8);
        put(r, write, header, kHeaderSize);
        put(r, write + kHeaderSize, payload, size);
        r.m_write.store(write + length, std::memory_order_release);
        return true;
    }

    // Bytes ring `ring` can still take.
    uint64_t room(size_t ring) const {
        const Ring& r = *m_rings[ring];
        return m_mask + 1 - (r.m_write.load(std::memory_order_acquire) - r.m_read.load(std::memory_order_acquire));
    }
    uint64_t discarded(size_t ring) const { return m_rings[ring]->m_discarded; }
    uint64_t consumed() const { return m_consumed.load(std::memory_order_relaxed); }

private:
    // Producer and consumer offsets on lines of their own.
    struct Ring {
        explicit Ring(uint32_t bytes) : m_data(new uint8_t[bytes]) {}
        std::unique_ptr<uint8_t[]> m_data;
        alignas(64) std::atomic<uint64_t> m_write{0};
        uint64_t m_discarded = 0;
        alignas(64) std::atomic<uint64_t> m_read{0};
    };

    void put(Ring& r, uint64_t at, const uint8_t* bytes, uint32_t size) {
        const uint64_t start = at & m_mask;
        const uint64_t first = start + size <= m_mask + 1 ? size : m_mask + 1 - start;
        std::memcpy(r.m_data.get() + start, bytes, first);
        if (first < size) {
            std::memcpy(r.m_data.get(), bytes + first, size - first);
        }
    }

    void consume() {
        for (;;) {
            const bool stopping = m_stop.load(std::memory_order_acquire);
            uint64_t moved = 0;
            for (auto& ring : m_rings) {
                moved += drain(*ring);
            }
            if (stopping && moved == 0) {
                return;
            }
            if (moved == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    uint64_t drain(Ring& r) {
        const uint64_t read = r.m_read.load(std::memory_order_relaxed);
        const uint64_t write = r.m_write.load(std::memory_order_acquire);
        if (write == read) {
            return 0;
        }
        const uint64_t start = read & m_mask;
        const uint64_t size = write - read;
        const uint64_t first = start + size <= m_mask + 1 ? size : m_mask + 1 - start;
        sendAll(r.m_data.get() + start, first);
        if (first < size) {
            sendAll(r.m_data.get(), size - first);
        }
        r.m_read.store(write, std::memory_order_release);
        m_consumed.fetch_add(size, std::memory_order_relaxed);
        return size;
    }

    void sendAll(const uint8_t* bytes, uint64_t size) {
        while (size > 0) {
            const ssize_t n = ::send(m_fd, bytes, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return;  // the reader went away: the data is dropped, as a session without viewer does
            }
            bytes += n;
            size -= static_cast<uint64_t>(n);
        }
    }

    const int m_fd;
    const uint64_t m_mask;
    std::vector<std::unique_ptr<Ring>> m_rings;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_consumed{0};
    std::thread m_consumer;
};

}  // namespace benchsupport
