// The bootstrap conversation with the Collector: connect within a budget, the bootstrap handshake, the agent
// request with the hand-over decision and the endpoint probe, the download under the interprocess lock and
// the acknowledgement.
#include <apr_network_io.h>
#include <unistd.h>

#include <exception>

#include "agent/Configuration.h"
#include "launcher/Bootstrap.h"
#include "launcher/StopToken.h"
#include "util/AprException.h"
#include "util/ConnectionError.h"
#include "util/LocaleCodeset.h"
#include "util/PlatformInfo.h"
#include "util/ProcessMutex.h"

namespace launcher {

// These Collector versions (major, minor, revision, build) decide which fields are exchanged in
// handshake and requestAgent. Changing one shifts the byte stream for Collectors between the old
// and the new value.
const util::Version Bootstrap::kHandOverVersion(7, 0, 0, 2167);
const util::Version Bootstrap::kProbeReportVersion(7, 0, 0, 2217);
const util::Version Bootstrap::kPropertiesVersion(7, 1, 0, 1378);

namespace {

constexpr std::size_t kPropertyBufferSize = 4096;
constexpr int kHostNameSize = 256;
constexpr int32_t kStatusProtocolError = util::Connection::kStatusProtocolError;
// Each format takes the host name alone. The port configured for an endpoint plays no part in
// these URLs.
const char* const kDefaultEndpointFormats[] = {
    "https://%s:8043/communication",
    "http://%s:8042/communication",
    "https://%s:8041/communication",
    "http://%s:8040/communication",
};

const char* truth(bool value) {
    return value ? "true" : "false";
}

// A failed lookup and an empty name both give "unknown", so the handshake has a non-empty host
// name to send.
util::String hostName() {
    char buffer[kHostNameSize];
    util::AprPool scratch(static_cast<apr_pool_t*>(nullptr), "Bootstrap_hostName");
    if (apr_gethostname(buffer, static_cast<int>(sizeof buffer), scratch.get()) != APR_SUCCESS ||
        buffer[0] == '\0') {
        return util::String("unknown");
    }
    return util::String(buffer);
}

// A null bin gives an empty text, which lets callers log an absent digest without a test.
util::String hexOf(const util::AbstractBin* bin) {
    util::String text;
    if (bin != nullptr) {
        text.appendHex(bin->getData(), static_cast<int>(bin->getLength()));
    }
    return text;
}

bool isValidVersion(const util::Version& version) {
    return version.getMajor() >= 0 && version.getMinor() >= 0 && version.getRevision() >= 0 &&
           version.getBuild() >= 0;
}

// Four int32 of the connection as a version; negative parts are a protocol error.
util::Version readVersion(util::Connection& connection, const char* what) {
    int32_t parts[4];
    for (int32_t& part : parts) {
        // The parts arrive in the order major, minor, revision, build. The loop must take all four
        // before the check, as the constructor below needs them together.
        part = connection.readInt();
    }
    const util::Version version(parts[0], parts[1], parts[2], parts[3]);
    if (!isValidVersion(version)) {
        // The connection is closed before the throw, since nothing that follows on a stream with
        // such a value can be relied on.
        connection.close();
        throw util::ConnectionError(kStatusProtocolError, "%s %s has a negative part", what,
                                    version.toString().c_str());
    }
    return version;
}

// A response that was read whole but cannot be used.
struct RequestRefused {};

bool isZero(const util::Version& version) {
    return version == util::Version(0, 0, 0, 0);
}

}  // namespace

// Accepts a bare library name. The character set has no slash, so the name cannot contain a
// directory, and ".." is refused separately because single dots are allowed.
bool Bootstrap::isValidAgentFileName(const util::String& name) {
    const int length = name.length();
    // The lower bound demands something between prefix and suffix: "lib.so" has 6 characters and
    // is refused, "liba.so" has 7 and passes.
    if (length <= 6 || length > kMaxFileNameLength || !name.startsWith("lib") || !name.endsWith(".so") ||
        name.indexOf(util::String("..")) >= 0) {
        return false;
    }
    for (int i = 0; i < length; ++i) {
        const char c = name.c_str()[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// The handshake ends with a protocol error for any other CCSID, so the texts of the conversation
// are in ASCII or UTF-8.
bool Bootstrap::isSupportedCcsid(int32_t ccsid) {
    return ccsid == util::Connection::kCcsidAscii || ccsid == util::Connection::kCcsidUtf8;
}

// Keeps the first occurrence of each string and the order of the rest: a, b, a becomes a, b. The
// comparison is pairwise, which suits short lists.
void Bootstrap::removeDuplicateStrings(util::ArrayList<util::String>& list) {
    util::ArrayList<util::String> unique(list.capacity());
    for (const util::String& entry : list) {
        bool seen = false;
        for (const util::String& kept : unique) {
            if (kept.equals(entry)) {
                seen = true;
                break;
            }
        }
        if (!seen) {
            unique.add(entry);
        }
    }
    // The list is emptied after the unique entries have been collected, because the loop above
    // still reads from it.
    list.clear();
    for (const util::String& entry : unique) {
        list.add(entry);
    }
}

// Adds four URLs for each configured endpoint behind those already in the list. Since duplicates
// are removed at the end, repeated calls do not make the list grow, and a host found in two groups
// contributes four entries, not eight. Without a configuration the duplicates are still removed.
util::ArrayList<util::String>& Bootstrap::addDefaultEndpointUrls(util::ArrayList<util::String>& urls) {
    if (m_configuration != nullptr) {
        agent::CollectorGroups groups;
        m_configuration->getCollectorGroups(groups);
        for (const agent::CollectorGroup& group : groups) {
            for (const agent::EndPoint& endPoint : group) {
                for (const char* format : kDefaultEndpointFormats) {
                    util::String url;
                    url.format(format, endPoint.m_host.c_str());
                    urls.add(url);
                }
            }
        }
    }
    removeDuplicateStrings(urls);
    return urls;
}

// Fills the property block that handshake sends to Collectors from kPropertiesVersion on. One
// buffer serves several queries in turn, so each value has to be put before the next query
// overwrites it.
void Bootstrap::collectHandshakeProperties(util::Properties& properties) {
    char buffer[kPropertyBufferSize];
    util::PlatformInfo::getProcessorCount(buffer, sizeof buffer);
    properties.put("runtime.processors", buffer);
    // The same count is reported under both keys; no second query is made for logical processors.
    properties.put("runtime.logical.processors", buffer);
    util::PlatformInfo::getMachine(buffer, sizeof buffer);
    properties.put("os.arch", buffer);
    util::PlatformInfo::getOsName(buffer, sizeof buffer);
    properties.put("os.name", buffer);
    util::PlatformInfo::getPhysicalMemory(buffer, sizeof buffer);
    properties.put("runtime.maxmemory", buffer);
    util::PlatformInfo::getOsVersion(buffer, sizeof buffer);
    properties.put("os.version", buffer);
    properties.put("agent.host", hostName());
    properties.put("os.distribution", util::PlatformInfo::getOsDistribution());
    properties.put("os.libc", util::PlatformInfo::getLibcVersion());
    properties.put("host.cpu", util::PlatformInfo::getCpuModel());
}

// Without a configuration the answer is false. connect picks the socket kind by it, and download
// its warning.
bool Bootstrap::usesTls() const {
    return m_configuration != nullptr && m_configuration->getUseSsl();
}

// Creates the connection object on first use; creating it does not connect. The configuration must
// be set by then. The mutex guards the pointer, not the use of the returned reference, which
// becomes invalid once closeConnection has run.
util::SocketConnection& Bootstrap::connection() {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    if (!m_connection) {
        const agent::EndPoint endPoint = m_configuration->getCollector();
        m_connection.reset(new util::SocketConnection(
            m_log.get(), endPoint.m_host.c_str(), static_cast<uint16_t>(endPoint.m_port),
            m_configuration->getSocketTimeout(), m_configuration->getConnectTimeout(),
            m_configuration->getConnectionBufferSize()));
    }
    return *m_connection;
}

// May be called repeatedly: with no connection it does nothing. The next call of connection builds
// a new object.
void Bootstrap::closeConnection() {
    std::unique_ptr<util::SocketConnection> closed;
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        // The object is taken out under the mutex but closed after its release, so a slow close
        // does not hold up others who need the mutex.
        closed.swap(m_connection);
    }
    if (closed) {
        closed->close();
    }
}

// Finds a library and leaves its path in path; empty means none. The returned status is that of
// the connect step alone, so a refused handshake or failed download shows in the path, not in the
// status.
apr_status_t Bootstrap::bootstrap(int64_t budgetMicros, util::String& path) {
    path.clear();
    m_fetchedPath.clear();
    // The conversation up to the Collector's answer ends with the budget, whatever the Collector does (a
    // Collector that drips its answers cannot stretch it); a budget the connect used up still leaves it its
    // minimum.
    const util::Deadline budget = util::Deadline::in(budgetMicros);
    const apr_status_t status = connect(budgetMicros);
    bool accepted = false;
    // The zero version is the default outcome: a failed connect, handshake or request leaves it in
    // place and leads to the last used agent.
    util::Version version(0, 0, 0, 0);
    if (status == APR_SUCCESS) {
        const util::Deadline conversation =
            budget.remaining() < kMinimumConversation ? util::Deadline::in(kMinimumConversation) : budget;
        util::SocketConnection::DeadlineScope bounded(connection(), conversation);
        accepted = handshake();
        if (accepted) {
            // The result can be ignored because a failed request sets the version back to zero.
            requestAgent(version);
        }
    }
    // What follows the answer (the acknowledgement, the download) has the socket time-out over each of its
    // exchanges.
    connection().setDeadline(exchangeDeadline());
    if (!isStopRequested()) {
        const util::String platform = getPlatform().toString();
        if (!isZero(version)) {
            logAt(util::Log::kInfo, "Checking availability of requested agent binary %s with version %s",
                  platform.c_str(), version.toString().c_str());
            fetchRequestedAgent(path, version);
        } else {
            logAt(util::Log::kInfo, "Checking availability of binary of last used version of agent %s (%s)",
                  m_configuration->getAgentName().c_str(), platform.c_str());
            useLastUsedAgent(path);
        }
    }
    closeConnection();
    // A stop during the fetch may come after a path was found. It is discarded, so that a stopped
    // bootstrap yields no library.
    if (isStopRequested()) {
        path.clear();
    }
    return status;
}

// Tries the Collectors in rounds, with a pause between rounds, until one accepts, one declines at
// the end of a round, the budget is used up or a stop is requested. The status of the last attempt
// is what gets reported.
apr_status_t Bootstrap::connect(int64_t budgetMicros) {
    if (m_configuration == nullptr) {
        return APR_EINVAL;
    }
    // Any earlier connection is dropped first, so the socket below is built from the current
    // configuration.
    closeConnection();
    util::SocketConnection& socket = connection();
    // A negative budget counts as 0, which keeps the deadline from lying in the past of this
    // moment.
    const int64_t deadline = StopToken::monotonicMicros() + (budgetMicros > 0 ? budgetMicros : 0);
    // Each connect attempt ends with the budget too (it keeps at least the minimum of one attempt).
    util::SocketConnection::DeadlineScope bounded(
        socket, util::Deadline::in(budgetMicros > kMinimumConversation ? budgetMicros : kMinimumConversation));
    logAt(util::Log::kInfo, "Trying to connect to Collector for up to %lld seconds",
          static_cast<long long>(budgetMicros / 1000000));
    // TLS takes precedence: with both usessl and HTTP configured, the socket kind is TLS and the
    // HTTP setting has no effect.
    const int32_t kind = usesTls()                       ? util::SocketConnection::kSocketTls
                         : m_configuration->getUseHttp() ? util::SocketConnection::kSocketHttpTunnel
                                                         : util::SocketConnection::kSocketPlain;
    ssl_ctx_st* context = kind == util::SocketConnection::kSocketTls ? getTlsContext() : nullptr;
    apr_status_t status = kNotConnected;
    int64_t now = StopToken::monotonicMicros();
    while (now <= deadline && !isStopRequested()) {
        int attempts = m_configuration->getCollectorCount();
        // A configuration that reports no Collectors still gets one attempt per round, with the
        // endpoint that getCollector returns.
        if (attempts < 1) {
            attempts = 1;
        }
        for (int i = 0; i < attempts && !isStopRequested(); ++i) {
            // Read anew for each attempt, because nextCollector below moves the configuration on
            // to another endpoint.
            const agent::EndPoint endPoint = m_configuration->getCollector();
            try {
                socket.setHost(endPoint.m_host.c_str());
                socket.setPort(static_cast<uint16_t>(endPoint.m_port));
                socket.connect(kind, context);
                status = APR_SUCCESS;
                // Leaving before nextCollector keeps the connected endpoint current, so the log
                // message at the end names the right one.
                break;
            } catch (const util::ConnectionError& e) {
                logAt(util::Log::kInfo, "Error connecting: %s", e.what());
                status = e.getCode();
            }
            try {
                m_configuration->nextCollector(true);
            } catch (const std::exception&) {
                // no Collector groups: the same endpoint again
            }
        }
        // A declined connect is final, whereas other errors lead to another round. As status holds
        // the last attempt's result, a decline by an earlier endpoint of the round is overwritten
        // by the next attempt.
        if (status == APR_SUCCESS || status == kConnectDeclined) {
            break;
        }
        // Never past the budget.
        int64_t pause = status == kConnectionRefused ? m_timings.refusedBackOff : m_timings.retryBackOff;
        const int64_t left = deadline - StopToken::monotonicMicros();
        if (pause > left) {
            pause = left;
        }
        // A negative pause means that the deadline has passed. A false result of sleepFor ends the
        // attempts as well.
        if (pause < 0 || !sleepFor(pause)) {
            break;
        }
        now = StopToken::monotonicMicros();
    }
    // A stop can arrive just after a successful connect. The status is then turned into kStopped,
    // which keeps bootstrap from starting the handshake.
    if (isStopRequested() && status == APR_SUCCESS) {
        closeConnection();
        status = kStopped;
    }
    if (status != APR_SUCCESS && isStopRequested()) {
        // The launcher's own stop ended the attempts: nothing failed.
        logAt(util::Log::kInfo, "Stopped while connecting to Server/Collector");
    } else if (status != APR_SUCCESS) {
        const agent::EndPoint endPoint = m_configuration->getCollector();
        logAt(util::Log::kSevere, "Unable to connect to Server/Collector. Last error was: %s",
              util::describeAprStatus(status).c_str());
        logAt(util::Log::kWarning, "Unable to register with Server/Collector %s:%i", endPoint.m_host.c_str(),
              static_cast<int>(endPoint.m_port));
    } else {
        const agent::EndPoint endPoint = m_configuration->getCollector();
        logAt(util::Log::kInfo, "Connected to Collector %s:%i", endPoint.m_host.c_str(),
              static_cast<int>(endPoint.m_port));
    }
    return status;
}

// Exchanges versions, agrees on a charset, then identifies the agent, the host and the process.
// The order of reads and writes is the protocol itself and cannot be rearranged. False means that
// the Collector declined or the connection failed; neither is thrown to the caller.
bool Bootstrap::handshake() {
    util::SocketConnection& socket = connection();
    try {
        socket.writeInt(kBootstrapHandshake);
        socket.writeInt(m_launcherVersion.getMajor());
        socket.writeInt(m_launcherVersion.getMinor());
        socket.writeInt(m_launcherVersion.getRevision());
        socket.writeInt(m_launcherVersion.getBuild());
        // Each block is flushed before the answer to it is read. Data left in the buffer would
        // have both sides waiting for each other.
        socket.flush();
        m_collectorVersion = readVersion(socket, "Collector version");
        debug("Collector is version %s", m_collectorVersion.toString().c_str());

        // The environment's: the launcher never takes a locale of its own.
        const util::String codeset = util::getLocaleCodeset();
        if (codeset.isEmpty()) {
            logAt(util::Log::kWarning, "Could not determine charset");
        }
        socket.writeString(codeset.c_str(), codeset.length(), util::Connection::kCcsidAscii);
        socket.flush();
        // The cast to unsigned keeps values above 32767 positive: a short read as -1 is checked
        // and reported as 65535.
        const int32_t ccsid = static_cast<uint16_t>(socket.readShort());
        if (!isSupportedCcsid(ccsid)) {
            socket.close();
            throw util::ConnectionError(kStatusProtocolError, "unsupported CCSID %d for the launcher's texts",
                                        ccsid);
        }
        // The charset must be set before the agent name and the host name are written. The codeset
        // name above went out before the agreement and therefore carries its CCSID explicitly.
        socket.setCharset(static_cast<int16_t>(ccsid));
        socket.writeString(m_configuration->getAgentName().c_str());
        socket.writeString(hostName().c_str());
        socket.writeInt(static_cast<int32_t>(getpid()));
        if (m_collectorVersion.compare(kPropertiesVersion) >= 0) {
            collectHandshakeProperties(*m_handshakeProperties);
            // The count goes ahead of the pairs and tells the reader how many follow, so the map
            // must not change between this line and the end of the loop.
            socket.writeInt(static_cast<int32_t>(m_handshakeProperties->size()));
            for (const auto& entry : *m_handshakeProperties) {
                debug("Sending property '%s'='%s'", entry.getKey().c_str(), entry.getValue().c_str());
                socket.writeString(entry.getKey().c_str());
                socket.writeString(entry.getValue().c_str());
            }
        }
        socket.flush();
        const int32_t status = socket.readInt();
        if (status != kResponseOk) {
            logAt(util::Log::kSevere, "Collector declined service with %i", status);
            return false;
        }
        logAt(util::Log::kInfo, "Handshake with Collector (%s) successful", m_collectorVersion.toString().c_str());
        return true;
    } catch (const util::ConnectionError& e) {
        logAt(util::Log::kSevere, "Connection error: %s", e.what());
        // The version of a broken conversation is not kept. After a mere decline it stays as
        // received.
        m_collectorVersion = util::Version(0, 0, 0, 0);
    }
    return false;
}

// Reads length, parity word and bytes. The caller owns the returned object; null means that the
// Collector sent no digest.
util::Bin* Bootstrap::readDigest(util::Connection& socket) {
    const int32_t length = socket.readInt();
    const uint32_t parity = static_cast<uint32_t>(socket.readInt());
    // The parity word must equal the length XOR the mask, so a length of 32 is accepted only
    // together with 32 XOR kBlobParityMask. This and the range check come before the allocation,
    // so a garbled length cannot ask for a huge buffer.
    if ((static_cast<uint32_t>(length) ^ util::Connection::kBlobParityMask) != parity || length < 0 ||
        length > kMaxDigestBlobLength) {
        socket.close();
        throw util::ConnectionError(kStatusProtocolError,
                                    "agent hash value with a bad length (length:%d parity:%d)", length,
                                    static_cast<int32_t>(parity));
    }
    if (length == 0) {
        return nullptr;
    }
    // Held by a unique_ptr while the bytes arrive, so that an exception from receiveExact does not
    // leak it.
    std::unique_ptr<util::Bin> digest(new util::Bin(static_cast<uint32_t>(length), 0));
    digest->setLength(static_cast<uint32_t>(length));
    socket.receiveExact(reinterpret_cast<char*>(digest->getData()), length, false);
    return digest.release();
}

// Replaces the list with the Collector's URLs, followed by the defaults from the configuration. A
// bad count closes the connection, and the old list is gone by then.
void Bootstrap::readEndpointUrls(util::Connection& socket) {
    m_endpointUrls.clear();
    const int16_t count = socket.readShort();
    if (count < 0 || count > kMaxEndpointUrls) {
        socket.close();
        throw util::ConnectionError(kStatusProtocolError, "endpoint URL count %d", count);
    }
    util::ArrayList<util::String> received(kEndpointListCapacity);
    for (int i = 0; i < count; ++i) {
        util::String url;
        socket.readString(url);
        debug("Received endpoint URL: %s", url.c_str());
        // The URL has already been read at this point, so skipping a bad one leaves the stream at
        // the start of the next.
        if (util::UrlAvailability::isValidUrl(url)) {
            received.add(url);
        } else {
            logAt(util::Log::kWarning, "Ignoring endpoint URL number %d from the Collector: not a valid URL",
                  i + 1);
        }
    }
    // Persisted before the defaults are added: the stored list holds what the Collector sent, and
    // loadAgent adds the defaults again at the next start.
    persistEndpointUrls(received);
    for (const util::String& url : received) {
        m_endpointUrls.add(url);
    }
    addDefaultEndpointUrls(m_endpointUrls);
}

// Counts the URLs with status kOk. Failures in the probe are logged and count as none reachable,
// so requestAgent can go on with its exchange.
uint32_t Bootstrap::probeEndpointUrls() {
    uint32_t reachable = 0;
    try {
        std::unique_ptr<util::UrlAvailability> probe = createEndpointProbe();
        const util::UrlAvailability::ResultMap results = probe->check(m_endpointUrls, m_timings.probeTimeout);
        for (const auto& result : results) {
            debug("%s %s", result.m_first.c_str(), util::UrlAvailability::getStatusName(result.m_second));
            if (result.m_second == util::UrlAvailability::kOk) {
                ++reachable;
            }
        }
        debug("Endpoint URLs reachable: %u/%u", reachable, static_cast<uint32_t>(m_endpointUrls.size()));
    } catch (const std::exception& e) {
        logAt(util::Log::kWarning, "Exception checking endpoint URL availability: %s", e.what());
        reachable = 0;
    }
    return reachable;
}

// Describes this process to the Collector and reads its decision: hand-over, version, file name
// and digest. On success the members are set for the fetch; version stays zero if the last used
// agent is wanted. It returns false when the Collector has no agent or the response is unusable.
bool Bootstrap::requestAgent(util::Version& version) {
    version = util::Version(0, 0, 0, 0);
    util::SocketConnection& socket = connection();
    const bool handOver = m_collectorVersion.compare(kHandOverVersion) >= 0;
    try {
        socket.writeByte(m_osType);
        socket.writeByte(m_architecture);
        socket.writeByte(m_pointerBits);
        // Only the low byte is sent: a technology type of 0x105 would go out as 0x05.
        socket.writeByte(m_technologyType & 0xff);
        socket.writeString(m_addInfo.c_str());
        socket.flush();
        if (socket.readInt() != kResponseOk) {
            logAt(util::Log::kSevere, "Server/Collector is unable to send requested Agent");
            return false;
        }
        // Older Collectors do not send this byte. Reading it from them would swallow the first
        // byte of the version.
        if (handOver) {
            m_brisquel = socket.readByte() != 0;
            debug("Wanting to bootstrap to Brisquel: %s", truth(m_brisquel));
            if (m_brisquel) {
                readEndpointUrls(socket);
                const int64_t probeStart = util::Deadline::now();
                const uint32_t reachable = probeEndpointUrls();
                // The probes are the launcher's own bounded waits: they do not count against the Collector.
                const util::Deadline bound = socket.getDeadline();
                if (bound.isSet()) {
                    // Moves the deadline by the time spent probing: with a deadline at 50 s and
                    // probes that took 6 s, the new one is at 56 s. A connection without a
                    // deadline is left without one.
                    socket.setDeadline(util::Deadline::at(bound.when() + (util::Deadline::now() - probeStart)));
                }
                // Newer Collectors are told whether any URL was reachable, and their reply
                // replaces the first decision. With older ones the first decision stands, whatever
                // the probes found.
                if (m_collectorVersion.compare(kProbeReportVersion) >= 0) {
                    socket.writeByte(reachable != 0 ? 1 : 0);
                    socket.flush();
                    m_brisquel = socket.readByte() != 0;
                    debug("Going to bootstrap to Brisquel: %s", truth(m_brisquel));
                    if (reachable == 0 && m_brisquel) {
                        logAt(util::Log::kWarning,
                              "Server/Collector forcing us to Brisquel, although no endpoint URL is reachable");
                    } else if (reachable == 0) {
                        logAt(util::Log::kInfo,
                              "No Brisquel endpoints reachable. Proceeding to boot a classic agent, as decided "
                              "by the server/collector.");
                    }
                }
            }
        }
        const util::Version requested = readVersion(socket, "requested agent version");
        bool fileNameRefused = false;
        if (handOver) {
            util::String fileName;
            socket.readString(fileName);
            debug("Received fileName: %s", fileName.c_str());
            // A file name counts only along with a real version. For the last used agent it is
            // read to keep the stream in step, and ignored.
            if (!isZero(requested) && !fileName.isEmpty()) {
                // The refusal is noted here and acted on after the digest has been read; throwing
                // at once would leave the digest unread in the stream.
                fileNameRefused = !isValidAgentFileName(fileName);
                if (!fileNameRefused) {
                    m_receivedFileName = fileName;
                }
            }
        }
        std::unique_ptr<util::Bin> digest(readDigest(socket));
        if (fileNameRefused) {
            // The response was read whole; the request counts as failed.
            logAt(util::Log::kSevere,
                  "The agent file name from the Collector is not a library name - not using agent version %s",
                  requested.toString().c_str());
            throw RequestRefused();
        }
        if (digest) {
            const util::String hex = hexOf(digest.get());
            debug("Agent hash value received (size: %d, hash: %s)", static_cast<int>(digest->getLength()),
                  hex.c_str());
            // A digest of the wrong size is treated as absent. The request itself still succeeds,
            // but fetchRequestedAgent will not use a version without a digest.
            if (digest->getLength() != static_cast<uint32_t>(AgentStorage::kDigestSize)) {
                logAt(util::Log::kSevere, "Agent hash value is invalid (size: %d, hash: %s)",
                      static_cast<int>(digest->getLength()), hex.c_str());
                digest.reset();
            }
        }
        // Ownership passes on here. A null digest is passed too, so one from an earlier request
        // does not stay in force.
        setDigest(digest.release());
        if (isZero(requested)) {
            logAt(util::Log::kInfo, "Collector requests to use last used agent version");
        } else if (m_expectedDigest) {
            logAt(util::Log::kInfo, "Collector requests to use agent version %s (hash: %s)",
                  requested.toString().c_str(), hexOf(m_expectedDigest.get()).c_str());
        } else {
            logAt(util::Log::kInfo, "Collector requests to use agent version %s", requested.toString().c_str());
        }
        // Assigned last, after everything has been read and checked, so the caller does not see a
        // version from a half-read response.
        version = requested;
        return true;
    } catch (const util::ConnectionError& e) {
        logAt(util::Log::kSevere, "Connection error: %s", e.what());
    } catch (const RequestRefused&) {
        // logged where it was found
    }
    // A broken or refused response decides nothing: no hand-over, no file name, no digest.
    version = util::Version(0, 0, 0, 0);
    m_brisquel = false;
    m_receivedFileName.clear();
    setDigest(nullptr);
    return false;
}

// Leaves the path of a library that matches the digest, or an empty path, after which loadAgent
// searches for a local one. The Collector awaits an answer to its decision: either RESPONSE_OK or,
// from download, the request for the library.
void Bootstrap::fetchRequestedAgent(util::String& path, const util::Version& version) {
    try {
        path = calculateAgentPath(version);
        // Without a digest nothing could verify the library, whether stored or downloaded, so the
        // version is given up. The Collector still gets its answer.
        if (path.isEmpty() || !m_expectedDigest) {
            if (!m_expectedDigest) {
                logAt(util::Log::kSevere,
                      "No valid agent hash value from the Collector - not using agent version %s",
                      version.toString().c_str());
            }
            sendResponseOk();
            path.clear();
            return;
        }
        if (m_storage->checkAgentBinary(path, m_expectedDigest.get()) == APR_SUCCESS) {
            sendResponseOk();
            // Marks the library as the one chosen in this run, which makes loadLibrary pass the
            // digest to openLibrary. It applies to a library already in the storage as well as to
            // a download.
            m_fetchedPath = path;
            return;
        }
        if (fetchAgentBinary(path) != APR_SUCCESS) {
            path.clear();
        } else {
            m_fetchedPath = path;
        }
    } catch (const util::ConnectionError& e) {
        logAt(util::Log::kSevere, "Connection error: %s", e.what());
        path.clear();
    }
}

// Also serves the case without a connection, as sendResponseOk then does nothing. An empty
// persisted path leaves path empty.
void Bootstrap::useLastUsedAgent(util::String& path) {
    sendResponseOk();
    const util::String persisted = readPersistedBinaryPath();
    if (!persisted.isEmpty()) {
        path = persisted;
        // No hand-over decision belongs to a remembered library, so its path tells whether it is a
        // Brisquel one. loadLibrary needs the flag for the callback and setBootstrapped for the
        // choice of export.
        if (AgentStorage::isBrisquelPath(persisted)) {
            m_brisquel = true;
        }
    }
}

// Processes that want the same library are serialised by a lock file. The holder downloads; one
// that does not get the lock settles for what the holder has stored, if it matches the digest.
apr_status_t Bootstrap::fetchAgentBinary(const util::String& path) {
    if (path.isEmpty()) {
        return kNothingFound;
    }
    debug("Try to fetch agent binary: %s", path.c_str());
    // This comes before the lock because the lock file lies beside the library: for "x/liba.so" it
    // is "x/liba.so.lck", and its directory must exist.
    apr_status_t status = m_storage->createPath(path);
    if (status != APR_SUCCESS) {
        logAt(util::Log::kSevere, "Error creating path[%s] for Agent library: %s", path.c_str(),
              AgentStorage::describeStatus(status).c_str());
        return status;
    }
    const util::String lockPath = path + ".lck";
    util::ProcessMutex lock(lockPath);
    // Waits for about attempts times delay. The message further down computes the same product: 60
    // attempts of 500000 microseconds would be reported as 30 seconds.
    status = lock.lockWithRetries(m_timings.lockAttempts, static_cast<uint64_t>(m_timings.lockDelay),
                                  m_debug ? m_log.get() : nullptr);
    if (status == APR_SUCCESS) {
        logAt(util::Log::kInfo, "Interprocess lock acquired for %s", path.c_str());
        status = download(path);
        if (status == APR_SUCCESS) {
            logAt(util::Log::kInfo, "Fetching agent binary succeeded for %s", path.c_str());
        } else {
            logAt(util::Log::kSevere, "Error fetching agent binary for %s: %s", path.c_str(),
                  AgentStorage::describeStatus(status).c_str());
        }
        return status;
    }
    // Another process holds the lock: its download is used when it is complete and matches.
    sendResponseOk();
    // A match makes the failed lock irrelevant and counts as success. Otherwise the status of the
    // lock is returned, not that of this check.
    if (m_storage->checkAgentBinary(path, m_expectedDigest.get()) == APR_SUCCESS) {
        logAt(util::Log::kInfo, "Fetching agent binary succeeded for %s", path.c_str());
        return APR_SUCCESS;
    }
    logAt(util::Log::kWarning, "Could not acquire interprocess lock %s in %lld seconds", lockPath.c_str(),
          static_cast<long long>(m_timings.lockAttempts * m_timings.lockDelay / 1000000));
    logAt(util::Log::kSevere, "Error fetching agent binary for %s: %s", path.c_str(),
          AgentStorage::describeStatus(status).c_str());
    return status;
}

// Must be called with the interprocess lock held, as it writes to the shared path. Connection
// errors are turned into a status, so the caller can log them and release the lock normally.
apr_status_t Bootstrap::download(const util::String& path) {
    // Checked again under the lock: another process may have stored the library while this one was
    // waiting, and a second download would be wasted.
    if (m_storage->checkAgentBinary(path, m_expectedDigest.get()) == APR_SUCCESS) {
        sendResponseOk();
        return APR_SUCCESS;
    }
    logAt(util::Log::kInfo, "Downloading agent for %s from Collector", getPlatform().toString().c_str());
    if (!usesTls()) {
        logAt(util::Log::kWarning,
              "The agent library is downloaded without TLS: its digest protects its content, but the "
              "Collector is not authenticated (option usessl)");
    }
    try {
        util::SocketConnection& socket = connection();
        // The wait for the interprocess lock does not count against the request; the library, which may be
        // large on a slow link, has the socket time-out for each of its pieces rather than over all of it (a
        // Collector that drips it still ends within the time-out of a piece).
        socket.setDeadline(exchangeDeadline());
        // This request takes the place of RESPONSE_OK as the answer to the Collector's decision,
        // so just one of the two is sent on this path.
        socket.writeInt(kRequestDownload);
        socket.flush();
        util::Bin* received = nullptr;
        socket.readBin(received, [&] { socket.setDeadline(exchangeDeadline()); });
        // Takes ownership of what readBin allocated. A null result becomes an empty bin, so store
        // has an object to check against the digest.
        std::unique_ptr<util::Bin> library(received != nullptr ? received : new util::Bin());
        const apr_status_t status = m_storage->store(path, m_expectedDigest.get(), *library);
        if (status != APR_SUCCESS) {
            logAt(util::Log::kSevere, "Error storing Agent library: %s", AgentStorage::describeStatus(status).c_str());
        }
        return status;
    } catch (const util::ConnectionError& e) {
        logAt(util::Log::kSevere, "Connection error: %s", e.what());
    }
    return kDownloadConnectionError;
}

// Counts from the moment of the call, so it has to be called anew for each exchange. Without a
// configuration, or with a time-out of 0 or less, the result is a default Deadline.
util::Deadline Bootstrap::exchangeDeadline() const {
    const int64_t timeout = m_configuration != nullptr ? m_configuration->getSocketTimeout() : 0;
    return timeout > 0 ? util::Deadline::in(timeout) : util::Deadline();
}

// Looks at m_connection directly instead of calling connection, which would create an object where
// none exists. Without a connected socket there is nobody to answer and it returns quietly.
void Bootstrap::sendResponseOk() {
    std::unique_lock<std::mutex> lock(m_connectionMutex);
    util::SocketConnection* socket = m_connection.get();
    lock.unlock();
    if (socket == nullptr || !socket->isConnected()) {
        return;
    }
    try {
        // The answer is an exchange of its own: the check of the stored library before it (its digest over
        // the whole file, long for a large library on a loaded machine) does not count against it.
        socket->setDeadline(exchangeDeadline());
        socket->writeInt(kResponseOk);
        socket->flush();
    } catch (const util::ConnectionError& e) {
        logAt(util::Log::kInfo, "Failed to send 'RESPONSE_OK': %s", e.what());
    }
}

}  // namespace launcher
