/*
 * Walks a Java heap dump in the HPROF format front to back and hands its records to a visitor.
 * scan() opens the file, reads the header and dispatches on each record's tag; heap dump segments
 * go on to readSegment(), which dispatches again to the readers of roots, classes, instances and
 * arrays. They share one buffer filled with pread(), whose window on the file is m_bufferOffset,
 * m_pos and m_end, and the id size that the header must supply before an id can be read. Lengths
 * are checked against the file or segment before the content is passed over or handed on, and
 * malformed input ends in an HprofFormatError.
 */
#include "technology/java/jvmti/heap/HprofReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

namespace {

// The last digit of the version is left open, so 1.0.1 and 1.0.2 both match. The array's size
// counts the closing zero, hence the "- 1" where it is compared.
constexpr const char kHeaderPrefix[] = "JAVA PROFILE 1.0.";
// Counts the closing zero: the text itself may have at most 63 characters.
constexpr size_t kMaxHeaderText = 64;
// The most bytes that must lie whole in the buffer at once: an instance dump's values. The other pieces (a
// header's text, an inline text, a record's or sub-record's head, a value) are smaller.
constexpr size_t kLargestPieceBytes = HprofReader::kMaxInstanceBytes;
// fill() refuses a longer piece by returning false, which require() reports as a broken file. A
// limit raised above kLargestPieceBytes would therefore make well-formed dumps fail.
static_assert(kMaxHeaderText <= kLargestPieceBytes && HprofReader::kInlineTextBytes <= kLargestPieceBytes,
              "every piece read whole fits the largest buffer");

}  // namespace

// Returns 0 for a type code it does not know. The callers must test for that before they use the
// size, since without a size the position of whatever follows is lost.
int hprofTypeBytes(int type, int idSize) {
    switch (type) {
        case kHprofObject:
            return idSize;
        case kHprofBoolean:
        case kHprofByte:
            return 1;
        case kHprofChar:
        case kHprofShort:
            return 2;
        case kHprofFloat:
        case kHprofInt:
            return 4;
        case kHprofDouble:
        case kHprofLong:
            return 8;
        default:
            return 0;
    }
}

// ---- the visitor's defaults: nothing

void HprofVisitor::onUtf8(uint64_t, uint64_t, uint32_t, const char*) {}
void HprofVisitor::onLoadClass(uint32_t, uint64_t, uint64_t) {}
void HprofVisitor::onRoot(uint8_t, uint64_t, uint32_t, uint64_t) {}
void HprofVisitor::onClassDump(const HprofClassDump&) {}
void HprofVisitor::onInstance(uint64_t, uint64_t, const uint8_t*, uint32_t) {}
// Leaving the ids unread is allowed: readObjectArray() skips whatever the visitor did not take.
void HprofVisitor::onObjectArray(uint64_t, uint64_t, uint32_t, HprofIds&) {}
void HprofVisitor::onPrimitiveArray(uint64_t, uint8_t, uint32_t, uint64_t) {}

// The elements of the object array the reader stands in.
class HprofReader::ArrayElements : public HprofIds {
public:
    // Lives only for the length of one onObjectArray() call. It moves the reader's own position,
    // so ids taken from it later would come from whatever the reader stands at by then.
    ArrayElements(HprofReader& reader, uint32_t length) : m_reader(reader), m_left(length) {}
    // Copies up to max ids to out and returns how many, 0 once the array is used up. A count below
    // max means the array has ended, never that the buffer ran short, because the loop refills
    // until count is reached.
    uint32_t next(uint64_t* out, uint32_t max) override {
        const uint32_t count = std::min(m_left, max);
        const size_t idSize = static_cast<size_t>(m_reader.m_idSize);
        uint32_t done = 0;
        while (done < count) {
            // As many as the buffer holds at once.
            const size_t readable = (m_reader.m_end - m_reader.m_pos) / idSize;
            // Not one whole id is buffered, though part of one may be. With ids of 8 and 20 bytes
            // left, a pass takes 2 ids; the next finds 4 bytes, and require() moves them to the
            // front and reads on behind them.
            if (readable == 0) {
                m_reader.require(idSize, "an object array's elements");
                continue;
            }
            // The buffer may already hold the records after this array, so the ids taken are
            // capped by what is still asked for.
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(readable, count - done));
            // Must be taken anew in every pass, since require() may have moved the bytes or
            // replaced the buffer.
            const uint8_t* at = m_reader.m_buffer.get() + m_reader.m_pos;
            for (uint32_t i = 0; i < n; ++i) {
                out[done + i] = readId(at + i * idSize, m_reader.m_idSize);
            }
            m_reader.m_pos += n * idSize;
            done += n;
        }
        m_left -= count;
        return count;
    }
    uint32_t left() const { return m_left; }

