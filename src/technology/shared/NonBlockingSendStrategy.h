#pragma once

#include <atomic>
#include <cstdint>

#include "agent/communication/SendStrategy.h"

namespace util {
class SocketConnection;
}

namespace technology {
namespace shared {

// Writes the event buffer pool's staging buffer raw to the event channel's connection. The pool's thread is
// the channel's only writer, so no byte of another writer can come between two records.
class NonBlockingSendStrategy : public agent::communication::SendStrategy {
public:
    // Send buffer of the event channel's socket (APR_SO_SNDBUF).
    static constexpr int32_t kSocketSendBuffer = 0x20000;

    explicit NonBlockingSendStrategy(agent::communication::EventChannel* channel);
    ~NonBlockingSendStrategy() override = default;

    // Takes the channel's connection and gives its socket a 128 KiB send buffer.
    void attachConnection() override;
    // Without a connection or without bytes: 0. Otherwise writes the bytes from position to limit between
    // the channel's lockSocket and unlockSocket, clears the buffer and returns their number;
    // util::ConnectionError passes to the caller.
    int32_t send(agent::communication::AbstractByteBuffer& buffer) override;

    util::SocketConnection* getConnection() const { return m_connection.load(std::memory_order_acquire); }

private:
    std::atomic<util::SocketConnection*> m_connection;
};

}  // namespace shared
}  // namespace technology
