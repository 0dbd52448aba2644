#pragma once

#include <cstdint>
#include <functional>

#include "util/String.h"
#include "util/Version.h"

namespace util {
class Connection;
class Log;
class TimeProvider;
}  // namespace util

namespace agent {
namespace zagent {

// The opening exchange on a channel between a zLocal Agent (the client, the side that connects) and a
// zRemote Agent (the server). Both sides send their version; the client names the channel type it wants and
// sends a name, its process id and two time values, then (depending on the versions) its platform
// properties and its processor count. The record keeps what was exchanged.
//
// Wire (big-endian; a text is int16 charset, int32 byte length, the bytes):
//   client: version major, minor, revision, build (int32 each), channel type (int32), name (text),
//           process id (int32), tick count (int64), second time value (int64)
//   server: version major, minor, revision, build, the channel type it read (int32 each)
//   client, when both sides are at least 6.1: OS name, machine, OS version, build description, platform
//           (texts), and when the client is at least 6.2.0.1127 the processor count (int16)
// Each side sends its own build's version (writeVersion).
//
// A text is at most kMaxTextLength bytes: the server refuses longer ones and the client cuts what it sends
// to that length. Every read waits at most the connection's socket time-out.
//
// One record serves one handshake on one connection, on one thread: the caller sets the channel type and the
// name (and, when wanted, the process id and the second time value), runs one side and reads the results.
class ZHandshake {
public:
    static constexpr int32_t kMaxTextLength = 100;
    static constexpr int32_t kMinChannelType = 1;
    static constexpr int32_t kMaxChannelType = 5;
    // The channel type of the launcher's bootstrap channel.
    static constexpr int32_t kBootstrapChannel = 4;
    static constexpr const char* kPlatform = "z/OS";

    ZHandshake();
    virtual ~ZHandshake();
    ZHandshake(const ZHandshake&) = delete;
    ZHandshake& operator=(const ZHandshake&) = delete;

    // The version of this build; written (four int32) when a connection is given.
    virtual util::Version writeVersion(util::Connection* connection);

    // The peer's version: four int32.
    util::Version readVersion(util::Connection& connection);
    // A text of at most kMaxTextLength bytes; the length -1 (a null text) gives the empty text. A longer or
    // another negative length raises util::ConnectionError before anything is read or allocated for it.
    util::String readHandshakeString(util::Connection& connection);
    // The client's platform texts (each cut to kMaxTextLength bytes) / the server's reading of them.
    void writeProperties(util::Connection& connection);
    void readProperties(util::Connection& connection);
    // The configured processor count, held in the int16 range, stored and written / read and stored.
    void writeProcessorCount(util::Connection& connection);
    void readProcessorCount(util::Connection& connection);

    // The client side. False (logged) for a null connection, a refused version or channel type and any
    // connection failure; true when the exchange completed, with isTypeAccepted telling whether the server
    // confirmed the requested type. log and timeProvider may be null (nothing logged; tick count kept).
    bool clientHandshake(util::Connection* connection, util::Log* log, util::TimeProvider* timeProvider);
    // The server side. False (logged) for an unsupported client version or channel type, a malformed text
    // and any connection failure; nothing is written to a refused client. log may be null.
    bool serverHandshake(util::Connection* connection, util::Log* log, int64_t serverTimeValue);

    // Channel type 1 needs a client of at least 6.3.10; every other type is supported at any version.
    static bool isVersionSupported(const util::Version& version, int32_t channelType);
    static bool isChannelTypeValid(int32_t channelType) {
        return channelType >= kMinChannelType && channelType <= kMaxChannelType;
    }
    // "<name>.<process id>".
    util::String getConnectionId() const;
    static util::String joinWithDot(const util::String& first, const util::String& second);
    // "<OS name> <architecture> <bits>-bit" of this build, for example "Linux x86 32-bit".
    static util::String describeBuild();

    int32_t getChannelType() const { return m_channelType; }
    void setChannelType(int32_t type) { m_channelType = type; }
    const util::String& getName() const { return m_name; }
    void setName(const util::String& name) { m_name = name; }
    int32_t getProcessId() const { return m_processId; }
    void setProcessId(int32_t processId) { m_processId = processId; }
    int64_t getTickCount() const { return m_tickCount; }
    int64_t getSecondTimeValue() const { return m_secondTimeValue; }
    void setSecondTimeValue(int64_t value) { m_secondTimeValue = value; }
    int64_t getServerTimeValue() const { return m_serverTimeValue; }
    // The client's properties, read on the server.
    const util::String& getOsName() const { return m_osName; }
    const util::String& getMachine() const { return m_machine; }
    const util::String& getOsVersion() const { return m_osVersion; }
    const util::String& getPlatform() const { return m_platform; }
    const util::String& getBuildDescription() const { return m_buildDescription; }
    int16_t getProcessorCount() const { return m_processorCount; }
    bool isTypeAccepted() const { return m_typeAccepted; }
    // On the client its own version, on the server the client's.
    const util::Version& getLocalAgentVersion() const { return m_localAgentVersion; }
    // On the client the server's version.
    const util::Version& getRemoteAgentVersion() const { return m_remoteAgentVersion; }

protected:
    // The four numbers of a version, when a connection is given.
    static void sendVersion(util::Connection* connection, const util::Version& version);
    util::Log* getLog() const { return m_log; }

private:
    bool isLoggable(int32_t level) const;
    void logMessage(int32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    // A text cut to kMaxTextLength bytes, in the connection's charset.
    static void writeHandshakeString(util::Connection& connection, const char* text);
    // Keeps the log and runs one side: without a connection it logs noConnectionText; a connection failure
    // ends it with the logged failure. Both return false.
    bool runSide(util::Connection* connection, util::Log* log, const char* noConnectionText,
                 const std::function<bool()>& side);
    bool runClient(util::Connection& connection, util::TimeProvider* timeProvider);
    bool runServer(util::Connection& connection, int64_t serverTimeValue);

    int32_t m_channelType;
    util::String m_name;
    int32_t m_processId;
    util::Log* m_log;
    int64_t m_tickCount;
    int64_t m_secondTimeValue;
    int64_t m_serverTimeValue;
    util::String m_osName;
    util::String m_machine;
    util::String m_osVersion;
    util::String m_platform;
    util::String m_buildDescription;
    int16_t m_processorCount;
    bool m_typeAccepted;
    util::Version m_localAgentVersion;
    util::Version m_remoteAgentVersion;
};

}  // namespace zagent
}  // namespace agent
