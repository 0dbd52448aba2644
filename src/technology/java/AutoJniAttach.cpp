/*
 * Lends the calling thread a JNIEnv for one scope, reusing an existing attachment or making one;
 * m_attached tells the destructor, which must run on that same thread, whether to detach.
 */
#include "technology/java/AutoJniAttach.h"

#include "technology/java/AgentThreads.h"
#include "technology/java/JniError.h"
#include "util/Exceptions.h"

namespace technology {
namespace java {

AutoJniAttach::AutoJniAttach(JavaVM* vm, const char* threadName, jobject threadGroup)
    : m_vm(vm), m_env(nullptr), m_attached(false) {
    if (vm == nullptr) {
        throw util::NullPointerException("AutoJniAttach: vm is NULL!");
    }
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_4) == JNI_OK && env != nullptr) {
        m_env = static_cast<JNIEnv*>(env);
        return;
    }
    JavaVMAttachArgs args;
    args.version = JNI_VERSION_1_4;
    // The cast is needed because JNI declares name non-const; AgentThreads::attach records null as
    // an empty name.
    args.name = const_cast<char*>(threadName);
    args.group = threadGroup;
    // Can block while a thread listing is held, by default up to 30000 ms, then attaches anyway.
    const jint result = AgentThreads::attach(vm, &args, &m_env);
    if (result != JNI_OK) {
        throw JniError(result);
    }
    m_attached = true;
}

AutoJniAttach::~AutoJniAttach() {
    if (!m_attached) {
        return;
    }
    AgentThreads::detach(m_vm, m_env);
}

}  // namespace java
}  // namespace technology
