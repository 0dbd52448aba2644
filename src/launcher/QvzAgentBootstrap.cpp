/*
 * Obtains the z agent library over one socket: the handshake yields the remote agent's version,
 * the version yields the local path, and a fetch follows only when the storage has no usable
 * library there. bootstrap opens and closes the connection, and download talks over that same
 * connection, so it needs the handshake to be complete.
 */
#include "launcher/QvzAgentBootstrap.h"

#include <apr_network_io.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "agent/zagent/ZConfiguration.h"
#include "agent/zagent/ZHandshake.h"
#include "launcher/ZBootstrapRequest.h"
#include "util/ConnectionError.h"
#include "util/AprException.h"

namespace launcher {

namespace {

constexpr uint32_t kDigestLength = 16;
// 0x100000 is 1048576 bytes, that is 1 MiB for each direction.
constexpr apr_int32_t kSocketBufferSize = 0x100000;

// Large socket buffers for the library and no-delay off (the request is one flushed message). The socket
// keeps the I/O time-out it was connected with: a blocking socket without one would let a silent z remote
// agent hold the bootstrap for ever. The stored time-out becomes twice the connect time-out.
void applySocketSettings(util::SocketConnection& socket, int64_t connectTimeout) {
    socket.setSocketOption(APR_SO_SNDBUF, kSocketBufferSize);
    socket.setSocketOption(APR_SO_RCVBUF, kSocketBufferSize);
    socket.setSocketOption(APR_TCP_NODELAY, 0);
    if (connectTimeout > 0) {
        // A connect time-out of 5000000 is stored as 10000000; zero or a negative value leaves the
        // stored time-out as it was.
        socket.setSoTimeoutValue(2 * connectTimeout);
    }
    socket.resetOutputBuffer();
}

}  // namespace

apr_status_t QvzAgentBootstrap::bootstrap(int64_t, util::String& path) {
    path.clear();
    apr_status_t status = kFailed;
    // The cast gives null for a missing configuration as well as for one of another type, so both
    // end here before a socket is opened.
    const auto* configuration = dynamic_cast<const agent::zagent::ZConfiguration*>(getConfiguration());
    if (configuration == nullptr || !configuration->hasRemoteAgent() || getStorage() == nullptr) {
        logAt(util::Log::kSevere, "The bootstrap channel has no zRemoteAgent to connect to.");
        return kFailed;
    }
    try {
        const agent::EndPoint& remote = configuration->getRemoteAgent();
        {
            // The lock covers just the replacement of the connection; the blocking connect and
            // handshake come after this scope, so another thread wanting the mutex does not wait
            // here for the network.
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            m_connection.reset(new util::SocketConnection(
                getLog(), remote.m_host.c_str(), static_cast<uint16_t>(remote.m_port),
                configuration->getSocketTimeout(), configuration->getConnectTimeout(),
                configuration->getConnectionBufferSize()));
        }
        util::SocketConnection& socket = connection();
        socket.connect(util::SocketConnection::kSocketPlain);
        applySocketSettings(socket, configuration->getConnectTimeout());
        agent::zagent::ZHandshake handshake;
        handshake.setChannelType(agent::zagent::ZHandshake::kBootstrapChannel);
        handshake.setName(configuration->getCollector().m_host);
        handshake.setProcessId(static_cast<int32_t>(::getpid()));
        // A handshake that broke off and one that completed but refused the channel type are
        // logged apart; both leave status at kFailed.
        if (!handshake.clientHandshake(&socket, getLog(), nullptr)) {
            logAt(util::Log::kSevere, "The bootstrap channel handshake to the zRemoteAgent failed.");
        } else if (!handshake.isTypeAccepted()) {
            logAt(util::Log::kSevere, "The bootstrap channel handshake connection to the zRemoteAgent failed.");
        } else {
            const util::Version& version = handshake.getRemoteAgentVersion();
            logAt(util::Log::kInfo, "The bootstrap channel connected successfully, requesting version: %s ",
                  version.toString().c_str());
            path = calculateAgentPath(version);
            if (path.isEmpty()) {
                logAt(util::Log::kSevere, "The bootstrap channel failed to locate an agentPath.");
            } else if (getStorage()->checkAgentBinary(path, nullptr) == APR_SUCCESS) {
                logAt(util::Log::kInfo, "Agent already available locally");
                status = APR_SUCCESS;
            } else {
                // The status of the fetch is passed on unchanged, so a caller can see values other
                // than kFailed.
                status = fetchAgentBinary(path);
            }
        }
    } catch (const util::ConnectionError& e) {
        logAt(util::Log::kSevere, "Connection error[%s] while trying to bootstrap the zLocal.", e.what());
        status = kFailed;
    }
    // path was filled before the library was known to be present, so a failed fetch has to undo
    // it.
    if (status != APR_SUCCESS) {
        path.clear();
    }
    closeConnection();
    return status;
}

apr_status_t QvzAgentBootstrap::download(const util::String& path) {
    if (getStorage()->checkAgentBinary(path, nullptr) == APR_SUCCESS) {
        logAt(util::Log::kInfo, "Agent already available locally");
        return APR_SUCCESS;
    }
    logAt(util::Log::kInfo, "Requesting Agent library from zRemoteAgent");
    util::SocketConnection& socket = connection();
    ZBootstrapRequest::write(socket, getPlatform());
    socket.flush();
    // The digest comes before the library on the wire, so the two reads must keep this order.
    std::unique_ptr<util::Bin> digest(readDigest(socket));
    util::Bin* received = nullptr;
    socket.readBin(received);
    // Takes ownership of the raw pointer at once; a null answer becomes an empty Bin, so that the
    // dereference for store stays valid.
    std::unique_ptr<util::Bin> library(received != nullptr ? received : new util::Bin());
    // A missing digest and one of the wrong length are refused alike, before anything is written
    // to the storage.
    if (digest == nullptr || digest->getLength() != kDigestLength) {
        logAt(util::Log::kSevere, "Error storing Agent library: %s", "the digest is not 16 bytes long");
        return AgentStorage::kDigestMismatch;
    }
    const apr_status_t status = getStorage()->store(path, digest.get(), *library);
    if (status != APR_SUCCESS) {
        logAt(util::Log::kSevere, "Error storing Agent library: %s", AgentStorage::describeStatus(status).c_str());
    }
    return status;
}

}  // namespace launcher
