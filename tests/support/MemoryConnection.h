#pragma once

// A util::Connection over memory: reads come from a given byte range, sends are collected. For framing tests
// and the framing fuzz target (header-only, so the fuzz target can include it without the test library).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/Connection.h"

namespace testsupport {

class MemoryConnection : public util::Connection {
public:
    static constexpr int kEndOfInput = 70014;  // APR's end-of-file status

    explicit MemoryConnection(int32_t bufferSize = 65536, util::Log* log = nullptr)
        : util::Connection(log, bufferSize) {}

    // Reads take their bytes from here; the bytes are not copied and must outlive the reads.
    void setInput(const void* bytes, size_t size) {
        m_input = static_cast<const uint8_t*>(bytes);
        m_inputSize = size;
        m_consumed = 0;
    }
    // The same, but keeps its own copy.
    void setInput(const std::string& bytes) {
        m_ownInput = bytes;
        setInput(m_ownInput.data(), m_ownInput.size());
    }
    size_t consumed() const { return m_consumed; }

    // Everything the transport was asked to send and sent.
    const std::string& sent() const { return m_sent; }
    int sendCalls() const { return m_sendCalls; }
    // At most this many bytes per sendExactOnce (0 = no limit).
    void setSendChunk(int32_t chunk) { m_sendChunk = chunk; }
    // The next sendExactOnce calls return these statuses, one each, after sending nothing.
    void failNextSends(int status, int count = 1) {
        m_failStatus = status;
        m_failCount = count;
    }

    void setConnected(bool connected) { m_connected = connected; }
    int closeCalls() const { return m_closeCalls; }

    int sendTo(const char* buffer, int32_t* length) override { return sendExactOnce(buffer, length); }
    int receiveFrom(char* buffer, int32_t* length) override {
        size_t n = std::min(static_cast<size_t>(*length > 0 ? *length : 0), m_inputSize - m_consumed);
        std::memcpy(buffer, m_input + m_consumed, n);
        m_consumed += n;
        *length = static_cast<int32_t>(n);
        return n > 0 ? 0 : kEndOfInput;
    }
    bool isConnected() override { return m_connected; }
    int sendExactOnce(const char* data, int32_t* length) override {
        ++m_sendCalls;
        if (m_failCount > 0) {
            --m_failCount;
            *length = 0;
            return m_failStatus;
        }
        int32_t n = *length;
        if (m_sendChunk > 0 && n > m_sendChunk) {
            n = m_sendChunk;
        }
        m_sent.append(data, static_cast<size_t>(n));
        *length = n;
        return 0;
    }
    void receiveExact(char* buffer, int32_t length, bool keepOpen) override {
        if (length <= 0) {
            return;
        }
        if (!m_connected) {
            throwError(kStatusNotConnected, "receiveExact() ... not connected", !keepOpen);
            return;
        }
        if (static_cast<size_t>(length) > m_inputSize - m_consumed) {
            m_consumed = m_inputSize;
            throwError(kEndOfInput, "receiveExact() ... error reading", !keepOpen);
            return;
        }
        std::memcpy(buffer, m_input + m_consumed, static_cast<size_t>(length));
        m_consumed += static_cast<size_t>(length);
    }
    void close() override {
        ++m_closeCalls;
        m_connected = false;
        util::Connection::close();
    }

private:
    std::string m_ownInput;
    const uint8_t* m_input = nullptr;
    size_t m_inputSize = 0;
    size_t m_consumed = 0;
    std::string m_sent;
    int m_sendCalls = 0;
    int32_t m_sendChunk = 0;
    int m_failStatus = 0;
    int m_failCount = 0;
    bool m_connected = true;
    int m_closeCalls = 0;
};

}  // namespace testsupport
