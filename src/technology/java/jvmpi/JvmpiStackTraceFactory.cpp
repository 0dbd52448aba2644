/*
 * Fetches a thread's stack with one GetCallTrace call and appends the wanted part to frames.
 * Leading agent frames are dropped first, then skipFrames more, and the rest is copied up to the
 * limit; without an interface or environment, frames stays as it was.
 */
#include "technology/java/jvmpi/JvmpiStackTraceFactory.h"

#include <vector>

#include "technology/java/jvmpi/JvmpiAgent.h"

namespace technology {
namespace java {
namespace jvmpi {

void JvmpiStackTraceFactory::createStackTrace(int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                                              util::ArrayList<JavaStackFrame>& frames) {
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    if (jvmpi == nullptr || m_env == nullptr || maxFrames <= 0) {
        return;
    }
    const int32_t wanted = maxFrames < kMaxStackFrames ? maxFrames : kMaxStackFrames;
    // For maxFrames 20 the buffer holds 36 entries. Agent frames and skipFrames share the 16 spare
    // ones, so dropping 18 leaves at most 18.
    std::vector<JVMPI_CallFrame> buffer(static_cast<size_t>(wanted + kExtraFrames));
    JVMPI_CallTrace trace;
    trace.envId = m_env;
    trace.numFrames = 0;
    trace.frames = buffer.data();
    jvmpi->GetCallTrace(&trace, static_cast<jint>(buffer.size()));
    // What the VM reports beyond the room it was given is not read.
    const int32_t count = trace.numFrames < 0 ? 0
                          : trace.numFrames > static_cast<jint>(buffer.size()) ? static_cast<int32_t>(buffer.size())
                                                                              : trace.numFrames;
    int32_t position = 0;
    if (skipAgentFrames) {
        while (position < count && m_agent->isAgentMethodId(buffer[static_cast<size_t>(position)].methodId)) {
            ++position;
        }
    }
    if (skipFrames > 0) {
        // Comparing with the remainder avoids overflow in position + skipFrames. With count 10 and
        // position 2, skipping 8 or more ends at 10.
        position = skipFrames < count - position ? position + skipFrames : count;
    }
    for (int32_t taken = 0; position < count && taken < wanted; ++position, ++taken) {
        JavaStackFrame frame;
        frame.m_method = buffer[static_cast<size_t>(position)].methodId;
        frame.m_line = buffer[static_cast<size_t>(position)].lineNumber;
        frames.add(frame);
    }
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
