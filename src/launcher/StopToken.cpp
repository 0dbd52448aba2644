/*
 * Carries one stop request from the signal side to sleeping loaders and to the attached bootstrap.
 * The flag and the bootstrap pointer change under one mutex, so a stop is seen by attach or
 * interrupts the bootstrap itself.
 */
#include "launcher/StopToken.h"

#include <chrono>

#include "launcher/Bootstrap.h"

namespace launcher {

int64_t StopToken::monotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void StopToken::requestStop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopRequested.store(true, std::memory_order_release);
    m_changed.notify_all();
    if (m_bootstrap != nullptr) {
        m_bootstrap->interrupt();
    }
}

bool StopToken::sleepFor(int64_t micros) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before the first wait and after each wake-up, so an earlier stop
    // returns at once and a spurious wake-up does not end the sleep. Zero or less skips the wait.
    if (micros > 0) {
        m_changed.wait_for(lock, std::chrono::microseconds(micros), [this] { return isStopRequested(); });
    }
    return !isStopRequested();
}

void StopToken::attach(Bootstrap& bootstrap) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bootstrap = &bootstrap;
    if (isStopRequested()) {
        bootstrap.interrupt();
    }
}

void StopToken::detach(Bootstrap& bootstrap) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bootstrap == &bootstrap) {
        m_bootstrap = nullptr;
    }
}

StopToken::Attachment::Attachment(StopToken* token, Bootstrap& bootstrap)
    : m_token(token), m_bootstrap(bootstrap) {
    if (m_token != nullptr) {
        m_token->attach(m_bootstrap);
    }
}

StopToken::Attachment::~Attachment() {
    if (m_token != nullptr) {
        m_token->detach(m_bootstrap);
    }
}

}  // namespace launcher
