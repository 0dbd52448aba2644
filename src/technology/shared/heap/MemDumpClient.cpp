/*
 * Encodes heap dump records as a type byte followed by fields, with ids in a width that depends on
 * the agent type. Record methods work out their size, then pass a writing lambda through writeData
 * or writeControl to emit, which targets the connection or, when one is set, the spool. Data
 * records can be switched off by a debug flag, while control records still go out and ask for a
 * flush. sendSpool replays a spool through sendBytes and so through emit, which means that the
 * spool must no longer be set on this client by then.
 */
#include "technology/shared/heap/MemDumpClient.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "agent/BaseAgent.h"
#include "agent/ChannelWriter.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/shared/heap/HeapDumpSpool.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

namespace technology {
namespace shared {
namespace heap {

using agent::ChannelWriter;

namespace {

// Code units of a string value converted to big-endian per round.
constexpr int32_t kUnitChunk = 1024;

// A small record put together before it is written in one piece (the hot records of a heap dump: one call
// into the connection instead of one per field).
class RecordBytes {
public:
    // The width is fixed for the whole record, so the id calls need no width of their own.
    explicit RecordBytes(int32_t idBytes) : m_idBytes(idBytes) {}
    // Appends the lowest bytes of the value, most significant first: number(0x1234, 2) adds 0x12,
    // then 0x34. A count of 0 adds nothing, which is how id leaves out ids.
    RecordBytes& number(uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) {
            m_bytes[m_length++] = static_cast<uint8_t>(value >> (8 * i));
        }
        return *this;
    }
    RecordBytes& u1(int value) { return number(static_cast<uint64_t>(value), 1); }
    // The cast keeps the bit pattern, so -1 is written as ff ff.
    RecordBytes& u2(int16_t value) { return number(static_cast<uint16_t>(value), 2); }
    RecordBytes& u4(int32_t value) { return number(static_cast<uint32_t>(value), 4); }
    // An id in the channel's width (nothing for a width of 0).
    RecordBytes& id(int64_t value) { return number(static_cast<uint64_t>(value), m_idBytes); }
    void writeTo(util::Connection& connection) const {
        connection.writeBytes(m_bytes, static_cast<int32_t>(m_length));
    }

private:
    int32_t m_idBytes;
    // number does not check the bounds. The longest records built here take 21 bytes, for example
    // a type byte, two 8-byte ids and a 4-byte size; a longer one needs a larger array.
    uint8_t m_bytes[32];
    size_t m_length = 0;
};

}  // namespace

// An id width of -1 means not determined yet; getIdBytes settles it on first use.
MemDumpClient::MemDumpClient(agent::BaseAgent* agent, agent::Configuration* configuration)
    : Client(agent, configuration), m_idBytes(-1), m_spool(nullptr), m_truncatedStrings(0) {
    // The agent's stop breaks off the dump's exchanges.
    agent->addCommandChannel(this);
}

MemDumpClient::~MemDumpClient() {
    // The agent was given this pointer in the constructor, so it has to be withdrawn before the
    // object is gone.
    getAgent()->removeCommandChannel(this);
}

int32_t MemDumpClient::getClientType() {
    return kHeapDump;
}

int MemDumpClient::connect(int32_t reason) {
    // The base connect is evaluated first, so the handshake result is already known when
    // ChannelWriter receives the status.
    return ChannelWriter::coalesceOnceConnected(*this, Client::connect(reason));
}

int MemDumpClient::finishHandshake(int32_t reason) {
    if (isHandshakeDebug()) {
        logMessage(util::Log::kDebug, "MemDumpClient::finishHandshake");
    }
    // The base class does the handshake. Its failure status is returned as it is, and the success
    // line is logged only for kStatusOk.
    const int result = Client::finishHandshake(reason);
    if (result != kStatusOk) {
        return result;
    }
    logMessage(util::Log::kInfo, "Memory dump channel connected successfully ");
    return kStatusOk;
}

// ---- helpers

int32_t MemDumpClient::getIdBytes() {
    // The agent type is asked for only while the width is unknown, so the first call should come
    // after the type is settled. A type that is neither of the two gives 0, and records then carry
    // no ids.
    if (m_idBytes < 0) {
        const int32_t type = getAgentType();
        m_idBytes = type == kAgentTypeInt32Ids ? 4 : (type == kAgentTypeInt64Ids ? 8 : 0);
    }
    return m_idBytes;
}

// Has to produce the same bytes as RecordBytes::id, since both kinds of record share one stream
// and one size calculation.
void MemDumpClient::writeId(util::Connection& connection, int64_t id) {
    switch (getIdBytes()) {
        case 4:
            // Keeps the low 32 bits: the id 0x100000002 is written as 2.
            connection.writeInt(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(id))));
            break;
        case 8:
            connection.writeLong(id);
            break;
        default:
            break;
    }
}

