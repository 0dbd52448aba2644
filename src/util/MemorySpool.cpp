/*
 * Collects outgoing connection data in memory up to a cap and replays it in pieces. Sends append
 * to m_bytes and report success even when they drop data; the first failure stays in m_failure and
 * stops all later appends, so m_bytes holds an unbroken beginning of the output.
 */
#include "util/MemorySpool.h"

#include <new>

#include "util/ConnectionError.h"

namespace util {

MemorySpool::MemorySpool(size_t cap) : Connection(nullptr, kBufferBytes), m_cap(cap), m_failure(0) {}

MemorySpool::~MemorySpool() = default;

int MemorySpool::sendExactOnce(const char* data, int32_t* length) {
    // Everything counts as taken: what does not fit is dropped and marks the spool failed.
    const size_t n = *length > 0 ? static_cast<size_t>(*length) : 0;
    if (m_failure != 0 || n == 0) {
        return 0;
    }
    // m_bytes never exceeds m_cap, so the subtraction cannot wrap. With a cap of 100 and 90 kept,
    // a write of 20 is dropped whole, and so is a later one of 5.
    if (n > m_cap - m_bytes.size()) {
        m_failure = kStatusFull;
        return 0;
    }
    try {
        m_bytes.insert(m_bytes.end(), data, data + n);
    } catch (const std::bad_alloc&) {
        m_failure = kStatusNoMemory;
    }
    return 0;
}

int MemorySpool::sendTo(const char* buffer, int32_t* length) {
    return sendExactOnce(buffer, length);
}

int MemorySpool::receiveFrom(char*, int32_t* length) {
    *length = 0;
    return kStatusNotConnected;
}

void MemorySpool::receiveExact(char*, int32_t length, bool) {
    if (length > 0) {
        throw ConnectionError("A memory spool is never read from.", kStatusNotConnected);
    }
}

int MemorySpool::forEachPiece(const std::function<int(const char* bytes, int32_t length)>& sink) {
    // Must come first, or output still buffered would be missing. 150000 bytes then go out as
    // 65536, 65536 and 18928.
    flush();
    for (size_t at = 0; at < m_bytes.size();) {
        const size_t left = m_bytes.size() - at;
        const int32_t n = static_cast<int32_t>(left < static_cast<size_t>(kBufferBytes) ? left : kBufferBytes);
        const int status = sink(m_bytes.data() + at, n);
        if (status != 0) {
            return status;
        }
        at += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace util
