#pragma once

#include <memory>
#include <unordered_map>

#include "technology/java/jvmpi/JvmpiInterface.h"

namespace technology {
namespace java {
namespace jvmpi {

class JvmpiAgent;
class JvmpiClassLoadEventResponse;

// The class descriptions one dump needs of the virtual machine, each requested once (a requested CLASS_LOAD)
// and kept, also a refusal, until clear or the end of the object. Used by the dumping thread only.
class JvmpiClassDescriptions {
public:
    // The agent is not owned.
    explicit JvmpiClassDescriptions(JvmpiAgent* agent);
    ~JvmpiClassDescriptions();
    JvmpiClassDescriptions(const JvmpiClassDescriptions&) = delete;
    JvmpiClassDescriptions& operator=(const JvmpiClassDescriptions&) = delete;

    // The description of the class object (valid until clear), or null when the VM gives none.
    const JvmpiClassLoadEventResponse* describe(jobjectID classId);
    void clear();

private:
    JvmpiAgent* m_agent;
    std::unordered_map<jobjectID, std::unique_ptr<JvmpiClassLoadEventResponse>> m_descriptions;
};

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
