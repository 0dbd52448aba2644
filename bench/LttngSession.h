#pragma once

// A live LTTng-UST session of the benchmark's own, for the peer of the event road. The session lives in a
// temporary folder: the tracer's home (HOME and LTTNG_HOME point there, so its configuration, and for a user
// other than root its sockets, stay private), the session daemon's log and the trace output. start() starts
// a session daemon as a child of this process, creates a user-space session writing into the folder,
// enables the peer's event in a channel of its own, starts tracing and only then loads the peer library
// (the tracer reads its environment and registers with the daemon when it is loaded). finish() stops and
// destroys the session, ends the daemon it started (the daemon also gets SIGTERM should this process die
// first) and removes the folder. Every step is bounded; a step that fails undoes the earlier ones and
// leaves a reason to print in place of the peer's figures.
//
// start() must run before this process starts threads of its own: it sets environment variables and forks.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LttngPeer.h"

extern char** environ;

namespace benchsupport {

class LttngSession {
public:
    // libraryPath: the peer library (empty when the build had no liblttng-ust).
    explicit LttngSession(std::string libraryPath) : m_library(std::move(libraryPath)) {}
    ~LttngSession() { finish(); }
    LttngSession(const LttngSession&) = delete;
    LttngSession& operator=(const LttngSession&) = delete;

    // True when tracing runs and trace() may be called; otherwise skipReason() says why not.
    bool start() {
        if (m_library.empty()) {
            return fail("this build has no liblttng-ust (pkg-config module lttng-ust not found)");
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvlttng.XXXXXX";
        std::vector<char> folder(pattern.begin(), pattern.end());
        folder.push_back('\0');
        if (::mkdtemp(folder.data()) == nullptr) {
            return fail("cannot make a temporary folder: " + std::string(std::strerror(errno)));
        }
        m_folder = folder.data();
        ::setenv("HOME", m_folder.c_str(), 1);
        ::setenv("LTTNG_HOME", m_folder.c_str(), 1);
        if (command({"list"}, kCommandLimit) == 0) {
            return fail("a session daemon of this user already runs (" + firstLine(m_output) +
                        "); the peer needs one of its own");
        }
        m_madeRunFolder = ::geteuid() == 0 && ::access(kRootRunFolder, F_OK) != 0;
        if (!startDaemon()) {
            return false;
        }
        const std::string channel = "qvroad";
        const std::vector<std::vector<std::string>> steps = {
            {"create", kSessionName, "--output=" + m_folder + "/trace"},
            {"enable-channel", "--userspace", "--session=" + std::string(kSessionName),
             "--subbuf-size=" + kSubBufferSize, "--num-subbuf=" + kSubBufferCount, channel},
            {"enable-event", "--userspace", "--session=" + std::string(kSessionName), "--channel=" + channel,
             "qv_bench:record"},
            {"start", kSessionName}};
        for (const auto& step : steps) {
            if (command(step, kCommandLimit) != 0) {
                return fail("'lttng " + step[0] + "' failed: " + firstLine(m_output));
            }
            if (step[0] == "create") {
                m_created = true;
            }
        }
        // Loaded once for the process and never unloaded: the tracer's threads outlive the session.
        void* library = ::dlopen(m_library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return fail("cannot load the peer library: " + std::string(::dlerror()));
        }
        auto enabled = reinterpret_cast<QvLttngPeerEnabledFunction>(::dlsym(library, "qvLttngPeerEnabled"));
        m_trace = reinterpret_cast<QvLttngPeerTraceFunction>(::dlsym(library, "qvLttngPeerTrace"));
        if (enabled == nullptr || m_trace == nullptr) {
            return fail("the peer library lacks its functions");
        }
        if (!waitFor([&] { return enabled() != 0; }, kEnableLimit)) {
            return fail("the session daemon did not enable the event in this process");
        }
        return true;
    }

    // The tracepoint, count times (valid after a successful start()).
    QvLttngPeerTraceFunction trace() const { return m_trace; }
    const std::string& skipReason() const { return m_reason; }

    // Stops tracing; the number of events the tracer discarded for want of room (-1 when unknown: the stop
    // failed, or the tracer reported a count beyond reason; stopReport() then holds what it said).
    int64_t stop() {
        if (!m_created || m_stopped) {
            return m_discarded;
        }
        m_stopped = true;
        if (command({"stop", kSessionName}, kCommandLimit) != 0) {
            m_stopReport = "'lttng stop' failed: " + firstLine(m_output);
            return m_discarded;
        }
        // The tracer reports losses as "Warning: <count> events were discarded, ...".
        m_discarded = 0;
        const std::string warning = "Warning: ";
        for (std::string::size_type at = m_output.find(warning); at != std::string::npos;
             at = m_output.find(warning, at + 1)) {
            char* end = nullptr;
            const unsigned long long count = std::strtoull(m_output.c_str() + at + warning.size(), &end, 10);
            if (std::strncmp(end, " events were discarded", 22) == 0) {
                m_stopReport = firstLine(m_output.substr(at));
                m_discarded =
                    count <= static_cast<unsigned long long>(INT64_MAX) ? static_cast<int64_t>(count) : -1;
            }
        }
        return m_discarded;
    }
    const std::string& stopReport() const { return m_stopReport; }

    // Destroys the session, ends the daemon and removes the folder; safe to call more than once.
    void finish() {
        stop();
        if (m_created) {
            m_created = false;
            command({"destroy", kSessionName}, kCommandLimit);
        }
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGTERM);
            if (!reap(m_daemon, kDaemonStopLimit)) {
                ::kill(m_daemon, SIGKILL);
                reap(m_daemon, kDaemonStopLimit);
            }
            m_daemon = -1;
        }
        if (!m_folder.empty()) {
            ::nftw(m_folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
            m_folder.clear();
        }
        if (m_madeRunFolder) {
            // Only once the daemon's helpers have taken their sockets away (it is never emptied by force).
            waitFor([] { return ::rmdir(kRootRunFolder) == 0 || errno != ENOTEMPTY; }, kRunFolderLimit);
            m_madeRunFolder = false;
        }
    }

private:
    static constexpr const char* kSessionName = "qvroad";
    // Room per CPU for a few batches of every producer, so that discarded events stay rare.
    inline static const std::string kSubBufferSize = "4M";
    inline static const std::string kSubBufferCount = "4";
    // A root session daemon keeps its sockets in the system's run folder, whatever its home.
    static constexpr const char* kRootRunFolder = "/var/run/lttng";
    static constexpr std::chrono::seconds kCommandLimit{30};
    static constexpr std::chrono::seconds kDaemonStartLimit{15};
    static constexpr std::chrono::seconds kDaemonStopLimit{10};
    static constexpr std::chrono::seconds kEnableLimit{10};
    static constexpr std::chrono::seconds kRunFolderLimit{2};

