/*
 * Carries out both halves of the exchange that opens a channel: one path greets, reads the answer
 * and then sends platform details, the other checks the greeting, answers and reads those details.
 * Both public entry points go through runSide, which stores the log, rejects a null connection and
 * turns a ConnectionError into a false result. The write and read helpers work in pairs whose
 * field order must stay identical, because the stream carries no field names. After a failure the
 * members may hold the part that got through.
 */
#include "agent/zagent/ZHandshake.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "util/Connection.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/TimeProvider.h"

namespace agent {
namespace zagent {

namespace {

// The first version that sends (and reads) the processor count.
const util::Version kProcessorCountVersion(6, 2, 0, 1127);

const char* const kInvalidLength = "invalid length while reading handshake.";

// At least 6.1: a side that knows the platform properties.
bool knowsProperties(const util::Version& version) {
    return version.getMajor() > 6 || (version.getMajor() == 6 && version.getMinor() >= 1);
}

// The properties travel only when both sides know them: the client sends them when it sees a server of at
// least 6.1, the server reads them when it sees a client of at least 6.1, so each side checks both versions
// and neither leaves unread bytes in the stream nor waits for bytes that never come.
bool exchangesProperties(const util::Version& client, const util::Version& server) {
    return knowsProperties(client) && knowsProperties(server);
}

// At least 5.6: the oldest server the client talks to.
bool isServerSupported(const util::Version& version) {
    // Under major 5 the minor must exceed 5, so 5.5 is refused and 5.6 accepted. From major 6 on
    // the minor is not looked at.
    return version.getMajor() > 5 || (version.getMajor() == 5 && version.getMinor() > 5);
}

// Both sides pass the client's version here, so they agree on whether the last field exists:
// 6.2.0.1126 leaves the count out, 6.2.0.1127 includes it.
bool sendsProcessorCount(const util::Version& version) {
    return version.compare(kProcessorCountVersion) >= 0;
}

}  // namespace

// A process id of 0 means that none was set; clientHandshake relies on this to fill in the real
// one.
ZHandshake::ZHandshake()
    : m_channelType(0),
      m_processId(0),
      m_log(nullptr),
      m_tickCount(0),
      m_secondTimeValue(0),
      m_serverTimeValue(0),
      m_processorCount(0),
      m_typeAccepted(false) {}

ZHandshake::~ZHandshake() = default;

bool ZHandshake::isLoggable(int32_t level) const {
    return m_log != nullptr && m_log->isLoggable(level);
}

// Checks the level itself, so plain arguments can be logged directly. Callers ask isLoggable first
// where a version has to be turned into text, which would otherwise be built for nothing.
void ZHandshake::logMessage(int32_t level, const char* format, ...) const {
    if (!isLoggable(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(level, format, args);
    va_end(args);
}

void ZHandshake::sendVersion(util::Connection* connection, const util::Version& version) {
    if (connection != nullptr) {
        connection->writeInt(version.getMajor());
        connection->writeInt(version.getMinor());
        connection->writeInt(version.getRevision());
        connection->writeInt(version.getBuild());
    }
}

// Virtual, so a subclass can announce another version. runClient and runServer decide about the
// properties from the returned value, so it has to match what was put on the wire.
util::Version ZHandshake::writeVersion(util::Connection* connection) {
    const util::Version version(util::getVersionMajor(), util::getVersionMinor(), util::getVersionRevision(),
                                util::getVersionBuild());
    sendVersion(connection, version);
    if (isLoggable(util::Log::kFine)) {
        logMessage(util::Log::kFine, "Wrote version[%s]", version.toString().c_str());
    }
    return version;
}

util::Version ZHandshake::readVersion(util::Connection& connection) {
    // Each number is read in its own statement because C++ does not fix the order in which
    // function arguments are evaluated; four readInt calls inside the constructor call could mix
    // up the parts.
    const int32_t major = connection.readInt();
    const int32_t minor = connection.readInt();
    const int32_t revision = connection.readInt();
    const int32_t build = connection.readInt();
    const util::Version version(major, minor, revision, build);
    if (isLoggable(util::Log::kFine)) {
        logMessage(util::Log::kFine, "Read  version[%s]", version.toString().c_str());
    }
    return version;
}

util::String ZHandshake::readHandshakeString(util::Connection& connection) {
    connection.readShort();  // the writer's charset: the texts of the handshake are taken as they are
    const int32_t length = connection.readInt();
    // Has to come before the test for negative lengths, which would treat this null text as an
    // error.
    if (length == -1) {
        return util::String();
    }
    if (length < 0) {
        throw util::ConnectionError(kInvalidLength, util::Connection::kStatusProtocolError);
    }
    // The length comes from the peer and the buffer below holds exactly kMaxTextLength bytes: 100
    // fills it, 101 is refused.
    if (length > kMaxTextLength) {
        throw util::ConnectionError(kInvalidLength);
    }
    char buffer[kMaxTextLength];
    connection.receiveExact(buffer, length, false);
    return util::String(buffer, length);
}

void ZHandshake::writeHandshakeString(util::Connection& connection, const char* text) {
    // strnlen stops at the limit, so a text of 130 bytes goes out as its first 100 and
    // readHandshakeString accepts it. The cut counts bytes, not characters.
    const size_t length = strnlen(text, static_cast<size_t>(kMaxTextLength));
    connection.writeString(text, static_cast<int32_t>(length), connection.getCharset());
}

util::String ZHandshake::describeBuild() {
    util::String text;
    text.format("%s %s %d-bit", util::getBuildOsName(), util::getBuildArchName(),
                static_cast<int>(util::getBuildBits()));
    return text;
}

// One buffer serves three lookups, so each text must be written before the next lookup overwrites
// it. The order is the one in which readProperties stores the texts; adding, dropping or moving
// one here needs the same change there.
void ZHandshake::writeProperties(util::Connection& connection) {
    char buffer[256];
    util::PlatformInfo::getOsName(buffer, sizeof buffer);
    writeHandshakeString(connection, buffer);
    util::PlatformInfo::getMachine(buffer, sizeof buffer);
    writeHandshakeString(connection, buffer);
    util::PlatformInfo::getOsVersion(buffer, sizeof buffer);
    writeHandshakeString(connection, buffer);
    writeHandshakeString(connection, describeBuild().c_str());
    writeHandshakeString(connection, kPlatform);
    logMessage(util::Log::kFine, "Wrote the properties");
}

// Members are assigned as the texts arrive, so a ConnectionError halfway leaves the earlier ones
// set and the later ones as they were.
void ZHandshake::readProperties(util::Connection& connection) {
    m_osName = readHandshakeString(connection);
    m_machine = readHandshakeString(connection);
    m_osVersion = readHandshakeString(connection);
    m_buildDescription = readHandshakeString(connection);
    m_platform = readHandshakeString(connection);
    logMessage(util::Log::kFine, "Read the properties");
}

void ZHandshake::writeProcessorCount(util::Connection& connection) {
    char buffer[32];
    util::PlatformInfo::getProcessorCount(buffer, sizeof buffer);
    // "Unknown" reads as 0; a count beyond the field is sent as the largest one it holds.
    long count = std::strtol(buffer, nullptr, 10);
    // A negative count becomes 0 and 40000 becomes 32767; a plain cast to int16_t would turn 40000
    // into -25536.
    if (count < 0) {
        count = 0;
    } else if (count > INT16_MAX) {
        count = INT16_MAX;
    }
    m_processorCount = static_cast<int16_t>(count);
    connection.writeShort(m_processorCount);
}

void ZHandshake::readProcessorCount(util::Connection& connection) {
    m_processorCount = connection.readShort();
}

bool ZHandshake::clientHandshake(util::Connection* connection, util::Log* log,
                                 util::TimeProvider* timeProvider) {
    // Cleared before anything can fail, so an aborted attempt does not show the acceptance of an
    // earlier one.
    m_typeAccepted = false;
    if (connection != nullptr && m_processId == 0) {
        m_processId = static_cast<int32_t>(::getpid());
    }
    // The lambda dereferences the connection, which works because runSide returns on null before
    // calling it.
    return runSide(connection, log, "Client handshake failed due to an invalid connection.",
                   [&] { return runClient(*connection, timeProvider); });
}

bool ZHandshake::runClient(util::Connection& connection, util::TimeProvider* timeProvider) {
    m_localAgentVersion = writeVersion(&connection);
    connection.writeInt(m_channelType);
    writeHandshakeString(connection, m_name.c_str());
    connection.writeInt(m_processId);
    if (timeProvider != nullptr) {
        m_tickCount = timeProvider->getTicks();
    }
    connection.writeLong(m_tickCount);
    connection.writeLong(m_secondTimeValue);
    logMessage(util::Log::kFine, "Client handshake TickCount=%lld", static_cast<long long>(m_tickCount));
    // The server answers only after it has read the greeting through the second time value, so
    // buffered bytes have to leave before the read below; otherwise both sides would wait for each
    // other.
    connection.flush();

    logMessage(util::Log::kFine, "reading zRemoteAgent version....");
    m_remoteAgentVersion = readVersion(connection);
    if (isLoggable(util::Log::kFine)) {
        logMessage(util::Log::kFine, "zRemoteAgent version[%s]", m_remoteAgentVersion.toString().c_str());
    }
    logMessage(util::Log::kFine, "reading channel type....");
    const int32_t answer = connection.readInt();
    logMessage(util::Log::kFine, "...channel type=%i", answer);

    // Runs before the version check further down. A server below 5.6 is also below 6.1, so it is
    // sent no properties before it is refused.
    if (exchangesProperties(m_localAgentVersion, m_remoteAgentVersion)) {
        writeProperties(connection);
        if (sendsProcessorCount(m_localAgentVersion)) {
            writeProcessorCount(connection);
        }
        connection.flush();
    } else if (!knowsProperties(m_remoteAgentVersion) && m_channelType == 1 &&
               isLoggable(util::Log::kWarning)) {
        logMessage(util::Log::kWarning,
                   "The zRemote Agent version[%s] is less than 06.01.00. Certain subagent properties will be "
                   "incorrect.",
                   m_remoteAgentVersion.toString().c_str());
    }

    if (!isServerSupported(m_remoteAgentVersion)) {
        if (isLoggable(util::Log::kSevere)) {
            logMessage(
                util::Log::kSevere,
                "Invalid handshake received. Version[%s] is not supported. Upgrade your zRemote agent. "
                "Connection aborted.",
                m_remoteAgentVersion.toString().c_str());
        }
        return false;
    }
    if (!isChannelTypeValid(m_channelType)) {
        logMessage(util::Log::kSevere,
                   "Invalid handshake received. Invalid type[%i[ of channel trying to connect. Connection "
                   "aborted.",
                   answer);
        return false;
    }
    // A different answer is not a failure: asking for type 2 and reading 3 still returns true, so
    // callers have to look at isTypeAccepted as well.
    m_typeAccepted = answer == m_channelType;
    if (isLoggable(util::Log::kFine)) {
        logMessage(util::Log::kFine,
                   "zRemoteAgent handshake rcvd %i, %s, %i, response, type[%i]=%i, zRemoteAgent version[%s].",
                   m_channelType, m_name.c_str(), m_processId, m_channelType, answer,
                   m_remoteAgentVersion.toString().c_str());
    }
    return true;
}

bool ZHandshake::serverHandshake(util::Connection* connection, util::Log* log, int64_t serverTimeValue) {
    return runSide(connection, log, "Server handshake failed due to an invalid connection.",
                   [&] { return runServer(*connection, serverTimeValue); });
}

bool ZHandshake::runSide(util::Connection* connection, util::Log* log, const char* noConnectionText,
                         const std::function<bool()>& side) {
    // Stored first because logMessage writes through this member, also for the null connection
    // just below.
    m_log = log;
    if (connection == nullptr) {
        logMessage(util::Log::kSevere, "%s", noConnectionText);
        return false;
    }
    // Only ConnectionError becomes false; another type of exception passes through to the caller.
    try {
        return side();
    } catch (const util::ConnectionError& e) {
        logMessage(
            util::Log::kSevere,
            "Invalid handshake received. Unknown connection exception(%s) occurred. Connection aborted.",
            e.what());
        return false;
    }
}

// Here m_localAgentVersion holds the client's version, while the server's own stays in a local
// variable and m_remoteAgentVersion is not touched. Version and type are checked before the rest
// of the greeting is read, so a refused client leaves the name, process id and time values
// unchanged.
bool ZHandshake::runServer(util::Connection& connection, int64_t serverTimeValue) {
    m_localAgentVersion = readVersion(connection);
    m_channelType = connection.readInt();
    if (!isVersionSupported(m_localAgentVersion, m_channelType)) {
        if (isLoggable(util::Log::kSevere)) {
            logMessage(util::Log::kSevere,
                       "Invalid handshake received. Version[%s] is not supported. Upgrade your zLocal agent. "
                       "Connection aborted.",
                       m_localAgentVersion.toString().c_str());
        }
        return false;
    }
    if (!isChannelTypeValid(m_channelType)) {
        logMessage(util::Log::kSevere,
                   "Invalid handshake received. Invalid type[%i] of channel trying to connect. Connection "
                   "aborted.",
                   m_channelType);
        return false;
    }
    m_name = readHandshakeString(connection);
    logMessage(util::Log::kFine, "Server handshake, hostName=%s", m_name.c_str());
    m_processId = connection.readInt();
    m_tickCount = connection.readLong();
    m_secondTimeValue = connection.readLong();
    m_serverTimeValue = serverTimeValue;
    logMessage(util::Log::kFine, "Server handshake TickCount=%lld", static_cast<long long>(m_tickCount));

    const util::Version ownVersion = writeVersion(&connection);
    connection.writeInt(m_channelType);
    // The client waits for this answer before it sends its properties, so it has to go out before
    // readProperties starts to read.
    connection.flush();

    // An older client sends no properties, so none are read and the handshake still succeeds; the
    // property members keep the values they had.
    if (!knowsProperties(m_localAgentVersion)) {
        if (isLoggable(util::Log::kWarning)) {
            logMessage(
                util::Log::kWarning,
                "The zLocal Agent version[%s] is less than 06.01.00. Certain subagent properties will be "
                "incorrect.",
                m_localAgentVersion.toString().c_str());
        }
    } else if (exchangesProperties(m_localAgentVersion, ownVersion)) {
        readProperties(connection);
        if (sendsProcessorCount(m_localAgentVersion)) {
            readProcessorCount(connection);
        }
    }
    if (isLoggable(util::Log::kFine)) {
        logMessage(util::Log::kFine, "server handshake recv %i, %s, %i, zLocal Agent version[%s].",
                   m_channelType, m_name.c_str(), m_processId, m_localAgentVersion.toString().c_str());
    }
    return true;
}

bool ZHandshake::isVersionSupported(const util::Version& version, int32_t channelType) {
    if (channelType != 1) {
        return true;
    }
    // For type 1, 6.3.9 is refused while 6.3.10, 6.4.0 and 7.0.0 pass. A lower number counts only
    // when those above it are equal to the limit, and the build number plays no part.
    return version.getMajor() > 6 || (version.getMajor() == 6 && version.getMinor() > 3) ||
           (version.getMajor() == 6 && version.getMinor() == 3 && version.getRevision() > 9);
}

// The name HOSTA and the process id 4711 give HOSTA.4711. On the server both parts come from the
// client, so the result is meaningful only after the greeting was read.
util::String ZHandshake::getConnectionId() const {
    return joinWithDot(m_name, util::String::valueOf(m_processId));
}

util::String ZHandshake::joinWithDot(const util::String& first, const util::String& second) {
    util::String text(first);
    text.append('.');
    text.append(second);
    return text;
}

}  // namespace zagent
}  // namespace agent
