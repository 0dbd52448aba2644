#pragma once

// A minimal event channel (type 102) for tests of the event buffer pool: an agent::Client that offers the
// pool's EventChannel hooks, with the reconnects the pool's thread asks for under the test's control.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/Client.h"
#include "agent/communication/EventChannel.h"

namespace agent {
namespace communication {
class SendStrategy;
}
}  // namespace agent

namespace testsupport {

class TestEventChannel : public agent::Client, public agent::communication::EventChannel {
public:
    TestEventChannel(agent::BaseAgent* agent, agent::Configuration* configuration)
        : Client(agent, configuration) {}

    int32_t getClientType() override { return kEventSender; }

    // The strategy told about every successful connect (not owned); set before connecting.
    void setSendStrategy(agent::communication::SendStrategy* strategy) { m_strategy = strategy; }
    // connect, then the strategy's attachConnection; returns the status.
    int connectChannel(int32_t reason = kReasonRegister);
    // What the instrumentation channel does when it cuts the event channel off: the connection is shut
    // down under the pool's thread (which may be writing).
    void cutOff() { shutdownConnection(); }

    // Whether reconnectEventChannel really reconnects (true at first); attempts are counted either way.
    void setReconnectAllowed(bool allowed);
    int reconnectAttempts() const { return m_attempts.load(); }
    int logOffs() const { return m_logOffs.load(); }
    int aborts() const { return m_aborts.load(); }
    // Waits until at least n reconnect attempts were made.
    bool waitForReconnectAttempts(int n, int timeoutMs = 30000);

    // ---- EventChannel
    bool isEventChannelConnected() override { return isConnected(); }
    util::SocketConnection* getEventConnection() override { return &getConnection(); }
    void lockSocket() override { Client::lockSocket(); }
    void unlockSocket() override { Client::unlockSocket(); }
    void reconnectEventChannel() override;
    void logOffEventChannel() override;
    void abortEventChannel() override;

private:
    agent::communication::SendStrategy* m_strategy = nullptr;
    std::atomic<bool> m_reconnectAllowed{true};
    std::atomic<int> m_attempts{0};
    std::atomic<int> m_logOffs{0};
    std::atomic<int> m_aborts{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

}  // namespace testsupport
