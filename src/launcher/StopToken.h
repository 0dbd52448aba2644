#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace launcher {

class Bootstrap;

// The launcher's stop request as the loaders see it: requested once (by the signal watcher), never taken
// back. Waits of a bootstrap end early once it is requested, and the bootstrap attached at that moment has
// its Collector connection closed, so that a read blocked on a silent Collector ends at once.
//
// Thread-safe. A bootstrap is attached only while it runs on the main thread and is detached before it is
// deleted; the interruption happens under the token's lock, so it never meets a deleted bootstrap.
class StopToken {
public:
    StopToken() = default;
    StopToken(const StopToken&) = delete;
    StopToken& operator=(const StopToken&) = delete;

    // Sets the request, wakes every wait and interrupts the attached bootstrap.
    void requestStop();
    bool isStopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
    // Microseconds of the monotonic clock that the launcher's waits and time measurements use.
    static int64_t monotonicMicros();
    // Waits for up to micros microseconds (monotonic clock). False when the stop was requested before or
    // during the wait, true when the time passed.
    bool sleepFor(int64_t micros);

    // The bootstrap that a stop interrupts (one at a time); a stop requested before is applied at once.
    void attach(Bootstrap& bootstrap);
    // Detaches the bootstrap when it is the attached one.
    void detach(Bootstrap& bootstrap);

    // Attaches a bootstrap for a scope.
    class Attachment {
    public:
        Attachment(StopToken* token, Bootstrap& bootstrap);
        ~Attachment();
        Attachment(const Attachment&) = delete;
        Attachment& operator=(const Attachment&) = delete;

    private:
        StopToken* m_token;
        Bootstrap& m_bootstrap;
    };

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_stopRequested{false};
    Bootstrap* m_bootstrap = nullptr;
};

}  // namespace launcher
