#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>

#include "technology/java/jvmpi/JvmpiClassDescriptions.h"
#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/heap/HeapElementDumper.h"
#include "technology/java/jvmpi/heap/HeapElementParser.h"
#include "technology/java/jvmpi/heap/JvmpiHeap.h"
#include "technology/java/jvmpi/heap/Level0Dump.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace heap {

// The extended JVMPI memory dump: every object of the heap with its class, size and outgoing references.
//
// HeapDump sorts a copy of the level-0 dump (the VM's buffer stays as it was delivered), suspends the other
// Java threads, opens the channel and sends the start record (dump kind 18, the record count); then it asks
// the VM for the object dump of every record in sorted order. The VM answers each request with the object's
// record, which reaches HeapElementDump during the request; the record is parsed (HeapElementParser) and its
// class, object, array and reference records are written. Elements the VM cannot describe or that refer to
// objects outside the dump are counted and reported once; a channel failure or an inconsistent record ends
// the dump with an abort (reason 5). The end record carries the heap usage and the process memory.
//
// Class descriptions are asked for once per class and dump. Everything runs on the dumping thread (the
// nested requests too), so the cache needs no lock.
class JvmpiExtendedHeap : public JvmpiHeap, public HeapElementDumper, private HeapElementParser::Services {
public:
    static constexpr const char* kSourcePath = "src/technology/java/jvmpi/heap/JvmpiExtendedHeap";
    static constexpr int kDumpKind = 18;
    // Reference records are logged every this many.
    static constexpr int32_t kProgressStep = 500000;

    JvmpiExtendedHeap(JvmpiAgent* agent, JNIEnv* env, JVMPI_Interface* jvmpi);
    ~JvmpiExtendedHeap() override;

    // The dump bytes [begin, end) of the VM's level-0 heap dump (HeapDumpReader).
    void HeapDump(const char* begin, const char* end) override;
    // One object dump record (HeapElementDumper); records that arrive while one is processed (the nested
    // requests of its walk) answer 0 at once.
    int32_t HeapElementDump(const char* data, int32_t length) override;

    // Elements that failed (results 1 and 3) in the last dump.
    int64_t getFailedElements() const { return m_failedElements; }

private:
    // ---- HeapElementParser::Services
    const JvmpiClassLoadEventResponse* describeClass(jobjectID classId) override;
    bool describeObject(jobjectID object, jobjectID* classId, int32_t* size) override;
    bool findSuperClass(jobjectID classId, jobjectID* superClassId) override;
    int sendClass(int64_t index, const char* name) override;
    int sendObject(int64_t classIndex, int64_t objectIndex, int32_t size) override;
    int sendObjectArray(int32_t classIndex, int32_t arrayIndex, int32_t size) override;
    int sendReference(int64_t referencedIndex, int64_t referrerIndex) override;
    int sendPrimitiveArray(int32_t arrayIndex, int32_t sizeInBytes, const char* typeName) override;

    // The walk over the sorted records after the start record; false when it ended with an abort.
    bool walk();

    std::unique_ptr<Level0Dump> m_dump;
    bool m_inElement;
    int64_t m_referenceCount;
    int64_t m_failedElements;
    JvmpiClassDescriptions m_classes;
};

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
