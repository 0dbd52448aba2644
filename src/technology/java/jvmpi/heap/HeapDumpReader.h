#pragma once

namespace technology {
namespace java {
namespace jvmpi {
namespace heap {

// What the heap dump answer hands the virtual machine's level-0 heap dump to while a memory dump runs: the
// JVMPI heap drivers implement it beside their heap driver, and the answer finds it by a dynamic_cast of the
// agent's current heap. The bytes are valid only during the call.
class HeapDumpReader {
public:
    virtual ~HeapDumpReader() = default;
    // Processes the dump bytes in [begin, end).
    virtual void HeapDump(const char* begin, const char* end) = 0;
};

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
