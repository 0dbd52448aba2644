#pragma once

#include <jni.h>

#include <algorithm>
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
    // Calls a frame makes of a JVMTI function that hands out references before it keeps their results
    // (callWithRoom).
    static constexpr int kRoomAttempts = 3;

    // PushLocalFrame with at least kMinimumCapacity. A refusal clears the VM's OutOfMemoryError and throws
    // JniError "Could not create local frame for JNI references".
    explicit AutoJniLocalFrame(JNIEnv* env, jint capacity = kMinimumCapacity)
        : m_env(env), m_capacity(0), m_pushed(false) {
        push(capacity);
    }
    ~AutoJniLocalFrame() {
        if (m_pushed) {
            m_env->PopLocalFrame(nullptr);
        }
    }
    AutoJniLocalFrame(const AutoJniLocalFrame&) = delete;
    AutoJniLocalFrame& operator=(const AutoJniLocalFrame&) = delete;

    // The room for local references the frame was pushed with.
    jint getCapacity() const { return m_capacity; }

    // A JVMTI call that hands out references (one per thread, per waiter) cannot be told the room before it
    // makes them, and the VM's JNI check counts every reference beyond a frame's room as a fault. So the call
    // runs in this frame, pushed with the room expected; when it made more, the frame is pushed again with
    // room for them (its references are gone then), release gives the call's results back and the call runs
    // again. call makes the call and answers how many references it made (it throws on failure); the results
    // of the attempt that fits are the caller's. The last of kRoomAttempts keeps its results whatever it made
    // and asks for the room afterwards.
    template <typename Call, typename Release>
    void callWithRoom(Call&& call, Release&& release) {
        for (int attempt = 1;; ++attempt) {
            const jint made = call();
            if (attempt == kRoomAttempts) {
                ensureCapacity(m_env, made);
                return;
            }
            if (static_cast<int64_t>(made) + kMinimumCapacity <= m_capacity) {
                return;
            }
            release();
            m_pushed = false;
            m_env->PopLocalFrame(nullptr);
            push(static_cast<jint>(std::min<int64_t>(INT32_MAX / 2, static_cast<int64_t>(made) * 5 / 4)) +
                 2 * kMinimumCapacity);
        }
    }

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
    void push(jint capacity) {
        m_capacity = capacity > kMinimumCapacity ? capacity : kMinimumCapacity;
        if (m_env->PushLocalFrame(m_capacity) != 0) {
            m_env->ExceptionClear();
            throw JniError("Could not create local frame for JNI references");
        }
        m_pushed = true;
    }

    JNIEnv* m_env;
    jint m_capacity;
    bool m_pushed;
};

}  // namespace java
}  // namespace technology
