#include "technology/java/jvmti/heap/HeapDumpRoom.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "technology/java/jvmti/heap/ClassHistogram.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

namespace {

constexpr long double kMost = static_cast<long double>(INT64_MAX / 4);

int64_t clampedSum(long double bytes) {
    return bytes >= kMost ? static_cast<int64_t>(kMost) : static_cast<int64_t>(bytes + 1);
}

long double positive(int64_t value) {
    return static_cast<long double>(std::max<int64_t>(value, 0));
}

// The sizes the bounds take from the inputs, checked.
struct Sizes {
    explicit Sizes(const HeapDumpRoom::Inputs& inputs)
        : id(std::max<int64_t>(inputs.m_idBytes, 4)),
          reference(std::max<int64_t>(std::min(inputs.m_layout.m_referenceBytes, id), 1)),
          // A header is at most a mark word and a class pointer: JDK 17's arrays without compressed class
          // pointers start at 24 bytes, beyond a header of 16.
          header(std::min(std::max<int64_t>(inputs.m_layout.m_headerBytes, 0), 2 * id)),
          smallest(std::max<int64_t>(inputs.m_layout.m_minimumObjectBytes, 1)),
          growth(static_cast<long double>(id) / reference),
          record(9 + 2 * id) {}
    // The most the objects of bytes in the heap take, whatever their shape.
    long double anyShape(long double bytes) const {
        return bytes * growth + bytes / smallest * std::max<long double>(0, record - growth * header);
    }
    // The most objects of one kind take: their values grown by the ids, and per object its record's own bytes
    // beyond the heap's head of it.
    long double grown(int64_t objects, int64_t bytes, int64_t head) const {
        const long double values = std::max<long double>(0, positive(bytes) - positive(objects) * head);
        return values * growth + positive(objects) * record;
    }

    const int64_t id;
    const int64_t reference;
    const int64_t header;
    const int64_t smallest;
    const long double growth;
    const int64_t record;
};

// The class of a virtual thread's stack chunk (JDK 19 and later).
constexpr const char* kStackChunkClass = "jdk.internal.vm.StackChunk";

bool isPrimitiveArray(const std::string& name) {
    return name.size() == 2 && name[0] == '[' && std::strchr("ZBCSIJFD", name[1]) != nullptr;
}

}  // namespace

int64_t HeapDumpRoom::Content::bytes() const {
    return m_instanceBytes + m_objectArrayBytes + m_primitiveArrayBytes;
}

HeapDumpRoom::Content HeapDumpRoom::contentOf(const ClassHistogram& histogram) {
    Content content;
    // Sums that stay below a quarter of the range, whatever the text said.
    const auto add = [](int64_t& sum, int64_t value) {
        constexpr int64_t kMostBytes = INT64_MAX / 4;
        sum = std::min(sum + std::min(std::max<int64_t>(value, 0), kMostBytes), kMostBytes);
    };
    histogram.forEachLine([&](const std::string& name, const ClassHistogram::Line& line) {
        if (isPrimitiveArray(name)) {
            add(content.m_primitiveArrays, line.m_instances);
            add(content.m_primitiveArrayBytes, line.m_bytes);
        } else if (!name.empty() && name[0] == '[') {
            add(content.m_objectArrays, line.m_instances);
            add(content.m_objectArrayBytes, line.m_bytes);
        } else {
            add(content.m_instances, line.m_instances);
            add(content.m_instanceBytes, line.m_bytes);
            if (name == kStackChunkClass) {
                add(content.m_stackChunkBytes, line.m_bytes);
            }
        }
    });
    return content;
}

int64_t HeapDumpRoom::frameRecordBytes(int64_t idBytes) {
    const int64_t id = std::max<int64_t>(idBytes, 4);
    // The frame record (tag, time, length, four ids, class serial, line) and the trace's id of it.
    return (9 + 4 * id + 8) + id;
}

int64_t HeapDumpRoom::frameRootBytes(int64_t idBytes) {
    const int64_t id = std::max<int64_t>(idBytes, 4);
    // A root record (tag, id, thread serial, frame number) per reference.
    return kReferencesPerFrame * (1 + id + 8);
}

int64_t HeapDumpRoom::objectsBound(const Inputs& inputs) {
    const Sizes sizes(inputs);
    const long double used = positive(inputs.m_usedHeapBytes);
    if (!inputs.m_contentKnown) {
        return clampedSum(sizes.anyShape(used));
    }
    const Content& content = inputs.m_content;
    // A primitive array's record: tag, id, serial, length, type and the elements; the heap has a header and
    // the length before them.
    const long double primitive =
        positive(content.m_primitiveArrayBytes) +
        positive(content.m_primitiveArrays) * std::max<int64_t>(0, 10 + sizes.id - (sizes.header + 4));
    const long double arrays =
        sizes.grown(content.m_objectArrays, content.m_objectArrayBytes, sizes.header + 4);
    const long double instances = sizes.grown(content.m_instances, content.m_instanceBytes, sizes.header);
    // The objects made since the histogram (or, where they are not known, what the heap used beyond the
    // objects listed), of any shape.
    const long double rest = sizes.anyShape(inputs.m_unlistedBytes >= 0
                                                ? positive(inputs.m_unlistedBytes)
                                                : std::max<long double>(0, used - positive(content.bytes())));
    return clampedSum(primitive + arrays + instances + rest);
}

