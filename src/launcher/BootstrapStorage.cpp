// The bookkeeping files of a bootstrap in the agent storage and the bootstrap log.
#include <exception>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/StoragePaths.h"
#include "launcher/Bootstrap.h"
#include "util/AprException.h"
#include "util/FileUtil.h"
#include "util/Path.h"
#include "util/UrlAvailability.h"

namespace launcher {

namespace {

const char kBootstrapSuffix[] = "_bootstrap";

}  // namespace

// The name becomes part of the agent binary path file's name, so changing one makes files written
// under the old name go unread. Types not listed share "unknown" and with it the same file name
// pattern.
const char* Bootstrap::getTechnologyName(int32_t technologyType) {
    switch (technologyType) {
        case 1:
            return "java";
        case 2:
            return "dotnet";
        case 4:
            return "sdk";
        case 16:
            return "webserver";
        case 32:
            return "nodejs";
        case -128:
            return "php";
        default:
            return "unknown";
    }
}

// The suffix goes before the extension, and a dot counts only when it comes after the last slash.
// "/var/log/agent.log" (dot at 14, slash at 8) becomes "/var/log/agent_bootstrap.log", while
// "/opt/v1.2/agent" (dot at 7, slash at 9) becomes "/opt/v1.2/agent_bootstrap".
util::String Bootstrap::insertBootstrapSuffix(const util::String& fileName) {
    util::String name = fileName;
    const int dot = name.lastIndexOf('.');
    if (dot >= 0 && dot > name.lastIndexOf('/')) {
        name.insert(dot, util::String(kBootstrapSuffix));
    } else {
        name.append(kBootstrapSuffix);
    }
    return name;
}

util::String Bootstrap::calculateAgentPath(const util::Version& version) {
    if (!m_storage) {
        return util::String();
    }
    const util::String path =
        m_storage->getVersionedAgentPath(version, m_brisquel, getLibraryFileName(), getPlatform());
    debug("Calculated agent path is %s", path.c_str());
    return path;
}

// Prefers the path of the open storage and otherwise works it out from the configuration, so the
// endpoints file can be located before a storage exists. Empty when there is neither.
util::String Bootstrap::getStorageRoot() {
    if (m_storage) {
        return m_storage->getStoragePath();
    }
    if (m_configuration == nullptr) {
        return util::String();
    }
    util::AprPool scratch(m_pool.get(), "Bootstrap_storagePath");
    util::String path = agent::getStoragePath(*m_configuration, scratch.get());
    // A relative path is tied to the current directory here, so without a storage the result
    // depends on where the process was started.
    if (!util::Path::isAbsolute(path)) {
        path = util::Path::resolve(path, util::Path::getCurrentDirectory());
    }
    return util::Path::normalize(path);
}

// Guards the methods that build a file name from the agent name. It also returns false without a
// configuration, so after true the caller may dereference m_configuration. The argument only
// completes the warning, which does not print the refused name.
bool Bootstrap::checkAgentName(const char* what) const {
    if (m_configuration == nullptr) {
        return false;
    }
    if (AgentStorage::isSafeFileName(m_configuration->getAgentName())) {
        return true;
    }
    logAt(util::Log::kWarning,
          "The agent name cannot be part of a file name ('/', '..', NUL or control characters) - no %s",
          what);
    return false;
}

// Builds "<root><conf>/agent_<technology>_<library>_<platform>.<agent name>". For technology type
// 16 the name starts with "agent_webserver_", and an empty library name drops its part together
// with the underscore. Reader and writer both take the name from here, so they agree on it. Empty
// means that no file may be used.
util::String Bootstrap::getBinaryPathFile() {
    if (!checkAgentName("agent binary path file")) {
        return util::String();
    }
    if (!m_libraryName.isEmpty() && !AgentStorage::isSafeFileName(m_libraryName)) {
        logAt(util::Log::kWarning,
              "The library name cannot be part of a file name - no agent binary path file");
        return util::String();
    }
    util::String file = getStorageRoot() + agent::StoragePaths::kConfSubPath + "/agent_" +
                        getTechnologyName(m_technologyType) + "_";
    if (!m_libraryName.isEmpty()) {
        file += m_libraryName + "_";
    }
    file += getPlatform().toString() + "." + m_configuration->getAgentName();
    return file;
}

util::String Bootstrap::getEndpointsFile() {
    if (!checkAgentName("endpoints file")) {
        return util::String();
    }
    return getStorageRoot() + agent::StoragePaths::kConfSubPath + "/endpoints." +
           m_configuration->getAgentName();
}

// Checks the path up to the storage root before reading at most the given size. Failures leave as
// exceptions, so callers run this inside a try block.
util::String Bootstrap::readBookkeepingFile(const util::String& file, std::size_t maxBytes) {
    util::String reason;
    const apr_status_t status = AgentStorage::checkTrustedChain(getStorageRoot(), file, true, reason);
    // Only a refusal is logged here with its reason; other failures are reported by the caller
    // that catches the exception.
    if (status == AgentStorage::kRefused) {
        logAt(util::Log::kWarning, "Refusing file %s: %s", file.c_str(), reason.c_str());
    }
    util::checkAprStatus(status);
    return util::readRegularFile(file.c_str(), maxBytes);
}

// Creates the folder first, so that the check judges the folder that will really receive the file.
// Nothing is written unless the check succeeds, and a failure is thrown for the caller to log.
void Bootstrap::writeBookkeepingFile(const util::String& file, const util::String& text) {
    util::AprPool scratch(m_pool.get(), "Bootstrap_write");
    const util::String folder = util::Path::getParent(file);
    util::checkAprStatus(util::Path::makeDirectories(
        folder, agent::StoragePaths::getPrivatePermissions(folder, scratch.get(), true), scratch.get()));
    util::String reason;
    const apr_status_t status = AgentStorage::checkTrustedChain(getStorageRoot(), folder, false, reason);
    if (status != APR_SUCCESS) {
        logAt(util::Log::kWarning, "Refusing folder %s: %s", folder.c_str(), reason.c_str());
        throw util::AprException(status);
    }
    // The text is replaced in one step, so a reader does not meet a half-written file.
    util::writeFileAtomically(file.c_str(), text.c_str(), static_cast<std::size_t>(text.length()),
                              scratch.get(),
                              agent::StoragePaths::getPrivatePermissions(file, scratch.get(), false));
}

// Returns a path only after it passed the location and the readability check; every other outcome,
// exceptions included, ends in an empty string, which means that no usable path is persisted.
util::String Bootstrap::readPersistedBinaryPath() {
    // The checks below dereference m_storage, so a missing storage is folded into the same early
    // return as an unusable file name.
    const util::String file = m_storage ? getBinaryPathFile() : util::String();
    if (file.isEmpty()) {
        return util::String();
    }
    debug("Reading agent binary path from %s", file.c_str());
    try {
        util::String text = readBookkeepingFile(file, kMaxBinaryPathFileSize);
        text.trim();
        if (text.isEmpty()) {
            debug("No agent binary path in %s", file.c_str());
            return util::String();
        }
        // persistBinaryPath stores the path relative to the storage root, so it is resolved
        // against that root again.
        const util::String path = util::Path::resolve(text, m_storage->getStoragePath());
        // The text in the file is not enough to choose a library: the resolved path must lie in
        // the downloads or equal the one local agent path for this library name and platform.
        // Dropping this test would let the file point anywhere on the disk.
        if (!m_storage->isInDownloads(path) &&
            !path.equals(m_storage->getLocalAgentPath(getLibraryFileName(), getPlatform()))) {
            logAt(util::Log::kWarning,
                  "Cannot use persisted agent binary path '%s' as it is outside of the agent storage",
                  path.c_str());
            return util::String();
        }
        if (m_storage->isReadable(path) != APR_SUCCESS) {
            logAt(util::Log::kWarning, "Cannot use persisted agent binary path '%s' as it is not readable",
                  path.c_str());
            return util::String();
        }
        debug("Found agent binary path %s", path.c_str());
        return path;
    } catch (const std::exception& e) {
        logAt(util::Log::kInfo, "Could not read persisted agent binary path: %s", e.what());
    }
    return util::String();
}

// Failure is only logged, because the path in hand stays usable without the file.
void Bootstrap::persistBinaryPath(const util::String& path) {
    const util::String file = getBinaryPathFile();
    if (file.isEmpty()) {
        return;
    }
    try {
        // With a root of "/opt/agent", the path "/opt/agent/downloads/lib.so" is stored as
        // "downloads/lib.so".
        const util::String relative = util::Path::relativize(path, getStorageRoot());
        debug("Persisting agent binary path %s to %s", relative.c_str(), file.c_str());
        writeBookkeepingFile(file, relative);
    } catch (const std::exception& e) {
        logAt(util::Log::kWarning, "Could not persist agent binary path: %s", e.what());
    }
}

// The result holds just the URLs that pass validation, in file order. It is empty when the name is
// unusable, the file cannot be read or no entry is valid.
util::ArrayList<util::String> Bootstrap::readPersistedEndpointUrls() {
    util::ArrayList<util::String> urls(kEndpointListCapacity);
    const util::String file = getEndpointsFile();
    if (file.isEmpty()) {
        return urls;
    }
    debug("Reading endpoint urls from %s", file.c_str());
    try {
        util::String text = readBookkeepingFile(file, kMaxEndpointsFileSize);
        text.trim();
        debug("Found endpoint urls %s", text.c_str());
        util::ArrayList<util::String> parts;
        text.split(';', true, parts);
        for (int i = 0; i < parts.size(); ++i) {
            if (parts[i].isEmpty()) {
                continue;
            }
            // One bad entry does not cost the others. The warning gives the entry's position,
            // counted from 1, instead of its text.
            if (util::UrlAvailability::isValidUrl(parts[i])) {
                urls.add(parts[i]);
            } else {
                logAt(util::Log::kWarning, "Ignoring invalid endpoint URL number %d of %s", i + 1,
                      file.c_str());
            }
        }
    } catch (const std::exception& e) {
        logAt(util::Log::kInfo, "Could not read persisted endpoint urls: %s", e.what());
        // Entries may already have been added when an exception arrives; clearing them keeps a
        // failed read from returning a partial list.
        urls.clear();
    }
    return urls;
}

void Bootstrap::persistEndpointUrls(const util::ArrayList<util::String>& urls) {
    const util::String file = getEndpointsFile();
    if (file.isEmpty()) {
        return;
    }
    try {
        debug("Persisting endpoint urls to %s", file.c_str());
        // The separator must stay the ';' on which readPersistedEndpointUrls splits.
        writeBookkeepingFile(file, util::joinStrings(urls, ';', true));
    } catch (const std::exception& e) {
        logAt(util::Log::kWarning, "Could not persist endpoint urls: %s", e.what());
    }
}

// Brackets in the agent name are flattened for the file name: "shop[prod]" first becomes
// "shop_prod]", then "shop_prod", which gives "<directory>/qv_shop_prod_bootstrap.log".
util::String Bootstrap::getBootstrapLogName(const util::String& logDirectory) const {
    if (!checkAgentName("bootstrap log file")) {
        return util::String();
    }
    util::String name = m_configuration->getAgentName();
    name.replace('[', '_');
    name.replaceAll(util::String("]"), util::String());
    return logDirectory + "/qv_" + name + kBootstrapSuffix + ".log";
}

// An empty path is how getBootstrapLogName reports an unusable agent name; it ends here before the
// configuration or the log is touched. Both callers have checked m_configuration, which is
// dereferenced without another test.
apr_status_t Bootstrap::openLogFile(const util::String& path) {
    if (path.isEmpty()) {
        return APR_EINVAL;
    }
    m_configuration->setLogFile(path);
    agent::DebugFlags* flags = m_configuration->getDebugFlags();
    const bool verboseAgeing = flags != nullptr && flags->debugLogAgingNative;
    return m_log->setFile(verboseAgeing, path, m_configuration->getLogFileSize(), true, true);
}

// A log file that cannot be opened does not stop the setup: the levels are still applied, so
// console output works, and the file's status is returned at the end.
apr_status_t Bootstrap::setupLog() {
    if (m_configuration == nullptr) {
        return APR_EINVAL;
    }
    apr_status_t status = APR_SUCCESS;
    const int32_t fileLevel = m_configuration->getFileLogLevel();
    // With file logging off, no path is computed and the status stays APR_SUCCESS.
    if (fileLevel != util::Log::kNone) {
        util::String path;
        if (!m_configuration->getLogFile().isEmpty()) {
            // The suffix keeps the bootstrap's messages out of the file that was configured by
            // name.
            path = insertBootstrapSuffix(m_configuration->getLogFile());
        } else {
            util::AprPool scratch(m_pool.get(), "Bootstrap_logPath");
            path = getBootstrapLogName(agent::getStorageLogPath(*m_configuration, scratch.get()));
        }
        status = openLogFile(path);
    }
    const int32_t consoleLevel = m_configuration->getConsoleLogLevel();
    m_log->setFileLevel(fileLevel);
    // A console level of -1 means not set, and the console then follows the file level.
    m_log->setConsoleLevel(consoleLevel == -1 ? fileLevel : consoleLevel);
    return status;
}

// Opens the log in the given directory whatever log file is configured, and leaves both levels as
// they are.
apr_status_t Bootstrap::setupLogIn(const util::String& logDirectory) {
    if (m_configuration == nullptr) {
        return APR_EINVAL;
    }
    return openLogFile(getBootstrapLogName(logDirectory));
}

}  // namespace launcher
