#pragma once

#include <jvmti.h>

#include <cstdint>

#include "technology/java/JavaStackTraceFactory.h"

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {

// The calling thread's stack through JVMTI GetStackTrace, with the line of each frame from its method's line
// number table (-1 for a native frame and for a method without line information).
//
// Runs on application threads (the stack of an event): a stack of up to kLocalFrames frames is read into a
// buffer on the caller's stack; the numbers Java passes are clamped (maxFrames to 0..kMaxFrames, skipFrames
// to 0..kMaxFrames).
class JvmtiStackTraceFactory : public JavaStackTraceFactory {
public:
    static constexpr int32_t kMaxFrames = 8192;
    // Frames read beyond the ones asked for, room for the agent's own frames.
    static constexpr int32_t kAgentFrameRoom = 16;
    static constexpr int32_t kLocalFrames = 64;

    // agent and jvmti are not owned.
    JvmtiStackTraceFactory(JavaAgent* agent, jvmtiEnv* jvmti) : m_agent(agent), m_jvmti(jvmti) {}

    // JvmtiError "Could not get StackTrace" when the VM gives no stack, "Could not get LineNumberTable" when
    // it cannot read a line table for another reason than its absence.
    void createStackTrace(int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                          util::ArrayList<JavaStackFrame>& frames) override;

private:
    JavaAgent* m_agent;
    jvmtiEnv* m_jvmti;
};

}  // namespace jvmti
}  // namespace java
}  // namespace technology
