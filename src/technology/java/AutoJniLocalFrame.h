#pragma once

#include <jni.h>

#include <cstdint>

#include "technology/java/JniError.h"

namespace technology {
namespace java {

// Holds a JNI local frame for a block: every local reference made inside it is freed when the block ends,
// also when an exception leaves it (PopLocalFrame is allowed while a Java exception is pending). A thread of
// the agent that stays attached to the VM never returns to Java, so without a frame its local references
// would live until it detaches.
class AutoJniLocalFrame {
public:
    // The smallest capacity a frame is pushed with.
    static constexpr jint kMinimumCapacity = 8;

    // PushLocalFrame with at least kMinimumCapacity. A refusal clears the VM's OutOfMemoryError and throws
    // JniError "Could not create local frame for JNI references".
    explicit AutoJniLocalFrame(JNIEnv* env, jint capacity = kMinimumCapacity) : m_env(env) {
        if (env->PushLocalFrame(capacity > kMinimumCapacity ? capacity : kMinimumCapacity) != 0) {
            env->ExceptionClear();
            throw JniError("Could not create local frame for JNI references");
        }
    }
    ~AutoJniLocalFrame() { m_env->PopLocalFrame(nullptr); }
    AutoJniLocalFrame(const AutoJniLocalFrame&) = delete;
    AutoJniLocalFrame& operator=(const AutoJniLocalFrame&) = delete;

    // Room for count more local references in the current frame: a JVMTI call that handed out many (one per
    // thread, per waiter) says so before the next JNI call. A refusal clears the VM's error and throws
    // JniError "Could not ensure local capacity".
    static void ensureCapacity(JNIEnv* env, int64_t count) {
        const int64_t wanted = (count < 0 ? 0 : count) + kMinimumCapacity;
        if (env->EnsureLocalCapacity(static_cast<jint>(wanted > INT32_MAX ? INT32_MAX : wanted)) != 0) {
            env->ExceptionClear();
            throw JniError("Could not ensure local capacity");
        }
    }

private:
    JNIEnv* m_env;
};

}  // namespace java
}  // namespace technology