// Missing flags mean that data is sent.
bool MemDumpClient::isDataSuppressed() const {
    const agent::DebugFlags* flags = getConfiguration()->getDebugFlags();
    return flags != nullptr && flags->debugNoMemDumpDataNative.get();
}

void MemDumpClient::logDataError(const char* writer, const util::ConnectionError& error) const {
    logMessage(util::Log::kFine, "ConnectionError at MemDumpClient::%s(): %s", writer, error.what());
}

// Adds the error code, which the line for data records leaves out.
void MemDumpClient::logControlError(const char* writer, const util::ConnectionError& error) const {
    logMessage(util::Log::kFine, "MemDumpClient::%s() --- EXCEPTION: rv:%d, info:<%s>", writer,
               error.getCode(), error.what());
}

// The one place where connection and spool part ways. The record size, the flush request and the
// failure handler matter only for the connection; the spool branch ignores them.
template <typename Write, typename Failed>
int MemDumpClient::emit(size_t recordBytes, bool flush, Write&& write, Failed&& failed) {
    if (m_spool == nullptr) {
        return ChannelWriter::write(*this, recordBytes, flush, std::forward<Write>(write),
                                    std::forward<Failed>(failed));
    }
    // The spool neither throws nor blocks; what it dropped shows in its failure.
    std::forward<Write>(write)(*m_spool);
    // The failure stays set, so each record after a loss reports it again. A loss may show up only
    // some records later, because output is buffered before it reaches the spool's limits.
    return m_spool->getFailure();
}

template <typename Write>
int MemDumpClient::writeData(const char* writer, size_t recordBytes, Write&& write) {
    if (isDataSuppressed()) {
        // Reports success, so a dump with suppressed data runs through to its end record instead
        // of stopping as failed.
        return kStatusOk;
    }
    // No flush is asked for, as these records come in large numbers during a walk.
    return emit(recordBytes, false, std::forward<Write>(write),
                [this, writer](const util::ConnectionError& e) { logDataError(writer, e); });
}

// Does not look at the suppression flag, so start, statistics, end and abort records go out in any
// case.
template <typename Write>
int MemDumpClient::writeControl(const char* writer, size_t recordBytes, Write&& write) {
    return emit(recordBytes, true, std::forward<Write>(write),
                [this, writer](const util::ConnectionError& e) { logControlError(writer, e); });
}

// ---- flushed records

int MemDumpClient::sendStartDump(int dumpKind, int64_t timeStamp, int32_t objectCount) {
    // The size is 1 type byte, 1 kind byte, 8 for the time and 4 for the count. It has to change
    // together with the fields written.
    const int status = writeControl("sendStartDump", 14, [&](util::Connection& c) {
        c.writeByte(kRecordStartDump);
        c.writeByte(dumpKind);
        c.writeLong(timeStamp);
        c.writeInt(objectCount);
    });
    // With a spool set, this means only that the spool has not failed so far, not that the
    // Collector has the record.
    if (status == kStatusOk) {
        logMessage(util::Log::kInfo, "START_EVENT: Heap dump started successfully");
    }
    return status;
}

int MemDumpClient::sendStatisticsUpdate(int32_t objectCount) {
    // 1 type byte and 4 for the count.
    return writeControl("sendStatisticsUpdate", 5, [&](util::Connection& c) {
        c.writeByte(kRecordStatisticsUpdate);
        c.writeInt(objectCount);
    });
}

