// The requests of the instrumentation channel after its handshake.

#include <cstdint>
#include <cstring>
#include <new>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/InstrumentorClient.h"
#include "util/Bitset.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/TextRef.h"

namespace agent {

namespace {

// registerSubAgent looks for this key in the caller's properties and adds it with the value below
// when it is absent.
constexpr const char* kAgentTypeKey = "agent.type";
constexpr const char* kSubAgentType = "sub";
// The text frame's header (int16 CCSID, int32 length) that request 28 counts into its length field.
constexpr int32_t kTextHeaderSize = 6;
constexpr int16_t kCcsidUtf8 = 1209;
// Request 28 subtype 0 carries three int64 values.
constexpr int16_t kTransformationStatisticsLength = 24;
// Largest count an int16 field carries.
constexpr int32_t kMaxInt16 = 0x7fff;

}  // namespace

// ---- ping

int InstrumentorClient::sendPingRequest() {
    // Without a connection nothing is written and the caller gets a status of its own, so it can
    // tell an unconnected channel from a ping that failed on the way.
    if (!isConnectedLocked()) {
        return kStatusPingNotConnected;
    }
    // Declared outside the try block, so the lock is still held when a handler below is entered,
    // and each handler has to release it itself.
    SocketLock lock(*this);
    try {
        util::SocketConnection& connection = getConnection();
        connection.writeInt(kRequestPing);
        connection.flush();
        // Request and answer are exchanged under one lock, so the integer read here belongs to
        // this ping and not to a request of another thread.
        if (connection.readInt() != kResponseOk) {
            // After an answer that is no status the stream is in an unknown state: the channel closes (the
            // connection error below returns 22), and the monitor reconnects on its next pass.
            raiseProtocolError("The Collector did not answer the ping with 200. Incompatible protocol?");
        }
        return kStatusOk;
    } catch (const util::ConnectionError& e) {
        // Released first, so that the logging and setLastError run without holding up other users
        // of the channel.
        lock.release();
        logMessage(util::Log::kFine, "sendPingRequest() --- EXCEPTION: rv:%d, info:<%s>", e.getCode(),
                   e.what());
        setLastError(e);
        return e.getCode();
    } catch (const std::bad_alloc&) {
        lock.release();
        logMessage(util::Log::kSevere, "InstrumentorClient::sendPingRequest(): Out of memory.");
        setLastError(util::ConnectionError("Out of memory.", kStatusNoMemory));
        return kStatusNoMemory;
    }
}

// Pings at once instead of waiting for the monitor's next turn. On failure it only signals the
// monitor, which leaves its timed wait early and reconnects on its own thread if it finds the
// channel unconnected. The caller gets false without waiting for that, and with no monitor running
// the wake does nothing.
bool InstrumentorClient::confirmConnection() {
    if (sendPingRequest() == kStatusOk) {
        return true;
    }
    wakeMonitor();
    return false;
}

// The monitor loop calls this on every kPingPasses-th connected pass and ignores the status. A
// failure is therefore logged here, and the reconnect follows from the connection check of a later
// pass.
int InstrumentorClient::ping() {
    const int status = sendPingRequest();
    if (status != kStatusOk) {
        logMessage(util::Log::kWarning,
                   "Instrumentation channel disconnected: server did not reply to ping request");
    }
    return status;
}

// ---- capability and event sets

void InstrumentorClient::sendPotentialSet(int32_t kind, const util::Bitset& set, bool withCode) {
    SocketLock lock(*this);
    util::SocketConnection& connection = getConnection();
    // With withCode false the message starts directly at the kind byte. That form fits only where
    // the peer already expects a set, because nothing in the bytes then names the request.
    if (withCode) {
        connection.writeInt(kRequestPotentialSet);
    }
    connection.writeByte(kind);
    connection.writeBitset(set);
    connection.flush();
}

// Sends nothing itself: it blocks until the peer delivers a set, so the message that leads to it
// must already have been flushed. The caller owns the returned set.
std::unique_ptr<util::Bitset> InstrumentorClient::readAllowedSet() {
    SocketLock lock(*this);
    return std::unique_ptr<util::Bitset>(getConnection().readBitset());
}

// Takes no lock, so the caller must hold a SocketLock over the whole call, as sendActiveSet does.
// Otherwise bytes of another request could land between the code, the kind and the set.
void InstrumentorClient::writeActiveSet(int32_t kind, const util::Bitset& set) {
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestActiveSet);
    connection.writeByte(kind);
    connection.writeBitset(set);
    connection.flush();
}

