#pragma once

#include <apr_dso.h>
#include <apr_errno.h>
#include <apr_pools.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "launcher/AgentStorage.h"
#include "util/AprPool.h"
#include "util/ArrayList.h"
#include "util/Bin.h"
#include "util/Deadline.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SSLSocket.h"
#include "util/SocketConnection.h"
#include "util/String.h"
#include "util/UrlAvailability.h"
#include "util/Version.h"

namespace agent {
class Configuration;
}

namespace launcher {

class StopToken;

// What the loading step hands to a loader's preparation callback when the Collector decided the hand-over
// to the newer product: the bootstrap's log and debug flag, a copy of the endpoint URLs, the configuration
// and the loader's argument.
struct PreparationRecord {
    util::Log* log;
    bool debug;
    util::ArrayList<util::String> endpointUrls;
    agent::Configuration* configuration;
    void* argument;
};
typedef void (*PreparationCallback)(PreparationRecord& record);

// Waits and retries of a bootstrap (microseconds), injectable for tests.
struct BootstrapTimings {
    // Pause between two rounds over the Collector list when the last connect was refused, and otherwise.
    int64_t refusedBackOff = 5000000;
    int64_t retryBackOff = 500000;
    // Attempts and pause of the interprocess lock of a download.
    int32_t lockAttempts = 10;
    int64_t lockDelay = 500000;
    // Connection and transfer time-out of every endpoint probe.
    int64_t probeTimeout = 2000000;
};

// One bootstrap of an agent library by the launcher: the state that the Collector conversation, the agent
// storage, the newer-product hand-over and the loading of the library share; the pool that owns the loaded
// library (deleting the bootstrap unloads it); the bootstrap log; the storage's bookkeeping files.
//
// Construction starts APR and initialises libcurl; the TLS client context is made when first asked for. The
// destructor undoes them in reverse order after it destroyed the pool. A bootstrap is created, used and
// deleted on one thread.
class Bootstrap {
public:
    // Technology types of the agent request.
    static constexpr int32_t kTechnologySdk = 4;
    static constexpr int32_t kTechnologyWebserver = 16;
    // getSymbol without a loaded library (APR_ESYMNOTFOUND).
    static constexpr apr_status_t kSymbolNotFound = APR_ESYMNOTFOUND;
    // Largest bookkeeping files read.
    static constexpr std::size_t kMaxBinaryPathFileSize = 4096;
    static constexpr std::size_t kMaxEndpointsFileSize = 65536;
    static constexpr uint32_t kEndpointListCapacity = 16;

    // ---- the bootstrap conversation with the Collector
    // The opening word of the bootstrap handshake (an agent channel sends 1).
    static constexpr int32_t kBootstrapHandshake = 32;
    static constexpr int32_t kResponseOk = 200;
    // The launcher asks for the library blob.
    static constexpr int32_t kRequestDownload = 210;
    // Status of connect before any attempt (EAGAIN), of a download broken by the connection, of nothing
    // found, and of a bootstrap ended by the stop request.
    static constexpr apr_status_t kNotConnected = 11;
    static constexpr apr_status_t kDownloadConnectionError = 32;
    static constexpr apr_status_t kNothingFound = 2;
    static constexpr apr_status_t kStopped = APR_FROM_OS_ERROR(4);
    // Status of connection errors that end the connect loop at once (declined, protocol error).
    static constexpr apr_status_t kConnectDeclined = 70024;
    // A budget already spent still gives the connect and the conversation up to the Collector's answer this
    // long (microseconds).
    static constexpr int64_t kMinimumConversation = 1000000;
    static constexpr apr_status_t kConnectionRefused = 111;
    // Collector versions from which the agent response carries the hand-over decision, the endpoint URLs and
    // the file name; from which the launcher reports the probe result; from which the handshake carries the
    // property list.
    static const util::Version kHandOverVersion;
    static const util::Version kProbeReportVersion;
    static const util::Version kPropertiesVersion;
    // Largest file name of an agent library (bytes) and largest digest blob read (a valid one has 16 bytes).
    static constexpr int kMaxFileNameLength = 255;
    static constexpr int32_t kMaxDigestBlobLength = 1024;
    // Endpoint URLs the Collector may send in one response.
    static constexpr int kMaxEndpointUrls = 64;

