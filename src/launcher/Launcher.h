#pragma once

namespace launcher {

// The body of the launcher program; its result is the process exit status: 0 when the agent service ended
// normally, on a stop request or after the help text; 1 for an unknown program name, when no service could
// be obtained or started, after too many quick restarts, or after an unexpected error.
int runLauncher(int argc, char** argv);

}  // namespace launcher
