#pragma once

// The launcher program as a child process of a test: started under a chosen program name (a copy of the
// built program in a private folder) with a private storage, its standard output and error captured, and
// the event lines of the test core (QVTEST_CORE_EVENT_FD) read as they come.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LauncherTestSupport.h"
#include "support/TestHelpers.h"

namespace launchertest {

class LauncherProcess {
public:
    // The child's descriptor for the test core's events.
    static constexpr int kEventFd = 3;

    // Starts program with the arguments (argv[0] is the program path) and the environment entries
    // ("NAME=value") on top of a small inherited set (PATH, TMPDIR, HOME and the sanitizers' options).
    LauncherProcess(const std::string& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment) {
        std::vector<std::string> argv = emulator();
        argv.push_back(program);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> envp = environment;
        envp.push_back("QVTEST_CORE_EVENT_FD=" + std::to_string(kEventFd));
        for (const char* name : {"PATH", "TMPDIR", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                 "TSAN_OPTIONS", "LD_LIBRARY_PATH", "QEMU_LD_PREFIX"}) {
            const char* value = std::getenv(name);
            if (value != nullptr) {
                envp.push_back(std::string(name) + "=" + value);
            }
        }
        std::vector<char*> args;
        for (std::string& a : argv) {
            args.push_back(&a[0]);
        }
        args.push_back(nullptr);
        std::vector<char*> env;
        for (std::string& e : envp) {
            env.push_back(&e[0]);
        }
        env.push_back(nullptr);
        int out[2];
        int err[2];
        int events[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(events, O_CLOEXEC) != 0) {
            return;
        }
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        m_start = std::chrono::steady_clock::now();
        m_pid = fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls until exec.
            dup2(devNull, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            dup2(events[1], kEventFd);
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
        close(devNull);
        close(out[1]);
        close(err[1]);
        close(events[1]);
        m_fds[0] = out[0];
        m_fds[1] = err[0];
        m_fds[2] = events[0];
    }

    ~LauncherProcess() {
        if (m_pid > 0 && m_status == kRunning) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : m_fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void signal(int signo) { kill(m_pid, signo); }

    // Waits until an event line equal to line arrived (counting from the start).
    bool waitForEvent(const std::string& line, int timeoutMs = 30000) {
        return pumpUntil([&] { return countEvents(line) > 0; }, timeoutMs);
    }
    // Waits for the exit; the exit code, 128 + the signal for a signal, -1 on time-out.
    int waitForExit(int timeoutMs = 60000) {
        pumpUntil([&] { return m_fds[1] < 0 && m_fds[0] < 0 && m_fds[2] < 0; }, timeoutMs);
        if (m_status == kRunning) {
            int status = 0;
            if (m_fds[1] >= 0 || waitpid(m_pid, &status, 0) != m_pid) {
                return -1;
            }
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_elapsed = std::chrono::steady_clock::now() - m_start;
        }
        return m_status;
    }

    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }
    const std::vector<std::string>& events() const { return m_events; }
    int countEvents(const std::string& line) const {
        int n = 0;
        for (const std::string& event : m_events) {
            n += event == line ? 1 : 0;
        }
        return n;
    }
    // The index of the first event equal to line (or starting with it when prefix), -1 when none.
    int indexOf(const std::string& line, bool prefix = false, int from = 0) const {
        for (size_t i = static_cast<size_t>(from); i < m_events.size(); ++i) {
            if (prefix ? m_events[i].compare(0, line.size(), line) == 0 : m_events[i] == line) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    std::chrono::steady_clock::duration elapsed() const { return m_elapsed; }

    // The emulator of a cross build, split at '|'.
    static std::vector<std::string> emulator() {
        std::vector<std::string> parts;
        const std::string text = QV_TEST_EMULATOR;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('|', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (end > start) {
                parts.push_back(text.substr(start, end - start));
            }
            start = end + 1;
        }
        return parts;
    }

private:
    static constexpr int kRunning = -2;

    template <typename Condition>
    bool pumpUntil(Condition condition, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd fds[3];
            int n = 0;
            int which[3];
            for (int i = 0; i < 3; ++i) {
                if (m_fds[i] >= 0) {
                    fds[n] = {m_fds[i], POLLIN, 0};
                    which[n++] = i;
                }
            }
            if (n == 0) {
                return condition();
            }
            if (poll(fds, n, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            for (int i = 0; i < n; ++i) {
                if (fds[i].revents != 0) {
                    readFrom(which[i]);
                }
            }
        }
        return true;
    }

    void readFrom(int i) {
        char buffer[4096];
        const ssize_t got = read(m_fds[i], buffer, sizeof buffer);
        if (got <= 0) {
            close(m_fds[i]);
            m_fds[i] = -1;
            return;
        }
        if (i == 0) {
            m_out.append(buffer, static_cast<size_t>(got));
        } else if (i == 1) {
            m_err.append(buffer, static_cast<size_t>(got));
        } else {
            m_pending.append(buffer, static_cast<size_t>(got));
            size_t end;
            while ((end = m_pending.find('\n')) != std::string::npos) {
                m_events.push_back(m_pending.substr(0, end));
                m_pending.erase(0, end + 1);
            }
        }
    }

    pid_t m_pid = -1;
    int m_fds[3] = {-1, -1, -1};
    int m_status = kRunning;
    std::string m_out;
    std::string m_err;
    std::string m_pending;
    std::vector<std::string> m_events;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::duration m_elapsed{};
};

// A private installation of the launcher: <root>/bin/<name> (a hard link or copy of the built program),
// optionally the test core as its local module <root>/bin/<platform>/libqvagentcore.so (or as another
// agent library), and the storage <root>/storage.
class LauncherInstallation {
public:
    explicit LauncherInstallation(const std::string& platform) : m_platform(platform) {
        mkdir(binFolder().c_str(), 0700);
        mkdir(storage().c_str(), 0700);
    }

    std::string binFolder() const { return m_root.file("bin"); }
    std::string storage() const { return m_root.file("storage"); }
    std::string root() const { return m_root.path(); }
    // The local module of a library file name (the agent core's by default).
    std::string localModule(const std::string& file = "libqvagentcore.so") const {
        return binFolder() + "/" + m_platform + "/" + file;
    }

    // The launcher under the name, with the file system probe program beside it as a user installs them;
    // the launcher's path.
    std::string install(const std::string& name) {
        const std::string path = binFolder() + "/" + name;
        if (!installProgram(kLauncherProgram, path) ||
            !installProgram(kProbeProgram, binFolder() + "/qvfsprobe")) {
            return std::string();
        }
        return path;
    }

    // The test core as the local module of the library file name.
    bool installLocalModule(const std::string& file = "libqvagentcore.so") {
        mkdir((binFolder() + "/" + m_platform).c_str(), 0700);
        return putTestCore(localModule(file));
    }

    // The environment for a run: the private storage and the test core's mode.
    std::vector<std::string> environment(const std::string& mode = "run") const {
        return {"QV_STORAGE=" + storage(), "QVTEST_CORE_MODE=" + mode};
    }

private:
    // A hard link of the built program at path (a copy where no link can be made); true when it is there.
    static bool installProgram(const char* program, const std::string& path) {
        if (access(path.c_str(), X_OK) == 0 || link(program, path.c_str()) == 0) {
            return true;
        }
        const std::string bytes = testsupport::readFile(program);
        return !bytes.empty() && testsupport::writeFile(path, bytes) && chmod(path.c_str(), 0700) == 0;
    }

    testsupport::TempDir m_root;
    std::string m_platform;
};

}  // namespace launchertest
