#pragma once

#include <atomic>

#include "agent/AgentOptions.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology {
namespace java {

class JavaOptionPublisher;

// The agent options of the Java agent. Options whose names end in "Java" belong to the agent's Java side:
// they are recorded until the set is published (once the Java side runs) and from then on handed to the
// Java side as they come. "optionDoNotGetSystemPropertiesJava" also tells publishAll to skip the import of
// the deprecated system properties. Every other option is kept as the base keeps it.
class JavaAgentOptions : public agent::AgentOptions {
public:
    static constexpr const char* kDoNotGetSystemProperties = "optionDoNotGetSystemPropertiesJava";

    // log and agent are not owned; agent may be null (nothing reaches a Java side then).
    JavaAgentOptions(util::Log* log, JavaOptionPublisher* agent);
    ~JavaAgentOptions() override;

    // target is the JNIEnv handed to publishAll (null otherwise); it goes to the agent unchanged.
    bool applyOption(const util::String& name, const util::String& value, void* target) override;
    // The deprecated system properties first (unless switched off), then every recorded option again, now
    // reaching the Java side.
    void publishAll(void* target) override;

    bool isDoNotGetSystemProperties() const {
        return m_doNotGetSystemProperties.load(std::memory_order_relaxed);
    }

private:
    JavaOptionPublisher* m_agent;
    std::atomic<bool> m_doNotGetSystemProperties;
};

}  // namespace java
}  // namespace technology