    bool fail(const std::string& reason) {
        m_reason = reason;
        finish();
        return false;
    }

    template <typename Condition>
    static bool waitFor(Condition condition, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Waits at most `limit` for the child to end; true when it has been reaped.
    static bool reap(pid_t pid, std::chrono::seconds limit, int* status = nullptr) {
        int local = 0;
        return waitFor([&] { return ::waitpid(pid, status != nullptr ? status : &local, WNOHANG) == pid; },
                       limit);
    }

    bool startDaemon() {
        const std::string log = m_folder + "/sessiond.log";
        const pid_t pid = ::fork();
        if (pid < 0) {
            return fail("cannot fork the session daemon: " + std::string(std::strerror(errno)));
        }
        if (pid == 0) {
            // The daemon ends with this process, even when it dies without finish().
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (out >= 0 && in >= 0) {
                ::dup2(in, 0);
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execlp("lttng-sessiond", "lttng-sessiond", "--no-kernel", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_daemon = pid;
        int status = 0;
        bool exited = false;
        const bool answered = waitFor(
            [&] {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    exited = true;
                    return true;
                }
                return command({"list"}, kCommandLimit) == 0;
            },
            kDaemonStartLimit);
        if (exited) {
            m_daemon = -1;
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return fail(code == 127 ? "cannot run lttng-sessiond (lttng-tools not installed?)"
                                    : "the session daemon stopped with status " + std::to_string(code) +
                                          ": " + firstLine(text.str()));
        }
        if (!answered) {
            return fail("the session daemon did not answer within " +
                        std::to_string(kDaemonStartLimit.count()) + " s");
        }
        return true;
    }

    // Runs "lttng --no-sessiond <arguments>" (it never starts a daemon of its own), its output in m_output;
    // its exit status, or -1 when it could not run or did not end in time.
    int command(const std::vector<std::string>& arguments, std::chrono::seconds limit) {
        const std::string log = m_folder + "/lttng.log";
        std::vector<std::string> all = {"lttng", "--no-sessiond"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, "lttng", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        m_output.clear();
        if (spawned != 0) {
            m_output = "cannot run lttng: " + std::string(std::strerror(spawned));
            return -1;
        }
        int status = 0;
        if (!reap(pid, limit, &status)) {
            ::kill(pid, SIGKILL);
            reap(pid, limit, &status);
            m_output = "lttng did not end in time";
            return -1;
        }
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        m_output = text.str();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::string firstLine(const std::string& text) {
        const std::string::size_type end = text.find('\n');
        return text.substr(0, end);
    }

    static int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
        ::remove(path);
        return 0;
    }

    std::string m_library;
    std::string m_folder;
    std::string m_reason;
    std::string m_output;
    std::string m_stopReport;
    pid_t m_daemon = -1;
    bool m_madeRunFolder = false;
    bool m_created = false;
    bool m_stopped = false;
    int64_t m_discarded = -1;
    QvLttngPeerTraceFunction m_trace = nullptr;
};

}  // namespace benchsupport
