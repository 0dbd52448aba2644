// Byte-exact tests of the Collector framing, against the independent codec of the test support.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/MemoryConnection.h"
#include "support/WireCodec.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Connection.h"
#include "util/ConnectionError.h"
#include "util/ErrorMapping.h"
#include "util/String.h"
#include "util/TextRef.h"

namespace {

using testsupport::bytesOf;
using testsupport::hexBytes;
using testsupport::letterPattern;
using testsupport::MemoryConnection;
using testsupport::WireReader;
using testsupport::WireWriter;

// 40000 bytes exceed the 32767 to which plain C text is cut. It has static lifetime because the
// writers read it when the test runs, after writeCases() has returned.
const std::string kLong = letterPattern(40000);

// One call on a connection and the complete output it must produce, framing included.
struct WriteCase {
    const char* name;
    std::function<void(util::Connection&)> write;
    std::string expected;
};

class FrameWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(FrameWriteTest, MatchesIndependentCodec) {
    const WriteCase& c = GetParam();
    // The buffer is larger than the longest frame, 40000 bytes of text plus 6 of header, so the
    // output leaves in the flush below.
    MemoryConnection conn(65536);
    c.write(conn);
    conn.flush();
    // The hex form makes a difference in unprintable bytes readable; the comparison after it
    // covers the raw bytes.
    EXPECT_EQ(hexBytes(c.expected), hexBytes(conn.sent())) << c.name;
    EXPECT_EQ(c.expected, conn.sent()) << c.name;
}

std::vector<WriteCase> writeCases() {
    // The lambdas capture this Bin by value, because the local is gone when they run. The blob
    // case then passes the address of the lambda's own copy.
    util::Bin three("\x01\x02\x03", 3);
    // A text goes out as a 16-bit CCSID, a 32-bit length and the bytes; null has length -1, so in
    // CCSID 367 it is 01 6f ff ff ff ff. A blob sends its length, then the length XOR 0xAAAAAAAA,
    // then its bytes: length 3 gives the parity 0xAAAAAAA9. Some cases spell the bytes out, so
    // that they do not depend on the codec being right.
    std::vector<WriteCase> cases = {
        {"byte keeps the low 8 bits", [](util::Connection& c) { c.writeByte(0x1ff); },
         WireWriter().int8(0xff).bytes()},
        {"int16", [](util::Connection& c) { c.writeShort(-2); }, WireWriter().int16(-2).bytes()},
        {"int32", [](util::Connection& c) { c.writeInt(0x01020304); },
         WireWriter().int32(0x01020304).bytes()},
        {"int32 negative", [](util::Connection& c) { c.writeInt(-1); }, bytesOf({0xff, 0xff, 0xff, 0xff})},
        {"int64 high word first", [](util::Connection& c) { c.writeLong(0x0102030405060708LL); },
         bytesOf({1, 2, 3, 4, 5, 6, 7, 8})},
        {"int64 codec", [](util::Connection& c) { c.writeLong(INT64_MIN + 5); },
         WireWriter().int64(INT64_MIN + 5).bytes()},
        {"raw bytes", [](util::Connection& c) { c.writeBytes("xyz", 3); }, "xyz"},
        {"raw bytes of a bin", [three](util::Connection& c) { c.writeBinBytes(three); }, bytesOf({1, 2, 3})},
        {"C text in the connection's charset", [](util::Connection& c) { c.writeString("abc"); },
         WireWriter().text(367, "abc").bytes()},
        {"C text after a charset change",
         [](util::Connection& c) {
             // The charset labels C text written after this call, so it has to come first; without
             // it the frame would carry 367.
             c.setCharset(1208);
             c.writeString("abc");
         },
         WireWriter().text(1208, "abc").bytes()},
        {"null C text", [](util::Connection& c) { c.writeString(static_cast<const char*>(nullptr)); },
         bytesOf({0x01, 0x6f, 0xff, 0xff, 0xff, 0xff})},
        {"empty C text", [](util::Connection& c) { c.writeString(""); }, WireWriter().text(367, "").bytes()},
        {"ASCII text", [](util::Connection& c) { c.writeAsciiString("hi"); },
         WireWriter().text(367, "hi").bytes()},
        {"null ASCII text", [](util::Connection& c) { c.writeAsciiString(nullptr); },
         WireWriter().nullText(367).bytes()},
        {"UTF-8 text", [](util::Connection& c) { c.writeUtf8String("\xc3\xbc"); },
         WireWriter().text(1209, "\xc3\xbc").bytes()},
        {"null UTF-8 text", [](util::Connection& c) { c.writeUtf8String(nullptr); },
         WireWriter().nullText(1209).bytes()},
        {"40000-byte C text is cut to 32767", [](util::Connection& c) { c.writeString(kLong.c_str()); },
         WireWriter().text(367, kLong.substr(0, 32767)).bytes()},
        {"40000-byte UTF-8 text is cut to 32767",
         [](util::Connection& c) { c.writeUtf8String(kLong.c_str()); },
         WireWriter().text(1209, kLong.substr(0, 32767)).bytes()},
        {"40000-byte counted text goes whole",
         [](util::Connection& c) { c.writeString(util::TextRef(kLong.data(), 40000, 1209)); },
         WireWriter().text(1209, kLong).bytes()},
        {"counted text with its own CCSID",
         [](util::Connection& c) { c.writeString(util::TextRef("ab\0c", 4, 37)); },
         WireWriter().text(37, std::string("ab\0c", 4)).bytes()},
        {"null counted text", [](util::Connection& c) { c.writeString(util::TextRef(nullptr, 5, 1209)); },
         WireWriter().nullText(1209).bytes()},
        {"frame form", [](util::Connection& c) { c.writeString("abcdef", 3, 500); },
         WireWriter().text(500, "abc").bytes()},
        {"null blob", [](util::Connection& c) { c.writeBin(nullptr); },
         bytesOf({0, 0, 0, 0, 0xaa, 0xaa, 0xaa, 0xaa})},
        {"null blob codec", [](util::Connection& c) { c.writeBin(nullptr); },
         WireWriter().nullBlob().bytes()},
        {"3-byte blob", [three](util::Connection& c) { c.writeBin(&three); },
         bytesOf({0, 0, 0, 3, 0xaa, 0xaa, 0xaa, 0xa9, 1, 2, 3})},
        {"empty blob",
         [](util::Connection& c) {
             util::Bin empty;
             c.writeBin(&empty);
         },
         WireWriter().blob("").bytes()},
        {"128-bit set",
         [](util::Connection& c) {
             // Both ends of the first byte, the first bit of the second and the last bit of the
             // set: a reversed bit order would turn 8 into 15 and 127 into 120 and show up.
             util::Bitset set(128);
             set.set(0);
             set.set(7);
             set.set(8);
             set.set(127);
             c.writeBitset(set);
         },
         WireWriter().bitset(128, {0, 7, 8, 127}).bytes()},
        {"128-bit set header and length", [](util::Connection& c) { c.writeBitset(util::Bitset(128)); },
         bytesOf({0, 0, 0, 0x80}) + std::string(16, '\0')},
        {"12-bit set sends 2 bytes, as many as the reader takes",
         [](util::Connection& c) {
             // 12 bits round up to (12 + 7) / 8 = 2 bytes. Bit 9 sits in the second one and would
             // be lost if 12 / 8 = 1 byte were sent.
             util::Bitset set(12);
             set.set(9);
             c.writeBitset(set);
         },
         WireWriter().bitset(12, {9}).bytes()},
        {"empty bit set", [](util::Connection& c) { c.writeBitset(util::Bitset(0)); },
         WireWriter().int32(0).bytes()},
        {"a request of mixed frames",
         [](util::Connection& c) {
             // Frames follow each other without padding or separators: 4 + 1 + (2 + 4 + 4) + 8 + 2
             // = 25 bytes.
             c.writeInt(13);
             c.writeByte(1);
             c.writeUtf8String("name");
             c.writeLong(-2);
             c.writeShort(7);
         },
         WireWriter().int32(13).int8(1).text(1209, "name").int64(-2).int16(7).bytes()},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameWriteTest, ::testing::ValuesIn(writeCases()),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in test
                             // names, and the case names contain spaces. The index is used
                             // instead, so a case inserted in the middle renumbers those after it.
                             return "case" + std::to_string(info.index);
                         });

// ---- reads

TEST(ConnectionReadTest, FixedWidthFramesFromTheCodec) {
    MemoryConnection conn;
    conn.setInput(WireWriter()
                      .int8(0xff)
                      .int8(2)
                      .int8(0)
                      .int16(-2)
                      .int32(INT32_MIN)
                      .int64(0x0102030405060708LL)
                      .int64(-3)
                      .bytes());
    // The byte comes back unsigned, 255 and not -1. For booleans a value other than 0, here 2,
    // counts as true.
    EXPECT_EQ(255, conn.readByte());
    EXPECT_TRUE(conn.readBoolean());
    EXPECT_FALSE(conn.readBoolean());
    EXPECT_EQ(-2, conn.readShort());
    EXPECT_EQ(INT32_MIN, conn.readInt());
    EXPECT_EQ(0x0102030405060708LL, conn.readLong());
    EXPECT_EQ(-3, conn.readLong());
    EXPECT_EQ(0, conn.closeCalls());
}

TEST(ConnectionReadTest, ShortTextIntoString) {
    MemoryConnection conn;
    // Incoming short text has a 16-bit length and no CCSID, unlike the text frames that are
    // written. The trailing 42 is a marker: it reads correctly only if the texts before it
    // consumed exactly their own bytes.
    conn.setInput(WireWriter().shortText("hello").shortText("").shortTextHeader(-1).int32(42).bytes());
    util::String s("keep");
    conn.readString(s);
    EXPECT_STREQ("hello", s.c_str());
    // Lengths 0 and -1 read nothing more and leave the string as it is.
    conn.readString(s);
    EXPECT_STREQ("hello", s.c_str());
    conn.readString(s);
    EXPECT_STREQ("hello", s.c_str());
    EXPECT_EQ(42, conn.readInt());
}

TEST(ConnectionReadTest, ShortTextIntoBuffer) {
    MemoryConnection conn;
    conn.setInput(WireWriter().shortText("abc").shortText("").bytes());
    // There is no room for a terminator: the text fills the buffer exactly and the returned length
    // marks its end.
    char buffer[3];
    EXPECT_EQ(3, conn.readString(buffer, sizeof buffer));
    EXPECT_EQ("abc", std::string(buffer, 3));
    EXPECT_EQ(0, conn.readString(buffer, sizeof buffer));
}

TEST(ConnectionReadTest, ShortTextTooLongOrNegativeForTheBuffer) {
    // Converted to unsigned, -1 becomes UINT_MAX and INT16_MIN becomes 0xFFFF8000, so a plain
    // "length > size" would let the last two cases through. The sign has to be tested separately,
    // before anything is copied.
    struct Case {
        int16_t length;
        unsigned size;
    } cases[] = {{4, 3}, {-1, 3}, {-1, UINT_MAX}, {INT16_MIN, 0xFFFF8000u}};
    for (const Case& c : cases) {
        int16_t length = c.length;
        MemoryConnection conn;
        conn.setInput(WireWriter().shortTextHeader(length).raw("abcd").bytes());
        // The real buffer has 3 bytes whatever size the case claims, so the error must come before
        // the first byte is stored.
        char buffer[3];
        try {
            conn.readString(buffer, c.size);
            FAIL() << "no error for length " << length << " and size " << c.size;
        } catch (const util::ConnectionError& e) {
            EXPECT_EQ(12, e.getCode());
            EXPECT_STREQ("The passed buffer is too small to receive the string, 12, Cannot allocate memory",
                         e.what());
        }
        EXPECT_FALSE(conn.isConnected());
        // Just the 2-byte length was taken; the text itself was left unread.
        EXPECT_EQ(2u, conn.consumed());
    }
}

TEST(ConnectionReadTest, BlobIntoNewBin) {
    MemoryConnection conn;
    conn.setInput(WireWriter().blob("xyz").bytes());
    // A null pointer asks readBin() to create the Bin, which then belongs to the caller.
    util::Bin* bin = nullptr;
    EXPECT_EQ(3, conn.readBin(bin));
    // Ownership is taken before the ASSERT below, which returns from the test when it fails.
    std::unique_ptr<util::Bin> owned(bin);
    ASSERT_NE(nullptr, bin);
    EXPECT_EQ(3u, bin->getLength());
    EXPECT_EQ(3u, bin->getCapacity());
    EXPECT_EQ("xyz", std::string(reinterpret_cast<const char*>(bin->getData()), 3));
}

TEST(ConnectionReadTest, BlobIntoExistingBinIsExactlyItsSize) {
    // Capacities below, equal to and above the 5 incoming bytes all end at exactly 5, so a larger
    // block is not kept.
    for (uint32_t capacity : {0u, 2u, 5u, 100u}) {
        MemoryConnection conn;
        conn.setInput(WireWriter().blob("12345").bytes());
        util::Bin bin(capacity, 0);
        util::Bin* target = &bin;
        EXPECT_EQ(5, conn.readBin(target));
        // The given object is refilled, not replaced. It lives on the stack here, so readBin()
        // must not delete it either.
        EXPECT_EQ(&bin, target);
        EXPECT_EQ(5u, bin.getLength());
        EXPECT_EQ(5u, bin.getCapacity());
        EXPECT_EQ("12345", std::string(reinterpret_cast<const char*>(bin.getData()), 5));
    }
}

TEST(ConnectionReadTest, EmptyBlobReadsNothingMore) {
    MemoryConnection conn;
    // Length 0 creates no Bin and leaves the pointer null; the 7 after it shows that the stream is
    // still in step.
    conn.setInput(WireWriter().nullBlob().int32(7).bytes());
    util::Bin* bin = nullptr;
    EXPECT_EQ(0, conn.readBin(bin));
    EXPECT_EQ(nullptr, bin);
    EXPECT_EQ(7, conn.readInt());
}

TEST(ConnectionReadTest, LargeBlobArrivesWhole) {
    std::string big = letterPattern(300000);
    MemoryConnection conn;
    conn.setInput(WireWriter().blob(big).bytes());
    util::Bin* bin = nullptr;
    EXPECT_EQ(300000, conn.readBin(bin));
    std::unique_ptr<util::Bin> owned(bin);
    EXPECT_EQ(300000u, bin->getCapacity());
    EXPECT_EQ(big, std::string(reinterpret_cast<const char*>(bin->getData()), bin->getLength()));
}

// The text is only the start of the expected message, since the error code and its description are
// appended to it.
struct BadBlob {
    const char* name;
    std::string input;
    int32_t code;
    const char* text;
};

TEST(ConnectionReadTest, BadBlobsCloseAndRaise) {
    // An all-zero header fails because length 0 needs the parity 0xAAAAAAAA, which the first
    // message prints as the signed number -1431655766. The bad lengths carry their correct parity,
    // so that the length check itself has to catch them. The last case passes both checks and
    // fails when the input ends after 10 of 1000000 bytes.
    std::vector<BadBlob> cases = {
        {"parity mismatch", WireWriter().blobHeader(3, 0xAAAAAAAA).raw("xyz").bytes(), 22,
         "readBin: protocol error due to parity mismatch (length:3 parity:-1431655766)"},
        {"parity mismatch on an empty blob", WireWriter().blobHeader(0, 0).bytes(), 22,
         "readBin: protocol error due to parity mismatch (length:0 parity:0)"},
        {"negative length with its parity",
         WireWriter().blobHeader(-2, static_cast<uint32_t>(-2) ^ 0xAAAAAAAAu).bytes(), 22,
         "readBin: protocol error due to invalid length -2"},
        {"length above the cap",
         WireWriter()
             .blobHeader(util::Connection::kMaxBlobLength + 1,
                         static_cast<uint32_t>(util::Connection::kMaxBlobLength + 1) ^ 0xAAAAAAAAu)
             .bytes(),
         22, "readBin: protocol error due to invalid length 268435457"},
        {"length announced but bytes missing",
         WireWriter().blobHeader(1000000, 1000000u ^ 0xAAAAAAAAu).raw("only a few").bytes(), 70014,
         "receiveExact() ... error reading"},
    };
    for (const BadBlob& c : cases) {
        MemoryConnection conn;
        conn.setInput(c.input);
        util::Bin* bin = nullptr;
        try {
            conn.readBin(bin);
            // ADD_FAILURE records the problem and goes on with the next case, where FAIL would
            // leave the test.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const util::ConnectionError& e) {
            EXPECT_EQ(c.code, e.getCode()) << c.name;
            // With start position 0, rfind() can match only at the beginning, which makes this a
            // prefix comparison.
            EXPECT_EQ(0, std::string(e.what()).rfind(c.text, 0)) << c.name << ": " << e.what();
        }
        // The caller's pointer stays null on failure, so there is nothing for the caller to
        // delete.
        EXPECT_EQ(nullptr, bin) << c.name;
        EXPECT_FALSE(conn.isConnected()) << c.name;
        EXPECT_EQ(1, conn.closeCalls()) << c.name;
    }
}

TEST(ConnectionReadTest, BitSets) {
    MemoryConnection conn;
    conn.setInput(WireWriter().bitset(128, {0, 7, 8, 127}).bitset(12, {1, 9}).bitset(0, {}).bytes());
    // readBitset() returns a new object that the caller has to delete.
    std::unique_ptr<util::Bitset> a(conn.readBitset());
    EXPECT_EQ(128, a->size());
    EXPECT_TRUE(a->isSet(0) && a->isSet(7) && a->isSet(8) && a->isSet(127));
    EXPECT_EQ(4, a->count());
    // A count of 12 reads 2 bytes into a 16-bit set.
    std::unique_ptr<util::Bitset> b(conn.readBitset());
    EXPECT_EQ(16, b->size());
    EXPECT_TRUE(b->isSet(1) && b->isSet(9));
    EXPECT_EQ(2, b->count());
    std::unique_ptr<util::Bitset> c(conn.readBitset());
    EXPECT_EQ(0, c->size());
    // Each set takes 4 bytes for the count plus its data: 4 + 16, then 4 + 2, then 4, together 30.
    EXPECT_EQ(conn.consumed(), WireWriter().bitset(128, {}).size() + 4 + 2 + 4);
}

TEST(ConnectionReadTest, BadBitCountsCloseAndRaise) {
    // Negative counts and counts above the limit are refused. INT32_MAX would also overflow if 7
    // were added to round it up to bytes before the check.
    for (int32_t count : {-1, -8, INT32_MIN, util::Connection::kMaxBitsetBits + 1, INT32_MAX}) {
        MemoryConnection conn;
        conn.setInput(WireWriter().int32(count).raw(std::string(64, '\xff')).bytes());
        try {
            std::unique_ptr<util::Bitset> set(conn.readBitset());
            ADD_FAILURE() << count << ": no error";
        } catch (const util::ConnectionError& e) {
            EXPECT_EQ(22, e.getCode()) << count;
        }
        EXPECT_FALSE(conn.isConnected()) << count;
        // Only the count was read; the 64 bytes behind it stay untouched, so the refusal comes
        // before any data is fetched.
        EXPECT_EQ(4u, conn.consumed());
    }
}

TEST(ConnectionReadTest, ShortInputClosesAndRaises) {
    MemoryConnection conn;
    // Two of the four bytes of an int. A partial value cannot be used and the stream is out of
    // step, so the connection is closed.
    conn.setInput(std::string("\x01\x02", 2));
    try {
        conn.readInt();
        FAIL();
    } catch (const util::ConnectionError& e) {
        EXPECT_EQ(70014, e.getCode());
    }
    EXPECT_FALSE(conn.isConnected());
}

TEST(ConnectionReadTest, RoundTripThroughTheCodec) {
    // What the agent writes, the independent reader decodes to the same values.
    MemoryConnection conn;
    util::Bin blob("blob", 4);
    util::Bitset set(64);
    set.set(3);
    set.set(63);
    conn.writeInt(-7);
    conn.writeUtf8String("text");
    conn.writeString(static_cast<const char*>(nullptr));
    conn.writeBin(&blob);
    conn.writeBitset(set);
    conn.writeLong(1LL << 40);
    conn.flush();
    // The reader has to ask for the frames in the order in which they were written, as nothing in
    // the stream names their types.
    WireReader reader(conn.sent());
    EXPECT_EQ(-7, reader.int32());
    testsupport::WireText t = reader.text();
    EXPECT_EQ(1209, t.ccsid);
    EXPECT_EQ("text", t.bytes);
    EXPECT_TRUE(reader.text().isNull);
    EXPECT_EQ("blob", reader.blob());
    testsupport::WireBitset bits = reader.bitset();
    EXPECT_EQ(64, bits.bitCount);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((std::vector<int>{3, 63}), bits.setBits);
    EXPECT_EQ(1LL << 40, reader.int64());
    // No byte is left over, so no frame was longer than its reader expected.
    EXPECT_TRUE(reader.atEnd());
}

// ---- output buffer

TEST(ConnectionBufferTest, ExactFillDoesNotSendAndTheNextWriteFlushesFirst) {
    for (int width : {1, 2, 4, 8}) {
        // Two ints fill the 8 bytes exactly. A full buffer waits for the next write, which sends
        // it and then stores its own value, for each of the four widths.
        MemoryConnection conn(8);
        conn.writeInt(0x01020304);
        conn.writeInt(0x05060708);
        EXPECT_EQ("", conn.sent());
        EXPECT_EQ(8, conn.getBufferedLength());
        switch (width) {
            case 1:
                conn.writeByte(9);
                break;
            case 2:
                conn.writeShort(9);
                break;
            case 4:
                conn.writeInt(9);
                break;
            default:
                conn.writeLong(9);
                break;
        }
        EXPECT_EQ(bytesOf({1, 2, 3, 4, 5, 6, 7, 8}), conn.sent()) << width;
        EXPECT_EQ(width, conn.getBufferedLength());
        // One send for the old contents; the new value is still waiting in the buffer.
        EXPECT_EQ(1, conn.sendCalls());
    }
}

TEST(ConnectionBufferTest, WriteThatDoesNotFitFlushesThenGoesDirect) {
    MemoryConnection conn(16);
    conn.writeInt(1);
    std::string big = letterPattern(40);
    // 4 bytes are buffered and 40 more do not fit into 16. The buffered ones must leave first to
    // keep the order, then the 40 go out directly: two sends and an empty buffer.
    conn.writeBytes(big.data(), static_cast<int32_t>(big.size()));
    EXPECT_EQ(WireWriter().int32(1).raw(big).bytes(), conn.sent());
    EXPECT_EQ(0, conn.getBufferedLength());
    EXPECT_EQ(2, conn.sendCalls());
    // A write that fits into the empty buffer after a flush is buffered.
    conn.writeBytes(big.data(), 10);
    // 10 + 10 exceeds 16, so the first ten are flushed and the second ten take their place.
    conn.writeBytes(big.data(), 10);
    EXPECT_EQ(10, conn.getBufferedLength());
}

TEST(ConnectionBufferTest, CloseDiscardsBufferedOutput) {
    MemoryConnection conn(64);
    conn.writeInt(1);
    conn.writeString("pending");
    conn.close();
    EXPECT_EQ(0, conn.getBufferedLength());
    // Marked as connected again, so that the flush would really send whatever close() had left in
    // the buffer.
    conn.setConnected(true);
    conn.flush();
    EXPECT_EQ("", conn.sent());
    EXPECT_EQ(0, conn.sendCalls());
}

TEST(ConnectionBufferTest, ResetOutputBufferDiscards) {
    MemoryConnection conn(64);
    conn.writeLong(1);
    conn.resetOutputBuffer();
    conn.flush();
    EXPECT_EQ(0, conn.sendCalls());
    // Resetting drops the contents but keeps the buffer and its size.
    EXPECT_EQ(64, conn.getBufferSize());
}

TEST(ConnectionBufferTest, FlushIfFull) {
    MemoryConnection conn(8);
    conn.writeInt(1);
    // 4 of 8 bytes are not full, so nothing is sent; after the second int the buffer is full and
    // goes out without a further write.
    conn.flushIfFull();
    EXPECT_EQ(0, conn.sendCalls());
    conn.writeInt(2);
    conn.flushIfFull();
    EXPECT_EQ(WireWriter().int32(1).int32(2).bytes(), conn.sent());
}

// ---- sending and errors

TEST(ConnectionSendTest, PartialSendsAreRepeatedUntilEverythingLeft) {
    MemoryConnection conn(64);
    // The frame has 2 + 4 + 13 = 19 bytes. At 3 bytes a send that takes six full sends and one for
    // the last byte, seven in all.
    conn.setSendChunk(3);
    conn.writeString("a longer text");
    conn.flush();
    EXPECT_EQ(WireWriter().text(367, "a longer text").bytes(), conn.sent());
    EXPECT_EQ(7, conn.sendCalls());
}

TEST(ConnectionSendTest, NotConnectedRaises88AfterClosing) {
    MemoryConnection conn(64);
    conn.writeInt(1);
    // The connection is lost while 4 bytes are still buffered. The flush must close it, which
    // empties the buffer, before it raises the error.
    conn.setConnected(false);
    try {
        conn.flush();
        FAIL();
    } catch (const util::ConnectionError& e) {
        EXPECT_EQ(88, e.getCode());
        EXPECT_STREQ("sendExact() ... not connected, 88, Socket not available or already closed", e.what());
    }
    EXPECT_EQ(1, conn.closeCalls());
    EXPECT_EQ(0, conn.getBufferedLength());
}

TEST(ConnectionSendTest, FailedSendRaisesInsteadOfReportingSuccess) {
    MemoryConnection conn(64);
    conn.writeInt(1);
    // A failing send has to surface as an exception, because a caller that saw a normal return
    // would take the request as delivered.
    conn.failNextSends(104);
    try {
        conn.flush();
        FAIL() << "a failed send passed as sent";
    } catch (const util::ConnectionError& e) {
        EXPECT_EQ(104, e.getCode());
        EXPECT_STREQ("sendExact() ... apr_socket_send(), 104, Connection reset by peer", e.what());
    }
    EXPECT_FALSE(conn.isConnected());
    EXPECT_EQ(0, conn.getBufferedLength());
}

TEST(ConnectionSendTest, TryAgainIsRetried) {
    MemoryConnection conn(64);
    conn.writeInt(5);
    // Two attempts answer 11 and the third succeeds, hence three send calls and no error.
    conn.failNextSends(11, 2);
    conn.flush();
    EXPECT_EQ(WireWriter().int32(5).bytes(), conn.sent());
    EXPECT_EQ(3, conn.sendCalls());
    EXPECT_TRUE(conn.isConnected());
}

TEST(ConnectionErrorTest, ThrowErrorComposesTheMessage) {
    // The message is the context, the code and its description, joined by commas.
    struct Case {
        int32_t code;
        const char* expected;
    } cases[] = {
        {111, "ctx, 111, Connection refused"},
        {70007, "ctx, 70007, Connection timed out"},
        {88, "ctx, 88, Socket not available or already closed"},
        {2, "ctx, 2, No such file or directory"},
    };
    for (const Case& c : cases) {
        MemoryConnection conn;
        try {
            conn.throwError(c.code, "ctx", false);
            ADD_FAILURE();
        } catch (const util::ConnectionError& e) {
            EXPECT_EQ(c.code, e.getCode());
            EXPECT_STREQ(c.expected, e.what());
        }
        // The false passed above leaves the connection open; with true it is closed, as
        // LongMessagesAreCut shows.
        EXPECT_TRUE(conn.isConnected());
    }
}

TEST(ConnectionErrorTest, TryAgainIsNoError) {
    MemoryConnection conn;
    conn.writeInt(1);
    // Code 11 only means that the call should be repeated. Even with true there is no exception
    // and no close, and the 4 buffered bytes survive for the next attempt.
    EXPECT_NO_THROW(conn.throwError(11, "ctx", true));
    EXPECT_TRUE(conn.isConnected());
    EXPECT_EQ(0, conn.closeCalls());
    EXPECT_EQ(4, conn.getBufferedLength());
}

TEST(ConnectionErrorTest, LongMessagesAreCut) {
    MemoryConnection conn;
    // The context alone exceeds the limit of 2047 characters, so the code and description that
    // follow it no longer fit into the text.
    std::string text(5000, 'x');
    try {
        conn.throwError(111, text.c_str(), true);
        FAIL();
    } catch (const util::ConnectionError& e) {
        EXPECT_EQ(2047u, std::strlen(e.what()));
    }
    EXPECT_FALSE(conn.isConnected());
}

TEST(ConnectionErrorTest, Constructors) {
    util::ConnectionError a("plain", 5);
    EXPECT_EQ(5, a.getCode());
    EXPECT_STREQ("plain", a.what());
    // With the code first, the text is a printf format. The cast matches %lld, because int64_t is
    // not long long on every platform.
    util::ConnectionError b(7, "%s %d %lld", "formatted", 3, static_cast<long long>(INT64_MIN));
    EXPECT_EQ(7, b.getCode());
    EXPECT_STREQ("formatted 3 -9223372036854775808", b.what());
    util::ConnectionError c("Shutting down the agent");
    // Without a code the error still gets one other than 0, so it cannot be mistaken for success.
    EXPECT_NE(0, c.getCode());
    util::ConnectionError d(a);
    // Assignment replaces both code and text: d held 5 and "plain" before.
    d = b;
    EXPECT_EQ(7, d.getCode());
    EXPECT_STREQ(b.what(), d.what());
    std::string huge(3000, 'y');
    // The limit of 2047 characters holds for plain and for formatted texts alike.
    util::ConnectionError e(huge.c_str(), 1);
    EXPECT_EQ(2047u, std::strlen(e.what()));
    util::ConnectionError f(1, "%s", huge.c_str());
    EXPECT_EQ(2047u, std::strlen(f.what()));
}

TEST(ErrorMappingTest, AddAndLookUp) {
    util::ErrorMapping mapping;
    EXPECT_EQ(nullptr, mapping.getMessage(1));
    // addMapping() returns 1 for a new code and 0 for a known one, whose first text is kept.
    // Negative codes are ordinary keys.
    EXPECT_EQ(1, mapping.addMapping(1, "one"));
    EXPECT_EQ(0, mapping.addMapping(1, "uno"));
    EXPECT_STREQ("one", mapping.getMessage(1));
    EXPECT_EQ(1, mapping.addMapping(-1, "minus one"));
    EXPECT_STREQ("minus one", mapping.getMessage(-1));
}

TEST(ErrorMappingTest, ConnectionTable) {
    util::ConnectionErrorMapping mapping;
    EXPECT_STREQ("Connection refused", mapping.getMessage(111));
    EXPECT_STREQ("Operation now in progress", mapping.getMessage(115));
    EXPECT_STREQ("Software caused connection abort", mapping.getMessage(103));
    EXPECT_STREQ("Connection reset by peer", mapping.getMessage(104));
    EXPECT_STREQ("Connection timed out", mapping.getMessage(70007));
    EXPECT_STREQ("No route to host", mapping.getMessage(113));
    EXPECT_STREQ("Network is unreachable", mapping.getMessage(101));
    EXPECT_STREQ("Socket not available or already closed", mapping.getMessage(88));
    // Code 12 has no entry in this table, yet its error message carries a description in the
    // short-text test above, so a null result here does not mean a message without one.
    EXPECT_EQ(nullptr, mapping.getMessage(12));
}

}  // namespace
