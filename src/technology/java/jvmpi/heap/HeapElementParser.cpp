/*
 * Turns one raw object record into messages that name objects by position instead of by id. The
 * first byte picks a handler, which reads ids and counts from the stream, looks the ids up in the
 * sorted dump and passes the positions found to the services. Class descriptions steer the
 * reading, because field values in a record carry no types of their own. A failed bounds check
 * throws, and parse turns that exception into an element result. The parser keeps no state between
 * records, and messages sent before a failure are not taken back.
 */
#include "technology/java/jvmpi/heap/HeapElementParser.h"

#include <cstdint>
#include <string>

#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/heap/HeapElementDumper.h"
#include "technology/java/jvmpi/heap/JvmpiHeap.h"
#include "technology/java/jvmpi/heap/Level0Dump.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Stream.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace heap {

namespace {

// Object records are logged every this many.
constexpr int64_t kProgressStep = 500000;
// Ids of the other five fields of a class record after class and super class.
constexpr int kOtherClassIds = 5;

jobjectID readObjectId(util::Stream& in) {
    return reinterpret_cast<jobjectID>(in.readId());
}

// The dump is searched by numeric id, so the handle serves as a key here and is not followed.
uintptr_t idValue(jobjectID id) {
    return reinterpret_cast<uintptr_t>(id);
}

// A count of the record as the unsigned number it is.
int64_t readCount(util::Stream& in) {
    // Going through uint32_t keeps a count with its top bit set positive: 0xFFFFFFFF becomes
    // 4294967295. As -1 it would slip through the checks that only ask whether the count exceeds
    // the remaining bytes.
    return static_cast<int64_t>(static_cast<uint32_t>(in.readInt()));
}

// Passes over n bytes; more than the record holds is inconsistent.
void skipBytes(util::Stream& in, int64_t n) {
    if (n < 0 || n > in.remaining()) {
        throw util::OutOfRangeException();
    }
    // The record length is an int32_t and n is at most what remains of it, so the narrowing loses
    // nothing.
    in.skip(static_cast<int>(n));
}

int32_t clampToInt32(int64_t value) {
    // Saturates instead of wrapping: 2147483722 becomes 2147483647, where a plain cast would give
    // a negative index or size.
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

}  // namespace

// The dump and the services are held by reference and must outlive the parser; the extended heap
// builds a parser on the stack for each record.
HeapElementParser::HeapElementParser(util::Log* log, const Level0Dump& dump, Services& services)
    : m_log(log), m_dump(dump), m_services(services) {}

int32_t HeapElementParser::parse(const char* data, int32_t length) {
    if (data == nullptr || length <= 0) {
        return kInconsistent;
    }
    // The stream ends exactly at the record's end, so remaining() in the handlers is what is left
    // of this record.
    util::Stream in(data, data + length);
    try {
        const uint8_t type = in.readByte();
        switch (type) {
            case JVMPI_GC_CLASS_DUMP:
                return classDump(in);
            case JVMPI_GC_INSTANCE_DUMP:
                return objectDump(in);
            case JVMPI_GC_OBJ_ARRAY_DUMP:
                return objectArrayDump(in);
            case JVMPI_GC_PRIM_ARRAY_DUMP:
                return primitiveArrayDump(in);
            default:
                util::Log::logTo(m_log, util::Log::kWarning,
                                 "JvmpiExtendedHeap::HeapElementDump(): JVMPI_EVENT_OBJECT_ALLOC Unknown type %d",
                                 static_cast<int>(type));
                return kInconsistent;
        }
    } catch (const util::OutOfRangeException&) {
        // The length was checked on entry, so data[0] can be read here even if the stream failed
        // on its first read.
        util::Log::logTo(m_log, util::Log::kWarning,
                         "JvmpiExtendedHeap::HeapElementDump(): inconsistent record of type %d and %d bytes",
                         static_cast<int>(static_cast<uint8_t>(data[0])), static_cast<int>(length));
        return kInconsistent;
    }
}

// The record is read strictly front to back: ids, instance size, interfaces, constants, static
// field values. Each part starts where the one before it ended, so a wrong skip would misread all
// that follows.
int32_t HeapElementParser::classDump(util::Stream& in) {
    const jobjectID classId = readObjectId(in);
    in.skipId();  // super class: the walk of an instance asks for it separately
    for (int i = 0; i < kOtherClassIds; ++i) {
        in.skipId();
    }
    in.skipInt();  // instance size
    // The description is needed before reading on: it supplies the number of interface ids to pass
    // over and, at the end, the static fields' signatures.
    const JvmpiClassLoadEventResponse* description = m_services.describeClass(classId);
    if (description == nullptr) {
        util::Log::logTo(m_log, util::Log::kFine,
                         "JvmpiExtendedHeap::ClassDump(): cannot load class infos for JVMPI_GC_CLASS_DUMP");
        return kNoDescription;
    }
    // Widened to 64 bits before the multiplication, so the product cannot overflow ahead of the
    // bounds check.
    skipBytes(in, static_cast<int64_t>(description->getInterfaceCount()) * util::Stream::kIdSize);
    const char* name = description->getClassName().c_str();
    if (name[0] == '\0') {
        util::Log::logTo(m_log, util::Log::kWarning,
                         "JvmpiExtendedHeap::ClassDump(): Cannot find Classname for classObject %lld",
                         static_cast<long long>(idValue(classId)));
        name = "---";
    }
    // The lookup comes before the first send, so a class outside the dump leaves no message
    // behind.
    const int32_t index = m_dump.search(idValue(classId));
    if (index < 0) {
        return kNotInDump;
    }
    if (m_services.sendClass(index, name) != 0) {
        return kWriteFailed;
    }
    const int32_t constants = in.readShort();
    for (int32_t i = 0; i < constants; ++i) {
        in.skipShort();  // constant pool index
        const uint8_t type = in.readByte();
        const int32_t size = JvmpiHeap::getTypeSize(m_log, type);
        // Without a size the start of the next constant is unknown, so the rest of the record
        // cannot be read.
        if (size == 0) {
            return kInconsistent;
        }
        skipBytes(in, size);
    }
    // The stream now stands at the static field values, and the class itself is the referrer of
    // what they point to.
    return sendFieldReferences(description->getStaticFields(), description->getStaticFieldCount(), in, index);
}

int32_t HeapElementParser::objectDump(util::Stream& in) {
    const jobjectID objectId = readObjectId(in);
    const jobjectID classId = readObjectId(in);
    const int64_t valueBytes = readCount(in);
    // Checked before the second stream is built, since its end pointer would otherwise lie beyond
    // the record.
    if (valueBytes > in.remaining()) {
        throw util::OutOfRangeException();
    }
    // The field values of the whole class chain lie within the record's byte count.
    util::Stream values(in.getCursor(), in.getCursor() + valueBytes);
    const int32_t classIndex = m_dump.search(idValue(classId));
    const int32_t objectIndex = m_dump.search(idValue(objectId));
    if (classIndex < 0 || objectIndex < 0) {
        return kNotInDump;
    }
    // Only the size of this answer is used; the class comes from the record itself.
    jobjectID allocatedClass = nullptr;
    int32_t size = 0;
    if (!m_services.describeObject(objectId, &allocatedClass, &size)) {
        return kNoDescription;
    }
    if (m_services.sendObject(classIndex, objectIndex, size) != 0) {
        return kWriteFailed;
    }
    // Tests the position in the dump, not a counter: a message appears at 500000 or 1000000 only
    // if the record there is a plain instance.
    if (objectIndex % kProgressStep == 0) {
        util::Log::logTo(m_log, util::Log::kFine, "JvmpiExtendedHeap::ObjectDump(): sent %i of %i object-records",
                         static_cast<int>(objectIndex), static_cast<int>(m_dump.getCount()));
    }
    // Goes from the object's own class up to the root. The values stream is shared by all rounds,
    // so each class consumes its own fields and leaves the cursor at those of its super class. If
    // B has an int and its parent A a reference, B's round skips 4 bytes and A's round reads the
    // id.
    jobjectID current = classId;
    for (int32_t depth = 0; depth < kMaxClassChain; ++depth) {
        const JvmpiClassLoadEventResponse* description = m_services.describeClass(current);
        if (description == nullptr) {
            util::Log::logTo(m_log, util::Log::kFine,
                             "JVMPIExtendedHeap::ObjectDump(): error requesting class details");
            return kNoDescription;
        }
        const int32_t result = sendFieldReferences(description->getInstanceFields(),
                                                   description->getInstanceFieldCount(), values, objectIndex);
        if (result != kDone) {
            return result;
        }
        jobjectID superClass = nullptr;
        if (!m_services.findSuperClass(current, &superClass)) {
            return kNoDescription;
        }
        // A null super class marks the root of the hierarchy, the regular end of the walk.
        if (superClass == nullptr) {
            return kDone;
        }
        current = superClass;
    }
    util::Log::logTo(m_log, util::Log::kWarning,
                     "JvmpiExtendedHeap::ObjectDump(): the super classes of object %d do not end",
                     static_cast<int>(objectIndex));
    return kInconsistent;
}

int32_t HeapElementParser::objectArrayDump(util::Stream& in) {
    const jobjectID arrayId = readObjectId(in);
    const int64_t count = readCount(in);
    const jobjectID elementClass = readObjectId(in);
    // The count is below 2^32, so the product with the id size fits in 64 bits. With 8-byte ids, a
    // count of 3 needs 24 remaining bytes.
    if (count * util::Stream::kIdSize > in.remaining()) {
        throw util::OutOfRangeException();
    }
    jobjectID classId = nullptr;
    int32_t size = 0;
    if (!m_services.describeObject(arrayId, &classId, &size)) {
        util::Log::logTo(m_log, util::Log::kFine,
                         "JvmpiExtendedHeap::ObjectArrayDump(): cannot load object infos for JVMPI_GC_OBJ_ARRAY_DUMP");
        return kNoDescription;
    }
    if (classId == nullptr) {
        util::Log::logTo(m_log, util::Log::kFine,
                         "JvmpiExtendedHeap::ObjectArrayDump(): alternative elementClass used since requested is null");
        classId = elementClass;
    }
    const JvmpiClassLoadEventResponse* description = m_services.describeClass(classId);
    if (description == nullptr) {
        util::Log::logTo(m_log, util::Log::kFine,
                         "JvmpiExtendedHeap::ObjectArrayDump(): cannot load class infos for JVMPI_GC_OBJ_ARRAY_DUMP");
        return kNoDescription;
    }
    const char* name = description->getClassName().c_str();
    int64_t classIndex = m_dump.search(idValue(classId));
    // An array class without a record of its own gets a made-up index past the real ones. With
    // 1000 records, "[I" gives 1000 - 1 + 73 = 1072.
    if (classIndex < 0) {
        classIndex = syntheticArrayClassIndex(m_dump.getCount(), name);
    }
    // Names that start with '[' are announced again for each array, as nothing here remembers
    // which were sent. The class goes out before the array that refers to it.
    if (name[0] == '[' && m_services.sendClass(classIndex, name) != 0) {
        return kWriteFailed;
    }
    const int32_t arrayIndex = m_dump.search(idValue(arrayId));
    if (arrayIndex < 0) {
        return kNotInDump;
    }
    if (m_services.sendObjectArray(clampToInt32(classIndex), arrayIndex, size) != 0) {
        return kWriteFailed;
    }
    for (int64_t i = 0; i < count; ++i) {
        const jobjectID element = readObjectId(in);
        // A null slot refers to nothing; its id has been consumed, so the loop can simply go on.
        if (element == nullptr) {
            continue;
        }
        const int32_t elementIndex = m_dump.search(idValue(element));
        if (elementIndex < 0) {
            return kNotInDump;
        }
        if (m_services.sendReference(elementIndex, arrayIndex) != 0) {
            return kWriteFailed;
        }
    }
    return kDone;
}

int32_t HeapElementParser::primitiveArrayDump(util::Stream& in) {
    const jobjectID arrayId = readObjectId(in);
    const int64_t count = readCount(in);
    const uint8_t type = in.readByte();
    // The JVMPI codes of the primitive types are contiguous, so a range test is enough. After it,
    // the size and signature lookups below both find an entry.
    if (type < JVMPI_BOOLEAN || type > JVMPI_LONG) {
        util::Log::logTo(m_log, util::Log::kWarning,
                         "JvmpiExtendedHeap::PrimitiveArrayDump(): no primitive element type: %u",
                         static_cast<unsigned>(type));
        return kInconsistent;
    }
    // At most 2^32 - 1 elements of at most 8 bytes: no overflow in 64 bits.
    const int64_t bytes = count * JvmpiHeap::getTypeSize(m_log, type);
    // The element values are not sent; skipping them proves that the record really holds them. An
    // int array of 10 needs 40 bytes and is reported as 40 bytes of "[I".
    skipBytes(in, bytes);
    const char typeName[3] = {'[', JvmpiHeap::typeToSig(m_log, type), '\0'};
    const int32_t index = m_dump.search(idValue(arrayId));
    if (index < 0) {
        return kNotInDump;
    }
    if (m_services.sendPrimitiveArray(index, clampToInt32(bytes), typeName) != 0) {
        return kWriteFailed;
    }
    return kDone;
}

// Walks the fields and the stream in step: each field must consume exactly its own width, or later
// ids would be read from the wrong place.
int32_t HeapElementParser::sendFieldReferences(const JvmpiFieldRecord* fields, int32_t count, util::Stream& in,
                                               int64_t referrer) {
    int32_t result = kDone;
    for (int32_t i = 0; i < count && fields != nullptr; ++i) {
        const char* signature = fields[i].signature.c_str();
        // Only the first character decides. The unsigned cast keeps characters above 127 from
        // turning negative, and an empty signature yields '\0', which has no type.
        const int32_t type = JvmpiHeap::sigToTyp(m_log, static_cast<unsigned char>(signature[0]));
        if (type == 0) {
            return kInconsistent;
        }
        // Both 'L' and '[' signatures map to JVMPI_CLASS, so array fields count as references too.
        if (type != JVMPI_CLASS) {
            skipBytes(in, JvmpiHeap::getTypeSize(m_log, static_cast<uint32_t>(type)));
            continue;
        }
        const jobjectID referenced = readObjectId(in);
        if (referenced == nullptr) {
            continue;
        }
        const int32_t index = m_dump.search(idValue(referenced));
        if (index < 0) {
            // Remembered rather than returned, so the loop also moves the stream past the
            // remaining fields.
            result = kNotInDump;
            continue;
        }
        if (m_services.sendReference(index, referrer) != 0) {
            return kWriteFailed;
        }
    }
    return result;
}

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
