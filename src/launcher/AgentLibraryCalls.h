#pragma once

#include <apr_errno.h>

#include <memory>

#include "launcher/ServiceTable.h"
#include "util/String.h"

namespace agent {
class Configuration;
}

namespace launcher {

class Bootstrap;

// The calls every loader makes into the agent library it loaded: the lookup of an export (a missing one is
// logged at severe level as "<name>: <error text>"), the library's factory with the arguments it is given
// and the library's release of a table.

// The export name of the loaded library; null when it is missing or nothing is loaded, logged at severe
// level as "<prefix><name>: <error text>".
void* findLibraryExport(Bootstrap& bootstrap, const char* name, const char* prefix = "");
// Logs "<what>: <error text of status>" at severe level.
void logLibraryError(Bootstrap& bootstrap, const char* what, apr_status_t status);

// Calls a factory export ServiceTable*(int, char**) and a release export void(ServiceTable*).
ServiceTable* callLibraryFactory(void* factory, int argc, char** argv);
void callLibraryRelease(void* release, ServiceTable* table);

// The creation of the host and z kinds: loadAgent as technology type 4 (no preparation callback), then the
// library's factory export (name) with the arguments. Null when a step failed, logged at severe level as
// "<name>: <reason>". The bootstrap no longer uses the configuration afterwards.
ServiceTable* createLibraryService(Bootstrap& bootstrap, agent::Configuration& configuration,
                                   const util::String& libraryName, const util::String& addInfo,
                                   const char* name, int argc, char** argv);

// The release of the host and z kinds: calls the table's stop once more, then the library's release export
// (name) with the table, and deletes the bootstrap (unloading the library unless mode keeps it). A null
// table still ends the bootstrap; a missing export is logged. Never throws.
void releaseLoadedService(std::unique_ptr<Bootstrap> bootstrap, const char* name, ServiceTable* table,
                          ReleaseMode mode, const char* sourceName);

}  // namespace launcher
