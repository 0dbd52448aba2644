#pragma once

// The agent core's host service as a launcher drives it: the built core loaded with dlopen and its set-up
// exports bound by name.

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentCollector.h"
#include "technology/host/HostAgentService.h"

namespace hosttest {

// The core's exports as a launcher binds them.
class Core {
public:
    Core() {
        m_handle = dlopen(QV_AGENT_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) {
            return;
        }
        setBootstrapped = reinterpret_cast<int (*)(int, int, int, int)>(dlsym(m_handle, "setBootstrapped"));
        setAgentCorePath = reinterpret_cast<void (*)(const char*)>(dlsym(m_handle, "setAgentCorePath"));
        setWaitConsumed = reinterpret_cast<void (*)(int64_t)>(dlsym(m_handle, "setWaitConsumed"));
        getService =
            reinterpret_cast<QvHostAgentService* (*)(int, char**)>(dlsym(m_handle, "getHostAgentService"));
        releaseService =
            reinterpret_cast<void (*)(QvHostAgentService*)>(dlsym(m_handle, "releaseHostAgentService"));
    }
    // A test that failed half-way still releases its service before the unload, so that no thread of the
    // core outlives its code.
    ~Core() {
        if (m_table != nullptr && releaseService != nullptr) {
            m_table->stop(m_table->context);
            releaseService(m_table);
        }
        unload();
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    bool isComplete() const {
        return m_handle != nullptr && setBootstrapped != nullptr && setAgentCorePath != nullptr &&
               setWaitConsumed != nullptr && getService != nullptr && releaseService != nullptr;
    }
    // getService, remembered until release.
    QvHostAgentService* get(int argc, char** argv) {
        m_table = getService(argc, argv);
        return m_table;
    }
    void release(QvHostAgentService* table) {
        releaseService(table);
        if (table == m_table) {
            m_table = nullptr;
        }
    }
    int unload() {
        const int status = m_handle != nullptr ? dlclose(m_handle) : 0;
        m_handle = nullptr;
        return status;
    }

    int (*setBootstrapped)(int, int, int, int) = nullptr;
    void (*setAgentCorePath)(const char*) = nullptr;
    void (*setWaitConsumed)(int64_t) = nullptr;
    QvHostAgentService* (*getService)(int, char**) = nullptr;
    void (*releaseService)(QvHostAgentService*) = nullptr;

private:
    void* m_handle = nullptr;
    QvHostAgentService* m_table = nullptr;
};

// The set-up exports as the launcher calls them (bootstrap version, core path, no consumed wait), then the
// service table for the arguments.
inline QvHostAgentService* startService(Core& core, testsupport::AgentArguments& arguments) {
    core.setBootstrapped(7, 2, 0, 1697);
    core.setAgentCorePath(QV_AGENT_CORE_LIBRARY);
    core.setWaitConsumed(0);
    QvHostAgentService* table = core.get(arguments.count(), arguments.vector());
    return table;
}

// A host agent's arguments with every time-out and wait at its default, then the more items.
inline std::vector<std::string> defaultItems(int port, const testsupport::TempDir& dir,
                                             const std::vector<std::string>& more) {
    std::vector<std::string> items = {"server=127.0.0.1:" + std::to_string(port), "storage=" + dir.path(),
                                      "collectorlist=" + dir.file("peers"), "loglevelcon=none"};
    items.insert(items.end(), more.begin(), more.end());
    return items;
}

// The launcher's part: the core, the set-up exports and the service table, started on a thread of its own so
// that the test can stop it while start still runs, as the launcher's signal watcher does.
class Launcher {
public:
    Launcher(int port, const testsupport::TempDir& dir, const std::vector<std::string>& more = {})
        : m_items(defaultItems(port, dir, more)) {
        for (std::string& item : m_items) {
            m_vector.push_back(&item[0]);
        }
        m_vector.push_back(nullptr);
    }
    ~Launcher() {
        if (m_starter.joinable()) {
            m_starter.join();
        }
    }

    bool load() {
        if (!m_core.isComplete()) {
            return false;
        }
        m_core.setBootstrapped(7, 2, 0, 1697);
        m_core.setAgentCorePath(QV_AGENT_CORE_LIBRARY);
        m_core.setWaitConsumed(0);
        m_table = m_core.get(static_cast<int>(m_items.size()), m_vector.data());
        return m_table != nullptr;
    }
    void startInBackground() {
        m_started = m_startResult.get_future();
        m_starter = std::thread([this] { m_startResult.set_value(m_table->start(m_table->context)); });
    }
    int32_t start() { return m_table->start(m_table->context); }
    // Waits up to timeoutMs for the start on the thread to return.
    bool startReturned(int timeoutMs) {
        return m_started.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    }
    void stop() { m_table->stop(m_table->context); }
    int32_t run() { return m_table->run(m_table->context); }
    void release() {
        if (m_starter.joinable()) {
            m_starter.join();
        }
        m_core.release(m_table);
    }

private:
    std::vector<std::string> m_items;
    std::vector<char*> m_vector;
    Core m_core;
    QvHostAgentService* m_table = nullptr;
    std::promise<int32_t> m_startResult;
    std::future<int32_t> m_started;
    std::thread m_starter;
};

}  // namespace hosttest
