// Arbitrary bytes as a heap dump file for the reader of the VM's heap dump files and for the translation of
// such a file into the records of a full heap dump: every length is checked before it is used, nothing is
// read past the file or the reader's buffer, no loop runs without end, and a file that is not what it
// claims ends a scan with HprofFormatError and nothing else; the translation ends with its result code or
// that error.
//
// The input's first two bytes say how the rest is read and translated, and the rest goes into an anonymous
// file. The first byte's low two bits choose whether the file begins with a header of 8-byte ids (1), of
// 4-byte ids (2) or is the rest alone (otherwise), so that the fuzzer reaches the records at once; its next
// three bits the reader's buffer, a byte to a few KiB, so that even a small file refills it (and the buffer
// grows for the pieces that must lie whole in it) as every dump larger than the default buffer does. The
// second byte's bits choose whether the translation sends string values and primitive field values, whether
// it may number only a few objects, whether the Collector is gone (every write fails), and whether the dump
// held the classes weakly (they are tied to the file through the referents of PhantomReferences of its own).
//
// A visitor that wants everything reads every text and every primitive array through the reader's random
// access and every object array's elements. Then the translation runs its passes over the file against a
// small VM of seven classes (testsupport::SmallHeapVm) and writes its records into a spool in memory.
//
// The run is seeded, when the corpus folder (the first argument that is not an option) is empty, with two
// small files of every record kind and with the small VM's own file, its classes tied to it as held and as
// held weakly (8-byte and 4-byte ids each), so that a short run gets past the header and record lengths at
// once and the translation finds the classes it knows.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "FuzzAgent.h"
#include "FuzzCorpus.h"
#include "support/HprofFileBuilder.h"
#include "support/SmallHeapVm.h"
#include "technology/java/jvmti/heap/HprofReader.h"
#include "technology/java/jvmti/heap/HprofTranslation.h"
#include "technology/shared/heap/HeapDumpSpool.h"
#include "technology/shared/heap/MemDumpClient.h"

