/*
 * Tests HprofReader by writing HPROF files, scanning them and comparing what the scan tells with
 * expected lines of text. The fixture puts the bytes in a temporary file and opens it; scan()
 * makes a reader on that descriptor, and the reader calls back a Recorder, which turns events into
 * lines and fetches texts and primitive data through the same reader. The lines are compared as
 * one list, so the order of events counts as much as their contents. Malformed files are expected
 * to end in HprofFormatError. Descriptors stay open for repeated scans until the fixture closes
 * them after the test.
 */
#include "technology/java/jvmti/heap/HprofReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/HprofFileBuilder.h"
#include "support/TestHelpers.h"

namespace {

using technology::java::jvmti::heap::HprofClassDump;
using technology::java::jvmti::heap::HprofFormatError;
using technology::java::jvmti::heap::HprofIds;
using technology::java::jvmti::heap::HprofReader;
using technology::java::jvmti::heap::HprofVisitor;
using testsupport::HprofBytes;
using testsupport::HprofFileBuilder;

constexpr unsigned kEverything = HprofVisitor::kWantsUtf8 | HprofVisitor::kWantsLoadClass |
                                 HprofVisitor::kWantsRoots | HprofVisitor::kWantsClassDumps |
                                 HprofVisitor::kWantsInstances | HprofVisitor::kWantsObjectArrays |
                                 HprofVisitor::kWantsPrimitiveArrays;

// Two lower-case digits per byte without separators, so "abc" gives 616263. The loop takes each
// byte as unsigned char: a signed char of 0x80 or more would be sign-extended and print as
// ffffff80, cut short by the buffer.
std::string compactHex(const std::string& bytes) {
    std::string out;
    char digits[4];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

// Everything a scan tells, one line per event.
class Recorder : public HprofVisitor {
public:
    // The reader is kept by reference, so it must outlive the recorder. elementsToRead limits how
    // many elements are taken from each object array; the default takes them all.
    explicit Recorder(const HprofReader& reader, uint32_t elementsToRead = UINT32_MAX)
        : m_reader(reader), m_elementsToRead(elementsToRead) {}
    // The text is read back from the file by its offset even when it also came inline, in the
    // middle of the scan, so readText() must not disturb the scan's position. "inline" is added
    // only if the inline text equals the one read, so a wrong inline text shows up as a missing
    // suffix.
    void onUtf8(uint64_t id, uint64_t offset, uint32_t bytes, const char* text) override {
        const std::string read = m_reader.readText(offset, bytes);
        m_lines.push_back("utf8 " + hex(id) + " " + read +
                          (text != nullptr && std::string(text, bytes) == read ? " inline" : ""));
    }
    void onLoadClass(uint32_t serial, uint64_t classId, uint64_t nameId) override {
        m_lines.push_back("class " + std::to_string(serial) + " " + hex(classId) + " " + hex(nameId));
    }
    // The thread is printed in decimal and the rest in hex: thread 9 with extra 10 reads "9 a".
    void onRoot(uint8_t tag, uint64_t object, uint32_t thread, uint64_t extra) override {
        m_lines.push_back("root " + hex(tag) + " " + hex(object) + " " + std::to_string(thread) + " " +
                          hex(extra));
    }
    // Types are printed in decimal and values in hex, so an int static (type 10) holding
    // 0xfffffffe reads "13:10=fffffffe"; a value sign-extended to 64 bits would not match.
    void onClassDump(const HprofClassDump& dump) override {
        std::string line = "classDump " + hex(dump.id) + " super " + hex(dump.super) + " loader " +
                           hex(dump.loader) + " signers " + hex(dump.signers) + " domain " +
                           hex(dump.protectionDomain) + " bytes " + std::to_string(dump.instanceBytes);
        for (const auto& field : dump.statics) {
            line += " static " + hex(field.name) + ":" + std::to_string(field.type) + "=" + hex(field.value);
        }
        for (const auto& field : dump.fields) {
            line += " field " + hex(field.name) + ":" + std::to_string(field.type);
        }
        m_lines.push_back(line);
    }
    void onInstance(uint64_t id, uint64_t classId, const uint8_t* values, uint32_t bytes) override {
        std::string line =
            "instance " + hex(id) + " of " + hex(classId) + " values " +
            compactHex(std::string(reinterpret_cast<const char*>(values), std::min(bytes, 64u)));
        // The first 64 bytes are already in the line as hex; the sum below covers all bytes, those
        // included.
        if (bytes > 64) {
            // Long values by their length and a sum that weighs each byte by its place.
            uint64_t sum = 0;
            for (uint32_t i = 0; i < bytes; ++i) {
                // Widened before the multiplication so that product and sum are 64-bit. The weight
                // makes swapped or shifted bytes change the sum, which a plain sum would miss.
                sum += uint64_t{values[i]} * (i + 1);
            }
            line += "... " + std::to_string(bytes) + " bytes, sum " + std::to_string(sum);
        }
        m_lines.push_back(line);
    }
    void onObjectArray(uint64_t id, uint64_t classId, uint32_t length, HprofIds& elements) override {
        std::string line = "objects " + hex(id) + " of " + hex(classId) + " length " + std::to_string(length);
        // Elements are taken in chunks of up to seven, a number that does not divide evenly into
        // powers of two, so chunks and buffer refills fall out of step.
        uint64_t chunk[7];
        uint64_t sum = 0;
        uint32_t read = 0;
        while (read < m_elementsToRead) {
            // Never asks for more than the limit leaves: with a limit of 10 it asks for 7, then 3,
            // and the loop ends with the remaining elements unread. With no limit, the 0 that
            // next() returns at the end of the array stops the loop.
            const uint32_t n = elements.next(chunk, std::min<uint32_t>(7, m_elementsToRead - read));
            if (n == 0) {
                break;
            }
            for (uint32_t i = 0; i < n; ++i) {
                // Weighted by the element's place in the whole array, not in the chunk. For
                // {0x300, 0, 0x300} the sum is 0x300 * 1 + 0 + 0x300 * 3 = 3072.
                sum += chunk[i] * (read + i + 1);
            }
            read += n;
        }
        m_lines.push_back(line + " read " + std::to_string(read) + " sum " + std::to_string(sum));
    }
    // Only the offset of the data is handed over, so the recorder works out the size from the
    // type: one byte for boolean and byte (4, 8), two for char and short (5, 9), four for float
    // and int (6, 10), eight for double and long.
    void onPrimitiveArray(uint64_t id, uint8_t type, uint32_t length, uint64_t offset) override {
        const int width =
            type == 4 || type == 8 ? 1 : (type == 5 || type == 9 ? 2 : (type == 6 || type == 10 ? 4 : 8));
        // The length is widened before it is multiplied, as a 32-bit product could wrap for a long
        // array.
        std::string data(static_cast<size_t>(length) * width, '\0');
        // An empty array has no bytes to fetch, so the reader is not asked. For others all the
        // data is read, though only the first 16 bytes go into the line.
        if (!data.empty()) {
            m_reader.readAt(offset, &data[0], data.size());
        }
        m_lines.push_back("primitives " + hex(id) + " type " + std::to_string(type) + " length " +
                          std::to_string(length) + " " + compactHex(data.substr(0, 16)));
    }

    static std::string hex(uint64_t value) {
        char text[24];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
        return text;
    }
    // One entry per callback in the order the reader made them; the tests compare the whole
    // vector.
    std::vector<std::string> m_lines;

private:
    const HprofReader& m_reader;
    uint32_t m_elementsToRead;
};

// Owns the files and descriptors of a test, so that one file can be scanned several times through
// the same descriptor.
class HprofReaderTest : public ::testing::Test {
protected:
    // The builder's file, open for reading.
    int open(HprofFileBuilder& file) { return openBytes(file.bytes()); }
    // Each call writes a new numbered file, so several can be open in one test. The descriptor is
    // remembered for TearDown() and the caller must not close it. The checks are EXPECT_ ones
    // because gtest's ASSERT_ macros cannot be used in a function that returns a value.
    int openBytes(const std::string& bytes) {
        const std::string path = m_dir.file("dump" + std::to_string(++m_files) + ".hprof");
        EXPECT_TRUE(testsupport::writeFile(path, bytes));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        m_fds.push_back(fd);
        return fd;
    }
    void TearDown() override {
        for (int fd : m_fds) {
            ::close(fd);
        }
    }
    // Makes a fresh reader for each call. Tests call this repeatedly with one descriptor, so they
    // rely on a reader leaving it open and on the next one starting at the head of the file
    // wherever the last one stopped.
    std::vector<std::string> scan(int fd, unsigned wants, uint32_t elementsToRead = UINT32_MAX) {
        HprofReader reader(fd);
        Recorder recorder(reader, elementsToRead);
        reader.scan(recorder, wants);
        return recorder.m_lines;
    }

    testsupport::TempDir m_dir;
    int m_files = 0;
    std::vector<int> m_fds;
};

// A file with every record and sub-record a HotSpot dump has, with 8-byte and with 4-byte ids.
HprofFileBuilder everyKind(int idSize) {
    HprofFileBuilder file(idSize);
    file.utf8(0x11, "java/lang/String").utf8(0x12, "value").loadClass(7, 0x100, 0x11);
    // A stack trace record the reader passes over by its length.
    file.record(0x05, file.values().u4(1).u4(2).u4(0).bytes());
    // The arguments after the tag are the object, the thread and the extra value; those left out
    // are expected back as 0.
    file.beginSegment()
        .root(0xff, 0x201)
        .root(0x01, 0x202, 0, 0xabc0)
        .root(0x02, 0x203, 3, 4)
        .root(0x03, 0x204, 5, 6)
        .root(0x04, 0x205, 7)
        .root(0x05, 0x206)
        .root(0x06, 0x207, 8)
        .root(0x07, 0x208)
        .root(0x08, 0x209, 9, 10);
    // The ids fit in four bytes, so the same dump can be written with either id size. The statics
    // cover values of id size and of eight, four, two and one bytes, so a wrong width for one
    // would shift the fields after it.
    file.classDump(0x100, 0x101, 0x102,
                   {{0x12, 2, 0x300},
                    {0x13, 10, 0xfffffffe},
                    {0x14, 11, 0x0102030405060708},
                    {0x15, 4, 1},
                    {0x16, 5, 0xe9}},
                   {{0x12, 2}, {0x17, 8}}, 0x103, 0x104);
    // The values match the two instance fields declared above, a reference and a byte: 9 bytes
    // with 8-byte ids, 5 with 4-byte ones.
    file.instance(0x300, 0x100, file.values().id(0x400).u1(0x7f).bytes());
    // The arrays go into a second segment, so the scan has to carry on across a segment boundary.
    file.endSegment().beginSegment();
    // The null in the middle adds nothing to the recorder's sum but still takes a place, which
    // gives the last element weight 3.
    file.objectArray(0x301, 0x105, {0x300, 0, 0x300});
    file.primitiveArray(0x400, 8, 3, "abc");
    file.primitiveArray(0x401, 11, 2, HprofBytes().u8(1).u8(2).bytes());
    file.primitiveArray(0x402, 5, 0, "");
    file.heapDumpEnd();
    return file;
}

TEST_F(HprofReaderTest, EveryRecordKindReadsBackWithEitherIdSize) {
    for (int idSize : {8, 4}) {
        SCOPED_TRACE(idSize);
        HprofFileBuilder file = everyKind(idSize);
        const int fd = open(file);
        // Events are expected in file order. Only three things depend on the id size here: the
        // instance size, the width of the reference in the instance's values and the header's id
        // size checked at the end.
        EXPECT_EQ((std::vector<std::string>{
                      "utf8 11 java/lang/String inline",
                      "utf8 12 value inline",
                      "class 7 100 11",
                      "root ff 201 0 0",
                      "root 1 202 0 abc0",
                      "root 2 203 3 4",
                      "root 3 204 5 6",
                      "root 4 205 7 0",
                      "root 5 206 0 0",
                      "root 6 207 8 0",
                      "root 7 208 0 0",
                      "root 8 209 9 a",
                      "classDump 100 super 101 loader 102 signers 103 domain 104 bytes " +
                          std::to_string(idSize + 1) +
                          " static 12:2=300 static 13:10=fffffffe static 14:11=102030405060708 static 15:4=1 "
                          "static 16:5=e9 field 12:2 field 17:8",
                      "instance 300 of 100 values " +
                          std::string(idSize == 8 ? "0000000000000400" : "00000400") + "7f",
                      "objects 301 of 105 length 3 read 3 sum " + std::to_string(0x300 + 3 * 0x300),
                      "primitives 400 type 8 length 3 616263",
                      "primitives 401 type 11 length 2 00000000000000010000000000000002",
                      "primitives 402 type 5 length 0 ",
                  }),
                  scan(fd, kEverything));
        // A pass tells only what it wants, and passes over the rest.
        EXPECT_EQ(
            (std::vector<std::string>{"class 7 100 11", "primitives 400 type 8 length 3 616263",
                                      "primitives 401 type 11 length 2 00000000000000010000000000000002",
                                      "primitives 402 type 5 length 0 "}),
            scan(fd, HprofVisitor::kWantsLoadClass | HprofVisitor::kWantsPrimitiveArrays));
        // open() without a scan is enough to have the header's id size and timestamp.
        HprofReader reader(fd);
        reader.open();
        EXPECT_EQ(idSize, reader.idSize());
        EXPECT_EQ(int64_t{0x18f12345678}, reader.timestamp());
    }
}

// An object array larger than the reader's buffer, read whole, in part, or not at all: the elements come in
// order across the buffer's refills and what is left is passed over.
TEST_F(HprofReaderTest, ALargeObjectArrayIsReadAcrossRefillsOrPassedOver) {
    HprofFileBuilder file;
    std::vector<uint64_t> elements;
    uint64_t sum = 0;
    // 300000 elements take at least 1.2 MB even with 4-byte ids. The sum uses the same weights as
    // Recorder, and each element differs from its neighbours, so a lost, repeated or misplaced one
    // changes it.
    for (uint64_t i = 0; i < 300000; ++i) {
        elements.push_back(0x1000 + i);
        sum += (0x1000 + i) * (i + 1);
    }
    // The small array after the large one shows that the scan finds the next sub-record at the
    // right place, however much of the large one was read.
    file.beginSegment()
        .objectArray(0x10, 0x20, elements)
        .primitiveArray(0x11, 10, 1, HprofBytes().u4(5).bytes());
    const int fd = open(file);
    const std::string last = "primitives 11 type 10 length 1 00000005";
    EXPECT_EQ((std::vector<std::string>{
                  "objects 10 of 20 length 300000 read 300000 sum " + std::to_string(sum), last}),
              scan(fd, kEverything));
    // The first ten elements are 0x1000 + i with weight i + 1. The weights 1 to 10 add up to 55,
    // and i * (i + 1) for i from 0 to 9 adds up to 330, so the sum is 4096 * 55 + 330 = 225610.
    EXPECT_EQ((std::vector<std::string>{
                  "objects 10 of 20 length 300000 read 10 sum " + std::to_string(0x1000 * 55 + 330), last}),
              scan(fd, kEverything, 10));
    EXPECT_EQ(std::vector<std::string>{last}, scan(fd, HprofVisitor::kWantsPrimitiveArrays));
}

// Every kind of record and sub-record, and the pieces that are longer than a small buffer: an instance
// dump's values (up to the most any class makes), a long object array, texts up to the longest one that
// comes inline and longer.
HprofFileBuilder largePieces(int idSize) {
    HprofFileBuilder file = everyKind(idSize);
    // The lengths sit on both sides of the inline limit: exactly at it, one byte over, and far
    // beyond.
    file.utf8(0x21, std::string(HprofReader::kInlineTextBytes, 't'))
        .utf8(0x22, std::string(HprofReader::kInlineTextBytes + 1, 'u'))
        .utf8(0x23, std::string(5000, 'v'));
    std::vector<uint64_t> elements;
    for (uint64_t i = 0; i < 3000; ++i) {
        // The step changes both the low and the high half of the id. The largest, 0x5000 + 2999 *
        // 0x10001 = 196565943, still fits in a 4-byte id.
        elements.push_back(0x5000 + i * 0x10001);
    }
    std::string values;
    for (size_t i = 0; i < 700; ++i) {
        values += static_cast<char>(i * 7);
    }
    // The largest instance accepted, with only its first and last byte set. Recorder's sum is then
    // 1 + 2 * kMaxInstanceBytes, so losing the tail or shifting it by a byte changes the line.
    std::string most(HprofReader::kMaxInstanceBytes, '\0');
    most[0] = 1;
    most.back() = 2;
    file.beginSegment()
        .instance(0x600, 0x100, values)
        .objectArray(0x601, 0x105, elements)
        .instance(0x602, 0x100, most)
        .primitiveArray(0x603, 10, 1, HprofBytes().u4(9).bytes())
        .endSegment();
    return file;
}

// A buffer of any size, down to a single byte, reads the same as the default one: it refills all along
// (the elements of an object array too) and grows only where a piece must lie whole in it, never past the
// largest such piece (and only as far as a pass needs: one that skips the values keeps the buffer small).
TEST_F(HprofReaderTest, AnyBufferSizeReadsTheSameAsTheDefaultOne) {
    struct Pass {
        const char* name;
        unsigned wants;
        uint32_t elementsToRead;
        // The most the buffer of a reader made with fewer bytes may grow to.
        size_t largestPiece;
    };
    const std::vector<Pass> passes = {
        {"everything", kEverything, UINT32_MAX, HprofReader::kMaxInstanceBytes},
        {"a few elements of each array", kEverything, 10, HprofReader::kMaxInstanceBytes},
        {"texts and arrays, values skipped",
         HprofVisitor::kWantsUtf8 | HprofVisitor::kWantsObjectArrays | HprofVisitor::kWantsPrimitiveArrays,
         UINT32_MAX, 2 * HprofReader::kInlineTextBytes},
        {"nothing", 0, UINT32_MAX, 64},
    };
    for (int idSize : {8, 4}) {
        HprofFileBuilder file = largePieces(idSize);
        const int fd = open(file);
        for (const Pass& pass : passes) {
            // The default buffer's result is the yardstick, so this test shows only that sizes
            // agree; the exact lines are checked in EveryRecordKindReadsBackWithEitherIdSize.
            const std::vector<std::string> expected = scan(fd, pass.wants, pass.elementsToRead);
            // Keeps the comparison from passing on empty lists. The pass that wants nothing may
            // rightly record nothing.
            ASSERT_GE(expected.size(), pass.wants == 0 ? 0u : 3u);
            // 1, 2 and 5 are smaller than an 8-byte id, and 5 is no multiple of either id size, so
            // ids straddle refills.
            for (size_t bufferBytes :
                 {size_t{1}, size_t{2}, size_t{5}, size_t{8}, size_t{24}, size_t{1000}}) {
                SCOPED_TRACE(std::string(pass.name) + ", ids of " + std::to_string(idSize) +
                             " bytes, buffer " + std::to_string(bufferBytes));
                HprofReader reader(fd, bufferBytes);
                Recorder recorder(reader, pass.elementsToRead);
                reader.scan(recorder, pass.wants);
                EXPECT_EQ(expected, recorder.m_lines);
                // A buffer that starts out larger than the pass needs may keep its size: in the
                // "nothing" pass the limit is 64 bytes for a start of 1, but 1000 for a start of
                // 1000.
                EXPECT_LE(reader.bufferBytes(), std::max(bufferBytes, pass.largestPiece));
                // Again from the start with the buffer as it grew.
                Recorder again(reader, pass.elementsToRead);
                // The same reader scans twice, so scan() has to go back to the start of the file
                // and drop what the buffer still holds from the first pass.
                reader.scan(again, pass.wants);
                EXPECT_EQ(expected, again.m_lines);
            }
        }
    }
}

TEST_F(HprofReaderTest, AFileThatIsNotWhatItClaimsIsRefusedWithoutReadingPastIt) {
    // The NUL that ends the format name is added as a char, since a string literal would be cut
    // off there. After it come the 4-byte id size and the 8-byte timestamp.
    const std::string header = std::string("JAVA PROFILE 1.0.2") + '\0' + HprofBytes().u4(8).u8(0).bytes();
    // Wraps a body in a heap dump segment whose length is true, so what is wrong lies inside the
    // body and not in the record around it.
    auto segment = [](const std::string& body) {
        return HprofBytes().u1(0x1c).u4(0).u4(body.size()).bytes() + body;
    };
    // A class dump up to its static fields: ids, serial, the six links, instance size, no constants.
    const std::string classDumpHead =
        HprofBytes().u1(0x20).u8(1).u4(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u4(0).u2(0).bytes();
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case breaks one rule on an otherwise sound file. The oversized instance really has its
    // 3 MiB of values, so it must be refused for its size, not for missing data. The huge array
    // counts would wrap in 32 bits: 0xffffffff longs of 8 bytes come to 0x7fffffff8, which
    // truncates to 0xfffffff8.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"no end to the header", "JAVA PROFILE 1.0.2"},
        {"another format", std::string("JAVA PROFILE 2.0") + '\0' + HprofBytes().u4(8).u8(0).bytes()},
        {"a header without end", std::string(200, 'J')},
        {"an id size of 3", std::string("JAVA PROFILE 1.0.2") + '\0' + HprofBytes().u4(3).u8(0).bytes()},
        {"a record longer than the file", header + HprofBytes().u1(1).u4(0).u4(100).u8(1).bytes()},
        {"a UTF-8 record without its id", header + HprofBytes().u1(1).u4(0).u4(3).text("abc").bytes()},
        {"a class record of the wrong length", header + HprofBytes().u1(2).u4(0).u4(4).u4(1).bytes()},
        {"a byte after the last record", header + "x"},
        {"an unknown heap sub-record", header + segment(HprofBytes().u1(0x42).u8(1).bytes())},
        {"a root past its segment", header + segment(HprofBytes().u1(0x01).u8(1).bytes())},
        {"instance values past the segment",
         header + segment(HprofBytes().u1(0x21).u8(1).u4(0).u8(2).u4(100).u8(0).bytes())},
        {"an instance larger than the buffer",
         header + segment(HprofBytes().u1(0x21).u8(1).u4(0).u8(2).u4(3u << 20).bytes() +
                          std::string(3u << 20, '\0'))},
        {"an object array's count beyond the segment",
         header + segment(HprofBytes().u1(0x22).u8(1).u4(0).u4(0x7fffffff).u8(2).bytes())},
        {"a primitive array of references",
         header + segment(HprofBytes().u1(0x23).u8(1).u4(0).u4(1).u1(2).u8(0).bytes())},
        {"a primitive array of an unknown type",
         header + segment(HprofBytes().u1(0x23).u8(1).u4(0).u4(1).u1(3).u1(0).bytes())},
        {"a primitive array's count beyond the segment",
         header + segment(HprofBytes().u1(0x23).u8(1).u4(0).u4(0xffffffff).u1(11).bytes())},
        {"a static field of an unknown type",
         header + segment(classDumpHead + HprofBytes().u2(1).u8(5).u1(1).u2(0).bytes())},
        {"a class dump's fields beyond the segment",
         header + segment(classDumpHead + HprofBytes().u2(0).u2(0xffff).bytes())},
        {"a segment that ends inside a sub-record", header + segment(HprofBytes().u1(0x05).u4(1).bytes())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = openBytes(c.bytes);
        EXPECT_THROW(scan(fd, kEverything), HprofFormatError);
        // Skipping what is not wanted checks the lengths all the same.
        EXPECT_THROW(scan(fd, 0), HprofFormatError);
    }
    HprofFileBuilder file;
    file.utf8(1, "abc");
    const int fd = open(file);
    HprofReader reader(fd);
    reader.open();
    char byte = 0;
    // Reads outside a scan are bounded by the file too: this offset lies wholly beyond the short
    // file.
    EXPECT_THROW(reader.readAt(1u << 20, &byte, 1), HprofFormatError);
    // Offset 0 is inside the file, but the length runs past its end; the read must fail instead of
    // returning a shorter text.
    EXPECT_THROW(reader.readText(0, 4096), HprofFormatError);
}

}  // namespace
