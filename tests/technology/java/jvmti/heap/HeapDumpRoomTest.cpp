#include "technology/java/jvmti/heap/HeapDumpRoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using technology::java::jvmti::heap::HeapDumpRoom;
using technology::java::jvmti::heap::VmHeapDumper;

int64_t alignUp(int64_t value, int64_t to) {
    return (value + to - 1) / to * to;
}

struct Layout {
    const char* name;
    int64_t referenceBytes;
    int64_t headerBytes;
    int64_t minimumObjectBytes;
};

// The layouts of HotSpot VMs of 64 bits: compressed references and class pointers (the default below 32 GiB
// of heap), compact object headers, and references of 8 bytes with and without compressed class pointers.
const Layout kLayouts[] = {{"compressed", 4, 12, 16},
                           {"compact headers", 4, 8, 8},
                           {"wide references", 8, 12, 16},
                           {"wide references and class pointers", 8, 16, 16}};

// An object of the heap: its bytes there, and the bytes of its record in the VM's file (ids of 8 bytes).
struct Shape {
    std::string name;
    int64_t heapBytes;
    int64_t fileBytes;
};

std::vector<Shape> shapesOf(const Layout& layout) {
    constexpr int64_t id = 8;
    std::vector<Shape> shapes;
    const auto sized = [&](int64_t bytes) { return std::max(alignUp(bytes, 8), layout.minimumObjectBytes); };
    for (int64_t references = 0; references <= 4; ++references) {
        for (int64_t ints = 0; ints <= 3; ++ints) {
            shapes.push_back({"instance of " + std::to_string(references) + " references, " +
                                  std::to_string(ints) + " ints",
                              sized(layout.headerBytes + references * layout.referenceBytes + ints * 4),
                              1 + id + 4 + id + 4 + references * id + ints * 4});
        }
    }
    for (int64_t length : {0, 1, 2, 3, 7, 100}) {
        const int64_t base = alignUp(layout.headerBytes + 4, layout.referenceBytes);
        shapes.push_back({"object array of " + std::to_string(length),
                          sized(base + length * layout.referenceBytes), 1 + id + 4 + 4 + id + length * id});
        for (int64_t element : {1, 2, 4, 8}) {
            shapes.push_back(
                {"primitive array of " + std::to_string(length) + " x " + std::to_string(element),
                 sized(alignUp(layout.headerBytes + 4, element) + length * element),
                 1 + id + 4 + 4 + 1 + length * element});
        }
    }
    return shapes;
}

HeapDumpRoom::Inputs inputsOf(const Layout& layout, int64_t used) {
    HeapDumpRoom::Inputs inputs;
    inputs.m_idBytes = 8;
    inputs.m_usedHeapBytes = used;
    inputs.m_layout.m_referenceBytes = layout.referenceBytes;
    inputs.m_layout.m_headerBytes = layout.headerBytes;
    inputs.m_layout.m_minimumObjectBytes = layout.minimumObjectBytes;
    return inputs;
}

// A heap of any one shape fits its bound, in every layout; the worst shape for its bytes (an object of one
// compressed reference: 16 bytes in the heap, 33 in the file) comes to its bound exactly; what a class or
// thread adds comes on top.
TEST(HeapDumpRoomTest, TheFileOfAnyHeapFitsItsBound) {
    constexpr int64_t kObjects = 1000000;
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        double tightest = 0;
        for (const Shape& shape : shapesOf(layout)) {
            SCOPED_TRACE(shape.name);
            const int64_t bound = HeapDumpRoom::fileBound(inputsOf(layout, kObjects * shape.heapBytes));
            EXPECT_GE(bound - HeapDumpRoom::kFixedBytes, kObjects * shape.fileBytes);
            tightest = std::max(tightest, static_cast<double>(kObjects * shape.fileBytes) /
                                              static_cast<double>(bound - HeapDumpRoom::kFixedBytes));
        }
        if (layout.headerBytes == 12 && layout.referenceBytes == 4) {
            EXPECT_GT(tightest, 0.999);
        }
    }
    // The default layout is the worst: it bounds the file of any other.
    HeapDumpRoom::Inputs unknown;
    unknown.m_usedHeapBytes = int64_t{1} << 30;
    unknown.m_idBytes = 8;
    for (const Layout& layout : kLayouts) {
        EXPECT_GE(HeapDumpRoom::fileBound(unknown),
                  HeapDumpRoom::fileBound(inputsOf(layout, int64_t{1} << 30)));
    }
    HeapDumpRoom::Inputs classes = inputsOf(kLayouts[0], 0);
    EXPECT_EQ(HeapDumpRoom::kFixedBytes + 1, HeapDumpRoom::fileBound(classes));
    classes.m_classes = 1000;
    classes.m_threads = 10;
    EXPECT_EQ(HeapDumpRoom::kFixedBytes + 1000 * HeapDumpRoom::kBytesPerClass +
                  10 * HeapDumpRoom::kBytesPerThread + 1,
              HeapDumpRoom::fileBound(classes));
}

// From JDK 21 on the part files stand beside the growing file: the disk holds up to twice the file. What is
// to stay free is a share of the file system, never less than the fixed reserve; a heap larger than any disk
// gives a bound that still compares.
TEST(HeapDumpRoomTest, PartFilesDoubleTheRoomAndAReserveStaysFree) {
    HeapDumpRoom::Inputs inputs = inputsOf(kLayouts[0], int64_t{150} << 20);
    const int64_t file = HeapDumpRoom::fileBound(inputs);
    EXPECT_EQ(file, HeapDumpRoom::diskBound(inputs));
    inputs.m_partFiles = true;
    EXPECT_EQ(2 * file, HeapDumpRoom::diskBound(inputs));
    EXPECT_EQ(HeapDumpRoom::kReserveBytes, HeapDumpRoom::reserve(-1));
    EXPECT_EQ(HeapDumpRoom::kReserveBytes, HeapDumpRoom::reserve(int64_t{250} << 20));
    EXPECT_EQ(int64_t{100} << 30, HeapDumpRoom::reserve(int64_t{5000} << 30));
    inputs.m_usedHeapBytes = INT64_MAX;
    inputs.m_classes = INT64_MAX;
    EXPECT_GT(HeapDumpRoom::diskBound(inputs), int64_t{1} << 60);
}

}  // namespace
