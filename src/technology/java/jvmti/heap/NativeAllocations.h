#pragma once

#include <cstdint>
#include <string>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// What the process's C library allocator holds in use: every byte the VM allocated through malloc (its
// symbols, the blocks of its JNI references, ...) lies in it. Told only where malloc is the C library's own
// (glibc's, not another allocator put before it) and the library has mallinfo2 (glibc 2.33 and later), which
// sums the chunks in use of every arena and the mapped ones; it looks at each arena under that arena's lock
// for a moment, and stops no thread of the VM.
class NativeAllocations {
public:
    // The bytes in use, or -1 with the reason in why.
    static int64_t bytesInUse(std::string& why);
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
