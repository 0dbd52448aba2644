#pragma once

#include <jni.h>

#include <cstdint>

#include "util/String.h"

namespace technology {
namespace java {

// What the Java agent's option sets need of the agent: handing one option to the agent's Java side, and the
// one-time import of the options that older agents took from system properties. The Java agent implements
// it; the option sets do not own it.
class JavaOptionPublisher {
public:
    // The Java class an option goes to.
    static constexpr int32_t kAgentOptions = 0;  // AgentOptions
    static constexpr int32_t kDebugFlags = 1;    // DebugFlags

    virtual ~JavaOptionPublisher() = default;

    // Sets the option on the Java side; false when that failed. env may be null: the agent then finds the
    // calling thread's environment itself.
    virtual bool publishAgentOption(JNIEnv* env, const util::String& name, const util::String& value,
                                    int32_t kind) = 0;
    // Reads the deprecated system properties into the Java side's agent options; env as above.
    virtual void initAgentOptionsWithDeprecatedSystemProperties(JNIEnv* env) = 0;

    // Options whose names end in "Java" belong to the Java side.
    static bool isJavaOption(const util::String& name) { return name.endsWith("Java"); }

    // The answer of an option set for an option of the Java side: kept (true) while the set is not
    // published; afterwards forwarded at once, kept when the forwarding worked. publisher may be null.
    static bool forward(JavaOptionPublisher* publisher, bool published, void* env, const util::String& name,
                        const util::String& value, int32_t kind) {
        if (!published) {
            return true;
        }
        return publisher != nullptr &&
               publisher->publishAgentOption(static_cast<JNIEnv*>(env), name, value, kind);
    }
};

}  // namespace java
}  // namespace technology
