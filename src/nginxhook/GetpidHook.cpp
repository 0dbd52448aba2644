// The getpid hook: a small library preloaded into nginx (LD_PRELOAD) whose getpid, the process's first call
// of which nginx makes early in its start, runs the nginx bootstrap once and otherwise forwards to the real
// getpid. The launcher program cannot be preloaded (it is a position-independent executable), so the hook
// lives in this library of its own; getpid is its only export.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "launcher/NginxBootstrap.h"

namespace nginxhook {

namespace {

pid_t systemGetpid() {
    return static_cast<pid_t>(::syscall(SYS_getpid));
}

std::atomic<launcher::GetpidFunction> g_realGetpid{nullptr};
std::atomic<bool> g_resolving{false};
std::atomic<bool> g_started{false};

// The next getpid after this library (the C library's); the system call when there is none or while the
// lookup itself asks for the process id.
launcher::GetpidFunction realGetpid() {
    launcher::GetpidFunction function = g_realGetpid.load(std::memory_order_acquire);
    if (function != nullptr) {
        return function;
    }
    bool expected = false;
    if (!g_resolving.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return systemGetpid;
    }
    void* symbol = ::dlsym(RTLD_NEXT, "getpid");
    function = symbol != nullptr ? reinterpret_cast<launcher::GetpidFunction>(symbol) : systemGetpid;
    g_realGetpid.store(function, std::memory_order_release);
    return function;
}

}  // namespace

}  // namespace nginxhook

extern "C" __attribute__((visibility("default"))) pid_t getpid(void) {
    const launcher::GetpidFunction real = nginxhook::realGetpid();
    bool expected = false;
    if (!nginxhook::g_started.load(std::memory_order_acquire) &&
        nginxhook::g_started.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        // No exception crosses into the caller of getpid.
        try {
            launcher::setRealGetpid(real);
        } catch (...) {
        }
    }
    return real();
}
