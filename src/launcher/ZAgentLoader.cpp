#include "launcher/ZAgentLoader.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "agent/zagent/ZConfiguration.h"
#include "launcher/AgentLibraryCalls.h"
#include "launcher/Bootstrap.h"
#include "launcher/QvzAgentBootstrap.h"
#include "launcher/StopToken.h"
#include "util/AprPool.h"
#include "util/Log.h"

namespace launcher {

namespace {

constexpr const char* kSourceName = "src/launcher/ZAgentLoader";
constexpr const char* kKindName = "qvzagent";
constexpr const char kNoBootstrapText[] =
    "The bootstrapping of the zLocalAgent failed. Verify that the zRemoteAgent is running, connected to a "
    "vantorell collector, and that the zLocalAgent can connect to it.";

// The bootstrap of the z agent that runs (owned; deleted by the release, which unloads the library).
Bootstrap* g_zBootstrap = nullptr;

std::unique_ptr<agent::zagent::ZConfiguration> makeConfiguration(util::Log* log, int count,
                                                                 char** arguments) {
    std::unique_ptr<agent::zagent::ZConfiguration> configuration(
        new agent::zagent::ZConfiguration(log, kKindName, kKindName, agent::ConfigFlavour::kLauncher));
    configuration->setAgentName(kKindName);
    configuration->parseArguments(count, arguments, false);
    return configuration;
}

// Whether the arguments name a z remote agent. They are read through a log that writes nothing, so that
// their warnings appear once, in the log of the bootstrap chosen from the answer.
bool namesRemoteAgent(Bootstrap& bootstrap, int count, char** arguments) {
    util::AprPool scratch(bootstrap.getPool(), "ZAgentLoader_probe");
    util::Log silent(scratch.get());
    silent.setConsoleLevel(util::Log::kNone);
    silent.setFileLevel(util::Log::kNone);
    return makeConfiguration(&silent, count, arguments)->hasRemoteAgent();
}

}  // namespace

Bootstrap* getZAgentBootstrap() {
    return g_zBootstrap;
}

ServiceTable* getZAgentService(int argc, char** argv, StopToken& stop) {
    if (g_zBootstrap != nullptr) {
        std::fputs("getZAgentService: a z agent is loaded already\n", stderr);
        return nullptr;
    }
    std::unique_ptr<Bootstrap> bootstrap;
    try {
        bootstrap.reset(new Bootstrap());
        const int count = argc > 0 ? argc - 1 : 0;
        char** arguments = argc > 0 ? argv + 1 : argv;
        if (namesRemoteAgent(*bootstrap, count, arguments)) {
            // The new bootstrap is made before the old one goes, so the process-wide set-up stays.
            std::unique_ptr<Bootstrap> remote(new QvzAgentBootstrap());
            remote->logAt(util::Log::kFine, "Bootstrapping for a zLocalAgent.");
            bootstrap = std::move(remote);
        }
        bootstrap->setStopToken(&stop);
        StopToken::Attachment attachment(&stop, *bootstrap);
        std::unique_ptr<agent::zagent::ZConfiguration> configuration =
            makeConfiguration(bootstrap->getLog(), count, arguments);
        bootstrap->debug("getZAgentService");

        // Unlike the host kind, the z agent library gets the program name too.
        ServiceTable* table = createLibraryService(*bootstrap, *configuration, kKindName, "zagent",
                                                   "getZAgentService", argc, argv);
        if (table == nullptr) {
            return nullptr;
        }
        g_zBootstrap = bootstrap.release();
        return table;
    } catch (const std::exception& e) {
        if (bootstrap) {
            bootstrap->logAt(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourceName, __LINE__,
                             e.what());
        } else {
            std::fputs(kNoBootstrapText, stderr);
        }
    }
    return nullptr;
}

void releaseZAgentService(ServiceTable* table, ReleaseMode mode) {
    std::unique_ptr<Bootstrap> bootstrap(g_zBootstrap);
    g_zBootstrap = nullptr;
    releaseLoadedService(std::move(bootstrap), "releaseZAgentService", table, mode, kSourceName);
}

}  // namespace launcher
