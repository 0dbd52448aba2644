#pragma once

#include <jni.h>

namespace technology {
namespace java {

// Attaches the calling thread (one of the agent's own) to the VM for a block, as a daemon thread with a name
// and a thread group, and detaches it when the block ends, on every path: a thread that ends attached leaves
// a ghost Java thread behind. A thread that is attached already keeps its attachment: the guard then neither
// attaches nor detaches it. A Java exception still pending at the end is cleared before the detach. The
// attach and the detach go through AgentThreads, which knows the thread as the agent's meanwhile.
class AutoJniAttach {
public:
    // AttachCurrentThreadAsDaemon (JNI 1.4) with the name and the group (a null group is the VM's main
    // group). A refusal throws JniError with the JNI code; a null vm throws util::NullPointerException.
    AutoJniAttach(JavaVM* vm, const char* threadName, jobject threadGroup = nullptr);
    ~AutoJniAttach();
    AutoJniAttach(const AutoJniAttach&) = delete;
    AutoJniAttach& operator=(const AutoJniAttach&) = delete;

    // The thread's JNIEnv while the guard lives.
    JNIEnv* getEnv() const { return m_env; }
    // True when this guard attached the thread (and so detaches it).
    bool hasAttached() const { return m_attached; }

private:
    JavaVM* m_vm;
    JNIEnv* m_env;
    bool m_attached;
};

}  // namespace java
}  // namespace technology
