#include "metrics/HelperProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "util/Deadline.h"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// The C library's clone under its own name: a sanitizer's interceptor of clone takes every clone for a fork
// (it takes its locks before, and starts its bookkeeping afresh in the child, which here shares its memory).
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

// The intermediate process runs on a stack of its own in the caller's memory, with the calling thread's
// thread-local data: no sanitizer bookkeeping there (its calls are system calls and posix_spawn).
#if defined(__clang__)
#define QV_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))
#else
#define QV_NO_SANITIZE __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))
#endif

namespace util {

namespace {

// The intermediate process's stack: posix_spawn maps one of its own for the program's start.
constexpr size_t kIntermediateStack = 128 * 1024;

int pidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// The spawn's file actions and attributes, released on every path.
struct SpawnSetting {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsMade = false;
    bool attributesMade = false;
    ~SpawnSetting() {
        if (actionsMade) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributesMade) {
            posix_spawnattr_destroy(&attributes);
        }
    }
};

// The settings of the program: the socket as descriptors 0 and 1, /dev/null as 2, no other descriptor (all
// of the agent's are close-on-exec; those of the host process need not be), the root as working directory
// (the program holds no mount of the host's working directory), every signal at its default (an ignored
// SIGPIPE of the host would otherwise stay ignored) and none blocked, and a session of its own (the signals
// of the host's terminal - ^C, ^\ for a Java VM's thread dump, ^Z - do not reach it). 0 or the error number.
int prepareSpawn(SpawnSetting& setting, int socket) {
    int error = posix_spawn_file_actions_init(&setting.actions);
    if (error != 0) {
        return error;
    }
    setting.actionsMade = true;
    error = posix_spawnattr_init(&setting.attributes);
    if (error != 0) {
        return error;
    }
    setting.attributesMade = true;
    posix_spawn_file_actions_t* actions = &setting.actions;
    if ((error = posix_spawn_file_actions_adddup2(actions, socket, 0)) != 0 ||
        (error = posix_spawn_file_actions_adddup2(actions, socket, 1)) != 0 ||
        (error = posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0)) != 0 ||
        (error = posix_spawn_file_actions_addchdir_np(actions, "/")) != 0 ||
        (error = posix_spawn_file_actions_addclosefrom_np(actions, 3)) != 0) {
        return error;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
    if ((error = posix_spawnattr_setsigmask(&setting.attributes, &none)) != 0 ||
        (error = posix_spawnattr_setsigdefault(&setting.attributes, &all)) != 0 ||
        (error = posix_spawnattr_setflags(&setting.attributes, flags)) != 0) {
        return error;
    }
    return 0;
}

// What the intermediate process is given and hands back (it shares the caller's memory).
struct Intermediate {
    const char* program;
    const posix_spawn_file_actions_t* actions;
    const posix_spawnattr_t* attributes;
    char* const* arguments;
    char* const* environment;
    int error = 0;
    pid_t pid = 0;
    int descriptor = -1;
};

// The intermediate process: starts the program (its child, which keeps its process id until this process
// reaps it or ends, so that the descriptor opened for that id is the program's), opens the program's process
// descriptor into the shared descriptor table and ends, leaving the program to its new parent. With every
// signal blocked (inherited from the caller): no handler of the host runs here.
QV_NO_SANITIZE int runIntermediate(void* argument) {
    Intermediate* intermediate = static_cast<Intermediate*>(argument);
    pid_t pid = 0;
    const int error =
        posix_spawn(&pid, intermediate->program, intermediate->actions, intermediate->attributes,
                    intermediate->arguments, intermediate->environment);
    if (error != 0) {
        intermediate->error = error;
        return 0;
    }
    const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) {
        intermediate->error = errno;
        ::kill(pid, SIGKILL);
        return 0;
    }
    intermediate->pid = pid;
    intermediate->descriptor = descriptor;
    return 0;
}

// An intermediate process that only says it ran (canRunApart's trial).
QV_NO_SANITIZE int runTrial(void*) {
    return 0;
}

// What an intermediate process ran (it shares the caller's memory).
struct Run {
    int (*function)(void*);
    void* argument;
    bool ran = false;
};

QV_NO_SANITIZE int runInIntermediate(void* argument) {
    Run* run = static_cast<Run*>(argument);
    run->ran = true;
    return run->function(run->argument);
}