    // Throws util::CurlException when libcurl cannot be initialised (nothing stays started then).
    Bootstrap();
    virtual ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // ---- the request of the loader

    // Keeps the technology type, the configuration (not owned; it must outlive its use here), the library
    // name and the add-info text; takes the debug flag "debugBootstrapNative" of the configuration. A TLS
    // context made before is made again with the configuration's TLS settings.
    void configure(int32_t technologyType, agent::Configuration& configuration,
                   const util::String& libraryName, const util::String& addInfo);
    // The agent library path of this process (in the launcher its own executable) and the storage
    // (AgentStorage) made from it and the configuration. A path that cannot be found is logged at severe
    // level as "Failed to retrieve agent path." and its APR status returned; without a configuration
    // APR_EINVAL.
    apr_status_t createStorage();

    // ---- loading an agent library (the loader's part)

    // The whole bootstrap of a loader: keeps the request (configure), opens the bootstrap log, fills the
    // endpoint URLs, creates the storage, then either loads the local module (option nobootstrap) or runs
    // bootstrap within the configuration's wait and loads the library it names, else the latest local one.
    // On success the loaded path is persisted. Returns 0 when a library is loaded; kNothingFound when there
    // is none; kStopped when the stop was requested; else the status of the failed step.
    apr_status_t loadAgent(int32_t technologyType, agent::Configuration& configuration,
                           const util::String& libraryName, const util::String& addInfo,
                           PreparationCallback callback, void* argument);
    // Loads the library at path (openLibrary, with the Collector's digest when path is the library this
    // bootstrap fetched), then hands it the set-up values: setBootstrapped, setAgentCorePath (path),
    // setWaitConsumed (micros). With the newer-product flag set, the callback first gets the preparation
    // record.
    apr_status_t loadLibrary(const util::String& path, int64_t micros, PreparationCallback callback,
                             void* argument);
    // The set-up exports of the loaded library; a missing one is a warning. Return the lookup status.
    apr_status_t setBootstrapped();
    apr_status_t setAgentCorePath(const util::String& path);
    apr_status_t setWaitConsumed(int64_t micros);

    // ---- the loaded library

    // Loads the library at path, logging "Start loading local agent binary" at info level. The file is
    // opened once without following a link; through that descriptor it is checked (a regular file of the
    // effective user or root that neither group nor others may write), with a digest its MD5 compared, and
    // it must be a complete shared object for this machine (ElfObject; APR_EDSOOPEN when not); then that
    // same descriptor is loaded (/proc/self/fd/N, immediate binding, local symbols), so the file checked is
    // the file loaded. On failure logs "Failed to load agent binary %s" at severe level, keeps the reason for
    // getErrorText and returns the status (AgentStorage::kRefused, kDigestMismatch, or that of the failed
    // open or load). Destroying the bootstrap's pool unloads the library. The path must also have
    // passed the storage's trust rules for its folders.
    apr_status_t openLibrary(const util::String& path, const util::AbstractBin* digest = nullptr);
    // The address of the symbol in the loaded library; kSymbolNotFound when none is loaded, else the status
    // of the lookup. Debug line "Getting symbol '%s'".
    apr_status_t getSymbol(void** function, const char* name);
    // The APR error text of a nonzero status, followed by " - " and the dynamic loader's error text when a
    // library handle exists; empty for status 0.
    util::String getErrorText(apr_status_t status) const;
    // Forgets the error handle and unloads a loaded library (debug line "Unloading the agent").
    void unloadAgent();
    bool isLibraryLoaded() const { return m_library != nullptr; }
    // Keeps the loaded library mapped after the bootstrap went (for a library whose threads may still run).
    void keepLibraryLoaded();
    // Closes the log file for good (later lines reach the console only): for a bootstrap that stays in a
    // process after it ended, whose children must not inherit the descriptor.
    void closeLogFile();

