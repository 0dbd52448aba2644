/*
 * Sorts debug options by name: those JavaOptionPublisher recognises as Java options go to its
 * forward function, marked as debug flags and with the current published state, and all others go
 * to the base unchanged.
 */
#include "technology/java/JavaDebugFlags.h"

#include "technology/java/JavaOptionPublisher.h"

namespace technology {
namespace java {

JavaDebugFlags::JavaDebugFlags(util::Log* log, JavaOptionPublisher* agent)
    : agent::DebugFlags(log), m_agent(agent) {}

JavaDebugFlags::~JavaDebugFlags() = default;

bool JavaDebugFlags::applyOption(const util::String& name, const util::String& value, void* target) {
    if (!JavaOptionPublisher::isJavaOption(name)) {
        return agent::DebugFlags::applyOption(name, value, target);
    }
    return JavaOptionPublisher::forward(m_agent, isPublished(), target, name, value,
                                        JavaOptionPublisher::kDebugFlags);
}

}  // namespace java
}  // namespace technology
