#pragma once

#include <jni.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "util/Bin.h"
#include "util/String.h"

namespace agent {
namespace communication {
class ByteBuffer;
}
}  // namespace agent

namespace technology {
namespace java {

// One class of a hot sensor placement request, as the Collector sent it.
struct RedefinitionClass {
    // The class name as Class.forName takes it.
    util::String m_name;
    // The new class file.
    util::Bin m_bytes;
    // Agent classes that must be defined in the class's loader before the class is redefined.
    std::vector<util::String> m_agentClasses;
    // The loader's id in the loaded-class registry; 0 is the system class loader.
    int32_t m_loaderId = 0;
    // The class bytes to keep as recovery information (empty when the request carries none).
    util::Bin m_recoveryBytes;
};

// A hot sensor placement request (control command 7): the payload decoded whole before anything happens,
// then the classes accepted for redefinition and what their redefinition reported.
//
// Payload (big-endian): byte flags; when bits 0 and 1 are both set, a blob with the recovery data of the
// agent's API strings; then `count` (the command's value) class records, each: short text class name, blob
// new class bytes, int16 n and n short texts (agent class names), int32 class loader id and, when flag bit 1
// is set, a blob of recovery bytes.
//
// Counts come from the Collector and are checked before they size anything: a negative class or agent-class
// count, a count above its cap, or more records than the bytes left can hold raise the buffer's exceptions
// (BufferCorruptionException or BufferUnderflowException), like a record that ends early.
class RedefinitionRequest {
public:
    static constexpr uint8_t kFlagApiStrings = 0x01;
    static constexpr uint8_t kFlagRecovery = 0x02;
    // The most classes one request may name.
    static constexpr int32_t kMaxClasses = 65536;
    // The fewest bytes a class record takes: empty name, empty blob, no agent classes, the loader id.
    static constexpr uint32_t kMinRecordBytes = 2 + 8 + 2 + 4;
    // The fewest bytes an agent class name takes (an empty short text).
    static constexpr uint32_t kMinNameBytes = 2;

    // One accepted class: its record and the class object (a global reference the request owns).
    struct Accepted {
        const RedefinitionClass* m_record;
        jclass m_class;
    };

    RedefinitionRequest() = default;
    RedefinitionRequest(const RedefinitionRequest&) = delete;
    RedefinitionRequest& operator=(const RedefinitionRequest&) = delete;

    // Decodes a payload from its position (see above); the request is replaced only when it decoded whole.
    void read(agent::communication::ByteBuffer& payload, int32_t count);

    uint8_t getFlags() const { return m_flags; }
    // The API strings' recovery data (empty unless flag bits 0 and 1 were set).
    const util::Bin& getApiStrings() const { return m_apiStrings; }
    // Every class record in request order.
    const std::vector<RedefinitionClass>& getClasses() const { return m_classes; }

    // ---- accepted classes and their results (filled on the controller thread)

    // Appends an accepted class; its index is the number of classes accepted before it.
    void accept(const RedefinitionClass* record, jclass globalClass);
    const std::vector<Accepted>& getAccepted() const { return m_accepted; }
    int32_t getAcceptedCount() const { return static_cast<int32_t>(m_accepted.size()); }
    // Accepted index -> JVMTI error code of the classes that could not be redefined (the first code of an
    // index stays).
    void putError(int32_t index, int32_t code);
    const std::map<int32_t, int32_t>& getErrors() const { return m_errors; }
    // Deletes the global class references of the accepted classes (env: the thread's, attached).
    void releaseClasses(JNIEnv* env);

private:
    uint8_t m_flags = 0;
    util::Bin m_apiStrings;
    std::vector<RedefinitionClass> m_classes;
    std::vector<Accepted> m_accepted;
    std::map<int32_t, int32_t> m_errors;
};

// What the virtual machine interface offers for hot sensor placement: the JVMTI agent redefines classes
// and remembers the classes of the latest request, so that its class-load hook does not transform them a
// second time. The Java controller calls these on its thread, attached to the VM.
class ClassRedefinition {
public:
    virtual ~ClassRedefinition() = default;
    // Forgets the classes of an earlier request.
    virtual void clearRedefinedClasses() = 0;
    // Remembers a class of this request (may throw jvmti::JvmtiError).
    virtual void rememberRedefinedClass(JNIEnv* env, jclass clazz) = 0;
    // Redefines count accepted classes of the request from offset on, splitting a failing batch until
    // single classes fail, and puts each failing class's JVMTI error into the request. Returns the number
    // of redefinition steps.
    virtual int32_t redefineClassesInSteps(JNIEnv* env, RedefinitionRequest& request, int32_t offset,
                                           int32_t count) = 0;
};

}  // namespace java
}  // namespace technology