void InstrumentorClient::sendActiveSet(int32_t kind, const util::Bitset& set) {
    SocketLock lock(*this);
    writeActiveSet(kind, set);
}

// ---- development kit registrations

int32_t InstrumentorClient::registerMethodTransformation(int32_t id, const util::TextRef& text1,
                                                         const util::TextRef& text2, int32_t value,
                                                         const util::ArrayList<const util::TextRef*>& texts) {
    // Held from the request code to the answer, so that no other request gets between them.
    // Connection errors are not caught here and reach the caller.
    SocketLock lock(*this);
    util::SocketConnection& connection = getConnection();
    const int32_t count = texts.size();
    connection.writeInt(kRequestRegisterTransformation);
    connection.writeInt(id);
    connection.writeString(text1);
    connection.writeString(text2);
    connection.writeInt(value);
    connection.writeInt(count);
    for (int32_t i = 0; i < count; ++i) {
        const util::TextRef* text = texts.get(i);
        // A null entry still sends an empty text reference. Skipping it would leave fewer strings
        // than the count written above, and the peer would take later bytes for the missing one.
        connection.writeString(text != nullptr ? *text : util::TextRef());
    }
    connection.flush();
    return connection.readInt();
}

int32_t InstrumentorClient::registerExternalCall(int32_t id, const util::TextRef& text) {
    SocketLock lock(*this);
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestExternalCall);
    connection.writeInt(id);
    connection.writeString(text);
    connection.flush();
    return connection.readInt();
}

int32_t InstrumentorClient::sendIdList(int32_t id, const util::ArrayList<int32_t>& list) {
    const int32_t count = list.size();
    // Checked before the lock and the first write, so a refused list leaves the stream untouched.
    // A list of 32767 entries is still sent, one of 32768 throws.
    if (count > kMaxInt16) {
        // The count travels as an int16: a longer list cannot be framed.
        throw util::ConnectionError(kStatusProtocolError, "Id list of %d entries is too long to send", count);
    }
    SocketLock lock(*this);
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestIdList);
    connection.writeInt(id);
    connection.writeShort(static_cast<int16_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        connection.writeByte(list.get(i));
    }
    connection.flush();
    return connection.readInt();
}

int32_t InstrumentorClient::sendIdPair(int32_t id, int32_t value) {
    SocketLock lock(*this);
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestIdPair);
    connection.writeInt(id);
    connection.writeByte(value);
    connection.flush();
    return connection.readInt();
}

// ---- pseudo methods and statistics

util::ArrayList<int32_t> InstrumentorClient::requestPseudoMethods(int32_t argument) {
    // An empty result has several causes: no connection, an answer other than OK, or a count of
    // zero. Only the log tells the second one apart.
    util::ArrayList<int32_t> result;
    SocketLock lock(*this);
    if (!isConnected()) {
        return result;
    }
    logMessage(util::Log::kInfo, "Requesting pseudo methods from server...");
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestPseudoMethods);
    connection.writeInt(argument);
    connection.flush();
    if (connection.readInt() != kResponseOk) {
        logMessage(util::Log::kSevere, "Could not retrieve pseudo methods from server");
        return result;
    }
    const int32_t count = connection.readInt();
    // The limit is tested before any entry is read, so a misread count cannot make the loop wait
    // for, and store, a huge number of integers.
    if (count > kMaxPseudoMethods) {
        raiseProtocolError("Invalid number of pseudo methods received. Incompatible protocol?");
    }
    for (int32_t i = 0; i < count; ++i) {
        result.add(connection.readInt());
    }
    return result;
}

// The return value is always 0; a failed write shows up as an exception. No answer is read, so
// success means only that the request was flushed.
int InstrumentorClient::sendTransformationStatistics(int64_t classCount, int64_t averageMillis) {
    SocketLock lock(*this);
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestStatistics);
    connection.writeShort(kStatisticsTransformation);
    // The length must match the three writeLong calls below, 3 * 8 = 24 bytes. Adding or removing
    // a value means changing the constant as well.
    connection.writeShort(kTransformationStatisticsLength);
    connection.writeLong(classCount);
    connection.writeLong(averageMillis);
    connection.writeLong(getConfiguration()->getTransformationMaxAvgWait());
    connection.flush();
    return 0;
}