private:
    HprofReader& m_reader;
    uint32_t m_left;
};

// Reads nothing yet. A small bufferBytes is only a start, as compact() grows the buffer when a
// piece needs it. m_idSize stays 0 until readHeader() has run, so id() has no meaning before that.
HprofReader::HprofReader(int fd, size_t bufferBytes)
    : m_fd(fd),
      m_capacity(std::max<size_t>(bufferBytes, 1)),
      m_buffer(new uint8_t[m_capacity]),
      m_bufferOffset(0),
      m_pos(0),
      m_end(0),
      m_fileBytes(0),
      m_idSize(0),
      m_timestamp(0) {}

// Closes no descriptor: fd remains the caller's, and has to stay open for as long as scan() or
// readAt() may run.
HprofReader::~HprofReader() = default;

uint64_t HprofReader::readId(const uint8_t* at, int idSize) {
    return readUnsigned(at, idSize);
}

// HPROF numbers are big-endian, so the first byte ends up highest: 01 02 gives (1 << 8) | 2 = 258.
// The sign is not extended; a byte of -1 comes out as 255.
uint64_t HprofReader::readUnsigned(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// Never returns. Callers rely on this, as the code after a failed check uses the value that was
// checked. The offset in the text is where the reader stands, which can be a little past the start
// of the faulty piece.
void HprofReader::fail(const char* what) const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "the heap dump file breaks off or is malformed at offset %" PRIu64 ": %s", offset(), what);
    throw HprofFormatError(text);
}

// Makes at least need bytes readable from m_pos on and returns false when the file ends first; a
// failed read throws instead. It may move or replace the buffer, so pointers into it taken before
// the call are no longer valid.
bool HprofReader::fill(size_t need) {
    if (m_end - m_pos >= need) {
        return true;
    }
    if (need > kLargestPieceBytes) {
        // No piece of the format is that long (the callers check their lengths first).
        return false;
    }
    // What is left moves to the front; the rest of the buffer is read on.
    compact(need);
    // compact() has set m_pos to 0, so m_end alone is the count of readable bytes. The capacity is
    // now at least need, so the size asked for is above 0 and a result of 0 can only mean the end
    // of the file. Each read asks for all the free room, not just for need.
    while (m_end < need) {
        const ssize_t n = ::pread(m_fd, m_buffer.get() + m_end, m_capacity - m_end,
                                  static_cast<off_t>(m_bufferOffset + m_end));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            char text[160];
            std::snprintf(text, sizeof text, "reading the heap dump file failed: %s", std::strerror(errno));
            throw HprofFormatError(text);
        }
        if (n == 0) {
            return false;
        }
        m_end += static_cast<size_t>(n);
    }
    return true;
}

// Moves the unread bytes to the front and makes room for need bytes. m_bufferOffset grows by
// exactly what m_pos loses, so the position in the file stays the same.
void HprofReader::compact(size_t need) {
    const size_t readable = m_end - m_pos;
    if (need > m_capacity) {
        // At least twice as large, so that pieces that grow a little at a time cost few copies.
        const size_t capacity = std::max(need, std::min(2 * m_capacity, kLargestPieceBytes));
        // Allocated before any member changes, so a failed allocation leaves the reader as it was.
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
        std::memcpy(buffer.get(), m_buffer.get() + m_pos, readable);
        m_buffer = std::move(buffer);
        m_capacity = capacity;
    } else if (m_pos > 0) {
        // The two ranges can overlap, which memcpy() does not allow.
        std::memmove(m_buffer.get(), m_buffer.get() + m_pos, readable);
    }
    m_bufferOffset += m_pos;
    m_end = readable;
    m_pos = 0;
}

void HprofReader::require(size_t need, const char* what) {
    if (!fill(need)) {
        fail(what);
    }
}

