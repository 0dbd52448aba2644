#include "util/Signal.h"

#include <pthread.h>
#include <signal.h>

namespace util {

const int Signal::kSigPipe = SIGPIPE;

bool Signal::blockSignal(int signo) {
    sigset_t current;
    sigemptyset(&current);
    if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0 || sigismember(&current, signo) == 1) {
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool Signal::unblockSignal(int signo, bool consume) {
    sigset_t current;
    sigemptyset(&current);
    if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0 || sigismember(&current, signo) != 1) {
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    bool swallowed = false;
    if (consume) {
        sigset_t pending;
        sigemptyset(&pending);
        while (sigpending(&pending) == 0 && sigismember(&pending, signo) == 1) {
            int received = 0;
            if (sigwait(&set, &received) != 0) {
                break;
            }
            swallowed = true;
            sigemptyset(&pending);
        }
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return swallowed;
}

}  // namespace util
