/*
 * Turns the program's name into an agent kind and drives that kind's service table through start,
 * run and release. createService saves the arguments, finds the kind and calls its factory; run
 * starts the resulting service and, when it asks for a restart, goes back to createService with
 * the saved arguments. m_stopToken and m_service tie the main thread to terminate: the lock guards
 * the pointer, while start and run are called without it so that a stop can get in.
 */
#include "launcher/AgentHost.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "launcher/HostAgentLoader.h"
#include "launcher/WebserverAgentLoader.h"
#include "launcher/ZAgentLoader.h"
#include "util/Path.h"
#include "util/Version.h"

namespace launcher {

namespace {

const AgentKind kBuiltInKinds[] = {
    {"qvhostagent", "Vantorell Host Agent", getHostAgentService, releaseHostAgentService},
    {"qvwsagent", "Vantorell Web Server Agent", getWebserverAgentService, releaseWebserverAgentService},
    {"qvzagent", "Vantorell z Remote Agent", getZAgentService, releaseZAgentService},
};

const char* const kHelpArguments[] = {"-?", "/?", "-h", "--help", "-service", "-instance"};
const char kOptionsText[] =
    "\nAvailable options:\n   -?                 Print this help message\n   -instance <name>   Instance name\n";

}  // namespace

const AgentKind* AgentHost::getBuiltInKinds(std::size_t& count) {
    count = sizeof kBuiltInKinds / sizeof kBuiltInKinds[0];
    return kBuiltInKinds;
}

AgentHost::AgentHost()
    : AgentHost(kBuiltInKinds, sizeof kBuiltInKinds / sizeof kBuiltInKinds[0], StopToken::monotonicMicros) {}

AgentHost::AgentHost(const AgentKind* kinds, std::size_t count, Clock clock)
    : apputil::WindowsService(nullptr),
      m_kinds(kinds),
      m_kindCount(count),
      m_clock(clock),
      m_kind(nullptr),
      m_service(nullptr),
      m_argumentsSaved(false) {}

AgentHost::~AgentHost() {
    try {
        releaseService(ReleaseMode::kUnload);
    } catch (...) {
        // a destructor never throws
    }
}

// "/opt/bin/QvHostAgent.bin" gives "qvhostagent", while ".agent" stays whole because its dot is at
// index 0.
util::String AgentHost::getProgramName(const util::String& executablePath) {
    util::String name = util::Path::getFileName(util::Path::normalize(executablePath));
    name.toLowerCase();
    const int dot = name.lastIndexOf('.');
    if (dot >= 1) {
        name = name.substring(0, dot);
    }
    return name;
}

void AgentHost::saveArguments(int argc, char** argv) {
    m_argumentsSaved = true;
    for (int i = 0; i < argc; ++i) {
        m_savedStrings.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    // The pointers are taken in a second pass, because growing m_savedStrings in the first could
    // move the strings and leave earlier pointers dangling.
    for (std::string& argument : m_savedStrings) {
        m_savedArguments.push_back(&argument[0]);
    }
    m_savedArguments.push_back(nullptr);
}

bool AgentHost::filterArguments(int& argc, char**& argv) {
    for (int i = 1; i < argc; ++i) {
        for (const char* help : kHelpArguments) {
            if (argv[i] != nullptr && std::strcmp(argv[i], help) == 0) {
                setHelp(true);
                return true;
            }
        }
    }
    return false;
}

bool AgentHost::hasService() {
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    return m_service != nullptr;
}

bool AgentHost::createService(int argc, char** argv) {
    // A re-creation passes m_savedArguments itself, so saving again would append to the vectors
    // being read.
    if (!m_argumentsSaved) {
        saveArguments(argc, argv);
    }
    const char* first = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    util::String executable;
    findExecutable(first, executable);
    executable = util::Path::normalize(executable);
    // The loaders take the launcher's own path as the agent path of this process.
    util::storeAgentCorePath(executable.c_str());
    const util::String name = getProgramName(executable);

    const AgentKind* kind = nullptr;
    for (std::size_t i = 0; i < m_kindCount; ++i) {
        if (name.equals(m_kinds[i].programName)) {
            kind = &m_kinds[i];
            break;
        }
    }
    if (kind == nullptr) {
        std::fprintf(stderr, "%s is an unknown Agent Launcher\n", name.c_str());
        setExitStatus(1);
        return false;
    }
    if (kind->factory == nullptr || kind->release == nullptr) {
        std::fprintf(stderr, "%s is not available in this Agent Launcher\n", name.c_str());
        setExitStatus(1);
        return false;
    }
    setTitle(kind->displayName);
    // Set before the factory call, as releaseService needs m_kind to give the table back.
    m_kind = kind;
    resolveApplicationPath(first);

    int count = argc;
    char** vector = argv;
    if (filterArguments(count, vector)) {
        if (isHelp() && !isQuiet()) {
            std::printf("Usage: %s [options]\n%s", name.c_str(), kOptionsText);
        }
        return false;
    }
    // Called without the lock, so terminate can set the stop token while a long bootstrap is under
    // way.
    ServiceTable* service = kind->factory(count, vector, m_stopToken);
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    m_service = service;
    return service != nullptr;
}

// The pointer is cleared under the lock before the release, so a second call finds null and does
// nothing.
void AgentHost::releaseService(ReleaseMode mode) {
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    ServiceTable* service = m_service;
    m_service = nullptr;
    if (service != nullptr && m_kind != nullptr) {
        m_kind->release(service, mode);
    }
}

// The stop is recorded before the pointer is looked at, so run still sees it when there is no
// service yet. The mutex is not recursive: a service's stop must not call back into terminate or
// hasService.
void AgentHost::terminate() {
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    m_stopToken.requestStop();
    if (m_service != nullptr) {
        callService(m_service->stop, m_service->context);
    } else {
        reportStatus(kStatusWarning, kReportProblem, nullptr,
                     "Trying to terminate service, but service was already released!");
    }
}

int32_t AgentHost::run() {
    reportStatus(kStatusInfo, kReportStarted, nullptr, nullptr);
    // The creation before run is not timed: the first re-creation is never quick.
    bool timed = false;
    int64_t lastCreation = 0;
    int32_t quickRestarts = 0;
    for (;;) {
        if (!isStopRequested() && !hasService()) {
            // The result is not needed here: a failed creation leaves m_service null, which is
            // tested below.
            createService(static_cast<int>(m_savedStrings.size()), m_savedArguments.data());
            const int64_t now = m_clock();
            // Re-creations at 100, 105, 109 and 113 seconds leave the counter at 0, 1, 2 and 3,
            // and the last exceeds kMaxQuickRestarts. A gap above 10 seconds sets it back to 0.
            if (!timed || now - lastCreation > kQuickRestartWindow) {
                quickRestarts = 0;
            } else {
                ++quickRestarts;
            }
            timed = true;
            lastCreation = now;
        }
        if (isStopRequested()) {
            // A service made but not started goes back unused.
            releaseService(ReleaseMode::kUnload);
            return 0;
        }
        ServiceTable* service;
        {
            // The copy stays valid after the lock is dropped because run itself does the
            // releasing.
            std::lock_guard<std::mutex> lock(m_serviceMutex);
            service = m_service;
        }
        if (service == nullptr) {
            return 1;
        }
        if (callService(service->start, service->context) == 0) {
            // Threads of the agent that failed may still run: it is stopped and its table given back, but its
            // library stays loaded.
            releaseService(ReleaseMode::kKeepLoaded);
            // A start broken off by a stop (SIGTERM while the agent still registers) is the stop asked for.
            return isStopRequested() ? 0 : 1;
        }
        {
            // A stop that came while start ran, before the service could take it.
            std::lock_guard<std::mutex> lock(m_serviceMutex);
            // The service's stop can thus be called twice, by terminate during start and again
            // here; its run is still called afterwards and has to notice the stop.
            if (isStopRequested()) {
                callService(service->stop, service->context);
            }
        }
        const int32_t result = callService(service->run, service->context);
        releaseService(ReleaseMode::kUnload);
        if (isStopRequested()) {
            return 0;
        }
        // Tested before the result, so the service of the third quick re-creation in a row gives 1
        // even if it did not ask for a restart.
        if (quickRestarts > kMaxQuickRestarts) {
            std::fprintf(stderr, "Too many restart tries during last 30 seconds. Terminating %s.\n",
                         m_savedStrings.empty() ? "" : m_savedStrings[0].c_str());
            return 1;
        }
        // On a restart request m_service is already null, so the next pass bootstraps a new
        // service.
        if (result != kRestartRequested) {
            return 0;
        }
    }
}

}  // namespace launcher
