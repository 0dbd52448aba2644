#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/Client.h"

namespace util {
class Connection;
}

namespace technology {
namespace shared {
namespace heap {

class HeapDumpSpool;

// The heap dump channel (type 104): one connection per dump that carries a one-way stream of records to the
// Collector, a start record, then class, object, reference, root and string records (or raw bytes prepared
// elsewhere), optional statistics updates and finally an end or an abort record. Nothing is read after the
// handshake.
//
// Every record begins with its code byte; integers are big-endian, texts UTF-8 text frames. Object ids are
// written as the agent type asks: int32 (the low 32 bits) for agent type 1, int64 for agent type 2, not at
// all for other types. The width is decided once per channel, at its first id, so that a dump never mixes
// widths.
//
// Each writer returns a status: 0 written, 103 when the channel holds no connected socket, else the code of
// the connection error (kept as the last error and logged at fine level). Object records stay in the
// 65536-byte output buffer until it fills or a flushing record (start, statistics, end, abort, raw bytes)
// sends them; the socket runs with the no-delay option off so that the transport coalesces them. While the
// debug flag debugNoMemDumpDataNative is on the object records write nothing and return 0.
//
// While a spool is set (setSpool) every record, flushed ones included, goes into the spool in its order and
// nothing touches the socket: the heap walk writes there, and the dump streams the spool once the walk is
// over (sendSpool). A record the spool drops answers the spool's failure status; no line is logged and no
// last error kept, since a heap walk's callbacks may be the writers (the dump reports the failure after its
// pass).
//
// Threads: one dump at a time, written by the thread that walks the heap; the writers take no lock (only
// connect and isConnectedLocked take the socket mutex).
class MemDumpClient : public agent::Client {
public:
    // Record codes.
    static constexpr int kRecordStartDump = 1;
    static constexpr int kRecordEndDump = 2;
    static constexpr int kRecordAbortDump = 4;
    static constexpr int kRecordStatisticsUpdate = 5;
    static constexpr int kRecordClass = 9;
    static constexpr int kRecordObject = 10;
    static constexpr int kRecordObjectReference = 11;
    static constexpr int kRecordObjectArray = 12;
    static constexpr int kRecordPrimitiveArray = 13;
    static constexpr int kRecordHistogram = 14;
    static constexpr int kRecordClassField = 32;
    static constexpr int kRecordStringValue = 33;
    // Written by the Java channel: a primitive field value.
    static constexpr int kRecordPrimitiveField = 34;
    static constexpr int kRecordHeapRoot = 35;
    static constexpr int kRecordStackRoot = 36;

    static constexpr int32_t kStatusNoConnection = 103;
    // Longer string values are cut to this many code units.
    static constexpr int32_t kMaxStringLength = 65535;
    // String pointers at or below this value are taken as broken.
    static constexpr uintptr_t kMaxInvalidPointer = 999;
    // Reference indexes are sent as int16, capped at this value.
    static constexpr int32_t kMaxReferenceIndex = 32767;
    // Agent types whose ids are written as int32 and as int64; other types write no ids.
    static constexpr int32_t kAgentTypeInt32Ids = 1;
    static constexpr int32_t kAgentTypeInt64Ids = 2;

    // Neither argument is owned; both outlive the channel.
    MemDumpClient(agent::BaseAgent* agent, agent::Configuration* configuration);

    // ---- virtual operations of agent::Client replaced here

    // The base's last handshake step, then "Memory dump channel connected successfully " at info.
    int finishHandshake(int32_t reason) override;
    ~MemDumpClient() override;
    // 104
    int32_t getClientType() override;
    // The base connect; once connected, the socket's no-delay option goes off (its status is ignored).
    int connect(int32_t reason) override;

    // ---- flushed records (written whatever debugNoMemDumpDataNative says)

    // Code 1: byte dump kind (high four bits: 1 JVMPI, 2 JVMTI; low four bits: 1 class statistics, 2 full
    // object graph, 3 weak references), int64 time stamp (ticks), int32 object count (-1 when not known).
    int sendStartDump(int dumpKind, int64_t timeStamp, int32_t objectCount);
    // Code 5: int32 object count.
    int sendStatisticsUpdate(int32_t objectCount);
    // Code 2: ticks, the JVM's maximum, total and free heap (0 when unknown), the process's memory size (-1
    // when unknown).
    int sendEndDump(int64_t timeStamp, int64_t maxHeap, int64_t totalHeap, int64_t freeHeap,
                    int64_t processMemory);
    // Code 4: int32 abort code.
    int sendAbortDump(int32_t code);
    // The bytes as they are (records prepared elsewhere), then a flush. A length of 0 writes nothing; a
    // negative length, or bytes missing for a positive one, writes nothing and answers 22.
    int sendBytes(const void* bytes, int64_t length);

    // ---- object records (buffered)

