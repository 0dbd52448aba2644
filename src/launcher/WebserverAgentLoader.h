#pragma once

#include "launcher/Bootstrap.h"
#include "launcher/ServiceTable.h"
#include "util/String.h"

namespace launcher {

class OptionsStringConsumer;

// The web server bootstrap: reads the web server agent's settings file "qvwsagent.ini" from the storage's
// conf folder (a missing file is an error), bootstraps the library as technology type 16 and loads it. When
// the Collector passed the process to the newer product, the consumer (when given) receives the agent option
// text instead; otherwise the library's "setBootstrapAgentPath" export learns the folder it was bootstrapped
// from. False when any step failed (the reason is in the bootstrap's log).
bool setBootstrapAgentPath(const util::String& kindName, Bootstrap& bootstrap,
                           const util::String& libraryName, const util::String& addInfo,
                           OptionsStringConsumer* consumer);
// The preparation callback of the web server bootstrap: hands the option text to the record's consumer
// (nothing without one).
void prepareBrisquelOptions(PreparationRecord& record);
// The folder given to "setBootstrapAgentPath" in place of the loader's own folder; an empty text clears
// it. A path of more than kMaxBootstrapAgentPathOverride characters is refused (false), never cut.
constexpr int kMaxBootstrapAgentPathOverride = 4095;
bool setBootstrapAgentPathOverride(const util::String& path);
util::String getBootstrapAgentPathOverride();

// The loader pair of the web server agent kind (program qvwsagent): bootstraps "libqvwsagent.so" and
// returns the service table of its getWebserverAgentService, called with all the arguments (the program
// name included). A second call before the release calls the loaded library's factory again without a new
// bootstrap. The release hands the table to the library's releaseWebserverAgentService (it does not call
// stop); after the last table handed out it deletes the bootstrap (unloading the library unless mode keeps
// it). Without that export the library stays loaded.
ServiceTable* getWebserverAgentService(int argc, char** argv, StopToken& stop);
void releaseWebserverAgentService(ServiceTable* table, ReleaseMode mode);

// The bootstrap of the current web server agent, null when none (for tests).
Bootstrap* getWebserverAgentBootstrap();

}  // namespace launcher
