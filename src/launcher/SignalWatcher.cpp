/*
 * Hands stop signals to a function on a dedicated thread. prepareProcess has to come before the
 * constructor, because sigwait needs the signals blocked in all threads.
 */
#include "launcher/SignalWatcher.h"

#include <pthread.h>
#include <signal.h>

#include <exception>

namespace launcher {

namespace {

void watchedSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
}

}  // namespace

bool SignalWatcher::prepareProcess() {
    sigset_t set;
    watchedSignals(set);
    const bool blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    return signal(SIGPIPE, SIG_IGN) != SIG_ERR && blocked;
}

SignalWatcher::SignalWatcher(std::function<void(int)> onStop) : m_onStop(std::move(onStop)), m_done(false) {
    m_thread = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
    m_done.store(true, std::memory_order_release);
    // The flag is set before the signal: in the other order the watcher could take SIGHUP as an
    // ordinary one, wait again and leave join hanging.
    pthread_kill(m_thread.native_handle(), SIGHUP);
    m_thread.join();
}

void SignalWatcher::watch() {
    sigset_t set;
    watchedSignals(set);
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) {
            continue;
        }
        // Checked before the signal number, so a SIGTERM arriving during shutdown no longer calls
        // m_onStop.
        if (m_done.load(std::memory_order_acquire)) {
            return;
        }
        if (signo != SIGINT && signo != SIGTERM) {
            continue;
        }
        try {
            m_onStop(signo);
        } catch (...) {
            // the watcher goes on; the stop function reports its own failures
        }
    }
}

}  // namespace launcher