    // Code 9: id class, id class loader (0 without one), byte interface flag (1 for an interface), text
    // class signature ("---" when the JVM has none).
    int sendClassDumpType(int64_t classId, int interfaceFlag, int64_t classLoaderId, const char* signature);
    // Code 32, one per field of a class: id class, int32 field index, texts name, signature and generic
    // signature ("-" for any the JVM does not give), int32 modifier bits.
    int sendClassDumpType2(int64_t classId, int32_t fieldIndex, const char* name, const char* signature,
                           const char* genericSignature, int32_t modifiers);
    // Code 10: id class, id object, int32 size.
    int sendObjectDumpType(int64_t classId, int64_t objectId, int32_t size);
    // Code 12: id array class, id array object, int32 element count (int32 ids, sign-extended for int64).
    int sendObjectArrayDumpType(int32_t arrayClassId, int32_t arrayId, int32_t size);
    // Code 11: byte reference kind, id referenced object, id referring object, int16 index (capped at
    // 32767; -1 for references out of JVMPI object arrays).
    int sendObjectReference(int kind, int64_t referencedId, int64_t referrerId, int32_t index);
    // Code 35, a heap root: byte root kind, id object.
    int sendPrimitiveArrayDumpType(int rootKind, int64_t objectId);
    // Code 36, a stack root: byte root kind, id object, id thread.
    int sendPrimitiveArrayDumpType2(int rootKind, int64_t objectId, int64_t threadId);
    // Code 13 (JVMPI primitive arrays): id array, int32 size in bytes, text array type signature ("[" and
    // the element type's letter).
    int sendPrimitiveArrayDumpType3(int32_t arrayId, int32_t sizeInBytes, const char* typeSignature);
    // Code 33: id string, int32 length n, n int16 UTF-16 code units. A negative length, a null pointer and a
    // pointer at or below 999 are logged and skipped (0, nothing written); more than 65535 units are cut to
    // 65535 after an info line (while spooling counted instead: takeTruncatedStringCount).
    int sendStringValue(int64_t stringId, int32_t length, const uint16_t* chars);
    // Code 14 (class statistics dumps, one per class): text class signature, int64 total instance size,
    // int32 instance count.
    int sendSimpleHeapdumpRecord(const char* signature, int64_t totalSize, int32_t instanceCount);
    // Code 34 (Java dumps): byte reference kind, id of the object holding the field, int16 field index,
    // byte value type (1 boolean, 2 byte, 3 char, 4 short, 5 int, 6 long, 7 float, 8 double), then the
    // value's low 1, 1, 2, 2, 4, 8, 4 or 8 bytes (float and double as their raw bits). A value type outside
    // 1 to 8 writes nothing and answers -1 (after the answers for suppressed data and for no connection).
    int sendPrimitiveFieldValue(int referenceKind, int64_t objectId, int16_t fieldIndex, int valueType,
                                int64_t value);
    // Bytes of a value of the type on the wire; 0 for a type outside 1 to 8.
    static int32_t primitiveValueBytes(int valueType);

    // ---- spooling

    // Records go into the spool (not owned; it outlives its use here) from now on; null sends them on the
    // socket again.
    void setSpool(HeapDumpSpool* spool) { m_spool = spool; }
    HeapDumpSpool* getSpool() const { return m_spool; }
    // String values cut to 65535 units while spooling since the last take.
    int64_t takeTruncatedStringCount() {
        const int64_t count = m_truncatedStrings;
        m_truncatedStrings = 0;
        return count;
    }
    // Streams what the spool holds as raw bytes on the socket (the spool must no longer be set): 0 when all
    // went out, the first failing status else (103 without a connected channel, the spool's own status when
    // it cannot be read back).
    int sendSpool(HeapDumpSpool& spool);

protected:
    // Bytes one id takes on this channel: 4, 8 or 0 (decided at the first use).
    int32_t getIdBytes();
    // For the writers of subclasses (record 34): an id in the channel's width.
    void writeId(util::Connection& connection, int64_t id);
    // debugNoMemDumpDataNative is on: object records are skipped.
    bool isDataSuppressed() const;

private:
    // Logs a failure of an object record: "ConnectionError at MemDumpClient::<writer>(): <text>".
    void logDataError(const char* writer, const util::ConnectionError& error) const;
    // Logs a failure of a flushed record: "MemDumpClient::<writer>() --- EXCEPTION: rv:<code>, info:<text>".
    void logControlError(const char* writer, const util::ConnectionError& error) const;
    // Writes an object record of recordBytes bytes (ids included); the failure line names writer.
    template <typename Write>
    int writeData(const char* writer, size_t recordBytes, Write&& write);
    // Writes and flushes a start, statistics, end or abort record.
    template <typename Write>
    int writeControl(const char* writer, size_t recordBytes, Write&& write);
    // Into the spool when one is set, else ChannelWriter::write on the socket.
    template <typename Write, typename Failed>
    int emit(size_t recordBytes, bool flush, Write&& write, Failed&& failed);

    // -1 until decided.
    int32_t m_idBytes;
    HeapDumpSpool* m_spool;
    int64_t m_truncatedStrings;
};

}  // namespace heap
}  // namespace shared
}  // namespace technology
