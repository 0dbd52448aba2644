#pragma once

#include <jvmti.h>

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

}  // namespace jvmti
}  // namespace java
}  // namespace technology
