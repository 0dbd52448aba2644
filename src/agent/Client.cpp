/*
 * Runs one channel between the agent and the Collector, from opening the socket to closing it. An
 * attempt goes through connect, which holds the socket mutex while it opens the socket, sends both
 * handshake parts and the properties, and reads the final answer. Each answer passes through
 * handleHandshakeResponse, which either returns or throws; the handlers in connect turn a throw
 * into a closed connection, a stored last error and a status code. A second mutex guards that
 * error and the flags that explain a failure, so other threads can read them during a handshake.
 * The read and write helpers take no socket lock themselves and rely on their caller for it.
 */
#include "agent/Client.h"

#include <unistd.h>

#include <new>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/EndPoint.h"
#include "agent/InstrumentorClient.h"
#include "agent/OptionConversions.h"
#include "util/AutoLock.h"
#include "util/LocaleCodeset.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/Version.h"

namespace agent {

namespace {

constexpr const char* kUnknownError = "An unknown error occurred.";

}  // namespace

// The connection is built from m_socketTimeout, so that member has to be set in the initializer
// list before the body runs. The raw pointers start as null so that the cleanup below can delete
// one that was never assigned.
Client::Client(BaseAgent* agent, Configuration* configuration)
    : AgentLogging(agent),
      m_socketMutex(nullptr),
      m_socketLockAbandoned(false),
      m_retryAllowed(true),
      m_connected(false),
      m_connection(nullptr),
      m_pool(nullptr, kPoolName),
      m_socketTimeout(configuration->getSocketTimeout()),
      m_lastError(kUnknownError, kStatusProtocolError),
      m_lastErrorMutex(nullptr),
      m_agent(agent),
      m_configuration(configuration) {
    // Read before anything is allocated: an exception from the configuration leaves the
    // constructor here with no raw pointer to free.
    const EndPoint collector = configuration->getCollector();
    m_connection = new util::SocketConnection(agent->getLog(), collector.m_host.c_str(),
                                              static_cast<uint16_t>(collector.m_port), m_socketTimeout,
                                              configuration->getConnectTimeout(), kOutputBufferSize);
    // The destructor does not run for an object whose constructor throws, so the connection and a
    // first mutex already made are freed by hand. If the second allocation fails, m_lastErrorMutex
    // is still null and needs no cleanup.
    try {
        m_socketMutex = new util::Mutex(m_pool.get(), kSocketMutexName);
        m_lastErrorMutex = new util::Mutex(m_pool.get(), "Client_lastErrorMutex");
    } catch (...) {
        delete m_socketMutex;
        delete m_connection;
        throw;
    }
}

// Both mutexes were created from m_pool. They are deleted in the body because the pool member is
// destroyed only after the body ends; left for later, they would outlive the pool they came from.
Client::~Client() {
    delete m_connection;
    delete m_lastErrorMutex;
    delete m_socketMutex;
}

// ---- logging

bool Client::isHandshakeDebug() const {
    // The flags pointer may be null, which counts as switched off. Callers use the result to
    // decide whether to build the handshake log lines at all.
    const DebugFlags* flags = m_configuration->getDebugFlags();
    return flags != nullptr && flags->debugHandshakeNative.get() && isLoggable(util::Log::kDebug);
}

const char* Client::getClientTypeName(int32_t type) {
    switch (type) {
        case kInstrumentation:
            return "Instrumentation";
        case kEventSender:
            return "Eventsender";
        case kController:
            return "Controller";
        case kHeapDump:
            return "Heap Dump";
        case kThreadDump:
            return "Thread Dump";
        case kOverhead:
            return "Overhead";
        case kSpotFinder:
            return "Spot Finder";
        case kMetricBrowser:
            return "Metric Browser";
        case kBootstrap:
            return "Bootstrap";
        case kLoadBalancing:
            return "Load Balancing";
        default:
            // A real string rather than null, because the result goes straight into %s formats.
            return "unknown";
    }
}

// ---- simple operations

int32_t Client::getAgentType() {
    return m_agent->getAgentType();
}

// Once the lock is abandoned this returns without locking. unlockSocket tests the same flag, so
// the mutex is not released by a thread that never took it.
void Client::lockSocket() {
    if (!m_socketLockAbandoned.load(std::memory_order_relaxed)) {
        m_socketMutex->lock();
    }
}

void Client::unlockSocket() {
    if (!m_socketLockAbandoned.load(std::memory_order_relaxed)) {
        m_socketMutex->unlock();
    }
}

bool Client::isConnected() {
    // Both tests are needed. m_connected stays true when a protocol error or logOff closes the
    // connection, so the socket test catches that case; during a handshake the socket is already
    // open, and the flag is what still says no.
    return m_connection->isConnected() && m_connected.load(std::memory_order_acquire);
}

bool Client::isConnectedLocked() {
    return isConnected();
}

// An abandoned lock counts as taken without touching the mutex, so a SocketLock built with a wait
// reports that it is held.
bool Client::tryLockSocket(int64_t timeoutMicros) {
    return m_socketLockAbandoned.load(std::memory_order_relaxed) ||
           m_socketMutex->tryLock(timeoutMicros) == util::Mutex::kAcquired;
}

util::Deadline Client::exchangeDeadline() const {
    // A time-out of 0 or less gives a default Deadline, meaning no limit of the channel's own;
    // boundExchange can still shorten it. With 30000000 microseconds the exchange ends at most 30
    // seconds after this call.
    const util::Deadline own = m_socketTimeout > 0 ? util::Deadline::in(m_socketTimeout) : util::Deadline();
    return m_agent->boundExchange(own);
}

void Client::stopExchanges() {
    // An unconnected channel is cancelled without asking for the mutex, since a running handshake
    // holds it throughout and may be blocked in a read.
    if (!isConnected()) {
        m_connection->cancel();
        return;
    }
    // A wait of 0 only probes. Getting the mutex shows that no other thread is in an exchange, so
    // it is given straight back and the connection stays open. Failing to get it means an exchange
    // is in flight, and aborting the I/O ends its blocked read.
    if (tryLockSocket(0)) {
        unlockSocket();
        return;
    }
    m_connection->abortIo();
}

int Client::reconnect() {
    return connect(kReasonReconnect);
}

util::ConnectionError Client::getLastError() const {
    // The copy is made under the lock, so the caller's text stays intact when another thread
    // stores a newer error.
    util::AutoLock<util::Mutex> lock(m_lastErrorMutex);
    return m_lastError;
}

void Client::logRegistrationProtocolError(int status, util::String& logged) {
    if (status != kStatusProtocolError) {
        return;
    }
    const util::ConnectionError error = getLastError();
    // The comparison is with the last text logged only. Three attempts failing with the same text
    // give one warning, while texts A, B, A give three.
    if (!logged.equals(error.what())) {
        logged = error.what();
        logMessage(util::Log::kWarning, "%s", error.what());
    }
}

util::String Client::describeConnectFailure() {
    // getLastError has taken and released its mutex before describeFailure locks it again, so the
    // two never nest.
    return describeFailure(getLastError());
}

util::String Client::describeFailure(const util::ConnectionError& error) {
    const char* type = getClientTypeName(getClientType());
    util::AutoLock<util::Mutex> lock(m_lastErrorMutex);
    // A declined answer comes first because it is more precise than the error text. Both flags
    // describe only the latest attempt, since connect clears them at its start.
    if (m_declined) {
        util::String text;
        text.format("The Collector declined the %s channel with code %d", type,
                    static_cast<int>(m_declinedAnswer));
        return text;
    }
    return util::String(m_instrumentationDown ? "The instrumentation channel is not connected"
                                              : error.what());
}

void Client::forgetConnectFailure() {
    util::AutoLock<util::Mutex> lock(m_lastErrorMutex);
    m_declined = false;
    m_declinedAnswer = 0;
    m_instrumentationDown = false;
}

void Client::setLastError(const util::ConnectionError& error) {
    util::AutoLock<util::Mutex> lock(m_lastErrorMutex);
    m_lastError = error;
}

int16_t Client::getCharset() const {
    return m_connection->getCharset();
}

void Client::flush() {
    m_connection->flush();
}

void Client::shutdownConnection() {
    m_connection->shutdown();
}

int Client::setHandshakeTimeout(int64_t micros) {
    if (!m_connection->isConnected()) {
        return kStatusNotConnected;
    }
    return m_connection->setSoTimeout(micros);
}

int Client::logOff(bool keepOpen) {
    if (keepOpen) {
        return kStatusOk;
    }
    try {
        // A failure to close becomes a status code and does not leave this method, so callers need
        // no handler for it. The stored error keeps the original code and puts its own wording in
        // front of the text.
        m_connection->close();
    } catch (const util::ConnectionError& e) {
        logMessage(util::Log::kFine, "logOff() --- EXCEPTION: rv:%d, info:<%s>", e.getCode(), e.what());
        setLastError(
            util::ConnectionError(e.getCode(), "Exception during log off from Server, info:<%s>", e.what()));
        return e.getCode();
    }
    return kStatusOk;
}

// ---- properties

void Client::writeProperty(const char* key, const char* value) {
    m_connection->writeString(key);
    // The value is always written, even when null, because the reader expects a text after every
    // key; leaving it out would make it take the next key as the value.
    m_connection->writeString(value != nullptr ? value : "");
}

void Client::sendProperties(const util::Properties* properties) {
    if (properties == nullptr) {
        return;
    }
    const bool debug = isHandshakeDebug();
    // A copy, so that the map's lock is not held while the connection sends.
    util::Properties snapshot(false);
    snapshot.putAll(*properties);
    // The caller's count has to match the number of entries written here, or the other side
    // misreads whatever follows. Logged values go through maskOptionValue first; the wire gets the
    // unmasked ones.
    for (const auto& entry : snapshot) {
        if (debug) {
            logMessage(util::Log::kDebug, "sendProperties() key:'%s' value:'%s'", entry.getKey().c_str(),
                       maskOptionValue(entry.getKey(), entry.getValue()).c_str());
        }
        writeProperty(entry.getKey().c_str(), entry.getValue().c_str());
    }
}

// Closing matters because after a malformed length or count the position in the stream is unknown,
// and later reads would take leftover bytes for answers. The error is stored before the throw, so
// it is available even to code that only asks for the last error.
void Client::raiseProtocolError(const char* text) {
    util::ConnectionError error(text, kStatusProtocolError);
    m_connection->close();
    setLastError(error);
    throw error;
}

void Client::readShortText(util::String& out) {
    // The length is a signed 16-bit value, so one text holds at most 32767 bytes. The sign is
    // checked before setLength, which would otherwise be asked for a negative size.
    const int16_t length = m_connection->readShort();
    if (length < 0) {
        raiseProtocolError("Invalid text length received. Incompatible protocol?");
    }
    // Callers reuse the same string for many texts, so a zero length must wipe the previous
    // content.
    out.clear();
    if (length > 0) {
        out.setLength(length);
        m_connection->receiveExact(out.getBuffer(), length, false);
    }
}

int Client::readProperties(util::Properties& properties) {
    const int32_t count = m_connection->readInt();
    if (isHandshakeDebug()) {
        logMessage(util::Log::kDebug, "Client::readProperties: reading %d properties", count);
    }
    // The unsigned comparison covers both bounds in one test: a count of -1 becomes 4294967295 and
    // fails like 1000 does, while 0 and 999 pass. A count of 0 skips the loop and stores nothing.
    if (static_cast<uint32_t>(count) > static_cast<uint32_t>(kMaxProperties)) {
        raiseProtocolError("Invalid number of properties received. Incompatible protocol?");
    }
    // The whole list is read before anything is stored, so that a list broken off leaves the map as it was.
    util::Properties received(false);
    util::String key;
    util::String value;
    for (int32_t i = 0; i < count; ++i) {
        readShortText(key);
        readShortText(value);
        received.put(key, value);
        logMessage(util::Log::kFine, "Client::readProperties(): got Property - key:%s, value:%s", key.c_str(),
                   maskOptionValue(key, value).c_str());
    }
    properties.putAll(received);
    return kStatusOk;
}

// ---- connecting

bool Client::isInstrumentationUp() {
    InstrumentorClient* instrumentation = m_agent->getInstrumentorClient();
    // The instrumentation channel must pass for itself. It is not connected yet when it calls
    // connect, so asking for its connection state would keep it, and with it every other channel,
    // from ever connecting.
    if (instrumentation != nullptr && static_cast<Client*>(instrumentation) == this) {
        return true;
    }
    return instrumentation != nullptr && instrumentation->isConnected();
}

int Client::connectToCollector() {
    // Host and port are read again on each attempt, because connectFailed may have moved the
    // configuration to another Collector group since the last one.
    const EndPoint collector = m_configuration->getCollector();
    m_connection->setHost(collector.m_host.c_str());
    m_connection->setPort(static_cast<uint16_t>(collector.m_port));
    int32_t kind = util::SocketConnection::kSocketPlain;
    // TLS is tested first, so it wins when both options are on.
    if (m_configuration->getUseSsl()) {
        kind = util::SocketConnection::kSocketTls;
    } else if (m_configuration->getUseHttp()) {
        kind = util::SocketConnection::kSocketHttpTunnel;
    }
    // Only a TLS channel needs (and makes) the agent's TLS context.
    return m_connection->connect(
        kind, kind == util::SocketConnection::kSocketTls ? m_agent->getSslContext() : nullptr);
}

int Client::connect(int32_t reason) {
    forgetConnectFailure();
    if (!isInstrumentationUp()) {
        util::AutoLock<util::Mutex> lock(m_lastErrorMutex);
        // The last error is left as it was; only this flag records why nothing was tried, and
        // describeFailure reads it before falling back to an error text.
        m_instrumentationDown = true;
        return kStatusInstrumentationDown;
    }
    // Tested before the socket mutex is requested, so a stopping agent does not queue behind
    // another thread's handshake.
    if (m_agent->isStopRequested()) {
        setLastError(
            util::ConnectionError("Shutting down the agent", util::SocketConnection::kStatusCancelled));
        return util::SocketConnection::kStatusCancelled;
    }
    // Cleared before waiting for the mutex, so that the test under the lock can detect a
    // concurrent connect. If thread B clears the flag and then waits while thread A finishes its
    // handshake, B finds it true again and returns 0 without closing A's connection.
    m_connected.store(false, std::memory_order_release);
    // The exchange deadline starts once the mutex is taken, so time spent waiting for another
    // thread does not shorten this handshake.
    SocketLock lock(*this);
    // Declared outside the try block so that the handlers can name the host. It is still empty if
    // reading the endpoint itself failed.
    util::String host;
    try {
        const EndPoint collector = m_configuration->getCollector();
        host = collector.m_host;
        logMessage(util::Log::kFine, "Client::connect(): connecting to %s:%u...", host.c_str(),
                   static_cast<unsigned>(collector.m_port));
        if (m_connected.load(std::memory_order_acquire)) {
            logMessage(util::Log::kSevere, "Another thread already connected the client (Type: %i)",
                       getClientType());
            return kStatusOk;
        }
        // A connection still open belongs to an earlier handshake: a new one starts on a fresh connection.
        m_connection->close();
        connectToCollector();
        if (isLoggable(util::Log::kDebug)) {
            const DebugFlags* flags = m_configuration->getDebugFlags();
            const char* cipher = m_connection->getCipherName();
            if (flags != nullptr && flags->debugSSLNative.get() && cipher != nullptr) {
                logMessage(util::Log::kDebug, "%s connected using using %s",
                           getClientTypeName(getClientType()), cipher);
            }
        }
        // Converted from microseconds for the log only, and rounded down: 1500000 is shown as 1.
        const long long seconds = static_cast<long long>(m_socketTimeout / 1000000);
        // A refused time-out is only logged. The handshake goes on, still limited by the deadline
        // that the SocketLock set.
        if (setHandshakeTimeout(m_socketTimeout) == 0) {
            logMessage(util::Log::kFine, "Socket timeout set to %lld for handshake", seconds);
        } else {
            logMessage(util::Log::kWarning, "Unable to set socket timeout to %lld for handshake", seconds);
        }
        performHandshake(reason);
        const int result = finishHandshake(reason);
        if (isHandshakeDebug()) {
            logMessage(util::Log::kDebug, "Client::connect: handshake done");
        }
        // Set only after the last answer was accepted and while the mutex is still held, so
        // neither a waiting connect nor a lock-free isConnected sees a half-finished handshake as
        // connected.
        m_connected.store(true, std::memory_order_release);
        lock.release();
        if (getClientType() == kInstrumentation) {
            logMessage(util::Log::kInfo, "Connected to Server/Collector %s:%i", host.c_str(),
                       static_cast<int>(collector.m_port));
        }
        return result;
    } catch (const util::ConnectionError& e) {
        // Closed while the socket mutex is still held, so that a connect of another thread that follows
        // keeps its connection.
        m_connection->close();
        lock.release();
        return connectFailed(e, host, reason);
    } catch (const std::bad_alloc&) {
        // This handler must stand before the one for std::exception, which is a base of bad_alloc
        // and would catch it first. It does not go through connectFailed, so running out of memory
        // does not move on to another Collector group.
        m_connection->close();
        lock.release();
        logMessage(util::Log::kSevere, "Client::connect(): Out of memory.");
        setLastError(util::ConnectionError("Out of memory.", kStatusNoMemory));
        return kStatusNoMemory;
    } catch (const std::exception& e) {
        // Not a failure of the connection itself (such as a Collector list without endpoints): the
        // channel stays closed and reports it like one.
        m_connection->close();
        lock.release();
        return connectFailed(util::ConnectionError(e.what(), kStatusInternalError), host, reason);
    }
}

int Client::connectFailed(const util::ConnectionError& error, const util::String& host, int32_t reason) {
    // A busy status is reported at info level with the plain text; other failures appear only at
    // debug or fine level, and callers learn of them through the returned code.
    if (error.getCode() == kStatusBusy) {
        logMessage(util::Log::kInfo, "%s", error.what());
    } else {
        const int32_t level = isHandshakeDebug() ? util::Log::kDebug : util::Log::kFine;
        logMessage(level, "Exception on Client::connect: rv=%d, %s", error.getCode(), error.what());
    }
    setLastError(util::ConnectionError(error.getCode(),
                                       "Exception while connecting to Server/Collector %s, info:<%s>",
                                       host.c_str(), error.what()));
    // Only a first registration (reason 2) of the instrumentation channel moves to the next group.
    // A reconnect (reason 8) or a failure of another channel type leaves the choice alone, so that
    // the channels keep using the same Collector.
    if (getClientType() == kInstrumentation && reason == kReasonRegister) {
        // An exception from the configuration is caught here so that connect still returns the
        // code of the original failure.
        try {
            m_configuration->nextCollectorGroup();
        } catch (const std::exception& e) {
            logMessage(util::Log::kWarning, "No next Server/Collector group: %s", e.what());
        }
    }
    return error.getCode();
}

// The order and width of the writes are the protocol: the Collector reads them by position. Each
// part is flushed before its answer is read, because output is buffered and the wait would
// otherwise be for a reply to data not yet sent. A declining answer throws from
// handleHandshakeResponse, so the later parts are not sent.
void Client::performHandshake(int32_t reason) {
    util::SocketConnection& connection = *m_connection;
    const bool debug = isHandshakeDebug();
    const int32_t major = util::getVersionMajor();
    const int32_t minor = util::getVersionMinor();
    const int32_t revision = util::getVersionRevision();
    const int32_t build = util::getVersionBuild();
    if (debug) {
        logMessage(util::Log::kDebug, "Client::connect: sending 1st part of handshake %d %d %d %d %d",
                   kHandshakeStart, major, minor, revision, build);
    }
    // Five 32-bit integers, 20 bytes in all: the start marker followed by the four version
    // numbers.
    connection.writeInt(kHandshakeStart);
    connection.writeInt(major);
    connection.writeInt(minor);
    connection.writeInt(revision);
    connection.writeInt(build);
    connection.flush();
    if (debug) {
        logMessage(util::Log::kDebug, "Client::connect: waiting for response to 1st part");
    }
    handleHandshakeResponse(connection.readInt());

    // The environment's, not the process's: a VM that loads the agent has not taken its locale yet.
    const util::String charset = util::getLocaleCodeset();
    // An undetermined charset does not stop the handshake; the empty name is sent and the
    // Collector's reply still sets the charset.
    if (charset.isEmpty()) {
        logMessage(util::Log::kWarning, "Could not determine charset");
    }
    const util::String agentName = m_configuration->getAgentName();
    const util::String hostName = m_agent->getCurrentHostName();
    const int32_t pid = static_cast<int32_t>(getpid());
    const util::String osName = m_agent->getBuildProperty("build.os.name");
    // Architecture and word size are the build's own.
    const char* architecture = util::getBuildArchName();
    const int32_t wordSize = util::getBuildBits();
    const int32_t agentType = getAgentType();
    const int32_t channelType = getClientType();
    const int64_t startTime = m_agent->getStartTime();
    if (debug) {
        logMessage(util::Log::kDebug,
                   "Client::connect: sending 2nd part of handshake %s %s %s %d %s %s %i %i %i %i %lld",
                   charset.c_str(), agentName.c_str(), hostName.c_str(), pid, osName.c_str(), architecture,
                   wordSize, agentType, reason, channelType, static_cast<long long>(startTime));
    }
    // Sent as ASCII because no charset is agreed yet. The reply has to be applied before the first
    // writeString below, which encodes its text with it.
    connection.writeAsciiString(charset.c_str());
    connection.flush();
    connection.setCharset(connection.readShort());

    connection.writeString(agentName.c_str());
    connection.writeString(hostName.c_str());
    connection.writeInt(pid);
    connection.writeString(osName.c_str());
    connection.writeString(architecture);
    connection.writeInt(wordSize);
    // The agent type takes a single byte, unlike the integers around it. Widening it would shift
    // every field after it.
    connection.writeByte(agentType);
    connection.writeInt(reason);
    connection.writeInt(channelType);
    connection.writeLong(startTime);
    connection.flush();
    if (debug) {
        logMessage(util::Log::kDebug, "Client::connect: waiting for response to 2nd part");
    }
    handleHandshakeResponse(connection.readInt());

    sendHandshakeProperties(reason);
    connection.flush();
}

// An override has to write the entry count itself before calling sendProperties. No flush is
// needed here, since performHandshake flushes right after this call.
void Client::sendHandshakeProperties(int32_t) {
    m_connection->writeInt(0);
}

int Client::finishHandshake(int32_t) {
    if (isHandshakeDebug()) {
        logMessage(util::Log::kDebug, "Client::finishHandshake: waiting for response to last part");
    }
    // This is the third answer of the handshake, after those to the two parts, and it can still
    // decline the channel by throwing.
    handleHandshakeResponse(m_connection->readInt());
    return kStatusOk;
}

void Client::handleHandshakeResponse(int32_t status) {
    const bool debug = isHandshakeDebug();
    // Recorded before the switch throws, so that describeFailure can report the raw answer, such
    // as 401, which the status code 70024 alone does not tell. The lock covers only this block and
    // is free again before connect's handler stores the last error.
    if (status != kResponseOk && status != kResponseLowMemory && status != kResponseAgentLimitReached) {
        // Every other answer declines the channel (raised below).
        util::AutoLock<util::Mutex> lock(m_lastErrorMutex);
        m_declined = true;
        m_declinedAnswer = status;
    }
    switch (status) {
        case kResponseOk:
            if (debug) {
                logMessage(util::Log::kDebug, "Client::handleHandshakeResponse: got RESPONSE_OK");
            }
            return;
        // The retry flag is left untouched: this refusal is temporary and has a status code of its
        // own.
        case kResponseInvalidRequest:
            if (debug) {
                logMessage(util::Log::kDebug, "Client::handleHandshakeResponse: got RESPONSE_INVALIDREQUEST");
            }
            throw util::ConnectionError(
                "Could not register agent with collector as the collector temporarily declined service",
                kStatusDeclinedForNow);
        case kResponseVersionMismatch:
            if (debug) {
                logMessage(util::Log::kDebug,
                           "Client::handleHandshakeResponse: got RESPONSE_VERSIONMISMATCH");
            }
            throw util::ConnectionError("Could not register agent with collector due to a version mismatch",
                                        kStatusDeclined);
        case kResponseLowMemory:
            if (debug) {
                logMessage(util::Log::kDebug, "Client::handleHandshakeResponse: got RESPONSE_LOWMEMORY");
            }
            return;
        case kResponseAgentLimitReached:
            if (debug) {
                logMessage(util::Log::kDebug,
                           "Client::handleHandshakeResponse: got RESPONSE_AGENT_LIMIT_REACHED");
            }
            return;
        case kResponseError:
            if (debug) {
                logMessage(util::Log::kDebug, "Client::handleHandshakeResponse: got RESPONSE_ERR");
            }
            // Of all the answers only this one clears the retry flag. Nothing in connect sets it
            // again, so it stays cleared across later attempts until setRetryAllowed is called
            // with true.
            setRetryAllowed(false);
            throw util::ConnectionError(
                "Could not register agent with collector as the collector declined service", kStatusDeclined);
        // An answer outside the known set declines the channel, so a new Collector code is not
        // mistaken for consent. An answer of 503, for example, ends with status 70024 and the
        // number 503 in the text.
        default:
            if (debug) {
                logMessage(util::Log::kDebug, "Client::handleHandshakeResponse: got unknown response code %d",
                           status);
            }
            throw util::ConnectionError(
                kStatusDeclined, "Could not register agent with collector due to unknown response code %d",
                status);
    }
}

}  // namespace agent
