/*
 * Forks a child that runs a function, captures its output through one pipe and turns the way it
 * ended into a result. The child points both output streams at the pipe and leaves through _exit,
 * while the parent keeps the read end, reads until end of file or the deadline, and then reaps.
 * Reading and waiting for the exit share a single deadline. Reaping all children is a separate
 * polling loop that keeps no state.
 */
#include "support/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait without limit".
int millisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The child side: output into the pipe's write end.
void redirectOutput(int pipeOut) {
    dup2(pipeOut, STDOUT_FILENO);
    dup2(pipeOut, STDERR_FILENO);
    // Once duplicated, descriptors 1 and 2 hold the pipe, so the parent sees end of file when the
    // child's last copy closes.
    close(pipeOut);
}

// Reads the child's output until it closes the pipe or the deadline passes, then reaps the child (killing
// it when it is still running at the deadline).
ChildResult collect(pid_t child, int pipeIn, int timeoutMs) {
    ChildResult result;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        struct pollfd entry = {pipeIn, POLLIN, 0};
        const int ready = poll(&entry, 1, millisLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // 0 means the deadline passed; the reaping loop below then finds no time left and kills a
        // child that still runs.
        if (ready <= 0) {
            break;
        }
        const ssize_t n = read(pipeIn, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeIn);
    int status = 0;
    for (;;) {
        // WNOHANG, since a child may close its output and keep running, and a blocking wait would
        // ignore the deadline.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            result.finished = true;
            break;
        }
        if (done < 0 && errno != EINTR) {
            return result;
        }
        if (millisLeft(deadline) == 0) {
            kill(child, SIGKILL);
            // This wait may block because SIGKILL cannot be caught or ignored; finished stays
            // false.
            waitpid(child, &status, 0);
            return result;
        }
        // The child closed its output and is on its way out; look again shortly.
        struct timespec step = {0, 2 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signalled = true;
        result.termSignal = WTERMSIG(status);
    }
    return result;
}

}  // namespace

std::string ChildResult::describe() const {
    if (!finished) {
        return "killed after time-out; output:\n" + output;
    }
    if (exited) {
        return "exit " + std::to_string(exitCode) + "; output:\n" + output;
    }
    return "signal " + std::to_string(termSignal) + "; output:\n" + output;
}

ChildResult runInChild(const std::function<int()>& body, int timeoutMs) {
    int fds[2];
    if (pipe(fds) != 0) {
        return ChildResult();
    }
    // Text still buffered at the fork would be copied into the child and could appear in the
    // captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return ChildResult();
    }
    if (child == 0) {
        close(fds[0]);
        redirectOutput(fds[1]);
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        // _exit skips atexit handlers and stdio flushing, so body must flush whatever buffered
        // output it wants captured.
        _exit(code);
    }
    // With the parent's own write end open, read would never report end of file.
    close(fds[1]);
    return collect(child, fds[0], timeoutMs);
}

bool reapAllChildren(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A positive result loops again at once, so ended children are drained without a sleep; 0
        // means some still run.
        const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
        if (reaped < 0 && errno == ECHILD) {
            return true;
        }
        if (reaped == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace testsupport
