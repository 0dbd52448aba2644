#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace launcher {

// The launcher's signal handling without signal handlers: SIGINT, SIGTERM and SIGHUP are blocked in every
// thread (the mask is set on the main thread before any other thread exists, and threads inherit it) and one
// watcher thread takes them with sigwait. SIGINT and SIGTERM call the stop function on the watcher thread,
// where it may take locks; SIGHUP is taken and ignored. SIGPIPE is ignored for the process, so a write to a
// closed peer fails with EPIPE instead.
class SignalWatcher {
public:
    // Blocks the three signals for the calling thread and ignores SIGPIPE. False when that failed.
    static bool prepareProcess();

    // Starts the watcher thread; onStop gets the signal number (exceptions are swallowed).
    explicit SignalWatcher(std::function<void(int)> onStop);
    // Ends the watcher thread (woken with a signal directed at it) and joins it.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void watch();

    std::function<void(int)> m_onStop;
    std::atomic<bool> m_done;
    std::thread m_thread;
};

}  // namespace launcher
