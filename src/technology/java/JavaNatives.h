#pragma once

#include <cstddef>
#include <cstdint>

namespace technology {
namespace java {

// The Java classes whose native methods the agent registers when it starts, in the order of registration.
enum class NativeClass : int32_t {
    kEventSenderNative = 0,
    kEventBuffer,
    kBufferManager,
    kAgentNative,
    kCicsIntrospection,
    kCount
};

// One native method: its name, its JNI signature and the C function that implements it.
struct NativeMethod {
    const char* m_name;
    const char* m_signature;
    void* m_function;
};

// The native methods of one Java class (count entries; none when count is 0).
struct NativeMethodTable {
    const NativeMethod* m_methods;
    int32_t m_count;
};

// A table entry for a C function.
template <typename Function>
NativeMethod nativeMethod(const char* name, const char* signature, Function* function) {
    return NativeMethod{name, signature, reinterpret_cast<void*>(function)};
}

// The table of an array of entries.
template <size_t N>
NativeMethodTable tableOf(const NativeMethod (&methods)[N]) {
    return NativeMethodTable{methods, static_cast<int32_t>(N)};
}

// The line of an exception that a native caught at its boundary: "Caught exception at %s:%i - %s" (source
// path without extension, line, text) at severe, in the Java agent's log when there is an agent. Never
// throws.
void logCaughtInNative(const char* sourcePath, int line, const char* what) noexcept;

// The class path ("com/vantorell/diagnostics/agent/EventSenderNative") and the short name the start's log
// lines use ("EventSender") of a class.
const char* getNativeClassPath(NativeClass nativeClass);
const char* getNativeClassLabel(NativeClass nativeClass);

// The natives of a class as the agent implements them (the event natives, the agent natives).
NativeMethodTable getNativeMethods(NativeClass nativeClass);

}  // namespace java
}  // namespace technology
