/*
 * Starts one host agent at a time and holds its bootstrap until the release. getHostAgentService
 * fills a configuration in layers, first fixed defaults, then the settings file, then the program
 * arguments, and has createLibraryService make the service table from it. On success the bootstrap
 * moves into g_hostBootstrap, which both blocks a second start and keeps the library behind the
 * table loaded; releaseHostAgentService takes it out again and passes it on with the table.
 */
#include "launcher/HostAgentLoader.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "agent/ConfigFile.h"
#include "agent/Configuration.h"
#include "launcher/AgentLibraryCalls.h"
#include "launcher/Bootstrap.h"
#include "launcher/StopToken.h"
#include "util/AprException.h"

namespace launcher {

namespace {

constexpr const char* kSourceName = "src/launcher/HostAgentLoader";
// In microseconds: 5000000 is a wait of 5 s, set before the settings file and the arguments are
// read so that either can replace it.
constexpr int64_t kHostAgentWait = 5000000;

// The bootstrap of the host agent that runs (owned; deleted by the release, which unloads the core).
Bootstrap* g_hostBootstrap = nullptr;

// The settings file of the host agent in the storage's conf folder; a missing file is silent.
void readSettingsFile(Bootstrap& bootstrap, agent::Configuration& configuration) {
    util::AprPool scratch(bootstrap.getPool(), "HostAgentLoader_settings");
    const util::String path = configuration.getStorageConfPath(scratch.get()) + "/qvhostagent.ini";
    agent::ConfigFile settings;
    try {
        settings.load(path, bootstrap.getLog());
        configuration.applyConfigSection(*settings.getRootSection());
    } catch (const agent::config::ConfigException& e) {
        // A bad settings file does not stop the start: after these log entries the caller goes on
        // to the arguments.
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
    // Lives outside the try block so that the handler can still log through it; if the constructor
    // throws, it is empty and the message goes to stderr.
    std::unique_ptr<Bootstrap> bootstrap;
    try {
        bootstrap.reset(new Bootstrap());
        bootstrap->setStopToken(&stop);
        // Destroyed before the bootstrap on a failed start, so a stop request cannot reach a
        // deleted object.
        StopToken::Attachment attachment(&stop, *bootstrap);
        agent::Configuration configuration(bootstrap->getLog(), "qvhostagent", agent::ConfigFlavour::kLauncher);
        configuration.setAgentName("host");
        configuration.setWait(kHostAgentWait);
        readSettingsFile(*bootstrap, configuration);
        // Drops the program name: argc 3 gives a count of 2 starting at argv[1], while argc 0
        // gives a count of 0 and leaves argv as it is.
        const int count = argc > 0 ? argc - 1 : 0;
        char** arguments = argc > 0 ? argv + 1 : argv;
        configuration.parseArguments(count, arguments, false);
        bootstrap->debug("getHostAgentService");

        ServiceTable* table = createLibraryService(*bootstrap, configuration, "qvagentcore", "",
                                                   "getHostAgentService", count, arguments);
        if (table == nullptr) {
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
    std::unique_ptr<Bootstrap> bootstrap(g_hostBootstrap);
    g_hostBootstrap = nullptr;
    releaseLoadedService(std::move(bootstrap), "releaseHostAgentService", table, mode, kSourceName);
}

}  // namespace launcher
