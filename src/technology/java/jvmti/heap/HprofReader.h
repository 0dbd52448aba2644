#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// A file that is not a heap dump the reader understands, or one that breaks off: the text says what and
// where (the file offset).
class HprofFormatError : public std::runtime_error {
public:
    explicit HprofFormatError(const std::string& text) : std::runtime_error(text) {}
};

// The basic types of the format's values.
enum HprofType : uint8_t {
    kHprofObject = 2,
    kHprofBoolean = 4,
    kHprofChar = 5,
    kHprofFloat = 6,
    kHprofDouble = 7,
    kHprofByte = 8,
    kHprofShort = 9,
    kHprofInt = 10,
    kHprofLong = 11,
};

// Bytes of one value of the type (an object id takes idSize); 0 for a type the format does not have.
int hprofTypeBytes(int type, int idSize);

// A field of a class dump: the id of its name (a UTF-8 record) and its type.
struct HprofField {
    uint64_t name;
    uint8_t type;
};

// A static field of a class dump and its value: an object id, or the value's bits (the file's big-endian
// bytes read into the low bytes, not sign-extended).
struct HprofStatic {
    uint64_t name;
    uint8_t type;
    uint64_t value;
};

// A class dump sub-record: the class object's id and its links, and the fields it declares.
struct HprofClassDump {
    uint64_t id = 0;
    uint64_t super = 0;
    uint64_t loader = 0;
    uint64_t signers = 0;
    uint64_t protectionDomain = 0;
    // The bytes an instance dump of the class carries (its own and inherited fields' values).
    uint32_t instanceBytes = 0;
    // The file offset of the sub-record's tag byte.
    uint64_t offset = 0;
    std::vector<HprofStatic> statics;
    // The instance fields the class itself declares, in the order an instance dump carries their values.
    std::vector<HprofField> fields;
};

// The elements of an object array, handed out a piece at a time while the reader stands inside the array
// (valid only during onObjectArray).
class HprofIds {
public:
    virtual ~HprofIds() = default;
    // Up to max more element ids into out; the number given, 0 once all were read.
    virtual uint32_t next(uint64_t* out, uint32_t max) = 0;
};

// What one pass over the file is told of. The pass names in wants what it needs (kWants...): the reader
// parses only those, and skips the rest as fast as the format allows.
class HprofVisitor {
public:
    enum Wants : unsigned {
        kWantsUtf8 = 1,
        kWantsLoadClass = 2,
        kWantsRoots = 4,
        kWantsClassDumps = 8,
        kWantsInstances = 16,
        kWantsObjectArrays = 32,
        kWantsPrimitiveArrays = 64,
    };
    // Root sub-record tags.
    static constexpr uint8_t kRootUnknown = 0xFF;
    static constexpr uint8_t kRootJniGlobal = 0x01;
    static constexpr uint8_t kRootJniLocal = 0x02;
    static constexpr uint8_t kRootJavaFrame = 0x03;
    static constexpr uint8_t kRootNativeStack = 0x04;
    static constexpr uint8_t kRootStickyClass = 0x05;
    static constexpr uint8_t kRootThreadBlock = 0x06;
    static constexpr uint8_t kRootMonitorUsed = 0x07;
    static constexpr uint8_t kRootThreadObject = 0x08;

    virtual ~HprofVisitor() = default;

    // A UTF-8 record: its id and where its text lies in the file; a text of at most kInlineTextBytes comes
    // along (text, valid during the call; null for a longer one).
    virtual void onUtf8(uint64_t id, uint64_t textOffset, uint32_t textBytes, const char* text);
    virtual void onLoadClass(uint32_t classSerial, uint64_t classId, uint64_t nameId);
    // A root: its tag (kRoot...), the object, the thread's serial (0 where the tag has none) and the tag's
    // further field: the global reference's id (JNI global), the frame number (JNI local, Java frame), the
    // stack trace serial (thread object), else 0.
    virtual void onRoot(uint8_t tag, uint64_t objectId, uint32_t threadSerial, uint64_t extra);
    virtual void onClassDump(const HprofClassDump& dump);
    // An instance dump and its field values (bytes of them, valid during the call).
    virtual void onInstance(uint64_t id, uint64_t classId, const uint8_t* values, uint32_t bytes);
    // An object array; the elements may be read through elements during the call (what is left unread is
    // skipped).
    virtual void onObjectArray(uint64_t id, uint64_t arrayClassId, uint32_t length, HprofIds& elements);
    // A primitive array: the element type and count, and where the elements lie in the file.
    virtual void onPrimitiveArray(uint64_t id, uint8_t type, uint32_t length, uint64_t dataOffset);
};

