// A host process for FileSystemProbeHostTest: a program that, like a Java VM or an application with the
// kit, has the agent's file system probe in its process, and that waits for its own children as such programs
// do. It prints what it sees, one line each, starting with "host: ".
//
//   qvtestprobehost <probe program> <folder> apart|subreaper|pid1|pid1-launcher
//
// apart: as any process; subreaper: the host is a child subreaper (PR_SET_CHILD_SUBREAPER); pid1: the host is
// the first process of a process namespace of its own (as in a container), with a /proc of that namespace.
//
// The host starts a child of its own ("host: own child <pid>") and a thread that waits for all its children
// (waitpid(-1), blocking) and prints each process it gets ("host: wait got <pid>") and "host: no children
// left" when none is left. Meanwhile the probe looks at <folder>/one, <folder>/hang (where the stand-in
// probe program hangs) and <folder>/two, twice, with looks bounded to 0.3 s ("host: program <pid>" for the
// program after each pass, "host: hung program <pid>" for the one that hung, "host: looks on threads" when
// the probe looks on threads). Then it lists its children ("host: children <pid> ..."), lets its own child
// end and waits at most 30 s for the waiting thread to find no child left ("host: still waiting" when it
// does not, exit status 3). It ends with "host: done" and exit status 0.
//
// pid1-launcher: the launcher's process (the agent's own) as the first process of a process namespace: no
// child or waiting thread of its own, the same looks and the list of its children.
#include <apr_general.h>
#include <apr_pools.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/FileSystemProbe.h"
#include "util/Log.h"

namespace {

std::mutex g_outputMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::cout << "host: " << line << std::endl;
}

// The children of this process, from /proc (of this process's namespace).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 4 < stat.size() &&
            std::atoi(stat.c_str() + paren + 4) == getpid()) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

// The process id the stand-in wrote beside the directory it hangs in; 0 when none came within 30 s.
pid_t hungProgram(const std::string& directory) {
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(directory + ".pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0) {
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// The waiting thread's state.
struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool noneLeft = false;
};

util::FileSystemProbe::Options probeOptions(const std::string& program, util::Log& log) {
    util::FileSystemProbe::Options options;
    options.program = program;
    options.lookWait = 300000;
    options.passWait = 30000000;
    options.startWait = 30000000;
    options.killWait = 30000000;
    options.log = &log;
    return options;
}

// Two passes over one, hang and two; then the programs, the one that hung (or that the looks run on threads)
// and the children of this process.
void lookTwice(util::FileSystemProbe& probe, const std::string& folder) {
    const std::vector<util::FileSystemProbe::Target> targets = {
        {folder + "/one", ""}, {folder + "/hang", ""}, {folder + "/two", ""}};
    std::vector<util::FileSystemLook> looks;
    for (int pass = 0; pass < 2; ++pass) {
        probe.look(targets, looks);
        if (probe.programProcess() > 0) {
            say("program " + std::to_string(probe.programProcess()));
        }
    }
    if (probe.looksOnThreads()) {
        say("looks on threads");
    } else {
        say("hung program " + std::to_string(hungProgram(folder + "/hang")));
    }
    std::ostringstream listed;
    listed << "children";
    for (pid_t child : children()) {
        listed << " " << child;
    }
    say(listed.str());
}

int runHost(const std::string& program, const std::string& folder, char* self, util::Log& log) {
    // The host's own child: it ends when its standard input does.
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        say("cannot make a pipe");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    char childArgument[] = "--child";
    char* childArguments[] = {self, childArgument, nullptr};
    pid_t own = 0;
    const int spawned = posix_spawn(&own, "/proc/self/exe", &actions, nullptr, childArguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[0]);
    if (spawned != 0) {
        say("cannot start a child");
        return 2;
    }
    say("own child " + std::to_string(own));

    Waiter waiter;
    std::thread waiting([&waiter] {
        for (;;) {
            int status = 0;
            const pid_t got = waitpid(-1, &status, 0);
            if (got > 0) {
                say("wait got " + std::to_string(got));
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            say(errno == ECHILD ? "no children left" : std::string("wait failed: ") + std::strerror(errno));
            std::lock_guard<std::mutex> lock(waiter.mutex);
            waiter.noneLeft = true;
            waiter.changed.notify_all();
            return;
        }
    });

    {
        util::FileSystemProbe probe(probeOptions(program, log));
        lookTwice(probe, folder);
        // The own child ends; then no child may be left, while the probe still runs.
        close(pipeEnds[1]);
        std::unique_lock<std::mutex> lock(waiter.mutex);
        if (!waiter.changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiter.noneLeft; })) {
            say("still waiting");
            std::cout.flush();
            _exit(3);
        }
    }
    waiting.join();
    say("done");
    return 0;
}

// The launcher's process, the agent's own, which waits for no child of its own.
int runLauncher(const std::string& program, const std::string& folder, util::Log& log) {
    util::FileSystemProbe::markOwnProcess();
    util::FileSystemProbe probe(probeOptions(program, log));
    lookTwice(probe, folder);
    say("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--child") == 0) {
        char byte;
        while (read(0, &byte, 1) > 0) {
        }
        return 7;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <probe program> <folder> apart|subreaper|pid1|pid1-launcher\n",
                     argv[0]);
        return 2;
    }
    const std::string how = argv[3];
    if (how == "subreaper" && prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        say(std::string("cannot become a subreaper: ") + std::strerror(errno));
        return 4;
    }
    if (how == "pid1" || how == "pid1-launcher") {
        // The first process of a process namespace of its own, with that namespace's /proc in a mount
        // namespace of its own.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            say(std::string("cannot make a process namespace: ") + std::strerror(errno));
            return 4;
        }
        const pid_t first = fork();
        if (first < 0) {
            say(std::string("cannot fork: ") + std::strerror(errno));
            return 4;
        }
        if (first > 0) {
            int status = 0;
            while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
            }
            // No exit handlers: LeakSanitizer's check at exit would start its helper in the namespace, whose
            // first process has ended.
            std::cout.flush();
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            say(std::string("cannot mount /proc of the namespace: ") + std::strerror(errno));
            return 4;
        }
        say("pid " + std::to_string(getpid()));
    }
    if (apr_initialize() != APR_SUCCESS) {
        return 2;
    }
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    int result = 0;
    {
        util::Log log(pool);
        log.setConsoleLevel(util::Log::kInfo);
        log.setFileLevel(util::Log::kNone);
        result = how == "pid1-launcher" ? runLauncher(argv[1], argv[2], log)
                                        : runHost(argv[1], argv[2], argv[0], log);
    }
    apr_pool_destroy(pool);
    apr_terminate();
    if (getpid() == 1) {
        // No exit handlers: LeakSanitizer's check at exit cannot run in the first process of a namespace.
        std::cout.flush();
        _exit(result);
    }
    return result;
}
