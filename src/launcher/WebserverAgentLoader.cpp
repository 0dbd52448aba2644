/*
 * Loads the web server agent library and counts the service tables it hands out.
 * setBootstrapAgentPath is the shared core: it reads the settings, has the bootstrap load the
 * library and tells the library its folder; the nginx bootstrap calls it directly, while
 * getWebserverAgentService adds the factory call. The first success fills the three globals, later
 * calls reuse the stored factory, and the release of the last table clears them and gives up the
 * bootstrap. The path override stands apart under its own mutex.
 */
#include "launcher/WebserverAgentLoader.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "agent/ConfigFile.h"
#include "agent/Configuration.h"
#include "agent/WebServerAgentIniConfig.h"
#include "launcher/AgentLibraryCalls.h"
#include "launcher/BrisquelOptions.h"
#include "launcher/OptionsStringConsumer.h"
#include "launcher/StopToken.h"
#include "technology/ws/WebserverDebugFlagsSpec.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/Path.h"

namespace launcher {

namespace {

constexpr const char* kSourceName = "src/launcher/WebserverAgentLoader";
constexpr const char* kKindName = "qvwsagent";
constexpr const char* kSettingsFile = "/qvwsagent.ini";
constexpr int32_t kConsoleLevelNone = 8;
// In microseconds, so 5 s; set before the settings file is applied, which can replace it.
constexpr int64_t kWebserverWait = 5000000;

// The web server kind: its bootstrap (owned; deleted by the release, which unloads the library) and the
// factory of the loaded library, kept for a second call before the release. Used by the launcher's main
// thread only.
Bootstrap* g_webserverBootstrap = nullptr;
void* g_webserverFactory = nullptr;
// Tables the library handed out and that were not released yet: the library is unloaded only after the last.
int g_webserverTables = 0;

std::mutex g_overrideMutex;
util::String g_pathOverride;

typedef void (*SetBootstrapAgentPathFunction)(const char* path);

QV_FOREIGN_CALL void callSetBootstrapAgentPath(void* function, const char* path) {
    reinterpret_cast<SetBootstrapAgentPathFunction>(function)(path);
}

// Steps 2 and 3: the settings file into the configuration. False (logged) when it cannot be used.
bool readSettings(Bootstrap& bootstrap, agent::Configuration& configuration, agent::ConfigFile& settings) {
    util::AprPool scratch(bootstrap.getPool(), "WebserverAgentLoader_settings");
    // Declared outside the try block for the error message below; it is still empty when finding
    // the conf folder is what failed.
    util::String path;
    try {
        path = configuration.getStorageConfPath(scratch.get()) + kSettingsFile;
        // The directives must be known before load parses the file that uses them.
        agent::WebServerAgentIniConfig::registerDirectives(settings);
        technology::ws::registerWebserverDebugFlagDirectives(settings);
        settings.load(path, bootstrap.getLog());
        configuration.applyConfigSection(*settings.getRootSection());
        // The caller set kConsoleLevelNone beforehand, so the console level changes from that only
        // when the settings say so.
        bootstrap.getLog()->setConsoleLevel(configuration.getConsoleLogLevel());
        configuration.loadCollectorPeerList();
        return true;
    } catch (const agent::config::ConfigException& e) {
        bootstrap.logAt(util::Log::kSevere, "bootstrap: Error in configuration: %s", e.what());
        bootstrap.logAt(util::Log::kSevere, "bootstrap: Parsed configuration:");
        agent::ConfigFile::dump(settings.getRootSection(), bootstrap.getLog(), util::Log::kSevere, 0);
    } catch (const util::AprException& e) {
        // No exception is made for a missing file: unlike the host agent, this kind does not start
        // without its settings.
        bootstrap.logAt(util::Log::kSevere,
                        "bootstrap: Input/output error while reading configuration file '%s': %s",
                        path.c_str(), e.what());
    }
    return false;
}

// Step 6: the folder the library was bootstrapped from, told to its "setBootstrapAgentPath" export.
bool tellBootstrapAgentPath(Bootstrap& bootstrap, agent::Configuration& configuration) {
    // A set override wins, and the agent path of the configuration is then not looked up at all.
    util::String folder = getBootstrapAgentPathOverride();
    if (folder.isEmpty()) {
        try {
            util::AprPool scratch(bootstrap.getPool(), "WebserverAgentLoader_path");
            folder = util::Path::getParent(configuration.getAgentPath(scratch.get()));
        } catch (const util::AprException& e) {
            bootstrap.logAt(util::Log::kSevere, "bootstrap: Failed to determine bootstrap agent path: %s",
                            e.what());
            return false;
        }
    }
    void* function = nullptr;
    const apr_status_t status = bootstrap.getSymbol(&function, "setBootstrapAgentPath");
    // The lookup can also succeed with a null address, which is reported as kSymbolNotFound. A
    // library without this export is still usable, so the result stays true.
    if (status != APR_SUCCESS || function == nullptr) {
        bootstrap.logAt(
            util::Log::kWarning, "bootstrap: DSO error: setBootstrapAgentPath: %s -- ignoring",
            bootstrap.getErrorText(status != APR_SUCCESS ? status : Bootstrap::kSymbolNotFound).c_str());
        return true;
    }
    callSetBootstrapAgentPath(function, folder.c_str());
    return true;
}

// Forgets the settings section when the bootstrap is done with it.
class SectionLease {
public:
    // The section belongs to a ConfigFile that is local to setBootstrapAgentPath, while the
    // consumer belongs to the caller and can outlive it; clearing the pointer on scope exit keeps
    // it from dangling.
    SectionLease(OptionsStringConsumer* consumer, const agent::config::ConfigNode* section)
        : m_consumer(consumer) {
        if (m_consumer != nullptr) {
            m_consumer->setConfigSection(section);
        }
    }
    ~SectionLease() {
        if (m_consumer != nullptr) {
            m_consumer->setConfigSection(nullptr);
        }
    }
    SectionLease(const SectionLease&) = delete;
    SectionLease& operator=(const SectionLease&) = delete;

private:
    OptionsStringConsumer* m_consumer;
};

}  // namespace

bool setBootstrapAgentPathOverride(const util::String& path) {
    // A path of exactly the maximum length is accepted; a longer one is refused and the earlier
    // override stays in force.
    if (path.length() > kMaxBootstrapAgentPathOverride) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_pathOverride = path;
    return true;
}

util::String getBootstrapAgentPathOverride() {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    return g_pathOverride;
}

// Callback given to loadAgent, with the consumer travelling as an untyped pointer in
// record.argument. The cast is valid because setBootstrapAgentPath passes an OptionsStringConsumer
// pointer, not one to a derived class. With a null consumer, as getWebserverAgentService passes,
// no option text is built.
void prepareBrisquelOptions(PreparationRecord& record) {
    auto* consumer = static_cast<OptionsStringConsumer*>(record.argument);
    if (consumer == nullptr || record.configuration == nullptr) {
        return;
    }
    const util::String options =
        buildBrisquelOptionString(*record.configuration, record.endpointUrls, consumer->getConfigSection(),
                                  consumer->getEnvironmentName());
    consumer->consume(options, record.debug, record.log);
}

bool setBootstrapAgentPath(const util::String& kindName, Bootstrap& bootstrap,
                           const util::String& libraryName, const util::String& addInfo,
                           OptionsStringConsumer* consumer) {
    agent::Configuration configuration(bootstrap.getLog(), kindName, agent::ConfigFlavour::kLauncher);
    configuration.setConsoleLogLevel(kConsoleLevelNone);
    configuration.setWait(kWebserverWait);
    agent::ConfigFile settings;
    if (!readSettings(bootstrap, configuration, settings)) {
        return false;
    }
    // Declared after settings, so it is destroyed first and the consumer lets go of the section
    // while that still exists.
    SectionLease lease(consumer, settings.getRootSection());
    const apr_status_t status = bootstrap.loadAgent(Bootstrap::kTechnologyWebserver, configuration,
                                                    libraryName, addInfo, prepareBrisquelOptions, consumer);
    bool result = false;
    if (status != APR_SUCCESS) {
        bootstrap.logAt(util::Log::kSevere, "bootstrap: Failed to load agent: %s",
                        bootstrap.getErrorText(status).c_str());
    } else {
        // For a Brisquel process the folder is not told to the library and the result is still
        // true, so true alone does not tell a caller which case it has; runNginxBootstrap asks
        // isBrisquel itself afterwards.
        result = bootstrap.isBrisquel() || tellBootstrapAgentPath(bootstrap, configuration);
    }
    // configuration is a local of this function, so the bootstrap must not go on using it after
    // the return.
    bootstrap.forgetConfiguration();
    return result;
}

Bootstrap* getWebserverAgentBootstrap() {
    return g_webserverBootstrap;
}

ServiceTable* getWebserverAgentService(int argc, char** argv, StopToken& stop) {
    // With the library loaded, a further call goes straight to its factory: no settings are read
    // and the stop token is not used. A null table is not counted, since nobody will release it.
    if (g_webserverFactory != nullptr) {
        try {
            ServiceTable* table = callLibraryFactory(g_webserverFactory, argc, argv);
            g_webserverTables += table != nullptr ? 1 : 0;
            return table;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Caught exception at %s:%i - %s\n", kSourceName, __LINE__, e.what());
            return nullptr;
        }
    }
    std::unique_ptr<Bootstrap> bootstrap;
    try {
        bootstrap.reset(new Bootstrap());
        bootstrap->setStopToken(&stop);
        // Constructed after the bootstrap's owner, so it detaches before an early return or an
        // exception deletes the bootstrap.
        StopToken::Attachment attachment(&stop, *bootstrap);
        if (!setBootstrapAgentPath(kKindName, *bootstrap, kKindName, kKindName, nullptr)) {
            return nullptr;
        }
        void* factory = findLibraryExport(*bootstrap, "getWebserverAgentService", "bootstrap: DSO error: ");
        if (factory == nullptr) {
            return nullptr;
        }
        ServiceTable* table = callLibraryFactory(factory, argc, argv);
        if (table == nullptr) {
            bootstrap->logAt(util::Log::kSevere,
                             "getWebserverAgentService: the web server agent returned no service");
            return nullptr;
        }
        // The globals are set only once a table exists. Each earlier exit deletes the bootstrap
        // and leaves them null, so the next call starts afresh.
        g_webserverFactory = factory;
        g_webserverTables = 1;
        g_webserverBootstrap = bootstrap.release();
        return table;
    } catch (const std::exception& e) {
        if (bootstrap) {
            bootstrap->logAt(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourceName, __LINE__,
                             e.what());
        } else {
            std::fprintf(stderr, "Caught exception at %s:%i - %s\n", kSourceName, __LINE__, e.what());
        }
    }
    return nullptr;
}

void releaseWebserverAgentService(ServiceTable* table, ReleaseMode mode) {
    if (g_webserverBootstrap == nullptr) {
        return;
    }
    try {
        void* release = findLibraryExport(*g_webserverBootstrap, "releaseWebserverAgentService",
                                          "bootstrap: DSO error: ");
        if (release == nullptr) {
            // The table stays with the loaded library; unloading it now could pull code from under it.
            return;
        }
        // An exception from the library is logged and the table still counts as released, so the
        // code below runs either way.
        callLibraryRelease(release, table);
    } catch (const std::exception& e) {
        g_webserverBootstrap->logAt(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourceName,
                                    __LINE__, e.what());
    }
    // With two tables out, the first release lowers the count to 1 and returns here, the second
    // reaches 0 and goes on. The mode of that last release alone decides what happens to the
    // library.
    if (--g_webserverTables > 0) {
        return;
    }
    // The local owner deletes the bootstrap at the end of the function, after the globals are
    // cleared.
    std::unique_ptr<Bootstrap> bootstrap(g_webserverBootstrap);
    g_webserverBootstrap = nullptr;
    g_webserverFactory = nullptr;
    g_webserverTables = 0;
    if (mode == ReleaseMode::kKeepLoaded) {
        // Has to come before the owner goes out of scope, because deleting the bootstrap would
        // otherwise unload code that library threads may still run.
        bootstrap->keepLibraryLoaded();
    }
}

}  // namespace launcher
