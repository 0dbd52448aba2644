/*
 * Starts the APR, TLS and libcurl support a bootstrap needs, then loads one agent library and
 * hands out its symbols. configure has to come before createStorage, which needs the
 * configuration, and openLibrary before getSymbol. A loaded library belongs to the bootstrap's
 * pool through a registered cleanup, so it goes at unloadAgent or with the pool, unless
 * keepLibraryLoaded withdrew that cleanup. Failures leave their reason in shared fields that
 * getErrorText reads. The stop state combines a flag set by interrupt, possibly from another
 * thread, with an optional stop token, and sleepFor checks both.
 */
#include "launcher/Bootstrap.h"

#include <apr_errno.h>
#include <apr_portable.h>
#include <apr_time.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <string>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/StoragePaths.h"
#include "launcher/ElfObject.h"
#include "launcher/StopToken.h"
#include "util/AprException.h"
#include "util/CurlException.h"
#include "util/FileUtil.h"
#include "util/Platform.h"
#include "util/PlatformInfo.h"
#include "util/Version.h"

namespace launcher {

namespace {

constexpr std::size_t kErrorTextSize = 1024;

// Unloads a library loaded by openLibrary when its pool goes (or at unloadAgent).
apr_status_t unloadLibrary(void* handle) {
    apr_dso_handle_t* library = static_cast<apr_dso_handle_t*>(handle);
    apr_os_dso_handle_t native = nullptr;
    if (apr_os_dso_handle_get(&native, library) == APR_SUCCESS && native != nullptr) {
        dlclose(native);
    }
    return APR_SUCCESS;
}

// Callback of dl_iterate_phdr, run once per loaded object. The result 0 keeps the iteration going;
// a nonzero one would end it and leave names out of the set.
int collectLoadedName(dl_phdr_info* info, size_t, void* data) {
    if (info->dlpi_name != nullptr) {
        static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
    }
    return 0;
}

// A name for the descriptor that no loaded object has: the loader takes an object whose name matches as
// already loaded, and an earlier library may still be mapped under "/proc/self/fd/<n>" for the same n.
std::string descriptorPath(int fd) {
    std::set<std::string> loaded;
    dl_iterate_phdr(collectLoadedName, &loaded);
    std::string folder = "/proc/self/fd/";
    std::string path = folder + std::to_string(fd);
    // "./" changes the name but not the file it leads to. With descriptor 7 and "/proc/self/fd/7"
    // taken, the next try is "/proc/self/fd/./7", then "/proc/self/fd/././7". The set is finite
    // and each try is longer, so the loop ends.
    while (loaded.count(path) != 0) {
        folder += "./";
        path = folder + std::to_string(fd);
    }
    return path;
}

}  // namespace

Bootstrap::AprUser::AprUser() : m_status(util::initializeApr()) {}

Bootstrap::AprUser::~AprUser() {
    // Only a start that succeeded is paired with a termination.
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
    // Set before the attempt and whatever its outcome: getTlsContext then doesn't repeat a failed
    // initialisation at each call, and the destructor releases what was begun.
    m_made = true;
    util::initOpenSSL(&m_context, settings, log);
}

// When this throws, the destructor of CurlUser doesn't run, but m_apr and m_tls, declared before
// m_curl, are already built and are undone by the language.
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
      m_handshakeProperties(new util::Properties()),
      m_stopToken(nullptr),
      m_interrupted(false) {
    m_log->setSource(util::Log::kSourceNative);
    const uint32_t stackLimit = util::PlatformInfo::getStackSizeLimit();
    // A limit of 0 gives no warning. Otherwise the limit is compared with what agent threads want:
    // a limit of 524288 against a wanted 1048576 would warn, equal values would not.
    if (stackLimit != 0 && stackLimit < util::PlatformInfo::getAgentThreadStackSize()) {
        logAt(util::Log::kWarning,
              "Maximum stack size is %u bytes - if strange crashes occur, try increasing it", stackLimit);
    }
}

// The objects that may use the log or the pool go first, by hand. The debug line needs m_log, so
// the log is dropped after it, and still before the pool whose memory it was given. The pool
// itself goes with the members, after this body.
Bootstrap::~Bootstrap() {
    m_handshakeProperties.reset();
    closeConnection();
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
    // Without a context yet nothing is built here: getTlsContext makes it later from the
    // configuration just stored.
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
        // A child pool for the path lookup, gone at the end of the block, so that repeated calls
        // don't pile up memory in m_pool.
        util::AprPool scratch(m_pool.get(), "Bootstrap_agentPath");
        m_agentPath = m_configuration->getAgentPath(scratch.get());
    } catch (const util::AprException& e) {
        logAt(util::Log::kSevere, "Failed to retrieve agent path.");
        return e.getStatus();
    }
    // The old storage is destroyed before the new one is constructed; the next line alone would
    // have both alive for a moment. When the path lookup fails, control never gets here and an
    // earlier storage stays.
    m_storage.reset();
    m_storage.reset(new AgentStorage(*this, *m_configuration, m_pool.get()));
    return APR_SUCCESS;
}

