/*
 * Maps each NativeClass value to its Java class path, log label and table of native methods, and
 * logs exceptions caught at the native boundary. The path and label come from one array indexed by
 * the enum value, while the method tables come from the event natives or the agent natives.
 */
#include "technology/java/JavaNatives.h"

#include "technology/java/AgentNatives.h"
#include "technology/java/EventNatives.h"
#include "technology/java/JavaAgent.h"
#include "util/Log.h"

namespace technology {
namespace java {

namespace {

struct NativeClassName {
    const char* m_path;
    const char* m_label;
};

// Indexed by the NativeClass value, so the rows must keep the enum's order and a new enumerator
// needs its row at the same position.
const NativeClassName kNativeClasses[] = {
    {"com/vantorell/diagnostics/agent/EventSenderNative", "EventSender"},
    {"com/vantorell/diagnostics/agent/EventBuffer", "EventBuffer"},
    {"com/vantorell/diagnostics/agent/BufferManager", "BufferManager"},
    {"com/vantorell/diagnostics/agent/AgentNative", "AgentNative"},
    {"com/vantorell/diagnostics/agent/introspection/CICSIntrospection", "CICSIntrospection"},
};

// Guards the array index: kCount and values cast from outside the enum are rejected, and the
// getters then return an empty text.
bool isKnown(NativeClass nativeClass) {
    const int32_t index = static_cast<int32_t>(nativeClass);
    return index >= 0 && index < static_cast<int32_t>(NativeClass::kCount);
}

}  // namespace

const char* getNativeClassPath(NativeClass nativeClass) {
    return isKnown(nativeClass) ? kNativeClasses[static_cast<int32_t>(nativeClass)].m_path : "";
}

const char* getNativeClassLabel(NativeClass nativeClass) {
    return isKnown(nativeClass) ? kNativeClasses[static_cast<int32_t>(nativeClass)].m_label : "";
}

// Being noexcept, an exception escaping from the logging itself would end the process, hence the
// catch-all.
void logCaughtInNative(const char* sourcePath, int line, const char* what) noexcept {
    try {
        JavaAgent* agent = JavaAgent::getInstance();
        if (agent != nullptr) {
            agent->getLog()->logFormatted(util::Log::kSevere, "Caught exception at %s:%i - %s", sourcePath, line,
                                          what);
        }
    } catch (...) {
        // Nothing may leave a native.
    }
}

// A count of 0 from the event natives means the class is not theirs, so the agent natives are
// asked next.
NativeMethodTable getNativeMethods(NativeClass nativeClass) {
    const NativeMethodTable events = getEventNativeMethods(nativeClass);
    return events.m_count > 0 ? events : getAgentNativeMethods(nativeClass);
}

}  // namespace java
}  // namespace technology
