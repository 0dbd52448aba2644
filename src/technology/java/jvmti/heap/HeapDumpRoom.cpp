#include "technology/java/jvmti/heap/HeapDumpRoom.h"

#include <algorithm>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

int64_t HeapDumpRoom::fileBound(const Inputs& inputs) {
    const int64_t id = std::max<int64_t>(inputs.m_idBytes, 4);
    const int64_t reference = std::max<int64_t>(std::min(inputs.m_layout.m_referenceBytes, id), 1);
    const int64_t header = std::max<int64_t>(inputs.m_layout.m_headerBytes, 0);
    const int64_t smallest = std::max<int64_t>(inputs.m_layout.m_minimumObjectBytes, 1);
    const int64_t used = std::max<int64_t>(inputs.m_usedHeapBytes, 0);
    // The values grow by id / reference (references only, but a bound for all); per object a constant more
    // (in sixteenths of a byte, so that a factor such as 2.0625 stays exact).
    const int64_t perObject = std::max<int64_t>(0, 16 * (9 + 2 * id) - 16 * id * header / reference);
    const long double objects = static_cast<long double>(used) * id / reference +
                                static_cast<long double>(used) / smallest * perObject / 16;
    const long double rest =
        static_cast<long double>(std::max<int64_t>(inputs.m_classes, 0)) * kBytesPerClass +
        static_cast<long double>(std::max<int64_t>(inputs.m_threads, 0)) * kBytesPerThread + kFixedBytes;
    const long double bound = objects + rest;
    constexpr long double kMost = static_cast<long double>(INT64_MAX / 4);
    return bound >= kMost ? static_cast<int64_t>(kMost) : static_cast<int64_t>(bound + 1);
}

int64_t HeapDumpRoom::diskBound(const Inputs& inputs) {
    const int64_t file = fileBound(inputs);
    return inputs.m_partFiles ? 2 * file : file;
}

int64_t HeapDumpRoom::reserve(int64_t fileSystemBytes) {
    return std::max(kReserveBytes, fileSystemBytes > 0 ? fileSystemBytes / 100 * kReservePercent : 0);
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
