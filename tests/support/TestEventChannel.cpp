/*
 * Drives a client's connection for tests and counts the pool's requests on it. A successful
 * connect or reconnect is followed by attaching the strategy, if one is set. The counters are
 * atomics, so a test thread can read them while another raises them.
 */
#include "support/TestEventChannel.h"

#include <chrono>

#include "agent/communication/SendStrategy.h"

namespace testsupport {

int TestEventChannel::connectChannel(int32_t reason) {
    const int status = connect(reason);
    if (status == kStatusOk && m_strategy != nullptr) {
        m_strategy->attachConnection();
    }
    return status;
}

void TestEventChannel::setReconnectAllowed(bool allowed) {
    m_reconnectAllowed.store(allowed);
}

bool TestEventChannel::waitForReconnectAttempts(int n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_attempts.load() >= n; });
}

void TestEventChannel::reconnectEventChannel() {
    if (m_reconnectAllowed.load()) {
        if (reconnect() == kStatusOk && m_strategy != nullptr) {
            m_strategy->attachConnection();
        }
    }
    {
        // Counted once the reconnect has ended, and under the mutex, so that a waiter cannot test
        // the old count and then miss the notification.
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_attempts;
    }
    m_changed.notify_all();
}

void TestEventChannel::logOffEventChannel() {
    ++m_logOffs;
    logOff(false);
}

void TestEventChannel::abortEventChannel() {
    ++m_aborts;
    shutdownConnection();
}

}  // namespace testsupport