// The intermediate's memory as an object, unmapped on every path.
struct MappedStack {
    void* base = MAP_FAILED;
    ~MappedStack() {
        if (base != MAP_FAILED) {
            munmap(base, kIntermediateStack);
        }
    }
};

// Runs function(argument) in an intermediate process (see the class comment) and reaps it. 0 when it ran,
// else the error number.
int runIntermediateProcess(int (*function)(void*), void* argument) {
    MappedStack stack;
    stack.base = mmap(nullptr, kIntermediateStack, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack.base == MAP_FAILED) {
        return errno;
    }
    Run run{function, argument};
    // Every signal blocked across the run: the intermediate inherits the mask, and the calling thread takes
    // none while it waits for the intermediate to end (CLONE_VFORK).
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int descriptor = -1;
    // No exit signal: the host gets no SIGCHLD for it, and its wait() and waitpid(-1) never see it.
    const int flags = CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD;
    char* top = static_cast<char*>(stack.base) + kIntermediateStack;
    const pid_t started = __clone(&runInIntermediate, top, flags, &run, &descriptor);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started < 0) {
        return cloneError;
    }
    // The intermediate has ended (or is ending: CLONE_VFORK lets the caller go on once it let go of the
    // memory). It is reaped through its own descriptor: nothing else of the host can be reaped here.
    if (descriptor >= 0) {
        siginfo_t info;
        while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(descriptor), &info,
                      WEXITED | __WALL) != 0 &&
               errno == EINTR) {
        }
        close(descriptor);
    } else {
        // No descriptor came back (an emulator, or a kernel that ignores CLONE_PIDFD): the intermediate is
        // reaped by its id, which no other process can have taken while it was not waited for.
        while (waitpid(started, nullptr, __WALL) < 0 && errno == EINTR) {
        }
    }
    // A system that ran the intermediate in memory of its own (an emulator's fork) or gave no descriptor for
    // it: nothing came back.
    return run.ran && descriptor >= 0 ? 0 : ENOSYS;
}

// Starts the program apart (see the class comment). 0 or the error number; pid and descriptor the program's.
int startApart(const char* program, const SpawnSetting& setting, char* const* arguments,
               char* const* environment, pid_t& pid, int& descriptor) {
    Intermediate intermediate;
    intermediate.program = program;
    intermediate.actions = &setting.actions;
    intermediate.attributes = &setting.attributes;
    intermediate.arguments = arguments;
    intermediate.environment = environment;
    const int error = runIntermediateProcess(&runIntermediate, &intermediate);
    if (error != 0) {
        // A program that may have started without word of it goes when its socket closes.
        return error;
    }
    if (intermediate.error != 0) {
        return intermediate.error;
    }
    if (intermediate.descriptor < 0) {
        // The intermediate ended before it said how the start went.
        return EIO;
    }
    pid = intermediate.pid;
    descriptor = intermediate.descriptor;
    return 0;
}

}  // namespace

bool HelperProcess::canRunApart(std::string& reason) {
    if (getpid() == 1) {
        reason =
            "this process is the first of its process namespace (as in a container) and adopts every "
            "orphaned process";
        return false;
    }
    int subreaper = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0) {
        reason = "this process is a child subreaper and adopts the orphaned processes of its descendants";
        return false;
    }
    const int self = pidfdOpen(getpid());
    if (self < 0) {
        reason = describeError("no process descriptors (Linux 5.4 or later); pidfd_open", errno);
        return false;
    }
    // Waiting on a process descriptor (Linux 5.4): this process is no child of its own, so ECHILD.
    siginfo_t info;
    const bool waits =
        waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(self), &info, WEXITED | WNOHANG) != 0 &&
        errno == ECHILD;
    const int waitError = errno;
    close(self);
    if (!waits) {
        reason = describeError("no waiting on process descriptors (Linux 5.4 or later); waitid", waitError);
        return false;
    }
    // An intermediate process that shares this one's memory and descriptors (an emulator may not run one).
    const int trial = runIntermediateProcess(&runTrial, nullptr);
    if (trial != 0) {
        reason = describeError("no process that shares this one's memory and descriptors; clone", trial);
        return false;
    }
    return true;
}

