#pragma once

// Child processes for tests of process-wide behaviour (fork handlers, signal handlers): a forked child runs
// a function. Its standard output and standard error are captured, and every wait is bounded: a child that
// does not end in time is killed and reported as such.

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

struct ChildResult {
    // The child ended within the time-out (otherwise it was killed).
    bool finished = false;
    // It ended through exit with exitCode, or through the signal termSignal.
    bool exited = false;
    int exitCode = -1;
    bool signalled = false;
    int termSignal = 0;
    // What it wrote to standard output and standard error, interleaved as written.
    std::string output;

    // "exit 3", "signal 11", "killed after time-out" (for assertion messages).
    std::string describe() const;
};

// Forks; the child redirects its standard output and error into a pipe, runs body and ends with
// _exit(body()) (an exception ends it with 99). The parent collects the output and waits at most timeoutMs.
ChildResult runInChild(const std::function<int()>& body, int timeoutMs = 10000);

// Reaps every child process of this one that ended (a child subreaper also gets the orphans of its
// descendants); true once none is left, false when some still run after timeoutMs.
bool reapAllChildren(int timeoutMs);

}  // namespace testsupport
