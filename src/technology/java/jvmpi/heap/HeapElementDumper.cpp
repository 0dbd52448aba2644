#include "technology/java/jvmpi/heap/HeapElementDumper.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace heap {

int64_t syntheticArrayClassIndex(int32_t recordCount, const char* className) {
    int32_t offset = 'L';
    if (className != nullptr && className[0] != '\0' && className[1] != '\0') {
        offset = static_cast<unsigned char>(className[1]);
    }
    // Real indices run from 1 to recordCount: the offset must carry the index past recordCount.
    if (offset < 2) {
        offset = 'L';
    }
    return static_cast<int64_t>(recordCount) - 1 + offset;
}

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
