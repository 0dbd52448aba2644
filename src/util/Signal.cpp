#include "util/Signal.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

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
        // Takes the pending signal without waiting: a signal pending for the whole process may be taken by
        // another thread between the look and the take, and a blocking wait would then never return.
        const timespec noWait = {0, 0};
        const int savedErrno = errno;
        sigset_t pending;
        sigemptyset(&pending);
        while (sigpending(&pending) == 0 && sigismember(&pending, signo) == 1) {
            int taken = sigtimedwait(&set, nullptr, &noWait);
            if (taken == signo) {
                swallowed = true;
            } else if (taken >= 0 || errno != EINTR) {
                break;
            }
            sigemptyset(&pending);
        }
        errno = savedErrno;
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return swallowed;
}

}  // namespace util
