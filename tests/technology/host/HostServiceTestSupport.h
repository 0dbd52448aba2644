#pragma once

// The agent core's host service as a launcher drives it: the built core loaded with dlopen and its set-up
// exports bound by name.

#include <dlfcn.h>

#include <cstdint>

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

}  // namespace hosttest
