// Byte buffers against the independent codec of the test support: every frame a buffer writes must be the
// codec's bytes, and every frame the codec writes must read back to the same values. The error paths form a
// second table: each failing call must raise its exception and leave the buffer exactly as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "agent/communication/OverlayByteBuffer.h"
#include "support/WireCodec.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Exceptions.h"
#include "util/String.h"
#include "util/TextRef.h"

namespace {

using agent::communication::AbstractByteBuffer;
using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using agent::communication::OverlayByteBuffer;
using agent::communication::RandomAccessBuffer;
using agent::communication::ReadBuffer;
using agent::communication::WriteBuffer;
using testsupport::bytesOf;
using testsupport::hexBytes;
using testsupport::letterPattern;
using testsupport::WireReader;
using testsupport::WireWriter;

// Passed as the maximum length when a text is to be written without being cut.
constexpr uint32_t kWhole = Buffer::kWholeText;

// The bytes [from, to) of the buffer's storage.
std::string slice(const AbstractByteBuffer& b, uint32_t from, uint32_t to) {
    // Reads the storage directly, so the position does not move. The subtraction is unsigned: from
    // must not exceed to, and to must stay within the storage.
    return std::string(reinterpret_cast<const char*>(b.array()) + from, to - from);
}

// What a buffer wrote: its bytes from 0 to the position.
std::string written(const AbstractByteBuffer& b) {
    // Skipped bytes count as written, because only the position decides where the result ends.
    return slice(b, 0, b.position());
}

// A buffer holding exactly the given bytes, positioned at 0.
std::unique_ptr<ByteBuffer> reading(const std::string& bytes) {
    // The buffer copies the bytes, so this local source may go away on return. Capacity and limit
    // both equal the input size, which makes a read of one byte too many fail.
    util::Bin source(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return std::unique_ptr<ByteBuffer>(new ByteBuffer(source));
}

uint32_t floatBits(float f) {
    uint32_t bits;
    // Copying the bytes gets at the bit pattern without breaking the aliasing rules; a pointer
    // cast would be undefined behaviour. For example 1.5f gives 0x3fc00000.
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

uint64_t doubleBits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

std::string str(const util::String& s) {
    // Uses the stored length instead of the terminator, so a text with a NUL inside is compared in
    // full.
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

// ---- writes: the buffer's bytes must be the codec's bytes

struct WriteCase {
    const char* name;
    // Takes the abstract base, so a row depends on the shared interface and not on how the buffer
    // holds its memory. Some rows also make checks of their own in here.
    std::function<void(AbstractByteBuffer&)> write;
    std::string expected;
};

class ByteBufferWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ByteBufferWriteTest, MatchesIndependentCodec) {
    const WriteCase& c = GetParam();
    // Large enough for the 65000-byte row. The rows that skip bytes expect zeros there, so they
    // also rely on new storage being zeroed.
    ByteBuffer buffer(70000);
    c.write(buffer);
    // Compares a bounded piece of the hex form first, to keep the failure output of the large row
    // readable. The next check covers all the bytes.
    EXPECT_EQ(hexBytes(c.expected).substr(0, 600), hexBytes(written(buffer)).substr(0, 600));
    EXPECT_EQ(c.expected, written(buffer));
    // Writing moves only the position: the limit stays at 70000 and the remaining room is the
    // difference of the two.
    EXPECT_EQ(70000u, buffer.limit());
    EXPECT_EQ(70000u - buffer.position(), buffer.remaining());
}

// The length 65000 lies above 32767, so a byte count squeezed through a signed 16-bit value would
// turn negative and fail.
const std::string kBlob = letterPattern(65000);
// The third and fourth units are the surrogate pair of U+1F600, and the final 0 ends the text when
// no maximum is given.
const uint16_t kUtf16[] = {0x0041, 0x00e9, 0xd83d, 0xde00, 0};
// Where wchar_t has 16 bits the cast already cuts the last character to 0xf600; where it has 32
// bits the buffer does. The expected bytes are the same on both kinds of platform.
const wchar_t kWide[] = {L'A', static_cast<wchar_t>(0xe9), static_cast<wchar_t>(0x1f600), 0};

// A text frame is a 2-byte CCSID, a 4-byte count and the data, high byte first: "abc" gives 04 b9,
// 00 00 00 03, then the letters, as 0x04b9 is 1209. UTF-16 frames carry 1201 and count units, not
// bytes. A count of -1 marks a null text and 0 an empty one, so the two stay distinct on the wire.
// Lenient ASCII replaces each byte above 0x7f with a question mark, so a two-byte character
// becomes two of them.
std::vector<WriteCase> writeCases() {
    return {
        {"byte", [](AbstractByteBuffer& b) { b.put(static_cast<uint8_t>(0xab)); },
         WireWriter().int8(0xab).bytes()},
        {"byte value keeps the low 8 bits", [](AbstractByteBuffer& b) { b.putByteValue(0x1234); },
         bytesOf({0x34})},
        {"int16", [](AbstractByteBuffer& b) { b.putShort(-2); }, WireWriter().int16(-2).bytes()},
        {"int32 one", [](AbstractByteBuffer& b) { b.putInt(1); }, bytesOf({0, 0, 0, 1})},
        {"int32 minimum", [](AbstractByteBuffer& b) { b.putInt(INT32_MIN); },
         WireWriter().int32(INT32_MIN).bytes()},
        {"int64 high word first", [](AbstractByteBuffer& b) { b.putLong(0x0102030405060708LL); },
         bytesOf({1, 2, 3, 4, 5, 6, 7, 8})},
        {"int64 negative", [](AbstractByteBuffer& b) { b.putLong(INT64_MIN + 9); },
         WireWriter().int64(INT64_MIN + 9).bytes()},
        {"float bits", [](AbstractByteBuffer& b) { b.putFloatBits(floatBits(1.5f)); },
         WireWriter().uint32(floatBits(1.5f)).bytes()},
        {"double bits", [](AbstractByteBuffer& b) { b.putDoubleBits(doubleBits(-2.25)); },
         WireWriter().int64(static_cast<int64_t>(doubleBits(-2.25))).bytes()},
        {"raw bytes", [](AbstractByteBuffer& b) { b.put(kBlob.data(), 65000); }, kBlob},
        {"UTF-8 text", [](AbstractByteBuffer& b) { b.putUTF8("abc", kWhole); },
         bytesOf({0x04, 0xb9, 0, 0, 0, 3, 'a', 'b', 'c'})},
        {"UTF-8 text cut to its maximum", [](AbstractByteBuffer& b) { b.putUTF8("abc", 2); },
         WireWriter().text(1209, "ab").bytes()},
        {"UTF-8 text bytes copied unchanged",
         [](AbstractByteBuffer& b) { b.putUTF8("\xc3\xa9\xe2\x82\xac\xff", kWhole); },
         WireWriter().text(1209, "\xc3\xa9\xe2\x82\xac\xff").bytes()},
        {"empty UTF-8 text", [](AbstractByteBuffer& b) { b.putUTF8("", kWhole); },
         WireWriter().text(1209, "").bytes()},
        {"null UTF-8 text", [](AbstractByteBuffer& b) { b.putUTF8(nullptr, kWhole); },
         bytesOf({0x04, 0xb9, 0xff, 0xff, 0xff, 0xff})},
        {"UTF-16 text", [](AbstractByteBuffer& b) { b.putUTF16(kUtf16, 2); },
         bytesOf({0x04, 0xb1, 0, 0, 0, 2, 0x00, 0x41, 0x00, 0xe9})},
        {"UTF-16 text with a surrogate pair", [](AbstractByteBuffer& b) { b.putUTF16(kUtf16, kWhole); },
         WireWriter().utf16Text(u"A\u00e9\U0001F600").bytes()},
        {"null UTF-16 text", [](AbstractByteBuffer& b) { b.putUTF16(nullptr, kWhole); },
         WireWriter().nullText(1201).bytes()},
        {"null counted text", [](AbstractByteBuffer& b) { b.putString(nullptr); },
         bytesOf({0x01, 0x6f, 0xff, 0xff, 0xff, 0xff})},
        {"counted text with its own CCSID",
         [](AbstractByteBuffer& b) {
             // The given length of 4 counts past the embedded NUL; stopping at the NUL would write
             // only two bytes. The CCSID of the text is written as it is, here 1208.
             util::TextRef text("ab\0c", 4, 1208);
             b.putString(&text);
         },
         WireWriter().text(1208, std::string("ab\0c", 4)).bytes()},
        {"counted text without bytes is a null text",
         [](AbstractByteBuffer& b) {
             // A missing data pointer outweighs the length of 7, so no bytes are read through it.
             // The frame keeps the CCSID of the text.
             util::TextRef text(nullptr, 7, 1209);
             b.putString(&text);
         },
         WireWriter().nullText(1209).bytes()},
        {"counted text with a negative length is a null text",
         [](AbstractByteBuffer& b) {
             // The count on the wire becomes -1 and not -3, so a reader sees an ordinary null
             // text.
             util::TextRef text("abc", -3, 367);
             b.putString(&text);
         },
         WireWriter().nullText(367).bytes()},
        {"skip leaves the bytes", [](AbstractByteBuffer& b) { b.skip(5); }, std::string(5, '\0')},
        {"lenient ASCII text", [](AbstractByteBuffer& b) { b.putASCIILenient("caf\xc3\xa9."); },
         WireWriter()
             .text(1209,
                   "caf?"
                   "?.")
             .bytes()},
        {"lenient ASCII null text",
         [](AbstractByteBuffer& b) { b.putASCIILenient(static_cast<const char*>(nullptr)); },
         WireWriter().nullText(1209).bytes()},
        {"lenient ASCII bytes", [](AbstractByteBuffer& b) { b.putASCIILenient("\x80z\xff", 3u); },
         WireWriter().text(1209, "?z?").bytes()},
        {"lenient ASCII empty range is a null text",
         [](AbstractByteBuffer& b) { b.putASCIILenient("abc", 0u); }, WireWriter().nullText(1209).bytes()},
        {"NUL-terminated UTF-8", [](AbstractByteBuffer& b) { b.putNullTerminatedUTF8("abcd", 2); },
         WireWriter().text(1209, std::string("ab\0", 3)).bytes()},
        {"NUL-terminated null UTF-8", [](AbstractByteBuffer& b) { b.putNullTerminatedUTF8(nullptr, kWhole); },
         WireWriter().nullText(1209).bytes()},
        {"NUL-terminated lenient ASCII",
         [](AbstractByteBuffer& b) { b.putNullTerminatedASCIILenient("\xe9x"); },
         WireWriter().text(1209, std::string("?x\0", 3)).bytes()},
        {"int32 at an index, position unchanged",
         [](AbstractByteBuffer& b) {
             // Moves the position first because the comparison covers only the bytes before it.
             // The indexed write then fills bytes 2 to 5 and leaves the position at 8.
             b.skip(8);
             b.putInt(2, 0x0a0b0c0d);
             EXPECT_EQ(8u, b.position());
         },
         bytesOf({0, 0, 0x0a, 0x0b, 0x0c, 0x0d, 0, 0})},
        {"every indexed width",
         [](AbstractByteBuffer& b) {
             // The offsets 0, 1, 2, 4, 12 and 16 follow the widths 1, 1, 2, 8, 4 and 8 without a
             // gap, adding up to 24. A write of the wrong width would damage its neighbour or
             // leave a zero.
             b.skip(24);
             b.put(0, static_cast<uint8_t>(0x11));
             // Only the low 8 bits are kept, so 0x322 is stored as 0x22 and the next byte is not
             // touched.
             b.putByteValueAt(1, 0x322);
             b.putShort(2, -3);
             b.putLong(4, 0x0102030405060708LL);
             b.putFloatBitsAt(12, floatBits(2.0f));
             b.putDoubleBitsAt(16, doubleBits(0.5));
         },
         WireWriter()
             .int8(0x11)
             .int8(0x22)
             .int16(-3)
             .int64(0x0102030405060708LL)
             .uint32(floatBits(2.0f))
             .int64(static_cast<int64_t>(doubleBits(0.5)))
             .bytes()},
        {"bytes at an index",
         [](AbstractByteBuffer& b) {
             b.skip(6);
             // Fills bytes 1 to 3; the zeros on both sides show that nothing outside that range
             // was written.
             b.put(1, "xyz", 3);
         },
         bytesOf({0, 'x', 'y', 'z', 0, 0})},
        {"UTF-8 text at an index puts the CCSID at the index",
         [](AbstractByteBuffer& b) {
             // The integer takes bytes 0 to 3. The frame at index 4 needs 2 + 4 + 3 = 9 bytes and
             // ends at 13, exactly where the skip put the position. The integer must survive, so
             // the frame cannot begin before its index.
             b.putInt(7);
             b.skip(9);
             b.putUTF8(4, "abc");
             EXPECT_EQ(13u, b.position());
         },
         WireWriter().int32(7).text(1209, "abc").bytes()},
        {"null UTF-8 text at an index",
         [](AbstractByteBuffer& b) {
             // A null text still takes six bytes, the CCSID and a count of -1, with no data after
             // them.
             b.skip(6);
             b.putUTF8(0u, static_cast<const char*>(nullptr));
         },
         WireWriter().nullText(1209).bytes()},
        {"wide text at an index keeps the low 16 bits",
         [](AbstractByteBuffer& b) {
             // Three units need 6 + 3 * 2 = 12 bytes. The last character is not split into a
             // surrogate pair: 0x1f600 becomes the single unit 0xf600.
             b.skip(12);
             b.putUTF16(0, kWide, kWhole);
         },
         WireWriter().utf16Text(u"A\u00e9\uf600").bytes()},
        {"several frames in a row",
         [](AbstractByteBuffer& b) {
             // Each frame starts where the one before it ended, with no padding or alignment. The
             // sizes are 4, 9, 6, 8, 1 and 8 bytes, 36 in total.
             b.putInt(-5);
             b.putUTF8("key", kWhole);
             b.putString(nullptr);
             b.putLong(42);
             b.put(static_cast<uint8_t>(1));
             b.putUTF16(kUtf16, 1);
         },
         WireWriter().int32(-5).text(1209, "key").nullText(367).int64(42).int8(1).utf16Text(u"A").bytes()},
    };
}

INSTANTIATE_TEST_SUITE_P(Frames, ByteBufferWriteTest, ::testing::ValuesIn(writeCases()));

// ---- reads: the codec's frames must read back to the values

struct ReadCase {
    const char* name;
    std::string input;
    // Has to consume the whole input, because the test checks the position afterwards. A row that
    // uses only indexed reads must skip to the end itself.
    std::function<void(AbstractByteBuffer&)> readAndCheck;
};

class ByteBufferReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ByteBufferReadTest, ReadsIndependentCodec) {
    const ReadCase& c = GetParam();
    std::unique_ptr<ByteBuffer> buffer = reading(c.input);
    c.readAndCheck(*buffer);
    // Reading too few bytes would go unnoticed in a single value but would shift the next frame of
    // a real message, so the end position is checked for each row.
    EXPECT_EQ(c.input.size(), buffer->position()) << "every byte consumed";
    EXPECT_EQ(0u, buffer->remaining());
}

std::vector<ReadCase> readCases() {
    return {
        {"byte and boolean", WireWriter().int8(0xfe).int8(0).int8(2).bytes(),
         [](AbstractByteBuffer& b) {
             // A byte comes back unsigned: 0xfe is 254 and not -2.
             EXPECT_EQ(0xfe, b.get());
             EXPECT_FALSE(b.getBoolean());
             // The byte is 2, so a value other than 0 counts as true even when it is not 1.
             EXPECT_TRUE(b.getBoolean());
         }},
        {"integers",
         WireWriter().int16(-300).int32(INT32_MIN + 1).int64(0x0102030405060708LL).int64(-2).bytes(),
         [](AbstractByteBuffer& b) {
             // The wire bytes fe d4 must be sign-extended to give -300; read as unsigned they
             // would be 65236.
             EXPECT_EQ(-300, b.getShort());
             EXPECT_EQ(INT32_MIN + 1, b.getInt());
             EXPECT_EQ(0x0102030405060708LL, b.getLong());
             EXPECT_EQ(-2, b.getLong());
         }},
        {"float and double",
         WireWriter().uint32(floatBits(-1.25f)).int64(static_cast<int64_t>(doubleBits(1e300))).bytes(),
         [](AbstractByteBuffer& b) {
             // Exact comparison is right here, since the bits travel unchanged and no rounding
             // takes place.
             EXPECT_EQ(-1.25f, b.getFloat());
             EXPECT_EQ(1e300, b.getDouble());
         }},
        {"raw bytes", kBlob,
         [](AbstractByteBuffer& b) {
             // The caller provides the memory, so the string gets its full size before the read
             // copies into it.
             std::string out(kBlob.size(), '\0');
             b.get(&out[0], static_cast<uint32_t>(out.size()));
             EXPECT_EQ(kBlob, out);
         }},
        {"short texts",
         WireWriter().shortText("hello").shortTextHeader(-1).shortTextHeader(0).shortText("x").bytes(),
         [](AbstractByteBuffer& b) {
             // The target holds an older text before each null or empty frame, so "" proves that
             // it was cleared. A length of -1 and a length of 0 cannot be told apart afterwards.
             util::String s("old");
             EXPECT_EQ("hello", str(b.getString16(s)));
             EXPECT_EQ("", str(b.getString16(s)));
             s = "old";
             EXPECT_EQ("", str(b.getString16(s)));
             EXPECT_EQ("x", str(b.getString16(s)));
         }},
        {"UTF-8 texts",
         WireWriter().text(1209, "abc").nullText(1209).text(1209, "").text(1209, "\xe2\x82\xac").bytes(),
         [](AbstractByteBuffer& b) {
             util::String s;
             EXPECT_EQ("abc", str(b.getUTF8(s)));
             s = "old";
             EXPECT_EQ("", str(b.getUTF8(s)));
             EXPECT_EQ("", str(b.getUTF8(s)));
             // Starts from a value the read would not produce, so a length that was left unset
             // shows up. The frame has no terminator, which is why the text is built from pointer
             // and count.
             int32_t n = -7;
             const char* p = b.getUTF8(&n);
             ASSERT_EQ(3, n);
             EXPECT_EQ("\xe2\x82\xac", std::string(p, 3));
         }},
        {"zero-copy UTF-8 of a null text", WireWriter().nullText(1209).text(1209, "q").bytes(),
         [](AbstractByteBuffer& b) {
             int32_t n = 5;
             // The overload that returns a pointer keeps null and empty apart: a null text gives a
             // null pointer, with the length set to 0.
             EXPECT_EQ(nullptr, b.getUTF8(&n));
             EXPECT_EQ(0, n);
             // The overload without a length gives no end of the text. Only one byte is taken, as
             // the text is the last byte of the buffer.
             EXPECT_EQ(std::string("q"), std::string(b.getUTF8(), 1));
         }},
        {"lenient UTF-8", WireWriter().text(1209, "gr\xc3\xbc\xc3\x9f").text(1209, "caf\xe9").bytes(),
         [](AbstractByteBuffer& b) {
             util::String s;
             // Valid UTF-8 passes through unchanged, multi-byte characters included. The second
             // text ends in a lone 0xe9, which is not valid, and that byte becomes a question
             // mark.
             EXPECT_EQ("gr\xc3\xbc\xc3\x9f", str(b.getUTF8Lenient(s)));
             EXPECT_EQ("caf?", str(b.getUTF8Lenient(s)));
         }},
        {"blob", WireWriter().blob("\x01\x02").bytes(),
         [](AbstractByteBuffer& b) {
             // The target starts with 4 bytes and ends with a length and a capacity of 2, so its
             // size follows the blob instead of keeping the larger old storage.
             util::Bin bin("zzzz", 4);
             EXPECT_EQ(2, b.getBin(bin));
             EXPECT_EQ(2u, bin.getLength());
             EXPECT_EQ(2u, bin.getCapacity());
             EXPECT_EQ(0, std::memcmp(bin.getData(), "\x01\x02", 2));
         }},
        {"spec blob bytes", bytesOf({0, 0, 0, 2, 0xaa, 0xaa, 0xaa, 0xa8, 1, 2}),
         [](AbstractByteBuffer& b) {
             // The second word of the header is the length XORed with 0xaaaaaaaa: 2 gives
             // 0xaaaaaaa8. Writing the bytes out by hand checks the rule without help from the
             // codec.
             util::Bin bin;
             EXPECT_EQ(2, b.getBin(bin));
             EXPECT_EQ(bytesOf({1, 2}), std::string(reinterpret_cast<const char*>(bin.getData()), 2));
         }},
        {"null blob leaves the target", WireWriter().nullBlob().blob(kBlob).bytes(),
         [](AbstractByteBuffer& b) {
             // Unlike the text reads, which clear their target, a null blob returns 0 and leaves
             // the old contents. A caller that reuses a Bin has to look at the result to notice.
             util::Bin bin("keep", 4);
             EXPECT_EQ(0, b.getBin(bin));
             EXPECT_EQ(4u, bin.getLength());
             EXPECT_EQ(65000, b.getBin(bin));
             EXPECT_EQ(kBlob, std::string(reinterpret_cast<const char*>(bin.getData()), bin.getLength()));
         }},
        {"12-bit set reads 2 bytes", WireWriter().bitset(12, {0, 11}).bytes(),
         [](AbstractByteBuffer& b) {
             // The caller owns the returned set and has to delete it. The count of 12 bits is
             // rounded up to whole bytes, 2 of them, so the set reports 16.
             std::unique_ptr<util::Bitset> set(b.getBitset());
             EXPECT_EQ(16, set->size());
             EXPECT_TRUE(set->isSet(0));
             EXPECT_TRUE(set->isSet(11));
             EXPECT_EQ(2, set->count());
         }},
        {"3000-bit set reads 375 bytes", WireWriter().bitset(3000, {1, 8, 2999}).bytes(),
         [](AbstractByteBuffer& b) {
             // 3000 is a multiple of 8, so it needs exactly 375 bytes and is not rounded. Bit 2999
             // is the very last one and would be lost if the final byte were missed.
             std::unique_ptr<util::Bitset> set(b.getBitset());
             EXPECT_EQ(3000, set->size());
             EXPECT_EQ(375, set->byteCount());
             EXPECT_TRUE(set->isSet(2999));
             EXPECT_EQ(3, set->count());
         }},
        {"empty bit set", WireWriter().bitset(0, {}).bytes(),
         [](AbstractByteBuffer& b) {
             // A count of 0 still yields an object, not null, and consumes just the 4 bytes of the
             // count.
             std::unique_ptr<util::Bitset> set(b.getBitset());
             EXPECT_EQ(0, set->size());
         }},
        {"indexed int leaves the position", WireWriter().int32(0x01020304).int32(-1).bytes(),
         [](AbstractByteBuffer& b) {
             // The argument is a byte offset, so 4 selects the second integer. Reading it before
             // the first shows that the order does not matter.
             EXPECT_EQ(-1, b.getInt(4));
             EXPECT_EQ(0x01020304, b.getInt(0));
             EXPECT_EQ(0u, b.position());
             // Indexed reads leave the position at 0, so this moves it to the end for the check
             // that the input was consumed.
             b.skip(8);
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Frames, ByteBufferReadTest, ::testing::ValuesIn(readCases()));

// ---- position control

TEST(ByteBufferTest, FreshBufferAndFlip) {
    ByteBuffer b(16);
    EXPECT_EQ(0u, b.position());
    EXPECT_EQ(16u, b.limit());
    EXPECT_EQ(16u, b.capacity());
    EXPECT_EQ(16u, b.remaining());
    b.putInt(1);
    EXPECT_EQ(bytesOf({0, 0, 0, 1}), slice(b, 0, 4));
    EXPECT_EQ(4u, b.position());
    // Turns from writing to reading: the limit drops to the old position, 4, and the position goes
    // back to 0. Without it a read would start behind the written bytes.
    b.flip();
    EXPECT_EQ(4u, b.limit());
    EXPECT_EQ(0u, b.position());
    EXPECT_EQ(1, b.getInt());
    // The storage has 12 more bytes, but the limit of 4 ends the readable part, so this read must
    // fail.
    EXPECT_THROW(b.get(), Buffer::BufferUnderflowException);
}

TEST(ByteBufferTest, MarkResetAndClear) {
    // The frames take 4, 9 and 2 bytes, so the text starts at 4 and the short integer at 13.
    std::unique_ptr<ByteBuffer> b = reading(WireWriter().int32(7).text(1209, "abc").int16(9).bytes());
    EXPECT_EQ(7, b->getInt());
    b->mark();
    util::String s;
    EXPECT_EQ("abc", str(b->getUTF8(s)));
    EXPECT_EQ(9, b->getShort());
    b->reset();
    EXPECT_EQ(4u, b->position());
    EXPECT_EQ("abc", str(b->getUTF8(s)));
    // The position is 13 after the second read of the text, so the flip sets the limit there and
    // cuts off the final short integer.
    b->flip();
    EXPECT_EQ(13u, b->limit());
    // Clearing resets only the position and the limit. The bytes stay, which is why the first
    // integer can be read again.
    b->clear();
    EXPECT_EQ(0u, b->position());
    EXPECT_EQ(b->capacity(), b->limit());
    EXPECT_EQ(7, b->getInt());
}

TEST(ByteBufferTest, SetLimitMovesThePositionInside) {
    ByteBuffer b(32);
    b.skip(20);
    // A limit below the position pulls the position down with it, from 20 to 10, so the position
    // cannot lie past the limit and the remaining count cannot wrap.
    b.setLimit(10);
    EXPECT_EQ(10u, b.position());
    EXPECT_EQ(0u, b.remaining());
    b.setLimit(32);
    // A position equal to the limit is allowed; it means that nothing remains.
    b.setPosition(32);
    EXPECT_EQ(0u, b.remaining());
}

TEST(ByteBufferTest, ResetToAMarkPastTheLimitIsRefused) {
    ByteBuffer b(16);
    b.setPosition(12);
    b.mark();
    // The position is pulled down to 10, but the mark keeps its value of 12 and now lies past the
    // limit.
    b.setLimit(10);
    EXPECT_EQ(10u, b.position());
    EXPECT_THROW(b.reset(), Buffer::IndexOutOfBoundsException);
    EXPECT_EQ(10u, b.position());
    // The refused reset did not drop the mark, so it works again once the limit lies beyond it.
    b.setLimit(16);
    b.reset();
    EXPECT_EQ(12u, b.position());
}

TEST(ByteBufferTest, ShrinkToLimitThenClearRestoresZeroedStorage) {
    ByteBuffer b(64);
    b.put(letterPattern(64).data(), 64);
    b.setLimit(8);
    // Cuts the storage to the 8 bytes below the limit; the original capacity of 64 is remembered
    // for the clear.
    b.shrinkToLimit();
    EXPECT_EQ(8u, b.limit());
    b.clear();
    EXPECT_EQ(64u, b.limit());
    EXPECT_EQ(letterPattern(8), slice(b, 0, 8));
    // The storage beyond the kept 8 bytes comes back as 56 zeros, so none of the letters written
    // earlier reappear.
    EXPECT_EQ(std::string(56, '\0'), slice(b, 8, 64));
    b.skip(60);
    // Fills the last four bytes, 60 to 63, which shows that the restored storage can be used up to
    // its end.
    b.putInt(5);
    EXPECT_EQ(0u, b.remaining());
}

TEST(ByteBufferTest, PutBufferCopiesToTheOthersLimitAndMovesItsPosition) {
    ByteBuffer source(16);
    source.putInt(0x01020304);
    source.putShort(5);
    // Needed before the copy, since the transfer runs from the position of the source to its
    // limit. The flip makes that the 4 + 2 bytes just written.
    source.flip();
    ByteBuffer target(16);
    target.put(static_cast<uint8_t>(9));
    target.putBuffer(source);
    EXPECT_EQ(source.limit(), source.position());
    EXPECT_EQ(WireWriter().int8(9).int32(0x01020304).int16(5).bytes(), written(target));

    ByteBuffer small(4);
    // The first copy moved the source to its limit, so it is rewound to offer its 6 bytes again.
    // They do not fit into 4, and the refusal must leave both positions alone, with no partial
    // copy.
    source.setPosition(0);
    EXPECT_THROW(small.putBuffer(source), Buffer::BufferOverflowException);
    EXPECT_EQ(0u, source.position());
    EXPECT_EQ(0u, small.position());
}

TEST(ByteBufferTest, CopiesItsSourceBytes) {
    const std::string tag = letterPattern(30);
    util::Bin source(tag.data(), 30);
    ByteBuffer b(source);
    EXPECT_EQ(30u, b.capacity());
    EXPECT_EQ(30u, b.limit());
    // Changes the source after construction; the buffer must still return the old first byte.
    source.at(0) = 0;
    std::string out(30, '\0');
    b.get(&out[0], 30);
    EXPECT_EQ(tag, out);
}

TEST(ByteBufferTest, OverlayWritesIntoTheCallersMemory) {
    // Two bytes longer than the overlay, so that a write past its capacity would show up in them.
    unsigned char memory[10] = {};
    {
        // The scope ends the overlay before the memory is examined: the bytes must remain once the
        // buffer object is gone.
        OverlayByteBuffer b(8, memory);
        b.putLong(0x0102030405060708LL);
        // The capacity counts, not the real size of the array, so the ninth byte is refused.
        EXPECT_THROW(b.put(static_cast<uint8_t>(1)), Buffer::BufferOverflowException);
        b.clear();
        EXPECT_EQ(0x01020304, b.getInt());
    }
    EXPECT_EQ(bytesOf({1, 2, 3, 4, 5, 6, 7, 8, 0, 0}), std::string(reinterpret_cast<char*>(memory), 10));
}

TEST(ByteBufferTest, BothSidesReachTheSameObject) {
    ByteBuffer b(16);
    // The three references name one object with one position and one limit. What is written
    // through one can be read through another after the flip, and no data is passed between them.
    WriteBuffer& w = b;
    ReadBuffer& r = b;
    RandomAccessBuffer& ra = b;
    w.putInt(77);
    w.putShort(3);
    ra.flip();
    EXPECT_EQ(6u, r.remaining());
    EXPECT_EQ(77, r.getInt());
    EXPECT_EQ(3, r.getShort());
    // Works with nothing left to read, because an indexed read is checked against the limit and
    // not against the position.
    EXPECT_EQ(77, ra.getInt(0u));
}

TEST(ByteBufferTest, Utf8Validity) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The rows sit on both sides of each border. f4 8f bf bf is U+10FFFF, the highest code point,
    // and f4 90 80 80 is the one after it. Overlong forms are refused because they spell a
    // character in more bytes than it needs, and f8 starts a five-byte form that UTF-8 does not
    // have.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\xc0\x80", false},          // overlong 2 bytes
        {"\xe0\x80\xaf", false},      // overlong 3 bytes
        {"\xf0\x80\x80\xaf", false},  // overlong 4 bytes
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},          // cut short
        {"\x80", false},              // lone continuation
        {"\xf8\x88\x80\x80\x80", false},
        {"\xc3\x28", false},  // bad continuation
        {"a\xe9", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, AbstractByteBuffer::isValidUTF8(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                           static_cast<uint32_t>(c.bytes.size())))
            << hexBytes(c.bytes);
    }
}

TEST(ByteBufferTest, ExceptionsShareTheCorruptionBase) {
    std::unique_ptr<ByteBuffer> b = reading(bytesOf({1, 2, 3}));
    // Moves to position 1 so that the exception has something to report other than 0. Two bytes
    // remain, and the integer needs four.
    b->get();
    try {
        b->getInt();
        FAIL() << "no exception";
    } catch (const Buffer::BufferUnderflowException& e) {
        EXPECT_STREQ("buffer underflow: getInt", e.what());
        // The exception carries the position and limit of the failed call, so a log entry can tell
        // where in a message the data ran out.
        EXPECT_EQ(1, e.getPosition());
        EXPECT_EQ(3, e.getLimit());
    }
    // The same failure can be caught as the corruption base or as std::exception, so a caller may
    // handle bad data in one place.
    EXPECT_THROW(b->getLong(), Buffer::BufferCorruptionException);
    EXPECT_THROW(b->getLong(), std::exception);
}

// ---- error paths: the exception, its text, and nothing changed

enum class Kind { Overflow, Underflow, Index, Parity, Utf, OutOfRange };

struct ErrorCase {
    const char* name;
    std::string content;  // the buffer's bytes (its capacity)
    // Applied together with the limit before the call. The position may equal the limit but not
    // exceed it.
    uint32_t position;
    uint32_t limit;
    std::function<void(AbstractByteBuffer&)> op;
    Kind kind;
    // The complete text of the exception, compared exactly, including the operation name at its
    // end.
    const char* text;
    uint32_t positionAfter;  // where the position must be after the failure
};

class ByteBufferErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// A cast of a pointer gives null for another type instead of throwing, so a mismatch becomes an
// ordinary false. An exception derived from the wanted type matches as well.
bool matches(Kind kind, const std::exception& e) {
    switch (kind) {
        case Kind::Overflow:
            return dynamic_cast<const Buffer::BufferOverflowException*>(&e) != nullptr;
        case Kind::Underflow:
            return dynamic_cast<const Buffer::BufferUnderflowException*>(&e) != nullptr;
        case Kind::Index:
            return dynamic_cast<const Buffer::IndexOutOfBoundsException*>(&e) != nullptr;
        case Kind::Parity:
            return dynamic_cast<const Buffer::ParityMismatchException*>(&e) != nullptr;
        case Kind::Utf:
            return dynamic_cast<const Buffer::UTFDataFormatException*>(&e) != nullptr;
        case Kind::OutOfRange:
            return dynamic_cast<const util::OutOfRangeException*>(&e) != nullptr;
    }
    // Reached only by a value outside the enumeration; each listed kind returns from the switch.
    return false;
}

TEST_P(ByteBufferErrorTest, RaisesAndChangesNothing) {
    const ErrorCase& c = GetParam();
    std::unique_ptr<ByteBuffer> b = reading(c.content);
    // The limit comes first, so that the position is then checked against the limit of the row and
    // not against the full capacity.
    b->setLimit(c.limit);
    b->setPosition(c.position);
    // Copies the storage up to the capacity, not the limit, so a stray write past the limit is
    // noticed too.
    const std::string before = slice(*b, 0, b->capacity());
    try {
        c.op(*b);
        // Records the failure but does not return, so the checks on position, limit and bytes
        // still run for this row.
        ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::exception& e) {
        EXPECT_TRUE(matches(c.kind, e)) << c.name << ": wrong exception " << e.what();
        EXPECT_STREQ(c.text, e.what()) << c.name;
    }
    EXPECT_EQ(c.positionAfter, b->position()) << c.name;
    EXPECT_EQ(c.limit, b->limit()) << c.name;
    EXPECT_EQ(before, slice(*b, 0, b->capacity())) << c.name;
}

const std::string kZero16(16, '\0');

// Several rows use lengths or indexes near the top of 32 bits, where a plain sum wraps: 0xfffffffe
// + 4 is 2 and would pass a check of sum against limit. The bounds must therefore be tested
// without relying on that sum. Rows that read a bit set delete the result, so that nothing leaks
// if the expected exception does not come.
std::vector<ErrorCase> errorCases() {
    // The header promises 32767 bytes, but only the 3 letters follow.
    const std::string huge = WireWriter().shortTextHeader(0x7fff).raw("abc").bytes();
    // Most relative rows stop a little short of what is needed: from 13 to 16 leaves 3 bytes for
    // an integer of 4, and from 11 only 5 for a null frame of 6. Text written at an index has to
    // pass two tests: the frame must end within the limit, and its size must fit what remains
    // after the position. With index 0 and position 8, the 9-byte frame fits the first but not the
    // remaining 8.
    return {
        // relative writes
        {"put at the limit", kZero16, 16, 16, [](AbstractByteBuffer& b) { b.put(static_cast<uint8_t>(1)); },
         Kind::Overflow, "buffer overflow: put(apr_byte_t)", 16},
        {"put bytes", kZero16, 12, 16, [](AbstractByteBuffer& b) { b.put("abcde", 5); }, Kind::Overflow,
         "buffer overflow: put(apr_byte_t*,apr_uint32_t)", 12},
        {"put huge length", kZero16, 0, 16, [](AbstractByteBuffer& b) { b.put("abcde", 0xffffffffu); },
         Kind::Overflow, "buffer overflow: put(apr_byte_t*,apr_uint32_t)", 0},
        {"putShort", kZero16, 15, 16, [](AbstractByteBuffer& b) { b.putShort(1); }, Kind::Overflow,
         "buffer overflow: putShort", 15},
        {"putInt with 3 left", kZero16, 13, 16, [](AbstractByteBuffer& b) { b.putInt(1); }, Kind::Overflow,
         "buffer overflow: putInt", 13},
        {"putLong", kZero16, 9, 16, [](AbstractByteBuffer& b) { b.putLong(1); }, Kind::Overflow,
         "buffer overflow: putLong", 9},
        {"putUTF8 frame does not fit", kZero16, 8, 16,
         [](AbstractByteBuffer& b) { b.putUTF8("abc", kWhole); }, Kind::Overflow, "buffer overflow: putUTF8",
         8},
        {"putUTF8 null with 5 left", kZero16, 11, 16,
         [](AbstractByteBuffer& b) { b.putUTF8(nullptr, kWhole); }, Kind::Overflow,
         "buffer overflow: putUTF8", 11},
        {"putUTF16", kZero16, 7, 16, [](AbstractByteBuffer& b) { b.putUTF16(kUtf16, kWhole); },
         Kind::Overflow, "buffer overflow: putUTF16", 7},
        {"putString null with 5 left", kZero16, 11, 16, [](AbstractByteBuffer& b) { b.putString(nullptr); },
         Kind::Overflow, "buffer overflow: putString", 11},
        {"putString checks the whole frame first", kZero16, 2, 16,
         [](AbstractByteBuffer& b) {
             // The frame needs 6 + 10 = 16 bytes and 14 remain. The header alone would fit, so a
             // check made piece by piece would leave six written bytes behind.
             util::TextRef text("0123456789", 10, 1209);
             b.putString(&text);
         },
         Kind::Overflow, "buffer overflow: putString", 2},
        {"skip", kZero16, 10, 16, [](AbstractByteBuffer& b) { b.skip(7); }, Kind::Overflow,
         "buffer overflow: skip", 10},
        {"lenient text", kZero16, 10, 16, [](AbstractByteBuffer& b) { b.putASCIILenient("ab\xe9"); },
         Kind::Overflow, "buffer overflow: putUTF8", 10},
        {"lenient bytes", kZero16, 8, 16, [](AbstractByteBuffer& b) { b.putASCIILenient("abc", 3u); },
         Kind::Overflow, "buffer overflow: putASCIILenient", 8},
        {"lenient bytes of a huge length", kZero16, 0, 16,
         [](AbstractByteBuffer& b) { b.putASCIILenient("abc", 0xfffffffcu); }, Kind::Overflow,
         "buffer overflow: putASCIILenient", 0},
        {"NUL-terminated UTF-8 needs n + 7", kZero16, 7, 16,
         [](AbstractByteBuffer& b) { b.putNullTerminatedUTF8("abc", kWhole); }, Kind::Overflow,
         "buffer overflow: putNullTerminatedUTF8", 7},
        // indexed access
        {"getInt at the end", kZero16, 0, 16, [](AbstractByteBuffer& b) { b.getInt(13u); }, Kind::Index,
         "index out of bounds: getInt(apr_uint32_t)", 0},
        {"getInt beyond the limit", kZero16, 0, 8, [](AbstractByteBuffer& b) { b.getInt(9u); }, Kind::Index,
         "index out of bounds: getInt(apr_uint32_t)", 0},
        {"getInt where index + 4 wraps", kZero16, 0, 16, [](AbstractByteBuffer& b) { b.getInt(0xfffffffeu); },
         Kind::Index, "index out of bounds: getInt(apr_uint32_t)", 0},
        {"put byte at the limit", kZero16, 0, 16,
         [](AbstractByteBuffer& b) { b.put(16u, static_cast<uint8_t>(1)); }, Kind::Index,
         "buffer overflow: put(apr_uint32_t,apr_byte_t)", 0},
        {"put bytes where the sum wraps", kZero16, 0, 16,
         [](AbstractByteBuffer& b) { b.put(0xffffffffu, "ab", 2); }, Kind::Index, "index out of bounds: put",
         0},
        {"putShort at the end", kZero16, 0, 16, [](AbstractByteBuffer& b) { b.putShort(15u, 1); },
         Kind::Index, "index out of bounds: putShort", 0},
        {"putInt where the sum wraps", kZero16, 0, 16,
         [](AbstractByteBuffer& b) { b.putInt(0xfffffffdu, 1); }, Kind::Index, "index out of bounds: putInt",
         0},
        {"putLong", kZero16, 0, 12, [](AbstractByteBuffer& b) { b.putLong(5u, 1); }, Kind::Index,
         "index out of bounds: putLong", 0},
        {"putUTF8 at an index past the limit", kZero16, 0, 16,
         [](AbstractByteBuffer& b) { b.putUTF8(12u, "abc"); }, Kind::Index, "index out of bounds: putUTF8",
         0},
        {"putUTF8 at an index without remaining room", kZero16, 8, 16,
         [](AbstractByteBuffer& b) { b.putUTF8(0u, "abc"); }, Kind::Overflow, "index out of bounds: putUTF8",
         8},
        {"putUTF16 at an index", kZero16, 0, 16, [](AbstractByteBuffer& b) { b.putUTF16(8u, kWide, kWhole); },
         Kind::Index, "index out of bounds: putUTF16", 0},
        {"setPosition past the limit", kZero16, 0, 8, [](AbstractByteBuffer& b) { b.setPosition(9); },
         Kind::Index, "index out of bounds: setPosition", 0},
        {"setLimit past the capacity", kZero16, 3, 16, [](AbstractByteBuffer& b) { b.setLimit(17); },
         Kind::Index, "index out of bounds: setLimit", 3},
        // relative reads
        {"get", "", 0, 0, [](AbstractByteBuffer& b) { b.get(); }, Kind::Underflow, "buffer underflow: get",
         0},
        {"get bytes", bytesOf({1, 2, 3}), 1, 3,
         [](AbstractByteBuffer& b) {
             // The destination has room for 3 bytes but only 2 remain. The request is refused as a
             // whole; there is no short read.
             char out[3];
             b.get(out, 3);
         },
         Kind::Underflow, "buffer underflow: get(apr_byte_t *destBuffer, apr_uint32_t length", 1},
        {"getShort", bytesOf({1}), 0, 1, [](AbstractByteBuffer& b) { b.getShort(); }, Kind::Underflow,
         "buffer underflow: getShort", 0},
        {"getInt", bytesOf({1, 2, 3}), 0, 3, [](AbstractByteBuffer& b) { b.getInt(); }, Kind::Underflow,
         "buffer underflow: getInt", 0},
        {"getLong", std::string(7, 'x'), 0, 7, [](AbstractByteBuffer& b) { b.getLong(); }, Kind::Underflow,
         "buffer underflow: getLong", 0},
        {"getFloat", bytesOf({1}), 0, 1, [](AbstractByteBuffer& b) { b.getFloat(); }, Kind::Underflow,
         "buffer underflow: getFloat", 0},
        {"getDouble", std::string(4, 'x'), 0, 4, [](AbstractByteBuffer& b) { b.getDouble(); },
         Kind::Underflow, "buffer underflow: getDouble", 0},
        {"short text longer than what remains", huge, 0, static_cast<uint32_t>(huge.size()),
         [](AbstractByteBuffer& b) {
             util::String s("keep");
             try {
                 b.getString16(s);
             } catch (...) {
                 // Checked before the exception travels on, since the string is local to this row.
                 // A failed read must leave the old text in place, and the position goes back in
                 // front of the 2-byte length.
                 EXPECT_EQ("keep", str(s));
                 // Passes on the same exception object, so its type and text still reach the
                 // checks of the test.
                 throw;
             }
         },
         Kind::Underflow, "buffer underflow: get(apr_byte_t *destBuffer, apr_uint32_t length", 0},
        {"blob parity", bytesOf({0, 0, 0, 2, 0xaa, 0xaa, 0xaa, 0xaa, 1, 2}), 0, 10,
         [](AbstractByteBuffer& b) {
             // For a length of 2 the second word should be 0xaaaaaaa8, but the input has
             // 0xaaaaaaaa. Both words have been read by then, so the position must be put back to
             // 0.
             util::Bin bin;
             b.getBin(bin);
         },
         Kind::Parity, "Parity mismatch reading Bin", 0},
        {"blob longer than what remains",
         WireWriter().blobHeader(0x7fffffff, 0x7fffffff ^ 0xaaaaaaaau).raw("ab").bytes(), 0, 10,
         [](AbstractByteBuffer& b) {
             // The two header words agree, so the length of 0x7fffffff passes the parity test and
             // fails only against the 2 bytes that remain.
             util::Bin bin("keep", 4);
             try {
                 b.getBin(bin);
             } catch (...) {
                 // The old capacity shows that the length was compared with the remaining bytes
                 // before the target was resized. Otherwise a short message could ask for 2
                 // gigabytes.
                 EXPECT_EQ(4u, bin.getCapacity());
                 throw;
             }
         },
         Kind::Underflow, "buffer underflow: get(apr_byte_t *destBuffer, apr_uint32_t length", 0},
        {"blob of a negative length",
         WireWriter().blobHeader(-2, 0xfffffffeu ^ 0xaaaaaaaau).raw("ab").bytes(), 0, 10,
         [](AbstractByteBuffer& b) {
             // The header is consistent, so only the sign is at fault. Of the negative lengths -1
             // means null; -2 is refused and must not reach an unsigned comparison as a huge
             // number.
             util::Bin bin;
             b.getBin(bin);
         },
         Kind::Underflow, "buffer underflow: getBin", 0},
        {"blob header cut short", bytesOf({0, 0, 0, 0, 0xaa}), 0, 5,
         [](AbstractByteBuffer& b) {
             // The length can be read, but a single byte is left for the second word. The failure
             // comes from the inner integer read, and the 4 bytes already consumed are given back.
             util::Bin bin;
             b.getBin(bin);
         },
         Kind::Underflow, "buffer underflow: getInt", 0},
        {"bit set larger than what remains", WireWriter().int32(0x7fffffff).raw("abcd").bytes(), 0, 8,
         [](AbstractByteBuffer& b) { delete b.getBitset(); }, Kind::Underflow, "buffer underflow: get", 0},
        {"bit set with one byte missing", WireWriter().int32(17).raw("ab").bytes(), 0, 6,
         [](AbstractByteBuffer& b) { delete b.getBitset(); }, Kind::Underflow, "buffer underflow: get", 0},
        {"bit set of a negative count", WireWriter().int32(-100).raw("abcd").bytes(), 0, 8,
         [](AbstractByteBuffer& b) { delete b.getBitset(); }, Kind::Underflow, "buffer underflow: getBitset",
         0},
        {"UTF-8 text longer than what remains", WireWriter().text(1209, "abcdef").bytes().substr(0, 9), 0, 9,
         [](AbstractByteBuffer& b) {
             // The 12-byte frame is cut to 9, so the count says 6 while 3 bytes remain. The
             // position returns to the start of the frame, in front of the CCSID.
             util::String s;
             b.getUTF8(s);
         },
         Kind::Underflow, "buffer underflow: get(apr_byte_t *destBuffer, apr_uint32_t length", 0},
        {"zero-copy UTF-8 longer than what remains",
         WireWriter().int16(1209).int32(0x7ffffff0).raw("ab").bytes(), 0, 8,
         [](AbstractByteBuffer& b) { b.getUTF8(); }, Kind::Underflow,
         "buffer underflow: get(apr_byte_t *destBuffer, apr_uint32_t length", 0},
        {"UTF-8 length cut short", bytesOf({0x04, 0xb9, 0, 0}), 0, 4,
         [](AbstractByteBuffer& b) {
             // The CCSID is complete and matches, but only 2 of the 4 count bytes are there. The
             // position goes back to 0, over the CCSID as well.
             util::String s;
             b.getUTF8Lenient(s);
         },
         Kind::Underflow, "buffer underflow: getInt", 0},
        {"UTF-8 read of another CCSID consumes the CCSID", WireWriter().text(367, "abc").bytes(), 0, 9,
         [](AbstractByteBuffer& b) {
             // The only row whose position moves: the CCSID 367 is read and rejected, and its 2
             // bytes stay consumed. A caller that wants to try another reading has to go back by
             // itself.
             util::String s;
             b.getUTF8(s);
         },
         Kind::Utf, "CCSID_UTF8 mismatch", 2},
    };
}

INSTANTIATE_TEST_SUITE_P(Failures, ByteBufferErrorTest, ::testing::ValuesIn(errorCases()));

TEST(ByteBufferTest, StorageShorterThanTheCapacityIsOutOfRange) {
    // An overlay over no memory has a capacity but no bytes: every access is refused, none is made.
    OverlayByteBuffer b(8, nullptr);
    // Four bytes fit the limit of 8, so the check against the limit passes and the storage check
    // raises its own exception type. The position must not advance, as no byte was written.
    EXPECT_THROW(b.putInt(1), util::OutOfRangeException);
    EXPECT_EQ(0u, b.position());
    EXPECT_THROW(b.get(), util::OutOfRangeException);
}

}  // namespace
