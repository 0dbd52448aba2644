/*
 * Drives the agent's end of the control channel: it writes the handshake map, reads command
 * frames, sends answers and decodes command payloads. A command's payload is received whole into a
 * buffer by readPayload, and the payload readers then consume that buffer field by field without
 * touching the connection. The write primitives share m_answered with the command loop, which uses
 * it to tell whether a failed command still needs an answer. Counts are checked by requireItems
 * against the bytes left before a reader loops over them, so a short payload raises an exception
 * early.
 */
#include "agent/ControllerClient.h"

#include <algorithm>
#include <memory>

#include "agent/AgentParameters.h"
#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/OptionConversions.h"
#include "agent/communication/ByteBuffer.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/String.h"

namespace agent {

// The handler is built with m_pool.get(), so m_pool has to stay declared before m_logFileHandler.
// Destruction runs in reverse, which lets the handler and its mutex go before the pool they live
// on.
ControllerClient::ControllerClient(BaseAgent* agent, Configuration* configuration, Controller* controller)
    : Client(agent, configuration),
      m_pool(nullptr, kPoolName),
      m_logFileHandler(agent != nullptr ? agent->getLog() : nullptr, m_pool.get()),
      m_agentProperties(new util::Properties(true)),
      m_controller(controller),
      m_commandConnection(&getConnection()),
      m_answered(false) {
    // The channel waits long for the next command; the handshake and every later read use this time-out.
    setSocketTimeout(kSocketTimeout);
}

ControllerClient::~ControllerClient() {
    delete m_agentProperties;
}

// ---- handshake

void ControllerClient::sendHandshakeProperties(int32_t) {
    const bool debug = isHandshakeDebug();
    if (debug) {
        logMessage(util::Log::kDebug, "ControllerClient::sendHandshakeProperties");
    }
    // A copy, so that the count matches the entries and the map's lock is not held while writing.
    util::Properties properties(false);
    properties.putAll(*m_agentProperties);
    if (debug) {
        logMessage(util::Log::kDebug, "ControllerClient::writeAgentProperties: sending %d properties",
                   static_cast<int>(properties.size()));
    }
    // The handshake goes out on the channel's own connection, even when useConnection has set
    // another one for the commands.
    util::SocketConnection& connection = getConnection();
    connection.writeInt(static_cast<int32_t>(properties.size()));
    for (const auto& entry : properties) {
        if (debug) {
            // Only the log line gets the masked value; the Collector is sent the value as stored.
            logMessage(util::Log::kDebug, "ControllerClient::writeAgentProperties() key:'%s' value:'%s'",
                       entry.getKey().c_str(), maskOptionValue(entry.getKey(), entry.getValue()).c_str());
        }
        connection.writeString(entry.getKey().c_str());
        connection.writeString(entry.getValue().c_str());
    }
}

void ControllerClient::setAgentProperty(const util::String& key, const util::String& value) {
    m_agentProperties->put(key, value);
}

// Entries already in out under other keys remain, because out is not emptied first.
void ControllerClient::getAgentProperties(util::Properties& out) const {
    out.putAll(*m_agentProperties);
}

// ---- channel primitives

void ControllerClient::readCommand(int32_t& code, int32_t& value, int32_t& size) {
    code = m_commandConnection->readInt();
    value = m_commandConnection->readInt();
    size = m_commandConnection->readInt();
}

std::unique_ptr<communication::ByteBuffer> ControllerClient::readPayload(int32_t size) {
    if (size < 0) {
        throw util::OutOfRangeException();
    }
    const uint32_t total = static_cast<uint32_t>(size);
    std::unique_ptr<util::Bin> bytes(new util::Bin());
    uint32_t received = 0;
    while (received < total) {
        // With size 200000 the storage grows to 65536, then 131072, then 200000 bytes. The minimum
        // caps each step at total, so room and the difference passed to receiveExact fit an int32.
        // A size of 0 skips the loop and gives an empty buffer.
        const uint32_t room =
            static_cast<uint32_t>(std::min<uint64_t>(total, std::max<uint64_t>(kPayloadStep, 2ULL * received)));
        bytes->setLength(room);
        // getData is called anew after each setLength, so the address is that of the grown
        // storage, and received skips the part already filled.
        m_commandConnection->receiveExact(reinterpret_cast<char*>(bytes->getData() + received),
                                          static_cast<int32_t>(room - received), false);
        received = room;
    }
    return std::unique_ptr<communication::ByteBuffer>(new communication::ByteBuffer(std::move(bytes)));
}

void ControllerClient::writeInt(int32_t value) {
    // Set before the write, here and in the other primitives: a write that fails midway may have
    // sent bytes already, and a second answer after them would break the framing.
    m_answered = true;
    m_commandConnection->writeInt(value);
}

void ControllerClient::writeLong(int64_t value) {
    m_answered = true;
    m_commandConnection->writeLong(value);
}

void ControllerClient::writeString(const char* text) {
    m_answered = true;
    m_commandConnection->writeString(text);
}

void ControllerClient::writeBytes(const void* bytes, int32_t length) {
    m_answered = true;
    m_commandConnection->writeBytes(bytes, length);
}

void ControllerClient::sendStatistics(int64_t a, int64_t b) {
    writeInt(-1);
    writeInt(-1);
    writeLong(-1);
    writeLong(a);
    writeLong(b);
}

// Writes to the connection directly instead of through a primitive, so it has to set m_answered
// itself.
void ControllerClient::writeNoLogFile() {
    m_answered = true;
    m_commandConnection->writeByte(0);
    m_commandConnection->flush();
}

void ControllerClient::writeRemoteLogFile(const util::Bin& bytes) {
    logMessage(util::Log::kFiner, "about to write remote agent log file, size=%i",
               static_cast<int>(bytes.getLength()));
    m_answered = true;
    m_commandConnection->writeBinBytes(bytes);
    m_commandConnection->flush();
    logMessage(util::Log::kFiner, "flushed remote agent log file");
}

// Reads nothing, despite its name: it sends the two values as the answer.
void ControllerClient::readCloudDetection(int32_t cloudKind, int32_t hypervisorKind) {
    writeInt(cloudKind);
    writeInt(hypervisorKind);
    flush();
}

void ControllerClient::flush() {
    m_commandConnection->flush();
}

void ControllerClient::close() {
    m_commandConnection->close();
}

void ControllerClient::raiseCommandProtocolError(const char* text) {
    util::ConnectionError error(text, kStatusProtocolError);
    m_commandConnection->close();
    setLastError(error);
    throw error;
}

// ---- small payload readers

void ControllerClient::requireItems(const communication::ByteBuffer& buffer, int64_t count, uint32_t itemSize) {
    // The product is formed in 64 bits. In 32 bits, 1073741824 items of 4 bytes would wrap to 0
    // and pass the check. Items that exactly fill the rest of the buffer are accepted.
    if (count > 0 && static_cast<uint64_t>(count) * itemSize > buffer.remaining()) {
        throw communication::Buffer::BufferUnderflowException("buffer underflow: item count past the payload",
                                                              static_cast<int32_t>(buffer.position()),
                                                              static_cast<int32_t>(buffer.limit()));
    }
}

bool ControllerClient::isControllerDebug() const {
    const DebugFlags* flags = getConfiguration()->getDebugFlags();
    return flags != nullptr && flags->debugControllerNative.get() && isLoggable(util::Log::kDebug);
}

void ControllerClient::readLogLevels(communication::ByteBuffer& buffer, int32_t& consoleLevel,
                                     int32_t& fileLevel) {
    consoleLevel = buffer.getInt();
    fileLevel = buffer.getInt();
}

void ControllerClient::readMethodIdList(communication::ByteBuffer& buffer, util::Bitset& set) {
    const int32_t count = buffer.getInt();
    // Checked before the set is cleared, so a count past the payload leaves the old ids in place.
    requireItems(buffer, count, 2);
    set.clear();
    for (int32_t i = 0; i < count; ++i) {
        const int16_t id = buffer.getShort();
        // An id above 32767 arrives negative as an int16 and is skipped. The set's own size is a
        // further bound, since the caller may pass one smaller than kMethodIdLimit.
        if (id >= 0 && id < kMethodIdLimit && id < set.size()) {
            set.set(id);
        }
    }
}

int32_t ControllerClient::readSensorList(communication::ByteBuffer& buffer, util::RelaxedAtomic<int32_t>* list) {
    const int32_t count = buffer.getInt();
    if (count <= 0) {
        // Zeroing the first element is enough to empty the list, as readers stop at the first 0;
        // later elements keep their old values.
        const int32_t result = list[0] != 0 ? kListChanged : kListUnchanged;
        list[0] = 0;
        return result;
    }
    // The whole list is checked first, so that a list cut short leaves the stored one as it was.
    requireItems(buffer, count, 4);
    // One element is reserved for the end mark: 255 ids are all kept with the 0 at index 255,
    // while 256 ids are cut to 255.
    const int32_t kept = count < kSensorListSize ? count : kSensorListSize - 1;
    if (kept < count) {
        logMessage(util::Log::kWarning, "Sensor type list of %d entries cut to %d entries", static_cast<int>(count),
                   static_cast<int>(kept));
    }
    int32_t result = kListUnchanged;
    for (int32_t i = 0; i < count; ++i) {
        // Dropped ids are read too, so the buffer ends up past the whole list.
        const int32_t id = buffer.getInt();
        if (i < kept && list[i] != id) {
            list[i] = id;
            result = kListChanged;
        }
    }
    // Catches a list that only got shorter: with 5, 7, 9 stored and 5, 7 received, the loop
    // changes nothing, but the 9 becomes 0 here and the result is kListChanged.
    if (list[kept] != 0) {
        list[kept] = 0;
        result = kListChanged;
    }
    return result;
}

void ControllerClient::readTransactionSampling(communication::ByteBuffer& buffer, int32_t& first,
                                               int64_t& second) {
    first = buffer.getInt();
    second = buffer.getLong();
}

void ControllerClient::readAmbientSampling(communication::ByteBuffer& buffer, int32_t& value) {
    value = buffer.getInt();
}

template <typename Store>
void ControllerClient::readRecoveryBlob(communication::ByteBuffer& buffer, Store store) {
    std::unique_ptr<util::Bin> blob(new util::Bin());
    // The blob is read even when there is no recovery store, which keeps the buffer position right
    // for whatever follows.
    buffer.getBin(*blob);
    technology::shared::RecoveryInformation* recovery = getAgent()->getRecoveryInformation();
    if (!blob->isEmpty() && recovery != nullptr) {
        // release hands the blob to the store; in the other cases the unique_ptr frees it.
        store(*recovery, blob.release());
    }
}

void ControllerClient::readAgentConfigData(communication::ByteBuffer& buffer) {
    readRecoveryBlob(buffer, [](technology::shared::RecoveryInformation& store, util::Bin* blob) {
        store.setAgentConfigData(blob);
    });
}

void ControllerClient::readMethodRuleRealtimeCache(communication::ByteBuffer& buffer) {
    readRecoveryBlob(buffer, [](technology::shared::RecoveryInformation& store, util::Bin* blob) {
        store.setMethodRuleRealtimeCache(blob);
    });
}

void ControllerClient::readMeasureOverheadConfig(communication::ByteBuffer& buffer) {
    // Decoded whether or not debugging is on, so the payload is consumed either way.
    std::unique_ptr<util::Bitset> set(buffer.getBitset());
    if (isControllerDebug()) {
        logMessage(util::Log::kDebug, "Configure Overhead: %s", set->toString().c_str());
    }
}

std::unique_ptr<util::Properties> ControllerClient::readAgentOptions(communication::ByteBuffer& buffer) {
    const int32_t count = buffer.getInt();
    // Each pair takes at least its two length fields.
    requireItems(buffer, count, 4);
    std::unique_ptr<util::Properties> options(new util::Properties(false));
    util::String key;
    util::String value;
    for (int32_t i = 0; i < count; ++i) {
        buffer.getString16(key);
        buffer.getString16(value);
        options->put(key, value);
    }
    return options;
}

void ControllerClient::readSessionRecordingStart(communication::ByteBuffer& buffer, AgentParameters& parameters) {
    util::String text;
    // Read into a local first, so a payload that ends early leaves the parameter's text unchanged.
    buffer.getString16(text);
    parameters.replace(parameters.m_sessionRecordingText, text);
}

// A count of 0 and a negative count both give an empty list, not a null pointer.
std::unique_ptr<util::ArrayList<int>> ControllerClient::readIntList(communication::ByteBuffer& buffer) {
    const int32_t count = buffer.getInt();
    requireItems(buffer, count, 4);
    std::unique_ptr<util::ArrayList<int>> list(new util::ArrayList<int>(16));
    for (int32_t i = 0; i < count; ++i) {
        list->add(buffer.getInt());
    }
    return list;
}

// If the payload ends after the int64, first already holds the new value when the exception is
// raised.
void ControllerClient::readLongInt(communication::ByteBuffer& buffer, int64_t& first, int32_t& second) {
    first = buffer.getLong();
    second = buffer.getInt();
}

}  // namespace agent
