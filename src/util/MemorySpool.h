#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "util/Connection.h"

namespace util {

// Records of a channel kept in memory for a later send: writes append to the spool instead of a socket, so
// that whoever writes them never waits for the peer (for instance while other threads stand still for a
// dump). The spool grows up to its cap; a write beyond the cap, or one that finds no memory, drops its bytes
// and marks the spool failed (getFailure), so that a spool with a gap is never sent. Writes never throw.
//
// Threads: one thread writes and then reads it back.
class MemorySpool : public Connection {
public:
    // Failure statuses: the cap was reached, no memory.
    static constexpr int32_t kStatusFull = 28;
    static constexpr size_t kDefaultCap = size_t{256} << 20;
    static constexpr int32_t kBufferBytes = 65536;

    explicit MemorySpool(size_t cap = kDefaultCap);
    ~MemorySpool() override;

    // 0 while every byte was kept; else kStatusFull or kStatusNoMemory.
    int32_t getFailure() const { return m_failure; }
    // Bytes kept so far, buffered output included.
    size_t size() const { return m_bytes.size() + static_cast<size_t>(getBufferedLength()); }

    // Flushes the buffered output, then hands every byte kept, in order, to sink in pieces of at most
    // kBufferBytes; stops at the first status sink answers that is not 0 and returns it.
    int forEachPiece(const std::function<int(const char* bytes, int32_t length)>& sink);

    // ---- the transport of util::Connection: appends to the spool
    int sendTo(const char* buffer, int32_t* length) override;
    int receiveFrom(char* buffer, int32_t* length) override;
    bool isConnected() override { return true; }
    int sendExactOnce(const char* data, int32_t* length) override;
    void receiveExact(char* buffer, int32_t length, bool keepOpen) override;

private:
    const size_t m_cap;
    std::vector<char> m_bytes;
    int32_t m_failure;
};

}  // namespace util
