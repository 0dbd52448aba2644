#pragma once

namespace util {

// Per-thread blocking of signals, used to keep SIGPIPE away from the host process while the agent writes to
// peers that may have gone away: a write to a closed peer then fails with EPIPE instead of raising the
// signal, and the signal the kernel queued for the thread is discarded before the block ends.
class Signal {
public:
    // Blocks SIGPIPE for the calling thread. False when it was blocked already (someone else owns the
    // block; nothing changes), true when this call blocked it.
    static bool blockSigPipe() { return blockSignal(kSigPipe); }
    // Unblocks SIGPIPE for the calling thread; with consume, first takes every pending SIGPIPE off the
    // thread without delivering it. False when SIGPIPE was not blocked; otherwise true when a pending
    // SIGPIPE was swallowed.
    static bool unblockSigPipe(bool consume) { return unblockSignal(kSigPipe, consume); }

    // The same for any signal number.
    static bool blockSignal(int signo);
    static bool unblockSignal(int signo, bool consume);

    // Keeps SIGPIPE blocked for its scope on the calling thread. Nested guards work: only the one that
    // found SIGPIPE unblocked unblocks it again.
    class AutoBlockSigPipe {
    public:
        AutoBlockSigPipe() : m_blocked(Signal::blockSigPipe()) {}
        virtual ~AutoBlockSigPipe() {
            if (m_blocked) {
                Signal::unblockSigPipe(true);
            }
        }
        AutoBlockSigPipe(const AutoBlockSigPipe&) = delete;
        AutoBlockSigPipe& operator=(const AutoBlockSigPipe&) = delete;

        // True when this guard blocked SIGPIPE (it was the outermost one).
        bool isBlocked() const { return m_blocked; }

    private:
        bool m_blocked;
    };

private:
    static const int kSigPipe;
};

}  // namespace util