namespace {

using fuzzsupport::require;
using technology::java::jvmti::heap::HprofClassDump;
using technology::java::jvmti::heap::HprofFormatError;
using technology::java::jvmti::heap::HprofIds;
using technology::java::jvmti::heap::HprofReader;
using technology::java::jvmti::heap::HprofTranslation;
using technology::java::jvmti::heap::hprofTypeBytes;
using technology::java::jvmti::heap::HprofVisitor;
using technology::shared::heap::HeapDumpSpool;
using technology::shared::heap::MemDumpClient;

constexpr unsigned kEverything = HprofVisitor::kWantsUtf8 | HprofVisitor::kWantsLoadClass |
                                 HprofVisitor::kWantsRoots | HprofVisitor::kWantsClassDumps |
                                 HprofVisitor::kWantsInstances | HprofVisitor::kWantsObjectArrays |
                                 HprofVisitor::kWantsPrimitiveArrays;

// The first byte: the header, and the reader's buffer in bits 2 to 4 (from smaller than an id to larger than
// the seeds).
constexpr uint8_t kHeaderBits = 0x03;
constexpr int kBufferShift = 2;
constexpr size_t kBufferBytes[] = {1, 3, 8, 13, 24, 64, 200, 4096};
// The second byte: the translation's inputs.
constexpr uint8_t kSendStrings = 0x01;
constexpr uint8_t kSendPrimitiveFields = 0x02;
constexpr uint8_t kFewObjects = 0x04;
constexpr uint8_t kCollectorGone = 0x08;
constexpr uint8_t kTiedThroughReferents = 0x10;
// The object limit with kFewObjects: fewer than the small VM's file holds.
constexpr int64_t kFewObjectsLimit = 12;
// An object the dump measured itself (a primitive type's class), by its global reference.
constexpr uint64_t kMeasuredReference = 0x7770;
// Bytes of records the spool keeps; a translation that writes more ends with a failed write.
constexpr int64_t kSpoolBytes = int64_t{1} << 20;

class Everything : public HprofVisitor {
public:
    explicit Everything(const HprofReader& reader) : m_reader(reader) {}
    void onUtf8(uint64_t, uint64_t offset, uint32_t bytes, const char* text) override {
        const std::string read = m_reader.readText(offset, bytes);
        require(text == nullptr || read == std::string(text, bytes));
        require(text != nullptr || bytes > HprofReader::kInlineTextBytes);
    }
    void onClassDump(const HprofClassDump& dump) override {
        m_sum += dump.fields.size() + dump.statics.size();
    }
    void onInstance(uint64_t, uint64_t, const uint8_t* values, uint32_t bytes) override {
        require(bytes <= HprofReader::kMaxInstanceBytes);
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
        require(read == length);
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

// What every input's translation uses: the small VM, a quiet agent for the log and the heap dump channel
// (never connected: its records go into a spool, or fail without one), made once for the whole run.
struct Fixture : fuzzsupport::AgentWithConfiguration {
    Fixture() : client(agent, configuration) { vm.m_inputs.m_measured.emplace_back(kMeasuredReference, 16); }
    testsupport::SmallHeapVm vm;
    MemDumpClient client;
};

Fixture* theFixture() {
    static Fixture* made = new Fixture();
    return made;
}

// The translation of the file: the index, then (when it numbered the objects) the object records, the
// roots and the references, as the dump runs them. Ends with the result code or HprofFormatError.
void translate(int fd, size_t bufferBytes, uint8_t mode) {
    const bool gone = (mode & kCollectorGone) != 0;
    Fixture& fixture = *theFixture();
    HeapDumpSpool::Limits limits;
    limits.m_memoryBytes = kSpoolBytes;
    limits.m_fileBytes = 0;
    HeapDumpSpool spool(limits);
    if (spool.open() != 0) {
        return;
    }
    HprofReader reader(fd, bufferBytes);
    HprofTranslation::Inputs inputs =
        (mode & kTiedThroughReferents) != 0 ? fixture.vm.referentInputs() : fixture.vm.m_inputs;
    inputs.m_reader = &reader;
    inputs.m_client = &fixture.client;
    inputs.m_classes = fixture.vm.m_table.get();
    inputs.m_log = fixture.agent->getLog();
    inputs.m_histogram = &fixture.vm.m_histogram;
    inputs.m_sendStrings = (mode & kSendStrings) != 0;
    inputs.m_sendPrimitiveFields = (mode & kSendPrimitiveFields) != 0;
    if ((mode & kFewObjects) != 0) {
        inputs.m_objectLimit = kFewObjectsLimit;
    }
    const int64_t objectLimit = inputs.m_objectLimit;
    const int32_t classes = static_cast<int32_t>(inputs.m_classReferences.size());
    fixture.client.setSpool(gone ? nullptr : &spool);
    try {
        HprofTranslation translation(std::move(inputs));
        int32_t reason = translation.index();
        require(reason >= 0 && reason <= HprofTranslation::kAbortTooManyObjects);
        if (reason == 0) {
            // No more object records than the limit allows; a loader's dump id follows the classes' ids.
            require(translation.objectRecords() >= 0 && translation.objectRecords() <= objectLimit);
            for (int32_t i = 0; i < classes; ++i) {
                const int64_t loader = translation.loaderIdOf(i);
                require(loader == 0 || loader > classes);
                int64_t instances = 0;
                int64_t bytes = 0;
                translation.classTotals(i, instances, bytes);
                require(instances >= 0);
            }
            reason = translation.sendObjects();
            if (reason == 0) {
                reason = translation.sendReferences();
            }
            require(reason == 0 || (reason == HprofTranslation::kAbortFailed && translation.sendFailed()));
            // Without the Collector the first object's record fails.
            require(!gone || reason != 0 || translation.objectRecords() == 0);
        }
    } catch (const HprofFormatError&) {
        // What a malformed file gives.
    }
    fixture.client.setSpool(nullptr);
}

// A file of every record and sub-record kind.
std::string everyKind(int idSize) {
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
    return file.bytes();
}

// The small VM's own file, with a short long string, a string of characters (as older VMs have them) and
// the root of the object the dump measured; its classes tied to it through referents or not.
std::string smallVm(int idSize, bool tiedThroughReferents = false) {
    using testsupport::SmallHeapVm;
    testsupport::HprofFileBuilder file = theFixture()->vm.dumpFile(idSize, 40, tiedThroughReferents);
    file.instance(0x210, SmallHeapVm::kString, file.values().id(0x310).u1(0).u4(0).bytes());
    file.primitiveArray(0x310, 5, 2, file.values().u2('h').u2('i').bytes());
    file.root(0x01, SmallHeapVm::kObject, 0, kMeasuredReference);
    return file.bytes();
}

// A file as an input: the first byte asks for the header of its id size, which the bytes that follow leave
// out, and for the buffer by its index in kBufferBytes; the second byte is the translation's mode.
std::string input(const std::string& file, int idSize, size_t buffer, uint8_t mode) {
    const size_t headerBytes = 19 + 4 + 8;
    const char first = static_cast<char>((idSize == 8 ? 1 : 2) | (buffer << kBufferShift));
    return std::string(1, first) + static_cast<char>(mode) + file.substr(headerBytes);
}

void seedCorpus(int argc, char** argv) {
    const char* corpus = fuzz::emptyCorpusDirectory(argc, argv);
    if (corpus == nullptr) {
        return;
    }
    for (int idSize : {8, 4}) {
        const std::vector<std::pair<std::string, std::string>> seeds = {
            {"kinds", input(everyKind(idSize), idSize, 4, 0)},
            {"vm", input(smallVm(idSize), idSize, idSize == 8 ? 2 : 5, kSendStrings | kSendPrimitiveFields)},
            {"vm-tied", input(smallVm(idSize, true), idSize, idSize == 8 ? 3 : 6,
                              kSendStrings | kSendPrimitiveFields | kTiedThroughReferents)},
        };
        for (const auto& seed : seeds) {
            std::ofstream out(std::string(corpus) + "/seed-" + seed.first + "-" + std::to_string(idSize),
                              std::ios::binary);
            out << seed.second;
        }
    }
}

}  // namespace

// The agent and the small VM are made before the first input, no part of any input's time.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    theFixture();
    seedCorpus(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const int fd = ::memfd_create("hprof", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const uint8_t reading = data[0];
    const uint8_t translating = data[1];
    if ((reading & kHeaderBits) == 1 || (reading & kHeaderBits) == 2) {
        std::string header("JAVA PROFILE 1.0.2", 19);
        header += std::string("\0\0\0", 3) + static_cast<char>((reading & kHeaderBits) == 1 ? 8 : 4) +
                  std::string(8, '\0');
        if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
            ::close(fd);
            return 0;
        }
    }
    data += 2;
    size -= 2;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        written += static_cast<size_t>(n);
    }
    const size_t bufferBytes = kBufferBytes[(reading >> kBufferShift) & 7];
    {
        HprofReader reader(fd, bufferBytes);
        Everything visitor(reader);
        for (unsigned wants : {kEverything, 0u}) {
            try {
                reader.scan(visitor, wants);
            } catch (const HprofFormatError&) {
                // What a malformed file gives.
            }
            // The buffer grows only for a piece that must lie whole in it.
            require(reader.bufferBytes() <= std::max<size_t>(bufferBytes, HprofReader::kMaxInstanceBytes));
        }
    }
    translate(fd, bufferBytes, translating);
    ::close(fd);
    return 0;
}