    // ---- the conversation with the Collector

    // Connects, runs the handshake and the agent request and fetches the requested library; without a
    // requested version takes the last used library. path becomes the library to load, or empty. Returns the
    // status of the connect step. The connection is closed on return.
    virtual apr_status_t bootstrap(int64_t budgetMicros, util::String& path);
    // Connects to the configuration's Collectors in turn until one accepts or the budget is spent; pauses
    // between rounds (never past the budget, cut short by the stop request). Returns 0 or the last status.
    apr_status_t connect(int64_t budgetMicros);
    // The bootstrap handshake; true when the Collector accepted.
    bool handshake();
    // The agent request and its response (with the hand-over decision and the endpoint probe); version
    // becomes the requested version, 0.0.0.0 for the last used one or after a failure (false).
    bool requestAgent(util::Version& version);
    // The library of the requested version: the stored one when its digest matches, else downloaded; path
    // emptied when there is none (also without a valid digest).
    void fetchRequestedAgent(util::String& path, const util::Version& version);
    // Answers 200 and takes the library of the last successful load (its newer-product flag too).
    void useLastUsedAgent(util::String& path);
    // Downloads the library into path under the interprocess lock path + ".lck". Returns 0 or the status.
    apr_status_t fetchAgentBinary(const util::String& path);
    // Asks the Collector for the library (210) and stores it with the digest check; 0 at once when the file
    // is already there and matches. kDownloadConnectionError when the connection breaks.
    virtual apr_status_t download(const util::String& path);
    // Writes int32 200 and flushes when connected; a failure is logged at info level.
    void sendResponseOk();
    // The deadline of one exchange after the answer (the acknowledgement, the download request, one piece of
    // the library): the socket time-out from now, none without a socket time-out.
    util::Deadline exchangeDeadline() const;
    void closeConnection();
    // Appends the four default endpoint URLs of every configured Collector host, then removes duplicates.
    util::ArrayList<util::String>& addDefaultEndpointUrls(util::ArrayList<util::String>& urls);
    // Probes the endpoint URLs; the number that answered.
    uint32_t probeEndpointUrls();
    // The ten platform properties of the handshake.
    static void collectHandshakeProperties(util::Properties& properties);
    // lib[A-Za-z0-9._-]+.so of at most kMaxFileNameLength bytes, without "..".
    static bool isValidAgentFileName(const util::String& name);
    // The CCSIDs the launcher can write its texts in: 367 (ASCII) and 1209 (UTF-8).
    static bool isSupportedCcsid(int32_t ccsid);
    // A later entry equal to an earlier one is removed; the order of first occurrences stays.
    static void removeDuplicateStrings(util::ArrayList<util::String>& list);

    // ---- stopping

    // The stop request the bootstrap follows (not owned; may be null).
    void setStopToken(StopToken* token) { m_stopToken = token; }
    bool isStopRequested() const;
    // Any thread: marks the bootstrap stopped and makes the I/O of its Collector connection fail (ending a
    // blocked read).
    void interrupt();
    void setTimings(const BootstrapTimings& timings) { m_timings = timings; }
    const BootstrapTimings& getTimings() const { return m_timings; }
    // The configuration is no longer used from here on (it is about to go).
    void forgetConfiguration() { m_configuration = nullptr; }

    // ---- values shared with the protocol

    // Copies the properties into the handshake properties.
    void addHandshakeProperties(const util::Properties& properties);
    // The expected digest (null when none).
    void getDigest(util::Bin** digest) const { *digest = m_expectedDigest.get(); }
    // Takes ownership of the expected digest (null clears it).
    void setDigest(util::Bin* digest);
    // Empty without storage, else the newest library the storage finds for the library file name.
    util::String getAgentFileName();
    // The received file name when it is a plain file name (AgentStorage::isSafeFileName), else
    // "lib<library name>.so" (prefix and extension of the platform).
    util::String getLibraryFileName() const;
    PlatformKinds getPlatform() const;