void InstrumentorClient::sendResourceExhausted(int32_t flags, const char* description, int32_t count,
                                               int32_t secondsSincePrevious, bool* answer1, bool* answer2,
                                               bool* answer3, bool* answer4) {
    // The length field counts the description's text frame; the description is cut so that it fits.
    const char* text = description != nullptr ? description : "";
    // At most 32767 - 6 = 32761 bytes are taken, so the length field below never exceeds 32767. A
    // 10-byte description gives 16 there, and a null one is sent as empty text and gives 6.
    const int32_t length = static_cast<int32_t>(strnlen(text, kMaxInt16 - kTextHeaderSize));
    SocketLock lock(*this);
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestStatistics);
    connection.writeShort(kStatisticsResourceExhausted);
    connection.writeShort(static_cast<int16_t>(length + kTextHeaderSize));
    connection.writeInt(flags);
    connection.writeString(text, length, kCcsidUtf8);
    connection.writeInt(count);
    connection.writeInt(secondsSincePrevious);
    connection.flush();
    bool* answers[] = {answer1, answer2, answer3, answer4};
    for (bool* answer : answers) {
        // Read even when the caller passed null for this answer. All four booleans must leave the
        // stream, or the next request would read a leftover one as its own answer.
        const bool value = connection.readBoolean();
        if (answer != nullptr) {
            *answer = value;
        }
    }
}

// ---- properties and sub-agents

void InstrumentorClient::sendAgentProperties(const util::Properties& properties) {
    // One snapshot gives both the count and the pairs, whatever other threads do to the map meanwhile.
    util::Properties snapshot(false);
    // Copied before the lock is taken, so the channel is not held during the copy.
    snapshot.putAll(properties);
    SocketLock lock(*this);
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestAgentProperties);
    connection.writeInt(static_cast<int32_t>(snapshot.size()));
    sendProperties(&snapshot);
    connection.flush();
}

// The agent's own map is updated first and keeps the new values even if sending throws. Only the
// properties passed in are sent, not the merged map.
void InstrumentorClient::updateAgentProperties(const util::Properties& properties) {
    getAgent()->getAgentProperties()->putAll(properties);
    sendAgentProperties(properties);
}

// Connection errors do not leave this method: they are logged, kept as the last error and turned
// into -1. Otherwise the result is the integer the peer answered.
int32_t InstrumentorClient::registerSubAgent(int32_t id, const util::Properties* properties) {
    util::Properties snapshot(false);
    if (properties != nullptr) {
        snapshot.putAll(*properties);
    }
    const util::String typeKey(kAgentTypeKey);
    const bool hasType = snapshot.containsKey(typeKey);
    SocketLock lock(*this);
    try {
        util::SocketConnection& connection = getConnection();
        connection.writeInt(kRequestRegisterSubAgent);
        connection.writeInt(id);
        // The count has to include the default type pair written below. Three properties without a
        // type are announced as 4, three that include one as 3, and null properties as 1.
        connection.writeInt(static_cast<int32_t>(snapshot.size()) + (hasType ? 0 : 1));
        if (!hasType) {
            writeProperty(kAgentTypeKey, kSubAgentType);
        }
        sendProperties(&snapshot);
        connection.flush();
        return connection.readInt();
    } catch (const util::ConnectionError& e) {
        lock.release();
        logMessage(util::Log::kWarning, "Failed to register subAgent: rv=%d, exception: %s", e.getCode(),
                   e.what());
        setLastError(e);
        return -1;
    }
}

void InstrumentorClient::setSubAgentStatus(int32_t id, int32_t status) {
    SocketLock lock(*this);
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestSubAgentStatus);
    connection.writeInt(id);
    connection.writeInt(status);
    connection.flush();
    // A refusal is only logged: the method returns normally and, unlike the ping, does not raise a
    // protocol error. Connection errors do reach the caller.
    if (connection.readInt() != kResponseOk) {
        logMessage(
            util::Log::kSevere,
            "Non-OK response from collector when updating sub agent status; protocol corruption likely");
    }
}

}  // namespace agent
