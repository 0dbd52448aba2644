#include "technology/java/jvmti/heap/HeapDumpRoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "technology/java/jvmti/heap/ClassHistogram.h"

namespace {

using technology::java::jvmti::heap::ClassHistogram;
using technology::java::jvmti::heap::HeapDumpRoom;
using technology::java::jvmti::heap::VmHeapDumper;

int64_t alignUp(int64_t value, int64_t to) {
    return (value + to - 1) / to * to;
}

struct Layout {
    const char* name;
    int64_t referenceBytes;
    // The header of an instance, and what the dumper measures as one: a byte array's base less its length.
    int64_t headerBytes;
    int64_t measuredHeaderBytes;
    int64_t minimumObjectBytes;
};

// The layouts of HotSpot VMs of 64 bits: compressed references and class pointers (the default below 32 GiB
// of heap), compact object headers, and references of 8 bytes with and without compressed class pointers
// (JDK 17 aligns an array's base to 8 bytes there: a byte array's elements start at 24).
const Layout kLayouts[] = {{"compressed", 4, 12, 12, 16},
                           {"compact headers", 4, 8, 8, 8},
                           {"wide references", 8, 12, 12, 16},
                           {"wide references and class pointers", 8, 16, 16, 16},
                           {"wide references and class pointers on JDK 17", 8, 16, 20, 16},
                           {"wide class pointers on JDK 17", 4, 16, 20, 16}};

enum Kind { kInstance, kObjectArray, kPrimitiveArray };

// An object of the heap: its bytes there, and the bytes of its record in the VM's file (ids of 8 bytes).
struct Shape {
    std::string name;
    Kind kind;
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
                              kInstance,
                              sized(layout.headerBytes + references * layout.referenceBytes + ints * 4),
                              1 + id + 4 + id + 4 + references * id + ints * 4});
        }
    }
    for (int64_t length : {0, 1, 2, 3, 7, 100, 1000}) {
        const int64_t base = alignUp(layout.headerBytes + 4, layout.referenceBytes);
        shapes.push_back({"object array of " + std::to_string(length), kObjectArray,
                          sized(base + length * layout.referenceBytes), 1 + id + 4 + 4 + id + length * id});
        for (int64_t element : {1, 2, 4, 8}) {
            shapes.push_back(
                {"primitive array of " + std::to_string(length) + " x " + std::to_string(element),
                 kPrimitiveArray, sized(alignUp(layout.headerBytes + 4, element) + length * element),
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
    inputs.m_layout.m_headerBytes = layout.measuredHeaderBytes;
    inputs.m_layout.m_minimumObjectBytes = layout.minimumObjectBytes;
    // No JNI references: the objects' and frames' part of the bound alone.
    inputs.m_jniReferences = 0;
    return inputs;
}

// The inputs of a heap of objects of one shape, as the class histogram lists them.
HeapDumpRoom::Inputs listedInputsOf(const Layout& layout, const Shape& shape, int64_t objects) {
    HeapDumpRoom::Inputs inputs = inputsOf(layout, objects * shape.heapBytes);
    inputs.m_contentKnown = true;
    HeapDumpRoom::Content& content = inputs.m_content;
    (shape.kind == kInstance      ? content.m_instances
     : shape.kind == kObjectArray ? content.m_objectArrays
                                  : content.m_primitiveArrays) = objects;
    (shape.kind == kInstance      ? content.m_instanceBytes
     : shape.kind == kObjectArray ? content.m_objectArrayBytes
                                  : content.m_primitiveArrayBytes) = objects * shape.heapBytes;
    return inputs;
}

// A heap of any one shape fits its bound from the used bytes alone, in every layout; the worst shape for its
// bytes (an object of one compressed reference: 16 bytes in the heap, 33 in the file) comes to its bound
// exactly. The default layout is the worst: it bounds the file of any other.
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
    HeapDumpRoom::Inputs unknown;
    unknown.m_usedHeapBytes = int64_t{1} << 30;
    unknown.m_idBytes = 8;
    for (const Layout& layout : kLayouts) {
        EXPECT_GE(HeapDumpRoom::fileBound(unknown),
                  HeapDumpRoom::fileBound(inputsOf(layout, int64_t{1} << 30)));
    }
}

// With the class histogram the bound follows the heap's content: a heap of any one shape fits it, in every
// layout, never above the bound of its used bytes alone; primitive arrays come to their bytes and 2 bytes
// each (6 with compact headers), reference arrays to their references grown to ids. What the heap uses beyond
// the objects listed is charged as of the worst shape.
TEST(HeapDumpRoomTest, TheHistogramsBoundFollowsTheHeapsContent) {
    constexpr int64_t kObjects = 1000000;
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        for (const Shape& shape : shapesOf(layout)) {
            SCOPED_TRACE(shape.name);
            const HeapDumpRoom::Inputs listed = listedInputsOf(layout, shape, kObjects);
            const int64_t bound = HeapDumpRoom::objectsBound(listed);
            EXPECT_GE(bound, kObjects * shape.fileBytes);
            EXPECT_LE(bound, HeapDumpRoom::objectsBound(inputsOf(layout, kObjects * shape.heapBytes)));
            if (shape.kind != kInstance && layout.headerBytes == layout.measuredHeaderBytes) {
                // Exact for arrays whose heap bytes need no alignment.
                EXPECT_LE(bound, kObjects * shape.fileBytes + kObjects * 8 + 1);
            }
        }
    }
    const Layout& compressed = kLayouts[0];
    // 200,000 byte[1000]: 1016 bytes in the heap, 1018 in the file.
    const Shape bytes{"byte[1000]", kPrimitiveArray, 1016, 1018};
    HeapDumpRoom::Inputs inputs = listedInputsOf(compressed, bytes, 200000);
    EXPECT_EQ(200000 * 1018 + 1, HeapDumpRoom::objectsBound(inputs));
    inputs.m_usedHeapBytes += 16 << 20;
    EXPECT_EQ(200000 * 1018 + (int64_t{33} << 20) + 1, HeapDumpRoom::objectsBound(inputs))
        << "16 MiB beyond the objects listed, as objects of one reference each";
}

// The histogram's lines by kind: arrays of one primitive type, arrays of references (of any dimension),
// instances (a hidden class's name included; the virtual threads' stack chunks counted apart too).
TEST(HeapDumpRoomTest, TheHistogramsLinesAreSortedByTheRecordsTheyMake) {
    ClassHistogram histogram;
    ASSERT_EQ(
        9u, histogram.parse(" num     #instances         #bytes  class name (module)\n"
                            "-------------------------------------------------------\n"
                            "   1:        200000      203200000  [B (java.base@25.0.3)\n"
                            "   2:            10            400  [J (java.base@25.0.3)\n"
                            "   3:          1000        4096000  [Ljava.lang.Object; (java.base@25.0.3)\n"
                            "   4:             3            120  [[I (java.base@25.0.3)\n"
                            "   5:          5000         120000  java.lang.String (java.base@25.0.3)\n"
                            "   6:             2             32  Foo$$Lambda/0x0000000801001234\n"
                            "   7:             1             16  [LFoo; \n"
                            "   8:             4             64  Bar\n"
                            "   9:         20000       65051648  jdk.internal.vm.StackChunk (java.base@25)\n"
                            "Total        206214       207416632\n"));
    const HeapDumpRoom::Content content = HeapDumpRoom::contentOf(histogram);
    EXPECT_EQ(200010, content.m_primitiveArrays);
    EXPECT_EQ(203200400, content.m_primitiveArrayBytes);
    EXPECT_EQ(1004, content.m_objectArrays);
    EXPECT_EQ(4096136, content.m_objectArrayBytes);
    EXPECT_EQ(25006, content.m_instances);
    EXPECT_EQ(65171744, content.m_instanceBytes);
    EXPECT_EQ(65051648, content.m_stackChunkBytes);
    EXPECT_EQ(203200400 + 4096136 + 65171744, content.bytes());
}

// Each Java frame adds its frame record, its trace entry and roots for the references it holds (more than the
// 58 to 134 bytes measured), each thread and class an allowance; all of it comes on top of the objects.
TEST(HeapDumpRoomTest, ThreadsFramesAndClassesComeOnTop) {
    HeapDumpRoom::Inputs inputs = inputsOf(kLayouts[0], 0);
    EXPECT_EQ(HeapDumpRoom::kFixedBytes + 3, HeapDumpRoom::fileBound(inputs));
    EXPECT_EQ(57, HeapDumpRoom::frameRecordBytes(8));
    EXPECT_EQ(136, HeapDumpRoom::frameRootBytes(8));
    EXPECT_EQ(37 + 104, HeapDumpRoom::frameRecordBytes(4) + HeapDumpRoom::frameRootBytes(4));
    inputs.m_classes = 1000;
    inputs.m_threads = 600;
    inputs.m_frames = 600 * 3000;
    EXPECT_EQ(HeapDumpRoom::kFixedBytes + 1000 * HeapDumpRoom::kBytesPerClass +
                  600 * HeapDumpRoom::kBytesPerThread + 600 * 3000 * (57 + 136) + 3,
              HeapDumpRoom::fileBound(inputs));
    // 600 threads 3,000 frames deep made a file of 215,953,691 bytes.
    EXPECT_GT(HeapDumpRoom::fileBound(inputs), 215953691);
    // 10,000 virtual threads 100 frames deep: 20,000 stack chunks of 65,051,648 bytes, and 94,292,777 bytes
    // more in the file than for 10 of them.
    HeapDumpRoom::Inputs chunks = inputsOf(kLayouts[0], 65051648);
    chunks.m_contentKnown = true;
    chunks.m_content.m_instances = 20000;
    chunks.m_content.m_instanceBytes = 65051648;
    chunks.m_content.m_stackChunkBytes = 65051648;
    const int64_t chunkFrames =
        HeapDumpRoom::fileBound(chunks) - HeapDumpRoom::heapRecordsBound(chunks) - HeapDumpRoom::kFixedBytes;
    EXPECT_NEAR(65051648 / HeapDumpRoom::kBytesPerChunkFrame * 57, chunkFrames, 100);
    for (const Layout& layout : kLayouts) {
        chunks.m_layout.m_referenceBytes = layout.referenceBytes;
        chunks.m_layout.m_headerBytes = layout.measuredHeaderBytes;
        EXPECT_GT(HeapDumpRoom::fileBound(chunks) - HeapDumpRoom::kFixedBytes, 94292777) << layout.name;
    }
}

// From JDK 21 on a part file stands beside the growing file: the disk holds up to the file and the records of
// the heap (the objects, classes' dumps and roots), but not the frames' records and the VM's symbols twice.
// What is to stay free is a share of the file system, never less than the fixed reserve; a heap larger than
// any disk gives a bound that still compares.
TEST(HeapDumpRoomTest, PartFilesAddTheHeapsRecordsAndAReserveStaysFree) {
    HeapDumpRoom::Inputs inputs = inputsOf(kLayouts[0], int64_t{150} << 20);
    inputs.m_classes = 2000;
    inputs.m_threads = 100;
    inputs.m_frames = 100000;
    const int64_t file = HeapDumpRoom::fileBound(inputs);
    EXPECT_EQ(file, HeapDumpRoom::diskBound(inputs));
    inputs.m_partFiles = true;
    const int64_t heap = HeapDumpRoom::heapRecordsBound(inputs);
    EXPECT_EQ(file + heap + 1, HeapDumpRoom::diskBound(inputs));
    EXPECT_EQ(file - HeapDumpRoom::kFixedBytes - 100000 * 57 - 1, heap);
    EXPECT_EQ(HeapDumpRoom::kReserveBytes, HeapDumpRoom::reserve(-1));
    EXPECT_EQ(HeapDumpRoom::kReserveBytes, HeapDumpRoom::reserve(int64_t{250} << 20));
    EXPECT_EQ(int64_t{100} << 30, HeapDumpRoom::reserve(int64_t{5000} << 30));
    inputs.m_usedHeapBytes = INT64_MAX;
    inputs.m_classes = INT64_MAX;
    inputs.m_frames = INT64_MAX;
    EXPECT_GT(HeapDumpRoom::diskBound(inputs), int64_t{1} << 60);
    inputs.m_contentKnown = true;
    inputs.m_content.m_instances = INT64_MAX;
    inputs.m_content.m_instanceBytes = INT64_MAX;
    EXPECT_GT(HeapDumpRoom::diskBound(inputs), int64_t{1} << 60);
}

}  // namespace