int MemDumpClient::sendEndDump(int64_t timeStamp, int64_t maxHeap, int64_t totalHeap, int64_t freeHeap,
                               int64_t processMemory) {
    // 1 type byte and five 8-byte values: 1 + 5 * 8 = 41.
    const int status = writeControl("sendEndDump", 41, [&](util::Connection& c) {
        c.writeByte(kRecordEndDump);
        c.writeLong(timeStamp);
        c.writeLong(maxHeap);
        c.writeLong(totalHeap);
        c.writeLong(freeHeap);
        c.writeLong(processMemory);
    });
    if (status == kStatusOk) {
        logMessage(util::Log::kInfo, "END_EVENT: Heap dump ended successfully");
    }
    return status;
}

int MemDumpClient::sendAbortDump(int32_t code) {
    const int status = writeControl("sendAbortDump", 5, [&](util::Connection& c) {
        c.writeByte(kRecordAbortDump);
        c.writeInt(code);
    });
    if (status == kStatusOk) {
        logMessage(util::Log::kInfo, "ABORT_EVENT: Heap dump aborted. Code %d", code);
    }
    return status;
}

int MemDumpClient::sendBytes(const void* bytes, int64_t length) {
    // Checked before the pointer, so an empty block may come with null.
    if (length == 0) {
        return kStatusOk;
    }
    if (length < 0 || bytes == nullptr) {
        logMessage(util::Log::kWarning, "MemDumpClient::sendBytes(): refusing %" PRId64 " bytes at %p",
                   length, bytes);
        return kStatusProtocolError;
    }
    return emit(
        0, true,
        [&](util::Connection& c) {
            const char* p = static_cast<const char*>(bytes);
            int64_t left = length;
            while (left > 0) {
                // writeBytes takes a 32-bit length, so larger blocks are split: 3 GiB goes out as
                // 2147483647 and then 1073741825 bytes.
                const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
                c.writeBytes(p, n);
                p += n;
                left -= n;
            }
        },
        [this](const util::ConnectionError& e) { logDataError("sendBytes", e); });
}

// ---- object records

int MemDumpClient::sendClassDumpType(int64_t classId, int interfaceFlag, int64_t classLoaderId,
                                     const char* signature) {
    const size_t ids = static_cast<size_t>(getIdBytes());
    // The 2 stands for the type byte and the interface flag; with 8-byte ids the fixed part is 18
    // bytes, and the signature's frame comes on top.
    return writeData("sendClassDumpType", 2 + 2 * ids + ChannelWriter::textFrameBytes(signature),
                     [&](util::Connection& c) {
                         c.writeByte(kRecordClass);
                         writeId(c, classId);
                         writeId(c, classLoaderId);
                         c.writeByte(interfaceFlag);
                         c.writeUtf8String(signature);
                     });
}

int MemDumpClient::sendClassDumpType2(int64_t classId, int32_t fieldIndex, const char* name,
                                      const char* signature, const char* genericSignature,
                                      int32_t modifiers) {
    const size_t ids = static_cast<size_t>(getIdBytes());
    // The 9 is the type byte plus the two 4-byte integers, field index and modifiers; the three
    // texts are counted with their frames.
    const size_t bytes = 9 + ids + ChannelWriter::textFrameBytes(name) +
                         ChannelWriter::textFrameBytes(signature) +
                         ChannelWriter::textFrameBytes(genericSignature);
    return writeData("sendClassDumpType", bytes, [&](util::Connection& c) {
        c.writeByte(kRecordClassField);
        writeId(c, classId);
        c.writeInt(fieldIndex);
        c.writeUtf8String(name);
        c.writeUtf8String(signature);
        c.writeUtf8String(genericSignature);
        c.writeInt(modifiers);
    });
}

int MemDumpClient::sendObjectDumpType(int64_t classId, int64_t objectId, int32_t size) {
    const size_t ids = static_cast<size_t>(getIdBytes());
    return writeData("sendObjectDumpType", 5 + 2 * ids, [&](util::Connection& c) {
        // Put together first and written in one call; with 8-byte ids it is 1 + 8 + 8 + 4 = 21
        // bytes.
        RecordBytes(getIdBytes()).u1(kRecordObject).id(classId).id(objectId).u4(size).writeTo(c);
    });
}

