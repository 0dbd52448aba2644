#pragma once

// The event channel of the benchmarks whose event buffer pool sends to a loopback reader (LoopbackSink.h): a
// plain connection that stays up; reconnects and log-offs do nothing.

#include "agent/communication/EventChannel.h"
#include "util/SocketConnection.h"

namespace benchsupport {

class SinkChannel : public agent::communication::EventChannel {
public:
    explicit SinkChannel(util::SocketConnection& connection) : m_connection(connection) {}
    bool isEventChannelConnected() override { return m_connection.isConnected(); }
    util::SocketConnection* getEventConnection() override { return &m_connection; }
    void lockSocket() override {}
    void unlockSocket() override {}
    void reconnectEventChannel() override {}
    void logOffEventChannel() override {}
    void abortEventChannel() override { m_connection.shutdown(); }

private:
    util::SocketConnection& m_connection;
};

}  // namespace benchsupport