// Passes over bytes without reading them where they lie beyond the buffer, which keeps unwanted
// large arrays cheap. It needs m_fileBytes, so open() must have run.
void HprofReader::skip(uint64_t bytes, const char* what) {
    const uint64_t buffered = m_end - m_pos;
    if (bytes <= buffered) {
        m_pos += static_cast<size_t>(bytes);
        return;
    }
    // Nothing is read here, so a jump past the end would go unnoticed without this check. Bytes
    // already in the buffer need none, as they were read from the file.
    if (offset() + bytes > m_fileBytes) {
        fail(what);
    }
    // Has to come before m_pos is cleared, because offset() depends on it. The buffer is left
    // empty, and the next fill() reads from the new place; pread() takes its offset with each
    // call, so no seek is needed.
    m_bufferOffset = offset() + bytes;
    m_pos = 0;
    m_end = 0;
}

uint8_t HprofReader::u1() {
    require(1, "a byte");
    return m_buffer[m_pos++];
}

uint16_t HprofReader::u2() {
    require(2, "a two-byte number");
    const uint16_t value = static_cast<uint16_t>(readUnsigned(m_buffer.get() + m_pos, 2));
    m_pos += 2;
    return value;
}

uint32_t HprofReader::u4() {
    require(4, "a four-byte number");
    const uint32_t value = static_cast<uint32_t>(readUnsigned(m_buffer.get() + m_pos, 4));
    m_pos += 4;
    return value;
}

// The id size is the file's own, from its header, and may differ from the pointer size of the
// process that reads it.
uint64_t HprofReader::id() {
    require(static_cast<size_t>(m_idSize), "an id");
    const uint64_t value = readId(m_buffer.get() + m_pos, m_idSize);
    m_pos += static_cast<size_t>(m_idSize);
    return value;
}

// Reads at a place of its own and leaves the buffer and the scan's position alone, so it can fetch
// text or array elements by the offsets a visitor was given, even during a callback. Short reads
// are continued; the end of the file before the last byte is an error.
void HprofReader::readAt(uint64_t at, void* out, size_t bytes) const {
    char* into = static_cast<char*>(out);
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(m_fd, into + done, bytes - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            char text[160];
            std::snprintf(text, sizeof text, "the heap dump file has no %zu bytes at offset %" PRIu64 " (%s)",
                          bytes, at, n < 0 ? std::strerror(errno) : "it ends before");
            throw HprofFormatError(text);
        }
        done += static_cast<size_t>(n);
    }
}

// Fetches the text of a UTF-8 record from the offset and length that onUtf8() got, which is the
// way to texts too long to be passed inline. The bytes are the file's, with no conversion.
std::string HprofReader::readText(uint64_t at, uint32_t bytes) const {
    std::string text(bytes, '\0');
    if (bytes > 0) {
        readAt(at, &text[0], bytes);
    }
    return text;
}

// Starts again at the beginning of the file whatever was read before. The layout is a text closed
// by a zero byte, the id size in four bytes and the time of the dump in eight.
void HprofReader::readHeader() {
    m_bufferOffset = 0;
    m_pos = 0;
    m_end = 0;
    size_t length = 0;
    for (;;) {
        if (length >= kMaxHeaderText) {
            fail("no heap dump header");
        }
        // m_pos stays 0 during the search, so length serves both as the index of the next
        // character and as the count of those accepted. Asking for one byte more each time lets
        // the buffer grow along with the text.
        if (!fill(length + 1)) {
            fail("no heap dump header");
        }
        if (m_buffer[length] == 0) {
            break;
        }
        ++length;
    }
    if (length < sizeof kHeaderPrefix - 1 ||
        std::memcmp(m_buffer.get(), kHeaderPrefix, sizeof kHeaderPrefix - 1) != 0) {
        fail("not a heap dump of the expected format");
    }
    m_pos = length + 1;
    const uint32_t idSize = u4();
    if (idSize != 4 && idSize != 8) {
        fail("an id size other than 4 or 8");
    }
    m_idSize = static_cast<int>(idSize);
    // Held in 64 bits because the shift by 32 below would be undefined on a 32-bit value.
    const uint64_t high = u4();
    const uint64_t low = u4();
    m_timestamp = static_cast<int64_t>((high << 32) | low);
}

// Takes the file's size once; the bounds of records and skips are measured against it. The dump
// should therefore be complete before it is opened.
void HprofReader::open() {
    struct stat status;
    if (::fstat(m_fd, &status) != 0) {
        char text[160];
        std::snprintf(text, sizeof text, "the heap dump file cannot be read: %s", std::strerror(errno));
        throw HprofFormatError(text);
    }
    m_fileBytes = static_cast<uint64_t>(status.st_size);
    readHeader();
}

