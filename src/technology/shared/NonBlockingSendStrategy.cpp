/*
 * Sends a buffer's pending bytes over the connection that the event channel had when
 * attachConnection last ran. Until that call has stored a connection, send returns 0 and leaves
 * the buffer untouched. Later sends use the stored pointer and do not ask the channel for its
 * connection again.
 */
#include "technology/shared/NonBlockingSendStrategy.h"

#include <apr_network_io.h>

#include "agent/communication/AbstractByteBuffer.h"
#include "agent/communication/EventChannel.h"
#include "util/SocketConnection.h"

namespace technology {
namespace shared {

NonBlockingSendStrategy::NonBlockingSendStrategy(agent::communication::EventChannel* channel)
    : SendStrategy(channel), m_connection(nullptr) {}

void NonBlockingSendStrategy::attachConnection() {
    agent::communication::EventChannel* channel = getEventChannel();
    util::SocketConnection* connection = channel != nullptr ? channel->getEventConnection() : nullptr;
    // Pairs with the acquire load in getConnection: a thread that sees this pointer also sees what
    // was written before the store.
    m_connection.store(connection, std::memory_order_release);
    if (connection != nullptr) {
        // A failure leaves the system's default: the channel works all the same.
        connection->setSocketOption(APR_SO_SNDBUF, kSocketSendBuffer);
    }
}

int32_t NonBlockingSendStrategy::send(agent::communication::AbstractByteBuffer& buffer) {
    util::SocketConnection* connection = getConnection();
    const uint32_t length = buffer.remaining();
    if (connection == nullptr || length == 0) {
        return 0;
    }
    agent::communication::EventChannel* channel = getEventChannel();
    channel->lockSocket();
    try {
        // With position 10 and limit 50, this sends 40 bytes starting at array index 10.
        connection->sendExact(buffer.array() + buffer.position(), static_cast<int32_t>(length));
    } catch (...) {
        // The buffer is not cleared on this path, so its position and limit stay as they were.
        channel->unlockSocket();
        throw;
    }
    buffer.clear();
    channel->unlockSocket();
    return static_cast<int32_t>(length);
}

}  // namespace shared
}  // namespace technology