// Each check runs only if those before it passed, and the first failure sets both status and
// m_loadError. A library from an earlier call isn't unloaded here: its cleanup stays registered,
// so it remains mapped until the pool goes, but m_library no longer refers to it.
apr_status_t Bootstrap::openLibrary(const util::String& path, const util::AbstractBin* digest) {
    logAt(util::Log::kInfo, "Start loading local agent binary");
    m_loadError.clear();
    m_library = nullptr;
    m_errorHandle = nullptr;
    int fd = -1;
    apr_status_t status = util::openRegularFile(path.c_str(), fd);
    // The descriptor is closed on return, after a success too, since a mapping doesn't need it.
    // Its number can then be given to a later file, which is the name clash descriptorPath avoids.
    util::FdCloser closer(fd);
    struct stat info;
    util::String reason;
    if (status != APR_SUCCESS) {
        m_loadError.format("cannot open %s: %s", path.c_str(), util::getAprErrorText(status).c_str());
    } else if (::fstat(fd, &info) != 0) {
        status = APR_FROM_OS_ERROR(errno);
        m_loadError.format("cannot examine %s: %s", path.c_str(), util::getAprErrorText(status).c_str());
    } else if (!S_ISREG(info.st_mode) ||
               !agent::StoragePaths::isTrustedOwnerAndMode(info.st_uid, info.st_mode, reason)) {
        status = AgentStorage::kRefused;
        // An empty reason means the S_ISREG test failed, as the owner and mode check was then
        // skipped.
        m_loadError.format("%s is %s", path.c_str(), reason.isEmpty() ? "not a regular file" : reason.c_str());
    } else if (digest != nullptr) {
        status = AgentStorage::checkDigestOfDescriptor(fd, *digest);
        if (status == AgentStorage::kDigestMismatch) {
            m_loadError.format("the MD5 digest of %s differs from the Collector's", path.c_str());
        } else if (status != APR_SUCCESS) {
            m_loadError.format("cannot hash %s: %s", path.c_str(), util::getAprErrorText(status).c_str());
        }
    }
    // A file cut short (its digest may still match) would be mapped past its end: refused before the loader
    // sees it, checked on the descriptor that is loaded.
    if (status == APR_SUCCESS && !ElfObject::isCompleteSharedObject(fd, reason)) {
        status = APR_EDSOOPEN;
        m_loadError.format("%s is not a complete ELF object for this machine (%s)", path.c_str(), reason.c_str());
    }
    void* native = nullptr;
    if (status == APR_SUCCESS) {
        // RTLD_NOW makes a library with unresolved functions fail here, with a text to report,
        // instead of at the first call into it.
        native = dlopen(descriptorPath(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (native == nullptr) {
            // Reading dlerror also clears it, so the text is fetched once and kept.
            const char* error = dlerror();
            status = APR_EDSOOPEN;
            m_loadError.format("cannot load %s: %s", path.c_str(), error != nullptr ? error : "unknown loader error");
        }
    }
    if (status != APR_SUCCESS) {
        logAt(util::Log::kSevere, "Failed to load agent binary %s", path.c_str());
        return status;
    }
    apr_dso_handle_t* handle = nullptr;
    // The put only wraps the native handle in an APR one and registers no cleanup, hence the next
    // call. The null child cleanup leaves the library alone when a child process is about to exec.
    apr_os_dso_handle_put(&handle, native, m_pool.get());
    apr_pool_cleanup_register(m_pool.get(), handle, unloadLibrary, apr_pool_cleanup_null);
    m_library = handle;
    m_errorHandle = handle;
    return APR_SUCCESS;
}

apr_status_t Bootstrap::getSymbol(void** function, const char* name) {
    debug("Getting symbol '%s'", name);
    if (m_library == nullptr) {
        return kSymbolNotFound;
    }
    apr_dso_handle_sym_t symbol = nullptr;
    const apr_status_t status = apr_dso_sym(&symbol, m_library, name);
    // On failure *function keeps its old value, so callers must look at the status first.
    if (status == APR_SUCCESS) {
        *function = reinterpret_cast<void*>(symbol);
    }
    return status;
}

// The detail comes from the last load or lookup, not from the status passed, so ask right after
// the failure. A failed load leaves m_loadError set and no handle; after a successful load
// m_loadError is empty, and a failed lookup is explained through m_errorHandle.
util::String Bootstrap::getErrorText(apr_status_t status) const {
    util::String text;
    if (status == APR_SUCCESS) {
        return text;
    }
    char buffer[kErrorTextSize];
    text = AgentStorage::describeStatus(status);
    if (!m_loadError.isEmpty()) {
        text += " - ";
        text += m_loadError;
    } else if (m_errorHandle != nullptr) {
        text += " - ";
        text += apr_dso_error(m_errorHandle, buffer, sizeof(buffer));
    }
    return text;
}

void Bootstrap::unloadAgent() {
    m_errorHandle = nullptr;
    if (m_library != nullptr) {
        debug("Unloading the agent");
        // Runs the cleanup now and removes it from the pool, so the pool doesn't close the library
        // a second time. Handle and function must be the pair given at registration.
        apr_pool_cleanup_run(m_pool.get(), m_library, unloadLibrary);
        m_library = nullptr;
    }
}

void Bootstrap::keepLibraryLoaded() {
    if (m_library != nullptr) {
        // Only the pool's cleanup is withdrawn. m_library stays set, so getSymbol still works, and
        // a later unloadAgent would still close the library, because apr_pool_cleanup_run calls
        // the function even when it is no longer registered.
        apr_pool_cleanup_kill(m_pool.get(), m_library, unloadLibrary);
    }
}

void Bootstrap::closeLogFile() {
    m_log->setFileLevel(util::Log::kNone);
    m_log->closeFile();
}

bool Bootstrap::isStopRequested() const {
    return m_interrupted.load(std::memory_order_acquire) ||
           (m_stopToken != nullptr && m_stopToken->isStopRequested());
}

void Bootstrap::interrupt() {
    // The flag is set before the lock is taken, so the bootstrap's thread can see the stop even
    // when there is no connection to abort. The lock keeps the connection from being deleted
    // during abortIo.
    m_interrupted.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    if (m_connection) {
        m_connection->abortIo();
    }
}

bool Bootstrap::sleepFor(int64_t micros) {
    if (m_stopToken != nullptr) {
        // The token knows nothing of m_interrupted, so that flag is checked again after the wait.
        return m_stopToken->sleepFor(micros) && !isStopRequested();
    }
    if (micros > 0 && !isStopRequested()) {
        // This sleep can't be cut short: with 5000000 micros, an interrupt after one second is
        // reported only when the five seconds are over.
        apr_sleep(micros);
    }
    return !isStopRequested();
}

void Bootstrap::addHandshakeProperties(const util::Properties& properties) {
    m_handshakeProperties->putAll(properties);
}

void Bootstrap::setDigest(util::Bin* digest) {
    // Deletes the digest held before, so a pointer from getDigest is dead afterwards; don't pass
    // that same pointer back in.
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
        // The name came from outside and becomes part of a storage path, so one that isn't a plain
        // file name is logged and replaced by the platform's name, such as "libagent.so" for the
        // library name "agent".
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
    // The probe is given the address of m_debug and the log pointer, so it must not outlive this
    // bootstrap.
    return std::unique_ptr<util::UrlAvailability>(
        new util::UrlAvailability(util::String(), settings.caFile, &m_debug, m_log.get(), settings.verify));
}

void Bootstrap::logAtV(int32_t level, const char* format, va_list args) const {
    // m_log is null once the destructor has dropped it; lines logged after that are discarded.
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