namespace {

// The texts of the VM's diagnostic commands as JDK 17 and 25 print them, and what the room takes from them.
struct CountedText {
    const char* name;
    const char* text;
    bool found;
    int64_t first;
    int64_t second;
};

const CountedText kSymbolTexts[] = {
    {"JDK 17",
     "SymbolTable statistics:\n"
     "Number of buckets       :     32768 =    262144 bytes, each 8\n"
     "Number of entries       :        21 =       336 bytes, each 16\n"
     "Number of literals      :        21 =       920 bytes, avg  43.000\n"
     "Total footprint         :           =    263400 bytes\n",
     true, 21, 920},
    {"JDK 25, with the shared table",
     "SymbolTable statistics:\n"
     "Number of literals      :      3123 = 180027680 bytes, avg  57645.000\n"
     "Total footprint         :           =    263248 bytes\n"
     "Shared Symbol Table statistics:\n"
     "Number of buckets       :     11949\n"
     "Number of entries       :     45908\n"
     "Number of literals      :     45908\n",
     true, 3123, 180027680},
    {"no literals", "SymbolTable statistics:\nNumber of entries : 21 = 336 bytes\n", false, 0, 0},
    {"no bytes", "Number of literals      :        21\n", false, 0, 0},
    {"not a number", "Number of literals      :   x = 920 bytes\n", false, 0, 0},
};

const CountedText kThreadDumpTexts[] = {
    {"JDK 17 and 25", "\"main\" #1 prio=5\n\nJNI global refs: 6, weak refs: 0\n\n", true, 6, 0},
    {"many", "JNI global refs: 8000011, weak refs: 12\n", true, 8000023, 0},
    {"none", "\"main\" #1 prio=5\n", false, 0, 0},
    {"cut short", "JNI global refs: 6, weak refs", false, 0, 0},
    // What the program names (threads, classes, methods, source files) is quoted in the text, before the count
    // line and after it (the deadlock report): a text that has the count's words more than once tells nothing.
    {"threads named like the count line, deadlocked",
     "\"JNI global refs: 0, weak refs: 0\" #14 daemon prio=5\n"
     "\"JNI global refs: 1, weak refs: 0\" #15 daemon prio=5\n\n"
     "JNI global refs: 6000006, weak refs: 0\n\n"
     "Found one Java-level deadlock:\n=============================\n"
     "\"JNI global refs: 0, weak refs: 0\":\n  waiting to lock monitor 0x1,\n"
     "  which is held by \"JNI global refs: 1, weak refs: 0\"\n",
     false, 0, 0},
    {"a name that makes a line of its own before the count line",
     "\"worker\nJNI global refs: 0, weak refs: 0\n\" #14 prio=5\n\nJNI global refs: 6000006, weak refs: 0\n\n",
     false, 0, 0},
    {"the weak count's words after the count line",
     "JNI global refs: 6, weak refs: 2\n\n\"weak refs: 99\":\n", true, 8, 0},
};

}  // namespace