    // The probe of the newer product's endpoints: no proxy at all, the certificate checks and CA file of the
    // configuration (options sslverify and sslcafile; checks on without a configuration), libcurl's output
    // in the bootstrap log while the debug flag is set.
    std::unique_ptr<util::UrlAvailability> createEndpointProbe() const;

    // ---- bookkeeping files in the storage

    // The versioned storage path of the library file for the version and the newer-product flag; debug line
    // "Calculated agent path is %s". Empty without storage.
    util::String calculateAgentPath(const util::Version& version);
    // <conf>/agent_<technology>_[<library>_]<platform>.<agent name>; empty when the agent name or the
    // library name may not stand in a file name (logged).
    util::String getBinaryPathFile();
    // The library of the last successful load: accepted only below the storage's download folder or as the
    // local module, and only when the storage's rules accept the file; read from a file of at most
    // kMaxBinaryPathFileSize bytes. Empty when there is none (logged).
    util::String readPersistedBinaryPath();
    // Writes the path (relative to the storage) into the binary path file; failures are warnings.
    void persistBinaryPath(const util::String& path);
    // <conf>/endpoints.<agent name>; empty when the agent name may not stand in a file name (logged).
    util::String getEndpointsFile();
    // The URLs of the endpoints file (split at ';', trimmed); those that util::UrlAvailability::isValidUrl
    // refuses are dropped with a warning. Empty when the file is missing or unreadable (logged).
    util::ArrayList<util::String> readPersistedEndpointUrls();
    // Writes the URLs (empty ones skipped) joined by ';'; failures are warnings.
    void persistEndpointUrls(const util::ArrayList<util::String>& urls);
    // Opens the bootstrap log as the configuration asks (option logfile with "_bootstrap" inserted, else
    // "qv_<agent name>_bootstrap.log" in the storage's log folder) and sets the log's thresholds from the
    // configuration. Returns 0 or the status of the failed open.
    apr_status_t setupLog();
    // Opens "qv_<agent name>_bootstrap.log" in the folder instead. Returns 0 or the status.
    apr_status_t setupLogIn(const util::String& logDirectory);
    // "qv_<agent name>_bootstrap.log" in the folder, '[' turned into '_' and ']' dropped; empty when the
    // agent name may not stand in a file name.
    util::String getBootstrapLogName(const util::String& logDirectory) const;
    // "java", "dotnet", "sdk", "webserver", "nodejs", "php" for 1, 2, 4, 16, 32, -128; "unknown" otherwise.
    static const char* getTechnologyName(int32_t technologyType);
    // The file name with "_bootstrap" inserted before its extension (a '.' after the last '/'), else
    // appended.
    static util::String insertBootstrapSuffix(const util::String& fileName);

    // ---- access for the loader and the protocol

    util::Log* getLog() const { return m_log.get(); }
    apr_pool_t* getPool() const { return m_pool.get(); }
    // The TLS client context for the bootstrap's connections, made at the first call with the TLS settings
    // of the configuration (the defaults without one); null when OpenSSL could not make it (logged).
    ssl_ctx_st* getTlsContext();
    agent::Configuration* getConfiguration() const { return m_configuration; }
    AgentStorage* getStorage() const { return m_storage.get(); }
    const util::String& getAgentPath() const { return m_agentPath; }
    int32_t getTechnologyType() const { return m_technologyType; }
    // The launcher's own version (the build's), and the Collector's (0.0.0.0 until a handshake).
    const util::Version& getLauncherVersion() const { return m_launcherVersion; }
    const util::Version& getCollectorVersion() const { return m_collectorVersion; }
    const util::String& getLibraryName() const { return m_libraryName; }
    bool isDebug() const { return m_debug; }
    bool isBrisquel() const { return m_brisquel; }
    util::ArrayList<util::String>& getEndpointUrls() { return m_endpointUrls; }
    const util::String& getReceivedFileName() const { return m_receivedFileName; }
    // The library this bootstrap fetched or found with the Collector's digest (empty when none).
    const util::String& getFetchedPath() const { return m_fetchedPath; }

