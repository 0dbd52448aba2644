#include "technology/java/JavaNatives.h"

namespace technology {
namespace java {

namespace {

struct NativeClassName {
    const char* m_path;
    const char* m_label;
};

const NativeClassName kNativeClasses[] = {
    {"com/vantorell/diagnostics/agent/EventSenderNative", "EventSender"},
    {"com/vantorell/diagnostics/agent/EventBuffer", "EventBuffer"},
    {"com/vantorell/diagnostics/agent/BufferManager", "BufferManager"},
    {"com/vantorell/diagnostics/agent/AgentNative", "AgentNative"},
    {"com/vantorell/diagnostics/agent/introspection/CICSIntrospection", "CICSIntrospection"},
};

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

NativeMethodTable getNativeMethods(NativeClass) {
    // The event and agent natives are not part of the core yet: every class registers none.
    return NativeMethodTable{nullptr, 0};
}

}  // namespace java
}  // namespace technology