// Reads the heap dump file that a HotSpot VM's own dumper writes (the "JAVA PROFILE 1.0.x" format): its
// header, then records (tag, time, length, body), among them heap dump segments whose body is a run of
// sub-records without lengths. All numbers are big-endian; ids take the header's id size (4 or 8 bytes).
//
// The reader streams: it reads the file through one buffer and never holds more of it, so a pass costs the
// buffer whatever the file's size. A few pieces must lie whole in the buffer: record and sub-record heads,
// an inline text (at most kInlineTextBytes) and an instance dump's values (at most kMaxInstanceBytes). A
// buffer smaller than such a piece grows to hold it (never past kMaxInstanceBytes, the largest piece, and
// only after the piece's length passed its checks); the default buffer holds every piece and never grows.
// Any buffer size reads any file the same way, so tests and the fuzz target read through a tiny one to
// reach the refills that only dumps larger than the default buffer would.
//
// Every length is checked against what is left of its record and of the file before it is used; a
// sub-record that does not fit its segment, an unknown sub-record tag (which cannot be skipped, having no
// length) or a file that ends inside a record throw HprofFormatError. Unknown top-level records are skipped
// by their length.
//
// One thread uses a reader; scans run one after the other, each from the start of the file.
class HprofReader {
public:
    static constexpr size_t kDefaultBufferBytes = size_t{4} << 20;
    // The most values an instance dump may carry: a class has at most 65535 fields of at most 8 bytes each.
    static constexpr uint32_t kMaxInstanceBytes = uint32_t{1} << 20;
    // The longest text onUtf8 hands along.
    static constexpr uint32_t kInlineTextBytes = 1024;
    // Top-level tags.
    static constexpr uint8_t kTagUtf8 = 0x01;
    static constexpr uint8_t kTagLoadClass = 0x02;
    static constexpr uint8_t kTagHeapDump = 0x0C;
    static constexpr uint8_t kTagHeapDumpSegment = 0x1C;
    // Heap sub-record tags.
    static constexpr uint8_t kSubClassDump = 0x20;
    static constexpr uint8_t kSubInstanceDump = 0x21;
    static constexpr uint8_t kSubObjectArrayDump = 0x22;
    static constexpr uint8_t kSubPrimitiveArrayDump = 0x23;

    // fd: the file, open for reading (not owned; the reader reads it with pread, from offset 0).
    // bufferBytes: the buffer's size to start with (at least 1; it grows where a piece needs more).
    explicit HprofReader(int fd, size_t bufferBytes = kDefaultBufferBytes);
    ~HprofReader();
    HprofReader(const HprofReader&) = delete;
    HprofReader& operator=(const HprofReader&) = delete;

    // Reads the header and the file's length (scan does too). Throws HprofFormatError.
    void open();
    // Reads the header and every record from the start, telling visitor what wants names. Throws
    // HprofFormatError (and what the visitor throws).
    void scan(HprofVisitor& visitor, unsigned wants);

    // From the header (after open or a scan): the id size and the dump's time, in milliseconds since the
    // epoch.
    int idSize() const { return m_idSize; }
    int64_t timestamp() const { return m_timestamp; }
    // The file's length when it was last opened.
    uint64_t fileBytes() const { return m_fileBytes; }
    // The buffer's size now: as the reader was made with, or larger where a piece needed more.
    size_t bufferBytes() const { return m_capacity; }

    // Exactly bytes bytes at offset into out (for texts and array elements a pass looks up); throws
    // HprofFormatError when the file has fewer.
    void readAt(uint64_t offset, void* out, size_t bytes) const;
    // The text of a UTF-8 record as onUtf8 gave its place.
    std::string readText(uint64_t offset, uint32_t bytes) const;

    // Big-endian readers of the bytes the visitor gets (values of instance dumps).
    static uint64_t readId(const uint8_t* at, int idSize);
    static uint64_t readUnsigned(const uint8_t* at, int bytes);

private:
    class ArrayElements;

    // Makes at least need bytes readable at m_pos (reading on, and growing the buffer when need is more
    // than it holds); false when the file ends first or need is more than any piece of the format takes.
    bool fill(size_t need);
    // Moves the readable bytes to the front of a buffer of at least need bytes (a larger one when the
    // current is too small).
    void compact(size_t need);
    // The same, or HprofFormatError naming what broke off.
    void require(size_t need, const char* what);
    void skip(uint64_t bytes, const char* what);
    uint8_t u1();
    uint16_t u2();
    uint32_t u4();
    uint64_t id();
    uint64_t offset() const { return m_bufferOffset + m_pos; }
    [[noreturn]] void fail(const char* what) const;

    void readHeader();
    // One heap dump segment of length bytes.
    void readSegment(HprofVisitor& visitor, unsigned wants, uint64_t length);
    void readClassDump(HprofVisitor& visitor, unsigned wants, uint64_t end);
    void readInstance(HprofVisitor& visitor, unsigned wants, uint64_t end);
    void readObjectArray(HprofVisitor& visitor, unsigned wants, uint64_t end);
    void readPrimitiveArray(HprofVisitor& visitor, unsigned wants, uint64_t end);

    int m_fd;
    size_t m_capacity;
    std::unique_ptr<uint8_t[]> m_buffer;
    // The file offset of m_buffer[0]; readable bytes are [m_pos, m_end) of the m_capacity bytes.
    uint64_t m_bufferOffset;
    size_t m_pos;
    size_t m_end;
    uint64_t m_fileBytes;
    int m_idSize;
    int64_t m_timestamp;
    // Reused between class dumps.
    HprofClassDump m_classDump;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