std::unique_ptr<HelperProcess> HelperProcess::start(const std::string& program, const char* argZero,
                                                    int socket, Kinship kinship, std::string& reason) {
    SpawnSetting setting;
    int error = prepareSpawn(setting, socket);
    if (error != 0) {
        reason = describeError("posix_spawn", error);
        return nullptr;
    }
    std::string name(argZero);
    char* arguments[] = {&name[0], nullptr};
    char* environment[] = {nullptr};
    pid_t pid = -1;
    int descriptor = -1;
    if (kinship == Kinship::kApart) {
        error = startApart(program.c_str(), setting, arguments, environment, pid, descriptor);
        if (error != 0) {
            reason = describeError("starting it apart from this process", error);
            return nullptr;
        }
    } else {
        error =
            posix_spawn(&pid, program.c_str(), &setting.actions, &setting.attributes, arguments, environment);
        if (error != 0) {
            reason = describeError("posix_spawn", error);
            return nullptr;
        }
        // A child not reaped yet keeps its id: the descriptor is the child's. Without descriptors the child
        // is reaped by its id.
        descriptor = pidfdOpen(pid);
    }
    try {
        return std::unique_ptr<HelperProcess>(new HelperProcess(pid, descriptor, kinship));
    } catch (...) {
        // Out of memory: the program goes again at once (a child is left to be reaped by the process).
        if (descriptor >= 0) {
            syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0);
            close(descriptor);
        } else {
            ::kill(pid, SIGKILL);
        }
        throw;
    }
}

HelperProcess::HelperProcess(pid_t pid, int descriptor, Kinship kinship)
    : m_pid(pid), m_descriptor(descriptor), m_kinship(kinship) {}

HelperProcess::~HelperProcess() {
    kill();
    if (m_descriptor >= 0) {
        close(m_descriptor);
    }
}

void HelperProcess::kill() {
    if (m_ended) {
        return;
    }
    if (m_descriptor >= 0) {
        // Reaches this process only, also after it ended and its id went to another.
        syscall(SYS_pidfd_send_signal, m_descriptor, SIGKILL, nullptr, 0);
    } else if (m_kinship == Kinship::kChild) {
        // A child not reaped yet (here, or by anyone: reap below takes ECHILD as ended) keeps its id.
        ::kill(m_pid, SIGKILL);
    }
}

bool HelperProcess::hasEnded() {
    if (m_ended) {
        return true;
    }
    if (m_kinship == Kinship::kApart) {
        pollfd polled{m_descriptor, POLLIN, 0};
        m_ended = poll(&polled, 1, 0) > 0;
        return m_ended;
    }
    if (m_descriptor >= 0) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_descriptor), &info,
                   WEXITED | WNOHANG) == 0) {
            if (info.si_pid != 0) {
                m_ended = true;
                m_endCode = info.si_code;
                m_endStatus = info.si_status;
            }
        } else if (errno == ECHILD) {
            // Reaped by someone else (SIGCHLD ignored): its status is gone.
            m_ended = true;
        }
        return m_ended;
    }
    int status = 0;
    const pid_t reaped = waitpid(m_pid, &status, WNOHANG);
    if (reaped == m_pid) {
        m_ended = true;
        if (WIFEXITED(status)) {
            m_endCode = CLD_EXITED;
            m_endStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            m_endCode = CLD_KILLED;
            m_endStatus = WTERMSIG(status);
        }
    } else if (reaped < 0 && errno == ECHILD) {
        m_ended = true;
    }
    return m_ended;
}

bool HelperProcess::awaitEnd(int64_t bound) {
    const int64_t until = bound > 0 ? Deadline::now() + bound : 0;
    for (;;) {
        if (hasEnded()) {
            return true;
        }
        const int64_t left = until - Deadline::now();
        if (left <= 0) {
            return false;
        }
        if (m_descriptor >= 0) {
            // Readable once the process ended.
            pollfd polled{m_descriptor, POLLIN, 0};
            poll(&polled, 1, pollMillis(left));
        } else {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

std::string HelperProcess::describeError(const char* what, int error) {
    char buffer[128];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return std::string(what) + ": " + text;
}

int HelperProcess::pollMillis(int64_t micros) {
    const int64_t millis = (micros + 999) / 1000;
    return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

std::string HelperProcess::describeEnd() const {
    if (!m_ended) {
        return std::string();
    }
    if (m_endCode == CLD_EXITED) {
        return "it ended with status " + std::to_string(m_endStatus);
    }
    if (m_endCode == CLD_KILLED || m_endCode == CLD_DUMPED) {
        return "it ended on signal " + std::to_string(m_endStatus);
    }
    return "it ended";
}

}  // namespace util