int64_t HeapDumpRoom::heapRecordsBound(const Inputs& inputs) {
    const int64_t id = std::max<int64_t>(inputs.m_idBytes, 4);
    const bool symbolsCounted = inputs.m_symbols >= 0 && inputs.m_symbolBytes >= 0;
    const bool jniCounted = inputs.m_jniReferences >= 0;
    const bool nativeKnown = inputs.m_nativeBytes >= 0;
    // What is not counted is bounded by the native allocations that hold it, once for both (and from JDK 21
    // on counted in a part file too, where the JNI references' roots lie).
    const long double native =
        nativeKnown && (!symbolsCounted || !jniCounted) ? nativeRecordBytes(inputs.m_nativeBytes) : 0;
    const int64_t jniReferences =
        jniCounted ? inputs.m_jniReferences : (nativeKnown ? 0 : kUncountedJniReferences);
    const long double rest =
        native + positive(jniReferences) * (1 + 2 * id) + positive(inputs.m_classes) * kBytesPerClass +
        positive(inputs.m_threads) * kBytesPerThread +
        (inputs.m_frameReferences >= 0 ? positive(inputs.m_frameReferences) * (1 + id + 8)
                                       : positive(inputs.m_frames) * frameRootBytes(inputs.m_idBytes));
    return clampedSum(objectsBound(inputs) + rest);
}

int64_t HeapDumpRoom::fileBound(const Inputs& inputs) {
    const long double chunkBytes = inputs.m_contentKnown ? positive(inputs.m_content.m_stackChunkBytes)
                                   : inputs.m_stackChunks ? positive(inputs.m_usedHeapBytes)
                                                          : 0;
    const long double chunkFrames = chunkBytes / kBytesPerChunkFrame;
    const long double rest = (positive(inputs.m_frames) + chunkFrames) * frameRecordBytes(inputs.m_idBytes) +
                             kFixedBytes + symbolRecordBytes(inputs);
    return clampedSum(heapRecordsBound(inputs) + rest);
}

int64_t HeapDumpRoom::diskBound(const Inputs& inputs) {
    const int64_t file = fileBound(inputs);
    return inputs.m_partFiles ? clampedSum(static_cast<long double>(file) + heapRecordsBound(inputs)) : file;
}

int64_t HeapDumpRoom::symbolRecordBytes(const Inputs& inputs) {
    if (inputs.m_symbols < 0 || inputs.m_symbolBytes < 0) {
        return 0;
    }
    const int64_t id = std::max<int64_t>(inputs.m_idBytes, 4);
    return clampedSum(positive(inputs.m_symbolBytes) + positive(inputs.m_symbols) * (9 + id));
}

int64_t HeapDumpRoom::nativeRecordBytes(int64_t nativeBytes) {
    return clampedSum(positive(nativeBytes) * kNativeRecordQuartersPerByte / 4);
}

namespace {

// The number after the separator that follows the label's last place in text (blanks between), and the one
// after a '=' that follows it on its line when second is asked for ("Number of literals : 21 = 920 bytes");
// false without them.
bool numbersAfter(const std::string& text, const char* label, char separator, int64_t& first,
                  int64_t* second) {
    const size_t at = text.rfind(label);
    if (at == std::string::npos) {
        return false;
    }
    const auto numberAfter = [&](size_t from, char mark, int64_t& value) {
        // Only blanks between the label (or the first number) and the separator.
        size_t i = from;
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        if (i >= text.size() || text[i] != mark) {
            return std::string::npos;
        }
        ++i;
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            return std::string::npos;
        }
        value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            value = std::min<int64_t>(INT64_MAX / 4, value * 10 + (text[i] - '0'));
        }
        return i;
    };
    const size_t end = numberAfter(at + std::strlen(label), separator, first);
    if (end == std::string::npos) {
        return false;
    }
    if (second == nullptr) {
        return true;
    }
    const size_t line = text.find('\n', at);
    const size_t after = numberAfter(end, '=', *second);
    return after != std::string::npos && (line == std::string::npos || after <= line);
}

}  // namespace

bool HeapDumpRoom::parseSymbolTable(const std::string& text, int64_t& symbols, int64_t& bytes) {
    // The dynamic table's statistics come first; the shared archive's, when printed, have no bytes.
    const size_t shared = text.find("Shared Symbol Table");
    return numbersAfter(shared == std::string::npos ? text : text.substr(0, shared), "Number of literals",
                        ':', symbols, &bytes);
}

bool HeapDumpRoom::parseJniReferences(const std::string& text, int64_t& references) {
    static const char kCount[] = "JNI global refs";
    static const char kWeak[] = ", weak refs";
    const size_t at = text.find(kCount);
    if (at == std::string::npos || text.find(kCount, at + 1) != std::string::npos) {
        return false;
    }
    // "JNI global refs: N, weak refs: M", the numbers right after their words.
    int64_t globals = 0;
    int64_t weak = 0;
    const std::string line = text.substr(at, text.find('\n', at) == std::string::npos
                                                 ? std::string::npos
                                                 : text.find('\n', at) - at);
    const size_t weakAt = line.find(kWeak);
    if (weakAt == std::string::npos || !numbersAfter(line.substr(0, weakAt), kCount, ':', globals, nullptr) ||
        !numbersAfter(line, kWeak, ':', weak, nullptr)) {
        return false;
    }
    references = std::min<int64_t>(INT64_MAX / 4, globals + weak);
    return true;
}

int64_t HeapDumpRoom::reserve(int64_t fileSystemBytes) {
    return std::max(kReserveBytes, fileSystemBytes > 0 ? fileSystemBytes / 100 * kReservePercent : 0);
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
