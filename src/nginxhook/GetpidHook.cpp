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

// The next getpid after this library (the C library's); the system call when there is none, and for calls
// made while the lookup runs (by the lookup itself or by other threads). resolved is set for the one call
// that made the lookup: only that call, once the lookup is over, starts the bootstrap.
launcher::GetpidFunction realGetpid(bool& resolved) {
    resolved = false;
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
    resolved = true;
    return function;
}

}  // namespace

}  // namespace nginxhook

extern "C" __attribute__((visibility("default"))) pid_t getpid(void) {
    bool resolved = false;
    const launcher::GetpidFunction real = nginxhook::realGetpid(resolved);
    if (resolved) {
        // No exception crosses into the caller of getpid.
        try {
            launcher::setRealGetpid(real);
        } catch (...) {
        }
    }
    return real();
}
