#pragma once

#include <jni.h>

namespace technology {
namespace java {

// Holds one JNI local reference for a block and deletes it when the block ends, also when an exception
// leaves it (DeleteLocalRef is allowed while a Java exception is pending). A null reference is held too and
// needs no deletion.
template <typename T = jobject>
class AutoJniLocalRef {
public:
    AutoJniLocalRef(JNIEnv* env, T reference) noexcept : m_env(env), m_reference(reference) {}
    ~AutoJniLocalRef() {
        if (m_reference != nullptr) {
            m_env->DeleteLocalRef(m_reference);
        }
    }
    AutoJniLocalRef(const AutoJniLocalRef&) = delete;
    AutoJniLocalRef& operator=(const AutoJniLocalRef&) = delete;

    T get() const noexcept { return m_reference; }
    // Deletes the reference held and holds this one instead.
    void reset(T reference = nullptr) noexcept {
        if (m_reference != nullptr && m_reference != reference) {
            m_env->DeleteLocalRef(m_reference);
        }
        m_reference = reference;
    }
    // Gives the reference up: the guard deletes nothing.
    T release() noexcept {
        T reference = m_reference;
        m_reference = nullptr;
        return reference;
    }

private:
    JNIEnv* m_env;
    T m_reference;
};

}  // namespace java
}  // namespace technology
