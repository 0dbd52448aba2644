#pragma once

#include <cstdint>
#include <string>

#include "technology/java/jvmti/heap/VmHeapDumper.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

class ClassHistogram;

// The room the VM's heap dump takes on disk, bounded from what the agent knows before the VM writes it.
//
// The file has a record for every object, and ids take a pointer's bytes (8 on a VM of 64 bits) where the
// heap may keep references in 4. An instance's record has 9 bytes and two ids of its own beside the values of
// its fields, which take at most id / r times their bytes in the heap (r the reference bytes, H the header
// bytes): (id / r) * (h - H) + 9 + 2 * id for an instance of h bytes. An object array's record has as much
// beside an id per element: (id / r) * (h - H - 4) + 9 + 2 * id. A primitive array's record holds its
// elements as the heap does and 10 bytes and an id beside them: at most h + 6 + id - H. The VM's class
// histogram gives the instances and bytes of every class before the dump, so the objects of each kind are
// bounded by their own rule (a heap of byte[1000] comes to its used bytes and 2 bytes per array, one of
// reference arrays to about twice its bytes). Without the histogram, and for the objects made after it, every
// byte is bounded by the worst shape for its bytes: (id / r) * used + max(0, 9 + 2 * id - (id / r) * H)
// * used / m, m the smallest object (objects of one compressed reference each, 16 bytes, come to 2.06 times
// their bytes). The objects made after the histogram are what the used bytes grew by since, when no
// collection ran between (the used bytes grow with every object made and fall only when a collection frees
// something); otherwise everything the heap uses beyond the objects listed, which on G1 counts the unused
// tails of humongous regions (400 byte[1 MiB] with regions of 1 MiB use 841 MB for a file of 423 MB).
//
// Beside the objects the file holds a UTF8 record for every symbol of the VM: its text, 9 bytes and an id.
// The VM's symbol table reports its symbols and their bytes ("VM.symboltable": "Number of literals : N = B
// bytes"), each symbol's at least its text, so the records take at most B + N * (9 + id); the symbols of the
// VM's shared archive, which that count leaves out, and the rest are a fixed part. The classes' records take
// an allowance per class. Every JNI global reference makes a root record (1 + 2 * id); the VM's thread dump
// counts them in a line of its own ("JNI global refs: N, weak refs: M"). Both counts stop the program for as
// long as the VM takes to walk its symbol table, or to print every frame of every thread. Without them, what
// the VM's native allocations take (malloc's bytes in use: every symbol beyond the shared archive's lies in
// one, or in an arena of such, and every JNI reference in a block of 64 slots) bounds their records: a symbol
// of one byte, the shortest, takes 8 bytes of an arena for a record of 18, and a JNI reference a block's 10.25
// bytes for a root record of 17, so kNativeRecordBytesPerByte of every native byte. Where neither the count
// nor the native allocations are known, a margin stands for the JNI references. Then the threads: per thread
// its thread object's root and stack trace, per Java frame a frame record and its entry in the trace (57
// bytes), and a root for each reference its locals and operand stack hold (17 bytes each; measured 58 to 110
// bytes a frame in all, 134 for interpreted frames of four references). A frame is charged the most
// references its method's frames can hold (FrameReferences: its locals and a bound of its operand stack); where
// the frames' methods are not known, eight references, 193 bytes with ids of 8.
//
// Virtual threads that are not mounted keep their frames in stack chunks, objects of the heap; JDK 25 writes
// their frames too (10,000 virtual threads 100 frames deep: 65 MB of chunks, 65 bytes a frame,
// and 94 MB more in the file). A chunk's references grow to ids like any instance's; its frames' records are
// charged as one for each kBytesPerChunkFrame of the chunks (of every used byte, where the histogram is not
// known and the VM has virtual threads).
//
// From JDK 21 on the VM writes the records of the heap (the classes' dumps, the roots, the objects) into part
// files beside the file, one for each of its dump threads, while the symbols, frames and traces go into the
// file itself; then it appends the parts to the file one after the other, removing each once appended. The
// disk holds the whole file and the part last appended, and one part may hold nearly all objects: a single
// dump thread on up to five processors; an unequal share when the dump threads claim the heap's regions as
// they go (seen: 77% of the objects in one of three parts); a large array, which lies in one part whole. So
// the disk bound is the file's bound and the heap's records' bound once more.
//
// What must stay free besides: a reserve of the file system, so that the storage (which may be shared with
// the program's logs and data) never fills up because of a dump.
class HeapDumpRoom {
public:
    // The objects the class histogram lists, by the kind of record they make.
    struct Content {
        int64_t m_instances = 0;
        int64_t m_instanceBytes = 0;
        int64_t m_objectArrays = 0;
        int64_t m_objectArrayBytes = 0;
        int64_t m_primitiveArrays = 0;
        int64_t m_primitiveArrayBytes = 0;
        // The virtual threads' stack chunks, among the instances.
        int64_t m_stackChunkBytes = 0;
        // The bytes of every object listed.
        int64_t bytes() const;
    };

