#include "launcher/NginxBootstrap.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "launcher/AgentLibraryCalls.h"
#include "launcher/Bootstrap.h"
#include "launcher/OptionsStringConsumer.h"
#include "launcher/WebserverAgentLoader.h"

namespace launcher {

namespace {

constexpr const char* kLibraryName = "qvnginxagent";
constexpr const char* kBootstrapVersion = "7.2.0.1697";
constexpr const char* kVersionVariable = "QV_NGINX_BOOTSTRAP_VERSION";

std::atomic<GetpidFunction> g_realGetpid{nullptr};
// Set by the one call that runs the bootstrap; checked and set in one step, so that two threads or a call
// made during the bootstrap (its handshake sends the process id) never start a second one.
std::atomic<bool> g_started{false};
// The bootstrap of this process; owned for the life of the process (its library must stay loaded).
std::atomic<Bootstrap*> g_nginxBootstrap{nullptr};

typedef int (*NginxPreloadFunction)(GetpidFunction realGetpid);

QV_FOREIGN_CALL int callNginxPreload(void* function, GetpidFunction realGetpid) {
    return reinterpret_cast<NginxPreloadFunction>(function)(realGetpid);
}

int runNginxBootstrap() {
    Bootstrap* bootstrap = new Bootstrap();
    g_nginxBootstrap.store(bootstrap, std::memory_order_release);
    ::setenv(kVersionVariable, kBootstrapVersion, 1);
    NginxOptionsStringConsumer consumer;
    if (!setBootstrapAgentPath("qvagent", *bootstrap, kLibraryName, kLibraryName, &consumer)) {
        return 1;
    }
    if (bootstrap->isBrisquel()) {
        return 1;
    }
    void* symbol = nullptr;
    const apr_status_t status = bootstrap->getSymbol(&symbol, "getnginxpreload");
    if (status != APR_SUCCESS || symbol == nullptr) {
        bootstrap->logAt(
            util::Log::kSevere, "bootstrap: cannot resolve getnginxpreload from %s: %s", kLibraryName,
            bootstrap->getErrorText(status != APR_SUCCESS ? status : Bootstrap::kSymbolNotFound).c_str());
        return 1;
    }
    callNginxPreload(symbol, g_realGetpid.load(std::memory_order_acquire));
    return 0;
}

}  // namespace

bool isNginxProcess() {
    const char* name = program_invocation_short_name;
    return name != nullptr && strncmp(name, "nginx", 5) == 0;
}

util::String getNginxBootstrapVersion() {
    return kBootstrapVersion;
}

GetpidFunction getRealGetpid() {
    return g_realGetpid.load(std::memory_order_acquire);
}

Bootstrap* getNginxBootstrap() {
    return g_nginxBootstrap.load(std::memory_order_acquire);
}

int getnginxpreload() {
    if (!isNginxProcess() || g_started.load(std::memory_order_acquire)) {
        return 1;
    }
    bool expected = false;
    if (!g_started.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return 1;
    }
    // Whatever the bootstrap does, nginx goes on: nothing may escape into the process's getpid call, and
    // errno is as the caller left it.
    const int savedErrno = errno;
    int result = 1;
    try {
        result = runNginxBootstrap();
    } catch (const std::exception& e) {
        Bootstrap* bootstrap = getNginxBootstrap();
        if (bootstrap != nullptr) {
            bootstrap->logAt(util::Log::kSevere, "bootstrap: nginx bootstrap failed: %s", e.what());
        }
    } catch (...) {
    }
    // The log's descriptor would stay open in the master and in its workers, which run as another user.
    Bootstrap* bootstrap = getNginxBootstrap();
    if (bootstrap != nullptr) {
        bootstrap->closeLogFile();
    }
    errno = savedErrno;
    return result;
}

void setRealGetpid(GetpidFunction function) {
    g_realGetpid.store(function, std::memory_order_release);
    getnginxpreload();
}

}  // namespace launcher
