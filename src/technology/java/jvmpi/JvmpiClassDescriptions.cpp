/*
 * Asks the VM for a class's load data once per class id and keeps the answer for later calls of
 * describe. A failed request is kept as well, as a null entry, so it is not repeated before clear.
 * The map owns the answers: a returned pointer is valid only until clear or the destructor runs.
 */
#include "technology/java/jvmpi/JvmpiClassDescriptions.h"

#include <utility>

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"

namespace technology {
namespace java {
namespace jvmpi {

JvmpiClassDescriptions::JvmpiClassDescriptions(JvmpiAgent* agent) : m_agent(agent) {}

JvmpiClassDescriptions::~JvmpiClassDescriptions() = default;

const JvmpiClassLoadEventResponse* JvmpiClassDescriptions::describe(jobjectID classId) {
    if (classId == nullptr) {
        return nullptr;
    }
    auto found = m_descriptions.find(classId);
    if (found != m_descriptions.end()) {
        return found->second.get();
    }
    std::unique_ptr<JvmpiClassLoadEventResponse> description(new JvmpiClassLoadEventResponse());
    if (!m_agent->getRequestedEvent().requestClassLoad(m_agent->getJvmpi(), classId, *description)) {
        description.reset();
    }
    // The bare pointer is taken before the move, which leaves description empty.
    const JvmpiClassLoadEventResponse* result = description.get();
    m_descriptions.emplace(classId, std::move(description));
    return result;
}

void JvmpiClassDescriptions::clear() {
    m_descriptions.clear();
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
