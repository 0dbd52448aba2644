// Arbitrary bytes as one object dump record of a JVMPI virtual machine for the extended heap dump's element
// parser. No read outside the record (the record is a heap block of exactly its length), no size taken from
// the record before it was checked against the bytes, no loop without end; every record ends in one of the
// element results.
//
// The first input byte chooses after how many records the channel fails (0: never); the rest is the record.
// The sorted level-0 dump holds the ids 0x10, 0x20, ... 0x400; the VM's answers depend on the id asked about,
// so that described and undescribed classes, missing objects and broken class chains are all met.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/heap/HeapElementParser.h"
#include "technology/java/jvmpi/heap/Level0Dump.h"

namespace {

using technology::java::jvmpi::JvmpiClassLoadEventResponse;
using technology::java::jvmpi::JvmpiFieldRecord;
using technology::java::jvmpi::heap::HeapElementParser;
using technology::java::jvmpi::heap::Level0Dump;

constexpr uintptr_t kIdStep = 0x10;
constexpr uintptr_t kIds = 64;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::vector<JvmpiFieldRecord> fields(std::initializer_list<const char*> signatures) {
    std::vector<JvmpiFieldRecord> records;
    for (const char* signature : signatures) {
        JvmpiFieldRecord record;
        record.name = "f";
        record.signature = signature;
        records.push_back(record);
    }
    return records;
}

struct Classes {
    Classes() {
        plain.setNames(util::String("com/acme/A"), util::String("A.java"));
        plain.setInterfaceCount(2);
        plain.setStaticFields(fields({"Lcom/acme/A;", "J", "I", "[B"}));
        plain.setInstanceFields(fields({"Lcom/acme/A;", "Z", "[I", "D", "S", "C", "F", "B"}));
        array.setNames(util::String("[Lcom/acme/A;"), util::String("---"));
        broken.setNames(util::String(""), util::String(""));
        broken.setStaticFields(fields({"I"}));
        broken.setInstanceFields(fields({"L", "Q", ""}));
    }
    JvmpiClassLoadEventResponse plain;
    JvmpiClassLoadEventResponse array;
    JvmpiClassLoadEventResponse broken;
};

class Services : public HeapElementParser::Services {
public:
    Services(const Classes& classes, int failAfter) : m_classes(classes), m_failAfter(failAfter) {}

    const JvmpiClassLoadEventResponse* describeClass(jobjectID classId) override {
        const uintptr_t id = reinterpret_cast<uintptr_t>(classId);
        if (id == 0 || id % kIdStep != 0 || id / kIdStep > kIds) {
            return nullptr;
        }
        switch ((id / kIdStep) % 4) {
            case 0:
                return &m_classes.plain;
            case 1:
                return &m_classes.array;
            case 2:
                return &m_classes.broken;
            default:
                return nullptr;
        }
    }
    bool describeObject(jobjectID object, jobjectID* classId, int32_t* size) override {
        const uintptr_t id = reinterpret_cast<uintptr_t>(object);
        if (id % 3 == 2) {
            return false;
        }
        *classId = reinterpret_cast<jobjectID>(id % 5 == 0 ? 0 : (id / kIdStep % kIds) * kIdStep);
        *size = static_cast<int32_t>(id & 0xffff);
        return true;
    }
    bool findSuperClass(jobjectID classId, jobjectID* superClassId) override {
        const uintptr_t id = reinterpret_cast<uintptr_t>(classId);
        if (id == 0x70) {
            return false;
        }
        // 0x200 is its own super class: a chain without end.
        *superClassId = reinterpret_cast<jobjectID>(id == 0x200 ? id : id > kIdStep ? id - kIdStep : 0);
        return true;
    }
    int sendClass(int64_t, const char* name) override { return send(name != nullptr); }
    int sendObject(int64_t classIndex, int64_t objectIndex, int32_t) override {
        return send(objectIndex >= 1 && objectIndex <= static_cast<int64_t>(kIds) && classIndex >= 1);
    }
    int sendObjectArray(int32_t, int32_t arrayIndex, int32_t) override {
        return send(arrayIndex >= 1 && arrayIndex <= static_cast<int32_t>(kIds));
    }
    int sendReference(int64_t referenced, int64_t referrer) override {
        return send(referenced >= 1 && referenced <= static_cast<int64_t>(kIds) && referrer >= 1);
    }
    int sendPrimitiveArray(int32_t index, int32_t bytes, const char* name) override {
        return send(index >= 1 && bytes >= 0 && name != nullptr && name[0] == '[' && std::strlen(name) == 2);
    }

private:
    int send(bool valid) {
        require(valid);
        ++m_sent;
        return m_failAfter != 0 && m_sent >= m_failAfter ? 32 : 0;
    }

    const Classes& m_classes;
    int m_failAfter;
    int m_sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Classes classes;
    static const Level0Dump dump = [] {
        std::vector<Level0Dump::Record> records;
        for (uintptr_t i = 1; i <= kIds; ++i) {
            Level0Dump::Record record;
            record.m_id = i * kIdStep;
            record.m_type = static_cast<uint8_t>(i % 3 == 0 ? 2 : 0);
            records.push_back(record);
        }
        Level0Dump sorted(records);
        sorted.sort();
        return sorted;
    }();
    if (size < 1 || size > 1 << 20) {
        return 0;
    }
    Services services(classes, data[0] % 8);
    // The record in a block of its own length, so that a read past its end is caught.
    const size_t length = size - 1;
    std::unique_ptr<char[]> record(new char[length > 0 ? length : 1]);
    if (length > 0) {
        std::memcpy(record.get(), data + 1, length);
    }
    HeapElementParser parser(nullptr, dump, services);
    const int32_t result = parser.parse(length > 0 ? record.get() : nullptr, static_cast<int32_t>(length));
    require(result >= HeapElementParser::kDone && result <= HeapElementParser::kInconsistent);
    return 0;
}
