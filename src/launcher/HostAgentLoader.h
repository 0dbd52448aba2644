#pragma once

#include "launcher/ServiceTable.h"

namespace launcher {

class Bootstrap;

// The loader pair of the host agent kind (program qvhostagent): bootstraps the agent core
// ("libqvagentcore.so") as technology type 4 with the settings file "qvhostagent.ini" of the storage's conf
// folder and the arguments after the program name (agent name "host" and a wait of 5 s unless they say
// otherwise), loads it and returns the service table of its getHostAgentService, called with the arguments
// after the program name. One host agent at a time: the bootstrap lives until the release.
ServiceTable* getHostAgentService(int argc, char** argv, StopToken& stop);
// Calls stop once more, then the core's releaseHostAgentService with the table, and deletes the bootstrap
// (unloading the core unless mode keeps it). A null table still ends the bootstrap.
void releaseHostAgentService(ServiceTable* table, ReleaseMode mode);

// The bootstrap of the current host agent, null when none (for tests).
Bootstrap* getHostAgentBootstrap();

}  // namespace launcher
