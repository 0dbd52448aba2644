/*
 * Sorts options by name: those that JavaOptionPublisher claims go to its forward, together with
 * whether the set is published yet, and the others go to the base class. Publishing runs the
 * import of the deprecated system properties before the base replays what was recorded, so a
 * recorded option is applied after an imported one.
 */
#include "technology/java/JavaAgentOptions.h"

#include <jni.h>

#include "technology/java/JavaOptionPublisher.h"
#include "util/Log.h"

namespace technology {
namespace java {

JavaAgentOptions::JavaAgentOptions(util::Log* log, JavaOptionPublisher* agent)
    : agent::AgentOptions(log), m_agent(agent), m_doNotGetSystemProperties(false) {}

JavaAgentOptions::~JavaAgentOptions() = default;

bool JavaAgentOptions::applyOption(const util::String& name, const util::String& value, void* target) {
    if (!JavaOptionPublisher::isJavaOption(name)) {
        return agent::AgentOptions::applyOption(name, value, target);
    }
    // Noted while options are still only being recorded, so publishAll finds it set; any value but
    // "true", in whatever case, turns it back off.
    if (name.equals(kDoNotGetSystemProperties)) {
        m_doNotGetSystemProperties.store(value.equalsIgnoreCase("true"), std::memory_order_relaxed);
    }
    return JavaOptionPublisher::forward(m_agent, isPublished(), target, name, value,
                                        JavaOptionPublisher::kAgentOptions);
}

void JavaAgentOptions::publishAll(void* target) {
    if (isDoNotGetSystemProperties()) {
        util::Log::logTo(m_log, util::Log::kInfo,
                         "[AgentOptions] optionDoNotGetSystemPropertiesJava is true, not getting any system "
                         "properties.");
    } else if (m_agent != nullptr) {
        m_agent->initAgentOptionsWithDeprecatedSystemProperties(static_cast<JNIEnv*>(target));
    }
    agent::AgentOptions::publishAll(target);
}

}  // namespace java
}  // namespace technology