// The VM's symbols and JNI references are read from its diagnostic commands' texts; a text without them
// gives nothing.
TEST(HeapDumpRoomTest, SymbolsAndJniReferencesAreReadFromTheVmsTexts) {
    for (const CountedText& c : kSymbolTexts) {
        SCOPED_TRACE(c.name);
        int64_t symbols = -1;
        int64_t bytes = -1;
        ASSERT_EQ(c.found, HeapDumpRoom::parseSymbolTable(c.text, symbols, bytes));
        if (c.found) {
            EXPECT_EQ(c.first, symbols);
            EXPECT_EQ(c.second, bytes);
        }
    }
    for (const CountedText& c : kThreadDumpTexts) {
        SCOPED_TRACE(c.name);
        int64_t references = -1;
        ASSERT_EQ(c.found, HeapDumpRoom::parseJniReferences(c.text, references));
        if (c.found) {
            EXPECT_EQ(c.first, references);
        }
    }
}

// Each symbol's record is its text, 9 bytes and an id, the text at most the bytes the table gives it; each
// JNI reference a root of 1 + 2 ids; each frame's reference a root of 17 bytes. Unknown symbols add nothing
// beyond the fixed part, uncounted JNI references a margin.
TEST(HeapDumpRoomTest, SymbolsJniReferencesAndFrameReferencesAreCharged) {
    HeapDumpRoom::Inputs inputs;
    inputs.m_idBytes = 8;
    const int64_t base = HeapDumpRoom::fileBound(inputs);
    inputs.m_symbols = 3123;
    inputs.m_symbolBytes = 180027680;
    // Within the bytes the sums round up.
    EXPECT_NEAR(180027680 + 3123 * 17, HeapDumpRoom::fileBound(inputs) - base, 2);
    inputs.m_jniReferences = 8000000;
    EXPECT_NEAR(180027680 + 3123 * 17 + (8000000 - HeapDumpRoom::kUncountedJniReferences) * 17,
                HeapDumpRoom::fileBound(inputs) - base, 2);
    inputs.m_frames = 1000;
    const int64_t records = HeapDumpRoom::fileBound(inputs);
    inputs.m_frameReferences = 100000;
    EXPECT_NEAR(100000 * 17 - 1000 * HeapDumpRoom::frameRootBytes(8),
                HeapDumpRoom::fileBound(inputs) - records, 2);
}

