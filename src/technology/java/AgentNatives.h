#pragma once

#include <string>

#include "technology/java/JavaNatives.h"
#include "technology/java/ModifiedUtf8.h"

namespace technology {
namespace java {

// The natives of com/vantorell/diagnostics/agent/AgentNative (clocks and counters, the native log and
// properties, OS performance subscriptions, weak-reference dumps, metric browse, thread sampling, stack trace
// elements, the agent's thread group, agent classes, log-off) and of
// com/vantorell/diagnostics/agent/introspection/CICSIntrospection, whose path natives this platform does
// not support (-1).
//
// Every native is a boundary: it catches everything, logs it at severe as "Caught exception at %s:%i - %s"
// and answers a neutral value; without a Java agent every native answers that value at once. A null Java
// string or array gives null or nothing (no exception reaches the Java side for it); counts and levels from
// Java are clamped to what their target holds. Natives whose work belongs to the JVMTI or JVMPI agent call
// the Java agent's virtual operations, whose defaults answer as an agent without that support.
//
// The two classes' tables, in registration order; none for any other class.
NativeMethodTable getAgentNativeMethods(NativeClass nativeClass);

}  // namespace java
}  // namespace technology
