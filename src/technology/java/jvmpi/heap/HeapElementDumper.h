#pragma once

#include <cstdint>

namespace technology {
namespace java {
namespace jvmpi {
namespace heap {

// What the object dump answer hands a requested object's record to while a heap walk runs: the extended
// heap dump implements it beside its heap driver, and the answer finds it by a dynamic_cast of the agent's
// current heap, so that another kind of heap in progress is never taken for it.
class HeapElementDumper {
public:
    virtual ~HeapElementDumper() = default;
    // Processes one object dump record of length bytes (length > 0); the element result (0 done, else the
    // walker's failure code).
    virtual int32_t HeapElementDump(const char* data, int32_t length) = 0;
};

// The index of an array class that is not in the dump: above every real index (1 to recordCount), offset by
// the second character of the class name ('I' for "[I", 'L' for "[Ljava/lang/Object;"). A name of fewer than
// two characters, or one whose second character would not lift the index above recordCount, takes 'L'.
int64_t syntheticArrayClassIndex(int32_t recordCount, const char* className);

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