// What the histogram lists is charged by its own rules; beyond it only the objects made since count, by the
// worst shape. Where those are not known every used byte beyond the listed ones counts (on G1 the unused
// tails of humongous regions: 400 byte[1 MiB] use 841 MB).
TEST(HeapDumpRoomTest, OnlyObjectsMadeAfterTheHistogramComeOnTopOfWhatItLists) {
    HeapDumpRoom::Inputs inputs = inputsOf(kLayouts[0], 841190960);
    inputs.m_contentKnown = true;
    inputs.m_content.m_primitiveArrays = 400;
    inputs.m_content.m_primitiveArrayBytes = 400 * (1048576 + 16);
    const int64_t unknown = HeapDumpRoom::fileBound(inputs) - HeapDumpRoom::kFixedBytes;
    EXPECT_GT(unknown, 841190960);
    inputs.m_unlistedBytes = 0;
    const int64_t none = HeapDumpRoom::fileBound(inputs) - HeapDumpRoom::kFixedBytes;
    // A record of tag, id, serial, length, type and the elements: the heap's bytes and 2.
    EXPECT_GE(none, 400 * (1048576 + 18));
    EXPECT_LT(none, 400 * (1048576 + 64));
    inputs.m_unlistedBytes = 1 << 20;
    HeapDumpRoom::Inputs unlisted = inputsOf(kLayouts[0], 1 << 20);
    EXPECT_NEAR(none + HeapDumpRoom::fileBound(unlisted) - HeapDumpRoom::kFixedBytes,
                HeapDumpRoom::fileBound(inputs) - HeapDumpRoom::kFixedBytes, 4);
}

