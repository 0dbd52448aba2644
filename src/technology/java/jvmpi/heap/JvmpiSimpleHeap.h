#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "technology/java/jvmpi/JvmpiClassDescriptions.h"
#include "technology/java/jvmpi/heap/JvmpiHeap.h"
#include "technology/shared/heap/ClassDetails.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace heap {

// The simple JVMPI memory dump: a histogram of the heap, one record per class with the number of its
// instances and their total size, and one per kind of primitive array.
//
// HeapDump suspends the other Java threads and walks the level-0 dump in the VM's order (it only reads the
// buffer), asking the VM for each object's class and size and, once per class, for the class's name; then it
// opens the channel and sends the start record (dump kind 17, count -1), the histogram records and the end
// record with the heap usage and the process memory.
class JvmpiSimpleHeap : public JvmpiHeap {
public:
    static constexpr const char* kSourcePath = "src/technology/java/jvmpi/heap/JvmpiSimpleHeap";
    static constexpr int kDumpKind = 17;

    JvmpiSimpleHeap(JvmpiAgent* agent, JNIEnv* env, JVMPI_Interface* jvmpi);
    ~JvmpiSimpleHeap() override;

    void HeapDump(const char* begin, const char* end) override;

private:
    // The lines of one kind of object, in the order their classes were first met.
    struct Histogram {
        std::unordered_map<jobjectID, size_t> m_positions;
        std::vector<std::unique_ptr<shared::heap::ClassDetails>> m_lines;
    };

    // Counts every record of the dump in its line.
    void walk(const char* begin, const char* end, int64_t count);
    // The line of a class (made at its first object, named prefix + the class's name); null when the VM
    // gives no description of the class.
    shared::heap::ClassDetails* lineOf(Histogram& histogram, jobjectID classId, const char* prefix);
    // Sends the lines with at least one instance (withInstancesOnly) or all; false after a failed record
    // (logged).
    bool sendLines(const std::vector<std::unique_ptr<shared::heap::ClassDetails>>& lines, bool withInstancesOnly,
                   bool logFailure);

    // "[C", "[Z", "[F", "[D", "[B", "[S", "[I", "[J", in this order.
    std::vector<std::unique_ptr<shared::heap::ClassDetails>> m_primitiveArrays;
    Histogram m_objects;
    Histogram m_objectArrays;
    // Each class is asked for once; the objects of a class the VM does not describe are passed over.
    JvmpiClassDescriptions m_classes;
};

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
