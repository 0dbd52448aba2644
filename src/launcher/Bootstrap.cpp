#include "launcher/Bootstrap.h"

#include <apr_errno.h>

#include <exception>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "util/AprException.h"
#include "util/CurlException.h"
#include "util/Platform.h"
#include "util/PlatformInfo.h"
#include "util/Version.h"

namespace launcher {

namespace {

constexpr std::size_t kErrorTextSize = 1024;

}  // namespace

Bootstrap::AprUser::AprUser() : m_status(util::initializeApr()) {}

Bootstrap::AprUser::~AprUser() {
    if (m_status == APR_SUCCESS) {
        util::terminateApr();
    }
}

Bootstrap::TlsUser::~TlsUser() {
    if (m_made) {
        util::releaseOpenSSL(&m_context);
    }
}

void Bootstrap::TlsUser::make(const util::TlsSettings& settings, util::Log* log) {
    if (m_made) {
        util::releaseOpenSSL(&m_context);
    }
    m_made = true;
    util::initOpenSSL(&m_context, settings, log);
}

Bootstrap::CurlUser::CurlUser() {
    util::curlGlobalInit();
}

Bootstrap::CurlUser::~CurlUser() {
    util::curlGlobalCleanup();
}

Bootstrap::Bootstrap()
    : m_launcherVersion(util::getVersionMajor(), util::getVersionMinor(), util::getVersionRevision(),
                        util::getVersionBuild()),
      m_collectorVersion(0, 0, 0, 0),
      m_pool(static_cast<apr_pool_t*>(nullptr), "Bootstrap_pool"),
      m_library(nullptr),
      m_errorHandle(nullptr),
      m_technologyType(0),
      m_debug(false),
      m_osType(util::PlatformInfo::getOsType()),
      m_architecture(util::PlatformInfo::getArchitecture()),
      m_pointerBits(util::PlatformInfo::getPointerBits()),
      m_brisquel(false),
      m_endpointUrls(kEndpointListCapacity),
      m_log(new util::Log(m_pool.get())),
      m_configuration(nullptr),
      m_handshakeProperties(new util::Properties()) {
    m_log->setSource(util::Log::kSourceNative);
    const uint32_t stackLimit = util::PlatformInfo::getStackSizeLimit();
    if (stackLimit != 0 && stackLimit < util::PlatformInfo::getAgentThreadStackSize()) {
        logAt(util::Log::kWarning,
              "Maximum stack size is %u bytes - if strange crashes occur, try increasing it", stackLimit);
    }
}

Bootstrap::~Bootstrap() {
    m_handshakeProperties.reset();
    m_connection.reset();
    m_storage.reset();
    m_expectedDigest.reset();
    debug("Destroying pool and terminating APR");
    m_log.reset();
}

void Bootstrap::configure(int32_t technologyType, agent::Configuration& configuration,
                          const util::String& libraryName, const util::String& addInfo) {
    m_technologyType = technologyType;
    m_configuration = &configuration;
    m_libraryName = libraryName;
    m_addInfo = addInfo;
    agent::DebugFlags* flags = configuration.getDebugFlags();
    m_debug = flags != nullptr && flags->debugBootstrapNative;
    if (m_tls.m_made) {
        m_tls.make(configuration.getTlsSettings(), m_log.get());
    }
}

ssl_ctx_st* Bootstrap::getTlsContext() {
    if (!m_tls.m_made) {
        m_tls.make(m_configuration != nullptr ? m_configuration->getTlsSettings() : util::TlsSettings(),
                   m_log.get());
    }
    return m_tls.m_context;
}

apr_status_t Bootstrap::createStorage() {
    if (m_configuration == nullptr) {
        return APR_EINVAL;
    }
    try {
        util::AprPool scratch(m_pool.get(), "Bootstrap_agentPath");
        m_agentPath = m_configuration->getAgentPath(scratch.get());
    } catch (const util::AprException& e) {
        logAt(util::Log::kSevere, "Failed to retrieve agent path.");
        return e.getStatus();
    }
    m_storage.reset();
    m_storage.reset(new AgentStorage(*this, *m_configuration, m_pool.get()));
    return APR_SUCCESS;
}

apr_status_t Bootstrap::openLibrary(const util::String& path) {
    logAt(util::Log::kInfo, "Start loading local agent binary");
    apr_dso_handle_t* handle = nullptr;
    const apr_status_t status = apr_dso_load(&handle, path.c_str(), m_pool.get());
    m_errorHandle = handle;
    if (status != APR_SUCCESS) {
        logAt(util::Log::kSevere, "Failed to load agent binary %s", path.c_str());
        m_library = nullptr;
        return status;
    }
    m_library = handle;
    return APR_SUCCESS;
}

apr_status_t Bootstrap::getSymbol(void** function, const char* name) {
    debug("Getting symbol '%s'", name);
    if (m_library == nullptr) {
        return kSymbolNotFound;
    }
    apr_dso_handle_sym_t symbol = nullptr;
    const apr_status_t status = apr_dso_sym(&symbol, m_library, name);
    if (status == APR_SUCCESS) {
        *function = reinterpret_cast<void*>(symbol);
    }
    return status;
}

util::String Bootstrap::getErrorText(apr_status_t status) const {
    util::String text;
    if (status == APR_SUCCESS) {
        return text;
    }
    char buffer[kErrorTextSize];
    text = apr_strerror(status, buffer, sizeof(buffer));
    if (m_errorHandle != nullptr) {
        text += " - ";
        text += apr_dso_error(m_errorHandle, buffer, sizeof(buffer));
    }
    return text;
}

void Bootstrap::unloadAgent() {
    m_errorHandle = nullptr;
    if (m_library != nullptr) {
        debug("Unloading the agent");
        if (apr_dso_unload(m_library) == APR_SUCCESS) {
            m_library = nullptr;
        }
    }
}

void Bootstrap::addHandshakeProperties(const util::Properties& properties) {
    m_handshakeProperties->putAll(properties);
}

void Bootstrap::setDigest(util::Bin* digest) {
    m_expectedDigest.reset(digest);
}

util::String Bootstrap::getAgentFileName() {
    if (!m_storage) {
        return util::String();
    }
    return m_storage->findLatestAgentBinary(getLibraryFileName(), getPlatform());
}

util::String Bootstrap::getLibraryFileName() const {
    if (!m_receivedFileName.isEmpty()) {
        if (AgentStorage::isSafeFileName(m_receivedFileName)) {
            return m_receivedFileName;
        }
        logAt(util::Log::kWarning, "Ignoring agent file name '%s' that is not a plain file name",
              m_receivedFileName.c_str());
    }
    util::String name;
    name.format("%s%s.%s", util::PlatformInfo::getLibraryPrefix(m_osType), m_libraryName.c_str(),
                util::PlatformInfo::getLibraryExtension(m_osType));
    return name;
}

PlatformKinds Bootstrap::getPlatform() const {
    return PlatformKinds{m_osType, m_architecture, m_pointerBits};
}

std::unique_ptr<util::UrlAvailability> Bootstrap::createEndpointProbe() const {
    const util::TlsSettings settings =
        m_configuration != nullptr ? m_configuration->getTlsSettings() : util::TlsSettings();
    return std::unique_ptr<util::UrlAvailability>(
        new util::UrlAvailability(util::String(), settings.caFile, &m_debug, m_log.get(), settings.verify));
}

void Bootstrap::logAtV(int32_t level, const char* format, va_list args) const {
    if (m_log && m_log->isLoggable(level)) {
        m_log->logV(level, format, args);
    }
}

void Bootstrap::logAt(int32_t level, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    logAtV(level, format, args);
    va_end(args);
}

void Bootstrap::debug(const char* format, ...) const {
    if (!m_debug) {
        return;
    }
    va_list args;
    va_start(args, format);
    logAtV(util::Log::kDebug, format, args);
    va_end(args);
}

}  // namespace launcher