// The ids come in as 32-bit values and are widened with their sign on a channel with 8-byte ids.
int MemDumpClient::sendObjectArrayDumpType(int32_t arrayClassId, int32_t arrayId, int32_t size) {
    const size_t ids = static_cast<size_t>(getIdBytes());
    return writeData("sendObjectArrayDumpType", 5 + 2 * ids, [&](util::Connection& c) {
        c.writeByte(kRecordObjectArray);
        writeId(c, arrayClassId);
        writeId(c, arrayId);
        c.writeInt(size);
    });
}

int MemDumpClient::sendObjectReference(int kind, int64_t referencedId, int64_t referrerId, int32_t index) {
    const size_t ids = static_cast<size_t>(getIdBytes());
    // The index travels in 16 bits, so it is limited before the cast. A bare cast would turn 65536
    // into 0, which looks like a real index.
    const int16_t wireIndex =
        static_cast<int16_t>(std::max<int32_t>(INT16_MIN, std::min(index, kMaxReferenceIndex)));
    return writeData("sendObjectReference", 4 + 2 * ids, [&](util::Connection& c) {
        RecordBytes(getIdBytes())
            .u1(kRecordObjectReference)
            .u1(kind)
            .id(referencedId)
            .id(referrerId)
            .u2(wireIndex)
            .writeTo(c);
    });
}

// Despite its name this writes a heap root record: the kind of root and the object it holds.
int MemDumpClient::sendPrimitiveArrayDumpType(int rootKind, int64_t objectId) {
    const size_t ids = static_cast<size_t>(getIdBytes());
    return writeData("sendPrimitiveArrayDumpType", 2 + ids, [&](util::Connection& c) {
        RecordBytes(getIdBytes()).u1(kRecordHeapRoot).u1(rootKind).id(objectId).writeTo(c);
    });
}

// Writes a stack root record, which is the heap root layout with the id of the thread added at the
// end.
int MemDumpClient::sendPrimitiveArrayDumpType2(int rootKind, int64_t objectId, int64_t threadId) {
    const size_t ids = static_cast<size_t>(getIdBytes());
    return writeData("sendPrimitiveArrayDumpType", 2 + 2 * ids, [&](util::Connection& c) {
        RecordBytes(getIdBytes()).u1(kRecordStackRoot).u1(rootKind).id(objectId).id(threadId).writeTo(c);
    });
}

// This overload writes the actual primitive array record; the size is in bytes, not in elements.
int MemDumpClient::sendPrimitiveArrayDumpType3(int32_t arrayId, int32_t sizeInBytes,
                                               const char* typeSignature) {
    const size_t ids = static_cast<size_t>(getIdBytes());
    return writeData("sendPrimitiveArrayDumpType", 5 + ids + ChannelWriter::textFrameBytes(typeSignature),
                     [&](util::Connection& c) {
                         c.writeByte(kRecordPrimitiveArray);
                         writeId(c, arrayId);
                         c.writeInt(sizeInBytes);
                         c.writeUtf8String(typeSignature);
                     });
}