// Can be called again on the same reader, as open() goes back to the start. The bits in wants
// decide which callbacks are made; heap segments are walked through and checked even when nothing
// in them is wanted.
void HprofReader::scan(HprofVisitor& visitor, unsigned wants) {
    open();
    const uint64_t idSize = static_cast<uint64_t>(m_idSize);
    // The file may end only here, between two records. An end inside a record's nine-byte head
    // makes u1() or u4() fail.
    while (fill(1)) {
        const uint8_t tag = u1();
        u4();  // time
        // Widened to 64 bits so that the sum with bodyStart below cannot wrap.
        const uint64_t length = u4();
        const uint64_t bodyStart = offset();
        if (bodyStart + length > m_fileBytes) {
            fail("a record longer than the rest of the file");
        }
        switch (tag) {
            case kTagUtf8:
                if (length < idSize) {
                    fail("a UTF-8 record without its id");
                }
                if ((wants & HprofVisitor::kWantsUtf8) != 0) {
                    const uint64_t textId = id();
                    const uint32_t textBytes = static_cast<uint32_t>(length - idSize);
                    // Stays null for a text longer than kInlineTextBytes, and the visitor then has
                    // only its offset and length. An inline text has no closing zero and lies in
                    // the buffer, so it must be copied if it is to outlast the callback.
                    const char* text = nullptr;
                    if (textBytes <= kInlineTextBytes) {
                        require(textBytes, "a UTF-8 record's text");
                        text = reinterpret_cast<const char*>(m_buffer.get() + m_pos);
                    }
                    visitor.onUtf8(textId, offset(), textBytes, text);
                    // The text is passed over only after the callback. For an inline text this
                    // just moves m_pos, as require() has buffered all of it.
                    skip(textBytes, "a UTF-8 record");
                } else {
                    skip(length, "a UTF-8 record");
                }
                break;
            case kTagLoadClass:
                // Two four-byte serials and two ids: 24 bytes with ids of 8, 16 with ids of 4.
                if (length != 8 + 2 * idSize) {
                    fail("a class record of the wrong length");
                }
                if ((wants & HprofVisitor::kWantsLoadClass) != 0) {
                    const uint32_t serial = u4();
                    const uint64_t classId = id();
                    u4();  // stack trace serial
                    const uint64_t nameId = id();
                    visitor.onLoadClass(serial, classId, nameId);
                } else {
                    skip(length, "a class record");
                }
                break;
            case kTagHeapDump:
            case kTagHeapDumpSegment:
                readSegment(visitor, wants, length);
                break;
            default:
                skip(length, "a record");
                break;
        }
        // Keeps the walk in step: the next tag is read right where this record's stated length
        // ends.
        if (offset() != bodyStart + length) {
            fail("a record whose content does not fill its length");
        }
    }
    if (offset() != m_fileBytes) {
        fail("bytes after the last record");
    }
}

// Sub-records carry no length of their own, so the next one is found only by working out the size
// of the current one. That is why an unknown tag ends the scan instead of being skipped. A segment
// of length 0 is accepted and holds nothing.
void HprofReader::readSegment(HprofVisitor& visitor, unsigned wants, uint64_t length) {
    const uint64_t end = offset() + length;
    const bool roots = (wants & HprofVisitor::kWantsRoots) != 0;
    const size_t idSize = static_cast<size_t>(m_idSize);
    while (offset() < end) {
        const uint8_t tag = u1();
        // The fixed part of a root: the object id and up to two four-byte fields (or one more id).
        size_t fixed = 0;
        switch (tag) {
            case HprofVisitor::kRootUnknown:
            case HprofVisitor::kRootStickyClass:
            case HprofVisitor::kRootMonitorUsed:
                fixed = idSize;
                break;
            case HprofVisitor::kRootJniGlobal:
                fixed = 2 * idSize;
                break;
            case HprofVisitor::kRootNativeStack:
            case HprofVisitor::kRootThreadBlock:
                fixed = idSize + 4;
                break;
            case HprofVisitor::kRootJniLocal:
            case HprofVisitor::kRootJavaFrame:
            case HprofVisitor::kRootThreadObject:
                fixed = idSize + 8;
                break;
            case kSubClassDump:
                readClassDump(visitor, wants, end);
                // Continues the while loop, past the root handling below. The dump readers check
                // their bounds against end and move the position themselves.
                continue;
            case kSubInstanceDump:
                readInstance(visitor, wants, end);
                continue;
            case kSubObjectArrayDump:
                readObjectArray(visitor, wants, end);
                continue;
            case kSubPrimitiveArrayDump:
                readPrimitiveArray(visitor, wants, end);
                continue;
            default: {
                char text[64];
                std::snprintf(text, sizeof text, "an unknown heap sub-record 0x%02x", tag);
                fail(text);
            }
        }
        if (offset() + fixed > end) {
            fail("a root past the end of its segment");
        }
        if (!roots) {
            skip(fixed, "a root");
            continue;
        }
        const uint64_t object = id();
        uint32_t thread = 0;
        // For a JNI global root this is the id of the reference; for the kinds with two numbers it
        // is the second one after the thread's. It stays 0 for the rest, as does thread where the
        // root names none.
        uint64_t extra = 0;
        switch (tag) {
            case HprofVisitor::kRootJniGlobal:
                extra = id();
                break;
            case HprofVisitor::kRootNativeStack:
            case HprofVisitor::kRootThreadBlock:
                thread = u4();
                break;
            case HprofVisitor::kRootJniLocal:
            case HprofVisitor::kRootJavaFrame:
            case HprofVisitor::kRootThreadObject:
                thread = u4();
                extra = u4();
                break;
            default:
                break;
        }
        visitor.onRoot(tag, object, thread, extra);
    }
    if (offset() != end) {
        fail("a heap sub-record past the end of its segment");
    }
}

