#include "launcher/HostAgentLoader.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "agent/ConfigFile.h"
#include "agent/Configuration.h"
#include "launcher/Bootstrap.h"
#include "launcher/StopToken.h"
#include "util/AprException.h"

namespace launcher {

namespace {

constexpr const char* kSourceName = "src/launcher/HostAgentLoader";
constexpr int64_t kHostAgentWait = 5000000;

// The bootstrap of the host agent that runs (owned; deleted by the release, which unloads the core).
Bootstrap* g_hostBootstrap = nullptr;

typedef ServiceTable* (*CoreFactory)(int argc, char** argv);
typedef void (*CoreRelease)(ServiceTable* table);

QV_FOREIGN_CALL ServiceTable* callCoreFactory(void* symbol, int argc, char** argv) {
    return reinterpret_cast<CoreFactory>(symbol)(argc, argv);
}

QV_FOREIGN_CALL void callCoreRelease(void* symbol, ServiceTable* table) {
    reinterpret_cast<CoreRelease>(symbol)(table);
}

void logSevere(Bootstrap& bootstrap, const char* what, apr_status_t status) {
    bootstrap.logAt(util::Log::kSevere, "%s: %s", what, bootstrap.getErrorText(status).c_str());
}

// The settings file of the host agent in the storage's conf folder; a missing file is silent.
void readSettingsFile(Bootstrap& bootstrap, agent::Configuration& configuration) {
    util::AprPool scratch(bootstrap.getPool(), "HostAgentLoader_settings");
    const util::String path = configuration.getStorageConfPath(scratch.get()) + "/qvhostagent.ini";
    agent::ConfigFile settings;
    try {
        settings.load(path, bootstrap.getLog());
        configuration.applyConfigSection(*settings.getRootSection());
    } catch (const agent::config::ConfigException& e) {
        bootstrap.logAt(util::Log::kWarning, "getHostAgentService: Error in configuration: %s", e.what());
        bootstrap.logAt(util::Log::kSevere, "getHostAgentService: Parsed configuration:");
        agent::ConfigFile::dump(settings.getRootSection(), bootstrap.getLog(), util::Log::kSevere, 0);
    } catch (const util::AprException& e) {
        if (!APR_STATUS_IS_ENOENT(e.getStatus())) {
            bootstrap.logAt(util::Log::kWarning,
                            "getHostAgentService: Input/output error while reading configuration file '%s': %s",
                            path.c_str(), e.what());
        }
    }
}

}  // namespace

Bootstrap* getHostAgentBootstrap() {
    return g_hostBootstrap;
}

ServiceTable* getHostAgentService(int argc, char** argv, StopToken& stop) {
    if (g_hostBootstrap != nullptr) {
        std::fputs("getHostAgentService: a host agent is loaded already\n", stderr);
        return nullptr;
    }
    std::unique_ptr<Bootstrap> bootstrap;
    try {
        bootstrap.reset(new Bootstrap());
        bootstrap->setStopToken(&stop);
        StopToken::Attachment attachment(&stop, *bootstrap);
        agent::Configuration configuration(bootstrap->getLog(), "qvhostagent", agent::ConfigFlavour::kLauncher);
        configuration.setAgentName("host");
        configuration.setWait(kHostAgentWait);
        readSettingsFile(*bootstrap, configuration);
        const int count = argc > 0 ? argc - 1 : 0;
        char** arguments = argc > 0 ? argv + 1 : argv;
        configuration.parseArguments(count, arguments, false);
        bootstrap->debug("getHostAgentService");

        const apr_status_t status =
            bootstrap->loadAgent(Bootstrap::kTechnologySdk, configuration, "qvagentcore", "", nullptr, nullptr);
        bootstrap->forgetConfiguration();
        if (status != APR_SUCCESS) {
            logSevere(*bootstrap, "getHostAgentService", status);
            return nullptr;
        }
        void* symbol = nullptr;
        const apr_status_t found = bootstrap->getSymbol(&symbol, "getHostAgentService");
        if (found != APR_SUCCESS || symbol == nullptr) {
            logSevere(*bootstrap, "getHostAgentService", found != APR_SUCCESS ? found : Bootstrap::kSymbolNotFound);
            return nullptr;
        }
        ServiceTable* table = callCoreFactory(symbol, count, arguments);
        if (table == nullptr) {
            bootstrap->logAt(util::Log::kSevere, "getHostAgentService: the agent core returned no service");
            return nullptr;
        }
        g_hostBootstrap = bootstrap.release();
        return table;
    } catch (const std::exception& e) {
        if (bootstrap) {
            bootstrap->logAt(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourceName, __LINE__, e.what());
        } else {
            std::fprintf(stderr, "Caught exception at %s:%i - %s\n", kSourceName, __LINE__, e.what());
        }
    }
    return nullptr;
}

void releaseHostAgentService(ServiceTable* table, ReleaseMode mode) {
    if (table != nullptr && table->stop != nullptr) {
        callService(table->stop, table->context);
    }
    std::unique_ptr<Bootstrap> bootstrap(g_hostBootstrap);
    g_hostBootstrap = nullptr;
    if (!bootstrap) {
        return;
    }
    try {
        void* symbol = nullptr;
        const apr_status_t status = bootstrap->getSymbol(&symbol, "releaseHostAgentService");
        if (status == APR_SUCCESS && symbol != nullptr) {
            callCoreRelease(symbol, table);
        } else {
            logSevere(*bootstrap, "releaseHostAgentService", status != APR_SUCCESS ? status : Bootstrap::kSymbolNotFound);
        }
        if (mode == ReleaseMode::kKeepLoaded) {
            bootstrap->keepLibraryLoaded();
        }
    } catch (const std::exception& e) {
        bootstrap->logAt(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourceName, __LINE__, e.what());
    }
}

}  // namespace launcher
