#pragma once

#include <cstdint>

#include "technology/java/JavaNatives.h"

namespace technology {
namespace shared {
class FixedSizeBufferManager;
}

namespace java {

// The event natives: the ready-made events of com/vantorell/diagnostics/agent/EventSenderNative, and the
// records that the Java side builds field by field in a native event buffer through BufferManager
// (requestBuffer, releaseBuffer, revertBuffer) and EventBuffer (the put natives, skipInt and fixupInt,
// putStackTrace). They run inside every instrumented method of the application, on any Java thread.
//
// Hot path contract: no allocation, no lock, no JNI call (but the custom link's array and the failure path),
// no log line but on failures, which are each counted. Every native catches everything; none lets a C++
// exception reach the VM.
//
// Buffers reach Java as handles (EventBufferHandles): requestBuffer lends the record's chain to the calling
// thread, and every other buffer native checks its handle in O(1) before it touches a byte. A handle that is
// 0, stale (committed or reverted already), of another thread, of an earlier pool or made up is refused and
// counted (the first refusal is logged): a put native, skipInt, fixupInt and putStackTrace then raise
// com/vantorell/diagnostics/agent/BufferOverflowException (which the Java side answers by reverting the
// record), releaseBuffer and revertBuffer do nothing. A buffer chain that cannot grow raises the same
// exception ("No next buffer available.").
//
// The three classes' tables, in registration order; none for any other class.
NativeMethodTable getEventNativeMethods(NativeClass nativeClass);

// The pool is about to go (its agent deletes its event sender): every handle lent from it is refused from now
// on. Nothing happens for a pool that lent no handle.
void forgetEventBufferHandles(shared::FixedSizeBufferManager* pool);

// Buffer and slot handles refused since the process started, and requests for an event type outside 0 to
// 255 (which the record head cannot hold).
uint64_t getRefusedEventBufferHandleCount();

}  // namespace java
}  // namespace technology
