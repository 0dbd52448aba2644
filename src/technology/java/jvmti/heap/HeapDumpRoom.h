#pragma once

#include <cstdint>

#include "technology/java/jvmti/heap/VmHeapDumper.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// The room the VM's heap dump takes on disk, bounded from what the agent knows before the VM writes it.
//
// The file has a record for every object, and ids take a pointer's bytes (8 on a VM of 64 bits) where the
// heap may keep references in 4: an instance record has 9 bytes and two ids of its own beside the values of
// its fields, an object array's record as many and an id per element, a primitive array's less. With the
// reference bytes r, the header bytes H of an object and the smallest object m, an object of h bytes in the
// heap thus takes at most (id / r) * h + 9 + 2 * id - (id / r) * H bytes in the file, and the objects of used
// heap bytes at most (id / r) * used + max(0, 9 + 2 * id - (id / r) * H) * used / m (a heap of objects with
// one compressed reference each, 16 bytes, comes to 2.06 times its bytes). Beside the objects the file holds
// the classes (their records, names and the VM's other symbols), the threads' stack traces and the roots:
// an allowance per class and per thread and a fixed part for the VM's own symbols.
//
// From JDK 21 on the VM writes the objects into part files beside the file and then appends them to it one
// after the other, removing each once appended: the disk holds the file and the part being appended, up to
// twice the file when one part holds everything (seen with a single dump thread on two processors).
//
// What must stay free besides: a reserve of the file system, so that the storage (which may be shared with
// the program's logs and data) never fills up because of a dump.
class HeapDumpRoom {
public:
    struct Inputs {
        int64_t m_usedHeapBytes = 0;
        int64_t m_classes = 0;
        int64_t m_threads = 0;
        // The bytes of an id in the file: the VM's pointer size.
        int64_t m_idBytes = static_cast<int64_t>(sizeof(void*));
        VmHeapDumper::ObjectLayout m_layout;
        // Whether the VM writes part files (JDK 21 and later).
        bool m_partFiles = false;
    };

    // Per loaded class: its records (load, class dump with statics and fields), its name and its members'
    // symbols.
    static constexpr int64_t kBytesPerClass = 4096;
    // Per thread: its stack trace (a record per frame) and the roots its frames hold.
    static constexpr int64_t kBytesPerThread = 65536;
    // The VM's symbols beyond the loaded classes' (those of its shared archive among them) and the rest.
    static constexpr int64_t kFixedBytes = int64_t{32} << 20;
    // What stays free: this share of the file system, and at least kReserveBytes.
    static constexpr int64_t kReservePercent = 2;
    static constexpr int64_t kReserveBytes = int64_t{32} << 20;

    // The most bytes the file may take.
    static int64_t fileBound(const Inputs& inputs);
    // The most bytes the dump may take on disk at once (the file, with the part files beside it).
    static int64_t diskBound(const Inputs& inputs);
    // The bytes that are to stay free on a file system of fileSystemBytes (-1: unknown).
    static int64_t reserve(int64_t fileSystemBytes);
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