    // A line at the level when the log admits it.
    void logAt(int32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void logAtV(int32_t level, const char* format, va_list args) const __attribute__((format(printf, 3, 0)));
    // A debug line, written only with the debug flag set and when the log admits debug.
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));

protected:
    // Starts and ends APR for the bootstrap.
    struct AprUser {
        AprUser();
        ~AprUser();
        apr_status_t m_status;
    };
    // The TLS client context of the bootstrap: made on demand (loading the trust store takes a while), then
    // held until the bootstrap goes.
    struct TlsUser {
        TlsUser() = default;
        ~TlsUser();
        // Makes the context (again) with the settings.
        void make(const util::TlsSettings& settings, util::Log* log);
        ssl_ctx_st* m_context = nullptr;
        bool m_made = false;
    };
    // Initialises and cleans up libcurl for the bootstrap.
    struct CurlUser {
        CurlUser();
        ~CurlUser();
    };

    // Reads the file's content, of at most maxBytes bytes, when it lies in a trusted folder of the storage.
    util::String readBookkeepingFile(const util::String& file, std::size_t maxBytes);
    // Writes the text through a temporary file into file, creating its folder with private permissions.
    void writeBookkeepingFile(const util::String& file, const util::String& text);
    // Checks the agent name for a file name; false with a warning naming what it was meant for.
    bool checkAgentName(const char* what) const;
    // The storage path (absolute): the storage's, or the configuration's before the storage exists.
    util::String getStorageRoot();
    // Names the log file (also in the configuration) and opens it; APR_EINVAL for an empty path.
    apr_status_t openLogFile(const util::String& path);
    // Waits for micros unless the stop is requested; false when it was.
    bool sleepFor(int64_t micros);
    // The connection, made on first use with the configuration's time-outs and buffer size.
    util::SocketConnection& connection();
    // The digest blob of the agent response, of at most kMaxDigestBlobLength bytes; null when empty.
    util::Bin* readDigest(util::Connection& connection);
    // The endpoint URLs of the agent response (those that are not valid URLs dropped).
    void readEndpointUrls(util::Connection& connection);
    // Whether the configuration asks for TLS to the Collector.
    bool usesTls() const;
    // Calls the set-up export name with the arguments; false when it is missing.
    template <typename Function, typename... Arguments>
    bool callExport(const char* name, Arguments... arguments);

    // Members are destroyed in reverse order: the owned objects, then the pool (which unloads the library),
    // then libcurl, the TLS context and APR.
    AprUser m_apr;
    TlsUser m_tls;
    CurlUser m_curl;
    util::String m_addInfo;
    util::String m_agentPath;
    util::Version m_launcherVersion;
    util::Version m_collectorVersion;
    util::AprPool m_pool;
    apr_dso_handle_t* m_library;
    apr_dso_handle_t* m_errorHandle;
    // Why the last load failed (the loader's or the check's text).
    util::String m_loadError;
    int32_t m_technologyType;
    bool m_debug;
    int32_t m_osType;
    int32_t m_architecture;
    int32_t m_pointerBits;
    bool m_brisquel;
    util::ArrayList<util::String> m_endpointUrls;
    util::String m_receivedFileName;
    util::String m_libraryName;
    std::unique_ptr<util::Log> m_log;
    agent::Configuration* m_configuration;
    std::unique_ptr<util::Bin> m_expectedDigest;
    std::unique_ptr<AgentStorage> m_storage;
    // Replaced and deleted on the bootstrap's thread under m_connectionMutex; interrupt aborts its I/O under
    // the same lock from another thread.
    std::unique_ptr<util::SocketConnection> m_connection;
    std::mutex m_connectionMutex;
    std::unique_ptr<util::Properties> m_handshakeProperties;
    util::String m_fetchedPath;
    StopToken* m_stopToken;
    std::atomic<bool> m_interrupted;
    BootstrapTimings m_timings;
};

}  // namespace launcher