int MemDumpClient::sendStringValue(int64_t stringId, int32_t length, const uint16_t* chars) {
    // Checked here because this method calls emit directly, past the check in writeData, and
    // before the warnings below can be logged for a string that would not be sent.
    if (isDataSuppressed()) {
        return kStatusOk;
    }
    // This and the next two checks skip a string with unusable input but answer kStatusOk, so one
    // bad value does not end the dump.
    if (length < 0) {
        logMessage(util::Log::kWarning, "Error sending String value, invalid length provided by VM: %li",
                   static_cast<long>(length));
        return kStatusOk;
    }
    if (chars == nullptr) {
        logMessage(util::Log::kWarning, "Error sending String value, NULL - String reported by VM");
        return kStatusOk;
    }
    // Catches small non-null values that cannot be the address of a string, before the loop below
    // reads through them.
    if (reinterpret_cast<uintptr_t>(chars) <= kMaxInvalidPointer) {
        logMessage(util::Log::kSevere,
                   "Got a likely invalid pointer while sending string-value: %08x, string-length: %li, "
                   "ignoring string",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(chars)), static_cast<long>(length));
        return kStatusOk;
    }
    // Both the length field and the size use the shortened count, so the record stays consistent
    // when a string is cut.
    const int32_t count = std::min(length, kMaxStringLength);
    const size_t ids = static_cast<size_t>(getIdBytes());
    return emit(
        5 + ids + 2 * static_cast<size_t>(count), false,
        [&](util::Connection& c) {
            if (count < length) {
                // While spooling, cut strings are only counted, so the heap walk does no logging
                // for them.
                if (m_spool != nullptr) {
                    ++m_truncatedStrings;
                } else {
                    logMessage(util::Log::kInfo, "Truncating String value from length of %li to %li",
                               static_cast<long>(length), static_cast<long>(count));
                }
            }
            c.writeByte(kRecordStringValue);
            writeId(c, stringId);
            c.writeInt(count);
            // The units go out big-endian, a chunk at a time.
            uint8_t chunk[2 * kUnitChunk];
            // 2500 units go out as rounds of 1024, 1024 and 452. An empty string skips the loop,
            // and its record ends with the length 0.
            for (int32_t done = 0; done < count;) {
                const int32_t n = std::min(count - done, kUnitChunk);
                for (int32_t i = 0; i < n; ++i) {
                    const uint16_t unit = chars[done + i];
                    // High byte first, whatever the byte order of the machine: 0x0041 becomes 00
                    // 41.
                    chunk[2 * i] = static_cast<uint8_t>(unit >> 8);
                    chunk[2 * i + 1] = static_cast<uint8_t>(unit & 0xff);
                }
                c.writeBytes(chunk, 2 * n);
                done += n;
            }
        },
        [this](const util::ConnectionError& e) { logDataError("sendStringValue", e); });
}

int MemDumpClient::sendSimpleHeapdumpRecord(const char* signature, int64_t totalSize, int32_t instanceCount) {
    // The 13 is the type byte, the 8-byte total and the 4-byte count.
    return writeData("sendSimpleHeapdumpRecord", 13 + ChannelWriter::textFrameBytes(signature),
                     [&](util::Connection& c) {
                         c.writeByte(kRecordHistogram);
                         c.writeUtf8String(signature);
                         c.writeLong(totalSize);
                         c.writeInt(instanceCount);
                     });
}

// Answers 0 for a type outside 1 to 8, which sendPrimitiveFieldValue takes as an unknown type.
int32_t MemDumpClient::primitiveValueBytes(int valueType) {
    static const int32_t kBytes[] = {0, 1, 1, 2, 2, 4, 8, 4, 8};
    return valueType >= 1 && valueType <= 8 ? kBytes[valueType] : 0;
}

int MemDumpClient::sendPrimitiveFieldValue(int referenceKind, int64_t objectId, int16_t fieldIndex,
                                           int valueType, int64_t value) {
    // Comes before the other checks, so suppressed data gives kStatusOk even without a connection
    // or with an unknown type.
    if (isDataSuppressed()) {
        return kStatusOk;
    }
    // A spool needs no connection, so the check applies only to direct sending.
    if (m_spool == nullptr && !isConnected()) {
        return kStatusNoConnection;
    }
    // The type decides the record's length: checked before a byte of the record is written.
    const int32_t valueBytes = primitiveValueBytes(valueType);
    if (valueBytes == 0) {
        // Nothing has been written at this point, so the stream stays intact and the caller may go
        // on with the next record.
        return -1;
    }
    const size_t ids = static_cast<size_t>(getIdBytes());
    // The 5 is the type byte, the reference kind, the 2-byte field index and the value type; the
    // value adds 1 to 8 bytes, taken from its low end.
    return writeData("sendPrimitiveFieldValue", 5 + ids + static_cast<size_t>(valueBytes),
                     [&](util::Connection& c) {
                         RecordBytes(getIdBytes())
                             .u1(kRecordPrimitiveField)
                             .u1(referenceKind)
                             .id(objectId)
                             .u2(fieldIndex)
                             .u1(valueType)
                             .number(static_cast<uint64_t>(value), valueBytes)
                             .writeTo(c);
                     });
}

int MemDumpClient::sendSpool(HeapDumpSpool& spool) {
    // Each chunk is sent with a flush request, and the first status other than 0 ends the replay
    // and is returned. The spool keeps its content either way.
    return spool.forEachChunk([this](const void* bytes, int32_t length) { return sendBytes(bytes, length); });
}

}  // namespace heap
}  // namespace shared
}  // namespace technology