// Where the VM's symbols or JNI references are not counted, what the VM's native allocations take bounds their
// records: a symbol's record (its text, 9 bytes and an id) takes at most 2.25 times the bytes its allocation
// holds (the shortest symbols, packed in an arena), a JNI reference's root record about 1.7 times its slot's
// share of a block. Counted, they are charged as counted, and the native allocations add nothing; where the
// native allocations cannot be told either, the JNI references keep their margin.
TEST(HeapDumpRoomTest, UncountedSymbolsAndJniReferencesAreBoundedByTheVmsNativeAllocations) {
    HeapDumpRoom::Inputs inputs;
    inputs.m_idBytes = 8;
    inputs.m_symbols = 0;
    inputs.m_symbolBytes = 0;
    inputs.m_jniReferences = 0;
    const int64_t counted = HeapDumpRoom::fileBound(inputs);
    inputs.m_nativeBytes = 40000000;
    EXPECT_EQ(counted, HeapDumpRoom::fileBound(inputs));
    const int64_t charge = HeapDumpRoom::nativeRecordBytes(inputs.m_nativeBytes);
    EXPECT_NEAR(40000000 * 9 / 4, charge, 2);
    for (int uncounted = 1; uncounted <= 3; ++uncounted) {
        SCOPED_TRACE(uncounted);
        HeapDumpRoom::Inputs partly = inputs;
        if ((uncounted & 1) != 0) {
            partly.m_symbols = -1;
            partly.m_symbolBytes = -1;
        }
        if ((uncounted & 2) != 0) {
            partly.m_jniReferences = -1;
        }
        EXPECT_NEAR(counted + charge, HeapDumpRoom::fileBound(partly), 2);
        // The JNI references' roots and the symbols lie in the part files too from JDK 21 on, at most.
        partly.m_partFiles = true;
        EXPECT_LE(HeapDumpRoom::fileBound(partly) + charge, HeapDumpRoom::diskBound(partly));
    }
    inputs.m_nativeBytes = -1;
    inputs.m_jniReferences = -1;
    EXPECT_NEAR(counted + HeapDumpRoom::kUncountedJniReferences * 17, HeapDumpRoom::fileBound(inputs), 2);
}

// Where the histogram is not known, a VM with virtual threads may hold stack chunks in any of its used bytes:
// a frame record is charged for every kBytesPerChunkFrame of them, as for the chunks a histogram lists.
TEST(HeapDumpRoomTest, WithoutTheHistogramEveryUsedByteMayBeAStackChunk) {
    HeapDumpRoom::Inputs inputs = inputsOf(kLayouts[0], 48 << 20);
    const int64_t without = HeapDumpRoom::fileBound(inputs);
    inputs.m_stackChunks = true;
    EXPECT_NEAR((48 << 20) / HeapDumpRoom::kBytesPerChunkFrame * HeapDumpRoom::frameRecordBytes(8),
                HeapDumpRoom::fileBound(inputs) - without, 2);
    inputs.m_contentKnown = true;
    inputs.m_content.m_stackChunkBytes = 48 * 1000;
    inputs.m_content.m_instances = 1000;
    inputs.m_content.m_instanceBytes = 48 * 1000;
    HeapDumpRoom::Inputs listed = inputs;
    listed.m_stackChunks = false;
    EXPECT_EQ(HeapDumpRoom::fileBound(listed), HeapDumpRoom::fileBound(inputs));
}
