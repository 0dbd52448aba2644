#pragma once

#include <jvmti.h>

#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/jvmti/JvmtiError.h"

namespace technology {
namespace java {
namespace jvmti {

// A block JVMTI allocated (a signature, an array of classes or methods), given back when the scope ends.
template <typename T>
class JvmtiBlock {
public:
    explicit JvmtiBlock(jvmtiEnv* jvmti) : m_jvmti(jvmti), m_block(nullptr) {}
    ~JvmtiBlock() { reset(); }
    JvmtiBlock(const JvmtiBlock&) = delete;
    JvmtiBlock& operator=(const JvmtiBlock&) = delete;
    T** out() { return &m_block; }
    T* get() const { return m_block; }
    // Gives the block back now.
    void reset() {
        if (m_block != nullptr) {
            m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(m_block));
            m_block = nullptr;
        }
    }

private:
    jvmtiEnv* m_jvmti;
    T* m_block;
};

// Every live thread of the VM into threads, their number. Their local references are made in frame, which
// makes room for as many as the VM made (AutoJniLocalFrame::callWithRoom); without a frame (no JNI
// environment) they are the caller's. A failure throws JvmtiError with what.
inline jint listAllThreads(jvmtiEnv* jvmti, AutoJniLocalFrame* frame, JvmtiBlock<jthread>& threads,
                           const char* what) {
    jint count = 0;
    const auto list = [&] {
        const jvmtiError error = jvmti->GetAllThreads(&count, threads.out());
        if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(jvmti, error, what);
        }
        return count;
    };
    if (frame == nullptr) {
        list();
    } else {
        frame->callWithRoom(list, [&] { threads.reset(); });
    }
    return count;
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
