#pragma once

#include "agent/DebugFlags.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology {
namespace java {

class JavaOptionPublisher;

// The debug flags of the Java agent. Flags whose names end in "Java" switch diagnostics of the agent's Java
// side: they have no native effect, are recorded until the set is published and from then on handed to the
// Java side as they come. Every other name is a native flag of the base.
class JavaDebugFlags : public agent::DebugFlags {
public:
    // log and agent are not owned; agent may be null (nothing reaches a Java side then).
    JavaDebugFlags(util::Log* log, JavaOptionPublisher* agent);
    ~JavaDebugFlags() override;

    // target is the JNIEnv handed to publishAll (null otherwise); it goes to the agent unchanged.
    bool applyOption(const util::String& name, const util::String& value, void* target) override;

private:
    JavaOptionPublisher* m_agent;
};

}  // namespace java
}  // namespace technology
