#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "technology/java/jvmpi/JvmpiInterface.h"
#include "technology/java/jvmpi/MonitorDump.h"
#include "util/String.h"

namespace technology {
namespace java {
namespace jvmpi {

// A method of a class description, with its own copies of the texts.
struct JvmpiMethodRecord {
    util::String name;
    util::String signature;
    int32_t startLine = 0;
    int32_t endLine = 0;
    jmethodID methodId = nullptr;
};

// A static or instance field of a class description, with its own copies of the texts.
struct JvmpiFieldRecord {
    util::String name;
    util::String signature;
};

// The base of the answers that JvmpiRequestedEvent's request operations fill. A response belongs to its
// caller (usually a local object); a request that fails leaves it unchanged.
class JvmpiEventResponse {
public:
    JvmpiEventResponse() = default;
    JvmpiEventResponse(const JvmpiEventResponse&) = delete;
    JvmpiEventResponse& operator=(const JvmpiEventResponse&) = delete;
    virtual ~JvmpiEventResponse();
};

// An object's class and size.
class JvmpiObjectAllocEventResponse : public JvmpiEventResponse {
public:
    jobjectID getClassId() const { return m_classId; }
    int32_t getSize() const { return m_size; }
    void set(jobjectID classId, int32_t size) {
        m_classId = classId;
        m_size = size;
    }

private:
    jobjectID m_classId = nullptr;
    int32_t m_size = 0;
};

// A thread's name and group name.
class JvmpiThreadStartEventResponse : public JvmpiEventResponse {
public:
    const util::String& getGroupName() const { return m_groupName; }
    const util::String& getThreadName() const { return m_threadName; }
    void setNames(const util::String& threadName, const util::String& groupName) {
        m_threadName = threadName;
        m_groupName = groupName;
    }

private:
    util::String m_groupName;
    util::String m_threadName;
};

// A class description: names, methods, interface count and fields. Every array comes with its count (the
// array is null exactly when its count is 0), and the records and their texts belong to the response.
class JvmpiClassLoadEventResponse : public JvmpiEventResponse {
public:
    const util::String& getClassName() const { return m_className; }
    const util::String& getSourceName() const { return m_sourceName; }
    const JvmpiMethodRecord* getMethods() const { return m_methods.empty() ? nullptr : m_methods.data(); }
    int32_t getMethodCount() const { return static_cast<int32_t>(m_methods.size()); }
    int32_t getInterfaceCount() const { return m_interfaceCount; }
    const JvmpiFieldRecord* getStaticFields() const { return m_statics.empty() ? nullptr : m_statics.data(); }
    int32_t getStaticFieldCount() const { return static_cast<int32_t>(m_statics.size()); }
    const JvmpiFieldRecord* getInstanceFields() const {
        return m_instances.empty() ? nullptr : m_instances.data();
    }
    int32_t getInstanceFieldCount() const { return static_cast<int32_t>(m_instances.size()); }

    // The first method record with that id, or null.
    const JvmpiMethodRecord* findMethod(jmethodID methodId) const;

    void setNames(const util::String& className, const util::String& sourceName) {
        m_className = className;
        m_sourceName = sourceName;
    }
    // Each setter drops what the response held and takes the new records.
    void setMethods(std::vector<JvmpiMethodRecord>&& methods) { m_methods = std::move(methods); }
    void setInterfaceCount(int32_t count) { m_interfaceCount = count; }
    void setStaticFields(std::vector<JvmpiFieldRecord>&& fields) { m_statics = std::move(fields); }
    void setInstanceFields(std::vector<JvmpiFieldRecord>&& fields) { m_instances = std::move(fields); }

private:
    util::String m_className;
    util::String m_sourceName;
    std::vector<JvmpiMethodRecord> m_methods;
    int32_t m_interfaceCount = 0;
    std::vector<JvmpiFieldRecord> m_statics;
    std::vector<JvmpiFieldRecord> m_instances;
};

// What the object dump of one object said: its record type, for a class record the class id and the super
// class id (0 otherwise), and the result of the heap walker that processed the record during the request
// (0 when no walker ran).
class JvmpiObjectDumpEventResponse : public JvmpiEventResponse {
public:
    jobjectID getSuperClassId() const { return m_superClassId; }
    jobjectID getClassId() const { return m_classId; }
    int8_t getRecordType() const { return m_recordType; }
    int32_t getElementResult() const { return m_elementResult; }
    void set(jobjectID superClassId, jobjectID classId, int8_t recordType, int32_t elementResult) {
        m_superClassId = superClassId;
        m_classId = classId;
        m_recordType = recordType;
        m_elementResult = elementResult;
    }

private:
    jobjectID m_superClassId = nullptr;
    jobjectID m_classId = nullptr;
    int8_t m_recordType = 0;
    int32_t m_elementResult = 0;
};

// A monitor dump, owned by the response.
class JvmpiMonitorDumpEventResponse : public JvmpiEventResponse {
public:
    // Null until a request filled it.
    MonitorDump* getMonitorDump() const { return m_dump.get(); }
    // Deletes the dump held before.
    void setMonitorDump(std::unique_ptr<MonitorDump> dump) { m_dump = std::move(dump); }

private:
    std::unique_ptr<MonitorDump> m_dump;
};

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
