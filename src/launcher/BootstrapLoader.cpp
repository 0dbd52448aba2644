// The loading step of a bootstrap: which library file is loaded, the loading itself and the set-up exports
// of the loaded library.
#include <exception>

#include "agent/Configuration.h"
#include "launcher/Bootstrap.h"
#include "launcher/StopToken.h"
#include "launcher/ServiceTable.h"
#include "util/AprException.h"
#include "util/Version.h"

namespace launcher {

namespace {

// These signatures must agree with the library's exports by hand: callExport casts a bare symbol
// address to one of them, so the compiler cannot notice a mismatch.
typedef int (*SetBootstrappedFunction)(int, int, int, int);
typedef int (*SetBootstrapped2Function)(int, int, int, int, const char*);
typedef void (*SetAgentCorePathFunction)(const char*);
typedef void (*SetWaitConsumedFunction)(int64_t);

}  // namespace

// The caller names Function explicitly and the argument types are deduced. The result of the
// called export is dropped, so true means that the call was made, and false that nothing was
// called.
template <typename Function, typename... Arguments>
QV_FOREIGN_CALL bool Bootstrap::callExport(const char* name, Arguments... arguments) {
    void* symbol = nullptr;
    if (getSymbol(&symbol, name) != APR_SUCCESS || symbol == nullptr) {
        return false;
    }
    reinterpret_cast<Function>(symbol)(arguments...);
    return true;
}

// Hands over the four parts of the launcher's version. In Brisquel mode the five-argument export
// is tried first, and a library without it still gets the four-argument call.
apr_status_t Bootstrap::setBootstrapped() {
    debug("Setting bootstrapped");
    const int major = m_launcherVersion.getMajor();
    const int minor = m_launcherVersion.getMinor();
    const int revision = m_launcherVersion.getRevision();
    const int build = m_launcherVersion.getBuild();
    if (m_brisquel) {
        if (callExport<SetBootstrapped2Function>("setBootstrapped2", major, minor, revision, build, "")) {
            return APR_SUCCESS;
        }
        debug("setBootstrapped2 not found - trying setBootstrapped");
    }
    if (callExport<SetBootstrappedFunction>("setBootstrapped", major, minor, revision, build)) {
        return APR_SUCCESS;
    }
    logAt(util::Log::kWarning, "setBootstrapped not found");
    return kSymbolNotFound;
}

apr_status_t Bootstrap::setAgentCorePath(const util::String& path) {
    debug("Setting agentCorePath");
    if (callExport<SetAgentCorePathFunction>("setAgentCorePath", path.c_str())) {
        return APR_SUCCESS;
    }
    logAt(util::Log::kWarning, "setAgentCorePath not found");
    return kSymbolNotFound;
}

apr_status_t Bootstrap::setWaitConsumed(int64_t micros) {
    // The division cuts off fractions for the log: 2750000 is shown as 2 s, while the export
    // receives the full microseconds.
    debug("Setting waitConsumed(%llds)", static_cast<long long>(micros / 1000000));
    if (callExport<SetWaitConsumedFunction>("setWaitConsumed", micros)) {
        return APR_SUCCESS;
    }
    logAt(util::Log::kWarning, "setWaitConsumed not found");
    return kSymbolNotFound;
}

// The order matters: the callback prepares the configuration before the library is opened, and the
// exports can be looked up once it is open. m_brisquel must be settled by then, which requestAgent
// or useLastUsedAgent does.
apr_status_t Bootstrap::loadLibrary(const util::String& path, int64_t micros, PreparationCallback callback,
                                    void* argument) {
    if (m_brisquel) {
        debug("Preparing configuration for Brisquel");
        if (callback != nullptr) {
            // The record is a local that borrows the log, so it ends with this block, right after
            // the callback returns.
            PreparationRecord record{m_log.get(), m_debug, m_endpointUrls, m_configuration, argument};
            callback(record);
        } else {
            logAt(util::Log::kWarning, "No callback for preparing Brisquel configuration passed in for technology type %i",
                  m_technologyType);
        }
    }
    // The library this bootstrap fetched is checked against the Collector's digest once more as it is
    // loaded; other libraries (the last used, the latest local one) were checked when they were stored.
    const bool fetched = !m_fetchedPath.isEmpty() && path.equals(m_fetchedPath);
    const apr_status_t status = openLibrary(path, fetched ? m_expectedDigest.get() : nullptr);
    if (status != APR_SUCCESS) {
        return status;
    }
    // The three results are ignored on purpose of the flow: a missing export leaves a warning in
    // the log, and the library still counts as loaded.
    setBootstrapped();
    setAgentCorePath(path);
    setWaitConsumed(micros);
    logAt(util::Log::kInfo, "Successfully loaded agent binary %s", path.c_str());
    return APR_SUCCESS;
}

apr_status_t Bootstrap::loadAgent(int32_t technologyType, agent::Configuration& configuration,
                                  const util::String& libraryName, const util::String& addInfo,
                                  PreparationCallback callback, void* argument) {
    configure(technologyType, configuration, libraryName, addInfo);
    // A failure here is kept rather than returned, because a second place for the log exists once
    // the storage has been created.
    const apr_status_t logStatus = setupLog();
    logAt(util::Log::kInfo, "%s Bootstrap Agent %s", util::getVendorName(), m_launcherVersion.toString().c_str());
    debug("%s: load agent (libName: '%s', techType: %d, addInfo: '%s')", "loadAgent", libraryName.c_str(),
          technologyType, addInfo.c_str());
    {
        util::AprPool scratch(m_pool.get(), "Bootstrap_confPath");
        debug("%s: configuration (config file path: '%s', agent name: '%s')", "loadAgent",
              configuration.getStorageConfPath(scratch.get()).c_str(), configuration.getAgentName().c_str());
    }
    // This is the starting list. readEndpointUrls replaces it when the Collector sends one of its
    // own.
    m_endpointUrls = readPersistedEndpointUrls();
    addDefaultEndpointUrls(m_endpointUrls);

    apr_status_t status = createStorage();
    if (status != APR_SUCCESS) {
        return status;
    }
    // The fallback directory comes from the storage, so it has to wait for createStorage. With
    // level kNone no log file is wanted and the retry is skipped.
    if (logStatus != APR_SUCCESS && configuration.getFileLogLevel() != util::Log::kNone) {
        setupLogIn(m_storage->getStoragePath() + "/log");
    }
    logAt(util::Log::kInfo, "Log file is %s",
          m_log->isFileOpen() ? m_log->getFileName().c_str() : "disabled");

    util::String path;
    // Stays 0 without a bootstrap, and is then reported as the consumed wait.
    int64_t spent = 0;
    if (configuration.getNoBootstrap()) {
        logAt(util::Log::kInfo, "Configured to not download module - loading local module");
        path = m_storage->getLocalAgentPath(getLibraryFileName(), getPlatform());
        debug("%s: no bootstrap -> load local agent '%s'", "loadAgent", path.c_str());
    } else {
        const int64_t start = StopToken::monotonicMicros();
        // The returned status is not needed: after a failed connect the path may still name the
        // last used library, so the path decides what follows.
        bootstrap(configuration.getWait(), path);
        spent = StopToken::monotonicMicros() - start;
        if (isStopRequested()) {
            logAt(util::Log::kInfo, "Bootstrap stopped");
            return kStopped;
        }
        if (path.isEmpty()) {
            logAt(util::Log::kInfo, "Agent binary not found. Looking for latest local agent binary.");
            // The name received from the Collector is dropped before the file name for the local
            // search is determined.
            m_receivedFileName.clear();
            path = m_storage->findLatestAgentBinary(getLibraryFileName(), getPlatform());
            if (!path.isEmpty()) {
                logAt(util::Log::kInfo, "Latest agent binary found is %s", path.c_str());
            }
        }
    }
    if (path.isEmpty()) {
        logAt(util::Log::kSevere, "No valid agent binary found!");
        return kNothingFound;
    }
    status = loadLibrary(path, spent, callback, argument);
    // The path is remembered after a successful load, so a library that failed to open does not
    // become the last used one of the next start.
    if (status == APR_SUCCESS) {
        persistBinaryPath(path);
    }
    return status;
}

}  // namespace launcher
