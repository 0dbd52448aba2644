#pragma once

#include "launcher/ServiceTable.h"

namespace launcher {

class Bootstrap;

// The loader pair of the z agent kind (program qvzagent): bootstraps the z agent library ("libqvzagent.so")
// as technology type 4 with the arguments after the program name (agent name "qvzagent"; no settings file),
// from the configured z remote agent (option zremoteagent) when there is one, else from the Collector;
// loads it and returns the service table of its getZAgentService, called with ALL the arguments (the
// program name included). One z agent at a time: the bootstrap lives until the release.
ServiceTable* getZAgentService(int argc, char** argv, StopToken& stop);
// Calls stop once more, then the library's releaseZAgentService with the table, and deletes the bootstrap
// (unloading the library unless mode keeps it). A null table still ends the bootstrap.
void releaseZAgentService(ServiceTable* table, ReleaseMode mode);

// The bootstrap of the current z agent, null when none (for tests).
Bootstrap* getZAgentBootstrap();

}  // namespace launcher
