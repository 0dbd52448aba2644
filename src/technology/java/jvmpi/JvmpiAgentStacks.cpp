// The calling thread's stack under JVMPI: its frames (GetCallTrace), their texts for the Java side's stack
// trace elements, and the stack as a field of an event.

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "agent/communication/EventBuffer.h"
#include "technology/java/JavaStackFrame.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/JvmpiStackTraceFactory.h"
#include "technology/shared/thread/MethodMap.h"
#include "technology/shared/thread/Sampling.h"
#include "util/ArrayList.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmpi {

// The factory lives for this one call. The frames carry method ids, not names; describeJvmpiFrame
// looks up the names when they are wanted.
void JvmpiAgent::createStackTrace(JNIEnv* env, int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                                  util::ArrayList<JavaStackFrame>& frames) {
    JvmpiStackTraceFactory(this, env).createStackTrace(maxFrames, skipAgentFrames, skipFrames, frames);
}

// Gets from the method id to its class, requests that class's load event and reads the names from
// the answer. On each early return the texts are left as the caller passed them.
void JvmpiAgent::describeJvmpiFrame(JNIEnv*, const JavaStackFrame& frame, JavaStackFrameTexts& texts) {
    util::Log* log = getLog();
    if (isParallelCollector()) {
        // exchange gives the old value, so only the first caller sees false and logs, even when
        // several threads arrive together.
        if (!m_parallelCollectorWarned.exchange(true, std::memory_order_acq_rel)) {
            log->log(util::Log::kWarning,
                     "The VM arguments specified imply the use of the parallel garbage collector, details on memory "
                     "allocations will be missing.");
        }
        return;
    }
    JVMPI_Interface* jvmpi = getJvmpi();
    jobjectID classId = jvmpi != nullptr && frame.m_method != nullptr ? jvmpi->GetMethodClass(frame.m_method) : nullptr;
    if (classId == nullptr) {
        log->log(util::Log::kInfo, "Class for the StackTrace not found");
        return;
    }
    JvmpiClassLoadEventResponse response;
    if (!m_requestedEvent->requestClassLoad(jvmpi, classId, response)) {
        return;
    }
    // If the class does not list the method, only the method name stays unset; class, source file
    // and line are still filled in.
    const JvmpiMethodRecord* method = response.findMethod(frame.m_method);
    // The VM's names are modified UTF-8; the frame's texts are standard.
    if (method != nullptr) {
        texts.m_methodName = util::String(toStandardUtf8(method->name.c_str()).c_str());
    }
    texts.m_sourceFile = util::String(toStandardUtf8(response.getSourceName().c_str()).c_str());
    texts.m_className = util::String(toStandardUtf8(response.getClassName().c_str()).c_str());
    // The longest value, -2147483648, takes 11 characters and the terminator, so 16 bytes are
    // enough.
    char line[16];
    std::snprintf(line, sizeof line, "%i", static_cast<int>(frame.m_line));
    texts.m_line = util::String(line);
}

void JvmpiAgent::writeStackTrace(JNIEnv* env, agent::communication::EventBuffer* buffer, int32_t maxFrames,
                                 int32_t skipFrames) {
    // The check runs once per agent, and call_once makes other threads wait for its result. If it
    // throws, the next caller tries again.
    std::call_once(m_samplingSafetyKnown, [this] { m_samplingUnsafe = isSamplingUnsafe(); });
    if (m_samplingUnsafe && !isShuttingDown()) {
        // The 0 takes the place of the stack, so that the event still has something in this field.
        buffer->putVarInt(0);
        getLog()->log(util::Log::kFine, "sampling thread is not running: stack trace skipped");
        return;
    }
    JavaAgent::writeStackTrace(env, buffer, maxFrames, skipFrames);
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