// Goes through the whole dump even when class dumps are not wanted, since its end depends on the
// types of its constants and statics.
void HprofReader::readClassDump(HprofVisitor& visitor, unsigned wants, uint64_t end) {
    // One member is reused for every class, which spares allocating the lists each time. The
    // visitor must copy what it wants to keep, as the next class dump overwrites it.
    HprofClassDump& dump = m_classDump;
    // The tag has already been read, so one byte back is where the sub-record starts.
    dump.offset = offset() - 1;
    dump.statics.clear();
    dump.fields.clear();
    const uint64_t idSize = static_cast<uint64_t>(m_idSize);
    auto within = [&](uint64_t bytes) {
        if (offset() + bytes > end) {
            fail("a class dump past the end of its segment");
        }
    };
    // Seven ids, two four-byte numbers and the count of constants: 66 bytes with ids of 8.
    within(7 * idSize + 8 + 2);
    dump.id = id();
    u4();  // stack trace serial
    dump.super = id();
    dump.loader = id();
    dump.signers = id();
    dump.protectionDomain = id();
    id();  // reserved
    id();  // reserved
    dump.instanceBytes = u4();
    const uint16_t constants = u2();
    for (uint16_t i = 0; i < constants; ++i) {
        within(3);
        u2();  // constant pool index
        const int bytes = hprofTypeBytes(u1(), m_idSize);
        if (bytes == 0) {
            fail("a constant pool entry of an unknown type");
        }
        within(static_cast<uint64_t>(bytes));
        skip(static_cast<uint64_t>(bytes), "a constant pool entry");
    }
    within(2);
    const uint16_t statics = u2();
    for (uint16_t i = 0; i < statics; ++i) {
        within(idSize + 1);
        HprofStatic field;
        field.name = id();
        field.type = u1();
        const int bytes = hprofTypeBytes(field.type, m_idSize);
        if (bytes == 0) {
            fail("a static field of an unknown type");
        }
        within(static_cast<uint64_t>(bytes));
        require(static_cast<size_t>(bytes), "a static field's value");
        // The raw bits, widened with zeros. Whoever uses the value has to interpret it by
        // field.type: an int of -1 is 0xFFFFFFFF here, and a float is its bit pattern.
        field.value = readUnsigned(m_buffer.get() + m_pos, bytes);
        m_pos += static_cast<size_t>(bytes);
        dump.statics.push_back(field);
    }
    within(2);
    const uint16_t fields = u2();
    // Instance fields have only a name and a type here, so their total size is known and one check
    // covers them all. Their values are in the instance dumps.
    within(static_cast<uint64_t>(fields) * (idSize + 1));
    for (uint16_t i = 0; i < fields; ++i) {
        HprofField field;
        field.name = id();
        field.type = u1();
        if (hprofTypeBytes(field.type, m_idSize) == 0) {
            fail("an instance field of an unknown type");
        }
        dump.fields.push_back(field);
    }
    if ((wants & HprofVisitor::kWantsClassDumps) != 0) {
        visitor.onClassDump(dump);
    }
}

