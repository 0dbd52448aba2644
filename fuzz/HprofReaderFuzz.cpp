// Arbitrary bytes as a heap dump file for the reader of the VM's heap dump files: every length is checked
// before it is used, nothing is read past the file or the reader's buffer, no loop runs without end, and a
// file that is not what it claims ends the scan with HprofFormatError and nothing else.
//
// The input goes into an anonymous file: its first byte chooses whether the rest follows a header of 8-byte
// ids (1), of 4-byte ids (2) or stands alone (otherwise), so that the fuzzer reaches the records at once. A
// visitor that wants everything reads every text and every primitive array through the reader's random
// access and every object array's elements.
//
// The run is seeded with two small files of every record kind (8-byte and 4-byte ids) when the corpus folder
// (the first argument that is not an option) is empty, so that a short run gets past the header and record
// lengths at once.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzCorpus.h"
#include "support/HprofFileBuilder.h"
#include "technology/java/jvmti/heap/HprofReader.h"

namespace {

using technology::java::jvmti::heap::HprofClassDump;
using technology::java::jvmti::heap::HprofFormatError;
using technology::java::jvmti::heap::HprofIds;
using technology::java::jvmti::heap::HprofReader;
using technology::java::jvmti::heap::hprofTypeBytes;
using technology::java::jvmti::heap::HprofVisitor;

class Everything : public HprofVisitor {
public:
    explicit Everything(const HprofReader& reader) : m_reader(reader) {}
    void onUtf8(uint64_t, uint64_t offset, uint32_t bytes, const char* text) override {
        const std::string read = m_reader.readText(offset, bytes);
        if (text != nullptr && read != std::string(text, bytes)) {
            std::abort();
        }
    }
    void onClassDump(const HprofClassDump& dump) override {
        m_sum += dump.fields.size() + dump.statics.size();
    }
    void onInstance(uint64_t, uint64_t, const uint8_t* values, uint32_t bytes) override {
        for (uint32_t i = 0; i < bytes; ++i) {
            m_sum += values[i];
        }
    }
    void onObjectArray(uint64_t, uint64_t, uint32_t length, HprofIds& elements) override {
        uint64_t ids[64];
        uint32_t read = 0;
        for (uint32_t n = elements.next(ids, 64); n > 0; n = elements.next(ids, 64)) {
            read += n;
        }
        if (read != length) {
            std::abort();
        }
    }
    void onPrimitiveArray(uint64_t, uint8_t type, uint32_t length, uint64_t offset) override {
        const uint64_t bytes = static_cast<uint64_t>(length) * static_cast<uint64_t>(hprofTypeBytes(type, 8));
        if (bytes > 0 && bytes < (1u << 20)) {
            std::vector<char> data(static_cast<size_t>(bytes));
            m_reader.readAt(offset, data.data(), data.size());
        }
    }
    uint64_t m_sum = 0;

private:
    const HprofReader& m_reader;
};

// A file of every record and sub-record kind, as an input: its first byte asks for the header of its id
// size, which the bytes that follow leave out.
std::string seed(int idSize) {
    using testsupport::HprofFileBuilder;
    HprofFileBuilder file(idSize);
    file.utf8(1, "java/lang/Object").utf8(2, "Holder").utf8(3, "next").utf8(4, "count").utf8(5, "limit");
    file.loadClass(1, 0x100, 1).loadClass(2, 0x200, 2);
    file.beginSegment();
    for (uint8_t tag : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF}) {
        file.root(tag, 0x1000, 1, 2);
    }
    file.classDump(0x100, 0, 0, {}, {});
    file.classDump(0x200, 0x100, 0, {{5, 10, 7}, {3, 2, 0x1000}}, {{3, 2}, {4, 10}, {5, 11}});
    file.instance(0x1000, 0x200, file.values().id(0x1001).u4(3).u8(4).bytes());
    file.objectArray(0x1001, 0x100, {0x1000, 0, 0x1002});
    const uint8_t types[] = {4, 5, 6, 7, 8, 9, 10, 11};
    uint64_t id = 0x2000;
    for (uint8_t type : types) {
        file.primitiveArray(id++, type, 2,
                            std::string(static_cast<size_t>(2 * file.typeBytes(type)), '\x01'));
    }
    file.endSegment().heapDumpEnd();
    const std::string bytes = file.bytes();
    const size_t headerBytes = 19 + 4 + 8;
    return std::string(1, idSize == 8 ? '\x01' : '\x02') + bytes.substr(headerBytes);
}

void seedCorpus(int argc, char** argv) {
    const char* corpus = fuzz::emptyCorpusDirectory(argc, argv);
    if (corpus == nullptr) {
        return;
    }
    for (int idSize : {8, 4}) {
        std::ofstream out(std::string(corpus) + "/seed-" + std::to_string(idSize), std::ios::binary);
        out << seed(idSize);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    seedCorpus(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int fd = ::memfd_create("hprof", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (data[0] == 1 || data[0] == 2) {
        std::string header("JAVA PROFILE 1.0.2", 19);
        header += std::string("\0\0\0", 3) + static_cast<char>(data[0] == 1 ? 8 : 4) + std::string(8, '\0');
        if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
            ::close(fd);
            return 0;
        }
    }
    ++data;
    --size;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        written += static_cast<size_t>(n);
    }
    {
        HprofReader reader(fd);
        Everything visitor(reader);
        try {
            reader.scan(visitor, HprofVisitor::kWantsUtf8 | HprofVisitor::kWantsLoadClass |
                                     HprofVisitor::kWantsRoots | HprofVisitor::kWantsClassDumps |
                                     HprofVisitor::kWantsInstances | HprofVisitor::kWantsObjectArrays |
                                     HprofVisitor::kWantsPrimitiveArrays);
        } catch (const HprofFormatError&) {
            // What a malformed file gives.
        }
        try {
            reader.scan(visitor, 0);
        } catch (const HprofFormatError&) {
        }
    }
    ::close(fd);
    return 0;
}
