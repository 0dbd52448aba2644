// A stand-in for the agent libraries (the agent core, the z, web server and nginx agent libraries), loaded
// by the launcher in tests: it exports the set-up functions and the agent services with the layout of the
// real libraries, and reports every call as one line on the descriptor named by QVTEST_CORE_EVENT_FD (when
// set). Built a second time with QVTEST_BARE_CORE, without the web server and nginx exports.
// QVTEST_CORE_MODE chooses the behaviour of the service made by the factories:
//   run (default)  run blocks until stop and returns 0
//   restart        run returns the restart code 23 at once
//   failstart      start fails (returns 0) after starting a thread that keeps running, and an exit hook is
//                  registered that only works while the library is still loaded
//   notable        the factory returns no table
// Lines: "setBootstrapped a.b.c.d", "setAgentCorePath <path>", "setWaitConsumed <micros>",
// "<factory> <argc> <argv...>" (getHostAgentService, getZAgentService or getWebserverAgentService),
// "setBootstrapAgentPath <path>", "getnginxpreload <pid|other> <QV_NGINX_BOOTSTRAP_VERSION>" ("pid" when the
// getpid it was given answers this process's id), "start", "run", "stop", "run-end <result>", "release",
// "exit" (the exit hook) and "unload" (the library's destructor).
//
// Plain C++ with the C library only: nothing here may depend on the launcher's code.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace {

struct Table {
    intptr_t context;
    int32_t (*start)(intptr_t);
    int32_t (*run)(intptr_t);
    int32_t (*stop)(intptr_t);
};

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_running = false;
bool g_stopped = false;
std::string g_mode;

void event(const std::string& line) {
    const char* fd = getenv("QVTEST_CORE_EVENT_FD");
    if (fd == nullptr) {
        return;
    }
    const std::string text = line + "\n";
    ssize_t written = write(atoi(fd), text.data(), text.size());
    (void)written;
}

// Decimal text without std::to_string, whose tables would be unique symbols that keep the library from
// ever being unloaded.
std::string decimal(long long value) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%lld", value);
    return buffer;
}

void* keepBusy(void*) {
    for (;;) {
        usleep(1000);
    }
    return nullptr;
}

void onExit(int, void*) {
    event("exit");
}

int32_t startService(intptr_t) {
    event("start");
    if (g_mode == "failstart") {
        pthread_t thread;
        pthread_create(&thread, nullptr, keepBusy, nullptr);
        pthread_detach(thread);
        on_exit(onExit, nullptr);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_running = !g_stopped;
    return 1;
}

int32_t runService(intptr_t) {
    event("run");
    int32_t result = 0;
    if (g_mode == "restart") {
        result = 23;
    } else {
        std::unique_lock<std::mutex> lock(g_mutex);
        g_changed.wait(lock, [] { return !g_running; });
    }
    event("run-end " + decimal(result));
    return result;
}

int32_t stopService(intptr_t) {
    event("stop");
    std::lock_guard<std::mutex> lock(g_mutex);
    g_running = false;
    g_stopped = true;
    g_changed.notify_all();
    return 1;
}

// The service of every factory export (name): one line with the arguments, then the table the mode asks for.
Table* makeService(const char* name, int argc, char** argv) {
    std::string line = std::string(name) + " " + decimal(argc);
    for (int i = 0; i < argc; ++i) {
        line += " ";
        line += argv[i];
    }
    event(line);
    const char* mode = getenv("QVTEST_CORE_MODE");
    g_mode = mode != nullptr ? mode : "run";
    if (g_mode == "notable") {
        return nullptr;
    }
    Table* table = static_cast<Table*>(malloc(sizeof(Table)));
    table->context = 0;
    table->start = startService;
    table->run = runService;
    table->stop = stopService;
    return table;
}

void releaseService(Table* table) {
    event("release");
    free(table);
}

__attribute__((destructor)) void onUnload() {
    event("unload");
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int setBootstrapped(int a, int b, int c, int d) {
    event("setBootstrapped " + decimal(a) + "." + decimal(b) + "." + decimal(c) + "." + decimal(d));
    return 0;
}

__attribute__((visibility("default"))) void setAgentCorePath(const char* path) {
    event(std::string("setAgentCorePath ") + (path != nullptr ? path : "(null)"));
}

__attribute__((visibility("default"))) void setWaitConsumed(int64_t micros) {
    event("setWaitConsumed " + decimal(micros));
}

__attribute__((visibility("default"))) Table* getHostAgentService(int argc, char** argv) {
    return makeService("getHostAgentService", argc, argv);
}

__attribute__((visibility("default"))) void releaseHostAgentService(Table* table) {
    releaseService(table);
}

__attribute__((visibility("default"))) Table* getZAgentService(int argc, char** argv) {
    return makeService("getZAgentService", argc, argv);
}

__attribute__((visibility("default"))) void releaseZAgentService(Table* table) {
    releaseService(table);
}

#ifndef QVTEST_BARE_CORE

__attribute__((visibility("default"))) Table* getWebserverAgentService(int argc, char** argv) {
    return makeService("getWebserverAgentService", argc, argv);
}

__attribute__((visibility("default"))) void releaseWebserverAgentService(Table* table) {
    releaseService(table);
}

__attribute__((visibility("default"))) void setBootstrapAgentPath(const char* path) {
    event(std::string("setBootstrapAgentPath ") + (path != nullptr ? path : "(null)"));
}

__attribute__((visibility("default"))) int getnginxpreload(pid_t (*realGetpid)()) {
    const char* version = getenv("QV_NGINX_BOOTSTRAP_VERSION");
    event("getnginxpreload " + (realGetpid != nullptr && realGetpid() == getpid() ? std::string("pid") : "other") +
          " " + (version != nullptr ? version : "(none)"));
    return 0;
}

#endif

}  // extern "C"
