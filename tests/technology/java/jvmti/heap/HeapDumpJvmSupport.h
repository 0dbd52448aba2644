#pragma once

// What the heap dump tests inside the test binary's VM share: a JVMTI environment of the test with object
// tags and thread suspension, and the agent with an instrumentation channel that counts as up.

#include <jni.h>
#include <jvmti.h>

#include <cstring>

#include "agent/InstrumentorClient.h"
#include "support/JvmFixture.h"
#include "technology/java/jvmti/JvmtiAgent.h"

namespace heaptest {

inline jvmtiEnv* testEnvironment() {
    static jvmtiEnv* env = [] {
        jvmtiEnv* jvmti = nullptr;
        if (testsupport::Jvm::get().vm()->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) !=
            JNI_OK) {
            return static_cast<jvmtiEnv*>(nullptr);
        }
        jvmtiCapabilities capabilities;
        std::memset(&capabilities, 0, sizeof capabilities);
        capabilities.can_tag_objects = 1;
        capabilities.can_suspend = 1;
        if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
            return static_cast<jvmtiEnv*>(nullptr);
        }
        return jvmti;
    }();
    return env;
}

class DumpAgent : public technology::java::jvmti::JvmtiAgent {
public:
    ~DumpAgent() override { setInstrumentorClient(nullptr); }
    void useInstrumentation(agent::InstrumentorClient* client) { setInstrumentorClient(client); }
};

}  // namespace heaptest