    struct Inputs {
        int64_t m_usedHeapBytes = 0;
        // What the heap holds, from the class histogram before the dump (unknown: the used bytes alone).
        bool m_contentKnown = false;
        Content m_content;
        // The bytes of the objects made since the histogram, as far as the used bytes grew with no collection
        // between (-1: unknown; then every used byte beyond those listed counts, a G1 heap's unused tails of
        // humongous regions among them).
        int64_t m_unlistedBytes = -1;
        int64_t m_classes = 0;
        int64_t m_threads = 0;
        // The Java frames of the threads, and the most references they hold (-1: kReferencesPerFrame each).
        int64_t m_frames = 0;
        int64_t m_frameReferences = -1;
        // The bytes of an id in the file: the VM's pointer size.
        int64_t m_idBytes = static_cast<int64_t>(sizeof(void*));
        VmHeapDumper::ObjectLayout m_layout;
        // Whether the VM writes part files (JDK 21 and later).
        bool m_partFiles = false;
        // Whether the heap may hold virtual threads' stack chunks (JDK 19 and later): where the content is not
        // known, every used byte may be one.
        bool m_stackChunks = false;
        // The VM's symbols and their bytes, as its symbol table reports them (-1: unknown).
        int64_t m_symbols = -1;
        int64_t m_symbolBytes = -1;
        // The JNI references, global and weak (-1: not counted).
        int64_t m_jniReferences = -1;
        // The bytes the VM's native allocations take (-1: unknown), which bound the records of the symbols and
        // JNI references not counted; where these are unknown too, kUncountedJniReferences stand for the JNI
        // references.
        int64_t m_nativeBytes = -1;
    };

    // Per loaded class: its records (load, class dump with statics and fields), its name and its members'
    // symbols.
    static constexpr int64_t kBytesPerClass = 4096;
    // Per thread beside its frames: its thread object's root, its stack trace's record and the roots of its
    // JNI references and monitors.
    static constexpr int64_t kBytesPerThread = 4096;
    // The references a Java frame is charged for (locals and operand stack): each makes a root record.
    static constexpr int64_t kReferencesPerFrame = 8;
    // A thread whose frames cannot be counted is charged as this deep; threads that cannot be listed as this
    // many.
    static constexpr int64_t kFramesOfUncountedThread = 4096;
    static constexpr int64_t kUncountedThreads = 1000;
    // The bytes of a virtual thread's stack chunk charged as one frame (frames of 65 bytes measured).
    static constexpr int64_t kBytesPerChunkFrame = 48;
    // The JNI references charged when neither they nor the native allocations are counted.
    static constexpr int64_t kUncountedJniReferences = 1000000;
    // The most record bytes a byte of the VM's native allocations makes, in quarters: a symbol of one byte's
    // 18 bytes for its 8 in an arena.
    static constexpr int64_t kNativeRecordQuartersPerByte = 9;
    // The VM's symbols beyond those its symbol table reports (those of its shared archive) and the rest.
    static constexpr int64_t kFixedBytes = int64_t{32} << 20;
    // What stays free: this share of the file system, and at least kReserveBytes.
    static constexpr int64_t kReservePercent = 2;
    static constexpr int64_t kReserveBytes = int64_t{32} << 20;

    // The objects of the class histogram by kind: arrays of a primitive type ("[B"), arrays of references
    // ("[Ljava.lang.String;", "[[I") and instances (everything else; the stack chunks counted apart too).
    static Content contentOf(const ClassHistogram& histogram);
    // The bytes a Java frame is charged for in the file, with ids of idBytes: its frame record and trace
    // entry, and the roots of the references it holds (which from JDK 21 on go into a part file).
    static int64_t frameRecordBytes(int64_t idBytes);
    static int64_t frameRootBytes(int64_t idBytes);
    // The most bytes the objects' records may take.
    static int64_t objectsBound(const Inputs& inputs);
    // The most bytes the records of the heap may take: the objects', the classes' dumps and the roots.
    static int64_t heapRecordsBound(const Inputs& inputs);
    // The most bytes the file may take.
    static int64_t fileBound(const Inputs& inputs);
    // The most bytes the dump may take on disk at once (the file, with a part file beside it).
    static int64_t diskBound(const Inputs& inputs);
    // The most bytes the UTF8 records of the VM's symbols take beyond kFixedBytes (0: unknown).
    static int64_t symbolRecordBytes(const Inputs& inputs);
    // The most bytes the records of the symbols and JNI references that native allocations of so many bytes
    // hold may take.
    static int64_t nativeRecordBytes(int64_t nativeBytes);
    // The symbols and their bytes from the text of "VM.symboltable"; false when it has no such line.
    static bool parseSymbolTable(const std::string& text, int64_t& symbols, int64_t& bytes);
    // The JNI references (global and weak) from the text of "Thread.print": its line "JNI global refs: N, weak
    // refs: M", where the text has those words once. The text quotes what the program names (threads, classes,
    // methods, source files), before that line and after it (the deadlock report): a text that has them more
    // than once tells nothing, and false (as without them).
    static bool parseJniReferences(const std::string& text, int64_t& references);
    // The bytes that are to stay free on a file system of fileSystemBytes (-1: unknown).
    static int64_t reserve(int64_t fileSystemBytes);
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