void HprofReader::readInstance(HprofVisitor& visitor, unsigned wants, uint64_t end) {
    const size_t idSize = static_cast<size_t>(m_idSize);
    // Object id, stack trace serial, class id and the count of value bytes: 24 bytes with ids of
    // 8.
    const size_t head = 2 * idSize + 8;
    if (offset() + head > end) {
        fail("an instance dump past the end of its segment");
    }
    require(head, "an instance dump");
    const uint8_t* at = m_buffer.get() + m_pos;
    const uint64_t object = readId(at, m_idSize);
    const uint64_t klass = readId(at + idSize + 4, m_idSize);
    const uint32_t bytes = static_cast<uint32_t>(readUnsigned(at + 2 * idSize + 4, 4));
    m_pos += head;
    if (offset() + bytes > end) {
        fail("an instance dump's values past the end of its segment");
    }
    // Keeps the require() below within what fill() accepts, so an oversized count gets this
    // message and not that of a file that breaks off.
    if (bytes > kMaxInstanceBytes) {
        fail("an instance dump larger than any class's fields make");
    }
    if ((wants & HprofVisitor::kWantsInstances) == 0) {
        skip(bytes, "an instance dump's values");
        return;
    }
    require(bytes, "an instance dump's values");
    // Taken after require(), which may have moved the buffer and left at invalid. The values are
    // big-endian as in the file and last only until the callback returns.
    const uint8_t* values = m_buffer.get() + m_pos;
    m_pos += bytes;
    visitor.onInstance(object, klass, values, bytes);
}

void HprofReader::readObjectArray(HprofVisitor& visitor, unsigned wants, uint64_t end) {
    const size_t idSize = static_cast<size_t>(m_idSize);
    const size_t head = 2 * idSize + 8;
    if (offset() + head > end) {
        fail("an object array past the end of its segment");
    }
    require(head, "an object array");
    const uint8_t* at = m_buffer.get() + m_pos;
    const uint64_t object = readId(at, m_idSize);
    const uint32_t length = static_cast<uint32_t>(readUnsigned(at + idSize + 4, 4));
    // Here the length comes before the class id, unlike in an instance dump: with ids of 8 the
    // length is at byte 12 and the class at byte 16.
    const uint64_t klass = readId(at + idSize + 8, m_idSize);
    m_pos += head;
    // Computed in 64 bits: the largest length times 8 is close to 32 GiB and would wrap in 32.
    const uint64_t bytes = static_cast<uint64_t>(length) * idSize;
    if (offset() + bytes > end) {
        fail("an object array's elements past the end of its segment");
    }
    if ((wants & HprofVisitor::kWantsObjectArrays) == 0) {
        skip(bytes, "an object array's elements");
        return;
    }
    ArrayElements elements(*this, length);
    visitor.onObjectArray(object, klass, length, elements);
    // Brings the reader to the end of the array however many ids the visitor took, so the next tag
    // is read at the right place.
    skip(static_cast<uint64_t>(elements.left()) * idSize, "an object array's elements");
}

void HprofReader::readPrimitiveArray(HprofVisitor& visitor, unsigned wants, uint64_t end) {
    const size_t idSize = static_cast<size_t>(m_idSize);
    const size_t head = idSize + 9;
    if (offset() + head > end) {
        fail("a primitive array past the end of its segment");
    }
    require(head, "a primitive array");
    const uint8_t* at = m_buffer.get() + m_pos;
    const uint64_t object = readId(at, m_idSize);
    const uint32_t length = static_cast<uint32_t>(readUnsigned(at + idSize + 4, 4));
    const uint8_t type = at[idSize + 8];
    m_pos += head;
    const int elementBytes = hprofTypeBytes(type, m_idSize);
    // hprofTypeBytes() gives a size for object references too, so that type has to be turned away
    // by name.
    if (elementBytes == 0 || type == kHprofObject) {
        fail("a primitive array of an unknown type");
    }
    const uint64_t bytes = static_cast<uint64_t>(length) * static_cast<uint64_t>(elementBytes);
    if (offset() + bytes > end) {
        fail("a primitive array's elements past the end of its segment");
    }
    // Noted before the skip, which moves the position. The visitor gets this offset in place of
    // the elements and can read them with readAt().
    const uint64_t dataOffset = offset();
    skip(bytes, "a primitive array's elements");
    if ((wants & HprofVisitor::kWantsPrimitiveArrays) != 0) {
        visitor.onPrimitiveArray(object, type, length, dataOffset);
    }
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
