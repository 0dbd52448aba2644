#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "apputil/WindowsService.h"
#include "launcher/ServiceTable.h"
#include "launcher/StopToken.h"
#include "util/String.h"

namespace launcher {

// An agent kind of the launcher, chosen by the program's name.
struct AgentKind {
    const char* programName;  // lower case, without extension: "qvhostagent"
    const char* displayName;  // "Vantorell Host Agent"
    ServiceFactory factory;   // null: this launcher does not carry the kind
    ServiceRelease release;
};

// The service host of the launcher: picks the agent kind from the program's name, obtains the kind's service
// table, starts and runs it on the main thread and re-creates it (a whole new bootstrap) when run reports a
// restart request, with a limit on quick restarts.
//
// Threads: everything runs on the main thread except terminate, which the signal watcher calls. The service
// pointer is written and the service released under the service lock; terminate calls the service's stop
// under the same lock, so a stop never meets a table that is being released or a library being unloaded.
class AgentHost : public apputil::WindowsService {
public:
    // A re-creation within this time of the previous one is quick (microseconds); run returns 1 after the
    // service of the quick re-creation that exceeds kMaxQuickRestarts has ended.
    static constexpr int64_t kQuickRestartWindow = 10000000;
    static constexpr int32_t kMaxQuickRestarts = 2;
    // Status report codes.
    static constexpr int32_t kReportStarted = 1001;
    static constexpr int32_t kReportProblem = 1015;
    // Microseconds of a monotonic clock.
    typedef int64_t (*Clock)();

    // The kinds of this build: "qvhostagent"; "qvwsagent" and "qvzagent" are known names without a loader
    // here.
    static const AgentKind* getBuiltInKinds(std::size_t& count);

    // The built-in kinds and the monotonic clock (StopToken::monotonicMicros).
    AgentHost();
    // The given kinds (not copied; they outlive the host) and clock.
    AgentHost(const AgentKind* kinds, std::size_t count, Clock clock);
    // Releases a service still held; frees the saved arguments.
    ~AgentHost() override;

    // Selects the kind from the program's name (argv[0]) and obtains a service table from its factory.
    // False, with nothing obtained, for an unknown or unavailable kind (message on stderr, exit status 1),
    // for help arguments (usage on stdout unless quiet) or when the factory gave no table. The first call
    // keeps copies of the arguments for later re-creations.
    bool createService(int argc, char** argv);
    // True (and the help flag set) when an argument after the program name asks for help: "-?", "/?", "-h",
    // "--help", "-service" or "-instance".
    bool filterArguments(int& argc, char**& argv);
    // The start, run and restart loop; 0 when the service ended normally or on request, 1 when there was no
    // service, start failed or restarts came too quickly.
    int32_t run() override;
    // Requests the stop (never taken back) and stops the running service, or ends a bootstrap in progress.
    void terminate();
    void stop() override { terminate(); }

    bool hasService();
    bool isStopRequested() const { return m_stopToken.isStopRequested(); }
    StopToken& getStopToken() { return m_stopToken; }
    // The name that selects the kind: the executable's last path component, lower-cased, cut before its
    // last '.' when that is not the first character.
    static util::String getProgramName(const util::String& executablePath);

private:
    // Takes the service out under the service lock and hands it to the kind's release function.
    void releaseService(ReleaseMode mode);
    void saveArguments(int argc, char** argv);

    const AgentKind* m_kinds;
    std::size_t m_kindCount;
    Clock m_clock;
    const AgentKind* m_kind;
    StopToken m_stopToken;
    std::mutex m_serviceMutex;
    ServiceTable* m_service;
    std::vector<std::string> m_savedStrings;
    std::vector<char*> m_savedArguments;
    bool m_argumentsSaved;
};

}  // namespace launcher
