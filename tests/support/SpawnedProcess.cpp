/*
 * Runs a program as a child with its output sent to a file, and follows it by polling. The
 * constructor prepares arguments, environment and descriptors before the fork. The waits poll
 * reap, which collects the exit status once and remembers it in m_exited, and the destructor kills
 * and reaps what still runs. m_pid stays -1 if nothing was started.
 */
#include "support/SpawnedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/TestHelpers.h"

extern char** environ;

namespace testsupport {

namespace {

constexpr int kPollMs = 20;

}  // namespace

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& arguments, const std::string& outputFile,
                               const std::vector<std::string>& environment)
    : m_outputFile(outputFile) {
    if (arguments.empty()) {
        return;
    }
    std::vector<std::string> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& extra : environment) {
            // The '=' is part of the comparison: PATH=/bin is replaced by an extra PATH=/x but not
            // by PATH2=/x.
            replaced = replaced || extra.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) {
            envp.push_back(text);
        }
    }
    envp.insert(envp.end(), environment.begin(), environment.end());
    // execve wants writable char pointers, so they point into these local copies, which must not
    // change until the fork. Building them in the child would allocate memory there.
    std::vector<std::string> argv = arguments;
    std::vector<char*> args;
    for (std::string& argument : argv) {
        args.push_back(&argument[0]);
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (std::string& entry : envp) {
        env.push_back(&entry[0]);
    }
    env.push_back(nullptr);
    // Close-on-exec applies to these descriptors but not to their dup2 copies, so the program
    // keeps just 0, 1 and 2 of them.
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        if (out >= 0) {
            ::close(out);
        }
        if (in >= 0) {
            ::close(in);
        }
        return;
    }
    // If execve fails, the child exits with 127: started() is still true, and waitForExit reports
    // 127.
    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls until exec.
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
}

SpawnedProcess::~SpawnedProcess() {
    kill();
}

std::string SpawnedProcess::output() const {
    return readFile(m_outputFile);
}

bool SpawnedProcess::waitForOutput(const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looked at after the check for its end, so that everything an ended program wrote is seen.
        const bool ended = reap(WNOHANG);
        if (output().find(text) != std::string::npos) {
            return true;
        }
        // A zero timeout still looks at the output once.
        if (ended || m_pid <= 0 || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

bool SpawnedProcess::reap(int options) {
    // A process can be reaped only once, so later calls answer from the stored result.
    if (m_exited) {
        return true;
    }
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, which counts as not ended; with
    // options 0 it blocks.
    if (::waitpid(m_pid, &status, options) != m_pid) {
        return false;
    }
    m_exited = true;
    // A program ended by SIGKILL (9) gives 137.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool SpawnedProcess::waitForExit(int& status, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reap(WNOHANG)) {
        // On false, status is left untouched.
        if (m_pid <= 0 || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    status = m_status;
    return true;
}

void SpawnedProcess::kill() {
    // A pid of -1 would signal every process the test may signal, and a reaped pid may belong to
    // another process by now.
    if (m_pid > 0 && !m_exited) {
        ::kill(m_pid, SIGKILL);
        reap(0);
    }
}

}  // namespace testsupport
