#pragma once

#include <jni.h>

#include <cstdint>

#include "technology/java/JavaStackTraceFactory.h"

namespace technology {
namespace java {
namespace jvmpi {

class JvmpiAgent;

// The stack of a thread under JVMPI: GetCallTrace of the thread's environment with room for the frames
// asked for and 16 more (for the agent's own frames that are left out).
class JvmpiStackTraceFactory : public JavaStackTraceFactory {
public:
    // Room GetCallTrace gets beyond the frames wanted.
    static constexpr int32_t kExtraFrames = 16;
    // At most this many frames are read of a stack, whatever the caller asks for.
    static constexpr int32_t kMaxStackFrames = 8192;

    // Neither is owned; env is the thread's whose stack is built.
    JvmpiStackTraceFactory(JvmpiAgent* agent, JNIEnv* env) : m_agent(agent), m_env(env) {}

    void createStackTrace(int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                          util::ArrayList<JavaStackFrame>& frames) override;

private:
    JvmpiAgent* m_agent;
    JNIEnv* m_env;
};

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
