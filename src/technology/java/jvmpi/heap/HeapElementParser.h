#pragma once

#include <cstdint>

#include "technology/java/jvmpi/JvmpiInterface.h"

namespace util {
class Log;
class Stream;
}  // namespace util

namespace technology {
namespace java {
namespace jvmpi {

class JvmpiClassLoadEventResponse;
struct JvmpiFieldRecord;

namespace heap {

class Level0Dump;

// Reads one object dump record of the virtual machine (class, instance, object array or primitive array;
// JvmpiInterface.h) for the extended heap dump and writes the records the Collector gets for it: objects and
// classes by their position in the sorted level-0 dump, and the references between them.
//
// Every byte is read through the bounded stream reader over exactly the record's bytes, and every count is
// checked against the bytes that remain before anything is sent for it: a record that ends early, a count
// beyond its bytes, a type or field signature without a size, an instance whose field values run past its
// byte count, or a class chain without end is inconsistent (result 4), never a read outside the record.
//
// What the parser needs of the virtual machine and the channel comes through Services, so that it can be
// exercised without either.
class HeapElementParser {
public:
    // Element results.
    static constexpr int32_t kDone = 0;
    static constexpr int32_t kNotInDump = 1;
    static constexpr int32_t kWriteFailed = 2;
    static constexpr int32_t kNoDescription = 3;
    static constexpr int32_t kInconsistent = 4;
    // Super classes an instance's walk follows at most (deeper is a loop in the VM's answers).
    static constexpr int32_t kMaxClassChain = 4096;

    class Services {
    public:
        virtual ~Services() = default;
        // The description of a class object (owned by the services, valid until the dump ends), or null.
        virtual const JvmpiClassLoadEventResponse* describeClass(jobjectID classId) = 0;
        // The class and size of an object (OBJECT_ALLOC); false when the VM gives none.
        virtual bool describeObject(jobjectID object, jobjectID* classId, int32_t* size) = 0;
        // The super class of a class object (its class record); false when the VM gives none.
        virtual bool findSuperClass(jobjectID classId, jobjectID* superClassId) = 0;
        // The records (0 written, else the channel's status).
        virtual int sendClass(int64_t index, const char* name) = 0;
        virtual int sendObject(int64_t classIndex, int64_t objectIndex, int32_t size) = 0;
        virtual int sendObjectArray(int32_t classIndex, int32_t arrayIndex, int32_t size) = 0;
        virtual int sendReference(int64_t referencedIndex, int64_t referrerIndex) = 0;
        virtual int sendPrimitiveArray(int32_t arrayIndex, int32_t sizeInBytes, const char* typeName) = 0;
    };

    // None is owned; the dump is sorted.
    HeapElementParser(util::Log* log, const Level0Dump& dump, Services& services);

    // The element result of one record of length bytes at data.
    int32_t parse(const char* data, int32_t length);

private:
    int32_t classDump(util::Stream& in);
    int32_t objectDump(util::Stream& in);
    int32_t objectArrayDump(util::Stream& in);
    int32_t primitiveArrayDump(util::Stream& in);
    // The references of the fields' values in order (values of other types are skipped): 0, 1 when a
    // referenced object is not in the dump (the other references are still sent), 2 when a record could not
    // be written, 4 for a field without a known type.
    int32_t sendFieldReferences(const JvmpiFieldRecord* fields, int32_t count, util::Stream& in, int64_t referrer);

    util::Log* m_log;
    const Level0Dump& m_dump;
    Services& m_services;
};

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
