/*
 * Turns symbols of a loaded agent library into calls: the Bootstrap yields untyped pointers, which
 * are cast to a function signature only at the moment of the call. Creation loads the library,
 * looks up the factory and runs it, with a null result after any failed step. Release goes the
 * other way, stop first and the release export second, while the Bootstrap it owns is still alive.
 */
#include "launcher/AgentLibraryCalls.h"

#include <exception>

#include "launcher/Bootstrap.h"

namespace launcher {

namespace {

typedef ServiceTable* (*LibraryFactory)(int argc, char** argv);
typedef void (*LibraryRelease)(ServiceTable* table);

}  // namespace

void logLibraryError(Bootstrap& bootstrap, const char* what, apr_status_t status) {
    bootstrap.logAt(util::Log::kSevere, "%s: %s", what, bootstrap.getErrorText(status).c_str());
}

void* findLibraryExport(Bootstrap& bootstrap, const char* name, const char* prefix) {
    void* symbol = nullptr;
    const apr_status_t status = bootstrap.getSymbol(&symbol, name);
    // A lookup can report success and still yield a null address; that case has no error status of
    // its own, so kSymbolNotFound supplies the text.
    if (status != APR_SUCCESS || symbol == nullptr) {
        bootstrap.logAt(
            util::Log::kSevere, "%s%s: %s", prefix, name,
            bootstrap.getErrorText(status != APR_SUCCESS ? status : Bootstrap::kSymbolNotFound).c_str());
        return nullptr;
    }
    return symbol;
}

QV_FOREIGN_CALL ServiceTable* callLibraryFactory(void* factory, int argc, char** argv) {
    return reinterpret_cast<LibraryFactory>(factory)(argc, argv);
}

QV_FOREIGN_CALL void callLibraryRelease(void* release, ServiceTable* table) {
    reinterpret_cast<LibraryRelease>(release)(table);
}

ServiceTable* createLibraryService(Bootstrap& bootstrap, agent::Configuration& configuration,
                                   const util::String& libraryName, const util::String& addInfo,
                                   const char* name, int argc, char** argv) {
    const apr_status_t status =
        bootstrap.loadAgent(Bootstrap::kTechnologySdk, configuration, libraryName, addInfo, nullptr, nullptr);
    // Runs before the status check, so the configuration is let go on the failure path as well.
    bootstrap.forgetConfiguration();
    if (status != APR_SUCCESS) {
        logLibraryError(bootstrap, name, status);
        return nullptr;
    }
    void* factory = findLibraryExport(bootstrap, name);
    if (factory == nullptr) {
        return nullptr;
    }
    ServiceTable* table = callLibraryFactory(factory, argc, argv);
    if (table == nullptr) {
        bootstrap.logAt(util::Log::kSevere, "%s: the agent library returned no service", name);
    }
    return table;
}

void releaseLoadedService(std::unique_ptr<Bootstrap> bootstrap, const char* name, ServiceTable* table,
                          ReleaseMode mode, const char* sourceName) {
    // Stop is called even without a bootstrap, and has to precede the release export, which gets
    // the same table.
    if (table != nullptr && table->stop != nullptr) {
        callService(table->stop, table->context);
    }
    if (!bootstrap) {
        return;
    }
    try {
        void* release = findLibraryExport(*bootstrap, name);
        if (release != nullptr) {
            callLibraryRelease(release, table);
        }
        // Also reached when the export is missing, since that is logged and not thrown.
        if (mode == ReleaseMode::kKeepLoaded) {
            bootstrap->keepLibraryLoaded();
        }
    } catch (const std::exception& e) {
        bootstrap->logAt(util::Log::kSevere, "Caught exception at %s:%i - %s", sourceName, __LINE__,
                         e.what());
    }
}

}  // namespace launcher
