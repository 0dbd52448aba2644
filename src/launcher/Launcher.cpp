/*
 * Runs the agent service from process setup to exit status. Signal handling is prepared first,
 * then AgentHost creates and runs the service while a SignalWatcher turns a stop signal into
 * host.terminate(). Failures inside that phase are reported through the host, later or earlier
 * ones to stderr alone.
 */
#include "launcher/Launcher.h"

#include <cstdio>
#include <exception>

#include "launcher/AgentHost.h"
#include "launcher/SignalWatcher.h"

namespace launcher {

namespace {

constexpr std::size_t kErrorTextSize = 1024;

void reportError(AgentHost* host, const std::exception& e) {
    char text[kErrorTextSize];
    std::snprintf(text, sizeof text, "Error while running agent: %s", e.what());
    std::fputs(text, stderr);
    if (host != nullptr) {
        host->reportStatus(apputil::WindowsService::kStatusError, AgentHost::kReportProblem, nullptr, text);
        host->setExitStatus(1);
    }
}

}  // namespace

int runLauncher(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // Before any thread exists, so that every later thread inherits the mask.
    if (!SignalWatcher::prepareProcess()) {
        std::fputs("Could not set up the signal handling\n", stderr);
        return 1;
    }
    int exitStatus = 1;
    try {
        AgentHost host;
        {
            // The inner block joins the watcher thread before the exit status is read and before
            // the host is destroyed, so terminate() cannot run on a dead host.
            SignalWatcher watcher([&host](int) { host.terminate(); });
            try {
                if (host.createService(argc, argv)) {
                    // Help, a stop request or a status already set by the host keeps its own exit
                    // status.
                    host.setExitStatus(host.run());
                } else if (!host.isHelp() && host.getExitStatus() == 0 && !host.isStopRequested()) {
                    // No service from the factory: the reason is in the bootstrap log.
                    host.setExitStatus(1);
                }
            } catch (const std::exception& e) {
                reportError(&host, e);
            }
        }
        exitStatus = host.getExitStatus();
    } catch (const std::exception& e) {
        reportError(nullptr, e);
        exitStatus = 1;
    }
    return exitStatus;
}

}  // namespace launcher
