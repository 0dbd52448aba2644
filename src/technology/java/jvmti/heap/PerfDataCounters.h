#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// The VM's own performance counters (the memory "jstat" reads: a prologue, then named entries), of which the
// heap dumps read the texts of the collection under way and of the last one ("sun.gc.cause",
// "sun.gc.lastCause"). The VM writes them itself, at its safepoints, for its life; a VM started with
// -XX:-UsePerfData has none.
//
// The memory's layout (native byte order, as the prologue's byte-order field says): the prologue (u4 magic
// CA FE C0 C0 as bytes, u1 byte order, u1 major and u1 minor version, u1 accessible, i4 bytes used, i4
// overflow, i8 time stamp, i4 offset of the first entry, i4 number of entries), then the entries, each: i4
// entry length, i4 offset of its name (NUL-terminated), i4 vector length (0: a scalar), u1 type, u1 flags,
// u1 units, u1 variability, i4 offset of its data, all offsets from the entry's start. A text is a vector of
// type 'B' holding NUL-terminated bytes.
class PerfDataCounters {
public:
    // A text counter: its bytes in the VM's memory, and their number (the vector's length).
    struct Text {
        const char* m_data = nullptr;
        int32_t m_capacity = 0;
        bool found() const { return m_data != nullptr && m_capacity > 0; }
        // The text as it stands (up to its NUL or its capacity).
        std::string read() const;
        // Whether it stands as text (a NUL-terminated comparison, bounded by the capacity). A plain read of
        // memory the VM writes at its safepoints: callable from a callback at one.
        bool equals(const char* text) const;
    };

    // The text counter named name in the memory at base (capacity bytes); not found() when the memory is not
    // the VM's counters, holds no such entry or an entry out of its bounds.
    static Text findText(const void* base, size_t capacity, const char* name);

    // The VM's own counters, looked up once through the platform's jdk.internal.perf.Perf (attached to this
    // VM, whose memory is never unmapped) on the calling thread; false, with problem, when the VM has none
    // or they cannot be had (a Java exception is cleared). Later calls give what the first found.
    static bool ofThisVm(JNIEnv* env, const void*& base, size_t& capacity, std::string& problem);
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
